/*
 * Reads HTTP/1.x requests off a connection and holds the fixed replies sent back. ConnectionReader
 * keeps one read buffer with a window pos_..end_; line, head, body and chunked reads all use up
 * that window before reading the stream again, so bytes read for one step stay there for the next,
 * including a following pipelined request. Each read waits at most one slice up to the deadline
 * and the shared stop flag is checked between reads; stop, deadline, close and failure map to
 * ReceiveError classes. decode_body then optionally gunzips a body under a size bound, and
 * reply_bytes picks a canned response.
 */
#include "sink/http_request.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "base/text.h"
#include "sink/payload.h"
#include "sink/settings.h"

namespace sink {
namespace {

// Chunk-size lines (with their extensions) and the line end after each
// chunk's data are bounded; trailers share the head's limit.
constexpr size_t kMaxChunkLineBytes = 4096;

// Every path that sees the stop flag set returns this same error.
constexpr ReceiveError kStopping{ErrorClass::Stop, "receiver is stopping"};

// A bare LF is accepted as a line end as well as CRLF.
std::string_view strip_line_end(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

bool is_request_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits at runs of ASCII whitespace; false for anything but three tokens.
bool split_request_line(std::string_view line, std::string_view (&tokens)[3]) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_request_line_space(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !is_request_line_space(line[i])) ++i;
    // A fourth token fails at once, so "GET / HTTP/1.1 x" is rejected; on false the tokens array
    // may be partly filled.
    if (count == 3) return false;
    tokens[count++] = line.substr(start, i - start);
  }
  return count == 3;
}

// Repeated headers are joined with a bare comma, so "Connection: a" then "Connection: b" gives
// "a,b", which connection_header_has_token splits again.
void join_value(std::optional<std::string>& joined, std::string_view value) {
  if (joined) {
    joined->push_back(',');
    joined->append(value);
  } else {
    joined.emplace(value);
  }
}

// Decodes the code point starting at `i` of valid UTF-8 text.
char32_t code_point_at(std::string_view text, size_t i, size_t& length) {
  // Reads up to three bytes past `i` without bounds checks, so the text must be valid UTF-8, as
  // read_head checks first. Example: C2 A0 gives ((0xC2 & 0x1F) << 6) | (0xA0 & 0x3F) = 0x80 |
  // 0x20 = U+00A0 with length 2.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (b(0) < 0x80) {
    length = 1;
    return b(0);
  }
  if (b(0) < 0xE0) {
    length = 2;
    return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (b(0) < 0xF0) {
    length = 3;
    return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  length = 4;
  return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool is_unicode_white_space(char32_t c) {
  // The code points of the Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Zero once the deadline has passed: a read then takes only what is there.
std::chrono::microseconds slice_until(SteadyInstant deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped to at most one kReadSlice, so a waiting reader comes back often enough for callers to
  // recheck the stop flag.
  return std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(kReadSlice));
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  // Chunk extensions after ';' are dropped and trailing spaces or tabs trimmed; leading whitespace
  // stays and fails as a non-hex digit. Example: "1A;name=x" gives 26.
  line = line.substr(0, line.find(';'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  uint64_t size = 0;
  for (char c : line) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects a digit that would shift bits out: sixteen 'f's still give UINT64_MAX, but any
    // seventeenth significant digit fails; leading zeros never trip this.
    if (size > (UINT64_MAX >> 4)) return std::nullopt;
    size = (size << 4) | static_cast<uint64_t>(digit);
  }
  return size;
}

}  // namespace

ReadResult ConnectionReader::fill(SteadyInstant deadline) {
  // The window moves only when data arrived; on a timeout, close or failure pos_ and end_ stay as
  // they were.
  ReadResult r = stream_.read(buffer_, slice_until(deadline));
  if (r.kind == ReadResult::Kind::Data) {
    pos_ = 0;
    end_ = r.size;
  }
  return r;
}

// Appends to `line` rather than replacing it; `taken` counts across calls, so read_head can share
// one budget over every header line.
ConnectionReader::LineEnd ConnectionReader::read_line(std::string& line, size_t budget, size_t& taken,
                                                      const std::atomic<bool>& stop, SteadyInstant deadline) {
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return LineEnd::Stop;
    // What arrived in time is still read once the deadline has passed: a
    // connection may have waited for a worker past it, its request complete.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (pos_ == end_) {
      const ReadResult r = fill(deadline);
      if (r.kind == ReadResult::Kind::TimedOut) {
        // A timeout before the deadline just loops, rechecking the stop flag before the next wait.
        if (late) return LineEnd::Deadline;
        continue;
      }
      if (r.kind == ReadResult::Kind::Closed) return LineEnd::Closed;
      if (r.kind == ReadResult::Kind::Failed) return LineEnd::Failed;
    }
    // One byte past the budget shows a line that is too long.
    size_t n = std::min(end_ - pos_, budget - std::min(taken, budget) + 1);
    const uint8_t* start = buffer_.data() + pos_;
    const auto* lf = static_cast<const uint8_t*>(std::memchr(start, '\n', n));
    if (lf != nullptr) n = static_cast<size_t>(lf - start) + 1;
    line.append(reinterpret_cast<const char*>(start), n);
    pos_ += n;
    taken += n;
    // Checked before Complete, so a line whose LF falls one byte past the budget still fails.
    if (taken > budget) return LineEnd::TooLong;
    if (lf != nullptr) return LineEnd::Complete;
  }
}

Received<void> ConnectionReader::read_header_line(std::string& line, size_t& head_bytes, const std::atomic<bool>& stop,
                                                  SteadyInstant deadline) {
  // Clears only the text; head_bytes keeps counting, so kMaxHeadBytes bounds the whole head, not
  // each line.
  line.clear();
  switch (read_line(line, kMaxHeadBytes, head_bytes, stop, deadline)) {
    case LineEnd::Complete:
      return {};
    case LineEnd::Stop:
      return std::unexpected(kStopping);
    case LineEnd::Deadline:
      return std::unexpected(
          ReceiveError{line.empty() ? ErrorClass::EndOfInput : ErrorClass::Timeout, "HTTP header read timed out"});
    case LineEnd::Closed:
      // A close before any byte of the line is a normal end of a kept-alive connection.
      if (line.empty()) return std::unexpected(ReceiveError{ErrorClass::EndOfInput, "HTTP headers ended early"});
      return std::unexpected(ReceiveError{ErrorClass::Invalid, "HTTP headers ended mid-line"});
    case LineEnd::TooLong:
      return std::unexpected(ReceiveError{ErrorClass::Invalid, "HTTP headers are too large"});
    case LineEnd::Failed:
      break;
  }
  return std::unexpected(ReceiveError{ErrorClass::Failed, "HTTP header read failed"});
}

Received<RequestHead> ConnectionReader::read_head(const std::atomic<bool>& stop, SteadyInstant deadline) {
  const auto invalid = [](std::string_view text) { return std::unexpected(ReceiveError{ErrorClass::Invalid, text}); };
  std::string line;
  size_t head_bytes = 0;
  if (auto r = read_header_line(line, head_bytes, stop, deadline); !r) return std::unexpected(r.error());
  const std::string_view request_line = strip_line_end(line);
  if (!base::is_valid_utf8(request_line)) return invalid("request line is not UTF-8");
  std::string_view tokens[3];
  if (!split_request_line(request_line, tokens) || tokens[2].size() < 7 || !tokens[2].starts_with("HTTP/1.")) {
    return invalid("invalid HTTP request line");
  }
  RequestHead head;
  head.method = tokens[0];
  head.target = tokens[1];
  // Any other "HTTP/1." version is accepted but treated as not 1.1.
  head.http_1_1 = tokens[2] == "HTTP/1.1";

  for (;;) {
    if (auto r = read_header_line(line, head_bytes, stop, deadline); !r) return std::unexpected(r.error());
    const std::string_view header = strip_line_end(line);
    if (header.empty()) break;
    if (!base::is_valid_utf8(header)) return invalid("HTTP header is not UTF-8");
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos) return invalid("invalid HTTP header");
    const std::string_view name = header.substr(0, colon);
    // Only the value is trimmed; a space before the colon makes the name match none of the headers
    // below, so the line is ignored.
    const std::string_view value = trim_unicode_whitespace(header.substr(colon + 1));
    if (base::ascii_iequals(name, "content-length")) {
      // A second Content-Length fails even when it repeats the same number.
      if (head.content_length) return invalid("duplicate content length");
      head.content_length = parse_u64_decimal(value);
      if (!head.content_length) return invalid("invalid content length");
    } else if (base::ascii_iequals(name, "content-type")) {
      if (head.content_type) return invalid("duplicate content type");
      head.content_type.emplace(value);
    } else if (base::ascii_iequals(name, "content-encoding")) {
      if (head.content_encoding) return invalid("duplicate content encoding");
      head.content_encoding.emplace(value);
    } else if (base::ascii_iequals(name, "connection")) {
      join_value(head.connection, value);
    } else if (base::ascii_iequals(name, "transfer-encoding")) {
      join_value(head.transfer_encoding, value);
    } else if (base::ascii_iequals(name, "expect")) {
      join_value(head.expect, value);
    } else if (base::ascii_iequals(name, "host")) {
      join_value(head.host, value);
    } else if (base::ascii_iequals(name, "origin")) {
      join_value(head.origin, value);
    }
  }
  // A request needs Content-Length or Transfer-Encoding; when both are present, this reader does
  // not choose between them.
  if (!head.content_length && !head.transfer_encoding) return invalid("missing content length");
  return head;
}

Received<void> ConnectionReader::read_body(uint64_t length, std::vector<uint8_t>* out, const std::atomic<bool>& stop,
                                           SteadyInstant deadline) {
  // A null `out` means the body is read and thrown away.
  if (length == 0) return {};
  // Room for all of it at once: grown step by step, the body would be copied
  // at each step, each old block left behind. Pages are taken only as the
  // bytes arrive.
  if (out != nullptr) reserve_body(*out, out->size() + static_cast<size_t>(length));
  uint64_t left = length;
  while (left > 0) {
    // Bytes already buffered are taken first; only when the window is empty does the loop check
    // stop and deadline, so a body already buffered still completes after the deadline.
    if (pos_ < end_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, end_ - pos_));
      if (out != nullptr) {
        reserve_body(*out, out->size() + n);
        out->insert(out->end(), buffer_.begin() + pos_, buffer_.begin() + pos_ + n);
      }
      pos_ += n;
      left -= n;
      continue;
    }
    if (stop.load(std::memory_order_acquire)) return std::unexpected(kStopping);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(ReceiveError{ErrorClass::Timeout, "request body read timed out"});
    }
    // Reads never go past the body, so a pipelined request stays unread.
    ReadResult r;
    if (out != nullptr) {
      // Reads straight into `out`, never more than the bytes left, so the next request's bytes are
      // not taken.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kBodyReadBytes));
      const size_t old = out->size();
      reserve_body(*out, old + want);
      out->resize(old + want);
      r = stream_.read(std::span(out->data() + old, want), slice_until(deadline));
      // Shrinks back to the bytes that actually arrived; on anything but Data the grown tail is
      // removed.
      out->resize(old + (r.kind == ReadResult::Kind::Data ? r.size : 0));
    } else {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kReadBufferBytes));
      // The window is empty here, so overwriting buffer_ with discarded bytes loses nothing and
      // pos_ and end_ need no change.
      r = stream_.read(std::span(buffer_.data(), want), slice_until(deadline));
    }
    switch (r.kind) {
      case ReadResult::Kind::Data:
        left -= r.size;
        break;
      case ReadResult::Kind::TimedOut:
        // A timeout loops back to the stop and deadline checks.
        break;
      case ReadResult::Kind::Closed:
        return std::unexpected(ReceiveError{ErrorClass::EndOfInput, "request body ended early"});
      case ReadResult::Kind::Failed:
        return std::unexpected(ReceiveError{ErrorClass::Failed, "request body read failed"});
    }
  }
  return {};
}

Received<void> ConnectionReader::read_chunked_body(uint64_t bound, std::vector<uint8_t>* out, uint64_t& read_so_far,
                                                   const std::atomic<bool>& stop, SteadyInstant deadline) {
  const auto framing_error = [](LineEnd end) -> ReceiveError {
    switch (end) {
      case LineEnd::Stop:
        return kStopping;
      case LineEnd::Deadline:
        return {ErrorClass::Timeout, "request body read timed out"};
      case LineEnd::Closed:
        return {ErrorClass::EndOfInput, "request body ended early"};
      case LineEnd::TooLong:
      case LineEnd::Complete:
        // Complete maps to a framing error because it is passed in for a chunk's data not followed
        // by an empty line.
        return {ErrorClass::Invalid, "invalid chunked framing"};
      case LineEnd::Failed:
        break;
    }
    return {ErrorClass::Failed, "request body read failed"};
  };
  // Updated after each whole chunk, so on failure the caller sees how much had been taken.
  read_so_far = 0;
  std::string line;
  for (;;) {
    line.clear();
    size_t taken = 0;
    if (LineEnd end = read_line(line, kMaxChunkLineBytes, taken, stop, deadline); end != LineEnd::Complete) {
      return std::unexpected(framing_error(end));
    }
    const std::optional<uint64_t> size = parse_chunk_size(strip_line_end(line));
    if (!size) return std::unexpected(ReceiveError{ErrorClass::Invalid, "invalid chunk size"});
    if (*size == 0) break;
    // Compared against the room left instead of adding, so a huge chunk size cannot overflow;
    // read_so_far never exceeds bound. Example: bound 100, 60 read, a chunk of 41 fails.
    if (*size > bound - read_so_far) {
      return std::unexpected(ReceiveError{ErrorClass::TooLarge, "chunked body exceeds the OTLP buffer bound"});
    }
    if (auto r = read_body(*size, out, stop, deadline); !r) return r;
    read_so_far += *size;
    line.clear();
    taken = 0;
    // A budget of 2 fits exactly "\r\n" or a bare "\n" after the chunk's data.
    if (LineEnd end = read_line(line, 2, taken, stop, deadline); end != LineEnd::Complete) {
      return std::unexpected(framing_error(end));
    }
    if (!strip_line_end(line).empty()) return std::unexpected(framing_error(LineEnd::Complete));
  }
  // Trailers are read and dropped until the empty line, their total bounded like a head.
  size_t trailer_bytes = 0;
  for (;;) {
    line.clear();
    if (LineEnd end = read_line(line, kMaxHeadBytes, trailer_bytes, stop, deadline); end != LineEnd::Complete) {
      return std::unexpected(framing_error(end));
    }
    if (strip_line_end(line).empty()) return {};
  }
}

bool connection_header_has_token(std::string_view value, std::string_view token) {
  for (;;) {
    const size_t comma = value.find(',');
    // Each comma-separated item is trimmed and compared ignoring ASCII case: "keep-alive, Upgrade"
    // has the token "upgrade".
    if (base::ascii_iequals(trim_unicode_whitespace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t length = 0;
  while (!text.empty() && is_unicode_white_space(code_point_at(text, 0, length))) text.remove_prefix(length);
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && is_utf8_continuation(text[start])) --start;
    if (!is_unicode_white_space(code_point_at(text, start, length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::expected<std::vector<uint8_t>, DecodeError> decode_body(std::vector<uint8_t> body, bool gzip, uint64_t bound) {
  if (!gzip) return body;
  // A stream without a single member is as corrupt as a damaged one.
  if (body.empty()) return std::unexpected(DecodeError::Corrupt);
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib accept only the gzip wrapper, not raw or zlib streams.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(DecodeError::Corrupt);
  // Frees the inflate state on every return path below.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  // Output grows in steps and never past bound + 1 bytes, which is enough to
  // tell that a body expands too far.
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(bound, SIZE_MAX - 1)) + 1;
  std::vector<uint8_t> out;
  size_t produced = 0;
  zs.next_in = body.data();
  // avail_in is a uInt, so larger bodies are fed in UINT_MAX-sized pieces, input_left holding the
  // rest.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(body.size(), UINT_MAX));
  size_t input_left = body.size() - zs.avail_in;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) return std::unexpected(DecodeError::TooLarge);
      // reserve() first: resize() alone may double past the limit. The
      // body's spare bytes come out of the limit too.
      const size_t next = std::min(limit, out.size() + std::max<size_t>(out.size(), 65536));
      out.reserve(std::min(limit, next + kBodySpareBytes));
      out.resize(next);
    }
    if (zs.avail_in == 0 && input_left > 0) {
      zs.avail_in = static_cast<uInt>(std::min<size_t>(input_left, UINT_MAX));
      input_left -= zs.avail_in;
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    const uInt before = zs.avail_out;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (ret == Z_STREAM_END) {
      if (zs.avail_in == 0 && input_left == 0) break;
      // Input left after a member's end is decoded as a further concatenated gzip member.
      if (inflateReset(&zs) != Z_OK) return std::unexpected(DecodeError::Corrupt);
      continue;
    }
    if (ret == Z_OK) continue;
    // No progress possible: out of room is handled above; out of input means
    // the member was cut short.
    if (ret == Z_BUF_ERROR && zs.avail_out == 0) continue;
    return std::unexpected(DecodeError::Corrupt);
  }
  // produced can reach bound + 1; that last byte only shows the body was too large.
  if (produced > bound) return std::unexpected(DecodeError::TooLarge);
  out.resize(produced);
  // The buffer counts a body by its length, so it keeps that and the spare
  // bytes only: the steps above leave at least 64 KiB, and up to as much
  // again as the body. A copy is smaller than the room left, so within the
  // limit too.
  if (out.capacity() > produced + kBodySpareBytes) {
    return body_with_spare({reinterpret_cast<const char*>(out.data()), produced});
  }
  return out;
}

namespace {

constexpr std::string_view kOkKeepAlive =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}";
constexpr std::string_view kOkClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
// A protobuf exporter parses the reply as an export response message; the
// empty message is the empty body.
constexpr std::string_view kOkProtobufKeepAlive =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view kOkProtobufClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Content-Length 56 is the byte count of the JSON error body, so the two must change together.
constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 56\r\nConnection: close\r\n\r\n"
    "{\"error\":\"only loopback origins and hosts are accepted\"}";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kMethodNotAllowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kPayloadTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUnsupportedKeepAlive =
    "HTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view kUnsupportedClose =
    "HTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUnavailableKeepAlive =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view kUnavailableClose =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

// These four replies have both forms; every other reply always closes the connection.
bool reply_has_keep_alive_form(Reply reply) {
  return reply == Reply::Ok || reply == Reply::OkProtobuf || reply == Reply::UnsupportedMediaType ||
         reply == Reply::ServiceUnavailable;
}

// For a reply without a keep-alive form, keep_alive is ignored and the closing form is returned.
std::string_view reply_bytes(Reply reply, bool keep_alive) {
  switch (reply) {
    case Reply::Ok:
      return keep_alive ? kOkKeepAlive : kOkClose;
    case Reply::OkProtobuf:
      return keep_alive ? kOkProtobufKeepAlive : kOkProtobufClose;
    case Reply::BadRequest:
      return kBadRequest;
    case Reply::Forbidden:
      return kForbidden;
    case Reply::NotFound:
      return kNotFound;
    case Reply::MethodNotAllowed:
      return kMethodNotAllowed;
    case Reply::PayloadTooLarge:
      return kPayloadTooLarge;
    case Reply::UnsupportedMediaType:
      return keep_alive ? kUnsupportedKeepAlive : kUnsupportedClose;
    case Reply::ServiceUnavailable:
      return keep_alive ? kUnavailableKeepAlive : kUnavailableClose;
  }
  // A value outside the enum's cases is answered as a bad request.
  return kBadRequest;
}

}  // namespace sink
