#include "src/sink/sink.h"

#include <malloc.h>

namespace velun {
namespace {

// The process keeps freed heap for reuse rather than giving it back (see
// keep_freed_heap_for_reuse), which suits payloads of the usual sizes; after
// a batch this large, a sidecar that lives for days returns what it freed.
constexpr size_t kTrimAfterBodyBytes = size_t{16} << 20;

// Runs `export_step` and then, after a batch of large bodies, gives the
// freed heap back to the system.
template <class Step>
sink::ExportResult returning_large_memory(std::span<const sink::OtlpPayload> payloads, Step export_step) {
  size_t bytes = 0;
  for (const sink::OtlpPayload& payload : payloads) bytes += payload.body.size();
  sink::ExportResult result = export_step();
  if (bytes >= kTrimAfterBodyBytes) malloc_trim(0);
  return result;
}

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
  return returning_large_memory(payloads, [&] {
    return to_export_result(
        ingest_payloads_for_agent(*catalog_, tables_, agent_, session_attribute_key_, cortex_, payloads));
  });
}

sink::ExportResult IcebergBatchExporter::quarantine_payloads(std::span<const sink::OtlpPayload> payloads,
                                                            sink::QuarantineReason reason) {
  return returning_large_memory(payloads, [&] {
    return to_export_result(quarantine_payloads_for_agent(*catalog_, tables_, agent_, payloads, reason));
  });
}

}  // namespace velun
