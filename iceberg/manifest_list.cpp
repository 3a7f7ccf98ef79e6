#include "iceberg/manifest_list.h"

#include <cmath>

#include "avro/container.h"
#include "avro/encoding.h"
#include "base/text.h"
#include "iceberg/avro_internal.h"
#include "iceberg/error.h"

namespace iceberg {

using nlohmann::json;
using namespace avro_internal;

namespace {

bool is_nan(const Literal& v) {
  if (const float* f = std::get_if<float>(&v.value())) return std::isnan(*f);
  if (const double* d = std::get_if<double>(&v.value())) return std::isnan(*d);
  return false;
}

// Appends the binary form of one manifest_file record of
// manifest_list_avro_schema, field by field in its order.
base::Status encode_manifest_file(FormatVersion version, const ManifestFile& m, std::string& out) {
  if (!base::is_valid_utf8(m.manifest_path)) {
    return failf(ErrorKind::DataInvalid, "manifest path {} is not UTF-8", base::quote(m.manifest_path));
  }
  avro::encode_bytes(m.manifest_path, out);
  avro::encode_long(m.manifest_length, out);
  avro::encode_long(m.partition_spec_id, out);
  avro::encode_long(static_cast<int32_t>(m.content), out);
  avro::encode_long(m.sequence_number, out);
  avro::encode_long(m.min_sequence_number, out);
  avro::encode_long(m.added_snapshot_id, out);
  avro::encode_long(m.added_files_count.value_or(0), out);
  avro::encode_long(m.existing_files_count.value_or(0), out);
  avro::encode_long(m.deleted_files_count.value_or(0), out);
  avro::encode_long(m.added_rows_count.value_or(0), out);
  avro::encode_long(m.existing_rows_count.value_or(0), out);
  avro::encode_long(m.deleted_rows_count.value_or(0), out);
  if (m.partitions.empty()) {
    avro::encode_long(0, out);
  } else {
    avro::encode_long(1, out);
    avro::encode_long(static_cast<int64_t>(m.partitions.size()), out);
    for (const PartitionFieldSummary& p : m.partitions) {
      avro::encode_boolean(p.contains_null, out);
      put_optional_bool(p.contains_nan, out);
      put_optional_bytes(p.lower_bound, out);
      put_optional_bytes(p.upper_bound, out);
    }
    avro::encode_long(0, out);
  }
  put_optional_bytes(m.key_metadata, out);
  if (version >= FormatVersion::V3) put_optional_long(m.first_row_id, out);
  return {};
}

// The parsed schema of a version's lists, made once.
base::Result<avro::Schema> list_schema(FormatVersion version) {
  static const auto v2 = avro::Schema::parse(manifest_list_avro_schema(FormatVersion::V2));
  static const auto v3 = avro::Schema::parse(manifest_list_avro_schema(FormatVersion::V3));
  const auto& schema = version >= FormatVersion::V3 ? v3 : v2;
  if (!schema) return failf(ErrorKind::Unexpected, "manifest list Avro schema: {:#}", schema.error());
  return *schema;
}

base::Result<ManifestFile> read_manifest_file(const avro::Value& r) {
  ManifestFile m;
  m.manifest_path = VELUN_TRY(read_string(r, "manifest_path"));
  m.manifest_length = VELUN_TRY(read_long(r, "manifest_length"));
  m.partition_spec_id = VELUN_TRY(read_int(r, "partition_spec_id"));
  int32_t content = VELUN_TRY(read_optional_int(r, "content")).value_or(0);
  if (content != 0 && content != 1) return failf(ErrorKind::DataInvalid, "unknown manifest content {}", content);
  m.content = static_cast<ManifestContent>(content);
  m.sequence_number = VELUN_TRY(read_optional_long(r, "sequence_number")).value_or(0);
  m.min_sequence_number = VELUN_TRY(read_optional_long(r, "min_sequence_number")).value_or(0);
  m.added_snapshot_id = VELUN_TRY(read_long(r, "added_snapshot_id"));
  m.added_files_count = VELUN_TRY(read_optional_int(r, "added_files_count"));
  m.existing_files_count = VELUN_TRY(read_optional_int(r, "existing_files_count"));
  m.deleted_files_count = VELUN_TRY(read_optional_int(r, "deleted_files_count"));
  m.added_rows_count = VELUN_TRY(read_optional_long(r, "added_rows_count"));
  m.existing_rows_count = VELUN_TRY(read_optional_long(r, "existing_rows_count"));
  m.deleted_rows_count = VELUN_TRY(read_optional_long(r, "deleted_rows_count"));
  if (const avro::Value* partitions = r.find_field("partitions"); partitions != nullptr && !partitions->is_null()) {
    auto items = partitions->as_array();
    if (!items) return failf(ErrorKind::DataInvalid, "field partitions: {}", items.error().message());
    for (const avro::Value& item : *items) {
      PartitionFieldSummary s;
      s.contains_null = VELUN_TRY(read_bool(item, "contains_null"));
      s.contains_nan = VELUN_TRY(read_optional_bool(item, "contains_nan"));
      s.lower_bound = VELUN_TRY(read_optional_bytes(item, "lower_bound"));
      s.upper_bound = VELUN_TRY(read_optional_bytes(item, "upper_bound"));
      m.partitions.push_back(std::move(s));
    }
  }
  m.key_metadata = VELUN_TRY(read_optional_bytes(r, "key_metadata"));
  m.first_row_id = VELUN_TRY(read_optional_long(r, "first_row_id"));
  return m;
}

}  // namespace

base::Result<ManifestFile> summarize_manifest(std::string path, int64_t length, const Schema& schema,
                                              const PartitionSpec& spec, ManifestContent content,
                                              int64_t snapshot_id, const std::vector<ManifestEntry>& entries) {
  TypePtr partition_type = VELUN_TRY(spec.partition_type(schema));
  size_t field_count = partition_type->fields().size();
  ManifestFile m;
  m.manifest_path = std::move(path);
  m.manifest_length = length;
  m.partition_spec_id = spec.spec_id();
  m.content = content;
  m.added_snapshot_id = snapshot_id;
  int32_t files[3] = {0, 0, 0};
  int64_t rows[3] = {0, 0, 0};
  std::optional<int64_t> min_sequence;
  std::vector<PartitionFieldSummary> summaries(field_count);
  std::vector<std::optional<Literal>> lower(field_count), upper(field_count);
  for (const ManifestEntry& e : entries) {
    auto status = static_cast<size_t>(e.status);
    files[status] += 1;
    rows[status] += e.data_file.record_count;
    if (e.status != ManifestEntryStatus::Deleted && e.sequence_number) {
      min_sequence = std::min(min_sequence.value_or(*e.sequence_number), *e.sequence_number);
    }
    if (e.data_file.partition.size() != field_count) {
      return failf(ErrorKind::DataInvalid, "data file {} has {} partition values for {} partition fields",
                   base::quote(e.data_file.file_path), e.data_file.partition.size(), field_count);
    }
    for (size_t i = 0; i < field_count; ++i) {
      const std::optional<Literal>& v = e.data_file.partition[i];
      PartitionFieldSummary& s = summaries[i];
      if (!v) {
        s.contains_null = true;
      } else if (is_nan(*v)) {
        s.contains_nan = true;
      } else {
        if (!lower[i] || *v < *lower[i]) lower[i] = v;
        if (!upper[i] || *v > *upper[i]) upper[i] = v;
      }
    }
  }
  for (size_t i = 0; i < field_count; ++i) {
    if (!summaries[i].contains_nan) summaries[i].contains_nan = false;
    if (lower[i]) summaries[i].lower_bound = lower[i]->to_bytes();
    if (upper[i]) summaries[i].upper_bound = upper[i]->to_bytes();
  }
  m.added_files_count = files[static_cast<size_t>(ManifestEntryStatus::Added)];
  m.existing_files_count = files[static_cast<size_t>(ManifestEntryStatus::Existing)];
  m.deleted_files_count = files[static_cast<size_t>(ManifestEntryStatus::Deleted)];
  m.added_rows_count = rows[static_cast<size_t>(ManifestEntryStatus::Added)];
  m.existing_rows_count = rows[static_cast<size_t>(ManifestEntryStatus::Existing)];
  m.deleted_rows_count = rows[static_cast<size_t>(ManifestEntryStatus::Deleted)];
  // Added files without a sequence number get the snapshot's, which is above any explicit one.
  m.min_sequence_number = min_sequence.value_or(kUnassignedSequenceNumber);
  m.partitions = std::move(summaries);
  return m;
}

json manifest_list_avro_schema(FormatVersion version) {
  json summary{{"type", "record"},
               {"name", "r508"},
               {"fields", json::array({field("contains_null", "boolean", 509, false),
                                       field("contains_nan", "boolean", 518, true),
                                       field("lower_bound", "bytes", 510, true),
                                       field("upper_bound", "bytes", 511, true)})}};
  json fields = json::array({
      field("manifest_path", "string", 500, false),
      field("manifest_length", "long", 501, false),
      field("partition_spec_id", "int", 502, false),
      field("content", "int", 517, false),
      field("sequence_number", "long", 515, false),
      field("min_sequence_number", "long", 516, false),
      field("added_snapshot_id", "long", 503, false),
      field("added_files_count", "int", 504, false),
      field("existing_files_count", "int", 505, false),
      field("deleted_files_count", "int", 506, false),
      field("added_rows_count", "long", 512, false),
      field("existing_rows_count", "long", 513, false),
      field("deleted_rows_count", "long", 514, false),
      field("partitions", json{{"type", "array"}, {"items", std::move(summary)}, {"element-id", 508}}, 507, true),
      field("key_metadata", "bytes", 519, true),
  });
  if (version >= FormatVersion::V3) fields.push_back(field("first_row_id", "long", 520, true));
  return json{{"type", "record"}, {"name", "manifest_file"}, {"fields", std::move(fields)}};
}

base::Result<WrittenManifestList> write_manifest_list(FormatVersion version, int64_t snapshot_id,
                                                      std::optional<int64_t> parent_snapshot_id,
                                                      int64_t sequence_number, std::optional<int64_t> first_row_id,
                                                      std::vector<ManifestFile> manifests) {
  if (version == FormatVersion::V1) return fail(ErrorKind::FeatureUnsupported, "writing v1 manifest lists");
  bool lineage = version >= FormatVersion::V3;
  if (lineage && !first_row_id) return fail(ErrorKind::DataInvalid, "a v3 manifest list needs a first row id");
  WrittenManifestList out;
  int64_t next_row_id = first_row_id.value_or(0);
  for (ManifestFile& m : manifests) {
    if (m.sequence_number == kUnassignedSequenceNumber) m.sequence_number = sequence_number;
    if (m.min_sequence_number == kUnassignedSequenceNumber) m.min_sequence_number = sequence_number;
    if (lineage && m.content == ManifestContent::Data && !m.first_row_id) {
      if (!m.added_rows_count || !m.existing_rows_count) {
        return failf(ErrorKind::DataInvalid, "manifest {} has no row counts to assign row ids from",
                     base::quote(m.manifest_path));
      }
      m.first_row_id = next_row_id;
      next_row_id += *m.added_rows_count + *m.existing_rows_count;
    }
  }
  if (lineage) out.assigned_rows = next_row_id - *first_row_id;

  avro::Schema schema = VELUN_TRY(list_schema(version));
  avro::ContainerWriterOptions options;
  options.metadata = {
      {"snapshot-id", std::to_string(snapshot_id)},
      {"parent-snapshot-id", parent_snapshot_id ? std::to_string(*parent_snapshot_id) : "null"},
      {"sequence-number", std::to_string(sequence_number)},
      {"format-version", std::to_string(format_version_number(version))},
  };
  if (lineage) options.metadata.emplace_back("first-row-id", std::to_string(*first_row_id));
  avro::ContainerWriter writer(std::move(schema), std::move(options));
  std::string record;
  for (const ManifestFile& m : manifests) {
    record.clear();
    VELUN_TRY(encode_manifest_file(version, m, record));
    if (auto appended = writer.append_encoded(record); !appended) {
      return failf(ErrorKind::DataInvalid, "manifest list entry {}: {:#}", base::quote(m.manifest_path),
                   appended.error());
    }
  }
  auto bytes = writer.finish();
  if (!bytes) return failf(ErrorKind::IoError, "write manifest list: {:#}", bytes.error());
  out.bytes = std::move(*bytes);
  out.manifests = std::move(manifests);
  return out;
}

base::Result<std::vector<ManifestFile>> read_manifest_list(std::string bytes) {
  auto reader = avro::ContainerReader::open(std::move(bytes));
  if (!reader) return failf(ErrorKind::DataInvalid, "read manifest list: {:#}", reader.error());
  std::vector<ManifestFile> out;
  while (true) {
    auto next = reader->next();
    if (!next) return failf(ErrorKind::DataInvalid, "read manifest list: {:#}", next.error());
    if (!*next) break;
    out.push_back(VELUN_TRY_CTX(fmt::format("manifest list entry {}", out.size()), read_manifest_file(**next)));
  }
  return out;
}

}  // namespace iceberg
