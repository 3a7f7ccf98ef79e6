// Creation requests, the table contract on hand-built metadata, the error
// classification of table creation, and the session key of agent records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/testing.h"
#include "iceberg/error.h"
#include "iceberg/new_table_metadata.h"
#include "src/zuk/zuk.h"

namespace velun {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using iceberg::NestedField;
using iceberg::PartitionField;
using iceberg::TableMetadata;
using iceberg::Transform;

// Tests the creation requests of the OTEL and quarantine tables, and table contract validation run
// on metadata built locally with iceberg::new_table_metadata and then edited, with no server
// involved. They also cover how create-table errors are classified and how the session_id
// attribute key is read from agent records. Metadata helpers each replace the whole schema list or
// partition spec list with a single entry of id 0 and make it current, so every case starts from a
// freshly created table. Table-driven cases list contract violations in the order the check meets
// them, so a case breaking several rules shows which rule is reported first.
PartitionField make_partition_field(int32_t source_id, std::string name, Transform transform) {
  PartitionField f;
  f.source_id = source_id;
  f.name = std::move(name);
  f.transform = std::move(transform);
  return f;
}

// The request carries format-version 3 as a property, next to the codec and a retry count of 0.
const std::map<std::string, std::string> kContractProperties = {
    {"write.parquet.compression-codec", "zstd"}, {"commit.retry.num-retries", "0"}, {"format-version", "3"}};

// Every OTEL table gets spec id 0 with a single day partition named event_day on source field id
// 2. There is no sort order or location, and the create is not staged.
TEST(TableCreationTest, OtelTablesArePartitionedByEventDay) {
  for (std::string_view table : OTEL_TABLES) {
    const iceberg::Schema schema = otel_table_schema(table).value();
    const auto creation = otel_table_creation(table, schema);
    ASSERT_THAT(creation, IsOk());
    EXPECT_EQ(creation->name, table);
    EXPECT_EQ(creation->schema, schema);
    ASSERT_TRUE(creation->partition_spec.has_value());
    EXPECT_EQ(creation->partition_spec->spec_id(), 0);
    const std::vector<PartitionField> expected{make_partition_field(2, "event_day", Transform::day())};
    EXPECT_EQ(creation->partition_spec->fields(), expected);
    EXPECT_FALSE(creation->sort_order.has_value());
    EXPECT_FALSE(creation->location.has_value());
    EXPECT_FALSE(creation->stage_create);
    EXPECT_EQ(creation->properties, kContractProperties);
  }
}

// Same layout as the OTEL tables, but the partition is named received_day; source id 2 here refers
// to the quarantine schema's own column.
TEST(TableCreationTest, QuarantineIsPartitionedByReceivedDay) {
  const iceberg::Schema schema = quarantine_table_schema().value();
  const auto creation = quarantine_table_creation(schema);
  ASSERT_THAT(creation, IsOk());
  EXPECT_EQ(creation->name, "otel_quarantine");
  EXPECT_EQ(creation->schema, schema);
  const std::vector<PartitionField> expected{make_partition_field(2, "received_day", Transform::day())};
  EXPECT_EQ(creation->partition_spec->fields(), expected);
  EXPECT_EQ(creation->properties, kContractProperties);
}

// Each creation looks for its partition source column by name, so the other table's schema is
// refused before any request is built.
TEST(TableCreationTest, SchemaWithoutTheSourceColumnIsRefused) {
  EXPECT_THAT(otel_table_creation("otel_spans", quarantine_table_schema().value()),
              IsErrorWith("OTEL table schema is missing event_time"));
  EXPECT_THAT(quarantine_table_creation(otel_table_schema("otel_spans").value()),
              IsErrorWith("quarantine table schema is missing received_time"));
}

TEST(ClassifyCreateTableErrorTest, OnlyDataInvalidBecomesDeterministic) {
  // A namespace of one part a1 and table otel_spans, shown as "a1.otel_spans" in the classified
  // text.
  const auto id = iceberg::TableIdentifier::make({"a1"}, "otel_spans").value();
  const base::Error refused = iceberg::make_error(iceberg::ErrorKind::DataInvalid, "bad partition");
  const base::Error classified = classify_create_table_error(id, refused);
  EXPECT_EQ(classified.full(), "create table a1.otel_spans: DataInvalid => bad partition");
  EXPECT_TRUE(is_deterministic_ingest_error(classified));

  // Every other kind comes back with the same text and the same kind, and none of them is
  // deterministic.
  for (const auto kind : {iceberg::ErrorKind::TableAlreadyExists, iceberg::ErrorKind::NamespaceNotFound,
                          iceberg::ErrorKind::ServiceUnavailable, iceberg::ErrorKind::IoError}) {
    const base::Error error = iceberg::make_error(kind, "as the catalog said");
    const base::Error same = classify_create_table_error(id, error);
    EXPECT_EQ(same.full(), error.full());
    EXPECT_EQ(iceberg::error_kind(same), kind);
    EXPECT_FALSE(is_deterministic_ingest_error(same));
  }
}

// ---------------------------------------------------------------------------
// The contract

// The metadata a catalog makes from the system's own creation request.
TableMetadata created_metadata(const iceberg::TableCreation& creation) {
  // Constant arguments other than the table location, so every case starts from identical
  // metadata; value() expects the creation to be valid.
  return iceberg::new_table_metadata(creation, "s3://demo/a1/" + creation.name, "9b5c0d6e-1f1a-4c59-9d3e-2a7c8e4f0b11",
                                     1700000000000)
      .value();
}

TableMetadata created_otel_metadata(std::string_view table) {
  return created_metadata(otel_table_creation(table, otel_table_schema(table).value()).value());
}

// The schema current_schema_id points at, not necessarily the first one in schemas.
std::vector<NestedField> current_fields(const TableMetadata& metadata) { return metadata.current_schema().fields(); }

void set_fields(TableMetadata& metadata, std::vector<NestedField> fields) {
  // Replaces every schema with a single one of id 0 and keeps the field ids as given, so edited
  // fields keep the ids validation sees.
  metadata.schemas = {iceberg::Schema::builder().with_schema_id(0).with_fields(std::move(fields)).build().value()};
  metadata.current_schema_id = 0;
}

void edit_field(TableMetadata& metadata, std::string_view name, const std::function<void(NestedField&)>& edit) {
  std::vector<NestedField> fields = current_fields(metadata);
  // Matches the exact name, so after a rename the old name is no longer found.
  auto it = std::find_if(fields.begin(), fields.end(), [&](const NestedField& f) { return f.name == name; });
  // ASSERT_NE returns from this void helper on a missing name, leaving metadata unchanged while
  // the test is marked failed.
  ASSERT_NE(it, fields.end()) << name;
  edit(*it);
  set_fields(metadata, std::move(fields));
}

int32_t column_id(const TableMetadata& metadata, std::string_view name) {
  return metadata.current_schema().find_field(name)->id;
}

void set_partition_fields(TableMetadata& metadata, std::vector<PartitionField> fields) {
  int32_t next = iceberg::kPartitionDataIdStart;
  // Partition field ids start at kPartitionDataIdStart and rise in list order; an empty list
  // leaves the table unpartitioned.
  for (PartitionField& f : fields) f.field_id = next++;
  metadata.partition_specs = {iceberg::PartitionSpec::unpartitioned(0).with_fields(std::move(fields))};
  metadata.default_spec_id = 0;
}

PartitionField partition_field(const TableMetadata& metadata, std::string_view source, std::string name,
                               Transform transform) {
  // Resolves the source column by name in the current schema, so the field follows the column even
  // when ids differ between tables.
  return make_partition_field(column_id(metadata, source), std::move(name), std::move(transform));
}

std::string contract_message(std::string_view table, std::string_view detail) {
  // The full text of every contract failure, with the table name and the failing rule filled in.
  return fmt::format("incompatible table contract for {}: {}; re-run `velun-zuk provision`", table, detail);
}

constexpr std::string_view kPartitionDetail = "must be partitioned only by day(event_time) as event_day";
constexpr std::string_view kCodecDetail = "must use ZSTD Parquet compression";
constexpr std::string_view kRetriesDetail = "must let velun own commit conflict retries";

// Cases after the first few that pass are grouped by check: version, columns, partition, codec and
// retries. A case that breaks several rules expects only the earliest one, which pins the order.
// Extra columns, reordered columns, other nested ids and codec letter case all pass.
TEST(TableContractTest, CasesInTheOrderTheContractChecksThem) {
  struct Case {
    std::string what;
    std::function<void(TableMetadata&)> change;
    std::string detail;  // empty: the contract holds
  };
  const Case cases[] = {
      {"the table as created", [](TableMetadata&) {}, ""},
      {"one more column than the model",
       [](TableMetadata& m) {
         auto fields = current_fields(m);
         fields.push_back(
             NestedField::make_optional(m.current_schema().highest_field_id() + 1, "extra", iceberg::string_type()));
         set_fields(m, std::move(fields));
       },
       ""},
      {"columns in another order",
       [](TableMetadata& m) {
         auto fields = current_fields(m);
         std::reverse(fields.begin(), fields.end());
         set_fields(m, std::move(fields));
       },
       ""},
      {"map key and value under other ids",
       [](TableMetadata& m) {
         edit_field(m, "resource_attributes", [](NestedField& f) {
           // Ids 900 and 901 differ from the created ones, and the case passes, so nested field
           // ids are not compared.
           f.type = iceberg::map_type(NestedField::make_required(900, "key", iceberg::string_type()),
                                      NestedField::make_optional(901, "value", iceberg::string_type()));
         });
       },
       ""},
      {"codec ZSTD in capitals", [](TableMetadata& m) { m.properties["write.parquet.compression-codec"] = "ZSTD"; },
       ""},
      {"codec Zstd", [](TableMetadata& m) { m.properties["write.parquet.compression-codec"] = "Zstd"; }, ""},

      {"version 2 with everything else wrong too",
       [](TableMetadata& m) {
         m.format_version = iceberg::FormatVersion::V2;
         edit_field(m, "tenant_id", [](NestedField& f) { f.required = false; });
         set_partition_fields(m, {});
         // Clearing properties drops both codec and retries, yet only the version is reported.
         m.properties.clear();
       },
       "uses v2, expected Iceberg v3"},
      {"version 1", [](TableMetadata& m) { m.format_version = iceberg::FormatVersion::V1; },
       "uses v1, expected Iceberg v3"},

      {"optional tenant_id",
       [](TableMetadata& m) { edit_field(m, "tenant_id", [](NestedField& f) { f.required = false; }); },
       R"(column "tenant_id" has an incompatible type or requiredness)"},
      {"required session_id",
       [](TableMetadata& m) { edit_field(m, "session_id", [](NestedField& f) { f.required = true; }); },
       R"(column "session_id" has an incompatible type or requiredness)"},
      {"event_time in microseconds",
       [](TableMetadata& m) {
         edit_field(m, "event_time", [](NestedField& f) { f.type = iceberg::timestamptz_type(); });
       },
       R"(column "event_time" has an incompatible type or requiredness)"},
      {"event_time without zone",
       [](TableMetadata& m) {
         edit_field(m, "event_time", [](NestedField& f) { f.type = iceberg::timestamp_ns_type(); });
       },
       R"(column "event_time" has an incompatible type or requiredness)"},
      {"attribute values required",
       [](TableMetadata& m) {
         edit_field(m, "resource_attributes", [](NestedField& f) {
           // Keeps the key and the value's id and changes only the value's requiredness.
           f.type = iceberg::map_type(f.type->key(),
                                      NestedField::make_required(f.type->value().id, "value", iceberg::string_type()));
         });
       },
       R"(column "resource_attributes" has an incompatible type or requiredness)"},
      {"span_name missing",
       [](TableMetadata& m) {
         auto fields = current_fields(m);
         std::erase_if(fields, [](const NestedField& f) { return f.name == "span_name"; });
         set_fields(m, std::move(fields));
       },
       R"(missing expected column "span_name")"},
      {"tenant_id spelt with a capital",
       [](TableMetadata& m) { edit_field(m, "tenant_id", [](NestedField& f) { f.name = "Tenant_id"; }); },
       R"(missing expected column "tenant_id")"},
      {"a missing column reported before a later incompatible one",
       [](TableMetadata& m) {
         edit_field(m, "span_kind", [](NestedField& f) { f.type = iceberg::long_type(); });
         // Both edits apply; the missing trace_id is reported, not span_kind's changed type.
         edit_field(m, "trace_id", [](NestedField& f) { f.name = "traceid"; });
       },
       R"(missing expected column "trace_id")"},

      {"day(event_time) as event_date",
       [](TableMetadata& m) {
         set_partition_fields(m, {partition_field(m, "event_time", "event_date", Transform::day())});
       },
       std::string(kPartitionDetail)},
      {"hour(event_time) as event_day",
       [](TableMetadata& m) {
         set_partition_fields(m, {partition_field(m, "event_time", "event_day", Transform::hour())});
       },
       std::string(kPartitionDetail)},
      {"a second partition field",
       [](TableMetadata& m) {
         // The correct day field is present, but a second field breaks the rule of partitioning
         // only by event_day.
         set_partition_fields(m, {partition_field(m, "event_time", "event_day", Transform::day()),
                                  partition_field(m, "service_name", "service", Transform::identity())});
       },
       std::string(kPartitionDetail)},
      {"unpartitioned", [](TableMetadata& m) { set_partition_fields(m, {}); }, std::string(kPartitionDetail)},
      {"day(ingest_time) as event_day",
       [](TableMetadata& m) {
         set_partition_fields(m, {partition_field(m, "ingest_time", "event_day", Transform::day())});
       },
       std::string(kPartitionDetail)},
      {"wrong partition and no codec",
       [](TableMetadata& m) {
         // The partition is checked before the codec.
         set_partition_fields(m, {});
         m.properties.erase("write.parquet.compression-codec");
       },
       std::string(kPartitionDetail)},

      {"codec zstd and a blank", [](TableMetadata& m) { m.properties["write.parquet.compression-codec"] = "zstd "; },
       std::string(kCodecDetail)},
      {"codec snappy", [](TableMetadata& m) { m.properties["write.parquet.compression-codec"] = "snappy"; },
       std::string(kCodecDetail)},
      {"no codec", [](TableMetadata& m) { m.properties.erase("write.parquet.compression-codec"); },
       std::string(kCodecDetail)},
      {"no codec and no retry property", [](TableMetadata& m) { m.properties.clear(); }, std::string(kCodecDetail)},

      {"retries 00", [](TableMetadata& m) { m.properties["commit.retry.num-retries"] = "00"; },
       std::string(kRetriesDetail)},
      {"retries blank 0", [](TableMetadata& m) { m.properties["commit.retry.num-retries"] = " 0"; },
       std::string(kRetriesDetail)},
      {"retries 4", [](TableMetadata& m) { m.properties["commit.retry.num-retries"] = "4"; },
       std::string(kRetriesDetail)},
      {"no retry property", [](TableMetadata& m) { m.properties.erase("commit.retry.num-retries"); },
       std::string(kRetriesDetail)},
  };
  // One expected schema serves every case, since each case edits only the metadata.
  const iceberg::Schema expected = otel_table_schema("otel_spans").value();
  for (const Case& c : cases) {
    // Fresh metadata each pass, so no case's change leaks into the next.
    TableMetadata metadata = created_otel_metadata("otel_spans");
    c.change(metadata);
    // The table name fills the message, and the last two arguments name the partition source
    // column and the partition field.
    const base::Status result = validate_table_contract(metadata, "otel_spans", expected, "event_time", "event_day");
    if (c.detail.empty()) {
      EXPECT_THAT(result, IsOk()) << c.what;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().full(), contract_message("otel_spans", c.detail)) << c.what;
    // Every contract failure, whichever rule fails, is marked deterministic.
    EXPECT_TRUE(is_deterministic_ingest_error(result.error())) << c.what;
  }
}

TEST(TableContractTest, EveryTableAsCreatedMeetsItsContract) {
  for (std::string_view table : OTEL_TABLES) {
    EXPECT_THAT(validate_table_contract(created_otel_metadata(table), table, otel_table_schema(table).value(),
                                        "event_time", "event_day"),
                IsOk())
        << table;
  }
  // Quarantine has its own validator that supplies its table name, columns and partition.
  const TableMetadata quarantine =
      created_metadata(quarantine_table_creation(quarantine_table_schema().value()).value());
  EXPECT_THAT(validate_quarantine_table_contract(quarantine), IsOk());
}

TEST(TableContractTest, QuarantineContractNamesItsOwnColumnsAndPartition) {
  // OTEL metadata lacks received_time, so the quarantine validator reports the missing column
  // under its own table name.
  EXPECT_THAT(validate_quarantine_table_contract(created_otel_metadata("otel_spans")),
              IsErrorWith(contract_message("otel_quarantine", R"(missing expected column "received_time")")));

  TableMetadata metadata = created_metadata(quarantine_table_creation(quarantine_table_schema().value()).value());
  // The right source and transform under the OTEL name event_day still fail, because quarantine
  // requires received_day.
  set_partition_fields(metadata, {partition_field(metadata, "received_time", "event_day", Transform::day())});
  EXPECT_THAT(validate_quarantine_table_contract(metadata),
              IsErrorWith(contract_message("otel_quarantine",
                                           "must be partitioned only by day(received_time) as received_day")));
}

TEST(TableContractTest, PartitionSourceMissingFromTheTable) {
  const iceberg::Schema expected =
      iceberg::Schema::builder()
          .with_fields({NestedField::make_required(1, "tenant_id", iceberg::string_type())})
          .build()
          .value();
  // The expected schema holds only tenant_id, which is present, so the check gets as far as the
  // partition source, which the table lacks.
  EXPECT_THAT(validate_table_contract(created_otel_metadata("otel_logs"), "t", expected, "no_such", "no_day"),
              IsErrorWith(contract_message("t", R"(missing partition source column "no_such")")));
}

TEST(TableContractTest, SchemasWithoutAnArrowFormFailUnmarked) {
  TableMetadata metadata = created_otel_metadata("otel_logs");
  // A variant type has no Arrow form, so the existing schema cannot be converted before any rule
  // is checked.
  edit_field(metadata, "body", [](NestedField& f) { f.type = iceberg::variant_type(); });
  const iceberg::Schema expected = otel_table_schema("otel_logs").value();
  const base::Status existing = validate_table_contract(metadata, "otel_logs", expected, "event_time", "event_day");
  ASSERT_FALSE(existing.has_value());
  // This conversion failure is wrapped with its cause and FeatureUnsupported kind and is not
  // marked deterministic, unlike a contract failure.
  EXPECT_EQ(existing.error().message(), "convert existing Iceberg schema to Arrow");
  ASSERT_NE(existing.error().cause(), nullptr);
  EXPECT_TRUE(iceberg::has_kind(existing.error(), iceberg::ErrorKind::FeatureUnsupported)) << existing.error().full();
  EXPECT_FALSE(is_deterministic_ingest_error(existing.error()));

  const base::Status expected_fails = validate_table_contract(created_otel_metadata("otel_logs"), "otel_logs",
                                                              metadata.current_schema(), "event_time", "event_day");
  ASSERT_FALSE(expected_fails.has_value());
  EXPECT_EQ(expected_fails.error().message(), "convert expected Iceberg schema to Arrow");
  EXPECT_FALSE(is_deterministic_ingest_error(expected_fails.error()));
}

// ---------------------------------------------------------------------------
// Agent records

TEST(SessionIdAttributeKeyTest, Cases) {
  struct Case {
    std::string record;
    std::string key;    // the answer when `error` is empty
    std::string error;  // the whole chain
  };
  // Descriptors other than v must each be a map of string to string. Every session_id value across
  // them must name one key, compared case-sensitively. Other top-level members are ignored, and v
  // must fit in 0..65535. With a repeated descriptor name the later one wins, which is why the
  // sixth case yields t.
  const Case cases[] = {
      {R"({"capture_descriptors":{"v":1,"a":{"session_id":"session.id"},"b":{"session_id":"session.id"}}})",
       "session.id", ""},
      {R"({"capture_descriptors":{"v":1,"chat":{"user_id":"user.id"},"tool":{"session_id":"gen_ai.conversation.id"}}})",
       "gen_ai.conversation.id", ""},
      {R"({"capture_descriptors":{"v":0,"a":{"session_id":""}}})", "", ""},
      {R"({"capture_descriptors":{"v":65535,"a":{"session_id":"s"}}})", "s", ""},
      {R"({"name":[1,{"x":null}],"capture_descriptors":{"v":2,"a":{"session_id":"s"}},"kms":7})", "s", ""},
      {R"({"capture_descriptors":{"a":{"session_id":"s"},"v":1,"a":{"session_id":"t"}}})", "t", ""},

      {R"({"capture_descriptors":{"v":1,"a":{"session_id":"session.id"},"b":{"session_id":"conv.id"}}})", "",
       "agent record capture_descriptors declares multiple session_id keys"},
      {R"({"capture_descriptors":{"v":1,"a":{"session_id":"session.id"},"b":{"session_id":"Session.Id"}}})", "",
       "agent record capture_descriptors declares multiple session_id keys"},
      {R"({"capture_descriptors":{"v":1}})", "", "agent record capture_descriptors declares no session_id"},
      {R"({"capture_descriptors":{"v":1,"a":{"user_id":"u"},"b":{}}})", "",
       "agent record capture_descriptors declares no session_id"},

      {R"({"capture_descriptors":{"a":{"session_id":"s"}}})", "", "parse capture_descriptors: missing field `v`"},
      {R"({"capture_descriptors":{}})", "", "parse capture_descriptors: missing field `v`"},
      {R"({"capture_descriptors":{"v":70000,"a":{"session_id":"s"}}})", "",
       "parse capture_descriptors: invalid value: integer `70000`, expected u16"},
      {R"({"capture_descriptors":{"v":-1,"a":{"session_id":"s"}}})", "",
       "parse capture_descriptors: invalid value: integer `-1`, expected u16"},
      {R"({"capture_descriptors":{"v":1.5,"a":{"session_id":"s"}}})", "",
       "parse capture_descriptors: invalid type: floating point `1.5`, expected u16"},
      {R"({"capture_descriptors":{"v":"1","a":{"session_id":"s"}}})", "",
       R"(parse capture_descriptors: invalid type: string "1", expected u16)"},
      {R"({"capture_descriptors":{"v":1,"a":"session.id"}})", "",
       R"(parse capture_descriptors: invalid type: string "session.id", expected a map)"},
      {R"({"capture_descriptors":{"v":1,"a":{"session_id":5}}})", "",
       "parse capture_descriptors: invalid type: integer `5`, expected a string"},
      {R"({"capture_descriptors":{"v":1,"a":{"session_id":"s","user_id":null}}})", "",
       "parse capture_descriptors: invalid type: null, expected a string"},
      {R"({"capture_descriptors":[1]})", "",
       "parse capture_descriptors: invalid type: sequence, expected struct CaptureDescriptors"},
      {R"({"capture_descriptors":null})", "",
       "parse capture_descriptors: invalid type: null, expected struct CaptureDescriptors"},

      {R"([{"capture_descriptors":{"v":1,"a":{"session_id":"s"}}}])", "",
       "agent record is missing capture_descriptors"},
      {R"({"name":"agent-1"})", "", "agent record is missing capture_descriptors"},
      {R"("capture_descriptors")", "", "agent record is missing capture_descriptors"},
  };
  // Any case without an expected error must yield exactly its key.
  for (const Case& c : cases) {
    const auto key = session_id_attribute_key(c.record);
    if (c.error.empty()) {
      EXPECT_EQ(key, c.key) << c.record;
      continue;
    }
    EXPECT_THAT(key, IsErrorWith(c.error)) << c.record;
    // Only checked when an error came back, so a wrongly successful case does not stop at reading
    // error().
    if (!key) {
      // None of these parse or descriptor errors is deterministic, unlike contract failures.
      EXPECT_FALSE(is_deterministic_ingest_error(key.error()));
    }
  }
}

TEST(SessionIdAttributeKeyTest, TextThatIsNotOneJsonValue) {
  using namespace std::string_literals;
  const std::string_view valid = R"({"capture_descriptors":{"v":1,"c":{"session_id":"s"}}})";
  // Prefixes the byte-order mark to a valid record.
  const std::string with_bom = "\xEF\xBB\xBF" + std::string(valid);
  // The s suffix keeps the embedded NUL in the std::string, so the text continues past the valid
  // record and the reported offset is that record's length.
  const std::string with_nul = std::string(valid) + "\0{\"capture_descriptors\":7}"s;
  const std::pair<std::string_view, std::string> cases[] = {
      {"", "parse error at line 1, column 1: "},
      {"{", "parse error at line 1, column 2: "},
      {"{} {}", "parse error at line 1, column 4: "},
      {"{\"capture_descriptors\":{\"v\":1,}}", "parse error at line 1, column 31: "},
      // The reader would skip the mark and stop at the NUL, and take the record.
      {with_bom, "a byte-order mark is not part of a JSON text"},
      {with_nul, "NUL byte at byte 54 is not part of a JSON text"},
  };
  // Checked first so that each failure below comes from the change made to the text, not from the
  // record itself.
  ASSERT_THAT(session_id_attribute_key(valid), IsOk());
  for (const auto& [text, cause] : cases) {
    const auto key = session_id_attribute_key(text);
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error().message(), "parse agent record") << text;
    ASSERT_NE(key.error().cause(), nullptr) << text;
    EXPECT_TRUE(key.error().cause()->message().starts_with(cause)) << key.error().full();
    // Each failure has exactly two levels: "parse agent record" and one cause with the reason.
    EXPECT_EQ(key.error().cause()->cause(), nullptr) << key.error().full();
  }
}

}  // namespace
}  // namespace velun
