// Snapshots, their summaries, snapshot references and the history logs of
// table metadata.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace iceberg {

enum class Operation { Append, Replace, Overwrite, Delete };

// "append", "replace", "overwrite", "delete".
std::string_view operation_name(Operation operation);
base::Result<Operation> parse_operation(std::string_view text);

// The entries of a snapshot summary by key. Table metadata holds every
// snapshot the table keeps, and each commit copies and replaces it whole, so
// copies share one map until one of them is changed.
class SummaryProperties {
 public:
  using Map = std::map<std::string, std::string>;
  using const_iterator = Map::const_iterator;

  SummaryProperties() = default;
  SummaryProperties(Map entries);
  SummaryProperties(std::initializer_list<Map::value_type> entries) : SummaryProperties(Map(entries)) {}

  const Map& map() const;
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator find(const std::string& key) const { return map().find(key); }
  const std::string& at(const std::string& key) const { return map().at(key); }
  size_t count(const std::string& key) const { return map().count(key); }
  size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }

  // The map to change, no longer shared with any copy.
  Map& edit();
  std::string& operator[](const std::string& key) { return edit()[key]; }
  template <class Key, class Value>
  auto emplace(Key&& key, Value&& value) {
    return edit().emplace(std::forward<Key>(key), std::forward<Value>(value));
  }
  size_t erase(const std::string& key) { return count(key) == 0 ? 0 : edit().erase(key); }

  // Whether the two hold the same map, not only equal entries.
  bool shares_with(const SummaryProperties& other) const { return entries_ != nullptr && entries_ == other.entries_; }

  friend bool operator==(const SummaryProperties& a, const SummaryProperties& b) {
    return a.entries_ == b.entries_ || a.map() == b.map();
  }
  friend bool operator==(const SummaryProperties& a, const Map& b) { return a.map() == b; }

 private:
  std::shared_ptr<Map> entries_;  // null when empty
};

// A snapshot summary: the operation, and every other summary entry
// ("added-data-files", "velun.ingest-id", ...) as additional properties.
struct Summary {
  Operation operation = Operation::Append;
  SummaryProperties additional_properties;

  bool operator==(const Summary&) const = default;
};

struct Snapshot {
  int64_t snapshot_id = 0;
  std::optional<int64_t> parent_snapshot_id;
  // 0 in v1 metadata, which has none.
  int64_t sequence_number = 0;
  int64_t timestamp_ms = 0;
  // Empty for v1 snapshots that list their manifests instead.
  std::string manifest_list;
  std::vector<std::string> manifests;
  Summary summary;
  std::optional<int32_t> schema_id;
  // v3 row lineage.
  std::optional<int64_t> first_row_id;
  std::optional<int64_t> added_rows;
  std::optional<std::string> key_id;

  bool operator==(const Snapshot&) const = default;
};

enum class SnapshotRefType { Branch, Tag };

inline constexpr std::string_view kMainBranch = "main";

struct SnapshotRef {
  int64_t snapshot_id = 0;
  SnapshotRefType type = SnapshotRefType::Branch;
  std::optional<int32_t> min_snapshots_to_keep;  // branches only
  std::optional<int64_t> max_snapshot_age_ms;    // branches only
  std::optional<int64_t> max_ref_age_ms;

  bool operator==(const SnapshotRef&) const = default;
};

// "branch", "tag".
std::string_view ref_type_name(SnapshotRefType type);
base::Result<SnapshotRefType> parse_ref_type(std::string_view text);

struct SnapshotLogEntry {
  int64_t timestamp_ms = 0;
  int64_t snapshot_id = 0;
  bool operator==(const SnapshotLogEntry&) const = default;
};

struct MetadataLogEntry {
  int64_t timestamp_ms = 0;
  std::string metadata_file;
  bool operator==(const MetadataLogEntry&) const = default;
};

}  // namespace iceberg
