// The table-metadata reader's shared parts, and its fast form over simdjson
// for the texts that grow with every snapshot (metadata files and the
// catalog's answers). Not for use outside iceberg/.
//
// The fast form reads the snapshots and both logs straight from simdjson's
// document and hands every other member, a few kilobytes, to the JSON
// reader's functions. It answers only where it can vouch for the value the
// JSON reader would give: every refusal, and every text whose reading could
// differ (a number beyond 64 bits, statistics kept as they were read), is
// left to the JSON reader, which then gives the result or the error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "iceberg/table_metadata.h"

namespace iceberg::metadata_json_internal {

// table_metadata_from_json up to the snapshot and log lists (left empty)...
base::Status read_metadata_head(const nlohmann::json& in, TableMetadata& m);
// ...and after them (refs, statistics, next-row-id); neither validates.
base::Status read_metadata_tail(const nlohmann::json& in, TableMetadata& m);

// What parse_table_metadata gives for `text`, or nullopt: then only the JSON
// reader can tell.
std::optional<TableMetadata> read_table_metadata_fast(std::string_view text);

// A load-table or commit answer: its metadata location, if any, and metadata.
struct TableAnswer {
  std::optional<std::string> metadata_location;
  std::shared_ptr<const TableMetadata> metadata;
};

// Metadata already read from the file at a location, or nullptr.
using KnownMetadata = std::function<std::shared_ptr<const TableMetadata>(std::string_view location)>;

// The answer that load_table_result_from_json (or, with `location_required`,
// commit_table_response_from_json) would read from the JSON text `body`, or
// nullopt as above. Metadata files are never rewritten, so when `known` has
// metadata for the answer's location, that is the answer's metadata and its
// copy in `body` is not read; "config" is still checked.
std::optional<TableAnswer> read_table_answer_fast(std::string_view body, bool location_required,
                                                  const KnownMetadata& known);

}  // namespace iceberg::metadata_json_internal
