// Part one: accepted requests per second and reply latency of the sink on loopback,
// with keep-alive at 1, 8 and 64 connections and 1 KiB and 64 KiB OTLP/JSON
// bodies, beside a minimal server that answers every request with a static
// 200 measured in the same run. Each client connection sends a request,
// waits for the whole reply and sends the next.
//
// Part two: payloads per second the sink's exporter stores in the local test
// server at steady state, for export batches of several sizes.
//
// Part three (`sink_bench fairness`): how long emitters wait for a worker.
// Six emitters post one span a second, each on its own keep-alive
// connection, and a seventh joins them: the latency of each one's requests,
// from when it was due to its reply, with a request given up after 10 s as an
// OTLP exporter does. Then 64 connections that send nothing, and the time a
// normal request on a connection opened after them waits for its reply.
//
// The clients run in a child process, so that the CPU time this process
// spends while a measurement runs is the serving side's alone; CPU time per
// request is a figure that other load on the machine does not change.
//
//   sink_bench [seconds per measurement, default 2] [connections] [body bytes]
//   sink_bench fairness [seconds of the seven emitters, default 30]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing.h"
#include "sink/receiver.h"
#include "sink/sink.h"
#include "src/sink/sink.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kStaticReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}";

// An OTLP/JSON traces request of about `size` bytes; `seed` makes its span
// ids, and so its ingest id, its own.
std::string otlp_body(size_t size, uint64_t seed = 0) {
  std::string spans;
  for (int i = 0; spans.size() + 200 < size; ++i) {
    if (!spans.empty()) spans += ',';
    spans += fmt::format(
        R"({{"traceId":"5b8efff798038103d269b633813fc60c","spanId":"{:016x}","name":"llm.call","kind":1,)"
        R"("startTimeUnixNano":"1544712660000000000","endTimeUnixNano":"1544712661000000000"}})",
        seed * 1000 + i + 1);
  }
  std::string body = fmt::format(
      R"({{"resourceSpans":[{{"resource":{{"attributes":[{{"key":"service.name","value":{{"stringValue":"bench"}}}}]}},)"
      R"("scopeSpans":[{{"spans":[{}]}}]}}]}})",
      spans);
  if (body.size() < size) body.append(size - body.size(), ' ');
  return body;
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One reply (head and Content-Length body): its status, 0 when the
// connection closed or `give_up` held first, and whether it closes the
// connection.
struct ReplyHead {
  int status = 0;
  bool close = false;
};

template <class GiveUp>
ReplyHead read_reply(int fd, GiveUp give_up) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const size_t head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t cl = buffer.find("Content-Length: ");
      const size_t length = cl == std::string::npos ? 0 : std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
      if (buffer.size() >= head_end + 4 + length) {
        return {std::atoi(buffer.c_str() + 9), buffer.find("Connection: close") < head_end};
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (give_up()) return {};
    } else {
      return {};
    }
  }
}

struct Measurement {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t refused = 0;
  double server_cpu_us_per_request = 0;
};

Measurement run_clients(uint16_t port, int connections, const std::string& request, std::chrono::milliseconds duration) {
  std::atomic<bool> measuring{false}, stop{false};
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<uint64_t> accepted{0}, refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      int fd = connect_to(port);
      while (!stop.load()) {
        if (fd < 0) {
          fd = connect_to(port);
          continue;
        }
        const auto start = Clock::now();
        const ReplyHead reply = send_all(fd, request) ? read_reply(fd, [&] { return stop.load(); }) : ReplyHead{};
        const int status = reply.status;
        if (status == 0 || reply.close) {
          ::close(fd);
          fd = -1;
          if (status == 0) continue;
        }
        if (!measuring.load()) continue;
        if (status == 200) {
          accepted.fetch_add(1, std::memory_order_relaxed);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        } else {
          refused.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(300ms);
  measuring = true;
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : clients) t.join();
  Measurement m;
  m.requests_per_second = static_cast<double>(accepted.load()) / seconds;
  m.refused = refused.load();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    m.p50_us = latencies[latencies.size() / 2];
    m.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return m;
}

// A thread per connection that skips each request's body and answers the
// static 200.
class StaticServer {
 public:
  StaticServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread(serve, fd).detach();
      }
    });
  }
  ~StaticServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(int fd) {
    std::vector<char> buffer(1 << 16);
    size_t have = 0;
    for (;;) {
      const std::string_view view(buffer.data(), have);
      const size_t head_end = view.find("\r\n\r\n");
      if (head_end == std::string_view::npos) {
        if (have == buffer.size()) break;
        const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        continue;
      }
      const size_t cl = view.substr(0, head_end).find("Content-Length: ");
      size_t body_left = cl == std::string_view::npos ? 0 : std::strtoul(buffer.data() + cl + 16, nullptr, 10);
      // The buffered part of the body, then the rest straight from the socket.
      size_t consumed = head_end + 4;
      const size_t buffered = std::min(body_left, have - consumed);
      consumed += buffered;
      body_left -= buffered;
      std::memmove(buffer.data(), buffer.data() + consumed, have - consumed);
      have -= consumed;
      while (body_left > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(body_left, buffer.size()), 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        body_left -= static_cast<size_t>(n);
      }
      if (!send_all(fd, kStaticReply)) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

class CommittingExporter final : public sink::BatchExporter {
 public:
  sink::ExportResult export_payloads(std::span<const sink::OtlpPayload> payloads) override {
    return std::vector<sink::PayloadOutcome>(payloads.size(), sink::PayloadOutcome::Committed{});
  }
  sink::ExportResult quarantine_payloads(std::span<const sink::OtlpPayload> payloads, sink::QuarantineReason) override {
    return export_payloads(payloads);
  }
};

}  // namespace

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the clients in a child process (this program with "client" first) and
// measures this process's CPU time meanwhile.
Measurement measure(uint16_t port, int connections, size_t body_size, std::chrono::milliseconds duration) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const double cpu_before = cpu_seconds();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const std::string args[] = {"client", std::to_string(port), std::to_string(connections), std::to_string(body_size),
                                std::to_string(duration.count())};
    ::execl("/proc/self/exe", "sink_bench", args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
            args[4].c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  const double cpu = cpu_seconds() - cpu_before;
  Measurement m;
  unsigned long long refused = 0;
  std::sscanf(text.c_str(), "%lf %lf %lf %llu", &m.requests_per_second, &m.p50_us, &m.p99_us, &refused);
  m.refused = refused;
  const double requests = m.requests_per_second * (std::chrono::duration<double>(duration).count() + 0.3);
  if (requests > 0) m.server_cpu_us_per_request = cpu * 1e6 / requests;
  return m;
}

std::string request_of(size_t size) {
  const std::string body = otlp_body(size);
  return fmt::format(
      "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// Payloads per second through IcebergBatchExporter into a provisioned agent
// of an in-process test server, after one untimed batch.
int measure_export(std::chrono::milliseconds duration) {
  base::testing::TempDir dir;
  testserver::Options options;
  options.root = dir.path() / "root";
  options.access_key = "bench-ak";
  options.secret_key = "bench-sk";
  auto server = testserver::Server::start(options);
  if (!server || !(*server)->control().register_cortex("demo")) return 1;
  const client::MemoryCredentials credentials{"bench-ak", "bench-sk", std::nullopt};
  const velun::AgentId agent = velun::AgentId::try_from("agent-1").value();
  auto catalog = velun::build_catalog((*server)->base_url(), "us-east-1", credentials, "demo");
  if (!catalog || !velun::provision_otel_tables(**catalog, agent)) {
    fmt::print(stderr, "provision the bench agent failed\n");
    return 1;
  }
  auto exporter = velun::IcebergBatchExporter::create((*server)->base_url(), "us-east-1", credentials, "demo", agent,
                                                      "session.id");
  if (!exporter) {
    fmt::print(stderr, "{:#}\n", exporter.error());
    return 1;
  }
  fmt::print("\n{:>7} | {:>12} {:>12}\n", "batch", "payloads/s", "ms/batch");
  uint64_t seed = 1;
  for (size_t batch_size : {size_t{1}, size_t{50}, size_t{500}}) {
    const auto batch = [&] {
      std::vector<sink::OtlpPayload> payloads(batch_size);
      for (auto& p : payloads) {
        const std::string body = otlp_body(1024, seed++);
        p.body.assign(body.begin(), body.end());
      }
      return payloads;
    };
    if (!(*exporter)->export_payloads(batch())) return 1;
    size_t exported = 0, batches = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < duration) {
      const std::vector<sink::OtlpPayload> payloads = batch();
      auto outcomes = (*exporter)->export_payloads(payloads);
      if (!outcomes) {
        fmt::print(stderr, "export failed: {}\n", outcomes.error());
        return 1;
      }
      exported += payloads.size();
      ++batches;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("{:>7} | {:>12.0f} {:>12.1f}\n", batch_size, static_cast<double>(exported) / seconds,
               seconds * 1000 / static_cast<double>(batches));
    std::fflush(stdout);
  }
  return 0;
}

// The requests of one or more emitters: how many were due, and for those
// answered, milliseconds from when each was due to its reply.
struct EmitterRecord {
  size_t due = 0;
  size_t given_up = 0;
  std::vector<double> answered_ms;
};

// One emitter: a request due every second from `first` until `end`, on a
// keep-alive connection opened again whenever the sink closes it; a request
// not answered within 10 s of being due is given up.
void emit(uint16_t port, Clock::time_point first, Clock::time_point end, const std::string& request,
          EmitterRecord& record) {
  int fd = -1;
  for (Clock::time_point due = first; due < end; due += 1s) {
    std::this_thread::sleep_until(due);
    ++record.due;
    const Clock::time_point give_up_at = due + 10s;
    bool answered = false;
    while (!answered && Clock::now() < give_up_at) {
      if (fd < 0) fd = connect_to(port);
      if (fd < 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const ReplyHead reply =
          send_all(fd, request) ? read_reply(fd, [&] { return Clock::now() >= give_up_at; }) : ReplyHead{};
      if (reply.status == 0 || reply.close) {
        ::close(fd);
        fd = -1;
      }
      if (reply.status != 0) {
        answered = true;
        record.answered_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      }
    }
    if (!answered) ++record.given_up;
  }
  if (fd >= 0) ::close(fd);
}

void print_record(std::string_view who, EmitterRecord record) {
  std::vector<double>& ms = record.answered_ms;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](size_t percent) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, ms.size() * percent / 100)]; };
  fmt::print("{:<22} | {:>5} {:>8} {:>8} | {:>9.1f} {:>9.1f} {:>9.1f}\n", who, record.due, ms.size(), record.given_up,
             at(50), at(99), ms.empty() ? 0.0 : ms.back());
}

int measure_fairness(std::chrono::seconds duration) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("sink-bench-{}", ::getpid());
  sink::OtlpSinkConfig config = sink::OtlpSinkConfig::from_env(dir / "endpoint");
  config.flush_interval = 100ms;
  auto sink = sink::OtlpSink::start(config, std::make_unique<CommittingExporter>());
  if (!sink) {
    fmt::print(stderr, "start sink: {:#}\n", sink.error());
    return 1;
  }
  const uint16_t port = static_cast<uint16_t>(std::stoi((*sink)->endpoint().substr((*sink)->endpoint().rfind(':') + 1)));
  const std::string request = request_of(1024);

  // The six take the six workers first; the emitters' seconds are staggered
  // by a seventh, as independent emitters' are.
  constexpr int kEmitters = 7;
  const Clock::time_point start = Clock::now() + 100ms;
  const Clock::time_point end = start + 2s + duration;
  std::vector<EmitterRecord> records(kEmitters);
  std::vector<std::thread> emitters;
  for (int i = 0; i < kEmitters; ++i) {
    const Clock::time_point first =
        start + (i == kEmitters - 1 ? 2s : 0s) + std::chrono::milliseconds(1000 * i / kEmitters);
    emitters.emplace_back([&, i, first] { emit(port, first, end, request, records[i]); });
  }
  for (std::thread& t : emitters) t.join();
  EmitterRecord six;
  for (int i = 0; i < kEmitters - 1; ++i) {
    six.due += records[i].due;
    six.given_up += records[i].given_up;
    six.answered_ms.insert(six.answered_ms.end(), records[i].answered_ms.begin(), records[i].answered_ms.end());
  }
  fmt::print("{} s of seven emitters at one request a second (given up after 10 s)\n", duration.count());
  fmt::print("{:<22} | {:>5} {:>8} {:>8} | {:>9} {:>9} {:>9}\n", "emitters", "due", "answered", "given up", "p50 ms",
             "p99 ms", "max ms");
  print_record("six keep-alive", six);
  print_record("the seventh", records.back());
  std::fflush(stdout);

  // Every worker and the whole queue but one place taken by connections that
  // send nothing.
  std::vector<int> silent;
  for (size_t i = 0; i < sink::kConnectionQueueCapacity; ++i) silent.push_back(connect_to(port));
  std::this_thread::sleep_for(200ms);
  const Clock::time_point sent = Clock::now();
  const int fd = connect_to(port);
  const std::string closing = "POST /v1/traces HTTP/1.1\r\nConnection: close\r\n" + request.substr(request.find("\r\n") + 2);
  const ReplyHead reply = fd >= 0 && send_all(fd, closing)
                              ? read_reply(fd, [&] { return Clock::now() >= sent + 120s; })
                              : ReplyHead{};
  fmt::print("{} silent connections: a request on the next one answered {} after {:.2f} s\n", silent.size(),
             reply.status, std::chrono::duration<double>(Clock::now() - sent).count());
  if (fd >= 0) ::close(fd);
  for (int s : silent) {
    if (s >= 0) ::close(s);
  }
  sink->reset();
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "client") {
    const Measurement m = run_clients(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                                      request_of(std::strtoul(argv[4], nullptr, 10)),
                                      std::chrono::milliseconds(std::atoll(argv[5])));
    fmt::print("{} {} {} {}\n", m.requests_per_second, m.p50_us, m.p99_us, m.refused);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "fairness") {
    return measure_fairness(std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 30));
  }
  const std::chrono::milliseconds duration(argc > 1 ? static_cast<int64_t>(std::atof(argv[1]) * 1000) : 2000);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("sink-bench-{}", ::getpid());
  sink::OtlpSinkConfig config = sink::OtlpSinkConfig::from_env(dir / "endpoint");
  config.max_buffer_bytes = 1ULL << 30;
  config.max_buffer_count = 1000000;
  config.flush_bytes = 8ULL << 20;
  config.flush_interval = 10ms;
  auto sink = sink::OtlpSink::start(config, std::make_unique<CommittingExporter>());
  if (!sink) {
    fmt::print(stderr, "start sink: {:#}\n", sink.error());
    return 1;
  }
  const uint16_t sink_port = static_cast<uint16_t>(std::stoi((*sink)->endpoint().substr((*sink)->endpoint().rfind(':') + 1)));
  StaticServer reference;

  fmt::print("{:>5} {:>5} | {:>10} {:>8} {:>8} {:>7} | {:>10} {:>8} {:>8} {:>7} | {:>9} {:>9}\n", "conns", "body",
             "static r/s", "p50 us", "p99 us", "cpu us", "sink r/s", "p50 us", "p99 us", "cpu us", "r/s ratio",
             "cpu ratio");
  std::vector<size_t> sizes = {1024, 65536};
  std::vector<int> connection_counts = {1, 8, 64};
  if (argc > 2) connection_counts = {std::atoi(argv[2])};
  if (argc > 3) sizes = {std::strtoul(argv[3], nullptr, 10)};
  for (size_t size : sizes) {
    for (int connections : connection_counts) {
      const Measurement s = measure(reference.port(), connections, size, duration);
      const Measurement k = measure(sink_port, connections, size, duration);
      fmt::print("{:>5} {:>4}K | {:>10.0f} {:>8.1f} {:>8.1f} {:>7.2f} | {:>10.0f} {:>8.1f} {:>8.1f} {:>7.2f} | {:>9.2f} {:>9.2f}{}\n",
                 connections, size / 1024, s.requests_per_second, s.p50_us, s.p99_us, s.server_cpu_us_per_request,
                 k.requests_per_second, k.p50_us, k.p99_us, k.server_cpu_us_per_request,
                 k.requests_per_second / s.requests_per_second,
                 k.server_cpu_us_per_request / s.server_cpu_us_per_request,
                 k.refused ? fmt::format("  ({} refused)", k.refused) : "");
      std::fflush(stdout);
    }
  }
  sink->reset();
  std::filesystem::remove_all(dir);
  return measure_export(duration);
}
