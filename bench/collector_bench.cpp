// Payloads per second through collector ingestion for export batches of 1,
// 10 and 100 span payloads on the local test server, beside the raw append
// of the same rows measured in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace {

constexpr int kSpansPerPayload = 20;
constexpr int64_t kStart = 19737LL * 86400LL * 1000000000LL;

// One export request of an agent's turn: model calls and tool calls with
// their gen_ai attributes.
std::string span_payload(uint64_t seed) {
  std::mt19937_64 random(seed);
  nlohmann::json spans = nlohmann::json::array();
  const std::string trace = fmt::format("{:016x}{:016x}", random(), random());
  for (int i = 0; i < kSpansPerPayload; ++i) {
    const int64_t start = kStart + static_cast<int64_t>(seed * 1000000 + static_cast<uint64_t>(i) * 1000);
    auto attribute = [](std::string key, std::string value) {
      return nlohmann::json{{"key", std::move(key)}, {"value", {{"stringValue", std::move(value)}}}};
    };
    spans.push_back({{"traceId", trace},
                     {"spanId", fmt::format("{:016x}", random())},
                     {"name", i % 2 ? "chat gpt-4o" : "execute_tool search"},
                     {"kind", 3},
                     {"startTimeUnixNano", std::to_string(start)},
                     {"endTimeUnixNano", std::to_string(start + 250000000)},
                     {"attributes",
                      {attribute("session.id", fmt::format("sess-{}", seed % 16)),
                       attribute("gen_ai.system", "openai"), attribute("gen_ai.request.model", "gpt-4o"),
                       attribute("gen_ai.prompt", std::string(400, 'p')),
                       attribute("gen_ai.completion", std::string(300, 'c'))}}});
  }
  nlohmann::json body = {
      {"resourceSpans",
       {{{"resource", {{"attributes", {{{"key", "service.name"}, {"value", {{"stringValue", "agent"}}}}}}}},
         {"scopeSpans", {{{"scope", {{"name", "agent-sdk"}}}, {"spans", spans}}}}}}}};
  return body.dump();
}

struct Fixture {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / fmt::format("velun-collector-bench-{}", ::getpid());
  std::unique_ptr<testserver::Server> server;
  std::unique_ptr<iceberg::Catalog> catalog;
  velun::AgentId agent = velun::AgentId::try_from("bench-agent").value();

  Fixture() {
    server = testserver::Server::start({.root = root, .access_key = "ak", .secret_key = "sk"}).value();
    (void)server->control().register_cortex("bench");
    catalog = velun::build_catalog(server->base_url(), "us-east-1", {"ak", "sk", std::nullopt}, "bench").value();
    const auto ns = iceberg::Namespace::make({agent.as_str()}).value();
    (void)catalog->create_namespace(ns, {});
    for (std::string_view table : velun::OTEL_TABLES) {
      (void)catalog->create_table(ns, velun::otel_table_creation(table, velun::otel_table_schema(table).value()).value());
    }
    (void)catalog->create_table(ns, velun::quarantine_table_creation(velun::quarantine_table_schema().value()).value());
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

uint64_t next_seed = 1;

std::vector<sink::OtlpPayload> fresh_payloads(int64_t count) {
  std::vector<sink::OtlpPayload> payloads(static_cast<size_t>(count));
  for (auto& p : payloads) {
    const std::string body = span_payload(next_seed++);
    p.body.assign(body.begin(), body.end());
  }
  return payloads;
}

void BM_CollectorIngest(benchmark::State& state) {
  Fixture& f = fixture();
  velun::TableCache cache;
  int64_t payloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = fresh_payloads(state.range(0));
    state.ResumeTiming();
    auto outcomes = velun::ingest_payloads_for_agent(*f.catalog, cache, f.agent, "session.id", "bench", batch);
    if (!outcomes) state.SkipWithError("ingest failed");
    payloads += state.range(0);
  }
  state.counters["payloads/s"] = benchmark::Counter(static_cast<double>(payloads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CollectorIngest)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows, already routed, through one raw append per batch.
void BM_RawAppendOfTheSameRows(benchmark::State& state) {
  Fixture& f = fixture();
  const auto id = iceberg::TableIdentifier::make({f.agent.as_str()}, "otel_spans").value();
  iceberg::Table table = f.catalog->load_table(id).value();
  int64_t payloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<columnar::RecordBatchPtr> batches;
    std::vector<std::string> ids;
    for (const auto& p : fresh_payloads(state.range(0))) {
      auto json = nlohmann::json::parse(p.body_text());
      auto routed = velun::parse_otlp_routed(json, "bench", 0, "session.id", f.agent).value();
      batches.push_back(routed.at(f.agent.as_str()).at("otel_spans"));
      ids.push_back(velun::sha256_hex(p.body_text()));
    }
    auto rows = columnar::concatenate_batches(batches.front()->schema(), batches).value();
    state.ResumeTiming();
    auto appended = velun::append(*f.catalog, table, rows, ids);
    if (!appended) {
      state.SkipWithError("append failed");
      break;
    }
    table = appended->table;
    payloads += state.range(0);
  }
  state.counters["payloads/s"] = benchmark::Counter(static_cast<double>(payloads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawAppendOfTheSameRows)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
