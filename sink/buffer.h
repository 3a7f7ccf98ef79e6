// The state the receiver's workers, the export thread and the sink's owner
// share: a bounded FIFO of payloads answered 200 but not yet stored, the
// accounting of payloads the export thread holds, and the delivery counters.
//
// Thread safety: every member function may be called from any thread. One
// mutex guards the state; it is held only for short bookkeeping steps, never
// while a body is read, the exporter runs or anything is printed. The export
// thread is the only waiter on the condition variable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sink/clock.h"
#include "sink/payload.h"
#include "sink/settings.h"
#include "sink/thread_annotations.h"

namespace sink {

enum class EnqueueResult : uint8_t { Accepted = 0, Unavailable = 1, TooLarge = 2 };

// What the summary line reports when the sink stops.
struct DeliveryCounters {
  uint64_t dropped_payloads = 0;
  uint64_t dropped_bytes = 0;
  uint64_t unconfirmed_at_shutdown_deadline_payloads = 0;
  uint64_t unconfirmed_at_shutdown_deadline_bytes = 0;
  uint64_t quarantined_payloads = 0;
  uint64_t quarantined_bytes = 0;
  uint64_t refused_payloads = 0;
  uint64_t refused_bytes = 0;
  bool operator==(const DeliveryCounters&) const = default;
};

// Payloads and bytes still held, in flight and queued.
struct PendingCounts {
  uint64_t in_flight_payloads = 0;
  uint64_t in_flight_bytes = 0;
  uint64_t queued_payloads = 0;
  uint64_t queued_bytes = 0;
  bool operator==(const PendingCounts&) const = default;
};

struct BufferState {
  std::deque<OtlpPayload> queue;
  // When a payload was last admitted into an empty queue; absent while empty.
  std::optional<Clock::Instant> oldest_queued_at;
  uint64_t queued_bytes = 0;
  uint64_t in_flight_bytes = 0;
  uint64_t in_flight_count = 0;
  DeliveryCounters counters;
  bool flush_requested = false;
};

// Additions saturate at the largest u64, subtractions at zero.
uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_sub(uint64_t a, uint64_t b);

class Shared {
 public:
  Shared(uint64_t max_buffer_bytes, uint64_t max_buffer_count, uint64_t flush_bytes,
         std::shared_ptr<Clock> clock = Clock::system());
  explicit Shared(const OtlpSinkConfig& config, std::shared_ptr<Clock> clock = Clock::system());

  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Admits the payload if queued plus in-flight payloads stay within both
  // limits; otherwise discards it. A refusal for lack of room requests a flush.
  EnqueueResult enqueue(OtlpPayload payload);

  // Blocks until a flush is due (flush requested, the oldest payload aged
  // `flush_interval`, or `export_stop` set with payloads queued) and returns
  // the whole queue as the new in-flight batch; nullopt when the queue is
  // empty and `export_stop` is set.
  // REQUIRES: the caller holds no unresolved payloads (one export thread).
  std::optional<std::vector<OtlpPayload>> wait_for_flush(const std::atomic<bool>& export_stop,
                                                         Duration flush_interval);

  // Resolved payloads leave the in-flight accounting; quarantined ones are
  // also counted. Each is one short lock that wakes all waiters, none if 0.
  void release_committed(uint64_t payloads, uint64_t bytes);
  void release_quarantined(uint64_t payloads, uint64_t bytes);

  // Counts everything queued and in flight as dropped and discards it;
  // returns the counts as they were before.
  PendingCounts record_shutdown_failure();

  // Adds what is queued and in flight to the unconfirmed counters, leaving
  // the queue alone (the export thread may still be working on it); returns
  // the payloads and bytes added.
  std::pair<uint64_t, uint64_t> record_unconfirmed_at_shutdown_deadline();

  void record_refused(uint64_t bytes);

  // Sets the flag under the lock, so the export thread cannot miss it
  // between testing it and waiting, and wakes it.
  void signal_export_stop(std::atomic<bool>& export_stop);
  // When signal_export_stop was first called: the owner's wait for the
  // export thread's end starts then.
  std::optional<Clock::Instant> export_stop_signalled_at() const;

  // Bodies of finished payloads are kept, up to `flush_bytes` of capacity,
  // and reused for new requests: steady traffic then does not hand its memory
  // back to the system after every flush only to fault it in again.
  std::vector<uint8_t> take_spare_body();
  void recycle_bodies(std::vector<OtlpPayload>& payloads);

  DeliveryCounters counters() const;
  PendingCounts pending() const;
  bool flush_requested() const;
  // Payloads are queued and a flush of them was requested: the export thread
  // takes them at once.
  bool flush_waiting() const;

  // Cleared only when the export is abandoned; never set again.
  std::atomic<bool> accepting{true};

  uint64_t max_buffer_bytes() const { return max_buffer_bytes_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  PendingCounts pending_locked() const;

  mutable std::mutex mutex_;
  BufferState state_ SINK_GUARDED_BY(mutex_);
  std::optional<Clock::Instant> export_stop_signalled_at_ SINK_GUARDED_BY(mutex_);
  std::vector<std::vector<uint8_t>> spare_bodies_ SINK_GUARDED_BY(mutex_);
  uint64_t spare_capacity_ SINK_GUARDED_BY(mutex_) = 0;
  const uint64_t max_buffer_bytes_;
  const uint64_t max_buffer_count_;
  const uint64_t flush_bytes_;
  std::condition_variable cv_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace sink
