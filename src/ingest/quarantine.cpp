// Quarantine rows and their appends: payloads that cannot be stored in the
// OTEL tables are kept, body and all, in otel_quarantine.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "columnar/builder.h"
#include "iceberg/arrow_schema.h"
#include "src/decode/decode.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"

namespace velun {

namespace {

// Only Traces and Logs return inside the switch; Metrics breaks out to the final return, and so
// does any value outside the listed cases, so every such signal is written as "metrics".
std::string_view signal_text(sink::OtlpSignal signal) {
  switch (signal) {
    case sink::OtlpSignal::Traces:
      return "traces";
    case sink::OtlpSignal::Logs:
      return "logs";
    case sink::OtlpSignal::Metrics:
      break;
  }
  return "metrics";
}

// An empty list gives a null cell rather than an empty string; {"a", "b"} gives "a,b".
std::optional<std::string> joined_or_null(const std::vector<std::string_view>& names) {
  if (names.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(names, ","));
}

using TextValue = std::optional<std::string> (*)(std::string_view ns, const QuarantineEntry&);

// Builds one UTF-8 cell per entry, in entry order, by calling `value` on each; a none from `value`
// becomes a null cell.
base::Result<columnar::ArrayPtr> text_column(std::span<const QuarantineEntry> entries, TextValue value,
                                             std::string_view ns) {
  columnar::StringBuilder builder;
  builder.reserve(static_cast<int64_t>(entries.size()));
  for (const QuarantineEntry& entry : entries) {
    const std::optional<std::string> text = value(ns, entry);
    builder.append_optional(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }
  return builder.finish();
}

// The text columns of otel_quarantine and how each row fills them.
std::optional<TextValue> text_value_of(std::string_view column) {
  // Built once per process. The signal, encoding and content-encoding readers dereference
  // `payload`, so every entry must carry a payload pointer. The agent_id column takes the
  // namespace, not anything in the entry. Any encoding other than Json is written as "protobuf".
  static const std::pair<std::string_view, TextValue> kColumns[] = {
      {col::agent_id, [](std::string_view ns, const QuarantineEntry&) { return std::optional<std::string>(ns); }},
      {col::payload_id, [](std::string_view, const QuarantineEntry& e) { return std::optional(e.payload_id); }},
      {col::signal,
       [](std::string_view, const QuarantineEntry& e) {
         return std::optional<std::string>(signal_text(e.payload->signal));
       }},
      {col::encoding,
       [](std::string_view, const QuarantineEntry& e) {
         return std::optional<std::string>(e.payload->encoding == sink::OtlpEncoding::Json ? "json" : "protobuf");
       }},
      {col::content_encoding,
       [](std::string_view, const QuarantineEntry& e) { return e.payload->content_encoding; }},
      {col::reason,
       [](std::string_view, const QuarantineEntry& e) { return std::optional<std::string>(e.reason.as_str()); }},
      {col::detail, [](std::string_view, const QuarantineEntry& e) { return e.detail; }},
      {col::committed_tables,
       [](std::string_view, const QuarantineEntry& e) { return joined_or_null(e.committed_tables); }},
      {col::owed_tables, [](std::string_view, const QuarantineEntry& e) { return joined_or_null(e.owed_tables); }},
  };
  // A linear scan by exact column name; a name that is not a text column returns none, and the
  // caller then tries the non-text columns.
  for (const auto& [name, value] : kColumns) {
    if (name == column) return value;
  }
  return std::nullopt;
}

// Tries the kinds in order: the text columns, then received_time, body_len and body. A known
// column of the wrong type fails, and so does a column name none of these knows, so one extra
// column in the table's schema fails the whole batch.
base::Result<columnar::ArrayPtr> quarantine_column(const columnar::Field& field, std::string_view ns,
                                                   std::span<const QuarantineEntry> entries) {
  const columnar::DataType& type = *field.type();
  const auto unsupported = [&]() {
    return base::failf("unsupported quarantine column {}: {}", field.name(), type.to_string());
  };
  if (auto text = text_value_of(field.name())) {
    if (type.id() != columnar::TypeId::Utf8) return unsupported();
    return text_column(entries, *text, ns);
  }
  if (field.name() == col::received_time) {
    // Only nanosecond timestamps are accepted because received_time holds wall-clock nanoseconds;
    // for example, a microsecond column fails with "unsupported quarantine column received_time:
    // ...".
    if (type.id() != columnar::TypeId::Timestamp ||
        static_cast<const columnar::TimestampType&>(type).unit() != columnar::TimeUnit::Nano) {
      return unsupported();
    }
    columnar::TimestampBuilder builder(field.type());
    for (const QuarantineEntry& entry : entries) builder.append(entry.received_time);
    return builder.finish();
  }
  if (field.name() == col::body_len) {
    if (type.id() != columnar::TypeId::Int64) return unsupported();
    columnar::Int64Builder builder;
    // Counts the bytes of `body` itself, while the body column below writes `body_text()`.
    for (const QuarantineEntry& entry : entries) builder.append(static_cast<int64_t>(entry.payload->body.size()));
    return builder.finish();
  }
  if (field.name() == col::body) {
    if (type.id() != columnar::TypeId::LargeBinary) return unsupported();
    // A batch of one body, as a large body comes, views it where it lies:
    // the batch lives no longer than the entries' payloads.
    if (entries.size() == 1) {
      const std::string_view body = entries.front().payload->body_text();
      // One element, so two offsets; a 5-byte body gives {0, 5}. The offsets are copied into a
      // buffer of their own, while the data buffer wraps the body's bytes.
      const int64_t offsets[] = {0, static_cast<int64_t>(body.size())};
      return std::make_shared<columnar::LargeBinaryArray>(
          1, columnar::Buffer::copy(offsets, sizeof offsets),
          std::make_shared<const columnar::Buffer>(reinterpret_cast<const uint8_t*>(body.data()),
                                                   static_cast<int64_t>(body.size()), nullptr));
    }
    // Zero or several entries copy each body into the builder, one element per entry.
    columnar::LargeBinaryBuilder builder;
    for (const QuarantineEntry& entry : entries) builder.append(entry.payload->body_text());
    return builder.finish();
  }
  return unsupported();
}

}  // namespace

base::Result<columnar::RecordBatchPtr> quarantine_batch(const iceberg::TableMetadata& metadata,
                                                        std::string_view ns,
                                                        std::span<const QuarantineEntry> entries) {
  // Columns follow the table's current schema order, so a reordered table still gets a matching
  // batch; the first failing column ends the build.
  auto schema = iceberg::schema_to_arrow(metadata.current_schema());
  if (!schema) return base::failf("iceberg->arrow quarantine schema: {:#}", schema.error());
  std::vector<columnar::ArrayPtr> columns;
  for (const columnar::FieldPtr& field : (*schema)->fields()) {
    columns.push_back(VELUN_TRY(quarantine_column(*field, ns, entries)));
  }
  auto batch = columnar::RecordBatch::make(*schema, std::move(columns));
  if (!batch) return base::failf("assemble quarantine batch: {:#}", batch.error());
  return std::move(*batch);
}

base::Status append_quarantine_entries(iceberg::Catalog& catalog, std::string_view ns, TableCache& cache,
                                       std::span<const QuarantineEntry> entries, const CommitRetry& retry) {
  // With no entries, neither the cache nor the catalog is touched.
  if (entries.empty()) return {};
  auto id = iceberg::TableIdentifier::make({std::string(ns)}, std::string(OTEL_QUARANTINE));
  if (!id) return std::unexpected(deterministic_ingest_error(id.error()));

  // The table is taken out of the cache. It goes back only on the return paths below that call
  // put; a failed load of an uncached table leaves the cache without it.
  std::optional<iceberg::Table> cached = cache.take(*id);
  iceberg::Table table = cached ? std::move(*cached) : VELUN_TRY(load_quarantine_table(catalog, ns));
  if (cached) {
    auto refreshed = refresh_table(catalog, table);
    if (!refreshed) {
      // When the refresh fails, the previously cached table is put back unchanged before the error
      // is returned.
      cache.put(*id, std::move(table));
      return std::unexpected(std::move(refreshed).error());
    }
    table = std::move(*refreshed);
  }

  // Payloads quarantined before (an emitter sent one again, another sink
  // quarantined it) are left out when new ones come with them: the append
  // would refuse the mix as a partial skip, and the sink would then give up
  // every payload it holds. When all are recorded, append skips them. Another
  // writer can record some of them while this append runs; its refusal after
  // the conflict is then met by filtering again against the reloaded table.
  const auto ingest_id = [](const QuarantineEntry& entry) {
    return fmt::format("{}:{}", entry.reason, entry.payload_id);
  };
  // One row per reason and payload: an exporter's retry can bring a payload
  // twice before one flush.
  std::vector<QuarantineEntry> distinct;
  std::set<std::string> seen;
  for (const QuarantineEntry& entry : entries) {
    // Keeps the first entry of each ingest id, in the original order; later duplicates are
    // dropped.
    if (seen.insert(ingest_id(entry)).second) distinct.push_back(entry);
  }
  // Sets how many times the entries are filtered and appended. Each append still retries its own
  // conflicts as `retry` says; this loop only handles ids that another writer recorded in the
  // meantime.
  constexpr int kFilterings = 4;
  for (int filtering = 1;; ++filtering) {
    std::vector<QuarantineEntry> pending;
    for (const QuarantineEntry& entry : distinct) {
      if (!already_ingested(table.meta(), ingest_id(entry))) pending.push_back(entry);
    }
    // When every id is already recorded, all entries are passed on so that append sees them all as
    // recorded and skips the commit. An empty batch is never built.
    if (pending.empty()) pending = distinct;
    auto batch = VELUN_TRY(quarantine_batch(table.meta(), ns, pending));

    std::vector<std::string> ids;
    ids.reserve(pending.size());
    for (const QuarantineEntry& entry : pending) ids.push_back(ingest_id(entry));

    // `table` is passed by copy, so after a failure the local table can still be reloaded and put
    // back.
    auto appended = append(catalog, table, std::move(batch), ids, retry);
    if (appended) {
      cache.put(*id, std::move(appended->table));
      return {};
    }
    // If the reload fails, `table` stays as it was and `recorded_meanwhile` is false, so the
    // append's error is returned.
    auto reloaded = refresh_table(catalog, table);
    if (reloaded) table = std::move(*reloaded);
    // A new filtering happens only when the reload succeeded and now records at least one of the
    // ids just tried. For example, if ids {A, B} fail because another writer recorded A, the next
    // filtering appends B alone. On the fourth filtering, the failure is returned regardless.
    const bool recorded_meanwhile =
        reloaded && std::ranges::any_of(ids, [&](const std::string& i) { return already_ingested(table.meta(), i); });
    if (!recorded_meanwhile || filtering == kFilterings) {
      cache.put(*id, std::move(table));
      return std::unexpected(std::move(appended).error());
    }
  }
}

std::vector<std::string_view> committed_tables_for_quarantine(const RoutedBatches& routed,
                                                              std::span<const std::string_view> owed_tables) {
  // The set both removes duplicates and sorts the names by byte order; owed names are excluded by
  // a linear search of `owed_tables`.
  std::set<std::string_view> kept;
  for (const auto& [agent, tables] : routed) {
    for (const auto& [table, batch] : tables) {
      // Routing names only the six OTEL tables.
      const std::optional<std::string_view> name = table_name_text(table);
      if (name && std::find(owed_tables.begin(), owed_tables.end(), *name) == owed_tables.end()) kept.insert(*name);
    }
  }
  return {kept.begin(), kept.end()};
}

base::Result<std::vector<sink::PayloadOutcome>> quarantine_payloads_for_agent(
    iceberg::Catalog& catalog, TableCache& cache, const AgentId& agent, std::span<const sink::OtlpPayload> payloads,
    sink::QuarantineReason reason, const CommitRetry& retry) {
  // All entries of one call share the same received time.
  const int64_t received_time = base::wall_clock_ns();
  std::vector<QuarantineEntry> entries;
  entries.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    const sink::OtlpPayload& payload = payloads[i];
    QuarantineEntry entry;
    for (const std::string& owed : payload.owed_tables) {
      // An owed name that is not one of the fixed texts keeps viewing the payload's own string, so
      // the entry must not outlive `payloads`.
      entry.owed_tables.push_back(table_name_text(owed).value_or(owed));
    }
    // Routing runs only when something is owed. Otherwise committed_tables stays empty and is
    // written as a null cell.
    if (!entry.owed_tables.empty()) {
      // Routing only tells which tables already hold the payload's rows; a
      // body that no longer decodes just leaves that unknown.
      auto decoded = decode_payload(payload);
      // If decoding or routing fails, committed_tables is left empty and the entry is still
      // quarantined.
      if (decoded) {
        auto routed = parse_otlp_routed(*decoded, "", 0, std::nullopt, agent);
        if (routed) entry.committed_tables = committed_tables_for_quarantine(*routed, entry.owed_tables);
      }
    }
    // The payload id is the SHA-256 of the body, so identical bodies with the same reason collapse
    // into one row in append_quarantine_entries.
    entry.payload_id = sha256_hex(payload.body_text());
    // Points into the caller's span, so the entries and the batch built from them are valid only
    // while `payloads` is.
    entry.payload = &payload;
    entry.index = i;
    entry.reason = reason;
    entry.received_time = received_time;
    entries.push_back(std::move(entry));
  }

  // The agent's text is used as the namespace of its otel_quarantine table.
  if (auto appended = append_quarantine_entries(catalog, agent.as_str(), cache, entries, retry); !appended) {
    std::vector<std::string_view> ids;
    for (const QuarantineEntry& entry : entries) ids.push_back(entry.payload_id);
    // The message lists the ids of every payload in the call, repeats included, followed by the
    // append's full error chain.
    return base::failf("payload_ids={} quarantine {} failed: {:#}", fmt::join(ids, ","), reason, appended.error());
  }
  // Every payload is answered Quarantined under the same reason, including duplicates and payloads
  // that were already recorded and skipped.
  return std::vector<sink::PayloadOutcome>(payloads.size(), sink::PayloadOutcome::Quarantined{reason});
}

}  // namespace velun
