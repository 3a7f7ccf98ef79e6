/*
 * Forks and execs one program with a pipe on each of its three standard streams. Output is read
 * only when pump runs, which read_line, wait_exit and the destructor call, so out() and err() grow
 * only while a caller waits. The exit status is stored once in status_ from waitpid, as the exit
 * code or 128 plus the signal. The destructor kills a child that is still running, drains the
 * pipes, closes them and fails the test if the secret key or session token appears in either
 * stream. run wraps the usual sequence of writing input, closing stdin and waiting.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Entries from `env` come after the inherited ones; a name already present outside VELUN_* then
// appears twice.
std::vector<std::string> child_environment(const Env& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("VELUN_")) entries.emplace_back(*e);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

void check_no_secret(std::string_view stream, const std::string& text, const std::string& program) {
  for (std::string_view secret : {kSecretKey, kSessionToken}) {
    if (text.find(secret) != std::string::npos) {
      ADD_FAILURE() << program << " wrote a secret to its " << stream << ":\n" << text;
    }
  }
}

}  // namespace

Process::Process(std::vector<std::string> argv, const Env& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the executed program; dup2 gives descriptors 0
  // to 2 copies without that flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> environment = child_environment(env);
  std::vector<char*> args, envp;
  // The pointers refer to strings in argv and environment, which outlive execve, so the child
  // makes no allocation after fork.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails, for example when the path does not exist; the status is then
    // 127.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  // The tests stop programs by closing standard input; a write after the
  // program ended must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  program_ = argv.front();
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A single pump reads at most 64 KiB per pipe, so later output may not be captured or checked.
  pump(0ms);
  close_stdin();
  close(stdout_);
  close(stderr_);
  check_no_secret("standard output", out_, program_);
  check_no_secret("standard error", err_, program_);
}

void Process::write_stdin(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(stdin_, text.data(), text.size());
    // With SIGPIPE ignored, writing to a program that has closed its input returns -1, and the
    // remaining text is dropped.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Process::close_stdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void Process::signal(int number) { kill(pid_, number); }

void Process::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP is included so a closed pipe still gets a read; it returns 0 and appends nothing.
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    // The search starts after the lines already returned, while out_ keeps every byte for out().
    size_t end = out_.find('\n', lines_read_);
    if (end != std::string::npos) {
      std::string line = out_.substr(lines_read_, end - lines_read_);
      lines_read_ = end + 1;
      return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (status_) return std::nullopt;
    pump(20ms);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Picks up output written just before the exit, so a final line can still be returned on the
      // next pass of the loop.
      pump(0ms);
    }
  }
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!status_ && std::chrono::steady_clock::now() < deadline) {
    pump(10ms);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  if (status_) {
    // Whatever is still in the pipes; the writers are gone.
    while (true) {
      // Repeats until a pump adds nothing, because each call reads at most 64 KiB per stream.
      size_t before = out_.size() + err_.size();
      pump(0ms);
      if (out_.size() + err_.size() == before) break;
    }
  }
  return status_;
}

Finished run(std::vector<std::string> argv, const Env& env, std::string_view input,
             std::chrono::milliseconds within) {
  Process process(std::move(argv), env);
  process.write_stdin(input);
  process.close_stdin();
  std::optional<int> status = process.wait_exit(within);
  if (!status) ADD_FAILURE() << "the program did not end within " << within.count() << " ms";
  // -1 marks a program that did not end in time; the Process destructor then kills it.
  return Finished{status.value_or(-1), process.out(), process.err()};
}

}  // namespace e2e
