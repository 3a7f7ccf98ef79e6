#include "testserver/metadata_text_internal.h"

#include "iceberg/metadata_json.h"
#include "testserver/http_internal.h"

namespace testserver {

std::string MetadataTexts::text_of(iceberg::TableMetadata& metadata) {
  if (metadata.format_version != version_) {
    snapshots_.clear();
    version_ = metadata.format_version;
  }
  // Everything but the snapshots is printed as the metadata model does; the
  // snapshots keep their texts. Printing an object member by member in its
  // order of keys is how the whole object prints.
  std::vector<iceberg::Snapshot> snapshots = std::move(metadata.snapshots);
  metadata.snapshots.clear();
  const nlohmann::json rest = iceberg::table_metadata_to_json(metadata);
  metadata.snapshots = std::move(snapshots);
  std::string out;
  out.reserve(last_size_ + last_size_ / 8);
  out += '{';
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    if (out.size() > 1) out += ',';
    out += json_text(it.key());
    out += ':';
    if (it.key() != "snapshots") {
      out += json_text(it.value());
      continue;
    }
    out += '[';
    for (size_t i = 0; i < metadata.snapshots.size(); ++i) {
      const iceberg::Snapshot& snapshot = metadata.snapshots[i];
      auto [text, added] = snapshots_.try_emplace(snapshot.snapshot_id);
      if (added) text->second = json_text(iceberg::snapshot_to_json(snapshot, metadata.format_version));
      if (i > 0) out += ',';
      out += text->second;
    }
    out += ']';
  }
  out += '}';
  last_size_ = out.size();
  // Expired snapshots' texts go once they outnumber the kept ones.
  if (snapshots_.size() > 2 * metadata.snapshots.size() + 16) {
    std::unordered_map<int64_t, std::string> kept;
    for (const iceberg::Snapshot& snapshot : metadata.snapshots) {
      kept.emplace(snapshot.snapshot_id, std::move(snapshots_[snapshot.snapshot_id]));
    }
    snapshots_ = std::move(kept);
  }
  return out;
}

}  // namespace testserver
