#include "iceberg/manifest.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "avro/container.h"
#include "avro/encoding.h"
#include "base/text.h"
#include "iceberg/avro_internal.h"
#include "iceberg/error.h"
#include "iceberg/manifest_list.h"
#include "iceberg/metadata_json.h"
#include "iceberg/schema_json.h"

namespace iceberg {

using nlohmann::json;
using namespace avro_internal;

namespace {

// Avro names allow [A-Za-z0-9_] only, and no leading digit; the reference
// implementation writes other characters as "_x" and their hex code.
std::string avro_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (letter || (digit && i > 0)) {
      out.push_back(c);
    } else if (digit) {
      out += "_";
      out.push_back(c);
    } else {
      out += fmt::format("_x{:X}", static_cast<unsigned char>(c));
    }
  }
  return out.empty() ? "_" : out;
}

base::Result<json> partition_record_schema(const Type& partition_type) {
  json fields = json::array();
  for (const NestedField& f : partition_type.fields()) {
    json type = VELUN_TRY(primitive_schema(*f.type, fmt::format("fixed_{}", f.id)));
    fields.push_back(field(avro_name(f.name), std::move(type), f.id, true));
  }
  return json{{"type", "record"}, {"name", "r102"}, {"fields", std::move(fields)}};
}

json list_schema(const char* items, int32_t element_id) {
  return json{{"type", "array"}, {"items", items}, {"element-id", element_id}};
}

std::string_view content_name(ManifestContent content) {
  return content == ManifestContent::Data ? "data" : "deletes";
}

// A list of longs or ints as ["null", array]: null when empty.
template <class T>
void put_optional_list(const std::vector<T>& items, std::string& out) {
  if (items.empty()) {
    avro::encode_long(0, out);
    return;
  }
  avro::encode_long(1, out);
  avro::encode_long(static_cast<int64_t>(items.size()), out);
  for (T x : items) avro::encode_long(x, out);
  avro::encode_long(0, out);
}

base::Status put_string(std::string_view field, const std::string& text, std::string& out) {
  if (!base::is_valid_utf8(text)) return failf(ErrorKind::DataInvalid, "the {} {} is not UTF-8", field, base::quote(text));
  avro::encode_bytes(text, out);
  return {};
}

// Appends the binary form of one manifest_entry record of
// manifest_entry_avro_schema, field by field in its order; `partition` is
// the node of the data file's partition record.
base::Status encode_entry(FormatVersion version, const Type& partition_type, const avro::Node& partition,
                          const ManifestEntry& e, std::string& out) {
  const DataFile& file = e.data_file;
  if (file.partition.size() != partition_type.fields().size()) {
    return failf(ErrorKind::DataInvalid, "data file {} has {} partition values for {} partition fields",
                 base::quote(file.file_path), file.partition.size(), partition_type.fields().size());
  }
  avro::encode_long(static_cast<int32_t>(e.status), out);
  put_optional_long(e.snapshot_id, out);
  put_optional_long(e.sequence_number, out);
  put_optional_long(e.file_sequence_number, out);

  avro::encode_long(static_cast<int32_t>(file.content), out);
  VELUN_TRY(put_string("file path", file.file_path, out));
  avro::encode_bytes(file_format_name(file.file_format), out);
  // Partition values have many types: the generic encoder checks them against the schema.
  std::vector<avro::Value> values;
  values.reserve(file.partition.size());
  for (size_t i = 0; i < file.partition.size(); ++i) {
    const NestedField& f = partition_type.fields()[i];
    const std::optional<Literal>& value = file.partition[i];
    if (value && !(*value->type() == *f.type)) {
      return failf(ErrorKind::DataInvalid, "partition value {} of {} is a {}, expected {}", base::quote(f.name),
                   base::quote(file.file_path), value->type()->to_string(), f.type->to_string());
    }
    values.push_back(value ? VELUN_TRY(to_avro(*value)) : avro::Value::null());
  }
  if (auto encoded = avro::encode(partition, avro::Value::record(partition.field_names, std::move(values)), out);
      !encoded) {
    return failf(ErrorKind::DataInvalid, "partition of {}: {:#}", base::quote(file.file_path), encoded.error());
  }
  avro::encode_long(file.record_count, out);
  avro::encode_long(file.file_size_in_bytes, out);
  put_int_long_map(file.column_sizes, out);
  put_int_long_map(file.value_counts, out);
  put_int_long_map(file.null_value_counts, out);
  put_int_long_map(file.nan_value_counts, out);
  put_int_bytes_map(file.lower_bounds, out);
  put_int_bytes_map(file.upper_bounds, out);
  put_optional_bytes(file.key_metadata, out);
  put_optional_list(file.split_offsets, out);
  put_optional_list(file.equality_ids, out);
  put_optional_int(file.sort_order_id, out);
  if (version >= FormatVersion::V3) put_optional_long(file.first_row_id, out);
  avro::encode_long(file.referenced_data_file ? 1 : 0, out);
  if (file.referenced_data_file) VELUN_TRY(put_string("referenced data file", *file.referenced_data_file, out));
  if (version >= FormatVersion::V3) {
    put_optional_long(file.content_offset, out);
    put_optional_long(file.content_size_in_bytes, out);
  }
  return {};
}

base::Result<PartitionValues> read_partition(const avro::Value* record, const Type& partition_type) {
  PartitionValues values;
  size_t count = partition_type.fields().size();
  if (count == 0) return values;
  if (record == nullptr || record->is_null() || record->size() != count) {
    return failf(ErrorKind::DataInvalid, "the partition tuple does not have {} fields", count);
  }
  // By position: names were made Avro-safe when written.
  for (size_t i = 0; i < count; ++i) {
    const NestedField& f = partition_type.fields()[i];
    const avro::Value& v = record->at(i);
    if (v.is_null()) {
      values.emplace_back();
    } else {
      values.emplace_back(VELUN_TRY_CTX(fmt::format("partition field {}", base::quote(f.name)), from_avro(f.type, v)));
    }
  }
  return values;
}

template <class T>
base::Result<std::vector<T>> read_list(const avro::Value& record, std::string_view name) {
  std::vector<T> out;
  const avro::Value* v = record.find_field(name);
  if (v == nullptr || v->is_null()) return out;
  auto items = v->as_array();
  if (!items) return failf(ErrorKind::DataInvalid, "field {}: {}", name, items.error().message());
  for (const avro::Value& item : *items) {
    if constexpr (std::is_same_v<T, int64_t>) {
      auto x = item.as_long();
      if (!x) return failf(ErrorKind::DataInvalid, "field {}: {}", name, x.error().message());
      out.push_back(*x);
    } else {
      auto x = item.as_int();
      if (!x) return failf(ErrorKind::DataInvalid, "field {}: {}", name, x.error().message());
      out.push_back(*x);
    }
  }
  return out;
}

base::Result<DataFile> read_data_file(const avro::Value& record, const Type& partition_type) {
  DataFile f;
  int32_t content = VELUN_TRY(read_optional_int(record, "content")).value_or(0);
  if (content < 0 || content > 2) return failf(ErrorKind::DataInvalid, "unknown data file content {}", content);
  f.content = static_cast<DataFileContent>(content);
  f.file_path = VELUN_TRY(read_string(record, "file_path"));
  f.file_format = VELUN_TRY(parse_file_format(VELUN_TRY(read_string(record, "file_format"))));
  f.partition = VELUN_TRY(read_partition(record.find_field("partition"), partition_type));
  f.record_count = VELUN_TRY(read_long(record, "record_count"));
  f.file_size_in_bytes = VELUN_TRY(read_long(record, "file_size_in_bytes"));
  f.column_sizes = VELUN_TRY(read_int_long_map(record.find_field("column_sizes"), "column_sizes"));
  f.value_counts = VELUN_TRY(read_int_long_map(record.find_field("value_counts"), "value_counts"));
  f.null_value_counts = VELUN_TRY(read_int_long_map(record.find_field("null_value_counts"), "null_value_counts"));
  f.nan_value_counts = VELUN_TRY(read_int_long_map(record.find_field("nan_value_counts"), "nan_value_counts"));
  f.lower_bounds = VELUN_TRY(read_int_bytes_map(record.find_field("lower_bounds"), "lower_bounds"));
  f.upper_bounds = VELUN_TRY(read_int_bytes_map(record.find_field("upper_bounds"), "upper_bounds"));
  f.key_metadata = VELUN_TRY(read_optional_bytes(record, "key_metadata"));
  f.split_offsets = VELUN_TRY(read_list<int64_t>(record, "split_offsets"));
  f.equality_ids = VELUN_TRY(read_list<int32_t>(record, "equality_ids"));
  f.sort_order_id = VELUN_TRY(read_optional_int(record, "sort_order_id"));
  f.first_row_id = VELUN_TRY(read_optional_long(record, "first_row_id"));
  f.referenced_data_file = VELUN_TRY(read_optional_string(record, "referenced_data_file"));
  f.content_offset = VELUN_TRY(read_optional_long(record, "content_offset"));
  f.content_size_in_bytes = VELUN_TRY(read_optional_long(record, "content_size_in_bytes"));
  return f;
}

}  // namespace

base::Result<json> manifest_entry_avro_schema(FormatVersion version, const Type& partition_type) {
  json data_file = json::array({
      field("content", "int", 134, false),
      field("file_path", "string", 100, false),
      field("file_format", "string", 101, false),
      {{"name", "partition"}, {"type", VELUN_TRY(partition_record_schema(partition_type))}, {"field-id", 102}},
      field("record_count", "long", 103, false),
      field("file_size_in_bytes", "long", 104, false),
      field("column_sizes", int_map_schema("k117_v118", 117, 118, "long"), 108, true),
      field("value_counts", int_map_schema("k119_v120", 119, 120, "long"), 109, true),
      field("null_value_counts", int_map_schema("k121_v122", 121, 122, "long"), 110, true),
      field("nan_value_counts", int_map_schema("k138_v139", 138, 139, "long"), 137, true),
      field("lower_bounds", int_map_schema("k126_v127", 126, 127, "bytes"), 125, true),
      field("upper_bounds", int_map_schema("k129_v130", 129, 130, "bytes"), 128, true),
      field("key_metadata", "bytes", 131, true),
      field("split_offsets", list_schema("long", 133), 132, true),
      field("equality_ids", list_schema("int", 136), 135, true),
      field("sort_order_id", "int", 140, true),
  });
  if (version >= FormatVersion::V3) data_file.push_back(field("first_row_id", "long", 142, true));
  data_file.push_back(field("referenced_data_file", "string", 143, true));
  if (version >= FormatVersion::V3) {
    data_file.push_back(field("content_offset", "long", 144, true));
    data_file.push_back(field("content_size_in_bytes", "long", 145, true));
  }
  return json{{"type", "record"},
              {"name", "manifest_entry"},
              {"fields", json::array({
                             field("status", "int", 0, false),
                             field("snapshot_id", "long", 1, true),
                             field("sequence_number", "long", 3, true),
                             field("file_sequence_number", "long", 4, true),
                             {{"name", "data_file"},
                              {"type", {{"type", "record"}, {"name", "r2"}, {"fields", std::move(data_file)}}},
                              {"field-id", 2}},
                         })}};
}

namespace {

// What every manifest of one schema and spec repeats: its Avro schema and
// the header's texts, made once and kept for the next manifests.
struct ManifestLayout {
  FormatVersion version;
  Schema schema;
  PartitionSpec spec;
  TypePtr partition_type;
  avro::Schema avro_schema;
  const avro::Node* partition = nullptr;  // the data file's partition record
  std::string schema_json, spec_json;
};

bool has_defaults(const Type& type) {
  for (const NestedField& f : type.fields()) {
    if (f.initial_default || f.write_default || (f.type && has_defaults(*f.type))) return true;
  }
  return false;
}

base::Result<std::shared_ptr<const ManifestLayout>> make_layout(FormatVersion version, const Schema& schema,
                                                                const PartitionSpec& spec) {
  TypePtr partition_type = VELUN_TRY(spec.partition_type(schema));
  json avro_schema = VELUN_TRY(manifest_entry_avro_schema(version, *partition_type));
  auto parsed = avro::Schema::parse(avro_schema);
  if (!parsed) return failf(ErrorKind::Unexpected, "manifest Avro schema: {:#}", parsed.error());
  const avro::Node& data_file = *parsed->root().fields[*parsed->root().field_index("data_file")].type;
  const avro::Node* partition = data_file.fields[*data_file.field_index("partition")].type;
  return std::make_shared<const ManifestLayout>(ManifestLayout{version, schema, spec, std::move(partition_type),
                                                               std::move(*parsed), partition,
                                                               schema_to_json(schema).dump(),
                                                               partition_fields_to_json(spec).dump()});
}

// The layout for a schema and spec, from the few this thread used last.
// Schemas with default values are not kept: their JSON numbers compare
// equal across kinds (1 and 1.0) but are written differently.
base::Result<std::shared_ptr<const ManifestLayout>> layout_for(FormatVersion version, const Schema& schema,
                                                               const PartitionSpec& spec) {
  constexpr size_t kKept = 16;
  thread_local std::vector<std::shared_ptr<const ManifestLayout>> recent;
  for (size_t i = 0; i < recent.size(); ++i) {
    const ManifestLayout& l = *recent[i];
    if (l.version == version && l.spec == spec && l.schema == schema) {
      std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i),
                  recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return recent.front();
    }
  }
  auto layout = VELUN_TRY(make_layout(version, schema, spec));
  if (has_defaults(*schema.as_struct())) return layout;
  if (recent.size() == kKept) recent.pop_back();
  recent.insert(recent.begin(), layout);
  return layout;
}

}  // namespace

base::Result<std::string> write_manifest(FormatVersion version, const Schema& schema, const PartitionSpec& spec,
                                         ManifestContent content, const std::vector<ManifestEntry>& entries) {
  if (version == FormatVersion::V1) return fail(ErrorKind::FeatureUnsupported, "writing v1 manifests");
  std::shared_ptr<const ManifestLayout> layout = VELUN_TRY(layout_for(version, schema, spec));

  avro::ContainerWriterOptions options;
  options.metadata = {
      {"schema", layout->schema_json},
      {"schema-id", std::to_string(schema.schema_id())},
      {"partition-spec", layout->spec_json},
      {"partition-spec-id", std::to_string(spec.spec_id())},
      {"format-version", std::to_string(format_version_number(version))},
      {"content", std::string(content_name(content))},
  };
  avro::ContainerWriter writer(layout->avro_schema, std::move(options));
  std::string record;
  for (const ManifestEntry& e : entries) {
    record.clear();
    VELUN_TRY(encode_entry(version, *layout->partition_type, *layout->partition, e, record));
    if (auto appended = writer.append_encoded(record); !appended) {
      return failf(ErrorKind::DataInvalid, "manifest entry for {}: {:#}", base::quote(e.data_file.file_path),
                   appended.error());
    }
  }
  auto bytes = writer.finish();
  if (!bytes) return failf(ErrorKind::IoError, "write manifest: {:#}", bytes.error());
  return std::move(*bytes);
}

base::Result<ManifestContents> read_manifest(std::string bytes) {
  auto reader = avro::ContainerReader::open(std::move(bytes));
  if (!reader) return failf(ErrorKind::DataInvalid, "read manifest: {:#}", reader.error());
  ManifestContents out;
  auto meta = [&](std::string_view key) { return reader->metadata_value(key); };

  if (const std::string* version = meta("format-version")) {
    int64_t number = 0;
    auto [end, ec] = std::from_chars(version->data(), version->data() + version->size(), number);
    if (ec != std::errc() || end != version->data() + version->size()) {
      return failf(ErrorKind::DataInvalid, "manifest format-version {} is not a number", base::quote(*version));
    }
    out.format_version = VELUN_TRY(format_version_from_int(number));
  }
  const std::string* schema_text = meta("schema");
  const std::string* spec_text = meta("partition-spec");
  if (schema_text == nullptr || spec_text == nullptr) {
    return fail(ErrorKind::DataInvalid, "manifest lacks its schema or partition spec");
  }
  json schema_json = json::parse(*schema_text, nullptr, false);
  json spec_json = json::parse(*spec_text, nullptr, false);
  if (schema_json.is_discarded() || spec_json.is_discarded()) {
    return fail(ErrorKind::DataInvalid, "manifest schema or partition spec is not valid JSON");
  }
  out.schema = VELUN_TRY_CTX("manifest schema", schema_from_json(schema_json));
  int32_t spec_id = 0;
  if (const std::string* id = meta("partition-spec-id")) {
    auto [end, ec] = std::from_chars(id->data(), id->data() + id->size(), spec_id);
    if (ec != std::errc() || end != id->data() + id->size()) {
      return failf(ErrorKind::DataInvalid, "manifest partition-spec-id {} is not a number", base::quote(*id));
    }
  }
  // The metadata holds only the fields array; v1 writers may leave out field ids.
  if (spec_json.is_array()) {
    for (size_t i = 0; i < spec_json.size(); ++i) {
      if (spec_json[i].is_object() && !spec_json[i].contains("field-id")) {
        spec_json[i]["field-id"] = kPartitionDataIdStart + static_cast<int32_t>(i);
      }
    }
  }
  out.spec = VELUN_TRY_CTX("manifest partition spec",
                           partition_spec_from_json(json{{"spec-id", spec_id}, {"fields", spec_json}}));
  if (const std::string* content = meta("content")) {
    if (*content == "deletes") {
      out.content = ManifestContent::Deletes;
    } else if (*content != "data") {
      return failf(ErrorKind::DataInvalid, "unknown manifest content {}", base::quote(*content));
    }
  }
  TypePtr partition_type = VELUN_TRY(out.spec.partition_type(out.schema));

  while (true) {
    auto next = reader->next();
    if (!next) return failf(ErrorKind::DataInvalid, "read manifest: {:#}", next.error());
    if (!*next) break;
    const avro::Value& record = **next;
    ManifestEntry e;
    int32_t status = VELUN_TRY(read_int(record, "status"));
    if (status < 0 || status > 2) return failf(ErrorKind::DataInvalid, "unknown manifest entry status {}", status);
    e.status = static_cast<ManifestEntryStatus>(status);
    e.snapshot_id = VELUN_TRY(read_optional_long(record, "snapshot_id"));
    e.sequence_number = VELUN_TRY(read_optional_long(record, "sequence_number"));
    e.file_sequence_number = VELUN_TRY(read_optional_long(record, "file_sequence_number"));
    const avro::Value* data_file = record.find_field("data_file");
    if (data_file == nullptr || data_file->is_null()) return fail(ErrorKind::DataInvalid, "missing field data_file");
    e.data_file = VELUN_TRY_CTX(fmt::format("manifest entry {}", out.entries.size()),
                                read_data_file(*data_file, *partition_type));
    out.entries.push_back(std::move(e));
  }
  return out;
}

void inherit_from_manifest_file(std::vector<ManifestEntry>& entries, const ManifestFile& manifest) {
  bool assign_rows = manifest.content == ManifestContent::Data && manifest.first_row_id.has_value();
  int64_t next_row_id = manifest.first_row_id.value_or(0);
  for (ManifestEntry& e : entries) {
    if (!e.snapshot_id) e.snapshot_id = manifest.added_snapshot_id;
    if (e.status == ManifestEntryStatus::Added) {
      if (!e.sequence_number) e.sequence_number = manifest.sequence_number;
      if (!e.file_sequence_number) e.file_sequence_number = manifest.sequence_number;
    }
    if (assign_rows && e.data_file.content == DataFileContent::Data && !e.data_file.first_row_id) {
      e.data_file.first_row_id = next_row_id;
      next_row_id += e.data_file.record_count;
    }
  }
}

}  // namespace iceberg
