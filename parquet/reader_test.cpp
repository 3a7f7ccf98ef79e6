/*
 * Tests of FileReader and RowGroupBatchReader against three kinds of input: small files assembled
 * byte by byte from encoded page headers, RLE levels and PLAIN values (HandFile), files written by
 * the library's own writer through testing::write_file, and a checked-in file from another writer.
 * The malformed-file table in bad_files() is run both through whole row-group reads and through
 * batch reads, and both paths must give the same error text. CountingFile records every read so
 * that batch reading can be held to fetching only the ranges its rows need. The remaining tests
 * cover projection by field id or by name, limits from ReaderOptions, and row-group pruning by
 * statistics.
 */
#include "parquet/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/testing.h"
#include "columnar/builder.h"
#include "parquet/codec.h"
#include "parquet/encoding.h"
#include "parquet/sample_data.h"
#include "parquet/test_support.h"

namespace parquet {
namespace {

using base::testing::FailsWithMessage;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Optional;

base::Result<std::unique_ptr<FileReader>> open_bytes(std::string bytes, ReaderOptions options = {}) {
  testing::keep_test_artifact(bytes);
  return FileReader::open(std::make_shared<BufferFile>(std::move(bytes)), options);
}

// ---- hand-built files: one optional column "x" (field id 1) ----

struct HandFile {
  // Each field below goes straight into the footer that build() writes, so a test can bend one
  // metadata value while the others stay consistent.
  PhysicalType type = PhysicalType::kInt64;
  Codec codec = Codec::kUncompressed;
  std::string pages;  // page headers and bodies, as they follow the magic
  int64_t num_values = 0;
  int64_t num_rows = 0;
  std::optional<int64_t> dictionary_offset;
  // Offset 4 is the first byte after the leading "PAR1" magic, where `pages` begins.
  int64_t data_page_offset = 4;
  // Added to total_compressed_size only, so the chunk claims bytes that `pages` does not hold.
  int64_t extra_chunk_bytes = 0;  // claimed beyond `pages`
  std::optional<Statistics> statistics;

  // The layout is "PAR1", then the pages, then the thrift footer, then the footer's length as 4
  // little-endian bytes, then "PAR1" again. with_footer_length relies on this, since it patches
  // the 4 bytes just before the trailing magic.
  std::string build() const {
    FileMetaData m;
    SchemaElement root;
    root.name = "schema";
    root.num_children = 1;
    SchemaElement x;
    x.name = "x";
    x.type = type;
    x.repetition = Repetition::kOptional;
    x.field_id = 1;
    // A BYTE_ARRAY column is annotated as text, so the reader maps it to Utf8 and rows print as
    // quoted strings.
    if (type == PhysicalType::kByteArray) {
      x.converted_type = ConvertedType::kUtf8;
      x.logical_type.kind = LogicalType::kString;
    }
    m.schema = {root, x};
    m.num_rows = num_rows;
    RowGroup rg;
    rg.num_rows = num_rows;
    ColumnChunk chunk;
    ColumnMetaData& meta = chunk.meta_data.emplace();
    meta.type = type;
    meta.encodings = {Encoding::kPlain, Encoding::kRle};
    meta.path_in_schema = {"x"};
    meta.codec = codec;
    meta.num_values = num_values;
    meta.total_compressed_size = static_cast<int64_t>(pages.size()) + extra_chunk_bytes;
    meta.total_uncompressed_size = static_cast<int64_t>(pages.size());
    meta.data_page_offset = data_page_offset;
    meta.dictionary_page_offset = dictionary_offset;
    meta.statistics = statistics;
    rg.columns.push_back(chunk);
    m.row_groups.push_back(rg);
    std::string out = "PAR1" + pages;
    std::string footer;
    encode_file_metadata(m, footer);
    out += footer;
    encoding::append_le32(out, static_cast<uint32_t>(footer.size()));
    return out + "PAR1";
  }
};

// A v1 data page puts a 4-byte little-endian length in front of its RLE definition levels. Bit
// width 1 is enough because an optional top-level column has a maximum definition level of 1.
std::string levels_v1(const std::vector<int16_t>& defs) {
  std::string runs;
  encoding::encode_rle(defs.data(), static_cast<int64_t>(defs.size()), 1, runs);
  std::string out;
  encoding::append_le32(out, static_cast<uint32_t>(runs.size()));
  return out + runs;
}

std::string plain_int64(const std::vector<int64_t>& values) {
  std::string out(values.size() * 8, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::string page(PageHeader header, const std::string& body) {
  std::string out;
  encode_page_header(header, out);
  return out + body;
}

// num_values counts levels, nulls included, not stored values. Both level encodings are RLE and no
// statistics are set.
PageHeader v1_header(int32_t num_values, int32_t uncompressed, int32_t compressed, Encoding encoding = Encoding::kPlain) {
  PageHeader h;
  h.type = PageType::kDataPage;
  h.uncompressed_page_size = uncompressed;
  h.compressed_page_size = compressed;
  h.data_page_header = DataPageHeader{num_values, encoding, Encoding::kRle, Encoding::kRle, std::nullopt};
  return h;
}

// Rows 7, null, -3 as one v1 page.
HandFile simple_int64_file() {
  // Definition levels 1, 0, 1 mark the middle row null, so only two INT64 values are stored while
  // the page declares 3.
  HandFile f;
  std::string body = levels_v1({1, 0, 1}) + plain_int64({7, -3});
  f.pages = page(v1_header(3, static_cast<int32_t>(body.size()), static_cast<int32_t>(body.size())), body);
  f.num_values = 3;
  f.num_rows = 3;
  return f;
}

// Joins the row texts of every row group with commas, giving one string per file for the
// assertions.
std::string rows_of(FileReader& reader) {
  auto rows = testing::row_texts(testing::read_all(reader));
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + r;
  return out;
}

TEST(FileReader, ReadsAHandBuiltPage) {
  auto reader = open_bytes(simple_int64_file().build());
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(rows_of(**reader), "7,null,-3");
  EXPECT_EQ((*reader)->schema()->to_string(), "x: int64");
}

// Exercises a ZSTD dictionary page followed by a DATA_PAGE_V2 data page, where the levels are
// stored outside the compressed part.
TEST(FileReader, ReadsDataPageV2WithDictionary) {
  // Dictionary ["apple", "kiwi"], then a v2 page of rows kiwi, null, apple, kiwi.
  HandFile f;
  f.type = PhysicalType::kByteArray;
  f.codec = Codec::kZstd;
  auto zstd = *Compressor::make(Codec::kZstd, 1);
  std::string dict_plain;
  for (std::string_view v : {"apple", "kiwi"}) {
    // PLAIN BYTE_ARRAY values each carry a 4-byte little-endian length prefix.
    encoding::append_le32(dict_plain, static_cast<uint32_t>(v.size()));
    dict_plain += v;
  }
  std::string dict_compressed;
  ASSERT_THAT(zstd->compress(dict_plain, dict_compressed), IsOk());
  PageHeader dh;
  dh.type = PageType::kDictionaryPage;
  dh.uncompressed_page_size = static_cast<int32_t>(dict_plain.size());
  dh.compressed_page_size = static_cast<int32_t>(dict_compressed.size());
  dh.dictionary_page_header = DictionaryPageHeader{2, Encoding::kPlain, std::nullopt};
  std::string dict_page = page(dh, dict_compressed);

  const std::vector<int16_t> defs = {1, 0, 1, 1};
  std::string def_runs;
  // v2 levels carry no length prefix; their byte length goes in the header instead
  // (definition_levels_byte_length below).
  encoding::encode_rle(defs.data(), 4, 1, def_runs);
  const std::vector<int16_t> indices = {1, 0, 1};
  // RLE_DICTIONARY values begin with one byte giving the index bit width. Indices 1, 0, 1 are then
  // read as kiwi, apple, kiwi.
  std::string values(1, '\1');  // bit width
  encoding::encode_rle(indices.data(), 3, 1, values);
  std::string values_compressed;
  ASSERT_THAT(zstd->compress(values, values_compressed), IsOk());
  PageHeader vh;
  vh.type = PageType::kDataPageV2;
  vh.uncompressed_page_size = static_cast<int32_t>(def_runs.size() + values.size());
  // Only the values are compressed, so the compressed size is the raw level bytes plus the
  // compressed values.
  vh.compressed_page_size = static_cast<int32_t>(def_runs.size() + values_compressed.size());
  // The fields in order: 4 values, 1 null, 4 rows, RLE_DICTIONARY encoding, the definition-level
  // byte count, 0 repetition-level bytes, and is_compressed true. Placing the indices on the set
  // levels 1, 0, 1, 1 gives kiwi, null, apple, kiwi.
  vh.data_page_header_v2 = DataPageHeaderV2{4, 1, 4, Encoding::kRleDictionary, static_cast<int32_t>(def_runs.size()), 0, true, std::nullopt};
  f.pages = dict_page + page(vh, def_runs + values_compressed);
  // The dictionary page sits right after the magic, and the data page follows it.
  f.dictionary_offset = 4;
  f.data_page_offset = 4 + static_cast<int64_t>(dict_page.size());
  f.num_values = 4;
  f.num_rows = 4;
  auto reader = open_bytes(f.build());
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(rows_of(**reader), "\"kiwi\",null,\"apple\",\"kiwi\"");

  // The same page with its values left uncompressed (is_compressed = false).
  vh.data_page_header_v2->is_compressed = false;
  // The chunk's codec stays ZSTD. With is_compressed false the reader must take the value bytes as
  // they are, so the page's two sizes are equal.
  vh.compressed_page_size = vh.uncompressed_page_size;
  f.pages = dict_page + page(vh, def_runs + values);
  reader = open_bytes(f.build());
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(rows_of(**reader), "\"kiwi\",null,\"apple\",\"kiwi\"");
}

TEST(FileReader, ReadsDataPagesV2OfAnotherWriter) {
  // Written by parquetjs (testdata/make_parquetjs_v2.js): DATA_PAGE_V2, three codecs, nulls.
  auto file = LocalFile::open(std::string(VELUN_SOURCE_DIR) + "/parquet/testdata/parquetjs_v2.parquet");
  ASSERT_THAT(file, IsOk());
  auto reader = FileReader::open(std::shared_ptr<RandomAccessFile>(std::move(*file)));
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ((*reader)->num_row_groups(), 3);
  std::vector<std::string> expected;
  // Each expected row is name|quantity|price bits|flag. Name is null for every 5th row and
  // quantity for every 4th. Price i/8.0 is written as its 64-bit pattern, and the flag is true for
  // every 3rd row.
  for (int i = 0; i < 100; ++i) {
    std::string name = i % 5 == 0 ? "null" : "\"n" + std::to_string(i) + "\"";
    std::string quantity = i % 4 == 0 ? "null" : std::to_string(i * 7 - 100);
    const double price = i / 8.0;
    expected.push_back(name + "|" + quantity + "|" + std::to_string(std::bit_cast<uint64_t>(price)) + "|" +
                       (i % 3 == 0 ? "true" : "false"));
  }
  EXPECT_EQ(testing::row_texts(testing::read_all(**reader)), expected);
}

// ---- malformed files ----

struct BadFileCase {
  const char* name;
  std::function<std::string()> make;
  // With `substring` false the whole error chain must match exactly.
  std::string error;  // the whole chain, or a part of it with `substring`
  bool substring = false;
};

std::string good_file() { return simple_int64_file().build(); }

std::string with_footer_length(std::string bytes, uint32_t length) {
  std::memcpy(bytes.data() + bytes.size() - 8, &length, 4);
  return bytes;
}

// Keeps the simple file's metadata counts and replaces its pages with one page of `header` and
// `body`. total_compressed_size follows the new byte length.
HandFile with_body(std::string body, PageHeader header) {
  HandFile f = simple_int64_file();
  f.pages = page(header, body);
  return f;
}

const std::vector<BadFileCase>& bad_files() {
  static const std::vector<BadFileCase> cases = {
      {"empty", [] { return std::string(); }, "not a Parquet file: 0 bytes is shorter than the 12-byte frame"},
      {"wrong_leading_magic", [] { auto b = good_file(); b[0] = 'X'; return b; }, "not a Parquet file: wrong magic at file offset 0"},
      {"truncated", [] { auto b = good_file(); return b.substr(0, b.size() - 3); }, "not a Parquet file: wrong magic at file offset", true},
      {"footer_length_past_file", [] { return with_footer_length(good_file(), 1000000); },
       "footer length 1000000 at file offset", true},
      {"corrupt_footer",
       [] {
         auto b = good_file();
         const uint32_t len = encoding::load_le32(b.data() + b.size() - 8);
         for (size_t i = b.size() - 8 - len; i < b.size() - 8; ++i) b[i] = '\x19';  // lists of bools without end
         return b;
       },
       "read footer: thrift:", true},
      {"corrupt_page_header",
       [] {
         HandFile f = simple_int64_file();
         f.pages[0] = '\x1d';  // a field of an invalid type
         return f.build();
       },
       "read row group 0: column \"x\": page header at file offset 4: thrift: invalid field type 13 at file offset 5"},
      {"page_overruns_chunk",
       [] {
         std::string body = levels_v1({1, 0, 1}) + plain_int64({7, -3});
         // The header claims 5000 compressed bytes, but the chunk holds only this one short page.
         return with_body(body, v1_header(3, static_cast<int32_t>(body.size()), 5000)).build();
       },
       "page of 5000 bytes overruns its column chunk", true},
      {"wrong_uncompressed_size",
       [] {
         std::string body = levels_v1({1, 0, 1}) + plain_int64({7, -3});
         // For an UNCOMPRESSED chunk the declared uncompressed size must equal the body size; here
         // it is 5 bytes larger.
         return with_body(body, v1_header(3, static_cast<int32_t>(body.size()) + 5, static_cast<int32_t>(body.size()))).build();
       },
       "UNCOMPRESSED page at file offset", true},
      {"zstd_wrong_size",
       [] {
         std::string body = levels_v1({1, 0, 1}) + plain_int64({7, -3});
         std::string z;
         (void)(*Compressor::make(Codec::kZstd, 1))->compress(body, z);
         // Declares one byte fewer than the ZSTD frame really decompresses to.
         HandFile f = with_body(z, v1_header(3, static_cast<int32_t>(body.size()) - 1, static_cast<int32_t>(z.size())));
         f.codec = Codec::kZstd;
         return f.build();
       },
       "decompresses to", true},
      {"levels_overrun_page",
       [] {
         std::string body = levels_v1({1, 0, 1});
         // The body is only the length prefix and a few run bytes, so a length of 127 runs past
         // its end.
         body[0] = '\x7f';  // level length 127
         return with_body(body, v1_header(3, static_cast<int32_t>(body.size()), static_cast<int32_t>(body.size()))).build();
       },
       "levels of 127 bytes overrun the page", true},
      {"level_above_maximum",
       [] {
         // Runs of bit width 1 cannot hold 2, so write an RLE run of value 3 by hand.
         std::string runs = std::string("\x06\x03", 2);
         std::string body;
         encoding::append_le32(body, 2);
         body += runs;
         return with_body(body, v1_header(3, static_cast<int32_t>(body.size()), static_cast<int32_t>(body.size()))).build();
       },
       "RLE value wider than its bit width", true},
      {"too_few_values",
       [] {
         // Three set levels need three values, that is 24 bytes, but only two values (16 bytes)
         // follow.
         std::string body = levels_v1({1, 1, 1}) + plain_int64({7, -3});
         return with_body(body, v1_header(3, static_cast<int32_t>(body.size()), static_cast<int32_t>(body.size()))).build();
       },
       "3 PLAIN values need 24 bytes, the page holds 16", true},
      {"page_declares_too_many_values",
       [] {
         std::string body = levels_v1({1, 0, 1}) + plain_int64({7, -3});
         // 1 << 30 is 1073741824, above the default max_page_values of 1 << 26.
         return with_body(body, v1_header(1 << 30, static_cast<int32_t>(body.size()), static_cast<int32_t>(body.size()))).build();
       },
       "page declares 1073741824 values, the limit is", true},
      {"chunk_outside_data",
       [] {
         HandFile f = simple_int64_file();
         // The expected message shows that the simple file's pages are 39 bytes, so the chunk
         // claims 100039 bytes from offset 4, which reaches far past the footer.
         f.extra_chunk_bytes = 100000;
         return f.build();
       },
       "column \"x\": chunk of 100039 bytes at file offset 4 lies outside the data", true},
      {"dictionary_page_missing",
       [] {
         std::string body = levels_v1({1, 0, 1});
         // The data page is RLE_DICTIONARY encoded, but the chunk has no dictionary page and no
         // dictionary_page_offset.
         body += '\x02';  // bit width 2
         const std::vector<int16_t> idx = {3, 0};
         encoding::encode_rle(idx.data(), 2, 2, body);
         return with_body(body, v1_header(3, static_cast<int32_t>(body.size()), static_cast<int32_t>(body.size()), Encoding::kRleDictionary)).build();
       },
       "dictionary-encoded page without a dictionary", true},
  };
  return cases;
}

// A case may fail in open (footer faults) or in read_row_group (page faults). The status comes
// from whichever fails first, and full() gives the whole chain of context prefixes.
TEST(FileReader, MalformedFilesFailWithTheirPosition) {
  for (const auto& c : bad_files()) {
    SCOPED_TRACE(c.name);
    auto reader = open_bytes(c.make());
    base::Status status = reader ? base::Status() : base::Status(std::unexpected(reader.error()));
    if (reader) {
      auto batch = (*reader)->read_row_group(0);
      if (!batch) status = std::unexpected(batch.error());
    }
    ASSERT_FALSE(status.has_value()) << "no failure";
    if (c.substring) {
      EXPECT_THAT(status.error().full(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(status.error().full(), c.error);
    }
  }
}

TEST(FileReader, SchemaThatEndsInsideAGroupIsRefused) {
  // The root claims two children; its first, a group, takes the last element.
  FileMetaData m;
  SchemaElement root, group, leaf;
  root.name = "schema";
  root.num_children = 2;
  group.name = "g";
  group.repetition = Repetition::kOptional;
  group.num_children = 1;
  leaf.name = "a";
  leaf.type = PhysicalType::kInt64;
  leaf.repetition = Repetition::kOptional;
  m.schema = {root, group, leaf};
  std::string footer;
  encode_file_metadata(m, footer);
  std::string bytes = "PAR1" + footer;
  encoding::append_le32(bytes, static_cast<uint32_t>(footer.size()));
  EXPECT_THAT(open_bytes(bytes + "PAR1"), IsErrorWith("read schema: schema ends inside a group after 3 elements"));
}

// A real file is cut every 7 bytes; every prefix shorter than the file must fail in open.
TEST(FileReader, EveryTruncationOfARealFileFailsCleanly) {
  std::string file = testing::write_file(sample::span_schema(), {sample::span_batch(30, 5)});
  for (size_t cut = 0; cut < file.size(); cut += 7) {
    auto reader = FileReader::open(std::make_shared<BufferFile>(file.substr(0, cut)));
    EXPECT_FALSE(reader.has_value()) << "cut at " << cut;
  }
  // A flipped byte may fail a read but must never crash it or yield a batch
  // of another length than the row group declares.
  for (size_t i = 4; i < file.size(); i += 3) {
    std::string damaged = file;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    // Lower limits keep a damaged count or size from requesting large allocations.
    ReaderOptions small;
    small.max_page_bytes = 1 << 20;
    small.max_page_values = 1 << 16;
    small.max_row_group_rows = 1 << 16;
    auto reader = FileReader::open(std::make_shared<BufferFile>(damaged), small);
    if (!reader) continue;
    for (int rg = 0; rg < (*reader)->num_row_groups(); ++rg) {
      auto batch = (*reader)->read_row_group(rg);
      if (batch) {
        EXPECT_EQ((*batch)->num_rows(), (*reader)->metadata().row_groups[static_cast<size_t>(rg)].num_rows) << "flip at " << i;
      }
    }
  }
}

TEST(FileReader, LimitsBoundWhatAFileCanMakeUsAllocate) {
  // 1 << 40 rows is 1099511627776, above the default max_row_group_rows of 1 << 31 (2147483648).
  // open accepts the footer; the limit is checked when the row group is read.
  HandFile f = simple_int64_file();
  f.num_rows = int64_t{1} << 40;
  auto reader = open_bytes(f.build());
  ASSERT_THAT(reader, IsOk());
  EXPECT_THAT((*reader)->read_row_group(0), IsErrorWith("row group 0 declares 1099511627776 rows, the limit is 2147483648"));
}

// ---- projection ----

TEST(FileReader, ProjectionByFieldIdFillsMissingColumnsWithNulls) {
  std::string file = testing::write_file(sample::all_types_schema(), {sample::all_types_batch(20, 7)});
  auto reader = testing::open_reader(file);
  ASSERT_NE(reader, nullptr);
  // renamed_seq is matched by field id 10 despite its new name. Field id 99 has no column, so
  // "added" reads as 20 nulls. The map is matched by id 6. The batch keeps the projection's names
  // and order.
  auto projection = columnar::schema({
      columnar::field("renamed_seq", columnar::int64(), false, sample::id(10)),
      columnar::field("added", columnar::utf8(), true, sample::id(99)),
      columnar::field("attrs", sample::attributes_type(7, 8), true, sample::id(6)),
  });
  auto batch = reader->read_row_group(0, projection);
  ASSERT_THAT(batch, IsOk());
  EXPECT_EQ((*batch)->num_rows(), 20);
  EXPECT_EQ((*batch)->column(1)->null_count(), 20);
  const auto& seq = static_cast<const columnar::Int64Array&>(*(*batch)->column(0));
  EXPECT_EQ(seq.value(19), 19);
  EXPECT_TRUE(columnar::schema_equals(*(*batch)->schema(), *projection));
}

TEST(FileReader, FilesWithoutFieldIdsMatchByName) {
  auto schema = columnar::schema({columnar::field("a", columnar::int64()), columnar::field("b", columnar::utf8())});
  columnar::Int64Builder a;
  columnar::StringBuilder b;
  a.append(int64_t{1});
  b.append("one");
  auto batch = *columnar::RecordBatch::make(schema, {*a.finish(), *b.finish()});
  auto reader = testing::open_reader(testing::write_file(schema, {batch}));
  ASSERT_NE(reader, nullptr);
  // The file has no field ids, so the id on "b" is ignored and matching is by name. The order is
  // reversed from the file's, and b is read widened to large_utf8. The row text follows the
  // projection's order.
  auto projection = columnar::schema({columnar::field("b", columnar::large_utf8(), true, sample::id(5)), columnar::field("a", columnar::int64())});
  auto read = reader->read_row_group(0, projection);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(testing::row_texts({*read}), std::vector<std::string>{"\"one\"|1"});
}

TEST(FileReader, IncompatibleProjectionIsAnError) {
  auto reader = testing::open_reader(testing::write_file(sample::all_types_schema(), {sample::all_types_batch(3, 1)}));
  ASSERT_NE(reader, nullptr);
  // A BYTE_ARRAY column cannot become bool, and a map cannot become a primitive. The file has a
  // single row group, so index 3 is out of range.
  auto as_bool = columnar::schema({columnar::field("name", columnar::boolean(), true, sample::id(1))});
  EXPECT_THAT(reader->read_row_group(0, as_bool),
              IsErrorWith("read row group 0: column \"name\": cannot read Parquet BYTE_ARRAY as bool"));
  auto map_as_long = columnar::schema({columnar::field("attrs", columnar::int64(), true, sample::id(6))});
  EXPECT_THAT(reader->read_row_group(0, map_as_long),
              IsErrorWith("read row group 0: column \"attrs\": cannot read a Parquet map as int64"));
  EXPECT_THAT(reader->read_row_group(3), FailsWithMessage("row group 3 does not exist; the file has 1"));
}

// ---- batches ----

// A file in memory that records every read.
class CountingFile final : public RandomAccessFile {
 public:
  // Every read_at is logged as an (offset, length) pair before being served from memory.
  explicit CountingFile(std::string bytes) : file_(std::move(bytes)) {}
  base::Result<int64_t> size() override { return file_.size(); }
  base::Result<std::string> read_at(int64_t offset, int64_t length) override {
    reads.emplace_back(offset, length);
    return file_.read_at(offset, length);
  }
  // Sums the requested lengths, not the bytes returned.
  int64_t bytes_read() const {
    int64_t n = 0;
    for (const auto& [offset, length] : reads) n += length;
    return n;
  }
  std::vector<std::pair<int64_t, int64_t>> reads;

 private:
  BufferFile file_;
};

// Every batch of one row group; fails the test on error.
std::vector<columnar::RecordBatchPtr> read_batches(FileReader& reader, int rg, BatchOptions options) {
  std::vector<columnar::RecordBatchPtr> out;
  auto batches = reader.read_row_group_batches(rg, reader.schema(), options);
  EXPECT_THAT(batches, IsOk());
  if (!batches) return out;
  for (;;) {
    auto batch = (*batches)->next();
    EXPECT_THAT(batch, IsOk());
    if (!batch || !*batch) return out;
    out.push_back(*batch);
  }
}

// A second rendering of the batches, compared alongside row_texts.
std::string json_lines(const std::vector<columnar::RecordBatchPtr>& batches) {
  std::string out;
  for (const auto& batch : batches) EXPECT_THAT(columnar::write_json_lines(*batch, out), IsOk());
  return out;
}

// Small pages, so that batches start and end inside them; some dictionary
// pages, some PLAIN after a fall-back.
std::string many_page_file() {
  // Pages of at most 700 bytes and a 2000-byte dictionary limit give many pages in each chunk.
  // Putting 2000 rows at at most 1500 rows per group yields the two row groups asserted below.
  WriterProperties props;
  props.data_page_size = 700;
  props.dictionary_page_size = 2000;
  props.max_row_group_rows = 1500;
  return testing::write_file(sample::all_types_schema(), {sample::all_types_batch(2000, 11)}, props);
}

TEST(RowGroupBatches, HoldTheRowsOfTheWholeRowGroupWhateverTheirSizes) {
  auto reader = testing::open_reader(many_page_file());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->num_row_groups(), 2);
  const auto whole = testing::read_all(*reader);
  struct Case {
    int64_t batch_rows, first_read, max_read;
  };
  // The cases cover 1-byte reads, where every page is larger than a range and is fetched whole;
  // batches one row short of the 1500-row group; batches exactly its size; and 5000 rows, which is
  // larger than any group.
  for (const Case& c : {Case{1, 1, 1}, Case{7, 64, 256}, Case{100, 1000, 1 << 20}, Case{1499, 1 << 20, 1 << 20},
                        Case{1500, 256 << 10, 4 << 20}, Case{5000, 1, 1 << 30}}) {
    SCOPED_TRACE(::testing::Message() << "batch_rows " << c.batch_rows << ", reads " << c.first_read << ".." << c.max_read);
    std::vector<columnar::RecordBatchPtr> batches;
    for (int rg = 0; rg < reader->num_row_groups(); ++rg) {
      const auto group = read_batches(*reader, rg, {c.batch_rows, c.first_read, c.max_read});
      const int64_t rows = reader->metadata().row_groups[static_cast<size_t>(rg)].num_rows;
      // The batch count is the row count divided by batch_rows, rounded up. For example, with 7
      // rows per batch the 1500-row group gives 215 batches and the 500-row group gives 72.
      ASSERT_EQ(group.size(), static_cast<size_t>((rows + c.batch_rows - 1) / c.batch_rows));
      // Only the last batch of a group may be short.
      for (size_t i = 0; i + 1 < group.size(); ++i) EXPECT_EQ(group[i]->num_rows(), c.batch_rows);
      batches.insert(batches.end(), group.begin(), group.end());
    }
    EXPECT_EQ(testing::row_texts(batches), testing::row_texts(whole));
    EXPECT_EQ(json_lines(batches), json_lines(whole));
  }
}

TEST(RowGroupBatches, ReadOnlyThePagesTheirRowsNeed) {
  WriterProperties props;
  props.data_page_size = 4096;
  // With the dictionary off, each chunk starts at its data page offset, and small pages make each
  // chunk hold many pages.
  props.dictionary_enabled = false;
  const std::string bytes = testing::write_file(sample::span_schema(), {sample::span_batch(20000, 3)}, props);
  auto file = std::make_shared<CountingFile>(bytes);
  auto opened = FileReader::open(file);
  ASSERT_THAT(opened, IsOk());
  FileReader& reader = **opened;
  ASSERT_EQ(reader.num_row_groups(), 1);
  int64_t chunk_bytes = 0;
  int64_t first_pages = 0;  // each chunk up to the end of its first data page
  for (const ColumnChunk& chunk : reader.metadata().row_groups[0].columns) {
    const ColumnMetaData& m = *chunk.meta_data;
    chunk_bytes += m.total_compressed_size;
    size_t header_size = 0;
    auto header = decode_page_header(std::string_view(bytes).substr(static_cast<size_t>(m.data_page_offset)),
                                     m.data_page_offset, &header_size);
    ASSERT_THAT(header, IsOk());
    // The bytes from the chunk's start through the end of its first data page: header plus
    // compressed body, measured from the dictionary page when there is one.
    first_pages += m.data_page_offset + static_cast<int64_t>(header_size) + header->compressed_page_size -
                   m.dictionary_page_offset.value_or(m.data_page_offset);
  }
  const auto columns = static_cast<int64_t>(reader.metadata().row_groups[0].columns.size());
  // Drops the footer reads made by open, so only batch reads are counted.
  file->reads.clear();

  const BatchOptions options{10, 1024, 64 << 10};
  auto batches = reader.read_row_group_batches(0, reader.schema(), options);
  ASSERT_THAT(batches, IsOk());
  auto first = (*batches)->next();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ((*first)->num_rows(), 10);
  // At most one range past the first pages of each column.
  EXPECT_LE(file->bytes_read(), first_pages + columns * options.first_read_bytes);
  EXPECT_LT(file->bytes_read(), chunk_bytes / 8);

  // The rest reads every byte of every chunk once, in ranges of at most the
  // largest read or one page.
  for (;;) {
    auto batch = (*batches)->next();
    ASSERT_THAT(batch, IsOk());
    if (!*batch) break;
  }
  // The total equals the chunk sizes, and the sorted reads below must not overlap, so each chunk
  // byte is fetched exactly once.
  EXPECT_EQ(file->bytes_read(), chunk_bytes);
  std::vector<std::pair<int64_t, int64_t>> reads = file->reads;
  std::sort(reads.begin(), reads.end());
  for (size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_LE(reads[i].first + reads[i].second, reads[i + 1].first);
  for (const auto& [offset, length] : reads) EXPECT_LE(length, options.max_read_bytes) << "at " << offset;
}

TEST(RowGroupBatches, EmptyRowGroupHasNoBatch) {
  // The default HandFile has no pages and 0 rows. The batch reader yields no batch at all, while
  // read_row_group gives one empty batch.
  HandFile f;
  auto reader = open_bytes(f.build());
  ASSERT_THAT(reader, IsOk());
  EXPECT_TRUE(read_batches(**reader, 0, {}).empty());
  auto whole = (*reader)->read_row_group(0);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ((*whole)->num_rows(), 0);
}

TEST(RowGroupBatches, MalformedFilesFailAsAWholeReadDoes) {
  for (const auto& c : bad_files()) {
    SCOPED_TRACE(c.name);
    auto reader = open_bytes(c.make());
    // Only cases that pass open reach the batch path.
    if (!reader) continue;  // the footer's faults: nothing of the reader's batches
    base::Status status;
    // One row per batch and reads of 1 to 16 bytes force most pages to be fetched in many tiny
    // ranges or whole.
    auto batches = (*reader)->read_row_group_batches(0, (*reader)->schema(), {1, 1, 16});
    if (!batches) status = std::unexpected(batches.error());
    // status starts out ok; the loop stops at the first error or at the null batch that ends the
    // group.
    while (status && batches) {
      auto batch = (*batches)->next();
      if (!batch) status = std::unexpected(batch.error());
      else if (!*batch) break;
    }
    ASSERT_FALSE(status.has_value()) << "no failure";
    if (c.substring) {
      EXPECT_THAT(status.error().full(), HasSubstr(c.error));
    } else {
      EXPECT_EQ(status.error().full(), c.error);
    }
    if (batches) {
      // Once next() has failed, every later call fails with this fixed message.
      EXPECT_THAT((*batches)->next(), FailsWithMessage("row group 0 could not be read"));
    }
  }
}

TEST(RowGroupBatches, DamagedFilesNeverYieldMoreOrFewerRows) {
  std::string file = testing::write_file(sample::span_schema(), {sample::span_batch(30, 5)});
  for (size_t i = 4; i < file.size(); i += 3) {
    std::string damaged = file;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    ReaderOptions small;
    small.max_page_bytes = 1 << 20;
    small.max_page_values = 1 << 16;
    small.max_row_group_rows = 1 << 16;
    auto reader = FileReader::open(std::make_shared<BufferFile>(damaged), small);
    if (!reader) continue;
    for (int rg = 0; rg < (*reader)->num_row_groups(); ++rg) {
      // Batches of 4 rows and reads of 16 to 64 bytes make batch and page boundaries fall apart
      // from each other.
      auto batches = (*reader)->read_row_group_batches(rg, (*reader)->schema(), {4, 16, 64});
      if (!batches) continue;
      int64_t rows = 0;
      for (;;) {
        auto batch = (*batches)->next();
        if (!batch) {
          // A failed read is allowed and is marked -1 so the row check is skipped; a read that
          // succeeds must give exactly the declared row count.
          rows = -1;
          break;
        }
        if (!*batch) break;
        rows += (**batch).num_rows();
      }
      if (rows >= 0) {
        EXPECT_EQ(rows, (*reader)->metadata().row_groups[static_cast<size_t>(rg)].num_rows) << "flip at " << i;
      }
    }
  }
}

// ---- statistics ----

TEST(FileReader, RowGroupSelectionByStatistics) {
  // Two row groups: seq 0..9 and 10..19; "name" holds span-* texts.
  WriterProperties props;
  // Twenty rows at ten per group give two row groups, each with its own min and max.
  props.max_row_group_rows = 10;
  auto batch = sample::all_types_batch(20, 3);
  auto reader = testing::open_reader(testing::write_file(sample::all_types_schema(), {batch}, props));
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->num_row_groups(), 2);
  struct Case {
    int rg;
    int32_t field;
    StatValue value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {0, 10, int64_t{0}, true},   {0, 10, int64_t{9}, true},  {0, 10, int64_t{10}, false},
      {1, 10, int64_t{10}, true},  {1, 10, int64_t{-1}, false}, {1, 10, int64_t{20}, false},
      {0, 1, std::string("\xff"), false},  // above every name
      {0, 99, std::string("x"), false},  // absent column: all null
      {0, 4, std::nan(""), true},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(reader->row_group_might_contain(c.rg, c.field, c.value), Optional(c.expected))
        << "row group " << c.rg << " field " << c.field;
  }
  // A string cannot be compared with an INT64 column; that is an error, not a false.
  EXPECT_THAT(reader->row_group_might_contain(0, 10, std::string("x")),
              FailsWithMessage("field 10: a INT64 column cannot be compared with this value"));
}

TEST(FileReader, AllNullColumnMatchesNothing) {
  auto schema = columnar::schema({columnar::field("s", columnar::utf8(), true, sample::id(1))});
  columnar::StringBuilder s;
  s.append_null();
  s.append_null();
  auto reader = testing::open_reader(testing::write_file(schema, {*columnar::RecordBatch::make(schema, {*s.finish()})}));
  ASSERT_NE(reader, nullptr);
  // Both rows are null, so even a literal as short as an empty string is ruled out.
  EXPECT_THAT(reader->row_group_might_contain(0, 1, std::string("")), Optional(false));
}

TEST(FileReader, DeprecatedStatisticsAreTrustedOnlyForNumbers) {
  HandFile f = simple_int64_file();
  Statistics s;
  // Only the old min and max fields are set, not min_value and max_value. For an INT64 column they
  // still prune: 8 lies above max 7, while 0 lies within [-3, 7].
  s.min = plain_int64({-3});
  s.max = plain_int64({7});
  f.statistics = s;
  auto reader = open_bytes(f.build());
  ASSERT_THAT(reader, IsOk());
  EXPECT_THAT((*reader)->row_group_might_contain(0, 1, int64_t{8}), Optional(false));
  EXPECT_THAT((*reader)->row_group_might_contain(0, 1, int64_t{0}), Optional(true));
}

}  // namespace
}  // namespace parquet
