// The fixture of the socket-level tests: a server with one cortex "demo", a
// signing client and the control helpers.
#pragma once

#include <optional>
#include <string>

#include "base/testing.h"
#include "testserver/server.h"
#include "testserver/signed_client.h"

namespace testserver {

inline TestRequest request(std::string method, std::string path, std::string body = "", std::string service = "s3") {
  TestRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.service = std::move(service);
  return r;
}

// A Tables API request; `path` follows "/_iceberg/v1".
inline TestRequest tables(std::string method, std::string path, std::string body = "") {
  return request(std::move(method), "/_iceberg/v1" + path, std::move(body), "s3tables");
}

inline nlohmann::json json_of(const TestResponse& response) {
  return nlohmann::json::parse(response.body, nullptr, false);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.root = dir_.path() / "root";
    options_.access_key = "test-ak";
    options_.secret_key = "test-sk";
    server_ = Server::start(options_).value();
    control_.emplace(server_->control());
    ASSERT_THAT(control_->register_cortex("demo"), base::testing::IsOk());
    client_.emplace(server_->base_url(), "test-ak", "test-sk");
  }

  // Stops the server and starts another on the same root.
  void restart() {
    server_.reset();
    auto started = Server::start(options_);
    ASSERT_THAT(started, base::testing::IsOk());
    server_ = std::move(*started);
    control_.emplace(server_->control());
    client_.emplace(server_->base_url(), "test-ak", "test-sk");
  }

  TestResponse send(const TestRequest& r) {
    auto response = client_->send(r);
    EXPECT_THAT(response, base::testing::IsOk());
    return response.value_or(TestResponse{});
  }

  base::testing::TempDir dir_;
  Options options_;
  std::unique_ptr<Server> server_;
  std::optional<Control> control_;
  std::optional<SignedClient> client_;
};

}  // namespace testserver
