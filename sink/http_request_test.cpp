#include "sink/http_request.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sink/memory_stream.h"
#include "sink/payload.h"

// The replaced operators below pair malloc with free; GCC cannot see that
// through inlined standard-library code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The largest single allocation while `g_tracking` is set, to show that a
// gzip bomb never makes the decoder hold more than its bound.
namespace {
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest{0};
}  // namespace

void* operator new(size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load();
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace sink {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(DecodeBodyTest, BombIsRefusedWithinItsBound) {
  constexpr uint64_t kBound = 1 << 20;
  std::vector<uint8_t> bomb = gzip(std::string(64 << 20, '\0'));
  ASSERT_LT(bomb.size(), 128u << 10);
  g_largest = 0;
  g_tracking = true;
  auto decoded = decode_body(std::move(bomb), true, kBound);
  g_tracking = false;
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), DecodeError::TooLarge);
  EXPECT_LE(g_largest.load(), kBound + 1);
}

TEST(DecodeBodyTest, BoundIsInclusive) {
  const std::string data(1000, 'a');
  auto exact = decode_body(gzip(data), true, 1000);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(std::string(exact->begin(), exact->end()), data);
  EXPECT_EQ(decode_body(gzip(data), true, 999).error(), DecodeError::TooLarge);
  // Plain bodies pass unchanged, whatever their size.
  EXPECT_EQ(decode_body({1, 2, 3}, false, 1).value(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(DecodeBodyTest, EmptyMembersAndConcatenation) {
  std::vector<uint8_t> body = gzip("");
  std::vector<uint8_t> second = gzip("x");
  body.insert(body.end(), second.begin(), second.end());
  EXPECT_EQ(decode_body(body, true, 10).value(), (std::vector<uint8_t>{'x'}));
}

Received<RequestHead> head_of(std::string bytes, std::vector<size_t> pieces = {}) {
  MemoryStream stream(std::move(bytes), std::move(pieces));
  ConnectionReader reader(stream);
  std::atomic<bool> stop{false};
  return reader.read_head(stop, std::chrono::steady_clock::now() + 10s);
}

TEST(ReadHeadTest, HeadLimitCountsEveryByte) {
  const std::string start = "POST /v1/traces HTTP/1.1\r\nContent-Length: 0\r\n";
  const auto padded = [&](size_t total) {
    const size_t filler = total - start.size() - std::string("X: \r\n\r\n").size();
    return start + "X: " + std::string(filler, 'a') + "\r\n\r\n";
  };
  EXPECT_TRUE(head_of(padded(kMaxHeadBytes)).has_value());
  auto over = head_of(padded(kMaxHeadBytes + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text, "HTTP headers are too large");
  EXPECT_EQ(over.error().kind, ErrorClass::Invalid);
}

TEST(ReadHeadTest, FieldsAndErrorClasses) {
  auto head = head_of(
      "POST  /v1/logs\tHTTP/1.0\nConnection: keep-alive\r\nconnection: x\r\nCONTENT-LENGTH: +007\r\n"
      "Content-Type:  application/json ; charset=utf-8 \r\nTransfer-Encoding: a\r\nTransfer-Encoding: b\r\n\r\n",
      {3, 1, 7, 2});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/v1/logs");
  EXPECT_FALSE(head->http_1_1);
  EXPECT_EQ(head->connection, "keep-alive,x");
  EXPECT_EQ(head->content_length, 7u);
  EXPECT_EQ(head->content_type, "application/json ; charset=utf-8");
  EXPECT_EQ(head->transfer_encoding, "a,b");

  struct Case {
    std::string bytes;
    std::string_view text;
    ErrorClass kind;
  } cases[] = {
      {"", "HTTP headers ended early", ErrorClass::EndOfInput},
      {"POST /v1/traces HTTP/1.1\r\n", "HTTP headers ended early", ErrorClass::EndOfInput},
      {"POST /v1/traces HTTP/1.1\r\nContent-Le", "HTTP headers ended mid-line", ErrorClass::Invalid},
      {"POST /v1/traces HTTP/1.1\r\n\r\n", "missing content length", ErrorClass::Invalid},
      {"POST /v1/traces HTTP/1\r\n\r\n", "invalid HTTP request line", ErrorClass::Invalid},
      {"POST /v1/traces HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", "invalid content length", ErrorClass::Invalid},
      {"POST /v1/traces HTTP/1.1\r\nContent-Length: \r\n\r\n", "invalid content length", ErrorClass::Invalid},
      {"POST /v1/traces HTTP/1.1\r\nContent-Type: a\r\ncontent-type: a\r\n\r\n", "duplicate content type",
       ErrorClass::Invalid},
      {"POST /v1/traces HTTP/1.1\r\nContent-Encoding: a\r\nContent-Encoding: a\r\n\r\n",
       "duplicate content encoding", ErrorClass::Invalid},
      {"POST /v1/traces HTTP/1.1\r\nX: \xc3\r\n\r\n", "HTTP header is not UTF-8", ErrorClass::Invalid},
  };
  for (const Case& c : cases) {
    auto r = head_of(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().text, c.text) << c.bytes;
    EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
  }
}


// Text of `size` bytes that differs from byte to byte.
std::string text_of(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Whatever its size, framing and pieces, and also into a recycled vector with
// no room beyond the body, a body is read with the spare bytes after it that
// let the decoder read it where it lies.
TEST(ReadBodyTest, LeavesSpareBytesAfterTheBody) {
  std::atomic<bool> stop{false};
  for (size_t size : {1, 8000, 8192, 65536, 65537, 300000}) {
    const std::string body = text_of(size);
    std::string chunked;
    for (size_t at = 0; at < size; at += 7000) {
      const std::string_view chunk = std::string_view(body).substr(at, 7000);
      chunked += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    }
    chunked += "0\r\n\r\n";
    for (bool is_chunked : {false, true}) {
      const std::string request =
          (is_chunked ? std::string("POST /v1/logs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + chunked
                      : fmt::format("POST /v1/logs HTTP/1.1\r\nContent-Length: {}\r\n\r\n", size) + body);
      for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, {1000}, {65536}}) {
        for (bool recycled : {false, true}) {
          const std::string what = fmt::format("size {} chunked {} pieces {} recycled {}", size, is_chunked,
                                               pieces.empty() ? 0 : pieces[0], recycled);
          MemoryStream stream(request, pieces);
          ConnectionReader reader(stream);
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          auto head = reader.read_head(stop, deadline);
          ASSERT_TRUE(head.has_value()) << what;
          std::vector<uint8_t> out(recycled ? size : 0);
          out.clear();
          uint64_t read_so_far = 0;
          const auto read = is_chunked ? reader.read_chunked_body(1 << 20, &out, read_so_far, stop, deadline)
                                       : reader.read_body(size, &out, stop, deadline);
          ASSERT_TRUE(read.has_value()) << what;
          EXPECT_EQ(std::string(out.begin(), out.end()), body) << what;
          EXPECT_GE(out.capacity() - out.size(), kBodySpareBytes) << what;
        }
      }
    }
  }
}

TEST(DecodeBodyTest, LeavesSpareBytesAfterTheBody) {
  for (size_t size : {1, 65536, 65537, 300000}) {
    const std::string body = text_of(size);
    auto decoded = decode_body(gzip(body), true, 1 << 20);
    ASSERT_TRUE(decoded.has_value()) << size;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), body);
    EXPECT_GE(decoded->capacity() - decoded->size(), kBodySpareBytes) << size;
  }
}

// The buffer counts a body by its length: a decoded body, a small log record
// or one past the decoder's first steps, holds little more than that.
TEST(DecodeBodyTest, KeepsAboutItsOwnBytes) {
  for (size_t size : {1, 200, 65536, 65537, 300000}) {
    const std::string body = text_of(size);
    auto decoded = decode_body(gzip(body), true, 1 << 20);
    ASSERT_TRUE(decoded.has_value()) << size;
    EXPECT_EQ(decoded->size(), size);
    EXPECT_LE(decoded->capacity(), size + kBodySpareBytes + size / 16) << size;
  }
  // At the bound the spare bytes come out of the decoder's limit.
  auto at_bound = decode_body(gzip(text_of(1000)), true, 1000);
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_LE(at_bound->capacity(), 1001u);
}

}  // namespace
}  // namespace sink
