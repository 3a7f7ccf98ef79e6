// Collector ingestion: the storage step of the sink's exporter and of
// quarantine replay. Nothing here fails a call; every failure ends as a
// warning line and Retry or Quarantined outcomes.
#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/console.h"
#include "src/decode/decode.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"

namespace velun {

// Near-empty records cost the most memory per byte of body (an empty span
// is 2 bytes of protobuf and one row of about 220 bytes of columns);
// ordinary records take far more bytes per row, so that no ordinary payload
// within the buffer's limits comes near this.
uint64_t collector_rows_per_call = uint64_t{4} << 20;

sink::PayloadOutcome CollectorPayloadProgress::final_outcome() && {
  if (outcome) return std::move(*outcome);
  if (!owed.empty()) return sink::PayloadOutcome::Retry{{owed.begin(), owed.end()}};
  return sink::PayloadOutcome::Committed{};
}

void mark_table_committed(CollectorPayloadProgress& progress, std::string_view table) {
  if (auto it = progress.owed.find(std::string(table)); it != progress.owed.end()) progress.owed.erase(it);
}

namespace {

// The contributions of one ingest id: the payloads carrying it and the batch
// of the first (identical bodies give identical rows).
struct IdContribution {
  std::string ingest_id;
  columnar::RecordBatchPtr batch;
  std::vector<size_t> payload_indices;
};

std::vector<IdContribution> group_by_ingest_id(const CollectorTableBatches& collected) {
  std::vector<IdContribution> groups;
  std::unordered_map<std::string_view, size_t> group_of;
  for (size_t i = 0; i < collected.ingest_ids.size(); ++i) {
    const std::string& id = collected.ingest_ids[i];
    auto [it, inserted] = group_of.try_emplace(id, groups.size());
    if (inserted) groups.push_back({id, collected.batches[i], {}});
    groups[it->second].payload_indices.push_back(collected.payload_indices[i]);
  }
  return groups;
}

void mark_group_committed(const IdContribution& group, std::string_view table,
                          std::vector<CollectorPayloadProgress>& progress) {
  for (size_t index : group.payload_indices) mark_table_committed(progress[index], table);
}

bool owes(const sink::OtlpPayload& payload, std::string_view table) {
  if (payload.owed_tables.empty()) return true;
  return std::find(payload.owed_tables.begin(), payload.owed_tables.end(), table) != payload.owed_tables.end();
}

}  // namespace

base::Status append_collector_table(iceberg::Catalog& catalog, TableCache& cache, std::string_view ns,
                                    std::string_view table_name, const CollectorTableBatches& collected,
                                    std::vector<CollectorPayloadProgress>& progress, const CommitRetry& retry) {
  auto id = iceberg::TableIdentifier::make({std::string(ns)}, std::string(table_name));
  if (!id) return std::unexpected(deterministic_ingest_error(id.error()));

  std::optional<iceberg::Table> cached = cache.take(*id);
  iceberg::Table loaded = cached ? std::move(*cached) : VELUN_TRY(load_otel_table(catalog, ns, table_name));
  // Other writers may have committed these payloads since the table was cached.
  iceberg::Table table = VELUN_TRY(refresh_table(catalog, loaded));

  // Another writer (an overlapping replay, a second sink) may store some of
  // these payloads while this append runs, and append then refuses the mix;
  // what is left is chosen again on the reloaded table. Each round leaves
  // fewer, so this ends. Any other failure ends the step.
  std::vector<IdContribution> pending = group_by_ingest_id(collected);
  for (;;) {
    std::vector<IdContribution> chosen;
    for (IdContribution& group : pending) {
      if (already_ingested(table.meta(), group.ingest_id)) {
        mark_group_committed(group, table_name, progress);
      } else {
        chosen.push_back(std::move(group));
      }
    }
    if (chosen.empty()) {
      cache.put(*id, std::move(table));
      return {};
    }

    std::vector<columnar::RecordBatchPtr> batches;
    std::vector<std::string> ids;
    for (const IdContribution& group : chosen) {
      batches.push_back(group.batch);
      ids.push_back(group.ingest_id);
    }
    auto batch = columnar::concatenate_batches(batches.front()->schema(), batches);
    if (!batch) {
      return std::unexpected(
          deterministic_ingest_error(fmt::format("concatenate {} flush: {:#}", table_name, batch.error())));
    }

    auto appended = append(catalog, table, std::move(*batch), ids, retry);
    if (appended) {
      for (const IdContribution& group : chosen) mark_group_committed(group, table_name, progress);
      cache.put(*id, std::move(appended->table));
      return {};
    }
    auto reloaded = refresh_table(catalog, table);
    const bool stored_meanwhile =
        appended.error().find<PartlyIngested>() != nullptr && reloaded &&
        std::ranges::any_of(ids, [&](const std::string& i) { return already_ingested(reloaded->meta(), i); });
    if (!stored_meanwhile) {
      cache.put(*id, reloaded ? std::move(*reloaded) : std::move(table));
      return std::unexpected(std::move(appended).error());
    }
    table = std::move(*reloaded);
    pending = std::move(chosen);
  }
}

base::Result<std::vector<sink::PayloadOutcome>> ingest_payloads_for_agent(
    iceberg::Catalog& catalog, TableCache& cache, const AgentId& agent, std::string_view session_key,
    std::string_view tenant, std::span<const sink::OtlpPayload> payloads, const CommitRetry& retry) {
  std::vector<CollectorPayloadProgress> progress(payloads.size());
  std::map<std::string, CollectorTableBatches, std::less<>> tables;
  std::vector<QuarantineEntry> quarantine;
  const int64_t now = base::wall_clock_ns();
  const std::optional<AgentId> forced_agent = agent;

  const auto quarantine_entry = [&](size_t i, std::string payload_id, sink::QuarantineReason reason,
                                    const base::Error& error) {
    QuarantineEntry entry;
    entry.payload_id = std::move(payload_id);
    entry.payload = &payloads[i];
    entry.index = i;
    entry.reason = reason;
    entry.detail = error.full();
    entry.received_time = now;
    quarantine.push_back(std::move(entry));
  };

  uint64_t rows_held = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const sink::OtlpPayload& payload = payloads[i];
    std::string payload_id = sha256_hex(payload.body_text());
    auto routed = [&] {
      const RowBudget budget(collector_rows_per_call - rows_held);
      return decode_routed(payload, tenant, now, session_key, forced_agent);
    }();
    if (!routed && rows_held > 0 && routed.error().error.find<RowBudgetExceeded>() != nullptr) {
      // It may fit a call of its own: the next one, where it comes first.
      progress[i].outcome = sink::PayloadOutcome::Retry{payload.owed_tables};
      continue;
    }
    if (!routed) {
      const sink::QuarantineReason reason = routed.error().step == DecodeStep::Bytes
                                                ? sink::QuarantineReason::DecodeFailed
                                                : sink::QuarantineReason::RowBuildFailed;
      quarantine_entry(i, std::move(payload_id), reason, routed.error().error);
      continue;
    }
    for (auto& [agent_id, agent_tables] : *routed) {
      for (auto& [table, batch] : agent_tables) {
        if (!owes(payload, table)) continue;  // stored by an earlier attempt
        progress[i].owed.insert(table);
        rows_held += static_cast<uint64_t>(batch->num_rows());
        CollectorTableBatches& collected = tables[table];
        collected.batches.push_back(std::move(batch));
        collected.payload_indices.push_back(i);
        collected.ingest_ids.push_back(payload_id);
      }
    }
  }

  if (!quarantine.empty()) {
    if (auto appended = append_quarantine_entries(catalog, agent.as_str(), cache, quarantine, retry); appended) {
      for (const QuarantineEntry& entry : quarantine) {
        progress[entry.index].outcome = sink::PayloadOutcome::Quarantined{entry.reason};
      }
    } else {
      base::write_stderr_line(
          fmt::format("warning: OTLP quarantine append failed; retrying payloads: {:#}", appended.error()));
      for (const QuarantineEntry& entry : quarantine) {
        progress[entry.index].outcome = sink::PayloadOutcome::Retry{{std::string(OTEL_QUARANTINE)}};
      }
    }
  }

  for (const auto& [table, collected] : tables) {
    if (auto stored = append_collector_table(catalog, cache, agent.as_str(), table, collected, progress, retry);
        !stored) {
      base::write_stderr_line(fmt::format("warning: OTLP table {}.{} failed; retrying owed payloads: {:#}",
                                          agent.as_str(), table, stored.error()));
    }
  }

  std::vector<sink::PayloadOutcome> outcomes;
  outcomes.reserve(payloads.size());
  for (CollectorPayloadProgress& p : progress) outcomes.push_back(std::move(p).final_outcome());
  return outcomes;
}

}  // namespace velun
