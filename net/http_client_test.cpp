#include "net/http_client.h"


#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "base/text.h"
#include "net/raw_http_server_testing.h"

namespace net {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RawServer;

RawServer::Reply ok(std::string body = "hello") {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nX-Reply: a\r\nx-reply: b\r\nConnection: close\r\n\r\n{}",
                      body.size(), body)};
}

HttpClient make_client(HttpClientOptions options = {}) {
  auto client = HttpClient::create(options);
  EXPECT_THAT(client, IsOk());
  return *client;
}

TEST(HttpClient, SendsPathAndHeadersExactlyAsGiven) {
  RawServer server([](const std::string&, const std::string&) { return ok(); });
  const HttpClient client = make_client();
  const std::string path = "/_iceberg/v1/a%20b/namespaces/x%2Fy+{\"<>`|^}\\[]/./../t";
  const auto response = client.send({.method = "GET",
                                     .url = server.base() + path,
                                     .headers = {{"Host", "example:1"},
                                                 {"X-Amz-Date", "20250102T030405Z"},
                                                 {"X-Amz-Security-Token", ""},
                                                 {"x-multi", "1"},
                                                 {"x-multi", "2"}},
                                     .body = ""});
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->reason, "OK");
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->header("X-REPLY"), "a");
  EXPECT_EQ(std::count(response->headers.begin(), response->headers.end(), Header{"x-reply", "b"}), 1);

  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_THAT(RawServer::lines(server.heads()[0]),
              ::testing::ElementsAre("GET " + path + " HTTP/1.1", "Host: example:1", "X-Amz-Date: 20250102T030405Z",
                                     "X-Amz-Security-Token:", "x-multi: 1", "x-multi: 2"));
}

TEST(HttpClient, BodyOnlyWhenNotEmptyAndNoExpectContinue) {
  RawServer server([](const std::string&, const std::string&) { return ok(); });
  const HttpClient client = make_client();
  const std::string big(2 << 20, 'x');
  ASSERT_THAT(client.send({.method = "POST", .url = server.base() + "/p", .headers = {{"Host", "h"}}, .body = big}),
              IsOk());
  ASSERT_THAT(client.send({.method = "PUT",
                           .url = server.base() + "/q",
                           .headers = {{"Host", "h"}, {"content-type", "application/json"}, {"content-length", "2"}},
                           .body = "{}"}),
              IsOk());
  ASSERT_THAT(client.send({.method = "POST", .url = server.base() + "/e", .headers = {{"Host", "h"}}, .body = ""}),
              IsOk());
  ASSERT_THAT(client.send({.method = "DELETE", .url = server.base() + "/d", .headers = {{"Host", "h"}}, .body = ""}),
              IsOk());

  const auto heads = server.heads();
  const auto bodies = server.bodies();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_THAT(RawServer::lines(heads[0]),
              ::testing::ElementsAre("POST /p HTTP/1.1", "Host: h", fmt::format("Content-Length: {}", big.size())));
  EXPECT_EQ(bodies[0], big);
  EXPECT_THAT(RawServer::lines(heads[1]), ::testing::ElementsAre("PUT /q HTTP/1.1", "Host: h",
                                                                 "content-type: application/json", "content-length: 2"));
  EXPECT_EQ(bodies[1], "{}");
  EXPECT_THAT(RawServer::lines(heads[2]), ::testing::ElementsAre("POST /e HTTP/1.1", "Host: h"));
  EXPECT_THAT(RawServer::lines(heads[3]), ::testing::ElementsAre("DELETE /d HTTP/1.1", "Host: h"));
}

TEST(HttpClient, BorrowedBodyGoesOutInPlaceOfTheOwnedOne) {
  RawServer server([](const std::string&, const std::string&) { return ok(); });
  const HttpClient client = make_client();
  const std::string borrowed(1 << 20, 'b');
  net::HttpRequest request{.method = "PUT", .url = server.base() + "/o", .headers = {{"Host", "h"}}, .body = "owned"};
  request.body_view = borrowed;
  ASSERT_THAT(client.send(request), IsOk());
  ASSERT_EQ(server.bodies().size(), 1u);
  EXPECT_EQ(server.bodies()[0], borrowed);
  EXPECT_THAT(RawServer::lines(server.heads()[0]),
              ::testing::ElementsAre("PUT /o HTTP/1.1", "Host: h", fmt::format("Content-Length: {}", borrowed.size())));
}

TEST(HttpClient, HeadReadsNoBody) {
  RawServer server([](const std::string&, const std::string&) {
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"};
  });
  const auto response = make_client().send({.method = "HEAD", .url = server.base() + "/t", .headers = {}, .body = ""});
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  EXPECT_THAT(server.heads()[0], StartsWith("HEAD /t HTTP/1.1\r\n"));
}

TEST(HttpClient, StatusCarriesItsStandardReasonPhrase) {
  const struct {
    int status;
    const char* reason;
  } cases[] = {{404, "Not Found"}, {500, "Internal Server Error"}, {502, "Bad Gateway"}, {599, ""}, {299, ""}};
  for (const auto& c : cases) {
    RawServer server([&](const std::string&, const std::string&) {
      return RawServer::Reply{fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: 3\r\n\r\nerr", c.status)};
    });
    const auto response = make_client().send({.method = "GET", .url = server.base() + "/", .headers = {}, .body = ""});
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->reason, c.reason);
    EXPECT_EQ(response->body, "err");
  }
}

TEST(HttpClient, TotalTimeOut) {
  RawServer server([](const std::string&, const std::string&) {
    return RawServer::Reply{ok().bytes, std::chrono::milliseconds(700)};
  });
  const HttpClient client = make_client({.total_timeout = std::chrono::milliseconds(100)});
  const auto started = std::chrono::steady_clock::now();
  const auto response = client.send({.method = "GET", .url = server.base() + "/slow", .headers = {}, .body = ""});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(650));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), fmt::format("GET {}/slow failed", server.base()));
  ASSERT_NE(response.error().cause(), nullptr);
  EXPECT_THAT(response.error().cause()->message(), StartsWith("Timeout was reached"));
  EXPECT_EQ(response.error().find<IncompleteBody>(), nullptr);
}

TEST(HttpClient, CutShortBodyKeepsTheHead) {
  RawServer server([](const std::string&, const std::string&) {
    return RawServer::Reply{"HTTP/1.1 503 Unavailable\r\nContent-Length: 100\r\nX-A: 1\r\n\r\nonly ten.."};
  });
  const auto response = make_client().send({.method = "GET", .url = server.base() + "/", .headers = {}, .body = ""});
  ASSERT_FALSE(response.has_value());
  const IncompleteBody* head = response.error().find<IncompleteBody>();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->status, 503);
  EXPECT_EQ(head->reason, "Service Unavailable");
  EXPECT_THAT(head->headers, ::testing::Contains(Header{"X-A", "1"}));
}

TEST(HttpClient, ConnectionFailureNamesCurlsCause) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    RawServer server([](const std::string&, const std::string&) { return ok(); });
    url = server.base() + "/";
  }
  const auto response = make_client().send({.method = "GET", .url = url, .headers = {}, .body = ""});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "GET " + url + " failed");
  EXPECT_THAT(response.error().full(), HasSubstr("Couldn't connect to server"));
}

TEST(HttpClient, RefusesUnsafeRequestsWithoutSending) {
  RawServer server([](const std::string&, const std::string&) { return ok(); });
  const HttpClient client = make_client();
  const struct {
    HttpRequest request;
    std::string message;
  } cases[] = {
      {{"GET", server.base() + "/", {{"Bad Name", "v"}}, ""}, "invalid header name \"Bad Name\""},
      {{"GET", server.base() + "/", {{"X", "a\r\nInjected: 1"}}, ""}, "invalid value of header X"},
      {{"GE T", server.base() + "/", {}, ""}, "invalid method"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(client.send(c.request), base::testing::FailsWithMessage(fmt::format(
                                            "{} {}: {}", c.request.method, c.request.url, c.message)));
  }
  EXPECT_TRUE(server.heads().empty());
  EXPECT_THAT(client.send({"GET", "ftp://127.0.0.1/", {}, ""}), ::testing::Not(IsOk()));
  // Whatever fails, a password in the URL is not repeated in the message.
  const auto with_password = client.send({"GET", "http://user:secret@127.0.0.1:1/p?x=@", {{"Bad Name", "v"}}, ""});
  EXPECT_THAT(with_password, base::testing::FailsWithMessage(
                                 "GET http://127.0.0.1:1/p?x=@: invalid header name \"Bad Name\""));
}

TEST(HttpClient, SharedAcrossThreads) {
  RawServer server([](const std::string& head, const std::string&) { return ok(head.substr(4, head.find(' ', 4) - 4)); });
  const HttpClient client = make_client();
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string path = fmt::format("/t{}/{}", t, i);
        const auto response = client.send({.method = "GET", .url = server.base() + path, .headers = {}, .body = ""});
        if (response && response->body == path) ++matched;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched, 20);
}

// A started request is on the wire before it is waited for; requests
// started one after another are answered each with its own answer.
TEST(HttpClient, StartedRequestsGoOutBeforeTheirAnswersAreAwaited) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool answered_unreleased = false;
  RawServer server([&](const std::string& head, const std::string& body) {
    std::unique_lock lock(mutex);
    if (head.find("/first") != std::string::npos) {
      // Held until the test has seen the request arrive; a start that
      // waited for the answer would hold it past the deadline.
      if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; })) answered_unreleased = true;
    }
    return ok(body);
  });
  const HttpClient client = make_client();
  const std::string first_body(300 << 10, 'a');
  PendingResponse first = client.start({.method = "PUT", .url = server.base() + "/first", .headers = {}, .body = first_body});
  PendingResponse second = client.start({.method = "PUT", .url = server.base() + "/second", .headers = {}, .body = "b"});
  for (int i = 0; i < 500 && server.heads().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.heads().size(), 1u);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  const auto first_answer = first.wait();
  const auto second_answer = second.wait();
  ASSERT_THAT(first_answer, IsOk());
  ASSERT_THAT(second_answer, IsOk());
  EXPECT_EQ(first_answer->body, first_body);
  EXPECT_EQ(second_answer->body, "b");
  EXPECT_FALSE(answered_unreleased);

  // A request refused before sending fails when waited for; one dropped
  // unawaited leaves the client as it was.
  EXPECT_THAT(client.start({.method = "GE T", .url = server.base() + "/", .headers = {}, .body = ""}).wait(),
              base::testing::FailsWithMessage(fmt::format("GE T {}/: invalid method", server.base())));
  { PendingResponse dropped = client.start({.method = "GET", .url = server.base() + "/dropped", .headers = {}, .body = ""}); }
  const auto after = client.send({.method = "GET", .url = server.base() + "/after", .headers = {}, .body = ""});
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->status, 200);
}

TEST(HeaderValidation, NamesAreTokensValuesHaveNoControls) {
  EXPECT_TRUE(is_valid_header_name("X-Amz-Date"));
  EXPECT_TRUE(is_valid_header_name("!#$%&'*+-.^_`|~09azAZ"));
  for (const char* bad : {"", "a b", "a:b", "a\"", "\xC3\xA9", "a(b)"}) EXPECT_FALSE(is_valid_header_name(bad)) << bad;
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("a\tb \xC3\xA9"));
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("\x7f"), std::string(1, '\0')}) {
    EXPECT_FALSE(is_valid_header_value(bad));
  }
}

}  // namespace
}  // namespace net
