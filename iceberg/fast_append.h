// Transactions on one table and their fast-append action.
//
//   Transaction tx(table);
//   FastAppend& append = tx.new_fast_append();
//   append.add_file(file).set_summary_property("velun.ingest-id", ids);
//   VELUN_TRY(append.apply());              // writes the manifest and manifest list
//   Table committed = VELUN_TRY(tx.commit(catalog));
//
// A fast append adds one new manifest of the added files and keeps every
// manifest of the current snapshot. The snapshot gets a random positive id,
// the next sequence number, the current main branch as parent, the summary
// counters of the Iceberg libraries (added-data-files, added-records,
// added-files-size, changed-partition-count, total-*) and, in v3, the
// table's next-row-id as first-row-id with the rows it adds.
//
// The commit reloads the table through the catalog it is given; when the
// loaded state differs from the one the append was built on, the manifest
// list is rebuilt on it (the data files and the manifest stay as written).
// It sends the requirements of the state it built on (assert-table-uuid,
// assert-ref-snapshot-id of "main") with add-snapshot and set-snapshot-ref,
// and retries a CatalogCommitConflicts answer, reloading first, while the
// attempts stay within "commit.retry.num-retries" (default 4). Files of
// attempts that did not commit are left in storage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "iceberg/catalog.h"
#include "iceberg/data_file.h"
#include "iceberg/manifest_list.h"
#include "iceberg/snapshot.h"

namespace iceberg {

inline constexpr std::string_view kCommitNumRetriesProperty = "commit.retry.num-retries";
inline constexpr int kCommitNumRetriesDefault = 4;

// The retries a table's properties allow; DataInvalid for a value that is
// not a non-negative integer.
base::Result<int> commit_num_retries(const TableMetadata& metadata);

// The manifest list entries this process keeps for later appends to build
// on without reading their parent's list again; for tests.
size_t held_manifest_list_entries();

class Transaction;

class FastAppend {
 public:
  FastAppend& add_file(DataFile file);
  // Set in the snapshot summary next to the standard counters (which win).
  FastAppend& set_summary_property(std::string key, std::string value);

  // Checks the files against the table and writes the new manifest and a
  // manifest list on the transaction's table. DataInvalid for files that do
  // not fit the default spec or hold deletes; FeatureUnsupported for v1 tables.
  base::Status apply();

 private:
  friend class Transaction;
  explicit FastAppend(Transaction& transaction) : transaction_(transaction) {}

  class Uploads;
  struct Produced;

  // Builds the snapshot on `table`'s state, writing what it needs; the
  // manifest list is encoded while the manifest uploads.
  base::Status produce(const Table& table);
  // All of produce() but the wait for the uploads it starts.
  base::Status build(const Table& table, Uploads& uploads, Produced& out);
  // Encodes the new manifest and starts its upload.
  base::Result<ManifestFile> new_manifest(const Table& table, Uploads& uploads);

  Transaction& transaction_;
  std::vector<DataFile> files_;
  std::map<std::string, std::string> properties_;
  bool applied_ = false;
  int attempt_ = 0;
  // The new manifest, written once per (spec id, schema id).
  std::map<std::pair<int32_t, int32_t>, ManifestFile> manifests_;
  std::optional<Snapshot> pending_;
  std::shared_ptr<const TableMetadata> pending_base_;
};

class Transaction {
 public:
  explicit Transaction(Table table) : table_(std::move(table)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const Table& table() const { return table_; }

  // The transaction's one append action.
  FastAppend& new_fast_append();

  // Commits the applied action; returns the table as the catalog answers it.
  // The catalog's errors are returned as they are (CatalogCommitConflicts
  // once the retries are spent); DataInvalid when nothing was applied or the
  // table's retry property is malformed.
  base::Result<Table> commit(Catalog& catalog);

 private:
  Table table_;
  std::unique_ptr<FastAppend> append_;
};

}  // namespace iceberg
