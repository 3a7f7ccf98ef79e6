// The receiver over real loopback sockets, driven by a raw client.
#include "sink/receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "sink/http_request.h"
#include "sink/memory_stream.h"
#include "sink/payload.h"
#include "sink/receiver_test_support.h"

namespace sink {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::RunningReceiver;

// The exact bytes the receiver must send. Keep-alive and close forms differ only in the Connection
// value, so a close reply is 5 bytes shorter (96 against 91 for JSON).
constexpr std::string_view kOkKeepAlive =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}";
constexpr std::string_view kOkClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
constexpr std::string_view kOkProtobufKeepAlive =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view kOkProtobufClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The only refusal with a body: 56 bytes of JSON, always in close form.
constexpr std::string_view k403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 56\r\nConnection: close\r\n\r\n"
    "{\"error\":\"only loopback origins and hosts are accepted\"}";
// These refusals exist only in close form, so `exchange` reads them to the close.
constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// 415 and 503 come in both forms, depending on the request's Connection header and whether others
// wait.
constexpr std::string_view k415KeepAlive =
    "HTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view k415Close =
    "HTTP/1.1 415 Unsupported Media Type\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k503KeepAlive =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view k503Close =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// 1 << 20 = 1048576 bytes, passed to Shared as its first and third arguments; Content-Length over
// it is refused.
constexpr uint64_t kBound = 1 << 20;
// Marks `exchange`'s second requests, so `queued()` can drop them.
constexpr std::string_view kFollowUp = "follow-up";

// Adds no Host header. For example, request("POST /v1/logs HTTP/1.0") gives "POST /v1/logs
// HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}". Cases that already carry a Content-Length line thus
// get a second one.
std::string request(std::string_view head_lines, std::string_view body = "{}") {
  return fmt::format("{}\r\nContent-Length: {}\r\n\r\n{}", head_lines, body.size(), body);
}

// Each extra header in `headers` must end with "\r\n"; the Host is always a loopback one.
std::string post(std::string_view path, std::string_view body = "{}", std::string_view headers = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:4318\r\n{}Content-Length: {}\r\n\r\n{}", path, headers, body.size(),
                     body);
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 16 + MAX_WBITS ask zlib for a gzip wrapper rather than a zlib one.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  // Sized from `deflateBound` plus slack, so a single Z_FINISH call can write the whole stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Each chunk's size is written in hex, then a zero chunk, the optional trailer, and the final
// blank line. For example, chunks {"{}"} give "2\r\n{}\r\n0\r\n\r\n". A trailer must end in "\r\n"
// itself.
std::string chunked(std::string_view head_lines, const std::vector<std::string>& chunks, std::string_view trailer = "") {
  std::string r = fmt::format("{}\r\nTransfer-Encoding: chunked\r\n\r\n", head_lines);
  for (const std::string& c : chunks) r += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  r += fmt::format("0\r\n{}\r\n", trailer);
  return r;
}

class ReceiverTest : public ::testing::Test {
 protected:
  // The count of 100000 keeps Shared from filling up during a test.
  void start(ReceiverTimings timings = fast_timings(), uint64_t bound = kBound, uint64_t count = 100000) {
    shared_ = std::make_shared<Shared>(bound, count, bound);
    receiver_.emplace(shared_, timings);
  }
  void SetUp() override { start(); }

  // Deadlines short enough for the time-out tests to finish within a second; `socket_send` keeps
  // its default.
  static ReceiverTimings fast_timings() {
    ReceiverTimings t;
    t.first_head = 400ms;
    t.later_head = 300ms;
    t.body = 400ms;
    return t;
  }

  // Restarts with heads that are not due for long, and holds every worker
  // with a keep-alive connection that waits for its next request.
  void occupy_every_worker(std::vector<std::unique_ptr<RawClient>>& busy) {
    // Heads due only after 20 s, so the held connections keep their workers for the whole test.
    ReceiverTimings slow = fast_timings();
    slow.first_head = 20s;
    slow.later_head = 20s;
    // The old receiver is reset first, so it is gone before a new one starts.
    receiver_.reset();
    start(slow);
    for (size_t i = 0; i < kWorkerCount; ++i) {
      busy.push_back(std::make_unique<RawClient>(receiver_->port()));
      busy.back()->send(post("/v1/traces"));
      // Reading each reply proves a worker has served that connection and now waits on its next
      // head.
      ASSERT_EQ(busy.back()->read(kOkKeepAlive.size()), kOkKeepAlive);
    }
  }

  // The queued payloads, without exchange()'s follow-up requests.
  std::vector<OtlpPayload> queued() {
    // The stop flag passed in is already set, and a result without a value counts as no payloads.
    std::atomic<bool> stop{true};
    std::vector<OtlpPayload> payloads = shared_->wait_for_flush(stop, 1h).value_or(std::vector<OtlpPayload>{});
    std::erase_if(payloads, [](const OtlpPayload& p) { return p.body_text() == kFollowUp; });
    return payloads;
  }

  // Sends `bytes` on a fresh connection and reads the reply: to the close
  // for close replies; for keep-alive ones, the reply and then a second
  // request's close reply, which proves the connection stayed open and
  // nothing else was sent.
  std::string exchange(std::string_view bytes, std::string_view expected_reply) {
    RawClient client(receiver_->port());
    EXPECT_TRUE(client.send(bytes));
    // The expected reply's own Connection value decides how the exchange is read.
    const bool keep_alive = expected_reply.find("keep-alive") != std::string_view::npos;
    // Reading to the close compares everything the receiver sent, so any extra byte after the
    // reply fails the case.
    if (!keep_alive) return client.read_to_close();
    std::string reply = client.read(expected_reply.size());
    // A mismatch is returned at once, so the caller's check shows what arrived.
    if (reply != expected_reply) return reply;
    // The intake is reopened so the follow-up gets 200 even in the cases that closed it.
    shared_->accepting.store(true);
    client.send(post("/v1/logs", kFollowUp, "Connection: close\r\n"));
    const std::string after = client.read_to_close();
    EXPECT_EQ(after, kOkClose) << "connection did not stay open after " << bytes;
    return reply;
  }

  std::shared_ptr<Shared> shared_;
  std::optional<RunningReceiver> receiver_;
};

TEST_F(ReceiverTest, EachReplyByteForByte) {
  // Declares 1048577 bytes and sends no body; the 413 must come from the head alone.
  const std::string big_head = fmt::format("POST /v1/traces HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBound + 1);
  struct Case {
    std::string name;
    std::string request;
    std::string_view reply;
    size_t reply_size;
    bool intake_closed = false;
  };
  // In the cases below, "two equal lengths" and "chunked with length" get a second header line
  // from `request()`; a repeated Content-Length is a 400 even when equal. "lowercase post" shows
  // that methods compare case-sensitively, and "empty encoding" that an empty Content-Encoding is
  // unsupported.
  const std::vector<Case> cases = {
      {"json 1.1", post("/v1/traces"), kOkKeepAlive, 96},
      {"json close", post("/v1/traces", "{}", "Connection: close\r\n"), kOkClose, 91},
      {"1.0 without Connection", request("POST /v1/logs HTTP/1.0"), kOkClose, 91},
      {"1.0 keep-alive", request("POST /v1/logs HTTP/1.0\r\nConnection: keep-alive"), kOkKeepAlive, 96},
      {"keep-alive and close", request("POST /v1/logs HTTP/1.1\r\nConnection: keep-alive, Close"), kOkClose, 91},
      {"protobuf", post("/v1/metrics", "", "Content-Type: application/x-protobuf\r\n"), kOkProtobufKeepAlive, 100},
      {"protobuf close", post("/v1/metrics", "", "Content-Type: Application/X-Protobuf\r\nConnection: close\r\n"),
       kOkProtobufClose, 95},
      {"four tokens", request("POST /v1/traces HTTP/1.1 extra"), k400, 66},
      {"HTTP/2.0", request("POST /v1/traces HTTP/2.0"), k400, 66},
      {"blank before colon", "POST /v1/traces HTTP/1.1\r\nContent-Length : 2\r\n\r\n{}", k400, 66},
      {"two equal lengths", request("POST /v1/traces HTTP/1.1\r\nContent-Length: 2"), k400, 66},
      {"chunked with length", request("POST /v1/traces HTTP/1.1\r\nTransfer-Encoding: chunked"), k400, 66},
      {"1.0 chunked",
       "POST /v1/traces HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       k400, 66},
      {"gzip transfer coding", "POST /v1/traces HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", k400, 66},
      {"header without colon", request("POST /v1/traces HTTP/1.1\r\nNoColon"), k400, 66},
      {"request line not UTF-8", request("POST /v1/\xff HTTP/1.1"), k400, 66},
      {"foreign origin", post("/v1/traces", "{}", "Origin: http://example.com\r\n"), k403, 153},
      {"foreign host", request("POST /v1/traces HTTP/1.1\r\nHost: attacker.example:4318"), k403, 153},
      {"GET", request("GET /v1/traces HTTP/1.1"), k405, 73},
      {"lowercase post", request("post /v1/traces HTTP/1.1"), k405, 73},
      {"query string", post("/v1/traces?a=1"), k404, 64},
      {"trailing slash", post("/v1/traces/"), k404, 64},
      {"too long", big_head, k413, 72},
      {"text/plain", post("/v1/traces", "{}", "Content-Type: text/plain\r\n"), k415KeepAlive, 82},
      {"deflate", post("/v1/traces", "{}", "Content-Encoding: deflate\r\n"), k415KeepAlive, 82},
      {"empty encoding", post("/v1/traces", "{}", "Content-Encoding:\r\n"), k415KeepAlive, 82},
      {"415 close", post("/v1/traces", "{}", "Content-Type: text/plain\r\nConnection: close\r\n"), k415Close, 77},
      {"intake closed", post("/v1/traces"), k503KeepAlive, 95, true},
      {"intake closed, close", post("/v1/traces", "{}", "Connection: close\r\n"), k503Close, 90, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_->accepting.store(!c.intake_closed);
    // Pins each constant's length: for kOkKeepAlive, 17 + 32 + 19 + 24 + 2 + 2 = 96.
    EXPECT_EQ(c.reply.size(), c.reply_size);
    EXPECT_EQ(exchange(c.request, c.reply), c.reply);
  }
}

// A browser lets any page POST here, under the page's own Origin, or, through
// a name the page's server rebinds to 127.0.0.1, under that name as the Host.
// Emitters on this machine send neither.
TEST_F(ReceiverTest, OnlyLoopbackOriginsAndHostsMayPost) {
  struct Case {
    std::string headers;
    bool accepted;
  };
  // Both Host and Origin must be loopback. A repeated Host or Origin, an empty value, a bad port,
  // an Origin with a path or without a scheme, and names that merely contain a loopback name are
  // all refused.
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1", true},
      {"Host: 127.0.0.1:4318", true},
      {"Host: LocalHost:80", true},
      {"Host: [::1]", true},
      {"Host: [::1]:4318", true},
      {"Origin: http://127.0.0.1:3000", true},
      {"Origin: http://localhost", true},
      {"Host: localhost:4318\r\nOrigin: http://[::1]:8080", true},
      {"Host: rebound.example:4318", false},
      {"Host: 127.0.0.1.nip.io", false},
      {"Host: sub.localhost", false},
      {"Host: 127.0.0.2", false},
      {"Host: localhost:", false},
      {"Host: localhost:http", false},
      {"Host: [::1", false},
      {"Host: [::1]x", false},
      {"Host:", false},
      {"Host: localhost\r\nHost: rebound.example", false},
      {"Host: 127.0.0.1\r\nOrigin: http://evil.example", false},
      {"Origin: null", false},
      {"Origin: https://evil.example", false},
      {"Origin: http://localhost.evil.example", false},
      {"Origin: http://127.0.0.1:3000/", false},
      {"Origin: 127.0.0.1", false},
      {"Origin: http://localhost\r\nOrigin: http://evil.example", false},
      {"Origin:", false},
  };
  size_t accepted = 0;
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // No Content-Type, so a body that got through would be stored as JSON.
    const std::string r = fmt::format(
        "POST /v1/traces HTTP/1.1\r\n{}\r\nConnection: close\r\nContent-Length: 7\r\n\r\n{{\"a\":1}}", c.headers);
    const std::string_view reply = c.accepted ? kOkClose : k403;
    EXPECT_EQ(exchange(r, reply), reply);
    ++(c.accepted ? accepted : refused);
  }
  // Every refusal counts its declared 7 bytes, and every accepted body is queued.
  EXPECT_EQ(queued().size(), accepted);
  EXPECT_EQ(shared_->counters().refused_payloads, refused);
  EXPECT_EQ(shared_->counters().refused_bytes, 7 * refused);
}

TEST_F(ReceiverTest, AcceptedPayloadCarriesSignalEncodingAndBody) {
  RawClient client(receiver_->port());
  const std::string body = R"({"resourceSpans":[]})";
  client.send(post("/v1/traces", body, "Content-Type: application/json; charset=utf-8\r\n"));
  // The coding is sent with surrounding spaces and in upper case, yet is accepted, and it is
  // stored below as "GZIP".
  client.send(post("/v1/logs", gzip("log-bytes"), "Content-Encoding:  GZIP \r\nContent-Type: application/x-protobuf\r\n"));
  client.send(post("/v1/metrics", "", "Connection: close\r\n"));
  // The three pipelined replies come back in request order, the last in close form.
  EXPECT_EQ(client.read_to_close(), std::string(kOkKeepAlive) + std::string(kOkProtobufKeepAlive) + std::string(kOkClose));
  const std::vector<OtlpPayload> payloads = queued();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].body_text(), body);
  EXPECT_EQ(payloads[0].signal, OtlpSignal::Traces);
  EXPECT_EQ(payloads[0].encoding, OtlpEncoding::Json);
  // Without a Content-Encoding header the payload carries none.
  EXPECT_FALSE(payloads[0].content_encoding.has_value());
  EXPECT_EQ(payloads[1].body_text(), "log-bytes");
  EXPECT_EQ(payloads[1].signal, OtlpSignal::Logs);
  EXPECT_EQ(payloads[1].encoding, OtlpEncoding::Protobuf);
  EXPECT_EQ(payloads[1].content_encoding, "GZIP");
  EXPECT_EQ(payloads[2].body_text(), "");
  EXPECT_EQ(payloads[2].signal, OtlpSignal::Metrics);
  // Accepted requests leave every delivery counter at zero.
  EXPECT_EQ(shared_->counters(), DeliveryCounters{});
}

// curl holds a body over 1 MiB back for a second, unless it hears before
// then that the server wants it.
TEST_F(ReceiverTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  {
    RawClient client(receiver_->port());
    // The body is held back until the interim reply has been read, as a waiting client would do.
    client.send("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-Continue\r\nContent-Length: 7\r\n\r\n");
    EXPECT_EQ(client.read(kContinue.size()), kContinue);
    client.send("{\"a\":1}");
    EXPECT_EQ(client.read(kOkKeepAlive.size()), kOkKeepAlive);
    client.send(post("/v1/logs", kFollowUp, "Connection: close\r\n"));
    EXPECT_EQ(client.read_to_close(), kOkClose);
  }
  // A client that does not wait has its body read all the same.
  EXPECT_EQ(exchange(chunked("POST /v1/logs HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close", {"{}"}),
                     kOkClose),
            std::string(kContinue) + std::string(kOkClose));
  // HTTP/1.0 knows no interim replies.
  EXPECT_EQ(exchange(request("POST /v1/logs HTTP/1.0\r\nExpect: 100-continue"), kOkClose), kOkClose);
  const std::vector<OtlpPayload> payloads = queued();
  // The follow-up is excluded, so three payloads remain, one from each request above.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].body_text(), "{\"a\":1}");

  // A head that is refused gets its final reply at once, never a body it
  // would have had to wait for; the connection then closes, as the client
  // may still send that body.
  const auto held_back = [](std::string_view head_lines) {
    return fmt::format("{}\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", head_lines);
  };
  struct Case {
    std::string name;
    std::string head;
    std::string_view reply;
  };
  // The 415 cases use the close form here, because the refusal came before a body the client may
  // still send.
  const std::vector<Case> cases = {
      {"path", held_back("POST /v1/nope HTTP/1.1"), k404},
      {"method", held_back("PUT /v1/logs HTTP/1.1"), k405},
      {"media type", held_back("POST /v1/logs HTTP/1.1\r\nContent-Type: text/plain"), k415Close},
      {"encoding", held_back("POST /v1/logs HTTP/1.1\r\nContent-Encoding: br"), k415Close},
      {"origin", held_back("POST /v1/logs HTTP/1.1\r\nOrigin: http://evil.example"), k403},
      {"too large", fmt::format("POST /v1/logs HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                kBound + 1),
       k413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(receiver_->port());
    client.send(c.head);
    EXPECT_EQ(client.read_to_close(), c.reply);
  }
  // Each early refusal is counted once.
  EXPECT_EQ(shared_->counters().refused_payloads, cases.size());
}

TEST_F(ReceiverTest, PipelinedRequestsAreServedInOrder) {
  std::string all;
  for (int i = 0; i < 20; ++i) all += post("/v1/logs", fmt::format("{{\"n\":{}}}", i));
  all += post("/v1/logs", "last", "Connection: close\r\n");
  // Never answered, because the close reply before it ends the connection.
  all += post("/v1/logs", "never read");
  RawClient client(receiver_->port());
  client.send(all);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += kOkKeepAlive;
  expected += kOkClose;
  EXPECT_EQ(client.read_to_close(), expected);
  const std::vector<OtlpPayload> payloads = queued();
  ASSERT_EQ(payloads.size(), 21u);
  EXPECT_EQ(payloads[7].body_text(), "{\"n\":7}");
  EXPECT_EQ(payloads[20].body_text(), "last");
}

TEST_F(ReceiverTest, ConnectionClosesAfterItsRequestLimit) {
  RawClient client(receiver_->port());
  const std::string one = post("/v1/logs", "{}");
  std::string replies;
  // Sends 256 requests at a time and reads their replies before sending more. The loop runs at
  // sent = 0, 256, …, 4096; the last turn sends the 4097th request and reads 0 bytes.
  for (uint64_t sent = 0; sent < kMaxRequestsPerConnection + 1; sent += 256) {
    std::string batch;
    for (int i = 0; i < 256 && sent + i < kMaxRequestsPerConnection + 1; ++i) batch += one;
    client.send(batch);
    replies += client.read(std::min<uint64_t>(256, kMaxRequestsPerConnection - std::min(sent, kMaxRequestsPerConnection)) *
                           kOkKeepAlive.size());
  }
  // Nothing more arrives, and the read confirms the close.
  replies += client.read_to_close();
  // Exactly 4096 replies; the 4097th request is never answered.
  EXPECT_EQ(replies.size(), kMaxRequestsPerConnection * kOkKeepAlive.size());
  EXPECT_TRUE(replies.ends_with(kOkKeepAlive));
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(queued().size(), kMaxRequestsPerConnection);
}

TEST_F(ReceiverTest, SlowHeadsAndBodiesMeetTheirDeadlines) {
  {
    // Part of a line when the deadline passes: 400.
    RawClient client(receiver_->port());
    // Part of the request line, then silence: with first_head at 400 ms, the 400 comes no sooner
    // than 350 ms.
    client.send("POST /v1/tra");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_to_close(), k400);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  }
  {
    // Between lines when the deadline passes: closed without a reply.
    RawClient client(receiver_->port());
    // A whole line, then silence, ends in a close without a reply.
    client.send("POST /v1/traces HTTP/1.1\r\n");
    EXPECT_EQ(client.read_to_close(), "");
    EXPECT_TRUE(client.closed());
  }
  {
    // An idle keep-alive connection is closed silently after its reply.
    RawClient client(receiver_->port());
    client.send(post("/v1/traces"));
    EXPECT_EQ(client.read(kOkKeepAlive.size()), kOkKeepAlive);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_to_close(), "");
    EXPECT_TRUE(client.closed());
    // The later_head limit of 300 ms applies after a keep-alive reply; 250 ms leaves slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  {
    // A body that stalls: 503, close.
    RawClient client(receiver_->port());
    // 10 bytes declared but 4 sent, so the body deadline passes.
    client.send("POST /v1/traces HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
    EXPECT_EQ(client.read_to_close(), k503Close);
  }
  {
    // A body cut short by the client: 503 as well.
    RawClient client(receiver_->port());
    client.send("POST /v1/traces HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\"");
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(client.read_to_close(), k503Close);
  }
  // Counts the 400 (zero bytes) and the two 503s (10 declared bytes each), giving 20 bytes;
  // connections closed without a reply are not counted.
  EXPECT_EQ(shared_->counters().refused_payloads, 3u);
  EXPECT_EQ(shared_->counters().refused_bytes, 20u);
}

TEST_F(ReceiverTest, ContentLengthOverTheBoundIsRefusedBeforeTheBody) {
  RawClient client(receiver_->port());
  client.send(fmt::format("POST /v1/traces HTTP/1.1\r\nContent-Length: {}\r\n\r\n", kBound + 1));
  // The 413 must come before any body is sent, well within the 2000 ms read.
  EXPECT_EQ(client.read_to_close(2000ms), k413);
  // Exactly the bound is read and admitted.
  RawClient exact(receiver_->port());
  exact.send(post("/v1/traces", std::string(kBound, 'x'), "Connection: close\r\n"));
  EXPECT_EQ(exact.read_to_close(), kOkClose);
  // The refusal counts the declared kBound + 1 bytes; the body of exactly kBound bytes counts
  // nothing.
  EXPECT_EQ(shared_->counters().refused_bytes, kBound + 1);
}

TEST_F(ReceiverTest, GzipMembersTruncationAndBombs) {
  // Two gzip members sent back to back decode into one body.
  const std::string two = gzip("{\"a\":") + gzip("1}");
  EXPECT_EQ(exchange(post("/v1/traces", two, "Content-Encoding: gzip\r\nConnection: close\r\n"), kOkClose), kOkClose);
  const std::vector<OtlpPayload> payloads = queued();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].body_text(), "{\"a\":1}");

  const std::string whole = gzip(std::string(5000, 'q'));
  // More than kBound zero bytes compress to under 8192 bytes, far below the bound on the wire, yet
  // they inflate past it.
  const std::string bomb = gzip(std::string(kBound + 1, '\0'));
  ASSERT_LT(bomb.size(), 8192u);
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() - 5)},
      {"trailing garbage", whole + "xyz"},
      {"bad checksum", whole.substr(0, whole.size() - 8) + "\1\2\3\4" + whole.substr(whole.size() - 4)},
      {"empty", ""},
      {"not gzip", "{}"},
      {"bomb", bomb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(post("/v1/traces", c.body, "Content-Encoding: gzip\r\n"), k400), k400);
  }
  EXPECT_TRUE(queued().empty());
  // Each of the six bad gzip bodies is counted as a refusal.
  EXPECT_EQ(shared_->counters().refused_payloads, 6u);
}

TEST_F(ReceiverTest, ChunkedBodiesAreReadLikeLengthFramedOnes) {
  const std::string head = "POST /v1/traces HTTP/1.1\r\nHost: localhost:4318";
  EXPECT_EQ(exchange(chunked(head, {"{\"resource", "Spans\":", "[]}"}), kOkKeepAlive), kOkKeepAlive);
  // Extensions and trailers are read and dropped; the coding's case is free.
  std::string with_extras = "POST /v1/logs HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n"
                            "Content-Type: application/x-protobuf\r\nConnection: close\r\n\r\n"
                            "3;name=value\r\nabc\r\n0002\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n";
  EXPECT_EQ(exchange(with_extras, kOkProtobufClose), kOkProtobufClose);
  const std::string zipped = gzip("zipped-body");
  // The gzip stream is split across two chunks and decodes once they are joined.
  EXPECT_EQ(exchange(chunked(head + "\r\nContent-Encoding: gzip", {zipped.substr(0, 7), zipped.substr(7)}), kOkKeepAlive),
            kOkKeepAlive);
  std::vector<OtlpPayload> payloads = queued();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].body_text(), "{\"resourceSpans\":[]}");
  EXPECT_EQ(payloads[1].body_text(), "abcde");
  EXPECT_EQ(payloads[1].encoding, OtlpEncoding::Protobuf);
  EXPECT_EQ(payloads[2].body_text(), "zipped-body");

  struct Case {
    std::string name;
    std::string request;
    std::string_view reply;
  };
  // A chunked head with nothing after it, so each case writes its own raw body bytes.
  const std::string over_head = head + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The 0x100001 chunk is refused from its size line alone; two chunks of 524289 and 524288 bytes
  // add up to one over the bound. A size of 19 hex digits cannot fit in 64 bits. A chunk holding 3
  // bytes where 2 were declared lacks its line end. A repeated Transfer-Encoding is a 400. The
  // unsupported body is read and dropped, so the 415 keeps the connection.
  const std::vector<Case> refusals = {
      {"over the bound in one chunk", fmt::format("{}{:x}\r\n", over_head, kBound + 1), k413},
      {"over the bound in two", chunked(head, {std::string(kBound / 2 + 1, 'a'), std::string(kBound / 2, 'b')}), k413},
      {"bad size", over_head + "zz\r\n", k400},
      {"huge size", over_head + "fffffffffffffffffff\r\n", k400},
      {"missing line end after data", over_head + "2\r\nabc\r\n0\r\n\r\n", k400},
      {"two codings", head + "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", k400},
      {"stalled", over_head + "5\r\nab", k503Close},
      {"unsupported media", chunked(head + "\r\nContent-Type: text/plain", {"abc"}), k415KeepAlive},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.request, c.reply), c.reply);
  }
  EXPECT_TRUE(queued().empty());
}

// Plain, gzip or chunked, small or large, every queued body has the spare
// bytes after it that let the decoder read it where it lies.
TEST_F(ReceiverTest, QueuedBodiesCarrySpareBytesAfterThem) {
  // 300000 bytes cycling through 23 letters, so a misplaced or missing byte shows up in the
  // comparison.
  std::string large(300000, ' ');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  const std::string head = "POST /v1/traces HTTP/1.1\r\nConnection: close";
  // One plain small, one plain large, one gzip and one chunked body, all in close form.
  const std::string requests[] = {
      post("/v1/traces", "{}", "Connection: close\r\n"),
      post("/v1/traces", large, "Connection: close\r\n"),
      post("/v1/traces", gzip(large), "Content-Encoding: gzip\r\nConnection: close\r\n"),
      chunked(head, {large.substr(0, 70000), large.substr(70000)}),
  };
  for (const std::string& request : requests) EXPECT_EQ(exchange(request, kOkClose), kOkClose);
  const std::vector<OtlpPayload> payloads = queued();
  ASSERT_EQ(payloads.size(), 4u);
  for (const OtlpPayload& payload : payloads) {
    // A body of size 2 can only be the "{}" request.
    EXPECT_EQ(payload.body_text(), payload.body.size() == 2 ? "{}" : large);
    // The spare capacity past each body's end must be at least kBodySpareBytes.
    EXPECT_GE(payload.body.capacity() - payload.body.size(), kBodySpareBytes) << payload.body.size();
  }
}

TEST_F(ReceiverTest, RefusalsAreCountedWithTheirBytes) {
  exchange(request("GET /v1/traces HTTP/1.1", "12345"), k405);      // Content-Length
  exchange("POST /v1/traces HTTP/1.1\r\nX: 1\r\n\r\n", k400);      // head error: 0
  exchange(post("/v1/traces", "abc", "Content-Type: text/xml\r\n"), k415KeepAlive);
  // With the intake closed, the gzip body is read and decoded, then refused with its 300 decoded
  // bytes, giving 5 + 0 + 3 + 300 = 308.
  shared_->accepting.store(false);
  RawClient client(receiver_->port());
  client.send(post("/v1/traces", gzip(std::string(300, 'z')), "Content-Encoding: gzip\r\nConnection: close\r\n"));
  EXPECT_EQ(client.read_to_close(), k503Close);
  const DeliveryCounters c = shared_->counters();
  EXPECT_EQ(c.refused_payloads, 4u);
  // 5 + 0 + 3 + the decoded length of the refused body.
  EXPECT_EQ(c.refused_bytes, 308u);
}

TEST_F(ReceiverTest, FullQueueDropsTheNextConnectionUnanswered) {
  std::vector<std::unique_ptr<RawClient>> busy;
  ASSERT_NO_FATAL_FAILURE(occupy_every_worker(busy));
  std::vector<std::unique_ptr<RawClient>> waiting;
  // With all six workers held, these 64 connections fill the queue to capacity.
  for (size_t i = 0; i < kConnectionQueueCapacity; ++i) {
    waiting.push_back(std::make_unique<RawClient>(receiver_->port()));
    ASSERT_TRUE(waiting.back()->connected());
  }
  ::testing::internal::CaptureStderr();
  // The 65th connection is closed unanswered, and the warning goes to stderr.
  RawClient dropped(receiver_->port());
  EXPECT_EQ(dropped.read_to_close(), "");
  EXPECT_TRUE(dropped.closed());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: OTLP receiver connection queue is full; dropping request\n");

  // A queued connection is served once a worker is free.
  busy.front().reset();
  waiting.front()->send(post("/v1/traces", "{}", "Connection: close\r\n"));
  EXPECT_EQ(waiting.front()->read_to_close(), kOkClose);
}

TEST_F(ReceiverTest, AKeepAliveConnectionGivesItsWorkerUpWhileOthersWait) {
  std::vector<std::unique_ptr<RawClient>> busy;
  ASSERT_NO_FATAL_FAILURE(occupy_every_worker(busy));
  RawClient waiting(receiver_->port());
  waiting.send(post("/v1/traces"));
  // Time for the accept loop to queue it.
  std::this_thread::sleep_for(100ms);
  busy.front()->send(post("/v1/traces"));
  // The held connection's next reply is the close form, because another connection has waited too
  // long.
  EXPECT_EQ(busy.front()->read_to_close(), kOkClose);
  // The worker it let go serves the waiting one; nobody else waits now.
  EXPECT_EQ(waiting.read(kOkKeepAlive.size()), kOkKeepAlive);
  // The six first requests, the held connection's second one and the waiting connection's one make
  // 8.
  EXPECT_EQ(queued().size(), kWorkerCount + 2);
}

TEST_F(ReceiverTest, StopEndsTheReceiverWithWorkersJoined) {
  RawClient idle(receiver_->port());
  // A head cut off between lines leaves a worker waiting on a read when the stop comes.
  idle.send("POST /v1/traces HTTP/1.1\r\n");
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  receiver_->stop();
  // Stop must end the read, the accept loop and every worker well before the 400 ms head deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(receiver_->result().has_value());
  // The half-sent connection is closed without a reply.
  EXPECT_EQ(idle.read_to_close(), "");
}

// One connection served from memory: its reads are `pieces` of `input`, a
// piece of 0 a read that finds nothing yet.
std::string served(std::string input, std::vector<size_t> pieces, std::chrono::steady_clock::time_point accepted_at,
                   bool others_waiting = false, bool intake_open = true) {
  MemoryStream stream(std::move(input), std::move(pieces));
  Shared shared(kBound, 100, kBound);
  shared.accepting.store(intake_open);
  std::atomic<bool> stop{false};
  // Uses the default timings, so the first head is due 5000 ms after `accepted_at`.
  serve_connection(stream, shared, stop, ReceiverTimings{}, accepted_at, [&] { return others_waiting; });
  return stream.output();
}

TEST(ServeConnectionTest, TheFirstHeadIsDueCountingFromTheAccept) {
  const std::string whole = post("/v1/traces");
  const size_t line = whole.find("\r\n") + 2;
  const auto now = std::chrono::steady_clock::now();
  const auto long_ago = now - 1h;
  struct Case {
    std::string name;
    std::vector<size_t> pieces;
    std::chrono::steady_clock::time_point accepted_at;
    std::string_view reply;
  };
  // An accept one hour back means the deadline has already passed. A partial line then gets 400
  // and a pause between lines a silent close, while a connection accepted just now waits for the
  // later pieces. With no pieces listed, the whole request is there at once.
  const std::vector<Case> cases = {
      {"whole request waiting", {}, long_ago, kOkKeepAlive},
      {"rest of a line still to come", {12, 0, whole.size()}, long_ago, k400},
      {"next line still to come", {line, 0, whole.size()}, long_ago, ""},
      {"rest of a line, just accepted", {12, 0, whole.size()}, now, kOkKeepAlive},
      {"next line, just accepted", {line, 0, whole.size()}, now, kOkKeepAlive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(served(whole, c.pieces, c.accepted_at), c.reply);
  }
}

TEST(ServeConnectionTest, RepliesWhileOthersWaitCloseTheConnection) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string name;
    std::string request;
    std::string_view alone;
    std::string_view others_waiting;
    bool intake_open = true;
  };
  const std::vector<Case> cases = {
      {"json", post("/v1/traces"), kOkKeepAlive, kOkClose},
      {"protobuf", post("/v1/logs", "", "Content-Type: application/x-protobuf\r\n"), kOkProtobufKeepAlive,
       kOkProtobufClose},
      {"415", post("/v1/traces", "{}", "Content-Type: text/plain\r\n"), k415KeepAlive, k415Close},
      {"503", post("/v1/traces"), k503KeepAlive, k503Close, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second request is read only on a connection that stays open.
    const std::string twice = c.request + c.request;
    EXPECT_EQ(served(twice, {}, now, false, c.intake_open), std::string(c.alone) + std::string(c.alone));
    // With others waiting, only one reply arrives, in close form, and the second request is never
    // read.
    EXPECT_EQ(served(twice, {}, now, true, c.intake_open), c.others_waiting);
  }
}

// Items are trimmed and matched whole without regard to case, so "closed" does not match; an empty
// item matches an empty token.
TEST(ConnectionHeaderTest, TokensAreTrimmedItemsIgnoringCase) {
  EXPECT_TRUE(connection_header_has_token("keep-alive, Close", "close"));
  EXPECT_TRUE(connection_header_has_token(" CLOSE ", "close"));
  EXPECT_FALSE(connection_header_has_token("closed", "close"));
  EXPECT_FALSE(connection_header_has_token("", "close"));
  EXPECT_TRUE(connection_header_has_token("a,,b", ""));
}

// Whitespace sequences of more than one byte are trimmed at both ends like ASCII ones. Inner
// spaces and other multi-byte characters are kept, and an all-blank string becomes empty.
TEST(TrimTest, UnicodeWhitespaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace("\t gzip \xc2\xa0"), "gzip");
  EXPECT_EQ(trim_unicode_whitespace("\xe3\x80\x80" "a b\xe2\x80\xa8"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
}

}  // namespace
}  // namespace sink
