#include "iceberg/catalog.h"

#include <gtest/gtest.h>

namespace iceberg {
namespace {

TEST(TableTest, DebugFormNamesTheTableAndItsState) {
  Table table{TableIdentifier::make({"a1"}, "otel_spans").value(), nullptr,
              "s3://b/a1/otel_spans/metadata/00001.metadata.json", nullptr};
  EXPECT_EQ(table.debug_string(),
            "Table { identifier: \"a1.otel_spans\", metadata_location: "
            "\"s3://b/a1/otel_spans/metadata/00001.metadata.json\", metadata: none }");

  auto metadata = std::make_shared<TableMetadata>();
  metadata->table_uuid = "9c12d441-03fe-4693-9a96-a0705ddf69c1";
  table.metadata = metadata;
  EXPECT_EQ(table.debug_string(),
            "Table { identifier: \"a1.otel_spans\", metadata_location: "
            "\"s3://b/a1/otel_spans/metadata/00001.metadata.json\", metadata: TableMetadata { format_version: v3, "
            "table_uuid: \"9c12d441-03fe-4693-9a96-a0705ddf69c1\", current_snapshot_id: none } }");
  metadata->current_snapshot_id = 7;
  EXPECT_NE(table.debug_string().find("current_snapshot_id: 7 }"), std::string::npos) << table.debug_string();
}

}  // namespace
}  // namespace iceberg
