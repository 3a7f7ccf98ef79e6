/*
 * Runs velun-test-server as a child Process in a scratch folder and takes its URL from the first
 * line the server writes to standard output. kill and start_again replace the process with one
 * that must report the same URL, so the server comes back on the same root and port. The
 * destructor stops the server with SIGTERM and expects exit status 0. The zuk and conn_args
 * helpers only build argument lists for the client.
 */
#include "tests/e2e/fixture.h"

#include <signal.h>

#include <nlohmann/json.hpp>

namespace e2e {

TestServer::TestServer() { start("0"); }

void TestServer::start(const std::string& port) {
  process_ = std::make_unique<Process>(std::vector<std::string>{
      VELUN_TEST_SERVER, "--root", (dir_.path() / "root").string(), "--port", port, "--access-key",
      std::string(kAccessKey), "--secret-key", std::string(kSecretKey), "--session-token", std::string(kSessionToken)});
  const std::string url = process_->read_line().value_or("");
  // The first start accepts any loopback URL; a restart must report exactly the earlier URL, so a
  // port that could not be taken again fails the test.
  if (!url.starts_with("http://127.0.0.1:") || (!url_.empty() && url != url_)) {
    ADD_FAILURE() << "velun-test-server did not start at " << (url_.empty() ? "a loopback URL" : url_) << ": " << url
                  << process_->err();
  }
  url_ = url;
}

void TestServer::kill() {
  process_->signal(SIGKILL);
  // Process reports death by a signal as 128 plus the signal number, so SIGKILL (9) is expected as
  // 137.
  EXPECT_EQ(process_->wait_exit(), 128 + SIGKILL) << process_->err();
}

void TestServer::start_again() { start(url_.substr(url_.rfind(':') + 1)); }

TestServer::~TestServer() {
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait_exit(), 0) << process_->err();
}

std::vector<std::string> zuk(std::vector<std::string> args) {
  args.insert(args.begin(), VELUN_ZUK);
  return args;
}

std::vector<std::string> zuk(std::vector<std::string> args, const std::string& url) {
  args = zuk(std::move(args));
  for (std::string& arg : conn_args(url)) args.push_back(std::move(arg));
  return args;
}

std::vector<std::string> conn_args(const std::string& url) {
  return {"--endpoint-url", url,          "--access-key",    std::string(kAccessKey),
          "--secret-key",   std::string(kSecretKey), "--session-token", std::string(kSessionToken)};
}

std::string agent_record(const std::string& session_key) {
  nlohmann::json record = {{"capture_descriptors", {{"v", 1}, {"conversation", {{"session_id", session_key}}}}}};
  return record.dump();
}

}  // namespace e2e
