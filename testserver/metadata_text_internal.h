// The text of a table's metadata file, as table_metadata_to_json(metadata)
// prints compactly, rebuilt for each new metadata version from the texts of
// the snapshots the last versions already had. A table's metadata lists
// every snapshot it keeps, so printing all of them anew would make each
// commit cost more than the one before.
//
// Thread safety: one MetadataTexts per table, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "iceberg/table_metadata.h"

namespace testserver {

class MetadataTexts {
 public:
  // The metadata's text; remembers the text of each of its snapshots. The
  // snapshots leave `metadata` while the rest is printed and are back on
  // return, so it must be a value no other thread reads meanwhile.
  std::string text_of(iceberg::TableMetadata& metadata);

 private:
  iceberg::FormatVersion version_ = iceberg::kSupportedFormatVersion;  // a snapshot's text depends on it
  std::unordered_map<int64_t, std::string> snapshots_;  // by snapshot id: a snapshot never changes
  size_t last_size_ = 0;  // of the last text: the next is about as long
};

}  // namespace testserver
