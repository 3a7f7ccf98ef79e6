// Quarantine replay: quarantined payloads read back and stored through
// collector ingestion, exactly as the sink stores fresh ones. Quarantine rows
// are only read; ingest ids make a replay safe to repeat.
#include <fmt/format.h>

#include "iceberg/table_scan.h"
#include "sink/payload.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"

namespace velun {

namespace {

// Text is matched exactly and is case-sensitive. A null cell, passed in as nullopt, and any other
// text both give nullopt, and the loader then skips that row.
std::optional<sink::OtlpEncoding> parse_encoding(std::optional<std::string_view> text) {
  if (text == "protobuf") return sink::OtlpEncoding::Protobuf;
  if (text == "json") return sink::OtlpEncoding::Json;
  return std::nullopt;
}

}  // namespace

// Missing columns and non-string columns are reported as errors before the unchecked static_cast.
// Such a fault fails the whole load instead of skipping rows.
base::Result<const columnar::StringArray*> string_column(const columnar::RecordBatch& batch, std::string_view name) {
  const columnar::ArrayPtr& column = batch.column_by_name(name);
  if (!column) return base::failf("quarantine batch missing {}", name);
  if (column->type_id() != columnar::TypeId::Utf8) return base::failf("quarantine {} column is not string", name);
  return static_cast<const columnar::StringArray*>(column.get());
}

// A null cell gives nullopt. Otherwise the result is a view into the array's buffer, so it is
// valid only while the batch is alive.
std::optional<std::string_view> string_value(const columnar::StringArray& array, int64_t row) {
  if (array.is_null(row)) return std::nullopt;
  return array.value(row);
}

// Only the exact lowercase names are accepted. "Traces", " logs" and "" all give nullopt, and the
// loader skips rows with those values.
std::optional<sink::OtlpSignal> parse_signal(std::string_view text) {
  if (text == "traces") return sink::OtlpSignal::Traces;
  if (text == "logs") return sink::OtlpSignal::Logs;
  if (text == "metrics") return sink::OtlpSignal::Metrics;
  return std::nullopt;
}

// Pieces are not trimmed, so " otel_logs" is rejected as unknown. Duplicates are kept in order.
// Any one unknown name fails the whole parse.
base::Result<std::vector<std::string>> parse_owed_tables(std::string_view text) {
  std::vector<std::string> tables;
  size_t start = 0;
  // The comparison is `<=` so that the piece after the last comma is also read. With "a,b", the
  // first pass takes "a" and sets start to 2. The second pass finds no comma, clamps end to 3,
  // takes "b" and sets start to 4, which ends the loop. An empty text yields one empty piece,
  // which is skipped.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::optional<std::string_view> known = table_name_text(piece);
    if (!known) return base::failf("unknown owed quarantine table {}", piece);
    tables.emplace_back(*known);
  }
  return tables;
}

// The agent's whole quarantine table is scanned batch by batch, and rows are only read. Column or
// scan faults, and unknown owed tables, fail the load. Rows that miss a filter, or whose encoding
// or signal does not parse, are passed over silently.
base::Result<std::vector<sink::OtlpPayload>> load_quarantine_payloads(iceberg::Catalog& catalog,
                                                                      const AgentId& agent,
                                                                      const ReplayFilters& filters) {
  const iceberg::Table table = VELUN_TRY(load_quarantine_table(catalog, agent.as_str()));
  auto scan = iceberg::TableScanBuilder(table).build();
  if (!scan) return base::failf("scan build: {:#}", scan.error());
  auto stream = scan->to_arrow();
  if (!stream) return base::failf("scan: {:#}", stream.error());

  std::vector<sink::OtlpPayload> payloads;
  while (auto next = stream->next()) {
    if (!*next) return base::failf("scan: {:#}", next->error());
    const columnar::RecordBatch& batch = ***next;
    const auto* payload_ids = VELUN_TRY(string_column(batch, col::payload_id));
    const auto* reasons = VELUN_TRY(string_column(batch, col::reason));
    const auto* encodings = VELUN_TRY(string_column(batch, col::encoding));
    const auto* signals = VELUN_TRY(string_column(batch, col::signal));
    const auto* content_encodings = VELUN_TRY(string_column(batch, col::content_encoding));
    const auto* owed = VELUN_TRY(string_column(batch, col::owed_tables));
    // The body column must be LargeBinary before the static_cast below is done.
    const columnar::ArrayPtr& body_column = batch.column_by_name(col::body);
    if (!body_column) return base::fail("quarantine batch missing body");
    if (body_column->type_id() != columnar::TypeId::LargeBinary) {
      return base::fail("quarantine body column is not large binary");
    }
    const auto& bodies = static_cast<const columnar::LargeBinaryArray&>(*body_column);

    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      const std::optional<std::string_view> payload_id = string_value(*payload_ids, row);
      // Reason text that does not parse leaves reason empty. Such a row never matches a reason
      // filter, but it is still replayed when no reason filter is set.
      std::optional<sink::QuarantineReason> reason;
      if (auto text = string_value(*reasons, row)) {
        if (auto parsed = sink::QuarantineReason::from_str(*text)) reason = *parsed;
      }
      // Each filter that is set must match, and both must match when both are set. A row with a
      // null payload id never matches a payload id filter.
      if (filters.payload_id && payload_id != filters.payload_id) continue;
      if (filters.reason && reason != filters.reason) continue;
      const std::optional<sink::OtlpEncoding> encoding = parse_encoding(string_value(*encodings, row));
      if (!encoding) continue;
      const std::optional<std::string_view> signal_text = string_value(*signals, row);
      const std::optional<sink::OtlpSignal> signal = signal_text ? parse_signal(*signal_text) : std::nullopt;
      if (!signal) continue;

      sink::OtlpPayload payload;
      // A null body becomes an empty body.
      const std::string_view body = bodies.is_null(row) ? std::string_view() : bodies.value(row);
      payload.body = sink::body_with_spare(body);
      if (auto content_encoding = string_value(*content_encodings, row)) {
        payload.content_encoding = std::string(*content_encoding);
      }
      // A null owed cell leaves owed_tables at its default. One bad name fails the whole load.
      if (auto owed_text = string_value(*owed, row)) payload.owed_tables = VELUN_TRY(parse_owed_tables(*owed_text));
      payload.encoding = *encoding;
      payload.signal = *signal;
      payloads.push_back(std::move(payload));
    }
  }
  return payloads;
}

// The result is the number of payloads handed to ingestion, not the number of rows stored. An
// empty selection returns 0 before any table cache or ingest call is made.
base::Result<size_t> replay_quarantine_with_catalog(iceberg::Catalog& catalog, std::string_view cortex,
                                                    const AgentId& agent, std::string_view session_key,
                                                    const ReplayFilters& filters) {
  const std::vector<sink::OtlpPayload> payloads = VELUN_TRY(load_quarantine_payloads(catalog, agent, filters));
  if (payloads.empty()) return 0;
  TableCache cache;
  const auto outcomes = VELUN_TRY(ingest_payloads_for_agent(catalog, cache, agent, session_key, cortex, payloads));
  // Only Retry outcomes count as unresolved. Every other outcome is taken as settled.
  const auto unresolved = std::count_if(outcomes.begin(), outcomes.end(), [](const sink::PayloadOutcome& o) {
    return std::holds_alternative<sink::PayloadOutcome::Retry>(o.value);
  });
  // The quarantine rows stay in place, so a failed replay can simply be run again.
  if (unresolved > 0) return base::failf("quarantine replay left {} payload(s) unresolved", unresolved);
  return payloads.size();
}

// Builds the catalog from the connection settings, then delegates all the work to
// replay_quarantine_with_catalog.
base::Result<size_t> replay_quarantine(std::string_view endpoint, std::string_view region,
                                       const client::MemoryCredentials& credentials, std::string_view cortex,
                                       const AgentId& agent, std::string_view session_key,
                                       const ReplayFilters& filters) {
  auto catalog = VELUN_TRY(build_catalog(endpoint, region, credentials, cortex));
  return replay_quarantine_with_catalog(*catalog, cortex, agent, session_key, filters);
}

}  // namespace velun
