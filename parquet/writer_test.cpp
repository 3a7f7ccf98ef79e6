#include "parquet/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "base/testing.h"
#include "columnar/builder.h"
#include "parquet/reader.h"
#include "parquet/sample_data.h"
#include "parquet/test_support.h"

namespace parquet {
namespace {

using base::testing::FailsWithMessage;
using base::testing::IsOk;
using testing::open_reader;
using testing::page_kinds;
using testing::read_all;
using testing::row_texts;
using testing::write_file;

std::string le64(int64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

std::string le_double(double v) { return le64(std::bit_cast<int64_t>(v)); }

struct RoundTripCase {
  const char* name;
  Codec codec;
  int64_t rows;
  int64_t page_size;
  int64_t row_group_rows;
  int64_t dictionary_page_size = 1 << 20;
  bool dictionary = true;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EveryTypeReadsBackEqual) {
  const RoundTripCase& c = GetParam();
  auto schema = sample::all_types_schema();
  std::vector<columnar::RecordBatchPtr> batches = {sample::all_types_batch(c.rows / 2, 1, 0),
                                                   sample::all_types_batch(c.rows - c.rows / 2, 2, c.rows / 2)};
  WriterProperties props;
  props.codec = c.codec;
  props.data_page_size = c.page_size;
  props.max_row_group_rows = c.row_group_rows;
  props.dictionary_page_size = c.dictionary_page_size;
  props.dictionary_enabled = c.dictionary;
  std::string file = write_file(schema, batches, props);

  auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->num_rows(), c.rows);
  EXPECT_EQ(reader->num_row_groups(), (c.rows + c.row_group_rows - 1) / c.row_group_rows);
  auto read = read_all(*reader, schema);
  EXPECT_EQ(row_texts(read), row_texts(batches));
  // The file's own schema is the one written, field ids included.
  EXPECT_TRUE(columnar::schema_equals(*reader->schema(), *schema)) << reader->schema()->to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    ::testing::Values(RoundTripCase{"zstd", Codec::kZstd, 1000, 1 << 20, 1 << 20},
                      RoundTripCase{"uncompressed", Codec::kUncompressed, 1000, 1 << 20, 1 << 20},
                      RoundTripCase{"snappy_small_pages", Codec::kSnappy, 700, 512, 1 << 20},
                      RoundTripCase{"gzip_many_row_groups", Codec::kGzip, 1000, 4096, 97},
                      RoundTripCase{"one_row_per_group", Codec::kZstd, 9, 64, 1},
                      // Dictionaries that pass their limit within the first rows of each chunk.
                      RoundTripCase{"dictionary_fallbacks", Codec::kZstd, 1000, 4096, 300, 100},
                      RoundTripCase{"plain_only", Codec::kUncompressed, 1000, 1 << 20, 1 << 20, 1 << 20, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileWriter, EmptyFileHasNoRowGroups) {
  auto schema = sample::all_types_schema();
  FileMetrics metrics;
  std::string file = write_file(schema, {}, {}, &metrics);
  EXPECT_EQ(metrics.record_count, 0);
  EXPECT_EQ(metrics.file_size, static_cast<int64_t>(file.size()));
  auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->num_row_groups(), 0);
  EXPECT_EQ(reader->num_rows(), 0);
}

// A small batch whose bounds and counts are known by hand.
columnar::RecordBatchPtr metrics_batch() {
  auto schema = columnar::schema({
      columnar::field("s", columnar::utf8(), true, sample::id(1)),
      columnar::field("l", columnar::int64(), true, sample::id(2)),
      columnar::field("d", columnar::float64(), true, sample::id(3)),
      columnar::field("b", columnar::boolean(), true, sample::id(4)),
      columnar::field("t", sample::timestamptz_ns(), true, sample::id(5)),
      columnar::field("m", sample::attributes_type(7, 8), true, sample::id(6)),
      columnar::field("nan", columnar::float64(), true, sample::id(9)),
      columnar::field("none", columnar::utf8(), true, sample::id(10)),
  });
  columnar::StringBuilder s, none;
  columnar::Int64Builder l;
  columnar::DoubleBuilder d, nan;
  columnar::BooleanBuilder b;
  columnar::TimestampBuilder t(sample::timestamptz_ns());
  columnar::MapBuilder m(schema->field(5)->type());
  auto& keys = sample::as<columnar::StringBuilder>(m.key_builder());
  auto& values = sample::as<columnar::StringBuilder>(m.item_builder());
  // Row 0
  s.append("\xc3\xa9t\xc3\xa9");  // above "zebra" in byte order
  l.append(int64_t{-5});
  d.append(0.0);
  b.append(true);
  t.append(int64_t{-1});
  m.append();
  keys.append("a");
  values.append("x");
  keys.append("b");
  values.append_null();
  nan.append(std::nan(""));
  none.append_null();
  // Row 1
  s.append("zebra");
  l.append(int64_t{7});
  d.append_null();
  b.append(true);
  t.append(int64_t{1700000000000000000});
  m.append_null();
  nan.append(std::nan(""));
  none.append_null();
  // Row 2
  s.append_null();
  l.append(int64_t{3});
  d.append(-2.5);
  b.append_null();
  t.append_null();
  m.append();  // empty
  nan.append_null();
  none.append_null();
  std::vector<columnar::ArrayPtr> columns;
  for (columnar::ArrayBuilder* builder : std::initializer_list<columnar::ArrayBuilder*>{&s, &l, &d, &b, &t, &m, &nan, &none}) {
    columns.push_back(*builder->finish());
  }
  return *columnar::RecordBatch::make(schema, std::move(columns));
}

TEST(FileWriter, MetricsCarryCountsAndIcebergBounds) {
  auto batch = metrics_batch();
  FileMetrics metrics;
  std::string file = write_file(batch->schema(), {batch}, {}, &metrics);
  EXPECT_EQ(metrics.record_count, 3);
  EXPECT_EQ(metrics.file_size, static_cast<int64_t>(file.size()));

  struct Expected {
    int32_t id;
    int64_t values, nulls;
    std::optional<std::string> lower, upper;
  };
  const std::vector<Expected> expected = {
      {1, 3, 1, "zebra", "\xc3\xa9t\xc3\xa9"},
      {2, 3, 0, le64(-5), le64(7)},
      {3, 3, 1, le_double(-2.5), le_double(0.0)},
      {4, 3, 1, std::string(1, '\1'), std::string(1, '\1')},
      {5, 3, 1, le64(-1), le64(1700000000000000000)},
      // Map keys and values: one level per entry, null map and empty map.
      {7, 4, 2, std::nullopt, std::nullopt},
      {8, 4, 3, std::nullopt, std::nullopt},
      {9, 3, 1, std::nullopt, std::nullopt},
      {10, 3, 3, std::nullopt, std::nullopt},
  };
  ASSERT_EQ(metrics.columns.size(), expected.size());
  for (const auto& e : expected) {
    const ColumnMetrics* c = metrics.column(e.id);
    ASSERT_NE(c, nullptr) << e.id;
    EXPECT_EQ(c->value_count, e.values) << e.id;
    EXPECT_EQ(c->null_count, e.nulls) << e.id;
    EXPECT_EQ(c->lower_bound, e.lower) << e.id;
    EXPECT_EQ(c->upper_bound, e.upper) << e.id;
    EXPECT_GT(c->column_size, 0) << e.id;
  }
  EXPECT_EQ(metrics.column(9)->nan_count, 2);
  EXPECT_EQ(metrics.column(3)->nan_count, 0);
  EXPECT_EQ(metrics.column(1)->nan_count, std::nullopt);

  // The footer statistics say the same.
  auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  const ColumnMetaData& l = *reader->metadata().row_groups[0].columns[1].meta_data;
  ASSERT_TRUE(l.statistics);
  EXPECT_EQ(l.statistics->min_value, le64(-5));
  EXPECT_EQ(l.statistics->max_value, le64(7));
  EXPECT_EQ(l.statistics->null_count, 0);
}

// Columns whose values repeat, never repeat, outgrow a small dictionary, are
// all null, carry distinct zeros and NaN, or are booleans and a map; INT64
// that never repeats or outgrows a small dictionary.
columnar::RecordBatchPtr encodings_batch(int64_t rows) {
  auto schema = columnar::schema({
      columnar::field("repeats", columnar::utf8(), true, sample::id(1)),
      columnar::field("unique", columnar::int64(), false, sample::id(2)),
      columnar::field("past_limit", columnar::utf8(), false, sample::id(3)),
      columnar::field("nulls_only", columnar::utf8(), true, sample::id(4)),
      columnar::field("zeros", columnar::float64(), true, sample::id(5)),
      columnar::field("flag", columnar::boolean(), false, sample::id(6)),
      columnar::field("attrs", sample::attributes_type(8, 9), true, sample::id(7)),
      columnar::field("ticks_past_limit", columnar::int64(), false, sample::id(10)),
  });
  columnar::StringBuilder repeats, past_limit, nulls_only;
  columnar::Int64Builder unique, ticks;
  columnar::DoubleBuilder zeros;
  columnar::BooleanBuilder flag;
  columnar::MapBuilder attrs(schema->field(6)->type());
  auto& keys = sample::as<columnar::StringBuilder>(attrs.key_builder());
  auto& values = sample::as<columnar::StringBuilder>(attrs.item_builder());
  const double zero_values[] = {0.0, -0.0, std::nan(""), 1.5};
  for (int64_t i = 0; i < rows; ++i) {
    if (i % 11 == 0) repeats.append_null(); else repeats.append("status-" + std::to_string(i % 5));
    unique.append(i * 7919 - 1000000);
    past_limit.append("value-" + std::to_string(i / 4));
    nulls_only.append_null();
    if (i % 13 == 0) zeros.append_null(); else zeros.append(zero_values[i % 4]);
    flag.append(i % 3 == 0);
    ticks.append(i / 2 * 1000);
    if (i % 7 == 0) {
      attrs.append_null();
    } else {
      attrs.append();
      for (int64_t k = 0; k < i % 4; ++k) {
        keys.append("key." + std::to_string(k));
        if ((i + k) % 5 == 0) values.append_null(); else values.append("v" + std::to_string((i + k) % 9));
      }
    }
  }
  std::vector<columnar::ArrayPtr> columns;
  for (columnar::ArrayBuilder* b : std::initializer_list<columnar::ArrayBuilder*>{&repeats, &unique, &past_limit, &nulls_only,
                                                                                   &zeros, &flag, &attrs, &ticks}) {
    columns.push_back(*b->finish());
  }
  return *columnar::RecordBatch::make(schema, std::move(columns));
}

TEST(FileWriter, ColumnChunksChooseTheirEncoding) {
  auto batch = encodings_batch(6000);
  WriterProperties props;
  props.data_page_size = 2048;
  props.dictionary_page_size = 4096;
  props.max_row_group_rows = 3000;
  props.delta_int64 = true;
  FileMetrics metrics;
  std::string file = write_file(batch->schema(), {batch}, props, &metrics);

  struct Expected {
    std::vector<std::string> path;
    std::vector<std::string> pages;
    std::vector<Encoding> encodings;
  };
  const std::vector<Encoding> plain = {Encoding::kPlain, Encoding::kRle};
  const std::vector<Encoding> dictionary = {Encoding::kPlain, Encoding::kRle, Encoding::kRleDictionary};
  const std::vector<Encoding> delta = {Encoding::kRle, Encoding::kDeltaBinaryPacked};
  const std::vector<Expected> expected = {
      {{"repeats"}, {"DICTIONARY", "RLE_DICTIONARY"}, dictionary},
      // The dictionary would hold every value: given up before any page uses it.
      {{"unique"}, {"DELTA_BINARY_PACKED"}, delta},
      // The pages before the dictionary passed 4 KiB keep it; the rest is PLAIN.
      {{"past_limit"}, {"DICTIONARY", "RLE_DICTIONARY", "PLAIN"}, dictionary},
      {{"nulls_only"}, {"PLAIN"}, plain},
      {{"zeros"}, {"DICTIONARY", "RLE_DICTIONARY"}, dictionary},
      {{"flag"}, {"PLAIN"}, plain},
      {{"attrs", "key_value", "key"}, {"DICTIONARY", "RLE_DICTIONARY"}, dictionary},
      {{"attrs", "key_value", "value"}, {"DICTIONARY", "RLE_DICTIONARY"}, dictionary},
      {{"ticks_past_limit"}, {"DICTIONARY", "RLE_DICTIONARY", "DELTA_BINARY_PACKED"},
       {Encoding::kPlain, Encoding::kRle, Encoding::kDeltaBinaryPacked, Encoding::kRleDictionary}},
  };
  auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->num_row_groups(), 2);
  for (const RowGroup& rg : reader->metadata().row_groups) {
    ASSERT_EQ(rg.columns.size(), expected.size());
    for (size_t c = 0; c < expected.size(); ++c) {
      const ColumnMetaData& m = *rg.columns[c].meta_data;
      ASSERT_EQ(m.path_in_schema, expected[c].path);
      EXPECT_EQ(page_kinds(file, m), expected[c].pages) << expected[c].path[0];
      EXPECT_EQ(m.encodings, expected[c].encodings) << expected[c].path[0];
      EXPECT_EQ(m.dictionary_page_offset.has_value(), expected[c].pages[0] == "DICTIONARY") << expected[c].path[0];
      // A chunk starts at its first page.
      EXPECT_EQ(rg.columns[c].file_offset, m.dictionary_page_offset.value_or(m.data_page_offset));
    }
  }
  EXPECT_EQ(row_texts(read_all(*reader, batch->schema())), row_texts({batch}));

  // Statistics and metrics do not depend on the encoding.
  props.dictionary_enabled = false;
  FileMetrics plain_metrics;
  std::string plain_file = write_file(batch->schema(), {batch}, props, &plain_metrics);
  auto plain_reader = open_reader(plain_file);
  ASSERT_NE(plain_reader, nullptr);
  for (size_t rg = 0; rg < 2; ++rg) {
    for (size_t c = 0; c < expected.size(); ++c) {
      const ColumnMetaData& a = *reader->metadata().row_groups[rg].columns[c].meta_data;
      const ColumnMetaData& b = *plain_reader->metadata().row_groups[rg].columns[c].meta_data;
      const bool int64 = b.type == PhysicalType::kInt64;
      EXPECT_EQ(page_kinds(plain_file, b), std::vector<std::string>{int64 ? "DELTA_BINARY_PACKED" : "PLAIN"});
      EXPECT_EQ(a.num_values, b.num_values);
      EXPECT_EQ(a.statistics->null_count, b.statistics->null_count) << c;
      EXPECT_EQ(a.statistics->min_value, b.statistics->min_value) << c;
      EXPECT_EQ(a.statistics->max_value, b.statistics->max_value) << c;
    }
  }
  ASSERT_EQ(metrics.columns.size(), plain_metrics.columns.size());
  for (size_t c = 0; c < metrics.columns.size(); ++c) {
    const ColumnMetrics& a = metrics.columns[c];
    const ColumnMetrics& b = plain_metrics.columns[c];
    EXPECT_EQ(a.value_count, b.value_count) << a.field_id;
    EXPECT_EQ(a.null_count, b.null_count) << a.field_id;
    EXPECT_EQ(a.nan_count, b.nan_count) << a.field_id;
    EXPECT_EQ(a.lower_bound, b.lower_bound) << a.field_id;
    EXPECT_EQ(a.upper_bound, b.upper_bound) << a.field_id;
  }
  EXPECT_EQ(metrics.column(5)->nan_count, plain_metrics.column(5)->nan_count);
  EXPECT_GT(*metrics.column(5)->nan_count, 0);
  // Repeating values take less room with a dictionary.
  EXPECT_LT(metrics.column(1)->column_size, plain_metrics.column(1)->column_size);
}

// Values longer than the kept bounds (4096 bytes), and than the dictionary's
// limit: each case's values in one chunk, its statistics and Iceberg bounds.
TEST(FileWriter, LongValuesKeepTheFirstBytesOfTheirBounds) {
  const std::string a4096(4096, 'a');
  const std::string big = a4096 + "zz";  // over 4096 bytes and the dictionary limit below
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::optional<std::string> min, max;  // statistics; nullopt when left out
    std::string lower, upper;             // metrics
  };
  const std::vector<Case> cases = {
      {"all short", {"b", "a", "c"}, "a", "c", "a", "c"},
      // The exact 4096 bytes are the minimum; the longer values share them.
      {"kept bytes tie", {a4096 + "b", a4096, a4096 + "a"}, std::nullopt, std::nullopt, a4096, a4096},
      {"long maximum", {"b", std::string(5000, 'z')}, std::nullopt, std::nullopt, "b", std::string(4096, 'z')},
      {"long minimum", {"b", big, "c"}, std::nullopt, std::nullopt, a4096, "c"},
      {"long in the middle", {"a", big, "c"}, "a", "c", "a", "c"},
      {"at the limit", {"b", a4096}, a4096, "b", a4096, "b"},
      // Repeated, it would have kept a dictionary of one value.
      {"long and repeated", {big, big, big}, std::nullopt, std::nullopt, a4096, a4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = columnar::schema({columnar::field("s", columnar::utf8(), false, sample::id(1))});
    columnar::StringBuilder builder;
    for (const std::string& v : c.values) builder.append(v);
    auto batch = *columnar::RecordBatch::make(schema, {*builder.finish()});
    WriterProperties props;
    props.dictionary_page_size = 4000;
    FileMetrics metrics;
    std::string file = write_file(schema, {batch}, props, &metrics);
    EXPECT_EQ(metrics.column(1)->lower_bound, c.lower);
    EXPECT_EQ(metrics.column(1)->upper_bound, c.upper);
    auto reader = open_reader(file);
    ASSERT_NE(reader, nullptr);
    const ColumnMetaData& m = *reader->metadata().row_groups[0].columns[0].meta_data;
    ASSERT_TRUE(m.statistics);
    EXPECT_EQ(m.statistics->min_value, c.min);
    EXPECT_EQ(m.statistics->max_value, c.max);
    EXPECT_EQ(m.statistics->null_count, 0);
    // A value past the dictionary limit leaves the chunk PLAIN from its start.
    if (std::any_of(c.values.begin(), c.values.end(), [](const auto& v) { return v.size() > 4000; })) {
      EXPECT_EQ(page_kinds(file, m), std::vector<std::string>{"PLAIN"});
    }
    EXPECT_EQ(row_texts(read_all(*reader, schema)), row_texts({batch}));
  }
}

TEST(FileWriter, FieldIdsLandOnEverySchemaElement) {
  std::string file = write_file(sample::all_types_schema(), {sample::all_types_batch(3, 1)});
  auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  std::vector<std::pair<std::string, std::optional<int32_t>>> ids;
  for (const auto& e : reader->metadata().schema) ids.emplace_back(e.name, e.field_id);
  using P = std::pair<std::string, std::optional<int32_t>>;
  EXPECT_THAT(ids, ::testing::ElementsAre(P{"schema", std::nullopt}, P{"name", 1}, P{"at", 2}, P{"count", 3},
                                          P{"ratio", 4}, P{"flag", 5}, P{"attrs", 6}, P{"key_value", std::nullopt},
                                          P{"key", 7}, P{"value", 8}, P{"body", 9}, P{"seq", 10}));
  const auto& at = reader->metadata().schema[2];
  EXPECT_EQ(at.logical_type.kind, LogicalType::kTimestamp);
  EXPECT_EQ(at.logical_type.unit, TimeUnit::kNanos);
  EXPECT_TRUE(at.logical_type.adjusted_to_utc);
  EXPECT_EQ(reader->metadata().schema[6].converted_type, ConvertedType::kMap);
}

TEST(FileWriter, KeyValueMetadataReachesTheFooter) {
  WriterProperties props;
  props.key_value_metadata = {{"iceberg.schema", "{\"type\":\"struct\"}"}, {"writer", "test"}};
  std::string file = write_file(sample::all_types_schema(), {sample::all_types_batch(2, 1)}, props);
  auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->key_value_metadata().size(), 2u);
  EXPECT_EQ(reader->key_value_metadata()[0].key, "iceberg.schema");
  EXPECT_EQ(reader->key_value_metadata()[0].value, "{\"type\":\"struct\"}");
  EXPECT_EQ(reader->metadata().created_by, "velun-zuk");
}

TEST(FileWriter, RowGroupsFollowTheSizeProperty) {
  WriterProperties props;
  props.row_group_size = 64 * 1024;
  std::string file = write_file(sample::span_schema(), {sample::span_batch(20000, 3)}, props);
  FileMetrics metrics;
  std::string again = write_file(sample::span_schema(), {sample::span_batch(20000, 3)}, props, &metrics);
  EXPECT_EQ(again, file);
  auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  EXPECT_GT(reader->num_row_groups(), 2);
  EXPECT_EQ(reader->num_rows(), 20000);
  ASSERT_EQ(metrics.row_group_offsets.size(), static_cast<size_t>(reader->num_row_groups()));
  EXPECT_EQ(metrics.row_group_offsets[0], 4);
  // A row group starts with its first column chunk, at the dictionary page.
  for (int rg = 0; rg < reader->num_row_groups(); ++rg) {
    const ColumnMetaData& first = *reader->metadata().row_groups[static_cast<size_t>(rg)].columns[0].meta_data;
    ASSERT_TRUE(first.dictionary_page_offset);
    EXPECT_EQ(metrics.row_group_offsets[static_cast<size_t>(rg)], *first.dictionary_page_offset);
  }
}

TEST(FileWriter, FirstErrorIsKept) {
  StringOutput out;
  auto writer = FileWriter::open(sample::all_types_schema(), {}, out);
  ASSERT_THAT(writer, IsOk());
  auto other = sample::span_batch(2, 1);
  EXPECT_THAT((*writer)->write(*other), FailsWithMessage("batch has 14 columns, the file 8"));
  // Later calls, the good ones included, report the same error.
  EXPECT_THAT((*writer)->write(*sample::all_types_batch(2, 1)), FailsWithMessage("batch has 14 columns, the file 8"));
  EXPECT_THAT((*writer)->finish(), FailsWithMessage("batch has 14 columns, the file 8"));
}

TEST(FileWriter, AbandonWritesNoFooter) {
  StringOutput out;
  auto writer = FileWriter::open(sample::all_types_schema(), {}, out);
  ASSERT_THAT(writer, IsOk());
  ASSERT_THAT((*writer)->write(*sample::all_types_batch(10, 1)), IsOk());
  (*writer)->abandon();
  EXPECT_THAT((*writer)->finish(), FailsWithMessage("writer was abandoned"));
  EXPECT_EQ(out.data(), "PAR1");
}

TEST(FileWriter, EstimatedSizeGrowsBeforeFinish) {
  StringOutput out;
  auto writer = FileWriter::open(sample::span_schema(), {}, out);
  ASSERT_THAT(writer, IsOk());
  EXPECT_EQ((*writer)->bytes_written(), 4);
  ASSERT_THAT((*writer)->write(*sample::span_batch(1000, 1)), IsOk());
  EXPECT_GT((*writer)->estimated_size(), 10000);
  auto metrics = (*writer)->finish();
  ASSERT_THAT(metrics, IsOk());
  EXPECT_EQ((*writer)->bytes_written(), metrics->file_size);
}

TEST(FileWriter, RefusesUnsupportedTypesAndBadFieldIds) {
  StringOutput out;
  auto list = columnar::schema({columnar::field("l", columnar::list(columnar::int64()))});
  EXPECT_THAT(FileWriter::open(list, {}, out), FailsWithMessage("column \"l\": unsupported Arrow type for Parquet: list<item: int64>"));
  auto bad_id = columnar::schema({columnar::field("x", columnar::int64(), true, {{"PARQUET:field_id", "x1"}})});
  EXPECT_THAT(FileWriter::open(bad_id, {}, out), FailsWithMessage("field \"x\" has an invalid field id \"x1\""));
  WriterProperties lz4;
  lz4.codec = Codec::kLz4;
  EXPECT_THAT(FileWriter::open(sample::all_types_schema(), lz4, out), FailsWithMessage("unsupported compression codec LZ4"));
}

}  // namespace
}  // namespace parquet
