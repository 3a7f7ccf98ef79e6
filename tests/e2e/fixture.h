// The two programs of the end-to-end tests: velun-test-server started in a
// scratch folder, and the argument lists that run velun-zuk against it.
#pragma once

#include <string>
#include <vector>

#include "base/testing.h"
#include "testserver/control.h"
#include "tests/e2e/process.h"

namespace e2e {

// velun-test-server on 127.0.0.1, port chosen by the system, requiring the
// suite's key pair and session token. Stopped when the value goes.
class TestServer {
 public:
  TestServer();
  ~TestServer();

  const std::string& url() const { return url_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  testserver::Control control() const { return testserver::Control(url_); }

  // kill -9, then a new server on the same root and port, as a supervisor
  // restarts a crashed one.
  void kill();
  void start_again();

 private:
  // Starts the program on the root and `port` (0: one the system chooses).
  void start(const std::string& port);

  base::testing::TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string url_;
};

// VELUN_ZUK followed by the arguments.
std::vector<std::string> zuk(std::vector<std::string> args);
// VELUN_ZUK, the arguments, then the connection options for `url`.
std::vector<std::string> zuk(std::vector<std::string> args, const std::string& url);

// The connection options for `url`.
std::vector<std::string> conn_args(const std::string& url);

// An agent record whose capture descriptors declare `session_key` for session ids.
std::string agent_record(const std::string& session_key);

}  // namespace e2e
