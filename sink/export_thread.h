// The export thread: waits until a flush is due, takes the whole buffer as
// one batch, hands it to the exporter, releases what was stored or
// quarantined, and retries what is still owed with a doubling delay inside a
// retry window. When the window ends the batch is quarantined as
// "attempts_exhausted"; if even that fails the export is abandoned: intake
// closes, the buffer is dropped and the stop flags tell the owner to stop.
//
// Thread safety: the thread is the only caller of the exporter and the only
// waiter on the buffer's condition variable; it holds the buffer lock only in
// the buffer's own short steps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sink/buffer.h"
#include "sink/payload.h"
#include "sink/settings.h"
#include "sink/thread_annotations.h"

namespace sink {

struct ExportSettings {
  Duration flush_interval;
  Duration retry_initial_delay;
  Duration retry_max_delay;
  Duration retry_window;
  // How long the owner waits for the thread's end once it asked it to stop:
  // the final flush tries again, while that time lasts, what it still owes.
  Duration shutdown_timeout = std::chrono::seconds(5);

  static ExportSettings from(const OtlpSinkConfig& config) {
    return {config.flush_interval, config.retry_initial_delay, config.retry_max_delay, config.retry_window,
            config.shutdown_timeout};
  }
};

// A one-slot channel of unit: the export thread signals once just before it
// ends; a sender dropped without signalling closes it.
class CompletionChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<CompletionChannel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender();
    void send();

   private:
    std::shared_ptr<CompletionChannel> channel_;
  };

  enum class WaitResult { Signalled, Closed, TimedOut };
  WaitResult wait_for(std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ SINK_GUARDED_BY(mutex_) = false;
  bool closed_ SINK_GUARDED_BY(mutex_) = false;
};

// Sum over the payloads of 1 plus the tables each still owes, saturating.
uint64_t outstanding_work(std::span<const OtlpPayload> payloads);
// Sum of the body lengths, saturating.
uint64_t byte_size(std::span<const OtlpPayload> payloads);

// Applies one outcome per payload: committed and quarantined payloads leave
// the in-flight accounting; Retry payloads are copied with their new owed
// tables and returned (empty when none). A count mismatch applies nothing.
std::expected<std::vector<OtlpPayload>, ExportError> apply_payload_outcomes(Shared& shared,
                                                                           std::span<const OtlpPayload> batch,
                                                                           std::vector<PayloadOutcome> outcomes);

// Returns after `delay`, or within 50 ms of `export_stop` being set.
void wait_for_retry(Duration delay, const std::atomic<bool>& export_stop, Clock& clock);

// Gives up exporting: closes intake, stops the receiver, prints the error
// line, drops everything buffered and sets `export_stop`.
void abandon_export(Shared& shared, std::atomic<bool>& export_stop, std::atomic<bool>& receiver_stop,
                    std::optional<Clock::Instant> first_failure, std::span<const OtlpPayload> payloads,
                    std::string_view message);

// The thread body. Ends when `export_stop` is set and nothing is left, after
// a failed call during stop, when tables are still owed as the shutdown
// timeout runs out, or after abandoning; releases the exporter, then signals
// `done`.
void run_export_thread(std::unique_ptr<BatchExporter> exporter, ExportSettings settings,
                       std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> export_stop,
                       std::shared_ptr<std::atomic<bool>> receiver_stop, CompletionChannel::Sender done);

}  // namespace sink
