/*
 * Runs the single thread that carries buffered OTLP payloads to the exporter and decides, from
 * each answer, whether to release, retry, quarantine or give up. run_export_thread loops: it
 * recycles the last batch's bodies, takes either the held retry batch or the next flushed buffer
 * from Shared, calls export_payloads, and passes the per-payload outcomes to
 * apply_payload_outcomes, which releases committed and quarantined payloads from the accounting
 * and returns the rest. Outside shutdown, failed calls and unfinished payloads are retried with a
 * doubling delay until the retry window runs out; owed work that shrinks restarts the window. The
 * batch is then quarantined, and abandon_export ends everything if that fails. Once export_stop is
 * set, leftover work is retried only while another attempt fits before a deadline a fifth of the
 * shutdown timeout early, and the exporter is released before the completion channel is signalled.
 */
#include "sink/export_thread.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/console.h"

namespace sink {
namespace {

// The longest single sleep in wait_for_retry, so a stop set during a 30 s retry wait is noticed
// within 50 ms.
constexpr std::chrono::milliseconds kRetrySlice{50};

using Applied = std::expected<std::vector<OtlpPayload>, ExportError>;

// Turns one exporter answer into the payloads still owed. A failed call passes its error through
// and applies nothing; otherwise the outcomes are applied against the batch they answer.
Applied apply_result(Shared& shared, std::span<const OtlpPayload> batch, ExportResult result) {
  if (!result) return std::unexpected(std::move(result).error());
  return apply_payload_outcomes(shared, batch, std::move(*result));
}

// The text of the exception being handled.
std::string current_exception_text() {
  // Rethrowing the active exception lets its type be matched. This must run inside a catch
  // handler, because a bare throw with no exception in flight calls std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Truncates toward zero, so 1999 µs prints as 1 ms.
int64_t whole_ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The tables the payloads still owe, each once, in byte order; "every
// table" stands for those of a payload not yet attempted.
std::string owed_table_names(std::span<const OtlpPayload> payloads) {
  // The set removes duplicates and orders by byte comparison. Payloads owing {t01, t00} and one
  // owing nothing give "every table, t00, t01".
  std::set<std::string_view> tables;
  for (const OtlpPayload& p : payloads) {
    if (p.owed_tables.empty()) tables.insert("every table");
    tables.insert(p.owed_tables.begin(), p.owed_tables.end());
  }
  return fmt::format("{}", fmt::join(tables, ", "));
}

void warn_final_flush_failed(const PendingCounts& c, std::string_view reason) {
  base::write_stderr_line(fmt::format(
      "warning: final OTLP flush failed; dropping {} in-flight payload(s) ({} bytes) and {} queued payload(s) "
      "({} bytes): {}",
      c.in_flight_payloads, c.in_flight_bytes, c.queued_payloads, c.queued_bytes, reason));
}

}  // namespace

// A moved-from sender has no channel and closes nothing. The close also follows a send(), but
// wait_for checks Signalled first, so the close never hides a signal.
CompletionChannel::Sender::~Sender() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    channel_->closed_ = true;
  }
  channel_->cv_.notify_all();
}

// The flag is set under the lock before notifying, so a waiter checking its predicate cannot miss
// it. The sender must still hold its channel.
void CompletionChannel::Sender::send() {
  {
    std::lock_guard lock(channel_->mutex_);
    channel_->signalled_ = true;
  }
  channel_->cv_.notify_all();
}

CompletionChannel::WaitResult CompletionChannel::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and a signal or close that came before the wait began.
  // A zero timeout only reads the state.
  cv_.wait_for(lock, timeout, [&] { return signalled_ || closed_; });
  if (signalled_) return WaitResult::Signalled;
  return closed_ ? WaitResult::Closed : WaitResult::TimedOut;
}

// Each payload counts one for itself plus one per owed table, so progress on a single payload's
// tables also lowers the total. Payloads owing nothing, two tables and nothing count 1 + 3 + 1 =
// 5.
uint64_t outstanding_work(std::span<const OtlpPayload> payloads) {
  uint64_t work = 0;
  for (const OtlpPayload& p : payloads) work = saturating_add(work, saturating_add(1, p.owed_tables.size()));
  return work;
}

uint64_t byte_size(std::span<const OtlpPayload> payloads) {
  uint64_t bytes = 0;
  for (const OtlpPayload& p : payloads) bytes = saturating_add(bytes, p.body.size());
  return bytes;
}

std::expected<std::vector<OtlpPayload>, ExportError> apply_payload_outcomes(Shared& shared,
                                                                           std::span<const OtlpPayload> batch,
                                                                           std::vector<PayloadOutcome> outcomes) {
  // The mismatch is rejected before anything is released. The accounting stays as it was, and the
  // caller treats the whole batch as a failed call.
  if (outcomes.size() != batch.size()) {
    return std::unexpected(ExportError::outcome_count_mismatch(outcomes.size(), batch.size()));
  }
  uint64_t committed = 0, committed_bytes = 0, quarantined = 0, quarantined_bytes = 0;
  std::vector<OtlpPayload> owed;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (std::holds_alternative<PayloadOutcome::Committed>(outcomes[i].value)) {
      committed = saturating_add(committed, 1);
      committed_bytes = saturating_add(committed_bytes, batch[i].body.size());
    } else if (std::holds_alternative<PayloadOutcome::Quarantined>(outcomes[i].value)) {
      quarantined = saturating_add(quarantined, 1);
      quarantined_bytes = saturating_add(quarantined_bytes, batch[i].body.size());
    } else {
      // The retry copy keeps the body, the encodings and every other field; only owed_tables is
      // replaced, by what this outcome still lists.
      OtlpPayload copy = batch[i];
      copy.owed_tables = std::move(std::get<PayloadOutcome::Retry>(outcomes[i].value).owed_tables);
      owed.push_back(std::move(copy));
    }
  }
  // Released once, with the totals, after the loop.
  shared.release_committed(committed, committed_bytes);
  shared.release_quarantined(quarantined, quarantined_bytes);
  return owed;
}

void wait_for_retry(Duration delay, const std::atomic<bool>& export_stop, Clock& clock) {
  // The deadline is fixed up front so that the slices add up to exactly `delay`, and a zero or
  // negative delay returns at the first check. Example: 200 ms is four 50 ms sleeps, cut short
  // once the stop flag is seen.
  const Clock::Instant deadline = clock.now() + delay;
  for (;;) {
    if (export_stop.load(std::memory_order_acquire)) return;
    const Clock::Instant now = clock.now();
    if (now >= deadline) return;
    clock.sleep_for(std::min<Duration>(deadline - now, kRetrySlice));
  }
}

void abandon_export(Shared& shared, std::atomic<bool>& export_stop, std::atomic<bool>& receiver_stop,
                    std::optional<Clock::Instant> first_failure, std::span<const OtlpPayload> payloads,
                    std::string_view message) {
  // Counted only from the payloads passed in. The message reports the batch in hand, not what else
  // is queued and dropped with it.
  const uint64_t count = payloads.size();
  const uint64_t bytes = byte_size(payloads);
  // Intake is closed first, so no payload is accepted after the decision to give up; receiver_stop
  // then tells the receiver to stop as well.
  shared.accepting.store(false, std::memory_order_release);
  receiver_stop.store(true, std::memory_order_release);
  // Seconds since the retry window began, or 0 when no retry window was open, as with an exception
  // thrown on the first call.
  const int64_t seconds =
      first_failure ? std::chrono::duration_cast<std::chrono::seconds>(shared.clock()->now() - *first_failure).count()
                    : 0;
  base::write_stderr_line(fmt::format(
      "error: OTLP export has failed for {}s and is being abandoned; the sink is stopping so its supervisor can "
      "restart it with working credentials. {} buffered payload(s) ({} bytes) are lost. Last error: {}",
      seconds, count, bytes, message));
  shared.record_shutdown_failure();
  // Set last, after the error line and the drop, so the owner sees the stop only once everything
  // here has been done.
  export_stop.store(true, std::memory_order_release);
}

void run_export_thread(std::unique_ptr<BatchExporter> exporter, ExportSettings settings,
                       std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> export_stop,
                       std::shared_ptr<std::atomic<bool>> receiver_stop, CompletionChannel::Sender done) {
  // retry holds a batch to try again before any new work is taken. first_failure and
  // progress_measure hold when the retry window began and the owed work at that point. retry_delay
  // doubles until resolved() resets it.
  Clock& clock = *shared->clock();
  std::optional<std::vector<OtlpPayload>> retry;
  std::optional<Clock::Instant> first_failure;
  uint64_t progress_measure = 0;
  Duration retry_delay = settings.retry_initial_delay;

  const auto stopping = [&] { return export_stop->load(std::memory_order_acquire); };
  // The end the final flush works to: the owner stops waiting for the thread
  // a shutdown timeout after it asked it to stop, and a fifth of that is kept
  // for the attempt under way at the end and the exporter's release.
  std::optional<Clock::Instant> stop_deadline;
  // Computed once, at the first use after stop. With the default 5 s timeout and a stop asked at
  // T, the deadline is T + 4 s, and the exporter receives it through a single finish_by call at
  // that moment.
  const auto final_flush_deadline = [&] {
    if (!stop_deadline) {
      const Clock::Instant asked = shared->export_stop_signalled_at().value_or(clock.now());
      stop_deadline = asked + settings.shutdown_timeout - settings.shutdown_timeout / 5;
      exporter->finish_by(*stop_deadline);
    }
    return *stop_deadline;
  };
  // The retries of the final flush: what another writer's commits, or a
  // store that answered late, left owed is tried again while one more attempt
  // like the last still ends before the deadline.
  Duration stop_retry_delay = settings.retry_initial_delay;
  const auto retry_before_shutdown_deadline = [&](std::vector<OtlpPayload>& owed, Duration last_attempt) {
    const Clock::Instant now = clock.now();
    // The room is what is left after allowing for one more attempt as long as the last. Trace with
    // a 4 s deadline and instant attempts: retries start at 0.2, 0.6, 1.4 and 3 s, then the
    // doubled 3.2 s delay is cut to the 1 s left, and at 4 s no room remains.
    const Duration room = final_flush_deadline() - now - last_attempt;
    if (room <= Duration::zero()) return false;
    const Duration delay = std::min(stop_retry_delay, room);
    base::write_stderr_line(fmt::format(
        "warning: final OTLP flush incomplete; retrying {} payload(s) ({} bytes) in {}ms: tables still owed: {}",
        owed.size(), byte_size(owed), whole_ms(delay), owed_table_names(owed)));
    retry = std::move(owed);
    // Sleeps directly, because wait_for_retry would return at once with export_stop already set.
    clock.sleep_for(delay);
    stop_retry_delay = std::min(stop_retry_delay * 2, settings.retry_max_delay);
    return true;
  };
  // Called for every fully resolved batch and every successful quarantine, so the next failure
  // starts a fresh window at the initial delay.
  const auto resolved = [&] {
    first_failure.reset();
    retry_delay = settings.retry_initial_delay;
  };
  const auto retry_later = [&](std::vector<OtlpPayload> payloads) {
    retry = std::move(payloads);
    wait_for_retry(retry_delay, *export_stop, clock);
    // Doubling, capped at retry_max_delay: from 200 ms with a 30 s cap, the waits are 200, 400, …
    // 25600, then 30000 ms each time.
    retry_delay = std::min(retry_delay * 2, settings.retry_max_delay);
  };
  // Quarantines what the window gave up on; false when the export was
  // abandoned. A quarantine failure after a failed call names both errors.
  const auto quarantine = [&](std::span<const OtlpPayload> payloads, const ExportError* export_error) {
    Applied q = apply_result(*shared, payloads,
                             exporter->quarantine_payloads(payloads, QuarantineReason::AttemptsExhausted));
    if (!q) {
      const std::string message = export_error != nullptr
                                      ? fmt::format("{}; quarantine failed: {}", *export_error, q.error())
                                      : q.error().message;
      abandon_export(*shared, *export_stop, *receiver_stop, first_failure, payloads, message);
      return false;
    }
    // A quarantine that answers Retry is not tried again; the export is abandoned, naming the
    // payloads it left unresolved.
    if (!q->empty()) {
      abandon_export(*shared, *export_stop, *receiver_stop, first_failure, *q,
                     "quarantine attempt left payloads unresolved");
      return false;
    }
    resolved();
    return true;
  };

  std::vector<OtlpPayload> batch;
  try {
    for (;;) {
      // The last batch is done with: its payloads were resolved, copied into
      // the retry batch or dropped.
      const bool released = !batch.empty();
      // Recycling comes before on_idle, so the exporter goes idle with the bodies already back in
      // the spare pool.
      shared->recycle_bodies(batch);
      batch.clear();
      // A retry batch still holds its bodies; a waiting flush is taken at once.
      if (released && !retry && !shared->flush_waiting()) exporter->on_idle();
      // A held retry batch goes before anything queued meanwhile; the buffer is waited on only
      // when there is none.
      if (retry) {
        batch = std::move(*retry);
        retry.reset();
      } else {
        std::optional<std::vector<OtlpPayload>> taken = shared->wait_for_flush(*export_stop, settings.flush_interval);
        // No batch means the stop was set with nothing left to take, which is the normal end.
        if (!taken) break;
        batch = std::move(*taken);
      }

      // Fixing the deadline before the attempt means the exporter already has its finish_by for
      // this call.
      if (stopping()) final_flush_deadline();
      const Clock::Instant attempt_start = clock.now();
      Applied applied = apply_result(*shared, batch, exporter->export_payloads(batch));
      // The attempt's length is used in the shutdown room check as the estimate for the next
      // attempt.
      const Duration attempt = clock.now() - attempt_start;
      if (applied && applied->empty()) {
        resolved();
        continue;
      }
      if (!applied) {
        const ExportError& e = applied.error();
        // During stop a failed call is not retried: the in-flight and queued payloads are dropped
        // and counted.
        if (stopping()) {
          warn_final_flush_failed(shared->record_shutdown_failure(), e.message);
          break;
        }
        // The window starts at the first failure of a run, and a failed call never restarts it.
        if (!first_failure) {
          first_failure = clock.now();
          progress_measure = outstanding_work(batch);
        }
        // Example with a 300 s window: a failure at 291 s still retries, and the next one, at 321
        // s, goes to quarantine.
        if (clock.now() - *first_failure < settings.retry_window) {
          base::write_stderr_line(
              fmt::format("warning: OTLP batch export failure; retrying {} payload(s) ({} bytes) in {}ms: {}",
                          batch.size(), byte_size(batch), whole_ms(retry_delay), e));
          retry_later(std::move(batch));
          continue;
        }
        // False means the export was abandoned and export_stop is set, so the loop ends.
        if (!quarantine(batch, &e)) break;
        continue;
      }

      std::vector<OtlpPayload> owed = std::move(*applied);
      if (stopping()) {
        if (retry_before_shutdown_deadline(owed, attempt)) continue;
        // The payloads' other tables hold their rows: only these are lost.
        warn_final_flush_failed(shared->record_shutdown_failure(),
                                fmt::format("shutdown started with unresolved payload outcome; tables still owed: {}",
                                            owed_table_names(owed)));
        break;
      }
      const uint64_t work = outstanding_work(owed);
      // The window restarts whenever owed work shrinks, so a batch that keeps committing some
      // tables is never quarantined. Owing 20 tables and then 19 takes the work from 21 to 20 and
      // restarts the window.
      if (!first_failure || work < progress_measure) {
        first_failure = clock.now();
        progress_measure = work;
      }
      if (clock.now() - *first_failure < settings.retry_window) {
        base::write_stderr_line(fmt::format(
            "warning: OTLP payload export incomplete; retrying {} payload(s) ({} bytes) in {}ms: tables still owed",
            owed.size(), byte_size(owed), whole_ms(retry_delay)));
        retry_later(std::move(owed));
        continue;
      }
      // Work that is unchanged or has grown past the window is quarantined without an export
      // error, since no call failed.
      if (!quarantine(owed, nullptr)) break;
    }
  } catch (...) {
    // Whatever ends the loop (an allocation the exporter could not make) must
    // not leave intake answering 200 with nobody storing: the export is
    // abandoned at once, so that the owner stops and a supervisor restarts.
    abandon_export(*shared, *export_stop, *receiver_stop, first_failure, batch,
                   fmt::format("the export thread failed: {}", current_exception_text()));
  }
  // Released before signalling, so once the owner sees done the exporter is already gone.
  exporter.reset();
  done.send();
}

}  // namespace sink
