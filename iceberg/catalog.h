// The catalog interface of the table layer, and the loaded table value.
//
// Operations are listed in their fixed slot order; wrappers (such as a commit
// wrapper that answers one load itself) override some and forward the rest.
// Errors carry the kinds of error.h: NamespaceNotFound, TableNotFound,
// NamespaceAlreadyExists, TableAlreadyExists, CatalogCommitConflicts,
// DataInvalid (a request the catalog refuses), and ServerError /
// ServiceUnavailable / IoError for everything that may pass on retry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "iceberg/file_io.h"
#include "iceberg/rest_messages.h"
#include "iceberg/table_identifier.h"
#include "iceberg/table_metadata.h"
#include "iceberg/table_requirement.h"
#include "iceberg/table_update.h"

namespace iceberg {

// A table as loaded from a catalog. Copies are cheap and share the metadata.
struct Table {
  TableIdentifier identifier;
  std::shared_ptr<const TableMetadata> metadata;
  std::string metadata_location;
  FileIOPtr io;

  const TableMetadata& meta() const { return *metadata; }
  // The debug form: "Table { identifier: \"a.b\", metadata_location: \"s3://...\", metadata: TableMetadata {
  // format_version: v3, table_uuid: \"...\", current_snapshot_id: 7 } }", none for what is missing.
  std::string debug_string() const;
};

struct NamespaceInfo {
  Namespace ns;
  std::map<std::string, std::string> properties;
};

// The change of one table's metadata: requirements on the state it was built
// on, and the updates to apply.
struct TableCommit {
  TableIdentifier identifier;
  std::vector<TableRequirement> requirements;
  std::vector<TableUpdate> updates;
};

class Catalog {
 public:
  virtual ~Catalog() = default;

  // Slot 1: the debug form, e.g. "RestCatalog { name: \"harbex\", uri: ... }".
  virtual std::string debug_string() const = 0;
  // Top-level namespaces, or the children of `parent`.
  virtual base::Result<std::vector<Namespace>> list_namespaces(const std::optional<Namespace>& parent) = 0;
  // NamespaceAlreadyExists when it exists.
  virtual base::Result<NamespaceInfo> create_namespace(const Namespace& ns,
                                                       const std::map<std::string, std::string>& properties) = 0;
  // NamespaceNotFound when absent.
  virtual base::Result<NamespaceInfo> get_namespace(const Namespace& ns) = 0;
  virtual base::Result<bool> namespace_exists(const Namespace& ns) = 0;
  virtual base::Status update_namespace(const Namespace& ns, const std::map<std::string, std::string>& updates,
                                        const std::vector<std::string>& removals) = 0;
  virtual base::Status drop_namespace(const Namespace& ns) = 0;
  virtual base::Result<std::vector<TableIdentifier>> list_tables(const Namespace& ns) = 0;
  // TableAlreadyExists when the name is taken; DataInvalid when refused.
  virtual base::Result<Table> create_table(const Namespace& ns, const TableCreation& creation) = 0;
  // TableNotFound when absent. Loads every snapshot the metadata lists.
  virtual base::Result<Table> load_table(const TableIdentifier& id) = 0;
  // Drops the table from the catalog, leaving its files.
  virtual base::Status drop_table(const TableIdentifier& id) = 0;
  // Drops the table and asks the catalog to delete its files.
  virtual base::Status purge_table(const TableIdentifier& id) = 0;
  virtual base::Result<bool> table_exists(const TableIdentifier& id) = 0;
  virtual base::Status rename_table(const TableIdentifier& from, const TableIdentifier& to) = 0;
  virtual base::Result<Table> register_table(const TableIdentifier& id, const std::string& metadata_location) = 0;
  // CatalogCommitConflicts when a requirement fails on the current state.
  virtual base::Result<Table> update_table(const TableCommit& commit) = 0;
};

}  // namespace iceberg
