// Scans of a table's current snapshot into Arrow record batches.
//
//   auto scan = VELUN_TRY(TableScanBuilder(table).filter_equals("session_id", Literal::string("s1")).build());
//   auto stream = VELUN_TRY(scan.to_arrow());
//   while (auto batch = stream.next()) { ... VELUN_TRY(std::move(*batch)) ... }
//
// Every column of the current schema is read, matched to the files' columns
// by field id (a column a file lacks reads as nulls). With an equality
// predicate, manifests whose partition summaries cannot hold the value, data
// files whose partition, bounds or null counts cannot hold it, and row
// groups whose statistics cannot hold it are skipped, and the stream holds
// exactly the rows whose value equals it (nulls never do). Manifests and
// their files are read one after another in manifest order, each row group
// in batches of a bounded number of rows whose pages are fetched only as the
// stream is pulled; dropping the stream early reads nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "columnar/record_batch.h"
#include "iceberg/catalog.h"
#include "iceberg/data_file.h"
#include "iceberg/literal.h"

namespace iceberg {

// Files at most this large are read with one request; larger ones by ranges.
inline constexpr int64_t kWholeFileReadLimit = int64_t{8} << 20;

struct EqualityPredicate {
  std::string column;
  int32_t field_id = 0;
  Literal value;  // of the column's type
};

// One data file to read.
struct FileScanTask {
  DataFile file;
};

class ArrowBatchStream {
 public:
  ArrowBatchStream(ArrowBatchStream&&) noexcept;
  ArrowBatchStream& operator=(ArrowBatchStream&&) noexcept;
  ~ArrowBatchStream();

  // The next batch with at least one row, an error (after which the stream
  // ends; running out of memory is one), or nullopt at the end.
  std::optional<base::Result<columnar::RecordBatchPtr>> next();

 private:
  friend class TableScan;
  struct State;
  explicit ArrowBatchStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class TableScan {
 public:
  // The Arrow form of the current schema: the schema of every batch.
  const columnar::SchemaPtr& arrow_schema() const { return arrow_schema_; }

  // The data files of the current snapshot that may hold matching rows.
  // FeatureUnsupported for a snapshot with delete files.
  base::Result<std::vector<FileScanTask>> plan_files() const;
  // Reads the manifest list (FeatureUnsupported for a snapshot with delete
  // files); manifests and data files are read as the stream is pulled.
  base::Result<ArrowBatchStream> to_arrow() const;

 private:
  friend class TableScanBuilder;
  TableScan(Table table, columnar::SchemaPtr arrow_schema, std::optional<EqualityPredicate> predicate)
      : table_(std::move(table)), arrow_schema_(std::move(arrow_schema)), predicate_(std::move(predicate)) {}

  Table table_;
  columnar::SchemaPtr arrow_schema_;
  std::optional<EqualityPredicate> predicate_;
};

class TableScanBuilder {
 public:
  explicit TableScanBuilder(Table table) : table_(std::move(table)) {}

  // Only rows whose top-level primitive `column` equals `value`. An int
  // value suits a long column, a float a double.
  TableScanBuilder& filter_equals(std::string column, Literal value);

  // DataInvalid for an unknown column or a value of another type;
  // FeatureUnsupported for a nested column or a schema without Arrow form.
  base::Result<TableScan> build() const;

 private:
  Table table_;
  std::optional<std::pair<std::string, Literal>> filter_;
};

}  // namespace iceberg
