// velun-test-server as a process: it prints its base URL first, answers
// signed requests, and stops cleanly on SIGTERM and SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "testserver/control.h"
#include "testserver/signed_client.h"

namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;

// A started program with its standard output and error read through pipes,
// its environment the parent's without VELUN_* variables, plus `env`.
class Process {
 public:
  explicit Process(std::vector<std::string> args, std::vector<std::string> env = {}) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with("VELUN_")) env.emplace_back(*entry);
    }
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
    close(stderr_);
  }

  // The first line of standard output, without its line feed; empty when
  // none arrives within the time.
  std::string first_line(std::chrono::milliseconds within = 10s) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + within;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }

  std::string all_of_stderr() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(stderr_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  void signal(int number) { kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // The exit status, or nullopt when the program has not ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds within = 10s) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<int> exit_status_;
};

// The signed catalog config request of the "demo" cortex.
testserver::TestRequest config_request() {
  testserver::TestRequest config;
  config.path = "/_iceberg/v1/config";
  config.query = {{"warehouse", "demo"}};
  config.service = "s3tables";
  return config;
}

TEST(VelunTestServer, PrintsItsUrlAnswersConfigAndStopsOnSignal) {
  for (int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop_signal);
    base::testing::TempDir dir;
    Process server({VELUN_TEST_SERVER, "--root", (dir.path() / "root").string(), "--port", "0", "--access-key",
                    "e2e-ak", "--secret-key", "e2e-sk"});
    std::string url = server.first_line();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << server.all_of_stderr();

    ASSERT_THAT(testserver::Control(url).register_cortex("demo"), IsOk());
    const testserver::TestRequest config = config_request();
    auto response = testserver::SignedClient(url, "e2e-ak", "e2e-sk").send(config);
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(nlohmann::json::parse(response->body)["overrides"]["prefix"], "demo");

    auto unsigned_response = testserver::SignedClient(url, "e2e-ak", "wrong").send(config);
    ASSERT_THAT(unsigned_response, IsOk());
    EXPECT_EQ(unsigned_response->status, 403);

    server.signal(stop_signal);
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.all_of_stderr(), "");
  }
}

TEST(VelunTestServer, KilledAndStartedAgainItKeepsItsCortexAndItsRootIsItsAlone) {
  base::testing::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  auto args = [&](const std::string& port) {
    return std::vector<std::string>{VELUN_TEST_SERVER, "--root", root,     "--port", port,
                                    "--access-key",    "e2e-ak", "--secret-key", "e2e-sk"};
  };
  auto first = std::make_unique<Process>(args("0"));
  const std::string url = first->first_line();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << first->all_of_stderr();
  ASSERT_THAT(testserver::Control(url).register_cortex("demo"), IsOk());

  Process second(args("0"));
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.all_of_stderr(),
            "velun-test-server: start test server: open the server's state in " + root +
                "/.state (only one server may use a root folder at a time): " + root +
                "/.state/lock is held by another process\n");

  first->signal(SIGKILL);
  EXPECT_EQ(first->wait_exit(), 128 + SIGKILL);
  first.reset();
  Process again(args(url.substr(url.rfind(':') + 1)));
  ASSERT_EQ(again.first_line(), url) << again.all_of_stderr();
  const testserver::TestRequest config = config_request();
  auto response = testserver::SignedClient(url, "e2e-ak", "e2e-sk").send(config);
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 200) << response->body;
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

// Read from the environment, the credentials stay out of the process list,
// where every local user could read them.
TEST(VelunTestServer, TakesTheCredentialsThatNoOptionGivesFromTheEnvironment) {
  base::testing::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  Process server({VELUN_TEST_SERVER, "--root", root, "--port", "0"},
                 {"VELUN_ACCESS_KEY=env-ak", "VELUN_SECRET_KEY=env-sk-Rw4Xb", "VELUN_SESSION_TOKEN=env-token"});
  const std::string url = server.first_line();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << server.all_of_stderr();
  ASSERT_THAT(testserver::Control(url).register_cortex("demo"), IsOk());
  const testserver::TestRequest config = config_request();
  EXPECT_EQ(testserver::SignedClient(url, "env-ak", "env-sk-Rw4Xb", "env-token").send(config).value().status, 200);
  EXPECT_EQ(testserver::SignedClient(url, "env-ak", "env-sk-Rw4Xb").send(config).value().status, 403);
  std::ifstream cmdline("/proc/" + std::to_string(server.pid()) + "/cmdline");
  const std::string arguments((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_NE(arguments.find("--root"), std::string::npos);
  EXPECT_EQ(arguments.find("env-sk"), std::string::npos) << arguments;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);

  // An option wins over its variable.
  Process optioned({VELUN_TEST_SERVER, "--root", root, "--port", "0", "--secret-key", "option-sk"},
                   {"VELUN_ACCESS_KEY=env-ak", "VELUN_SECRET_KEY=env-sk-Rw4Xb"});
  const std::string optioned_url = optioned.first_line();
  ASSERT_TRUE(optioned_url.starts_with("http://127.0.0.1:")) << optioned_url << optioned.all_of_stderr();
  EXPECT_EQ(testserver::SignedClient(optioned_url, "env-ak", "option-sk").send(config).value().status, 200);
  optioned.signal(SIGTERM);
  EXPECT_EQ(optioned.wait_exit(), 0);

  // An empty variable counts as unset, as it does for velun-zuk.
  Process empty({VELUN_TEST_SERVER, "--root", root, "--port", "0"}, {"VELUN_ACCESS_KEY=env-ak", "VELUN_SECRET_KEY="});
  EXPECT_EQ(empty.wait_exit(), 2);
  EXPECT_NE(empty.all_of_stderr().find("--secret-key is required"), std::string::npos);
}

TEST(VelunTestServer, MissingRequiredOptionsExitWithStatusTwo) {
  Process server({VELUN_TEST_SERVER, "--port", "0"});
  EXPECT_EQ(server.wait_exit(), 2);
  EXPECT_NE(server.all_of_stderr().find("--root"), std::string::npos);
}

}  // namespace
