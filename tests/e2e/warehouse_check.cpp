/*
 * Reads an agent's OTEL tables and otel_quarantine back the way another reader would. It loads
 * each table's current metadata through the REST catalog. It then walks the manifest list and
 * manifests straight from the folder where the test server keeps its objects, recording every
 * named file that is absent. Row counts per key come from one DuckDB run with one statement per
 * table when DuckDB is available, else from the iceberg table scan. Tables with missing files or
 * no data files stay uncounted, and quarantine counts are moved into their own map.
 */
#include "tests/e2e/warehouse_check.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "iceberg/manifest.h"
#include "iceberg/manifest_list.h"
#include "iceberg/table_scan.h"
#include "parquet/duckdb_runner.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"
#include "tests/e2e/process.h"

namespace e2e {

namespace {

// Where the server keeps the object at an "s3://bucket/key" location.
std::filesystem::path stored_path(const WarehouseLocation& location, std::string_view object) {
  constexpr std::string_view kScheme = "s3://";
  if (object.starts_with(kScheme)) object.remove_prefix(kScheme.size());
  return location.root / std::string(object);
}

// The object's bytes; nullopt when it is not stored.
std::optional<std::string> read_stored(const WarehouseLocation& location, const std::string& object) {
  // A file that cannot be opened counts as not stored.
  std::ifstream in(stored_path(location, object), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Walks metadata, manifest list and manifests from storage; every file named
// but not stored goes to `missing_files`.
base::Status list_data_files(const WarehouseLocation& location, const iceberg::Table& table, TableContents& contents) {
  // Only the metadata file's presence is checked here; the metadata itself comes from the
  // catalog's load.
  if (!std::filesystem::exists(stored_path(location, table.metadata_location))) {
    contents.missing_files.push_back(table.metadata_location);
  }
  const iceberg::Snapshot* snapshot = table.meta().current_snapshot();
  // Without a current snapshot there are no data files to list, and that is not an error.
  if (!snapshot) return {};
  auto list_bytes = read_stored(location, snapshot->manifest_list);
  if (!list_bytes) {
    contents.missing_files.push_back(snapshot->manifest_list);
    // Without the manifest list, nothing below it can be found.
    return {};
  }
  // Unlike an absent file, a manifest list that is stored but cannot be parsed fails the whole
  // read.
  auto manifests = VELUN_TRY_CTX("read manifest list", iceberg::read_manifest_list(std::move(*list_bytes)));
  for (const iceberg::ManifestFile& manifest : manifests) {
    auto bytes = read_stored(location, manifest.manifest_path);
    if (!bytes) {
      contents.missing_files.push_back(manifest.manifest_path);
      continue;
    }
    auto read = VELUN_TRY_CTX(fmt::format("read manifest {}", manifest.manifest_path),
                              iceberg::read_manifest(std::move(*bytes)));
    for (const iceberg::ManifestEntry& entry : read.entries) {
      // Entries marked deleted are no longer part of the snapshot; added and existing entries are.
      if (entry.status == iceberg::ManifestEntryStatus::Deleted) continue;
      const std::string path = stored_path(location, entry.data_file.file_path).string();
      // A missing data file is both reported and listed. The caller skips counting any table with
      // a missing file, so DuckDB never opens it.
      if (!std::filesystem::exists(path)) contents.missing_files.push_back(entry.data_file.file_path);
      contents.data_files.push_back(path);
    }
  }
  return {};
}

std::string duckdb_file_list(const std::vector<std::string>& paths) {
  std::string list = "[";
  // Example: {"a","b"} becomes "['a','b']", a DuckDB list literal.
  for (size_t i = 0; i < paths.size(); ++i) list += fmt::format("{}'{}'", i ? "," : "", paths[i]);
  return list + "]";
}

int64_t json_int(const nlohmann::json& value) {
  // Accepts a count given as a JSON number or as a decimal string; stoll throws on any other
  // string.
  return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<int64_t>();
}

// The statement that counts rows per key over exactly the listed files.
std::string count_statement(const std::vector<std::string>& files, const std::string& key_column) {
  // Null keys become '', so DuckDB's counts use the same keys as count_with_scan's.
  return fmt::format("SELECT coalesce(\"{0}\", '') AS k, count(*) AS n FROM read_parquet({1}) GROUP BY 1", key_column,
                     duckdb_file_list(files));
}

// Rows per key by our own scan of the current snapshot.
base::Status count_with_scan(const iceberg::Table& table, const std::string& key_column,
                             std::map<std::string, int64_t>& rows_by_key) {
  auto scan = VELUN_TRY(iceberg::TableScanBuilder(table).build());
  auto stream = VELUN_TRY(scan.to_arrow());
  while (auto next = stream.next()) {
    // The stream yields an optional result. No value ends the loop, and an error ends the count
    // with that error.
    if (!*next) return std::unexpected(next->error());
    const columnar::RecordBatchPtr& batch = **next;
    auto column = batch->column_by_name(key_column);
    if (!column) return base::failf("column {} missing from {}", key_column, table.identifier);
    // The cast takes the key column to be text, as the header requires; this is not checked.
    const auto* values = static_cast<const columnar::StringArray*>(column.get());
    for (int64_t i = 0; i < values->length(); ++i) {
      ++rows_by_key[values->is_null(i) ? std::string() : std::string(values->value(i))];
    }
  }
  return {};
}

}  // namespace

base::Result<AgentContents> read_agent_tables(const WarehouseLocation& location, const std::string& agent,
                                              const std::string& key_column) {
  auto catalog = VELUN_TRY(velun::build_catalog(
      location.url, "us-east-1",
      {std::string(kAccessKey), std::string(kSecretKey), std::string(kSessionToken)}, location.cortex));
  AgentContents out;
  // Decided once, so every table in one call is counted the same way.
  out.counted_with_duckdb = parquet::testing::duckdb_available(VELUN_TOOLS_DIR);

  std::vector<std::string_view> names(velun::OTEL_TABLES.begin(), velun::OTEL_TABLES.end());
  names.push_back(velun::OTEL_QUARANTINE);
  std::map<std::string, TableContents> tables;
  // DuckDB starts once for all tables: a start costs more than the counting.
  std::vector<std::string> statements;
  std::vector<std::string> counted_tables;
  for (std::string_view name : names) {
    // Quarantine rows are counted by payload_id, whatever key column the caller asked for.
    const std::string key = name == velun::OTEL_QUARANTINE ? "payload_id" : key_column;
    auto id = VELUN_TRY(iceberg::TableIdentifier::make({agent}, std::string(name)));
    auto table = VELUN_TRY_CTX(fmt::format("load {}", id), catalog->load_table(id));
    // Creating the entry here puts every table in the result, with empty counts when it is
    // skipped.
    TableContents& contents = tables[std::string(name)];
    VELUN_TRY_CTX(fmt::format("list files of {}", id), list_data_files(location, table, contents));
    for (const std::string& missing : contents.missing_files) out.missing_files.push_back(missing);
    // A table with missing files could not be read by DuckDB or the scan, and one with no data
    // files has nothing to count.
    if (!contents.missing_files.empty() || contents.data_files.empty()) continue;
    if (out.counted_with_duckdb) {
      statements.push_back(count_statement(contents.data_files, key));
      counted_tables.emplace_back(name);
    } else {
      VELUN_TRY_CTX(fmt::format("count rows of {}", id), count_with_scan(table, key, contents.rows_by_key));
    }
  }
  if (!statements.empty()) {
    // One DuckDB start runs every statement. Result i belongs to counted_tables[i] because both
    // lists grow together.
    auto results = VELUN_TRY_CTX("count rows with DuckDB",
                                 parquet::testing::run_duckdb(VELUN_TOOLS_DIR, VELUN_SOURCE_DIR, statements));
    for (size_t i = 0; i < counted_tables.size(); ++i) {
      auto& rows_by_key = tables[counted_tables[i]].rows_by_key;
      // += adds to any count already held for the same key.
      for (const auto& row : results.at(i)) rows_by_key[row.at("k").get<std::string>()] += json_int(row.at("n"));
    }
  }
  // The quarantine counts are moved out and the entry is erased, so out.tables holds only the OTEL
  // tables.
  out.quarantined = std::move(tables[std::string(velun::OTEL_QUARANTINE)].rows_by_key);
  tables.erase(std::string(velun::OTEL_QUARANTINE));
  out.tables = std::move(tables);
  return out;
}

}  // namespace e2e
