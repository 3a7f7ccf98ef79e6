#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuotedTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"l\nr\rt\t", R"("l\nr\rt\t")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u{85}")"},
      {"zw\xe2\x80\x8bsp", R"("zw\u{200b}sp")"},
      {"bad\xff", R"("bad\x{ff}")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Spaces other than U+0020 and the line and paragraph separators would
      // pass for a blank or a line break.
      {"a\u00a0b\u1680c\u2000\u200a\u2028\u2029\u202f\u205f\u3000d",
       R"("a\u{a0}b\u{1680}c\u{2000}\u{200a}\u{2028}\u{2029}\u{202f}\u{205f}\u{3000}d")"},
      {"\u2005 \u2009", R"("\u{2005} \u{2009}")"},
      {"\u00a1\u167f\u2030\u205e\u3001", "\"\u00a1\u167f\u2030\u205e\u3001\""},  // their printable neighbours
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));            // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(HexTest, RoundTripAndRejects) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_EQ(hex_decode(""), std::string());
}

TEST(Base64Test, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
  EXPECT_EQ(base64_decode("_-4"), "\xff\xee");
  EXPECT_EQ(base64_decode("a"), std::nullopt);
  EXPECT_EQ(base64_decode("ab!d"), std::nullopt);
}

TEST(AsciiTest, CaseAndTrim) {
  EXPECT_TRUE(ascii_iequals("ZsTd", "zstd"));
  EXPECT_FALSE(ascii_iequals("zstd ", "zstd"));
  EXPECT_EQ(ascii_lower("Velun-\xc3\x89"), "velun-\xc3\x89");
  EXPECT_EQ(trim_ascii_whitespace(" \tgzip \r\n"), "gzip");
}

}  // namespace
}  // namespace base
