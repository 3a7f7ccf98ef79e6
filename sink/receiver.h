// The loopback OTLP/HTTP receiver: an accept loop that passes connections
// through a queue of 64 to six workers, each serving up to 4096 requests per
// connection and answering every one with a fixed reply. A connection keeps
// its worker only while no other connection has waited long for one: a reply
// given once the oldest queued connection waited `kHandOverAfter` closes it.
//
// Thread safety: `serve` runs on the receiver thread and starts the workers;
// workers touch `Shared` only through `enqueue` and the refused counters and
// read the stop flag with acquire ordering.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "sink/buffer.h"
#include "sink/stream.h"
#include "sink/thread_annotations.h"

namespace sink {

inline constexpr size_t kWorkerCount = 6;
inline constexpr size_t kConnectionQueueCapacity = 64;
inline constexpr uint64_t kMaxRequestsPerConnection = 4096;
// Short against an emitter's time-out; long enough that clients sending
// without pause on more connections than workers do not each need a new
// connection for every request.
inline constexpr std::chrono::milliseconds kHandOverAfter{20};

// How long a client may take; tests shorten them.
struct ReceiverTimings {
  std::chrono::milliseconds first_head{5000};  // head of a connection's first request, from its accept
  std::chrono::milliseconds later_head{2000};  // head of every later request (also the idle limit)
  std::chrono::milliseconds body{5000};        // the whole body
  std::chrono::milliseconds socket_send{5000};
};

struct AcceptedConnection {
  UniqueFd fd;
  std::chrono::steady_clock::time_point accepted_at;
};

// A bounded FIFO of accepted connections: one sender (the accept loop) and
// any number of receivers.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(size_t capacity) : capacity_(capacity) {}

  // Gives the connection back when the queue is full or closed.
  std::optional<AcceptedConnection> try_push(AcceptedConnection connection);

  enum class PopStatus { Connection, TimedOut, Closed };
  // Waits up to `timeout` for a connection; Closed once closed and empty.
  PopStatus pop_for(std::chrono::milliseconds timeout, AcceptedConnection& connection);

  // When the connection first in line was accepted; nothing when none waits.
  std::optional<std::chrono::steady_clock::time_point> oldest_accepted_at() const;

  void close();

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AcceptedConnection> queue_ SINK_GUARDED_BY(mutex_);
  bool closed_ SINK_GUARDED_BY(mutex_) = false;
};

// A TCP listener on 127.0.0.1 with a port the system picks: address reuse,
// close-on-exec, backlog 128, non-blocking.
base::Result<UniqueFd> bind_loopback_listener();
// "127.0.0.1:<port>" of a bound socket.
base::Result<std::string> local_address(int fd);

// Serves requests on one connection until it closes, 4096 requests were
// served, or `stop` is set. Its first head is due `first_head` after
// `accepted_at`; a reply given while `others_waiting` holds is the close form.
void serve_connection(Stream& stream, Shared& shared, const std::atomic<bool>& stop, const ReceiverTimings& timings,
                      std::chrono::steady_clock::time_point accepted_at, const std::function<bool()>& others_waiting);

// A worker: takes connections from the queue and serves them.
void connection_loop(ConnectionQueue& queue, Shared& shared, const std::atomic<bool>& stop,
                     const ReceiverTimings& timings);

// The body of the receiver thread. Returns once `stop` was seen and all
// workers ended; fails with "failed to spawn thread" or "a scoped thread
// panicked".
base::Status serve(UniqueFd listener, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> stop,
                   ReceiverTimings timings = {});

}  // namespace sink
