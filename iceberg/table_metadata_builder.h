// Changes to table metadata with the table spec's validation. Each change
// returns an error (DataInvalid unless said otherwise) and leaves the builder
// as it was when it is refused; build() checks the whole result.
//
// "-1" as a schema, spec or sort order id means the one last added by this
// builder, as in the REST catalog's updates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "iceberg/table_metadata.h"

namespace iceberg {

inline constexpr int32_t kLastAdded = -1;
// Table property bounding the metadata log.
inline constexpr std::string_view kMetadataPreviousVersionsMaxProperty = "write.metadata.previous-versions-max";
inline constexpr int kMetadataPreviousVersionsMaxDefault = 100;

class TableMetadataBuilder {
 public:
  // Changes to an existing table, whose current metadata file is
  // `base_location` (recorded in the metadata log when something changes).
  static TableMetadataBuilder from(const TableMetadata& base, std::optional<std::string> base_location = {});
  // A table that does not exist yet: no schema, spec or sort order until added.
  static TableMetadataBuilder empty(FormatVersion version);

  base::Status assign_uuid(std::string uuid);
  // Refuses a downgrade and versions above 3.
  base::Status upgrade_format_version(FormatVersion version);
  // Reuses the id of an equal schema already present; otherwise keeps the
  // schema's id when it is free, else takes the highest id + 1.
  // `last_column_id` may not go below the table's.
  base::Status add_schema(const Schema& schema, std::optional<int32_t> last_column_id = {});
  base::Status set_current_schema(int32_t schema_id);
  // Assigns missing partition field ids (an equivalent field of an existing
  // spec lends its id, else last-partition-id + 1) and the spec id as for schemas.
  base::Status add_partition_spec(const PartitionSpec& spec);
  base::Status set_default_spec(int32_t spec_id);
  base::Status add_sort_order(const SortOrder& order);
  base::Status set_default_sort_order(int32_t order_id);
  // Checks the id is new, the parent exists, the sequence number is above
  // last-sequence-number (v2+), and in v3 that first-row-id and added-rows
  // are set and first-row-id is not below next-row-id; then advances
  // last-sequence-number and next-row-id.
  base::Status add_snapshot(const Snapshot& snapshot);
  // The snapshot must exist; a branch moved to a snapshot added by this
  // builder must move from that snapshot's parent. Moving main updates
  // current-snapshot-id and the snapshot log.
  base::Status set_ref(const std::string& name, const SnapshotRef& ref);
  // Unknown ids are ignored; references to removed snapshots go with them.
  base::Status remove_snapshots(const std::vector<int64_t>& snapshot_ids);
  base::Status remove_ref(const std::string& name);
  base::Status set_location(std::string location);
  // Reserved properties ("format-version", ...) are refused.
  base::Status set_properties(const std::map<std::string, std::string>& updates);
  base::Status remove_properties(const std::vector<std::string>& removals);

  // The new metadata with last-updated-ms = now_ms when anything changed.
  // Consumes the builder: the metadata is moved out, not copied, since it
  // grows with every snapshot.
  base::Result<TableMetadata> build(int64_t now_ms) &&;

  const TableMetadata& current() const { return metadata_; }
  bool changed() const { return changed_; }

 private:
  TableMetadataBuilder() = default;

  TableMetadata metadata_;
  std::optional<std::string> base_location_;
  bool changed_ = false;
  std::optional<int32_t> last_added_schema_id_;
  std::optional<int32_t> last_added_spec_id_;
  std::optional<int32_t> last_added_order_id_;
  std::vector<int64_t> added_snapshot_ids_;
};

// Properties a table may not set through its properties map.
bool is_reserved_property(std::string_view key);

}  // namespace iceberg
