/*
 * Starts and stops an OTLP sink. start checks the endpoint file path, binds a loopback listener,
 * spawns an export thread and a receiver thread that share one Shared state, and then publishes
 * the listener's http URL to the endpoint file. The sink is returned only when every step
 * succeeds. If a step fails after a thread has started, the started threads are stopped and joined
 * within the shutdown timeout before the error is returned. The destructor withdraws the endpoint,
 * stops the receiver and then the exporter, and writes a delivery summary to stderr.
 */
#include "sink/sink.h"

#include <fmt/format.h>

#include "base/console.h"
#include "sink/endpoint_file.h"
#include "sink/receiver.h"

namespace sink {
namespace {

// Truncates toward zero, so 1999 µs prints as 1 ms.
int64_t whole_ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

base::Result<std::unique_ptr<OtlpSink>> OtlpSink::start(OtlpSinkConfig config,
                                                        std::unique_ptr<BatchExporter> exporter) {
  const std::filesystem::path directory = VELUN_TRY(endpoint_directory(config.endpoint_file));
  VELUN_TRY(require_regular_endpoint_file(config.endpoint_file));
  VELUN_TRY(create_directory_path(directory));
  sweep_stale_endpoint_temporaries(directory);

  UniqueFd listener = VELUN_TRY(bind_loopback_listener());
  const std::string address = VELUN_TRY(local_address(listener.get()));

  std::unique_ptr<OtlpSink> sink(new OtlpSink());
  sink->endpoint_ = "http://" + address;
  sink->endpoint_file_ = config.endpoint_file;
  sink->shutdown_timeout_ = config.shutdown_timeout;
  sink->receiver_stop_ = std::make_shared<std::atomic<bool>>(false);
  sink->export_stop_ = std::make_shared<std::atomic<bool>>(false);
  sink->shared_ = std::make_shared<Shared>(config);
  sink->export_done_ = std::make_shared<CompletionChannel>();

  auto export_thread = ThreadHandle::spawn(
      "velun-otlp-export", [exporter = std::move(exporter), settings = ExportSettings::from(config),
                            shared = sink->shared_, export_stop = sink->export_stop_,
                            receiver_stop = sink->receiver_stop_,
                            done = CompletionChannel::Sender(sink->export_done_)]() mutable {
        run_export_thread(std::move(exporter), settings, std::move(shared), std::move(export_stop),
                          std::move(receiver_stop), std::move(done));
        return true;
      });
  // When the export thread fails to spawn, no thread is running yet, so the error is returned
  // directly.
  if (!export_thread) return std::unexpected(std::move(export_thread).error());

  auto receiver_thread = ThreadHandle::spawn(
      "velun-otlp-sink", [listener = std::move(listener), shared = sink->shared_,
                          stop = sink->receiver_stop_]() mutable {
        return serve(std::move(listener), std::move(shared), std::move(stop)).has_value();
      });
  if (!receiver_thread) {
    // The exporter is stopped through Shared rather than by storing export_stop_ directly, and it
    // is joined under the same timeout the destructor uses.
    sink->shared_->signal_export_stop(*sink->export_stop_);
    join_thread_with_timeout(*export_thread, config.shutdown_timeout);
    return std::unexpected(std::move(receiver_thread).error());
  }

  auto published = publish_endpoint(sink->endpoint_file_, sink->endpoint_);
  if (!published) {
    // Unwinds in reverse order of start: the receiver is stopped and joined first, then the
    // exporter.
    sink->receiver_stop_->store(true, std::memory_order_release);
    join_thread_with_timeout(*receiver_thread, config.shutdown_timeout);
    sink->shared_->signal_export_stop(*sink->export_stop_);
    join_thread_with_timeout(*export_thread, config.shutdown_timeout);
    return std::unexpected(std::move(published).error());
  }
  // The handles move in only here. A sink dropped on an earlier failure therefore has no threads
  // and takes the destructor's early return, skipping the withdrawal and the summary.
  sink->published_endpoint_ = *published;
  sink->receiver_thread_ = std::move(*receiver_thread);
  sink->export_thread_ = std::move(*export_thread);
  return sink;
}

void OtlpSink::join_export_thread() {
  // join is true when the thread ended normally. Otherwise the payloads still pending are recorded
  // as a shutdown failure and reported.
  if (export_thread_->join()) return;
  const PendingCounts c = shared_->record_shutdown_failure();
  base::write_stderr_line(fmt::format(
      "warning: OTLP exporter thread panicked; dropping {} in-flight payload(s) ({} bytes) and {} queued payload(s) "
      "({} bytes)",
      c.in_flight_payloads, c.in_flight_bytes, c.queued_payloads, c.queued_bytes));
}

OtlpSink::~OtlpSink() {
  if (!receiver_thread_ && !export_thread_) return;
  withdraw_endpoint(endpoint_file_, endpoint_, published_endpoint_);
  receiver_stop_->store(true, std::memory_order_release);

  if (receiver_thread_) {
    // nullopt means the join timed out. false means the thread ended abnormally.
    const std::optional<bool> ended = join_thread_with_timeout(*receiver_thread_, shutdown_timeout_);
    if (!ended) {
      base::write_stderr_line(
          fmt::format("warning: OTLP receiver did not stop within {}ms; detaching", whole_ms(shutdown_timeout_)));
      receiver_thread_->detach();
    } else if (!*ended) {
      base::write_stderr_line("warning: OTLP receiver thread panicked during shutdown");
    }
  }

  shared_->signal_export_stop(*export_stop_);
  if (export_thread_) {
    const CompletionChannel::WaitResult waited = export_done_->wait_for(shutdown_timeout_);
    // The join goes ahead unless the completion wait timed out and the thread has still not
    // finished. In that case the pending payloads are counted as unconfirmed and the thread is
    // detached.
    if (waited != CompletionChannel::WaitResult::TimedOut || export_thread_->finished()) {
      join_export_thread();
    } else {
      const auto [payloads, bytes] = shared_->record_unconfirmed_at_shutdown_deadline();
      base::write_stderr_line(
          fmt::format("warning: OTLP exporter did not stop within {}ms; detaching with {} payload(s) ({} bytes) "
                      "unconfirmed",
                      whole_ms(shutdown_timeout_), payloads, bytes));
      export_thread_->detach();
    }
  }

  const DeliveryCounters c = shared_->counters();
  // Refused payloads are left out, so refusals alone still produce an "info" summary.
  const bool lost = c.dropped_payloads != 0 || c.dropped_bytes != 0 || c.quarantined_payloads != 0 ||
                    c.quarantined_bytes != 0 || c.unconfirmed_at_shutdown_deadline_payloads != 0 ||
                    c.unconfirmed_at_shutdown_deadline_bytes != 0;
  base::write_stderr_line(fmt::format(
      "{}: OTLP sink delivery summary: dropped_payloads={} dropped_bytes={} "
      "unconfirmed_at_shutdown_deadline_payloads={} unconfirmed_at_shutdown_deadline_bytes={} "
      "quarantined_payloads={} quarantined_bytes={} refused_payloads={} refused_bytes={}",
      lost ? "warning" : "info", c.dropped_payloads, c.dropped_bytes, c.unconfirmed_at_shutdown_deadline_payloads,
      c.unconfirmed_at_shutdown_deadline_bytes, c.quarantined_payloads, c.quarantined_bytes, c.refused_payloads,
      c.refused_bytes));
}

}  // namespace sink
