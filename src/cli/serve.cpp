#include "src/cli/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "sink/endpoint_file.h"
#include "sink/settings.h"
#include "sink/sink.h"
#include "sink/stream.h"
#include "src/cli/dispatch.h"
#include "src/ingest/ingest.h"
#include "src/sink/sink.h"

namespace velun::cli {
namespace {

using namespace std::chrono_literals;

// How long the main thread waits for a stop before it looks at the export again.
constexpr auto kWaitSlice = 200ms;

base::Error os_error(int err) { return base::Error(std::strerror(err)); }

// One stop request from whichever watcher comes first; later ones are ignored.
class StopChannel {
 public:
  void send() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
  }
  // True once a stop was sent, false when the time ran out first.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, timeout, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stopped_ = false;
};

// The write end of the self-pipe that turns SIGINT and SIGTERM into a byte
// the signal watcher reads. Set once, before the handlers are installed.
std::atomic<int> SIGNAL_PIPE{-1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(SIGNAL_PIPE.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

// From here on SIGINT and SIGTERM no longer end the process: each writes to
// the self-pipe, whose read end is returned.
base::Result<int> deliver_stop_signals() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(os_error(errno));
  // A handler must never block, even when nobody reads.
  ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  SIGNAL_PIPE.store(pair[1], std::memory_order_relaxed);
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    return std::unexpected(os_error(errno));
  }
  return pair[0];
}

// Detached: it reads until the first signal's byte, sends one stop and ends.
void start_signal_watcher(int signal_fd, std::shared_ptr<StopChannel> stop) {
  std::thread([signal_fd, stop] {
    char byte;
    while (true) {
      ssize_t n = ::read(signal_fd, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe broke: no signal can arrive any more
    }
    stop->send();
  }).detach();
}

// Detached: it reads standard input to its end (or a failed read), discarding
// what comes, then sends one stop and ends.
void start_stdin_watcher(std::shared_ptr<StopChannel> stop) {
  std::thread([stop] {
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    stop->send();
  }).detach();
}

// The lock file, open and exclusively locked for as long as the value lives.
base::Result<sink::UniqueFd> lock_endpoint(const std::filesystem::path& endpoint_file) {
  const std::filesystem::path lock_path = endpoint_lock_path(endpoint_file);
  sink::UniqueFd lock(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid()) return std::unexpected(os_error(errno).context(fmt::format("open endpoint lock {}", lock_path.string())));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return base::failf(
          "another collector already serves {}; point this one at a different --endpoint-file, or stop that one "
          "first",
          endpoint_file.string());
    }
    return std::unexpected(os_error(errno).context(
        fmt::format("lock endpoint {}; this filesystem may not support file locking", lock_path.string())));
  }
  return lock;
}

}  // namespace

std::filesystem::path endpoint_lock_path(const std::filesystem::path& endpoint_file) {
  return endpoint_file.string() + ".lock";
}

base::Result<std::string> serve_preflight(const ConnArgs& conn, const client::MemoryCredentials& credentials,
                                          std::string_view cortex, const AgentId& agent) {
  std::string session_key = VELUN_TRY(resolve_agent_session_key(conn, credentials, cortex, agent));
  auto catalog = VELUN_TRY(build_catalog(conn.endpoint_url, conn.region, credentials, cortex));
  VELUN_TRY(preflight_otel_tables(*catalog, AgentNamespace::from(agent).name()));
  return session_key;
}

base::Status serve(const Serve& command) {
  const std::filesystem::path& endpoint_file = command.endpoint_file;
  const std::filesystem::path directory = VELUN_TRY(sink::endpoint_directory(endpoint_file));
  // Before anything is created beside it, the lock file included.
  VELUN_TRY(sink::require_regular_endpoint_file(endpoint_file));
  if (!directory.empty()) {
    VELUN_TRY_CTX(fmt::format("create endpoint directory {}", directory.string()), sink::create_directory_path(directory));
  }
  sink::UniqueFd lock = VELUN_TRY(lock_endpoint(endpoint_file));

  client::MemoryCredentials credentials = command.conn.credentials();
  AgentId agent = VELUN_TRY(AgentId::try_from(command.agent));
  std::string session_key = VELUN_TRY(serve_preflight(command.conn, credentials, command.cortex, agent));
  auto exporter = VELUN_TRY(IcebergBatchExporter::create(command.conn.endpoint_url, command.conn.region,
                                                         credentials, command.cortex, agent, session_key));
  // Taken over before the endpoint file appears: a supervisor that stops the
  // sidecar as soon as it has found it must get an orderly shutdown, never a
  // stale endpoint file. A stop that arrives during the start waits in the pipe.
  const int signal_fd = VELUN_TRY(deliver_stop_signals());
  std::unique_ptr<sink::OtlpSink> otlp_sink =
      VELUN_TRY(sink::OtlpSink::start(sink::OtlpSinkConfig::from_env(endpoint_file), std::move(exporter)));
  VELUN_TRY(write_stdout(fmt::format("OTLP sink listening at {}\nendpoint file: {}\n", otlp_sink->endpoint(),
                                     endpoint_file.string())));

  auto stop = std::make_shared<StopChannel>();
  try {
    start_signal_watcher(signal_fd, stop);
    if (command.parent_stdin) start_stdin_watcher(stop);
  } catch (const std::system_error&) {
    otlp_sink.reset();
    return base::fail("failed to spawn thread");
  }

  while (true) {
    if (otlp_sink->export_stopped()) {
      otlp_sink.reset();
      return base::fail(
          "telemetry export was abandoned after repeated failures; restart this sidecar with working credentials");
    }
    if (stop->wait_for(kWaitSlice)) break;
  }
  otlp_sink.reset();
  return {};
}

}  // namespace velun::cli
