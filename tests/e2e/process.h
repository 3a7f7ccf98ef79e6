// Programs run as processes for end-to-end tests: arguments, environment and
// standard input given, standard output and error captured, exit awaited
// with a deadline. Every captured stream is checked for the suite's secrets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// The credentials the suite signs with. The secret key and the session token
// must never appear in anything a program writes.
inline constexpr std::string_view kAccessKey = "e2e-access-key";
inline constexpr std::string_view kSecretKey = "e2e-secret-Zq7Vw3pL";
inline constexpr std::string_view kSessionToken = "e2e-token-Hy5Tn8rK";

// Variables set for the child on top of the parent's environment, from which
// every VELUN_* variable is removed first.
using Env = std::vector<std::pair<std::string, std::string>>;

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Process {
 public:
  Process(std::vector<std::string> argv, const Env& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write_stdin(std::string_view text);
  void close_stdin();
  void signal(int number);
  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; nullopt when
  // none arrives within the time or the stream ends first.
  std::optional<std::string> read_line(std::chrono::milliseconds within = std::chrono::seconds(20));
  // The exit status, or nullopt when the program has not ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds within = std::chrono::seconds(60));

  // Everything captured so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available on either pipe, waiting up to `wait`.
  void pump(std::chrono::milliseconds wait);

  std::string program_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
  size_t lines_read_ = 0;  // bytes of out_ already returned by read_line
  std::optional<int> status_;
};

// Runs a program to its end with `input` on standard input (then closed).
Finished run(std::vector<std::string> argv, const Env& env = {}, std::string_view input = {},
             std::chrono::milliseconds within = std::chrono::seconds(60));

}  // namespace e2e
