// Quarantine replay against the in-process test server.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing.h"
#include "columnar/builder.h"
#include "src/ingest/ingest.h"
#include "src/testing/warehouse.h"

namespace velun {
namespace {

using base::testing::IsOk;
using sink::OtlpPayload;
using sink::QuarantineReason;
using testing::json_payload;
using testing::kJan15;

// Builds one JSON body holding one span and two log records. The seed varies the content, so each
// seed gives a different body and a different payload id.
std::string spans_and_logs_body(uint64_t seed) {
  auto spans = nlohmann::json::parse(testing::spans_body({{}}, seed));
  spans["resourceLogs"] = nlohmann::json::parse(testing::logs_body(2, kJan15, seed))["resourceLogs"];
  return spans.dump();
}

// agent_ is optional only so that the AgentId can be built after the agent's tables exist.
class ReplayTest : public testing::WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    create_agent_tables("agent-1");
    agent_.emplace(AgentId::try_from("agent-1").value());
  }

  // A fresh TableCache is used for each call. A failed ASSERT here aborts only this helper, not
  // the calling test.
  void quarantine(const std::vector<OtlpPayload>& payloads, QuarantineReason reason) {
    TableCache cache;
    ASSERT_THAT(quarantine_payloads_for_agent(*catalog_, cache, *agent_, payloads, reason), IsOk());
  }

  base::Result<size_t> replay(ReplayFilters filters = {}) {
    return replay_quarantine_with_catalog(*catalog_, "demo", *agent_, "session.id", filters);
  }

  int64_t rows(std::string_view table) { return testing::row_count(testing::scan_all(load("agent-1", table))); }

  std::optional<AgentId> agent_;
};

// No GET of the spans table shows that an empty quarantine returns before ingestion touches any
// table.
TEST_F(ReplayTest, EmptyQuarantineReplaysNothing) {
  ASSERT_THAT(control().clear_requests(), IsOk());
  EXPECT_EQ(replay(), 0u);
  EXPECT_EQ(count_requests("GET", "/tables/otel_spans"), 0);
}

// The quarantine holds 3 rows: the spans payload (2 spans) and the logs payload (3 records) under
// AttemptsExhausted, plus the undecodable "abc" under DecodeFailed. Payload ids are the SHA-256
// hex of each body.
TEST_F(ReplayTest, FiltersSelectRows) {
  const OtlpPayload spans = json_payload(testing::spans_body({{}, {}}, 1));
  const OtlpPayload logs = json_payload(testing::logs_body(3, kJan15, 2), sink::OtlpSignal::Logs);
  quarantine({spans, logs}, QuarantineReason::AttemptsExhausted);
  quarantine({json_payload("abc")}, QuarantineReason::DecodeFailed);

  // An all-'0' id matches no row, so nothing is replayed.
  EXPECT_EQ(replay({.payload_id = std::string(64, '0')}), 0u);
  EXPECT_EQ(replay({.payload_id = sha256_hex(logs.body_text())}), 1u);
  EXPECT_EQ(rows(OTEL_LOGS), 3);
  EXPECT_EQ(rows(OTEL_SPANS), 0);
  // The reason filter selects spans and logs. The logs count stays at 3 because those logs were
  // already stored by the previous replay.
  EXPECT_EQ(replay({.reason = QuarantineReason::AttemptsExhausted}), 2u);
  EXPECT_EQ(rows(OTEL_SPANS), 2);
  EXPECT_EQ(rows(OTEL_LOGS), 3);
  // The filters combine: the logs row has the wrong reason, so 0 rows match.
  EXPECT_EQ(replay({.payload_id = sha256_hex(logs.body_text()), .reason = QuarantineReason::DecodeFailed}), 0u);

  // Everything again, the undecodable row included: nothing is stored twice
  // and the bad payload is not quarantined a second time.
  ASSERT_THAT(control().clear_requests(), IsOk());
  // The count includes payloads already stored and the undecodable one, because it counts what was
  // handed to ingestion.
  EXPECT_EQ(replay(), 3u);
  EXPECT_EQ(rows(OTEL_SPANS), 2);
  EXPECT_EQ(rows(OTEL_LOGS), 3);
  EXPECT_EQ(rows(OTEL_QUARANTINE), 3);
  EXPECT_EQ(count_requests("POST", "/tables/otel_"), 0);
}

// A traces payload that also carries logs but owes only otel_logs stores its 2 logs and no spans.
TEST_F(ReplayTest, OwedTablesAreHonoured) {
  quarantine({json_payload(spans_and_logs_body(3), sink::OtlpSignal::Traces, {"otel_logs"})},
             QuarantineReason::AttemptsExhausted);
  EXPECT_EQ(replay(), 1u);
  EXPECT_EQ(rows(OTEL_LOGS), 2);
  EXPECT_EQ(rows(OTEL_SPANS), 0);
}

// The first payload has spans and logs, and the second has only logs. The 503 on span POSTs leaves
// just the first payload in Retry, so the error count is 1. Both payloads' logs still land, giving
// 3 rows.
TEST_F(ReplayTest, UnresolvedPayloadsFailTheReplayUntilTheCauseIsGone) {
  quarantine({json_payload(spans_and_logs_body(4)), json_payload(testing::logs_body(1, kJan15, 5))},
             QuarantineReason::AttemptsExhausted);
  testserver::Fault fault;
  fault.method = "POST";
  fault.path = "*/tables/otel_spans";
  fault.status = 503;
  ASSERT_THAT(control().add_fault(fault), IsOk());

  ::testing::internal::CaptureStderr();
  auto failed = replay();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(failed, base::testing::IsErrorWith("quarantine replay left 1 payload(s) unresolved"));
  EXPECT_TRUE(err.starts_with("warning: OTLP table agent-1.otel_spans failed; retrying owed payloads: ")) << err;
  EXPECT_EQ(rows(OTEL_LOGS), 3);

  // The rerun stores the missing span. The logs stay at 3, so tables a payload was already stored
  // in are not written again.
  EXPECT_EQ(replay(), 2u);
  EXPECT_EQ(rows(OTEL_SPANS), 1);
  EXPECT_EQ(rows(OTEL_LOGS), 3);
}

TEST_F(ReplayTest, AReplayOfOnePayloadDuringAReplayOfAllStoresEachOnce) {
  std::vector<OtlpPayload> payloads;
  for (uint64_t seed : {11, 12, 13}) payloads.push_back(json_payload(spans_and_logs_body(seed)));
  quarantine(payloads, QuarantineReason::AttemptsExhausted);
  const std::string one = sha256_hex(payloads[1].body_text());

  // The replay of one payload commits between the other's check and its
  // first commit, so that commit conflicts and the reloaded table holds one
  // of its payloads.
  testing::InterposingCatalog overlapping(*catalog_, [&] { EXPECT_EQ(replay({.payload_id = one}), 1u); });
  ::testing::internal::CaptureStderr();
  // The overlapping catalog is passed directly, so the single-payload replay fires while the full
  // replay is in progress.
  auto all = replay_quarantine_with_catalog(overlapping, "demo", *agent_, "session.id", {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The replay still counts all 3 payloads, and each table holds every payload exactly once: 3
  // spans and 2×3 logs.
  EXPECT_EQ(all, 3u) << err;
  EXPECT_EQ(rows(OTEL_SPANS), 3);
  EXPECT_EQ(rows(OTEL_LOGS), 6);
  for (std::string_view table : {OTEL_SPANS, OTEL_LOGS}) {
    SCOPED_TRACE(table);
    std::vector<std::string> recorded;
    for (const auto& snapshot : load("agent-1", table).meta().snapshots) {
      recorded.emplace_back(snapshot.summary.additional_properties.at("velun.ingest-id"));
    }
    // Commit order is not fixed, so the ids are sorted before comparing. One snapshot carries the
    // single payload's id, and one carries the other two ids joined by a comma.
    std::sort(recorded.begin(), recorded.end());
    std::vector<std::string> expected = {one, fmt::format("{},{}", sha256_hex(payloads[0].body_text()),
                                                          sha256_hex(payloads[2].body_text()))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);
  }
}

TEST_F(ReplayTest, RowsWithUnknownEncodingOrSignalArePassedOver) {
  // Quarantine rows written by hand, as another writer could leave them.
  const OtlpPayload payload = json_payload(testing::logs_body(1), sink::OtlpSignal::Logs);
  // All 3 entries share one payload and differ only by id, so whatever is replayed comes from the
  // hand-set columns.
  std::vector<QuarantineEntry> entries(3);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].payload_id = fmt::format("id-{}", i);
    entries[i].payload = &payload;
    entries[i].reason = QuarantineReason::AttemptsExhausted;
  }
  const iceberg::Table table = load("agent-1", OTEL_QUARANTINE);
  auto batch = quarantine_batch(table.meta(), "agent-1", entries).value();
  // Values are appended in row order. The rows are ("JSON", "logs"), ("json", "Logs") and ("json",
  // "logs"), and only the third parses on both columns.
  columnar::StringBuilder encodings, signals;
  encodings.append("JSON");
  signals.append("logs");
  encodings.append("json");
  signals.append("Logs");
  encodings.append("json");
  signals.append("logs");
  std::vector<columnar::ArrayPtr> columns = batch->columns();
  columns[static_cast<size_t>(batch->schema()->field_index("encoding"))] = encodings.finish().value();
  columns[static_cast<size_t>(batch->schema()->field_index("signal"))] = signals.finish().value();
  auto odd = columnar::RecordBatch::make(batch->schema(), columns).value();
  // The batch is appended under its own ingest id, so it does not clash with any payload id.
  ASSERT_THAT(append(*catalog_, table, odd, std::vector<std::string>{"hand:1"}), IsOk());

  // Only the third row is replayed, which stores its single log record.
  EXPECT_EQ(replay(), 1u);
  EXPECT_EQ(rows(OTEL_LOGS), 1);
}

TEST(ReplayParsingTest, OwedTablesAndSignals) {
  // Empty pieces between commas are dropped.
  EXPECT_EQ(parse_owed_tables("otel_spans,,otel_logs").value(), (std::vector<std::string>{"otel_spans", "otel_logs"}));
  EXPECT_EQ(parse_owed_tables("").value(), std::vector<std::string>{});
  // The quarantine table's own name is accepted, and repeats are kept.
  EXPECT_EQ(parse_owed_tables("otel_quarantine,otel_spans,otel_quarantine").value(),
            (std::vector<std::string>{"otel_quarantine", "otel_spans", "otel_quarantine"}));
  // The double space in the message comes from the untrimmed piece " otel_logs".
  EXPECT_THAT(parse_owed_tables("otel_spans, otel_logs"),
              base::testing::IsErrorWith("unknown owed quarantine table  otel_logs"));
  EXPECT_THAT(parse_owed_tables("OTEL_SPANS"), base::testing::IsErrorWith("unknown owed quarantine table OTEL_SPANS"));

  EXPECT_EQ(parse_signal("traces"), sink::OtlpSignal::Traces);
  EXPECT_EQ(parse_signal("logs"), sink::OtlpSignal::Logs);
  EXPECT_EQ(parse_signal("metrics"), sink::OtlpSignal::Metrics);
  for (std::string_view bad : {"Traces", " logs", "metric", ""}) EXPECT_EQ(parse_signal(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velun
