#include "src/sink/sink.h"

#include <malloc.h>

#include "sink/export_thread.h"

namespace velun {
namespace {

// The process keeps freed heap for reuse rather than giving it back (see
// keep_freed_heap_for_reuse), which suits a steady stream of payloads; once
// this much has passed since the sink was last idle, a sidecar that lives
// for days returns what the burst left free.
constexpr uint64_t kTrimAfterBodyBytes = uint64_t{16} << 20;

sink::ExportResult to_export_result(base::Result<std::vector<sink::PayloadOutcome>> outcomes) {
  if (!outcomes) return std::unexpected(sink::ExportError::from_error(outcomes.error()));
  return std::move(*outcomes);
}

}  // namespace

base::Result<std::unique_ptr<IcebergBatchExporter>> IcebergBatchExporter::create(
    std::string endpoint, std::string region, client::MemoryCredentials credentials, std::string cortex, AgentId agent,
    std::string session_attribute_key) {
  // The endpoint, region and credentials live on inside the catalog only.
  std::unique_ptr<iceberg::Catalog> catalog = VELUN_TRY(build_catalog(endpoint, region, credentials, cortex));
  return std::unique_ptr<IcebergBatchExporter>(new IcebergBatchExporter(
      std::move(catalog), std::move(cortex), std::move(agent), std::move(session_attribute_key)));
}

sink::ExportResult IcebergBatchExporter::export_payloads(std::span<const sink::OtlpPayload> payloads) {
  bytes_since_idle_ += sink::byte_size(payloads);
  return to_export_result(
      ingest_payloads_for_agent(*catalog_, tables_, agent_, session_attribute_key_, cortex_, payloads, commit_retry_));
}

sink::ExportResult IcebergBatchExporter::quarantine_payloads(std::span<const sink::OtlpPayload> payloads,
                                                            sink::QuarantineReason reason) {
  bytes_since_idle_ += sink::byte_size(payloads);
  return to_export_result(quarantine_payloads_for_agent(*catalog_, tables_, agent_, payloads, reason, commit_retry_));
}

void IcebergBatchExporter::on_idle() {
  // The sink's threads share one heap (see share_one_heap_for_trimming), so
  // this returns every free page the burst left, the heap's top included.
  if (bytes_since_idle_ >= kTrimAfterBodyBytes) malloc_trim(0);
  bytes_since_idle_ = 0;
}

}  // namespace velun
