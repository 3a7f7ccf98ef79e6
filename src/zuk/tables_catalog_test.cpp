// Table creation, contract-checked loads and the preflight against the
// in-process test server, over sockets. With VELUN_TEST_ARTIFACTS=DIR the
// tables are kept under DIR/warehouse/<test name>/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/testing.h"
#include "iceberg/error.h"
#include "src/ingest/ingest.h"
#include "src/testing/warehouse.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace velun {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using iceberg::ErrorKind;

// Tests table creation, contract-checked loading and the preflight against an in-process demo
// catalog server reached over sockets. Each test gets its own server, warehouse directory, catalog
// client and namespace a1. The fixture's helpers arm server faults and read back the server's
// request log. Tests can therefore assert how many create POSTs and per-table load GETs were sent,
// not only what came back. Creation goes through try_create_table with a builder closure that can
// be called more than once, so tests can count rebuilds or make a later build fail. Tests that
// count requests clear the log first, because SetUp's namespace creation and earlier creates are
// logged too.
constexpr std::string_view kAgent = "a1";
// The tables collection of namespace kAgent under the catalog prefix "demo" that SetUp passes to
// build_catalog. Every create is a POST here, and a load is a GET on this path plus "/<table>".
constexpr std::string_view kTablesPath = "/_iceberg/v1/demo/namespaces/a1/tables";

// The closure captures only the view, so the text it points at must outlive the builder; callers
// pass literals or OTEL_TABLES entries. try_create_table may call the builder again for a second
// request, and each call rebuilds schema and creation from scratch.
TableCreationBuilder otel_builder(std::string_view table) {
  return [table]() -> base::Result<iceberg::TableCreation> {
    // VELUN_TRY returns the schema error from the closure before otel_table_creation runs, so an
    // unknown table name never reaches a request.
    return otel_table_creation(table, VELUN_TRY(otel_table_schema(table)));
  };
}

// The schema with microsecond timestamps, which a format version 2 table can hold.
iceberg::Schema with_microsecond_timestamps(const iceberg::Schema& schema) {
  // Only top-level fields are visited; a nanosecond type nested inside a map or struct stays as it
  // is.
  std::vector<iceberg::NestedField> fields = schema.fields();
  for (auto& f : fields) {
    if (f.type->id() == iceberg::TypeId::TimestampTzNs) f.type = iceberg::timestamptz_type();
  }
  return iceberg::Schema::builder().with_fields(std::move(fields)).build().value();
}

// Quarantine twin of otel_builder; it needs no table name because its creation call takes none.
TableCreationBuilder quarantine_builder() {
  return []() -> base::Result<iceberg::TableCreation> {
    return quarantine_table_creation(VELUN_TRY(quarantine_table_schema()));
  };
}

class TableContractCatalogTest : public ::testing::Test {
 protected:
  // Each test gets its own server rooted in its own temporary warehouse, so tables left by one
  // test are never seen by another. An ASSERT failing here ends the test before its body runs.
  void SetUp() override {
    server_ = testing::start_demo_server(testing::warehouse_root(dir_.path()));
    auto catalog = build_catalog(server_->base_url(), "us-east-1", {"test-ak", "test-sk", std::nullopt}, "demo");
    ASSERT_THAT(catalog, IsOk());
    catalog_ = std::move(*catalog);
    // Creates POST into /namespaces/a1/tables, so the namespace must exist first; this request is
    // also logged.
    ASSERT_THAT(catalog_->create_namespace(ns_, {}), IsOk());
  }

  // With the default empty name every table is created. The quarantine table is handled apart
  // because it is not in OTEL_TABLES: six OTEL tables plus quarantine make the seven creates
  // counted below.
  void create_all_except(std::string_view skipped = "") {
    for (std::string_view table : OTEL_TABLES) {
      if (table != skipped) {
        ASSERT_THAT(try_create_table(*catalog_, ns_, otel_builder(table)), IsOk()) << table;
      }
    }
    if (skipped != OTEL_QUARANTINE) {
      ASSERT_THAT(try_create_table(*catalog_, ns_, quarantine_builder()), IsOk());
    }
  }

  // Faults live in the server and apply to later requests until used up; arming fails the test if
  // the control call fails.
  void arm(testserver::Fault fault) { ASSERT_THAT(server_->control().add_fault(fault), IsOk()); }

  // Requests already made stay in the log, so tests call this before the step whose requests they
  // count.
  void clear_log() { ASSERT_THAT(server_->control().clear_requests(), IsOk()); }

  // Requests of the log with that method and path.
  int count(std::string_view method, std::string_view path) {
    const std::vector<testserver::LoggedRequest> log = server_->control().requests().value();
    int n = 0;
    // The bool converts to 0 or 1, so n is the number of exact matches. Query strings or other
    // paths under the table do not match.
    for (const auto& r : log) n += r.method == method && r.path == path;
    return n;
  }
  // Each create attempt is one POST, so a create that was retried counts 2.
  int creates() { return count("POST", kTablesPath); }
  int loads(std::string_view table) { return count("GET", fmt::format("{}/{}", kTablesPath, table)); }

  // Members are destroyed in reverse order: catalog_ before server_, and server_ before dir_, so
  // the temporary directory outlives the server that writes into it.
  base::testing::TempDir dir_;
  std::unique_ptr<testserver::Server> server_;
  std::unique_ptr<iceberg::Catalog> catalog_;
  // Built from kAgent so ns_ and kTablesPath name the same namespace; the value() call assumes a
  // one-part namespace is always valid.
  const iceberg::Namespace ns_ = iceberg::Namespace::make({std::string(kAgent)}).value();
};

TEST_F(TableContractCatalogTest, CreatedTablesMeetTheirContracts) {
  create_all_except();
  // Six OTEL tables plus quarantine, one POST each, so no create was retried against an unfaulted
  // server.
  EXPECT_EQ(creates(), 7);
  for (std::string_view table : OTEL_TABLES) {
    auto loaded = load_otel_table(*catalog_, kAgent, table);
    ASSERT_THAT(loaded, IsOk()) << table;
    EXPECT_EQ(loaded->identifier.to_string(), fmt::format("a1.{}", table));
    EXPECT_EQ(loaded->meta().format_version, iceberg::FormatVersion::V3);
    // The request also carried format-version, as kContractProperties in tables_test shows, but
    // the loaded metadata keeps it only as format_version and not among its properties.
    EXPECT_EQ(loaded->meta().properties,
              (std::map<std::string, std::string>{{"write.parquet.compression-codec", "zstd"},
                                                  {"commit.retry.num-retries", "0"}}));
  }
  auto quarantine = load_quarantine_table(*catalog_, kAgent);
  ASSERT_THAT(quarantine, IsOk());
  // Quarantine partitions by day of arrival, not of event; only the first partition field's name
  // is checked.
  EXPECT_EQ(quarantine->meta().default_spec().fields().at(0).name, "received_day");
  // Preflight loads and validates every table, so it passes only once all seven exist and meet
  // their contracts.
  EXPECT_THAT(preflight_otel_tables(*catalog_, kAgent), IsOk());
}

TEST_F(TableContractCatalogTest, FormatVersionRefusedAsReservedIsSentOnceMoreWithoutIt) {
  // RefuseFormatVersion makes the server answer a create that carries format-version as carrying a
  // reserved property. The test expects try_create_table to send one more create without that
  // property.
  testserver::Fault fault;
  fault.kind = testserver::FaultKind::RefuseFormatVersion;
  fault.times = 5;
  arm(fault);
  int built = 0;
  auto created = try_create_table(*catalog_, ns_, [&]() -> base::Result<iceberg::TableCreation> {
    ++built;
    // Microsecond timestamps let the catalog's default version accept the retry, so this test sees
    // a create that succeeds.
    return otel_table_creation("otel_spans", with_microsecond_timestamps(VELUN_TRY(otel_table_schema("otel_spans"))));
  });
  ASSERT_THAT(created, IsOk());
  // 2 means the creation was built again for the second request rather than edited and reused.
  EXPECT_EQ(built, 2);
  // The fault refuses every create that carries the property, so the second did not.
  EXPECT_EQ(creates(), 2);
  // Without the property the server's default format version applies, which is V2 here.
  EXPECT_EQ(created->meta().format_version, iceberg::FormatVersion::V2);
  // The catalog's default version fails the contract, and the version is checked first.
  EXPECT_THAT(load_otel_table(*catalog_, kAgent, "otel_spans"),
              IsErrorWith("validate table a1.otel_spans: incompatible table contract for otel_spans: uses v2, "
                          "expected Iceberg v3; re-run `velun-zuk provision`"));
}

// otel_spans already exists before the fault is armed. The first create is refused for the
// property, and the second, without it, gets TableAlreadyExists. That answer is returned as the
// result with no third request.
TEST_F(TableContractCatalogTest, TheSecondAnswerIsTheResultAndThereIsNoThird) {
  ASSERT_THAT(try_create_table(*catalog_, ns_, otel_builder("otel_spans")), IsOk());
  clear_log();
  testserver::Fault fault;
  fault.kind = testserver::FaultKind::RefuseFormatVersion;
  fault.times = 5;
  arm(fault);

  auto taken = try_create_table(*catalog_, ns_, otel_builder("otel_spans"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(iceberg::has_kind(taken.error(), ErrorKind::TableAlreadyExists)) << taken.error().full();
  EXPECT_EQ(creates(), 2);
  const auto spans = iceberg::TableIdentifier::make(ns_, "otel_spans").value();
  // Only DataInvalid is rewritten by classify_create_table_error, so TableAlreadyExists passes
  // through with its text and stays non-deterministic, leaving the caller free to retry.
  const base::Error unchanged = classify_create_table_error(spans, taken.error());
  EXPECT_EQ(unchanged.full(), taken.error().full());
  EXPECT_FALSE(is_deterministic_ingest_error(unchanged));

  // Without the property the catalog's default version cannot hold nanosecond timestamps.
  clear_log();
  // otel_logs keeps nanosecond timestamps, so its second create is refused as DataInvalid for a
  // reason other than reserved properties, and nothing is sent after it.
  auto refused = try_create_table(*catalog_, ns_, otel_builder("otel_logs"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(iceberg::has_kind(refused.error(), ErrorKind::DataInvalid)) << refused.error().full();
  EXPECT_EQ(iceberg::error_message_text(refused.error()).find("reserved properties"), std::string::npos)
      << refused.error().full();
  EXPECT_EQ(creates(), 2);
  const auto logs = iceberg::TableIdentifier::make(ns_, "otel_logs").value();
  const base::Error classified = classify_create_table_error(logs, refused.error());
  // A classified DataInvalid is prefixed with "create table <namespace>.<table>: " and the
  // catalog's message.
  EXPECT_EQ(classified.full(), "create table a1.otel_logs: " + refused.error().message());
  EXPECT_TRUE(is_deterministic_ingest_error(classified));
}

TEST_F(TableContractCatalogTest, DataInvalidNamingOnlyOneTextIsNotRetried) {
  // Each message names only one of the two texts: a 400 carrying either one alone yields exactly
  // one request, so neither text by itself starts the retry.
  for (std::string message :
       {"Table properties should not contain reserved properties", "unsupported format-version requested"}) {
    clear_log();
    testserver::Fault fault;
    fault.method = "POST";
    fault.path = std::string(kTablesPath);
    fault.status = 400;
    // The server's JSON error body is mapped to ErrorKind DataInvalid, shown by full() as
    // "DataInvalid => " before the message.
    fault.body =
        nlohmann::json{{"error", {{"message", message}, {"type", "BadRequestException"}, {"code", 400}}}}.dump();
    // The log is cleared at the start of each pass, so creates() counts only this message's
    // requests.
    arm(fault);
    auto refused = try_create_table(*catalog_, ns_, otel_builder("otel_logs"));
    ASSERT_FALSE(refused.has_value()) << message;
    EXPECT_EQ(refused.error().full(), "DataInvalid => " + message);
    EXPECT_EQ(creates(), 1) << message;
    const auto id = iceberg::TableIdentifier::make(ns_, "otel_logs").value();
    const base::Error classified = classify_create_table_error(id, refused.error());
    EXPECT_EQ(classified.full(), "create table a1.otel_logs: DataInvalid => " + message);
    EXPECT_TRUE(is_deterministic_ingest_error(classified));
  }
}

TEST_F(TableContractCatalogTest, BuilderFailuresStopBeforeTheirRequest) {
  // A builder failing on its first call returns its own error and sends no request.
  EXPECT_THAT(try_create_table(*catalog_, ns_,
                               []() -> base::Result<iceberg::TableCreation> { return base::fail("no schema"); }),
              IsErrorWith("no schema"));
  EXPECT_EQ(creates(), 0);

  testserver::Fault fault;
  fault.kind = testserver::FaultKind::RefuseFormatVersion;
  arm(fault);
  int built = 0;
  auto second_fails = try_create_table(*catalog_, ns_, [&]() -> base::Result<iceberg::TableCreation> {
    // The first build succeeds and its request is refused by the armed fault, and the rebuild
    // fails. The builder's error is returned, and the request that would have followed is never
    // sent.
    if (++built == 2) return base::fail("schema gone");
    return otel_table_creation("otel_spans", VELUN_TRY(otel_table_schema("otel_spans")));
  });
  EXPECT_THAT(second_fails, IsErrorWith("schema gone"));
  EXPECT_EQ(creates(), 1);
}

TEST_F(TableContractCatalogTest, LoadFailuresAreNotDeterministic) {
  // No table was created in this test, so the load reaches the server and gets TableNotFound.
  auto missing = load_otel_table(*catalog_, kAgent, "otel_spans");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("load table a1.otel_spans: TableNotFound => "))
      << missing.error().full();
  // The catalog error is folded into the message text rather than kept as a cause. The result
  // therefore carries no ErrorKind and is not deterministic.
  EXPECT_EQ(missing.error().cause(), nullptr);
  EXPECT_FALSE(iceberg::error_kind(missing.error()).has_value());
  EXPECT_FALSE(is_deterministic_ingest_error(missing.error()));

  auto quarantine = load_quarantine_table(*catalog_, kAgent);
  ASSERT_FALSE(quarantine.has_value());
  EXPECT_TRUE(quarantine.error().message().starts_with("load table a1.otel_quarantine: TableNotFound => "))
      << quarantine.error().full();
}

TEST_F(TableContractCatalogTest, UnknownTableFailsWithoutARequest) {
  clear_log();
  // Names are checked against the OTEL table list before any request; quarantine has its own
  // loader and is refused here, and the check is case-sensitive.
  EXPECT_THAT(load_otel_table(*catalog_, kAgent, "otel_quarantine"),
              IsErrorWith(R"(unknown OTEL table "otel_quarantine")"));
  EXPECT_THAT(load_otel_table(*catalog_, kAgent, "OTEL_SPANS"), IsErrorWith(R"(unknown OTEL table "OTEL_SPANS")"));
  // No request reached the server, not even one for the load that failed.
  EXPECT_TRUE(server_->control().requests().value().empty());
}

// Tables made wrong on purpose with creation requests of their own.
TEST_F(TableContractCatalogTest, LoadsRefuseTablesOutsideTheContract) {
  struct Case {
    std::string what;
    std::function<void(iceberg::TableCreation&)> change;
    std::string detail;
  };
  // Each case makes one change to an otherwise valid creation, and the server accepts every one of
  // them, so any failure comes from the contract check on load.
  const Case cases[] = {
      {"format version 2, microsecond timestamps too",
       [](iceberg::TableCreation& c) {
         // The property and microsecond timestamps go together, because version 2 cannot hold the
         // nanosecond columns.
         c.properties["format-version"] = "2";
         c.schema = with_microsecond_timestamps(c.schema);
       },
       "uses v2, expected Iceberg v3"},
      {"optional tenant_id",
       [](iceberg::TableCreation& c) {
         auto fields = c.schema.fields();
         // Field 0 is tenant_id, as the expected detail shows.
         fields.at(0).required = false;
         c.schema = iceberg::Schema::builder().with_fields(fields).build().value();
       },
       R"(column "tenant_id" has an incompatible type or requiredness)"},
      {"hour partition",
       [](iceberg::TableCreation& c) {
         // Keeps spec id 0 and source id 2, the values the normal event_day spec uses, and changes
         // only the transform to hour.
         c.partition_spec =
             iceberg::PartitionSpec::builder(0).add_field(2, "event_day", iceberg::Transform::hour()).build().value();
       },
       "must be partitioned only by day(event_time) as event_day"},
      {"no codec property", [](iceberg::TableCreation& c) { c.properties.erase("write.parquet.compression-codec"); },
       "must use ZSTD Parquet compression"},
      {"retries 00", [](iceberg::TableCreation& c) { c.properties["commit.retry.num-retries"] = "00"; },
       "must let velun own commit conflict retries"},
  };
  // All cases reuse otel_span_links, so each pass must drop the table before the next one creates
  // it again.
  for (const Case& c : cases) {
    ASSERT_THAT(try_create_table(*catalog_, ns_,
                                 [&]() -> base::Result<iceberg::TableCreation> {
                                   // The builder is invoked right here, and its failure returns
                                   // from this closure before the change is applied.
                                   iceberg::TableCreation creation = VELUN_TRY(otel_builder("otel_span_links")());
                                   c.change(creation);
                                   return creation;
                                 }),
                IsOk())
        << c.what;
    auto loaded = load_otel_table(*catalog_, kAgent, "otel_span_links");
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error().full(),
              fmt::format("validate table a1.otel_span_links: incompatible table contract for otel_span_links: {}; "
                          "re-run `velun-zuk provision`",
                          c.detail))
        << c.what;
    // Contract failures are deterministic, unlike the load failures above.
    EXPECT_TRUE(is_deterministic_ingest_error(loaded.error())) << c.what;
    ASSERT_THAT(catalog_->drop_table(iceberg::TableIdentifier::make(ns_, "otel_span_links").value()), IsOk());
  }
}

TEST_F(TableContractCatalogTest, QuarantineLoadChecksItsContract) {
  ASSERT_THAT(try_create_table(*catalog_, ns_,
                               []() -> base::Result<iceberg::TableCreation> {
                                 auto creation =
                                     VELUN_TRY(quarantine_table_creation(VELUN_TRY(quarantine_table_schema())));
                                 // The trailing blank fails the codec check, although tables_test
                                 // shows that a change of letter case alone passes.
                                 creation.properties["write.parquet.compression-codec"] = "zstd ";
                                 return creation;
                               }),
              IsOk());
  EXPECT_THAT(load_quarantine_table(*catalog_, kAgent),
              IsErrorWith("validate table a1.otel_quarantine: incompatible table contract for otel_quarantine: "
                          "must use ZSTD Parquet compression; re-run `velun-zuk provision`"));
}

// otel_logs is missing, and preflight loads each table once in a fixed order and stops at the
// first failure.
TEST_F(TableContractCatalogTest, PreflightStopsAtTheFirstMissingTable) {
  create_all_except("otel_logs");
  clear_log();
  const base::Status preflight = preflight_otel_tables(*catalog_, kAgent);
  ASSERT_FALSE(preflight.has_value());
  EXPECT_TRUE(preflight.error().message().starts_with("load table a1.otel_logs: TableNotFound => "))
      << preflight.error().full();
  // Loaded in this order up to and including the missing otel_logs.
  for (std::string_view table : {"otel_spans", "otel_span_events", "otel_span_links", "otel_logs"}) {
    EXPECT_EQ(loads(table), 1) << table;
  }
  // Tables after the failure, quarantine among them, are never requested.
  for (std::string_view table : {"otel_metric_points", "otel_metric_exemplars", "otel_quarantine"}) {
    EXPECT_EQ(loads(table), 0) << table;
  }
}

TEST_F(TableContractCatalogTest, PreflightChecksTheQuarantineTableLast) {
  create_all_except("otel_quarantine");
  clear_log();
  const base::Status preflight = preflight_otel_tables(*catalog_, kAgent);
  ASSERT_FALSE(preflight.has_value());
  EXPECT_TRUE(preflight.error().message().starts_with("load table a1.otel_quarantine: TableNotFound => "))
      << preflight.error().full();
  // All six OTEL tables are loaded once and pass before quarantine, the last table checked, fails.
  for (std::string_view table : OTEL_TABLES) EXPECT_EQ(loads(table), 1) << table;
}

}  // namespace
}  // namespace velun
