// Parquet writer and reader throughput on realistic span rows, beside zstd
// level 1 compressing the same column bytes in the same run, and the file
// beside DuckDB's zstd Parquet of the same rows.
//
// "Column bytes" are the rows' PLAIN-encoded pages with their levels and
// headers (the file written uncompressed and without dictionaries, less its
// frame and footer): what any writer starts from. Every
// rate is those bytes per second, so the ratios compare like with like. The
// writer compresses fewer bytes, its dictionary-encoded pages;
// zstd level 1 over those alone is shown too. page_faults counts the minor
// faults of one iteration: the fresh memory a write touches.
//
// The benchmarks run after the setup has grown glibc's heap thresholds, so
// they see a warm heap. A process's first writes come before it: the state a
// command or a flush finds, where memory the writer frees is trimmed and
// faulted in again by the next file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "parquet/duckdb_runner.h"
#include "parquet/io.h"
#include "parquet/reader.h"
#include "parquet/sample_data.h"
#include "parquet/writer.h"

namespace {

constexpr int64_t kRows = 50000;

const columnar::RecordBatchPtr& spans() {
  static const columnar::RecordBatchPtr batch = parquet::sample::span_batch(kRows, 42);
  return batch;
}

// `encoded` false writes every value PLAIN.
std::string write(const columnar::RecordBatch& batch, parquet::Codec codec, bool encoded = true) {
  parquet::StringOutput out;
  parquet::WriterProperties props;
  props.codec = codec;
  props.dictionary_enabled = encoded;
  auto writer = parquet::FileWriter::open(batch.schema(), props, out);
  if (!writer || !(*writer)->write(batch) || !(*writer)->finish()) std::abort();
  return out.release();
}

// The pages of a file, without its frame and footer.
std::string pages_of(const std::string& file) {
  const uint32_t footer = *reinterpret_cast<const uint32_t*>(file.data() + file.size() - 8);
  return file.substr(4, file.size() - 12 - footer);
}

const std::string& column_bytes() {
  static const std::string bytes = pages_of(write(*spans(), parquet::Codec::kUncompressed, false));
  return bytes;
}

// What the writer hands to zstd: its pages as written without compression.
const std::string& encoded_pages() {
  static const std::string bytes = pages_of(write(*spans(), parquet::Codec::kUncompressed));
  return bytes;
}

int64_t minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Runs `body` per iteration and records the rate in column bytes.
template <class Body>
void run(benchmark::State& state, Body&& body) {
  column_bytes();
  encoded_pages();
  spans();
  const int64_t faults = minor_faults();
  for (auto _ : state) body();
  state.counters["page_faults"] = static_cast<double>(minor_faults() - faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(column_bytes().size()));
  state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

void BM_WriteZstd1(benchmark::State& state) {
  run(state, [] { benchmark::DoNotOptimize(write(*spans(), parquet::Codec::kZstd)); });
}

void BM_WriteUncompressed(benchmark::State& state) {
  run(state, [] { benchmark::DoNotOptimize(write(*spans(), parquet::Codec::kUncompressed)); });
}

void BM_WritePlainZstd1(benchmark::State& state) {
  run(state, [] { benchmark::DoNotOptimize(write(*spans(), parquet::Codec::kZstd, false)); });
}

// zstd level 1 over `in` in page-sized pieces, into one reused buffer.
void zstd_pieces(benchmark::State& state, const std::string& in) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(1 << 20), '\0');
  run(state, [&] {
    for (size_t at = 0; at < in.size(); at += 1 << 20) {
      size_t n = std::min<size_t>(1 << 20, in.size() - at);
      benchmark::DoNotOptimize(ZSTD_compressCCtx(ctx, out.data(), out.size(), in.data() + at, n, 1));
    }
  });
  ZSTD_freeCCtx(ctx);
}

void BM_Zstd1SameColumnBytes(benchmark::State& state) { zstd_pieces(state, column_bytes()); }

void BM_Zstd1EncodedPages(benchmark::State& state) { zstd_pieces(state, encoded_pages()); }

void BM_ReadZstd1(benchmark::State& state) {
  const std::string file = write(*spans(), parquet::Codec::kZstd);
  run(state, [&] {
    auto reader = parquet::FileReader::open(std::make_shared<parquet::BufferFile>(file));
    if (!reader) std::abort();
    for (int rg = 0; rg < (*reader)->num_row_groups(); ++rg) benchmark::DoNotOptimize((*reader)->read_row_group(rg));
  });
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

// As a scan reads: each row group in batches, pages fetched as they are needed.
void BM_ReadZstd1Batches(benchmark::State& state) {
  const std::string file = write(*spans(), parquet::Codec::kZstd);
  run(state, [&] {
    auto reader = parquet::FileReader::open(std::make_shared<parquet::BufferFile>(file));
    if (!reader) std::abort();
    for (int rg = 0; rg < (*reader)->num_row_groups(); ++rg) {
      auto batches = (*reader)->read_row_group_batches(rg, (*reader)->schema());
      if (!batches) std::abort();
      for (;;) {
        auto batch = (*batches)->next();
        if (!batch) std::abort();
        if (!*batch) break;
        benchmark::DoNotOptimize(*batch);
      }
    }
  });
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

BENCHMARK(BM_WriteZstd1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteUncompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePlainZstd1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd1SameColumnBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd1EncodedPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadZstd1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadZstd1Batches)->Unit(benchmark::kMillisecond);

// Prints our zstd file's size beside DuckDB's COPY of the same rows to zstd
// Parquet, and both per column. DuckDB reads the rows from a file whose
// timestamps carry no zone, so that it keeps them in nanoseconds.
void compare_with_duckdb() {
  if (!parquet::testing::duckdb_available(VELUN_TOOLS_DIR)) {
    std::printf("\nDuckDB comparison skipped: node or @duckdb/node-api is not installed\n");
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("velun-parquet-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ours = (dir / "ours.parquet").string(), source = (dir / "source.parquet").string(),
                    duck = (dir / "duckdb.parquet").string(), duck1 = (dir / "duckdb1.parquet").string();
  std::ofstream(ours, std::ios::binary) << write(*spans(), parquet::Codec::kZstd);
  std::ofstream(source, std::ios::binary) << write(*parquet::sample::span_batch(kRows, 42, false), parquet::Codec::kUncompressed, false);
  auto columns = [](const std::string& path) {
    return "SELECT path_in_schema AS path, encodings, sum(total_compressed_size)::VARCHAR AS bytes FROM "
           "parquet_metadata('" + path + "') GROUP BY ALL ORDER BY min(column_id)";
  };
  auto result = parquet::testing::run_duckdb(
      VELUN_TOOLS_DIR, VELUN_SOURCE_DIR,
      {"COPY (SELECT * FROM '" + source + "') TO '" + duck + "' (FORMAT parquet, COMPRESSION zstd)",
       "COPY (SELECT * FROM '" + source + "') TO '" + duck1 + "' (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 1)",
       "SELECT (SELECT count(*) FROM '" + ours + "')::VARCHAR AS ours, (SELECT count(*) FROM '" + duck + "')::VARCHAR AS duckdb",
       columns(ours), columns(duck), columns(duck1)});
  if (!result) {
    std::printf("\nDuckDB comparison failed: %s\n", fmt::format("{:#}", result.error()).c_str());
  } else {
    const auto& r = *result;
    std::printf("\nzstd Parquet of %lld span rows (rows read back by DuckDB: ours %s, DuckDB's %s)\n",
                static_cast<long long>(kRows), r[2][0]["ours"].get<std::string>().c_str(),
                r[2][0]["duckdb"].get<std::string>().c_str());
    // DuckDB's zstd level is 3 unless told; ours is 1.
    std::printf("  file bytes: ours %ju, DuckDB %ju, DuckDB at zstd level 1 %ju\n",
                static_cast<uintmax_t>(std::filesystem::file_size(ours)), static_cast<uintmax_t>(std::filesystem::file_size(duck)),
                static_cast<uintmax_t>(std::filesystem::file_size(duck1)));
    std::printf("  %-38s %8s %-26s %8s %8s %s\n", "column bytes", "ours", "(encodings)", "DuckDB", "level 1", "(encodings)");
    for (size_t i = 0; i < r[3].size() && i < r[4].size() && i < r[5].size(); ++i) {
      std::printf("  %-38s %8s %-26s %8s %8s %s\n", r[3][i]["path"].get<std::string>().c_str(),
                  r[3][i]["bytes"].get<std::string>().c_str(), r[3][i]["encodings"].get<std::string>().c_str(),
                  r[4][i]["bytes"].get<std::string>().c_str(), r[5][i]["bytes"].get<std::string>().c_str(),
                  r[4][i]["encodings"].get<std::string>().c_str());
    }
  }
  std::filesystem::remove_all(dir);
}

// Times the first writes of this process, before any other setup.
void first_writes() {
  spans();
  std::printf("first writes of the process (ZSTD-1):");
  for (int i = 0; i < 5; ++i) {
    const int64_t faults = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(write(*spans(), parquet::Codec::kZstd));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf(" %.1f ms %lld faults;", ms, static_cast<long long>(minor_faults() - faults));
  }
  std::printf("\n");
}

}  // namespace

// Prints the runs, then each rate as a ratio to zstd level 1's on the column
// bytes: the medians of the repetitions, or the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && medians_.contains(name)) continue;
      if (run.run_type == Run::RT_Aggregate) medians_.insert(name);
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[name] = it->second.value;
      auto faults = run.counters.find("page_faults");
      if (faults != run.counters.end()) faults_[name] = faults->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double zstd = rates_["BM_Zstd1SameColumnBytes"];
    if (zstd <= 0) return;
    std::printf("\ncolumn bytes: %zu (PLAIN), %zu as the writer encodes them\n", column_bytes().size(), encoded_pages().size());
    for (const auto& [name, rate] : rates_) {
      std::printf("%-26s %8.1f MB/s  %5.2f x zstd-1  %7.0f page faults\n", name.c_str(), rate / 1e6, rate / zstd, faults_[name]);
    }
  }

 private:
  std::map<std::string, double> rates_, faults_;
  std::set<std::string> medians_;
};

// By default five repetitions, interleaved at random so that the load of a
// shared machine falls alike on every benchmark; flags given override them.
int main(int argc, char** argv) {
  std::vector<char*> args = {argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                             const_cast<char*>("--benchmark_enable_random_interleaving=true"),
                             const_cast<char*>("--benchmark_report_aggregates_only=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  first_writes();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  compare_with_duckdb();
  return 0;
}
