// When the object store refuses an upload, `ingest` and `serve` both say why:
// the store's own answer reaches the operator, under the step that failed.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The folder of sample inputs in the source tree; the ingest test sends its traces.json.
const std::filesystem::path kSamples = std::filesystem::path(VELUN_SOURCE_DIR) / "samples";

// One table-driven case. Its name labels the scoped trace, names the per-case folder of serve's
// endpoint file, and becomes the span name the final query must find. So names must be distinct
// and must be plain text that needs no JSON escaping.
struct Refusal {
  std::string name;
  // What the test server does instead of storing: the method and path pattern of the request it
  // refuses, and the status, XML body and content type of its reply.
  testserver::Fault fault;
  // A regular expression over the one-line failure of the otel_spans append.
  std::string reason;
};

// An S3-style error document. Its Code and Message must come out in the client's error as "(Code:
// Message)", which every reason below expects.
std::string s3_error_body(std::string_view code, std::string_view message) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>{}</Code><Message>{}</Message></Error>)",
                     code, message);
}

const std::vector<Refusal>& refusals() {
  // Each reason names the step that failed, the error kind taken from the status, and the store's
  // own answer. The data-file case fails at closing the writer, and the manifest case at building
  // the append action. "[^ ]*" stands for the object name the client generates, and "[^:]*" for
  // what the client prints between the status and the answer in parentheses.
  static const std::vector<Refusal> cases = {
      {"data file refused",
       {.method = "PUT",
        .path = "*otel_spans/data/*.parquet",
        .status = 403,
        .body = s3_error_body("AccessDenied", "Access Denied"),
        .content_type = "application/xml"},
       "close writer: upload s3://[^ ]*\\.parquet: Forbidden => S3 PUT s3://[^ ]*\\.parquet: HTTP 403 [^:]*"
       "\\(AccessDenied: Access Denied\\)"},
      {"manifest unavailable",
       {.method = "PUT",
        .path = "*otel_spans/metadata/*.avro",
        .status = 503,
        .body = s3_error_body("SlowDown", "Please reduce your request rate."),
        .content_type = "application/xml"},
       "build append action: upload manifest s3://[^ ]*\\.avro: ServiceUnavailable => S3 PUT s3://[^ ]*\\.avro: "
       "HTTP 503 [^:]*\\(SlowDown: Please reduce your request rate\\.\\)"},
  };
  // Built on the first call and shared by both tests, which loop over the same cases.
  return cases;
}

// A traces request of one span named `name`.
std::string span_json(const std::string& name) {
  // The name is put into the JSON text as it is. The IDs and timestamps are fixed, so every case
  // posts the same trace with a different span name.
  return R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"support-bot"}}]},)"
         R"("scopeSpans":[{"scope":{"name":"e2e"},"spans":[{"traceId":"5b8efff798038103d269b633813fc60c",)"
         R"("spanId":"eee19b7ec3c1b174","name":")" +
         name + R"(","kind":1,"startTimeUnixNano":"1736935200000000000","endTimeUnixNano":"1736935201000000000"}]}]}]})";
}

// Each test gets its own TestServer and scratch folder. SetUp registers cortex "demo" and agent
// "support-bot" (keyed by session.id), then runs `zuk provision` so the agent's tables exist
// before anything is ingested. A failed ASSERT here skips the test body.
class VelunZukStorageRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto control = server_.control();
    ASSERT_THAT(control.register_cortex("demo"), IsOk());
    ASSERT_THAT(control.register_agent("demo", "support-bot", agent_record("session.id")), IsOk());
    Finished provisioned = run(zuk({"provision", "demo", "--agent", "support-bot"}, server_.url()));
    ASSERT_EQ(provisioned.status, 0) << provisioned.err;
  }

  TestServer server_;
  base::testing::TempDir scratch_;
};

TEST_F(VelunZukStorageRefusal, IngestReportsTheStoresAnswer) {
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    auto control = server_.control();
    // The fault is armed for a single ingest run of the sample traces.
    ASSERT_THAT(control.add_fault(refusal.fault), IsOk());
    Finished ingested = run(zuk({"ingest", "demo", (kSamples / "traces.json").string()}, server_.url()));
    // Cleared right after the run, so the next case meets only its own fault.
    ASSERT_THAT(control.clear_faults(), IsOk());

    // Exit status 1 with empty stdout: one table's failure fails the whole command, even though
    // the warning says the other tables go on.
    EXPECT_EQ(ingested.status, 1);
    EXPECT_EQ(ingested.out, "");
    EXPECT_THAT(ingested.err, ContainsRegex("warning: OTLP table support-bot\\.otel_spans failed; continuing other "
                                            "tables: ingest OTLP table support-bot\\.otel_spans: " +
                                            refusal.reason + "\n"));
    // The last cause main lists is the same whole answer.
    EXPECT_THAT(ingested.err, ContainsRegex("\n    [0-9]+: " + refusal.reason + "\n$"));
  }
}

// Unlike ingest, serve keeps running after the refusal. The test expects the next flush to store
// the owed payload while the fault is still armed, so nothing is dropped and the final query finds
// every case's span.
TEST_F(VelunZukStorageRefusal, ServeWarnsWithTheStoresAnswerAndStoresOnRetry) {
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    // One folder per case, because the same scratch folder serves every iteration.
    const auto endpoint_file = scratch_.path() / refusal.name / "endpoint";
    // A 50 ms flush interval lets both the failed export and its retry happen within the 1.5 s the
    // test waits.
    Process serve(zuk({"serve", "demo", "--agent", "support-bot", "--endpoint-file", endpoint_file.string()},
                      server_.url()),
                  {{"VELUN_OTLP_FLUSH_INTERVAL_MS", "50"}});
    // value_or("") turns closed output into an empty line, which fails the StartsWith check with
    // serve's stderr attached.
    const std::string listening = serve.read_line().value_or("");
    ASSERT_THAT(listening, StartsWith("OTLP sink listening at http://127.0.0.1:")) << serve.err();
    ASSERT_EQ(serve.read_line(), "endpoint file: " + endpoint_file.string());
    const std::string url = listening.substr(std::string_view("OTLP sink listening at ").size());

    // Armed only once the sink is up, so the refusal meets this case's export and not the startup.
    ASSERT_THAT(server_.control().add_fault(refusal.fault), IsOk());
    const auto body = scratch_.path() / "body.json";
    // The temporary stream is flushed and closed at the end of this statement, before curl reads
    // the file.
    std::ofstream(body, std::ios::binary) << span_json(refusal.name);
    // -w appends " %{http_code}" after the response body, so "{} 200" means an empty JSON object
    // with status 200. The sink accepts the post before it tries to export.
    Finished posted = run({"/usr/bin/curl", "-sS", "-w", " %{http_code}", "-H", "Content-Type: application/json",
                           "--data-binary", "@" + body.string(), url + "/v1/traces"});
    EXPECT_EQ(posted.out, "{} 200") << posted.err;
    // The first export meets the refusal; the retry after it stores the rows.
    std::this_thread::sleep_for(1500ms);
    // SIGTERM asks serve to stop; it must exit 0 within 30 s and print its delivery summary.
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait_exit(30s), 0) << serve.err();

    EXPECT_THAT(serve.err(), ContainsRegex("warning: OTLP table support-bot\\.otel_spans failed; retrying owed "
                                           "payloads: " +
                                           refusal.reason + "\n"));
    // dropped_payloads=0 shows that the owed payload was delivered before exit.
    EXPECT_THAT(serve.err(), ContainsRegex("info: OTLP sink delivery summary: dropped_payloads=0"));
  }
  // One query after all cases: each case's span name must be among the stored spans, which shows
  // the retry wrote rows.
  Finished spans = run(zuk({"query", "demo", "--agent", "support-bot"}, server_.url()));
  EXPECT_EQ(spans.status, 0) << spans.err;
  for (const Refusal& refusal : refusals()) EXPECT_THAT(spans.out, HasSubstr("\"span_name\":\"" + refusal.name + "\""));
}

}  // namespace
}  // namespace e2e
