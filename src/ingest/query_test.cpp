// Table queries: the filter language, and scans against the in-process test
// server over sockets.
#include <cstdio>
#include <cstdlib>
#include <new>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "src/ingest/ingest.h"
#include "src/testing/warehouse.h"

// The replaced operators below pair malloc with free; GCC cannot see that
// through inlined standard-library code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// When set, allocations of at least this many bytes on this thread fail, as
// they would once memory runs out; the in-process test server's threads are
// not touched.
thread_local size_t t_failing_allocation_bytes = 0;
}  // namespace

// Replaces the global operator new for this test binary. While the thread-local limit is set, any
// request at or above it throws bad_alloc as an out-of-memory would; all other requests go to
// malloc.
void* operator new(size_t size) {
  if (t_failing_allocation_bytes != 0 && size >= t_failing_allocation_bytes) throw std::bad_alloc();
  // A zero-byte request still asks malloc for one byte, because new must return a distinct
  // non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both the plain and sized deletes hand blocks back to free, matching the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace velun {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using testing::kJan15;

// An optional "where" in any letter case is accepted, with ASCII or Unicode white space around
// every part. One pair of matching quotes is stripped. What lies inside the quotes is kept as it
// is: '=' and the other quote are allowed, and backslashes are not treated as escapes.
TEST(ParseWhereTest, AcceptedFilters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"session_id = abc", "abc"},
      {"session_id=abc", "abc"},
      {"  WHERE session_id = abc  ", "abc"},
      {"where\tsession_id = abc", "abc"},
      {"Where session_id=abc", "abc"},
      {"session_id = \"abc\"", "abc"},
      {"session_id = 'a=b'", "a=b"},
      {"session_id = \"it's\"", "it's"},
      {"session_id = \"a \\\" b\"", "a \\\" b"},
      // Unicode white space: no-break space, ideographic space, em space.
      {"\u00a0where\u3000session_id\u2003=\u2003abc\u00a0", "abc"},
      {"session_id = s-1/2", "s-1/2"},
  };
  // value_or turns an error into "<error>", so a refusal shows up as a plain mismatch.
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(parse_where(text).value_or("<error>"), value) << text;
  }
}

// Only "where" is case-insensitive; the column name must be exactly session_id. "whereabouts" and
// "where=x" keep their first word, because "where" is stripped only when white space follows it.
// One quote on its own, or two different quotes, counts as unmatched.
TEST(ParseWhereTest, RefusedFilters) {
  const std::string shape = "WHERE must be `session_id = <value>`";
  const std::string left = "only `session_id = <value>` is supported";
  const std::string empty = "session_id filter value cannot be empty";
  const std::string quotes = "session_id filter has unmatched quotes";
  const std::pair<std::string_view, std::string> cases[] = {
      {"", shape},
      {"where", shape},
      {"session_id", shape},
      {"where session_id abc", shape},
      {"tenant_id = x", left},
      {"SESSION_ID = x", left},
      {"whereabouts session_id = x", left},
      {"where=x", left},
      {"session_id =", empty},
      {"session_id = \"\"", empty},
      {"session_id = ''", empty},
      {"session_id = \"abc", quotes},
      {"session_id = abc'", quotes},
      {"session_id = \"", quotes},
      {"session_id = 'abc\"", quotes},
      {"session_id = a=b", "unquoted session_id filter value cannot contain `=`"},
  };
  // IsErrorWith matches the error's whole message.
  for (const auto& [text, message] : cases) {
    EXPECT_THAT(parse_where(text), IsErrorWith(message)) << text;
  }
}

// Everything a FILE* received.
class CapturedFile {
 public:
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  // Flushes and rewinds first so that every byte written through get() is read back.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// Each test starts with agent-1's tables and no rows; the stores below add data files one request
// at a time.
class QueryTest : public testing::WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    create_agent_tables("agent-1");
  }

  // Appends the rows of one traces request, one data file per table.
  void store(const std::string& body) {
    // A new cache per store means each store loads its tables again and appends one data file per
    // table it touches.
    TableCache cache;
    const std::string_view payloads[] = {body};
    ::testing::internal::CaptureStderr();
    auto stored = ingest_payloads_with_state(*catalog_, cache, "demo", payloads);
    ::testing::internal::GetCapturedStderr();
    ASSERT_THAT(stored, IsOk());
  }

  // Spans of one session, each batch its own data file.
  void store_session(const std::string& session, int spans, uint64_t seed) {
    // All spans carry the same session, so the file written holds one session and its column
    // bounds name only that session.
    store(testing::spans_body(std::vector<testing::SpanSpec>(static_cast<size_t>(spans), {.session = session}), seed));
  }

  struct Output {
    base::Status status;
    std::string out;
    std::string err;
  };

  // Runs the full command against the test server, with stdout and stderr captured, and returns
  // the status together with both texts.
  Output query(std::string_view table, std::optional<std::string_view> where, size_t limit = 100) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto status = query_command(server_->base_url(), "us-east-1", testing::test_credentials(), "demo", "agent-1",
                                table, where, limit);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {std::move(status), std::move(out), ::testing::internal::GetCapturedStderr()};
  }

  // S3 GETs of data files since the log was last cleared.
  int data_file_reads() { return count_requests("GET", ".parquet"); }
};

std::vector<int64_t> batch_sizes(const std::vector<columnar::RecordBatchPtr>& batches) {
  std::vector<int64_t> sizes;
  for (const auto& b : batches) sizes.push_back(b->num_rows());
  return sizes;
}

// Newest files come first: 2, 5 and 5 rows. With limit 3, the scan takes the 2-row batch whole,
// then slices 1 row from the next, and then stops. The third file is never read, so there are two
// Parquet reads.
TEST_F(QueryTest, TheLimitSlicesTheLastBatchAndReadsNoFurther) {
  // Scans read the newest manifest first: the batches come as 2, 5, 5.
  store_session("s-c", 5, 3);
  store_session("s-b", 5, 2);
  store_session("s-a", 2, 1);
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto batches = query_batches(*catalog_, "agent-1", OTEL_SPANS, std::nullopt, 3);
  ASSERT_THAT(batches, IsOk());
  EXPECT_EQ(batch_sizes(*batches), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(testing::text_values(*batches, "session_id"), (std::vector<std::string>{"s-a", "s-a", "s-b"}));
  EXPECT_EQ(data_file_reads(), 2);

  // Limits at and past the total.
  EXPECT_EQ(batch_sizes(query_batches(*catalog_, "agent-1", OTEL_SPANS, std::nullopt, 12).value()),
            (std::vector<int64_t>{2, 5, 5}));
  EXPECT_EQ(batch_sizes(query_batches(*catalog_, "agent-1", OTEL_SPANS, std::nullopt, 100).value()),
            (std::vector<int64_t>{2, 5, 5}));
}

// A limit of zero returns right after the table load: one metadata GET, no manifest or data reads.
// No note is printed either, because the note needs a limit above zero.
TEST_F(QueryTest, ALimitOfZeroLoadsTheTableButScansNothing) {
  store_session("s-1", 1, 1);
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto [status, out, err] = query(OTEL_SPANS, "session_id = s-9", 0);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(count_requests("GET", "/tables/otel_spans"), 1);
  EXPECT_EQ(count_requests("GET", ".avro"), 0);
  EXPECT_EQ(data_file_reads(), 0);
}

// Each session sits in its own file, so the equality filter prunes by column bounds: one file is
// read for s-3, against all four without a filter.
TEST_F(QueryTest, ASessionFilterReadsOnlyTheFilesThatCanHoldIt) {
  for (uint64_t i = 1; i <= 4; ++i) store_session(fmt::format("s-{}", i), 3, i);
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto batches = query_batches(*catalog_, "agent-1", OTEL_SPANS, "s-3", 100);
  ASSERT_THAT(batches, IsOk());
  EXPECT_EQ(testing::text_values(*batches, "session_id"), (std::vector<std::string>(3, "s-3")));
  EXPECT_EQ(data_file_reads(), 1);

  ASSERT_THAT(control().clear_requests(), IsOk());
  EXPECT_EQ(testing::row_count(query_batches(*catalog_, "agent-1", OTEL_SPANS, std::nullopt, 100).value()), 12);
  EXPECT_EQ(data_file_reads(), 4);
}

// Each row prints as one JSON line. A miss on a table that has rows prints the note about the
// attribute key. A miss on an empty table says it holds no rows. An empty result without a filter
// prints nothing.
TEST_F(QueryTest, RowsArePrintedAndEmptyFilteredResultsExplained) {
  store_session("s-1", 2, 1);
  const std::string rows_noted =
      "note: no rows matched. session_id is lifted only from the agent record's declared attribute key; an emitter "
      "using any other key leaves the column null and keeps the value in the raw attributes, where no session filter "
      "can reach it. Run the same query without --where to see what the rows actually carry.\n";
  struct Case {
    std::string_view table;
    std::optional<std::string_view> where;
    int lines;
    std::string err;
  } cases[] = {
      {OTEL_SPANS, "session_id = s-1", 2, ""},
      {OTEL_SPANS, std::nullopt, 2, ""},
      {OTEL_SPANS, "where session_id = 's-2'", 0, rows_noted},
      {OTEL_LOGS, "session_id = s-1", 0, "note: agent-1.otel_logs holds no rows yet, so no session can match\n"},
      {OTEL_LOGS, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.table, c.where.value_or("-")));
    auto [status, out, err] = query(c.table, c.where);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), c.lines);
    EXPECT_EQ(err, c.err);
  }
}

// After a miss, the probe scans without the filter and with limit 1. It stops at its first batch,
// so it reads one data file in total, because the filtered scan read none.
TEST_F(QueryTest, AMissProbesTheTableForOneRowOnly) {
  for (uint64_t i = 1; i <= 3; ++i) store_session(fmt::format("s-{}", i), 2, i);
  ASSERT_THAT(control().clear_requests(), IsOk());
  // No file's bounds hold s-9, so every data file read is the probe's.
  auto [status, out, err] = query(OTEL_SPANS, "session_id = s-9", 1000);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, ::testing::StartsWith("note: no rows matched."));
  EXPECT_EQ(data_file_reads(), 1);
}

// skip = 1 lets the first Parquet GET through and refuses the ones after it. The scan reads the
// newest file, s-1 with 2 rows, first.
TEST_F(QueryTest, RowsAreWrittenAsTheScanReadsThem) {
  store_session("s-2", 3, 2);
  store_session("s-1", 2, 1);
  // The second data file the scan reads is refused: the first one's rows are out already.
  testserver::Fault refused;
  refused.method = "GET";
  refused.path = "*.parquet";
  refused.skip = 1;
  refused.times = 100;
  refused.status = 403;
  ASSERT_THAT(control().add_fault(refused), IsOk());
  auto [status, out, err] = query(OTEL_SPANS, std::nullopt);
  ASSERT_THAT(control().clear_faults(), IsOk());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().message(), ::testing::StartsWith("scan: "));
  // The rows read before the failure are printed, because the writer finishes before the scan
  // error is returned.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_THAT(out, ::testing::HasSubstr(R"("session_id":"s-1")"));
  // The error returns before the empty-result note is reached, so stderr stays empty.
  EXPECT_EQ(err, "");
}

// With allocations of 1 MiB or more failing on this thread, the scan fails while reading the file.
// Later, encoding the batches read without the limit fails too. All 200 rows fit in one piece of
// 1024 rows, so its text passes 1 MiB before the write threshold can empty it.
TEST_F(QueryTest, RunningOutOfMemoryIsAnError) {
  // 20 MB of span names, in a data file small enough to be read whole.
  store(testing::spans_body(std::vector<testing::SpanSpec>(200, {.name = std::string(100000, 'x')}), 1));
  struct Armed {
    // Only this thread's limit is set, so the test server keeps allocating normally.
    Armed() { t_failing_allocation_bytes = size_t{1} << 20; }
    ~Armed() { t_failing_allocation_bytes = 0; }
  };
  {
    const Armed armed;
    auto [status, out, err] = query(OTEL_SPANS, std::nullopt);
    EXPECT_THAT(status, IsErrorWith("scan: Unexpected => out of memory reading the table's files"));
  }

  auto batches = query_batches(*catalog_, "agent-1", OTEL_SPANS, std::nullopt, 100);
  ASSERT_THAT(batches, IsOk());
  CapturedFile out;
  // This guard stays armed until the end of the test, and its destructor clears the limit.
  const Armed armed;
  EXPECT_THAT(write_json_lines(out.get(), *batches), IsErrorWith("json encode: out of memory"));
}

// A session filter on the quarantine table is refused before any request is sent, both in
// query_batches and in the command.
TEST_F(QueryTest, QuarantineQueriesTakeNoFilter) {
  ASSERT_THAT(control().clear_requests(), IsOk());
  EXPECT_THAT(query_batches(*catalog_, "agent-1", OTEL_QUARANTINE, "s-1", 10),
              IsErrorWith("quarantine queries do not support a session_id WHERE filter"));
  EXPECT_TRUE(control().requests().value().empty());
  EXPECT_THAT(query(OTEL_QUARANTINE, "session_id = s-1").status,
              IsErrorWith("quarantine queries do not support a session_id WHERE filter"));
}

TEST_F(QueryTest, FailuresEndTheQuery) {
  store_session("s-1", 1, 1);
  // A refused filter fails before the catalog is used for any query.
  EXPECT_THAT(query(OTEL_SPANS, "tenant_id = x").status, IsErrorWith("only `session_id = <value>` is supported"));
  EXPECT_THAT(query("otel_things", std::nullopt).status, IsErrorWith("unknown OTEL table \"otel_things\""));
  auto missing = query_batches(*catalog_, "agent-9", OTEL_SPANS, std::nullopt, 10);
  EXPECT_THAT(missing, base::testing::FailsWithMessage(
                           "load table agent-9.otel_spans: TableNotFound => Table does not exist: agent-9.otel_spans"));
  // No catalog service answers at this endpoint, so the command fails while building the catalog.
  auto unreachable = query_command("http://127.0.0.1:9", "us-east-1", testing::test_credentials(), "demo", "agent-1",
                                   OTEL_SPANS, std::nullopt, 10);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().message(), ::testing::StartsWith("build iceberg catalog: "));

  // A data file the store refuses to hand out: its answer is in the message.
  testserver::Fault refused;
  refused.method = "GET";
  refused.path = "*.parquet";
  refused.times = 100;
  refused.status = 403;
  refused.content_type = "application/xml";
  refused.body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  ASSERT_THAT(control().add_fault(refused), IsOk());
  auto unreadable = query_batches(*catalog_, "agent-1", OTEL_SPANS, std::nullopt, 10);
  ASSERT_THAT(control().clear_faults(), IsOk());
  ASSERT_FALSE(unreadable.has_value());
  // The store's XML error code and message are carried into the message.
  EXPECT_THAT(unreadable.error().message(),
              ::testing::MatchesRegex("scan: .*Forbidden => S3 GET s3://[^ ]*\\.parquet: HTTP 403 [^:]*"
                                      "\\(AccessDenied: Access Denied\\)"));
  // The failure is flattened into one message with no chained cause.
  EXPECT_EQ(unreadable.error().cause(), nullptr);

  // A stream that refuses the text.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto batches = query_batches(*catalog_, "agent-1", OTEL_SPANS, std::nullopt, 10).value();
  EXPECT_THAT(write_json_lines(full, batches), IsErrorWith("json encode: No space left on device"));
  std::fclose(full);
}

// One row of every table, with every kind of value its columns hold.
constexpr int64_t kIngestTime = kJan15 + 3600 * int64_t{1000000000};
// One request that fills every table: one span with an event and a link, one log record, and one
// cumulative int sum point with an exemplar.
const char* const kEveryColumnBody = R"({
  "resourceSpans": [{
    "resource": {"attributes": [{"key": "velun.agent.id", "value": {"stringValue": "agent-1"}},
                                {"key": "service.name", "value": {"stringValue": "svc"}},
                                {"key": "tenant.id", "value": {"stringValue": "t-1"}}],
                 "droppedAttributesCount": 1},
    "schemaUrl": "https://opentelemetry.io/schemas/1.26.0",
    "scopeSpans": [{
      "scope": {"name": "lib", "version": "1.0", "attributes": [{"key": "k", "value": {"boolValue": true}}]},
      "spans": [{
        "traceId": "0102030405060708090a0b0c0d0e0f10", "spanId": "1112131415161718", "parentSpanId": "2122232425262728",
        "traceState": "a=b", "name": "chat \"quoted\"", "kind": "SPAN_KIND_CLIENT", "flags": 1,
        "startTimeUnixNano": "1705276800123456789", "endTimeUnixNano": "1705276801623456789",
        "attributes": [{"key": "session.id", "value": {"stringValue": "s-1"}},
                       {"key": "tokens", "value": {"intValue": "42"}}],
        "droppedAttributesCount": 2, "droppedEventsCount": 3, "droppedLinksCount": 4,
        "events": [{"timeUnixNano": "1705276800500000000", "name": "prompt",
                    "attributes": [{"key": "text", "value": {"stringValue": "hi\nthere"}}]}],
        "links": [{"traceId": "3132333435363738393a3b3c3d3e3f40", "spanId": "4142434445464748",
                   "attributes": [{"key": "kind", "value": {"stringValue": "follows"}}]}],
        "status": {"code": 2, "message": "boom"}
      }]
    }]
  }],
  "resourceLogs": [{
    "resource": {"attributes": [{"key": "velun.agent.id", "value": {"stringValue": "agent-1"}}]},
    "scopeLogs": [{"scope": {"name": "lib"}, "logRecords": [{
      "timeUnixNano": "1705276802000000000", "observedTimeUnixNano": "1705276802000001000",
      "severityNumber": 17, "severityText": "ERROR", "eventName": "gen_ai.choice",
      "traceId": "0102030405060708090a0b0c0d0e0f10", "spanId": "1112131415161718",
      "body": {"kvlistValue": {"values": [{"key": "answer", "value": {"doubleValue": 0.5}}]}},
      "attributes": [{"key": "session.id", "value": {"stringValue": "s-1"}}]
    }]}]
  }],
  "resourceMetrics": [{
    "resource": {"attributes": [{"key": "velun.agent.id", "value": {"stringValue": "agent-1"}}]},
    "scopeMetrics": [{"scope": {"name": "lib"}, "metrics": [{
      "name": "tokens", "description": "Tokens used", "unit": "{token}",
      "sum": {"aggregationTemporality": 2, "isMonotonic": true, "dataPoints": [{
        "startTimeUnixNano": "1705276700000000000", "timeUnixNano": "1705276803000000000", "asInt": "1234",
        "attributes": [{"key": "session.id", "value": {"stringValue": "s-1"}}],
        "exemplars": [{"timeUnixNano": "1705276802500000000", "asDouble": 2.5,
                       "traceId": "0102030405060708090a0b0c0d0e0f10", "spanId": "1112131415161718",
                       "filteredAttributes": [{"key": "user", "value": {"stringValue": "u-1"}}]}]
      }]}
    }]}]
  }]
})";

// Appends the routed batch of each table and one quarantine entry, then checks that each table
// prints as exactly one JSON line with every column it holds.
TEST_F(QueryTest, TheJsonLinesOfEveryColumnType) {
  // Logs and metrics carry no tenant.id resource attribute, and their tenant_id comes out as
  // "demo" below; the spans get t-1 from theirs.
  auto routed = parse_otlp_routed(Json::parse(kEveryColumnBody), "demo", kIngestTime, "session.id", std::nullopt);
  ASSERT_THAT(routed, IsOk());
  for (const auto& [table, batch] : routed->at("agent-1")) {
    const std::string ids[] = {"every-column"};
    ASSERT_THAT(append(*catalog_, load("agent-1", table), batch, ids), IsOk());
  }
  sink::OtlpPayload payload = testing::json_payload("abc");
  QuarantineEntry entry;
  entry.payload_id = sha256_hex("abc");
  // The entry only points at the payload, so the payload must outlive the append.
  entry.payload = &payload;
  entry.reason = sink::QuarantineReason::DecodeFailed;
  entry.owed_tables = {"otel_spans"};
  entry.received_time = kIngestTime;
  TableCache cache;
  ASSERT_THAT(append_quarantine_entries(*catalog_, "agent-1", cache, std::span(&entry, 1)), IsOk());

  // The columns every OTEL row starts with, from the resource and scope.
  const auto span_block = [](std::string_view event_time) {
    return fmt::format(
        R"("tenant_id":"t-1","event_time":"{}","ingest_time":"2024-01-15T01:00:00+00:00","service_name":"svc",)"
        R"("resource_schema_url":"https://opentelemetry.io/schemas/1.26.0","resource_dropped_attributes_count":1,)"
        R"("resource_attributes":{{"service.name":"svc","tenant.id":"t-1","velun.agent.id":"agent-1"}},)"
        R"("scope_name":"lib","scope_version":"1.0","scope_attributes":{{"k":"true"}},"session_id":"s-1",)"
        R"("agent_id":"agent-1")",
        event_time);
  };
  const auto plain_block = [](std::string_view event_time) {
    return fmt::format(
        R"("tenant_id":"demo","event_time":"{}","ingest_time":"2024-01-15T01:00:00+00:00",)"
        R"("resource_attributes":{{"velun.agent.id":"agent-1"}},"scope_name":"lib","scope_attributes":{{}},)"
        R"("session_id":"s-1","agent_id":"agent-1")",
        event_time);
  };
  const std::string ids = R"("trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"1112131415161718")";
  // Attribute values print as strings ("tokens":"42", "k":"true"). duration_ms is end minus start,
  // 1500.0 here. Columns whose value is null, such as scope_version for logs, leave their keys
  // out. Keys inside value_json come out sorted.
  const std::pair<std::string_view, std::string> expected[] = {
      {OTEL_SPANS, "{" + span_block("2024-01-15T00:00:00.123456789+00:00") + "," + ids +
                       R"(,"parent_span_id":"2122232425262728","trace_state":"a=b","span_name":"chat \"quoted\"",)"
                       R"("span_kind":"CLIENT","start_time":"2024-01-15T00:00:00.123456789+00:00",)"
                       R"("end_time":"2024-01-15T00:00:01.623456789+00:00","duration_ms":1500.0,"status_code":"ERROR",)"
                       R"("status_message":"boom","flags":1,"dropped_attributes_count":2,"dropped_events_count":3,)"
                       R"("dropped_links_count":4,"span_attributes":{"session.id":"s-1","tokens":"42"}})"},
      {OTEL_SPAN_EVENTS, "{" + span_block("2024-01-15T00:00:00.500+00:00") + "," + ids +
                             R"(,"event_name":"prompt","event_attributes":{"text":"hi\nthere"}})"},
      {OTEL_SPAN_LINKS, "{" + span_block("2024-01-15T00:00:00.123456789+00:00") + "," + ids +
                            R"(,"linked_trace_id":"3132333435363738393a3b3c3d3e3f40",)"
                            R"("linked_span_id":"4142434445464748","link_attributes":{"kind":"follows"}})"},
      {OTEL_LOGS, "{" + plain_block("2024-01-15T00:00:02+00:00") +
                      R"(,"observed_time":"2024-01-15T00:00:02.000001+00:00",)" + ids +
                      R"(,"severity_number":17,"severity_text":"ERROR","event_name":"gen_ai.choice",)"
                      R"("body":"{\"values\":[{\"key\":\"answer\",\"value\":{\"doubleValue\":0.5}}]}",)"
                      R"("body_type":"kvlist",)"
                      R"("body_json":"{\"kvlistValue\":{\"values\":[{\"key\":\"answer\",\"value\":{\"doubleValue\":0.5}}]}}",)"
                      R"("log_attributes":{"session.id":"s-1"}})"},
      {OTEL_METRIC_POINTS,
       "{" + plain_block("2024-01-15T00:00:03+00:00") + R"(,"start_time":"2024-01-14T23:58:20+00:00",)" + ids +
           R"(,"metric_name":"tokens","metric_description":"Tokens used","metric_unit":"{token}","metric_type":"sum",)"
           R"("point_type":"int","aggregation_temporality":"CUMULATIVE","is_monotonic":true,"int_value":1234,)"
           R"("value_json":"{\"asInt\":\"1234\",\"attributes\":[{\"key\":\"session.id\",\"value\":{\"stringValue\":\"s-1\"}}],)"
           R"(\"exemplars\":[{\"asDouble\":2.5,\"filteredAttributes\":[{\"key\":\"user\",\"value\":{\"stringValue\":\"u-1\"}}],)"
           R"(\"spanId\":\"1112131415161718\",\"timeUnixNano\":\"1705276802500000000\",)"
           R"(\"traceId\":\"0102030405060708090a0b0c0d0e0f10\"}],\"startTimeUnixNano\":\"1705276700000000000\",)"
           R"(\"timeUnixNano\":\"1705276803000000000\"}","point_attributes":{"session.id":"s-1"}})"},
      {OTEL_METRIC_EXEMPLARS,
       "{" + plain_block("2024-01-15T00:00:02.500+00:00") + R"(,"metric_name":"tokens","metric_type":"sum",)" + ids +
           R"(,"value":2.5,"value_json":"{\"asDouble\":2.5,\"filteredAttributes\":[{\"key\":\"user\",)"
           R"(\"value\":{\"stringValue\":\"u-1\"}}],\"spanId\":\"1112131415161718\",)"
           R"(\"timeUnixNano\":\"1705276802500000000\",\"traceId\":\"0102030405060708090a0b0c0d0e0f10\"}",)"
           R"("filtered_attributes":{"user":"u-1"}})"},
      // A null detail and null committed tables leave their keys out.
      {OTEL_QUARANTINE,
       R"({"agent_id":"agent-1","received_time":"2024-01-15T01:00:00+00:00",)"
       R"("payload_id":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","signal":"traces",)"
       R"("encoding":"json","reason":"decode_failed","owed_tables":"otel_spans","body_len":3,"body":"616263"})"},
  };
  for (const auto& [table, line] : expected) {
    SCOPED_TRACE(table);
    auto batches = query_batches(*catalog_, "agent-1", table, std::nullopt, 10);
    ASSERT_THAT(batches, IsOk());
    CapturedFile out;
    auto written = write_json_lines(out.get(), *batches);
    ASSERT_THAT(written, IsOk());
    // Each table holds the one row appended above.
    EXPECT_EQ(*written, 1);
    EXPECT_EQ(out.text(), line + "\n");
  }
}

}  // namespace
}  // namespace velun
