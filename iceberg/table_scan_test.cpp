#include <gtest/gtest.h>

#include <new>
#include <set>

#include "base/testing.h"
#include "iceberg/data_file_writer.h"
#include "iceberg/fanout_writer.h"
#include "iceberg/fast_append.h"
#include "iceberg/partition_splitter.h"
#include "iceberg/table_scan.h"
#include "iceberg/table_test_support.h"

namespace iceberg {
namespace {

using base::testing::IsOk;
using testing::json_rows;
using testing::kJan15;
using testing::kNanosPerDay;
using testing::telemetry_batch;
using testing::TelemetryRow;

class TableScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faulty_->set_rule([this](FaultInjectingFileIO::Op op, const std::string& location) -> std::optional<base::Error> {
      if ((op == FaultInjectingFileIO::Op::Read || op == FaultInjectingFileIO::Op::ReadRange) &&
          location.ends_with(".parquet"))
        data_reads_.insert(location);
      if (op == FaultInjectingFileIO::Op::Read && location.ends_with("-m0.avro")) manifest_reads_.push_back(location);
      if (out_of_memory_ && location.ends_with(".parquet")) throw std::bad_alloc();
      if (fail_reads_ && op == FaultInjectingFileIO::Op::Read && location.ends_with(".parquet"))
        return make_error(ErrorKind::IoError, "connection reset");
      return std::nullopt;
    });
  }

  // Appends the rows in one snapshot; returns its data files.
  std::vector<DataFile> append(const std::vector<TelemetryRow>& rows, const std::string& prefix = "f") {
    const TableMetadata& m = table_.meta();
    DataFileWriterContext context{faulty_,
                                  m.current_schema(),
                                  schema_to_arrow(m.current_schema()).value(),
                                  m.default_spec(),
                                  LocationProvider::make(m).value(),
                                  std::make_shared<FileNameGenerator>(prefix),
                                  {}};
    FanoutPartitionWriter writer(context);
    auto splitter = RecordBatchPartitionSplitter::make(m.current_schema(), m.default_spec()).value();
    auto parts = splitter.split(telemetry_batch(rows, m.current_schema())).value();
    for (const auto& part : parts) EXPECT_THAT(writer.write(part), IsOk());
    auto files = writer.close().value();
    Transaction tx(table_);
    for (const DataFile& f : files) tx.new_fast_append().add_file(f);
    EXPECT_THAT(tx.new_fast_append().apply(), IsOk());
    table_ = tx.commit(catalog_).value();
    return files;
  }

  base::Result<std::vector<columnar::RecordBatchPtr>> scan(std::optional<Literal> session = std::nullopt) {
    TableScanBuilder builder(table_);
    if (session) builder.filter_equals("session_id", *session);
    auto scan = VELUN_TRY(builder.build());
    auto stream = VELUN_TRY(scan.to_arrow());
    std::vector<columnar::RecordBatchPtr> batches;
    while (auto batch = stream.next()) {
      if (!batch->has_value()) return std::unexpected(batch->error());
      batches.push_back(**batch);
    }
    return batches;
  }

  std::shared_ptr<MemoryFileIO> io_ = std::make_shared<MemoryFileIO>();
  std::shared_ptr<FaultInjectingFileIO> faulty_ = std::make_shared<FaultInjectingFileIO>(io_);
  testing::MemoryCatalog catalog_{faulty_};
  TableIdentifier id_ = TableIdentifier::make({"agent"}, "otel_logs").value();
  Table table_ = catalog_.create(id_, testing::telemetry_schema(), testing::day_spec());
  std::set<std::string> data_reads_;
  std::vector<std::string> manifest_reads_;
  bool fail_reads_ = false;
  bool out_of_memory_ = false;
};

TEST_F(TableScanTest, TableWithoutSnapshotGivesAnEmptyStream) {
  auto batches = scan();
  ASSERT_THAT(batches, IsOk());
  EXPECT_TRUE(batches->empty());
  auto filtered = scan(Literal::string("x"));
  ASSERT_THAT(filtered, IsOk());
  EXPECT_TRUE(filtered->empty());
}

TEST_F(TableScanTest, ReadsBackEveryRowInTheTableArrowForm) {
  std::vector<TelemetryRow> first = {{.event_time = kJan15, .session = "a", .value = 1, .attributes = {{"k", "v"}}},
                                     {.event_time = kJan15 + kNanosPerDay, .session = std::nullopt}};
  std::vector<TelemetryRow> second = {{.tenant = "t2", .event_time = kJan15 + 5, .session = "b", .value = -3}};
  append(first);
  append(second, "g");
  auto batches = scan();
  ASSERT_THAT(batches, IsOk());
  auto all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(json_rows(*batches), json_rows({telemetry_batch(all)}));
  auto expected_schema = schema_to_arrow(table_.meta().current_schema()).value();
  for (const auto& batch : *batches) EXPECT_TRUE(columnar::schema_equals(*batch->schema(), *expected_schema));
}

TEST_F(TableScanTest, EqualityFilterReadsOnlyFilesThatCanHoldTheValue) {
  // Ten files, one per append, with session ranges that do not overlap.
  std::vector<std::vector<DataFile>> files;
  for (int f = 0; f < 10; ++f) {
    std::vector<TelemetryRow> rows;
    for (int i = 0; i < 20; ++i)
      rows.push_back({.event_time = kJan15 + i, .session = fmt::format("s{:02}-{:02}", f, i % 4), .value = i});
    rows.push_back({.event_time = kJan15, .session = std::nullopt});
    files.push_back(append(rows, fmt::format("f{}", f)));
  }
  data_reads_.clear();
  auto batches = scan(Literal::string("s07-02"));
  ASSERT_THAT(batches, IsOk());
  EXPECT_EQ(data_reads_, std::set<std::string>{files[7][0].file_path});
  std::vector<TelemetryRow> expected;
  for (int i = 2; i < 20; i += 4) expected.push_back({.event_time = kJan15 + i, .session = "s07-02", .value = i});
  EXPECT_EQ(json_rows(*batches), json_rows({telemetry_batch(expected)}));

  data_reads_.clear();
  auto none = scan(Literal::string("s05-01x"));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(data_reads_.size(), 1u);  // within the bounds of one file, but not in it
}

TEST_F(TableScanTest, PartitionSourcePredicatePrunesManifestsAndFiles) {
  append({{.event_time = kJan15, .value = 1}}, "a");
  append({{.event_time = kJan15 + kNanosPerDay, .value = 2}}, "b");
  append({{.event_time = kJan15 + kNanosPerDay + 7, .value = 3}}, "c");
  int64_t manifest_reads_before = faulty_->count(FaultInjectingFileIO::Op::Read);
  auto scan = TableScanBuilder(table_)
                  .filter_equals("event_time", Literal::time_value(timestamptz_ns_type(), kJan15 + kNanosPerDay + 7))
                  .build();
  ASSERT_THAT(scan, IsOk());
  auto tasks = scan->plan_files();
  ASSERT_THAT(tasks, IsOk());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_TRUE(tasks->front().file.file_path.ends_with("/event_day=2024-01-16/c-00000.parquet"));
  // The manifest list, then only the two manifests of 2024-01-16.
  EXPECT_EQ(faulty_->count(FaultInjectingFileIO::Op::Read) - manifest_reads_before, 3);
}

TEST_F(TableScanTest, NullsNeverMatchAndFilesWithoutTheColumnReadAsNull) {
  append({{.session = std::nullopt, .value = 1}, {.session = "x", .value = 2}});
  // Evolve the schema: a new optional column that the first file lacks.
  TableMetadata evolved = table_.meta();
  Schema wider = Schema::builder()
                     .with_schema_id(1)
                     .with_fields([&] {
                       auto fields = evolved.current_schema().fields();
                       fields.push_back(NestedField::make_optional(8, "extra", string_type()));
                       return fields;
                     }())
                     .build()
                     .value();
  evolved.schemas.push_back(wider);
  evolved.current_schema_id = 1;
  evolved.last_column_id = 8;
  table_.metadata = std::make_shared<const TableMetadata>(evolved);
  auto batches = scan(Literal::string("x"));
  ASSERT_THAT(batches, IsOk());
  ASSERT_EQ(batches->size(), 1u);
  const auto& batch = (*batches)[0];
  ASSERT_EQ(batch->num_rows(), 1);
  EXPECT_EQ(batch->schema()->field(5)->name(), "extra");
  EXPECT_TRUE(batch->column(5)->is_null(0));
  EXPECT_EQ(static_cast<const columnar::Int64Array&>(*batch->column(3)).value(0), 2);
}

TEST_F(TableScanTest, StreamCanBeDroppedEarly) {
  for (int f = 0; f < 3; ++f) append({{.session = "s", .value = f}}, fmt::format("f{}", f));
  data_reads_.clear();
  auto stream = TableScanBuilder(table_).build().value().to_arrow();
  ASSERT_THAT(stream, IsOk());
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_THAT(*first, IsOk());
  EXPECT_EQ(data_reads_.size(), 1u);
}

TEST_F(TableScanTest, ManifestsAreReadOnlyAsTheStreamIsPulled) {
  // One manifest per append, listed newest first.
  for (int f = 0; f < 3; ++f) append({{.session = "s", .value = f}}, fmt::format("f{}", f));
  const std::vector<FileScanTask> planned = TableScanBuilder(table_).build().value().plan_files().value();
  ASSERT_EQ(planned.size(), 3u);
  const std::vector<std::string> all_manifests = manifest_reads_;
  ASSERT_EQ(all_manifests.size(), 3u);

  manifest_reads_.clear();
  auto stream = TableScanBuilder(table_).build().value().to_arrow();
  ASSERT_THAT(stream, IsOk());
  EXPECT_TRUE(manifest_reads_.empty());
  std::vector<int64_t> values;
  for (size_t pulled = 1; auto batch = stream->next(); ++pulled) {
    ASSERT_THAT(*batch, IsOk());
    EXPECT_EQ(manifest_reads_, std::vector<std::string>(all_manifests.begin(), all_manifests.begin() + pulled));
    values.push_back(static_cast<const columnar::Int64Array&>(*(**batch)->column(3)).value(0));
  }
  EXPECT_EQ(values, (std::vector<int64_t>{2, 1, 0}));
  EXPECT_EQ(manifest_reads_, all_manifests);
}

TEST_F(TableScanTest, RunningOutOfMemoryEndsTheStreamWithAnError) {
  append({{.session = "s"}});
  auto stream = TableScanBuilder(table_).build().value().to_arrow();
  ASSERT_THAT(stream, IsOk());
  out_of_memory_ = true;
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().full(), "Unexpected => out of memory reading the table's files");
  EXPECT_FALSE(stream->next().has_value());
}

// Counts the bytes read from data files by range, and the whole reads.
class DataReadCountingFileIO final : public FileIO {
 public:
  explicit DataReadCountingFileIO(FileIOPtr inner) : inner_(std::move(inner)) {}
  base::Result<std::string> read_file(const std::string& location) override {
    if (location.ends_with(".parquet")) ++whole_reads;
    return inner_->read_file(location);
  }
  base::Result<std::string> read_range(const std::string& location, int64_t offset, int64_t length) override {
    range_bytes += length;
    return inner_->read_range(location, offset, length);
  }
  base::Result<int64_t> file_size(const std::string& location) override { return inner_->file_size(location); }
  base::Status write_file(const std::string& location, std::string_view content) override {
    return inner_->write_file(location, content);
  }
  base::Status delete_file(const std::string& location) override { return inner_->delete_file(location); }

  int whole_reads = 0;
  int64_t range_bytes = 0;

 private:
  FileIOPtr inner_;
};

TEST_F(TableScanTest, LargeRowGroupIsReadInBoundedBatchesAsTheStreamIsPulled) {
  // One data file past the whole-read limit, of one row group: values that
  // do not compress, so that its size comes from its row count.
  std::vector<TelemetryRow> rows(70000);
  uint64_t state = 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string noise;
    for (int k = 0; k < 16; ++k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      noise += fmt::format("{:016x}", state);
    }
    rows[i] = {.event_time = kJan15 + static_cast<int64_t>(i), .value = static_cast<int64_t>(i), .attributes = {{"n", noise}}};
  }
  const std::vector<DataFile> files = append(rows);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_GT(files[0].file_size_in_bytes, kWholeFileReadLimit);

  auto counting = std::make_shared<DataReadCountingFileIO>(faulty_);
  Table table = table_;
  table.io = counting;
  auto stream = TableScanBuilder(table).build().value().to_arrow();
  ASSERT_THAT(stream, IsOk());
  auto first = stream->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_THAT(*first, IsOk());
  EXPECT_LT((**first)->num_rows(), static_cast<int64_t>(rows.size()) / 4);
  EXPECT_LT(counting->range_bytes, files[0].file_size_in_bytes / 4);

  // The rest of the stream: every row once, in order, in batches no larger than the first.
  std::vector<columnar::RecordBatchPtr> batches = {**first};
  while (auto batch = stream->next()) {
    ASSERT_THAT(*batch, IsOk());
    EXPECT_LE((**batch)->num_rows(), (**first)->num_rows());
    batches.push_back(**batch);
  }
  EXPECT_EQ(json_rows(batches), json_rows({telemetry_batch(rows)}));
  EXPECT_EQ(counting->whole_reads, 0);
}

TEST_F(TableScanTest, ErrorsOfBuildingAndReading) {
  append({{.session = "s"}});
  struct Case {
    std::string column;
    Literal value;
    std::string message;
  };
  const Case cases[] = {
      {"nope", Literal::string("x"), "DataInvalid => cannot filter on nope: no such column"},
      {"session_id", Literal::int64(1), "DataInvalid => cannot compare session_id of type string with a long value"},
      {"attributes", Literal::string("x"), "FeatureUnsupported => cannot filter on attributes of type map<string, string>"},
      {"attributes.key", Literal::string("x"), "FeatureUnsupported => cannot filter on the nested column attributes.key"},
  };
  for (const Case& c : cases) {
    auto built = TableScanBuilder(table_).filter_equals(c.column, c.value).build();
    ASSERT_FALSE(built.has_value()) << c.column;
    EXPECT_EQ(built.error().message(), c.message);
  }
  EXPECT_THAT(TableScanBuilder(table_).filter_equals("value", Literal::int32(0)).build(), IsOk());

  fail_reads_ = true;
  auto batches = scan();
  ASSERT_FALSE(batches.has_value());
  EXPECT_TRUE(batches.error().full().starts_with("open data file mem://warehouse/agent.otel_logs/data/")) << batches.error().full();
  EXPECT_TRUE(batches.error().full().ends_with(": IoError => connection reset"));
}

}  // namespace
}  // namespace iceberg
