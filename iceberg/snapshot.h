// Snapshots, their summaries, snapshot references and the history logs of
// table metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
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

// The entries of a snapshot summary, in key order. Table metadata holds
// every snapshot the table keeps, and each commit reads, copies and frees it
// whole, so the entries lie in one block of text that copies share.
class SummaryProperties {
 public:
  using Map = std::map<std::string, std::string>;
  using Entry = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;
    struct Arrow {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };

    const_iterator() = default;
    Entry operator*() const { return owner_->entry(index_); }
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class SummaryProperties;
    const_iterator(const SummaryProperties* owner, size_t index) : owner_(owner), index_(index) {}
    const SummaryProperties* owner_ = nullptr;
    size_t index_ = 0;
  };

  SummaryProperties() = default;
  SummaryProperties(const Map& entries);
  SummaryProperties(std::initializer_list<Map::value_type> entries) : SummaryProperties(Map(entries)) {}
  // `entries` in any order; of two with one key, the later holds.
  explicit SummaryProperties(std::vector<Entry> entries);

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  const_iterator find(std::string_view key) const;
  // REQUIRES: an entry of `key` (throws std::out_of_range otherwise).
  std::string_view at(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  size_t size() const { return block_ ? block_->spans.size() : 0; }
  bool empty() const { return size() == 0; }
  Map to_map() const;

  // Adds the entry of `key`, or changes its value.
  void set(std::string_view key, std::string_view value);
  // The number of entries removed: 0 or 1.
  size_t erase(std::string_view key);

  // Whether the two hold the same block, not only equal entries.
  bool shares_with(const SummaryProperties& other) const { return block_ != nullptr && block_ == other.block_; }

  friend bool operator==(const SummaryProperties& a, const SummaryProperties& b);
  friend bool operator==(const SummaryProperties& a, const Map& b) { return a == SummaryProperties(b); }

 private:
  struct Span {
    size_t key_at, key_size, value_at, value_size;
  };
  struct Block {
    std::string text;  // each key, then its value
    std::vector<Span> spans;
  };

  Entry entry(size_t index) const {
    const Span& span = block_->spans[index];
    const std::string_view text = block_->text;
    return {text.substr(span.key_at, span.key_size), text.substr(span.value_at, span.value_size)};
  }
  std::vector<Entry> entries() const { return {begin(), end()}; }
  // REQUIRES: `entries` in strict key order.
  void assign_sorted(const std::vector<Entry>& entries);

  std::shared_ptr<const Block> block_;  // null when empty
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
