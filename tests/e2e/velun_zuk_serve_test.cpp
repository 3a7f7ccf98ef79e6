// `velun-zuk serve` as a sidecar process: what it publishes, how it stops,
// how it refuses a second sink on the same endpoint file or an agent it
// cannot serve, how it gives up when the warehouse keeps failing, and the
// road of a request from curl to a query.
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "otlp/trace_service.pb.h"
#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Last text on standard error when serve gives up after the warehouse keeps failing.
constexpr std::string_view kAbandoned =
    "Error: telemetry export was abandoned after repeated failures; restart this sidecar with working credentials\n";

// Binary mode keeps the bytes as written; a file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether another process could take the lock now.
bool lock_is_free(const std::filesystem::path& lock_file) {
  // Without O_CREAT a missing lock file counts as free; O_CLOEXEC keeps the descriptor out of any
  // child started meanwhile.
  int fd = ::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return true;
  // LOCK_NB returns at once instead of blocking, and success means no other process holds the
  // lock; closing the descriptor gives up the lock taken here.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A traces request of one span whose name is given, as OTLP/JSON.
std::string span_json(const std::string& name) {
  // One resource with service.name support-bot and one span carrying session.id sess-1, one second
  // long; the name is pasted in unescaped, so it must not contain a quote.
  return R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"support-bot"}}]},)"
         R"("scopeSpans":[{"scope":{"name":"e2e"},"spans":[{"traceId":"5b8efff798038103d269b633813fc60c",)"
         R"("spanId":"eee19b7ec3c1b174","name":")" +
         name +
         R"(","kind":1,"startTimeUnixNano":"1736935200000000000","endTimeUnixNano":"1736935201000000000",)"
         R"("attributes":[{"key":"session.id","value":{"stringValue":"sess-1"}}]}]}]}]})";
}

// The same request in OTLP protobuf.
std::string span_protobuf(const std::string& name) {
  // Protobuf carries trace and span ids as raw bytes, so they are built with explicit lengths
  // rather than as hex text.
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  auto* attribute = resource_spans->mutable_resource()->add_attributes();
  attribute->set_key("service.name");
  attribute->mutable_value()->set_string_value("support-bot");
  auto* span = resource_spans->add_scope_spans()->add_spans();
  span->set_trace_id(std::string("\x5b\x8e\xff\xf7\x98\x03\x81\x03\xd2\x69\xb6\x33\x81\x3f\xc6\x0d", 16));
  span->set_span_id(std::string("\xee\xe1\x9b\x7e\xc3\xc1\xb1\x75", 8));
  span->set_name(name);
  span->set_start_time_unix_nano(1736935200000000000ull);
  span->set_end_time_unix_nano(1736935201000000000ull);
  auto* session = span->add_attributes();
  session->set_key("session.id");
  session->mutable_value()->set_string_value("sess-1");
  return request.SerializeAsString();
}

// Each test provisions support-bot on a fresh server and gets its own scratch directory for
// endpoint files and request bodies.
class VelunZukServe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto control = server_.control();
    ASSERT_THAT(control.register_cortex("demo"), IsOk());
    ASSERT_THAT(control.register_agent("demo", "support-bot", agent_record("session.id")), IsOk());
    Finished provisioned = run(zuk({"provision", "demo", "--agent", "support-bot"}, server_.url()));
    ASSERT_EQ(provisioned.status, 0) << provisioned.err;
  }

  // The extra flags are appended after the endpoint file option.
  std::vector<std::string> serve_args(const std::filesystem::path& endpoint_file, const std::string& agent = "support-bot",
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "demo", "--agent", agent, "--endpoint-file", endpoint_file.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return zuk(args, server_.url());
  }

  // A serve process that has printed its two lines; the listening URL is returned through `url`.
  std::unique_ptr<Process> start(const std::filesystem::path& endpoint_file, std::string& url,
                                 std::vector<std::string> extra = {}, const Env& env = {}) {
    // Exactly two lines are read from standard output; a missing line becomes "" so the
    // expectations fail instead of the test crashing.
    auto process = std::make_unique<Process>(serve_args(endpoint_file, "support-bot", std::move(extra)), env);
    std::string listening = process->read_line().value_or("");
    std::string published = process->read_line().value_or("");
    EXPECT_THAT(listening, MatchesRegex("OTLP sink listening at http://127\\.0\\.0\\.1:[0-9]+")) << process->err();
    EXPECT_EQ(published, "endpoint file: " + endpoint_file.string());
    url = listening.substr(std::string_view("OTLP sink listening at ").size());
    return process;
  }

  // curl's answer to a POST of the body: the reply body, then the status.
  std::string post(const std::string& url, const std::string& body, const std::string& content_type) {
    // The body goes through a file and --data-binary so protobuf bytes reach the sink unchanged.
    const std::filesystem::path file = scratch_.path() / "body";
    std::ofstream(file, std::ios::binary) << body;
    // -w appends a space and the HTTP status after the reply body, so "{} 200" means body "{}" and
    // status 200; -sS hides progress but keeps errors.
    Finished curl = run({"/usr/bin/curl", "-sS", "-w", " %{http_code}", "-H", "Content-Type: " + content_type,
                         "--data-binary", "@" + file.string(), url + "/v1/traces"});
    EXPECT_EQ(curl.status, 0) << curl.err;
    return curl.out;
  }

  TestServer server_;
  base::testing::TempDir scratch_;
};

TEST_F(VelunZukServe, PublishesItsUrlAndStopsInOrderOnSigintAndSigterm) {
  // Both signals go through the same checks, each with a new process on the same endpoint path,
  // which the previous stop has removed.
  for (int stop_signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stop_signal);
    // Neither run nor otlp exists beforehand; serve creates them, and the directory must end up
    // readable only by its owner.
    const auto endpoint_file = scratch_.path() / "run" / "otlp" / "endpoint";
    std::string url;
    auto serve = start(endpoint_file, url);
    // The endpoint file holds just the URL and a line feed.
    EXPECT_EQ(read_file(endpoint_file), url + "\n");
    EXPECT_EQ(std::filesystem::status(endpoint_file.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A stop by signal must exit 0 and leave exactly one line on standard error: the delivery
    // summary with nothing dropped.
    serve->signal(stop_signal);
    EXPECT_EQ(serve->wait_exit(20s), 0) << serve->err();
    EXPECT_THAT(serve->err(), StartsWith("info: OTLP sink delivery summary: dropped_payloads=0"));
    EXPECT_THAT(serve->err(), EndsWith("\n"));
    EXPECT_EQ(std::count(serve->err().begin(), serve->err().end(), '\n'), 1) << serve->err();
    // The endpoint file is removed on stop.
    EXPECT_FALSE(std::filesystem::exists(endpoint_file));
    // The lock file stays, free for the next sink.
    EXPECT_TRUE(std::filesystem::exists(endpoint_file.string() + ".lock"));
    EXPECT_TRUE(lock_is_free(endpoint_file.string() + ".lock"));
  }
}

// Without --endpoint-file the path comes from VELUN_OTLP_ENDPOINT_FILE; with the option, the
// option is used.
TEST_F(VelunZukServe, TheEndpointFileFallsBackToItsVariableAndTheOptionWins) {
  const auto from_env = scratch_.path() / "from-env";
  const auto from_option = scratch_.path() / "from-option";
  for (bool with_option : {false, true}) {
    SCOPED_TRACE(with_option);
    std::vector<std::string> args = {"serve", "demo", "--agent", "support-bot"};
    if (with_option) args.insert(args.end(), {"--endpoint-file", from_option.string()});
    Process serve(zuk(args, server_.url()), {{"VELUN_OTLP_ENDPOINT_FILE", from_env.string()}});
    const auto& used = with_option ? from_option : from_env;
    EXPECT_THAT(serve.read_line().value_or(""), StartsWith("OTLP sink listening at http://127.0.0.1:"));
    EXPECT_EQ(serve.read_line(), "endpoint file: " + used.string());
    EXPECT_TRUE(std::filesystem::exists(used));
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait_exit(20s), 0) << serve.err();
  }
  // The first pass removed its file on stop and the second never wrote to that path.
  EXPECT_FALSE(std::filesystem::exists(from_env));
}

TEST_F(VelunZukServe, ASecondSinkOnTheSameEndpointFileFailsAtOnceAndLeavesTheFirstAlone) {
  const auto endpoint_file = scratch_.path() / "endpoint";
  std::string url;
  auto first = start(endpoint_file, url);

  // The second sink must fail within five seconds rather than wait for the lock held by the first.
  auto started = std::chrono::steady_clock::now();
  Finished second = run(serve_args(endpoint_file));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Error: another collector already serves " + endpoint_file.string() +
                            "; point this one at a different --endpoint-file, or stop that one first\n");

  // The first sink's file is unchanged and it still accepts a request.
  EXPECT_EQ(read_file(endpoint_file), url + "\n");
  EXPECT_EQ(post(url, span_json("still-served"), "application/json"), "{} 200");
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(20s), 0) << first->err();
}

TEST_F(VelunZukServe, ParentStdinStopsItWhenStandardInputCloses) {
  const auto endpoint_file = scratch_.path() / "endpoint";
  std::string url;
  // With --parent-stdin, closing standard input stops the sink as a signal would, summary and
  // removal included.
  auto serve = start(endpoint_file, url, {"--parent-stdin"});
  serve->close_stdin();
  EXPECT_EQ(serve->wait_exit(20s), 0) << serve->err();
  EXPECT_THAT(serve->err(), StartsWith("info: OTLP sink delivery summary:"));
  EXPECT_FALSE(std::filesystem::exists(endpoint_file));

  // Without the flag the end of standard input changes nothing.
  auto plain = start(endpoint_file, url);
  plain->close_stdin();
  // nullopt means the process is still running after one second.
  EXPECT_EQ(plain->wait_exit(1s), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(endpoint_file));
  plain->signal(SIGTERM);
  EXPECT_EQ(plain->wait_exit(20s), 0) << plain->err();
}

// Each agent below fails a different preflight check before anything is published.
TEST_F(VelunZukServe, APreflightFailurePublishesNothingAndReleasesTheLock) {
  auto control = server_.control();
  // Known to the Memory API but never provisioned: its tables are missing.
  ASSERT_THAT(control.register_agent("demo", "unprovisioned", agent_record("session.id")), IsOk());
  // A namespace whose otel_spans breaks the contract.
  ASSERT_THAT(control.register_agent("demo", "misshapen", agent_record("session.id")), IsOk());
  // Schema "-" is read from standard input, given here as run's third argument: a single long
  // column "id", which the spans contract rejects.
  Finished made = run(zuk({"create", "demo.misshapen.otel_spans", "--schema", "-"}, server_.url()), {},
                      R"([{"name":"id","type":"long"}])");
  ASSERT_EQ(made.status, 0) << made.err;
  // Declares no session key.
  ASSERT_THAT(control.register_agent("demo", "keyless", R"({"capture_descriptors":{"v":1}})"), IsOk());

  struct Case {
    std::string agent;
    std::string report;  // a regular expression over standard error
  };
  // Reports are regular expressions; "(.*\n)*" lets further cause lines follow.
  const std::vector<Case> cases = {
      {"nobody", "Error: agent resource not found\n"},
      {"keyless", "Error: agent record capture_descriptors declares no session_id\n"},
      {"unprovisioned", "Error: load table unprovisioned\\.otel_spans: .*\n(.*\n)*"},
      {"misshapen", "Error: validate table misshapen\\.otel_spans.*\n(.*\n)*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    // A separate directory per agent keeps each case's endpoint and lock files apart.
    const auto endpoint_file = scratch_.path() / c.agent / "endpoint";
    Finished result = run(serve_args(endpoint_file, c.agent));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, MatchesRegex(c.report));
    // A failed preflight leaves no endpoint file and leaves the lock free for another sink.
    EXPECT_FALSE(std::filesystem::exists(endpoint_file));
    EXPECT_TRUE(lock_is_free(endpoint_file.string() + ".lock"));
  }
}

TEST_F(VelunZukServe, EndsWithTheAbandonmentErrorWhenTheWarehouseKeepsFailing) {
  const auto endpoint_file = scratch_.path() / "endpoint";
  std::string url;
  // A one-second retry window and 50 ms flushes make the sink give up within seconds.
  auto serve = start(endpoint_file, url, {},
                     {{"VELUN_OTLP_RETRY_WINDOW_SECS", "1"}, {"VELUN_OTLP_FLUSH_INTERVAL_MS", "50"}});
  // Every write of the warehouse fails from now on: the export, and then the
  // quarantine that follows the retry window.
  ASSERT_THAT(server_.control().add_fault({.method = "PUT", .path = "*", .times = 100000, .status = 503}), IsOk());
  // The sink answers 200 before storing, so acceptance does not depend on the warehouse.
  EXPECT_EQ(post(url, span_json("doomed"), "application/json"), "{} 200");

  auto posted = std::chrono::steady_clock::now();
  // Giving up ends the process with status 1 well within 15 seconds; the summary comes before the
  // final error.
  EXPECT_EQ(serve->wait_exit(30s), 1) << serve->err();
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 15s);
  EXPECT_THAT(serve->err(), EndsWith(kAbandoned));
  EXPECT_THAT(serve->err(), HasSubstr("OTLP sink delivery summary:"));
  EXPECT_LT(serve->err().find("OTLP sink delivery summary:"), serve->err().find("Error: "));
  EXPECT_FALSE(std::filesystem::exists(endpoint_file));
}

TEST_F(VelunZukServe, AnExporterPastItsStopDeadlineIsLeftBehindAndTheProcessEndsCleanly) {
  const auto endpoint_file = scratch_.path() / "endpoint";
  std::string url;
  // The stop deadline is one second while each POST is held for four, so the stop's flush cannot
  // finish in time.
  auto serve = start(endpoint_file, url, {},
                     {{"VELUN_OTLP_SHUTDOWN_TIMEOUT_SECS", "1"}, {"VELUN_OTLP_FLUSH_INTERVAL_MS", "50"}});
  // The commit of the stop's flush hangs past the deadline.
  ASSERT_THAT(server_.control().add_fault(
                  {.kind = testserver::FaultKind::Delay, .method = "POST", .path = "*", .times = 100, .delay_ms = 4000}),
              IsOk());
  EXPECT_EQ(post(url, span_json("late"), "application/json"), "{} 200");
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(20s), 0) << serve->err();
  // The unfinished payload is counted as unconfirmed, not dropped, and the process still exits 0.
  EXPECT_THAT(serve->err(), HasSubstr("warning: OTLP exporter did not stop within 1000ms; detaching with 1 payload(s)"));
  EXPECT_THAT(serve->err(), HasSubstr("warning: OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "
                                      "unconfirmed_at_shutdown_deadline_payloads=1"));
  EXPECT_FALSE(std::filesystem::exists(endpoint_file));
}

TEST_F(VelunZukServe, JsonAndProtobufPostsFromCurlAppearInQuery) {
  const auto endpoint_file = scratch_.path() / "endpoint";
  std::string url;
  auto serve = start(endpoint_file, url);
  EXPECT_EQ(post(url, span_json("from-json"), "application/json"), "{} 200");
  std::string protobuf_reply = post(url, span_protobuf("from-protobuf"), "application/x-protobuf");
  EXPECT_THAT(protobuf_reply, EndsWith(" 200"));
  serve->signal(SIGTERM);  // the stop flushes what is buffered
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->err();
  EXPECT_THAT(serve->err(), StartsWith("info: OTLP sink delivery summary: dropped_payloads=0"));

  // The two posted spans share session sess-1, so exactly two rows come back; agent_id reads
  // support-bot although the request carried only service.name.
  Finished query = run(zuk({"query", "demo", "--agent", "support-bot", "--where", "session_id = sess-1"}, server_.url()));
  EXPECT_EQ(query.status, 0) << query.err;
  EXPECT_EQ(std::count(query.out.begin(), query.out.end(), '\n'), 2) << query.out;
  EXPECT_THAT(query.out, HasSubstr(R"("span_name":"from-json")"));
  EXPECT_THAT(query.out, HasSubstr(R"("span_name":"from-protobuf")"));
  EXPECT_THAT(query.out, HasSubstr(R"("agent_id":"support-bot")"));
}

TEST_F(VelunZukServe, WhatCouldNotBeStoredIsQuarantinedAndReplayedLater) {
  const auto endpoint_file = scratch_.path() / "endpoint";
  std::string url;
  auto serve = start(endpoint_file, url, {},
                     {{"VELUN_OTLP_RETRY_WINDOW_SECS", "1"}, {"VELUN_OTLP_FLUSH_INTERVAL_MS", "50"}});
  // Spans cannot be written while the fault lasts; the quarantine can.
  ASSERT_THAT(server_.control().add_fault({.method = "PUT", .path = "*otel_spans*", .times = 100000, .status = 503}),
              IsOk());
  EXPECT_EQ(post(url, span_json("delayed"), "application/json"), "{} 200");
  // A body that cannot be decoded still gets 200; it is kept in quarantine as decode_failed.
  EXPECT_EQ(post(url, "{not json", "application/json"), "{} 200");
  // Four seconds is past the one-second retry window, so the span runs out of attempts and is
  // quarantined.
  std::this_thread::sleep_for(4s);  // past the retry window
  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(30s), 0) << serve->err();
  EXPECT_THAT(serve->err(), HasSubstr("warning: OTLP sink delivery summary:"));
  // Two payloads are quarantined: the span and the undecodable body.
  EXPECT_THAT(serve->err(), HasSubstr("quarantined_payloads=2"));
  // Faults are cleared before the replay so the spans table can be written again.
  ASSERT_THAT(server_.control().clear_faults(), IsOk());

  Finished quarantine =
      run(zuk({"query", "demo", "--agent", "support-bot", "--table", "otel_quarantine"}, server_.url()));
  EXPECT_EQ(quarantine.status, 0) << quarantine.err;
  EXPECT_EQ(std::count(quarantine.out.begin(), quarantine.out.end(), '\n'), 2) << quarantine.out;
  EXPECT_THAT(quarantine.out, HasSubstr(R"("reason":"attempts_exhausted")"));
  EXPECT_THAT(quarantine.out, HasSubstr(R"("reason":"decode_failed")"));

  // Only attempts_exhausted payloads are replayed, so the decode_failed one stays and the count is
  // 1.
  Finished replayed = run(zuk({"quarantine", "replay", "demo", "--agent", "support-bot", "--reason",
                               "attempts_exhausted"}, server_.url()));
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.out, "replayed 1 quarantined payload(s) into demo\n");
  Finished spans = run(zuk({"query", "demo", "--agent", "support-bot"}, server_.url()));
  EXPECT_THAT(spans.out, HasSubstr(R"("span_name":"delayed")"));
}

}  // namespace
}  // namespace e2e
