// The metadata files of one fast append: a manifest of one data file, and a
// manifest list that repeats the parent snapshot's entries (its length is
// the table's snapshot count). Reference: zlib's raw deflate, at the list
// writer's level, of a text as long as the list's records and as repetitive
// (their paths and ids), which no encoder of the same bytes can avoid.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "iceberg/manifest.h"
#include "iceberg/manifest_list.h"

namespace {

using namespace iceberg;

Schema span_schema() {
  auto b = Schema::builder();
  b.add_field(NestedField::make_required(1, "agent_id", string_type()));
  b.add_field(NestedField::make_required(2, "start_time", timestamptz_ns_type()));
  for (int32_t id = 3; id <= 30; ++id) b.add_field(NestedField::make_optional(id, "attr_" + std::to_string(id), string_type()));
  return *b.build();
}

PartitionSpec day_spec() {
  return *PartitionSpec::builder(0).add_field(2, 1000, "start_day", Transform::day()).build();
}

// Builds one data-file entry whose path differs only by `i`; its stats cover column ids 1 to 30,
// one per field of span_schema().
ManifestEntry entry(int i) {
  ManifestEntry e;
  DataFile& f = e.data_file;
  f.file_path = "s3://warehouse/cortex/agent/spans/data/start_day=2024-01-15/00000-" + std::to_string(i) +
                "-4f1c2d3e-aaaa-bbbb-cccc-0123456789ab.parquet";
  f.partition = {Literal::date(19737)};
  f.record_count = 1260;
  f.file_size_in_bytes = 101234;
  // Null counts cycle through 0, 1, 2 with the id: id 4 gives 1 and id 6 gives 0.
  for (int32_t id = 1; id <= 30; ++id) {
    f.column_sizes[id] = 3000 + id;
    f.value_counts[id] = 1260;
    f.null_value_counts[id] = id % 3;
    f.lower_bounds[id] = "lower-" + std::to_string(id);
    f.upper_bounds[id] = "upper-" + std::to_string(id);
  }
  f.split_offsets = {4};
  f.sort_order_id = 0;
  return e;
}

void BM_WriteManifest(benchmark::State& state) {
  Schema schema = span_schema();
  PartitionSpec spec = day_spec();
  // Only one entry is written, so each iteration measures the fixed cost of a one-file manifest
  // rather than a per-entry cost.
  std::vector<ManifestEntry> entries = {entry(0)};
  for (auto _ : state) {
    auto bytes = write_manifest(FormatVersion::V3, schema, spec, ManifestContent::Data, entries);
    // A failed write marks the run as errored instead of timing an empty result.
    if (!bytes) state.SkipWithError("write_manifest failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMicrosecond);

// Manifest i carries sequence number i+1 and first_row_id i*1260, so with 1260 added rows each the
// row ranges are contiguous: i=2 starts at 2520, right after i=1 ends at 2519.
std::vector<ManifestFile> snapshot_manifests(int64_t count) {
  std::vector<ManifestFile> out;
  for (int64_t i = 0; i < count; ++i) {
    ManifestFile m;
    m.manifest_path = "s3://warehouse/cortex/agent/spans/metadata/" + std::to_string(1000000 + i) +
                      "-0a1b2c3d-4e5f-6789-abcd-ef0123456789-m0.avro";
    m.manifest_length = 7000 + i;
    m.sequence_number = i + 1;
    m.min_sequence_number = i + 1;
    // Snapshot ids step by 7919 from a large base, so every manifest gets a distinct id.
    m.added_snapshot_id = 4000000000000000000 + i * 7919;
    m.added_files_count = 1;
    m.existing_files_count = 0;
    m.deleted_files_count = 0;
    m.added_rows_count = 1260;
    m.existing_rows_count = 0;
    m.deleted_rows_count = 0;
    m.partitions = {PartitionFieldSummary{false, false, std::string("\x19\x4d\0\0", 4), std::string("\x19\x4d\0\0", 4)}};
    m.first_row_id = i * 1260;
    out.push_back(std::move(m));
  }
  return out;
}

void BM_WriteManifestList(benchmark::State& state) {
  std::vector<ManifestFile> manifests = snapshot_manifests(state.range(0));
  for (auto _ : state) {
    // The fourth argument is one past the last listed manifest's sequence number (count). The
    // fifth is count*1260, the sum of their added rows: an argument of 300 gives 301 and 378000.
    auto written = write_manifest_list(FormatVersion::V3, 42, std::optional<int64_t>(41), state.range(0) + 1,
                                       std::optional<int64_t>(state.range(0) * 1260), manifests);
    if (!written) state.SkipWithError("write_manifest_list failed");
    benchmark::DoNotOptimize(written);
  }
}
// Each argument is the number of manifests in the list, from one snapshot up to 3000.
BENCHMARK(BM_WriteManifestList)->Arg(1)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_DeflateReference(benchmark::State& state) {
  // The list is written once, outside the timed loop, and its returned manifests supply the
  // strings the reference text is built from.
  auto written = write_manifest_list(FormatVersion::V3, 42, std::optional<int64_t>(41), 1, std::optional<int64_t>(0),
                                     snapshot_manifests(state.range(0)));
  std::string data;
  // Each manifest contributes its path, snapshot id and first row id, then 30 equal bytes, so the
  // text grows linearly with the count.
  for (const ManifestFile& m : written->manifests) {
    data += m.manifest_path + std::to_string(m.added_snapshot_id) + std::to_string(*m.first_row_id) +
            std::string(30, '\x02');
  }
  // The buffer is at least compressBound of the input, so the single Z_FINISH call below always
  // has room to finish the stream.
  std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
  for (auto _ : state) {
    z_stream z{};
    // A windowBits of -15 selects raw deflate with a 32 KiB window and no zlib header or checksum.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The stream is set up and torn down inside the loop, so each iteration pays deflate's setup
    // cost as a one-off write would.
    deflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DeflateReference)->Arg(1)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
