// Exactly once under contention: several writers (OS processes, or ingest
// commands on threads) store payloads in the same tables at once; afterwards
// every payload's rows are there once, by our scan and by DuckDB over the
// data files the metadata lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "base/testing.h"
#include "src/testing/warehouse.h"

namespace velun {
namespace {

using base::testing::IsOk;
using testing::kJan15;
using testing::kNanosPerDay;

constexpr int kPayloads = 8;
constexpr int kSpansPerPayload = 3;

class ContentionTest : public testing::WarehouseTest {
 protected:
  // Payload files of one round: spans over two days with events, and logs.
  std::vector<std::string> write_payloads(const std::string& round) {
    std::vector<std::string> files;
    const auto dir = temp_.path() / round;
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kPayloads; ++i) {
      const uint64_t seed = std::hash<std::string>{}(round) % 100000 * 100 + static_cast<uint64_t>(i);
      auto body = nlohmann::json::parse(testing::spans_body(
          {{.start_time = kJan15, .events = 1}, {.start_time = kJan15 + kNanosPerDay}, {.start_time = kJan15 + 7}},
          seed));
      body["resourceLogs"] = nlohmann::json::parse(testing::logs_body(2, kJan15 + i, seed))["resourceLogs"];
      const std::string path = (dir / fmt::format("p{}.json", i)).string();
      std::ofstream(path) << body.dump();
      files.push_back(path);
    }
    return files;
  }

  // Runs `processes` contenders at once; each starts at another payload and
  // batches differently, so that their commits interleave.
  void run_contenders(int processes, const std::string& agent, const std::vector<std::string>& files) {
    std::vector<pid_t> pids;
    const std::string err_path = (temp_.path() / (agent + ".stderr")).string();
    for (int p = 0; p < processes; ++p) {
      std::vector<std::string> args = {VELUN_APPEND_CONTENDER, server_->base_url(), "demo", agent,
                                       std::to_string(p * 3), std::to_string(1 + p % 3)};
      args.insert(args.end(), files.begin(), files.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "contender failed; see " << err_path;
    }
  }

  // Every span id of the table exactly once, by both readers.
  void expect_once(const std::string& agent, std::string_view table, std::string_view id_column, int64_t expected) {
    SCOPED_TRACE(fmt::format("{}.{}", agent, table));
    const iceberg::Table loaded = load(agent, table);
    const auto batches = testing::scan_all(loaded);
    const auto ids = testing::text_values(batches, id_column);
    const std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(static_cast<int64_t>(ids.size()), expected);
    EXPECT_EQ(static_cast<int64_t>(distinct.size()), expected);

    if (!testing::duckdb_available()) return;
    const auto files = testing::listed_files(loaded, root_);
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    auto counted = testing::duckdb({fmt::format("SELECT count(*) AS n, count(DISTINCT {}) AS d FROM read_parquet({})",
                                                id_column, testing::duckdb_file_list(files))});
    ASSERT_THAT(counted, IsOk());
    EXPECT_EQ(testing::json_int((*counted)[0][0]["n"]), expected);
    EXPECT_EQ(testing::json_int((*counted)[0][0]["d"]), expected);
  }
};

TEST_F(ContentionTest, EveryPayloadOnceWhateverTheInterleaving) {
  if (!testing::duckdb_available()) std::cerr << "note: DuckDB is not installed; counting with our scan only\n";
  for (int processes : {2, 3, 4}) {
    for (int round = 0; round < 3; ++round) {
      const std::string agent = fmt::format("agent-p{}-r{}", processes, round);
      SCOPED_TRACE(agent);
      create_agent_tables(agent);
      run_contenders(processes, agent, write_payloads(agent));
      expect_once(agent, OTEL_SPANS, "span_id", kPayloads * kSpansPerPayload);
      expect_once(agent, OTEL_SPAN_EVENTS, "span_id", kPayloads);
      // Log bodies differ per record and payload.
      expect_once(agent, OTEL_LOGS, "body", kPayloads * 2);
    }
  }
}

// Eight ingest commands at once, each with its own files of one agent's logs:
// every command commits to the same otel_logs, and each must get through the
// others' commits.
TEST_F(ContentionTest, EightIngestCommandsOfOneAgentAllSucceed) {
  constexpr int kCommands = 8, kFilesEach = 3, kRecordsPerFile = 2;
  // Each command holds a few keep-alive connections, each of which takes a
  // server thread while it is open.
  catalog_.reset();
  server_.reset();
  testserver::Options options;
  options.root = root_;
  options.access_key = "test-ak";
  options.secret_key = "test-sk";
  options.worker_threads = 64;
  server_ = testserver::Server::start(options).value();
  ASSERT_THAT(control().register_cortex("demo"), IsOk());
  catalog_ = connect();
  create_agent_tables("agent-1");
  std::vector<std::filesystem::path> dirs;
  for (int c = 0; c < kCommands; ++c) {
    dirs.push_back(temp_.path() / fmt::format("input-{}", c));
    std::filesystem::create_directories(dirs.back());
    for (int f = 0; f < kFilesEach; ++f) {
      const uint64_t seed = static_cast<uint64_t>(c * kFilesEach + f);
      std::ofstream(dirs.back() / fmt::format("f{}.json", f)) << testing::logs_body(kRecordsPerFile, kJan15, seed);
    }
  }
  std::vector<base::Result<uint64_t>> results(kCommands, base::fail("not run"));
  {
    std::vector<std::jthread> commands;
    for (int c = 0; c < kCommands; ++c) {
      commands.emplace_back([&, c] {
        results[c] = ingest_command(server_->base_url(), "us-east-1", testing::test_credentials(), "demo", dirs[c]);
      });
    }
  }
  for (int c = 0; c < kCommands; ++c) {
    SCOPED_TRACE(c);
    ASSERT_THAT(results[c], IsOk());
    EXPECT_EQ(*results[c], uint64_t{kFilesEach * kRecordsPerFile});
  }
  expect_once("agent-1", OTEL_LOGS, "body", kCommands * kFilesEach * kRecordsPerFile);
}

}  // namespace
}  // namespace velun
