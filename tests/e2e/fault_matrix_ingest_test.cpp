// The fault matrix of `ingest`: a directory of payloads ingested by
// velun-zuk processes while the test server fails, delays or cuts requests,
// while the process is killed, or while other processes ingest at once; then
// a re-run without faults. After each run the tables are read back from
// storage and counted with DuckDB: no payload's rows may be stored twice, no
// metadata may name a missing file, a payload the run acknowledged must be
// stored whole, and after the re-run every payload is stored exactly once.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/fixture.h"
#include "tests/e2e/warehouse_check.h"

namespace e2e {
namespace {

using base::testing::IsOk;
using testserver::Fault;
using testserver::FaultKind;
using namespace std::chrono_literals;

constexpr std::string_view kAgent = "fm-agent";
constexpr int kPayloadsPerSet = 4;

// 2024-01-15T00:00:00Z; the spans of a payload cover two days, so that the
// span tables get two data files per commit.
constexpr int64_t kDay0 = int64_t{1705276800} * 1000000000;
constexpr int64_t kDay = int64_t{86400} * 1000000000;

// Rows that every payload puts in each OTEL table.
const std::map<std::string, int64_t> kRowsPerPayload = {
    {"otel_spans", 2},         {"otel_span_events", 2},   {"otel_span_links", 1},
    {"otel_logs", 2},          {"otel_metric_points", 1}, {"otel_metric_exemplars", 1},
};

std::string payload_name(int n) { return fmt::format("payload-{:03}", n); }

// One export request whose every row carries service.name `payload_name(n)`.
std::string payload_json(int n) {
  const nlohmann::json resource = {{"attributes",
                                    {{{"key", "service.name"}, {"value", {{"stringValue", payload_name(n)}}}},
                                     {{"key", "velun.agent.id"}, {"value", {{"stringValue", std::string(kAgent)}}}}}}};
  const std::string trace = fmt::format("{:032x}", 0xfa000 + n);
  const int64_t t = kDay0 + int64_t{n} * 1000000;
  auto span = [&](int i, int64_t start) {
    nlohmann::json s = {{"traceId", trace},
                        {"spanId", fmt::format("{:016x}", n * 16 + i + 1)},
                        {"name", fmt::format("step {}", i)},
                        {"kind", 1},
                        {"startTimeUnixNano", std::to_string(start)},
                        {"endTimeUnixNano", std::to_string(start + 1000)},
                        {"attributes", {{{"key", "session.id"}, {"value", {{"stringValue", "s-1"}}}}}},
                        {"events", {{{"name", "tick"}, {"timeUnixNano", std::to_string(start + 1)}}}}};
    if (i == 1) s["links"] = {{{"traceId", trace}, {"spanId", fmt::format("{:016x}", n * 16 + 1)}}};
    return s;
  };
  auto log = [&](int i) {
    return nlohmann::json{{"timeUnixNano", std::to_string(t + i)},
                          {"severityNumber", 9},
                          {"body", {{"stringValue", fmt::format("log {} of {}", i, n)}}}};
  };
  const nlohmann::json point = {
      {"timeUnixNano", std::to_string(t)},
      {"asDouble", 1.5},
      {"exemplars", {{{"timeUnixNano", std::to_string(t)}, {"asDouble", 1.0}}}}};
  auto scoped = [](const char* list, nlohmann::json items) {
    return nlohmann::json::array({{{"scope", {{"name", "fm"}}}, {list, std::move(items)}}});
  };
  const nlohmann::json metric = {{"name", "load"}, {"gauge", {{"dataPoints", {point}}}}};
  nlohmann::json body;
  body["resourceSpans"] = {{{"resource", resource}, {"scopeSpans", scoped("spans", {span(0, t), span(1, t + kDay)})}}};
  body["resourceLogs"] = {{{"resource", resource}, {"scopeLogs", scoped("logRecords", {log(0), log(1)})}}};
  body["resourceMetrics"] = {{{"resource", resource}, {"scopeMetrics", scoped("metrics", nlohmann::json::array({metric}))}}};
  return body.dump();
}

// A commit of one of the agent's tables, a data file, a manifest.
const std::string kCommits = fmt::format("/_iceberg/v1/*/namespaces/{}/tables/otel_*", kAgent);
constexpr std::string_view kDataFiles = "*/data/*.parquet";
constexpr std::string_view kManifests = "*/metadata/*-m0.avro";

Fault fault(FaultKind kind, std::string method, std::string_view path, int skip, int times, int delay_ms = 0) {
  Fault f;
  f.kind = kind;
  f.method = std::move(method);
  f.path = std::string(path);
  f.skip = skip;
  f.times = times;
  f.delay_ms = delay_ms;
  return f;
}

// Whether the first run ends on its own with a status, or is killed while
// the last armed fault (a delay) holds one of its requests; the re-run then
// starts once that request was served, or at once, racing it. Or the test
// server is killed while the fault holds the request, which fails the run,
// and started again on its root before the re-run.
enum class FirstRun { Succeeds, Fails, EitherStatus, KilledInDelay, KilledRerunAtOnce, ServerKilledInDelay };

struct Cell {
  std::string name;
  std::vector<Fault> faults;     // armed for the first run only
  std::vector<int> processes;    // the payload set each process of the first run ingests
  FirstRun first = FirstRun::Fails;
  // How many (payload, table) pairs the first run must have stored whole, where the cell knows.
  std::optional<int> tables_stored_by_first = std::nullopt;
};

// What the tables hold for each payload, judged against what it should.
struct Tally {
  int stored = 0;       // every table holds exactly the payload's rows
  int partial = 0;      // some tables hold them, others none: a run that failed part way
  int duplicated = 0;   // some table holds more than the payload's rows
  int quarantined = 0;
  int absent = 0;       // no row at all
  int tables_stored = 0;  // (payload, table) pairs holding exactly the payload's rows
  std::vector<std::string> problems;
};

Tally tally(const AgentContents& contents, const std::vector<int>& payloads) {
  Tally t;
  for (const std::string& missing : contents.missing_files) t.problems.push_back("missing file " + missing);
  std::set<std::string> known;
  for (int n : payloads) known.insert(payload_name(n));
  for (const auto& [table, found] : contents.tables) {
    for (const auto& [key, rows] : found.rows_by_key) {
      if (!known.contains(key)) t.problems.push_back(fmt::format("{} holds {} rows of unknown {:?}", table, rows, key));
    }
  }
  for (int n : payloads) {
    int whole = 0, over = 0;
    for (const auto& [table, expected] : kRowsPerPayload) {
      const auto& rows_by_key = contents.tables.at(table).rows_by_key;
      auto it = rows_by_key.find(payload_name(n));
      const int64_t rows = it == rows_by_key.end() ? 0 : it->second;
      if (rows == expected) {
        ++whole;
        ++t.tables_stored;
      } else if (rows > expected) {
        ++over;
      } else if (rows > 0) {
        t.problems.push_back(fmt::format("{} holds {} of the {} rows of {}", table, rows, expected, payload_name(n)));
      }
    }
    if (over > 0) ++t.duplicated;
    else if (whole == static_cast<int>(kRowsPerPayload.size())) ++t.stored;
    else if (whole > 0) ++t.partial;
    else ++t.absent;
  }
  // This road quarantines nothing; any row there is counted and reported.
  for (const auto& [payload_id, rows] : contents.quarantined) t.quarantined += static_cast<int>(rows);
  return t;
}

class FaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto control = server_.control();
    ASSERT_THAT(control.register_cortex("demo"), IsOk());
    ASSERT_THAT(control.register_agent("demo", std::string(kAgent), agent_record("session.id")), IsOk());
    Finished provisioned = run(zuk({"provision", "demo", "--agent", std::string(kAgent)}, server_.url()));
    ASSERT_EQ(provisioned.status, 0) << provisioned.err;
  }

  // Payload set `set` as a directory of files, written once.
  std::filesystem::path payload_dir(int set) {
    const auto dir = scratch_.path() / fmt::format("set-{}", set);
    if (std::filesystem::exists(dir)) return dir;
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kPayloadsPerSet; ++i) {
      const int n = set * kPayloadsPerSet + i;
      std::ofstream(dir / (payload_name(n) + ".json")) << payload_json(n);
    }
    return dir;
  }

  std::vector<std::string> ingest_args(int set) {
    return zuk({"ingest", "demo", payload_dir(set).string()}, server_.url());
  }

  AgentContents read_tables() {
    auto contents = read_agent_tables({server_.url(), server_.dir() / "root", "demo"}, std::string(kAgent));
    EXPECT_THAT(contents, IsOk());
    return contents.value_or(AgentContents{});
  }

  // The payloads a finished run acknowledged: all on success; on failure the
  // files before the one its error names (files go in name order).
  static std::vector<int> acknowledged(const Finished& run, int set) {
    std::vector<int> out;
    if (run.status != 0 && run.status != 1) return out;
    std::optional<int> failed;
    static const std::regex failing("Error: ingest .*/payload-([0-9]+)\\.json\n");
    std::smatch match;
    if (run.status == 1 && std::regex_search(run.err, match, failing)) failed = std::stoi(match[1]);
    for (int i = 0; i < kPayloadsPerSet; ++i) {
      const int n = set * kPayloadsPerSet + i;
      if (run.status == 0 || (failed && n < *failed)) out.push_back(n);
    }
    return out;
  }

  // The rows of payload set `set` that no table holds yet: what a re-run must store.
  static int64_t missing_rows(const AgentContents& contents, int set) {
    int64_t missing = 0;
    for (int i = 0; i < kPayloadsPerSet; ++i) {
      for (const auto& [table, expected] : kRowsPerPayload) {
        if (!contents.tables.at(table).rows_by_key.contains(payload_name(set * kPayloadsPerSet + i))) {
          missing += expected;
        }
      }
    }
    return missing;
  }

  // The innermost cause of a failed run's report, or its error line.
  static std::string last_cause(const std::string& err) {
    const size_t error = err.rfind("Error: ");
    if (error == std::string::npos) return "";
    std::string report = err.substr(error);
    while (!report.empty() && report.back() == '\n') report.pop_back();
    const size_t last_line = report.rfind('\n');
    report = report.substr(last_line == std::string::npos ? 0 : last_line + 1);
    static const std::regex cause_index("^ *([0-9]+: )?");
    return std::regex_replace(report, cause_index, "");
  }

  // Waits until every armed fault was taken: the last one is then in force.
  void await_faults_taken() {
    auto control = server_.control();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto armed = control.armed_faults();
      ASSERT_THAT(armed, IsOk());
      if (armed->empty()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the armed faults were never taken";
  }

  // How many requests of `method` the server has answered (or cut).
  size_t served(const std::string& method) {
    auto log = server_.control().requests();
    EXPECT_THAT(log, IsOk());
    if (!log) return 0;
    return static_cast<size_t>(
        std::count_if(log->begin(), log->end(), [&](const auto& r) { return r.method == method; }));
  }

  // Waits until the server has answered `count` requests of `method`: a
  // request it held has been served, whether or not its client was there.
  void await_served(const std::string& method, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (served(method) < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the held request was never served";
      std::this_thread::sleep_for(20ms);
    }
  }

  base::testing::TempDir scratch_;
  TestServer server_;
};

class IngestFaultMatrix : public FaultMatrixTest, public ::testing::WithParamInterface<Cell> {};

// The checker itself: a payload stored twice and a data file gone are seen.
TEST_F(FaultMatrixTest, TheCheckSeesRowsStoredTwiceAndFilesMissing) {
  ASSERT_EQ(run(ingest_args(0)).status, 0);
  const std::vector<int> sent = {0, 1, 2, 3};
  EXPECT_EQ(tally(read_tables(), sent).stored, 4);

  // Other bytes, so another ingest id, for the same rows.
  const auto again = scratch_.path() / "again";
  std::filesystem::create_directories(again);
  std::ofstream(again / "payload-000.json") << payload_json(0) << "\n";
  ASSERT_EQ(run(zuk({"ingest", "demo", again.string()}, server_.url())).status, 0);
  const AgentContents twice = read_tables();
  const Tally doubled = tally(twice, sent);
  EXPECT_EQ(doubled.duplicated, 1);
  EXPECT_EQ(doubled.stored, 3);
  EXPECT_TRUE(twice.missing_files.empty());

  const std::string gone = twice.tables.at("otel_logs").data_files.front();
  ASSERT_TRUE(std::filesystem::remove(gone));
  const AgentContents lacking = read_tables();
  ASSERT_EQ(lacking.missing_files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(lacking.missing_files[0]).filename(), std::filesystem::path(gone).filename());
  EXPECT_FALSE(tally(lacking, sent).problems.empty());
}

TEST_P(IngestFaultMatrix, EveryPayloadOnceWhateverFails) {
  const Cell& cell = GetParam();
  auto control = server_.control();
  std::vector<int> sent;
  std::set<int> sets(cell.processes.begin(), cell.processes.end());
  for (int set : sets) {
    for (int i = 0; i < kPayloadsPerSet; ++i) sent.push_back(set * kPayloadsPerSet + i);
  }
  for (const Fault& f : cell.faults) ASSERT_THAT(control.add_fault(f), IsOk());
  const auto start = std::chrono::steady_clock::now();

  // First run: every process at once.
  std::vector<std::unique_ptr<Process>> processes;
  for (int set : cell.processes) processes.push_back(std::make_unique<Process>(ingest_args(set)));
  const bool rerun_at_once = cell.first == FirstRun::KilledRerunAtOnce;
  const bool killed = cell.first == FirstRun::KilledInDelay || rerun_at_once;
  size_t served_before_kill = 0;
  if (killed) {
    await_faults_taken();
    served_before_kill = served(cell.faults.front().method);
    processes.front()->signal(SIGKILL);
  }
  const bool server_killed = cell.first == FirstRun::ServerKilledInDelay;
  if (server_killed) {
    await_faults_taken();
    std::this_thread::sleep_for(1s);  // an applying fault has applied by now
    server_.kill();
  }
  std::vector<int> statuses;
  std::set<int> acked_set;
  std::string first_failure;
  for (size_t p = 0; p < processes.size(); ++p) {
    const int status = processes[p]->wait_exit().value_or(-1);
    statuses.push_back(status);
    Finished finished{status, processes[p]->out(), processes[p]->err()};
    for (int n : acknowledged(finished, cell.processes[p])) acked_set.insert(n);
    if (first_failure.empty()) first_failure = last_cause(finished.err);
    switch (cell.first) {
      case FirstRun::Succeeds: EXPECT_EQ(status, 0) << finished.err; break;
      case FirstRun::Fails:
      case FirstRun::ServerKilledInDelay: EXPECT_EQ(status, 1) << finished.err; break;
      case FirstRun::EitherStatus: EXPECT_TRUE(status == 0 || status == 1) << finished.err; break;
      case FirstRun::KilledInDelay:
      case FirstRun::KilledRerunAtOnce: EXPECT_EQ(status, 128 + SIGKILL); break;
    }
  }
  // A new server, with no fault armed, serves what the killed one stored.
  if (server_killed) server_.start_again();
  // Every fault was in force at least once.
  auto armed = control.armed_faults();
  ASSERT_THAT(armed, IsOk());
  for (const Fault& left : *armed) {
    EXPECT_EQ(left.skip, 0) << "a fault was never reached";
    EXPECT_LT(left.times, cell.faults.front().times) << "a fault was never taken";
  }
  ASSERT_THAT(control.clear_faults(), IsOk());
  // A killed writer's delayed request is still on its way; let it land or
  // fail. Unless the re-run races it, it is the next request of its method
  // the server finishes.
  const auto pending = std::chrono::milliseconds(killed ? cell.faults.front().delay_ms : 0);
  if (killed && !rerun_at_once) await_served(cell.faults.front().method, served_before_kill + 1);

  const std::vector<int> acked(acked_set.begin(), acked_set.end());
  std::optional<AgentContents> first_contents;
  Tally after_first;
  if (!rerun_at_once) {
    first_contents = read_tables();
    after_first = tally(*first_contents, sent);
    EXPECT_EQ(after_first.problems, std::vector<std::string>{});
    EXPECT_EQ(after_first.duplicated, 0);
    if (cell.tables_stored_by_first) {
      EXPECT_EQ(after_first.tables_stored, *cell.tables_stored_by_first);
    }
    const Tally acked_tally = tally(*first_contents, acked);
    EXPECT_EQ(acked_tally.stored, static_cast<int>(acked.size())) << "a payload reported as ingested is not stored whole";
  }

  // The re-run, without faults, stores what is missing and nothing twice.
  for (int set : sets) {
    Finished rerun = run(ingest_args(set));
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    if (first_contents) {
      EXPECT_EQ(rerun.out, fmt::format("ingested {} rows into demo\n", missing_rows(*first_contents, set))) << rerun.err;
    }
  }
  if (rerun_at_once) std::this_thread::sleep_for(pending);
  const AgentContents final_contents = read_tables();
  const Tally after_rerun = tally(final_contents, sent);
  EXPECT_EQ(after_rerun.problems, std::vector<std::string>{});
  EXPECT_EQ(after_rerun.stored, static_cast<int>(sent.size()));
  EXPECT_EQ(after_rerun.duplicated, 0);
  EXPECT_EQ(after_rerun.quarantined, 0);
  const int lost = static_cast<int>(sent.size()) - after_rerun.stored - after_rerun.duplicated;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  std::cout << fmt::format(
      "| {} | sent {} | first run: status {}, acknowledged {}, stored {} | re-run: stored {}, quarantined "
      "{}, duplicates {}, lost {} | counted by {} | {} ms | {} |\n",
      cell.name, sent.size(), fmt::join(statuses, "/"), acked.size(),
      first_contents ? fmt::format("{} (+{} in part)", after_first.stored, after_first.partial) : "not read",
      after_rerun.stored, after_rerun.quarantined, after_rerun.duplicated, lost,
      final_contents.counted_with_duckdb ? "DuckDB" : "our scan (DuckDB not installed)", took.count(),
      first_failure);
}

// Each file makes one commit per table (six, in byte order of the names), so
// a skip of 8 commits lands the fault on the third table of the second file;
// each file writes 8 data files (the span and span event tables two each).
const Cell kCells[] = {
    {"commit_503_once", {fault(FaultKind::Respond, "POST", kCommits, 8, 1)}, {0}, FirstRun::Fails},
    {"commit_503_storm", {fault(FaultKind::Respond, "POST", kCommits, 3, 1000)}, {0}, FirstRun::Fails},
    {"commit_applied_answered_503", {fault(FaultKind::ApplyThenRespond, "POST", kCommits, 8, 1)}, {0},
     FirstRun::Fails},
    {"commit_applied_cut_off", {fault(FaultKind::ApplyThenCut, "POST", kCommits, 8, 2)}, {0}, FirstRun::Fails},
    // A client that reused the connection may send the commit again, which
    // then conflicts with its own landed commit and finds its ids recorded.
    {"commit_applied_cut_off_once", {fault(FaultKind::ApplyThenCut, "POST", kCommits, 8, 1)}, {0},
     FirstRun::EitherStatus},
    {"commit_conflicts_4_then_through", {fault(FaultKind::CommitConflict, "POST", kCommits, 8, 4)}, {0},
     FirstRun::Succeeds},
    // A writer waits out conflicts that outlast a handful of attempts.
    {"commit_conflicts_6_then_through", {fault(FaultKind::CommitConflict, "POST", kCommits, 8, 6)}, {0},
     FirstRun::Succeeds},
    {"second_writer_other_payloads", {}, {0, 1}, FirstRun::EitherStatus},
    {"s3_put_data_file_503", {fault(FaultKind::Respond, "PUT", kDataFiles, 9, 1000)}, {0}, FirstRun::Fails},
    {"s3_put_data_file_stored_but_answered_503",
     {fault(FaultKind::ApplyThenRespond, "PUT", kDataFiles, 9, 1000)}, {0}, FirstRun::Fails},
    {"s3_put_manifest_503", {fault(FaultKind::Respond, "PUT", kManifests, 8, 1000)}, {0}, FirstRun::Fails},
    {"s3_put_manifest_list_503", {fault(FaultKind::Respond, "PUT", "*/metadata/snap-*.avro", 8, 1000)}, {0},
     FirstRun::Fails},
    {"s3_put_data_file_stalls_then_drops", {fault(FaultKind::Cut, "PUT", kDataFiles, 9, 1000, 200)}, {0},
     FirstRun::Fails},
    {"kill_9_during_commit", {fault(FaultKind::Delay, "POST", kCommits, 8, 1, 1500)}, {0}, FirstRun::KilledInDelay},
    {"kill_9_during_commit_rerun_races_it", {fault(FaultKind::Delay, "POST", kCommits, 8, 1, 2500)}, {0},
     FirstRun::KilledRerunAtOnce},
    {"kill_9_during_data_file_put", {fault(FaultKind::Delay, "PUT", kDataFiles, 9, 1, 1500)}, {0},
     FirstRun::KilledInDelay},
    // The ninth commit is held before it applies: eight tables' commits
    // were answered, and a new server on the root holds exactly those.
    {"server_kill_9_during_commit_then_restart", {fault(FaultKind::Delay, "POST", kCommits, 8, 1, 5000)}, {0},
     FirstRun::ServerKilledInDelay, 8},
    // The ninth commit has applied but is not answered yet: the new server
    // holds it too, and the re-run finds it stored.
    {"server_kill_9_after_a_commit_applied_then_restart",
     {fault(FaultKind::ApplyThenDelay, "POST", kCommits, 8, 1, 5000)}, {0}, FirstRun::ServerKilledInDelay, 9},
    {"two_processes_same_directory", {}, {0, 0}, FirstRun::EitherStatus},
    {"four_processes_same_directory", {}, {0, 0, 0, 0}, FirstRun::EitherStatus},
    {"two_processes_while_commits_apply_then_answer_503",
     {fault(FaultKind::ApplyThenRespond, "POST", kCommits, 4, 3)}, {0, 0}, FirstRun::EitherStatus},
};

INSTANTIATE_TEST_SUITE_P(Cells, IngestFaultMatrix, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
