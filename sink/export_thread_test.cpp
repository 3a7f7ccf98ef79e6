// The export thread against a scripted exporter, on a clock the test owns:
// sleeps and timed waits advance it at once, so minutes of retries pass in
// microseconds and every delay is exact.
#include "sink/export_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace sink {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Time starts at 1000 s and moves only when the code under test sleeps or waits. The count is
// atomic because both the test thread and the export thread read it.
class FakeClock final : public Clock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(now_ns_.load())); }
  void sleep_for(std::chrono::nanoseconds d) override {
    now_ns_ += d.count();
    // on_sleep sees the clock after each sleep, which lets a test act at an exact point inside a
    // retry wait.
    if (on_sleep) on_sleep(now());
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline) override {
    // With instant waits off, a timed wait lasts until the condition variable is notified, and the
    // clock does not move.
    if (!instant_waits) {
      cv.wait(lock);
      return;
    }
    const int64_t target = deadline.time_since_epoch().count();
    int64_t current = now_ns_.load();
    // Raises the clock to the deadline unless it is already past it. A failed exchange reloads
    // `current`, so a concurrent advance is never moved back.
    while (current < target && !now_ns_.compare_exchange_weak(current, target)) {
    }
  }
  std::function<void(Instant)> on_sleep;
  // Whether timed waits pass at once; otherwise they last until a wake-up.
  bool instant_waits = true;

 private:
  std::atomic<int64_t> now_ns_{std::chrono::nanoseconds(1000s).count()};
};

// One exporter call as the exporter saw it: whether it was a quarantine, the payloads asked for,
// and the fake time after it answered.
struct Call {
  bool quarantine;
  std::vector<OtlpPayload> payloads;
  Clock::Instant at;
};

// What the exporter answers, and what it was asked; shared with the test
// because the exporter itself moves onto the thread.
struct Script {
  std::function<ExportResult(const std::vector<OtlpPayload>&)> on_export;
  // By default every payload of a quarantine call is quarantined.
  std::function<ExportResult(const std::vector<OtlpPayload>&)> on_quarantine = [](const auto& payloads) {
    return ExportResult(std::vector<PayloadOutcome>(payloads.size(), PayloadOutcome::Quarantined{QuarantineReason::AttemptsExhausted}));
  };
  std::function<void()> on_idle;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Call> calls;
  // The number of calls made before each on_idle.
  std::vector<size_t> idle_after;
  std::vector<Clock::Instant> finish_by;
  Clock* clock = nullptr;

  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<size_t> idles() {
    std::lock_guard lock(mutex);
    return idle_after;
  }
  // The one deadline finish_by was given.
  std::optional<Clock::Instant> deadline() {
    std::lock_guard lock(mutex);
    // More than one finish_by call fails the test, because the thread fixes its shutdown deadline
    // only once.
    EXPECT_LE(finish_by.size(), 1u);
    if (finish_by.empty()) return std::nullopt;
    return finish_by.front();
  }
  // Waits (real time) until `ready` holds for the calls so far.
  bool wait(const std::function<bool(const std::vector<Call>&)>& ready) {
    std::unique_lock lock(mutex);
    // Uses real time because the export thread runs on its own; returns false after 10 s.
    return cv.wait_for(lock, 10s, [&] { return ready(calls); });
  }
};

class ScriptedExporter final : public BatchExporter {
 public:
  explicit ScriptedExporter(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ExportResult export_payloads(std::span<const OtlpPayload> payloads) override { return call(false, payloads); }
  ExportResult quarantine_payloads(std::span<const OtlpPayload> payloads, QuarantineReason reason) override {
    // The thread quarantines only for exhausted attempts.
    EXPECT_EQ(reason, QuarantineReason::AttemptsExhausted);
    return call(true, payloads);
  }
  void finish_by(Clock::Instant deadline) override {
    std::lock_guard lock(script_->mutex);
    script_->finish_by.push_back(deadline);
  }
  void on_idle() override {
    if (script_->on_idle) script_->on_idle();
    std::lock_guard lock(script_->mutex);
    script_->idle_after.push_back(script_->calls.size());
  }

 private:
  ExportResult call(bool quarantine, std::span<const OtlpPayload> payloads) {
    // The payloads are copied before the script runs, so the record keeps owed_tables as they were
    // at the time of the call.
    std::vector<OtlpPayload> copy(payloads.begin(), payloads.end());
    ExportResult result = quarantine ? script_->on_quarantine(copy) : script_->on_export(copy);
    {
      std::lock_guard lock(script_->mutex);
      // Stamped with the fake time after the script answered.
      script_->calls.push_back({quarantine, std::move(copy), script_->clock->now()});
    }
    // Wakes Script::wait, which checks its predicate against the new call list.
    script_->cv.notify_all();
    return result;
  }
  std::shared_ptr<Script> script_;
};

// Waits (real time) for the export thread to finish applying what it got.
bool eventually(const std::function<bool()>& ready) {
  // Polls every real millisecond for up to 10 s. A call is recorded before the thread applies its
  // outcomes, so counters are checked this way.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

ExportResult all(size_t n, PayloadOutcome outcome) { return std::vector<PayloadOutcome>(n, outcome); }
ExportResult failure(std::string message) { return std::unexpected(ExportError{std::move(message)}); }

OtlpPayload payload(std::string body) {
  OtlpPayload p;
  p.body.assign(body.begin(), body.end());
  return p;
}

int64_t ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Only lines that end in a line feed are kept: "a\nb" gives {"a"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class ExportThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    shared_ = std::make_shared<Shared>(1 << 20, 1000, 1 << 20, clock_);
    script_ = std::make_shared<Script>();
    script_->clock = clock_.get();
    // By default every exported payload is committed.
    script_->on_export = [](const auto& p) { return all(p.size(), PayloadOutcome::Committed{}); };
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Stopping first lets the thread write everything before the capture ends, even in tests that
    // never read it.
    stop_and_join();
    if (!stderr_taken_) ::testing::internal::GetCapturedStderr();
  }

  void start() {
    // The same delays settings_ already holds. With its 10 s flush interval and 300 s window, they
    // give the traces checked below.
    settings_.retry_initial_delay = 200ms;
    settings_.retry_max_delay = 30s;
    thread_ = std::thread(run_export_thread, std::make_unique<ScriptedExporter>(script_), settings_, shared_,
                          export_stop_, receiver_stop_, CompletionChannel::Sender(done_));
  }
  void stop_and_join() {
    // Works even after a test has joined the thread itself, because the join is then skipped.
    shared_->signal_export_stop(*export_stop_);
    if (thread_.joinable()) thread_.join();
  }
  std::string stderr_text() {
    // Stopping first puts all of the thread's warnings in the text.
    stop_and_join();
    stderr_taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

  // Flush interval 10 s, retry delays from 200 ms to 30 s, retry window 300 s, and the default 5 s
  // shutdown timeout.
  ExportSettings settings_{10s, 200ms, 30s, 300s};
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<std::atomic<bool>> export_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> receiver_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CompletionChannel> done_ = std::make_shared<CompletionChannel>();
  std::thread thread_;
  bool stderr_taken_ = false;
};

TEST_F(ExportThreadTest, OnePayloadIsExportedOnceTheFlushIntervalPassed) {
  start();
  const Clock::Instant queued_at = clock_->now();
  ASSERT_EQ(shared_->enqueue(payload("abc")), EnqueueResult::Accepted);
  ASSERT_TRUE(script_->wait([](const auto& calls) { return calls.size() == 1; }));
  const std::vector<Call> calls = script_->snapshot();
  // Exactly 10 s, because the thread's timed flush wait moves the fake clock straight to the flush
  // interval.
  EXPECT_EQ(calls[0].at - queued_at, 10s);
  EXPECT_EQ(calls[0].payloads[0].body_text(), "abc");
  EXPECT_TRUE(eventually([&] { return shared_->pending() == PendingCounts{}; }));
  EXPECT_EQ(stderr_text(), "");
  EXPECT_EQ(done_->wait_for(0s), CompletionChannel::WaitResult::Signalled);
}

TEST_F(ExportThreadTest, FailingBatchRetriesWithDoublingDelaysThenIsQuarantined) {
  script_->on_export = [](const auto&) { return failure("boom"); };
  start();
  shared_->enqueue(payload("hello"));
  ASSERT_TRUE(script_->wait([](const auto& calls) { return !calls.empty() && calls.back().quarantine; }));
  const std::vector<Call> calls = script_->snapshot();

  // The documented sequence: 200 ms doubling, capped at 30 s, until a failure
  // comes 300 s or more after the first.
  std::vector<int64_t> expected_gaps;
  // Gaps of 200, 400, … 25600 ms add up to 51 s, and nine 30 s gaps bring the total to 321 s. That
  // makes 17 retries and 18 export calls, followed by the quarantine.
  int64_t delay = 200, elapsed = 0;
  while (elapsed < 300000) {
    expected_gaps.push_back(delay);
    elapsed += delay;
    delay = std::min<int64_t>(delay * 2, 30000);
  }
  std::vector<int64_t> gaps;
  // The last call, the quarantine, is left out of the gaps.
  for (size_t i = 1; i + 1 < calls.size(); ++i) gaps.push_back(ms(calls[i].at - calls[i - 1].at));
  EXPECT_EQ(gaps, expected_gaps);
  // The quarantine comes at the same instant as the last failed export, with no wait.
  EXPECT_EQ(calls.back().at, calls[calls.size() - 2].at);  // quarantined at once
  EXPECT_EQ(calls.back().payloads[0].body_text(), "hello");

  ASSERT_TRUE(eventually([&] { return shared_->counters().quarantined_payloads == 1; }));
  EXPECT_EQ(shared_->counters().quarantined_bytes, 5u);
  EXPECT_EQ(shared_->pending(), PendingCounts{});

  // After the quarantine the delay starts again at 200 ms.
  script_->on_export = [](const auto&) { return failure("again"); };
  shared_->enqueue(payload("next"));
  // Two more calls: the failing export of "next" and its first retry.
  ASSERT_TRUE(script_->wait([&](const auto& c) { return c.size() >= calls.size() + 2; }));
  const std::vector<std::string> lines = lines_of(stderr_text());
  ASSERT_GE(lines.size(), expected_gaps.size() + 1);
  EXPECT_EQ(lines[0], "warning: OTLP batch export failure; retrying 1 payload(s) (5 bytes) in 200ms: boom");
  EXPECT_EQ(lines[1], "warning: OTLP batch export failure; retrying 1 payload(s) (5 bytes) in 400ms: boom");
  EXPECT_EQ(lines[8], "warning: OTLP batch export failure; retrying 1 payload(s) (5 bytes) in 30000ms: boom");
  EXPECT_EQ(lines[expected_gaps.size()], "warning: OTLP batch export failure; retrying 1 payload(s) (4 bytes) in 200ms: again");
}

TEST_F(ExportThreadTest, ExporterIsIdleOnlyOnceItsBatchIsLetGo) {
  // The pool of spare bodies starts empty; the batch's one body is in it
  // only once the batch is let go.
  size_t spare_capacity_at_idle = 0;
  // Taking a spare body at idle time shows whether the batch's body had already been recycled.
  script_->on_idle = [&] { spare_capacity_at_idle = shared_->take_spare_body().capacity(); };
  start();
  shared_->enqueue(payload("abc"));
  ASSERT_TRUE(eventually([&] { return !script_->idles().empty(); }));
  // One idle, after the one call.
  EXPECT_EQ(script_->idles(), std::vector<size_t>{1});
  EXPECT_GE(spare_capacity_at_idle, 3u);
}

TEST_F(ExportThreadTest, ExporterIsNotIdleWhileAFlushWaitsOrARetryIsHeld) {
  // Replaces SetUp's Shared with one whose third argument is 1 KiB, which the 2 KiB body queued
  // below exceeds.
  shared_ = std::make_shared<Shared>(1 << 20, 1000, 1 << 10, clock_);
  auto count = std::make_shared<size_t>(0);
  script_->on_export = [this, count](const auto& p) {
    const size_t call = (*count)++;
    if (call == 0) return failure("boom");
    // Over the flush threshold: the export thread takes it at once.
    if (call == 1) {
      EXPECT_EQ(shared_->enqueue(payload(std::string(2 << 10, 'x'))), EnqueueResult::Accepted);
    }
    return all(p.size(), PayloadOutcome::Committed{});
  };
  start();
  shared_->enqueue(payload("abc"));
  ASSERT_TRUE(eventually([&] { return !script_->idles().empty(); }));
  EXPECT_EQ(script_->snapshot().size(), 3u);
  // Trace: the first call fails and its retry is held. The second call resends it and queues the
  // large body, so a flush is waiting. The third sends that body, and only then is nothing held or
  // waiting, so idle comes after 3 calls.
  EXPECT_EQ(script_->idles(), std::vector<size_t>{3});
}

// Partial results that leave `owed(call)` tables.
void owe(Script& script, std::function<size_t(size_t)> owed) {
  // Counts export calls. `owed` maps the call number to how many tables (t00, t01, …) each payload
  // still owes, and zero means everything is committed.
  auto calls = std::make_shared<size_t>(0);
  script.on_export = [calls, owed](const auto& p) {
    const size_t n = owed((*calls)++);
    if (n == 0) return all(p.size(), PayloadOutcome::Committed{});
    std::vector<std::string> tables;
    for (size_t i = 0; i < n; ++i) tables.push_back(fmt::format("t{:02}", i));
    return all(p.size(), PayloadOutcome::Retry{tables});
  };
}

TEST_F(ExportThreadTest, ShrinkingWorkRestartsTheWindowAndIsNeverQuarantined) {
  // 20 partial results over more than 300 s, one table fewer each time.
  owe(*script_, [](size_t call) { return call < 20 ? 20 - call : 0; });
  start();
  shared_->enqueue(payload("p"));
  // Calls 0 to 19 owe 20 down to 1 tables and call 20 commits, making 21 calls. Each drop in work
  // restarts the window, while the delay still doubles to 30 s, so the calls span 411 s.
  ASSERT_TRUE(script_->wait([](const auto& calls) { return calls.size() == 21; }));
  const std::vector<Call> calls = script_->snapshot();
  EXPECT_GT(calls.back().at - calls.front().at, 300s);
  for (const Call& c : calls) EXPECT_FALSE(c.quarantine);
  // Each retry carries exactly the tables the last result left owed.
  EXPECT_EQ(calls[1].payloads[0].owed_tables.size(), 20u);
  EXPECT_EQ(calls[20].payloads[0].owed_tables, std::vector<std::string>{"t00"});
  EXPECT_TRUE(eventually([&] { return shared_->pending() == PendingCounts{}; }));
  EXPECT_THAT(stderr_text(),
              HasSubstr("warning: OTLP payload export incomplete; retrying 1 payload(s) (1 bytes) in 200ms: tables still owed\n"));
}

TEST_F(ExportThreadTest, UnchangedWorkIsQuarantinedAtTheWindowsEnd) {
  // Every result owes two tables, so the work stays at 3 and the window opened by the first result
  // never restarts.
  owe(*script_, [](size_t) { return 2; });
  start();
  shared_->enqueue(payload("p"));
  ASSERT_TRUE(script_->wait([](const auto& calls) { return !calls.empty() && calls.back().quarantine; }));
  const std::vector<Call> calls = script_->snapshot();
  const Clock::Instant window_start = calls.front().at;
  const Call& last_export = calls[calls.size() - 2];
  // The last export is the first at or past 300 s, and the one before it was still inside the
  // window.
  EXPECT_GE(last_export.at - window_start, 300s);
  EXPECT_LT(calls[calls.size() - 3].at - window_start, 300s);
  // The quarantine gets the payload as last owed.
  EXPECT_EQ(calls.back().payloads[0].owed_tables, (std::vector<std::string>{"t00", "t01"}));
  EXPECT_TRUE(eventually([&] { return shared_->counters().quarantined_payloads == 1; }));
}

TEST_F(ExportThreadTest, RetriedPayloadsGoBeforeAnythingQueuedMeanwhile) {
  auto calls = std::make_shared<int>(0);
  script_->on_export = [this, calls](const auto& p) {
    // "second" is queued while the first call is in flight, and that call fails.
    if ((*calls)++ == 0) {
      shared_->enqueue(payload("second"));
      return failure("once");
    }
    return all(p.size(), PayloadOutcome::Committed{});
  };
  start();
  shared_->enqueue(payload("first"));
  ASSERT_TRUE(script_->wait([](const auto& c) { return c.size() == 3; }));
  const std::vector<Call> c = script_->snapshot();
  ASSERT_EQ(c[1].payloads.size(), 1u);
  EXPECT_EQ(c[1].payloads[0].body_text(), "first");
  // The held retry is taken 200 ms later without waiting for a flush, and it does not include
  // "second".
  EXPECT_EQ(c[1].at - c[0].at, 200ms);
  ASSERT_EQ(c[2].payloads.size(), 1u);
  EXPECT_EQ(c[2].payloads[0].body_text(), "second");
}

TEST_F(ExportThreadTest, OutcomeCountMismatchIsAFailedCall) {
  auto calls = std::make_shared<int>(0);
  script_->on_export = [calls](const auto& p) {
    // Answers with one outcome for two payloads, on the first call only.
    if ((*calls)++ == 0) return all(1, PayloadOutcome::Committed{});
    return all(p.size(), PayloadOutcome::Committed{});
  };
  // Both queued before the thread starts, so that its first call holds both.
  shared_->enqueue(payload("a"));
  shared_->enqueue(payload("b"));
  start();
  ASSERT_TRUE(script_->wait([](const auto& c) { return c.size() == 2; }));
  EXPECT_EQ(script_->snapshot()[1].payloads.size(), 2u);
  // The mismatch is reported as a failed call, and both 1-byte payloads are retried together.
  EXPECT_EQ(stderr_text(),
            "warning: OTLP batch export failure; retrying 2 payload(s) (2 bytes) in 200ms: exporter returned 1 "
            "outcome(s) for 2 payload(s)\n");
}

TEST_F(ExportThreadTest, FailedQuarantineAbandonsTheExport) {
  auto calls = std::make_shared<int>(0);
  script_->on_export = [this, calls](const auto&) {
    // "late" (4 bytes) is queued during the first call, so it is never part of the failing batch.
    if ((*calls)++ == 0) shared_->enqueue(payload("late"));
    return failure("denied");
  };
  script_->on_quarantine = [](const auto&) { return failure("no quarantine"); };
  start();
  shared_->enqueue(payload("hello"));
  EXPECT_EQ(done_->wait_for(10s), CompletionChannel::WaitResult::Signalled);
  thread_.join();
  EXPECT_TRUE(export_stop_->load());
  EXPECT_TRUE(receiver_stop_->load());
  EXPECT_FALSE(shared_->accepting.load());
  // Intake stays closed after the export is abandoned.
  EXPECT_EQ(shared_->enqueue(payload("x")), EnqueueResult::Unavailable);
  // The batch and the payload queued behind it are lost.
  EXPECT_EQ(shared_->counters().dropped_payloads, 2u);
  // "hello" and "late" make 5 + 4 bytes dropped, though the message below names only the 5-byte
  // batch.
  EXPECT_EQ(shared_->counters().dropped_bytes, 9u);
  EXPECT_EQ(shared_->pending(), PendingCounts{});
  const std::vector<std::string> lines = lines_of(stderr_text());
  ASSERT_FALSE(lines.empty());
  // 321 s is the sum of the 17 retry delays traced in the test above, and the message names both
  // the export error and the quarantine error.
  EXPECT_EQ(lines.back(),
            "error: OTLP export has failed for 321s and is being abandoned; the sink is stopping so its supervisor can "
            "restart it with working credentials. 1 buffered payload(s) (5 bytes) are lost. Last error: denied; "
            "quarantine failed: no quarantine");
}

TEST_F(ExportThreadTest, QuarantineLeavingPayloadsUnresolvedAbandons) {
  script_->on_export = [](const auto&) { return failure("denied"); };
  // The quarantine answers Retry, leaving every payload unresolved.
  script_->on_quarantine = [](const auto& p) { return all(p.size(), PayloadOutcome::Retry{{"otel_quarantine"}}); };
  start();
  shared_->enqueue(payload("hello"));
  EXPECT_EQ(done_->wait_for(10s), CompletionChannel::WaitResult::Signalled);
  EXPECT_THAT(stderr_text(), HasSubstr("1 buffered payload(s) (5 bytes) are lost. Last error: quarantine attempt left "
                                       "payloads unresolved\n"));
  EXPECT_EQ(shared_->counters().dropped_payloads, 1u);
}

TEST_F(ExportThreadTest, AnExporterThatThrowsAbandonsTheExportAtOnce) {
  // Thrown from the first export call, so the catch abandons with no retry window open and reports
  // 0 s.
  script_->on_export = [](const auto&) -> ExportResult { throw std::bad_alloc(); };
  start();
  shared_->enqueue(payload("hello"));
  EXPECT_EQ(done_->wait_for(10s), CompletionChannel::WaitResult::Signalled);
  thread_.join();
  EXPECT_TRUE(export_stop_->load());
  EXPECT_TRUE(receiver_stop_->load());
  EXPECT_EQ(shared_->enqueue(payload("x")), EnqueueResult::Unavailable);
  EXPECT_EQ(shared_->counters().dropped_payloads, 1u);
  EXPECT_EQ(shared_->pending(), PendingCounts{});
  EXPECT_EQ(stderr_text(),
            "error: OTLP export has failed for 0s and is being abandoned; the sink is stopping so its supervisor can "
            "restart it with working credentials. 1 buffered payload(s) (5 bytes) are lost. Last error: the export "
            "thread failed: std::bad_alloc\n");
}

TEST_F(ExportThreadTest, StopFlushesWhatIsQueuedAtOnce) {
  // Timed waits now block and the clock does not move, so the two small payloads can only be
  // exported by the stop.
  clock_->instant_waits = false;
  start();
  shared_->enqueue(payload("a"));
  shared_->enqueue(payload("b"));
  const Clock::Instant before = clock_->now();
  stop_and_join();
  const std::vector<Call> calls = script_->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].payloads.size(), 2u);
  // The clock was not carried to any timed deadline before the export.
  EXPECT_LT(calls[0].at - before, 1h);
  EXPECT_EQ(done_->wait_for(0s), CompletionChannel::WaitResult::Signalled);
  EXPECT_EQ(shared_->pending(), PendingCounts{});
}

TEST_F(ExportThreadTest, StopDuringARetryWaitExportsOnceMoreAndDrops) {
  script_->on_export = [](const auto&) { return failure("boom"); };
  // Stop arrives 1 s into the first 30 s wait.
  std::optional<Clock::Instant> long_wait_start, stopped_at;
  // Fires on sleeps during the wait that follows the 25600 ms gap, which is the first 30 s wait.
  // It signals the stop once 1 s of that wait has passed in 50 ms slices.
  clock_->on_sleep = [&](Clock::Instant now) {
    if (stopped_at) return;
    const std::vector<Call> calls = script_->snapshot();
    if (calls.size() < 2 || calls.back().at - calls[calls.size() - 2].at != 25600ms) return;
    if (!long_wait_start) long_wait_start = calls.back().at;
    if (now - *long_wait_start >= 1s) {
      stopped_at = now;
      shared_->signal_export_stop(*export_stop_);
    }
  };
  start();
  shared_->enqueue(payload("hello"));
  ASSERT_EQ(done_->wait_for(10s), CompletionChannel::WaitResult::Signalled);
  thread_.join();
  ASSERT_TRUE(stopped_at.has_value());
  const std::vector<Call> calls = script_->snapshot();
  // wait_for_retry notices the stop within one 50 ms slice, and the final export follows at once.
  EXPECT_LE(calls.back().at - *stopped_at, 50ms);
  // A failed call during stop is dropped, never quarantined.
  EXPECT_FALSE(calls.back().quarantine);
  const std::vector<std::string> lines = lines_of(stderr_text());
  EXPECT_EQ(lines.back(),
            "warning: final OTLP flush failed; dropping 1 in-flight payload(s) (5 bytes) and 0 queued payload(s) (0 "
            "bytes): boom");
  EXPECT_EQ(shared_->counters().dropped_payloads, 1u);
}

TEST_F(ExportThreadTest, StopRetriesOwedTablesWhileTheShutdownTimeoutLasts) {
  clock_->instant_waits = false;
  // The first three results owe t00, and the fourth commits.
  owe(*script_, [](size_t call) { return call < 3 ? 1 : 0; });
  start();
  shared_->enqueue(payload("abc"));
  // The clock does not move until the thread sleeps, so this is also the time of the stop.
  const Clock::Instant stopped_at = clock_->now();
  stop_and_join();
  const std::vector<Call> calls = script_->snapshot();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].at - calls[0].at, 1400ms);  // 200, 400 and 800 ms apart
  // The last retry still carries the one table the previous result left owed.
  EXPECT_EQ(calls[3].payloads[0].owed_tables, std::vector<std::string>{"t00"});
  // The exporter's own waits end a fifth of the timeout before the owner's.
  EXPECT_EQ(script_->deadline(), stopped_at + 4s);
  // Nothing was dropped or quarantined, because the payload was committed before the deadline.
  EXPECT_EQ(shared_->counters(), DeliveryCounters{});
  EXPECT_EQ(shared_->pending(), PendingCounts{});
  EXPECT_EQ(lines_of(stderr_text()),
            (std::vector<std::string>{
                "warning: final OTLP flush incomplete; retrying 1 payload(s) (3 bytes) in 200ms: tables still owed: t00",
                "warning: final OTLP flush incomplete; retrying 1 payload(s) (3 bytes) in 400ms: tables still owed: t00",
                "warning: final OTLP flush incomplete; retrying 1 payload(s) (3 bytes) in 800ms: tables still owed: t00",
            }));
}

TEST_F(ExportThreadTest, StopDropsWhatIsStillOwedAtTheDeadlineNamingTheTables) {
  clock_->instant_waits = false;
  owe(*script_, [](size_t) { return 2; });
  start();
  shared_->enqueue(payload("abc"));
  const Clock::Instant stopped_at = clock_->now();
  stop_and_join();
  const std::vector<Call> calls = script_->snapshot();
  ASSERT_EQ(calls.size(), 6u);  // at 0, 0.2, 0.6, 1.4, 3 and 4 s
  // The last attempt comes exactly at the deadline, 3 s plus the 1 s remaining, after which no
  // room is left.
  EXPECT_EQ(calls.back().at, stopped_at + 4s);
  EXPECT_EQ(shared_->counters().dropped_payloads, 1u);
  const std::vector<std::string> lines = lines_of(stderr_text());
  ASSERT_EQ(lines.size(), 6u);
  // The doubled 3.2 s delay was cut to the 1000 ms left before the deadline.
  EXPECT_EQ(lines[4],
            "warning: final OTLP flush incomplete; retrying 1 payload(s) (3 bytes) in 1000ms: tables still owed: t00, "
            "t01");
  EXPECT_EQ(lines[5],
            "warning: final OTLP flush failed; dropping 1 in-flight payload(s) (3 bytes) and 0 queued payload(s) (0 "
            "bytes): shutdown started with unresolved payload outcome; tables still owed: t00, t01");
}

TEST_F(ExportThreadTest, StopWithNothingQueuedEndsAtOnce) {
  start();
  stop_and_join();
  // With nothing queued, the stop ends the thread without calling the exporter.
  EXPECT_TRUE(script_->snapshot().empty());
  EXPECT_EQ(done_->wait_for(0s), CompletionChannel::WaitResult::Signalled);
}

TEST(ApplyOutcomesTest, RetryReplacesOwedTablesOnly) {
  // No clock is passed here; this test never waits on time.
  Shared shared(1000, 10, 1000);
  shared.enqueue(payload("one"));
  shared.enqueue(payload("two!"));
  shared.enqueue(payload("three"));
  // The stop is already set, so wait_for_flush hands over the whole buffer at once.
  std::atomic<bool> stop{true};
  std::vector<OtlpPayload> batch = *shared.wait_for_flush(stop, 1h);
  // Fields set on the middle payload, to check that a Retry keeps them in its copy.
  batch[1].owed_tables = {"otel_spans", "otel_logs"};
  batch[1].content_encoding = "gzip";
  batch[1].encoding = OtlpEncoding::Protobuf;
  batch[1].signal = OtlpSignal::Logs;
  auto owed = apply_payload_outcomes(
      shared, batch,
      {PayloadOutcome::Committed{}, PayloadOutcome::Retry{{"otel_logs"}}, PayloadOutcome::Quarantined{QuarantineReason::DecodeFailed}});
  ASSERT_TRUE(owed.has_value());
  ASSERT_EQ(owed->size(), 1u);
  OtlpPayload expected = batch[1];
  expected.owed_tables = {"otel_logs"};
  EXPECT_EQ((*owed)[0], expected);
  // Only "two!" (4 bytes) stays pending: "one" is committed and "three" quarantined.
  EXPECT_EQ(shared.pending(), (PendingCounts{1, 4, 0, 0}));
  EXPECT_EQ(shared.counters().quarantined_bytes, 5u);

  // A mismatch applies nothing, so the pending counts stay the same.
  auto mismatch = apply_payload_outcomes(shared, batch, {PayloadOutcome::Committed{}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message, "exporter returned 1 outcome(s) for 3 payload(s)");
  EXPECT_EQ(shared.pending(), (PendingCounts{1, 4, 0, 0}));
}

TEST(WorkTest, OutstandingWorkCountsOwedTables) {
  std::vector<OtlpPayload> payloads(3);
  payloads[1].owed_tables = {"a", "b"};
  // 1 + (1 + 2) + 1.
  EXPECT_EQ(outstanding_work(payloads), 5u);
}

}  // namespace
}  // namespace sink
