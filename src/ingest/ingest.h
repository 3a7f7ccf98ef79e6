// Warehouse ingestion: ingest ids and commit tokens (how appends recognise
// input they already stored, and how data files get names no other writer
// uses), the idempotent append every table write goes through, collector
// ingestion of OTLP payloads and their quarantine, the ingest command over
// OTLP/JSON files, and table queries.
//
// Every operation runs on the calling thread with blocking I/O. Exactly once
// rests on two things only: the ingest ids each snapshot records, re-checked
// on the state a commit is built on, and commit requirements that make the
// catalog refuse a commit once another writer moved the table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/memory_client.h"
#include "columnar/record_batch.h"
#include "iceberg/catalog.h"
#include "iceberg/forwarding_catalog.h"
#include "iceberg/table_metadata.h"
#include "sink/clock.h"
#include "sink/payload.h"
#include "src/otlp/otlp.h"

namespace velun {

// The snapshot summary key under which appends record their ingest ids.
inline constexpr std::string_view kIngestIdProperty = "velun.ingest-id";

// The name every catalog connection carries.
inline constexpr std::string_view kCatalogName = "harbex";

// The properties a catalog connection is built from: the REST catalog at
// `endpoint` + "/_iceberg" for `warehouse`, signed for "s3tables", and S3 at
// `endpoint` for the tables' files.
std::map<std::string, std::string> catalog_properties(std::string_view endpoint, std::string_view region,
                                                      const client::MemoryCredentials& credentials,
                                                      std::string_view warehouse);

// Opens the catalog connection all table work runs through. Fails with
// "build iceberg catalog: {}" (the library's error and its causes on one
// line, no cause of its own).
base::Result<std::unique_ptr<iceberg::Catalog>> build_catalog(std::string_view endpoint, std::string_view region,
                                                              const client::MemoryCredentials& credentials,
                                                              std::string_view warehouse);

// Lowercase hex SHA-256 of one payload's bytes.
std::string sha256_hex(std::string_view bytes);

// The id of an ordered list of payloads: one body hashes as itself; otherwise
// SHA-256 of "VELUN_OTLP_BATCH_V1" then, per body, its u64 big-endian length and bytes.
std::string batch_sha256_hex(std::span<const std::string_view> bodies);

// "<WRITER as 16 hex>-<wall clock ns>-<ATTEMPT>"; never fails.
std::string commit_token();

// Whether any snapshot the metadata lists records `ingest_id` under "velun.ingest-id".
bool already_ingested(const iceberg::TableMetadata& metadata, std::string_view ingest_id);

// Whether a "velun.ingest-id" summary value holds `ingest_id` as one of its
// comma-separated pieces.
bool ingest_ids_contain(std::string_view recorded, std::string_view ingest_id);

// Keyed SipHash-1-3 of 16 bytes: `a` then `b`, each little-endian.
uint64_t siphash13(uint64_t k0, uint64_t k1, uint64_t a, uint64_t b);

// Process-wide writer hash, drawn on first use.
uint64_t writer_hash();
// Process-wide count of commit tokens handed out.
extern std::atomic<uint64_t> ATTEMPT;

// ---------------------------------------------------------------------------
// Table cache

// Loaded tables by identifier, owned by the caller of the warehouse operations
// and lent to each call. A step takes its table out while it uses it and puts
// back the table its last append returned; a table whose load or reload
// failed stays out, so the next call loads it and checks its contract again.
class TableCache {
 public:
  std::optional<iceberg::Table> take(const iceberg::TableIdentifier& id);
  void put(const iceberg::TableIdentifier& id, iceberg::Table table);
  bool contains(const iceberg::TableIdentifier& id) const { return tables_.contains(id); }
  size_t size() const { return tables_.size(); }

 private:
  std::unordered_map<iceberg::TableIdentifier, iceberg::Table> tables_;
};

// ---------------------------------------------------------------------------
// Idempotent append

// The table as it stands after an append, and the rows the append stored.
struct AppendResult {
  iceberg::Table table;
  int64_t rows = 0;
};

// The table loaded anew under its identifier; fails with "load refreshed
// table {}: {}" (identifier, the library's error and its causes on one line).
base::Result<iceberg::Table> refresh_table(iceberg::Catalog& catalog, const iceberg::Table& table);

// The batch fitted to the table's columns, matched by name: missing nullable
// columns become nulls, columns the table lacks are dropped. Fails with
// "required column {} missing for table schema" or "assemble record batch: {}".
base::Result<columnar::RecordBatchPtr> reorder_batch(const columnar::RecordBatchPtr& batch,
                                                     const columnar::SchemaPtr& schema);

// How long an append goes on committing while other writers keep moving its
// table. Each conflict is followed by a wait: `first_wait`, then twice the
// last up to `max_wait`, each drawn at random from the upper half of its span
// so that writers that collided spread apart. No wait reaches past `budget`
// from the first attempt, nor past `deadline` when given (a caller with an
// end of its own, such as a sidecar's final flush); a conflict once that end
// is reached fails the append.
struct CommitRetry {
  std::chrono::nanoseconds first_wait = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds budget = std::chrono::minutes(2);
  std::optional<sink::Clock::Instant> deadline = std::nullopt;
  // The clock the waits are measured and slept on.
  std::shared_ptr<sink::Clock> clock = sink::Clock::system();
};

// Stores `batch` in the table as one Parquet file per day partition, committed
// in one fast-append snapshot that records `ingest_ids` under
// "velun.ingest-id". Input whose ids are all recorded is skipped with a line
// on standard error; a batch of which only some ids are recorded is refused,
// since committing it would store those rows twice. Conflicts are retried as
// `retry` says, the ids re-checked after each. Every failure is a plain
// (retryable) error of one message that names the failed step, then the
// library's error and all its causes, where a storage refusal tells its
// reason; files of an append that did not commit stay unreferenced.
base::Result<AppendResult> append(iceberg::Catalog& catalog, iceberg::Table table, columnar::RecordBatchPtr batch,
                                  std::span<const std::string> ingest_ids, const CommitRetry& retry = {});

// The mark of append's refusal of a batch of which only some ids are
// recorded: a caller that chooses its inputs again on a reloaded table can
// append the rest.
struct PartlyIngested {};

// Test seam: when set, runs on the calling thread as append starts to encode
// a batch's data files; what it throws leaves append as a failure of the
// encoder itself would (std::bad_alloc on a large batch).
extern std::function<void()> before_encoding_for_testing;

// The catalog of one commit attempt: a load of the held table's identifier is
// answered with the held table itself, so the commit carries the requirements
// of the state the ingest ids were checked on; everything else is forwarded.
class CommitCheckedCatalog final : public iceberg::ForwardingCatalog {
 public:
  CommitCheckedCatalog(iceberg::Catalog& inner, iceberg::Table table)
      : ForwardingCatalog(inner), table_(std::move(table)) {}

  // "CommitCheckedCatalog { inner: ..., table: ... }".
  std::string debug_string() const override;
  base::Result<iceberg::Table> load_table(const iceberg::TableIdentifier& id) override;

 private:
  iceberg::Table table_;
};

// ---------------------------------------------------------------------------
// Quarantine

// One otel_quarantine row to be written; borrows its payload for one append.
struct QuarantineEntry {
  std::string payload_id;
  const sink::OtlpPayload* payload = nullptr;
  // The payload's position in the caller's list.
  size_t index = 0;
  sink::QuarantineReason reason = sink::QuarantineReason::DecodeFailed;
  // The failure with all its causes on one line; none when there is none.
  std::optional<std::string> detail;
  // The fixed table-name texts; an owed name that is none of the seven
  // points into the payload's own list.
  std::vector<std::string_view> committed_tables;
  std::vector<std::string_view> owed_tables;
  int64_t received_time = 0;
};

// One row per entry, in entry order, in the table's current column order
// (columns matched by name); the batch may view the entries' payload bodies,
// so it is valid while they are. Fails with "iceberg->arrow quarantine schema: {}",
// "unsupported quarantine column {}: {}" or "assemble quarantine batch: {}".
base::Result<columnar::RecordBatchPtr> quarantine_batch(const iceberg::TableMetadata& metadata,
                                                        std::string_view ns,
                                                        std::span<const QuarantineEntry> entries);

// Appends all entries to the namespace's otel_quarantine in one commit, one
// row per ingest id "<reason>:<payload id>", or none of them. Nothing for no
// entries.
base::Status append_quarantine_entries(iceberg::Catalog& catalog, std::string_view ns, TableCache& cache,
                                       std::span<const QuarantineEntry> entries, const CommitRetry& retry = {});

// Quarantines every payload under `reason`: one Quarantined outcome per
// payload, or "payload_ids={} quarantine {} failed: {:#}".
base::Result<std::vector<sink::PayloadOutcome>> quarantine_payloads_for_agent(
    iceberg::Catalog& catalog, TableCache& cache, const AgentId& agent, std::span<const sink::OtlpPayload> payloads,
    sink::QuarantineReason reason, const CommitRetry& retry = {});

// The routed tables that are not owed, in byte order, each once, as the
// fixed table-name texts.
std::vector<std::string_view> committed_tables_for_quarantine(const RoutedBatches& routed,
                                                              std::span<const std::string_view> owed_tables);

// ---------------------------------------------------------------------------
// Collector ingestion

// What became of one payload during a collector call.
struct CollectorPayloadProgress {
  // Set only by the quarantine step.
  std::optional<sink::PayloadOutcome> outcome;
  // Tables this payload has rows for in this call that do not yet hold them.
  std::set<std::string> owed;

  // The recorded outcome; else Retry with `owed` in byte order; else Committed.
  sink::PayloadOutcome final_outcome() &&;
};

void mark_table_committed(CollectorPayloadProgress& progress, std::string_view table);

// The rows one table collected, one element per contributing payload.
struct CollectorTableBatches {
  std::vector<columnar::RecordBatchPtr> batches;
  std::vector<size_t> payload_indices;
  std::vector<std::string> ingest_ids;
};

// The step of one table: reload it, skip payloads whose ids it records, and
// append the rest (identical bodies once) in one commit; when another writer
// stores some of them meanwhile, those are left out and the rest appended.
base::Status append_collector_table(iceberg::Catalog& catalog, TableCache& cache, std::string_view ns,
                                    std::string_view table, const CollectorTableBatches& collected,
                                    std::vector<CollectorPayloadProgress>& progress, const CommitRetry& retry = {});

// The rows one call of ingest_payloads_for_agent holds at most before its
// appends (4 Mi rows, about 1 GiB of columns of near-empty records). A
// payload that yields more alone is quarantined as row_build_failed; one that
// would take the call past it is answered Retry with what it owed, to come
// first in the next call. Tests lower it.
extern uint64_t collector_rows_per_call;

// Stores payloads of one agent in its OTEL tables, one commit per table, with
// one ingest id per distinct payload. Payloads that do not decode or route go
// to otel_quarantine; failing tables are warnings and leave their payloads
// owed. Exactly one outcome per payload; never fails as a whole.
base::Result<std::vector<sink::PayloadOutcome>> ingest_payloads_for_agent(
    iceberg::Catalog& catalog, TableCache& cache, const AgentId& agent, std::string_view session_key,
    std::string_view tenant, std::span<const sink::OtlpPayload> payloads, const CommitRetry& retry = {});

// ---------------------------------------------------------------------------
// Quarantine replay

// Which quarantine rows a replay takes; none takes every row.
struct ReplayFilters {
  std::optional<std::string> payload_id = std::nullopt;
  std::optional<sink::QuarantineReason> reason = std::nullopt;
};

// The named column as text; fails with "quarantine batch missing {}" or
// "quarantine {} column is not string".
base::Result<const columnar::StringArray*> string_column(const columnar::RecordBatch& batch, std::string_view name);
// The cell's text; none for a null cell.
std::optional<std::string_view> string_value(const columnar::StringArray& array, int64_t row);
// Exactly "traces", "logs" or "metrics"; none otherwise.
std::optional<sink::OtlpSignal> parse_signal(std::string_view text);
// The comma-separated table names, empty pieces passed over; any other piece
// that is not one of the seven tables fails with "unknown owed quarantine table {}".
base::Result<std::vector<std::string>> parse_owed_tables(std::string_view text);

// The agent's quarantine rows that pass the filters, rebuilt as payloads in
// scan order; rows with an unknown encoding or signal are passed over.
base::Result<std::vector<sink::OtlpPayload>> load_quarantine_payloads(iceberg::Catalog& catalog,
                                                                      const AgentId& agent,
                                                                      const ReplayFilters& filters);

// Stores the selected quarantined payloads through collector ingestion (the
// cortex as tenant); the number replayed, or "quarantine replay left {}
// payload(s) unresolved" when some still owe tables.
base::Result<size_t> replay_quarantine_with_catalog(iceberg::Catalog& catalog, std::string_view cortex,
                                                    const AgentId& agent, std::string_view session_key,
                                                    const ReplayFilters& filters);
base::Result<size_t> replay_quarantine(std::string_view endpoint, std::string_view region,
                                       const client::MemoryCredentials& credentials, std::string_view cortex,
                                       const AgentId& agent, std::string_view session_key,
                                       const ReplayFilters& filters);

// ---------------------------------------------------------------------------
// Ingest command

// What one batch of payloads contributes to one table of one agent: a record
// batch per contributing payload, in payload order, and beside each the bytes
// its ingest id is computed from and that id, the digest computed once per
// payload of the batch.
struct ParsedTableBatches {
  std::vector<columnar::RecordBatchPtr> batches;
  std::vector<std::string_view> sources;
  std::vector<std::string_view> payload_ids;
};

// The failures of the agents and tables of one batch. Each is printed as a
// warning when recorded; the batch then reports a transient failure in
// preference to a deterministic one, since that is the one a retry can mend.
class TableFailures {
 public:
  // Adds "ingest OTLP table {label}" to the error and writes
  // "warning: OTLP table {label} failed; continuing other tables: {:#}".
  void push(std::string_view label, base::Error error);
  // `rows` when nothing was recorded; else the reported failure under "{count}
  // OTLP table operation(s) failed after other tables were isolated; {rows}
  // row(s) persisted successfully".
  base::Result<uint64_t> finish(uint64_t rows) &&;

  uint64_t count() const { return count_; }

 private:
  std::optional<base::Error> deterministic_;
  std::optional<base::Error> transient_;
  uint64_t count_ = 0;
};

// The input files of the ingest command: a regular file (any name) alone, or
// the entries of a directory whose extension is exactly "json", sorted by
// path, without descending. Fails with "OTLP input does not exist: {}",
// "read dir {}" over the system error, or the system error of an entry.
base::Result<std::vector<std::filesystem::path>> collect_json_files(const std::filesystem::path& input);

// The bytes of an input file of the ingest command as a body, with the spare
// bytes a received body carries after it (sink::kBodySpareBytes), so that it
// is parsed where it lies. Fails at once with "not a regular file" for a
// device or a FIFO, with "{} bytes do not fit in memory" for a file too large
// to hold, and with the system error otherwise.
base::Result<std::vector<uint8_t>> read_input_file(const std::filesystem::path& path);

// Parses each payload as one OTLP/JSON value (the deterministic error "parse
// OTLP JSON" otherwise) and ingests them with the payload bytes as hash sources.
base::Result<uint64_t> ingest_payloads_with_state(iceberg::Catalog& catalog, TableCache& cache,
                                                  std::string_view tenant,
                                                  std::span<const std::string_view> payloads);

// Routes the payloads by the agent each resource names (session key
// "session.id") and appends each agent's tables, skipping those that already
// hold the batch, the table's share of it, or single payloads (by ingest ids
// over `hash_sources`). A failing agent or table is a warning and the others
// go on; the batch then fails through TableFailures. Returns the rows stored.
base::Result<uint64_t> ingest_payloads_with_hash_sources(iceberg::Catalog& catalog, TableCache& cache,
                                                         std::string_view tenant, std::span<const Json> payloads,
                                                         std::span<const std::string_view> hash_sources);

// `velun-zuk ingest <CORTEX> <PATH>`: each file collected from `input` is one
// payload, ingested in order into the cortex's warehouse; stops at the first
// file that fails ("ingest {}" over its error), keeping what earlier files
// stored. Returns the rows stored by the whole command.
base::Result<uint64_t> ingest_command(std::string_view endpoint, std::string_view region,
                                      const client::MemoryCredentials& credentials, std::string_view cortex,
                                      const std::filesystem::path& input);

// ---------------------------------------------------------------------------
// Table queries

// The session id of a filter text `[where] session_id = <value>`, the value
// bare or in matching double or single quotes (nothing inside is
// interpreted). Fails with one plain message per fault.
base::Result<std::string> parse_where(std::string_view text);

// Takes each slice of a query's scan as it is read, in scan order; an error
// it returns ends the scan and is returned.
using QueryBatchSink = std::function<base::Status(columnar::RecordBatchPtr)>;

// Hands `take` up to `limit` rows of the table's current snapshot, in scan
// order, only of `session` when given (the predicate goes into the scan, so
// files and row groups that cannot hold it are not read). Reading stops at
// the limit; a limit of 0 loads and checks the table but does not scan it.
base::Status stream_query_batches(iceberg::Catalog& catalog, std::string_view ns, std::string_view table,
                                  const std::optional<std::string>& session, size_t limit, const QueryBatchSink& take);

// The slices of stream_query_batches, collected.
base::Result<std::vector<columnar::RecordBatchPtr>> query_batches(iceberg::Catalog& catalog, std::string_view ns,
                                                                  std::string_view table,
                                                                  const std::optional<std::string>& session,
                                                                  size_t limit);

// One JSON object per row ("\n" after each), keys in column order, nulls left
// out. REQUIRES: the caller holds the stream's lock. Fails with "json encode: {}",
// a failed write included. Returns the rows written.
base::Result<int64_t> write_json_lines(std::FILE* out, std::span<const columnar::RecordBatchPtr> batches);

// `velun-zuk query`: prints the rows of one table as JSON lines on standard
// output as the scan reads them; after an empty filtered result, a note on
// standard error says whether the table holds rows at all.
base::Status query_command(std::string_view endpoint, std::string_view region,
                           const client::MemoryCredentials& credentials, std::string_view cortex,
                           std::string_view ns, std::string_view table, std::optional<std::string_view> where,
                           size_t limit);

}  // namespace velun
