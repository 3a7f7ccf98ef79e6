#include "iceberg/catalog.h"

#include <fmt/format.h>

#include "base/text.h"

namespace iceberg {

std::string Table::debug_string() const {
  std::string state = "none";
  if (metadata) {
    state = fmt::format("TableMetadata {{ format_version: {}, table_uuid: {}, current_snapshot_id: {} }}",
                        metadata->format_version, base::quote(metadata->table_uuid),
                        metadata->current_snapshot_id ? std::to_string(*metadata->current_snapshot_id) : "none");
  }
  return fmt::format("Table {{ identifier: {}, metadata_location: {}, metadata: {} }}",
                     base::quote(identifier.to_string()), base::quote(metadata_location), state);
}

}  // namespace iceberg
