// The write path, transactions and scans against the in-process test server
// over real sockets: REST catalog commits, S3 data and metadata files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "iceberg/data_file_writer.h"
#include "iceberg/fanout_writer.h"
#include "iceberg/fast_append.h"
#include "iceberg/partition_splitter.h"
#include "iceberg/rest_catalog.h"
#include "iceberg/table_scan.h"
#include "iceberg/table_test_support.h"
#include "testserver/server.h"

namespace iceberg {
namespace {

using base::testing::IsOk;
using testing::json_rows;
using testing::kJan15;
using testing::kNanosPerDay;
using testing::telemetry_batch;
using testing::TelemetryRow;

// Answers load_table with the table it holds; forwards the rest. How a
// writer commits on the state it checked rather than the catalog's latest.
class PinnedLoadCatalog : public Catalog {
 public:
  PinnedLoadCatalog(Catalog& inner, Table table) : inner_(inner), table_(std::move(table)) {}
  std::string debug_string() const override { return "PinnedLoadCatalog"; }
  base::Result<std::vector<Namespace>> list_namespaces(const std::optional<Namespace>& p) override {
    return inner_.list_namespaces(p);
  }
  base::Result<NamespaceInfo> create_namespace(const Namespace& ns, const std::map<std::string, std::string>& p) override {
    return inner_.create_namespace(ns, p);
  }
  base::Result<NamespaceInfo> get_namespace(const Namespace& ns) override { return inner_.get_namespace(ns); }
  base::Result<bool> namespace_exists(const Namespace& ns) override { return inner_.namespace_exists(ns); }
  base::Status update_namespace(const Namespace& ns, const std::map<std::string, std::string>& u,
                                const std::vector<std::string>& r) override {
    return inner_.update_namespace(ns, u, r);
  }
  base::Status drop_namespace(const Namespace& ns) override { return inner_.drop_namespace(ns); }
  base::Result<std::vector<TableIdentifier>> list_tables(const Namespace& ns) override { return inner_.list_tables(ns); }
  base::Result<Table> create_table(const Namespace& ns, const TableCreation& c) override {
    return inner_.create_table(ns, c);
  }
  base::Result<Table> load_table(const TableIdentifier& id) override {
    if (id == table_.identifier) return table_;
    return inner_.load_table(id);
  }
  base::Status drop_table(const TableIdentifier& id) override { return inner_.drop_table(id); }
  base::Status purge_table(const TableIdentifier& id) override { return inner_.purge_table(id); }
  base::Result<bool> table_exists(const TableIdentifier& id) override { return inner_.table_exists(id); }
  base::Status rename_table(const TableIdentifier& a, const TableIdentifier& b) override {
    return inner_.rename_table(a, b);
  }
  base::Result<Table> register_table(const TableIdentifier& id, const std::string& l) override {
    return inner_.register_table(id, l);
  }
  base::Result<Table> update_table(const TableCommit& commit) override { return inner_.update_table(commit); }

 private:
  Catalog& inner_;
  Table table_;
};

// Runs a program with these arguments (no shell) and returns its standard output.
std::string run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  return text;
}

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (auto dir = base::testing::artifacts_dir("warehouse")) {
      root_ = *dir / info->name();
      std::filesystem::remove_all(root_);
    } else {
      root_ = temp_.path() / "root";
    }
    testserver::Options options;
    options.root = root_;
    options.access_key = "ak";
    options.secret_key = "sk";
    server_ = testserver::Server::start(options).value();
    ASSERT_THAT(server_->control().register_cortex("demo"), IsOk());
    catalog_ = make_catalog();
    ASSERT_THAT(catalog_->create_namespace(Namespace::make({"agent1"}).value(), {}), IsOk());
    TableCreation creation;
    creation.name = "otel_spans";
    creation.schema = testing::telemetry_schema();
    creation.partition_spec = PartitionSpec::builder(0).add_field(2, "event_day", Transform::day()).build().value();
    creation.properties = {{"format-version", "3"},
                           {"commit.retry.num-retries", "0"},
                           {"write.parquet.compression-codec", "zstd"}};
    auto table = catalog_->create_table(Namespace::make({"agent1"}).value(), creation);
    ASSERT_THAT(table, IsOk());
    table_ = *table;
    ASSERT_EQ(table_.meta().format_version, FormatVersion::V3);
  }

  std::unique_ptr<RestCatalog> make_catalog(std::optional<net::HttpClientOptions> http = std::nullopt) {
    std::map<std::string, std::string> props = {
        {"uri", server_->base_url() + "/_iceberg"}, {"warehouse", "demo"},
        {"rest.sigv4-enabled", "true"},              {"rest.signing-name", "s3tables"},
        {"rest.signing-region", "us-east-1"},        {"s3.endpoint", server_->base_url()},
        {"s3.access-key-id", "ak"},                  {"s3.secret-access-key", "sk"},
        {"s3.region", "us-east-1"},                  {"s3.path-style-access", "true"}};
    RestCatalogOptions options;
    options.http = http;
    return RestCatalog::make("harbex", props, options).value();
  }

  // The write path of an append: split by day, one file per partition,
  // one fast-append snapshot committed through `catalog`.
  base::Result<Table> append(const Table& table, Catalog& catalog, const std::vector<TelemetryRow>& rows,
                             const std::string& prefix = "otel-tok") {
    std::vector<DataFile> files = VELUN_TRY(write(table, rows, prefix));
    Transaction tx(table);
    FastAppend& action = tx.new_fast_append();
    for (const DataFile& f : files) action.add_file(f);
    action.set_summary_property("velun.ingest-id", prefix);
    VELUN_TRY(action.apply());
    return tx.commit(catalog);
  }

  base::Result<std::vector<DataFile>> write(const Table& table, const std::vector<TelemetryRow>& rows,
                                            const std::string& prefix) {
    const TableMetadata& m = table.meta();
    DataFileWriterContext context{table.io,
                                  m.current_schema(),
                                  VELUN_TRY(schema_to_arrow(m.current_schema())),
                                  m.default_spec(),
                                  VELUN_TRY(LocationProvider::make(m)),
                                  std::make_shared<FileNameGenerator>(prefix),
                                  {}};
    FanoutPartitionWriter writer(context);
    auto splitter = VELUN_TRY(RecordBatchPartitionSplitter::make(m.current_schema(), m.default_spec()));
    for (const auto& part : VELUN_TRY(splitter.split(telemetry_batch(rows)))) VELUN_TRY(writer.write(part));
    return writer.close();
  }

  base::Result<std::vector<columnar::RecordBatchPtr>> scan(const Table& table,
                                                           std::optional<std::string> session = std::nullopt) {
    TableScanBuilder builder(table);
    if (session) builder.filter_equals("session_id", Literal::string(*session));
    auto stream = VELUN_TRY(VELUN_TRY(builder.build()).to_arrow());
    std::vector<columnar::RecordBatchPtr> batches;
    while (auto batch = stream.next()) {
      if (!batch->has_value()) return std::unexpected(batch->error());
      batches.push_back(**batch);
    }
    return batches;
  }

  std::filesystem::path local_path(const std::string& location) {
    return root_ / location.substr(std::string("s3://").size());
  }

  base::testing::TempDir temp_;
  std::filesystem::path root_;
  std::unique_ptr<testserver::Server> server_;
  std::unique_ptr<RestCatalog> catalog_;
  TableIdentifier id_ = TableIdentifier::make({"agent1"}, "otel_spans").value();
  Table table_{id_, nullptr, {}, nullptr};
};

std::vector<TelemetryRow> rows_over_days(int days, int per_day, const std::string& session_prefix = "s") {
  std::vector<TelemetryRow> rows;
  for (int d = 0; d < days; ++d) {
    for (int i = 0; i < per_day; ++i) {
      rows.push_back({.tenant = "t1",
                      .event_time = kJan15 + d * kNanosPerDay + i * 1000,
                      .session = i % 5 == 0 ? std::nullopt : std::optional(fmt::format("{}{}", session_prefix, i % 3)),
                      .value = d * 1000 + i,
                      .attributes = {{"day", std::to_string(d)}}});
    }
  }
  return rows;
}

TEST_F(TablesTest, AppendsOneFilePerDayAndScansBackEqualRows) {
  auto rows = rows_over_days(3, 40);
  auto committed = append(table_, *catalog_, rows, "otel-0123456789abcdef-1700000000000000000-0");
  ASSERT_THAT(committed, IsOk());
  auto loaded = catalog_->load_table(id_);
  ASSERT_THAT(loaded, IsOk());
  const Snapshot* snapshot = loaded->meta().current_snapshot();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->summary.additional_properties.at("added-data-files"), "3");
  EXPECT_EQ(snapshot->summary.additional_properties.at("velun.ingest-id"),
            "otel-0123456789abcdef-1700000000000000000-0");
  EXPECT_EQ(loaded->meta().next_row_id, 120);

  auto tasks = TableScanBuilder(*loaded).build().value().plan_files();
  ASSERT_THAT(tasks, IsOk());
  std::vector<std::string> paths;
  for (const auto& task : *tasks) paths.push_back(task.file.file_path);
  const std::string data = loaded->meta().location + "/data/";
  const std::vector<std::string> expected = {
      data + "event_day=2024-01-15/otel-0123456789abcdef-1700000000000000000-0-00000.parquet",
      data + "event_day=2024-01-16/otel-0123456789abcdef-1700000000000000000-0-00001.parquet",
      data + "event_day=2024-01-17/otel-0123456789abcdef-1700000000000000000-0-00002.parquet"};
  EXPECT_EQ(paths, expected);
  for (const auto& path : paths) EXPECT_TRUE(std::filesystem::exists(local_path(path))) << path;

  auto all = scan(*loaded);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(json_rows(*all), json_rows({telemetry_batch(rows)}));

  auto filtered = scan(*loaded, "s1");
  ASSERT_THAT(filtered, IsOk());
  std::vector<TelemetryRow> expected_rows;
  for (const auto& row : rows) {
    if (row.session == "s1") expected_rows.push_back(row);
  }
  ASSERT_FALSE(expected_rows.empty());
  EXPECT_EQ(json_rows(*filtered), json_rows({telemetry_batch(expected_rows)}));
}

TEST_F(TablesTest, SecondWriterOnAStaleStateIsRefusedThenSucceedsAfterReload) {
  Table writer_a = catalog_->load_table(id_).value();
  Table writer_b = catalog_->load_table(id_).value();
  ASSERT_THAT(append(writer_a, *catalog_, rows_over_days(1, 5), "otel-a"), IsOk());

  PinnedLoadCatalog stale(*catalog_, writer_b);
  auto refused = append(writer_b, stale, rows_over_days(2, 3), "otel-b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(has_kind(refused.error(), ErrorKind::CatalogCommitConflicts)) << refused.error().full();

  Table reloaded = catalog_->load_table(id_).value();
  PinnedLoadCatalog fresh(*catalog_, reloaded);
  auto accepted = append(reloaded, fresh, rows_over_days(2, 3), "otel-b");
  ASSERT_THAT(accepted, IsOk());
  auto all = scan(catalog_->load_table(id_).value());
  ASSERT_THAT(all, IsOk());
  auto expected = rows_over_days(1, 5);
  for (auto& row : rows_over_days(2, 3)) expected.push_back(row);
  EXPECT_EQ(json_rows(*all), json_rows({telemetry_batch(expected)}));
}

TEST_F(TablesTest, ReloadsShareTheMetadataReadOnceUntilAnotherWriterCommits) {
  auto committed = append(table_, *catalog_, rows_over_days(1, 3), "otel-a");
  ASSERT_THAT(committed, IsOk());
  // The commit's answer already held what a reload loads.
  Table reloaded = catalog_->load_table(id_).value();
  EXPECT_EQ(reloaded.metadata, committed->metadata);
  EXPECT_EQ(reloaded.metadata_location, committed->metadata_location);
  EXPECT_EQ(catalog_->load_table(id_).value().metadata, committed->metadata);

  // A commit of another catalog is seen in full.
  auto other = make_catalog();
  Table theirs = other->load_table(id_).value();
  ASSERT_THAT(append(theirs, *other, rows_over_days(1, 2), "otel-b"), IsOk());
  Table after = catalog_->load_table(id_).value();
  EXPECT_NE(after.metadata_location, committed->metadata_location);
  ASSERT_NE(after.meta().current_snapshot(), nullptr);
  EXPECT_EQ(after.meta().current_snapshot()->summary.additional_properties.at("velun.ingest-id"), "otel-b");
  EXPECT_EQ(after.meta().snapshots.size(), 2u);

  // A table dropped and created again under the same name is a new table.
  ASSERT_THAT(catalog_->drop_table(id_), IsOk());
  TableCreation creation;
  creation.name = "otel_spans";
  creation.schema = testing::telemetry_schema();
  creation.properties = {{"format-version", "3"}};
  ASSERT_THAT(other->create_table(Namespace::make({"agent1"}).value(), creation), IsOk());
  Table fresh = catalog_->load_table(id_).value();
  EXPECT_TRUE(fresh.meta().snapshots.empty());
  EXPECT_NE(fresh.meta().table_uuid, after.meta().table_uuid);
}

TEST_F(TablesTest, StorageAndCatalogFaultsSurfaceAndLeaveTheTableIntact) {
  auto before_rows = rows_over_days(1, 4);
  ASSERT_THAT(append(table_, *catalog_, before_rows, "otel-first"), IsOk());
  Table table = catalog_->load_table(id_).value();
  auto control = server_->control();

  struct Case {
    std::string name;
    testserver::Fault fault;
    std::string expected_part;
  };
  auto fault = [](testserver::FaultKind kind, std::string method, std::string path, int status, int delay_ms) {
    testserver::Fault f;
    f.kind = kind;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.delay_ms = delay_ms;
    return f;
  };
  const std::string table_path = "/_iceberg/v1/demo/namespaces/agent1/tables/otel_spans";
  using testserver::FaultKind;
  auto data_put = fault(FaultKind::Respond, "PUT", "*.parquet", 503, 0);
  auto manifest_put = fault(FaultKind::Respond, "PUT", "*-m0.avro", 500, 0);
  auto commit = fault(FaultKind::Respond, "POST", table_path, 503, 0);
  auto slow_commit = fault(FaultKind::Respond, "POST", table_path, 503, 3000);
  auto slow_load = fault(FaultKind::Delay, "GET", table_path, 200, 3000);
  const Case cases[] = {{"data file upload", data_put, "503"},
                        {"manifest upload", manifest_put, "500"},
                        {"commit", commit, "503"},
                        {"commit time-out", slow_commit, "imeout"},
                        {"reload time-out", slow_load, "imeout"}};
  net::HttpClientOptions quick;
  quick.total_timeout = std::chrono::milliseconds(1000);
  auto impatient = make_catalog(quick);
  for (const Case& c : cases) {
    ASSERT_THAT(control.clear_faults(), IsOk());
    Table current = impatient->load_table(id_).value();
    ASSERT_THAT(control.add_fault(c.fault), IsOk());
    auto result = append(current, *impatient, rows_over_days(2, 3), "otel-fault");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().full().find(c.expected_part), std::string::npos) << c.name << ": " << result.error().full();
    ASSERT_THAT(control.clear_faults(), IsOk());
    auto after = catalog_->load_table(id_);
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->meta().current_snapshot_id, table.meta().current_snapshot_id) << c.name;
    auto rows = scan(*after);
    ASSERT_THAT(rows, IsOk());
    EXPECT_EQ(json_rows(*rows), json_rows({telemetry_batch(before_rows)})) << c.name;
  }
  // The table still takes appends.
  EXPECT_THAT(append(catalog_->load_table(id_).value(), *catalog_, rows_over_days(1, 2), "otel-last"), IsOk());
}

// The manifest list is encoded while the manifest uploads. The failure
// reported is the first in the order they were written, however late its
// answer comes, and nothing is committed unless both are stored.
TEST_F(TablesTest, UploadsReportTheFirstFailureAndCommitNothing) {
  ASSERT_THAT(append(table_, *catalog_, rows_over_days(1, 4), "otel-first"), IsOk());
  const int64_t before = catalog_->load_table(id_).value().meta().current_snapshot_id.value();
  auto control = server_->control();
  auto refusal = [](std::string path, int status, int delay_ms) {
    testserver::Fault f;
    f.kind = testserver::FaultKind::Respond;
    f.method = "PUT";
    f.path = std::move(path);
    f.status = status;
    f.delay_ms = delay_ms;
    return f;
  };
  const std::string manifest = "*-m0.avro", list = "*/metadata/snap-*.avro";
  const struct {
    std::string name;
    std::vector<testserver::Fault> faults;
    std::string failure;  // the start of the error's chain
    std::string status;
  } cases[] = {
      {"manifest refused after the list",
       {refusal(manifest, 503, 300), refusal(list, 500, 0)},
       "upload manifest s3://",
       "HTTP 503"},
      {"list refused after the manifest",
       {refusal(manifest, 500, 0), refusal(list, 503, 300)},
       "upload manifest s3://",
       "HTTP 500"},
      {"manifest refused alone", {refusal(manifest, 503, 300)}, "upload manifest s3://", "HTTP 503"},
      {"list refused alone", {refusal(list, 503, 0)}, "upload manifest list s3://", "HTTP 503"},
  };
  const std::string commit_path = "/_iceberg/v1/demo/namespaces/agent1/tables/otel_spans";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(control.clear_faults(), IsOk());
    for (const auto& fault : c.faults) ASSERT_THAT(control.add_fault(fault), IsOk());
    ASSERT_THAT(control.clear_requests(), IsOk());
    auto result = append(catalog_->load_table(id_).value(), *catalog_, rows_over_days(1, 3), "otel-fault");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().full().starts_with(c.failure)) << result.error().full();
    EXPECT_NE(result.error().full().find(c.status), std::string::npos) << result.error().full();
    auto requests = control.requests();
    ASSERT_THAT(requests, IsOk());
    for (const auto& request : *requests) {
      EXPECT_FALSE(request.method == "POST" && request.path == commit_path);
      // As with each upload awaited at once, none follows a refused manifest.
      if (c.failure == "upload manifest s3://") {
        EXPECT_EQ(request.path.find("/metadata/snap-"), std::string::npos);
      }
    }
    EXPECT_EQ(catalog_->load_table(id_).value().meta().current_snapshot_id, before);
  }
  ASSERT_THAT(control.clear_faults(), IsOk());
  EXPECT_THAT(append(catalog_->load_table(id_).value(), *catalog_, rows_over_days(1, 2), "otel-last"), IsOk());
}

TEST_F(TablesTest, SessionFilterReadsOnlyFilesThatCanHoldTheSession) {
  std::vector<TelemetryRow> all;
  for (int f = 0; f < 12; ++f) {
    std::vector<TelemetryRow> rows;
    for (int i = 0; i < 30; ++i)
      rows.push_back({.event_time = kJan15 + i * 1000, .session = fmt::format("sess-{:02}-{}", f, i % 6), .value = i});
    ASSERT_THAT(append(catalog_->load_table(id_).value(), *catalog_, rows, fmt::format("otel-{:02}", f)), IsOk());
    all.insert(all.end(), rows.begin(), rows.end());
  }
  Table table = catalog_->load_table(id_).value();
  std::set<std::string> data_reads;
  auto counting = std::make_shared<FaultInjectingFileIO>(table.io);
  counting->set_rule([&](FaultInjectingFileIO::Op op, const std::string& location) -> std::optional<base::Error> {
    if (op != FaultInjectingFileIO::Op::Write && location.ends_with(".parquet")) data_reads.insert(location);
    return std::nullopt;
  });
  table.io = counting;

  auto matched = scan(table, "sess-08-3");
  ASSERT_THAT(matched, IsOk());
  ASSERT_EQ(data_reads.size(), 1u);
  EXPECT_NE(data_reads.begin()->find("otel-08-00000.parquet"), std::string::npos) << *data_reads.begin();
  std::vector<TelemetryRow> expected;
  for (const auto& row : all) {
    if (row.session == "sess-08-3") expected.push_back(row);
  }
  EXPECT_EQ(expected.size(), 5u);
  EXPECT_EQ(json_rows(*matched), json_rows({telemetry_batch(expected)}));

  data_reads.clear();
  auto unfiltered = scan(table);
  ASSERT_THAT(unfiltered, IsOk());
  EXPECT_EQ(data_reads.size(), 12u);
  EXPECT_EQ(json_rows(*unfiltered), json_rows({telemetry_batch(all)}));
}

TEST_F(TablesTest, IndependentReadersAgreeWithTheScan) {
  const std::string tools = VELUN_TOOLS_DIR;
  if (!std::filesystem::exists(tools + "/node_modules/@duckdb/node-api") ||
      std::system("command -v node >/dev/null 2>&1 && /usr/bin/python3 -c 'import avro.datafile' 2>/dev/null") != 0)
    GTEST_SKIP() << "node, @duckdb/node-api or python3-avro is not installed (scripts/install-deps)";
  ASSERT_THAT(append(table_, *catalog_, rows_over_days(3, 20), "otel-one"), IsOk());
  ASSERT_THAT(append(catalog_->load_table(id_).value(), *catalog_, rows_over_days(2, 7, "z"), "otel-two"), IsOk());
  Table table = catalog_->load_table(id_).value();

  const std::string listing_script = std::string(VELUN_SOURCE_DIR) + "/iceberg/integration/testdata/list_data_files.py";
  auto listing = nlohmann::json::parse(
      // Debian's interpreter, which has python3-avro (a PATH python may not).
      run({"/usr/bin/python3", listing_script, root_.string(), table.metadata_location}));
  std::vector<std::string> files = listing["data_files"];
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(listing["record_count"], 74);

  std::string list;
  for (const auto& f : files) list += (list.empty() ? "" : ", ") + ("'" + f + "'");
  const std::string sql = "SELECT tenant_id || '|' || CAST(epoch_us(event_time) AS VARCHAR) || '|' || "
                          "coalesce(session_id, 'NULL') || '|' || coalesce(CAST(value AS VARCHAR), 'NULL') AS r "
                          "FROM read_parquet([" + list + "])";
  const std::string script = std::string(VELUN_SOURCE_DIR) + "/parquet/testdata/duckdb_interop.js";
  auto result = nlohmann::json::parse(run({"node", script, tools, sql}));
  std::vector<std::string> duckdb_rows;
  for (const auto& row : result[0]) duckdb_rows.push_back(row["r"]);
  std::sort(duckdb_rows.begin(), duckdb_rows.end());

  auto batches = scan(table);
  ASSERT_THAT(batches, IsOk());
  std::vector<std::string> scanned;
  for (const auto& batch : *batches) {
    const auto& tenant = static_cast<const columnar::StringArray&>(*batch->column_by_name("tenant_id"));
    const auto& time = static_cast<const columnar::TimestampArray&>(*batch->column_by_name("event_time"));
    const auto& session = static_cast<const columnar::StringArray&>(*batch->column_by_name("session_id"));
    const auto& value = static_cast<const columnar::Int64Array&>(*batch->column_by_name("value"));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      scanned.push_back(fmt::format("{}|{}|{}|{}", tenant.value(i), time.value(i) / 1000,
                                    session.is_null(i) ? "NULL" : std::string(session.value(i)),
                                    value.is_null(i) ? "NULL" : std::to_string(value.value(i))));
    }
  }
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned.size(), 74u);
  EXPECT_EQ(duckdb_rows, scanned);
}

}  // namespace
}  // namespace iceberg
