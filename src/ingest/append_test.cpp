// The idempotent append against the in-process test server, over sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>

#include "base/testing.h"
#include "columnar/builder.h"
#include "iceberg/error.h"
#include "iceberg/table_scan.h"
#include "src/ingest/ingest.h"
#include "src/testing/warehouse.h"

namespace velun {
namespace {

using base::testing::IsOk;
using testing::kJan15;
using testing::kNanosPerDay;
using testing::SpanSpec;

// The otel_spans batch of a traces body, routed under agent-1.
columnar::RecordBatchPtr spans_batch(const std::vector<SpanSpec>& spans, uint64_t seed = 1) {
  auto body = nlohmann::json::parse(testing::spans_body(spans, seed));
  auto routed = parse_otlp_routed(body, "demo", kJan15, "session.id", AgentId::try_from("agent-1").value());
  EXPECT_THAT(routed, IsOk());
  return routed->at("agent-1").at(std::string(OTEL_SPANS));
}

// A catalog whose commits first let `before_commit` run (another writer, a
// fault), then reach the real catalog.
class InterposedCatalog final : public iceberg::ForwardingCatalog {
 public:
  InterposedCatalog(iceberg::Catalog& inner, std::function<void()> before_commit)
      : ForwardingCatalog(inner), before_commit_(std::move(before_commit)) {}
  base::Result<iceberg::Table> load_table(const iceberg::TableIdentifier& id) override {
    ++loads;
    const struct Ended {
      std::atomic<int>& count;
      ~Ended() {
        count.fetch_add(1);
        count.notify_all();
      }
    } ended{loads_ended};
    return inner().load_table(id);
  }
  base::Result<iceberg::Table> update_table(const iceberg::TableCommit& commit) override {
    ++commits;
    if (before_commit_) before_commit_();
    return inner().update_table(commit);
  }
  int loads = 0;
  int commits = 0;
  // Loads that have returned or thrown; appends load from a worker thread.
  std::atomic<int> loads_ended = 0;

 private:
  std::function<void()> before_commit_;
};

class AppendTest : public testing::WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    create_agent_tables("agent-1");
    spans_ = load("agent-1", OTEL_SPANS);
  }

  base::Result<AppendResult> append_ids(iceberg::Catalog& catalog, columnar::RecordBatchPtr batch,
                                        std::vector<std::string> ids) {
    return append(catalog, *spans_, std::move(batch), ids);
  }

  // Another writer's commit of `ids` to otel_spans, through its own connection.
  void other_writer_commits(std::vector<std::string> ids, uint64_t seed = 99) {
    auto other = connect();
    auto result = append(*other, load("agent-1", OTEL_SPANS), spans_batch({{}}, seed), ids);
    ASSERT_THAT(result, IsOk());
  }

  int data_file_puts() { return count_requests("PUT", ".parquet"); }

  std::optional<iceberg::Table> spans_;
};

TEST_F(AppendTest, ZeroRowsAndMissingIdsSendNothing) {
  ASSERT_THAT(control().clear_requests(), IsOk());
  const uint64_t tokens = ATTEMPT.load();

  auto empty = append_ids(*catalog_, spans_batch({{}})->slice(0, 0), {});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->rows, 0);
  EXPECT_EQ(empty->table.metadata_location, spans_->metadata_location);

  auto no_ids = append_ids(*catalog_, spans_batch({{}}), {});
  EXPECT_THAT(no_ids, base::testing::IsErrorWith("append needs at least one ingest id"));

  EXPECT_TRUE(control().requests().value().empty());
  EXPECT_EQ(ATTEMPT.load(), tokens);
}

TEST_F(AppendTest, ThreeDaysGiveThreeFilesOfOneTokenInOneSnapshot) {
  auto batch = spans_batch({{.start_time = kJan15 + 2 * kNanosPerDay},
                            {.start_time = kJan15},
                            {.start_time = kJan15 + kNanosPerDay},
                            {.start_time = kJan15 + 5}});
  auto result = append_ids(*catalog_, batch, {"id-a", "id-b"});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->rows, 4);

  const iceberg::TableMetadata& meta = result->table.meta();
  ASSERT_EQ(meta.snapshots.size(), 1u);
  EXPECT_EQ(meta.snapshots[0].summary.additional_properties.at("velun.ingest-id"), "id-a,id-b");
  EXPECT_TRUE(already_ingested(meta, "id-b"));

  const auto files = testing::listed_files(result->table, root_);
  ASSERT_EQ(files.size(), 3u);
  std::set<std::string> tokens;
  std::vector<std::string> names;
  for (const std::string& path : files) {
    const std::string name = std::filesystem::path(path).filename().string();
    ASSERT_TRUE(name.starts_with("otel-") && name.ends_with(".parquet")) << name;
    tokens.insert(name.substr(0, name.size() - std::string("-00000.parquet").size()));
    names.push_back(name.substr(name.size() - std::string("00000.parquet").size()));
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
  EXPECT_EQ(tokens.size(), 1u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"00000.parquet", "00001.parquet", "00002.parquet"}));
  // The first part written is the first row's day.
  bool first_is_jan17 = false;
  for (const std::string& path : files) {
    if (path.ends_with("-00000.parquet")) first_is_jan17 = path.find("event_day=2024-01-17/") != std::string::npos;
  }
  EXPECT_TRUE(first_is_jan17);
  EXPECT_EQ(testing::row_count(testing::scan_all(result->table)), 4);
}

TEST_F(AppendTest, RecordedIdsAreSkippedOrRefusedBeforeAnyFile) {
  ASSERT_THAT(append_ids(*catalog_, spans_batch({{}}), {"id-a"}), IsOk());
  ASSERT_THAT(control().clear_requests(), IsOk());

  ::testing::internal::CaptureStderr();
  auto skipped = append_ids(*catalog_, spans_batch({{}}), {"id-a"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "skip agent-1.otel_spans: every payload was already ingested\n");
  ASSERT_THAT(skipped, IsOk());
  EXPECT_EQ(skipped->rows, 0);

  auto partial = append_ids(*catalog_, spans_batch({{}}), {"id-b", "id-a"});
  EXPECT_THAT(partial, base::testing::IsErrorWith(
                           "some payloads were already ingested; retry with refreshed filtering"));

  // Files may be encoded while the refresh is in flight, but none is stored.
  EXPECT_EQ(count_requests("PUT", "/"), 0);
  EXPECT_EQ(count_requests("POST", "/"), 0);
  EXPECT_EQ(load("agent-1", OTEL_SPANS).meta().snapshots.size(), 1u);
}

TEST_F(AppendTest, ATableRecreatedSinceItWasLoadedGetsItsFilesWhereItNowWrites) {
  // Another writer recreates the table, with its data elsewhere, after this one loaded it.
  ASSERT_THAT(catalog_->drop_table(spans_->identifier), IsOk());
  auto creation = otel_table_creation(OTEL_SPANS, otel_table_schema(OTEL_SPANS).value()).value();
  const std::string elsewhere = spans_->meta().location + "/elsewhere";
  creation.properties["write.data.path"] = elsewhere;
  ASSERT_THAT(catalog_->create_table(spans_->identifier.namespace_(), creation), IsOk());
  ASSERT_THAT(control().clear_requests(), IsOk());

  auto result = append_ids(*catalog_, spans_batch({{}, {}}), {"id-a"});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(data_file_puts(), 1);
  auto tasks = iceberg::TableScanBuilder(result->table).build().value().plan_files();
  ASSERT_THAT(tasks, IsOk());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_TRUE(tasks->front().file.file_path.starts_with(elsewhere + "/")) << tasks->front().file.file_path;
  EXPECT_EQ(testing::row_count(testing::scan_all(result->table)), 2);
}

TEST_F(AppendTest, ConflictWithAWriterThatStoredTheIds) {
  struct Case {
    std::vector<std::string> other_ids;
    std::string expected_error;  // empty: success with the skip line
  } cases[] = {
      {{"id-a", "id-b"}, ""},
      {{"id-b"}, "some payloads were already ingested after commit conflict; retry with refreshed filtering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other_ids.size());
    spans_ = load("agent-1", OTEL_SPANS);
    bool raced = false;
    InterposedCatalog racing(*catalog_, [&] {
      if (raced) return;
      raced = true;
      other_writer_commits(c.other_ids, c.other_ids.size());
    });
    ::testing::internal::CaptureStderr();
    auto result = append_ids(racing, spans_batch({{}}), {"id-a", "id-b"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.expected_error.empty()) {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->rows, 0);
      EXPECT_EQ(err, "skip agent-1.otel_spans: every payload was already ingested after commit conflict\n");
      EXPECT_TRUE(already_ingested(result->table.meta(), "id-a"));
    } else {
      EXPECT_THAT(result, base::testing::IsErrorWith(c.expected_error));
    }
    EXPECT_EQ(racing.commits, 1);
    // Only the other writer's rows are stored.
    EXPECT_EQ(testing::row_count(testing::scan_all(load("agent-1", OTEL_SPANS))), 1);
    // Start the next case from an empty table.
    ASSERT_THAT(catalog_->drop_table(spans_->identifier), IsOk());
    auto creation = otel_table_creation(OTEL_SPANS, otel_table_schema(OTEL_SPANS).value());
    ASSERT_THAT(catalog_->create_table(spans_->identifier.namespace_(), *creation), IsOk());
  }
}

TEST_F(AppendTest, ConflictWithUnrelatedWriterRetriesTheSameFiles) {
  bool raced = false;
  InterposedCatalog racing(*catalog_, [&] {
    if (raced) return;
    raced = true;
    other_writer_commits({"id-other"});
  });
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto result = append_ids(racing, spans_batch({{.start_time = kJan15}, {.start_time = kJan15 + kNanosPerDay}}),
                           {"id-a"});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->rows, 2);
  EXPECT_EQ(racing.commits, 2);
  // Two files of ours and one of the other writer; none written twice.
  EXPECT_EQ(data_file_puts(), 3);
  const iceberg::TableMetadata& meta = result->table.meta();
  ASSERT_EQ(meta.snapshots.size(), 2u);
  EXPECT_EQ(meta.current_snapshot()->summary.additional_properties.at("velun.ingest-id"), "id-a");
  EXPECT_EQ(testing::row_count(testing::scan_all(result->table)), 3);
}

// A clock that moves only when slept on, and keeps every sleep.
class SleepRecordingClock final : public sink::Clock {
 public:
  Instant now() const override { return Instant(elapsed_); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    elapsed_ += duration;
  }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, Instant) override {}

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::nanoseconds elapsed_{0};
};

using std::chrono::milliseconds;

// Each wait lies in the upper half of a span that starts at 100 ms and
// doubles up to 400 ms.
void expect_growing_jittered_waits(const std::vector<std::chrono::nanoseconds>& waits, bool last_cut) {
  std::chrono::nanoseconds span = milliseconds(100);
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(waits[i], span);
    if (!(last_cut && i + 1 == waits.size())) {
      EXPECT_GE(waits[i], span / 2);
    }
    span = std::min<std::chrono::nanoseconds>(span * 2, milliseconds(400));
  }
}

TEST_F(AppendTest, ConflictsAreRetriedAfterGrowingJitteredWaits) {
  testserver::Fault fault;
  fault.kind = testserver::FaultKind::CommitConflict;
  fault.times = 9;
  ASSERT_THAT(control().add_fault(fault), IsOk());
  auto clock = std::make_shared<SleepRecordingClock>();
  const CommitRetry retry{.first_wait = milliseconds(100), .max_wait = milliseconds(400), .clock = clock};
  InterposedCatalog counting(*catalog_, nullptr);
  const std::vector<std::string> ids = {"id-a"};
  auto result = append(counting, *spans_, spans_batch({{}}), ids, retry);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->rows, 1);
  EXPECT_EQ(counting.commits, 10);
  // One load before writing and one after each conflict.
  EXPECT_EQ(counting.loads, 10);
  ASSERT_EQ(clock->sleeps.size(), 9u);
  expect_growing_jittered_waits(clock->sleeps, false);
  // Drawn at random: nine waits of one append are not all alike.
  EXPECT_GT(std::set(clock->sleeps.begin(), clock->sleeps.end()).size(), 1u);
}

TEST_F(AppendTest, ConflictsEndTheAppendOnceItsTimeIsSpent) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds budget;
    std::optional<std::chrono::nanoseconds> deadline_in;  // from the start
    std::chrono::nanoseconds spent;
  } cases[] = {
      {"budget", milliseconds(1500), std::nullopt, milliseconds(1500)},
      {"deadline before the budget", std::chrono::minutes(2), milliseconds(700), milliseconds(700)},
      {"deadline already passed", std::chrono::minutes(2), milliseconds(0), milliseconds(0)},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spans_ = load("agent-1", OTEL_SPANS);
    auto clock = std::make_shared<SleepRecordingClock>();
    CommitRetry retry{.first_wait = milliseconds(100), .max_wait = milliseconds(400), .budget = c.budget,
                      .clock = clock};
    if (c.deadline_in) retry.deadline = clock->now() + *c.deadline_in;
    // Every commit meets another writer's commit that came first.
    InterposedCatalog racing(*catalog_, [&] { other_writer_commits({fmt::format("id-other-{}", ++round)}); });
    const std::vector<std::string> ids = {fmt::format("id-{}", c.name)};
    auto result = append(racing, *spans_, spans_batch({{}}), ids, retry);
    ASSERT_FALSE(result.has_value());
    // The kind once, then the catalog's reason.
    EXPECT_THAT(result.error().message(),
                ::testing::StartsWith("commit snapshot: CatalogCommitConflicts => Requirement failed: "));
    EXPECT_THAT(result.error().message(), ::testing::Not(::testing::HasSubstr("=> CatalogCommitConflicts")));
    EXPECT_EQ(result.error().cause(), nullptr);
    expect_growing_jittered_waits(clock->sleeps, true);
    std::chrono::nanoseconds slept{0};
    for (auto wait : clock->sleeps) slept += wait;
    EXPECT_EQ(slept, c.spent);
    EXPECT_EQ(racing.commits, static_cast<int>(clock->sleeps.size()) + 1);
    EXPECT_FALSE(already_ingested(load("agent-1", OTEL_SPANS).meta(), ids[0]));
  }
}

TEST_F(AppendTest, OtherCommitFailureEndsAtOnceWithoutReload) {
  testserver::Fault fault;
  fault.method = "POST";
  fault.path = "*/tables/otel_spans";
  fault.status = 503;
  ASSERT_THAT(control().add_fault(fault), IsOk());
  InterposedCatalog counting(*catalog_, nullptr);
  auto result = append_ids(counting, spans_batch({{}}), {"id-a"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("commit snapshot: ServiceUnavailable => "))
      << result.error().full();
  EXPECT_EQ(counting.commits, 1);
  EXPECT_EQ(counting.loads, 1);
  // The file stays unreferenced; the ids are not recorded.
  EXPECT_FALSE(already_ingested(load("agent-1", OTEL_SPANS).meta(), "id-a"));
}

TEST_F(AppendTest, RefreshFailureNamesTheTable) {
  testserver::Fault fault;
  fault.method = "GET";
  fault.path = "*/tables/otel_spans";
  fault.status = 500;
  ASSERT_THAT(control().add_fault(fault), IsOk());
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto result = append_ids(*catalog_, spans_batch({{}}), {"id-a"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("load refreshed table agent-1.otel_spans: ServerError => "))
      << result.error().full();
  EXPECT_EQ(data_file_puts(), 0);
}

TEST_F(AppendTest, AnEncoderThatThrowsLeavesNoRefreshUsingItsTable) {
  // The refresh is held by the server while the encoder fails.
  testserver::Fault held;
  held.kind = testserver::FaultKind::Delay;
  held.method = "GET";
  held.path = "*/tables/otel_spans";
  held.delay_ms = 300;
  ASSERT_THAT(control().add_fault(held), IsOk());
  InterposedCatalog catalog(*catalog_, nullptr);
  const std::vector<std::string> ids = {"id-a"};
  before_encoding_for_testing = [] { throw std::bad_alloc(); };
  EXPECT_THROW(append(catalog, *spans_, spans_batch({{}}), ids), std::bad_alloc);
  before_encoding_for_testing = nullptr;
  // The table the call was given is gone: its refresh ended first. A refresh
  // that outlived it would end here, on freed memory (the sanitizer build).
  EXPECT_EQ(catalog.loads_ended.load(), 1);
  catalog.loads_ended.wait(0);

  EXPECT_EQ(data_file_puts(), 0);
  auto stored = append(catalog, *spans_, spans_batch({{}}), ids);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->rows, 1);
}

TEST_F(AppendTest, CommitCheckedCatalogAnswersOnlyItsOwnTable) {
  CommitCheckedCatalog checked(*catalog_, *spans_);
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto own = checked.load_table(spans_->identifier);
  ASSERT_THAT(own, IsOk());
  EXPECT_EQ(own->metadata_location, spans_->metadata_location);
  EXPECT_TRUE(control().requests().value().empty());

  auto other = checked.load_table(iceberg::TableIdentifier::make({"agent-1"}, "otel_logs").value());
  ASSERT_THAT(other, IsOk());
  EXPECT_EQ(other->identifier.name(), "otel_logs");
  EXPECT_EQ(control().requests().value().size(), 1u);
  EXPECT_EQ(checked.debug_string(),
            "CommitCheckedCatalog { inner: " + catalog_->debug_string() + ", table: " + spans_->debug_string() + " }");
}

TEST(ReorderBatchTest, FitsColumnsByName) {
  auto table_schema = columnar::schema({columnar::field("a", columnar::int64(), false),
                                        columnar::field("b", columnar::utf8(), true)});
  const auto longs = [](std::vector<int64_t> values) {
    columnar::Int64Builder builder;
    for (int64_t v : values) builder.append(v);
    return builder.finish().value();
  };
  const auto strings = [](std::vector<std::string> values) {
    columnar::StringBuilder builder;
    for (const auto& v : values) builder.append(v);
    return builder.finish().value();
  };

  // Reordered, with an extra column: matched by name, the extra dropped.
  auto wide = columnar::RecordBatch::make(
                  columnar::schema({columnar::field("x", columnar::int64(), true), columnar::field("b", columnar::utf8(), true),
                                    columnar::field("a", columnar::int64(), false)}),
                  {longs({7, 8}), strings({"p", "q"}), longs({1, 2})})
                  .value();
  auto fitted = reorder_batch(wide, table_schema);
  ASSERT_THAT(fitted, IsOk());
  EXPECT_EQ((*fitted)->num_columns(), 2);
  EXPECT_EQ(static_cast<const columnar::Int64Array&>(*(*fitted)->column(0)).value(1), 2);
  EXPECT_EQ(static_cast<const columnar::StringArray&>(*(*fitted)->column(1)).value(0), "p");

  // A missing nullable column becomes nulls.
  auto narrow =
      columnar::RecordBatch::make(columnar::schema({columnar::field("a", columnar::int64(), false)}), {longs({1, 2, 3})})
          .value();
  auto padded = reorder_batch(narrow, table_schema);
  ASSERT_THAT(padded, IsOk());
  EXPECT_EQ((*padded)->column(1)->null_count(), 3);
  EXPECT_EQ((*padded)->num_rows(), 3);

  // A missing required column is refused.
  auto no_a = columnar::RecordBatch::make(columnar::schema({columnar::field("b", columnar::utf8(), true)}),
                                          {strings({"p"})})
                  .value();
  EXPECT_THAT(reorder_batch(no_a, table_schema),
              base::testing::IsErrorWith("required column a missing for table schema"));

  // A column of another type is refused by the assembly.
  auto wrong = columnar::RecordBatch::make(columnar::schema({columnar::field("a", columnar::utf8(), false)}),
                                           {strings({"p"})})
                   .value();
  auto refused = reorder_batch(wrong, table_schema);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("assemble record batch: ")) << refused.error().full();
}

}  // namespace
}  // namespace velun
