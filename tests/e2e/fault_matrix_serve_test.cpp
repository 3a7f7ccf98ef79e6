// The fault matrix of `velun-zuk serve`: serve and velun-test-server run as
// processes while an emitter posts OTLP payloads steadily, each payload
// unique and countable by its trace id; the test server's faults (or
// signals) break the warehouse under it. Afterwards DuckDB counts, over the
// data files the metadata lists, every payload's rows: each acknowledged
// payload must be in its tables exactly once or in otel_quarantine, except
// what the cell says may be lost (and then counts).
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/sha256.h"
#include "otlp/logs_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/warehouse_check.h"

namespace e2e {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testserver::Fault;
using testserver::FaultKind;

constexpr std::string_view kAgent = "support-bot";
constexpr std::string_view kSpans = "otel_spans";
constexpr std::string_view kEvents = "otel_span_events";
constexpr std::string_view kLogs = "otel_logs";
// Rows each payload puts in each table it routes to.
constexpr int64_t kRowsPerTable = 2;
// 2025-01-15T00:00:00Z; payloads alternate between this day and the next, so
// that a commit carries one data file per day.
constexpr uint64_t kJan15 = 1736899200ull * 1000000000ull;
constexpr uint64_t kNanosPerDay = 86400ull * 1000000000ull;

// What a payload is: its signal and its encoding.
enum class Kind { JsonTraces, ProtobufTraces, JsonLogs, ProtobufLogs };

bool is_traces(Kind kind) { return kind == Kind::JsonTraces || kind == Kind::ProtobufTraces; }
bool is_json(Kind kind) { return kind == Kind::JsonTraces || kind == Kind::JsonLogs; }

std::vector<std::string_view> tables_of(Kind kind) {
  if (is_traces(kind)) return {kSpans, kEvents};
  return {kLogs};
}

std::string hex_to_bytes(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// One payload's body: two spans with one event each, or two log records, all
// carrying `trace_id`.
std::string payload_body(Kind kind, const std::string& trace_id, int index) {
  const uint64_t start = kJan15 + (index % 2) * kNanosPerDay + static_cast<uint64_t>(index) * 1000;
  const std::string session = fmt::format("sess-{}", index % 5);
  auto span_id = [&](int n) { return fmt::format("{:08x}{:08x}", index, n); };
  if (kind == Kind::JsonTraces || kind == Kind::JsonLogs) {
    nlohmann::json resource = {
        {"attributes", {{{"key", "service.name"}, {"value", {{"stringValue", "support-bot"}}}}}}};
    nlohmann::json scope = {{"name", "e2e"}};
    nlohmann::json session_attribute = {{"key", "session.id"}, {"value", {{"stringValue", session}}}};
    if (kind == Kind::JsonTraces) {
      nlohmann::json spans = nlohmann::json::array();
      for (int n = 0; n < 2; ++n) {
        spans.push_back({{"traceId", trace_id},
                         {"spanId", span_id(n)},
                         {"name", fmt::format("step-{}", n)},
                         {"kind", 1},
                         {"startTimeUnixNano", std::to_string(start + n)},
                         {"endTimeUnixNano", std::to_string(start + n + 1000000)},
                         {"attributes", {session_attribute}},
                         {"events", {{{"name", "tool-call"}, {"timeUnixNano", std::to_string(start + n + 10)}}}}});
      }
      return nlohmann::json{
          {"resourceSpans", {{{"resource", resource}, {"scopeSpans", {{{"scope", scope}, {"spans", spans}}}}}}}}
          .dump();
    }
    nlohmann::json records = nlohmann::json::array();
    for (int n = 0; n < 2; ++n) {
      records.push_back({{"timeUnixNano", std::to_string(start + n)},
                         {"traceId", trace_id},
                         {"spanId", span_id(n)},
                         {"severityNumber", 9},
                         {"body", {{"stringValue", fmt::format("record {} of payload {}", n, index)}}},
                         {"attributes", {session_attribute}}});
    }
    return nlohmann::json{
        {"resourceLogs", {{{"resource", resource}, {"scopeLogs", {{{"scope", scope}, {"logRecords", records}}}}}}}}
        .dump();
  }

  auto fill_resource = [](opentelemetry::proto::resource::v1::Resource* resource) {
    auto* attribute = resource->add_attributes();
    attribute->set_key("service.name");
    attribute->mutable_value()->set_string_value("support-bot");
  };
  auto add_session = [&](auto* attributes) {
    auto* attribute = attributes->Add();
    attribute->set_key("session.id");
    attribute->mutable_value()->set_string_value(session);
  };
  if (kind == Kind::ProtobufTraces) {
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
    auto* resource_spans = request.add_resource_spans();
    fill_resource(resource_spans->mutable_resource());
    auto* scope_spans = resource_spans->add_scope_spans();
    scope_spans->mutable_scope()->set_name("e2e");
    for (int n = 0; n < 2; ++n) {
      auto* span = scope_spans->add_spans();
      span->set_trace_id(hex_to_bytes(trace_id));
      span->set_span_id(hex_to_bytes(span_id(n)));
      span->set_name(fmt::format("step-{}", n));
      span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
      span->set_start_time_unix_nano(start + n);
      span->set_end_time_unix_nano(start + n + 1000000);
      add_session(span->mutable_attributes());
      auto* event = span->add_events();
      event->set_name("tool-call");
      event->set_time_unix_nano(start + n + 10);
    }
    return request.SerializeAsString();
  }
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* resource_logs = request.add_resource_logs();
  fill_resource(resource_logs->mutable_resource());
  auto* scope_logs = resource_logs->add_scope_logs();
  scope_logs->mutable_scope()->set_name("e2e");
  for (int n = 0; n < 2; ++n) {
    auto* record = scope_logs->add_log_records();
    record->set_time_unix_nano(start + n);
    record->set_trace_id(hex_to_bytes(trace_id));
    record->set_span_id(hex_to_bytes(span_id(n)));
    record->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    record->mutable_body()->set_string_value(fmt::format("record {} of payload {}", n, index));
    add_session(record->mutable_attributes());
  }
  return request.SerializeAsString();
}

// The OpenTelemetry JS SDK's own OTLP exporters, as sink/testdata/otel_emit.cjs
// drives them: each process sends 5 spans, 3 log records and 2 metric points
// of its own service "emitter-{run}" and reports what the SDK exported.
const std::filesystem::path kNodeModules = std::filesystem::path(VELUN_TOOLS_DIR) / "node_modules";
constexpr int64_t kSdkSpans = 5, kSdkLogs = 3, kSdkPoints = 2;

struct SdkRun {
  std::string id;
  nlohmann::json report;
};

// One payload of the emitter and what became of its posts.
struct Posted {
  int index = 0;
  Kind kind = Kind::JsonTraces;
  std::string trace_id;
  std::string body;
  std::string payload_id;  // SHA-256 of the body, as otel_quarantine records it
  bool acknowledged = false;
  int phase = 0;  // the cell's phase when the post was last answered
};

// Posts new payloads steadily, from its own thread, to every sink it is
// given (the same body to each); a payload is acknowledged once a sink
// answered 2xx.
class Emitter {
 public:
  Emitter() = default;
  ~Emitter() { stop(); }

  void start(const std::vector<std::string>& urls, std::chrono::milliseconds pause = 8ms) {
    stop();
    running_ = true;
    thread_ = std::thread([this, urls, pause] {
      auto clients = connect(urls);
      while (running_) {
        Posted post;
        post.index = next_index_++;
        post.kind = static_cast<Kind>(post.index % 4);
        post.trace_id = fmt::format("{:016x}{:016x}", 0xfa017ull, post.index);
        post.body = payload_body(post.kind, post.trace_id, post.index);
        post.payload_id = base::sha256_hex(post.body);
        send(clients, post);
        {
          std::lock_guard lock(mutex_);
          posted_.push_back(std::move(post));
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Posts again, while stopped, every payload `which` selects, as an
  // emitter does whose sink went away.
  void resend(const std::vector<std::string>& urls, const std::function<bool(const Posted&)>& which) {
    auto clients = connect(urls);
    std::lock_guard lock(mutex_);
    for (Posted& post : posted_) {
      if (which(post)) send(clients, post);
    }
  }

  void set_phase(int phase) { phase_ = phase; }

  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  // Per sink, a plain client and one that gzips its bodies.
  using Clients = std::vector<std::pair<std::unique_ptr<httplib::Client>, std::unique_ptr<httplib::Client>>>;

  static Clients connect(const std::vector<std::string>& urls) {
    auto client = [](const std::string& url, bool gzip) {
      auto made = std::make_unique<httplib::Client>(url);
      made->set_connection_timeout(2s);
      made->set_read_timeout(10s);
      made->set_compress(gzip);
      return made;
    };
    Clients clients;
    for (const auto& url : urls) clients.emplace_back(client(url, false), client(url, true));
    return clients;
  }

  // Every other pair of payloads goes gzipped, as emitters mostly send.
  void send(Clients& clients, Posted& post) {
    const std::string path = is_traces(post.kind) ? "/v1/traces" : "/v1/logs";
    const std::string type = is_json(post.kind) ? "application/json" : "application/x-protobuf";
    for (auto& [plain, gzip] : clients) {
      auto reply = (post.index % 8 < 4 ? plain : gzip)->Post(path, post.body, type);
      if (reply && reply->status / 100 == 2) post.acknowledged = true;
    }
    post.phase = phase_;
  }

  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  std::atomic<bool> running_{false};
  std::atomic<int> phase_{0};
  int next_index_ = 0;
  std::thread thread_;
};

// The counts of one cell.
struct Counts {
  int64_t sent = 0;
  int64_t acknowledged = 0;
  int64_t stored = 0;       // acknowledged, every table holding its rows exactly once
  int64_t quarantined = 0;  // acknowledged, in otel_quarantine
  int64_t duplicates = 0;   // any payload with a table holding its rows more than once, or quarantined twice
  int64_t lost = 0;         // acknowledged, neither stored nor quarantined
  int64_t stray = 0;        // not acknowledged, yet rows stored
};

// A serve process that has printed its two lines.
struct Serve {
  std::unique_ptr<Process> process;
  std::string url;
};

class ServeFaultMatrix;

// One row of the matrix: what it does while the emitter posts, and what
// it allows afterwards.
struct Cell {
  std::string name;
  std::function<void(ServeFaultMatrix&)> run;
};

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

class ServeFaultMatrix : public ::testing::TestWithParam<Cell> {
 public:
  void SetUp() override {
    auto control = server_.control();
    ASSERT_THAT(control.register_cortex("demo"), IsOk());
    ASSERT_THAT(control.register_agent("demo", std::string(kAgent), agent_record("session.id")), IsOk());
    Finished provisioned = run(zuk({"provision", "demo", "--agent", std::string(kAgent)}, server_.url()));
    ASSERT_EQ(provisioned.status, 0) << provisioned.err;
  }

  // Starts serve on its own endpoint file (`n` tells apart several at once).
  Serve start_serve(const Env& env, int n = 0) {
    const auto endpoint_file = scratch_.path() / fmt::format("sink-{}", n) / "endpoint";
    Env settings = {{"VELUN_OTLP_FLUSH_INTERVAL_MS", "100"}, {"VELUN_OTLP_RETRY_WINDOW_SECS", "60"}};
    for (const auto& setting : env) {
      std::erase_if(settings, [&](const auto& s) { return s.first == setting.first; });
      settings.push_back(setting);
    }
    Serve serve;
    serve.process = std::make_unique<Process>(
        zuk({"serve", "demo", "--agent", std::string(kAgent), "--endpoint-file", endpoint_file.string()},
            server_.url()),
        settings);
    const std::string listening = serve.process->read_line().value_or("");
    EXPECT_THAT(listening, MatchesRegex("OTLP sink listening at http://127\\.0\\.0\\.1:[0-9]+"))
        << serve.process->err();
    EXPECT_EQ(serve.process->read_line(), "endpoint file: " + endpoint_file.string());
    serve.url = listening.substr(std::string_view("OTLP sink listening at ").size());
    return serve;
  }

  // Stops serve as a supervisor would; it must end well, having lost nothing.
  void stop_serve(Serve& serve) {
    serve.process->signal(SIGTERM);
    EXPECT_EQ(serve.process->wait_exit(30s), 0) << serve.process->err();
    EXPECT_THAT(serve.process->err(), HasSubstr("OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "
                                                "unconfirmed_at_shutdown_deadline_payloads=0"))
        << serve.process->err();
  }

  // Waits `time`, draining the standard streams of the serve processes, so
  // that a chatty one never blocks on a full pipe.
  void idle(std::chrono::milliseconds time, std::initializer_list<Serve*> serves) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
      for (Serve* serve : serves) serve->process->wait_exit(10ms);
      if (serves.size() == 0) std::this_thread::sleep_for(10ms);
    }
  }

  // Waits, up to `limit`, until no fault is armed any more.
  bool faults_spent(std::chrono::milliseconds limit, std::initializer_list<Serve*> serves) {
    auto control = server_.control();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto armed = control.armed_faults();
      EXPECT_THAT(armed, IsOk());
      if (!armed || armed->empty()) return true;
      idle(20ms, serves);
    }
    return false;
  }

  void add_fault(const Fault& fault) { ASSERT_THAT(server_.control().add_fault(fault), IsOk()); }

  // Reads the warehouse back and counts the emitter's payloads in it.
  // `may_be_lost` says which acknowledged payloads the cell allows to be
  // missing; `may_stray`, whether an unacknowledged payload may be stored.
  Counts check(std::string_view when = "", const std::function<bool(const Posted&)>& may_be_lost = nullptr,
               bool may_stray = false) {
    const std::vector<Posted> posted = emitter_.posted();
    auto read = read_agent_tables({server_.url(), server_.dir() / "root", "demo"}, std::string(kAgent), "trace_id");
    EXPECT_THAT(read, IsOk());
    const AgentContents warehouse = read.value_or(AgentContents{});
    if (!warehouse.counted_with_duckdb) std::cout << "note: DuckDB is not installed; counted with our own scan\n";
    EXPECT_THAT(warehouse.missing_files, ::testing::IsEmpty()) << "metadata names files that are not stored";
    auto rows_of = [&](const std::string& trace_id, std::string_view table) -> int64_t {
      auto contents = warehouse.tables.find(std::string(table));
      if (contents == warehouse.tables.end()) return 0;
      auto rows = contents->second.rows_by_key.find(trace_id);
      return rows == contents->second.rows_by_key.end() ? 0 : rows->second;
    };
    Counts counts;
    std::set<std::string> known;
    for (const Posted& post : posted) {
      known.insert(post.trace_id);
      ++counts.sent;
      bool whole = true;
      bool any = false;
      bool twice = false;
      for (std::string_view table : tables_of(post.kind)) {
        const int64_t rows = rows_of(post.trace_id, table);
        whole = whole && rows == kRowsPerTable;
        any = any || rows > 0;
        twice = twice || rows > kRowsPerTable;
        if (rows != 0 && rows != kRowsPerTable && rows != 2 * kRowsPerTable) {
          ADD_FAILURE() << "payload " << post.index << " holds " << rows << " rows in " << table;
        }
      }
      const auto quarantine = warehouse.quarantined.find(post.payload_id);
      const bool in_quarantine = quarantine != warehouse.quarantined.end();
      twice = twice || (in_quarantine && quarantine->second > 1);
      if (twice) {
        ++counts.duplicates;
        ADD_FAILURE() << "payload " << post.index << " (" << post.trace_id << ") is stored twice";
      }
      if (!post.acknowledged) {
        if (any || in_quarantine) ++counts.stray;
        continue;
      }
      ++counts.acknowledged;
      if (in_quarantine) {
        ++counts.quarantined;
      } else if (whole) {
        ++counts.stored;
      } else {
        ++counts.lost;
        if (!may_be_lost || !may_be_lost(post)) {
          ADD_FAILURE() << "acknowledged payload " << post.index << " (" << post.trace_id << ", phase " << post.phase
                        << ") is neither stored whole nor quarantined";
        }
      }
    }
    for (const auto& [table, contents] : warehouse.tables) {
      for (const auto& [trace_id, rows] : contents.rows_by_key) {
        EXPECT_TRUE(known.contains(trace_id))
            << rows << " rows in " << table << " of a payload never sent: " << trace_id;
      }
    }
    if (!may_stray) {
      EXPECT_EQ(counts.stray, 0) << "payloads refused, yet stored";
    }
    std::cout << fmt::format(
        "[ counts   ] {}{}{}: sent={} acknowledged={} stored={} quarantined={} duplicates={} lost={} stray={}\n",
        GetParam().name, when.empty() ? "" : ", ", when, counts.sent, counts.acknowledged, counts.stored,
        counts.quarantined, counts.duplicates, counts.lost, counts.stray);
    return counts;
  }

  // The usual course of a cell: serve and the emitter run, the faults are
  // armed, the emitter goes on until they are spent and a little longer, then
  // serve stops in order. Returns serve's standard error.
  std::string run_through(const std::vector<Fault>& faults, const Env& env = {}) {
    Serve serve = start_serve(env);
    emitter_.start({serve.url});
    idle(500ms, {&serve});
    for (const Fault& fault : faults) add_fault(fault);
    EXPECT_TRUE(faults_spent(20s, {&serve})) << "the faults were not all taken";
    idle(1500ms, {&serve});  // longer than the retries these faults cause
    emitter_.stop();
    idle(500ms, {&serve});
    stop_serve(serve);
    return serve.process->err();
  }

  // Two emitter processes at once posting to `serve`, one with each
  // exporter (OTLP/JSON and OTLP protobuf), plain or gzipped by round; waits
  // until both have ended and checks that the SDK saw every export accepted.
  // (More at once would keep more connections open than the sink has
  // workers, and wait for its idle ones to close.)
  std::vector<SdkRun> emit_with_sdk(Serve& serve, int round) {
    const std::array<std::array<std::string, 3>, 4> kinds = {
        {{"json", "none", "jn"}, {"proto", "gzip", "pg"}, {"json", "gzip", "jg"}, {"proto", "none", "pn"}}};
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<SdkRun> runs;
    for (int k = 0; k < 2; ++k) {
      const auto& [protocol, compression, tag] = kinds[static_cast<size_t>((2 * round + k) % 4)];
      runs.push_back({fmt::format("r{}{}", round, tag), {}});
      processes.push_back(std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/env", "node",
                                   std::string(VELUN_SOURCE_DIR) + "/sink/testdata/otel_emit.cjs", serve.url, protocol,
                                   compression, runs.back().id},
          Env{{"NODE_PATH", kNodeModules.string()}}));
    }
    for (size_t i = 0; i < processes.size(); ++i) {
      std::optional<int> status;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!status && std::chrono::steady_clock::now() < deadline) {
        status = processes[i]->wait_exit(10ms);
        serve.process->wait_exit(0ms);
      }
      EXPECT_EQ(status, 0) << processes[i]->out() << processes[i]->err();
      runs[i].report = nlohmann::json::parse(processes[i]->out(), nullptr, false);
      EXPECT_TRUE(runs[i].report.is_object() && !runs[i].report.contains("fatal")) << processes[i]->out();
      for (const auto& result : runs[i].report.value("results", nlohmann::json::array())) {
        EXPECT_EQ(result["code"], 0) << runs[i].id << ": " << result.dump();
      }
    }
    return runs;
  }

  // The rows of one of the agent's tables, as `query` prints them.
  std::vector<nlohmann::json> query_rows(std::string_view table) {
    Finished rows = run(
        zuk({"query", "demo", "--agent", std::string(kAgent), "--table", std::string(table), "--limit", "1000000"},
            server_.url()));
    EXPECT_EQ(rows.status, 0) << rows.err;
    std::vector<nlohmann::json> out;
    std::istringstream lines(rows.out);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

  // Waits, up to `limit`, until the tables hold as many spans, log records
  // and metric points as `runs` sent: serve's retries have drained.
  bool sdk_rows_stored(const std::vector<SdkRun>& runs, std::chrono::milliseconds limit, Serve& serve) {
    const auto sent = static_cast<size_t>(runs.size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (query_rows(kSpans).size() >= sent * kSdkSpans && query_rows(kLogs).size() >= sent * kSdkLogs &&
          query_rows("otel_metric_points").size() >= sent * kSdkPoints) {
        return true;
      }
      idle(200ms, {&serve});
    }
    return false;
  }

  // Every span, log record and metric point the SDK exported is stored
  // exactly once, under its emitter's service, and nothing else is.
  void check_sdk_runs(const std::vector<SdkRun>& runs) {
    const std::vector<nlohmann::json> spans = query_rows(kSpans);
    const std::vector<nlohmann::json> logs = query_rows(kLogs);
    const std::vector<nlohmann::json> points = query_rows("otel_metric_points");
    std::map<std::pair<std::string, std::string>, int> span_copies, log_copies, point_copies;
    for (const auto& row : spans) ++span_copies[{row.value("trace_id", ""), row.value("span_id", "")}];
    for (const auto& row : logs) ++log_copies[{row.value("service_name", ""), row.value("body", "")}];
    for (const auto& row : points) {
      const nlohmann::json& attributes = row.value("point_attributes", nlohmann::json::object());
      ++point_copies[{row.value("metric_name", ""), attributes.is_object() ? attributes.value("route", "") : ""}];
    }
    int64_t sent_spans = 0, sent_logs = 0, sent_points = 0;
    for (const SdkRun& run : runs) {
      SCOPED_TRACE(run.id);
      for (const auto& span : run.report.value("spans", nlohmann::json::array())) {
        ++sent_spans;
        EXPECT_EQ((span_copies[{span.value("traceId", ""), span.value("spanId", "")}]), 1) << span.dump();
      }
      for (const auto& record : run.report.value("logs", nlohmann::json::array())) {
        ++sent_logs;
        EXPECT_EQ((log_copies[{"emitter-" + run.id, record.value("body", "")}]), 1) << record.dump();
      }
      for (const auto& metric : run.report.value("metrics", nlohmann::json::array())) {
        for (std::string route : {"a", "b"}) {
          ++sent_points;
          EXPECT_EQ((point_copies[{metric.value("name", ""), route}]), 1) << metric.dump() << " " << route;
        }
      }
    }
    EXPECT_EQ(sent_spans, static_cast<int64_t>(runs.size()) * kSdkSpans);
    EXPECT_EQ(static_cast<int64_t>(spans.size()), sent_spans);
    EXPECT_EQ(static_cast<int64_t>(logs.size()), sent_logs);
    EXPECT_EQ(static_cast<int64_t>(points.size()), sent_points);
    auto read = read_agent_tables({server_.url(), server_.dir() / "root", "demo"}, std::string(kAgent));
    ASSERT_THAT(read, IsOk());
    EXPECT_THAT(read->missing_files, ::testing::IsEmpty()) << "metadata names files that are not stored";
    EXPECT_THAT(read->quarantined, ::testing::IsEmpty());
    std::cout << fmt::format(
        "[ counts   ] {}: SDK processes={} spans sent={} stored={}, log records sent={} stored={}, "
        "metric points sent={} stored={}\n",
        GetParam().name, runs.size(), sent_spans, spans.size(), sent_logs, logs.size(), sent_points, points.size());
  }

  // kill -9 of serve while `held` (a Delay fault) holds one of its
  // requests at the server, then a restart. Phase 0: posted and flushed
  // before the kill. Phase 1: posted until the kill, held in memory or in
  // the request the kill cuts. Phase 2: posted to the restarted serve,
  // which is first sent every phase-1 payload again, as an emitter retries.
  void kill_and_restart(const Fault& held) {
    Serve serve = start_serve({});
    emitter_.start({serve.url});
    idle(800ms, {&serve});
    emitter_.stop();
    idle(800ms, {&serve});  // several flush intervals: phase 0 is flushed
    emitter_.set_phase(1);
    add_fault(held);
    emitter_.start({serve.url});
    EXPECT_TRUE(faults_spent(10s, {&serve}));  // the server now holds the request
    idle(100ms, {&serve});
    serve.process->signal(SIGKILL);
    EXPECT_EQ(serve.process->wait_exit(10s), 128 + SIGKILL);
    emitter_.stop();
    idle(std::chrono::milliseconds(held.delay_ms + 500), {});  // the held request is served into a closed connection

    // What the kill took: acknowledged payloads that lived only in its memory.
    const Counts at_kill = check(
        "at the kill", [](const Posted& p) { return p.phase == 1; }, true);
    int64_t since_flush = 0;
    for (const Posted& p : emitter_.posted()) since_flush += p.acknowledged && p.phase == 1;
    std::cout << fmt::format(
        "[ counts   ] {}: acknowledged after the last flush={}, of which lost with the killed "
        "serve's memory={}\n",
        GetParam().name, since_flush, at_kill.lost);
    EXPECT_GT(at_kill.lost, 0);

    emitter_.set_phase(2);
    Serve restarted = start_serve({});
    emitter_.resend({restarted.url}, [](const Posted& p) { return p.phase == 1; });
    emitter_.start({restarted.url});
    idle(800ms, {&restarted});
    emitter_.stop();
    idle(500ms, {&restarted});
    stop_serve(restarted);
    EXPECT_EQ(check("after the restart").quarantined, 0);
  }

  TestServer server_;
  base::testing::TempDir scratch_;
  Emitter emitter_;
};

// Commits of the OTEL tables (the table route, POST), of one table or all.
Fault on_commit(std::string_view table, Fault fault) {
  fault.method = "POST";
  fault.path = fmt::format("*/namespaces/{}/tables/{}", kAgent, table);
  return fault;
}

// PUTs of a table's files below `folder` ("data" or "metadata").
Fault on_put(std::string_view table, std::string_view folder, Fault fault) {
  fault.method = "PUT";
  fault.path = fmt::format("*/{}/{}/*", table, folder);
  return fault;
}

constexpr std::string_view kTableRetry = "warning: OTLP table support-bot.";

const std::vector<Cell>& cells() {
  static const std::vector<Cell> all = {
      {"commit_503_once",
       [](ServeFaultMatrix& m) {
         std::string err = m.run_through({on_commit(kSpans, {.times = 1, .status = 503})});
         EXPECT_THAT(err, HasSubstr("warning: OTLP table support-bot.otel_spans failed; retrying owed payloads"));
         Counts counts = m.check();
         EXPECT_EQ(counts.quarantined, 0);
       }},
      {"commit_503_storm",
       [](ServeFaultMatrix& m) {
         std::string err = m.run_through({on_commit("otel_*", {.times = 6, .status = 503})});
         EXPECT_THAT(err, HasSubstr(kTableRetry));
         Counts counts = m.check();
         EXPECT_EQ(counts.quarantined, 0);
       }},
      {"commit_applied_then_503",
       [](ServeFaultMatrix& m) {
         std::string err = m.run_through({on_commit("otel_*", {.kind = FaultKind::ApplyThenRespond, .times = 3})});
         EXPECT_THAT(err, HasSubstr(kTableRetry));
         EXPECT_EQ(m.check().quarantined, 0);
       }},
      {"commit_applied_then_cut",
       [](ServeFaultMatrix& m) {
         // Armed for two requests: the client may send a request once more
         // when its reused connection closes before any answer.
         std::string err = m.run_through({on_commit(kSpans, {.kind = FaultKind::ApplyThenCut, .times = 2})});
         EXPECT_THAT(err, HasSubstr("warning: OTLP table support-bot.otel_spans failed"));
         EXPECT_EQ(m.check().quarantined, 0);
       }},
      {"commit_conflict_storm_second_writer",
       [](ServeFaultMatrix& m) {
         // Two sinks of the same agent get every payload: each commit races
         // the other writer's, and the conflict fault adds a storm on top.
         Serve first = m.start_serve({}, 1);
         Serve second = m.start_serve({}, 2);
         m.emitter_.start({first.url, second.url});
         m.idle(500ms, {&first, &second});
         m.add_fault(on_commit("otel_*", {.kind = FaultKind::CommitConflict, .times = 20}));
         EXPECT_TRUE(m.faults_spent(20s, {&first, &second}));
         m.idle(1500ms, {&first, &second});
         m.emitter_.stop();
         m.idle(500ms, {&first, &second});
         m.stop_serve(first);
         m.stop_serve(second);
         auto log = m.server_.control().requests();
         ASSERT_THAT(log, IsOk());
         const auto refused = std::count_if(log->begin(), log->end(), [](const auto& r) { return r.status == 409; });
         std::cout << fmt::format("[ counts   ] {}: commits refused as conflicts={} (20 injected)\n", m.GetParam().name,
                                  refused);
         EXPECT_GE(refused, 20);
         Counts counts = m.check();
         EXPECT_EQ(counts.quarantined, 0);
       }},
      {"s3_put_data_file_503",
       [](ServeFaultMatrix& m) {
         std::string err = m.run_through({on_put(kSpans, "data", {.times = 3, .status = 503})});
         EXPECT_THAT(err, HasSubstr("warning: OTLP table support-bot.otel_spans failed"));
         EXPECT_EQ(m.check().quarantined, 0);
       }},
      {"s3_put_data_file_stalls_then_504",
       [](ServeFaultMatrix& m) {
         std::string err = m.run_through({on_put(kLogs, "data", {.times = 2, .status = 504, .delay_ms = 1500})});
         EXPECT_THAT(err, HasSubstr("warning: OTLP table support-bot.otel_logs failed"));
         EXPECT_EQ(m.check().quarantined, 0);
       }},
      {"s3_put_data_file_cut",
       [](ServeFaultMatrix& m) {
         std::string err = m.run_through({on_put(kSpans, "data", {.kind = FaultKind::Cut, .times = 4})});
         EXPECT_THAT(err, HasSubstr("warning: OTLP table support-bot.otel_spans failed"));
         EXPECT_EQ(m.check().quarantined, 0);
       }},
      {"s3_put_manifest_503",
       [](ServeFaultMatrix& m) {
         std::string err = m.run_through({on_put(kEvents, "metadata", {.times = 3, .status = 503})});
         EXPECT_THAT(err, HasSubstr("warning: OTLP table support-bot.otel_span_events failed"));
         EXPECT_EQ(m.check().quarantined, 0);
       }},
      {"unreachable_past_retry_window_quarantined",
       [](ServeFaultMatrix& m) {
         // Every connection for the OTEL tables, catalog and storage alike,
         // is closed unanswered; only otel_quarantine stays reachable.
         Serve serve = m.start_serve({{"VELUN_OTLP_RETRY_WINDOW_SECS", "1"}});
         m.emitter_.start({serve.url});
         m.idle(500ms, {&serve});
         for (std::string_view table : {kSpans, kEvents, kLogs}) {
           m.add_fault({.kind = FaultKind::Cut, .method = "*", .path = fmt::format("*{}*", table), .times = 1000000});
         }
         m.idle(3s, {&serve});
         ASSERT_THAT(m.server_.control().clear_faults(), IsOk());
         m.idle(1s, {&serve});
         m.emitter_.stop();
         m.idle(500ms, {&serve});
         serve.process->signal(SIGTERM);
         EXPECT_EQ(serve.process->wait_exit(30s), 0) << serve.process->err();
         EXPECT_THAT(serve.process->err(), HasSubstr("warning: OTLP sink delivery summary: dropped_payloads=0"));
         Counts counts = m.check();
         EXPECT_GT(counts.quarantined, 0);
         EXPECT_THAT(serve.process->err(), HasSubstr(fmt::format("quarantined_payloads={} ", counts.quarantined)));
         // The quarantine keeps how each payload came: gzipped or plain.
         Finished rows = run(
             zuk({"query", "demo", "--agent", std::string(kAgent), "--table", "otel_quarantine", "--limit", "100000"},
                 m.server_.url()));
         EXPECT_EQ(rows.status, 0) << rows.err;
         EXPECT_THAT(rows.out, HasSubstr(R"("content_encoding":"gzip")"));
         EXPECT_THAT(rows.out, HasSubstr(R"("encoding":"json","reason")"));  // none: left out
       }},
      {"posted_again_after_its_quarantine",
       [](ServeFaultMatrix& m) {
         // An emitter sends a payload once more (its reply was slow, say)
         // after serve had quarantined the first copy; the second copy is
         // quarantined in a later batch among new payloads.
         Serve serve = m.start_serve({{"VELUN_OTLP_RETRY_WINDOW_SECS", "1"}});
         for (std::string_view table : {kSpans, kEvents, kLogs}) {
           m.add_fault({.method = "*", .path = fmt::format("*{}*", table), .times = 1000000, .status = 503});
         }
         m.emitter_.start({serve.url});
         m.idle(300ms, {&serve});
         m.emitter_.stop();
         m.idle(2500ms, {&serve});  // past the retry window: the first batch is quarantined
         m.emitter_.set_phase(1);
         m.emitter_.start({serve.url});
         m.idle(200ms, {&serve});
         m.emitter_.stop();
         m.emitter_.resend({serve.url}, [](const Posted& p) { return p.phase == 0 && p.index < 3; });
         m.emitter_.start({serve.url});
         m.idle(300ms, {&serve});
         m.emitter_.stop();
         m.idle(2500ms, {&serve});  // past the window again: the second batch is quarantined
         ASSERT_THAT(m.server_.control().clear_faults(), IsOk());
         serve.process->signal(SIGTERM);
         EXPECT_EQ(serve.process->wait_exit(30s), 0) << serve.process->err();
         EXPECT_THAT(serve.process->err(), HasSubstr("warning: OTLP sink delivery summary: dropped_payloads=0 "));
         EXPECT_THAT(serve.process->err(), Not(HasSubstr("is being abandoned")));
         EXPECT_GT(m.check().quarantined, 0);
       }},
      {"two_writers_quarantine_the_same_payloads",
       [](ServeFaultMatrix& m) {
         // Both sinks get every payload while the OTEL tables are down:
         // both quarantine them, racing each other's quarantine commits.
         Serve first = m.start_serve({{"VELUN_OTLP_RETRY_WINDOW_SECS", "1"}}, 1);
         Serve second = m.start_serve({{"VELUN_OTLP_RETRY_WINDOW_SECS", "1"}}, 2);
         for (std::string_view table : {kSpans, kEvents, kLogs}) {
           m.add_fault({.method = "*", .path = fmt::format("*{}*", table), .times = 1000000, .status = 503});
         }
         m.emitter_.start({first.url, second.url});
         m.idle(4s, {&first, &second});
         m.emitter_.stop();
         m.idle(2500ms, {&first, &second});
         ASSERT_THAT(m.server_.control().clear_faults(), IsOk());
         m.stop_serve(first);
         m.stop_serve(second);
         EXPECT_GT(m.check().quarantined, 0);
       }},
      {"unreachable_past_retry_window_abandoned",
       [](ServeFaultMatrix& m) {
         Serve serve = m.start_serve({{"VELUN_OTLP_RETRY_WINDOW_SECS", "1"}});
         m.emitter_.start({serve.url});
         m.idle(500ms, {&serve});
         m.add_fault({.method = "*", .path = "*", .times = 1000000, .status = 503});
         auto status = serve.process->wait_exit(20s);
         EXPECT_EQ(status, 1) << serve.process->err();
         m.emitter_.stop();
         ASSERT_THAT(m.server_.control().clear_faults(), IsOk());
         const std::string& err = serve.process->err();
         EXPECT_THAT(err, EndsWith("Error: telemetry export was abandoned after repeated failures; restart this "
                                   "sidecar with working credentials\n"));
         EXPECT_THAT(err, HasSubstr("error: OTLP export has failed for "));
         // What was lost is what serve says it dropped: the batch it gave up
         // (the only payloads the error line counts) and everything queued.
         Counts counts = m.check("", [](const Posted&) { return true; });
         EXPECT_GT(counts.lost, 0);
         EXPECT_THAT(err, HasSubstr(fmt::format("OTLP sink delivery summary: dropped_payloads={} ", counts.lost)));
         EXPECT_EQ(counts.quarantined, 0);
       }},
      {"stop_during_outage",
       [](ServeFaultMatrix& m) {
         // A supervisor stops serve while the warehouse is down: the final
         // flush fails, and what it drops is what the summary reports.
         Serve serve = m.start_serve({});
         m.emitter_.start({serve.url});
         m.idle(500ms, {&serve});
         m.add_fault(on_commit("otel_*", {.times = 1000000, .status = 503}));
         m.idle(1s, {&serve});
         m.emitter_.stop();
         serve.process->signal(SIGTERM);
         EXPECT_EQ(serve.process->wait_exit(30s), 0) << serve.process->err();
         ASSERT_THAT(m.server_.control().clear_faults(), IsOk());
         EXPECT_THAT(serve.process->err(), HasSubstr("warning: final OTLP flush failed; dropping "));
         Counts counts = m.check("", [](const Posted&) { return true; });
         EXPECT_GT(counts.lost, 0);
         EXPECT_THAT(serve.process->err(),
                     HasSubstr(fmt::format("warning: OTLP sink delivery summary: dropped_payloads={} ", counts.lost)));
       }},
      {"buffer_full_during_outage",
       [](ServeFaultMatrix& m) {
         // While commits fail, the small buffer fills and further posts are
         // refused (not acknowledged); nothing refused is stored.
         std::string err =
             m.run_through({on_commit(kSpans, {.times = 4, .status = 503})}, {{"VELUN_OTLP_MAX_BUFFER_COUNT", "16"}});
         EXPECT_THAT(err, MatchesRegex("(.|\n)*refused_payloads=[1-9][0-9]* (.|\n)*"));
         Counts counts = m.check();
         EXPECT_LT(counts.acknowledged, counts.sent);
         EXPECT_EQ(counts.quarantined, 0);
       }},
      {"kill_9_mid_commit_then_restart",
       [](ServeFaultMatrix& m) {
         m.kill_and_restart(on_commit(kSpans, {.kind = FaultKind::Delay, .delay_ms = 2000}));
       }},
      {"kill_9_mid_data_file_put_then_restart",
       [](ServeFaultMatrix& m) {
         m.kill_and_restart(on_put(kLogs, "data", {.kind = FaultKind::Delay, .delay_ms = 2000}));
       }},
      {"sdk_exporters_through_two_test_server_kills",
       [](ServeFaultMatrix& m) {
         if (!std::filesystem::exists(kNodeModules / "@opentelemetry/exporter-trace-otlp-proto")) {
           GTEST_SKIP() << "the OpenTelemetry JS SDK is not installed under " << kNodeModules
                        << " (scripts/install-deps)";
         }
         Serve serve = m.start_serve({});
         std::vector<SdkRun> runs;
         auto round = [&](int n) {
           for (SdkRun& run : m.emit_with_sdk(serve, n)) runs.push_back(std::move(run));
         };
         // The first kill cuts a commit the server holds before applying it;
         // the SDK sends on while the server is down.
         m.add_fault(on_commit(kSpans, {.kind = FaultKind::Delay, .delay_ms = 10000}));
         round(0);
         EXPECT_TRUE(m.faults_spent(10s, {&serve}));
         m.server_.kill();
         round(1);
         m.server_.start_again();
         // The second cuts a commit that has applied but is not answered yet.
         m.add_fault(on_commit(kSpans, {.kind = FaultKind::ApplyThenDelay, .delay_ms = 10000}));
         round(2);
         EXPECT_TRUE(m.faults_spent(10s, {&serve}));
         m.idle(200ms, {&serve});  // the commit has applied by now
         m.server_.kill();
         m.server_.start_again();
         EXPECT_TRUE(m.sdk_rows_stored(runs, 30s, serve)) << "serve's retries did not drain";
         m.stop_serve(serve);
         EXPECT_THAT(serve.process->err(), HasSubstr(" quarantined_payloads=0 "));
         m.check_sdk_runs(runs);
       }},
  };
  return all;
}

TEST_P(ServeFaultMatrix, EveryAcknowledgedPayloadOnceOrQuarantined) {
  const auto started = std::chrono::steady_clock::now();
  GetParam().run(*this);
  std::cout << fmt::format(
      "[ time     ] {}: {} ms\n", GetParam().name,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

INSTANTIATE_TEST_SUITE_P(Cells, ServeFaultMatrix, ::testing::ValuesIn(cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
