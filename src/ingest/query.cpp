// Table queries: the session filter, the limited scan and its JSON-lines text.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "columnar/json_lines.h"
#include "iceberg/table_scan.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"

namespace velun {

namespace {

// Rows encoded at a time, and the text held before it is written out.
constexpr int64_t kRowsPerPiece = 1024;
constexpr size_t kWriteThreshold = size_t{1} << 16;

// The byte length of the Unicode white space character that `text` starts
// with, or 0 (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (text.size() >= 2 && b0 == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char b1 = byte(1);
  const unsigned char b2 = byte(2);
  const bool space = (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) ||
                     (b0 == 0xe2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) ||
                     (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) || (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80);
  return space ? 3 : 0;
}

size_t trailing_space(std::string_view text) {
  for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leading_space(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// The text after a leading "where" word and the one white space character
// after it; the text itself when its first word is anything else.
std::string_view strip_where(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (const size_t n = leading_space(text.substr(i))) {
      return i == 5 && base::ascii_iequals(text.substr(0, 5), "where") ? text.substr(i + n) : text;
    }
  }
  return text;
}

// Holds the lock of standard output while it lives.
class StdoutLock {
 public:
  StdoutLock() { flockfile(stdout); }
  ~StdoutLock() { funlockfile(stdout); }
  StdoutLock(const StdoutLock&) = delete;
  StdoutLock& operator=(const StdoutLock&) = delete;
};

base::Status write_out(std::FILE* out, std::string& text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return base::failf("json encode: {}", std::strerror(errno));
  }
  text.clear();
  return {};
}

// JSON lines of batches handed over one at a time; holds at most one piece's
// text past the write threshold.
class JsonLinesWriter {
 public:
  explicit JsonLinesWriter(std::FILE* out) : out_(out) {}

  base::Status write(const columnar::RecordBatch& batch) {
    for (int64_t offset = 0; offset < batch.num_rows(); offset += kRowsPerPiece) {
      const columnar::RecordBatchPtr piece = batch.slice(offset, kRowsPerPiece);
      try {
        if (auto encoded = columnar::write_json_lines(*piece, text_); !encoded) {
          return base::failf("json encode: {:#}", encoded.error());
        }
      } catch (const std::bad_alloc&) {
        return base::fail("json encode: out of memory");
      }
      if (text_.size() >= kWriteThreshold) VELUN_TRY(write_out(out_, text_));
    }
    rows_ += batch.num_rows();
    return {};
  }

  // Writes what is held and flushes the stream; the rows written.
  base::Result<int64_t> finish() {
    VELUN_TRY(write_out(out_, text_));
    if (std::fflush(out_) != 0) return base::failf("json encode: {}", std::strerror(errno));
    return rows_;
  }

 private:
  std::FILE* out_;
  std::string text_;
  int64_t rows_ = 0;
};

}  // namespace

base::Result<std::string> parse_where(std::string_view text) {
  std::string_view rest = trim(strip_where(trim(text)));
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return base::fail("WHERE must be `session_id = <value>`");
  if (trim(rest.substr(0, eq)) != col::session_id) return base::fail("only `session_id = <value>` is supported");
  const std::string_view value = trim(rest.substr(eq + 1));
  if (value.empty()) return base::fail("session_id filter value cannot be empty");

  for (const char quote : {'"', '\''}) {
    if (value.front() != quote) continue;
    if (value.size() < 2 || value.back() != quote) return base::fail("session_id filter has unmatched quotes");
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.empty()) return base::fail("session_id filter value cannot be empty");
    return std::string(inner);
  }
  if (value.back() == '"' || value.back() == '\'') return base::fail("session_id filter has unmatched quotes");
  if (value.find('=') != std::string_view::npos) {
    return base::fail("unquoted session_id filter value cannot contain `=`");
  }
  return std::string(value);
}

base::Status stream_query_batches(iceberg::Catalog& catalog, std::string_view ns, std::string_view table,
                                  const std::optional<std::string>& session, size_t limit, const QueryBatchSink& take) {
  const bool quarantine = table == OTEL_QUARANTINE;
  if (quarantine && session) return base::fail("quarantine queries do not support a session_id WHERE filter");
  iceberg::Table loaded =
      quarantine ? VELUN_TRY(load_quarantine_table(catalog, ns)) : VELUN_TRY(load_otel_table(catalog, ns, table));
  if (limit == 0) return {};

  iceberg::TableScanBuilder builder(std::move(loaded));
  if (session) builder.filter_equals(std::string(col::session_id), iceberg::Literal::string(*session));
  auto scan = builder.build();
  if (!scan) return base::failf("scan build: {:#}", scan.error());
  auto stream = scan->to_arrow();
  if (!stream) return base::failf("scan: {:#}", stream.error());

  size_t taken = 0;
  while (taken < limit) {
    auto next = stream->next();
    if (!next) break;
    if (!*next) return base::failf("scan: {:#}", next->error());
    columnar::RecordBatchPtr batch = std::move(**next);
    const size_t take_rows = std::min(limit - taken, static_cast<size_t>(batch->num_rows()));
    if (take_rows == 0) continue;
    taken += take_rows;
    const bool whole = take_rows == static_cast<size_t>(batch->num_rows());
    VELUN_TRY(take(whole ? std::move(batch) : batch->slice(0, static_cast<int64_t>(take_rows))));
  }
  return {};
}

base::Result<std::vector<columnar::RecordBatchPtr>> query_batches(iceberg::Catalog& catalog, std::string_view ns,
                                                                  std::string_view table,
                                                                  const std::optional<std::string>& session,
                                                                  size_t limit) {
  std::vector<columnar::RecordBatchPtr> kept;
  VELUN_TRY(stream_query_batches(catalog, ns, table, session, limit, [&](columnar::RecordBatchPtr batch) {
    kept.push_back(std::move(batch));
    return base::Status();
  }));
  return kept;
}

base::Result<int64_t> write_json_lines(std::FILE* out, std::span<const columnar::RecordBatchPtr> batches) {
  JsonLinesWriter writer(out);
  for (const columnar::RecordBatchPtr& batch : batches) VELUN_TRY(writer.write(*batch));
  return writer.finish();
}

base::Status query_command(std::string_view endpoint, std::string_view region,
                           const client::MemoryCredentials& credentials, std::string_view cortex,
                           std::string_view ns, std::string_view table, std::optional<std::string_view> where,
                           size_t limit) {
  std::unique_ptr<iceberg::Catalog> catalog = VELUN_TRY(build_catalog(endpoint, region, credentials, cortex));
  std::optional<std::string> session;
  if (where) session = VELUN_TRY(parse_where(*where));

  // Each batch is written as the scan yields it, so only one is held at a time.
  const int64_t rows = VELUN_TRY([&]() -> base::Result<int64_t> {
    const StdoutLock lock;
    JsonLinesWriter writer(stdout);
    base::Status scanned = stream_query_batches(
        *catalog, ns, table, session, limit, [&](const columnar::RecordBatchPtr& batch) { return writer.write(*batch); });
    // Rows taken before a failure are printed all the same.
    base::Result<int64_t> written = writer.finish();
    VELUN_TRY(std::move(scanned));
    return written;
  }());

  // Explain an empty filtered result; with no rows asked for there is nothing to explain.
  if (rows == 0 && session && limit > 0) {
    // Whether the table holds any row at all: the first one answers it.
    bool any = false;
    auto probe = stream_query_batches(*catalog, ns, table, std::nullopt, 1, [&](const columnar::RecordBatchPtr&) {
      any = true;
      return base::Status();
    });
    if (!probe || any) {
      base::write_stderr_line(
          "note: no rows matched. session_id is lifted only from the agent record's declared attribute key; an "
          "emitter using any other key leaves the column null and keeps the value in the raw attributes, where no "
          "session filter can reach it. Run the same query without --where to see what the rows actually carry.");
    } else {
      base::write_stderr_line(fmt::format("note: {}.{} holds no rows yet, so no session can match", ns, table));
    }
  }
  return {};
}

}  // namespace velun
