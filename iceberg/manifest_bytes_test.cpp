// Manifests and manifest lists must stay byte for byte what earlier versions
// wrote: the files under testdata/ were written by the writer before its
// encoders were rewritten. Sync markers are random, so the expected file's is
// replaced with the written one's before the comparison.
//
// VELUN_UPDATE_GOLDEN=1 rewrites the expected files (after an intended change
// of the format).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "avro/container.h"
#include "iceberg/error.h"
#include "iceberg/manifest.h"
#include "iceberg/manifest_list.h"

namespace iceberg {
namespace {

std::string golden_path(const std::string& name) {
  return std::string(VELUN_SOURCE_DIR) + "/iceberg/testdata/" + name;
}

TypePtr decimal_9_2() { return decimal_type(9, 2); }

Schema wide_schema() {
  return *Schema::builder()
              .with_schema_id(3)
              .add_field(NestedField::make_required(1, "tenant id", string_type()))
              .add_field(NestedField::make_optional(2, "n", int_type()))
              .add_field(NestedField::make_optional(3, "big", long_type()))
              .add_field(NestedField::make_optional(4, "day", date_type()))
              .add_field(NestedField::make_optional(5, "ts", timestamptz_ns_type()))
              .add_field(NestedField::make_optional(6, "price", decimal_9_2()))
              .add_field(NestedField::make_optional(7, "id", uuid_type()))
              .add_field(NestedField::make_optional(8, "code", fixed_type(4)))
              .add_field(NestedField::make_optional(9, "flag", boolean_type()))
              .add_field(NestedField::make_optional(10, "ratio", float_type()))
              .add_field(NestedField::make_optional(11, "score", double_type()))
              .add_field(NestedField::make_optional(12, "blob", binary_type()))
              .add_field(NestedField::make_optional(13, "micros", timestamp_type()))
              .build();
}

// Every field identity-partitioned; names an Avro name cannot hold as they are.
PartitionSpec wide_spec() {
  auto b = PartitionSpec::builder(2);
  b.add_field(1, 1000, "tenant id", Transform::identity());
  b.add_field(2, 1001, "9n", Transform::identity());
  for (int32_t id = 3; id <= 13; ++id) b.add_field(id, 1000 + id - 1, "p" + std::to_string(id), Transform::identity());
  return *b.build();
}

Literal make(TypePtr type, Literal::Storage value) { return *Literal::make(std::move(type), std::move(value)); }

PartitionValues full_partition(int k) {
  return {
      Literal::string("t-" + std::to_string(k) + "\xc3\xa9"),
      Literal::int32(-7 * k),
      Literal::int64(int64_t{1} << (40 + k)),
      Literal::date(19737 + k),
      Literal::time_value(timestamptz_ns_type(), 1705312800123456789 + k),
      make(decimal_9_2(), static_cast<__int128>(-12345 * (k + 1))),
      make(uuid_type(), std::string("0123456789abcdef", 16)),
      make(fixed_type(4), std::string("\0\x01\xfe\xff", 4)),
      Literal::boolean(k % 2 == 0),
      Literal::float32(1.5f * static_cast<float>(k)),
      Literal::float64(-0.25 * k),
      Literal::binary(std::string("\0bin", 4)),
      Literal::time_value(timestamp_type(), -1000 * k),
  };
}

std::vector<ManifestEntry> entries() {
  std::vector<ManifestEntry> out;
  // Every optional field set.
  ManifestEntry full;
  full.status = ManifestEntryStatus::Existing;
  full.snapshot_id = 8123456789012345678;
  full.sequence_number = 4;
  full.file_sequence_number = 3;
  DataFile& f = full.data_file;
  f.content = DataFileContent::Data;
  f.file_path = "s3://bucket/warehouse/t/data/tenant=a/00000-0-\xe2\x82\xac.parquet";
  f.partition = full_partition(1);
  f.record_count = 300;
  f.file_size_in_bytes = 123456;
  f.column_sizes = {{1, 100}, {2, 200}, {13, 1}};
  f.value_counts = {{1, 300}, {2, 300}};
  f.null_value_counts = {{1, 0}, {2, 7}};
  f.nan_value_counts = {{11, 2}};
  f.lower_bounds = {{1, "a"}, {2, std::string("\x01\0\0\0", 4)}};
  f.upper_bounds = {{1, std::string(20, 'z')}, {2, std::string("\xff\xff\xff\x7f", 4)}};
  f.key_metadata = std::string("\0key", 4);
  f.split_offsets = {4, 1 << 20, int64_t{5} << 33};
  f.equality_ids = {1, 2};
  f.sort_order_id = 1;
  f.first_row_id = 1000;
  f.referenced_data_file = "s3://bucket/warehouse/t/data/ref.parquet";
  f.content_offset = 4;
  f.content_size_in_bytes = 77;
  out.push_back(full);

  // Every optional field unset, every partition value null.
  ManifestEntry bare;
  bare.data_file.file_path = "s3://bucket/warehouse/t/data/bare.parquet";
  bare.data_file.partition.assign(13, std::nullopt);
  bare.data_file.record_count = 0;
  bare.data_file.file_size_in_bytes = 4;
  out.push_back(bare);

  // Negative numbers and some values null.
  ManifestEntry mixed;
  mixed.status = ManifestEntryStatus::Deleted;
  mixed.snapshot_id = -1;
  mixed.data_file.file_path = "s3://bucket/warehouse/t/data/mixed.parquet";
  mixed.data_file.partition = full_partition(2);
  mixed.data_file.partition[0].reset();
  mixed.data_file.partition[9].reset();
  mixed.data_file.record_count = int64_t{1} << 62;
  mixed.data_file.file_size_in_bytes = 64;
  mixed.data_file.column_sizes = {{-5, -1}};
  out.push_back(mixed);
  return out;
}

std::vector<ManifestFile> manifests() {
  std::vector<ManifestFile> out;
  ManifestFile full;
  full.manifest_path = "s3://bucket/warehouse/t/metadata/a-m0.avro";
  full.manifest_length = 7000;
  full.partition_spec_id = 2;
  full.content = ManifestContent::Deletes;
  full.sequence_number = 9;
  full.min_sequence_number = 2;
  full.added_snapshot_id = 8123456789012345678;
  full.added_files_count = 3;
  full.existing_files_count = 1;
  full.deleted_files_count = 2;
  full.added_rows_count = 1 << 20;
  full.existing_rows_count = 5;
  full.deleted_rows_count = 6;
  full.partitions = {
      PartitionFieldSummary{true, true, std::string("a"), std::string("zz")},
      PartitionFieldSummary{false, false, std::nullopt, std::nullopt},
      PartitionFieldSummary{false, std::nullopt, std::string("\0", 1), std::nullopt},
  };
  full.key_metadata = "km";
  full.first_row_id = 50;
  out.push_back(full);

  // Unassigned sequence numbers and row ids, assigned by the writer.
  ManifestFile added;
  added.manifest_path = "s3://bucket/warehouse/t/metadata/b-m0.avro";
  added.manifest_length = 6000;
  added.added_snapshot_id = 77;
  added.added_files_count = 1;
  added.existing_files_count = 0;
  added.deleted_files_count = 0;
  added.added_rows_count = 420;
  added.existing_rows_count = 0;
  added.deleted_rows_count = 0;
  out.push_back(added);

  // Counts unknown (as read from v1 lists).
  ManifestFile unknown;
  unknown.manifest_path = "s3://bucket/warehouse/t/metadata/c-m0.avro";
  unknown.manifest_length = 1;
  unknown.sequence_number = 0;
  unknown.min_sequence_number = 0;
  unknown.added_snapshot_id = 1;
  out.push_back(unknown);
  return out;
}

std::string written(const std::string& name) {
  auto version = name.find("v3") != std::string::npos ? FormatVersion::V3 : FormatVersion::V2;
  if (name.starts_with("manifest_list")) {
    std::vector<ManifestFile> list = manifests();
    if (version == FormatVersion::V3) list.back().first_row_id = 7;  // unknown counts cannot assign row ids
    auto out = write_manifest_list(version, 8123456789012345678, std::optional<int64_t>(5), 9,
                                   version == FormatVersion::V3 ? std::optional<int64_t>(1000) : std::nullopt, list);
    EXPECT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
    return out ? out->bytes : "";
  }
  auto out = write_manifest(version, wide_schema(), wide_spec(),
                            name.find("deletes") != std::string::npos ? ManifestContent::Deletes : ManifestContent::Data,
                            entries());
  EXPECT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
  return out ? *out : "";
}

// `bytes` with every occurrence of its container's sync marker replaced by `marker`.
std::string with_marker(std::string bytes, const avro::SyncMarker& marker) {
  auto reader = avro::ContainerReader::open(bytes);
  EXPECT_TRUE(reader.has_value()) << fmt::format("{:#}", reader.error());
  if (!reader) return bytes;
  std::string_view from(reinterpret_cast<const char*>(reader->sync_marker().data()), 16);
  std::string_view to(reinterpret_cast<const char*>(marker.data()), 16);
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 16)) {
    bytes.replace(at, 16, to);
  }
  return bytes;
}

TEST(ManifestBytes, MatchEarlierWriters) {
  const bool update = std::getenv("VELUN_UPDATE_GOLDEN") != nullptr;
  for (std::string name : {"manifest_v2.avro", "manifest_v3.avro", "manifest_deletes_v3.avro", "manifest_list_v2.avro",
                           "manifest_list_v3.avro"}) {
    SCOPED_TRACE(name);
    std::string bytes = written(name);
    ASSERT_FALSE(bytes.empty());
    if (update) {
      std::ofstream(golden_path(name), std::ios::binary) << bytes;
      continue;
    }
    std::ifstream in(golden_path(name), std::ios::binary);
    ASSERT_TRUE(in) << "missing " << golden_path(name);
    std::stringstream expected;
    expected << in.rdbuf();
    auto reader = avro::ContainerReader::open(bytes);
    ASSERT_TRUE(reader.has_value()) << fmt::format("{:#}", reader.error());
    EXPECT_TRUE(with_marker(expected.str(), reader->sync_marker()) == bytes) << "the written bytes differ";
  }
}

// Two writes of the same files share cached schema texts: the second must
// not differ from the first, nor from one after another schema in between.
TEST(ManifestBytes, RepeatedWritesAgree) {
  std::string first = written("manifest_v3.avro");
  Schema other = *Schema::builder().add_field(NestedField::make_required(1, "x", long_type())).build();
  PartitionSpec unpartitioned = *PartitionSpec::builder(0).build();
  ASSERT_TRUE(write_manifest(FormatVersion::V3, other, unpartitioned, ManifestContent::Data, {}).has_value());
  std::string second = written("manifest_v3.avro");
  auto reader = avro::ContainerReader::open(second);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(with_marker(first, reader->sync_marker()) == second);
}

TEST(ManifestBytes, RefuseTextsThatAreNotUtf8) {
  std::vector<ManifestEntry> bad = entries();
  bad[1].data_file.file_path = "s3://bucket/\xff.parquet";
  auto manifest = write_manifest(FormatVersion::V3, wide_schema(), wide_spec(), ManifestContent::Data, bad);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(error_kind(manifest.error()), ErrorKind::DataInvalid);
  bad = entries();
  bad[0].data_file.referenced_data_file = "\xc3";
  EXPECT_FALSE(write_manifest(FormatVersion::V2, wide_schema(), wide_spec(), ManifestContent::Data, bad).has_value());

  std::vector<ManifestFile> list = manifests();
  list[0].manifest_path = "s3://bucket/\xfe-m0.avro";
  auto written = write_manifest_list(FormatVersion::V2, 1, std::nullopt, 1, std::nullopt, list);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(error_kind(written.error()), ErrorKind::DataInvalid);
}

}  // namespace
}  // namespace iceberg
