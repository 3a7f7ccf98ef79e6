#include "sink/buffer.h"

#include <algorithm>
#include <limits>

namespace sink {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

Shared::Shared(uint64_t max_buffer_bytes, uint64_t max_buffer_count, uint64_t flush_bytes,
               std::shared_ptr<Clock> clock)
    : max_buffer_bytes_(max_buffer_bytes),
      max_buffer_count_(max_buffer_count),
      flush_bytes_(std::min(flush_bytes, max_buffer_bytes)),
      clock_(std::move(clock)) {}

Shared::Shared(const OtlpSinkConfig& config, std::shared_ptr<Clock> clock)
    : Shared(config.max_buffer_bytes, config.max_buffer_count, config.flush_bytes, std::move(clock)) {}

EnqueueResult Shared::enqueue(OtlpPayload payload) {
  const uint64_t n = payload.body.size();
  bool wake = false;
  EnqueueResult result;
  {
    std::lock_guard lock(mutex_);
    if (!accepting.load(std::memory_order_acquire)) return EnqueueResult::Unavailable;
    if (n > max_buffer_bytes_) return EnqueueResult::TooLarge;
    const uint64_t count = saturating_add(saturating_add(state_.queue.size(), state_.in_flight_count), 1);
    const uint64_t bytes = saturating_add(saturating_add(state_.queued_bytes, state_.in_flight_bytes), n);
    if (count > max_buffer_count_ || bytes > max_buffer_bytes_) {
      wake = !state_.flush_requested;
      state_.flush_requested = true;
      result = EnqueueResult::Unavailable;
    } else {
      // The export thread needs waking only when its wait changes: an empty
      // queue (it may wait without a time limit) or a new flush request. A
      // payload behind others leaves the oldest one's deadline as it was.
      wake = state_.queue.empty();
      if (state_.queue.empty()) state_.oldest_queued_at = clock_->now();
      state_.queued_bytes = saturating_add(state_.queued_bytes, n);
      state_.queue.push_back(std::move(payload));
      if (state_.queued_bytes >= flush_bytes_ && !state_.flush_requested) {
        state_.flush_requested = true;
        wake = true;
      }
      result = EnqueueResult::Accepted;
    }
  }
  if (wake) cv_.notify_one();
  return result;
}

std::optional<std::vector<OtlpPayload>> Shared::wait_for_flush(const std::atomic<bool>& export_stop,
                                                               Duration flush_interval) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (state_.queue.empty()) {
      if (export_stop.load(std::memory_order_acquire)) return std::nullopt;
      cv_.wait(lock);
      continue;
    }
    const Clock::Instant now = clock_->now();
    const Duration age = state_.oldest_queued_at ? now - *state_.oldest_queued_at : Duration::zero();
    if (state_.flush_requested || export_stop.load(std::memory_order_acquire) ||
        (state_.oldest_queued_at && age >= flush_interval)) {
      break;
    }
    const Duration rest = state_.oldest_queued_at ? std::max(flush_interval - age, Duration::zero()) : flush_interval;
    clock_->wait_until(cv_, lock, now + rest);
  }
  std::vector<OtlpPayload> batch;
  batch.reserve(state_.queue.size());
  for (OtlpPayload& payload : state_.queue) batch.push_back(std::move(payload));
  state_.queue.clear();
  state_.in_flight_count = batch.size();
  state_.in_flight_bytes = state_.queued_bytes;
  state_.queued_bytes = 0;
  state_.flush_requested = false;
  state_.oldest_queued_at.reset();
  return batch;
}

void Shared::release_committed(uint64_t payloads, uint64_t bytes) {
  if (payloads == 0) return;
  {
    std::lock_guard lock(mutex_);
    state_.in_flight_count = saturating_sub(state_.in_flight_count, payloads);
    state_.in_flight_bytes = saturating_sub(state_.in_flight_bytes, bytes);
  }
  cv_.notify_all();
}

void Shared::release_quarantined(uint64_t payloads, uint64_t bytes) {
  if (payloads == 0) return;
  {
    std::lock_guard lock(mutex_);
    state_.in_flight_count = saturating_sub(state_.in_flight_count, payloads);
    state_.in_flight_bytes = saturating_sub(state_.in_flight_bytes, bytes);
    state_.counters.quarantined_payloads = saturating_add(state_.counters.quarantined_payloads, payloads);
    state_.counters.quarantined_bytes = saturating_add(state_.counters.quarantined_bytes, bytes);
  }
  cv_.notify_all();
}

PendingCounts Shared::pending_locked() const {
  return PendingCounts{state_.in_flight_count, state_.in_flight_bytes, state_.queue.size(), state_.queued_bytes};
}

PendingCounts Shared::record_shutdown_failure() {
  std::lock_guard lock(mutex_);
  const PendingCounts before = pending_locked();
  DeliveryCounters& c = state_.counters;
  c.dropped_payloads =
      saturating_add(c.dropped_payloads, saturating_add(before.in_flight_payloads, before.queued_payloads));
  c.dropped_bytes = saturating_add(c.dropped_bytes, saturating_add(before.in_flight_bytes, before.queued_bytes));
  state_.queue.clear();
  state_.queued_bytes = 0;
  state_.in_flight_bytes = 0;
  state_.in_flight_count = 0;
  state_.oldest_queued_at.reset();
  state_.flush_requested = false;
  return before;
}

std::pair<uint64_t, uint64_t> Shared::record_unconfirmed_at_shutdown_deadline() {
  std::lock_guard lock(mutex_);
  const PendingCounts held = pending_locked();
  const uint64_t payloads = saturating_add(held.queued_payloads, held.in_flight_payloads);
  const uint64_t bytes = saturating_add(held.queued_bytes, held.in_flight_bytes);
  DeliveryCounters& c = state_.counters;
  c.unconfirmed_at_shutdown_deadline_payloads = saturating_add(c.unconfirmed_at_shutdown_deadline_payloads, payloads);
  c.unconfirmed_at_shutdown_deadline_bytes = saturating_add(c.unconfirmed_at_shutdown_deadline_bytes, bytes);
  return {payloads, bytes};
}

void Shared::record_refused(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  state_.counters.refused_payloads = saturating_add(state_.counters.refused_payloads, 1);
  state_.counters.refused_bytes = saturating_add(state_.counters.refused_bytes, bytes);
}

void Shared::signal_export_stop(std::atomic<bool>& export_stop) {
  std::lock_guard lock(mutex_);
  if (!export_stop_signalled_at_) export_stop_signalled_at_ = clock_->now();
  export_stop.store(true, std::memory_order_release);
  cv_.notify_all();
}

std::optional<Clock::Instant> Shared::export_stop_signalled_at() const {
  std::lock_guard lock(mutex_);
  return export_stop_signalled_at_;
}

std::vector<uint8_t> Shared::take_spare_body() {
  std::lock_guard lock(mutex_);
  if (spare_bodies_.empty()) return {};
  std::vector<uint8_t> body = std::move(spare_bodies_.back());
  spare_bodies_.pop_back();
  spare_capacity_ -= body.capacity();
  return body;
}

void Shared::recycle_bodies(std::vector<OtlpPayload>& payloads) {
  if (payloads.empty()) return;
  std::lock_guard lock(mutex_);
  for (OtlpPayload& payload : payloads) {
    const uint64_t capacity = payload.body.capacity();
    if (capacity == 0 || spare_capacity_ + capacity > flush_bytes_) continue;
    payload.body.clear();
    spare_capacity_ += capacity;
    spare_bodies_.push_back(std::move(payload.body));
  }
}

DeliveryCounters Shared::counters() const {
  std::lock_guard lock(mutex_);
  return state_.counters;
}

PendingCounts Shared::pending() const {
  std::lock_guard lock(mutex_);
  return pending_locked();
}

bool Shared::flush_requested() const {
  std::lock_guard lock(mutex_);
  return state_.flush_requested;
}

bool Shared::flush_waiting() const {
  std::lock_guard lock(mutex_);
  return state_.flush_requested && !state_.queue.empty();
}

}  // namespace sink
