// The sink's exporter against the in-process test server: payloads accepted
// by a running sink end up in the agent's tables exactly once.
#include "src/sink/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "columnar/json_lines.h"
#include "sink/receiver_test_support.h"
#include "sink/sink.h"
#include "src/testing/warehouse.h"

namespace velun {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using ::testing::HasSubstr;

// The exact reply the sink sends for an accepted request on a closing connection; post compares
// the whole reply to it, so any change in status, headers or body fails every test that posts.
constexpr std::string_view kOkClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

void post(const std::string& endpoint, std::string_view path, std::string_view body) {
  // The port is whatever follows the last colon of the endpoint, so the endpoint must end in
  // ":port"; the client connects to that port and sends one raw HTTP/1.1 request.
  sink::testing::RawClient client(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
  client.send(fmt::format("POST {} HTTP/1.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body));
  // Reading to close works because the request asked for Connection: close, so the sink ends the
  // connection after its one reply.
  EXPECT_EQ(client.read_to_close(), kOkClose);
}

// Each test starts with agent-1's tables already created on the warehouse test server, so the
// exporter only has to load them.
class ExporterTest : public testing::WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    create_agent_tables("agent-1");
  }

  std::unique_ptr<IcebergBatchExporter> exporter() {
    // The cortex "demo" is both the catalog's warehouse and the tenant given to resources that
    // name none; "session.id" is the attribute the session column is taken from.
    auto e = IcebergBatchExporter::create(server_->base_url(), "us-east-1", testing::test_credentials(), "demo",
                                          AgentId::try_from("agent-1").value(), "session.id");
    EXPECT_THAT(e, IsOk());
    // A failed create is recorded by the EXPECT above and turned into nullptr, so callers must
    // check the pointer before use.
    return e ? std::move(*e) : nullptr;
  }

  std::unique_ptr<sink::OtlpSink> start_sink() {
    sink::OtlpSinkConfig config = sink::OtlpSinkConfig::from_env(temp_.path() / "run" / "endpoint");
    // A short flush interval lets accepted payloads reach the tables within a few polls of
    // eventually_rows.
    config.flush_interval = 50ms;
    auto started = sink::OtlpSink::start(config, exporter());
    EXPECT_THAT(started, IsOk());
    return started ? std::move(*started) : nullptr;
  }

  // The table's rows as JSON objects (maps as objects, nulls left out).
  std::vector<nlohmann::json> rows(std::string_view table) {
    std::vector<nlohmann::json> out;
    for (const auto& batch : testing::scan_all(load("agent-1", table))) {
      std::string text;
      EXPECT_THAT(columnar::write_json_lines(*batch, text), IsOk());
      // Each newline-terminated line of the JSON-lines text is one row; start moves past the
      // newline after each parse.
      for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
      }
    }
    return out;
  }

  // Waits until the table holds `count` rows.
  bool eventually_rows(std::string_view table, size_t count) {
    // Polls every 20ms for up to 20s; it stops as soon as there are at least `count` rows, so
    // callers that care about an exact count check it again afterwards.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (rows(table).size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Holds what is posted until it stops: the final flush stores it.
  std::unique_ptr<sink::OtlpSink> start_holding_sink(std::chrono::seconds shutdown_timeout) {
    sink::OtlpSinkConfig config = sink::OtlpSinkConfig::from_env(temp_.path() / "run" / "endpoint");
    // With a 300s interval no periodic flush runs during a test, so everything posted is stored
    // only by the final flush when the sink is reset, and shutdown_timeout bounds that flush.
    config.flush_interval = 300s;
    config.shutdown_timeout = shutdown_timeout;
    auto started = sink::OtlpSink::start(config, exporter());
    EXPECT_THAT(started, IsOk());
    return started ? std::move(*started) : nullptr;
  }

  void conflict_commits_to(std::string_view tables, int times) {
    testserver::Fault fault;
    fault.kind = testserver::FaultKind::CommitConflict;
    fault.method = "POST";
    // The wildcard path makes the fault match commits to any table whose name fits the pattern,
    // for example "otel_*" for every OTLP table.
    fault.path = fmt::format("*/tables/{}", tables);
    fault.times = times;
    ASSERT_THAT(control().add_fault(fault), IsOk());
  }

  void fail_commits_to(std::string_view table, int times) {
    testserver::Fault fault;
    fault.method = "POST";
    fault.path = fmt::format("*/tables/{}", table);
    // Each of the first `times` commit POSTs to the table is answered with 503 instead of reaching
    // the server.
    fault.status = 503;
    fault.times = times;
    ASSERT_THAT(control().add_fault(fault), IsOk());
  }
};

TEST(ExporterConstructionTest, FailsAsTheCatalogConnectionDoes) {
  // Nothing listens on port 1 of the loopback address, so opening the catalog fails and create
  // must return build_catalog's error with its prefix.
  auto e = IcebergBatchExporter::create("http://127.0.0.1:1", "us-east-1", testing::test_credentials(), "demo",
                                        AgentId::try_from("agent-1").value(), "session.id");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message().starts_with("build iceberg catalog: ")) << e.error().full();
}

TEST_F(ExporterTest, AcceptedPayloadIsStoredOnceAfterTheNextFlush) {
  // Resources naming another agent, one with a tenant of its own.
  auto body = nlohmann::json::parse(testing::spans_body({{.name = "first"}}, 7, "someone-else"));
  auto second = nlohmann::json::parse(testing::spans_body({{.name = "second", .session = "s-2"}}, 8));
  second["resourceSpans"][0]["resource"]["attributes"].push_back(
      {{"key", "tenant.id"}, {"value", {{"stringValue", "tenant-9"}}}});
  body["resourceSpans"].push_back(second["resourceSpans"][0]);
  const std::string text = body.dump();

  ::testing::internal::CaptureStderr();
  auto sink = start_sink();
  ASSERT_NE(sink, nullptr);
  post(sink->endpoint(), "/v1/traces", text);
  // Waiting for both rows before posting again makes the second post a repeat of a body that is
  // already committed.
  ASSERT_TRUE(eventually_rows(OTEL_SPANS, 2));
  // The same body again is recognised by its ingest id.
  post(sink->endpoint(), "/v1/traces", text);
  // Resetting the sink stops it, runs its final flush and prints the delivery summary checked
  // next.
  sink.reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("info: OTLP sink delivery summary: dropped_payloads=0"));

  const std::vector<nlohmann::json> spans = rows(OTEL_SPANS);
  // Exactly two rows shows the repeated body added nothing.
  ASSERT_EQ(spans.size(), 2u);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& row : spans) by_name[row["span_name"]] = row;
  EXPECT_EQ(by_name["first"]["agent_id"], "agent-1");
  EXPECT_EQ(by_name["first"]["tenant_id"], "demo");
  EXPECT_EQ(by_name["first"]["session_id"], "s-1");
  EXPECT_EQ(by_name["second"]["agent_id"], "agent-1");
  EXPECT_EQ(by_name["second"]["tenant_id"], "tenant-9");
  EXPECT_EQ(by_name["second"]["session_id"], "s-2");
}

TEST_F(ExporterTest, ACommitThatFailsOnceIsRetriedAndStoredOnce) {
  // Only the first commit to the spans table fails; the events table is not faulted, so its commit
  // succeeds on the first attempt.
  fail_commits_to(OTEL_SPANS, 1);
  ::testing::internal::CaptureStderr();
  auto sink = start_sink();
  ASSERT_NE(sink, nullptr);
  post(sink->endpoint(), "/v1/traces", testing::spans_body({{.events = 1}}, 3));
  ASSERT_TRUE(eventually_rows(OTEL_SPANS, 1));
  sink.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("warning: OTLP table agent-1.otel_spans failed; retrying owed payloads: "));
  EXPECT_THAT(err, HasSubstr("warning: OTLP payload export incomplete; retrying 1 payload(s) ("));
  EXPECT_THAT(err, HasSubstr("info: OTLP sink delivery summary: dropped_payloads=0"));
  EXPECT_EQ(rows(OTEL_SPANS).size(), 1u);
  // The events committed in the first attempt and were not written again.
  EXPECT_EQ(rows(OTEL_SPAN_EVENTS).size(), 1u);
}

TEST_F(ExporterTest, TheTableCacheOutlivesEachCall) {
  auto e = exporter();
  ASSERT_NE(e, nullptr);
  const auto spans = iceberg::TableIdentifier::make({"agent-1"}, std::string(OTEL_SPANS)).value();
  // The cache starts empty; a table is loaded by the first call that needs it.
  EXPECT_FALSE(e->tables().contains(spans));
  auto outcomes = e->export_payloads(std::vector{testing::json_payload(testing::spans_body({{}}, 4))});
  ASSERT_TRUE(outcomes.has_value());
  EXPECT_EQ(*outcomes, std::vector<sink::PayloadOutcome>{sink::PayloadOutcome::Committed{}});
  EXPECT_TRUE(e->tables().contains(spans));
  // Quarantining an unparseable body "x" uses the quarantine table and must leave the spans table
  // cached from the earlier call.
  auto again = e->quarantine_payloads(std::vector{testing::json_payload("x")}, sink::QuarantineReason::AttemptsExhausted);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(e->tables().contains(spans));
  EXPECT_EQ(rows(OTEL_QUARANTINE).size(), 1u);
}

TEST_F(ExporterTest, AFailingQuarantineIsOneExportErrorWithItsWholeChain) {
  auto e = exporter();
  ASSERT_NE(e, nullptr);
  // Ten failures outlast the exporter's commit retries in this test, so the whole quarantine step
  // fails rather than one payload.
  fail_commits_to(OTEL_QUARANTINE, 10);
  auto result = e->quarantine_payloads(std::vector{testing::json_payload("x")}, sink::QuarantineReason::AttemptsExhausted);
  ASSERT_FALSE(result.has_value());
  // The error names the payload ids first and keeps the commit cause further along the same line.
  EXPECT_TRUE(result.error().message.starts_with("payload_ids=")) << result.error().message;
  EXPECT_THAT(result.error().message, HasSubstr(": commit snapshot: "));
}

const std::filesystem::path kNodeModules = std::filesystem::path(VELUN_TOOLS_DIR) / "node_modules";

nlohmann::json emit(const std::string& url, const std::string& protocol, const std::string& compression,
                    const std::string& run) {
  // The script gets the sink's URL, the protocol, the compression and a run id; stderr is merged
  // into stdout so a failing run's output shows in the message.
  const std::string command = fmt::format("NODE_PATH='{}' node '{}/sink/testdata/otel_emit.cjs' '{}' {} {} {} 2>&1",
                                          kNodeModules.string(), VELUN_SOURCE_DIR, url, protocol, compression, run);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  // Parsing without exceptions turns bad output into a discarded value, which fails the caller's
  // is_object check instead of throwing.
  return nlohmann::json::parse(out, nullptr, false);
}

// A metric point's value, stored as a double or as an integer.
double point_value(const nlohmann::json& row) {
  // Integer points are read from int_value; otherwise the double value is used, and -1 when
  // neither is present, which matches no expected value.
  if (row.contains("int_value")) return row["int_value"].get<double>();
  return row.value("value", -1.0);
}

TEST_F(ExporterTest, EverythingTheJsSdkExportsIsStoredExactlyOnce) {
  // The test is skipped, not failed, where the SDK is not installed.
  if (!std::filesystem::exists(kNodeModules / "@opentelemetry/exporter-trace-otlp-proto")) {
    GTEST_SKIP() << "the OpenTelemetry JS SDK is not installed under " << kNodeModules << " (scripts/install-deps)";
  }
  ::testing::internal::CaptureStderr();
  auto sink = start_sink();
  ASSERT_NE(sink, nullptr);
  std::vector<std::pair<std::string, nlohmann::json>> runs;
  // Four runs cover JSON and protobuf, each plain and gzipped; the run id is used in the session,
  // the service name and the metric name so rows can be told apart.
  for (const auto& [protocol, compression, id] :
       std::vector<std::array<std::string, 3>>{{"json", "none", "jn"}, {"json", "gzip", "jg"}, {"proto", "none", "pn"},
                                               {"proto", "gzip", "pg"}}) {
    nlohmann::json report = emit(sink->endpoint(), protocol, compression, id);
    ASSERT_TRUE(report.is_object() && !report.contains("fatal")) << report.dump();
    EXPECT_EQ(report["warnings"], nlohmann::json::array()) << id;
    for (const auto& result : report["results"]) EXPECT_EQ(result["code"], 0) << report.dump();
    runs.emplace_back(id, std::move(report));
  }
  sink.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Every counter in the summary must be zero: nothing dropped, left unconfirmed, quarantined or
  // refused.
  EXPECT_THAT(err, HasSubstr("info: OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "
                             "unconfirmed_at_shutdown_deadline_payloads=0 unconfirmed_at_shutdown_deadline_bytes=0 "
                             "quarantined_payloads=0 quarantined_bytes=0 refused_payloads=0 refused_bytes=0"));

  const std::vector<nlohmann::json> spans = rows(OTEL_SPANS);
  const std::vector<nlohmann::json> logs = rows(OTEL_LOGS);
  const std::vector<nlohmann::json> points = rows(OTEL_METRIC_POINTS);
  size_t expected_spans = 0, expected_logs = 0;
  for (const auto& [id, report] : runs) {
    SCOPED_TRACE(id);
    const std::string session = "session-" + id;
    for (const auto& span : report["spans"]) {
      ++expected_spans;
      std::vector<nlohmann::json> found;
      for (const auto& row : spans) {
        // A span is identified by its trace id and span id; finding it exactly once means it was
        // stored once.
        if (row["trace_id"] == span["traceId"] && row["span_id"] == span["spanId"]) found.push_back(row);
      }
      ASSERT_EQ(found.size(), 1u) << span.dump();
      EXPECT_EQ(found[0]["span_name"], span["name"]);
      EXPECT_EQ(found[0]["session_id"], session);
      EXPECT_EQ(found[0]["agent_id"], "agent-1");
      EXPECT_EQ(found[0]["service_name"], "emitter-" + id);
      EXPECT_EQ(found[0]["span_attributes"]["gen_ai.system"], "test");
      EXPECT_TRUE(found[0]["span_attributes"].contains("step.index")) << found[0].dump();
    }
    for (const auto& record : report["logs"]) {
      ++expected_logs;
      std::vector<nlohmann::json> found;
      for (const auto& row : logs) {
        // Log records are matched by their body text.
        if (record["body"] == row.value("body", "")) found.push_back(row);
      }
      ASSERT_EQ(found.size(), 1u) << record.dump();
      EXPECT_EQ(found[0]["session_id"], session);
      EXPECT_EQ(found[0]["severity_text"], "INFO");
      EXPECT_TRUE(found[0]["log_attributes"].contains("log.index")) << found[0].dump();
    }
    std::map<std::string, double> by_route;
    for (const auto& row : points) {
      if (row.value("metric_name", "") != "requests_" + id) continue;
      EXPECT_EQ(row["session_id"], session);
      const std::string route = row["point_attributes"].value("route", "");
      // A route seen twice in this run's metric means a point was stored twice; the run must yield
      // routes a=3 and b=4.
      EXPECT_FALSE(by_route.contains(route)) << "point stored twice: " << row.dump();
      by_route[route] = point_value(row);
    }
    EXPECT_EQ(by_route, (std::map<std::string, double>{{"a", 3}, {"b", 4}}));
  }
  // Equal totals show the tables hold no rows beyond those the runs reported.
  EXPECT_EQ(spans.size(), expected_spans);
  EXPECT_EQ(logs.size(), expected_logs);
}

TEST_F(ExporterTest, TheFinalFlushStoresEverythingThroughCommitConflicts) {
  ::testing::internal::CaptureStderr();
  auto sink = start_holding_sink(5s);
  ASSERT_NE(sink, nullptr);
  for (int i = 0; i < 30; ++i) {
    // Thirty posts of two log records each give the 60 rows expected below.
    post(sink->endpoint(), "/v1/logs", testing::logs_body(2, testing::kJan15, 100 + i));
  }
  post(sink->endpoint(), "/v1/traces", testing::spans_body({{.events = 1}}, 3));
  // Another writer wins five commits in a row.
  conflict_commits_to("otel_*", 5);
  sink.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("info: OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "));
  EXPECT_EQ(rows(OTEL_LOGS).size(), 60u);
  EXPECT_EQ(rows(OTEL_SPANS).size(), 1u);
  EXPECT_EQ(rows(OTEL_SPAN_EVENTS).size(), 1u);
}

TEST_F(ExporterTest, TheFinalFlushGivesUpOnEndlessConflictsWithinTheShutdownTimeout) {
  ::testing::internal::CaptureStderr();
  auto sink = start_holding_sink(1s);
  ASSERT_NE(sink, nullptr);
  post(sink->endpoint(), "/v1/traces", testing::spans_body({{.events = 1}}, 3));
  // Only the events table conflicts, far more often than the 1s shutdown timeout allows, so the
  // final flush must give up on it.
  conflict_commits_to("otel_span_events", 1000);
  const auto started = std::chrono::steady_clock::now();
  sink.reset();
  // Reset returning within 2s shows the retry deadline ended the conflicting commits instead of
  // the sink waiting out all of them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The spans are stored; the events are the only loss, and named.
  EXPECT_THAT(err, HasSubstr("dropping 1 in-flight payload(s) "));
  EXPECT_THAT(err, HasSubstr("shutdown started with unresolved payload outcome; tables still owed: otel_span_events\n"));
  // The absence of this message shows the export thread stopped within the timeout rather than
  // being abandoned.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("did not stop within")));
  EXPECT_EQ(rows(OTEL_SPANS).size(), 1u);
  EXPECT_EQ(rows(OTEL_SPAN_EVENTS).size(), 0u);
}

}  // namespace
}  // namespace velun
