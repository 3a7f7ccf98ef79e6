// Quarantine rows and appends against the in-process test server.
#include <gtest/gtest.h>

#include <utility>

#include "base/testing.h"
#include "iceberg/arrow_schema.h"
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

// Spans with one event and one link, and logs, in one request.
std::string wide_body(uint64_t seed = 3) {
  // The seed changes the generated ids, so each seed gives a different body and therefore a
  // different sha256 payload_id; the tests use seeds 3 and 6 to get two distinct ids.
  auto body = nlohmann::json::parse(testing::spans_body({{.events = 1}}, seed));
  // A link on the first span means that decoding the body also routes a row to otel_span_links,
  // alongside the spans and the event.
  body["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["links"] = {
      {{"traceId", testing::hex_id(4, 32)}, {"spanId", testing::hex_id(5, 16)}}};
  // Only resourceLogs is copied from a one-record logs body, so the same request also routes a row
  // to otel_logs.
  body["resourceLogs"] = nlohmann::json::parse(testing::logs_body(1))["resourceLogs"];
  return body.dump();
}

// Each test gets agent-1's tables and one TableCache, and that cache is reused by every quarantine
// call in the test, so a later call can work from a table that an earlier call loaded or reloaded.
class QuarantineTest : public testing::WarehouseTest {
 protected:
  void SetUp() override {
    WarehouseTest::SetUp();
    // The quarantine table has to exist before any call, because quarantine_payloads_for_agent
    // loads it rather than creating it.
    create_agent_tables("agent-1");
    agent_.emplace(AgentId::try_from("agent-1").value());
  }

  // Binds the fixture's catalog, cache and agent, so each test passes only the payloads and the
  // reason.
  base::Result<std::vector<PayloadOutcome>> quarantine(const std::vector<OtlpPayload>& payloads,
                                                       QuarantineReason reason) {
    return quarantine_payloads_for_agent(*catalog_, cache_, *agent_, payloads, reason);
  }

  // Loads the table again on each call, so the scan sees the current snapshot and not the cached
  // table.
  std::vector<columnar::RecordBatchPtr> rows() { return testing::scan_all(load("agent-1", OTEL_QUARANTINE)); }

  TableCache cache_;
  std::optional<AgentId> agent_;
};

// Four payloads are quarantined in one call and each lands as one row, in the order given. Only
// payloads that name owed tables have their body decoded. From what the decoded body routes to,
// committed_tables keeps the tables that are not owed. A body that does not parse leaves
// committed_tables null.
TEST_F(QuarantineTest, RowValues) {
  OtlpPayload abc = json_payload("abc");
  abc.content_encoding = "gzip";
  // Not decoded without owed tables, whatever its encoding claims.
  abc.encoding = sink::OtlpEncoding::Protobuf;
  // The declared signal is Logs although the body carries spans and logs; the row keeps the
  // declared signal.
  OtlpPayload owed_one = json_payload(wide_body(), sink::OtlpSignal::Logs, {"otel_spans"});
  OtlpPayload owed_two = json_payload(wide_body(6), sink::OtlpSignal::Metrics, {"otel_spans", "otel_logs"});
  // "{" does not parse, so this payload owes otel_logs yet ends up with no committed tables.
  OtlpPayload corrupt_owed = json_payload("{", sink::OtlpSignal::Traces, {"otel_logs"});

  auto outcomes = quarantine({abc, owed_one, owed_two, corrupt_owed}, QuarantineReason::AttemptsExhausted);
  ASSERT_THAT(outcomes, IsOk());
  // Every payload gets the reason it was given, whether its body decoded or not.
  EXPECT_EQ(*outcomes, std::vector<PayloadOutcome>(4, PayloadOutcome::Quarantined{QuarantineReason::AttemptsExhausted}));

  const auto batches = rows();
  using V = std::vector<std::string>;
  EXPECT_EQ(testing::text_values(batches, "agent_id"), V(4, "agent-1"));
  // payload_id is the sha256 hex of the raw body bytes, which is why seeds 3 and 6 give different
  // ids.
  EXPECT_EQ(testing::text_values(batches, "payload_id"),
            (V{sha256_hex("abc"), sha256_hex(wide_body()), sha256_hex(wide_body(6)), sha256_hex("{")}));
  EXPECT_EQ(testing::text_values(batches, "signal"), (V{"traces", "logs", "metrics", "traces"}));
  EXPECT_EQ(testing::text_values(batches, "encoding"), (V{"protobuf", "json", "json", "json"}));
  // text_values shows a null cell as "<null>"; only abc set a content encoding.
  EXPECT_EQ(testing::text_values(batches, "content_encoding"), (V{"gzip", "<null>", "<null>", "<null>"}));
  EXPECT_EQ(testing::text_values(batches, "reason"), V(4, "attempts_exhausted"));
  EXPECT_EQ(testing::text_values(batches, "detail"), V(4, "<null>"));
  // wide_body routes to otel_spans, otel_span_events, otel_span_links and otel_logs. Owing
  // otel_spans leaves the other three, joined by commas in byte order. Owing otel_spans and
  // otel_logs leaves events and links.
  EXPECT_EQ(testing::text_values(batches, "committed_tables"),
            (V{"<null>", "otel_logs,otel_span_events,otel_span_links",
               "otel_span_events,otel_span_links", "<null>"}));
  // Unlike committed_tables, the owed tables keep the order the payload gave:
  // "otel_spans,otel_logs" is not sorted.
  EXPECT_EQ(testing::text_values(batches, "owed_tables"),
            (V{"<null>", "otel_spans", "otel_spans,otel_logs", "otel_logs"}));
  // One call writes one data file, so the scan yields a single batch; the batches[0] lookups below
  // depend on this.
  ASSERT_EQ(batches.size(), 1u);
  auto* body_len = static_cast<const columnar::Int64Array*>(batches[0]->column_by_name("body_len").get());
  auto* body = static_cast<const columnar::LargeBinaryArray*>(batches[0]->column_by_name("body").get());
  // body_len counts the raw body bytes, so it is 3 for "abc".
  EXPECT_EQ(body_len->value(0), 3);
  EXPECT_EQ(body->value(0), "abc");
  EXPECT_EQ(body->value(1), wide_body());
  auto* received = static_cast<const columnar::TimestampArray*>(batches[0]->column_by_name("received_time").get());
  // All entries from one call share one received_time.
  EXPECT_EQ(received->value(0), received->value(3));

  const iceberg::Table table = load("agent-1", OTEL_QUARANTINE);
  // The snapshot summary records "reason:payload_id" for each entry, in payload order and joined
  // by commas. These keys are what later calls check to skip repeats.
  EXPECT_EQ(table.meta().current_snapshot()->summary.additional_properties.at("velun.ingest-id"),
            fmt::format("attempts_exhausted:{},attempts_exhausted:{},attempts_exhausted:{},attempts_exhausted:{}",
                        sha256_hex("abc"), sha256_hex(wide_body()), sha256_hex(wide_body(6)), sha256_hex("{")));
}

// A repeat of an already stored reason and payload writes nothing and prints a skip note, but is
// still answered as quarantined.
TEST_F(QuarantineTest, SameReasonTwiceKeepsOneRow) {
  const OtlpPayload abc = json_payload("abc");
  ASSERT_THAT(quarantine({abc}, QuarantineReason::DecodeFailed), IsOk());
  // already_ingested looks up the "reason:payload_id" key in the recorded ingest ids of the
  // table's metadata.
  EXPECT_TRUE(already_ingested(load("agent-1", OTEL_QUARANTINE).meta(), "decode_failed:" + sha256_hex("abc")));

  ::testing::internal::CaptureStderr();
  auto again = quarantine({abc}, QuarantineReason::DecodeFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "skip agent-1.otel_quarantine: every payload was already ingested\n");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, (std::vector<PayloadOutcome>{PayloadOutcome::Quarantined{QuarantineReason::DecodeFailed}}));
  // The repeat added no row.
  EXPECT_EQ(testing::row_count(rows()), 1);

  // A call that brings the stored one again with a new one (an emitter sent
  // it twice) stores only the new one, and answers both quarantined.
  auto mixed = quarantine({abc, json_payload("def")}, QuarantineReason::DecodeFailed);
  ASSERT_THAT(mixed, IsOk());
  EXPECT_EQ(*mixed, std::vector<PayloadOutcome>(2, PayloadOutcome::Quarantined{QuarantineReason::DecodeFailed}));
  // abc appears once, from the first call.
  EXPECT_THAT(testing::text_values(rows(), "payload_id"),
              ::testing::UnorderedElementsAre(sha256_hex("abc"), sha256_hex("def")));
  const iceberg::Table table = load("agent-1", OTEL_QUARANTINE);
  // The new snapshot's key holds only def; the entry already recorded is dropped both from the
  // rows and from the key.
  EXPECT_EQ(table.meta().current_snapshot()->summary.additional_properties.at("velun.ingest-id"),
            "decode_failed:" + sha256_hex("def"));
}

// Duplicates inside one call collapse to one row, but each payload still gets its own outcome. The
// reason is part of the key, so abc under decode_failed is a new row next to its
// attempts_exhausted row.
TEST_F(QuarantineTest, APayloadTwiceInOneCallGivesOneRow) {
  // Through both callers: the exporter's quarantine of a batch whose window
  // ended, and collector ingestion of payloads that do not decode.
  const OtlpPayload abc = json_payload("abc"), def = json_payload("def");
  // abc, def, abc gives three outcomes but only two rows.
  auto direct = quarantine({abc, def, abc}, QuarantineReason::AttemptsExhausted);
  ASSERT_THAT(direct, IsOk());
  EXPECT_EQ(*direct, std::vector<PayloadOutcome>(3, PayloadOutcome::Quarantined{QuarantineReason::AttemptsExhausted}));
  const std::vector<OtlpPayload> twice = {abc, abc};
  // "abc" is not valid JSON, so ingestion quarantines both copies with DecodeFailed and stores one
  // row.
  auto collected = ingest_payloads_for_agent(*catalog_, cache_, *agent_, "session.id", "demo", twice);
  ASSERT_THAT(collected, IsOk());
  EXPECT_EQ(*collected, std::vector<PayloadOutcome>(2, PayloadOutcome::Quarantined{QuarantineReason::DecodeFailed}));

  EXPECT_THAT(testing::text_values(rows(), "reason"),
              ::testing::UnorderedElementsAre("attempts_exhausted", "attempts_exhausted", "decode_failed"));
  std::vector<std::string> recorded;
  // Each call that wrote rows added one snapshot, and snapshots are listed in commit order.
  for (const auto& snapshot : load("agent-1", OTEL_QUARANTINE).meta().snapshots) {
    recorded.emplace_back(snapshot.summary.additional_properties.at("velun.ingest-id"));
  }
  EXPECT_THAT(recorded, ::testing::ElementsAre(fmt::format("attempts_exhausted:{},attempts_exhausted:{}",
                                                           sha256_hex("abc"), sha256_hex("def")),
                                               "decode_failed:" + sha256_hex("abc")));
}

// def was committed through a different cache, and the third call still leaves it out. So the
// repeat check must look past the stale table held in cache_.
TEST_F(QuarantineTest, APayloadQuarantinedByAnotherWriterIsLeftOut) {
  // The cache holds the table from before the other writer's commit.
  ASSERT_THAT(quarantine({json_payload("abc")}, QuarantineReason::AttemptsExhausted), IsOk());
  // A separate TableCache acts as a second writer with its own view of the table.
  TableCache other;
  const std::vector<OtlpPayload> def = {json_payload("def")};
  ASSERT_THAT(quarantine_payloads_for_agent(*catalog_, other, *agent_, def, QuarantineReason::AttemptsExhausted),
              IsOk());
  // The stale cache_ is from before def was committed; def still appears only once below.
  auto mixed = quarantine({json_payload("def"), json_payload("ghi")}, QuarantineReason::AttemptsExhausted);
  ASSERT_THAT(mixed, IsOk());
  EXPECT_THAT(testing::text_values(rows(), "payload_id"),
              ::testing::UnorderedElementsAre(sha256_hex("abc"), sha256_hex("def"), sha256_hex("ghi")));
}

TEST_F(QuarantineTest, APayloadQuarantinedByAnotherWriterDuringTheAppendIsLeftOut) {
  // The other writer commits between this append's check and its commit, so
  // the commit conflicts and the reloaded table records one of the two.
  const std::vector<OtlpPayload> def = {json_payload("def")};
  // The callback runs inside the append made through the wrapping catalog, using its own cache, so
  // def is committed under the same key this append uses.
  testing::InterposingCatalog interposing(*catalog_, [&] {
    TableCache other;
    ASSERT_THAT(quarantine_payloads_for_agent(*catalog_, other, *agent_, def, QuarantineReason::AttemptsExhausted),
                IsOk());
  });
  const std::vector<OtlpPayload> def_ghi = {json_payload("def"), json_payload("ghi")};
  // Only this call goes through the interposing catalog, so the callback fires during its append
  // and not during the callback's own append.
  auto mixed =
      quarantine_payloads_for_agent(interposing, cache_, *agent_, def_ghi, QuarantineReason::AttemptsExhausted);
  ASSERT_THAT(mixed, IsOk());
  // Both payloads are answered as quarantined, including def, whose row the other writer wrote.
  EXPECT_EQ(*mixed, std::vector<PayloadOutcome>(2, PayloadOutcome::Quarantined{QuarantineReason::AttemptsExhausted}));
  EXPECT_THAT(testing::text_values(rows(), "payload_id"),
              ::testing::UnorderedElementsAre(sha256_hex("def"), sha256_hex("ghi")));
}

// An empty list returns at once, without loading the table or sending any request.
TEST_F(QuarantineTest, EmptyListLoadsNothing) {
  // The request log is cleared so that the check below sees only this call's requests.
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto outcomes = quarantine({}, QuarantineReason::AttemptsExhausted);
  ASSERT_THAT(outcomes, IsOk());
  EXPECT_TRUE(outcomes->empty());
  EXPECT_TRUE(control().requests().value().empty());
}

// After a failed commit, the cache keeps a freshly loaded table, and the next call commits with
// it.
TEST_F(QuarantineTest, FailedAppendKeepsAReloadedTableInTheCache) {
  testserver::Fault fault;
  fault.method = "POST";
  // "*" matches any prefix, so the fault hits the commit POST of otel_quarantine in any namespace.
  fault.path = "*/tables/otel_quarantine";
  fault.status = 503;
  ASSERT_THAT(control().add_fault(fault), IsOk());
  auto failed = quarantine({json_payload("abc")}, QuarantineReason::DecodeFailed);
  ASSERT_FALSE(failed.has_value());
  // The error starts with the payload ids and the reason, then the failing step, then the
  // service's status.
  EXPECT_TRUE(failed.error().message().starts_with(
      fmt::format("payload_ids={} quarantine decode_failed failed: commit snapshot: ServiceUnavailable => ",
                  sha256_hex("abc"))))
      << failed.error().full();
  EXPECT_TRUE(cache_.contains(iceberg::TableIdentifier::make({"agent-1"}, "otel_quarantine").value()));
  // The row count of 1 after this call shows that the failed attempt left no row.
  ASSERT_THAT(quarantine({json_payload("abc")}, QuarantineReason::DecodeFailed), IsOk());
  EXPECT_EQ(testing::row_count(rows()), 1);
}

// otel_quarantine made again with the given fields, in the given order.
class OtherQuarantineLayoutTest : public QuarantineTest {
 protected:
  // Drops otel_quarantine and creates it again with a schema built from exactly these fields, so
  // appends can be tested against other layouts.
  void remake_quarantine(std::vector<iceberg::NestedField> fields) {
    const auto id = iceberg::TableIdentifier::make({"agent-1"}, "otel_quarantine").value();
    // The drop comes first so that create_table does not meet a table with the same name.
    ASSERT_THAT(catalog_->drop_table(id), IsOk());
    auto schema = iceberg::Schema::builder().with_fields(std::move(fields)).build();
    ASSERT_THAT(schema, IsOk());
    auto creation = quarantine_table_creation(*schema);
    ASSERT_THAT(creation, IsOk());
    ASSERT_THAT(catalog_->create_table(id.namespace_(), *creation), IsOk());
  }
};

// Reversing the columns changes nothing about the values, because the append places each value by
// column name.
TEST_F(OtherQuarantineLayoutTest, ColumnsAreMatchedByName) {
  std::vector<iceberg::NestedField> fields = quarantine_table_schema().value().fields();
  std::reverse(fields.begin(), fields.end());
  remake_quarantine(fields);
  OtlpPayload payload = json_payload("abc", sink::OtlpSignal::Logs);
  ASSERT_THAT(quarantine({payload}, QuarantineReason::RowBuildFailed), IsOk());
  const auto batches = rows();
  // body was the last column of quarantine_table_schema, so it now comes first.
  EXPECT_EQ(batches[0]->schema()->field(0)->name(), "body");
  EXPECT_EQ(testing::text_values(batches, "signal"), std::vector<std::string>{"logs"});
  EXPECT_EQ(testing::text_values(batches, "reason"), std::vector<std::string>{"row_build_failed"});
  EXPECT_EQ(testing::text_values(batches, "payload_id"), std::vector<std::string>{sha256_hex("abc")});
}

// A column that the append cannot fill stops it before any data file is written, and the table is
// not kept in the cache.
TEST_F(OtherQuarantineLayoutTest, AnExtraColumnIsRefused) {
  std::vector<iceberg::NestedField> fields = quarantine_table_schema().value().fields();
  // An optional string column with field id 100, named in the error below as "note: string".
  fields.push_back(iceberg::NestedField::make_optional(100, "note", iceberg::string_type()));
  remake_quarantine(fields);
  ASSERT_THAT(control().clear_requests(), IsOk());
  auto refused = quarantine({json_payload("abc")}, QuarantineReason::DecodeFailed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full(),
            fmt::format("payload_ids={} quarantine decode_failed failed: unsupported quarantine column note: string",
                        sha256_hex("abc")));
  // No Parquet PUT, so the refusal came before any data was uploaded.
  EXPECT_EQ(count_requests("PUT", ".parquet"), 0);
  EXPECT_FALSE(cache_.contains(iceberg::TableIdentifier::make({"agent-1"}, "otel_quarantine").value()));
}

// Collects the tables that any agent routed, leaves out the owed ones, and sorts them in byte
// order. A table routed by two agents appears once. An owed name that was never routed, such as
// otel_quarantine here, has no effect.
TEST(CommittedTablesForQuarantineTest, RoutedTablesNotOwedInByteOrder) {
  RoutedBatches routed;
  for (const char* agent : {"b", "a"}) {
    for (std::string_view table : {OTEL_SPANS, OTEL_SPAN_LINKS, OTEL_SPAN_EVENTS, OTEL_LOGS}) {
      // The batches are null because only the keys are read.
      routed[agent][std::string(table)] = nullptr;
    }
  }
  const std::string owed_texts[] = {"otel_spans", "otel_logs", "otel_quarantine"};
  const std::vector<std::string_view> owed(std::begin(owed_texts), std::end(owed_texts));
  const std::vector<std::string_view> committed = committed_tables_for_quarantine(routed, owed);
  EXPECT_EQ(committed, (std::vector<std::string_view>{"otel_span_events", "otel_span_links"}));
  // The fixed texts, not the routed batches' keys, which go with them.
  ASSERT_EQ(committed.size(), 2u);
  // The returned views point at the library's constant names, so they stay valid after routed is
  // gone.
  EXPECT_EQ(committed[0].data(), OTEL_SPAN_EVENTS.data());
  EXPECT_EQ(committed[1].data(), OTEL_SPAN_LINKS.data());
  // Nothing routed gives nothing committed, whatever is owed.
  EXPECT_TRUE(committed_tables_for_quarantine({}, owed).empty());
}

}  // namespace
}  // namespace velun
