#include "testserver/metadata_text_internal.h"

#include <fmt/format.h>

#include "iceberg/metadata_json.h"
#include "iceberg/schema_json.h"
#include "testserver/http_internal.h"

namespace testserver {

const std::string& MetadataTexts::schemas_text(const std::vector<iceberg::Schema>& schemas) {
  std::vector<SchemaIdentity> identities;
  identities.reserve(schemas.size());
  for (const iceberg::Schema& schema : schemas) {
    identities.push_back({schema.as_struct(), schema.schema_id(), schema.identifier_field_ids()});
  }
  if (identities != schemas_ || schemas_text_.empty()) {
    nlohmann::json printed = nlohmann::json::array();
    for (const iceberg::Schema& schema : schemas) printed.push_back(iceberg::schema_to_json(schema));
    schemas_text_ = json_text(printed);
    schemas_ = std::move(identities);
  }
  return schemas_text_;
}

std::string MetadataTexts::text_of(iceberg::TableMetadata& metadata, std::string_view head) {
  if (metadata.format_version != version_) {
    snapshots_.clear();
    version_ = metadata.format_version;
  }
  // Everything but the lists that grow with the table's history, and the
  // schemas, is printed as the metadata model does; those are put together
  // from remembered texts. Printing an object member by member in its order
  // of keys is how the whole object prints. v1 also prints the current
  // schema on its own, so there the schemas stay.
  const bool own_schemas = metadata.format_version != iceberg::FormatVersion::V1;
  std::vector<iceberg::Snapshot> snapshots = std::move(metadata.snapshots);
  std::vector<iceberg::SnapshotLogEntry> snapshot_log = std::move(metadata.snapshot_log);
  std::vector<iceberg::MetadataLogEntry> metadata_log = std::move(metadata.metadata_log);
  std::vector<iceberg::Schema> schemas;
  if (own_schemas) schemas = std::move(metadata.schemas);
  metadata.snapshots.clear();
  metadata.snapshot_log.clear();
  metadata.metadata_log.clear();
  if (own_schemas) metadata.schemas.clear();
  const nlohmann::json rest = iceberg::table_metadata_to_json(metadata);
  metadata.snapshots = std::move(snapshots);
  metadata.snapshot_log = std::move(snapshot_log);
  metadata.metadata_log = std::move(metadata_log);
  if (own_schemas) metadata.schemas = std::move(schemas);

  std::string out;
  out.reserve(head.size() + last_size_ + last_size_ / 8);
  auto into = std::back_inserter(out);
  out += head;
  out += '{';
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    if (it != rest.begin()) out += ',';
    out += json_text(it.key());
    out += ':';
    if (it.key() == "snapshots") {
      out += '[';
      for (size_t i = 0; i < metadata.snapshots.size(); ++i) {
        const iceberg::Snapshot& snapshot = metadata.snapshots[i];
        auto [text, added] = snapshots_.try_emplace(snapshot.snapshot_id);
        if (added) text->second = json_text(iceberg::snapshot_to_json(snapshot, metadata.format_version));
        if (i > 0) out += ',';
        out += text->second;
      }
      out += ']';
    } else if (it.key() == "snapshot-log") {
      // An entry prints as an object of two numbers, its keys in order.
      out += '[';
      for (size_t i = 0; i < metadata.snapshot_log.size(); ++i) {
        const iceberg::SnapshotLogEntry& entry = metadata.snapshot_log[i];
        fmt::format_to(into, R"({}{{"snapshot-id":{},"timestamp-ms":{}}})", i > 0 ? "," : "", entry.snapshot_id,
                       entry.timestamp_ms);
      }
      out += ']';
    } else if (it.key() == "metadata-log") {
      out += '[';
      for (size_t i = 0; i < metadata.metadata_log.size(); ++i) {
        const iceberg::MetadataLogEntry& entry = metadata.metadata_log[i];
        fmt::format_to(into, R"({}{{"metadata-file":{},"timestamp-ms":{}}})", i > 0 ? "," : "",
                       json_text(entry.metadata_file), entry.timestamp_ms);
      }
      out += ']';
    } else if (it.key() == "schemas" && own_schemas) {
      out += schemas_text(metadata.schemas);
    } else {
      out += json_text(it.value());
    }
  }
  out += '}';
  last_size_ = out.size() - head.size();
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
