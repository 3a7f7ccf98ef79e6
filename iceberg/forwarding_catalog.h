// A catalog that forwards every operation to another one; wrappers derive
// from it and override only the operations they change.
#pragma once

#include "iceberg/catalog.h"

namespace iceberg {

// REQUIRES: `inner` outlives the wrapper.
class ForwardingCatalog : public Catalog {
 public:
  explicit ForwardingCatalog(Catalog& inner) : inner_(inner) {}

  std::string debug_string() const override { return inner_.debug_string(); }
  base::Result<std::vector<Namespace>> list_namespaces(const std::optional<Namespace>& parent) override {
    return inner_.list_namespaces(parent);
  }
  base::Result<NamespaceInfo> create_namespace(const Namespace& ns,
                                               const std::map<std::string, std::string>& properties) override {
    return inner_.create_namespace(ns, properties);
  }
  base::Result<NamespaceInfo> get_namespace(const Namespace& ns) override { return inner_.get_namespace(ns); }
  base::Result<bool> namespace_exists(const Namespace& ns) override { return inner_.namespace_exists(ns); }
  base::Status update_namespace(const Namespace& ns, const std::map<std::string, std::string>& updates,
                                const std::vector<std::string>& removals) override {
    return inner_.update_namespace(ns, updates, removals);
  }
  base::Status drop_namespace(const Namespace& ns) override { return inner_.drop_namespace(ns); }
  base::Result<std::vector<TableIdentifier>> list_tables(const Namespace& ns) override {
    return inner_.list_tables(ns);
  }
  base::Result<Table> create_table(const Namespace& ns, const TableCreation& creation) override {
    return inner_.create_table(ns, creation);
  }
  base::Result<Table> load_table(const TableIdentifier& id) override { return inner_.load_table(id); }
  base::Status drop_table(const TableIdentifier& id) override { return inner_.drop_table(id); }
  base::Status purge_table(const TableIdentifier& id) override { return inner_.purge_table(id); }
  base::Result<bool> table_exists(const TableIdentifier& id) override { return inner_.table_exists(id); }
  base::Status rename_table(const TableIdentifier& from, const TableIdentifier& to) override {
    return inner_.rename_table(from, to);
  }
  base::Result<Table> register_table(const TableIdentifier& id, const std::string& metadata_location) override {
    return inner_.register_table(id, metadata_location);
  }
  base::Result<Table> update_table(const TableCommit& commit) override { return inner_.update_table(commit); }

 protected:
  Catalog& inner() const { return inner_; }

 private:
  Catalog& inner_;
};

}  // namespace iceberg
