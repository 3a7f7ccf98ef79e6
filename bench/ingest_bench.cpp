// The ingest command end to end: OTLP/JSON files on disk to committed tables
// on the in-process test server (parse, routing, Parquet writing, S3 PUTs and
// REST commits over loopback), beside the decode alone (the same reading of
// the files into routed record batches) of the same bytes, so that the share
// of each stage shows. Input: generated agent traces of several agents and sessions with
// long prompt and completion attributes, in files of 8 MiB.
//
// Peak resident memory is the process's; run one size per process for a
// figure of that size alone:
//   ingest_bench --benchmark_filter='IngestCommand/64$'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/decode/decode.h"
#include "src/ingest/ingest.h"
#include "src/testing/agent_telemetry.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kFileBytes = 8 * kMiB;
constexpr int kAgents = 4;

velun::testing::TelemetryShape traces_shape() {
  return {.agents = kAgents, .sessions_per_agent = 8, .logs = false, .metrics = false};
}

void must(const base::Status& status, std::string_view what) {
  if (!status) throw std::runtime_error(fmt::format("{}: {:#}", what, status.error()));
}

template <class T>
T must(base::Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {:#}", what, result.error()));
  return std::move(*result);
}

// A folder of generated request files, removed with the value.
struct Input {
  fs::path dir;
  size_t bytes = 0;
  int64_t rows = 0;
  ~Input() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Input& input_of(size_t total_mib) {
  static std::map<size_t, std::unique_ptr<Input>> inputs;
  auto& slot = inputs[total_mib];
  if (slot) return *slot;
  slot = std::make_unique<Input>();
  slot->dir = fs::temp_directory_path() / fmt::format("velun-ingest-bench-{}-{}", ::getpid(), total_mib);
  fs::create_directories(slot->dir);
  velun::testing::TelemetryGenerator generator(traces_shape(), 42);
  for (size_t i = 0; slot->bytes < total_mib * kMiB; ++i) {
    const std::string body = generator.request(kFileBytes);
    std::ofstream(slot->dir / fmt::format("{:04}.json", i), std::ios::binary) << body;
    slot->bytes += body.size();
  }
  slot->rows = generator.counts().total();
  return *slot;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh test server whose cortex holds the agents' tables.
struct Warehouse {
  fs::path root;
  std::unique_ptr<testserver::Server> server;

  Warehouse() {
    root = fs::temp_directory_path() / fmt::format("velun-ingest-bench-root-{}", ::getpid());
    fs::remove_all(root);
    testserver::Options options{.root = root, .access_key = "bench-ak", .secret_key = "bench-sk"};
    server = must(testserver::Server::start(options), "start test server");
    must(server->control().register_cortex("bench"), "register cortex");
    auto catalog = must(velun::build_catalog(server->base_url(), "us-east-1", credentials(), "bench"), "catalog");
    for (int a = 0; a < kAgents; ++a) {
      const auto ns = must(iceberg::Namespace::make({fmt::format("agent-{}", a)}), "namespace");
      must(catalog->create_namespace(ns, {}), "create namespace");
      for (std::string_view table : velun::OTEL_TABLES) {
        auto schema = must(velun::otel_table_schema(table), "schema");
        must(catalog->create_table(ns, must(velun::otel_table_creation(table, std::move(schema)), "creation")),
             "create table");
      }
    }
  }
  ~Warehouse() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static client::MemoryCredentials credentials() { return {"bench-ak", "bench-sk", std::nullopt}; }
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, const Input& input) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.bytes));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(input.rows),
                                                benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(std::distance(fs::directory_iterator(input.dir), fs::directory_iterator()));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_IngestCommand(benchmark::State& state) {
  const Input& input = input_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto warehouse = std::make_unique<Warehouse>();
    state.ResumeTiming();
    const base::Result<uint64_t> rows = velun::ingest_command(warehouse->server->base_url(), "us-east-1",
                                                              Warehouse::credentials(), "bench", input.dir);
    if (!rows) throw std::runtime_error(rows.error().full());
    if (static_cast<int64_t>(*rows) != input.rows) throw std::runtime_error("rows stored differ from rows generated");
    state.PauseTiming();
    warehouse.reset();
    state.ResumeTiming();
  }
  report(state, input);
}

// The command's decoding alone over the same files: each file read and
// decoded into routed record batches as the command does it, nothing stored.
void BM_DecodeOnly(benchmark::State& state) {
  const Input& input = input_of(static_cast<size_t>(state.range(0)));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(input.dir)) files.push_back(entry.path());
  for (auto _ : state) {
    for (const fs::path& file : files) {
      const std::string body = read_file(file);
      sink::OtlpPayload payload;
      payload.body.assign(body.begin(), body.end());
      auto routed = velun::decode_routed(payload, "bench", 1700000000000000000, "session.id", std::nullopt);
      if (!routed) throw std::runtime_error(routed.error().error.full());
      benchmark::DoNotOptimize(*routed);
    }
  }
  report(state, input);
}

BENCHMARK(BM_DecodeOnly)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IngestCommand)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
