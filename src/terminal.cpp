#include "terminal.h"

#include <langinfo.h>
#include <sys/ioctl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <editline/readline.h>

#include "text.h"

namespace dorbin {

namespace {

bool plain(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t'; }

bool hidden(char32_t r) { return (r >= 0x80 && r <= 0x9f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069); }

}  // namespace

std::string visible(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  char buf[16];
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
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

std::optional<std::string> editLine(const char* prompt) {
  static const bool ready = [] {
    // The editor counts characters by the locale; text is UTF-8 whatever it says.
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    using_history();
    return true;
  }();
  (void)ready;
  char* raw = ::readline(prompt);
  if (!raw) return std::nullopt;
  std::string line(raw);
  std::free(raw);
  if (!trimSpace(line).empty()) add_history(line.c_str());
  return line;
}

std::string waitingLine(std::string_view model, long seconds, int columns) {
  const std::string tail = "\xE2\x80\xA6 " + std::to_string(seconds) + " s";
  std::string name = visible(model);
  // Counted in characters; one column is left free so the cursor never wraps.
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  const size_t fixed = 12 + tail.size() - 2;  // "waiting for " and the tail, its 3-byte ellipsis as one
  size_t chars = 0, cut = 0;
  while (cut < name.size() && fixed + chars < room) {
    cut += decodeRune(std::string_view(name).substr(cut)).width;
    ++chars;
  }
  if (cut < name.size()) name.resize(cut);
  std::string out = "\r";
  if (fixed + chars <= room) out += "waiting for " + name + tail;
  out += "\x1b[K";
  return out;
}

int terminalColumns(int fd) {
  winsize ws{};
  return ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

}  // namespace dorbin
