#include "text.h"

#include <gtest/gtest.h>

namespace dorbin {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  hello \t\r\n", "hello"},
      {"\v\fx\v\f", "x"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"a  b", "a  b"},
      {" \t ", ""},
      {"", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},        // nor is the byte-order mark
      {"x\xA0", "x\xA0"},                         // a stray continuation byte is not U+00A0
      {"x\xE2\xC2\xA0", "x\xE2"},                 // invalid byte, then U+00A0
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Fold, MatchesASCIILettersInAnyCaseAndNothingElse) {
  EXPECT_TRUE(equalsFold(".GiT", ".git"));
  EXPECT_TRUE(equalsFold(".config.JSON", ".config.json"));
  EXPECT_FALSE(equalsFold(".gits", ".git"));
  EXPECT_FALSE(equalsFold(".gi", ".git"));
  EXPECT_FALSE(equalsFold("\x0egit", ".git"));  // 0x0e | 0x20 is '.'
  EXPECT_FALSE(equalsFold(".g\xC9t", ".g\xE9t"));  // no folding beyond ASCII
  EXPECT_TRUE(startsWithFold("HTTPS://x", "https:"));
  EXPECT_FALSE(startsWithFold("http", "https:"));
}

TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"read_file ", R"("read_file ")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "a\xC3", R"("\xffa\xc3")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xC2\xA0", R"("\u00a0")"},           // no-break space is not printable
      {"\xE2\x80\x8B", R"("\u200b")"},       // format character
      {"\xC2\x85", R"("\u0085")"},           // C1 control
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},                // a combining mark is printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // a real U+FFFD is no bad byte
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},         // overlong three-byte form of '/'
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dorbin
