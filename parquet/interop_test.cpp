// Interoperability with an independent implementation: DuckDB reads the files
// this writer writes, and this reader reads the files DuckDB writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "base/text.h"
#include "columnar/array.h"
#include "parquet/duckdb_runner.h"
#include "parquet/reader.h"
#include "parquet/sample_data.h"
#include "parquet/test_support.h"
#include "parquet/writer.h"

namespace parquet {
namespace {

using base::testing::IsOk;
using nlohmann::json;

const std::string kTools = VELUN_TOOLS_DIR;

base::Result<json> duckdb(const std::vector<std::string>& statements) {
  return testing::run_duckdb(kTools, VELUN_SOURCE_DIR, statements);
}

std::string sql_text(const std::string& s) { return "'" + s + "'"; }

class DuckDbInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::duckdb_available(kTools)) GTEST_SKIP() << "node or @duckdb/node-api is not installed (scripts/install-deps)";
  }
  base::testing::TempDir dir_;
};

std::string upper_hex(std::string_view bytes) {
  std::string h = base::hex_encode(bytes);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// The canonical JSON of one value, matching the SELECT lists below.
json value_json(const columnar::Array& a, int64_t i) {
  using columnar::TypeId;
  if (a.is_null(i)) return nullptr;
  switch (a.type_id()) {
    case TypeId::Utf8: return std::string(static_cast<const columnar::StringArray&>(a).value(i));
    case TypeId::LargeBinary: return upper_hex(static_cast<const columnar::LargeBinaryArray&>(a).value(i));
    case TypeId::Int64: return std::to_string(static_cast<const columnar::Int64Array&>(a).value(i));
    case TypeId::Int32: return static_cast<const columnar::Int32Array&>(a).value(i);
    case TypeId::Timestamp: return std::to_string(static_cast<const columnar::TimestampArray&>(a).value(i));
    case TypeId::Boolean: return static_cast<const columnar::BooleanArray&>(a).value(i);
    case TypeId::Float64: {
      double v = static_cast<const columnar::DoubleArray&>(a).value(i);
      return std::isnan(v) ? json("NaN") : json(v);
    }
    case TypeId::Float32: return double{static_cast<const columnar::FloatArray&>(a).value(i)};
    case TypeId::Decimal128: {
      const auto& d = static_cast<const columnar::Decimal128Array&>(a);
      const int scale = static_cast<const columnar::Decimal128Type&>(*a.type()).scale();
      __int128 v = d.value_int128(i);
      bool negative = v < 0;
      unsigned __int128 u = negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
      } while (u != 0);
      while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
      if (scale > 0) digits.insert(digits.end() - scale, '.');
      return (negative ? "-" : "") + digits;
    }
    case TypeId::Date32: {
      std::string out;
      columnar::append_json_value(a, i, out);
      return json::parse(out);
    }
    case TypeId::Map: {
      const auto& m = static_cast<const columnar::MapArray&>(a);
      json entries = json::array();
      for (int32_t j = m.value_offset(i); j < m.value_offset(i) + m.value_length(i); ++j) {
        entries.push_back({{"key", value_json(*m.keys(), j)}, {"value", value_json(*m.items(), j)}});
      }
      return entries;
    }
    default:
      ADD_FAILURE() << "no canonical form for " << a.type()->to_string();
      return nullptr;
  }
}

json rows_json(const std::vector<columnar::RecordBatchPtr>& batches) {
  json rows = json::array();
  for (const auto& batch : batches) {
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      json row = json::object();
      for (int c = 0; c < batch->num_columns(); ++c) row[batch->schema()->field(c)->name()] = value_json(*batch->column(c), r);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

struct OurFile {
  const char* name;
  bool dictionary;
  int64_t dictionary_page_size;
  int64_t data_page_size;
};

class DuckDbReads : public DuckDbInterop, public ::testing::WithParamInterface<OurFile> {};

TEST_P(DuckDbReads, WhatThisWriterWrites) {
  const OurFile& f = GetParam();
  auto schema = sample::all_types_schema();
  std::vector<columnar::RecordBatchPtr> batches = {sample::all_types_batch(150, 11, 0), sample::all_types_batch(100, 12, 150)};
  WriterProperties props;
  props.max_row_group_rows = 100;
  props.dictionary_enabled = f.dictionary;
  props.delta_int64 = true;
  props.dictionary_page_size = f.dictionary_page_size;
  props.data_page_size = f.data_page_size;
  std::string bytes = testing::write_file(schema, batches, props);
  const std::string path = (dir_.path() / "ours.parquet").string();
  std::ofstream(path, std::ios::binary) << bytes;

  auto result = duckdb({
      "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + sql_text(path) + ")",
      "SELECT name, field_id, logical_type FROM parquet_schema(" + sql_text(path) + ")",
      "SELECT name, epoch_us(\"at\")::VARCHAR AS \"at\", count::VARCHAR AS count, ratio, flag, attrs, hex(body) AS body, "
      "seq::VARCHAR AS seq FROM " + sql_text(path) + " ORDER BY CAST(seq AS BIGINT)",
      "SELECT count(DISTINCT row_group_id) AS groups FROM parquet_metadata(" + sql_text(path) + ")",
      // Filters DuckDB answers with the help of the column statistics.
      "SELECT (SELECT count(*) FROM " + sql_text(path) + " WHERE seq BETWEEN 120 AND 130)::VARCHAR AS seq_range, "
      "(SELECT count(*) FROM " + sql_text(path) + " WHERE count = 9223372036854775807)::VARCHAR AS count_max, "
      "(SELECT count(*) FROM " + sql_text(path) + " WHERE name = 'span-120')::VARCHAR AS name_eq, "
      "(SELECT count(*) FROM " + sql_text(path) + " WHERE ratio < -400)::VARCHAR AS ratio_lt, "
      "(SELECT count(*) FROM " + sql_text(path) + " WHERE flag)::VARCHAR AS flag_true",
      "SELECT path_in_schema AS path, encodings, (dictionary_page_offset IS NOT NULL) AS has_dictionary FROM parquet_metadata(" +
          sql_text(path) + ")",
  });
  ASSERT_THAT(result, IsOk());
  const json& r = *result;

  json types = json::object();
  for (const auto& row : r[0]) types[row["column_name"].get<std::string>()] = row["column_type"];
  EXPECT_EQ(types, json({{"name", "VARCHAR"}, {"at", "TIMESTAMP WITH TIME ZONE"}, {"count", "BIGINT"}, {"ratio", "DOUBLE"},
                         {"flag", "BOOLEAN"}, {"attrs", "MAP(VARCHAR, VARCHAR)"}, {"body", "BLOB"}, {"seq", "BIGINT"}}));

  json ids = json::object();
  for (const auto& row : r[1]) ids[row["name"].get<std::string>()] = row["field_id"];
  EXPECT_EQ(ids, json({{"schema", nullptr}, {"name", "1"}, {"at", "2"}, {"count", "3"}, {"ratio", "4"}, {"flag", "5"}, {"attrs", "6"},
                       {"key_value", nullptr}, {"key", "7"}, {"value", "8"}, {"body", "9"}, {"seq", "10"}}));
  EXPECT_THAT(r[1][2]["logical_type"].get<std::string>(),
              ::testing::AllOf(::testing::HasSubstr("isAdjustedToUTC=1"), ::testing::HasSubstr("NANOS=NanoSeconds()")));

  // DuckDB holds zoned timestamps in microseconds; compare at that precision.
  json expected = rows_json(batches);
  for (auto& row : expected) {
    if (!row["at"].is_null()) row["at"] = std::to_string(std::stoll(row["at"].get<std::string>()) / 1000);
  }
  ASSERT_EQ(r[2].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r[2][i], expected[i]) << "row " << i;
  EXPECT_EQ(r[3][0]["groups"], "3");

  int64_t count_max = 0, name_eq = 0, ratio_lt = 0, flag_true = 0;
  for (const auto& row : expected) {
    count_max += row["count"] == "9223372036854775807";
    name_eq += row["name"] == "span-120";
    ratio_lt += row["ratio"].is_number() && row["ratio"].get<double>() < -400;
    flag_true += row["flag"] == true;
  }
  EXPECT_GT(count_max * name_eq * ratio_lt * flag_true, 0);  // every filter selects something
  EXPECT_EQ(r[4][0], json({{"seq_range", "11"}, {"count_max", std::to_string(count_max)}, {"name_eq", std::to_string(name_eq)},
                           {"ratio_lt", std::to_string(ratio_lt)}, {"flag_true", std::to_string(flag_true)}}));

  // DuckDB sees the dictionaries, of the map's keys among others.
  std::set<std::string> dictionary_columns;
  for (const auto& chunk : r[5]) {
    // Distinct longs without a dictionary: the rows above came from DELTA_BINARY_PACKED pages.
    if (chunk["path"] == "seq") {
      EXPECT_THAT(chunk["encodings"].get<std::string>(), ::testing::HasSubstr("DELTA_BINARY_PACKED"));
    }
    const bool indexed = chunk["encodings"].get<std::string>().find("RLE_DICTIONARY") != std::string::npos;
    EXPECT_EQ(indexed, chunk["has_dictionary"].get<bool>()) << chunk["path"];
    if (indexed) dictionary_columns.insert(chunk["path"].get<std::string>());
  }
  if (f.dictionary) {
    EXPECT_THAT(dictionary_columns, ::testing::IsSupersetOf({"attrs, key_value, key", "attrs, key_value, value"}));
  } else {
    EXPECT_THAT(dictionary_columns, ::testing::IsEmpty());
  }
  testing::keep_artifact(std::string("ours_") + f.name + ".parquet", bytes);

  // Which chunks fell back, from their pages.
  auto reader = testing::open_reader(bytes);
  ASSERT_NE(reader, nullptr);
  int fallbacks = 0;
  for (const auto& rg : reader->metadata().row_groups) {
    for (const auto& chunk : rg.columns) {
      fallbacks += testing::page_kinds(bytes, *chunk.meta_data) == std::vector<std::string>{"DICTIONARY", "RLE_DICTIONARY", "PLAIN"};
    }
  }
  EXPECT_EQ(fallbacks > 0, f.dictionary_page_size < 1000);
}

// Dictionary pages, dictionaries that pass a small limit and fall back to
// PLAIN within a chunk, and PLAIN alone.
INSTANTIATE_TEST_SUITE_P(Files, DuckDbReads,
                         ::testing::Values(OurFile{"dictionary", true, 1 << 20, 1 << 20},
                                           OurFile{"dictionary_fallback", true, 200, 512},
                                           OurFile{"plain", false, 1 << 20, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DuckDbFile {
  const char* name;
  const char* options;
};

// Columns of every kind DuckDB writes for the types other engines use.
const char* kDuckDbSelect =
    "SELECT i, i % 7 AS small, CASE WHEN i % 5 = 0 THEN NULL ELSE 'v' || (i % 13) END AS s, "
    "CASE WHEN i % 6 = 0 THEN NULL ELSE i * 1.5 - 300 END::DOUBLE AS d, i % 3 = 0 AS b, "
    "CASE WHEN i % 4 = 0 THEN NULL WHEN i % 4 = 1 THEN MAP {}::MAP(VARCHAR, VARCHAR) "
    "ELSE MAP {'k' || (i % 3): 'x' || i, 'z': CASE WHEN i % 8 = 2 THEN NULL ELSE 'y' END} END AS m, "
    "make_timestamp_ns(i * 1000000007 - 500000000000) AS tns, make_timestamp(i * 1000003)::TIMESTAMPTZ AS tz, "
    "CASE WHEN i % 9 = 0 THEN NULL ELSE ('b' || i)::BLOB END AS bl, (i - 500)::INTEGER AS i32, (i / 4)::FLOAT AS f32, "
    "DATE '2024-01-01' + (i % 400)::INTEGER AS dt, ((i - 500) / 100)::DECIMAL(10,2) AS dc "
    "FROM range(6000) t(i)";

// The same columns as the canonical JSON of value_json.
const char* kDuckDbCanonical =
    "SELECT i::VARCHAR AS i, small::VARCHAR AS small, s, d, b, m, epoch_ns(tns)::VARCHAR AS tns, "
    "epoch_us(tz)::VARCHAR AS tz, hex(bl) AS bl, i32, f32::DOUBLE AS f32, dt::VARCHAR AS dt, dc::VARCHAR AS dc FROM ";

class DuckDbWritten : public DuckDbInterop, public ::testing::WithParamInterface<DuckDbFile> {};

TEST_P(DuckDbWritten, ThisReaderReadsWhatDuckDbWrites) {
  const DuckDbFile& f = GetParam();
  const std::string path = (dir_.path() / (std::string(f.name) + ".parquet")).string();
  auto result = duckdb({
      std::string("COPY (") + kDuckDbSelect + ") TO " + sql_text(path) + " (FORMAT parquet, " + f.options + ")",
      std::string(kDuckDbCanonical) + sql_text(path) + " ORDER BY CAST(i AS BIGINT)",
      "SELECT DISTINCT encodings FROM parquet_metadata(" + sql_text(path) + ")",
  });
  ASSERT_THAT(result, IsOk());
  auto file = LocalFile::open(path);
  ASSERT_THAT(file, IsOk());
  auto reader = FileReader::open(std::shared_ptr<RandomAccessFile>(std::move(*file)));
  ASSERT_THAT(reader, IsOk());
  EXPECT_GT((*reader)->num_row_groups(), 1);
  auto batches = testing::read_all(**reader);
  const json expected = (*result)[1];
  const json got = rows_json(batches);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "row " << i;

  // The Arrow types of the column model come out for their Parquet types.
  const auto& schema = *(*reader)->schema();
  EXPECT_EQ(schema.field_by_name("s")->type()->to_string(), "string");
  EXPECT_EQ(schema.field_by_name("m")->type()->to_string(), "map<string, string ('key_value')>");
  EXPECT_EQ(schema.field_by_name("tz")->type()->to_string(), "timestamp[us, tz=+00:00]");
  EXPECT_EQ(schema.field_by_name("bl")->type()->to_string(), "large_binary");
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    testing::keep_artifact(std::string("duckdb_") + f.name + ".parquet", ss.str());
  }
  std::vector<std::string> encodings;
  for (const auto& row : (*result)[2]) encodings.push_back(row["encodings"]);
  testing::keep_artifact(std::string("duckdb_") + f.name + ".encodings.txt", fmt::format("{}", fmt::join(encodings, "\n")));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DuckDbWritten,
    ::testing::Values(DuckDbFile{"zstd_v1", "COMPRESSION zstd, ROW_GROUP_SIZE 2048"},
                      DuckDbFile{"snappy_v2", "COMPRESSION snappy, ROW_GROUP_SIZE 2048, PARQUET_VERSION v2"},
                      DuckDbFile{"gzip_v1", "COMPRESSION gzip, ROW_GROUP_SIZE 2500"},
                      DuckDbFile{"uncompressed_v2", "COMPRESSION uncompressed, ROW_GROUP_SIZE 3000, PARQUET_VERSION v2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DuckDbInterop, ProjectionByDuckDbFieldIds) {
  const std::string path = (dir_.path() / "ids.parquet").string();
  auto result = duckdb({"COPY (SELECT i AS a, 'n' || i AS b FROM range(10) t(i)) TO " + sql_text(path) +
                        " (FORMAT parquet, FIELD_IDS {a: 41, b: 42})"});
  ASSERT_THAT(result, IsOk());
  auto file = LocalFile::open(path);
  ASSERT_THAT(file, IsOk());
  auto reader = FileReader::open(std::shared_ptr<RandomAccessFile>(std::move(*file)));
  ASSERT_THAT(reader, IsOk());
  // Renamed columns are found by id; an id the file lacks reads as nulls.
  auto projection = columnar::schema({columnar::field("renamed_b", columnar::utf8(), true, sample::id(42)),
                                      columnar::field("missing", columnar::int64(), true, sample::id(43)),
                                      columnar::field("renamed_a", columnar::int64(), true, sample::id(41))});
  auto batch = (*reader)->read_row_group(0, projection);
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ(testing::row_texts({*batch})[3], "\"n3\"|null|3");
  EXPECT_THAT((*reader)->row_group_might_contain(0, 41, int64_t{9}), ::testing::Optional(true));
  EXPECT_THAT((*reader)->row_group_might_contain(0, 41, int64_t{10}), ::testing::Optional(false));
  EXPECT_THAT((*reader)->row_group_might_contain(0, 42, std::string("n5")), ::testing::Optional(true));
  EXPECT_THAT((*reader)->row_group_might_contain(0, 42, std::string("o")), ::testing::Optional(false));
}

}  // namespace
}  // namespace parquet
