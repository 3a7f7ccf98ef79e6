#include "parquet/encoding.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/testing.h"
#include "base/text.h"
#include "parquet/sample_data.h"

namespace parquet::encoding {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

TEST(Rle, MatchesTheFormatsExample) {
  // The format description's example: 0..7 bit-packed at width 3.
  const std::vector<int16_t> values = {0, 1, 2, 3, 4, 5, 6, 7};
  std::string out;
  encode_rle(values.data(), 8, 3, out);
  EXPECT_EQ(base::hex_encode(out), "0388c6fa");
  // A long run becomes one RLE run.
  const std::vector<int16_t> ones(100, 1);
  out.clear();
  encode_rle(ones.data(), 100, 1, out);
  EXPECT_EQ(base::hex_encode(out), "c80101");
}

TEST(Rle, RoundTripsRunsAndMixes) {
  sample::Rng rng(9);
  for (int bw : {0, 1, 2, 3, 5, 8, 9, 15}) {
    const int max = bw == 0 ? 0 : (1 << bw) - 1;
    for (int64_t n : {1, 7, 8, 9, 100, 1003}) {
      std::vector<int16_t> values(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        // Stretches of runs and of noise.
        values[static_cast<size_t>(i)] = static_cast<int16_t>(((i / 37) % 2 == 0) ? (i / 37) % (max + 1) : rng.below(static_cast<uint64_t>(max) + 1));
      }
      std::string out;
      encode_rle(values.data(), n, bw, out);
      std::vector<int16_t> back(static_cast<size_t>(n));
      size_t consumed = 0;
      ASSERT_THAT(decode_rle(out, bw, n, back.data(), 0, &consumed), IsOk()) << bw << " " << n;
      EXPECT_EQ(back, values) << bw << " " << n;
      EXPECT_EQ(consumed, out.size());
    }
  }
}

TEST(Rle, WideIndicesRoundTrip) {
  sample::Rng rng(4);
  for (int bw : {16, 17, 24, 31, 32}) {
    const uint64_t limit = uint64_t{1} << bw;
    std::vector<uint32_t> values(777);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<uint32_t>(i % 50 < 20 ? limit - 1 : rng.below(limit));
    }
    std::string out;
    encode_rle(values.data(), static_cast<int64_t>(values.size()), bw, out);
    std::vector<uint32_t> back(values.size());
    size_t consumed = 0;
    ASSERT_THAT(decode_rle(out, bw, static_cast<int64_t>(back.size()), back.data(), 0, &consumed), IsOk()) << bw;
    EXPECT_EQ(back, values) << bw;
    EXPECT_EQ(consumed, out.size());
  }
}

TEST(Rle, ShortStreamsFail) {
  const std::vector<int16_t> values(20, 1);
  std::string out;
  encode_rle(values.data(), 20, 1, out);
  std::vector<int16_t> back(21);
  EXPECT_THAT(decode_rle(out, 1, 21, back.data(), 50), IsErrorWith("truncated varint at file offset 52"));
  EXPECT_THAT(decode_rle(std::string("\x03\x88", 2), 3, 8, back.data(), 0), IsErrorWith("bit-packed run overruns the data at file offset 1"));
  EXPECT_THAT(decode_rle(std::string("\x00", 1), 1, 1, back.data(), 0), IsErrorWith("empty RLE run at file offset 1"));
}

std::string plain_of(const std::vector<int64_t>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 8);
}

TEST(DeltaBinaryPacked, EncodesAndDecodesAHandEncodedBlock) {
  // Block size 128, 4 miniblocks, 5 values, first 7; deltas -2, 3, 0, 10 (min -2).
  std::string data = std::string("\x80\x01\x04\x05\x0e", 5);
  data += '\x03';                        // min delta -2 (zigzag 3)
  data += std::string("\x04\x00\x00\x00", 4);  // miniblock widths
  // Deltas minus min: 0, 5, 2, 12 at 4 bits, then padding to 32 values.
  std::string packed(16, '\0');
  packed[0] = static_cast<char>(0x50);
  packed[1] = static_cast<char>(0xc2);
  data += packed;
  std::string encoded;
  encode_delta_binary_packed(plain_of({7, 5, 8, 8, 18}), encoded);
  EXPECT_EQ(base::hex_encode(encoded), base::hex_encode(data));
  std::vector<int64_t> out(5);
  size_t consumed = 0;
  ASSERT_THAT(decode_delta_binary_packed(data, 5, out.data(), 0, &consumed), IsOk());
  EXPECT_EQ(out, (std::vector<int64_t>{7, 5, 8, 8, 18}));
  EXPECT_EQ(consumed, data.size());
  EXPECT_THAT(decode_delta_binary_packed(data.substr(0, 12), 5, out.data(), 0, &consumed),
              IsErrorWith("truncated delta miniblock at file offset 10"));
}

TEST(DeltaBinaryPacked, RoundTripsBlockEdgesAndWrappingDeltas) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  sample::Rng rng(7);
  auto series = [&](int64_t n, auto&& value) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(value(i));
    return v;
  };
  const std::vector<std::pair<const char*, std::vector<int64_t>>> cases = {
      {"empty", {}},
      {"one value", {-42}},
      {"a full block after the first value", series(129, [](int64_t i) { return i * 3; })},
      {"one past a block", series(130, [](int64_t i) { return 1000 - i * i; })},
      {"a partial last miniblock", series(1000, [&](int64_t) { return static_cast<int64_t>(rng.below(5000000000ull)); })},
      {"constant", series(300, [](int64_t) { return int64_t{5}; })},
      // Deltas that overflow int64 need all 64 bits.
      {"extremes", series(200, [&](int64_t i) { return i % 3 == 0 ? kMin : i % 3 == 1 ? kMax : static_cast<int64_t>(rng.next()); })},
      {"rising times", series(5000, [](int64_t i) { return 1736935200000000000ll + i * 1000003; })},
  };
  for (const auto& [name, values] : cases) {
    std::string encoded;
    encode_delta_binary_packed(plain_of(values), encoded);
    encoded += "tail";
    std::vector<int64_t> back(values.size());
    size_t consumed = 0;
    ASSERT_THAT(decode_delta_binary_packed(encoded, static_cast<int64_t>(values.size()), back.data(), 0, &consumed), IsOk()) << name;
    EXPECT_EQ(back, values) << name;
    EXPECT_EQ(consumed, encoded.size() - 4) << name;
  }
}

}  // namespace
}  // namespace parquet::encoding
