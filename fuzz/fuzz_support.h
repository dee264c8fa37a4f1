// What several fuzz targets share: the text a reader gives back for any
// bytes, and a failure that names the broken invariant.
#ifndef DORBIN_FUZZ_SUPPORT_H_
#define DORBIN_FUZZ_SUPPORT_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text.h"

namespace dorbin::fuzz {

// s with each byte that starts no valid UTF-8 sequence as U+FFFD.
inline std::string repaired(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.code == kRuneError && r.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

inline bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.code == kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// What the input did so far, printed when an invariant breaks.
inline std::string& trace() {
  static std::string t;
  return t;
}

[[noreturn]] inline void broken(const char* invariant) {
  std::fprintf(stderr, "invariant broken: %s\n%s", invariant, trace().c_str());
  std::abort();
}

inline void require(bool ok, const char* invariant) {
  if (!ok) broken(invariant);
}

}  // namespace dorbin::fuzz

#endif  // DORBIN_FUZZ_SUPPORT_H_
