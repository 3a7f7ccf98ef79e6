// Test support for the warehouse operations: an in-process test server with a
// provisioned agent, OTLP/JSON bodies, scans of what the tables hold, and
// DuckDB over the data files the metadata lists.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "iceberg/catalog.h"
#include "iceberg/forwarding_catalog.h"
#include "iceberg/table_scan.h"
#include "parquet/duckdb_runner.h"
#include "sink/payload.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace velun::testing {

inline constexpr int64_t kNanosPerDay = int64_t{86400} * 1000000000;
// 2024-01-15T00:00:00Z
inline constexpr int64_t kJan15 = int64_t{1705276800} * 1000000000;

inline client::MemoryCredentials test_credentials() { return {"test-ak", "test-sk", std::nullopt}; }

// One span of a generated traces body.
struct SpanSpec {
  int64_t start_time = kJan15;
  std::string name = "chat";
  std::string session = "s-1";
  int events = 0;
};

inline std::string hex_id(uint64_t value, int digits) { return fmt::format("{:0{}x}", value, digits); }

// An OTLP/JSON traces request of one resource and scope; ids are drawn from
// `seed` so that different seeds give different bodies.
inline std::string spans_body(const std::vector<SpanSpec>& spans, uint64_t seed = 1,
                              std::string_view agent = "agent-1") {
  nlohmann::json span_list = nlohmann::json::array();
  for (size_t i = 0; i < spans.size(); ++i) {
    const SpanSpec& s = spans[i];
    nlohmann::json events = nlohmann::json::array();
    for (int e = 0; e < s.events; ++e) {
      events.push_back({{"name", fmt::format("event-{}", e)},
                        {"timeUnixNano", std::to_string(s.start_time + e + 1)}});
    }
    span_list.push_back({
        {"traceId", hex_id(seed, 32)},
        {"spanId", hex_id(seed * 1000 + i + 1, 16)},
        {"name", s.name},
        {"kind", 3},
        {"startTimeUnixNano", std::to_string(s.start_time)},
        {"endTimeUnixNano", std::to_string(s.start_time + 1500000)},
        {"attributes", {{{"key", "session.id"}, {"value", {{"stringValue", s.session}}}}}},
        {"events", events},
    });
  }
  nlohmann::json body = {
      {"resourceSpans",
       {{{"resource",
          {{"attributes",
            {{{"key", "service.name"}, {"value", {{"stringValue", "svc"}}}},
             {{"key", "velun.agent.id"}, {"value", {{"stringValue", std::string(agent)}}}}}}}},
         {"scopeSpans", {{{"scope", {{"name", "lib"}}}, {"spans", span_list}}}}}}},
  };
  return body.dump();
}

// An OTLP/JSON logs request with `count` records at `time`.
inline std::string logs_body(int count, int64_t time = kJan15, uint64_t seed = 1, std::string_view agent = "agent-1") {
  nlohmann::json records = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    records.push_back({{"timeUnixNano", std::to_string(time + i)},
                       {"severityNumber", 9},
                       {"body", {{"stringValue", fmt::format("log {} of {}", i, seed)}}}});
  }
  nlohmann::json body = {
      {"resourceLogs",
       {{{"resource", {{"attributes", {{{"key", "velun.agent.id"}, {"value", {{"stringValue", std::string(agent)}}}}}}}},
         {"scopeLogs", {{{"scope", {{"name", "lib"}}}, {"logRecords", records}}}}}}},
  };
  return body.dump();
}

inline sink::OtlpPayload json_payload(std::string body, sink::OtlpSignal signal = sink::OtlpSignal::Traces,
                                      std::vector<std::string> owed = {}) {
  sink::OtlpPayload payload;
  payload.body.assign(body.begin(), body.end());
  payload.signal = signal;
  payload.encoding = sink::OtlpEncoding::Json;
  payload.owed_tables = std::move(owed);
  return payload;
}

// Every row a table's current snapshot holds, by our own scan.
inline std::vector<columnar::RecordBatchPtr> scan_all(const iceberg::Table& table) {
  std::vector<columnar::RecordBatchPtr> batches;
  auto scan = iceberg::TableScanBuilder(table).build();
  EXPECT_THAT(scan, base::testing::IsOk());
  if (!scan) return batches;
  auto stream = scan->to_arrow();
  EXPECT_THAT(stream, base::testing::IsOk());
  if (!stream) return batches;
  while (auto next = stream->next()) {
    EXPECT_THAT(*next, base::testing::IsOk());
    if (!*next) break;
    batches.push_back(**next);
  }
  return batches;
}

inline int64_t row_count(const std::vector<columnar::RecordBatchPtr>& batches) {
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  return rows;
}

// The values of a text column across batches.
inline std::vector<std::string> text_values(const std::vector<columnar::RecordBatchPtr>& batches,
                                            std::string_view column) {
  std::vector<std::string> values;
  for (const auto& b : batches) {
    auto array = b->column_by_name(column);
    if (!array) continue;
    auto* strings = static_cast<const columnar::StringArray*>(array.get());
    for (int64_t i = 0; i < strings->length(); ++i) {
      values.push_back(strings->is_null(i) ? "<null>" : std::string(strings->value(i)));
    }
  }
  return values;
}

// The files the current snapshot lists, as paths under the server's root.
inline std::vector<std::string> listed_files(const iceberg::Table& table, const std::filesystem::path& root) {
  std::vector<std::string> paths;
  auto scan = iceberg::TableScanBuilder(table).build();
  if (!scan) return paths;
  auto tasks = scan->plan_files();
  EXPECT_THAT(tasks, base::testing::IsOk());
  if (!tasks) return paths;
  for (const auto& task : *tasks) {
    std::string_view location = task.file.file_path;
    constexpr std::string_view kScheme = "s3://";
    if (location.starts_with(kScheme)) location.remove_prefix(kScheme.size());
    paths.push_back((root / std::string(location)).string());
  }
  return paths;
}

inline bool duckdb_available() { return parquet::testing::duckdb_available(VELUN_TOOLS_DIR); }

// Runs SQL statements in DuckDB; the rows of each, as JSON.
inline base::Result<nlohmann::json> duckdb(const std::vector<std::string>& statements) {
  return parquet::testing::run_duckdb(VELUN_TOOLS_DIR, VELUN_SOURCE_DIR, statements);
}

// A DuckDB integer, which its JSON form gives as a number or, for BIGINT, a text.
inline int64_t json_int(const nlohmann::json& value) {
  return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<int64_t>();
}

// A DuckDB list literal of file paths.
inline std::string duckdb_file_list(const std::vector<std::string>& paths) {
  std::string list = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) list += ",";
    list += "'" + paths[i] + "'";
  }
  return list + "]";
}

// Runs `before_first_commit` once, just before the first commit it forwards:
// another writer's commit, say, that this one then conflicts with.
class InterposingCatalog final : public iceberg::ForwardingCatalog {
 public:
  InterposingCatalog(iceberg::Catalog& inner, std::function<void()> before_first_commit)
      : ForwardingCatalog(inner), before_first_commit_(std::move(before_first_commit)) {}
  base::Result<iceberg::Table> update_table(const iceberg::TableCommit& commit) override {
    if (before_first_commit_) std::exchange(before_first_commit_, nullptr)();
    return ForwardingCatalog::update_table(commit);
  }

 private:
  std::function<void()> before_first_commit_;
};

// Where the current test's server keeps its files: under
// VELUN_TEST_ARTIFACTS/warehouse/<suite>.<test> when that is set (emptied
// first), so that other engines can read them afterwards; else `scratch`/root.
inline std::filesystem::path warehouse_root(const std::filesystem::path& scratch) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (auto dir = base::testing::artifacts_dir("warehouse")) {
    std::filesystem::path root = *dir / fmt::format("{}.{}", info->test_suite_name(), info->name());
    std::filesystem::remove_all(root);
    return root;
  }
  return scratch / "root";
}

// A test server at `root` with the keys of test_credentials() and cortex "demo".
inline std::unique_ptr<testserver::Server> start_demo_server(const std::filesystem::path& root) {
  testserver::Options options;
  options.root = root;
  options.access_key = "test-ak";
  options.secret_key = "test-sk";
  auto server = testserver::Server::start(options).value();
  EXPECT_THAT(server->control().register_cortex("demo"), base::testing::IsOk());
  return server;
}

// A test server with cortex "demo" and a catalog connection to it. Its files
// stay under VELUN_TEST_ARTIFACTS/warehouse/<test name> when that is set.
class WarehouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = warehouse_root(temp_.path());
    server_ = start_demo_server(root_);
    catalog_ = connect();
    ASSERT_NE(catalog_, nullptr);
  }

  std::unique_ptr<iceberg::Catalog> connect() {
    auto catalog = build_catalog(server_->base_url(), "us-east-1", test_credentials(), "demo");
    EXPECT_THAT(catalog, base::testing::IsOk());
    return catalog ? std::move(*catalog) : nullptr;
  }

  // The agent's namespace with its six OTEL tables and otel_quarantine.
  void create_agent_tables(const std::string& agent) {
    const auto ns = iceberg::Namespace::make({agent}).value();
    ASSERT_THAT(catalog_->create_namespace(ns, {}), base::testing::IsOk());
    for (std::string_view table : OTEL_TABLES) {
      auto creation = otel_table_creation(table, otel_table_schema(table).value());
      ASSERT_THAT(creation, base::testing::IsOk());
      ASSERT_THAT(catalog_->create_table(ns, *creation), base::testing::IsOk());
    }
    auto creation = quarantine_table_creation(quarantine_table_schema().value());
    ASSERT_THAT(creation, base::testing::IsOk());
    ASSERT_THAT(catalog_->create_table(ns, *creation), base::testing::IsOk());
  }

  iceberg::Table load(const std::string& agent, std::string_view table) {
    auto loaded = catalog_->load_table(iceberg::TableIdentifier::make({agent}, std::string(table)).value());
    EXPECT_THAT(loaded, base::testing::IsOk());
    return std::move(loaded).value();
  }

  testserver::Control control() { return server_->control(); }

  // Requests the server saw whose method is `method` and path contains `part`.
  int count_requests(std::string_view method, std::string_view part) {
    auto log = control().requests();
    EXPECT_THAT(log, base::testing::IsOk());
    int n = 0;
    for (const auto& r : log.value_or(std::vector<testserver::LoggedRequest>{})) {
      if (r.method == method && r.path.find(part) != std::string::npos) ++n;
    }
    return n;
  }

  base::testing::TempDir temp_;
  std::filesystem::path root_;
  std::unique_ptr<testserver::Server> server_;
  std::unique_ptr<iceberg::Catalog> catalog_;
};

}  // namespace velun::testing
