// The Tables API under "/_iceberg/v1": an Iceberg REST catalog whose prefix
// and warehouse is the cortex name.
//
// Table metadata files are written through the object store to the table's
// location ("s3://{cortex}/{namespace levels joined by /}/{table}").
// Namespaces with their properties and each table's current metadata
// location are kept in the server's state store, each change stored before
// it is answered: a namespace under pack_texts({"namespace", cortex,
// pack_texts(levels)}) with its properties packed as key, value, ...; a table
// under pack_texts({"table", cortex, pack_texts(levels), name}) with its
// metadata location. A commit keeps the table's current metadata file and
// the ones its metadata log names (the newest 100 before it, as
// "write.metadata.previous-versions-max" sets), and removes older ones once
// the new pointer is stored, as "write.metadata.delete-after-commit.enabled"
// (here "true" unless the table sets it) asks. Errors answer the REST body
// {"error": {"message", "type", "code"}}.
//
// Thread safety: handle() may be called from any thread. Commits, drops and
// renames of one table run one at a time; the table map is locked only to
// find or change entries.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "iceberg/rest_messages.h"
#include "iceberg/table_identifier.h"
#include "iceberg/table_metadata.h"
#include "testserver/faults_internal.h"
#include "testserver/http_internal.h"
#include "testserver/object_store_internal.h"
#include "testserver/state_store_internal.h"

namespace testserver {

HttpReply rest_error(int status, std::string_view type, std::string_view message);

class Catalog {
 public:
  Catalog(ObjectStore& store, StateStore& state, FaultTable& faults);
  ~Catalog();

  // Makes a warehouse of each cortex and reads the namespaces and tables the
  // state store holds, each table's metadata from its current metadata file.
  // A table whose metadata file cannot be read is kept, answers its loads and
  // commits with why, and gives one of the warning lines returned. Fails on a
  // state entry it cannot read. REQUIRES: called once, before handle().
  base::Result<std::vector<std::string>> load(const std::vector<std::string>& cortexes);

  // Makes the cortex a warehouse; registering it again keeps its contents.
  void add_warehouse(std::string_view cortex);

  // REQUIRES: request.segments starts with "_iceberg".
  HttpReply handle(const HttpRequest& request);

  // For tests: runs, with no lock held, in each create, register and
  // staged-create commit between writing or reading its metadata file and
  // storing the table. REQUIRES: no request in flight.
  void set_before_store(std::function<void()> hook) { before_store_ = std::move(hook); }

 private:
  struct TableState;
  struct Table;
  struct Warehouse;

  HttpReply config(const HttpRequest& request);
  HttpReply list_namespaces(Warehouse& warehouse, const HttpRequest& request);
  HttpReply create_namespace(Warehouse& warehouse, const HttpRequest& request);
  HttpReply namespace_request(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request);
  HttpReply update_namespace_properties(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request);
  HttpReply list_tables(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request);
  HttpReply create_table(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request);
  HttpReply register_table(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request);
  HttpReply table_request(Warehouse& warehouse, const iceberg::TableIdentifier& id, const HttpRequest& request);
  HttpReply drop_table(Warehouse& warehouse, const iceberg::TableIdentifier& id, const HttpRequest& request);
  // The table, or nullptr. Locks mutex_.
  std::shared_ptr<Table> find_table(Warehouse& warehouse, const iceberg::TableIdentifier& id);
  HttpReply commit_table(Warehouse& warehouse, const iceberg::TableIdentifier& id, const HttpRequest& request);
  // A commit to a table that does not exist and whose requirements assert its creation.
  HttpReply commit_staged_create(Warehouse& warehouse, const iceberg::TableIdentifier& id,
                                 const iceberg::CommitTableRequest& commit, const HttpRequest& request);
  HttpReply rename_table(Warehouse& warehouse, const HttpRequest& request);

  // Writes the metadata as "{metadata folder}/{version:05}-{uuid}.metadata.json"; returns the table's
  // state with it. REQUIRES: the table's commit_mutex held, or the table not yet in the map.
  base::Result<std::shared_ptr<const TableState>> write_metadata_file(Table& table, iceberg::TableMetadata metadata,
                                                                      int64_t version);
  // Whether the table's metadata file, written or read before mutex_ was
  // taken, is still there: a purge, which runs under mutex_, may have
  // deleted it, and keeps it once the table is stored. REQUIRES: mutex_ held.
  base::Status metadata_file_kept(const TableState& state) const;
  static HttpReply load_result(const TableState& state, bool referenced_snapshots);
  static HttpReply commit_result(const TableState& state);
  // After a commit from `before` to `after` is stored: removes the table's
  // own metadata files that `after`'s metadata log no longer names and that no
  // live table names, unless the table's properties keep them. REQUIRES:
  // mutex_ held, the table's state already the one `after` is of.
  void remove_replaced_metadata_files(const iceberg::TableMetadata& before, const iceberg::TableMetadata& after);
  // Deletes the objects under a dropped table's location that no live table can still reach.
  // REQUIRES: mutex_ held, the table no longer in its warehouse.
  base::Status purge(std::string_view location);

  ObjectStore& store_;
  StateStore& state_;
  FaultTable& faults_;
  std::mutex mutex_;  // guards warehouses_ and everything in them except each Table's commit state
  std::map<std::string, std::unique_ptr<Warehouse>, std::less<>> warehouses_;
  std::function<void()> before_store_;
};

}  // namespace testserver
