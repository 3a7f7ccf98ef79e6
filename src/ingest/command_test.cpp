// The ingest command against the in-process test server, over sockets.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "src/ingest/ingest.h"
#include "src/testing/agent_telemetry.h"
#include "src/testing/warehouse.h"

namespace velun {
namespace {

namespace fs = std::filesystem;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::kJan15;

// A traces request of two resources naming two agents.
std::string two_agents_body(std::string_view first, std::string_view second, uint64_t seed) {
  auto body = nlohmann::json::parse(testing::spans_body({{}}, seed, first));
  auto other = nlohmann::json::parse(testing::spans_body({{}, {}}, seed + 1, second));
  body["resourceSpans"].push_back(other["resourceSpans"][0]);
  return body.dump();
}

// Spans (no events) and logs of one agent: rows for otel_spans and otel_logs.
std::string spans_and_logs_body(uint64_t seed, std::string_view agent = "agent-1") {
  auto body = nlohmann::json::parse(testing::spans_body({{}}, seed, agent));
  body["resourceLogs"] = nlohmann::json::parse(testing::logs_body(1, kJan15, seed, agent))["resourceLogs"];
  return body.dump();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

TEST(CollectJsonFilesTest, ADirectoryGivesItsJsonEntriesInNameOrder) {
  base::testing::TempDir dir;
  for (const char* name : {"b.json", "a.json", "c.JSON", "notes.txt", ".json", "x.json.gz", "a.b.json", "json"}) {
    write_file(dir.path() / name, "{}");
  }
  fs::create_directory(dir.path() / "sub");
  write_file(dir.path() / "sub" / "z.json", "{}");
  auto files = collect_json_files(dir.path());
  ASSERT_THAT(files, IsOk());
  EXPECT_THAT(*files, ElementsAre(dir.path() / "a.b.json", dir.path() / "a.json", dir.path() / "b.json"));
}

TEST(CollectJsonFilesTest, AFileIsTakenWhateverItsName) {
  base::testing::TempDir dir;
  write_file(dir.path() / "data.txt", "{}");
  fs::create_symlink(dir.path() / "data.txt", dir.path() / "link");
  EXPECT_THAT(collect_json_files(dir.path() / "data.txt").value(), ElementsAre(dir.path() / "data.txt"));
  EXPECT_THAT(collect_json_files(dir.path() / "link").value(), ElementsAre(dir.path() / "link"));
}

TEST(CollectJsonFilesTest, ASubdirectoryNamedLikeJsonIsCollected) {
  base::testing::TempDir dir;
  fs::create_directory(dir.path() / "d.json");
  EXPECT_THAT(collect_json_files(dir.path()).value(), ElementsAre(dir.path() / "d.json"));
}

TEST(CollectJsonFilesTest, RefusesWhatIsNeitherFileNorDirectory) {
  base::testing::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  EXPECT_THAT(collect_json_files(missing), IsErrorWith("OTLP input does not exist: " + missing.string()));
  EXPECT_THAT(collect_json_files("/dev/null"), IsErrorWith("OTLP input does not exist: /dev/null"));
}

TEST(ReadInputFileTest, GivesTheBytesWithSpareBytesAfterThem) {
  base::testing::TempDir dir;
  for (size_t size : {0, 1, 65536, 65537, 200000}) {
    std::string content(size, ' ');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    write_file(dir.path() / "f.json", content);
    auto read = read_input_file(dir.path() / "f.json");
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(std::string(read->begin(), read->end()), content);
    if (size > 0) {
      EXPECT_GE(read->capacity() - read->size(), sink::kBodySpareBytes) << size;
    }
  }
  // A file whose size the system does not tell in advance.
  auto proc = read_input_file("/proc/self/status");
  ASSERT_THAT(proc, IsOk());
  EXPECT_GE(proc->capacity() - proc->size(), sink::kBodySpareBytes);
}

TEST(CollectJsonFilesTest, AnUnreadableDirectoryNamesItself) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  base::testing::TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::none);
  EXPECT_THAT(collect_json_files(locked), IsErrorWith("read dir " + locked.string() + ": Permission denied"));
  fs::permissions(locked, fs::perms::owner_all);
}

class IngestCommandTest : public testing::WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    create_agent_tables("agent-1");
    input_ = temp_.path() / "input";
    fs::create_directory(input_);
  }

  struct Run {
    base::Result<uint64_t> rows;
    std::string err;
  };

  Run run(const fs::path& input, const std::string& endpoint = "") {
    ::testing::internal::CaptureStderr();
    auto rows = ingest_command(endpoint.empty() ? server_->base_url() : endpoint, "us-east-1",
                               testing::test_credentials(), "demo", input);
    return {std::move(rows), ::testing::internal::GetCapturedStderr()};
  }

  fs::path write(const std::string& name, std::string_view content) {
    const fs::path path = input_ / name;
    write_file(path, content);
    return path;
  }

  int64_t rows(std::string_view table, const std::string& agent = "agent-1") {
    return testing::row_count(testing::scan_all(load(agent, table)));
  }

  // The ingest ids of the table's snapshots, oldest first.
  std::vector<std::string> recorded_ids(std::string_view table, const std::string& agent = "agent-1") {
    std::vector<std::string> ids;
    const iceberg::Table loaded = load(agent, table);
    for (const auto& snapshot : loaded.meta().snapshots) {
      const auto& props = snapshot.summary.additional_properties;
      auto it = props.find(std::string(kIngestIdProperty));
      ids.emplace_back(it == props.end() ? "<none>" : it->second);
    }
    return ids;
  }

  void fail_commits_to(std::string_view table, const std::string& agent = "agent-1") {
    testserver::Fault fault;
    fault.method = "POST";
    fault.path = fmt::format("*/namespaces/{}/tables/{}", agent, table);
    fault.status = 503;
    ASSERT_THAT(control().add_fault(fault), IsOk());
  }

  // Recreates the table with a property its contract forbids.
  void break_contract(std::string_view table, const std::string& agent = "agent-1") {
    auto id = iceberg::TableIdentifier::make({agent}, std::string(table)).value();
    ASSERT_THAT(catalog_->drop_table(id), IsOk());
    auto creation = otel_table_creation(table, otel_table_schema(table).value()).value();
    creation.properties["commit.retry.num-retries"] = "1";
    ASSERT_THAT(catalog_->create_table(id.namespace_(), creation), IsOk());
  }

  fs::path input_;
};

TEST_F(IngestCommandTest, OneFileStoresEveryTableUnderTheFilesId) {
  const std::string body = testing::spans_body({{.events = 2}, {.session = "s-2"}}, 7);
  const fs::path file = write("traces.json", body);
  auto [stored, err] = run(file);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, 4u);
  EXPECT_EQ(err, "");
  EXPECT_EQ(rows(OTEL_SPANS), 2);
  EXPECT_EQ(rows(OTEL_SPAN_EVENTS), 2);
  EXPECT_EQ(recorded_ids(OTEL_SPANS), (std::vector<std::string>{sha256_hex(body)}));
  EXPECT_EQ(recorded_ids(OTEL_SPAN_EVENTS), (std::vector<std::string>{sha256_hex(body)}));
  EXPECT_EQ(testing::text_values(testing::scan_all(load("agent-1", OTEL_SPANS)), "session_id"),
            (std::vector<std::string>{"s-1", "s-2"}));
  EXPECT_EQ(testing::text_values(testing::scan_all(load("agent-1", OTEL_SPANS)), "tenant_id"),
            (std::vector<std::string>{"demo", "demo"}));
}

TEST_F(IngestCommandTest, ADirectoryIsIngestedInNameOrderAndOtherFilesAreIgnored) {
  const std::string a = testing::spans_body({{}}, 1);
  const std::string b = testing::spans_body({{}, {}}, 2);
  write("b.json", b);
  write("a.json", a);
  write("notes.txt", "not OTLP at all");
  write("c.JSON", "not OTLP either");
  auto [stored, err] = run(input_);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, 3u);
  EXPECT_EQ(err, "");
  EXPECT_EQ(recorded_ids(OTEL_SPANS), (std::vector<std::string>{sha256_hex(a), sha256_hex(b)}));
}

TEST_F(IngestCommandTest, ATableIsLoadedOncePerCommand) {
  for (uint64_t seed : {1, 2, 3}) write(fmt::format("{}.json", seed), testing::spans_body({{}}, seed));
  ASSERT_THAT(control().clear_requests(), IsOk());
  ASSERT_THAT(run(input_).rows, IsOk());
  // One load with its contract check, then the reload each append makes.
  EXPECT_EQ(count_requests("GET", "/tables/otel_spans"), 1 + 3);
}

TEST_F(IngestCommandTest, AgentsOfOneFileGoToTheirOwnNamespaces) {
  create_agent_tables("agent-2");
  auto [stored, err] = run(write("both.json", two_agents_body("agent-1", "agent-2", 5)));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, 3u);
  EXPECT_EQ(testing::text_values(testing::scan_all(load("agent-1", OTEL_SPANS)), "agent_id"),
            (std::vector<std::string>{"agent-1"}));
  EXPECT_EQ(testing::text_values(testing::scan_all(load("agent-2", OTEL_SPANS)), "agent_id"),
            (std::vector<std::string>{"agent-2", "agent-2"}));
}

TEST_F(IngestCommandTest, ASecondRunStoresNothingAndSaysSo) {
  const std::string body = testing::spans_body({{.events = 1}}, 3);
  const fs::path file = write("traces.json", body);
  ASSERT_THAT(run(file).rows, IsOk());
  auto [stored, err] = run(file);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, 0u);
  const std::string id = sha256_hex(body);
  EXPECT_EQ(err, fmt::format("skip agent-1.otel_span_events: already ingested (id {0})\n"
                             "skip agent-1.otel_spans: already ingested (id {0})\n",
                             id));
  EXPECT_EQ(rows(OTEL_SPANS), 1);
  EXPECT_EQ(recorded_ids(OTEL_SPANS).size(), 1u);
}

TEST_F(IngestCommandTest, AnInvalidAgentIsAWarningAndTheValidOneIsStored) {
  const fs::path file = write("mixed.json", two_agents_body("agent-1", "velun-bot", 9));
  auto [stored, err] = run(file);
  const std::string refusal =
      "ingest OTLP table agent \"velun-bot\": velun.agent.id must be 1..=250 ASCII bytes from [A-Za-z0-9_-], may "
      "not start or end with '_' or '-', and may not use a reserved namespace name, got \"velun-bot\"";
  EXPECT_THAT(stored, IsErrorWith(fmt::format("ingest {}: 1 OTLP table operation(s) failed after other tables were "
                                              "isolated; 1 row(s) persisted successfully: {}",
                                              file.string(), refusal)));
  EXPECT_EQ(err, "warning: OTLP table agent \"velun-bot\" failed; continuing other tables: " + refusal + "\n");
  EXPECT_EQ(rows(OTEL_SPANS), 1);
}

TEST_F(IngestCommandTest, ATransientTableFailureIsReportedOverADeterministicOne) {
  struct Case {
    std::string agent;
    std::string_view deterministic;
    std::string_view transient;
  } cases[] = {{"agent-a", OTEL_LOGS, OTEL_SPANS}, {"agent-b", OTEL_SPANS, OTEL_LOGS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    create_agent_tables(c.agent);
    break_contract(c.deterministic, c.agent);
    fail_commits_to(c.transient, c.agent);
    const fs::path file = write(c.agent + ".json", spans_and_logs_body(1, c.agent));
    auto [stored, err] = run(file);
    ASSERT_FALSE(stored.has_value());
    const std::string deterministic = fmt::format(
        "ingest OTLP table {0}.{1}: validate table {0}.{1}: incompatible table contract for {1}: must let "
        "velun own commit conflict retries; re-run `velun-zuk provision`",
        c.agent, c.deterministic);
    const std::vector<std::string> chain = stored.error().chain();
    ASSERT_GE(chain.size(), 5u);
    EXPECT_EQ(chain[0], "ingest " + file.string());
    EXPECT_EQ(chain[1],
              "2 OTLP table operation(s) failed after other tables were isolated; 0 row(s) persisted successfully");
    EXPECT_EQ(chain[2], "deterministic failure also present: " + deterministic);
    EXPECT_EQ(chain[3], fmt::format("ingest OTLP table {}.{}", c.agent, c.transient));
    EXPECT_THAT(chain[4], ::testing::StartsWith("commit snapshot: ServiceUnavailable => "));
    // One warning per table, in table-name order (otel_logs first).
    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    const size_t deterministic_line = c.deterministic == OTEL_LOGS ? 0 : 1;
    EXPECT_EQ(lines[deterministic_line], fmt::format("warning: OTLP table {}.{} failed; continuing other tables: {}",
                                                     c.agent, c.deterministic, deterministic));
    EXPECT_THAT(lines[1 - deterministic_line],
                ::testing::StartsWith(fmt::format("warning: OTLP table {0}.{1} failed; continuing other tables: "
                                                  "ingest OTLP table {0}.{1}: commit snapshot: ",
                                                  c.agent, c.transient)));
  }
}

TEST_F(IngestCommandTest, AFailedTableIsStoredByTheNextRunAndTheOthersAreSkipped) {
  fail_commits_to(OTEL_LOGS);
  const fs::path file = write("mixed.json", spans_and_logs_body(30));
  auto failed = run(file);
  ASSERT_FALSE(failed.rows.has_value());
  EXPECT_THAT(failed.rows.error().chain()[1],
              "1 OTLP table operation(s) failed after other tables were isolated; 1 row(s) persisted successfully");
  EXPECT_EQ(rows(OTEL_SPANS), 1);
  EXPECT_EQ(rows(OTEL_LOGS), 0);

  auto again = run(file);
  ASSERT_THAT(again.rows, IsOk());
  EXPECT_EQ(*again.rows, 1u);
  EXPECT_EQ(again.err, fmt::format("skip agent-1.otel_spans: already ingested (id {})\n",
                                   sha256_hex(spans_and_logs_body(30))));
  EXPECT_EQ(rows(OTEL_LOGS), 1);
  EXPECT_EQ(rows(OTEL_SPANS), 1);
}

TEST_F(IngestCommandTest, TheFirstFailingFileStopsTheCommandAndEarlierFilesStayStored) {
  write("a.json", testing::spans_body({{}}, 1));
  const fs::path bad = write("b.json", R"({"resourceSpans":[]})");
  write("c.json", testing::spans_body({{}, {}}, 3));
  auto [stored, err] = run(input_);
  EXPECT_THAT(stored, IsErrorWith("ingest " + bad.string() + ": OTLP batch contained no telemetry rows"));
  EXPECT_EQ(rows(OTEL_SPANS), 1);
  EXPECT_EQ(recorded_ids(OTEL_SPANS), (std::vector<std::string>{sha256_hex(testing::spans_body({{}}, 1))}));
}

TEST_F(IngestCommandTest, AFileReadAheadWritesItsWarningsAfterTheLinesOfTheFilesBeforeIt) {
  const std::string a = testing::spans_body({{}}, 1);
  ASSERT_THAT(run(write("a.json", a)).rows, IsOk());
  const auto spans = nlohmann::json::parse(testing::spans_body({{}}, 2));
  const nlohmann::json block = {{"resource", spans["resourceSpans"][0]["resource"]},
                                {"scopeMetrics", {{{"metrics", {{{"name", "cpu"}}}}}}}};
  const fs::path b = write("b.json", nlohmann::json{{"resourceMetrics", {block}}}.dump());
  auto [stored, err] = run(input_);
  EXPECT_THAT(stored, IsErrorWith("ingest " + b.string() + ": OTLP batch contained no telemetry rows"));
  EXPECT_EQ(err, fmt::format("skip agent-1.otel_spans: already ingested (id {})\n"
                             "warning: skipping metric \"cpu\"; it sets no recognized OTLP data arm\n",
                             sha256_hex(a)));
}

TEST_F(IngestCommandTest, BadInputIsRefusedWithItsMessage) {
  // Nothing listens on the discard port: a case that reached the catalog would fail otherwise.
  const std::string unreachable = "http://127.0.0.1:9";
  const fs::path empty_dir = input_ / "empty";
  fs::create_directory(empty_dir);
  const fs::path no_json = input_ / "no-json";
  fs::create_directory(no_json);
  write_file(no_json / "notes.txt", "{}");
  write_file(no_json / ".json", "{}");
  const fs::path with_subdir = input_ / "with-subdir";
  fs::create_directories(with_subdir / "d.json");

  struct Case {
    std::string name;
    fs::path input;
    std::string endpoint;
    std::string chain;
  };
  const auto file = [&](const std::string& name, std::string_view content) {
    const fs::path path = input_ / name;
    write_file(path, content);
    return path;
  };
  const fs::path empty = file("empty.json", "");
  const fs::path not_json = file("not.json", "{\"resourceSpans\": [");
  const fs::path trailing = file("trailing.json", "{} {}");
  const fs::path bad_utf8 = file("utf8.json", "\"\xff\"");
  const fs::path bom = file("bom.json", "\xEF\xBB\xBF{}");
  const fs::path no_signal = file("nosignal.json", "{}");
  const fs::path no_agent = file("noagent.json", testing::spans_body({{}}, 1, ""));
  const fs::path bad_id = file("badid.json", R"({"resourceSpans":[{"resource":{"attributes":[{"key":"velun.agent.id",)"
                                             R"("value":{"stringValue":"agent-1"}}]},"scopeSpans":[{"spans":)"
                                             R"([{"traceId":"zz","spanId":"0000000000000001"}]}]}]})");
  const fs::path no_rows = file("norows.json", R"({"resourceLogs":[]})");
  const fs::path deep = file("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  const Case cases[] = {
      {"missing", input_ / "missing", unreachable, "OTLP input does not exist: " + (input_ / "missing").string()},
      {"empty directory", empty_dir, unreachable, "no .json OTLP files found at " + empty_dir.string()},
      {"no json files", no_json, unreachable, "no .json OTLP files found at " + no_json.string()},
      {"catalog unreachable", no_signal, unreachable, ""},
      {"directory as file", with_subdir, "", "read " + (with_subdir / "d.json").string() + ": Is a directory"},
      {"empty file", empty, "", "ingest " + empty.string() + ": parse OTLP JSON"},
      {"cut short", not_json, "", "ingest " + not_json.string() + ": parse OTLP JSON"},
      {"trailing value", trailing, "", "ingest " + trailing.string() + ": parse OTLP JSON"},
      {"invalid UTF-8", bad_utf8, "", "ingest " + bad_utf8.string() + ": parse OTLP JSON"},
      {"byte-order mark", bom, "", "ingest " + bom.string() + ": parse OTLP JSON"},
      {"no signal", no_signal, "",
       "ingest " + no_signal.string() + ": OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"},
      {"no agent", no_agent, "",
       "ingest " + no_agent.string() + ": OTLP resource is missing non-empty string attribute `velun.agent.id`"},
      {"bad trace id", bad_id, "",
       "ingest " + bad_id.string() + ": span must contain 32 non-zero hexadecimal characters"},
      {"no rows", no_rows, "", "ingest " + no_rows.string() + ": OTLP batch contained no telemetry rows"},
      {"deeply nested", deep, "",
       "ingest " + deep.string() + ": OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stored, err] = run(c.input, c.endpoint);
    ASSERT_FALSE(stored.has_value());
    if (c.chain.empty()) {
      EXPECT_THAT(stored.error().message(), ::testing::StartsWith("build iceberg catalog: "));
      EXPECT_EQ(stored.error().cause(), nullptr);
    } else {
      EXPECT_EQ(stored.error().full(), c.chain);
    }
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(rows(OTEL_SPANS), 0);
  EXPECT_EQ(rows(OTEL_LOGS), 0);
}

TEST_F(IngestCommandTest, AnUnreadableFileNamesItself) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path file = write("locked.json", testing::spans_body({{}}, 1));
  fs::permissions(file, fs::perms::none);
  EXPECT_THAT(run(file).rows, IsErrorWith("read " + file.string() + ": Permission denied"));
}

TEST_F(IngestCommandTest, InputThatIsNotARegularFileEndsTheCommandAtOnceAndEarlierFilesStayStored) {
  const uintmax_t memory = static_cast<uintmax_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uintmax_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  } cases[] = {
      {"symlink to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"sparse file larger than memory",
       [&](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, 2 * memory);
       },
       fmt::format("{} bytes do not fit in memory", 2 * memory)},
  };
  int64_t stored_spans = 0;
  uint64_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = input_ / fmt::format("case-{}", seed);
    fs::create_directory(dir);
    write_file(dir / "a.json", testing::spans_body({{}}, ++seed));
    c.make(dir / "b.json");
    write_file(dir / "c.json", testing::spans_body({{}}, ++seed));
    auto [stored, err] = run(dir);
    EXPECT_THAT(stored, IsErrorWith(fmt::format("read {}: {}", (dir / "b.json").string(), c.reason)));
    EXPECT_EQ(rows(OTEL_SPANS), ++stored_spans);
  }
}

TEST_F(IngestCommandTest, BatchesWithoutPayloadsOrWithMismatchedSourcesAreRefused) {
  TableCache cache;
  const Json payload = Json::parse(testing::spans_body({{}}, 1));
  const std::string_view sources[] = {"a", "b"};
  struct Case {
    std::span<const Json> payloads;
    std::span<const std::string_view> sources;
    std::string message;
  } cases[] = {
      {{}, {}, "OTLP batch contained no payloads"},
      {{&payload, 1}, sources, "OTLP batch hash-source count did not match payload count"},
  };
  for (const Case& c : cases) {
    auto stored = ingest_payloads_with_hash_sources(*catalog_, cache, "demo", c.payloads, c.sources);
    EXPECT_THAT(stored, IsErrorWith(c.message));
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(is_deterministic_ingest_error(stored.error()));
  }
}

TEST_F(IngestCommandTest, EveryPayloadIsReadBeforeAnyIsRouted) {
  const std::string spans = testing::spans_body({{}}, 1);
  // JSON, but no export request: it names none of the three resource lists.
  const std::string unroutable = R"({"resourceThings":[]})";
  const std::string not_json = "{\"resourceSpans\":";
  struct Case {
    std::vector<std::string_view> payloads;
    std::string message;
  } cases[] = {
      {{unroutable, not_json}, "parse OTLP JSON"},
      {{spans, unroutable, not_json}, "parse OTLP JSON"},
      {{not_json, unroutable}, "parse OTLP JSON"},
      {{spans, unroutable, spans}, "OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"},
  };
  for (const Case& c : cases) {
    TableCache cache;
    auto stored = ingest_payloads_with_state(*catalog_, cache, "demo", c.payloads);
    EXPECT_THAT(stored, IsErrorWith(c.message)) << c.payloads.size();
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(is_deterministic_ingest_error(stored.error()));
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST_F(IngestCommandTest, TheBatchAndTableIdsCoverSeveralPayloads) {
  TableCache cache;
  const std::string a = testing::spans_body({{}}, 1);
  const std::string b = testing::logs_body(2, kJan15, 2);
  const std::string_view payloads[] = {a, b, a};
  ::testing::internal::CaptureStderr();
  auto stored = ingest_payloads_with_state(*catalog_, cache, "demo", payloads);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_THAT(stored, IsOk());
  // The repeated payload is stored once, under its own id.
  EXPECT_EQ(*stored, 3u);
  EXPECT_EQ(recorded_ids(OTEL_SPANS), (std::vector<std::string>{sha256_hex(a)}));
  EXPECT_EQ(recorded_ids(OTEL_LOGS), (std::vector<std::string>{sha256_hex(b)}));

  // A batch of a new payload and a stored one stores only the new one.
  const std::string c = testing::spans_body({{}}, 3);
  const std::string_view next[] = {a, c};
  ::testing::internal::CaptureStderr();
  stored = ingest_payloads_with_state(*catalog_, cache, "demo", next);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, 1u);
  EXPECT_EQ(recorded_ids(OTEL_SPANS), (std::vector<std::string>{sha256_hex(a), sha256_hex(c)}));

  // The same batch again finds each of its payloads stored.
  ::testing::internal::CaptureStderr();
  stored = ingest_payloads_with_state(*catalog_, cache, "demo", next);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "skip agent-1.otel_spans: every payload was already ingested\n");
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(*stored, 0u);
}

// ---------------------------------------------------------------------------
// Real input

std::string examples_dir() {
  const char* dir = std::getenv("VELUN_OTLP_EXAMPLES");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(VELUN_SHARED_DIR) + "/otlp-examples";
}

class IngestRealInputTest : public IngestCommandTest {
 protected:
  // Every table of the agents holds as many rows by DuckDB, reading the files
  // the metadata lists, as by our own scan; returns the rows by table.
  std::map<std::string, int64_t> check_with_duckdb(const std::vector<std::string>& agents) {
    std::map<std::string, int64_t> totals;
    std::vector<std::string> labels;
    std::vector<int64_t> ours;
    std::vector<std::string> statements;
    for (const std::string& agent : agents) {
      for (std::string_view table : OTEL_TABLES) {
        const iceberg::Table loaded = load(agent, table);
        const int64_t rows = testing::row_count(testing::scan_all(loaded));
        totals[std::string(table)] += rows;
        const auto files = testing::listed_files(loaded, root_);
        if (files.empty()) continue;
        labels.push_back(fmt::format("{}.{}", agent, table));
        ours.push_back(rows);
        statements.push_back("SELECT count(*) AS n FROM read_parquet(" + testing::duckdb_file_list(files) + ")");
      }
    }
    if (!testing::duckdb_available()) return totals;
    auto counts = testing::duckdb(statements);
    EXPECT_THAT(counts, IsOk());
    if (!counts) return totals;
    for (size_t i = 0; i < statements.size(); ++i) {
      EXPECT_EQ(testing::json_int((*counts)[i][0]["n"]), ours[i]) << labels[i];
    }
    return totals;
  }
};

TEST_F(IngestRealInputTest, ThePublicExamplesWithAnAgentNamed) {
  const fs::path examples = examples_dir();
  if (!fs::is_regular_file(examples / "trace.json")) GTEST_SKIP() << "public OTLP examples not found in " << examples;
  // The examples name no agent; each resource is given one.
  for (const char* name : {"trace.json", "logs.json", "metrics.json", "events.json"}) {
    std::ifstream in(examples / name);
    Json body = Json::parse(in);
    for (const char* list : {"resourceSpans", "resourceLogs", "resourceMetrics"}) {
      if (!body.contains(list)) continue;
      for (Json& block : body[list]) {
        block["resource"]["attributes"].push_back(
            {{"key", "velun.agent.id"}, {"value", {{"stringValue", "agent-1"}}}});
      }
    }
    write(name, body.dump(2));
  }
  auto [stored, err] = run(input_);
  ASSERT_THAT(stored, IsOk());
  const auto totals = check_with_duckdb({"agent-1"});
  int64_t sum = 0;
  for (const auto& [table, n] : totals) sum += n;
  EXPECT_EQ(static_cast<int64_t>(*stored), sum);
  EXPECT_EQ(totals.at("otel_spans"), 1);
  EXPECT_GT(totals.at("otel_logs"), 0);
  EXPECT_GT(totals.at("otel_metric_points"), 0);
}

TEST_F(IngestRealInputTest, ALargeFileOfSeveralAgentsAndEverySignal) {
  create_agent_tables("agent-0");
  create_agent_tables("agent-2");
  // Two hours a block: the rows of each table span several day partitions.
  testing::TelemetryGenerator generator({.agents = 3, .block_step = int64_t{7200} * 1000000000});
  const std::string body = generator.request(size_t{4} << 20);
  ASSERT_GT(body.size(), size_t{4} << 20);
  auto [stored, err] = run(write("large.json", body));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(err, "");
  const testing::TelemetryCounts& expected = generator.counts();
  EXPECT_EQ(static_cast<int64_t>(*stored), expected.total());
  const auto totals = check_with_duckdb({"agent-0", "agent-1", "agent-2"});
  EXPECT_EQ(totals.at("otel_spans"), expected.spans);
  EXPECT_EQ(totals.at("otel_span_events"), expected.span_events);
  EXPECT_EQ(totals.at("otel_span_links"), expected.span_links);
  EXPECT_EQ(totals.at("otel_logs"), expected.logs);
  EXPECT_EQ(totals.at("otel_metric_points"), expected.metric_points);
  EXPECT_EQ(totals.at("otel_metric_exemplars"), expected.metric_exemplars);
}

}  // namespace
}  // namespace velun
