// Reads of large objects from the local test server, as a query makes them:
// a ranged GET of the first 1 KiB, one of the last 1 KiB (a Parquet footer)
// and a HEAD, through a socket to a server in this process. For each, the
// median time of the rounds and the bytes this process read per request
// (/proc/self/io "rchar": the server's file and socket reads, the client's
// socket reads), against the same request on an object of 1 MiB. The
// "unstored" object is written as a file into the root, as objects stored
// before the server kept ETags are found; its first GET is shown on its own.
//
//   store_bench [--mib=100] [--rounds=20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testserver/server.h"
#include "testserver/signed_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

uint64_t bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  die("no rchar in /proc/self/io");
}

std::string random_bytes(size_t size) {
  std::mt19937_64 generator(7);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

struct Measured {
  double ms = 0;
  double mib_read = 0;
};

struct Bench {
  testserver::SignedClient client;

  testserver::TestResponse send(const testserver::TestRequest& request, int expected) const {
    auto response = client.send(request);
    if (!response) die(fmt::format("{:#}", response.error()));
    if (response->status != expected) {
      die(fmt::format("{} {}: {} {}", request.method, request.path, response->status, response->body));
    }
    return std::move(*response);
  }

  Measured measure(const testserver::TestRequest& request, int expected, int rounds) const {
    std::vector<double> ms;
    const uint64_t before = bytes_read_by_process();
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      send(request, expected);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const uint64_t read = bytes_read_by_process() - before;
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], static_cast<double>(read) / static_cast<double>(rounds) / kMiB};
  }
};

testserver::TestRequest get(std::string key, std::optional<std::string> range, std::string method = "GET") {
  testserver::TestRequest request;
  request.method = std::move(method);
  request.path = "/bench/" + key;
  if (range) request.headers = {{"Range", *range}};
  return request;
}

std::map<std::string, std::string> parse_flags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) die(fmt::format("unknown argument {}", arg));
    flags.emplace(std::string(arg.substr(2, eq - 2)), std::string(arg.substr(eq + 1)));
  }
  return flags;
}

int run(int argc, char** argv) {
  const auto flags = parse_flags(argc, argv);
  const size_t mib = flags.contains("mib") ? std::stoul(flags.at("mib")) : 100;
  const int rounds = flags.contains("rounds") ? std::stoi(flags.at("rounds")) : 20;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velun-store-bench-{}", ::getpid());
  fs::remove_all(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto server = testserver::Server::start({.root = dir / "root", .access_key = "bench-ak", .secret_key = "bench-sk"});
  if (!server) die(fmt::format("{:#}", server.error()));
  const Bench bench{testserver::SignedClient((*server)->base_url(), "bench-ak", "bench-sk")};
  testserver::TestRequest bucket;
  bucket.method = "PUT";
  bucket.path = "/bench";
  bench.send(bucket, 200);

  const std::string large = random_bytes(mib * kMiB);
  for (const auto& [key, size] : std::vector<std::pair<std::string, size_t>>{{"small", kMiB}, {"large", mib * kMiB}}) {
    testserver::TestRequest put = get(key, std::nullopt, "PUT");
    put.body = large.substr(0, size);
    bench.send(put, 200);
  }
  std::ofstream(dir / "root" / "bench" / "unstored", std::ios::binary) << large;

  fmt::print("reads of a {} MiB object against a 1 MiB one; median of {} rounds\n", mib, rounds);
  fmt::print("{:<26} | {:>9} {:>11} | {:>9} {:>11} | {:>7}\n", "request", "1 MiB ms", "MiB read", "large ms",
             "MiB read", "ms x");
  struct Case {
    std::string name;
    std::optional<std::string> range;
    std::string method;
    int status;
  };
  const std::vector<Case> cases = {{"GET bytes=0-1023", "bytes=0-1023", "GET", 206},
                                   {"GET bytes=-1024", "bytes=-1024", "GET", 206},
                                   {"HEAD", std::nullopt, "HEAD", 200}};
  for (const Case& c : cases) {
    const Measured small = bench.measure(get("small", c.range, c.method), c.status, rounds);
    const Measured big = bench.measure(get("large", c.range, c.method), c.status, rounds);
    fmt::print("{:<26} | {:>9.2f} {:>11.3f} | {:>9.2f} {:>11.3f} | {:>6.1f}x\n", c.name, small.ms, small.mib_read,
               big.ms, big.mib_read, big.ms / small.ms);
  }
  const Measured first = bench.measure(get("unstored", "bytes=0-1023"), 206, 1);
  const Measured later = bench.measure(get("unstored", "bytes=0-1023"), 206, rounds);
  fmt::print("{:<26} | {:>9} {:>11} | {:>9.2f} {:>11.3f} |\n", "unstored, first GET 1 KiB", "", "", first.ms,
             first.mib_read);
  fmt::print("{:<26} | {:>9} {:>11} | {:>9.2f} {:>11.3f} |\n", "unstored, later GET 1 KiB", "", "", later.ms,
             later.mib_read);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    return 1;
  }
}
