#include "iceberg/snapshot.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "iceberg/error.h"

namespace iceberg {

SummaryProperties::SummaryProperties(const Map& entries) {
  std::vector<Entry> sorted(entries.begin(), entries.end());
  assign_sorted(sorted);
}

SummaryProperties::SummaryProperties(std::vector<Entry> entries) {
  // Entries written in key order need neither sorting nor merging.
  if (std::adjacent_find(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return !(a.first < b.first); }) == entries.end()) {
    assign_sorted(entries);
    return;
  }
  // Stable, so that of one key's entries the last stays last.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::vector<Entry> unique;
  unique.reserve(entries.size());
  for (const Entry& entry : entries) {
    if (!unique.empty() && unique.back().first == entry.first) unique.back() = entry;
    else unique.push_back(entry);
  }
  assign_sorted(unique);
}

void SummaryProperties::assign_sorted(const std::vector<Entry>& entries) {
  if (entries.empty()) {
    block_ = nullptr;
    return;
  }
  auto block = std::make_shared<Block>();
  size_t bytes = 0;
  for (const auto& [key, value] : entries) bytes += key.size() + value.size();
  block->text.reserve(bytes);
  block->spans.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    const size_t key_at = block->text.size();
    block->text += key;
    const size_t value_at = block->text.size();
    block->text += value;
    block->spans.push_back({key_at, key.size(), value_at, value.size()});
  }
  block_ = std::move(block);
}

SummaryProperties::const_iterator SummaryProperties::find(std::string_view key) const {
  size_t low = 0, high = size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const std::string_view held = entry(middle).first;
    if (held == key) return {this, middle};
    if (held < key) low = middle + 1;
    else high = middle;
  }
  return end();
}

std::string_view SummaryProperties::at(std::string_view key) const {
  const const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("no summary entry " + std::string(key));
  return it->second;
}

SummaryProperties::Map SummaryProperties::to_map() const {
  Map out;
  for (const auto& [key, value] : *this) out.emplace_hint(out.end(), key, value);
  return out;
}

void SummaryProperties::set(std::string_view key, std::string_view value) {
  // Views into the block, which is let go only once the new one is built.
  std::vector<Entry> changed = entries();
  auto at = std::lower_bound(changed.begin(), changed.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (at != changed.end() && at->first == key) at->second = value;
  else changed.insert(at, {key, value});
  assign_sorted(changed);
}

size_t SummaryProperties::erase(std::string_view key) {
  if (find(key) == end()) return 0;
  std::vector<Entry> kept;
  for (const Entry& entry : *this) {
    if (entry.first != key) kept.push_back(entry);
  }
  assign_sorted(kept);
  return 1;
}

bool operator==(const SummaryProperties& a, const SummaryProperties& b) {
  if (a.block_ == b.block_) return true;
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::Append: return "append";
    case Operation::Replace: return "replace";
    case Operation::Overwrite: return "overwrite";
    case Operation::Delete: return "delete";
  }
  return "append";
}

base::Result<Operation> parse_operation(std::string_view text) {
  for (Operation op : {Operation::Append, Operation::Replace, Operation::Overwrite, Operation::Delete}) {
    if (text == operation_name(op)) return op;
  }
  return failf(ErrorKind::DataInvalid, "unknown snapshot operation {}", base::quote(text));
}

std::string_view ref_type_name(SnapshotRefType type) { return type == SnapshotRefType::Branch ? "branch" : "tag"; }

base::Result<SnapshotRefType> parse_ref_type(std::string_view text) {
  if (text == "branch") return SnapshotRefType::Branch;
  if (text == "tag") return SnapshotRefType::Tag;
  return failf(ErrorKind::DataInvalid, "unknown snapshot reference type {}", base::quote(text));
}

}  // namespace iceberg
