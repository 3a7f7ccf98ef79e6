/*
 * Tests the id helpers: content ids for single and batched bodies, the exact batch byte layout,
 * commit token shape and uniqueness across threads, SipHash sensitivity to keys and input order,
 * and how already_ingested matches ids inside comma-separated snapshot properties, including near
 * misses.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "src/ingest/ingest.h"

namespace velun {
namespace {

TEST(IngestIdTest, SingleBodyIsItsOwnHash) {
  // The known empty-input digest shows sha256_hex is plain SHA-256 in lowercase hex.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string_view one[] = {"abc"};
  EXPECT_EQ(batch_sha256_hex(one), sha256_hex("abc"));
}

TEST(IngestIdTest, ListIdsHashTagLengthsAndOrder) {
  const std::string_view ab[] = {"A", "B"};
  const std::string_view ba[] = {"B", "A"};
  const std::string_view joined[] = {"AB"};
  const std::string_view two_empty[] = {"", ""};
  const std::string_view three_empty[] = {"", "", ""};
  EXPECT_NE(batch_sha256_hex(ab), batch_sha256_hex(ba));
  EXPECT_NE(batch_sha256_hex(ab), batch_sha256_hex(joined));
  // Two and three empty bodies differ only by one extra length prefix, which must still change the
  // hash.
  EXPECT_NE(batch_sha256_hex(two_empty), batch_sha256_hex(three_empty));
  // The layout itself: tag, then each body as u64 big-endian length and bytes.
  const std::string layout = std::string("VELUN_OTLP_BATCH_V1") + std::string("\0\0\0\0\0\0\0\x01", 8) + "A" +
                             std::string("\0\0\0\0\0\0\0\x01", 8) + "B";
  EXPECT_EQ(batch_sha256_hex(ab), base::sha256_hex(layout));
  // An empty list has size 0, not 1, so it hashes only the tag.
  EXPECT_EQ(batch_sha256_hex({}), base::sha256_hex("VELUN_OTLP_BATCH_V1"));
}

TEST(CommitTokenTest, ShapeAndCounter) {
  // Reads the counter first; this relies on nothing else in the process calling commit_token
  // during the test.
  const uint64_t before = ATTEMPT.load();
  const std::string first = commit_token();
  const std::string second = commit_token();
  const std::regex shape("([0-9a-f]{16})-([0-9]+)-([0-9]+)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(first, a, shape)) << first;
  ASSERT_TRUE(std::regex_match(second, b, shape)) << second;
  EXPECT_EQ(a[1], b[1]);  // one writer hash per process
  EXPECT_EQ(a[3], std::to_string(before));
  EXPECT_EQ(b[3], std::to_string(before + 1));
}

// 800 tokens from 8 threads; after sorting, adjacent_find finding no equal neighbours proves all
// distinct.
TEST(CommitTokenTest, ConcurrentTokensAreDistinct) {
  std::vector<std::string> tokens(8 * 100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) tokens[t * 100 + i] = commit_token();
    });
  }
  for (auto& th : threads) th.join();
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end());
}

TEST(SipHashTest, KeysAndInputsChangeTheHash) {
  const uint64_t h = siphash13(1, 2, 3, 4);
  EXPECT_EQ(h, siphash13(1, 2, 3, 4));
  EXPECT_NE(h, siphash13(1, 3, 3, 4));
  EXPECT_NE(h, siphash13(1, 2, 3, 5));
  // Swapping a and b changes the hash, so input order matters.
  EXPECT_NE(h, siphash13(1, 2, 4, 3));
}

// The extra added-records property keeps the summary non-empty even when no ids are set.
iceberg::Snapshot snapshot_with(std::optional<std::string> ids) {
  iceberg::Snapshot s;
  if (ids) s.summary.additional_properties.set(kIngestIdProperty, *ids);
  s.summary.additional_properties.set("added-records", "1");
  return s;
}

TEST(AlreadyIngestedTest, Cases) {
  const std::string id(64, 'a');
  struct Case {
    std::vector<std::optional<std::string>> summaries;
    bool expected;
  } cases[] = {
      {{}, false},
      {{std::nullopt}, false},
      {{id}, true},
      {{"x," + id + ",y"}, true},
      {{id + "b"}, false},
      {{id.substr(1)}, false},
      {{" " + id}, false},
      {{",,"}, false},
      {{std::nullopt, "other", id}, true},  // any listed snapshot counts, ancestor or not
  };
  // Each case builds fresh metadata from its summaries in order.
  for (const auto& c : cases) {
    iceberg::TableMetadata metadata;
    for (const auto& s : c.summaries) metadata.snapshots.push_back(snapshot_with(s));
    EXPECT_EQ(already_ingested(metadata, id), c.expected) << ::testing::PrintToString(c.summaries);
  }
  // The last piece, with no trailing comma, is still found.
  EXPECT_TRUE(ingest_ids_contain("a,b", "b"));
}

}  // namespace
}  // namespace velun
