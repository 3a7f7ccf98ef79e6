// What an agent's tables hold after a run, read the way an outside engine
// would: the current metadata through the catalog, every file it names
// checked in storage, and the rows of exactly the data files it lists
// counted with DuckDB (with our own scan when DuckDB is not installed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace e2e {

// A test server's endpoint and the folder it keeps its objects under.
struct WarehouseLocation {
  std::string url;
  std::filesystem::path root;
  std::string cortex;
};

struct TableContents {
  std::vector<std::string> data_files;     // listed by the current snapshot, as paths under the root
  std::vector<std::string> missing_files;  // metadata, manifest list or data files named but not stored
  // Rows per value of the key column ("" for null) over exactly `data_files`.
  std::map<std::string, int64_t> rows_by_key;
};

struct AgentContents {
  std::map<std::string, TableContents> tables;   // the six OTEL tables, by name
  std::map<std::string, int64_t> quarantined;    // otel_quarantine rows per payload_id
  std::vector<std::string> missing_files;        // of every table, otel_quarantine included
  bool counted_with_duckdb = false;
};

// Reads the six OTEL tables and otel_quarantine of `agent`, counting OTEL
// rows by `key_column` (a text column every table has).
base::Result<AgentContents> read_agent_tables(const WarehouseLocation& location, const std::string& agent,
                                              const std::string& key_column = "service_name");

}  // namespace e2e
