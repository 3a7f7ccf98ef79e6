// The pieces of HTTP/1.1 the receiver speaks: reading a request head and a
// body from a stream under deadlines, gunzipping a body under a bound, and
// the fixed replies.
//
// Framing limits: a head (request line and header lines, their line ends
// included) holds at most 65536 bytes; bytes are read through an 8192-byte
// buffer, and what arrives ahead of time stays there for the next request.
// A body goes straight into its vector, reserved at no more than 65536 bytes
// before any of it arrived and read in pieces of at most that size.
// Bodies are framed by Content-Length, or, in HTTP/1.1 only, by chunks when
// Transfer-Encoding is exactly "chunked" and no Content-Length is given;
// reads wait at most 50 ms each, so the stop flag is seen within about that
// long.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sink/stream.h"

namespace sink {

using SteadyInstant = std::chrono::steady_clock::time_point;

inline constexpr size_t kMaxHeadBytes = 65536;
inline constexpr size_t kReadBufferBytes = 8192;
inline constexpr size_t kBodyReadBytes = 65536;
inline constexpr std::chrono::milliseconds kReadSlice{50};

// What a client sees for an error inside the receiver. Stop and end of input
// close the connection silently; the texts are internal and never sent.
enum class ErrorClass { Stop, EndOfInput, Timeout, Invalid, TooLarge, Failed };

struct ReceiveError {
  ErrorClass kind;
  std::string_view text;
};

template <class T>
using Received = std::expected<T, ReceiveError>;

struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> transfer_encoding;  // all values, trimmed, joined with ","
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_type;
  std::optional<std::string> connection;  // all values, trimmed, joined with ","
  std::optional<std::string> expect;      // all values, trimmed, joined with ","
  // Host and Origin: all values, trimmed, joined with ",", so that a repeated
  // header never names a loopback host or origin.
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<uint64_t> content_length;
  bool http_1_1 = false;
};

// A stream behind the connection's read buffer.
class ConnectionReader {
 public:
  explicit ConnectionReader(Stream& stream) : stream_(stream) {}

  // One line including its line feed, appended to `line` (cleared first).
  // `head_bytes` counts the head so far and is updated.
  Received<void> read_header_line(std::string& line, size_t& head_bytes, const std::atomic<bool>& stop,
                                  SteadyInstant deadline);

  // The request line and header lines up to the empty line.
  Received<RequestHead> read_head(const std::atomic<bool>& stop, SteadyInstant deadline);

  // Exactly `length` bytes appended to `out`, or dropped when `out` is null.
  Received<void> read_body(uint64_t length, std::vector<uint8_t>* out, const std::atomic<bool>& stop,
                           SteadyInstant deadline);

  // A chunked body into `out` (or dropped): sizes in hex, extensions
  // ignored, trailers read and dropped. TooLarge once the data would pass
  // `bound`; Invalid for malformed framing. `read_so_far` ends as the data
  // bytes read.
  Received<void> read_chunked_body(uint64_t bound, std::vector<uint8_t>* out, uint64_t& read_so_far,
                                   const std::atomic<bool>& stop, SteadyInstant deadline);

 private:
  enum class LineEnd { Complete, Stop, Deadline, Closed, TooLong, Failed };
  // Appends up to and including the next line feed, at most `budget` bytes
  // (a longer line is TooLong); `taken` counts what was appended.
  LineEnd read_line(std::string& line, size_t budget, size_t& taken, const std::atomic<bool>& stop,
                    SteadyInstant deadline);
  // Refills the empty buffer, waiting at most until `deadline` (one slice).
  ReadResult fill(SteadyInstant deadline);

  Stream& stream_;
  std::array<uint8_t, kReadBufferBytes> buffer_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Whether one comma-separated item of `value`, trimmed, equals `token`
// ignoring ASCII case.
bool connection_header_has_token(std::string_view value, std::string_view token);

// Whitespace as Unicode defines it removed from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

enum class DecodeError { Corrupt, TooLarge };

// A plain body unchanged; a gzip body decoded as one or more members, never
// holding more than `bound` + 1 bytes of output.
std::expected<std::vector<uint8_t>, DecodeError> decode_body(std::vector<uint8_t> body, bool gzip, uint64_t bound);

// The fixed replies.
enum class Reply { Ok, OkProtobuf, BadRequest, Forbidden, NotFound, MethodNotAllowed, PayloadTooLarge,
                   UnsupportedMediaType, ServiceUnavailable };

// The interim reply that asks a client waiting on "Expect: 100-continue" for
// its body.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The bytes of `reply`: its keep-alive form when asked for and it has one.
std::string_view reply_bytes(Reply reply, bool keep_alive);
bool reply_has_keep_alive_form(Reply reply);

}  // namespace sink
