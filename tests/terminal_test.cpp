#include "terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "text.h"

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
      // Invisible operators, a soft hyphen, fillers and annotation marks.
      {"important\xE2\x81\xA3.c", "important<U+2063>.c"},
      {"soft\xC2\xADhyphen, cgj\xCD\x8F", "soft<U+00AD>hyphen, cgj<U+034F>"},
      {"\xE3\x85\xA4 \xEF\xBE\xA0 \xE1\x85\x9F", "<U+3164> <U+FFA0> <U+115F>"},
      {"\xEF\xBF\xB9ruby\xEF\xBF\xBAnote\xEF\xBF\xBB", "<U+FFF9>ruby<U+FFFA>note<U+FFFB>"},
      {"ivs \xE8\xBE\xBB\xF3\xA0\x84\x80", "ivs \xE8\xBE\xBB<U+E0100>"},
      {"after the ignorables \xF3\xA1\x80\x80", "after the ignorables \xF3\xA1\x80\x80"},
      // Joiners stay: the family emoji and Persian "mi-khaham" need them.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
      {"\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85",
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85"},
      // So do the selectors that ask for emoji or text presentation.
      {"\xE2\x9A\xA0\xEF\xB8\x8F \xE2\x9D\xA4\xEF\xB8\x8E", "\xE2\x9A\xA0\xEF\xB8\x8F \xE2\x9D\xA4\xEF\xB8\x8E"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible(c.in), c.want) << c.in;
}

// Every code point above ASCII shows as itself or as <U+XXXX>, and the second
// exactly for the C1 controls, the two separators, the annotation marks, the
// format characters, U+2800, the noncharacters and Unicode's
// Default_Ignorable_Code_Point set (as its data files list it, unassigned
// code points included) but for the joiners and U+FE00..U+FE0F.
TEST(Visible, ShowsExactlyTheInvisibleCodePoints) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kIgnorable[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  // General_Category Cf as Unicode 15 lists it (the hieroglyph format
  // controls hide what stands between them), U+2800, and the noncharacters.
  static constexpr Range kAlsoShown[] = {
      {0x80, 0x9F},       {0x2028, 0x2029},   {0xFFF9, 0xFFFB},   {0x0600, 0x0605},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x2800, 0x2800},   {0xFDD0, 0xFDEF},   {0xFFFE, 0xFFFF},   {0x1FFFE, 0x1FFFF},
      {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF}, {0x4FFFE, 0x4FFFF}, {0x5FFFE, 0x5FFFF}, {0x6FFFE, 0x6FFFF},
      {0x7FFFE, 0x7FFFF}, {0x8FFFE, 0x8FFFF}, {0x9FFFE, 0x9FFFF}, {0xAFFFE, 0xAFFFF}, {0xBFFFE, 0xBFFFF},
      {0xCFFFE, 0xCFFFF}, {0xDFFFE, 0xDFFFF}, {0xEFFFE, 0xEFFFF}, {0xFFFFE, 0xFFFFF}, {0x10FFFE, 0x10FFFF},
  };
  static constexpr Range kKept[] = {{0x200C, 0x200D}, {0xFE00, 0xFE0F}};
  auto in = [](const auto& ranges, char32_t r) {
    for (const Range& g : ranges)
      if (r >= g.first && r <= g.last) return true;
    return false;
  };
  int wrong = 0;
  for (char32_t r = 0x80; r <= 0x10FFFF && wrong < 10; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string text;
    appendRune(text, r);
    char code[16];
    std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(r));
    const bool want = (in(kIgnorable, r) && !in(kKept, r)) || in(kAlsoShown, r);
    const std::string got = visible(text);
    if (got != (want ? std::string(code) : text)) {
      ADD_FAILURE() << code << " shows as " << got;
      ++wrong;
    }
  }
}

TEST(VisibleLine, ShowsLineFeedsAndTabsToo) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"gpt-4o-mini", "gpt-4o-mini"},
      {"mdl\n\n", "mdl^J^J"},
      {"a\tb\r\n", "a^Ib^M^J"},
      {"x\x1b[2J\xE2\x81\xA3\xC2\x9b\xff", "x^[[2J<U+2063><U+009B>\\xff"},
      {"caf\xC3\xA9 \xE2\x9A\xA0\xEF\xB8\x8F", "caf\xC3\xA9 \xE2\x9A\xA0\xEF\xB8\x8F"},
  };
  for (const Case& c : cases) EXPECT_EQ(visibleLine(c.in), c.want) << c.in;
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
      {"line feeds and tabs stay on the row", "mdl\n\t\n", 7, 80, "waiting for mdl^J^I^J\xE2\x80\xA6 7 s"},
      {"more seconds, fewer columns for the name", "gpt-4o-mini", 120, 22, "waiting for gp\xE2\x80\xA6 120 s"},
      {"no room for the name", "gpt-4o-mini", 7, 18, "waiting for \xE2\x80\xA6 7 s"},
      {"no room at all: only the erase", "gpt-4o-mini", 7, 17, ""},
      {"one column: only the erase", "gpt-4o-mini", 7, 1, ""},
      {"no columns: only the erase", "gpt-4o-mini", 7, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.want.empty() ? std::string(kEraseWaiting)
                                            : std::string(kEraseWaiting) + std::string(c.want) + "\r";
    EXPECT_EQ(waitingLine(c.model, c.seconds, c.columns), want) << c.label;
  }
}

// A terminal that reports no width (0 columns, as some serial consoles do)
// and a stream that is no terminal both count as 80 columns.
TEST(TerminalColumns, TakesTheTerminalsWidthOr80) {
  int master, slave;
  for (unsigned short cols : {0, 1, 57, 300}) {
    winsize ws{24, cols, 0, 0};
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    EXPECT_EQ(terminalColumns(slave), cols == 0 ? 80 : cols) << cols;
    ::close(master);
    ::close(slave);
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(terminalColumns(p[1]), 80);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Redraws, OnlyATerminalThatNamesItselfAndIsNotDumb) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"dumb", false}, {"xterm-256color", true}, {"dumber", true}, {"vt100", true},
  };
  for (const auto& [term, want] : cases) EXPECT_EQ(redraws(term), want) << (term ? term : "unset");
}

// A write to a pipe that a signal interrupts after part of the text went
// returns that part, and one interrupted before any went fails with EINTR;
// the rest must follow either way. The reader takes the text slowly and
// signals the writer twice while it waits for room: once after part of a
// write, once at the start of the next.
TEST(WriteAll, GoesOnAfterShortWrites) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += std::to_string(i) + ' ';
  std::atomic<bool> done{false};
  std::thread writer([&] {
    writeAll(fds[1], text);
    done = true;
    ::close(fds[1]);
  });
  std::string got;
  char buf[16384];
  for (;;) {
    for (int i = 0; i < 2 && !done; ++i) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

// A stream that whoever started the program left non-blocking refuses a
// write while it is full; the text waits for room instead of being lost.
TEST(WriteAll, WaitsForRoomOnANonBlockingStream) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string text(1 << 20, 'x');
  std::thread writer([&] {
    writeAll(fds[1], text);
    ::close(fds[1]);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pipe fills
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, 0), 0);
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
}

}  // namespace
}  // namespace dorbin
