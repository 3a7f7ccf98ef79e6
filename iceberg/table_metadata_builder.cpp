#include "iceberg/table_metadata_builder.h"

#include <algorithm>
#include <charconv>

#include <fmt/ranges.h>

#include "base/text.h"
#include "iceberg/error.h"

namespace iceberg {

namespace {

template <class T, class GetId>
int32_t next_id(const std::vector<T>& items, GetId get_id, int32_t floor) {
  int32_t highest = floor;
  for (const T& item : items) highest = std::max(highest, get_id(item));
  return highest + 1;
}

}  // namespace

bool is_reserved_property(std::string_view key) {
  static constexpr std::string_view kReserved[] = {
      "format-version",        "uuid",           "snapshot-count",         "current-snapshot-id",
      "current-snapshot-summary", "current-snapshot-timestamp-ms", "current-schema", "default-partition-spec",
      "default-sort-order",
  };
  return std::find(std::begin(kReserved), std::end(kReserved), key) != std::end(kReserved);
}

TableMetadataBuilder TableMetadataBuilder::from(const TableMetadata& base, std::optional<std::string> base_location) {
  TableMetadataBuilder b;
  b.metadata_ = base;
  b.base_location_ = std::move(base_location);
  return b;
}

TableMetadataBuilder TableMetadataBuilder::empty(FormatVersion version) {
  TableMetadataBuilder b;
  b.metadata_.format_version = version;
  b.metadata_.current_schema_id = kLastAdded;
  b.metadata_.default_spec_id = kLastAdded;
  b.metadata_.default_sort_order_id = kLastAdded;
  b.changed_ = true;
  return b;
}

base::Status TableMetadataBuilder::assign_uuid(std::string uuid) {
  if (uuid.empty()) return fail(ErrorKind::DataInvalid, "cannot assign an empty table uuid");
  if (uuid == metadata_.table_uuid) return {};
  metadata_.table_uuid = std::move(uuid);
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::upgrade_format_version(FormatVersion version) {
  if (version == metadata_.format_version) return {};
  if (version < metadata_.format_version) {
    return failf(ErrorKind::DataInvalid, "cannot downgrade a {} table to {}", metadata_.format_version, version);
  }
  // Upgrading to v3 starts row lineage at 0; older snapshots keep no row ids.
  if (version >= FormatVersion::V3 && metadata_.format_version < FormatVersion::V3) {
    metadata_.next_row_id = TableMetadata::kInitialRowId;
  }
  metadata_.format_version = version;
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::add_schema(const Schema& schema, std::optional<int32_t> last_column_id) {
  int32_t new_last = std::max(last_column_id.value_or(schema.highest_field_id()), schema.highest_field_id());
  if (last_column_id && *last_column_id < metadata_.last_column_id) {
    return failf(ErrorKind::DataInvalid, "invalid last column id {}, below the table's {}", *last_column_id,
                 metadata_.last_column_id);
  }
  int needed = min_format_version(*schema.as_struct());
  if (needed > format_version_number(metadata_.format_version)) {
    return failf(ErrorKind::DataInvalid, "schema {} needs format version {}, the table is {}", schema.schema_id(),
                 needed, metadata_.format_version);
  }
  for (const Schema& existing : metadata_.schemas) {
    if (existing.same_schema(schema)) {
      last_added_schema_id_ = existing.schema_id();
      metadata_.last_column_id = std::max(metadata_.last_column_id, new_last);
      return {};
    }
  }
  int32_t id = schema.schema_id();
  if (metadata_.schema_by_id(id) != nullptr || id < 0) {
    id = next_id(metadata_.schemas, [](const Schema& s) { return s.schema_id(); }, -1);
  }
  metadata_.schemas.push_back(schema.with_schema_id(id));
  metadata_.last_column_id = std::max(metadata_.last_column_id, new_last);
  last_added_schema_id_ = id;
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::set_current_schema(int32_t schema_id) {
  if (schema_id == kLastAdded) {
    if (!last_added_schema_id_) return fail(ErrorKind::DataInvalid, "cannot set the last added schema: none was added");
    schema_id = *last_added_schema_id_;
  }
  if (metadata_.schema_by_id(schema_id) == nullptr) {
    return failf(ErrorKind::DataInvalid, "cannot set the current schema to the unknown schema {}", schema_id);
  }
  if (schema_id == metadata_.current_schema_id) return {};
  metadata_.current_schema_id = schema_id;
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::add_partition_spec(const PartitionSpec& spec) {
  const Schema* schema = metadata_.schema_by_id(metadata_.current_schema_id);
  if (schema == nullptr) return fail(ErrorKind::DataInvalid, "cannot add a partition spec before a schema");
  VELUN_TRY(validate_partition_spec(spec, *schema));
  int32_t last_partition_id = metadata_.last_partition_id;
  std::vector<PartitionField> fields = spec.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    PartitionField& f = fields[i];
    if (f.field_id) {
      last_partition_id = std::max(last_partition_id, *f.field_id);
      continue;
    }
    if (metadata_.format_version == FormatVersion::V1) {
      // v1 numbers the fields of every spec from 1000.
      f.field_id = kPartitionDataIdStart + static_cast<int32_t>(i);
    } else {
      for (const PartitionSpec& existing : metadata_.partition_specs) {
        for (const PartitionField& e : existing.fields()) {
          if (e.source_id == f.source_id && e.source_ids == f.source_ids && e.transform == f.transform) {
            f.field_id = e.field_id;
          }
        }
      }
      if (!f.field_id) f.field_id = ++last_partition_id;
    }
    last_partition_id = std::max(last_partition_id, *f.field_id);
  }
  PartitionSpecBuilder assigned_builder(spec.spec_id());
  for (PartitionField& f : fields) assigned_builder.add_field(std::move(f));
  // Refuses an assigned id that repeats one given in the spec.
  PartitionSpec assigned = VELUN_TRY(assigned_builder.build());
  for (const PartitionSpec& existing : metadata_.partition_specs) {
    if (existing.fields() == assigned.fields()) {
      last_added_spec_id_ = existing.spec_id();
      return {};
    }
  }
  int32_t id = assigned.spec_id();
  if (metadata_.spec_by_id(id) != nullptr || id < 0) {
    id = next_id(metadata_.partition_specs, [](const PartitionSpec& s) { return s.spec_id(); }, -1);
  }
  metadata_.partition_specs.push_back(assigned.with_spec_id(id));
  metadata_.last_partition_id = last_partition_id;
  last_added_spec_id_ = id;
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::set_default_spec(int32_t spec_id) {
  if (spec_id == kLastAdded) {
    if (!last_added_spec_id_) return fail(ErrorKind::DataInvalid, "cannot set the last added spec: none was added");
    spec_id = *last_added_spec_id_;
  }
  if (metadata_.spec_by_id(spec_id) == nullptr) {
    return failf(ErrorKind::DataInvalid, "cannot set the default spec to the unknown spec {}", spec_id);
  }
  if (spec_id == metadata_.default_spec_id) return {};
  metadata_.default_spec_id = spec_id;
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::add_sort_order(const SortOrder& order) {
  const Schema* schema = metadata_.schema_by_id(metadata_.current_schema_id);
  if (schema == nullptr) return fail(ErrorKind::DataInvalid, "cannot add a sort order before a schema");
  SortOrder candidate = order;
  if (candidate.is_unsorted()) candidate.order_id = SortOrder::kUnsortedOrderId;
  for (const SortOrder& existing : metadata_.sort_orders) {
    if (existing.same_order(candidate)) {
      last_added_order_id_ = existing.order_id;
      return {};
    }
  }
  if (!candidate.is_unsorted() &&
      (candidate.order_id <= 0 || metadata_.sort_order_by_id(candidate.order_id) != nullptr)) {
    candidate.order_id = next_id(metadata_.sort_orders, [](const SortOrder& o) { return o.order_id; }, 0);
  }
  VELUN_TRY(validate_sort_order(candidate, *schema));
  metadata_.sort_orders.push_back(candidate);
  last_added_order_id_ = candidate.order_id;
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::set_default_sort_order(int32_t order_id) {
  if (order_id == kLastAdded) {
    if (!last_added_order_id_) {
      return fail(ErrorKind::DataInvalid, "cannot set the last added sort order: none was added");
    }
    order_id = *last_added_order_id_;
  }
  if (metadata_.sort_order_by_id(order_id) == nullptr) {
    return failf(ErrorKind::DataInvalid, "cannot set the default sort order to the unknown sort order {}", order_id);
  }
  if (order_id == metadata_.default_sort_order_id) return {};
  metadata_.default_sort_order_id = order_id;
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::add_snapshot(const Snapshot& snapshot) {
  if (metadata_.snapshot_by_id(snapshot.snapshot_id) != nullptr) {
    return failf(ErrorKind::DataInvalid, "snapshot {} already exists", snapshot.snapshot_id);
  }
  if (snapshot.parent_snapshot_id && metadata_.snapshot_by_id(*snapshot.parent_snapshot_id) == nullptr) {
    return failf(ErrorKind::DataInvalid, "the parent {} of snapshot {} does not exist", *snapshot.parent_snapshot_id,
                 snapshot.snapshot_id);
  }
  if (metadata_.format_version != FormatVersion::V1 && snapshot.sequence_number <= metadata_.last_sequence_number &&
      snapshot.parent_snapshot_id) {
    return failf(ErrorKind::DataInvalid, "snapshot {} has sequence number {}, not above the last sequence number {}",
                 snapshot.snapshot_id, snapshot.sequence_number, metadata_.last_sequence_number);
  }
  if (snapshot.manifest_list.empty() && metadata_.format_version != FormatVersion::V1) {
    return failf(ErrorKind::DataInvalid, "snapshot {} has no manifest list", snapshot.snapshot_id);
  }
  if (metadata_.format_version >= FormatVersion::V3) {
    if (!snapshot.first_row_id) {
      return failf(ErrorKind::DataInvalid, "snapshot {} of a v3 table needs a first-row-id", snapshot.snapshot_id);
    }
    if (!snapshot.added_rows) {
      return failf(ErrorKind::DataInvalid, "snapshot {} of a v3 table needs added-rows", snapshot.snapshot_id);
    }
    if (*snapshot.added_rows < 0) {
      return failf(ErrorKind::DataInvalid, "snapshot {} has negative added-rows {}", snapshot.snapshot_id,
                   *snapshot.added_rows);
    }
    if (*snapshot.first_row_id < metadata_.next_row_id) {
      return failf(ErrorKind::DataInvalid, "snapshot {} has first-row-id {}, below the table's next-row-id {}",
                   snapshot.snapshot_id, *snapshot.first_row_id, metadata_.next_row_id);
    }
    if (*snapshot.added_rows > INT64_MAX - *snapshot.first_row_id) {
      return failf(ErrorKind::DataInvalid, "snapshot {} overflows the row id space", snapshot.snapshot_id);
    }
    metadata_.next_row_id = *snapshot.first_row_id + *snapshot.added_rows;
  }
  metadata_.snapshots.push_back(snapshot);
  metadata_.last_sequence_number = std::max(metadata_.last_sequence_number, snapshot.sequence_number);
  added_snapshot_ids_.push_back(snapshot.snapshot_id);
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::set_ref(const std::string& name, const SnapshotRef& ref) {
  if (name.empty()) return fail(ErrorKind::DataInvalid, "a snapshot reference needs a name");
  const Snapshot* snapshot = metadata_.snapshot_by_id(ref.snapshot_id);
  if (snapshot == nullptr) {
    return failf(ErrorKind::DataInvalid, "cannot set {} to the unknown snapshot {}", base::quote(name),
                 ref.snapshot_id);
  }
  if (ref.type == SnapshotRefType::Tag && (ref.min_snapshots_to_keep || ref.max_snapshot_age_ms)) {
    return failf(ErrorKind::DataInvalid, "tag {} cannot keep snapshots", base::quote(name));
  }
  if (name == kMainBranch && ref.type != SnapshotRefType::Branch) {
    return fail(ErrorKind::DataInvalid, "main must be a branch");
  }
  const SnapshotRef* existing = metadata_.ref(name);
  if (existing != nullptr && *existing == ref) return {};
  bool newly_added = std::find(added_snapshot_ids_.begin(), added_snapshot_ids_.end(), ref.snapshot_id) !=
                     added_snapshot_ids_.end();
  if (ref.type == SnapshotRefType::Branch && newly_added && existing != nullptr &&
      snapshot->parent_snapshot_id != existing->snapshot_id) {
    // A commit built on an older state would drop the snapshots added since.
    return failf(ErrorKind::DataInvalid, "snapshot {} is not a child of the current snapshot {} of branch {}",
                 ref.snapshot_id, existing->snapshot_id, base::quote(name));
  }
  metadata_.refs[name] = ref;
  if (name == kMainBranch) {
    metadata_.current_snapshot_id = ref.snapshot_id;
    metadata_.snapshot_log.push_back(SnapshotLogEntry{snapshot->timestamp_ms, ref.snapshot_id});
  }
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::remove_snapshots(const std::vector<int64_t>& snapshot_ids) {
  auto removed = [&](int64_t id) { return std::find(snapshot_ids.begin(), snapshot_ids.end(), id) != snapshot_ids.end(); };
  size_t before = metadata_.snapshots.size();
  std::erase_if(metadata_.snapshots, [&](const Snapshot& s) { return removed(s.snapshot_id); });
  if (metadata_.snapshots.size() == before) return {};
  std::erase_if(metadata_.refs, [&](const auto& entry) { return removed(entry.second.snapshot_id); });
  std::erase_if(metadata_.snapshot_log, [&](const SnapshotLogEntry& e) { return removed(e.snapshot_id); });
  if (metadata_.current_snapshot_id && removed(*metadata_.current_snapshot_id)) metadata_.current_snapshot_id.reset();
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::remove_ref(const std::string& name) {
  if (metadata_.refs.erase(name) == 0) return {};
  if (name == kMainBranch) metadata_.current_snapshot_id.reset();
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::set_location(std::string location) {
  if (location.empty()) return fail(ErrorKind::DataInvalid, "a table location must not be empty");
  if (location == metadata_.location) return {};
  metadata_.location = std::move(location);
  changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::set_properties(const std::map<std::string, std::string>& updates) {
  std::vector<std::string> reserved;
  for (const auto& [key, value] : updates) {
    if (is_reserved_property(key)) reserved.push_back(key);
  }
  if (!reserved.empty()) {
    return failf(ErrorKind::DataInvalid, "Table properties should not contain reserved properties, but got [{}]",
                 fmt::join(reserved, ", "));
  }
  for (const auto& [key, value] : updates) metadata_.properties[key] = value;
  if (!updates.empty()) changed_ = true;
  return {};
}

base::Status TableMetadataBuilder::remove_properties(const std::vector<std::string>& removals) {
  for (const std::string& key : removals) {
    if (metadata_.properties.erase(key) > 0) changed_ = true;
  }
  return {};
}

base::Result<TableMetadata> TableMetadataBuilder::build(int64_t now_ms) && {
  TableMetadata out = std::move(metadata_);
  if (!changed_) return out;
  const int64_t previous_update_ms = out.last_updated_ms;
  out.last_updated_ms = now_ms;
  if (base_location_) {
    out.metadata_log.push_back(MetadataLogEntry{previous_update_ms, *base_location_});
    int keep = kMetadataPreviousVersionsMaxDefault;
    if (auto text = out.property(kMetadataPreviousVersionsMaxProperty)) {
      int parsed = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
      if (ec == std::errc() && end == text->data() + text->size() && parsed >= 1) keep = parsed;
    }
    if (out.metadata_log.size() > static_cast<size_t>(keep)) {
      out.metadata_log.erase(out.metadata_log.begin(),
                             out.metadata_log.end() - static_cast<std::ptrdiff_t>(keep));
    }
  }
  VELUN_TRY(validate_table_metadata(out));
  return out;
}

}  // namespace iceberg
