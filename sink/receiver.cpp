/*
 * Runs the loopback OTLP/HTTP receiver. `serve` starts the workers and then runs `accept_loop` on
 * the calling thread, which stamps each accepted socket with its accept time and pushes it into a
 * bounded `ConnectionQueue`. Each worker in `connection_loop` pops a connection, makes it blocking
 * with a send time-out and hands it to `serve_connection`. That function reads heads and lets
 * `answer` pick one fixed reply per request, passing accepted bodies to `Shared::enqueue`. The
 * stop flag is read with acquire loads on every loop turn; once the accept loop sees it, `serve`
 * closes the queue so idle workers return, then joins them all.
 */
#include "sink/receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "base/loopback.h"
#include "base/text.h"
#include "sink/http_request.h"
#include "sink/threads.h"

namespace sink {
namespace {

// Serves two purposes: how long a worker waits on the queue before it checks `stop` again, and how
// long the accept loop waits when nothing is pending. An idle receiver therefore notices a stop
// within about 5 ms.
constexpr std::chrono::milliseconds kIdlePoll{5};

enum class MediaType { Json, Protobuf, Unsupported };

// The reply for one request, what a refusal counts, and whether the
// connection must close whatever the request asked.
struct Answer {
  Reply reply;
  // Counted against refused payloads whenever the reply is not a success; success answers leave it
  // at zero.
  uint64_t refused_bytes = 0;
  // Set where the body was not read to its end (refused after an interim reply, or a read that
  // failed midway), so the stream position is unknown and another request cannot follow.
  bool close = false;
};

// Exact matches only: a query string or a trailing slash makes the target unknown, and it gets
// 404.
std::optional<OtlpSignal> signal_of(std::string_view target) {
  if (target == "/v1/traces") return OtlpSignal::Traces;
  if (target == "/v1/logs") return OtlpSignal::Logs;
  if (target == "/v1/metrics") return OtlpSignal::Metrics;
  return std::nullopt;
}

// A missing Content-Type, or an empty media type, counts as JSON. Parameters after ';' are dropped
// and the rest is trimmed and compared without regard to ASCII case, so "Application/X-Protobuf;
// x=1" is Protobuf.
MediaType media_type_of(const std::optional<std::string>& content_type) {
  if (!content_type) return MediaType::Json;
  const std::string_view media = trim_unicode_whitespace(std::string_view(*content_type).substr(0, content_type->find(';')));
  if (media.empty() || base::ascii_iequals(media, "application/json")) return MediaType::Json;
  if (base::ascii_iequals(media, "application/x-protobuf")) return MediaType::Protobuf;
  return MediaType::Unsupported;
}

// Without a Connection header, HTTP/1.1 keeps the connection and 1.0 closes it. A close token wins
// over keep-alive, so "keep-alive, Close" closes.
bool keeps_alive(const RequestHead& head) {
  if (!head.connection) return head.http_1_1;
  if (connection_header_has_token(*head.connection, "close")) return false;
  return head.http_1_1 || connection_header_has_token(*head.connection, "keep-alive");
}

// A web page cannot write here (base/loopback.h).
bool from_loopback(const RequestHead& head) { return base::is_loopback_request(head.host, head.origin); }

// An HTTP/1.0 client cannot expect an interim reply.
bool expects_continue(const RequestHead& head) {
  // The token match ignores case, so "100-Continue" counts.
  return head.http_1_1 && head.expect && connection_header_has_token(*head.expect, "100-continue");
}

// Everything after a well-formed head, in the order that decides the reply;
// nothing when the connection must close without one.
std::optional<Answer> answer(Stream& stream, ConnectionReader& reader, const RequestHead& head, Shared& shared,
                             const std::atomic<bool>& stop, const ReceiverTimings& timings) {
  // No Content-Length means an empty length-framed body. A chunked request always has zero here,
  // since Content-Length together with chunked is refused below.
  const uint64_t declared = head.content_length.value_or(0);
  const uint64_t bound = shared.max_buffer_bytes();
  // The loopback check comes before every other check, so a foreign Host or Origin gets 403 even
  // with a bad method or path.
  if (!from_loopback(head)) return Answer{Reply::Forbidden, declared};
  bool chunked = false;
  if (head.transfer_encoding) {
    // HTTP/1.0 has no chunked framing, so its body would run to the close.
    if (head.content_length || !head.http_1_1 || !base::ascii_iequals(*head.transfer_encoding, "chunked")) {
      return Answer{Reply::BadRequest, declared};
    }
    chunked = true;
  }
  // The method compares case-sensitively, so "post" is 405.
  if (head.method != "POST") return Answer{Reply::MethodNotAllowed, declared};
  const std::optional<OtlpSignal> signal = signal_of(head.target);
  if (!signal) return Answer{Reply::NotFound, declared};
  // A declared length over the bound is refused before any body byte is read; exactly the bound
  // passes. A chunked body is held to the bound while it is read instead.
  if (declared > bound) return Answer{Reply::PayloadTooLarge, declared};

  bool gzip = false;
  bool supported = true;
  // Only gzip and identity are accepted, without regard to case. Any other coding, an empty one
  // included, marks the request unsupported. Its body is still read below, so a keep-alive
  // connection stays in step.
  if (head.content_encoding) {
    const std::string_view encoding = *head.content_encoding;
    if (base::ascii_iequals(encoding, "gzip")) {
      gzip = true;
    } else if (!base::ascii_iequals(encoding, "identity")) {
      supported = false;
    }
  }
  const MediaType media = media_type_of(head.content_type);
  supported = supported && media != MediaType::Unsupported;

  // Expect is looked at only after every head check, so a refused head gets its final reply
  // instead of an interim one.
  if (expects_continue(head)) {
    // A refusal goes out before the body, which the client may still send
    // after it, so the connection cannot carry another request.
    if (!supported) return Answer{Reply::UnsupportedMediaType, declared, true};
    // A failed interim write ends the connection without a reply.
    if (!stream.write_all(kContinueReply)) return std::nullopt;
  }

  // One deadline covers the whole body, however many reads it takes.
  const SteadyInstant deadline = std::chrono::steady_clock::now() + timings.body;
  uint64_t chunked_bytes = 0;
  // Chunked bodies report `chunked_bytes`, which `read_chunked_body` is handed; length-framed ones
  // report the declared length.
  const auto body_size = [&] { return chunked ? chunked_bytes : declared; };
  // A null output reads the body and discards it. A chunked read is capped at the bound; a
  // length-framed read needs exactly `declared` bytes.
  const auto read = [&](std::vector<uint8_t>* out) {
    return chunked ? reader.read_chunked_body(bound, out, chunked_bytes, stop, deadline)
                   : reader.read_body(declared, out, stop, deadline);
  };
  // Too large maps to 413 and malformed framing to 400. Any other failure (stop, deadline, or the
  // client ending early) gets a 503 that closes, since the stream may stop mid-body.
  const auto read_failure = [&](const ReceiveError& error) -> std::optional<Answer> {
    if (error.kind == ErrorClass::TooLarge) return Answer{Reply::PayloadTooLarge, body_size()};
    if (error.kind == ErrorClass::Invalid) return Answer{Reply::BadRequest, body_size()};
    return Answer{Reply::ServiceUnavailable, body_size(), true};
  };

  // The unsupported body is consumed before the 415 goes out, so a pipelined next request starts
  // at its first byte and the 415 may keep the connection.
  if (!supported) {
    if (auto r = read(nullptr); !r) return read_failure(r.error());
    return Answer{Reply::UnsupportedMediaType, body_size()};
  }
  // The body buffer comes from Shared rather than being built here.
  std::vector<uint8_t> body = shared.take_spare_body();
  if (auto r = read(&body); !r) return read_failure(r.error());
  // Decoding is capped at the bound. A gzip body that inflates past it, or fails to decode, gets
  // 400.
  auto decoded = decode_body(std::move(body), gzip, bound);
  if (!decoded) return Answer{Reply::BadRequest, body_size()};

  // From here on, refusals count decoded bytes, not wire bytes. For example, 300 bytes that
  // arrived gzipped count as 300.
  const uint64_t n = decoded->size();
  OtlpPayload payload;
  payload.body = std::move(*decoded);
  // The coding is kept as the header gave it, for example "GZIP", although the body is already
  // decoded.
  if (head.content_encoding) payload.content_encoding = *head.content_encoding;
  payload.encoding = media == MediaType::Protobuf ? OtlpEncoding::Protobuf : OtlpEncoding::Json;
  payload.signal = *signal;
  switch (shared.enqueue(std::move(payload))) {
    case EnqueueResult::Accepted:
      return Answer{media == MediaType::Protobuf ? Reply::OkProtobuf : Reply::Ok};
    case EnqueueResult::Unavailable:
      return Answer{Reply::ServiceUnavailable, n};
    case EnqueueResult::TooLarge:
      break;
  }
  // Reached for TooLarge, and for any enqueue result the switch does not list.
  return Answer{Reply::PayloadTooLarge, n};
}

// The listener is non-blocking, so `accept4` returns EAGAIN when no connection is pending, and the
// loop can check `stop` between connections.
void accept_loop(int listener, ConnectionQueue& queue, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_acquire)) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (std::optional<AcceptedConnection> refused =
              queue.try_push({UniqueFd(fd), std::chrono::steady_clock::now()})) {
        base::write_stderr_line("warning: OTLP receiver connection queue is full; dropping request");
        // A refused connection is closed at once with no reply; the client sees only the close.
        refused->fd.reset();
      }
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits as long as the idle sleep would, but wakes for a new connection.
      pollfd waiting{listener, POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(kIdlePoll.count()));
    } else {
      // Once stop is set, an accept error ends the loop without a warning.
      if (stop.load(std::memory_order_acquire)) break;
      base::write_stderr_line(fmt::format("warning: OTLP receiver accept failed: {}", std::strerror(errno)));
      // The pause keeps a lasting accept error from spinning the loop.
      std::this_thread::sleep_for(kIdlePoll);
    }
  }
}

}  // namespace

std::optional<AcceptedConnection> ConnectionQueue::try_push(AcceptedConnection connection) {
  {
    std::lock_guard lock(mutex_);
    // A closed or full queue hands the connection back, and the caller must dispose of it.
    if (closed_ || queue_.size() >= capacity_) return connection;
    queue_.push_back(std::move(connection));
  }
  // The lock is released before the notify, so the woken worker does not block on it at once.
  cv_.notify_one();
  return std::nullopt;
}

ConnectionQueue::PopStatus ConnectionQueue::pop_for(std::chrono::milliseconds timeout,
                                                    AcceptedConnection& connection) {
  std::unique_lock lock(mutex_);
  // With a predicate, `wait_for` returns false only when it timed out with the queue still empty
  // and open.
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; })) return PopStatus::TimedOut;
  // Closed is reported only once the queue is empty, so connections queued before `close` are
  // still handed out.
  if (queue_.empty()) return PopStatus::Closed;
  connection = std::move(queue_.front());
  queue_.pop_front();
  return PopStatus::Connection;
}

std::optional<std::chrono::steady_clock::time_point> ConnectionQueue::oldest_accepted_at() const {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front().accepted_at;
}

void ConnectionQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Every waiting worker is woken, so all of them see the close on this wake-up.
  cv_.notify_all();
}

base::Result<UniqueFd> bind_loopback_listener() {
  // The system's error alone, as the sink's owner adds no context to it.
  const auto os_error = [] { return base::fail(std::strerror(errno)); };
  // Non-blocking, as `accept_loop` requires of the listener.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_error();
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; `local_address` reports it.
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error();
  if (::listen(fd.get(), 128) != 0) return os_error();
  return fd;
}

base::Result<std::string> local_address(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail(std::strerror(errno));
  }
  // INET_ADDRSTRLEN fits any dotted IPv4 address with its terminator; the port is turned back from
  // network byte order below.
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(address.sin_port));
}

void serve_connection(Stream& stream, Shared& shared, const std::atomic<bool>& stop, const ReceiverTimings& timings,
                      SteadyInstant accepted_at, const std::function<bool()>& others_waiting) {
  ConnectionReader reader(stream);
  // After `kMaxRequestsPerConnection` replies the loop ends and the connection closes, even if the
  // last reply was the keep-alive form.
  for (uint64_t served = 0; served < kMaxRequestsPerConnection; ++served) {
    if (stop.load(std::memory_order_acquire)) return;
    // Time spent in the queue counts: connections that send nothing must not
    // hold the workers for a full deadline each, one after another.
    const SteadyInstant head_deadline =
        served == 0 ? accepted_at + timings.first_head : std::chrono::steady_clock::now() + timings.later_head;
    Received<RequestHead> head = reader.read_head(stop, head_deadline);
    // Stop and EndOfInput end the connection with no reply. Every other head error falls through
    // to a 400.
    if (!head && (head.error().kind == ErrorClass::Stop || head.error().kind == ErrorClass::EndOfInput)) return;
    const std::optional<Answer> answered =
        head ? answer(stream, reader, *head, shared, stop, timings) : Answer{Reply::BadRequest};
    // Empty only when the interim 100 Continue could not be written.
    if (!answered) return;
    const Answer& a = *answered;
    // Each non-success reply counts once as refused, head errors included, with their Answer's
    // zero bytes.
    if (a.reply != Reply::Ok && a.reply != Reply::OkProtobuf) shared.record_refused(a.refused_bytes);
    // A worker held by one emitter's keep-alive connection would leave the
    // waiting ones unserved for as long as that emitter keeps sending.
    const bool keep_alive =
        head && !a.close && reply_has_keep_alive_form(a.reply) && keeps_alive(*head) && !others_waiting();
    // The reply is written in its close or keep-alive form; a failed write or a close form ends
    // the connection.
    if (!stream.write_all(reply_bytes(a.reply, keep_alive)) || !keep_alive) return;
  }
}

void connection_loop(ConnectionQueue& queue, Shared& shared, const std::atomic<bool>& stop,
                     const ReceiverTimings& timings) {
  // True once the first queued connection has waited `kHandOverAfter` (20 ms). It reads the queue
  // live, so every check sees the current head of the line.
  const std::function<bool()> others_waiting = [&queue] {
    const std::optional<SteadyInstant> oldest = queue.oldest_accepted_at();
    return oldest && std::chrono::steady_clock::now() - *oldest >= kHandOverAfter;
  };
  for (;;) {
    AcceptedConnection connection;
    const ConnectionQueue::PopStatus status = queue.pop_for(kIdlePoll, connection);
    // Closed comes only after `serve` closes the queue, once it is empty.
    if (status == ConnectionQueue::PopStatus::Closed) return;
    if (status == ConnectionQueue::PopStatus::TimedOut) {
      if (stop.load(std::memory_order_acquire)) return;
      continue;
    }
    // A connection popped after stop is set is left unserved.
    if (stop.load(std::memory_order_acquire)) return;
    const int fd = connection.fd.get();
    const int flags = ::fcntl(fd, F_GETFL);
    // The socket is switched to blocking mode before it is served. If its flags cannot be read or
    // set, it is dropped unserved and the worker takes the next one.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    // Receive time-outs are set before every read; a client that does not
    // read its replies holds a worker at most this long per write.
    timeval send_timeout{};
    // Splits milliseconds into seconds and microseconds: 5000 ms gives 5 s and 0 µs, and 2500 ms
    // gives 2 s and 500000 µs.
    send_timeout.tv_sec = static_cast<time_t>(timings.socket_send.count() / 1000);
    send_timeout.tv_usec = static_cast<suseconds_t>((timings.socket_send.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    SocketStream stream(fd);
    try {
      serve_connection(stream, shared, stop, timings, connection.accepted_at, others_waiting);
    } catch (const std::bad_alloc&) {
      // A body the process has no memory for: the connection closes
      // unanswered and the worker serves the next one.
    }
  }
}

base::Status serve(UniqueFd listener, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> stop,
                   ReceiverTimings timings) {
  ConnectionQueue queue(kConnectionQueueCapacity);
  std::vector<ThreadHandle> workers;
  bool spawned = true;
  for (size_t i = 0; i < kWorkerCount && spawned; ++i) {
    // The lambda captures `queue`, `shared`, `stop` and `timings` by reference; they outlive the
    // workers because every worker is joined before `serve` returns.
    auto worker = ThreadHandle::spawn("", [&] {
      connection_loop(queue, *shared, *stop, timings);
      return true;
    });
    if (worker) {
      workers.push_back(std::move(*worker));
    } else {
      spawned = false;
    }
  }
  // If any worker failed to start, the accept loop never runs; the workers that did start are
  // still closed out and joined below.
  if (spawned) accept_loop(listener.get(), queue, *stop);
  // Closing only after the accept loop ends lets idle workers leave once the queue has drained.
  queue.close();
  bool panicked = false;
  // `join` is called before `||` is evaluated, so every worker is joined even after one has
  // panicked.
  for (ThreadHandle& worker : workers) panicked = !worker.join() || panicked;
  listener.reset();
  // A spawn failure is reported ahead of a panic when both happened.
  if (!spawned) return base::fail("failed to spawn thread");
  if (panicked) return base::fail("a scoped thread panicked");
  return {};
}

}  // namespace sink
