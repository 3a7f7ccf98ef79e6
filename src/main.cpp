// velun-zuk: parses the command line, runs the command, and turns its outcome
// into the exit status (0 success, 1 a failed command, 2 a usage error).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "src/cli/cli.h"
#include "src/cli/dispatch.h"
#include "src/cli/serve.h"
#include "src/decode/decode.h"

namespace {

// A closed standard stream would let the next file opened take its number
// and receive output meant for the terminal.
void reopen_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);
  velun::keep_freed_heap_for_reuse();

  velun::cli::ParseOutcome outcome = velun::cli::parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&outcome)) return *status;

  velun::cli::Command& command = std::get<velun::cli::Command>(outcome);
  const bool serving = std::holds_alternative<velun::cli::Serve>(command);
  if (serving) velun::share_one_heap_for_trimming();
  base::Status result =
      serving ? velun::cli::serve(std::get<velun::cli::Serve>(command)) : velun::cli::dispatch(std::move(command));
  int status = 0;
  if (!result) {
    std::string report = velun::cli::error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    status = 1;
  }
  if (serving) {
    // serve leaves its stop watchers, and an exporter past its stop deadline,
    // running detached; static destructors would free what they still use.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
