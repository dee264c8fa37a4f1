#include "text.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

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

// Python's own strict UTF-8 decoder judges every class of input of one to
// four bytes: each lead byte, followed by bytes from each range that the
// table of well-formed sequences tells apart, and cut short at every length.
// The first character is what decodes alone from the shortest prefix that
// decodes at all; a byte that starts none is one U+FFFD.
TEST(DecodeRune, AgreesWithPythonsDecoderOnEverySequenceClass) {
  constexpr unsigned char kFollow[] = {0x00, 0x22, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (unsigned lead = 0; lead < 256; ++lead) {
    const std::string one(1, static_cast<char>(lead));
    inputs.push_back(one);
    if (lead < 0x80) continue;
    for (unsigned char b1 : kFollow) {
      const std::string two = one + static_cast<char>(b1);
      inputs.push_back(two);
      for (unsigned char b2 : kFollow) {
        const std::string three = two + static_cast<char>(b2);
        inputs.push_back(three);
        for (unsigned char b3 : kFollow) inputs.push_back(three + static_cast<char>(b3));
      }
    }
  }
  // In hex, also in messages: quoting would decode with the code under test.
  const auto hexOf = [](const std::string& in) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : in) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    return out;
  };
  testing::TempDir dir;
  std::string hex;
  for (const std::string& in : inputs) hex += hexOf(in) + "\n";
  testing::writeFile(dir / "inputs", hex);
  testing::writeFile(dir / "oracle.py",
                     "import sys\n"
                     "for line in open(sys.argv[1]):\n"
                     "    b = bytes.fromhex(line.strip())\n"
                     "    got = (0xFFFD, 1)\n"
                     "    for w in range(1, len(b) + 1):\n"
                     "        try:\n"
                     "            t = b[:w].decode('utf-8', 'strict')\n"
                     "        except UnicodeDecodeError:\n"
                     "            continue\n"
                     "        if len(t) == 1:\n"
                     "            got = (ord(t), w)\n"
                     "        break\n"
                     "    print(got[0], got[1])\n");
  const std::string cmd = std::string(DORBIN_PYTHON) + " '" + (dir / "oracle.py") + "' '" + (dir / "inputs") + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  size_t checked = 0, wrong = 0;
  unsigned long code = 0;
  size_t width = 0;
  while (checked < inputs.size() && std::fscanf(p, "%lu %zu", &code, &width) == 2) {
    const Rune r = decodeRune(inputs[checked]);
    if ((r.code != code || r.width != width) && ++wrong <= 20) {
      ADD_FAILURE() << "input " << hexOf(inputs[checked]) << ": decoded U+" << std::hex << static_cast<unsigned long>(r.code) << " in "
                    << std::dec << r.width << ", Python says U+" << std::hex << code << " in " << std::dec << width;
    }
    ++checked;
  }
  EXPECT_EQ(wrong, 0u) << "inputs decoded otherwise than Python decodes them";
  EXPECT_EQ(::pclose(p), 0) << cmd;
  EXPECT_EQ(checked, inputs.size()) << "Python answered for only some inputs";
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
