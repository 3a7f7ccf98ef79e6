#include "iceberg/metadata_json.h"

#include "base/text.h"
#include "iceberg/error.h"
#include "iceberg/json_internal.h"
#include "iceberg/metadata_json_internal.h"
#include "iceberg/schema_json.h"

namespace iceberg {

using nlohmann::json;
using namespace json_internal;

namespace {

void write_sources(json& out, int32_t source_id, const std::vector<int32_t>& source_ids) {
  if (source_ids.size() > 1) {
    out["source-ids"] = source_ids;
  } else {
    out["source-id"] = source_id;
  }
}

// One source is "source-id"; several are "source-ids", whose first is also
// kept as source_id.
base::Status read_sources(const json& in, int32_t& source_id, std::vector<int32_t>& source_ids) {
  source_ids = VELUN_TRY(get_int_list(in, "source-ids"));
  if (source_ids.size() > 1) {
    source_id = source_ids.front();
    return {};
  }
  if (member(in, "source-id") != nullptr) {
    source_id = VELUN_TRY(get_int(in, "source-id"));
  } else if (source_ids.size() == 1) {
    source_id = source_ids.front();
  } else {
    return fail(ErrorKind::DataInvalid, "missing field `source-id`");
  }
  source_ids.clear();
  return {};
}

base::Result<PartitionField> partition_field_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a partition field"));
  PartitionField f;
  VELUN_TRY(read_sources(in, f.source_id, f.source_ids));
  f.field_id = VELUN_TRY(get_optional_int(in, "field-id"));
  f.name = VELUN_TRY(get_string(in, "name"));
  f.transform = Transform::parse(VELUN_TRY(get_string(in, "transform")));
  return f;
}

base::Result<std::vector<PartitionField>> partition_fields_from_json(const json& array) {
  if (!array.is_array()) return fail(ErrorKind::DataInvalid, "partition fields must be an array");
  std::vector<PartitionField> fields;
  for (const json& f : array) fields.push_back(VELUN_TRY(partition_field_from_json(f)));
  return fields;
}

base::Result<PartitionSpec> build_spec(int32_t spec_id, std::vector<PartitionField> fields) {
  PartitionSpecBuilder builder(spec_id);
  for (PartitionField& f : fields) builder.add_field(std::move(f));
  return builder.build();
}

json summary_to_json(const Summary& summary) {
  json out = json::object();
  for (const auto& [k, v] : summary.additional_properties) out[std::string(k)] = v;
  out["operation"] = operation_name(summary.operation);
  return out;
}

base::Result<Summary> summary_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a snapshot summary"));
  Summary summary;
  summary.operation = VELUN_TRY(parse_operation(VELUN_TRY(get_string(in, "operation"))));
  std::vector<SummaryProperties::Entry> entries;
  for (const auto& [k, v] : in.items()) {
    if (k == "operation") continue;
    if (!v.is_string()) return failf(ErrorKind::DataInvalid, "summary entry `{}` must be a string", k);
    entries.emplace_back(k, v.get_ref<const std::string&>());
  }
  summary.additional_properties = SummaryProperties(std::move(entries));
  return summary;
}

template <class T, class Parse>
base::Result<std::vector<T>> parse_list(const json& object, std::string_view key, Parse parse) {
  const json* array = VELUN_TRY(get_array(object, key, false));
  std::vector<T> out;
  out.reserve(array->size());
  for (size_t i = 0; i < array->size(); ++i) {
    out.push_back(VELUN_TRY_CTX(fmt::format("{}[{}]", key, i), parse((*array)[i])));
  }
  return out;
}

base::Result<SnapshotLogEntry> snapshot_log_entry_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a snapshot log entry"));
  return SnapshotLogEntry{VELUN_TRY(get_long(in, "timestamp-ms")), VELUN_TRY(get_long(in, "snapshot-id"))};
}

base::Result<MetadataLogEntry> metadata_log_entry_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a metadata log entry"));
  return MetadataLogEntry{VELUN_TRY(get_long(in, "timestamp-ms")), VELUN_TRY(get_string(in, "metadata-file"))};
}

base::Result<json> raw_array(const json& in, std::string_view key) {
  const json* array = VELUN_TRY(get_array(in, key, false));
  return *array;
}

}  // namespace

json partition_fields_to_json(const PartitionSpec& spec) {
  json fields = json::array();
  for (const PartitionField& f : spec.fields()) {
    json out{{"name", f.name}, {"transform", f.transform.to_string()}};
    write_sources(out, f.source_id, f.source_ids);
    if (f.field_id) out["field-id"] = *f.field_id;
    fields.push_back(std::move(out));
  }
  return fields;
}

json partition_spec_to_json(const PartitionSpec& spec) {
  return json{{"spec-id", spec.spec_id()}, {"fields", partition_fields_to_json(spec)}};
}

base::Result<PartitionSpec> partition_spec_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a partition spec"));
  int32_t spec_id = VELUN_TRY(get_optional_int(in, "spec-id")).value_or(0);
  const json* fields = VELUN_TRY(get_array(in, "fields", true));
  return build_spec(spec_id, VELUN_TRY(partition_fields_from_json(*fields)));
}

json sort_order_to_json(const SortOrder& order) {
  json fields = json::array();
  for (const SortField& f : order.fields) {
    json out{{"transform", f.transform.to_string()},
             {"direction", sort_direction_name(f.direction)},
             {"null-order", null_order_name(f.null_order)}};
    write_sources(out, f.source_id, f.source_ids);
    fields.push_back(std::move(out));
  }
  return json{{"order-id", order.order_id}, {"fields", std::move(fields)}};
}

base::Result<SortOrder> sort_order_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a sort order"));
  SortOrder order;
  order.order_id = VELUN_TRY(get_int(in, "order-id"));
  const json* fields = VELUN_TRY(get_array(in, "fields", true));
  for (const json& f : *fields) {
    VELUN_TRY(expect_object(f, "a sort field"));
    SortField field;
    VELUN_TRY(read_sources(f, field.source_id, field.source_ids));
    field.transform = Transform::parse(VELUN_TRY(get_string(f, "transform")));
    field.direction = VELUN_TRY(parse_sort_direction(VELUN_TRY(get_string(f, "direction"))));
    field.null_order = VELUN_TRY(parse_null_order(VELUN_TRY(get_string(f, "null-order"))));
    order.fields.push_back(std::move(field));
  }
  return order;
}

json snapshot_to_json(const Snapshot& s, FormatVersion version) {
  json out{{"snapshot-id", s.snapshot_id}, {"timestamp-ms", s.timestamp_ms}, {"summary", summary_to_json(s.summary)}};
  if (s.parent_snapshot_id) out["parent-snapshot-id"] = *s.parent_snapshot_id;
  if (version != FormatVersion::V1) out["sequence-number"] = s.sequence_number;
  if (!s.manifest_list.empty()) {
    out["manifest-list"] = s.manifest_list;
  } else {
    out["manifests"] = s.manifests;
  }
  if (s.schema_id) out["schema-id"] = *s.schema_id;
  if (s.first_row_id) out["first-row-id"] = *s.first_row_id;
  if (s.added_rows) out["added-rows"] = *s.added_rows;
  if (s.key_id) out["key-id"] = *s.key_id;
  return out;
}

base::Result<Snapshot> snapshot_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a snapshot"));
  Snapshot s;
  s.snapshot_id = VELUN_TRY(get_long(in, "snapshot-id"));
  s.parent_snapshot_id = VELUN_TRY(get_optional_long(in, "parent-snapshot-id"));
  s.sequence_number = VELUN_TRY(get_optional_long(in, "sequence-number")).value_or(0);
  s.timestamp_ms = VELUN_TRY(get_long(in, "timestamp-ms"));
  s.manifest_list = VELUN_TRY(get_optional_string(in, "manifest-list")).value_or("");
  s.manifests = VELUN_TRY(get_string_list(in, "manifests"));
  if (s.manifest_list.empty() && member(in, "manifests") == nullptr) {
    return fail(ErrorKind::DataInvalid, "missing field `manifest-list`");
  }
  if (const json* summary = member(in, "summary")) s.summary = VELUN_TRY(summary_from_json(*summary));
  s.schema_id = VELUN_TRY(get_optional_int(in, "schema-id"));
  s.first_row_id = VELUN_TRY(get_optional_long(in, "first-row-id"));
  s.added_rows = VELUN_TRY(get_optional_long(in, "added-rows"));
  s.key_id = VELUN_TRY(get_optional_string(in, "key-id"));
  return s;
}

json snapshot_ref_to_json(const SnapshotRef& ref) {
  json out{{"snapshot-id", ref.snapshot_id}, {"type", ref_type_name(ref.type)}};
  if (ref.min_snapshots_to_keep) out["min-snapshots-to-keep"] = *ref.min_snapshots_to_keep;
  if (ref.max_snapshot_age_ms) out["max-snapshot-age-ms"] = *ref.max_snapshot_age_ms;
  if (ref.max_ref_age_ms) out["max-ref-age-ms"] = *ref.max_ref_age_ms;
  return out;
}

base::Result<SnapshotRef> snapshot_ref_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a snapshot reference"));
  SnapshotRef ref;
  ref.snapshot_id = VELUN_TRY(get_long(in, "snapshot-id"));
  ref.type = VELUN_TRY(parse_ref_type(VELUN_TRY(get_string(in, "type"))));
  ref.min_snapshots_to_keep = VELUN_TRY(get_optional_int(in, "min-snapshots-to-keep"));
  ref.max_snapshot_age_ms = VELUN_TRY(get_optional_long(in, "max-snapshot-age-ms"));
  ref.max_ref_age_ms = VELUN_TRY(get_optional_long(in, "max-ref-age-ms"));
  return ref;
}

json table_metadata_to_json(const TableMetadata& m) {
  json out;
  out["format-version"] = format_version_number(m.format_version);
  if (!m.table_uuid.empty()) out["table-uuid"] = m.table_uuid;
  out["location"] = m.location;
  if (m.format_version != FormatVersion::V1) out["last-sequence-number"] = m.last_sequence_number;
  out["last-updated-ms"] = m.last_updated_ms;
  out["last-column-id"] = m.last_column_id;
  json schemas = json::array();
  for (const Schema& s : m.schemas) schemas.push_back(schema_to_json(s));
  out["schemas"] = std::move(schemas);
  out["current-schema-id"] = m.current_schema_id;
  json specs = json::array();
  for (const PartitionSpec& s : m.partition_specs) specs.push_back(partition_spec_to_json(s));
  out["partition-specs"] = std::move(specs);
  out["default-spec-id"] = m.default_spec_id;
  out["last-partition-id"] = m.last_partition_id;
  if (m.format_version == FormatVersion::V1) {
    // Older v1 readers know only the single current schema and spec.
    out["schema"] = schema_to_json(m.current_schema());
    out["partition-spec"] = partition_fields_to_json(m.default_spec());
  }
  json orders = json::array();
  for (const SortOrder& o : m.sort_orders) orders.push_back(sort_order_to_json(o));
  out["sort-orders"] = std::move(orders);
  out["default-sort-order-id"] = m.default_sort_order_id;
  out["properties"] = m.properties;
  // -1 for none, as older readers require the member.
  out["current-snapshot-id"] = m.current_snapshot_id.value_or(-1);
  json refs = json::object();
  for (const auto& [name, ref] : m.refs) refs[name] = snapshot_ref_to_json(ref);
  out["refs"] = std::move(refs);
  json snapshots = json::array();
  for (const Snapshot& s : m.snapshots) snapshots.push_back(snapshot_to_json(s, m.format_version));
  out["snapshots"] = std::move(snapshots);
  json snapshot_log = json::array();
  for (const SnapshotLogEntry& e : m.snapshot_log) {
    snapshot_log.push_back({{"timestamp-ms", e.timestamp_ms}, {"snapshot-id", e.snapshot_id}});
  }
  out["snapshot-log"] = std::move(snapshot_log);
  json metadata_log = json::array();
  for (const MetadataLogEntry& e : m.metadata_log) {
    metadata_log.push_back({{"timestamp-ms", e.timestamp_ms}, {"metadata-file", e.metadata_file}});
  }
  out["metadata-log"] = std::move(metadata_log);
  out["statistics"] = m.statistics;
  out["partition-statistics"] = m.partition_statistics;
  if (!m.encryption_keys.empty()) out["encryption-keys"] = m.encryption_keys;
  if (m.format_version >= FormatVersion::V3) out["next-row-id"] = m.next_row_id;
  return out;
}

namespace metadata_json_internal {

base::Status read_metadata_head(const json& in, TableMetadata& m) {
  VELUN_TRY(expect_object(in, "table metadata"));
  m.format_version = VELUN_TRY(format_version_from_int(VELUN_TRY(get_long(in, "format-version"))));
  bool v1 = m.format_version == FormatVersion::V1;
  m.table_uuid = VELUN_TRY(get_optional_string(in, "table-uuid")).value_or("");
  m.location = VELUN_TRY(get_string(in, "location"));
  // v1 has no sequence numbers: they read as 0.
  if (!v1) m.last_sequence_number = VELUN_TRY(get_long(in, "last-sequence-number"));
  m.last_updated_ms = VELUN_TRY(get_long(in, "last-updated-ms"));
  m.last_column_id = VELUN_TRY(get_int(in, "last-column-id"));

  if (member(in, "schemas") != nullptr || !v1) {
    m.schemas = VELUN_TRY(parse_list<Schema>(in, "schemas", schema_from_json));
    m.current_schema_id = VELUN_TRY(get_int(in, "current-schema-id"));
  } else {
    const json* schema = member(in, "schema");
    if (schema == nullptr) return fail(ErrorKind::DataInvalid, "missing field `schemas`");
    Schema s = VELUN_TRY_CTX("schema", schema_from_json(*schema));
    m.current_schema_id = s.schema_id();
    m.schemas.push_back(std::move(s));
  }

  if (member(in, "partition-specs") != nullptr || !v1) {
    m.partition_specs = VELUN_TRY(parse_list<PartitionSpec>(in, "partition-specs", partition_spec_from_json));
    m.default_spec_id = VELUN_TRY(get_int(in, "default-spec-id"));
  } else {
    const json* fields = member(in, "partition-spec");
    if (fields == nullptr) return fail(ErrorKind::DataInvalid, "missing field `partition-specs`");
    std::vector<PartitionField> parsed = VELUN_TRY_CTX("partition-spec", partition_fields_from_json(*fields));
    // v1 specs carry no field ids; the reference implementation numbers them from 1000.
    for (size_t i = 0; i < parsed.size(); ++i) {
      if (!parsed[i].field_id) parsed[i].field_id = kPartitionDataIdStart + static_cast<int32_t>(i);
    }
    m.partition_specs.push_back(VELUN_TRY(build_spec(0, std::move(parsed))));
    m.default_spec_id = 0;
  }
  if (v1) {
    // Older v1 specs have no field ids at all.
    for (PartitionSpec& spec : m.partition_specs) {
      std::vector<PartitionField> fields = spec.fields();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].field_id) fields[i].field_id = kPartitionDataIdStart + static_cast<int32_t>(i);
      }
      spec = spec.with_fields(std::move(fields));
    }
  }
  int32_t highest_partition_id = kUnpartitionedLastAssignedId;
  for (const PartitionSpec& s : m.partition_specs) {
    highest_partition_id = std::max(highest_partition_id, s.last_assigned_field_id());
  }
  if (v1) {
    m.last_partition_id = VELUN_TRY(get_optional_int(in, "last-partition-id")).value_or(highest_partition_id);
  } else {
    m.last_partition_id = VELUN_TRY(get_int(in, "last-partition-id"));
  }

  if (member(in, "sort-orders") != nullptr || !v1) {
    m.sort_orders = VELUN_TRY(parse_list<SortOrder>(in, "sort-orders", sort_order_from_json));
    m.default_sort_order_id = VELUN_TRY(get_int(in, "default-sort-order-id"));
  } else {
    m.sort_orders.push_back(SortOrder::unsorted());
    m.default_sort_order_id = SortOrder::kUnsortedOrderId;
  }

  m.properties = VELUN_TRY(get_string_map(in, "properties"));
  std::optional<int64_t> current = VELUN_TRY(get_optional_long(in, "current-snapshot-id"));
  if (current && *current != -1) m.current_snapshot_id = current;
  return {};
}

base::Status read_metadata_tail(const json& in, TableMetadata& m) {
  if (const json* refs = member(in, "refs")) {
    if (!refs->is_object()) return fail(ErrorKind::DataInvalid, "`refs` must be a JSON object");
    for (const auto& [name, ref] : refs->items()) {
      m.refs.emplace(name, VELUN_TRY_CTX(fmt::format("refs {}", base::quote(name)), snapshot_ref_from_json(ref)));
    }
  } else if (m.current_snapshot_id) {
    SnapshotRef main;
    main.snapshot_id = *m.current_snapshot_id;
    m.refs.emplace(std::string(kMainBranch), main);
  }

  m.statistics = VELUN_TRY(raw_array(in, "statistics"));
  m.partition_statistics = VELUN_TRY(raw_array(in, "partition-statistics"));
  m.encryption_keys = VELUN_TRY(raw_array(in, "encryption-keys"));
  if (m.format_version >= FormatVersion::V3) {
    m.next_row_id = VELUN_TRY(get_optional_long(in, "next-row-id")).value_or(TableMetadata::kInitialRowId);
  }
  return {};
}

}  // namespace metadata_json_internal

base::Result<TableMetadata> table_metadata_from_json(const json& in) {
  TableMetadata m;
  VELUN_TRY(metadata_json_internal::read_metadata_head(in, m));
  m.snapshots = VELUN_TRY(parse_list<Snapshot>(in, "snapshots", snapshot_from_json));
  if (m.format_version == FormatVersion::V1) {
    for (Snapshot& s : m.snapshots) s.sequence_number = 0;
  }
  m.snapshot_log = VELUN_TRY(parse_list<SnapshotLogEntry>(in, "snapshot-log", snapshot_log_entry_from_json));
  m.metadata_log = VELUN_TRY(parse_list<MetadataLogEntry>(in, "metadata-log", metadata_log_entry_from_json));

  VELUN_TRY(metadata_json_internal::read_metadata_tail(in, m));
  VELUN_TRY(validate_table_metadata(m));
  return m;
}

base::Result<TableMetadata> parse_table_metadata(std::string_view text) {
  if (std::optional<TableMetadata> fast = metadata_json_internal::read_table_metadata_fast(text)) return std::move(*fast);
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fail(ErrorKind::DataInvalid, "table metadata is not valid JSON");
  return table_metadata_from_json(parsed);
}

}  // namespace iceberg
