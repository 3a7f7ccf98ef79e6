// `ingest` and `query` as an operator runs them: the shipped samples stored
// once, then read back as JSON lines through every form of selection.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Samples directory in the source tree; VELUN_SOURCE_DIR must be defined at build time so the
// tests read the shipped files and not copies.
const std::filesystem::path kSamples = std::filesystem::path(VELUN_SOURCE_DIR) / "samples";

// Exact standard error of a filtered query that finds nothing in a table that does hold rows; it
// is compared byte for byte, trailing line feed included, so any change to the note's wording must
// be made here too.
constexpr std::string_view kNoRowsMatched =
    "note: no rows matched. session_id is lifted only from the agent record's declared attribute key; an emitter "
    "using any other key leaves the column null and keeps the value in the raw attributes, where no session filter "
    "can reach it. Run the same query without --where to see what the rows actually carry.\n";

// The three spans of samples/traces.json as query prints them; the ingest
// time, which is the clock's, reads "*".
const std::vector<std::string> kSampleSpans = {
    R"({"tenant_id":"demo","event_time":"2025-01-15T10:00:00+00:00","ingest_time":"*","service_name":"support-bot","deployment_environment":"demo","provider_name":"openai","agent_framework":"langgraph","resource_attributes":{"agent.framework":"langgraph","deployment.environment.name":"demo","gen_ai.provider.name":"openai","service.name":"support-bot","velun.agent.id":"support-bot"},"scope_name":"support-bot.agent","scope_version":"0.4.1","scope_attributes":{},"session_id":"sess-2f41","agent_id":"support-bot","trace_id":"5b8efff798038103d269b633813fc60c","span_id":"eee19b7ec3c1b174","span_name":"invoke_agent support-bot","span_kind":"INTERNAL","start_time":"2025-01-15T10:00:00+00:00","end_time":"2025-01-15T10:00:04.250+00:00","duration_ms":4250.0,"status_code":"OK","span_attributes":{"gen_ai.agent.name":"support-bot","gen_ai.operation.name":"invoke_agent","session.id":"sess-2f41"}})",
    R"({"tenant_id":"demo","event_time":"2025-01-15T10:00:00.100+00:00","ingest_time":"*","service_name":"support-bot","deployment_environment":"demo","provider_name":"openai","agent_framework":"langgraph","resource_attributes":{"agent.framework":"langgraph","deployment.environment.name":"demo","gen_ai.provider.name":"openai","service.name":"support-bot","velun.agent.id":"support-bot"},"scope_name":"support-bot.agent","scope_version":"0.4.1","scope_attributes":{},"session_id":"sess-2f41","agent_id":"support-bot","trace_id":"5b8efff798038103d269b633813fc60c","span_id":"eee19b7ec3c1b175","parent_span_id":"eee19b7ec3c1b174","span_name":"chat gpt-4o-mini","span_kind":"CLIENT","start_time":"2025-01-15T10:00:00.100+00:00","end_time":"2025-01-15T10:00:02.600+00:00","duration_ms":2500.0,"status_code":"OK","span_attributes":{"gen_ai.operation.name":"chat","gen_ai.request.model":"gpt-4o-mini","gen_ai.usage.input_tokens":"412","gen_ai.usage.output_tokens":"87","session.id":"sess-2f41"}})",
    R"({"tenant_id":"demo","event_time":"2025-01-15T10:00:02.700+00:00","ingest_time":"*","service_name":"support-bot","deployment_environment":"demo","provider_name":"openai","agent_framework":"langgraph","resource_attributes":{"agent.framework":"langgraph","deployment.environment.name":"demo","gen_ai.provider.name":"openai","service.name":"support-bot","velun.agent.id":"support-bot"},"scope_name":"support-bot.agent","scope_version":"0.4.1","scope_attributes":{},"session_id":"sess-2f41","agent_id":"support-bot","trace_id":"5b8efff798038103d269b633813fc60c","span_id":"eee19b7ec3c1b176","parent_span_id":"eee19b7ec3c1b174","span_name":"execute_tool lookup_order","span_kind":"INTERNAL","start_time":"2025-01-15T10:00:02.700+00:00","end_time":"2025-01-15T10:00:03.900+00:00","duration_ms":1200.0,"status_code":"OK","span_attributes":{"gen_ai.operation.name":"execute_tool","gen_ai.tool.name":"lookup_order","order.found":"true","session.id":"sess-2f41"}})",
};

// First row that `query` prints for support-bot.otel_logs after the samples directory is ingested;
// the ingest time reads "*" as in kSampleSpans, and body_json carries the body again as escaped
// OTLP JSON.
const std::string kFirstSampleLog =
    R"({"tenant_id":"demo","event_time":"2025-01-15T10:00:00.050+00:00","ingest_time":"*","service_name":"support-bot","deployment_environment":"demo","resource_attributes":{"deployment.environment.name":"demo","service.name":"support-bot","velun.agent.id":"support-bot"},"scope_name":"support-bot.agent","scope_version":"0.4.1","scope_attributes":{},"session_id":"sess-2f41","agent_id":"support-bot","observed_time":"2025-01-15T10:00:00.051+00:00","trace_id":"5b8efff798038103d269b633813fc60c","span_id":"eee19b7ec3c1b174","severity_number":9,"severity_text":"INFO","body":"customer asked where order 7731 is","body_type":"string","body_json":"{\"stringValue\":\"customer asked where order 7731 is\"}","log_attributes":{"session.id":"sess-2f41"}})";

// The lines of standard output, each ingest time replaced by "*".
std::vector<std::string> rows(const std::string& out) {
  // Compiled once for all calls; [^"]* takes the whole quoted value whatever form the timestamp
  // has, and stops at its closing quote.
  static const std::regex ingest_time(R"("ingest_time":"[^"]*")");
  std::vector<std::string> lines;
  size_t start = 0;
  // Each line feed closes a line and start moves just past it; text after the last line feed is
  // never collected. Example: "a\nb\n" gives "a" and "b" and leaves start at 4, the size.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(std::regex_replace(out.substr(start, end - start), ingest_time, R"("ingest_time":"*")"));
  }
  // An unterminated last line leaves start short of the size, which fails the test while the
  // complete lines are still returned. Empty output passes: no lines, and start 0 equals size 0.
  EXPECT_EQ(start, out.size()) << "standard output does not end with a line feed";
  return lines;
}

// Each test gets a fresh TestServer with cortex "demo" and two provisioned agents, so no ingested
// rows carry over between tests.
class VelunZukIngestQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto control = server_.control();
    ASSERT_THAT(control.register_cortex("demo"), IsOk());
    // agent-old is registered and provisioned beside support-bot; the legacy-namespace query below
    // names it.
    for (std::string agent : {"support-bot", "agent-old"}) {
      // The record declares "session.id" as the session key, the attribute the samples carry, so
      // their rows get session_id filled in.
      ASSERT_THAT(control.register_agent("demo", agent, agent_record("session.id")), IsOk());
      // Provisioning goes through the CLI against this server; a failure stops SetUp with the
      // CLI's error shown.
      Finished provisioned = run(zuk({"provision", "demo", "--agent", agent}, server_.url()));
      ASSERT_EQ(provisioned.status, 0) << provisioned.err;
    }
  }

  // Runs the CLI pointed at this test's server and waits for it to finish.
  Finished zuk_run(std::vector<std::string> args) { return run(zuk(std::move(args), server_.url())); }

  TestServer server_;
};

TEST_F(VelunZukIngestQuery, IngestsAFileThenADirectoryOnce) {
  // Ingesting a single file counts every table it fills.
  Finished file = zuk_run({"ingest", "demo", (kSamples / "traces.json").string()});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, "ingested 5 rows into demo\n");  // 3 spans, 1 event, 1 link
  EXPECT_EQ(file.err, "");

  // The directory holds traces.json again: its tables are skipped.
  Finished directory = zuk_run({"ingest", "demo", kSamples.string()});
  EXPECT_EQ(directory.status, 0) << directory.err;
  EXPECT_EQ(directory.out, "ingested 6 rows into demo\n");  // 2 logs, 3 metric points, 1 exemplar
  // Exactly three skip lines and nothing else: one per span table, each naming a 64-hex-digit id
  // of what was already stored.
  EXPECT_THAT(directory.err, MatchesRegex("(skip support-bot\\.otel_span[a-z_]*: already ingested \\(id [0-9a-f]{64}\\)\n){3}"));

  // Everything is already stored, so nothing is counted, yet the run still ends with status 0:
  // repeating an ingest is not an error.
  Finished again = zuk_run({"ingest", "demo", kSamples.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "ingested 0 rows into demo\n");
}

TEST_F(VelunZukIngestQuery, IngestFailuresAreReportedWithStatusOne) {
  // A missing path fails before anything is stored and prints nothing on standard output.
  Finished missing = zuk_run({"ingest", "demo", "/nonexistent/otlp"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: OTLP input does not exist: /nonexistent/otlp\n");

  // An agent nobody provisioned: the file fails after a warning, with the causes listed.
  base::testing::TempDir dir;
  // The only log record names agent "stray", which SetUp never registers or provisions.
  const auto stray = dir.path() / "stray.json";
  std::ofstream(stray) << R"({"resourceLogs":[{"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":"stray"}}]},)"
                          R"("scopeLogs":[{"logRecords":[{"timeUnixNano":"1736935200000000000","body":{"stringValue":"x"}}]}]}]})";
  Finished unprovisioned = zuk_run({"ingest", "demo", stray.string()});
  EXPECT_EQ(unprovisioned.status, 1);
  EXPECT_EQ(unprovisioned.out, "");
  // The per-table warning comes first and the run goes on; then one Error naming the file, a blank
  // line, and at least one numbered cause indented four spaces.
  EXPECT_THAT(unprovisioned.err, MatchesRegex("warning: OTLP table stray\\.otel_logs failed; continuing other tables: .*\n"
                                              "Error: ingest .*stray\\.json\n\nCaused by:\n(    [0-9]+: .*\n)+"));
}

TEST_F(VelunZukIngestQuery, QueryPrintsRowsAsJsonLinesInEveryFormOfSelection) {
  // The whole samples directory is ingested once so spans, logs and metric points are all present.
  ASSERT_EQ(zuk_run({"ingest", "demo", kSamples.string()}).status, 0);

  // With --agent alone the spans table is read; ElementsAreArray also fixes the order of the three
  // rows.
  Finished spans = zuk_run({"query", "demo", "--agent", "support-bot"});
  EXPECT_EQ(spans.status, 0) << spans.err;
  EXPECT_THAT(rows(spans.out), ElementsAreArray(kSampleSpans));
  EXPECT_EQ(spans.err, "");

  // The filter may begin with the WHERE keyword and quote its value; --limit 2 keeps the first two
  // spans in the same order.
  Finished session = zuk_run({"query", "demo", "--agent", "support-bot", "--where", "WHERE session_id = 'sess-2f41'",
                              "--limit", "2"});
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_THAT(rows(session.out), ElementsAreArray(std::vector(kSampleSpans.begin(), kSampleSpans.begin() + 2)));

  // The positional `<agent>.<table>` form still works but warns on standard error.
  Finished deprecated = zuk_run({"query", "demo", "support-bot.otel_logs", "--limit", "1"});
  EXPECT_EQ(deprecated.status, 0) << deprecated.err;
  EXPECT_THAT(rows(deprecated.out), ElementsAreArray({kFirstSampleLog}));
  EXPECT_EQ(deprecated.err,
            "warning: positional query target is deprecated; use `--agent support-bot --table otel_logs`\n");

  // The legacy namespace holds no rows; the run still succeeds and names the namespace on standard
  // error.
  Finished legacy = zuk_run({"query", "demo", "--legacy-namespace", "agent-old", "--table", "otel_logs"});
  EXPECT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_EQ(legacy.out, "");
  EXPECT_EQ(legacy.err, "legacy namespace: agent-old\n");

  // Three metric points, all from the directory ingest.
  Finished points = zuk_run({"query", "demo", "--agent", "support-bot", "--table", "otel_metric_points"});
  EXPECT_EQ(rows(points.out).size(), 3u);
  // A limit of zero prints no rows and no note, since no --where filter was given.
  Finished none = zuk_run({"query", "demo", "--agent", "support-bot", "--limit", "0"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
}

TEST_F(VelunZukIngestQuery, AnEmptyFilteredResultExplainsItself) {
  // Only traces.json is ingested, so otel_logs stays empty while the spans table has rows.
  ASSERT_EQ(zuk_run({"ingest", "demo", (kSamples / "traces.json").string()}).status, 0);
  // The filter is accepted without the WHERE keyword and with an unquoted value; spans exist but
  // none match, which brings the full explanatory note.
  Finished unmatched = zuk_run({"query", "demo", "--agent", "support-bot", "--where", "session_id = nope"});
  EXPECT_EQ(unmatched.status, 0) << unmatched.err;
  EXPECT_EQ(unmatched.out, "");
  EXPECT_EQ(unmatched.err, kNoRowsMatched);

  // When the table itself is empty a different, shorter note is printed instead.
  Finished empty = zuk_run({"query", "demo", "--agent", "support-bot", "--table", "otel_logs", "--where", "session_id = x"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.err, "note: support-bot.otel_logs holds no rows yet, so no session can match\n");
}

TEST_F(VelunZukIngestQuery, ASelectionThatCannotBeServedFailsWithStatusOne) {
  // Arguments of a selection and the exact standard error it must produce.
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  // Two cases with no selector or two selectors, a positional target with its own --table, a
  // target without an agent and a table part, and a session filter on the quarantine table.
  const std::vector<Case> cases = {
      {{"query", "demo"},
       "Error: query requires exactly one of `--agent <id>`, `--legacy-namespace <namespace>`, or the deprecated "
       "`<agent-id>.<otel_table>` positional target\n"},
      {{"query", "demo", "support-bot.otel_logs", "--agent", "support-bot"},
       "Error: query requires exactly one of `--agent <id>`, `--legacy-namespace <namespace>`, or the deprecated "
       "`<agent-id>.<otel_table>` positional target\n"},
      {{"query", "demo", "support-bot.otel_logs", "--table", "otel_spans"},
       "Error: the deprecated positional query target already includes its table\n"},
      {{"query", "demo", "support-bot"},
       "Error: deprecated query target must be `<agent-id>.<otel_table>` (two non-empty parts), got \"support-bot\"\n"},
      {{"query", "demo", "--agent", "support-bot", "--table", "otel_quarantine", "--where", "session_id = x"},
       "Error: quarantine queries do not support a session_id WHERE filter\n"},
  };
  // SCOPED_TRACE names the failing case by its report; every case must end with status 1 and an
  // empty standard output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Finished result = zuk_run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.report);
  }
}

}  // namespace
}  // namespace e2e
