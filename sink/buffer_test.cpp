#include "sink/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace sink {
namespace {

OtlpPayload payload_of(size_t bytes) {
  OtlpPayload p;
  p.body.assign(bytes, 'x');
  return p;
}

// Takes the whole queue in flight, as the export thread does.
std::vector<OtlpPayload> take(Shared& shared) {
  std::atomic<bool> stop{true};
  return shared.wait_for_flush(stop, std::chrono::hours(1)).value_or(std::vector<OtlpPayload>{});
}

TEST(BufferTest, AdmissionCountsQueuedAndInFlightPayloads) {
  Shared shared(1 << 20, 512, 1 << 20);
  for (int i = 0; i < 511; ++i) ASSERT_EQ(shared.enqueue(payload_of(1)), EnqueueResult::Accepted);
  EXPECT_FALSE(shared.flush_requested());
  EXPECT_EQ(shared.enqueue(payload_of(1)), EnqueueResult::Accepted);
  EXPECT_EQ(shared.enqueue(payload_of(1)), EnqueueResult::Unavailable);
  EXPECT_TRUE(shared.flush_requested());

  // 300 in flight and 212 queued fill the count limit as well.
  Shared mixed(1 << 20, 512, 1 << 20);
  for (int i = 0; i < 300; ++i) mixed.enqueue(payload_of(1));
  EXPECT_EQ(take(mixed).size(), 300u);
  for (int i = 0; i < 212; ++i) ASSERT_EQ(mixed.enqueue(payload_of(1)), EnqueueResult::Accepted);
  EXPECT_EQ(mixed.enqueue(payload_of(1)), EnqueueResult::Unavailable);
  EXPECT_EQ(mixed.pending(), (PendingCounts{300, 300, 212, 212}));

  // Releasing in-flight payloads makes room again.
  mixed.release_committed(1, 1);
  EXPECT_EQ(mixed.enqueue(payload_of(1)), EnqueueResult::Accepted);
}

TEST(BufferTest, AdmissionCountsBytesWithInFlightBytes) {
  Shared shared(100, 512, 1000);
  EXPECT_EQ(shared.enqueue(payload_of(60)), EnqueueResult::Accepted);
  take(shared);
  EXPECT_EQ(shared.enqueue(payload_of(41)), EnqueueResult::Unavailable);
  EXPECT_EQ(shared.enqueue(payload_of(40)), EnqueueResult::Accepted);
  EXPECT_EQ(shared.pending(), (PendingCounts{1, 60, 1, 40}));
}

TEST(BufferTest, SizeLimitsAndEmptyBodies) {
  Shared shared(100, 512, 1000);
  EXPECT_EQ(shared.enqueue(payload_of(101)), EnqueueResult::TooLarge);
  EXPECT_FALSE(shared.flush_requested());
  // Exactly the bound is admitted and, the threshold being at most the bound,
  // requests a flush.
  EXPECT_EQ(shared.enqueue(payload_of(100)), EnqueueResult::Accepted);
  EXPECT_TRUE(shared.flush_requested());
  take(shared);
  EXPECT_FALSE(shared.flush_requested());
  // Nothing fits beside it, but a larger body is still TooLarge.
  EXPECT_EQ(shared.enqueue(payload_of(101)), EnqueueResult::TooLarge);
  shared.release_committed(1, 100);
  EXPECT_EQ(shared.enqueue(payload_of(0)), EnqueueResult::Accepted);
  EXPECT_EQ(shared.pending(), (PendingCounts{0, 0, 1, 0}));
}

TEST(BufferTest, FlushRequestedBySize) {
  Shared shared(1000, 512, 100);
  EXPECT_EQ(shared.enqueue(payload_of(99)), EnqueueResult::Accepted);
  EXPECT_FALSE(shared.flush_requested());
  EXPECT_EQ(shared.enqueue(payload_of(1)), EnqueueResult::Accepted);
  EXPECT_TRUE(shared.flush_requested());
  // A waiting export thread takes the queue at once rather than at the interval.
  std::atomic<bool> stop{false};
  const auto batch = shared.wait_for_flush(stop, std::chrono::hours(1));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->size(), 2u);
}

TEST(BufferTest, ClosedIntakeRefusesEverything) {
  Shared shared(100, 512, 100);
  shared.accepting.store(false);
  EXPECT_EQ(shared.enqueue(payload_of(1)), EnqueueResult::Unavailable);
  EXPECT_EQ(shared.enqueue(payload_of(1000)), EnqueueResult::Unavailable);
  EXPECT_EQ(shared.pending(), PendingCounts{});
}

TEST(BufferTest, ReleasesSaturateAndQuarantinedPayloadsAreCounted) {
  Shared shared(1000, 512, 1000);
  shared.enqueue(payload_of(10));
  shared.enqueue(payload_of(20));
  take(shared);
  shared.release_quarantined(1, 20);
  shared.release_committed(5, 500);
  EXPECT_EQ(shared.pending(), PendingCounts{});
  DeliveryCounters expected;
  expected.quarantined_payloads = 1;
  expected.quarantined_bytes = 20;
  EXPECT_EQ(shared.counters(), expected);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_sub(3, 5), 0u);
}

TEST(BufferTest, ShutdownFailureDropsEverythingHeld) {
  Shared shared(1000, 512, 1000);
  EXPECT_EQ(shared.record_shutdown_failure(), PendingCounts{});
  EXPECT_EQ(shared.counters(), DeliveryCounters{});

  shared.enqueue(payload_of(10));
  take(shared);
  shared.enqueue(payload_of(7));
  shared.enqueue(payload_of(3));
  EXPECT_EQ(shared.record_shutdown_failure(), (PendingCounts{1, 10, 2, 10}));
  EXPECT_EQ(shared.pending(), PendingCounts{});
  EXPECT_EQ(shared.counters().dropped_payloads, 3u);
  EXPECT_EQ(shared.counters().dropped_bytes, 20u);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(shared.wait_for_flush(stop, std::chrono::hours(1)).has_value());
}

TEST(BufferTest, UnconfirmedAndRefusedCountersLeaveTheQueueAlone) {
  Shared shared(1000, 512, 1000);
  shared.enqueue(payload_of(4));
  take(shared);
  shared.enqueue(payload_of(6));
  EXPECT_EQ(shared.record_unconfirmed_at_shutdown_deadline(), (std::pair<uint64_t, uint64_t>{2, 10}));
  shared.record_refused(0);
  shared.record_refused(33);
  EXPECT_EQ(shared.pending(), (PendingCounts{1, 4, 1, 6}));
  const DeliveryCounters c = shared.counters();
  EXPECT_EQ(c.unconfirmed_at_shutdown_deadline_payloads, 2u);
  EXPECT_EQ(c.unconfirmed_at_shutdown_deadline_bytes, 10u);
  EXPECT_EQ(c.refused_payloads, 2u);
  EXPECT_EQ(c.refused_bytes, 33u);
}

}  // namespace
}  // namespace sink

namespace sink {
namespace {

TEST(BufferTest, FinishedBodiesAreReusedWithinTheFlushThreshold) {
  Shared shared(1000, 512, 100);
  std::vector<OtlpPayload> done(3);
  done[0].body.reserve(60);
  done[1].body.reserve(60);  // would pass the 100-byte bound
  done[2].body.reserve(30);
  shared.recycle_bodies(done);
  std::vector<size_t> capacities;
  for (std::vector<uint8_t> body; !(body = shared.take_spare_body()).empty() || body.capacity() > 0;) {
    EXPECT_TRUE(body.empty());
    capacities.push_back(body.capacity());
  }
  std::sort(capacities.begin(), capacities.end());
  EXPECT_EQ(capacities, (std::vector<size_t>{30, 60}));
  EXPECT_EQ(shared.take_spare_body().capacity(), 0u);
}

}  // namespace
}  // namespace sink
