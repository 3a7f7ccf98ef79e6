// The sink's exporter: stores the payloads the sink hands it in one agent's
// tables through collector ingestion, and quarantines the ones whose retry
// window ended. It keeps its catalog connection and table cache for its whole
// life, so that a table loaded by one call is found by the next.
//
// Thread safety: none. The sink moves it onto its export thread and calls it
// only from there, one call at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/memory_client.h"
#include "iceberg/catalog.h"
#include "sink/payload.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"

namespace velun {

class IcebergBatchExporter final : public sink::BatchExporter {
 public:
  // Opens the catalog connection with `cortex` as warehouse; blocks until it
  // is open. Fails as build_catalog does ("build iceberg catalog: {}").
  static base::Result<std::unique_ptr<IcebergBatchExporter>> create(std::string endpoint, std::string region,
                                                                   client::MemoryCredentials credentials,
                                                                   std::string cortex, AgentId agent,
                                                                   std::string session_attribute_key);

  // Every row goes to the served agent, with the cortex as the tenant of
  // resources that name none. Per-payload trouble is in the outcomes; only a
  // failure of the whole step is an ExportError, its causes on one line.
  sink::ExportResult export_payloads(std::span<const sink::OtlpPayload> payloads) override;
  sink::ExportResult quarantine_payloads(std::span<const sink::OtlpPayload> payloads,
                                         sink::QuarantineReason reason) override;
  // Commit conflicts from here on are retried only until `deadline`.
  void finish_by(sink::Clock::Instant deadline) override { commit_retry_.deadline = deadline; }
  // After a burst of large bodies, gives the heap they left free back to the
  // system.
  void on_idle() override;

  const TableCache& tables() const { return tables_; }

 private:
  IcebergBatchExporter(std::unique_ptr<iceberg::Catalog> catalog, std::string cortex, AgentId agent,
                       std::string session_attribute_key)
      : catalog_(std::move(catalog)),
        cortex_(std::move(cortex)),
        agent_(std::move(agent)),
        session_attribute_key_(std::move(session_attribute_key)) {}

  std::unique_ptr<iceberg::Catalog> catalog_;
  std::string cortex_;
  AgentId agent_;
  std::string session_attribute_key_;
  TableCache tables_;
  CommitRetry commit_retry_;
  // Body bytes exported or quarantined since the last on_idle.
  uint64_t bytes_since_idle_ = 0;
};

}  // namespace velun
