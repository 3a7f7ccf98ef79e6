// A local object-storage server for tests: S3 (path-style), the Tables API
// (an Iceberg REST catalog under "/_iceberg/v1") and the Memory API (under
// "/_mem/v1") at one endpoint, every request checked against its SigV4
// signature, plus an unsigned control surface under "/_test/" (control.h).
// A request from a web page (a foreign Origin, or a Host that is not a
// loopback name or address) answers 403 on every surface.
//
//   auto server = VELUN_TRY(testserver::Server::start({.root = dir, .access_key = "ak", .secret_key = "sk"}));
//   testserver::Control control = server->control();
//   VELUN_TRY(control.register_cortex("demo"));
//   ... use server->base_url() as the endpoint ...
//
// Thread safety: requests are served by the HTTP library's thread pool;
// the Server's own methods may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testserver/control.h"

namespace testserver {

struct Options {
  // Objects live under root/<bucket>/<key>, the registry and the catalog
  // under root/.state; created when missing. A server started on a root that
  // another one used serves what that one had answered.
  std::filesystem::path root{};
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a port the system chooses
  std::string access_key{};
  std::string secret_key{};
  std::optional<std::string> session_token{};  // when set, every request must carry it
  std::string region = "us-east-1";
  // Each open keep-alive connection holds a worker until it idles out (5 s),
  // so a test that keeps more connections open than this waits for one.
  size_t worker_threads = 16;
};

class Server {
 public:
  // Binds and starts serving before it returns. Fails when the root cannot be
  // created or read, when another server uses it, or when the address cannot
  // be bound.
  static base::Result<std::unique_ptr<Server>> start(Options options);
  // Stops: waits for requests in flight (cutting injected delays short).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT"
  std::string base_url() const;
  uint16_t port() const;
  const std::filesystem::path& root() const;
  // A client of this server's control surface.
  Control control() const;
  // What the start found wrong on the root and served around, one line each
  // (a table whose metadata file cannot be read).
  const std::vector<std::string>& warnings() const;

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testserver
