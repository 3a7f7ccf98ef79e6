// The text of a table's metadata file, as table_metadata_to_json(metadata)
// prints compactly, rebuilt for each new metadata version from the texts of
// the parts the last versions already had. A table's metadata lists every
// snapshot it keeps, so printing all of them anew would make each commit
// cost more than the one before.
//
// Thread safety: one MetadataTexts per table, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iceberg/table_metadata.h"

namespace testserver {

class MetadataTexts {
 public:
  // `head`, then the metadata's text; remembers the text of each of its
  // snapshots and of its schemas. The snapshots, the schemas and the logs
  // leave `metadata` while the rest is printed and are back on return, so it
  // must be a value no other thread reads meanwhile.
  std::string text_of(iceberg::TableMetadata& metadata, std::string_view head = {});

 private:
  // What a schema's text depends on: its type is immutable and shared by
  // copies, so holding it keeps the identity meaningful.
  struct SchemaIdentity {
    iceberg::TypePtr type;
    int32_t schema_id;
    std::vector<int32_t> identifier_field_ids;
    bool operator==(const SchemaIdentity&) const = default;
  };

  const std::string& schemas_text(const std::vector<iceberg::Schema>& schemas);

  iceberg::FormatVersion version_ = iceberg::kSupportedFormatVersion;  // a snapshot's text depends on it
  std::unordered_map<int64_t, std::string> snapshots_;  // by snapshot id: a snapshot never changes
  std::vector<SchemaIdentity> schemas_;                 // of schemas_text_
  std::string schemas_text_;
  size_t last_size_ = 0;  // of the last text: the next is about as long
};

}  // namespace testserver
