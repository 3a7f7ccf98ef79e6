// The server over real sockets: each API signed as a client signs it, the
// refusals, faults, the request log and the control helpers.
#include "testserver/server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "testserver/registry_internal.h"
#include "testserver/test_fixture.h"

namespace testserver {
namespace {

using base::testing::IsOk;
namespace fs = std::filesystem;

TEST_F(ServerTest, BaseUrlIsLoopbackWithTheBoundPort) {
  EXPECT_NE(server_->port(), 0);
  EXPECT_EQ(server_->base_url(), "http://127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(ServerTest, S3ObjectsRoundTripAsFilesUnderTheRoot) {
  EXPECT_EQ(send(request("PUT", "/demo/ns/t/data/a%20b.parquet", "0123456789")).status, 200);
  std::ifstream file(server_->root() / "demo" / "ns" / "t" / "data" / "a b.parquet");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "0123456789");

  TestResponse whole = send(request("GET", "/demo/ns/t/data/a%20b.parquet"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("ETag"), "\"781e5e245d69b566979b86e28d23f2c7\"");  // MD5 of the bytes

  TestResponse head = send(request("HEAD", "/demo/ns/t/data/a%20b.parquet"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(send(request("DELETE", "/demo/ns/t/data/a%20b.parquet")).status, 204);
  TestResponse gone = send(request("GET", "/demo/ns/t/data/a%20b.parquet"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("<Code>NoSuchKey</Code>"), std::string::npos) << gone.body;
}

TEST_F(ServerTest, RangedGetsAnswerPartialContent) {
  ASSERT_EQ(send(request("PUT", "/demo/f", "0123456789")).status, 200);
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-", 206, "89", "bytes 8-9/10"},
      {"bytes=0-1,5-6", 200, "0123456789", nullptr},  // several ranges: the whole object, as S3 does
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    TestRequest r = request("GET", "/demo/f");
    r.headers = {{"Range", c.range}};
    TestResponse response = send(r);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Range"),
              c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
  }
  TestRequest past_end = request("GET", "/demo/f");
  past_end.headers = {{"Range", "bytes=10-20"}};
  TestResponse refused = send(past_end);
  EXPECT_EQ(refused.status, 416);
  EXPECT_NE(refused.body.find("<Code>InvalidRange</Code>"), std::string::npos) << refused.body;
  // An error body is never cut to a range.
  TestRequest missing = request("GET", "/demo/none");
  missing.headers = {{"Range", "bytes=0-3"}};
  EXPECT_NE(send(missing).body.find("<Code>NoSuchKey</Code>"), std::string::npos);
}

// The library these run on parses bodies with these labels as forms; a
// form-urlencoded one is what curl --data-binary and urllib send by default.
TEST_F(ServerTest, AnyBodyIsStoredAsSentWhateverItsContentType) {
  std::string body(64 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>("a=%&+\xff\n\0"[i % 8]);
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=xyz"}) {
    SCOPED_TRACE(type);
    TestRequest put = request("PUT", "/demo/labelled", body);
    put.headers = {{"Content-Type", type}};
    ASSERT_EQ(send(put).status, 200);
    std::ifstream file(server_->root() / "demo" / "labelled", std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(file)), {}) == body);
    TestResponse got = send(request("GET", "/demo/labelled"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), body.size());
    EXPECT_TRUE(got.body == body);
    ASSERT_EQ(send(request("DELETE", "/demo/labelled")).status, 204);
  }
}

TEST_F(ServerTest, KeysThatClimbOutOfTheRootAreRefused) {
  for (const char* path :
       {"/demo/..%2F..%2Fescape", "/demo/a/%2E%2E/%2E%2E/%2E%2E/escape", "/demo/a//b", "/..%2Fescape/k"}) {
    SCOPED_TRACE(path);
    TestResponse response = send(request("PUT", path, "x"));
    EXPECT_EQ(response.status, 400) << response.body;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_FALSE(fs::exists(server_->root() / "escape"));
}

TEST_F(ServerTest, UnknownBucketsAnswerNoSuchBucketAndPutBucketCreatesOne) {
  TestResponse missing = send(request("PUT", "/other/k", "x"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<Code>NoSuchBucket</Code>"), std::string::npos);
  EXPECT_EQ(send(request("PUT", "/other")).status, 200);
  EXPECT_EQ(send(request("HEAD", "/other")).status, 200);
  EXPECT_EQ(send(request("PUT", "/other/k", "x")).status, 200);
}

TEST_F(ServerTest, ListObjectsV2PagesWithContinuationTokens) {
  for (const char* key : {"t/data/a", "t/data/b", "t/data/c", "t/metadata/m"}) {
    ASSERT_EQ(send(request("PUT", std::string("/demo/") + key, "x")).status, 200);
  }
  std::vector<std::string> keys;
  std::optional<std::string> token;
  int pages = 0;
  do {
    TestRequest r = request("GET", "/demo");
    r.query = {{"list-type", "2"}, {"prefix", "t/data/"}, {"max-keys", "2"}};
    if (token) r.query.emplace_back("continuation-token", *token);
    TestResponse page = send(r);
    ASSERT_EQ(page.status, 200) << page.body;
    ++pages;
    for (size_t at = page.body.find("<Key>"); at != std::string::npos; at = page.body.find("<Key>", at + 1)) {
      keys.push_back(page.body.substr(at + 5, page.body.find("</Key>", at) - at - 5));
    }
    size_t next = page.body.find("<NextContinuationToken>");
    token.reset();
    if (next != std::string::npos) {
      size_t start = next + std::string_view("<NextContinuationToken>").size();
      token = page.body.substr(start, page.body.find("</NextContinuationToken>") - start);
    }
  } while (token && pages < 5);
  EXPECT_EQ(keys, (std::vector<std::string>{"t/data/a", "t/data/b", "t/data/c"}));
  EXPECT_EQ(pages, 2);

  TestRequest rolled = request("GET", "/demo/");
  rolled.query = {{"list-type", "2"}, {"delimiter", "/"}};
  TestResponse body = send(rolled);
  EXPECT_NE(body.body.find("<CommonPrefixes><Prefix>t/</Prefix></CommonPrefixes>"), std::string::npos) << body.body;
}

TEST_F(ServerTest, MemoryApiServesRegisteredRecordsAndItsErrorForms) {
  const std::string record = R"({"capture_descriptors":{"v":1,"otel":{"session_id":"session.id"}},"name":"a1"})";
  ASSERT_THAT(control_->register_agent("demo", "a1", record), IsOk());
  ASSERT_THAT(control_->register_agent("demo", "x/y", "{}"), IsOk());

  TestResponse found = send(request("GET", "/_mem/v1/cortexes/demo/agents/a1"));
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, record);
  EXPECT_EQ(send(request("GET", "/_mem/v1/cortexes/demo/agents/x/y")).body, "{}");

  TestResponse no_agent = send(request("GET", "/_mem/v1/cortexes/demo/agents/a2"));
  EXPECT_EQ(no_agent.status, 404);
  EXPECT_EQ(json_of(no_agent)["Code"], "NoSuchAgent");
  TestResponse no_cortex = send(request("GET", "/_mem/v1/cortexes/nope/agents/a1"));
  EXPECT_EQ(no_cortex.status, 404);
  EXPECT_EQ(json_of(no_cortex)["Code"], "NoSuchCortex");
  EXPECT_FALSE(control_->register_agent("nope", "a1", "{}").has_value());
}

TEST_F(ServerTest, EveryApiRefusesBadSignaturesWithItsOwnErrorForm) {
  SignedClient wrong_secret(server_->base_url(), "test-ak", "guess");
  auto s3 = wrong_secret.send(request("GET", "/demo/k")).value();
  EXPECT_EQ(s3.status, 403);
  EXPECT_NE(s3.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << s3.body;

  auto catalog = wrong_secret.send(tables("GET", "/config")).value();
  EXPECT_EQ(catalog.status, 403);
  EXPECT_EQ(json_of(catalog)["error"]["code"], 403);
  EXPECT_EQ(json_of(catalog)["error"]["type"], "ForbiddenException");

  auto memory = wrong_secret.send(request("GET", "/_mem/v1/cortexes/demo/agents/a1")).value();
  EXPECT_EQ(memory.status, 403);
  EXPECT_EQ(json_of(memory)["Code"], "AccessDenied");
}

// A page in a browser on this machine can send requests here, under its own
// Origin, or under a name its server rebinds to 127.0.0.1 as the Host (the
// page cannot sign, but the refusal must not rest on that). Every surface
// refuses both in its own error form, and nothing asked for happens.
TEST_F(ServerTest, EverySurfaceRefusesRequestsFromAWebPage) {
  const std::string port = std::to_string(server_->port());
  struct Surface {
    const char* name;
    TestRequest request;
    std::string refusal;  // what the body of the refusal holds
  };
  const std::vector<Surface> surfaces = {
      {"S3", request("PUT", "/demo/page.txt", "x"), "<Code>AccessDenied</Code>"},
      {"Tables API", tables("POST", "/demo/namespaces", R"({"namespace": ["page"]})"), R"("ForbiddenException")"},
      {"Memory API", request("GET", "/_mem/v1/cortexes/demo/agents/a1"), R"("Code":"AccessDenied")"},
      {"control, a fault", request("POST", "/_test/faults", R"({"path": "/never", "status": 500})"),
       R"({"error":"only loopback origins and hosts are accepted"})"},
      {"control, a cortex", request("PUT", "/_test/cortexes/page"),
       R"({"error":"only loopback origins and hosts are accepted"})"},
  };
  // The request of `surface` sent with `header`, signed as a client that
  // sends that header would sign it.
  auto send_with = [&](const Surface& surface, const std::pair<std::string, std::string>& header) {
    TestRequest r = surface.request;
    r.headers = {{"Content-Type", "text/plain"}};  // what a page may send without asking first
    if (header.first == "Host") {
      return client_->send(r, SignedClient("http://" + header.second, "test-ak", "test-sk").sign(r)).value();
    }
    r.headers.push_back(header);
    return client_->send(r, client_->sign(r)).value();
  };

  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"Origin", "http://attacker.example"},
      {"Origin", "null"},
      {"Origin", "http://127.0.0.1:" + port + ".attacker.example"},
      {"Host", "attacker.example:" + port},
      {"Host", "127.0.0.1.nip.io:" + port},
  };
  for (const Surface& surface : surfaces) {
    for (const auto& header : foreign) {
      SCOPED_TRACE(std::string(surface.name) + ", " + header.first + ": " + header.second);
      TestResponse refused = send_with(surface, header);
      EXPECT_EQ(refused.status, 403);
      EXPECT_NE(refused.body.find(surface.refusal), std::string::npos) << refused.body;
    }
  }
  EXPECT_FALSE(fs::exists(server_->root() / "demo" / "page.txt"));
  EXPECT_EQ(send(tables("GET", "/demo/namespaces/page")).status, 404);
  EXPECT_TRUE(control_->armed_faults().value().empty());
  EXPECT_FALSE(fs::exists(server_->root() / "page"));

  // Programs on this machine may name it either way.
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"Origin", "http://localhost:3000"}, {"Host", "localhost:" + port}, {"Host", "[::1]:" + port}}) {
    for (const Surface& surface : surfaces) {
      SCOPED_TRACE(std::string(surface.name) + ", " + header.first + ": " + header.second);
      EXPECT_NE(send_with(surface, header).status, 403);
    }
  }
  EXPECT_TRUE(fs::exists(server_->root() / "page"));
}

TEST_F(ServerTest, RefusesAWrongServiceAndABodyThatIsNotTheSignedOne) {
  TestRequest for_s3 = request("GET", "/_iceberg/v1/config");  // signed as "s3"
  EXPECT_EQ(send(for_s3).status, 403);
  TestRequest for_tables = request("GET", "/demo/k", "", "s3tables");
  EXPECT_EQ(send(for_tables).status, 403);

  TestRequest put = request("PUT", "/demo/k", "signed bytes");
  signer::StringMultimap headers = client_->sign(put);
  put.body = "other bytes!";
  TestResponse swapped = client_->send(put, headers).value();
  EXPECT_EQ(swapped.status, 403);
  EXPECT_NE(swapped.body.find("XAmzContentSHA256Mismatch"), std::string::npos) << swapped.body;
  EXPECT_FALSE(fs::exists(server_->root() / "demo" / "k"));
}

TEST_F(ServerTest, ASessionTokenIsRequiredWhenConfigured) {
  Options options;
  options.root = dir_.path() / "with-token";
  options.access_key = "ak";
  options.secret_key = "sk";
  options.session_token = "tok";
  auto server = Server::start(options).value();
  ASSERT_THAT(server->control().register_cortex("demo"), IsOk());
  EXPECT_EQ(SignedClient(server->base_url(), "ak", "sk", "tok").send(request("PUT", "/demo/k", "x")).value().status,
            200);
  EXPECT_EQ(SignedClient(server->base_url(), "ak", "sk").send(request("PUT", "/demo/k", "x")).value().status, 403);
  EXPECT_EQ(SignedClient(server->base_url(), "ak", "sk", "bad").send(request("PUT", "/demo/k", "x")).value().status,
            403);
}

TEST_F(ServerTest, AnEmptySessionTokenIsSentAndAccepted) {
  // The signer sends and signs the empty X-Amz-Security-Token header.
  Options options;
  options.root = dir_.path() / "empty-token";
  options.access_key = "ak";
  options.secret_key = "sk";
  options.session_token = "";
  auto server = Server::start(options).value();
  ASSERT_THAT(server->control().register_cortex("demo"), IsOk());
  EXPECT_EQ(SignedClient(server->base_url(), "ak", "sk", "").send(request("PUT", "/demo/k", "x")).value().status,
            200);
  EXPECT_EQ(SignedClient(server->base_url(), "ak", "sk").send(request("PUT", "/demo/k", "x")).value().status, 403);
}

// The HTTP status curl's own SigV4 signing gets for `args`.
std::string curl_status(const std::string& args) {
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' --user test-ak:test-sk " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[64] = {};
  const size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  return std::string(buffer, n);
}

TEST_F(ServerTest, TheTablesApiTakesTheBodyHashWithoutItsHeader) {
  // curl signs the SHA-256 of the body and sends x-amz-content-sha256 for S3 only.
  const std::string base = server_->base_url();
  EXPECT_EQ(curl_status("--aws-sigv4 aws:amz:us-east-1:s3tables '" + base + "/_iceberg/v1/config?warehouse=demo'"),
            "200");
  EXPECT_EQ(curl_status("--aws-sigv4 aws:amz:us-east-1:s3tables -H 'content-type: application/json' "
                        "-d '{\"namespace\":[\"n\"]}' '" + base + "/_iceberg/v1/demo/namespaces'"),
            "200");
  EXPECT_EQ(send(tables("GET", "/demo/namespaces/n")).status, 200);
  // S3 still demands the header.
  TestRequest put = request("PUT", "/demo/k", "x");
  signer::StringMultimap headers = client_->sign(put);
  for (auto it = headers.begin(); it != headers.end();) {
    it = base::ascii_iequals(it->first, "x-amz-content-sha256") ? headers.erase(it) : std::next(it);
  }
  EXPECT_EQ(client_->send(put, headers).value().status, 403);
}

TEST_F(ServerTest, RespondFaultsAnswerTheNextMatchingRequestsThenStop) {
  Fault fault;
  fault.kind = FaultKind::Respond;
  fault.method = "GET";
  fault.path = "/demo/*";
  fault.times = 2;
  fault.status = 503;
  fault.body = R"({"injected":true})";
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  ASSERT_EQ(send(request("PUT", "/demo/k", "x")).status, 200);  // another method: not taken

  EXPECT_EQ(send(request("GET", "/demo/k")).status, 503);
  TestResponse second = send(request("GET", "/demo/k"));
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, fault.body);
  EXPECT_EQ(send(request("GET", "/demo/k")).status, 200);
}

TEST_F(ServerTest, DelayFaultsServeTheRequestAfterTheDelay) {
  Fault fault;
  fault.kind = FaultKind::Delay;
  fault.path = "/demo/k";
  fault.delay_ms = 200;
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  ASSERT_EQ(send(request("PUT", "/demo/k", "x")).status, 200);  // takes the delay
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(request("GET", "/demo/k")).body, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));  // used up
}

TEST_F(ServerTest, FaultsThatApplyOrCutLeaveTheClientUnsureWhetherTheRequestTookEffect) {
  struct Case {
    FaultKind kind;
    std::optional<int> answer;  // nullopt: the connection ends without one
    bool stored;
  };
  const Case cases[] = {
      {FaultKind::ApplyThenRespond, 503, true},
      {FaultKind::Cut, std::nullopt, false},
      {FaultKind::ApplyThenCut, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fault_to_json(Fault{.kind = c.kind}).dump());
    Fault fault;
    fault.kind = c.kind;
    fault.method = "PUT";
    fault.path = "/demo/k";
    ASSERT_THAT(control_->add_fault(fault), IsOk());
    auto put = client_->send(request("PUT", "/demo/k", "x"));
    if (c.answer) {
      ASSERT_THAT(put, IsOk());
      EXPECT_EQ(put->status, *c.answer);
    } else {
      EXPECT_FALSE(put.has_value());
    }
    EXPECT_EQ(send(request("GET", "/demo/k")).status, c.stored ? 200 : 404);
    ASSERT_EQ(send(request("DELETE", "/demo/k")).status, 204);
  }
  // The log shows what each request was answered; 0 for no answer.
  std::vector<int> statuses;
  const std::vector<LoggedRequest> log = control_->requests().value();
  for (const LoggedRequest& r : log) {
    if (r.method == "PUT") statuses.push_back(r.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 0, 0}));
}

TEST_F(ServerTest, ACutWaitsTheDelayFirstLikeAServerThatStallsThenDrops) {
  Fault fault;
  fault.kind = FaultKind::Cut;
  fault.delay_ms = 200;
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->send(request("GET", "/demo/k")).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(ServerTest, SkippedRequestsPassBeforeAFaultTakesEffect) {
  Fault fault;
  fault.method = "PUT";
  fault.path = "/demo/*";
  fault.skip = 2;
  fault.times = 1;
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  EXPECT_EQ(send(request("GET", "/demo/a")).status, 404);  // does not match: not counted
  EXPECT_EQ(send(request("PUT", "/demo/a", "x")).status, 200);
  auto armed = control_->armed_faults();
  ASSERT_THAT(armed, IsOk());
  ASSERT_EQ(armed->size(), 1u);
  EXPECT_EQ((*armed)[0].skip, 1);
  EXPECT_EQ(send(request("PUT", "/demo/b", "x")).status, 200);
  EXPECT_EQ(send(request("PUT", "/demo/c", "x")).status, 503);
  EXPECT_TRUE(control_->armed_faults().value().empty());
  EXPECT_EQ(send(request("PUT", "/demo/d", "x")).status, 200);
}

TEST_F(ServerTest, ClearFaultsDisarmsThem) {
  Fault fault;
  fault.path = "*";
  fault.times = 10;
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  ASSERT_THAT(control_->clear_faults(), IsOk());
  EXPECT_EQ(send(request("PUT", "/demo/k", "x")).status, 200);
}

TEST_F(ServerTest, TheRequestLogKeepsSignedApiRequestsOnly) {
  ASSERT_THAT(control_->clear_requests(), IsOk());
  TestRequest config = tables("GET", "/config");
  config.query = {{"warehouse", "demo"}};
  send(config);
  send(request("GET", "/demo/missing"));
  SignedClient(server_->base_url(), "test-ak", "bad").send(request("GET", "/demo/x")).value();
  ASSERT_THAT(control_->register_cortex("more"), IsOk());  // control requests are not logged

  auto log = control_->requests().value();
  std::vector<LoggedRequest> expected = {
      {"GET", "/_iceberg/v1/config", "warehouse=demo", 200, "s3tables"},
      {"GET", "/demo/missing", "", 404, "s3"},
      {"GET", "/demo/x", "", 403, "s3"},
  };
  EXPECT_EQ(log, expected);
  ASSERT_THAT(control_->clear_requests(), IsOk());
  EXPECT_TRUE(control_->requests().value().empty());
}

TEST(RequestLog, KeepsTheNewestRequestsUpToItsCapacity) {
  struct Case {
    RequestLog log;
    size_t capacity;
  };
  Case cases[] = {{RequestLog(3), 3}, {RequestLog(), 10'000}};
  auto nth = [](size_t n) { return LoggedRequest{"GET", "/demo/" + std::to_string(n), "", 200, "s3"}; };
  for (auto& [log, capacity] : cases) {
    SCOPED_TRACE(capacity);
    for (size_t n = 0; n < capacity + 2; ++n) log.add(nth(n));
    const std::vector<LoggedRequest> kept = log.entries();
    ASSERT_EQ(kept.size(), capacity);
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(kept[i], nth(i + 2));
    log.clear();
    log.add(nth(7));
    EXPECT_EQ(log.entries(), std::vector<LoggedRequest>{nth(7)});
  }
}

TEST_F(ServerTest, StoppingCutsAnInjectedDelayShort) {
  Fault fault;
  fault.kind = FaultKind::Delay;
  fault.delay_ms = 600000;
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  std::thread stuck([client = *client_] { (void)client.send(request("GET", "/demo/k")); });
  // Let the request reach the server, then stop it; a wait of ten minutes would time the test out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_.reset();
  stuck.join();
}

TEST(ServerStart, FailsWhenThePortIsTaken) {
  base::testing::TempDir dir;
  Options options;
  options.root = dir.path();
  options.access_key = "ak";
  options.secret_key = "sk";
  auto first = Server::start(options).value();
  options.port = first->port();
  auto second = Server::start(options);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "start test server");
}

TEST_F(ServerTest, ApplyThenDelayStoresAtOnceAndAnswersAfterTheDelay) {
  Fault fault;
  fault.kind = FaultKind::ApplyThenDelay;
  fault.method = "PUT";
  fault.path = "/demo/k";
  fault.delay_ms = 1000;
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> answered{false};
  std::chrono::steady_clock::duration answered_after{};
  std::thread put([&] {
    auto response = client_->send(request("PUT", "/demo/k", "x"));
    EXPECT_THAT(response, IsOk());
    EXPECT_EQ(response.value_or(TestResponse{}).status, 200);
    answered_after = std::chrono::steady_clock::now() - start;
    answered = true;
  });
  // Another client sees the object while the PUT still waits for its answer.
  SignedClient other(server_->base_url(), "test-ak", "test-sk");
  bool seen_while_waiting = false;
  while (!answered && !seen_while_waiting) {
    auto got = other.send(request("GET", "/demo/k"));
    seen_while_waiting = got && got->status == 200 && got->body == "x" && !answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  put.join();
  EXPECT_TRUE(seen_while_waiting);
  EXPECT_GE(answered_after, std::chrono::milliseconds(1000));
}

TEST_F(ServerTest, ASecondServerOnTheSameRootIsRefusedUntilTheFirstStops) {
  auto second = Server::start(options_);
  ASSERT_FALSE(second.has_value());
  const fs::path state = options_.root / ".state";
  EXPECT_EQ(second.error().full(),
            fmt::format("start test server: open the server's state in {} (only one server may use a root folder at a "
                        "time): {} is held by another process",
                        state.string(), (state / "lock").string()));
  server_.reset();
  EXPECT_THAT(Server::start(options_), IsOk());
}

TEST_F(ServerTest, CortexesAndAgentRecordsOutliveARestart) {
  ASSERT_THAT(control_->register_cortex("second"), IsOk());
  ASSERT_THAT(control_->register_agent("demo", "bot/1", R"({"capture_descriptors":{"v":1}})"), IsOk());
  ASSERT_THAT(control_->register_agent("demo", "bot/1", R"({"capture_descriptors":{"v":2}})"), IsOk());
  // A write a killed server never finished.
  fs::create_directories(options_.root / ".tmp");
  std::ofstream(options_.root / ".tmp" / "put-1-0") << "half";
  restart();
  EXPECT_FALSE(fs::exists(options_.root / ".tmp" / "put-1-0"));

  TestResponse record = send(request("GET", "/_mem/v1/cortexes/demo/agents/bot/1"));
  EXPECT_EQ(record.status, 200);
  EXPECT_EQ(record.body, R"({"capture_descriptors":{"v":2}})");
  EXPECT_EQ(send(request("GET", "/_mem/v1/cortexes/second/agents/none")).status, 404);
  EXPECT_EQ(json_of(send(request("GET", "/_mem/v1/cortexes/second/agents/none")))["Code"], "NoSuchAgent");
  TestRequest config = tables("GET", "/config");
  config.query = {{"warehouse", "second"}};
  EXPECT_EQ(send(config).status, 200);
}

}  // namespace
}  // namespace testserver
