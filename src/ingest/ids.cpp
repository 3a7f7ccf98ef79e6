/*
 * Derives ids for idempotent ingest commits: a SHA-256 content id for one payload or an ordered
 * batch, and commit tokens joining a once-per-process SipHash-1-3 writer hash, the wall clock and
 * ATTEMPT. already_ingested matches a content id against each snapshot's comma-separated ingest-id
 * property.
 */
#include "src/ingest/ingest.h"

#include <sys/random.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/sha256.h"

namespace velun {

// Process-wide counter; each commit_token takes the next value, so same-nanosecond tokens still
// differ.
std::atomic<uint64_t> ATTEMPT{0};

namespace {

constexpr std::string_view kBatchTag = "VELUN_OTLP_BATCH_V1";

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // Absorbs one word with a single round, the 1 in SipHash-1-3.
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t random_u64() {
  uint64_t v = 0;
  auto* p = reinterpret_cast<char*>(&v);
  size_t done = 0;
  while (done < sizeof v) {
    const ssize_t n = getrandom(p + done, sizeof v - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
  return v;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

std::string batch_sha256_hex(std::span<const std::string_view> bodies) {
  // A lone body's id is its plain SHA-256; an empty list takes the batch path and hashes the tag
  // alone.
  if (bodies.size() == 1) return base::sha256_hex(bodies[0]);
  base::Sha256 hash;
  hash.update(kBatchTag);
  for (std::string_view body : bodies) {
    char len[8];
    const uint64_t n = body.size();
    // Eight-byte big-endian length, e.g. size 1 gives seven zero bytes then 0x01; this keeps
    // {"A","B"} apart from {"AB"}.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(n >> (8 * (7 - i)));
    hash.update(std::string_view(len, 8));
    hash.update(body);
  }
  return base::digest_hex(hash.finish());
}

uint64_t siphash13(uint64_t k0, uint64_t k1, uint64_t a, uint64_t b) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.compress(a);
  s.compress(b);
  // The top byte carries the 16-byte message length; the three rounds after the 0xff flag are the
  // 3.
  s.compress(uint64_t{16} << 56);  // final block: message length, no tail bytes
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t writer_hash() {
  static std::once_flag once;
  static uint64_t value = 0;
  // Runs once per process; the random key keeps processes with equal pid and clock apart.
  std::call_once(once, [] {
    const auto pid = static_cast<uint64_t>(::getpid());
    const auto now = static_cast<uint64_t>(base::wall_clock_ns());
    value = siphash13(random_u64(), random_u64(), pid, now);
  });
  return value;
}

std::string commit_token() {
  const uint64_t writer = writer_hash();
  const int64_t now = base::wall_clock_ns();
  const uint64_t attempt = ATTEMPT.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{:016x}-{}-{}", writer, now, attempt);
}

bool ingest_ids_contain(std::string_view recorded, std::string_view ingest_id) {
  size_t start = 0;
  for (;;) {
    const size_t comma = recorded.find(',', start);
    const std::string_view piece =
        recorded.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece == ingest_id) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool already_ingested(const iceberg::TableMetadata& metadata, std::string_view ingest_id) {
  // Any listed snapshot counts, ancestor or not; snapshots without the property are skipped.
  for (const iceberg::Snapshot& snapshot : metadata.snapshots) {
    const auto& props = snapshot.summary.additional_properties;
    const auto it = props.find(kIngestIdProperty);
    if (it != props.end() && ingest_ids_contain(it->second, ingest_id)) return true;
  }
  return false;
}

}  // namespace velun
