// A Parquet file reader into record batches of the columnar layer.
//
// `open` reads only the footer; `read_row_group` then reads just the column
// chunks the projection needs, and `read_row_group_batches` reads them a page
// at a time as its batches need them. Pages may be PLAIN, dictionary
// (PLAIN_DICTIONARY, RLE_DICTIONARY), RLE (booleans), DELTA_BINARY_PACKED,
// DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY or BYTE_STREAM_SPLIT encoded,
// data pages v1 or v2, UNCOMPRESSED, ZSTD, GZIP or SNAPPY.
//
// Types: BOOLEAN -> Boolean; INT32 -> Int32 (Date32 for DATE, Decimal128 for
// DECIMAL, Int64 for UINT_32); INT64 -> Int64 (Timestamp of the annotated
// unit, zone "+00:00" when adjusted to UTC, else none; Time64; Decimal128);
// INT96 -> Timestamp(ns); FLOAT -> Float32; DOUBLE -> Float64; BYTE_ARRAY ->
// Utf8 when annotated as text, else LargeBinary; FIXED_LEN_BYTE_ARRAY ->
// FixedSizeBinary (Decimal128 for DECIMAL); a MAP group -> Map with entries
// "key_value". A projection may ask for a wider type (Int64 for INT32,
// Float64 for FLOAT, any string or binary type for BYTE_ARRAY, another
// timestamp unit).
//
// Every length, offset, count and level in the file is checked before it is
// used; malformed input gives an error naming the file offset. Allocations
// are bounded by the file's size and the limits of ReaderOptions.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "parquet/io.h"
#include "parquet/metadata.h"

namespace parquet {

struct ReaderOptions {
  // Largest decompressed page accepted.
  int64_t max_page_bytes = int64_t{1} << 30;
  // Most values (levels) one page may declare.
  int64_t max_page_values = int64_t{1} << 26;
  // Most rows one row group may declare.
  int64_t max_row_group_rows = int64_t{1} << 31;
  // Largest footer accepted.
  int64_t max_footer_bytes = int64_t{256} << 20;
};

// A literal compared with column statistics: integers against INT32/INT64
// columns, floats against FLOAT/DOUBLE, booleans against BOOLEAN, bytes
// against BYTE_ARRAY and FIXED_LEN_BYTE_ARRAY.
using StatValue = std::variant<bool, int64_t, double, std::string>;

// How `read_row_group_batches` reads.
struct BatchOptions {
  // Most rows of one batch.
  int64_t batch_rows = 2048;
  // Each column chunk is fetched in ranges, the first of `first_read_bytes`,
  // each next one twice as long up to `max_read_bytes`; a page larger than a
  // range is fetched whole.
  int64_t first_read_bytes = int64_t{256} << 10;
  int64_t max_read_bytes = int64_t{4} << 20;
};

class RowGroupBatchReader;

class FileReader {
 public:
  // Reads and checks the footer. `file` is kept for later reads.
  static base::Result<std::unique_ptr<FileReader>> open(std::shared_ptr<RandomAccessFile> file,
                                                        ReaderOptions options = {});
  ~FileReader();

  const FileMetaData& metadata() const;
  // The file's columns in columnar form, with "PARQUET:field_id" metadata
  // where the file has field ids; columns of kinds this reader cannot
  // represent (lists, structs) are left out.
  const columnar::SchemaPtr& schema() const;
  int num_row_groups() const;
  int64_t num_rows() const;
  // The footer's key/value metadata.
  const std::vector<KeyValue>& key_value_metadata() const;

  // False only when the statistics of `row_group` prove that no row has
  // `field_id` (a top-level primitive column) equal to `value`: the column
  // is absent or all null, or the value lies outside [min, max].
  base::Result<bool> row_group_might_contain(int row_group, int32_t field_id, const StatValue& value) const;

  // The rows of one row group under `projection`: each field is matched to a
  // file column by field id (by name when the file has no field ids); a
  // field the file lacks reads as nulls.
  base::Result<columnar::RecordBatchPtr> read_row_group(int row_group, const columnar::SchemaPtr& projection);
  // The rows of one row group under the file's own schema.
  base::Result<columnar::RecordBatchPtr> read_row_group(int row_group);
  // The rows of `read_row_group(row_group, projection)`, in batches. The
  // reader borrows this FileReader, which must outlive it.
  base::Result<std::unique_ptr<RowGroupBatchReader>> read_row_group_batches(int row_group,
                                                                            const columnar::SchemaPtr& projection,
                                                                            BatchOptions options = {});

 private:
  friend class RowGroupBatchReader;
  class Impl;
  explicit FileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The rows of one row group in order, in batches of `batch_rows` rows (the
// last one fewer). Each column's pages are fetched and decoded only when a
// batch needs their rows, and only the rows not yet handed out are kept, so
// a reader dropped after its first batch has read little beyond the first
// pages of each column. A chunk's counts are checked against its metadata
// when the last batch reaches its end.
class RowGroupBatchReader {
 public:
  ~RowGroupBatchReader();
  // The next batch, or null once every row has been read. After an error
  // every call fails.
  base::Result<columnar::RecordBatchPtr> next();

 private:
  friend class FileReader;
  class Impl;
  explicit RowGroupBatchReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parquet
