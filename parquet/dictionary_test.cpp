#include "parquet/dictionary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace parquet {
namespace {

TEST(Dictionary, BytesKeepTheirFirstSeenOrderAsPlainValues) {
  Dictionary d(0);
  uint32_t hint = 0;
  std::vector<uint32_t> indices;
  std::vector<bool> added;
  // Runs, repeats after other values, the empty text, lengths around the word sizes.
  for (std::string_view v : {"b", "b", "", "a", "b", "", "exactly8", "exactly8", "sixteen-bytes-xx", "nine-byte",
                             "sixteen-bytes-xy", "a longer text past thirty-two bytes", "a longer text past thirty-two bytez"}) {
    auto e = d.insert(v, hint);
    indices.push_back(e.index);
    added.push_back(e.added);
  }
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 0, 1, 2, 0, 1, 3, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(added, (std::vector<bool>{true, false, true, true, false, false, true, false, true, true, true, true, true}));
  EXPECT_EQ(d.size(), 9u);
  EXPECT_EQ(d.plain_value(2), std::string("\1\0\0\0a", 5));
  // Each value once, with its length: "b", "", "a", ...
  EXPECT_EQ(d.plain().substr(0, 14), std::string("\1\0\0\0b" "\0\0\0\0" "\1\0\0\0a", 14));
}

TEST(Dictionary, FixedValuesAreKeyedByTheirBits) {
  Dictionary d(8);
  const double nan = std::nan("");
  uint32_t hint = 0;
  std::vector<uint32_t> indices;
  for (double v : {0.0, -0.0, nan, 0.0, nan, -0.0, 1.5}) indices.push_back(d.insert(std::bit_cast<uint64_t>(v), hint).index);
  EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 1, 3}));
  ASSERT_EQ(d.plain().size(), 32u);
  EXPECT_EQ(std::bit_cast<uint64_t>(-0.0), [&] {
    uint64_t v;
    std::memcpy(&v, d.plain_value(1).data(), 8);
    return v;
  }());
}

TEST(Dictionary, GrowsAndClears) {
  Dictionary d(0);
  uint32_t hint = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(d.insert("value-" + std::to_string(i), hint).index, static_cast<uint32_t>(i));
    for (int i = 19999; i >= 0; --i) {
      // A hint to another entry is only a first guess.
      hint = static_cast<uint32_t>(i * 7 % 20000);
      auto e = d.insert("value-" + std::to_string(i), hint);
      ASSERT_FALSE(e.added);
      ASSERT_EQ(e.index, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(d.size(), 20000u);
    d.clear();
    EXPECT_EQ(d.size(), 0u);
    EXPECT_TRUE(d.plain().empty());
  }
}

}  // namespace
}  // namespace parquet
