// Helpers shared by the parquet tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing.h"
#include "columnar/json_lines.h"
#include "columnar/record_batch.h"
#include "parquet/io.h"
#include "parquet/metadata.h"
#include "parquet/reader.h"
#include "parquet/writer.h"

namespace parquet::testing {

// Keeps a file under VELUN_TEST_ARTIFACTS/parquet/ when that is set.
inline void keep_artifact(const std::string& name, const std::string& bytes) {
  if (auto dir = base::testing::artifacts_dir("parquet")) {
    std::ofstream(*dir / name, std::ios::binary) << bytes;
  }
}

// Keeps a file under a name made of the running test's name and a count.
inline void keep_test_artifact(const std::string& bytes) {
  static int count = 0;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "file";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  keep_artifact(name + "-" + std::to_string(++count) + ".parquet", bytes);
}

// Writes `batches` into one file in memory (kept as an artifact); fails the test on error.
inline std::string write_file(const columnar::SchemaPtr& schema, const std::vector<columnar::RecordBatchPtr>& batches,
                              WriterProperties properties = {}, FileMetrics* metrics = nullptr) {
  StringOutput out;
  auto writer = FileWriter::open(schema, std::move(properties), out);
  EXPECT_THAT(writer, base::testing::IsOk());
  if (!writer) return {};
  for (const auto& batch : batches) EXPECT_THAT((*writer)->write(*batch), base::testing::IsOk());
  auto finished = (*writer)->finish();
  EXPECT_THAT(finished, base::testing::IsOk());
  if (finished && metrics) *metrics = *finished;
  keep_test_artifact(out.data());
  return out.release();
}

inline std::unique_ptr<FileReader> open_reader(std::string bytes, ReaderOptions options = {}) {
  auto reader = FileReader::open(std::make_shared<BufferFile>(std::move(bytes)), options);
  EXPECT_THAT(reader, base::testing::IsOk());
  return reader ? std::move(*reader) : nullptr;
}

// Every row group of the file under `projection` (the file's schema when null).
inline std::vector<columnar::RecordBatchPtr> read_all(FileReader& reader, columnar::SchemaPtr projection = nullptr) {
  std::vector<columnar::RecordBatchPtr> out;
  for (int rg = 0; rg < reader.num_row_groups(); ++rg) {
    auto batch = projection ? reader.read_row_group(rg, projection) : reader.read_row_group(rg);
    EXPECT_THAT(batch, base::testing::IsOk()) << "row group " << rg;
    if (batch) out.push_back(*batch);
  }
  return out;
}

// One text per row that tells apart everything the format keeps: nulls,
// NaN, negative zero, empty and null maps.
inline std::vector<std::string> row_texts(const std::vector<columnar::RecordBatchPtr>& batches) {
  std::vector<std::string> rows;
  for (const auto& batch : batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string row;
      for (int c = 0; c < batch->num_columns(); ++c) {
        const columnar::Array& a = *batch->column(c);
        row += c == 0 ? "" : "|";
        if (a.is_null(r)) {
          row += "null";
        } else if (a.type_id() == columnar::TypeId::Float64) {
          row += std::to_string(std::bit_cast<uint64_t>(static_cast<const columnar::DoubleArray&>(a).value(r)));
        } else {
          columnar::append_json_value(a, r, row);
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The kinds of a column chunk's pages in file order, repeats collapsed:
// "DICTIONARY" for the dictionary page, else the data page's encoding.
inline std::vector<std::string> page_kinds(const std::string& file, const ColumnMetaData& m) {
  const int64_t start = m.dictionary_page_offset.value_or(m.data_page_offset);
  std::string_view chunk = std::string_view(file).substr(static_cast<size_t>(start), static_cast<size_t>(m.total_compressed_size));
  std::vector<std::string> kinds;
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t consumed = 0;
    auto header = decode_page_header(chunk.substr(pos), start + static_cast<int64_t>(pos), &consumed);
    EXPECT_THAT(header, base::testing::IsOk());
    if (!header) break;
    std::string kind = header->type == PageType::kDictionaryPage            ? "DICTIONARY"
                       : header->data_page_header->encoding == Encoding::kPlain ? "PLAIN"
                       : header->data_page_header->encoding == Encoding::kRleDictionary ? "RLE_DICTIONARY"
                       : header->data_page_header->encoding == Encoding::kDeltaBinaryPacked ? "DELTA_BINARY_PACKED"
                                                                                   : "other";
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    pos += consumed + static_cast<size_t>(header->compressed_page_size);
  }
  return kinds;
}

}  // namespace parquet::testing
