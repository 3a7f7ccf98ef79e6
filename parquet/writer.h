// A Parquet file writer over record batches of the columnar layer.
//
// Columns: Utf8/LargeUtf8 (BYTE_ARRAY STRING), Binary/LargeBinary
// (BYTE_ARRAY), Int64 (INT64), Float64 (DOUBLE), Boolean (BOOLEAN),
// Timestamp (INT64 TIMESTAMP of its unit, adjusted to UTC when it has a
// zone) and Map of those (an optional or required group annotated MAP around
// a repeated "key_value" group of a required key and a value). Field ids come
// from the field metadata "PARQUET:field_id" and land on every schema
// element, map keys and values included.
//
// Pages are data pages (v1) with RLE definition and repetition levels,
// compressed with the codec of the properties. Values are dictionary-encoded
// (a PLAIN dictionary page, then RLE_DICTIONARY data pages) except booleans;
// a column chunk whose dictionary grows past the properties' limit finishes
// with PLAIN pages. Pages without a dictionary hold INT64 values (timestamps
// too) DELTA_BINARY_PACKED unless the properties say otherwise: zstd level 1
// cannot match it on times that rise from row to row. A row group is buffered in memory (compressed) until it
// reaches the properties' size or row limit, then written out whole.
//
// The page buffers of a finished or abandoned writer are kept, up to 80 MiB
// for the process, for the next one: freed, glibc would trim them and the
// next file would fault every page in again.
//
// Like LevelDB's TableBuilder: the first error is kept, every later call
// returns it, `finish` reports it, and `abandon` gives up without writing a
// footer. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "parquet/field_id.h"
#include "parquet/io.h"
#include "parquet/metadata.h"

namespace parquet {

struct WriterProperties {
  Codec codec = Codec::kZstd;
  int compression_level = 1;
  // A data page is closed once its encoded values and levels reach this many
  // bytes, or once it holds max_page_values values (nulls included), which
  // bounds the buffers of a page's levels and dictionary indices.
  int64_t data_page_size = 1 << 20;
  int64_t max_page_values = 1 << 17;
  // Dictionary encoding for every column but booleans. A column chunk is
  // PLAIN when its first dictionary page would not be smaller than PLAIN,
  // and falls back to PLAIN once its dictionary's PLAIN values pass
  // dictionary_page_size.
  bool dictionary_enabled = true;
  int64_t dictionary_page_size = 1 << 20;
  // INT64 pages without a dictionary are DELTA_BINARY_PACKED, else PLAIN.
  // Off by default: Iceberg's vectorized Parquet reader (Spark) refuses
  // delta pages before Iceberg 1.10, and tables must stay readable there.
  bool delta_int64 = false;
  // A row group is closed once its buffered pages reach this many bytes, or
  // once it holds max_row_group_rows rows.
  int64_t row_group_size = 128 << 20;
  int64_t max_row_group_rows = 1 << 20;
  // Footer key/value metadata, after the schema's own metadata.
  std::vector<std::pair<std::string, std::string>> key_value_metadata;
  std::string created_by = "velun-zuk";
};

// Metrics of one leaf column over the whole file, as Iceberg manifests carry them.
struct ColumnMetrics {
  int32_t field_id = 0;
  std::vector<std::string> path;
  int64_t column_size = 0;  // compressed bytes on disk (pages and their headers)
  int64_t value_count = 0;  // values, nulls included
  int64_t null_count = 0;
  std::optional<int64_t> nan_count;  // floating-point columns
  // Iceberg single-value serialisation (8-byte LE longs, timestamps and
  // doubles; one byte booleans; raw bytes of strings and binaries), of
  // strings and binaries at most their first 4096 bytes, far more than the
  // 16 characters or bytes of Iceberg's truncated bounds. Absent when every
  // value is null or NaN, and for map keys and values.
  std::optional<std::string> lower_bound, upper_bound;
};

struct FileMetrics {
  int64_t record_count = 0;
  int64_t file_size = 0;
  // File offset of each row group (Iceberg's split offsets).
  std::vector<int64_t> row_group_offsets;
  std::vector<ColumnMetrics> columns;  // leaf order; only leaves with a field id

  const ColumnMetrics* column(int32_t field_id) const;
};

class FileWriter {
 public:
  // Writes the leading magic to `output`, which must outlive the writer.
  // Fails for a schema this writer cannot map to Parquet.
  static base::Result<std::unique_ptr<FileWriter>> open(columnar::SchemaPtr schema, WriterProperties properties,
                                                        OutputStream& output);
  ~FileWriter();

  // REQUIRES: the batch's columns have the open schema's types (nested field
  // names and metadata aside).
  base::Status write(const columnar::RecordBatch& batch);
  // Writes the last row group and the footer; the metrics of the file.
  base::Result<FileMetrics> finish();
  // Stops without a footer; the output holds an unusable prefix.
  void abandon();

  // Bytes handed to the output so far.
  int64_t bytes_written() const;
  // bytes_written plus what the open row group holds, compressed or not yet.
  int64_t estimated_size() const;
  int64_t rows_written() const;
  const base::Status& status() const;

 private:
  class Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parquet
