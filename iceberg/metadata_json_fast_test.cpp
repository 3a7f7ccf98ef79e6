#include "iceberg/metadata_json_internal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/testing.h"
#include "iceberg/metadata_json.h"

namespace iceberg {
namespace {

using metadata_json_internal::read_table_answer_fast;
using metadata_json_internal::read_table_metadata_fast;
using nlohmann::json;

std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(VELUN_SOURCE_DIR) + "/iceberg/testdata/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The JSON reader's way: the reference the fast reader must agree with.
base::Result<TableMetadata> slow_read(std::string_view text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return base::fail("not JSON");
  return table_metadata_from_json(parsed);
}

// The fast reader gives the JSON reader's value or nothing; never a value
// the JSON reader refuses or reads otherwise.
void expect_agrees(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 400)));
  const std::optional<TableMetadata> fast = read_table_metadata_fast(text);
  const base::Result<TableMetadata> slow = slow_read(text);
  if (fast) {
    ASSERT_TRUE(slow.has_value()) << slow.error().full();
    EXPECT_EQ(*fast, *slow);
  }
  const base::Result<TableMetadata> parsed = parse_table_metadata(text);
  ASSERT_EQ(parsed.has_value(), slow.has_value());
  if (parsed) {
    EXPECT_EQ(*parsed, *slow);
  } else if (slow.error().message() != "not JSON") {
    EXPECT_EQ(parsed.error().full(), slow.error().full());
  }
}

// The v3 sample without its statistics, which only the JSON reader keeps.
json v3_sample() {
  json sample = json::parse(read_testdata("table_metadata_v3.json"));
  sample["statistics"] = json::array();
  return sample;
}

// `count` more snapshots on the sample, each the parent of the next.
json with_snapshots(json metadata, int count) {
  int64_t parent = metadata["current-snapshot-id"].get<int64_t>();
  for (int i = 0; i < count; ++i) {
    const int64_t id = 1000 + i;
    metadata["snapshots"].push_back(
        {{"snapshot-id", id},
         {"parent-snapshot-id", parent},
         {"sequence-number", 3 + i},
         {"timestamp-ms", 1705312900000 + i},
         {"summary",
          {{"operation", "append"}, {"added-records", std::to_string(i)}, {"velun.ingest-id", fmt::format("{:064x}", i)}}},
         {"manifest-list", fmt::format("s3://warehouse/agent-1/otel_spans/metadata/snap-{}.avro", id)},
         {"schema-id", 1},
         {"first-row-id", 15 + i},
         {"added-rows", 1}});
    metadata["snapshot-log"].push_back({{"timestamp-ms", 1705312900000 + i}, {"snapshot-id", id}});
    metadata["metadata-log"].push_back({{"timestamp-ms", 1705312900000 + i}, {"metadata-file", fmt::format("m{}", i)}});
    parent = id;
  }
  metadata["current-snapshot-id"] = parent;
  metadata["refs"]["main"]["snapshot-id"] = parent;
  metadata["last-sequence-number"] = 3 + count;
  metadata["next-row-id"] = 15 + count;
  return metadata;
}

TEST(MetadataJsonFast, ReadsEverySampleAsTheJsonReaderDoes) {
  for (const char* name : {"table_metadata_v1.json", "table_metadata_v1_legacy.json", "table_metadata_v2.json",
                           "table_metadata_v3.json"}) {
    SCOPED_TRACE(name);
    json sample = json::parse(read_testdata(name));
    expect_agrees(sample.dump());
    sample["statistics"] = json::array();
    const std::string text = sample.dump(1);
    ASSERT_TRUE(read_table_metadata_fast(text).has_value());
    expect_agrees(text);
  }
}

TEST(MetadataJsonFast, ReadsManySnapshotsAsTheJsonReaderDoes) {
  const std::string text = with_snapshots(v3_sample(), 300).dump();
  const std::optional<TableMetadata> fast = read_table_metadata_fast(text);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->snapshots.size(), 302u);
  EXPECT_EQ(fast->snapshots.back().summary.additional_properties.at("velun.ingest-id"), fmt::format("{:064x}", 299));
  expect_agrees(text);
}

// One thread's reader keeps its buffers between texts: each text, larger or
// smaller than the one before, is read whole and only from itself.
TEST(MetadataJsonFast, ReadsTextsOfChangingSizesOneAfterAnother) {
  const std::string small = with_snapshots(v3_sample(), 2).dump();
  const std::string large = with_snapshots(v3_sample(), 900).dump();
  const std::string larger = with_snapshots(v3_sample(), 1400).dump();
  for (const std::string* text : {&small, &large, &small, &larger, &large}) {
    const std::optional<TableMetadata> fast = read_table_metadata_fast(*text);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast, slow_read(*text).value());
  }
  EXPECT_FALSE(read_table_metadata_fast(std::string_view(larger).substr(0, larger.size() - 1)).has_value());
  EXPECT_EQ(read_table_metadata_fast(small), slow_read(small).value());
}

// Members edited in the text of a valid document, each a case where a
// reader might go its own way.
TEST(MetadataJsonFast, AgreesWithTheJsonReaderOnEdgeCases) {
  const std::string base = with_snapshots(v3_sample(), 2).dump();
  const std::string snapshot = R"("snapshot-id":1000,)";
  ASSERT_NE(base.find(snapshot), std::string::npos);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::vector<std::string> cases = {
      replaced(snapshot, R"("snapshot-id":"1000",)"),
      replaced(snapshot, R"("snapshot-id":1000.0,)"),
      replaced(snapshot, R"("snapshot-id":9223372036854775808,)"),
      replaced(snapshot, R"("snapshot-id":18446744073709551616,)"),
      replaced(snapshot, R"("snapshot-id":-0,)"),
      replaced(snapshot, R"("snapshot-id":null,)"),
      replaced(snapshot, R"("snapshot-id":7,"snapshot-id":1000,)"),
      replaced(snapshot, R"("snapshot-id":1000,"snapshot-id":7,)"),
      replaced(snapshot, R"("snapshot-id":1000,"snapshot-id":null,)"),
      replaced(snapshot, R"("snapshot\u002did":1000,)"),
      replaced(R"("schema-id":1,"sequence-number":3,)", R"("schema-id":2147483648,"sequence-number":3,)"),
      replaced(R"("operation":"append","velun.ingest-id")", R"("operation":"merge","velun.ingest-id")"),
      replaced(R"("operation":"append","velun.ingest-id")", R"("operation":null,"velun.ingest-id")"),
      replaced(R"("added-records":"0")", R"("added-records":0)"),
      replaced(R"("added-records":"0")", R"("added-records":"0","added-records":"1")"),
      replaced(R"("added-records":"0")", R"("added-records":"\u00e9\ud83d\ude00")"),
      replaced(R"("added-records":"0")", R"("added-records":"\ud800")"),
      replaced(R"("parent-snapshot-id":3055729675574597004)", R"("parent-snapshot-id":null)"),
      replaced(R"("manifest-list":"s3://warehouse/agent-1/otel_spans/metadata/snap-1000.avro")",
               R"("manifests":["a.avro","b.avro"])"),
      replaced(R"("manifest-list":"s3://warehouse/agent-1/otel_spans/metadata/snap-1000.avro")", R"("manifest-list":"")"),
      replaced(R"("snapshot-log":[)", R"("snapshot-log":[{"timestamp-ms":1},)"),
      replaced(R"("metadata-log":[)", R"("metadata-log":[{"timestamp-ms":1,"metadata-file":7},)"),
      replaced(R"("snapshots":[)", R"("snapshots":{},"snapshots":[)"),
      replaced(R"("snapshots":[)", R"("snapshots":[],"snapshots":[)"),
      replaced(R"("statistics":[])", R"("statistics":[{"snapshot-id":-0,"x":1.0}])"),
      replaced(R"("statistics":[])", R"("statistics":null)"),
      replaced(R"("partition-statistics":[])", R"("partition-statistics":{})"),
      replaced(R"("format-version":3)", R"("format-version":4)"),
      replaced(R"("next-row-id":)", R"("next-row-id":"x","next-row-id":)"),
      base + " ",
      base + " {}",
      "\xEF\xBB\xBF" + base,
      "",
      "[]",
  };
  for (const std::string& text : cases) expect_agrees(text);
}

// Bytes of a valid document dropped, repeated or replaced at random.
TEST(MetadataJsonFast, AgreesWithTheJsonReaderOnDamagedTexts) {
  const std::string base = with_snapshots(v3_sample(), 3).dump();
  std::mt19937_64 random(20240115);
  constexpr std::string_view kBytes = "0123456789-.,:{}[]\"e ntu\\";
  for (int i = 0; i < 1500; ++i) {
    std::string text = base;
    const size_t at = random() % text.size();
    switch (random() % 3) {
      case 0: text.erase(at, 1 + random() % 3); break;
      case 1: text.insert(at, text.substr(at, 1 + random() % 8)); break;
      default: text[at] = kBytes[random() % kBytes.size()]; break;
    }
    expect_agrees(text);
    if (HasFatalFailure()) return;
  }
}

std::string load_answer(const json& metadata, const json& config = json::object()) {
  return json{{"metadata-location", "s3://b/t/metadata/00002-x.metadata.json"}, {"metadata", metadata}, {"config", config}}
      .dump();
}

TEST(MetadataJsonFast, AnswerNamingKnownMetadataUsesItAsItIs) {
  const auto known = std::make_shared<const TableMetadata>(*read_table_metadata_fast(v3_sample().dump()));
  std::vector<std::string> asked;
  auto lookup = [&](std::string_view location) -> std::shared_ptr<const TableMetadata> {
    asked.emplace_back(location);
    return location == "s3://b/t/metadata/00002-x.metadata.json" ? known : nullptr;
  };
  // The answer's copy is not read: here it would not even be metadata.
  auto answer = read_table_answer_fast(load_answer(json::object()), false, lookup);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->metadata, known);
  EXPECT_EQ(answer->metadata_location, "s3://b/t/metadata/00002-x.metadata.json");
  EXPECT_EQ(asked, std::vector<std::string>{"s3://b/t/metadata/00002-x.metadata.json"});

  // Another location: the answer's metadata is read.
  const json other = with_snapshots(v3_sample(), 1);
  std::string text = load_answer(other);
  text.replace(text.find("00002-x"), 7, "00003-y");
  answer = read_table_answer_fast(text, false, lookup);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->metadata, known);
  EXPECT_EQ(*answer->metadata, slow_read(other.dump()).value());
}

TEST(MetadataJsonFast, AnswersTheJsonReaderMustJudgeAreLeftToIt) {
  const json metadata = v3_sample();
  auto none = [](std::string_view) -> std::shared_ptr<const TableMetadata> { return nullptr; };
  EXPECT_TRUE(read_table_answer_fast(load_answer(metadata), false, none).has_value());
  EXPECT_TRUE(read_table_answer_fast(load_answer(metadata), true, none).has_value());
  const std::vector<std::pair<std::string, bool>> refused = {
      {load_answer(metadata, {{"k", 1}}), false},
      {load_answer(metadata, json::array()), false},
      {json{{"metadata", metadata}}.dump(), true},
      {json{{"metadata-location", 7}, {"metadata", metadata}}.dump(), false},
      {json{{"metadata-location", "l"}}.dump(), false},
      {json{{"metadata-location", "l"}, {"metadata", nullptr}}.dump(), false},
      {json{{"metadata-location", "l"}, {"metadata", json::object()}}.dump(), false},
      {"[]", false},
      {load_answer(metadata) + "x", false},
  };
  for (const auto& [text, commit] : refused) {
    EXPECT_FALSE(read_table_answer_fast(text, commit, none).has_value()) << text;
  }
  // Without a location a load answer still has metadata.
  auto unnamed = read_table_answer_fast(json{{"metadata", metadata}}.dump(), false, none);
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_FALSE(unnamed->metadata_location.has_value());
}

}  // namespace
}  // namespace iceberg
