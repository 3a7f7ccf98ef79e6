#include "parquet/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "base/testing.h"

namespace parquet {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

TEST(Codec, EveryWritableCodecRoundTrips) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "value-" + std::to_string(i % 97) + ";";
  for (Codec codec : {Codec::kUncompressed, Codec::kZstd, Codec::kSnappy, Codec::kGzip}) {
    auto compressor = Compressor::make(codec, 1);
    ASSERT_THAT(compressor, IsOk());
    std::string compressed, back;
    ASSERT_THAT((*compressor)->compress(input, compressed), IsOk());
    if (codec != Codec::kUncompressed) {
      EXPECT_LT(compressed.size(), input.size() / 3) << codec_name(codec);
    }
    ASSERT_THAT(decompress(codec, compressed, static_cast<int64_t>(input.size()), back, 0), IsOk()) << codec_name(codec);
    EXPECT_EQ(back, input);
  }
}

// Compressors share zstd contexts from one writer to the next: a context used
// on other pages writes the same frame as zstd's one-shot call.
TEST(Codec, ReusedZstdContextsWriteTheSameFrames) {
  std::string page, other;
  for (int i = 0; i < 20000; ++i) page += "span-" + std::to_string(i * 7919 % 1009) + ",";
  for (int i = 0; i < 300000; ++i) other += static_cast<char>('a' + (i * 31 + i / 7) % 26);
  std::string expected(ZSTD_compressBound(page.size()), '\0');
  expected.resize(ZSTD_compress(expected.data(), expected.size(), page.data(), page.size(), 1));
  for (int round = 0; round < 3; ++round) {
    auto compressor = Compressor::make(Codec::kZstd, 1);
    ASSERT_THAT(compressor, IsOk());
    std::string out;
    ASSERT_THAT((*compressor)->compress(other, out), IsOk());
    ASSERT_THAT((*compressor)->compress(page, out), IsOk());
    EXPECT_TRUE(out == expected) << "round " << round;
  }
}

TEST(Codec, WrongSizesAndCorruptDataFail) {
  const std::string input(1000, 'x');
  struct Case {
    Codec codec;
    int64_t claimed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Codec::kUncompressed, 999, "UNCOMPRESSED page at file offset 64: decompresses to 1000 bytes, header says 999"},
      {Codec::kZstd, 999, "ZSTD page at file offset 64: decompresses to 1000 bytes, header says 999"},
      {Codec::kZstd, 1001, "ZSTD page at file offset 64: decompresses to 1000 bytes, header says 1001"},
      {Codec::kSnappy, 999, "SNAPPY page at file offset 64: decompresses to 1000 bytes, header says 999"},
      {Codec::kGzip, 999, "GZIP page at file offset 64: decompresses to more than 999 bytes"},
      {Codec::kGzip, 1001, "GZIP page at file offset 64: decompresses to 1000 bytes, header says 1001"},
  };
  for (const auto& c : cases) {
    std::string compressed, out;
    ASSERT_THAT((*Compressor::make(c.codec, 1))->compress(input, compressed), IsOk());
    EXPECT_THAT(decompress(c.codec, compressed, c.claimed, out, 64), IsErrorWith(c.error));
  }
  std::string out;
  EXPECT_THAT(decompress(Codec::kGzip, "not gzip at all", 10, out, 7), IsErrorWith("GZIP page at file offset 7: corrupt gzip data"));
  EXPECT_THAT(decompress(Codec::kSnappy, std::string("\x0a\xff\xff", 3), 10, out, 7), IsErrorWith("SNAPPY page at file offset 7: corrupt snappy data"));
  EXPECT_THAT(decompress(Codec::kLz4, "x", 1, out, 7), IsErrorWith("LZ4 page at file offset 7: codec not supported"));
}

}  // namespace
}  // namespace parquet
