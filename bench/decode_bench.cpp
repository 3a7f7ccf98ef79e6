// OTLP/JSON decoding: bytes per second from request bytes to routed record
// batches, against simdjson's DOM parse alone of the same bytes (timed in the
// same iterations), and the peak memory one decode adds.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/decode_bench_support.h"
#include "src/decode/decode.h"
#include "src/otlp/otlp.h"

namespace {

using velun::Json;

class RequestGenerator {
 public:
  explicit RequestGenerator(uint64_t seed) : rng_(seed) {}

  // One export request of one signal from four agents, of about
  // `target_bytes` once written.
  std::string make(size_t target_bytes, sink::OtlpSignal signal) {
    const char* resource_key = signal == sink::OtlpSignal::Traces ? "resourceSpans"
                               : signal == sink::OtlpSignal::Logs ? "resourceLogs"
                                                                  : "resourceMetrics";
    Json blocks = Json::array();
    size_t bytes = 0;
    while (bytes < target_bytes) {
      const std::string agent = "agent-" + std::to_string(block_ % 4);
      ++block_;
      Json block = signal == sink::OtlpSignal::Traces ? resource_block(agent, "scopeSpans", "spans", [this] { return span(); })
                   : signal == sink::OtlpSignal::Logs
                       ? resource_block(agent, "scopeLogs", "logRecords", [this] { return log_record(); })
                       : resource_block(agent, "scopeMetrics", "metrics", [this] { return metric(); });
      bytes += block.dump().size();
      blocks.push_back(std::move(block));
    }
    return Json{{resource_key, std::move(blocks)}}.dump();
  }

 private:
  std::string hex(size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(digits, '0');
    for (char& c : out) c = kHex[rng_() & 15];
    return out;
  }
  std::string nanos() { return std::to_string(1700000000000000000ULL + rng_() % 3600000000000ULL); }

  static Json text_attribute(std::string key, std::string value) {
    return {{"key", std::move(key)}, {"value", {{"stringValue", std::move(value)}}}};
  }

  Json attributes(size_t n) {
    Json list = Json::array();
    list.push_back(text_attribute("session.id", "session-" + std::to_string(rng_() % 50)));
    list.push_back(text_attribute("gen_ai.request.model", "gpt-4o-mini"));
    list.push_back({{"key", "gen_ai.usage.input_tokens"}, {"value", {{"intValue", std::to_string(rng_() % 4000)}}}});
    list.push_back({{"key", "gen_ai.request.temperature"}, {"value", {{"doubleValue", 0.7}}}});
    list.push_back({{"key", "gen_ai.stream"}, {"value", {{"boolValue", (rng_() & 1) != 0}}}});
    for (size_t i = list.size(); i < n; ++i) {
      list.push_back(text_attribute("app.attribute." + std::to_string(i), "value-" + hex(8)));
    }
    return list;
  }

  template <class Record>
  Json resource_block(const std::string& agent, const char* scope_key, const char* records_key, Record record) {
    Json records = Json::array();
    for (int i = 0; i < 20; ++i) records.push_back(record());
    return {{"resource",
             {{"attributes",
               {text_attribute("velun.agent.id", agent), text_attribute("service.name", "checkout-agent"),
                text_attribute("deployment.environment.name", "prod"),
                text_attribute("gen_ai.provider.name", "openai"), text_attribute("agent.framework", "langgraph")}}}},
            {"schemaUrl", "https://opentelemetry.io/schemas/1.26.0"},
            {scope_key,
             {{{"scope", {{"name", "velun.instrumentation"}, {"version", "1.4.2"}}}, {records_key, std::move(records)}}}}};
  }

  Json span() {
    Json events = Json::array();
    for (int i = 0; i < 2; ++i) {
      events.push_back({{"timeUnixNano", nanos()}, {"name", "gen_ai.content.prompt"}, {"attributes", attributes(3)}});
    }
    Json links = {{{"traceId", hex(32)}, {"spanId", hex(16)}, {"attributes", attributes(1)}}};
    return {{"traceId", hex(32)},
            {"spanId", hex(16)},
            {"parentSpanId", hex(16)},
            {"name", "chat gpt-4o-mini"},
            {"kind", 3},
            {"startTimeUnixNano", "1700000000000000000"},
            {"endTimeUnixNano", nanos()},
            {"attributes", attributes(10)},
            {"events", std::move(events)},
            {"links", std::move(links)},
            {"status", {{"code", 1}}}};
  }

  Json log_record() {
    return {{"timeUnixNano", nanos()},
            {"observedTimeUnixNano", nanos()},
            {"severityNumber", 9},
            {"severityText", "INFO"},
            {"traceId", hex(32)},
            {"spanId", hex(16)},
            {"eventName", "gen_ai.choice"},
            {"body", {{"stringValue", "The assistant answered the user's question about order " + hex(6)}}},
            {"attributes", attributes(8)}};
  }

  Json metric() {
    Json exemplars = {{{"timeUnixNano", nanos()}, {"asDouble", 0.25}, {"traceId", hex(32)}, {"spanId", hex(16)}}};
    switch (rng_() % 3) {
      case 0:
        return {{"name", "gen_ai.client.token.usage"},
                {"unit", "{token}"},
                {"sum",
                 {{"aggregationTemporality", 2},
                  {"isMonotonic", true},
                  {"dataPoints",
                   {{{"asInt", std::to_string(rng_() % 100000)}, {"timeUnixNano", nanos()},
                     {"startTimeUnixNano", nanos()}, {"attributes", attributes(6)}}}}}}};
      case 1:
        return {{"name", "gen_ai.server.time_to_first_token"},
                {"unit", "s"},
                {"gauge",
                 {{"dataPoints",
                   {{{"asDouble", 0.125}, {"timeUnixNano", nanos()}, {"attributes", attributes(6)},
                     {"exemplars", std::move(exemplars)}}}}}}};
      default:
        return {{"name", "gen_ai.client.operation.duration"},
                {"unit", "s"},
                {"histogram",
                 {{"aggregationTemporality", 2},
                  {"dataPoints",
                   {{{"count", "12"}, {"sum", 3.5}, {"bucketCounts", {"1", "4", "5", "2"}},
                     {"explicitBounds", {0.1, 0.5, 1.0}}, {"timeUnixNano", nanos()}, {"attributes", attributes(6)},
                     {"exemplars", std::move(exemplars)}}}}}}};
    }
  }

  std::mt19937_64 rng_;
  uint64_t block_ = 0;
};

const std::string& request_of(sink::OtlpSignal signal, size_t bytes) {
  static std::map<std::pair<sink::OtlpSignal, size_t>, std::string> cache;
  auto it = cache.find({signal, bytes});
  if (it == cache.end()) it = cache.emplace(std::pair(signal, bytes), RequestGenerator(42).make(bytes, signal)).first;
  return it->second;
}

// Whether bodies come without the spare bytes the readers leave after them,
// so that simdjson copies each before parsing it.
bool g_copied_bodies = false;

sink::OtlpPayload json_payload(const std::string& body, sink::OtlpSignal signal) {
  sink::OtlpPayload payload;
  if (g_copied_bodies) {
    payload.body.assign(body.begin(), body.end());
    payload.body.shrink_to_fit();
  } else {
    payload.body = sink::body_with_spare(body);
  }
  payload.encoding = sink::OtlpEncoding::Json;
  payload.signal = signal;
  return payload;
}

velun::RoutedBatches decode(const sink::OtlpPayload& payload) {
  auto batches = velun::decode_routed(payload, "cortex", 1700000000000000000, "session.id", std::nullopt);
  if (!batches) throw std::runtime_error(batches.error().error.full());
  return std::move(*batches);
}

// The same in the earlier way: the JSON reader's value, its `Row`s, then
// batches from the rows.
velun::RoutedBatches decode_in_two_steps(const sink::OtlpPayload& payload) {
  auto root = velun::decode_payload(payload);
  if (!root) throw std::runtime_error(root.error().full());
  auto rows = velun::parse_otlp_rows(*root, "cortex", 1700000000000000000, "session.id", std::nullopt);
  if (!rows) throw std::runtime_error(rows.error().full());
  auto batches = velun::rows_to_batches(std::move(*rows));
  if (!batches) throw std::runtime_error(batches.error().full());
  return std::move(*batches);
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds and minor page faults of the calling thread so far.
struct ThreadUsage {
  double cpu = 0;
  double faults = 0;
  static ThreadUsage now() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            static_cast<double>(usage.ru_minflt)};
  }
};

// Each iteration parses the bytes with simdjson's DOM parser (the anchor) and
// then decodes them into record batches; only the decode is the iteration's
// time. vs_simdjson: the anchor's time over the decode's; simdjson_ms: the
// anchor's time per parse; peak_x_body: the memory one decode adds at its
// peak, over the body size; warm_peak_x_body: the same with the parser of an
// earlier request kept; batches_x_body: the bytes of the batches' columns
// alone, over the body size. cpu_vs_simdjson: vs_simdjson in CPU time, which
// other load on the machine changes less; faults_per_decode: the page faults
// one decode takes, what memory the heap gave back costs it.
template <class Decode>
void json_to_batches(benchmark::State& state, sink::OtlpSignal signal, Decode decode) {
  const std::string& body = request_of(signal, static_cast<size_t>(state.range(0)));
  const sink::OtlpPayload payload = json_payload(body, signal);
  const simdjson::padded_string padded(body);
  simdjson::dom::parser parser;
  // The peak on a thread of its own, so that the decode starts without the
  // parser memory that earlier passes left behind in this thread; first, so
  // that the untimed pass below takes the copy-on-write faults the fork leaves.
  const double peak = static_cast<double>(bench_support::peak_memory_added([&] {
    std::thread([&] { benchmark::DoNotOptimize(decode(payload)); }).join();
  }));
  // One untimed pass first: the first pass over a 16 MiB request spends most
  // of its time faulting in fresh heap pages, which later passes reuse.
  benchmark::DoNotOptimize(decode(payload));
  double anchor = 0;
  double decoding = 0;
  double anchor_cpu = 0;
  double decoding_cpu = 0;
  double faults = 0;
  for (auto _ : state) {
    // The anchor is timed on its second parse, as warm in the caches as the
    // parse alone would be; the decode between iterations leaves them cold.
    benchmark::DoNotOptimize(parser.parse(padded));
    const ThreadUsage before = ThreadUsage::now();
    const Clock::time_point start = Clock::now();
    auto document = parser.parse(padded);
    if (document.error()) state.SkipWithError("simdjson refused the request");
    benchmark::DoNotOptimize(document);
    const Clock::time_point parsed = Clock::now();
    const ThreadUsage after_parse = ThreadUsage::now();
    benchmark::DoNotOptimize(decode(payload));
    const Clock::time_point decoded = Clock::now();
    const ThreadUsage after_decode = ThreadUsage::now();
    state.SetIterationTime(seconds(decoded - parsed));
    anchor += seconds(parsed - start);
    decoding += seconds(decoded - parsed);
    anchor_cpu += after_parse.cpu - before.cpu;
    decoding_cpu += after_decode.cpu - after_parse.cpu;
    faults += after_decode.faults - after_parse.faults;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["vs_simdjson"] = anchor / decoding;
  state.counters["cpu_vs_simdjson"] = anchor_cpu / decoding_cpu;
  state.counters["faults_per_decode"] = faults / static_cast<double>(state.iterations());
  state.counters["simdjson_ms"] = 1000 * anchor / static_cast<double>(state.iterations());
  state.counters["peak_x_body"] = peak / static_cast<double>(body.size());
  // The same on this thread, whose parser earlier passes have grown: what one
  // more request of a long run adds. (The untimed pass of the next run takes
  // this fork's copy-on-write faults.)
  state.counters["warm_peak_x_body"] =
      static_cast<double>(bench_support::peak_memory_added([&] { benchmark::DoNotOptimize(decode(payload)); })) /
      static_cast<double>(body.size());
  state.counters["batches_x_body"] =
      static_cast<double>(bench_support::batches_bytes(decode(payload))) / static_cast<double>(body.size());
}

void BM_OtlpJsonToBatches(benchmark::State& state, sink::OtlpSignal signal) { json_to_batches(state, signal, decode); }
void BM_OtlpJsonToBatchesInTwoSteps(benchmark::State& state, sink::OtlpSignal signal) {
  json_to_batches(state, signal, decode_in_two_steps);
}

void BM_SimdjsonParseOnly(benchmark::State& state, sink::OtlpSignal signal) {
  const std::string& body = request_of(signal, static_cast<size_t>(state.range(0)));
  const simdjson::padded_string padded(body);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto document = parser.parse(padded);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParseOnly(benchmark::State& state, sink::OtlpSignal signal) {
  const std::string& body = request_of(signal, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Json root = Json::parse(body);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

constexpr int64_t kMiB = 1 << 20;
#define VELUN_JSON_BENCH(name, signal)                                                               \
  BENCHMARK_CAPTURE(BM_OtlpJsonToBatches, name, signal)                                              \
      ->Arg(kMiB)->Arg(16 * kMiB)->UseManualTime()->Unit(benchmark::kMillisecond);                   \
  BENCHMARK_CAPTURE(BM_OtlpJsonToBatchesInTwoSteps, name, signal)                                    \
      ->Arg(kMiB)->Arg(16 * kMiB)->UseManualTime()->Unit(benchmark::kMillisecond);                   \
  BENCHMARK_CAPTURE(BM_SimdjsonParseOnly, name, signal)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_NlohmannParseOnly, name, signal)->Arg(kMiB)->Unit(benchmark::kMillisecond)
VELUN_JSON_BENCH(traces, sink::OtlpSignal::Traces);
VELUN_JSON_BENCH(logs, sink::OtlpSignal::Logs);
VELUN_JSON_BENCH(metrics, sink::OtlpSignal::Metrics);

}  // namespace

// --return_freed_heap: glibc's default, for the figure without
// keep_freed_heap_for_reuse. --copied_bodies: bodies without spare bytes
// after them, as a body copied outside the readers is. --on_thread: every
// benchmark on a thread other than the main one, as serve's export thread
// decodes, whose heap glibc trims by other rules than the main one's.
int main(int argc, char** argv) {
  bool keep_heap = true;
  bool on_thread = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--return_freed_heap") {
      keep_heap = false;
    } else if (std::string_view(argv[i]) == "--copied_bodies") {
      g_copied_bodies = true;
    } else if (std::string_view(argv[i]) == "--on_thread") {
      on_thread = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (keep_heap) velun::keep_freed_heap_for_reuse();
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (on_thread) {
    std::thread([] { benchmark::RunSpecifiedBenchmarks(); }).join();
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
