// The ingest command as a user runs it, against the job a user would
// otherwise run. Every figure comes from whole processes started here:
// a fresh velun-test-server, five agents provisioned, then `velun-zuk ingest`
// on a folder of generated agent traces (OTLP/JSON, about 1 MiB per file,
// about 420 spans of 2.4 KB with long prompt and completion texts, 1 to 3
// resources per file naming 5 agents), alternated with DuckDB (node and
// @duckdb/node-api) turning the same files into one zstd Parquet file of
// spans, single-threaded and tuned on all threads. The page cache is warmed
// by a first read of every input. Medians of the rounds.
//
//   ingest_bench [compare] [--sizes=64,256] [--rounds=3]
//       ours / DuckDB per size, the growth from the smallest size to the
//       largest, and each process's peak resident memory
//   ingest_bench snapshots [--commits=3000] [--every=250]
//       the append time of one small file into one table against the
//       table's snapshot count, with this process's CPU per append (the
//       test server runs as its own process)
//   ingest_bench appends [--files=250,2000]
//       one agent's folder of one-span files, one append per file to one
//       table: each process's peak resident memory against the smallest count,
//       and what the tables' metadata folders then hold
//   ingest_bench large-file --mib=N
//       one file of N MiB: peak resident memory over the file size, and the
//       time per MiB (run one size at a time: it needs N MiB of disk and
//       several times N of memory)
//   ingest_bench quarantine [--mib=32]
//       `serve` quarantining one undecodable body: peak resident memory over
//       the body size, and resident memory once the quarantine is stored
//   ingest_bench query [--spans=250000,1000000] [--rounds=3] [--baseline=PATH]
//       `velun-zuk query` of every row, of a --where that matches nothing and
//       of one that matches: wall time, peak resident memory, time to the
//       first byte; beside a baseline velun-zuk on the same table (its output
//       checked to be the same bytes), and DuckDB writing the same data
//       files as JSON
//   ingest_bench query-history [--commits=20,250,1000,2000] [--baseline=PATH]
//       `velun-zuk query --limit 1` against the table's commit count
//   ingest_bench generate --mib=N --dir=D [--large]
//       writes the compare input of N MiB into D and keeps it, for profiling;
//       with --large, the one file of large-file instead
//   ingest_bench inprocess [benchmark flags]
//       the command in this process beside the decode alone (Google Benchmark)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "iceberg/table_scan.h"
#include "net/http_client.h"
#include "src/decode/decode.h"
#include "src/ingest/ingest.h"
#include "src/testing/agent_telemetry.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

// The environment this process started with; spawn_with_env copies it into every child's
// environment before adding the benchmark's own entries.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sizes are counted in binary mebibytes throughout: 64 MiB of input is 64 × 1,048,576 bytes.
constexpr size_t kMiB = size_t{1} << 20;
// Agents provisioned for compare, large-file and the in-process benchmark; the other modes build
// warehouses of one agent.
constexpr int kAgents = 5;
// The cortex every warehouse registers and every ingest and query names.
constexpr std::string_view kCortex = "bench";
// The same key pair goes to the test server at start and to every client, through connection_env
// or build_catalog, so requests authenticate against it.
constexpr std::string_view kAccessKey = "bench-ak";
constexpr std::string_view kSecretKey = "bench-sk";

// Every failure becomes an exception, so main's catch prints it and returns 1, and the destructors
// of Child, Warehouse and Input kill servers and remove scratch folders while it unwinds.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// A failed status goes to die with the caller's label in front of the error text.
void must(const base::Status& status, std::string_view what) {
  if (!status) die(fmt::format("{}: {:#}", what, status.error()));
}

template <class T>
T must(base::Result<T> result, std::string_view what) {
  if (!result) die(fmt::format("{}: {:#}", what, result.error()));
  return std::move(*result);
}

// Takes the vector by value so the sort leaves the caller's samples in their order. Example: {3,
// 1, 2} gives 2; {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5; an empty vector
// gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The process id keeps concurrent runs apart; within one run the same `what` gives the same path,
// so callers remove or overwrite what is there before use.
fs::path scratch(std::string_view what) {
  return fs::temp_directory_path() / fmt::format("velun-ingest-bench-{}-{}", ::getpid(), what);
}

// ---------------------------------------------------------------------------
// Inputs

// A folder of generated request files, removed with the value.
struct Input {
  // Removed with all it holds by the destructor unless empty; generate clears it to keep the
  // files.
  fs::path dir;
  // Bytes actually written, which can pass the size asked for by up to one file.
  size_t bytes = 0;
  size_t files = 0;
  // All records the generators reported, which the ingest's output must name; spans are only the
  // spans, which DuckDB's row count must equal.
  int64_t rows = 0;
  int64_t spans = 0;
  Input() = default;
  // With the copy deleted and a destructor declared, no move constructor exists either, so an
  // Input stays where it was made; compare holds it through unique_ptr for that reason.
  Input(const Input&) = delete;
  ~Input() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

constexpr size_t kFileBytes = kMiB;
constexpr int kSpansPerFile = 420;

velun::testing::TelemetryShape traces_shape(int resources_per_file) {
  // spans_per_block is 420 / resources_per_file, so 420, 210 or 140: a file of one, two or three
  // blocks holds about 420 spans whichever shape made it.
  return {.agents = kAgents,
          .sessions_per_agent = 8,
          .spans_per_block = kSpansPerFile / resources_per_file,
          .prompt_bytes = 1100,
          .completion_bytes = 650,
          .logs = false,
          .metrics = false};
}

// Files of about 1 MiB with 1, 2 or 3 resource blocks (seeded choice), each
// block one agent's spans; agents follow one another block by block.
void write_traces(Input& input, size_t total_bytes, uint64_t seed) {
  // The folder may already exist; files are named from input.files, so they start at 00000.json
  // for a fresh Input.
  fs::create_directories(input.dir);
  std::vector<velun::testing::TelemetryGenerator> generators;
  // One generator per block count, at index k - 1 and seeded seed + k, so the three shapes give
  // different streams and one seed reproduces the same folder.
  for (int k = 1; k <= 3; ++k) generators.emplace_back(traces_shape(k), seed + static_cast<uint64_t>(k));
  // The choice of shape per file has its own generator, seeded with seed itself.
  std::mt19937_64 pick(seed);
  // Files are written until the running total reaches total_bytes, so the folder can end up to one
  // file larger than asked.
  while (input.bytes < total_bytes) {
    const int k = static_cast<int>(pick() % 3) + 1;
    // k blocks of about kFileBytes / k: stop once the last one is in.
    const std::string body = generators[static_cast<size_t>(k - 1)].request(kFileBytes - kFileBytes / (2 * k));
    // Zero-padded five-digit names keep the files in generation order when sorted by name.
    std::ofstream(input.dir / fmt::format("{:05}.json", input.files), std::ios::binary) << body;
    input.bytes += body.size();
    ++input.files;
  }
  // Rows and spans are summed over all three generators, since each file came from exactly one of
  // them.
  for (const auto& generator : generators) {
    input.rows += generator.counts().total();
    input.spans += generator.counts().spans;
  }
}

// Reads every file once, so that each timed process finds them in the page cache.
void warm(const fs::path& dir) {
  // One 1 MiB buffer reused for every file; its contents are discarded.
  std::vector<char> chunk(size_t{1} << 20);
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // Reads until a read comes up short; only the act of reading matters, not the data.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
}

// ---------------------------------------------------------------------------
// Processes

struct ProcessRun {
  // From just before the spawn until the child is reaped, so it includes process start and exit.
  double wall_s = 0;
  // User plus system time reported by wait4 for the child.
  double cpu_s = 0;
  // ru_maxrss converted from KiB.
  double peak_rss_mib = 0;
  // The exit code, or 128 plus the signal number when a signal ended the child.
  int status = 0;
};

double cpu_seconds(const rusage& usage) {
  // Example: 2 s and 250,000 µs gives 2.25 s.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts `args` with this process's environment plus `env`, under `actions`;
// returns the child's pid.
pid_t spawn_with_env(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const posix_spawn_file_actions_t& actions) {
  // Inherited entries come first and `env` after them, so a variable set in both appears twice in
  // the child's environment.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  // posix_spawnp wants non-const char*; the pointers aim into `args` and `environment`, which both
  // outlive the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The p variant searches PATH when argv[0] has no slash, which is how "node" and
  // "/usr/bin/time"-less names are found.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) die(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  return pid;
}

// A child process with its standard output and error in files.
class Child {
 public:
  // Standard input, output and error are redirected in the child only; this process's own
  // descriptors are untouched.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null so a child that reads it sees end of file at once; output and
    // error files are truncated, so they hold only this run's text.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The clock starts before the spawn, so wall time includes starting the process.
    start_ = Clock::now();
    pid_ = spawn_with_env(args, env, actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  // A child still running when its Child goes away, as when an exception unwinds, is killed with
  // SIGKILL and reaped here.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Blocks until the child exits. Example of status: exit(3) gives 3; death by SIGKILL (9) gives
  // 137.
  ProcessRun wait() {
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    // Zero marks the child as reaped, so the destructor neither kills nor waits again.
    pid_ = 0;
    ProcessRun run;
    run.wall_s = std::chrono::duration<double>(Clock::now() - start_).count();
    run.cpu_s = cpu_seconds(usage);
    // ru_maxrss is in KiB on Linux: 524,288 KiB gives 512 MiB.
    run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  // SIGTERM lets the child shut down by itself; wait then reaps it and returns figures over its
  // whole life. Call it only on a child not yet reaped.
  ProcessRun stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }

 private:
  pid_t pid_ = 0;
  Clock::time_point start_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits up to 20 s for the first line of a file.
std::string first_line(const fs::path& path) {
  // 400 tries 50 ms apart make the 20 s. The whole file is read again each try, and only text
  // ending in a newline counts, so a half-written line is not returned.
  for (int i = 0; i < 400; ++i) {
    const std::string text = read_text(path);
    if (const size_t end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // die throws, so control never falls off the end without a value.
  die(fmt::format("nothing appeared in {}", path.string()));
}

// Memory of a running process from /proc, in MiB: "VmHWM" (peak) or "VmRSS".
double proc_status_mib(pid_t pid, std::string_view key) {
  // Lines look like "VmRSS:    123456 kB": the value is in kB, so 123,456 gives about 120.6 MiB.
  // strtod skips the spaces after the colon; an absent key gives 0.
  const std::string status = read_text(fmt::format("/proc/{}/status", pid));
  const size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + key.size() + 1, nullptr) / 1024.0;
}

ProcessRun run_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const fs::path& out, const fs::path& err) {
  // The temporary Child is waited on in the same expression, so its destructor finds it reaped; a
  // nonzero status dies with the child's standard error text.
  ProcessRun run = Child(args, env, out, err).wait();
  if (run.status != 0) die(fmt::format("{} failed ({}): {}", args[0], run.status, read_text(err)));
  return run;
}

// ---------------------------------------------------------------------------
// The test server and our program

std::vector<std::string> connection_env(const std::string& url) {
  // velun-zuk finds the server and the key pair through these three variables.
  return {"VELUN_ENDPOINT_URL=" + url, fmt::format("VELUN_ACCESS_KEY={}", kAccessKey),
          fmt::format("VELUN_SECRET_KEY={}", kSecretKey)};
}

// A fresh velun-test-server process whose cortex has `agents` agents
// ("agent-0", ...), each provisioned by velun-zuk.
class Warehouse {
 public:
  // Removing the folder first clears what an earlier run with the same process id and name left.
  // Order: server, its URL, the cortex, then each agent registered on the server and provisioned
  // by velun-zuk.
  explicit Warehouse(int agents, std::string_view name = "warehouse") : dir_(scratch(name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Port 0 leaves the port to the server; the URL it prints as its first line of output is read
    // back below.
    server_.emplace(std::vector<std::string>{VELUN_TEST_SERVER, "--root", (dir_ / "root").string(), "--port", "0",
                                             "--access-key", std::string(kAccessKey), "--secret-key",
                                             std::string(kSecretKey)},
                    std::vector<std::string>{}, dir_ / "server.out", dir_ / "server.err");
    url_ = first_line(dir_ / "server.out");
    // One client serves every control request of this constructor.
    const net::HttpClient http = must(net::HttpClient::create(), "HTTP client");
    auto put = [&](const std::string& path, std::string body) {
      net::HttpRequest request{.method = "PUT", .url = url_ + path, .headers = {}, .body = std::move(body)};
      // The client sends no body, and so no length, for an empty one.
      if (request.body.empty()) request.headers.push_back({"Content-Length", "0"});
      const net::HttpResponse response = must(http.send(request), "control request");
      if (response.status / 100 != 2) die(fmt::format("PUT {}: {} {}", path, response.status, response.body));
    };
    // The cortex must exist before agents are added under it.
    put(fmt::format("/_test/cortexes/{}", kCortex), "");
    for (int a = 0; a < agents; ++a) {
      // Each agent's capture descriptor maps the conversation's session id to the span attribute
      // session.id, the same key BM_DecodeOnly passes to the decoder.
      put(fmt::format("/_test/cortexes/{}/agents/agent-{}", kCortex, a),
          R"({"capture_descriptors":{"v":1,"conversation":{"session_id":"session.id"}}})");
      // Provisioning runs as its own process with this warehouse's connection; a failure dies with
      // its error output.
      run_process({VELUN_ZUK, "provision", std::string(kCortex), "--agent", fmt::format("agent-{}", a)}, env(),
                  dir_ / "provision.out", dir_ / "provision.err");
    }
  }
  Warehouse(const Warehouse&) = delete;
  ~Warehouse() {
    // Resetting the optional kills the server through Child's destructor, unless stop already
    // reaped it, before its folder is removed.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& url() const { return url_; }
  const fs::path& dir() const { return dir_; }
  std::vector<std::string> env() const { return connection_env(url_); }
  // Valid because the constructor always engages server_.
  pid_t server_pid() const { return server_->pid(); }
  // Stops the server; its CPU time over its whole life.
  double stop() { return server_->stop().cpu_s; }

 private:
  fs::path dir_;
  std::optional<Child> server_;
  std::string url_;
};

struct IngestRun {
  // The velun-zuk process; server_cpu_s covers the server's whole life, provisioning included.
  ProcessRun ours;
  double server_cpu_s = 0;
  // What the tables' metadata folders hold once the ingest is done.
  double metadata_mib = 0;
  size_t metadata_files = 0;  // of them, table metadata files
};

// Adds up the files of every table's metadata folder under the server's root.
void measure_metadata(const fs::path& root, IngestRun& run) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Only files directly inside a folder named "metadata", at any depth under root, count;
    // metadata_mib covers all of them, metadata_files only names ending ".metadata.json".
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "metadata") continue;
    bytes += entry.file_size();
    if (entry.path().filename().string().ends_with(".metadata.json")) ++run.metadata_files;
  }
  run.metadata_mib = static_cast<double>(bytes) / static_cast<double>(kMiB);
}

// Each call builds a fresh warehouse, so every ingest starts from empty tables, and the warehouse
// folder goes when the function returns.
IngestRun run_ingest(const Input& input, int agents = kAgents) {
  Warehouse warehouse(agents);
  IngestRun run;
  run.ours = run_process({VELUN_ZUK, "ingest", std::string(kCortex), input.dir.string()}, warehouse.env(),
                         warehouse.dir() / "ingest.out", warehouse.dir() / "ingest.err");
  // rfind at position 0 is a prefix test: the output must begin "ingested 1234 rows into bench"
  // and may go on after it.
  const std::string expected = fmt::format("ingested {} rows into {}", input.rows, kCortex);
  if (const std::string out = read_text(warehouse.dir() / "ingest.out"); out.rfind(expected, 0) != 0) {
    die(fmt::format("ingest printed {:?}, expected {:?}", out, expected));
  }
  // The server is stopped before the folders are read, so they are counted once nothing is writing
  // to them.
  run.server_cpu_s = warehouse.stop();
  measure_metadata(warehouse.dir() / "root", run);
  return run;
}

// ---------------------------------------------------------------------------
// DuckDB

// The spans of every file, one row each with its resource's attributes.
std::string duckdb_copy(const fs::path& dir, const fs::path& out) {
  // The inner selects unnest resourceSpans, then each resource's scopeSpans, then each scope's
  // spans, carrying the resource attributes down so every span row holds its resource's.
  // maximum_object_size of 268,435,456 bytes is 256 MiB, so a whole request file parses as one
  // object.
  return fmt::format(
      "COPY (SELECT s.traceId AS trace_id, s.spanId AS span_id, s.parentSpanId AS parent_span_id, s.name AS name, "
      "s.kind AS kind, s.startTimeUnixNano AS start_time_unix_nano, s.endTimeUnixNano AS end_time_unix_nano, "
      "s.attributes AS attributes, s.events AS events, s.links AS links, s.status AS status, "
      "resource_attributes FROM (SELECT r.resource.attributes AS resource_attributes, unnest(ss.spans) AS s "
      "FROM (SELECT r, unnest(r.scopeSpans) AS ss FROM (SELECT unnest(resourceSpans) AS r "
      "FROM read_json('{}/*.json', format = 'auto', maximum_object_size = 268435456)))) ) "
      "TO '{}' (FORMAT parquet, COMPRESSION zstd)",
      dir.string(), out.string());
}

// One thread, or every hardware thread with insertion order released.
enum class DuckDbSetting { SingleThread, AllThreadsTuned };

ProcessRun run_duckdb(const Input& input, DuckDbSetting setting) {
  const fs::path dir = scratch("duckdb");
  fs::create_directories(dir);
  // The node script gets the tools folder and then SQL statements, run in order: the settings, the
  // COPY, and a count over the Parquet file it wrote.
  std::vector<std::string> args = {"node", std::string(VELUN_SOURCE_DIR) + "/parquet/testdata/duckdb_interop.js",
                                   VELUN_TOOLS_DIR};
  if (setting == DuckDbSetting::SingleThread) {
    args.push_back("SET threads = 1");
  } else {
    // hardware_concurrency may report 0 when unknown, so at least one thread is set.
    args.push_back(fmt::format("SET threads = {}", std::max(1u, std::thread::hardware_concurrency())));
    args.push_back("SET preserve_insertion_order = false");
  }
  args.push_back(duckdb_copy(input.dir, dir / "spans.parquet"));
  args.push_back(fmt::format("SELECT count(*)::BIGINT AS n FROM '{}'", (dir / "spans.parquet").string()));
  // An empty env adds nothing to the inherited environment.
  const ProcessRun run = run_process(args, {}, dir / "duckdb.out", dir / "duckdb.err");
  const std::string out = read_text(dir / "duckdb.out");
  // The count is accepted as a JSON string or a number, for example "n":"176400" or "n":176400.
  if (out.find(fmt::format("\"n\":\"{}\"", input.spans)) == std::string::npos &&
      out.find(fmt::format("\"n\":{}", input.spans)) == std::string::npos) {
    die(fmt::format("DuckDB wrote other rows than the {} spans generated: {}", input.spans, out));
  }
  // The scratch folder is removed only after a passing check; die leaves it behind.
  fs::remove_all(dir);
  return run;
}

// ---------------------------------------------------------------------------
// compare

struct Figures {
  // Parallel vectors, one entry per round, so index i of each belongs to the same run.
  std::vector<double> wall, cpu, rss, server_cpu;
  // server defaults to 0 for DuckDB runs, which have no server.
  void add(const ProcessRun& run, double server = 0) {
    wall.push_back(run.wall_s);
    cpu.push_back(run.cpu_s);
    rss.push_back(run.peak_rss_mib);
    server_cpu.push_back(server);
  }
};

// Examples: "--rounds=5" stores rounds as "5"; "--large" stores large as ""; a repeated flag keeps
// its last value; an argument not starting with "--" dies.
std::map<std::string, std::string> parse_flags(int argc, char** argv, int first) {
  std::map<std::string, std::string> flags;
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) die(fmt::format("unexpected argument {}", arg));
    arg.remove_prefix(2);
    const size_t eq = arg.find('=');
    flags[std::string(arg.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
  }
  return flags;
}

// Examples: "64,256" gives {64, 256}; a trailing comma is ignored, so "64," gives {64}; an empty
// piece as in "64,,256" makes stoul throw, which main reports like any other failure.
std::vector<size_t> parse_sizes(const std::string& text) {
  std::vector<size_t> sizes;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    sizes.push_back(std::stoul(text.substr(start, comma - start)));
    start = comma + 1;
  }
  return sizes;
}

int compare(const std::map<std::string, std::string>& flags) {
  const std::vector<size_t> sizes = parse_sizes(flags.contains("sizes") ? flags.at("sizes") : "64,256");
  const int rounds = flags.contains("rounds") ? std::stoi(flags.at("rounds")) : 3;
  struct Row {
    size_t mib;
    // Input can be neither copied nor moved, so it sits behind a pointer to let Row move into the
    // vector.
    std::unique_ptr<Input> input;
    Figures ours, duck1, duck_all;
  };
  std::vector<Row> rows;
  for (size_t mib : sizes) {
    // All inputs are generated with seed 42 before any timing starts, so generation never lands
    // inside a measured run.
    Row row{mib, std::make_unique<Input>(), {}, {}, {}};
    row.input->dir = scratch(fmt::format("input-{}", mib));
    write_traces(*row.input, mib * kMiB, 42);
    rows.push_back(std::move(row));
  }
  // Each round visits every size and runs ours, DuckDB on one thread, then DuckDB on all threads,
  // so slow drift of the machine spreads over all three.
  for (int round = 0; round < rounds; ++round) {
    for (Row& row : rows) {
      // Warmed again right before each size's runs, which read it next.
      warm(row.input->dir);
      const IngestRun ours = run_ingest(*row.input);
      row.ours.add(ours.ours, ours.server_cpu_s);
      row.duck1.add(run_duckdb(*row.input, DuckDbSetting::SingleThread));
      row.duck_all.add(run_duckdb(*row.input, DuckDbSetting::AllThreadsTuned));
      fmt::print(stderr, "round {} {} MiB: ours {:.2f} s, DuckDB 1 thread {:.2f} s, all threads {:.2f} s\n", round + 1,
                 row.mib, row.ours.wall.back(), row.duck1.wall.back(), row.duck_all.wall.back());
    }
  }
  fmt::print("ingest of generated agent traces: medians of {} rounds, whole processes\n", rounds);
  fmt::print("{:>6} {:>6} {:>9} | {:>8} {:>8} {:>9} {:>10} | {:>8} {:>9} | {:>8} {:>9} | {:>11} {:>11}\n", "MiB",
             "files", "rows", "ours s", "cpu s", "rss MiB", "server cpu", "duck1 s", "rss MiB", "duckN s", "rss MiB",
             "duck1/ours", "duckN/ours");
  for (const Row& row : rows) {
    // The ratio columns divide DuckDB's median wall by ours: 6 s against 2 s prints 3.00x, meaning
    // ours took a third of the time.
    const double ours = median(row.ours.wall);
    fmt::print("{:>6} {:>6} {:>9} | {:>8.2f} {:>8.2f} {:>9.0f} {:>10.2f} | {:>8.2f} {:>9.0f} | {:>8.2f} {:>9.0f} | "
               "{:>10.2f}x {:>10.2f}x\n",
               row.mib, row.input->files, row.input->rows, ours, median(row.ours.cpu), median(row.ours.rss),
               median(row.ours.server_cpu), median(row.duck1.wall), median(row.duck1.rss), median(row.duck_all.wall),
               median(row.duck_all.rss), median(row.duck1.wall) / ours, median(row.duck_all.wall) / ours);
  }
  // Growth needs two sizes and takes the first and last as given on the command line, not sorted;
  // input_growth uses bytes written, not the MiB asked for, since the last file overshoots.
  if (rows.size() >= 2) {
    const Row& small = rows.front();
    const Row& large = rows.back();
    const double input_growth = static_cast<double>(large.input->bytes) / static_cast<double>(small.input->bytes);
    fmt::print("growth {} MiB -> {} MiB (input x{:.2f}): ours x{:.2f} wall, x{:.2f} cpu; DuckDB 1 thread x{:.2f}\n",
               small.mib, large.mib, input_growth, median(large.ours.wall) / median(small.ours.wall),
               median(large.ours.cpu) / median(small.ours.cpu), median(large.duck1.wall) / median(small.duck1.wall));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// snapshots

// One request of `spans` spans for agent-0, unique through `n`.
std::string small_request(int n, int spans) {
  // Built by hand; the velun.agent.id attribute routes every span of the request to agent-0.
  std::string out = R"({"resourceSpans":[{"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":"agent-0"}}]},"scopeSpans":[{"spans":[)";
  for (int i = 0; i < spans; ++i) {
    if (i > 0) out += ',';
    // 1705276800 s in nanoseconds plus n ms, so each request starts 1 ms after the one before; all
    // its spans share that start and end 1,000 ns later.
    const int64_t start = int64_t{1705276800} * 1000000000 + int64_t{n} * 1000000;
    // traceId is n + 1 in 32 hex digits, spanId i + 1 in 16, session s-(n % 8). Example n = 9, i =
    // 0: trace id ending in a, span id ending in 1, session s-1. Doubled braces are literal braces
    // for fmt.
    out += fmt::format(R"({{"traceId":"{:032x}","spanId":"{:016x}","name":"chat","startTimeUnixNano":"{}",)"
                       R"("endTimeUnixNano":"{}","attributes":[{{"key":"session.id","value":{{"stringValue":"s-{}"}}}}]}})",
                       n + 1, i + 1, start, start + 1000, n % 8);
  }
  return out + "]}]}]}";
}

// The difference of two calls around an append is the CPU this process spent on it.
double self_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

int snapshots(const std::map<std::string, std::string>& flags) {
  const int commits = flags.contains("commits") ? std::stoi(flags.at("commits")) : 3000;
  const int every = flags.contains("every") ? std::stoi(flags.at("every")) : 250;
  constexpr int kWindow = 50;
  // The server runs as its own process while the appends run in this one, so the two CPU figures
  // come apart.
  Warehouse warehouse(1, "snapshots");
  auto catalog = must(velun::build_catalog(warehouse.url(), "us-east-1",
                                           {std::string(kAccessKey), std::string(kSecretKey), std::nullopt},
                                           std::string(kCortex)),
                      "catalog");
  // The catalog and cache are reused across every append, as one long-running writer would keep
  // them, while each append adds to the same table.
  velun::TableCache cache;
  fmt::print("append of one small file (10 spans) into otel_spans against the table's snapshot count\n");
  fmt::print("(wall: median of {} appends; cpu: their mean; x: against the first row)\n", kWindow);
  fmt::print("{:>9} | {:>10} {:>10} {:>13} | {:>9} {:>9}\n", "snapshots", "wall ms", "our cpu ms", "server cpu ms",
             "wall x", "cpu x");
  std::vector<double> walls, cpus, server_cpus;
  std::optional<double> first_wall, first_cpu;
  auto server_cpu = [&] {
    // utime + stime of the server, in clock ticks, from /proc/<pid>/stat.
    const std::string stat = read_text(fmt::format("/proc/{}/stat", warehouse.server_pid()));
    // The command name in parentheses may itself hold spaces or ')', so fields are split after the
    // last ')'.
    const size_t paren = stat.rfind(')');
    std::vector<std::string> fields;
    // After ") " fields[0] is the state, field 3 of the line, so fields[k] is field k + 3:
    // fields[11] is utime (14) and fields[12] stime (15).
    size_t at = paren + 2;
    while (at < stat.size() && fields.size() < 15) {
      const size_t space = std::min(stat.find(' ', at), stat.size());
      fields.push_back(stat.substr(at, space - at));
      at = space + 1;
    }
    // Ticks over ticks per second: at 100 per second, 250 ticks are 2.5 s.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  for (int n = 0; n < commits; ++n) {
    const std::string body = small_request(n, 10);
    const std::string_view payloads[] = {body};
    const double cpu0 = self_cpu_s();
    const double server0 = server_cpu();
    const auto start = Clock::now();
    // The timed call is the append alone; the CPU readings sit outside the clock.
    const uint64_t rows = must(velun::ingest_payloads_with_state(*catalog, cache, kCortex, payloads), "ingest");
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (rows != 10) die("a small file stored other than its 10 rows");
    walls.push_back(wall);
    cpus.push_back((self_cpu_s() - cpu0) * 1000);
    server_cpus.push_back((server_cpu() - server0) * 1000);
    const int count = n + 1;
    // Prints only with a full window, so count is a multiple of 50, and only at 50, a multiple of
    // every, or the last commit. Defaults print at 50, 250, 500, ... 3000; every = 120 prints at
    // 50, 600, 1200; commits = 3020 prints nothing at 3020, as the window then holds 20.
    if (walls.size() == kWindow && (count == kWindow || count % every == 0 || count == commits)) {
      // CPU as the mean of the window: the server's is counted in clock ticks.
      auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
      const double w = median(walls), c = mean(cpus);
      // The comma operator keeps both assignments under the if; the first printed row becomes the
      // base of both x columns.
      if (!first_wall) first_wall = w, first_cpu = c;
      fmt::print("{:>9} | {:>10.2f} {:>10.2f} {:>13.2f} | {:>8.2f}x {:>8.2f}x\n", count, w, c, mean(server_cpus),
                 w / *first_wall, c / *first_cpu);
      std::fflush(stdout);
    }
    // The window is emptied whether or not it was printed, so each printed row covers exactly the
    // 50 appends before it.
    if (walls.size() == kWindow) walls.clear(), cpus.clear(), server_cpus.clear();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// appends

int appends(const std::map<std::string, std::string>& flags) {
  // Each count is a separate run on a fresh folder and server; counts are not cumulative.
  const std::vector<size_t> counts = parse_sizes(flags.contains("files") ? flags.at("files") : "250,2000");
  fmt::print("ingest of one-span files of one agent, one append per file to otel_spans, on a fresh server\n");
  fmt::print("(x: against the first row; metadata: the tables' metadata folders, and their metadata files)\n");
  fmt::print("{:>7} | {:>8} {:>9} | {:>7} | {:>12} {:>6}\n", "appends", "wall s", "rss MiB", "rss x", "metadata MiB",
             "files");
  std::optional<double> first_rss;
  for (const size_t count : counts) {
    Input input;
    input.dir = scratch(fmt::format("appends-{}", count));
    fs::create_directories(input.dir);
    for (size_t n = 0; n < count; ++n) {
      // Six-digit names and one span each; n gives every file its own trace id and start time.
      std::ofstream(input.dir / fmt::format("{:06}.json", n), std::ios::binary) << small_request(static_cast<int>(n), 1);
    }
    input.files = count;
    // One span per file, so the ingest must report `count` rows.
    input.rows = static_cast<int64_t>(count);
    warm(input.dir);
    // One agent, since every file names agent-0.
    const IngestRun ingest = run_ingest(input, 1);
    const ProcessRun& run = ingest.ours;
    // The x column is against the first count given, whether or not it is the smallest.
    if (!first_rss) first_rss = run.peak_rss_mib;
    fmt::print("{:>7} | {:>8.2f} {:>9.0f} | {:>6.2f}x | {:>12.1f} {:>6}\n", count, run.wall_s, run.peak_rss_mib,
               run.peak_rss_mib / *first_rss, ingest.metadata_mib, ingest.metadata_files);
    std::fflush(stdout);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// large-file

// One request file of about `bytes`, written in pieces of generated blocks,
// so that it is never whole in this process's memory.
void write_large_traces(Input& input, size_t bytes) {
  fs::create_directories(input.dir);
  // One generator of the one-block shape, seed 7, feeds every piece, so its counts cover the whole
  // file.
  velun::testing::TelemetryGenerator generator(traces_shape(1), 7);
  std::ofstream out(input.dir / "large.json", std::ios::binary);
  constexpr std::string_view kHead = R"({"resourceSpans":[)";
  out << kHead;
  size_t written = kHead.size();
  bool first = true;
  // Pieces are asked for at most 64 MiB or the bytes still missing, so only one piece is in memory
  // at a time. Example for 100 MiB: the first asks 64 MiB; if it brings about 64 MiB, the next
  // asks about 36 MiB.
  while (written < bytes) {
    const std::string piece = generator.request(std::min<size_t>(64 * kMiB, bytes - written));
    // {"resourceSpans":[ ... ]}: the blocks between the brackets.
    const std::string_view blocks = std::string_view(piece).substr(kHead.size(), piece.size() - kHead.size() - 2);
    if (!first) out << ',';
    out << blocks;
    // The comma before every piece but the first is counted too.
    written += blocks.size() + (first ? 0 : 1);
    first = false;
  }
  out << "]}";
  // The closing "]}" adds the last two bytes.
  input.bytes = written + 2;
  input.files = 1;
  input.rows = generator.counts().total();
  input.spans = generator.counts().spans;
}

int large_file(const std::map<std::string, std::string>& flags) {
  if (!flags.contains("mib")) die("large-file needs --mib=N");
  const size_t mib = std::stoul(flags.at("mib"));
  Input input;
  input.dir = scratch("large");
  write_large_traces(input, mib * kMiB);
  warm(input.dir);
  // The file's spans all name agents of the five-agent shape, so the default warehouse of five
  // agents holds them.
  const IngestRun run = run_ingest(input);
  // Uses bytes written, which can pass the asked size by part of one piece.
  const double file_mib = static_cast<double>(input.bytes) / static_cast<double>(kMiB);
  // Example: 3.2 s over 160 MiB is 20 ms per MiB; a peak of 480 MiB is 3.00x the file.
  fmt::print("one file of {:.0f} MiB ({} rows): {:.2f} s ({:.1f} ms per MiB), cpu {:.2f} s, peak RSS {:.0f} MiB = "
             "{:.2f}x the file\n",
             file_mib, input.rows, run.ours.wall_s, run.ours.wall_s * 1000 / file_mib, run.ours.cpu_s,
             run.ours.peak_rss_mib, run.ours.peak_rss_mib / file_mib);
  return 0;
}

// ---------------------------------------------------------------------------
// quarantine

int quarantine(const std::map<std::string, std::string>& flags) {
  const size_t mib = flags.contains("mib") ? std::stoul(flags.at("mib")) : 32;
  Warehouse warehouse(1, "quarantine");
  // serve writes the address of its OTLP endpoint to this file.
  const fs::path endpoint_file = warehouse.dir() / "run" / "otlp-endpoint";
  std::vector<std::string> env = warehouse.env();
  // A short flush interval lets the quarantine reach the table soon after the post.
  env.push_back("VELUN_OTLP_FLUSH_INTERVAL_MS=100");
  // Room for the body; everything else as a user leaves it.
  env.push_back(fmt::format("VELUN_OTLP_MAX_BUFFER_BYTES={}", 2 * mib * kMiB));
  // A Child rather than run_process, so serve keeps running while the body is sent and the table
  // polled.
  Child serve({VELUN_ZUK, "serve", std::string(kCortex), "--agent", "agent-0", "--endpoint-file",
               endpoint_file.string()},
              env, warehouse.dir() / "serve.out", warehouse.dir() / "serve.err");
  // serve counts as started once it prints a line; the endpoint file is then read, each wait up to
  // 20 s.
  first_line(warehouse.dir() / "serve.out");
  const std::string endpoint = first_line(endpoint_file);
  // Resident memory before the body, for comparison with the peak and the level after storage.
  const double before_mib = proc_status_mib(serve.pid(), "VmRSS");

  // Not JSON: an object that never closes, around prose.
  std::string body = R"({"resourceSpans":[{"resource":)";
  while (body.size() < mib * kMiB) body += "the customer asked about order status and refund policy ";
  body.resize(mib * kMiB);
  const net::HttpClient http = must(net::HttpClient::create(), "HTTP client");
  // The clock starts before the post, so the time to storage includes sending the body.
  const auto start = Clock::now();
  const net::HttpResponse response = must(
      http.send({.method = "POST", .url = endpoint + "/v1/traces", .headers = {{"Content-Type", "application/json"}},
                 .body = std::move(body)}),
      "post body");
  // The run requires serve to answer 200 for the undecodable body; storage is then confirmed in
  // the table, not from the answer.
  if (response.status != 200) die(fmt::format("serve answered {}", response.status));

  auto catalog = must(velun::build_catalog(warehouse.url(), "us-east-1",
                                           {std::string(kAccessKey), std::string(kSecretKey), std::nullopt},
                                           std::string(kCortex)),
                      "catalog");
  const auto id = must(iceberg::TableIdentifier::make({"agent-0"}, "otel_quarantine"), "identifier");
  // Reloads the quarantine table every 50 ms until it has a current snapshot, giving up two
  // minutes after the post began.
  for (;;) {
    const iceberg::Table table = must(catalog->load_table(id), "load quarantine table");
    if (table.meta().current_snapshot() != nullptr) break;
    if (Clock::now() - start > std::chrono::minutes(2)) die("the body was not quarantined within 2 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double stored_s = std::chrono::duration<double>(Clock::now() - start).count();
  // VmHWM right after storage is serve's peak so far, covering receipt and quarantine of the body.
  const double peak_mib = proc_status_mib(serve.pid(), "VmHWM");
  // A second later VmRSS shows what serve still holds once the quarantine is stored.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after_mib = proc_status_mib(serve.pid(), "VmRSS");
  serve.stop();
  const double body_mib = static_cast<double>(mib);
  fmt::print("serve quarantining one undecodable body of {} MiB: stored after {:.2f} s; RSS before {:.0f} MiB, peak "
             "{:.0f} MiB = {:.2f}x the body, 1 s after storing {:.0f} MiB = {:.2f}x the body\n",
             mib, stored_s, before_mib, peak_mib, peak_mib / body_mib, after_mib, after_mib / body_mib);
  return 0;
}

// ---------------------------------------------------------------------------
// query and query-history: `velun-zuk query` as whole processes, the program
// under test beside a baseline build of it (--baseline=PATH, optional) on the
// same table, and DuckDB reading the table's data files.

// A process run with its standard output read through a pipe. Its peak
// resident memory comes from GNU time, which forks it: a child spawned from
// this process would report this process's own peak (taken over at exec) if
// that was larger.
struct QueryRun {
  // Of the GNU time process, except peak_rss_mib, which comes from the file GNU time writes.
  ProcessRun process;
  // Seconds from the spawn to the first read that returned data.
  double first_byte_s = 0;  // 0 when nothing was printed
  size_t bytes = 0;
  // Hex SHA-256 of everything printed, so builds compare their output without keeping it.
  std::string sha256;
  // The command's standard error text after it exited.
  std::string err;
};

QueryRun run_query(const std::vector<std::string>& command, const std::vector<std::string>& env,
                   const fs::path& err) {
  // The RSS file sits next to the error file, so each kind of run overwrites its own.
  const fs::path rss_file = err.string() + ".rss";
  // GNU time writes only %M, the maximum resident set in KiB, to that file, and runs the command
  // after its own arguments.
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rss_file.string()};
  args.insert(args.end(), command.begin(), command.end());
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child's standard output becomes the write end, and its read end is closed in the child so
  // this process is the only reader.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  const pid_t pid = spawn_with_env(args, env, actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  QueryRun run;
  base::Sha256 hash;
  std::vector<char> buf(size_t{1} << 20);
  // Reads until end of file (0) or an error (−1); the first read that returns data stamps the time
  // to first byte.
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) {
    if (run.bytes == 0) run.first_byte_s = std::chrono::duration<double>(Clock::now() - start).count();
    run.bytes += static_cast<size_t>(n);
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.process.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.process.cpu_s = cpu_seconds(usage);
  // KiB to MiB, as for ru_maxrss.
  run.process.peak_rss_mib = std::strtod(read_text(rss_file).c_str(), nullptr) / 1024.0;
  run.process.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.sha256 = base::digest_hex(hash.finish());
  run.err = read_text(err);
  return run;
}

// The velun-zuk builds measured: this one, and the baseline when given.
std::vector<std::pair<std::string, std::string>> query_programs(const std::map<std::string, std::string>& flags) {
  std::vector<std::pair<std::string, std::string>> programs;
  if (flags.contains("baseline")) programs.emplace_back("before", flags.at("baseline"));
  programs.emplace_back(flags.contains("baseline") ? "after" : "ours", VELUN_ZUK);
  return programs;
}

// The same catalog arguments as the other modes, against this warehouse's server.
std::unique_ptr<iceberg::Catalog> bench_catalog(const Warehouse& warehouse) {
  return must(velun::build_catalog(warehouse.url(), "us-east-1",
                                   {std::string(kAccessKey), std::string(kSecretKey), std::nullopt},
                                   std::string(kCortex)),
              "catalog");
}

// The local paths of the live data files of agent-0.otel_spans.
std::vector<std::string> span_data_files(const Warehouse& warehouse) {
  auto catalog = bench_catalog(warehouse);
  const iceberg::Table table = must(velun::load_otel_table(*catalog, "agent-0", velun::OTEL_SPANS), "load table");
  // Plans the files of the table's current snapshot.
  const auto tasks = must(iceberg::TableScanBuilder(table).build(), "scan").plan_files();
  std::vector<std::string> paths;
  for (const auto& task : must(tasks, "plan files")) {
    // Each data file's object location is joined under the server root as bucket and then key, the
    // layout this relies on for the test server's files.
    const auto location = must(iceberg::parse_object_location(task.file.file_path), "data file location");
    paths.push_back((warehouse.dir() / "root" / location.bucket / location.key).string());
  }
  return paths;
}

// DuckDB, one thread, writing the same files' rows as JSON lines to /dev/null.
ProcessRun duckdb_json_lines(const std::vector<std::string>& files, const fs::path& dir) {
  std::string list;
  // Builds a quoted, comma-separated list: 'a', 'b'.
  for (const auto& f : files) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", f);
  // Through run_query so DuckDB's peak comes from GNU time, as for velun-zuk; the JSON goes to
  // /dev/null, so the pipe carries only what the script prints.
  const QueryRun run =
      run_query({"node", std::string(VELUN_SOURCE_DIR) + "/parquet/testdata/duckdb_interop.js", VELUN_TOOLS_DIR,
                 "SET threads = 1",
                 fmt::format("COPY (SELECT * FROM read_parquet([{}])) TO '/dev/null' (FORMAT json)", list)},
                {}, dir / "duckdb.err");
  if (run.process.status != 0) die(fmt::format("DuckDB failed ({}): {}", run.process.status, run.err));
  return run.process;
}

int query(const std::map<std::string, std::string>& flags) {
  const std::vector<size_t> sizes = parse_sizes(flags.contains("spans") ? flags.at("spans") : "250000,1000000");
  const int rounds = flags.contains("rounds") ? std::stoi(flags.at("rounds")) : 3;
  const auto programs = query_programs(flags);
  // DuckDB rows appear only when the node package is installed in the tools folder.
  const bool duckdb = std::filesystem::exists(std::string(VELUN_TOOLS_DIR) + "/node_modules/@duckdb/node-api");
  fmt::print("velun-zuk query of agent-0.otel_spans (spans of about 0.7 KB, appended 10,000 a time), whole "
             "processes, medians of {} rounds\n",
             rounds);
  fmt::print("all: every row to a pipe (--limit 100000000); first: time to the first byte over the run; miss: "
             "--where matching nothing, same limit; hit: --where one of 8 sessions\n");
  fmt::print("{:>8} {:>6} | {:>8} {:>8} {:>8} {:>8} {:>7} | {:>8} {:>8} | {:>8} {:>8} | {}\n", "spans", "build",
             "all s", "cpu s", "rss MiB", "first s", "first/", "miss s", "rss MiB", "hit s", "rss MiB", "output");
  std::map<std::string, std::vector<double>> rss_of_all;
  for (const size_t spans : sizes) {
    // A fresh one-agent warehouse per size, built before any query runs.
    Warehouse warehouse(1, fmt::format("query-{}", spans));
    {
      // The table, in appends of 10,000 spans: 20 per resource block, one block per 10 minutes.
      auto catalog = bench_catalog(warehouse);
      velun::TableCache cache;
      // Seed 11, one agent, eight sessions, short prompts and completions, so spans stay small.
      velun::testing::TelemetryGenerator generator({.agents = 1,
                                                    .sessions_per_agent = 8,
                                                    .spans_per_block = 20,
                                                    .prompt_bytes = 160,
                                                    .completion_bytes = 80,
                                                    .logs = false,
                                                    .metrics = false},
                                                   11);
      // Appends continue until the generator has produced at least `spans`; with 10,000 per
      // append, 250,000 takes 25 appends, and 25,001 would take 3 and give 30,000.
      while (static_cast<size_t>(generator.counts().spans) < spans) {
        // The first one-block request is the frame the others are added into.
        std::string body = generator.request(1);
        // 500 blocks of 20 spans.
        for (int b = 1; b < 500; ++b) {
          std::string more = generator.request(1);
          // substr(18, size − 20) drops the 18-character head {"resourceSpans":[ and the
          // 2-character tail ]}; the block goes in after a comma, before the frame's own closing
          // ]}.
          body.insert(body.size() - 2, "," + more.substr(18, more.size() - 20));
        }
        const std::string_view payloads[] = {body};
        // One append per 10,000 spans; the catalog and cache leave scope before the queries run.
        must(velun::ingest_payloads_with_state(*catalog, cache, kCortex, payloads), "append spans");
      }
    }
    const std::vector<std::string> files = span_data_files(warehouse);
    // A limit above any table built here, so "all" returns every row.
    const std::vector<std::string> base = {"query", std::string(kCortex), "--agent", "agent-0", "--limit", "100000000"};
    auto with = [&](const std::string& program, std::vector<std::string> extra) {
      std::vector<std::string> args = {program};
      args.insert(args.end(), base.begin(), base.end());
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    // Set from the first build's output and compared against each later build's.
    std::string reference_sha;
    for (const auto& [name, program] : programs) {
      std::vector<double> all_s, all_cpu, all_rss, first, miss_s, miss_rss, hit_s, hit_rss;
      std::string sha, miss_err;
      for (int round = 0; round < rounds; ++round) {
        const QueryRun all = run_query(with(program, {}), warehouse.env(), warehouse.dir() / "query.err");
        if (all.process.status != 0) die(fmt::format("{} query failed ({}): {}", name, all.process.status, all.err));
        all_s.push_back(all.process.wall_s);
        all_cpu.push_back(all.process.cpu_s);
        all_rss.push_back(all.process.peak_rss_mib);
        // First byte as a share of that run's wall time.
        first.push_back(all.first_byte_s / all.process.wall_s);
        sha = all.sha256;
        const QueryRun miss =
            run_query(with(program, {"--where", "session_id = nope"}), warehouse.env(), warehouse.dir() / "miss.err");
        // The miss must succeed and print nothing at all.
        if (miss.process.status != 0 || miss.bytes != 0) die(fmt::format("{} miss failed: {}", name, miss.err));
        miss_s.push_back(miss.process.wall_s);
        miss_rss.push_back(miss.process.peak_rss_mib);
        miss_err = miss.err;
        const QueryRun hit = run_query(with(program, {"--where", "session_id = agent-0-session-3"}), warehouse.env(),
                                       warehouse.dir() / "hit.err");
        // The hit must succeed and print something.
        if (hit.process.status != 0 || hit.bytes == 0) die(fmt::format("{} hit failed: {}", name, hit.err));
        hit_s.push_back(hit.process.wall_s);
        hit_rss.push_back(hit.process.peak_rss_mib);
      }
      // Only the last round's miss error text is checked.
      if (!miss_err.starts_with("note: no rows matched.")) die(fmt::format("{} miss noted {:?}", name, miss_err));
      if (reference_sha.empty()) reference_sha = sha;
      rss_of_all[name].push_back(median(all_rss));
      // The "first s" column is the median share times the median wall: 0.05 × 4 s prints 0.20 s.
      fmt::print("{:>8} {:>6} | {:>8.2f} {:>8.2f} {:>8.0f} {:>8.2f} {:>6.0f}% | {:>8.2f} {:>8.0f} | {:>8.2f} {:>8.0f} | {}\n",
                 spans, name, median(all_s), median(all_cpu), median(all_rss), median(first) * median(all_s), median(first) * 100,
                 median(miss_s), median(miss_rss), median(hit_s), median(hit_rss),
                 sha == reference_sha ? sha.substr(0, 12) : sha.substr(0, 12) + " DIFFERS");
      std::fflush(stdout);
    }
    if (duckdb) {
      std::vector<double> wall, cpu, rss;
      for (int round = 0; round < rounds; ++round) {
        const ProcessRun run = duckdb_json_lines(files, warehouse.dir());
        wall.push_back(run.wall_s);
        cpu.push_back(run.cpu_s);
        rss.push_back(run.peak_rss_mib);
      }
      fmt::print("{:>8} {:>6} | {:>8.2f} {:>8.2f} {:>8.0f} | the same {} data files, 1 thread, JSON to /dev/null\n",
                 spans, "duckdb", median(wall), median(cpu), median(rss), files.size());
      std::fflush(stdout);
    }
  }
  // Per build, the median peak at the last size over that at the first, in the order given.
  for (const auto& [name, rss] : rss_of_all) {
    if (rss.size() >= 2) {
      fmt::print("{}: peak RSS of all rows at {} spans over that at {}: {:.2f}x\n", name, sizes.back(), sizes.front(),
                 rss.back() / rss.front());
    }
  }
  return 0;
}

int query_history(const std::map<std::string, std::string>& flags) {
  const std::vector<size_t> checkpoints =
      parse_sizes(flags.contains("commits") ? flags.at("commits") : "20,250,1000,2000");
  // Five rounds by default, where query uses three.
  const int rounds = flags.contains("rounds") ? std::stoi(flags.at("rounds")) : 5;
  const auto programs = query_programs(flags);
  Warehouse warehouse(1, "query-history");
  auto catalog = bench_catalog(warehouse);
  velun::TableCache cache;
  fmt::print("velun-zuk query --limit 1 of agent-0.otel_spans against its commits (one manifest each, 10 spans), "
             "median wall of {} runs\n",
             rounds);
  fmt::print("{:>7} | {:>6} {:>9} {:>7} {:>9}\n", "commits", "build", "wall ms", "x first", "rss MiB");
  std::map<std::string, double> first_wall;
  // commits carry across checkpoints, since the table only grows: 20 then 250 adds 230 more; a
  // checkpoint lower than the count so far adds nothing and measures the same table again.
  size_t committed = 0;
  for (const size_t target : checkpoints) {
    for (; committed < target; ++committed) {
      // Continuing n keeps trace ids and start times distinct from every earlier commit.
      const std::string body = small_request(static_cast<int>(committed), 10);
      const std::string_view payloads[] = {body};
      must(velun::ingest_payloads_with_state(*catalog, cache, kCortex, payloads), "append");
    }
    for (const auto& [name, program] : programs) {
      std::vector<double> walls, rss;
      for (int round = 0; round < rounds; ++round) {
        // --limit 1 must still print something, or the run dies.
        const QueryRun run = run_query({program, "query", std::string(kCortex), "--agent", "agent-0", "--limit", "1"},
                                       warehouse.env(), warehouse.dir() / "query.err");
        if (run.process.status != 0 || run.bytes == 0) die(fmt::format("{} query failed: {}", name, run.err));
        walls.push_back(run.process.wall_s * 1000);
        rss.push_back(run.process.peak_rss_mib);
      }
      const double wall = median(walls);
      // Each build's x column is against its own wall at the first checkpoint.
      if (!first_wall.contains(name)) first_wall[name] = wall;
      fmt::print("{:>7} | {:>6} {:>9.1f} {:>6.2f}x {:>9.0f}\n", target, name, wall, wall / first_wall[name],
                 median(rss));
      std::fflush(stdout);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// generate

int generate(const std::map<std::string, std::string>& flags) {
  if (!flags.contains("mib") || !flags.contains("dir")) die("generate needs --mib=N and --dir=D");
  Input input;
  // Written straight into the folder given, not a scratch path.
  input.dir = flags.at("dir");
  const size_t bytes = std::stoul(flags.at("mib")) * kMiB;
  if (flags.contains("large")) {
    write_large_traces(input, bytes);
  } else {
    write_traces(input, bytes, 42);
  }
  fmt::print("{} files, {} bytes, {} rows, {} spans in {}\n", input.files, input.bytes, input.rows, input.spans,
             input.dir.string());
  // With the path cleared, the destructor skips remove_all.
  input.dir.clear();  // kept
  return 0;
}

// ---------------------------------------------------------------------------
// inprocess: the command in this process beside the decode alone of the
// same files, so that the share of each stage shows. The test server runs in
// this process too; peak memory is the process's, so run one size per
// process for a figure of that size alone:
//   ingest_bench inprocess --benchmark_filter='IngestCommand/64$'

const Input& input_of(size_t total_mib) {
  // Static, so each size is generated once per process, shared by both benchmarks, and removed
  // when the map is destroyed at exit. Seed 42 matches compare.
  static std::map<size_t, std::unique_ptr<Input>> inputs;
  auto& slot = inputs[total_mib];
  if (slot) return *slot;
  slot = std::make_unique<Input>();
  slot->dir = scratch(fmt::format("inprocess-{}", total_mib));
  write_traces(*slot, total_mib * kMiB, 42);
  return *slot;
}

// A fresh in-process test server whose cortex holds the agents' tables.
struct InProcessWarehouse {
  fs::path root;
  std::unique_ptr<testserver::Server> server;

  // The same scratch path each time; removed first, then the server, cortex, and every agent's
  // tables.
  InProcessWarehouse() {
    root = scratch("inprocess-root");
    fs::remove_all(root);
    testserver::Options options{
        .root = root, .access_key = std::string(kAccessKey), .secret_key = std::string(kSecretKey)};
    server = must(testserver::Server::start(options), "start test server");
    must(server->control().register_cortex(std::string(kCortex)), "register cortex");
    auto catalog = must(velun::build_catalog(server->base_url(), "us-east-1", credentials(), kCortex), "catalog");
    // Namespaces and every table of OTEL_TABLES are created directly through the catalog for each
    // of the five agents, instead of through velun-zuk provision.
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
  // The server stops before its root is removed.
  ~InProcessWarehouse() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The key pair of the server, with the third field empty.
  static client::MemoryCredentials credentials() {
    return {std::string(kAccessKey), std::string(kSecretKey), std::nullopt};
  }
};

void report(benchmark::State& state, const Input& input) {
  // Bytes per iteration give Google Benchmark a bytes-per-second figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.bytes));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(input.rows),
                                                benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(input.files);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The peak of the whole process so far, including input generation and earlier benchmarks, which
  // is why one size per process gives a figure of that size alone.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_IngestCommand(benchmark::State& state) {
  const Input& input = input_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Starting and tearing down the warehouse stay out of the timing, so the figure is the command
    // alone.
    state.PauseTiming();
    auto warehouse = std::make_unique<InProcessWarehouse>();
    state.ResumeTiming();
    const base::Result<uint64_t> rows = velun::ingest_command(warehouse->server->base_url(), "us-east-1",
                                                              InProcessWarehouse::credentials(), kCortex, input.dir);
    if (!rows) die(rows.error().full());
    // The command must store exactly the rows generated.
    if (static_cast<int64_t>(*rows) != input.rows) die("rows stored differ from rows generated");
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
  // The file list is gathered once, outside the timed loop.
  for (const auto& entry : fs::directory_iterator(input.dir)) files.push_back(entry.path());
  for (auto _ : state) {
    for (const fs::path& file : files) {
      sink::OtlpPayload payload;
      payload.body = must(velun::read_input_file(file), "read input");
      // "session.id" is the attribute the Warehouse agents capture as the conversation's session
      // id.
      auto routed = velun::decode_routed(payload, kCortex, 1700000000000000000, "session.id", std::nullopt);
      if (!routed) die(routed.error().error.full());
      // Keeps the decoded result from being optimized away.
      benchmark::DoNotOptimize(*routed);
    }
  }
  report(state, input);
}

// One pass per size of 16, 64 and 256 MiB, reported in seconds.
BENCHMARK(BM_DecodeOnly)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_IngestCommand)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Mode is the first argument unless it is absent or begins with "--", in which case compare
  // runs.
  const std::string mode = argc > 1 && std::string_view(argv[1]).substr(0, 2) != "--" ? argv[1] : "compare";
  // Examples: "ingest_bench --sizes=64" reads flags from argv[1]; "ingest_bench compare
  // --rounds=1" and "ingest_bench snapshots --every=100" read them from argv[2].
  const int first_flag = mode == "compare" && (argc < 2 || std::string_view(argv[1]) != "compare") ? 1 : 2;
  try {
    if (mode == "inprocess") {
      // Passing argv + 1 makes "inprocess" stand as the program name, so Google Benchmark parses
      // the flags after it.
      int bench_argc = argc - 1;
      benchmark::Initialize(&bench_argc, argv + 1);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      return 0;
    }
    const auto flags = parse_flags(argc, argv, first_flag);
    if (mode == "compare") return compare(flags);
    if (mode == "snapshots") return snapshots(flags);
    if (mode == "appends") return appends(flags);
    if (mode == "large-file") return large_file(flags);
    if (mode == "quarantine") return quarantine(flags);
    if (mode == "generate") return generate(flags);
    if (mode == "query") return query(flags);
    if (mode == "query-history") return query_history(flags);
    // Inside the try, so an unknown mode is reported and returns 1 like any other failure.
    die(fmt::format("unknown mode {}", mode));
  } catch (const std::exception& e) {
    fmt::print(stderr, "ingest_bench: {}\n", e.what());
    return 1;
  }
}
