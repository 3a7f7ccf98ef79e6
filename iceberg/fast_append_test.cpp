#include <gtest/gtest.h>

#include "base/testing.h"
#include "iceberg/data_file_writer.h"
#include "iceberg/fanout_writer.h"
#include "iceberg/fast_append.h"
#include "iceberg/manifest.h"
#include "iceberg/manifest_list.h"
#include "iceberg/partition_splitter.h"
#include "iceberg/table_test_support.h"

namespace iceberg {
namespace {

using base::testing::IsOk;
using testing::kJan15;
using testing::kNanosPerDay;
using testing::MemoryCatalog;
using testing::telemetry_batch;
using testing::TelemetryRow;

// Always answers load_table with the table it holds, like the commit wrapper of appends.
class PinnedCatalog : public MemoryCatalog {
 public:
  PinnedCatalog(MemoryCatalog& inner, Table pinned) : MemoryCatalog(nullptr), inner_(inner), pinned_(std::move(pinned)) {}
  base::Result<Table> load_table(const TableIdentifier&) override { return pinned_; }
  base::Result<Table> update_table(const TableCommit& commit) override { return inner_.update_table(commit); }

 private:
  MemoryCatalog& inner_;
  Table pinned_;
};

// Reads through to memory, counting the reads of each location.
class CountingFileIO : public MemoryFileIO {
 public:
  base::Result<std::string> read_file(const std::string& location) override {
    ++reads[location];
    return MemoryFileIO::read_file(location);
  }
  std::map<std::string, int> reads;
};

class FastAppendTest : public ::testing::Test {
 protected:
  // Writes rows of `days` days, `per_day` rows each, as data files of `table`.
  std::vector<DataFile> write_files(const Table& table, int days, int per_day) {
    std::vector<TelemetryRow> rows;
    for (int d = 0; d < days; ++d) {
      for (int i = 0; i < per_day; ++i) rows.push_back({.event_time = kJan15 + d * kNanosPerDay + i, .value = i});
    }
    const TableMetadata& m = table.meta();
    DataFileWriterContext context{io_,
                                  m.current_schema(),
                                  schema_to_arrow(m.current_schema()).value(),
                                  m.default_spec(),
                                  LocationProvider::make(m).value(),
                                  std::make_shared<FileNameGenerator>("otel-" + std::to_string(++writes_)),
                                  {}};
    FanoutPartitionWriter writer(context);
    auto splitter = RecordBatchPartitionSplitter::make(m.current_schema(), m.default_spec()).value();
    auto parts = splitter.split(telemetry_batch(rows)).value();
    for (const auto& part : parts) EXPECT_THAT(writer.write(part), IsOk());
    return writer.close().value();
  }

  base::Result<Table> append(const Table& table, Catalog& catalog, const std::vector<DataFile>& files,
                             std::map<std::string, std::string> properties = {}) {
    Transaction tx(table);
    FastAppend& action = tx.new_fast_append();
    for (const DataFile& f : files) action.add_file(f);
    for (auto& [k, v] : properties) action.set_summary_property(k, v);
    VELUN_TRY(action.apply());
    return tx.commit(catalog);
  }

  std::vector<ManifestFile> manifests_of(const Table& table) {
    return read_manifest_list(io_->read_file(table.meta().current_snapshot()->manifest_list).value()).value();
  }

  std::shared_ptr<CountingFileIO> io_ = std::make_shared<CountingFileIO>();
  MemoryCatalog catalog_{io_};
  TableIdentifier id_ = TableIdentifier::make({"agent"}, "otel_spans").value();
  Table table_ = catalog_.create(id_, testing::telemetry_schema(), testing::day_spec());
  int writes_ = 0;
};

TEST_F(FastAppendTest, FirstAppendOfAV3Table) {
  auto files = write_files(table_, 3, 4);
  auto committed = append(table_, catalog_, files, {{"velun.ingest-id", "a,b"}});
  ASSERT_THAT(committed, IsOk());
  const TableMetadata& m = committed->meta();
  const Snapshot* s = m.current_snapshot();
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s->snapshot_id, 0);
  EXPECT_EQ(s->parent_snapshot_id, std::nullopt);
  EXPECT_EQ(s->sequence_number, 1);
  EXPECT_EQ(s->first_row_id, 0);
  EXPECT_EQ(s->added_rows, 12);
  EXPECT_EQ(m.next_row_id, 12);
  EXPECT_EQ(s->schema_id, 0);
  EXPECT_TRUE(s->manifest_list.starts_with("mem://warehouse/agent.otel_spans/metadata/snap-")) << s->manifest_list;
  const auto& p = s->summary.additional_properties;
  EXPECT_EQ(s->summary.operation, Operation::Append);
  int64_t size = 0;
  for (const DataFile& f : files) size += f.file_size_in_bytes;
  const std::map<std::string, std::string> expected = {
      {"velun.ingest-id", "a,b"},      {"added-data-files", "3"},          {"added-records", "12"},
      {"added-files-size", std::to_string(size)}, {"changed-partition-count", "3"}, {"total-records", "12"},
      {"total-files-size", std::to_string(size)}, {"total-data-files", "3"},        {"total-delete-files", "0"},
      {"total-position-deletes", "0"}, {"total-equality-deletes", "0"}};
  EXPECT_EQ(p, expected);

  auto manifests = manifests_of(*committed);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].added_snapshot_id, s->snapshot_id);
  EXPECT_EQ(manifests[0].sequence_number, 1);
  EXPECT_EQ(manifests[0].first_row_id, 0);
  EXPECT_EQ(manifests[0].added_files_count, 3);
  auto contents = read_manifest(io_->read_file(manifests[0].manifest_path).value()).value();
  inherit_from_manifest_file(contents.entries, manifests[0]);
  ASSERT_EQ(contents.entries.size(), 3u);
  EXPECT_EQ(contents.entries[0].snapshot_id, s->snapshot_id);
  EXPECT_EQ(contents.entries[0].sequence_number, 1);
  EXPECT_EQ(contents.entries[0].data_file.file_path, files[0].file_path);
  EXPECT_EQ(contents.entries[0].data_file.first_row_id, 0);
  EXPECT_EQ(contents.entries[1].data_file.first_row_id, 4);
}

TEST_F(FastAppendTest, SecondAppendKeepsManifestsAndContinuesCounters) {
  auto first = append(table_, catalog_, write_files(table_, 2, 5)).value();
  auto second = append(first, catalog_, write_files(first, 1, 3), {{"velun.ingest-id", "c"}});
  ASSERT_THAT(second, IsOk());
  const Snapshot* s = second->meta().current_snapshot();
  EXPECT_EQ(s->parent_snapshot_id, first.meta().current_snapshot_id);
  EXPECT_EQ(s->sequence_number, 2);
  EXPECT_EQ(s->first_row_id, 10);
  EXPECT_EQ(s->added_rows, 3);
  EXPECT_EQ(second->meta().next_row_id, 13);
  EXPECT_EQ(s->summary.additional_properties.at("total-records"), "13");
  EXPECT_EQ(s->summary.additional_properties.at("total-data-files"), "3");
  EXPECT_EQ(s->summary.additional_properties.at("added-data-files"), "1");
  auto manifests = manifests_of(*second);
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[0].added_snapshot_id, s->snapshot_id);
  EXPECT_EQ(manifests[0].first_row_id, 10);
  EXPECT_EQ(manifests[1], manifests_of(first)[0]);
}

TEST(FastAppendManifestLists, ListsThisProcessWroteAreNotReadAgain) {
  auto io = std::make_shared<CountingFileIO>();
  MemoryCatalog catalog(io);
  const TableIdentifier id = TableIdentifier::make({"agent"}, "counted").value();
  Table table = catalog.create(id, testing::telemetry_schema(), testing::day_spec());
  auto write = [&](const Table& t, int64_t at) {
    const TableMetadata& m = t.meta();
    DataFileWriterContext context{io, m.current_schema(), schema_to_arrow(m.current_schema()).value(),
                                  m.default_spec(), LocationProvider::make(m).value(),
                                  std::make_shared<FileNameGenerator>("otel-" + std::to_string(at)), {}};
    FanoutPartitionWriter writer(context);
    auto splitter = RecordBatchPartitionSplitter::make(m.current_schema(), m.default_spec()).value();
    const auto parts = splitter.split(telemetry_batch({{.event_time = kJan15 + at, .value = at}})).value();
    for (const auto& part : parts) EXPECT_THAT(writer.write(part), IsOk());
    return writer.close().value();
  };
  auto append = [&](const Table& t, int64_t at) {
    Transaction tx(t);
    FastAppend& action = tx.new_fast_append();
    for (const DataFile& f : write(t, at)) action.add_file(f);
    EXPECT_THAT(action.apply(), IsOk());
    return tx.commit(catalog).value();
  };
  Table first = append(table, 1);
  Table second = append(first, 2);
  EXPECT_EQ(io->reads[first.meta().current_snapshot()->manifest_list], 0);

  // A list this process did not write (here a copy under another name) is read.
  TableMetadata moved = second.meta();
  Snapshot& current = moved.snapshots.back();
  ASSERT_EQ(current.snapshot_id, moved.current_snapshot_id);
  const std::string copy = current.manifest_list + ".copy.avro";
  ASSERT_THAT(io->write_file(copy, io->read_file(current.manifest_list).value()), IsOk());
  io->reads.clear();
  current.manifest_list = copy;
  Table third = append(Table{id, std::make_shared<const TableMetadata>(moved), second.metadata_location, io}, 3);
  EXPECT_EQ(io->reads[copy], 1);

  const std::vector<ManifestFile> listed =
      read_manifest_list(io->read_file(third.meta().current_snapshot()->manifest_list).value()).value();
  const std::vector<ManifestFile> before = read_manifest_list(io->read_file(copy).value()).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(std::vector<ManifestFile>(listed.begin() + 1, listed.end()), before);
}

TEST_F(FastAppendTest, OnlyTheNewestListOfEachTableIsKept) {
  Table logs = catalog_.create(TableIdentifier::make({"agent"}, "otel_logs").value(), testing::telemetry_schema(),
                               testing::day_spec());
  const size_t held_before = held_manifest_list_entries();
  // Appends alternate between two tables, each adding one manifest to its table's list.
  constexpr size_t kRounds = 40;
  Table spans = table_;
  for (size_t round = 0; round < kRounds; ++round) {
    spans = append(spans, catalog_, write_files(spans, 1, 1)).value();
    logs = append(logs, catalog_, write_files(logs, 1, 1)).value();
  }
  for (const auto& [location, reads] : io_->reads) {
    EXPECT_FALSE(location.contains("/snap-")) << "each append builds on the list kept for its table: " << location;
  }
  // The newest list of each table, no older one (lists of earlier tests may have gone).
  EXPECT_LE(held_manifest_list_entries(), held_before + 2 * kRounds);
  EXPECT_EQ(manifests_of(spans).size(), kRounds);
  EXPECT_EQ(manifests_of(logs).size(), kRounds);
}

TEST_F(FastAppendTest, StaleStateIsRefusedAsConflictThenSucceedsAfterReload) {
  auto other = append(table_, catalog_, write_files(table_, 1, 2));
  ASSERT_THAT(other, IsOk());

  // Built and committed on the state before the other writer's snapshot.
  auto files = write_files(table_, 1, 3);
  PinnedCatalog pinned(catalog_, table_);
  auto stale = append(table_, pinned, files);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(has_kind(stale.error(), ErrorKind::CatalogCommitConflicts)) << stale.error().full();

  auto reloaded = catalog_.load_table(id_).value();
  auto retried = append(reloaded, catalog_, files);
  ASSERT_THAT(retried, IsOk());
  EXPECT_EQ(retried->meta().current_snapshot()->summary.additional_properties.at("total-records"), "5");
  EXPECT_EQ(manifests_of(*retried).size(), 2u);
}

TEST_F(FastAppendTest, CommitRebuildsOnTheStateItLoads) {
  auto files = write_files(table_, 1, 3);
  Transaction tx(table_);
  tx.new_fast_append().add_file(files[0]);
  ASSERT_THAT(tx.new_fast_append().apply(), IsOk());
  // Another writer commits between apply and commit.
  ASSERT_THAT(append(table_, catalog_, write_files(table_, 1, 2)), IsOk());
  auto committed = tx.commit(catalog_);
  ASSERT_THAT(committed, IsOk());
  const Snapshot* s = committed->meta().current_snapshot();
  EXPECT_EQ(s->sequence_number, 2);
  EXPECT_EQ(s->first_row_id, 2);
  EXPECT_EQ(s->summary.additional_properties.at("total-records"), "5");
  EXPECT_EQ(manifests_of(*committed).size(), 2u);
  EXPECT_EQ(catalog_.commits_received(), 2);
}

TEST_F(FastAppendTest, ConflictsAreRetriedOnlyAsThePropertyAllows) {
  struct Case {
    std::optional<std::string> retries;
    int expected_commits;
  };
  const Case cases[] = {{"0", 1}, {"2", 3}, {std::nullopt, 5}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> properties;
    if (c.retries) properties["commit.retry.num-retries"] = *c.retries;
    MemoryCatalog catalog(io_);
    Table table = catalog.create(id_, testing::telemetry_schema(), testing::day_spec(), properties);
    catalog.before_commit = [](const TableCommit&) -> std::optional<base::Error> {
      return make_error(ErrorKind::CatalogCommitConflicts, "Requirement failed: branch main has changed");
    };
    auto result = append(table, catalog, write_files(table, 1, 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().full(), "CatalogCommitConflicts => Requirement failed: branch main has changed");
    EXPECT_EQ(catalog.commits_received(), c.expected_commits) << c.retries.value_or("unset");
  }
}

TEST_F(FastAppendTest, OtherCommitFailuresAreNotRetried) {
  catalog_.before_commit = [](const TableCommit&) -> std::optional<base::Error> {
    return make_error(ErrorKind::ServiceUnavailable, "503 Service Unavailable");
  };
  auto result = append(table_, catalog_, write_files(table_, 1, 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(has_kind(result.error(), ErrorKind::ServiceUnavailable));
  EXPECT_EQ(catalog_.commits_received(), 1);
  EXPECT_EQ(catalog_.load_table(id_).value().meta().current_snapshot(), nullptr);
}

TEST_F(FastAppendTest, CommitSendsTheRequirementsOfItsState) {
  auto first = append(table_, catalog_, write_files(table_, 1, 1)).value();
  std::vector<TableRequirement> sent;
  catalog_.before_commit = [&](const TableCommit& commit) -> std::optional<base::Error> {
    sent = commit.requirements;
    return std::nullopt;
  };
  ASSERT_THAT(append(first, catalog_, write_files(first, 1, 1)), IsOk());
  const std::vector<TableRequirement> expected = {AssertTableUuid{first.meta().table_uuid},
                                                  AssertRefSnapshotId{"main", first.meta().current_snapshot_id}};
  EXPECT_EQ(sent, expected);
}

TEST_F(FastAppendTest, RefusesBadInput) {
  DataFile wrong_partition;
  wrong_partition.file_path = "mem://x.parquet";
  Transaction tx(table_);
  auto status = tx.new_fast_append().add_file(wrong_partition).apply();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "DataInvalid => data file mem://x.parquet has 0 partition values for a spec of 1 fields");
  auto unapplied = tx.commit(catalog_);
  ASSERT_FALSE(unapplied.has_value());
  EXPECT_EQ(catalog_.commits_received(), 0);

  Table bad = catalog_.create(id_, testing::telemetry_schema(), testing::day_spec(),
                              {{"commit.retry.num-retries", "two"}});
  auto result = append(bad, catalog_, write_files(bad, 1, 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "DataInvalid => table property commit.retry.num-retries is not a count of retries: \"two\"");
  EXPECT_EQ(catalog_.commits_received(), 0);
}

}  // namespace
}  // namespace iceberg
