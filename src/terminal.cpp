#include "terminal.h"

#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <editline/readline.h>
#include <utf8proc.h>

#include "text.h"

namespace dorbin {

namespace {

bool plain(unsigned char c, bool breaks) { return (c >= 0x20 && c < 0x7f) || (breaks && (c == '\n' || c == '\t')); }

// Unicode's default-ignorable code points: utf8proc marks the assigned ones,
// and these ranges are reserved for more of them.
bool ignorable(char32_t r) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(r))->ignorable || r == 0x2065 ||
         (r >= 0xFFF0 && r <= 0xFFF8) || (r >= 0xE0000 && r <= 0xE0FFF);
}

// Code points Unicode keeps out of interchange: U+FDD0-U+FDEF and the last
// two of every plane.
bool noncharacter(char32_t r) { return (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE; }

bool hidden(char32_t r) {
  // Joiners and the emoji variation selectors change how the characters
  // beside them look, and show nothing that text could hide behind.
  if (r == 0x200C || r == 0x200D || (r >= 0xFE00 && r <= 0xFE0F)) return false;
  // Format characters of width 0 (the hieroglyph controls among them) hide
  // what stands between them; U+2800 shows as a blank.
  return (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029 || (r >= 0xFFF9 && r <= 0xFFFB) || ignorable(r) ||
         utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF || noncharacter(r) ||
         r == 0x2800;
}

std::string shown(std::string_view s, bool breaks) {
  size_t i = 0;
  while (i < s.size() && plain(static_cast<unsigned char>(s[i]), breaks)) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  char buf[16];
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c, breaks)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out.push_back('^');
      out.push_back(static_cast<char>(c ^ 0x40));
      ++i;
    } else {
      const Rune r = decodeRune(s.substr(i));
      if (r.code == kRuneError && r.width == 1) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else if (hidden(r.code)) {
        std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(r.code));
        out += buf;
      } else {
        out.append(s.substr(i, r.width));
      }
      i += r.width;
    }
  }
  return out;
}

// Columns as terminals count them: wide characters two, combining marks none.
size_t columnsOf(char32_t r) { return static_cast<size_t>(utf8proc_charwidth(static_cast<utf8proc_int32_t>(r))); }

size_t columnsOf(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    n += columnsOf(r.code);
    i += r.width;
  }
  return n;
}

// What the signal handlers need, in the one place they can reach. Outside
// them a record is written only while its flag tells them to leave it alone;
// inside them only async-signal-safe calls touch it.
struct Guard {
  int fd = -1;            // the terminal whose modes are given back
  termios start{};        // its modes when guardTerminal was called
  bool have_start = false;
  termios held{};         // a KeyHold's modes, while `holding`
  volatile sig_atomic_t holding = 0;
  volatile sig_atomic_t waiting_fd = -1;  // where a waiting line stands
  volatile sig_atomic_t resized = 0;      // for the editor, between keys
  volatile sig_atomic_t continued = 0;
};
Guard guard;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A job in the background leaves the terminal's modes to whoever has it.
bool inForeground() { return guard.fd >= 0 && ::tcgetpgrp(guard.fd) == ::getpgrp(); }

void setModes(const termios& t) {
  if (inForeground()) ::tcsetattr(guard.fd, TCSANOW, &t);
}

void giveBack() {
  if (const int fd = guard.waiting_fd; fd >= 0) {
    (void)!::write(fd, kEraseWaiting.data(), kEraseWaiting.size());
    guard.waiting_fd = -1;
  }
  if (guard.have_start) setModes(guard.start);
}

void raiseByDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  ::raise(sig);  // pending until unblocked, then the default action
  ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
}

void onEndingSignal(int sig) {
  giveBack();
  raiseByDefault(sig);
}

void onStop(int sig) {
  const int saved_errno = errno;
  termios now{};
  const bool had = guard.fd >= 0 && ::tcgetattr(guard.fd, &now) == 0;
  struct sigaction ours {};
  ::sigaction(sig, nullptr, &ours);
  giveBack();
  raiseByDefault(sig);  // stopped here until continued
  ::sigaction(sig, &ours, nullptr);
  if (had) setModes(now);
  errno = saved_errno;
}

void onContinue(int) {
  const int saved_errno = errno;
  if (guard.holding) setModes(guard.held);
  guard.continued = 1;
  errno = saved_errno;
}

void onResize(int) { guard.resized = 1; }

void install(int sig, void (*handler)(int), int flags) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  // One handler at a time: each reads and writes the terminal's modes.
  sigemptyset(&act.sa_mask);
  for (int s : kEndingSignals) sigaddset(&act.sa_mask, s);
  sigaddset(&act.sa_mask, SIGTSTP);
  sigaddset(&act.sa_mask, SIGCONT);
  ::sigaction(sig, &act, nullptr);
}

// libedit's incremental search ends on a key it does not know and hands that
// key back to the editor, but an ESC it swallows, so the rest of an escape
// sequence (an arrow key's "[C", Alt+F's "f") would land in the line as text.
// This character, bound to a command that does nothing, goes before every
// escape sequence typed: the search ends on it and the whole sequence that
// follows reaches the editor's key bindings. A C1 control, so nobody types it.
constexpr int kEndSearch = 0x9F;
// The bytes of one key's escape sequence come from a terminal together, over a
// network within milliseconds; an ESC alone, pressed on its own, is left as
// it is (the search ends on it and keeps the line).
constexpr int kSequenceWaitMs = 50;

bool moreWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// The editor's input: one character (a code point) per call from the
// terminal, -1 at its end. Bytes that are not UTF-8 are dropped, as libedit
// drops them. Also where the editor learns of a resize or a continue, since
// it leaves signals to guardTerminal.
int readKey(FILE* in) {
  static bool esc_next = false, after_esc = false;
  static int carry = -1;  // a byte that broke a sequence and starts the next
  if (esc_next) {
    esc_next = false;
    after_esc = true;
    return 0x1b;
  }
  const int fd = ::fileno(in);
  unsigned char seq[4];
  size_t have = 0, need = 0;
  auto react = [] {
    if (guard.resized) {
      guard.resized = 0;
      rl_resize_terminal();
    }
    if (guard.continued) {
      // Redrawn from the start of the row, where a shell leaves the cursor,
      // erased as the waiting line is.
      guard.continued = 0;
      writeAll(STDOUT_FILENO, kEraseWaiting);
      rl_forced_update_display();
    }
  };
  for (;;) {
    react();
    unsigned char b;
    if (carry >= 0) {
      b = static_cast<unsigned char>(carry);
      carry = -1;
    } else {
      const ssize_t n = ::read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return -1;
      react();  // a resize while waiting for this key counts for it
    }
    if (have == 0) {
      if (b < 0x80) {
        if (b == 0x1b && !after_esc && moreWithin(fd, kSequenceWaitMs)) {
          esc_next = true;
          return kEndSearch;
        }
        after_esc = b == 0x1b;
        return b;
      }
      need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      if (need) seq[have++] = b;
      continue;
    }
    if ((b & 0xC0) != 0x80) {
      carry = b;
      have = 0;
      continue;
    }
    seq[have++] = b;
    if (have < need) continue;
    const Rune r = decodeRune(std::string_view(reinterpret_cast<const char*>(seq), have));
    have = 0;
    if (r.width != need) continue;
    after_esc = false;
    return static_cast<int>(r.code);
  }
}

// Completion offers only names that show as they are on one row: one holding
// an escape, an invisible character, a line feed or a tab would otherwise
// reach the terminal raw in the list of matches, or break it.
char* shownFileName(const char* text, int state) {
  for (;; state = 1) {
    char* name = rl_filename_completion_function(text, state);
    if (!name || visibleLine(name) == name) return name;
    std::free(name);
  }
}

// Where libedit's keys differ from those of other shells: Ctrl+U, and Alt
// and Ctrl with the arrows as xterm, tmux and most terminals send them, and
// as rxvt does. Bound anew before every line, because readline binds the
// terminal's own editing characters (Ctrl+U among them) as it starts.
int bindKeys() {
  static constexpr const char* kBindings[] = {
      "bind ^U vi-kill-line-prev",
      "bind '\\e[1;3D' ed-prev-word", "bind '\\e[1;3C' em-next-word",
      "bind '\\e[1;5D' ed-prev-word", "bind '\\e[1;5C' em-next-word",
      "bind '\\eOd' ed-prev-word",    "bind '\\eOc' em-next-word",
      "bind '\\e\\e[D' ed-prev-word", "bind '\\e\\e[C' em-next-word",
      "bind '\\237' ed-ignore",  // kEndSearch
  };
  for (const char* b : kBindings) rl_parse_and_bind(b);
  return 0;
}

void setUpEditor() {
  // The editor counts characters by the locale; text is UTF-8 whatever it says.
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  // guardTerminal's handlers give the terminal back; libedit's would also send
  // each signal on to the whole process group.
  rl_catch_signals = 0;
  rl_getc_function = readKey;
  rl_initialize();
  using_history();
  rl_completion_entry_function = shownFileName;
  rl_pre_input_hook = bindKeys;
}

}  // namespace

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Left non-blocking by whoever started us: wait for room, lose nothing.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (errno == EPIPE) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
      }
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string visible(std::string_view s) { return shown(s, true); }

std::string visibleLine(std::string_view s) { return shown(s, false); }

std::optional<std::string> editLine(const char* prompt) {
  static const bool ready = (setUpEditor(), true);
  (void)ready;
  char* raw = ::readline(prompt);
  if (!raw) return std::nullopt;
  std::string line(raw);
  std::free(raw);
  if (!trimSpace(line).empty()) add_history(line.c_str());
  return line;
}

bool redraws(const char* term) { return term && *term && std::strcmp(term, "dumb") != 0; }

std::string waitingLine(std::string_view model, long seconds, int columns) {
  const std::string head = "waiting for ";
  const std::string tail = "\xE2\x80\xA6 " + std::to_string(seconds) + " s";
  const std::string name = visibleLine(model);
  // One column is left free so the cursor never wraps to the next row.
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  std::string out(kEraseWaiting);
  size_t used = columnsOf(head) + columnsOf(tail);
  if (used > room) return out;
  size_t cut = 0;
  while (cut < name.size()) {
    const Rune r = decodeRune(std::string_view(name).substr(cut));
    const size_t w = columnsOf(r.code);
    if (used + w > room) break;
    used += w;
    cut += r.width;
  }
  out += head;
  out.append(name, 0, cut);
  out += tail;
  out += '\r';
  return out;
}

void showWaiting(int fd, std::string_view line) {
  // Noted first: a signal in between erases a row the line is about to cover.
  guard.waiting_fd = fd;
  writeAll(fd, line);
}

void eraseWaiting(int fd) {
  if (guard.waiting_fd < 0) return;
  writeAll(fd, kEraseWaiting);
  guard.waiting_fd = -1;
}

int terminalColumns(int fd) {
  winsize ws{};
  return ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

KeyHold::KeyHold(int fd) noexcept : fd_(fd) {
  if (::tcgetattr(fd, &saved_) != 0) return;
  termios t = saved_;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  guard.held = t;
  // TCSANOW: what was typed already stays in the queue.
  held_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
  guard.holding = held_ && fd == guard.fd;
}

KeyHold::~KeyHold() {
  if (!held_) return;
  guard.holding = 0;
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
  }
}

void guardTerminal(int fd) {
  guard.fd = fd;
  guard.have_start = ::tcgetattr(fd, &guard.start) == 0;
  for (int sig : kEndingSignals) install(sig, onEndingSignal, 0);
  // No restart: the editor, waiting for a key, redraws its line at once.
  install(SIGTSTP, onStop, 0);
  install(SIGCONT, onContinue, 0);
  install(SIGWINCH, onResize, SA_RESTART);
}

}  // namespace dorbin
