#include "avro/container.h"

#include <gtest/gtest.h>

#include "avro/encoding.h"
#include "avro/encoding_internal.h"
#include "base/testing.h"

namespace avro {
namespace {

using base::testing::FailsWithMessage;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using namespace std::string_literals;

constexpr const char* kEntrySchema = R"({
  "type": "record", "name": "manifest_entry",
  "fields": [
    {"name": "status", "type": "int", "field-id": 0},
    {"name": "snapshot_id", "type": ["null", "long"], "default": null, "field-id": 1},
    {"name": "path", "type": "string", "field-id": 100},
    {"name": "sizes", "type": {"type": "array", "element-id": 119, "items": "long"}, "field-id": 108}
  ]})";

constexpr SyncMarker kSync = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Schema entry_schema() { return *Schema::parse(kEntrySchema); }

Value entry(int64_t i) {
  return Value::record({
      {"status", Value::int32(static_cast<int32_t>(i % 3))},
      {"snapshot_id", i % 2 == 0 ? Value::null() : Value::int64(i * 1000)},
      {"path", Value::string("s3://bucket/data/file-" + std::to_string(i) + ".parquet")},
      {"sizes", Value::array({Value::int64(i), Value::int64(2 * i)})},
  });
}

std::string write_entries(int count, ContainerWriterOptions options) {
  ContainerWriter writer(entry_schema(), std::move(options));
  for (int i = 0; i < count; ++i) EXPECT_THAT(writer.append(entry(i)), IsOk());
  EXPECT_EQ(writer.record_count(), count);
  auto bytes = writer.finish();
  EXPECT_THAT(bytes, IsOk());
  return bytes.value_or("");
}

TEST(ContainerTest, RoundTripsWithEachCodecAndBlockSize) {
  struct Case {
    Codec codec;
    size_t block_records;
    int records;
  };
  const Case cases[] = {
      {Codec::kNull, 10000, 0},   {Codec::kNull, 10000, 5},  {Codec::kNull, 2, 5},
      {Codec::kDeflate, 10000, 0}, {Codec::kDeflate, 10000, 50}, {Codec::kDeflate, 7, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} codec, blocks of {}, {} records", codec_name(c.codec), c.block_records, c.records));
    ContainerWriterOptions options;
    options.codec = c.codec;
    options.block_records = c.block_records;
    options.metadata = {{"format-version", "2"}, {"content", "data"}, {"schema", R"({"type":"struct"})"}};
    std::string bytes = write_entries(c.records, options);

    auto reader = ContainerReader::open(bytes);
    ASSERT_THAT(reader, IsOk());
    EXPECT_EQ(reader->codec(), c.codec);
    EXPECT_EQ(reader->schema().to_json(), nlohmann::json::parse(kEntrySchema));
    EXPECT_EQ(*reader->metadata_value("format-version"), "2");
    EXPECT_EQ(*reader->metadata_value("content"), "data");
    EXPECT_EQ(*reader->metadata_value("schema"), R"({"type":"struct"})");
    EXPECT_EQ(*reader->metadata_value("avro.codec"), codec_name(c.codec));
    EXPECT_EQ(reader->metadata_value("absent"), nullptr);
    EXPECT_EQ(reader->metadata().size(), 5u);

    for (int i = 0; i < c.records; ++i) {
      auto record = reader->next();
      ASSERT_THAT(record, IsOk());
      ASSERT_TRUE(record->has_value());
      const Value& read = **record;
      EXPECT_EQ(read.find_field("status")->as_int(), i % 3);
      EXPECT_EQ(read.find_field("snapshot_id")->is_null(), i % 2 == 0);
      if (i % 2 == 1) {
        EXPECT_EQ(read.find_field("snapshot_id")->as_long(), i * 1000);
      }
      EXPECT_EQ(*read.find_field("path")->as_string(), "s3://bucket/data/file-" + std::to_string(i) + ".parquet");
      EXPECT_EQ(read.find_field("sizes")->items().size(), 2u);
    }
    auto end = reader->next();
    ASSERT_THAT(end, IsOk());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(ContainerTest, LaysOutTheHeaderAndBlocks) {
  ContainerWriterOptions options;
  options.codec = Codec::kNull;
  options.sync_marker = kSync;
  options.metadata = {{"k", "v"}};
  ContainerWriter writer(*Schema::parse(R"("long")"), options);
  ASSERT_THAT(writer.append(Value::int64(1)), IsOk());
  ASSERT_THAT(writer.append(Value::int64(-1)), IsOk());
  auto bytes = writer.finish();
  ASSERT_THAT(bytes, IsOk());

  std::string sync(reinterpret_cast<const char*>(kSync.data()), kSync.size());
  std::string expected = std::string("Obj\x01", 4) + "\x06" +                     // magic, 3 entries
                         "\x16" "avro.schema" "\x0c" "\"long\"" +                 // the schema
                         "\x14" "avro.codec" "\x08" "null" +                      // the codec
                         "\x02" "k" "\x02" "v" + std::string(1, '\0') + sync +    // user metadata, end, sync
                         "\x04" "\x04" "\x02" "\x01" + sync;                      // 2 records, 2 bytes, 1, -1, sync
  EXPECT_EQ(*bytes, expected);

  auto reader = ContainerReader::open(*bytes);
  ASSERT_THAT(reader, IsOk());
  EXPECT_EQ(reader->sync_marker(), kSync);
  auto records = reader->read_all();
  ASSERT_THAT(records, IsOk());
  EXPECT_EQ(*records, (std::vector<Value>{Value::int64(1), Value::int64(-1)}));
}

// Records the caller encoded land in blocks as appended values do, and the
// reused compressor writes each file as a new one would.
TEST(ContainerTest, EncodedRecordsWriteTheSameFile) {
  for (Codec codec : {Codec::kNull, Codec::kDeflate}) {
    SCOPED_TRACE(codec_name(codec));
    ContainerWriterOptions options;
    options.codec = codec;
    options.block_records = 3;
    options.sync_marker = kSync;
    std::string expected = write_entries(10, options);
    for (int repeat = 0; repeat < 2; ++repeat) {
      ContainerWriter writer(entry_schema(), options);
      for (int i = 0; i < 10; ++i) {
        std::string record;
        ASSERT_THAT(encode(entry_schema(), entry(i), record), IsOk());
        ASSERT_THAT(writer.append_encoded(record), IsOk());
      }
      auto bytes = writer.finish();
      ASSERT_THAT(bytes, IsOk());
      EXPECT_TRUE(*bytes == expected);
    }
  }
}

TEST(ContainerTest, WritesADifferentSyncMarkerEachTime) {
  std::string a = write_entries(1, {});
  std::string b = write_entries(1, {});
  EXPECT_NE(ContainerReader::open(a)->sync_marker(), ContainerReader::open(b)->sync_marker());
}

TEST(ContainerTest, WriterKeepsItsFirstError) {
  ContainerWriter writer(entry_schema());
  ASSERT_THAT(writer.append(entry(0)), IsOk());
  Value bad = Value::record({{"status", Value::string("x")}});
  const char* error = "record 1: field \"status\": expected int, found string";
  EXPECT_THAT(writer.append(bad), IsErrorWith(error));
  EXPECT_THAT(writer.append(entry(1)), IsErrorWith(error));
  EXPECT_THAT(writer.status(), IsErrorWith(error));
  EXPECT_THAT(writer.finish(), IsErrorWith(error));
  EXPECT_EQ(writer.record_count(), 1);
}

TEST(ContainerTest, WriterRefusesReservedAndRepeatedMetadata) {
  ContainerWriterOptions reserved;
  reserved.metadata = {{"avro.codec", "snappy"}};
  ContainerWriter writer(entry_schema(), reserved);
  EXPECT_THAT(writer.append(entry(0)), IsErrorWith("metadata key \"avro.codec\" is reserved"));

  ContainerWriterOptions repeated;
  repeated.metadata = {{"a", "1"}, {"a", "2"}};
  EXPECT_THAT(ContainerWriter(entry_schema(), repeated).finish(), IsErrorWith("metadata key \"a\" appears twice"));
}

TEST(ContainerTest, WriterCannotBeUsedAfterAbandonOrFinish) {
  ContainerWriter abandoned(entry_schema());
  ASSERT_THAT(abandoned.append(entry(0)), IsOk());
  abandoned.abandon();
  EXPECT_THAT(abandoned.append(entry(1)), IsErrorWith("the writer was abandoned"));
  EXPECT_THAT(abandoned.finish(), IsErrorWith("the writer was abandoned"));

  ContainerWriter finished(entry_schema());
  ASSERT_THAT(finished.finish(), IsOk());
  EXPECT_THAT(finished.append(entry(0)), IsErrorWith("the writer has finished"));
  EXPECT_THAT(finished.finish(), IsErrorWith("the writer has finished"));
}

// A file with one block: `count` records, `data` bytes.
std::string file_with_block(std::string_view schema, int64_t count, std::string_view data, std::string_view codec = "null") {
  std::string out("Obj\x01", 4);
  internal::write_long(2, out);
  for (std::string_view text : {std::string_view("avro.schema"), schema, std::string_view("avro.codec"), codec}) {
    internal::write_long(static_cast<int64_t>(text.size()), out);
    out += text;
  }
  out.push_back('\0');
  std::string sync(reinterpret_cast<const char*>(kSync.data()), kSync.size());
  out += sync;
  internal::write_long(count, out);
  internal::write_long(static_cast<int64_t>(data.size()), out);
  out += data;
  out += sync;
  return out;
}

TEST(ContainerTest, RefusesMalformedFiles) {
  std::string good = file_with_block(R"("long")", 1, "\x02");
  ASSERT_THAT(ContainerReader::open(good).value().read_all(), IsOk());

  std::string bad_sync = good;
  bad_sync.back() ^= 1;
  std::string extra_bytes = file_with_block(R"("long")", 1, "\x02\x04");
  std::string short_data = file_with_block(R"("long")", 2, "\x02\x80");
  std::string too_many = file_with_block(R"("long")", 3, "\x02\x04");
  std::string negative = file_with_block(R"("long")", -1, "\x02");
  std::string bad_deflate = file_with_block(R"("long")", 1, "\xff\xff", "deflate");
  std::string size_past_end = good.substr(0, good.size() - 18) + "\x7e" + good.substr(good.size() - 17);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"bad sync", bad_sync, "block 0: sync marker does not match the header's"},
      {"bytes left", extra_bytes, "block 0: 1 bytes left after its records"},
      {"short data", short_data, "block 0: record 1: truncated varint"},
      {"too many records", too_many, "block 0: 3 records cannot fit in 2 bytes"},
      {"negative count", negative, "block 0: negative record count -1"},
      {"bad deflate", bad_deflate, "block 0: deflate: corrupt data"},
      {"truncated sync", good.substr(0, good.size() - 1), "block 0: truncated: no sync marker"},
      {"truncated count", good + "\x80", "block 1: record count: truncated varint"},
      {"size past end", size_past_end, "block 0: 63 bytes run past the end of the file (17 bytes left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = ContainerReader::open(c.bytes);
    ASSERT_THAT(reader, IsOk());
    EXPECT_THAT(reader->read_all(), IsErrorWith(c.error));
    // The failure sticks.
    EXPECT_THAT(reader->next(), IsErrorWith(c.error));
  }
}

TEST(ContainerTest, RefusesMalformedHeaders) {
  auto header = [](std::string_view metadata) {
    return std::string("Obj\x01", 4) + std::string(metadata) + std::string(16, 'S');
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "not an Avro container file (bad magic)"},
      {"bad magic", "Obj\x02", "not an Avro container file (bad magic)"},
      {"no schema", header("\0"s), "header has no \"avro.schema\""},
      {"bad schema", header("\x02\x16" "avro.schema" "\x02{\0"s), "header schema: schema is not valid JSON"},
      {"unknown codec", header("\x04\x16" "avro.schema" "\x0a\"int\"" "\x14" "avro.codec" "\x0c" "snappy\0"s),
       "unsupported codec \"snappy\""},
      {"repeated key", header("\x04\x02" "a" "\x00" "\x02" "a" "\x00\0"s),
       "header metadata: key \"a\" appears twice"},
      {"count past end", header("\xfe\xff\xff\x0f"), "header metadata: 16777215 entries run past the end of the file"},
      {"length past end", header("\x02\x7e"), "header metadata: length 63 runs past the end (16 bytes left)"},
      {"no sync", "Obj\x01\x00short"s, "truncated header: no sync marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ContainerReader::open(c.bytes), IsErrorWith(c.error));
  }
}

TEST(ContainerTest, EveryTruncationFails) {
  for (Codec codec : {Codec::kNull, Codec::kDeflate}) {
    ContainerWriterOptions options;
    options.codec = codec;
    options.block_records = 3;
    std::string bytes = write_entries(7, options);
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(fmt::format("{} codec, first {} of {} bytes", codec_name(codec), length, bytes.size()));
      auto reader = ContainerReader::open(bytes.substr(0, length));
      if (!reader) continue;
      auto records = reader->read_all();
      // A cut at a block boundary leaves a shorter valid file; anything else fails.
      if (records) {
        EXPECT_LT(records->size(), 7u);
      }
    }
  }
}

TEST(ContainerTest, BoundsDecompressedBlocks) {
  // A block of one string of 1 MiB of zeros deflates to about a kilobyte.
  ContainerWriterOptions options;
  options.codec = Codec::kDeflate;
  ContainerWriter writer(*Schema::parse(R"("bytes")"), options);
  ASSERT_THAT(writer.append(Value::bytes(std::string(1 << 20, '\0'))), IsOk());
  std::string bytes = writer.finish().value();
  ASSERT_LT(bytes.size(), 4096u);

  ContainerReaderOptions small;
  small.max_block_bytes = 1 << 16;
  auto reader = ContainerReader::open(bytes, small);
  ASSERT_THAT(reader, IsOk());
  EXPECT_THAT(reader->next(), IsErrorWith("block 0: deflate: data inflates past 65536 bytes"));

  auto roomy = ContainerReader::open(bytes);
  ASSERT_THAT(roomy, IsOk());
  auto record = roomy->next();
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->value().as_bytes()->size(), 1u << 20);
}

TEST(ContainerTest, BoundsRecordsThatTakeNoBytes) {
  // Empty records take no bytes, so a block's count alone could ask for billions.
  std::string bytes = file_with_block(R"({"type": "record", "name": "e", "fields": []})", 1'000'000'000, "");
  auto reader = ContainerReader::open(bytes);
  ASSERT_THAT(reader, IsOk());
  EXPECT_THAT(reader->read_all(), FailsWithMessage("block 0: record 65536"));
}

TEST(ContainerTest, RecordsReadByNameToleratesMissingAndExtraFields) {
  // An older file: no "snapshot_id", and a field this code does not know.
  ContainerWriter writer(*Schema::parse(R"({"type": "record", "name": "manifest_entry", "fields": [
      {"name": "status", "type": "int"}, {"name": "legacy", "type": "string"}]})"));
  ASSERT_THAT(writer.append(Value::record({{"status", Value::int32(1)}, {"legacy", Value::string("x")}})), IsOk());
  auto reader = ContainerReader::open(writer.finish().value());
  ASSERT_THAT(reader, IsOk());
  auto records = reader->read_all();
  ASSERT_THAT(records, IsOk());
  const Value& record = records->at(0);
  EXPECT_EQ(record.find_field("snapshot_id"), nullptr);
  EXPECT_THAT(record.field("snapshot_id"), IsErrorWith("no field \"snapshot_id\""));
  EXPECT_EQ(record.field("status").value()->as_int(), 1);
}

}  // namespace
}  // namespace avro
