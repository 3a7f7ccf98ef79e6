// A table's metadata text, put together from remembered snapshot texts, is
// the text the metadata model prints, however the snapshots change.
#include "testserver/metadata_text_internal.h"

#include <gtest/gtest.h>

#include "iceberg/metadata_json.h"
#include "testserver/http_internal.h"

namespace testserver {
namespace {

constexpr std::string_view kMetadata = R"({"format-version":3,"table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1",
  "location":"s3://demo/ns/t","last-sequence-number":0,"last-updated-ms":1700000000000,"last-column-id":1,
  "current-schema-id":0,"schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"x","required":true,"type":"long"}]}],
  "default-spec-id":0,"partition-specs":[{"spec-id":0,"fields":[]}],"last-partition-id":999,
  "default-sort-order-id":0,"sort-orders":[{"order-id":0,"fields":[]}],"properties":{"k":"v\u00e9"},
  "current-snapshot-id":-1,"snapshots":[],"snapshot-log":[],"metadata-log":[],"next-row-id":0})";

std::string printed(const iceberg::TableMetadata& metadata) {
  return json_text(iceberg::table_metadata_to_json(metadata));
}

// Appends snapshot `id` as a fast append does and makes it current.
void append(iceberg::TableMetadata& metadata, int64_t id) {
  iceberg::Snapshot snapshot;
  snapshot.snapshot_id = id;
  snapshot.parent_snapshot_id = metadata.current_snapshot_id;
  snapshot.sequence_number = ++metadata.last_sequence_number;
  snapshot.timestamp_ms = 1700000000000 + id;
  snapshot.manifest_list = "s3://demo/ns/t/metadata/snap-" + std::to_string(id) + ".avro";
  snapshot.summary.additional_properties = {{"velun.ingest-id", "id-" + std::to_string(id)}, {"added-records", "10"}};
  snapshot.schema_id = 0;
  snapshot.first_row_id = metadata.next_row_id;
  snapshot.added_rows = 10;
  metadata.next_row_id += 10;
  metadata.snapshots.push_back(snapshot);
  metadata.snapshot_log.push_back({snapshot.timestamp_ms, id});
  metadata.current_snapshot_id = id;
  iceberg::SnapshotRef main;
  main.snapshot_id = id;
  metadata.refs["main"] = main;
}

TEST(MetadataTexts, AreWhatTheModelPrintsAsSnapshotsComeAndGo) {
  iceberg::TableMetadata metadata = iceberg::parse_table_metadata(kMetadata).value();
  MetadataTexts texts;
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));
  for (int64_t id = 1; id <= 40; ++id) {
    append(metadata, id);
    ASSERT_EQ(texts.text_of(metadata), printed(metadata)) << id;
  }
  EXPECT_EQ(metadata.snapshots.size(), 40u);  // handed back whole
  EXPECT_EQ(metadata.snapshots.back().snapshot_id, 40);

  // Expired snapshots, then ones added after, while the texts of the
  // expired ones are let go.
  metadata.snapshots.erase(metadata.snapshots.begin(), metadata.snapshots.begin() + 35);
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));
  for (int64_t id = 41; id <= 60; ++id) append(metadata, id);
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));

  // Another format version prints the same snapshots otherwise: v1 has no
  // sequence numbers.
  metadata.format_version = iceberg::FormatVersion::V1;
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));
  EXPECT_EQ(printed(metadata).find("\"sequence-number\""), std::string::npos);
}

TEST(MetadataTexts, FollowTheSchemasAndTheMetadataLog) {
  iceberg::TableMetadata metadata = iceberg::parse_table_metadata(kMetadata).value();
  MetadataTexts texts;
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));
  metadata.metadata_log.push_back({1700000000001, "s3://demo/ns/t/metadata/00000-\"odd\"\u00e9.metadata.json"});
  metadata.metadata_log.push_back({1700000000002, "s3://demo/ns/t/metadata/00001-b.metadata.json"});
  append(metadata, 1);
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));

  // A schema added under a new id, then another one under that id with
  // other fields, then identifier fields on it.
  metadata.schemas.push_back(metadata.schemas[0].with_schema_id(1));
  metadata.current_schema_id = 1;
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));
  std::string renamed(kMetadata);
  renamed.replace(renamed.find(R"("name":"x")"), 10, R"("name":"y")");
  metadata.schemas[1] = iceberg::parse_table_metadata(renamed).value().schemas[0].with_schema_id(1);
  const std::string text = texts.text_of(metadata);
  EXPECT_EQ(text, printed(metadata));
  EXPECT_NE(text.find(R"("name":"y")"), std::string::npos);
  std::string keyed(kMetadata);
  keyed.replace(keyed.find(R"("struct","schema-id":0,)"), 23, R"("struct","schema-id":0,"identifier-field-ids":[1],)");
  metadata.schemas[1] = iceberg::parse_table_metadata(keyed).value().schemas[0].with_schema_id(1);
  ASSERT_FALSE(metadata.schemas[1].identifier_field_ids().empty());
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));
  EXPECT_EQ(metadata.schemas.size(), 2u);  // handed back whole

  metadata.format_version = iceberg::FormatVersion::V1;
  EXPECT_EQ(texts.text_of(metadata), printed(metadata));
}

}  // namespace
}  // namespace testserver
