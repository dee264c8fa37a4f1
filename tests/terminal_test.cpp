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
      // Marks that turn text around, and characters that take no room.
      {"lrm\xE2\x80\x8E rlm\xE2\x80\x8F alm\xD8\x9C", "lrm<U+200E> rlm<U+200F> alm<U+061C>"},
      {"important\xE2\x80\x8B.c", "important<U+200B>.c"},
      {"wj\xE2\x81\xA0 bom\xEF\xBB\xBF", "wj<U+2060> bom<U+FEFF>"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line<U+2028>para<U+2029>"},
      {"tags\xF3\xA0\x80\x80\xF3\xA0\x81\x81\xF3\xA0\x81\xBF", "tags<U+E0000><U+E0041><U+E007F>"},
      {"after the tags \xF3\xA0\x82\x80", "after the tags \xF3\xA0\x82\x80"},
      // Joiners stay: the family emoji and Persian "mi-khaham" need them.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible(c.in), c.want) << c.in;
}

TEST(WaitingLine, FitsOneRowByDisplayWidth) {
  struct Case {
    const char* label;
    std::string_view model;
    long seconds;
    int columns;
    std::string_view want;  // between the erase and the return to column 0
  };
  // "waiting for " and "… 7 s" take 17 columns; one column stays free.
  const Case cases[] = {
      {"fits", "gpt-4o-mini", 7, 80, "waiting for gpt-4o-mini\xE2\x80\xA6 7 s"},
      {"cut to the width", "gpt-4o-mini", 7, 20, "waiting for gp\xE2\x80\xA6 7 s"},
      {"exactly full", "gpt-4o-mini", 7, 29, "waiting for gpt-4o-mini\xE2\x80\xA6 7 s"},
      {"one column short", "gpt-4o-mini", 7, 28, "waiting for gpt-4o-min\xE2\x80\xA6 7 s"},
      {"wide characters count two",
       "\xE5\xA4\xA7\xE5\x9E\x8B\xE8\xAF\xAD\xE8\xA8\x80\xE6\xA8\xA1\xE5\x9E\x8B", 7, 26,
       "waiting for \xE5\xA4\xA7\xE5\x9E\x8B\xE8\xAF\xAD\xE8\xA8\x80\xE2\x80\xA6 7 s"},
      {"a wide character that would overhang is left out",
       "\xE5\xA4\xA7\xE5\x9E\x8B\xE8\xAF\xAD\xE8\xA8\x80\xE6\xA8\xA1\xE5\x9E\x8B", 7, 27,
       "waiting for \xE5\xA4\xA7\xE5\x9E\x8B\xE8\xAF\xAD\xE8\xA8\x80\xE2\x80\xA6 7 s"},
      {"combining marks count none and stay with their letter", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 7, 20,
       "waiting for e\xCC\x81" "e\xCC\x81\xE2\x80\xA6 7 s"},
      {"escapes count as shown", "a\x1b[31m", 7, 21, "waiting for a^[\xE2\x80\xA6 7 s"},
      {"more seconds, fewer columns for the name", "gpt-4o-mini", 120, 22, "waiting for gp\xE2\x80\xA6 120 s"},
      {"no room for the name", "gpt-4o-mini", 7, 18, "waiting for \xE2\x80\xA6 7 s"},
      {"no room at all: only the erase", "gpt-4o-mini", 7, 17, ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.want.empty() ? std::string(kEraseWaiting)
                                            : std::string(kEraseWaiting) + std::string(c.want) + "\r";
    EXPECT_EQ(waitingLine(c.model, c.seconds, c.columns), want) << c.label;
  }
}

}  // namespace
}  // namespace dorbin
