#include "src/sink/sink.h"

namespace velun {
namespace {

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
  return to_export_result(
      ingest_payloads_for_agent(*catalog_, tables_, agent_, session_attribute_key_, cortex_, payloads));
}

sink::ExportResult IcebergBatchExporter::quarantine_payloads(std::span<const sink::OtlpPayload> payloads,
                                                            sink::QuarantineReason reason) {
  return to_export_result(quarantine_payloads_for_agent(*catalog_, tables_, agent_, payloads, reason));
}

}  // namespace velun
