// Collector ingestion against the in-process test server, over sockets.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "src/ingest/ingest.h"
#include "src/testing/warehouse.h"

namespace velun {
namespace {

using base::testing::IsOk;
using sink::OtlpPayload;
using sink::PayloadOutcome;
using sink::QuarantineReason;
using testing::json_payload;
using testing::kJan15;

using Outcomes = std::vector<PayloadOutcome>;

// Builds the Retry outcome that names the tables a payload still owes.
PayloadOutcome retry(std::vector<std::string> tables) { return PayloadOutcome::Retry{std::move(tables)}; }
PayloadOutcome quarantined(QuarantineReason reason) { return PayloadOutcome::Quarantined{reason}; }
// The outcome of a payload whose owed tables were all stored, or that produced no rows at all.
const PayloadOutcome kCommitted = PayloadOutcome::Committed{};

// A request holding spans (with events) and logs of one resource each.
std::string spans_and_logs_body(uint64_t seed) {
  // One span with one event, so the body feeds the spans and span-events tables.
  auto spans = nlohmann::json::parse(testing::spans_body({{.events = 1}}, seed));
  auto logs = nlohmann::json::parse(testing::logs_body(2, kJan15, seed));
  // The logs' resources are moved into the spans document, so one body also feeds the logs table.
  spans["resourceLogs"] = logs["resourceLogs"];
  return spans.dump();
}

// Parses as JSON, but its span cannot become a row, so it is expected as a row-build failure
// rather than a decode failure.
const std::string kUnroutable = R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"zz"}]}]}]})";

// Each test starts with agent-1's tables created and the cache empty.
class CollectorTest : public testing::WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    create_agent_tables("agent-1");
    agent_.emplace(AgentId::try_from("agent-1").value());
  }

  // Outcomes and the standard error lines of one call.
  std::pair<Outcomes, std::string> ingest(const std::vector<OtlpPayload>& payloads) {
    ::testing::internal::CaptureStderr();
    // The agent is forced to agent-1, with "session.id" as the session key and "demo" as the
    // tenant.
    auto outcomes = ingest_payloads_for_agent(*catalog_, cache_, *agent_, "session.id", "demo", payloads);
    // Capture stops here even when ingestion failed, so one test's warnings never leak into
    // another's.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(outcomes, IsOk());
    // A failed call still returns an empty list, so the comparisons that follow fail instead of
    // crashing.
    return {outcomes.value_or(Outcomes{}), err};
  }

  // Counts rows by loading the table afresh and scanning all of it, independent of the cache.
  int64_t rows(std::string_view table) { return testing::row_count(testing::scan_all(load("agent-1", table))); }

  // Each matching POST to the table's path gets 503, so its snapshot commit fails; by default only
  // the first one.
  void fail_commits_to(std::string_view table, int times = 1) {
    testserver::Fault fault;
    fault.method = "POST";
    fault.path = fmt::format("*/tables/{}", table);
    fault.status = 503;
    fault.times = times;
    ASSERT_THAT(control().add_fault(fault), IsOk());
  }

  TableCache cache_;
  std::optional<AgentId> agent_;
};

// With no payloads, no request reaches the server and no warning is written.
TEST_F(CollectorTest, EmptyListTouchesNothing) {
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto [outcomes, err] = ingest({});
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(err, "");
  EXPECT_TRUE(control().requests().value().empty());
}

TEST_F(CollectorTest, OutcomesOfDecodeAndRowBuildFailures) {
  // These are a non-JSON body, an unroutable one, one valid span, and a request with no resources,
  // which yields no rows and owes nothing.
  auto [outcomes, err] = ingest({json_payload("abc"), json_payload(kUnroutable),
                                 json_payload(testing::spans_body({{}}, 1)), json_payload(R"({"resourceSpans":[]})")});
  EXPECT_EQ(outcomes, (Outcomes{quarantined(QuarantineReason::DecodeFailed), quarantined(QuarantineReason::RowBuildFailed),
                                kCommitted, kCommitted}));
  EXPECT_EQ(err, "");
  auto quarantine = testing::scan_all(load("agent-1", OTEL_QUARANTINE));
  // Quarantine rows keep the order of their payloads.
  EXPECT_EQ(testing::text_values(quarantine, "reason"), (std::vector<std::string>{"decode_failed", "row_build_failed"}));
  const auto details = testing::text_values(quarantine, "detail");
  EXPECT_TRUE(details[0].starts_with("parse OTLP JSON: ")) << details[0];
  // Only the valid payload adds a row.
  EXPECT_EQ(rows(OTEL_SPANS), 1);
}

TEST_F(CollectorTest, RowsPastTheCallsBudgetWaitForTheNextCallOrAreQuarantinedAlone) {
  const uint64_t kept = collector_rows_per_call;
  // With a budget of 3 rows per call, two 2-span payloads cannot both fit.
  collector_rows_per_call = 3;
  const OtlpPayload first = json_payload(testing::spans_body({{}, {}}, 1));
  const OtlpPayload second = json_payload(testing::spans_body({{}, {}}, 2));
  const OtlpPayload too_many = json_payload(testing::spans_body({{}, {}, {}, {}}, 3));
  auto [outcomes, err] = ingest({first, second, too_many});
  // The second and third would take the call past 3 rows.
  EXPECT_EQ(outcomes, (Outcomes{kCommitted, retry({}), retry({})}));
  EXPECT_EQ(err, "");
  // Only the first payload's two spans were stored.
  EXPECT_EQ(rows(OTEL_SPANS), 2);

  // Offered again first, one that passes the budget alone is quarantined,
  // and the next one is stored.
  std::tie(outcomes, err) = ingest({too_many, second});
  // Coming first, the 4-span payload meets the full budget and still exceeds it, so it is
  // quarantined; the 2-span one then fits.
  EXPECT_EQ(outcomes, (Outcomes{quarantined(QuarantineReason::RowBuildFailed), kCommitted}));
  EXPECT_EQ(rows(OTEL_SPANS), 4);
  auto quarantine = testing::scan_all(load("agent-1", OTEL_QUARANTINE));
  EXPECT_EQ(testing::text_values(quarantine, "detail"),
            std::vector<std::string>{"OTLP payload yields more than 3 rows"});
  // Restores the global budget for later tests.
  collector_rows_per_call = kept;
}

TEST_F(CollectorTest, FailedQuarantineAppendRetriesOnlyThoseAndStoresTheRest) {
  // Only the quarantine commit fails, and only once.
  fail_commits_to(OTEL_QUARANTINE);
  auto [outcomes, err] = ingest({json_payload(testing::spans_body({{}}, 1)), json_payload("abc"),
                                 json_payload(testing::logs_body(1, kJan15, 3), sink::OtlpSignal::Logs)});
  // Only the undecodable payload is retried, owing just the quarantine table; the others are
  // stored in the same call.
  EXPECT_EQ(outcomes, (Outcomes{kCommitted, retry({"otel_quarantine"}), kCommitted}));
  EXPECT_TRUE(err.starts_with("warning: OTLP quarantine append failed; retrying payloads: commit snapshot: "
                              "ServiceUnavailable => "))
      << err;
  // The failure produces exactly one warning line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(rows(OTEL_SPANS), 1);
  EXPECT_EQ(rows(OTEL_LOGS), 1);

  // The retried payload still does not decode and is quarantined this time.
  auto [again, quiet] = ingest({json_payload("abc", sink::OtlpSignal::Traces, {"otel_quarantine"})});
  // The fault is used up, so this time the quarantine append succeeds.
  EXPECT_EQ(again, (Outcomes{quarantined(QuarantineReason::DecodeFailed)}));
  EXPECT_EQ(quiet, "");
}

// Failing commits cost only the failing tables, and the retry writes only those.
TEST_F(CollectorTest, FailingTablesAreRetriedAlone) {
  struct Case {
    std::vector<std::string_view> failing;
    PayloadOutcome outcome;
    // Warnings follow table-name order, since tables are grouped in a sorted map, as do the owed
    // names in each Retry.
    std::vector<std::string> warned;  // tables named by the warning lines, in order
  } cases[] = {
      {{OTEL_SPAN_EVENTS}, retry({"otel_span_events"}), {"otel_span_events"}},
      {{OTEL_SPANS, OTEL_LOGS}, retry({"otel_logs", "otel_spans"}), {"otel_logs", "otel_spans"}},
  };
  // Each case uses its own seed, so its body has its own ingest id.
  uint64_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warned.front());
    for (std::string_view table : c.failing) fail_commits_to(table);
    const std::string body = spans_and_logs_body(++seed);
    auto [outcomes, err] = ingest({json_payload(body)});
    EXPECT_EQ(outcomes, (Outcomes{c.outcome}));
    std::string expected_prefixes;
    size_t at = 0;
    for (const std::string& table : c.warned) {
      const std::string prefix =
          fmt::format("warning: OTLP table agent-1.{} failed; retrying owed payloads: commit snapshot: ", table);
      // Each warning line must begin with its table's prefix, in order.
      ASSERT_EQ(err.compare(at, prefix.size(), prefix), 0) << err;
      at = err.find('\n', at) + 1;
    }
    // No warning lines beyond the expected ones.
    EXPECT_EQ(at, err.size()) << err;

    // The retry writes only what is owed, and every table ends with the rows once.
    const auto& owed = std::get<PayloadOutcome::Retry>(c.outcome.value).owed_tables;
    // Offering the body again with only the owed tables writes those and skips the rest.
    auto [retried, quiet] = ingest({json_payload(body, sink::OtlpSignal::Traces, owed)});
    EXPECT_EQ(retried, (Outcomes{kCommitted}));
    EXPECT_EQ(quiet, "");
  }
  // Each of the two bodies lands once, with one span, one event and two log records.
  EXPECT_EQ(rows(OTEL_SPANS), 2);
  EXPECT_EQ(rows(OTEL_SPAN_EVENTS), 2);
  EXPECT_EQ(rows(OTEL_LOGS), 4);
}

// Both payloads hash to the same ingest id, so they are grouped into a single contribution and one
// append.
TEST_F(CollectorTest, IdenticalBodiesAreStoredOnceUnderOneId) {
  const std::string body = testing::spans_body({{}, {}}, 5);
  auto [outcomes, err] = ingest({json_payload(body), json_payload(body)});
  EXPECT_EQ(outcomes, (Outcomes{kCommitted, kCommitted}));
  const iceberg::Table spans = load("agent-1", OTEL_SPANS);
  // One snapshot, tagged with the SHA-256 hex of the body.
  ASSERT_EQ(spans.meta().snapshots.size(), 1u);
  // Two rows, not four: the duplicate added nothing.
  EXPECT_EQ(spans.meta().snapshots[0].summary.additional_properties.at("velun.ingest-id"), sha256_hex(body));
  EXPECT_EQ(rows(OTEL_SPANS), 2);
}

TEST_F(CollectorTest, StoredPayloadsAreOnlyReloaded) {
  const std::string body = spans_and_logs_body(7);
  ASSERT_EQ(ingest({json_payload(body)}).first, (Outcomes{kCommitted}));
  // A fresh cache, as another exporter would have, sees the ids too.
  cache_ = TableCache{};
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto [outcomes, err] = ingest({json_payload(body)});
  EXPECT_EQ(outcomes, (Outcomes{kCommitted}));
  // Nothing is committed and no data file is written, since every id is found already ingested.
  EXPECT_EQ(count_requests("POST", "/tables/"), 0);
  EXPECT_EQ(count_requests("PUT", ".parquet"), 0);
  EXPECT_EQ(rows(OTEL_SPANS), 1);
}

// Tables not in the owed list are skipped before their rows are collected.
TEST_F(CollectorTest, OwedTablesLimitWhatIsWritten) {
  const std::string body = spans_and_logs_body(8);
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto [outcomes, err] = ingest({json_payload(body, sink::OtlpSignal::Traces, {"otel_logs"})});
  EXPECT_EQ(outcomes, (Outcomes{kCommitted}));
  // The spans table is not even loaded.
  EXPECT_EQ(count_requests("GET", "/tables/otel_spans"), 0);
  EXPECT_EQ(rows(OTEL_LOGS), 2);
  // The body's spans are dropped and its two log records are stored.
  EXPECT_EQ(rows(OTEL_SPANS), 0);
}

// One call uses one wall-clock reading for every row and quarantine entry.
TEST_F(CollectorTest, OneIngestTimeAndTheForcedAgentAndTenant) {
  // The resource names another agent; rows still go to agent-1.
  auto [outcomes, err] = ingest({json_payload(testing::spans_body({{}}, 1, "someone-else")),
                                 json_payload(testing::logs_body(2, kJan15, 2), sink::OtlpSignal::Logs),
                                 json_payload("abc")});
  ASSERT_EQ(outcomes.size(), 3u);
  std::set<int64_t> times;
  for (std::string_view table : {OTEL_SPANS, OTEL_LOGS}) {
    auto batches = testing::scan_all(load("agent-1", table));
    for (const auto& b : batches) {
      // The ingest_time column is read as a timestamp array.
      auto* ingest_time = static_cast<const columnar::TimestampArray*>(b->column_by_name("ingest_time").get());
      for (int64_t i = 0; i < b->num_rows(); ++i) times.insert(ingest_time->value(i));
    }
    for (const std::string& v : testing::text_values(batches, "agent_id")) EXPECT_EQ(v, "agent-1");
    for (const std::string& v : testing::text_values(batches, "tenant_id")) EXPECT_EQ(v, "demo");
  }
  for (const auto& b : testing::scan_all(load("agent-1", OTEL_QUARANTINE))) {
    auto* received = static_cast<const columnar::TimestampArray*>(b->column_by_name("received_time").get());
    for (int64_t i = 0; i < b->num_rows(); ++i) times.insert(received->value(i));
  }
  // Ingest times and quarantine received times all share a single value.
  EXPECT_EQ(times.size(), 1u);
}

// The dropped logs table fails to load, so only it is owed and only it stays out of the cache.
TEST_F(CollectorTest, FailedLoadLeavesTheTableOutOfTheCache) {
  ASSERT_THAT(catalog_->drop_table(iceberg::TableIdentifier::make({"agent-1"}, "otel_logs").value()), IsOk());
  auto [outcomes, err] = ingest({json_payload(spans_and_logs_body(9))});
  EXPECT_EQ(outcomes, (Outcomes{retry({"otel_logs"})}));
  EXPECT_TRUE(err.starts_with("warning: OTLP table agent-1.otel_logs failed; retrying owed payloads: load table "
                              "agent-1.otel_logs: "))
      << err;
  // A failed load puts nothing back in the cache.
  EXPECT_FALSE(cache_.contains(iceberg::TableIdentifier::make({"agent-1"}, "otel_logs").value()));
  // Tables that were stored stay cached for the next call.
  EXPECT_TRUE(cache_.contains(iceberg::TableIdentifier::make({"agent-1"}, "otel_spans").value()));
}

// A recorded outcome comes first, then any owed tables as a Retry, and otherwise Committed.
TEST(CollectorProgressTest, FinalOutcome) {
  CollectorPayloadProgress owed;
  owed.owed = {"otel_spans", "otel_logs"};
  // Marking a table that was not owed changes nothing.
  mark_table_committed(owed, "otel_metric_points");
  // Owed names come out sorted, not in the order they were inserted.
  EXPECT_EQ(std::move(owed).final_outcome(), retry({"otel_logs", "otel_spans"}));

  CollectorPayloadProgress done;
  done.owed = {"otel_spans"};
  mark_table_committed(done, "otel_spans");
  EXPECT_EQ(std::move(done).final_outcome(), kCommitted);

  CollectorPayloadProgress recorded;
  recorded.owed = {"otel_spans"};
  recorded.outcome = quarantined(QuarantineReason::RowBuildFailed);
  // The recorded outcome wins, even while tables are still owed.
  EXPECT_EQ(std::move(recorded).final_outcome(), quarantined(QuarantineReason::RowBuildFailed));
}

}  // namespace
}  // namespace velun
