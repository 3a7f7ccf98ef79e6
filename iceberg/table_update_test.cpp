#include "iceberg/table_update.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "iceberg/error.h"
#include "iceberg/metadata_json.h"

namespace iceberg {
namespace {

using base::testing::FailsWithMessage;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using nlohmann::json;

constexpr int64_t kFirst = 3051729675574597004;
constexpr int64_t kCurrent = 3055729675574597004;
constexpr int64_t kNow = 1705400000000;
const char* kBaseLocation = "s3://warehouse/agent-1/otel_spans/metadata/00002-c.metadata.json";

TableMetadata sample(const char* name) {
  std::ifstream in(std::string(VELUN_SOURCE_DIR) + "/iceberg/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto m = parse_table_metadata(text.str());
  EXPECT_THAT(m, IsOk());
  return m.value_or(TableMetadata{});
}

Snapshot snapshot(int64_t id, std::optional<int64_t> parent, int64_t sequence, std::optional<int64_t> first_row_id,
                  std::optional<int64_t> added_rows) {
  Snapshot s;
  s.snapshot_id = id;
  s.parent_snapshot_id = parent;
  s.sequence_number = sequence;
  s.timestamp_ms = kNow - 5;
  s.manifest_list = fmt::format("s3://warehouse/agent-1/otel_spans/metadata/snap-{}.avro", id);
  s.summary.additional_properties.set("velun.ingest-id", "abc");
  s.first_row_id = first_row_id;
  s.added_rows = added_rows;
  return s;
}

SnapshotRef branch(int64_t id) {
  SnapshotRef ref;
  ref.snapshot_id = id;
  return ref;
}

std::vector<TableUpdate> append(int64_t id, std::optional<int64_t> parent, int64_t sequence,
                                std::optional<int64_t> first_row_id, std::optional<int64_t> added_rows) {
  return {AddSnapshot{snapshot(id, parent, sequence, first_row_id, added_rows)}, SetSnapshotRef{"main", branch(id)}};
}

TEST(ApplyCommit, AnAppendAdvancesRowLineageSequenceNumbersAndLogs) {
  TableMetadata base = sample("table_metadata_v3.json");
  auto result = apply_commit(&base, kBaseLocation, requirements_for_append(base), append(7, kCurrent, 3, 15, 4), kNow);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->current_snapshot_id, 7);
  EXPECT_EQ(result->ref("main")->snapshot_id, 7);
  EXPECT_EQ(result->next_row_id, 19);
  EXPECT_EQ(result->last_sequence_number, 3);
  EXPECT_EQ(result->last_updated_ms, kNow);
  EXPECT_EQ(result->snapshot_log.back(), (SnapshotLogEntry{kNow - 5, 7}));
  EXPECT_EQ(result->metadata_log.back(), (MetadataLogEntry{base.last_updated_ms, kBaseLocation}));
  EXPECT_EQ(result->snapshots.size(), base.snapshots.size() + 1);
  // The result is valid metadata that reads back the same.
  json written = table_metadata_to_json(*result);
  if (auto dir = base::testing::artifacts_dir("iceberg")) {
    std::ofstream(*dir / "committed-append.metadata.json") << written.dump(2);
  }
  auto again = table_metadata_from_json(written);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *result);
}

TEST(ApplyCommit, AFailedRequirementConflictsAndChangesNothing) {
  TableMetadata base = sample("table_metadata_v3.json");
  auto stale = requirements_for_append(base);
  auto moved = apply_commit(&base, kBaseLocation, stale, append(7, kCurrent, 3, 15, 4), kNow);
  ASSERT_THAT(moved, IsOk());
  auto conflict = apply_commit(&*moved, "m2", stale, append(8, kCurrent, 4, 19, 1), kNow + 1);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(error_kind(conflict.error()), ErrorKind::CatalogCommitConflicts);
  EXPECT_EQ(conflict.error().message(),
            "CatalogCommitConflicts => Requirement failed: branch main has changed: expected id "
            "3055729675574597004 != 7");
}

TEST(ApplyCommit, RefusesInvalidUpdatesWithTheirMessages) {
  TableMetadata v3 = sample("table_metadata_v3.json");
  TableMetadata v2 = sample("table_metadata_v2.json");
  Schema nanos = *Schema::builder()
                      .with_schema_id(5)
                      .add_field(NestedField::make_required(1, "x", long_type()))
                      .add_field(NestedField::make_optional(4, "t", timestamptz_ns_type()))
                      .build();
  SnapshotRef tag = branch(kFirst);
  tag.type = SnapshotRefType::Tag;
  struct Case {
    const char* what;
    const TableMetadata* base;
    std::vector<TableUpdate> updates;
    const char* chain;
  };
  const std::vector<Case> cases = {
      {"first-row-id below next-row-id", &v3, append(7, kCurrent, 3, 14, 4),
       "update add-snapshot: DataInvalid => snapshot 7 has first-row-id 14, below the table's next-row-id 15"},
      {"no first-row-id", &v3, append(7, kCurrent, 3, std::nullopt, 4),
       "update add-snapshot: DataInvalid => snapshot 7 of a v3 table needs a first-row-id"},
      {"no added-rows", &v3, append(7, kCurrent, 3, 15, std::nullopt),
       "update add-snapshot: DataInvalid => snapshot 7 of a v3 table needs added-rows"},
      {"existing snapshot id", &v3, append(kFirst, kCurrent, 3, 15, 1),
       "update add-snapshot: DataInvalid => snapshot 3051729675574597004 already exists"},
      {"unknown parent", &v3, append(7, 99, 3, 15, 1),
       "update add-snapshot: DataInvalid => the parent 99 of snapshot 7 does not exist"},
      {"stale sequence number", &v3, append(7, kCurrent, 2, 15, 1),
       "update add-snapshot: DataInvalid => snapshot 7 has sequence number 2, not above the last sequence number 2"},
      {"parent is not the current snapshot", &v3, append(7, kFirst, 3, 15, 1),
       "update set-snapshot-ref: DataInvalid => snapshot 7 is not a child of the current snapshot "
       "3055729675574597004 of branch \"main\""},
      {"ref to an unknown snapshot", &v3, {SetSnapshotRef{"dev", branch(42)}},
       "update set-snapshot-ref: DataInvalid => cannot set \"dev\" to the unknown snapshot 42"},
      {"main as a tag", &v3, {SetSnapshotRef{"main", tag}}, "update set-snapshot-ref: DataInvalid => main must be a branch"},
      {"downgrade", &v3, {UpgradeFormatVersion{FormatVersion::V2}},
       "update upgrade-format-version: DataInvalid => cannot downgrade a v3 table to v2"},
      {"v3 type in a v2 table", &v2, {AddSchema{nanos, std::nullopt}},
       "update add-schema: DataInvalid => schema 5 needs format version 3, the table is v2"},
      {"last column id going back", &v3, {AddSchema{nanos, 2}},
       "update add-schema: DataInvalid => invalid last column id 2, below the table's 5"},
      {"last added schema without one", &v3, {SetCurrentSchema{kLastAdded}},
       "update set-current-schema: DataInvalid => cannot set the last added schema: none was added"},
      {"unknown schema", &v3, {SetCurrentSchema{9}},
       "update set-current-schema: DataInvalid => cannot set the current schema to the unknown schema 9"},
      {"spec on a missing column", &v3,
       {AddPartitionSpec{*PartitionSpec::builder(1).add_field(77, "x_day", Transform::day()).build()}},
       "update add-spec: DataInvalid => partition field \"x_day\" refers to the missing column 77"},
      {"unknown default spec", &v3, {SetDefaultSpec{3}},
       "update set-default-spec: DataInvalid => cannot set the default spec to the unknown spec 3"},
      {"sort order on a missing column", &v3,
       {AddSortOrder{SortOrder{2, {SortField{.source_id = 77, .source_ids = {}, .transform = Transform::identity(),
                                             .direction = SortDirection::Asc, .null_order = NullOrder::NullsFirst}}}}},
       "update add-sort-order: DataInvalid => sort field refers to the missing column 77"},
      {"unknown default sort order", &v3, {SetDefaultSortOrder{4}},
       "update set-default-sort-order: DataInvalid => cannot set the default sort order to the unknown sort order 4"},
      {"reserved property", &v3, {SetProperties{{{"format-version", "2"}, {"a", "b"}}}},
       "update set-properties: DataInvalid => Table properties should not contain reserved properties, but got "
       "[format-version]"},
      {"empty location", &v3, {SetLocation{""}}, "update set-location: DataInvalid => a table location must not be empty"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(apply_commit(c.base, kBaseLocation, {}, c.updates, kNow), IsErrorWith(c.chain)) << c.what;
  }
}

TEST(ApplyCommit, SchemaSpecAndOrderChangesAssignIds) {
  TableMetadata base = sample("table_metadata_v3.json");
  Schema wider = *Schema::builder()
                      .with_schema_id(1)
                      .with_fields(base.current_schema().fields())
                      .add_field(NestedField::make_optional(6, "session_id", string_type()))
                      .build();
  PartitionSpec by_day_and_session = *PartitionSpec::builder(0)
                                          .add_field(2, "event_day", Transform::day())
                                          .add_field(6, "session_bucket", Transform::bucket(8))
                                          .build();
  SortOrder by_session{0, {SortField{.source_id = 6, .source_ids = {}, .transform = Transform::identity(),
                                     .direction = SortDirection::Desc, .null_order = NullOrder::NullsLast}}};
  auto result = apply_commit(&base, kBaseLocation, {AssertCurrentSchemaId{1}, AssertDefaultSpecId{0}},
                             {AddSchema{wider, std::nullopt}, SetCurrentSchema{kLastAdded},
                              AddPartitionSpec{by_day_and_session}, SetDefaultSpec{kLastAdded},
                              AddSortOrder{by_session}, SetDefaultSortOrder{kLastAdded}},
                             kNow);
  ASSERT_THAT(result, IsOk());
  // The schema id was taken, so the next free one is used.
  EXPECT_EQ(result->current_schema_id, 2);
  EXPECT_EQ(result->last_column_id, 6);
  const PartitionSpec& spec = result->default_spec();
  EXPECT_EQ(spec.spec_id(), 1);
  ASSERT_EQ(spec.fields().size(), 2u);
  // The equivalent day field keeps its id; the new field takes the next one.
  EXPECT_EQ(spec.fields()[0].field_id, 1000);
  EXPECT_EQ(spec.fields()[1].field_id, 1001);
  EXPECT_EQ(result->last_partition_id, 1001);
  EXPECT_EQ(result->default_sort_order_id, 2);
  // Adding the same schema again reuses it.
  auto again = apply_commit(&*result, "m", {}, {AddSchema{wider, std::nullopt}, SetCurrentSchema{kLastAdded}}, kNow);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->schemas.size(), result->schemas.size());
}

TEST(ApplyCommit, RemovalsPropertiesLocationAndUpgrade) {
  TableMetadata v2 = sample("table_metadata_v2.json");
  auto result = apply_commit(&v2, "m", {},
                             {RemoveSnapshots{{kCurrent, 12345}}, SetProperties{{{"owner", "velun"}}},
                              RemoveProperties{{"missing"}}, SetLocation{"s3://elsewhere"},
                              UpgradeFormatVersion{FormatVersion::V3}, AssignUuid{"new-uuid"}},
                             kNow);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->snapshots.size(), 1u);
  EXPECT_EQ(result->current_snapshot_id, std::nullopt);
  EXPECT_TRUE(result->refs.empty());
  EXPECT_EQ(result->snapshot_log.size(), 1u);
  EXPECT_EQ(result->properties.at("owner"), "velun");
  EXPECT_EQ(result->location, "s3://elsewhere");
  EXPECT_EQ(result->format_version, FormatVersion::V3);
  EXPECT_EQ(result->next_row_id, 0);
  EXPECT_EQ(result->table_uuid, "new-uuid");
  auto no_main = apply_commit(&v2, "m", {}, {RemoveSnapshotRef{"main"}}, kNow);
  ASSERT_THAT(no_main, IsOk());
  EXPECT_EQ(no_main->current_snapshot_id, std::nullopt);
  EXPECT_EQ(no_main->snapshots.size(), 2u);
  // Nothing to change: the metadata stays as it was, timestamp included.
  auto unchanged = apply_commit(&v2, "m", {}, {RemoveProperties{{"missing"}}}, kNow);
  ASSERT_THAT(unchanged, IsOk());
  EXPECT_EQ(*unchanged, v2);
}

TEST(TableUpdateJson, EveryActionRoundTrips) {
  const char* forms[] = {
      R"({"action":"assign-uuid","uuid":"u"})",
      R"({"action":"upgrade-format-version","format-version":3})",
      R"({"action":"add-schema","last-column-id":2,"schema":{"fields":[{"id":1,"name":"a","required":true,"type":"long"}],"schema-id":1,"type":"struct"}})",
      R"({"action":"set-current-schema","schema-id":-1})",
      R"({"action":"add-spec","spec":{"fields":[{"name":"d","source-id":1,"transform":"bucket[4]"}],"spec-id":1}})",
      R"({"action":"set-default-spec","spec-id":-1})",
      R"({"action":"add-sort-order","sort-order":{"fields":[{"direction":"asc","null-order":"nulls-first","source-id":1,"transform":"identity"}],"order-id":1}})",
      R"({"action":"set-default-sort-order","sort-order-id":1})",
      R"({"action":"add-snapshot","snapshot":{"added-rows":4,"first-row-id":15,"manifest-list":"s3://m.avro","parent-snapshot-id":1,"schema-id":0,"sequence-number":3,"snapshot-id":7,"summary":{"operation":"append","velun.ingest-id":"a,b"},"timestamp-ms":5}})",
      R"({"action":"set-snapshot-ref","max-ref-age-ms":9,"ref-name":"main","snapshot-id":7,"type":"branch"})",
      R"({"action":"remove-snapshots","snapshot-ids":[1,2]})",
      R"({"action":"remove-snapshot-ref","ref-name":"dev"})",
      R"({"action":"set-location","location":"s3://x"})",
      R"({"action":"set-properties","updates":{"a":"1"}})",
      R"({"action":"remove-properties","removals":["a"]})",
  };
  for (const char* form : forms) {
    auto parsed = table_update_from_json(json::parse(form));
    ASSERT_THAT(parsed, IsOk()) << form;
    EXPECT_EQ(table_update_to_json(*parsed).dump(), form);
  }
  EXPECT_THAT(table_update_from_json(json::parse(R"({"action":"add-view-version"})")),
              FailsWithMessage("DataInvalid => unknown table update \"add-view-version\""));
  EXPECT_THAT(table_update_from_json(json::parse(R"({"action":"upgrade-format-version","format-version":9})")),
              FailsWithMessage("FeatureUnsupported => format version 9 is newer than the supported version 3"));
}

}  // namespace
}  // namespace iceberg
