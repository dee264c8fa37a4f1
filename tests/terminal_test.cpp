#include "terminal.h"

#include <gtest/gtest.h>

namespace dorbin {
namespace {

TEST(Visible, ShowsWhatCouldDriveTheTerminal) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain text, tabs\tand\nline feeds", "plain text, tabs\tand\nline feeds"},
      {"\x1b[2J\x1b]0;title\x07" "All good", "^[[2J^[]0;title^GAll good"},
      {"deleted\r   ", "deleted^M   "},
      {std::string_view("nul\0del\x7f", 8), "nul^@del^?"},
      {"\x1b]52;c;cGF3bmVk\x1b\\", "^[]52;c;cGF3bmVk^[\\"},
      {"csi \xC2\x9B" "31m, nel \xC2\x85", "csi <U+009B>31m, nel <U+0085>"},
      {"abc\xE2\x80\xAE" "txt.exe \xE2\x81\xA6x\xE2\x81\xA9", "abc<U+202E>txt.exe <U+2066>x<U+2069>"},
      {"raw \x9b byte, cut \xE2\x80", "raw \\x9b byte, cut \\xe2\\x80"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x99\x82 \xEF\xBF\xBD", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x99\x82 \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dorbin
