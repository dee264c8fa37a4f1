#include "terminal.h"

#include <cstdio>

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

}  // namespace dorbin
