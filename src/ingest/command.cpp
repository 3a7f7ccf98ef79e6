// The ingest command: OTLP/JSON files to the OTEL tables of the agents their
// resources name. Every file is one payload; a failing table is isolated
// within its file, and the first failing file ends the command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/text.h"
#include "sink/payload.h"
#include "src/decode/decode.h"
#include "src/ingest/ingest.h"
#include "src/ingest/worker.h"
#include "src/zuk/zuk.h"

namespace velun {

namespace {

// The session attribute key of files, which carry no agent record.
constexpr std::string_view kFileSessionKey = "session.id";

base::Error system_error(int err) { return base::Error(std::strerror(err)); }

// No file larger than this can be held, whatever the allocator grants at first.
uintmax_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return UINTMAX_MAX;
  return static_cast<uintmax_t>(pages) * static_cast<uintmax_t>(page_size);
}

// "x.json" and "a.b.json", not "x.JSON", "x.json.gz" or ".json".
bool has_json_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "json";
}

// The list id of payloads whose payload ids are known: a list of one is that
// payload's id.
std::string list_id(std::span<const std::string_view> sources, std::span<const std::string_view> payload_ids) {
  return sources.size() == 1 ? std::string(payload_ids.front()) : batch_sha256_hex(sources);
}

// The table step: skip what the table already holds, append the rest.
base::Result<uint64_t> ingest_table(iceberg::Catalog& catalog, TableCache& cache, const std::string& ns,
                                    const std::string& table_name, const ParsedTableBatches& parsed,
                                    const std::string& batch_id) {
  const std::string table_id = list_id(parsed.sources, parsed.payload_ids);
  auto id = iceberg::TableIdentifier::make({ns}, table_name);
  if (!id) return std::unexpected(deterministic_ingest_error(id.error()));
  const std::string label = fmt::format("{}.{}", ns, table_name);

  std::optional<iceberg::Table> cached = cache.take(*id);
  iceberg::Table table = cached ? std::move(*cached) : VELUN_TRY(load_otel_table(catalog, ns, table_name));

  // Each look reads every snapshot's summary; one payload's ids are often
  // all the same id.
  const std::string* found = already_ingested(table.meta(), table_id) ? &table_id
                             : batch_id != table_id && already_ingested(table.meta(), batch_id) ? &batch_id
                                                                                                : nullptr;
  if (found != nullptr) {
    base::write_stderr_line(fmt::format("skip {}: already ingested (id {})", label, *found));
    cache.put(*id, std::move(table));
    return 0;
  }

  std::vector<std::string> chosen_ids;
  std::vector<columnar::RecordBatchPtr> chosen_batches;
  for (size_t i = 0; i < parsed.sources.size(); ++i) {
    std::string payload_id(parsed.payload_ids[i]);
    const bool looked_at = payload_id == table_id || payload_id == batch_id;
    if ((!looked_at && already_ingested(table.meta(), payload_id)) ||
        std::find(chosen_ids.begin(), chosen_ids.end(), payload_id) != chosen_ids.end()) {
      continue;
    }
    chosen_ids.push_back(std::move(payload_id));
    chosen_batches.push_back(parsed.batches[i]);
  }
  if (chosen_ids.empty()) {
    base::write_stderr_line(fmt::format("skip {}: every payload was already ingested", label));
    cache.put(*id, std::move(table));
    return 0;
  }

  auto batch = columnar::concatenate_batches(chosen_batches.front()->schema(), chosen_batches);
  if (!batch) {
    return std::unexpected(
        deterministic_ingest_error(fmt::format("concatenate {} flush: {:#}", table_name, batch.error())));
  }
  AppendResult appended = VELUN_TRY(append(catalog, std::move(table), std::move(*batch), chosen_ids));
  cache.put(*id, std::move(appended.table));
  return static_cast<uint64_t>(appended.rows);
}

base::Status check_batch_shape(size_t payloads, size_t hash_sources) {
  if (payloads == 0) return std::unexpected(deterministic_ingest_error("OTLP batch contained no payloads"));
  if (hash_sources != payloads) {
    return std::unexpected(deterministic_ingest_error("OTLP batch hash-source count did not match payload count"));
  }
  return {};
}

// The payload id of each hash source.
std::vector<std::string> payload_ids_of(std::span<const std::string_view> hash_sources) {
  std::vector<std::string> ids;
  ids.reserve(hash_sources.size());
  for (std::string_view source : hash_sources) ids.push_back(sha256_hex(source));
  return ids;
}

// The rows of a batch, by agent and table, appended table by table; a failing
// agent or table is recorded and the others go on.
base::Result<uint64_t> ingest_routed(iceberg::Catalog& catalog, TableCache& cache, std::vector<RoutedBatches> routed,
                                     std::span<const std::string_view> hash_sources,
                                     std::span<const std::string> payload_ids) {
  const std::vector<std::string_view> ids(payload_ids.begin(), payload_ids.end());
  const std::string batch_id = list_id(hash_sources, ids);
  std::map<std::string, std::map<std::string, ParsedTableBatches, std::less<>>, std::less<>> grouping;
  for (size_t i = 0; i < routed.size(); ++i) {
    for (auto& [agent, tables] : routed[i]) {
      for (auto& [table, batch] : tables) {
        ParsedTableBatches& parsed = grouping[agent][table];
        parsed.batches.push_back(std::move(batch));
        parsed.sources.push_back(hash_sources[i]);
        parsed.payload_ids.push_back(ids[i]);
      }
    }
  }
  if (grouping.empty()) return std::unexpected(deterministic_ingest_error("OTLP batch contained no telemetry rows"));

  TableFailures failures;
  uint64_t rows = 0;
  for (const auto& [agent, tables] : grouping) {
    auto ns = agent_namespace(agent);
    if (!ns) {
      failures.push(fmt::format("agent {}", base::quote(agent)), std::move(ns).error());
      continue;
    }
    for (const auto& [table, parsed] : tables) {
      auto stored = ingest_table(catalog, cache, *ns, table, parsed, batch_id);
      if (!stored) {
        failures.push(fmt::format("{}.{}", *ns, table), std::move(stored).error());
        continue;
      }
      rows += *stored;
    }
  }
  return std::move(failures).finish(rows);
}

}  // namespace

void TableFailures::push(std::string_view label, base::Error error) {
  base::Error failure = std::move(error).context(fmt::format("ingest OTLP table {}", label));
  base::write_stderr_line(fmt::format("warning: OTLP table {} failed; continuing other tables: {:#}", label, failure));
  ++count_;
  std::optional<base::Error>& slot = is_deterministic_ingest_error(failure) ? deterministic_ : transient_;
  if (!slot) slot = std::move(failure);
}

base::Result<uint64_t> TableFailures::finish(uint64_t rows) && {
  if (count_ == 0) return rows;
  const base::Error reported = !transient_     ? *deterministic_
                               : !deterministic_ ? *transient_
                                                 : transient_->context(fmt::format(
                                                       "deterministic failure also present: {:#}", *deterministic_));
  return std::unexpected(reported.context(fmt::format(
      "{} OTLP table operation(s) failed after other tables were isolated; {} row(s) persisted successfully", count_,
      rows)));
}

base::Result<std::vector<std::filesystem::path>> collect_json_files(const std::filesystem::path& input) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(input, ec)) return std::vector<std::filesystem::path>{input};
  if (!std::filesystem::is_directory(input, ec)) return base::failf("OTLP input does not exist: {}", input.string());

  std::filesystem::directory_iterator entries(input, ec);
  if (ec) return std::unexpected(base::Error(ec.message()).context(fmt::format("read dir {}", input.string())));
  std::vector<std::filesystem::path> files;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (has_json_extension(entries->path().filename().string())) files.push_back(entries->path());
  }
  // A failed step ends the iteration and leaves the error here.
  if (ec) return std::unexpected(base::Error(ec.message()));
  std::sort(files.begin(), files.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
  return files;
}

base::Result<std::vector<uint8_t>> read_input_file(const std::filesystem::path& path) {
  // Not blocking: a FIFO without a writer would hold open() forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error(errno));
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
  // A device or a FIFO may never end, or never begin.
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  const auto too_large = [&] { return base::failf("{} bytes do not fit in memory", st.st_size); };
  if (static_cast<uintmax_t>(st.st_size) > physical_memory_bytes()) return too_large();

  std::vector<uint8_t> bytes;
  try {
    if (st.st_size > 0) sink::reserve_body(bytes, static_cast<size_t>(st.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error(errno));
      }
      sink::reserve_body(bytes, bytes.size() + static_cast<size_t>(n));
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
  } catch (const std::bad_alloc&) {
    return too_large();
  }
  return bytes;
}

namespace {

// A batch's rows by agent and table, and the payload id of each body.
struct DecodedBodies {
  std::vector<RoutedBatches> routed;
  std::vector<std::string> payload_ids;
};

std::vector<std::string_view> hash_sources_of(std::span<const sink::OtlpPayload> bodies) {
  std::vector<std::string_view> sources;
  sources.reserve(bodies.size());
  for (const sink::OtlpPayload& body : bodies) sources.push_back(body.body_text());
  return sources;
}

// With `Bodies::Dropped`, a batch of one body whose bytes nothing reads
// afterwards (its one id is its payload id): they are let go as they are read.
enum class Bodies { Kept, Dropped };

base::Result<DecodedBodies> decode_bodies(std::string_view tenant, std::span<sink::OtlpPayload> bodies,
                                          Bodies after = Bodies::Kept) {
  const std::vector<std::string_view> hash_sources = hash_sources_of(bodies);
  // The digests are taken on another core while the bodies are decoded.
  std::future<std::vector<std::string>> payload_ids =
      std::async(std::launch::async, [&hash_sources] { return payload_ids_of(hash_sources); });
  const int64_t ingest_time = base::wall_clock_ns();
  // Each payload is read straight into its rows, without an intermediate
  // JSON value. Every payload is read before any is routed, so a routing
  // failure counts only once the payloads after it are known to be JSON.
  std::vector<RoutedBatches> routed;
  routed.reserve(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto batches = after == Bodies::Dropped && bodies.size() == 1
                       ? decode_routed_dropping_body(bodies[i], tenant, ingest_time, kFileSessionKey, std::nullopt,
                                                     [&payload_ids] { payload_ids.wait(); })
                       : decode_routed(bodies[i], tenant, ingest_time, kFileSessionKey, std::nullopt);
    if (!batches) {
      const bool unreadable =
          batches.error().step == DecodeStep::Bytes ||
          std::any_of(bodies.begin() + static_cast<ptrdiff_t>(i) + 1, bodies.end(),
                      [](const sink::OtlpPayload& later) { return !decode_payload(later).has_value(); });
      // The reader's position and reason are left out: the file is named above it.
      if (unreadable) return std::unexpected(deterministic_ingest_error("parse OTLP JSON"));
      return std::unexpected(deterministic_ingest_error(batches.error().error));
    }
    routed.push_back(std::move(*batches));
  }
  return DecodedBodies{std::move(routed), payload_ids.get()};
}

base::Result<uint64_t> ingest_decoded(iceberg::Catalog& catalog, TableCache& cache,
                                      std::span<const sink::OtlpPayload> bodies, DecodedBodies decoded) {
  return ingest_routed(catalog, cache, std::move(decoded.routed), hash_sources_of(bodies), decoded.payload_ids);
}

// ingest_payloads_with_state of payloads read as bodies.
base::Result<uint64_t> ingest_bodies(iceberg::Catalog& catalog, TableCache& cache, std::string_view tenant,
                                     std::span<sink::OtlpPayload> bodies) {
  return ingest_decoded(catalog, cache, bodies, VELUN_TRY(decode_bodies(tenant, bodies)));
}

// One input file read and decoded, ready for its appends, with the decode's
// warnings held until the files before it are done.
struct PreparedFile {
  sink::OtlpPayload payload;
  base::Result<DecodedBodies> decoded = base::fail("not read");
  std::vector<std::string> warnings;
};

PreparedFile prepare_file(const std::filesystem::path& file, std::string_view tenant) {
  PreparedFile prepared;
  auto bytes = read_input_file(file);
  if (!bytes) {
    prepared.decoded = std::unexpected(std::move(bytes).error().context(fmt::format("read {}", file.string())));
    return prepared;
  }
  prepared.payload.body = std::move(*bytes);
  HeldWarnings held;
  prepared.decoded = decode_bodies(tenant, std::span(&prepared.payload, 1), Bodies::Dropped);
  if (!prepared.decoded) {
    prepared.decoded =
        std::unexpected(std::move(prepared.decoded).error().context(fmt::format("ingest {}", file.string())));
  }
  prepared.warnings = held.take();
  return prepared;
}

// A file is read ahead of its turn only up to this size, so that a large
// file is never held beside the rows of another.
constexpr uintmax_t kReadAheadMaxBytes = uintmax_t{16} << 20;

bool small_enough_to_read_ahead(const std::filesystem::path& file) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  return !ec && size <= kReadAheadMaxBytes;
}

}  // namespace

base::Result<uint64_t> ingest_payloads_with_state(iceberg::Catalog& catalog, TableCache& cache,
                                                  std::string_view tenant,
                                                  std::span<const std::string_view> payloads) {
  VELUN_TRY(check_batch_shape(payloads.size(), payloads.size()));
  std::vector<sink::OtlpPayload> bodies(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) bodies[i].body = sink::body_with_spare(payloads[i]);
  return ingest_bodies(catalog, cache, tenant, bodies);
}

base::Result<uint64_t> ingest_payloads_with_hash_sources(iceberg::Catalog& catalog, TableCache& cache,
                                                         std::string_view tenant, std::span<const Json> payloads,
                                                         std::span<const std::string_view> hash_sources) {
  VELUN_TRY(check_batch_shape(payloads.size(), hash_sources.size()));
  const int64_t ingest_time = base::wall_clock_ns();
  std::vector<RoutedBatches> routed;
  routed.reserve(payloads.size());
  for (const Json& payload : payloads) {
    auto batches = parse_otlp_routed(payload, tenant, ingest_time, kFileSessionKey, std::nullopt);
    if (!batches) return std::unexpected(deterministic_ingest_error(batches.error()));
    routed.push_back(std::move(*batches));
  }
  return ingest_routed(catalog, cache, std::move(routed), hash_sources, payload_ids_of(hash_sources));
}

base::Result<uint64_t> ingest_command(std::string_view endpoint, std::string_view region,
                                      const client::MemoryCredentials& credentials, std::string_view cortex,
                                      const std::filesystem::path& input) {
  const std::vector<std::filesystem::path> files = VELUN_TRY(collect_json_files(input));
  if (files.empty()) return base::failf("no .json OTLP files found at {}", input.string());
  std::unique_ptr<iceberg::Catalog> catalog = VELUN_TRY(build_catalog(endpoint, region, credentials, cortex));

  TableCache cache;
  uint64_t total = 0;
  // The next file is read and decoded while this one's tables are appended;
  // the appends, their lines and the first failing file stay in file order.
  Worker reader;
  const auto prepare = [&](size_t i) {
    return reader.submit([&files, i, cortex] { return prepare_file(files[i], cortex); });
  };
  std::optional<std::future<PreparedFile>> next;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!next) next = prepare(i);
    PreparedFile current = std::exchange(next, std::nullopt)->get();
    if (i + 1 < files.size() && small_enough_to_read_ahead(files[i + 1])) next = prepare(i + 1);
    for (const std::string& line : current.warnings) base::write_stderr_line(line);
    if (!current.decoded) return std::unexpected(std::move(current.decoded).error());
    total +=
        VELUN_TRY_CTX(fmt::format("ingest {}", files[i].string()),
                      ingest_decoded(*catalog, cache, std::span(&current.payload, 1), std::move(*current.decoded)));
  }
  return total;
}

}  // namespace velun
