/*
 * Decodes and encodes UTF-8 one code point at a time, and builds trimming, case folding and
 * quoting for messages on top. Loops here decode the front of a view, act on the code, then drop
 * as many bytes as the decoder reports. Malformed input comes back in band as kRuneError with
 * width 1, so such a loop moves on even through arbitrary bytes. No state is kept between calls.
 */
#include "text.h"

#include <utf8proc.h>

namespace dorbin {

// The first byte is read without a length check, so s must not be empty. A failed sequence
// consumes just its lead byte, and decoding resumes at the byte after it.
Rune decodeRune(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  constexpr Rune bad{kRuneError, 1};
  // The bound is tested before the read, so a sequence cut off by the end of s is malformed and
  // nothing past the view is touched.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 < 0xC2) return bad;  // continuation byte or overlong two-byte lead
  if (c0 < 0xE0) {
    if (!cont(1)) return bad;
    // C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    if (!cont(1) || !cont(2)) return bad;
    // E0 needs A0..BF (no overlong); ED needs 80..9F (no surrogates).
    if (c0 == 0xE0 && p[1] < 0xA0) return bad;
    if (c0 == 0xED && p[1] > 0x9F) return bad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    // Below F0 90 the value would fit in three bytes; above F4 8F it would pass U+10FFFF.
    if (c0 == 0xF0 && p[1] < 0x90) return bad;
    if (c0 == 0xF4 && p[1] > 0x8F) return bad;
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  return bad;
}

// The value alone picks the length, so the shortest form is written: U+20AC becomes E2 82 AC.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char32_t r) noexcept {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Width of the white-space character that ends s, or 0. Lead bytes are never
// continuation bytes, so matching a whole sequence at the end agrees with
// decoding forwards.
size_t trailingSpaceWidth(std::string_view s) noexcept {
  const size_t n = s.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(s[n - 1]);
  if (last < 0x80) return isSpace(last) ? 1 : 0;
  // The widest characters isSpace accepts take three bytes, so longer tails need no try. For E3 80
  // 80, w = 2 starts on a continuation byte and fails, then w = 3 decodes U+3000.
  for (size_t w = 2; w <= 3 && w <= n; ++w) {
    Rune r = decodeRune(s.substr(n - w));
    if (r.width == w && r.code != kRuneError) return isSpace(r.code) ? w : 0;
  }
  return 0;
}

bool isPrintable(char32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes the highest digit first, padded with zeros to exactly the given number of digits.
void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

// The result is a view into the caller's bytes, valid only as long as they are. A malformed byte
// at either end stops the trimming there.
std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.code == kRuneError || !isSpace(r.code)) break;
    s.remove_prefix(r.width);
  }
  while (size_t w = trailingSpaceWidth(s)) s.remove_suffix(w);
  return s;
}

// Only A to Z in s are folded, and lower is compared as it stands, so a capital letter in it can
// never match.
bool startsWithFold(std::string_view s, std::string_view lower) noexcept {
  if (s.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] | 0x20) : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool equalsFold(std::string_view s, std::string_view lower) noexcept {
  return s.size() == lower.size() && startsWithFold(s, lower);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    Rune r = decodeRune(s);
    const auto byte = static_cast<unsigned char>(s[0]);
    // The width separates a malformed byte from kRuneError properly encoded in the text, which
    // goes on to the branches below.
    if (r.code == kRuneError && r.width == 1) {
      appendHex(out, "\\x", byte, 2);
    } else if (r.code == '"' || r.code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.code));
    } else if (r.code < 0x80 && r.code >= 0x20 && r.code != 0x7F) {
      out.push_back(static_cast<char>(r.code));
    } else if (r.code < 0x20 || r.code == 0x7F) {
      switch (r.code) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        // Controls without a short escape take two hex digits, such as \x1b for ESC.
        default: appendHex(out, "\\x", byte, 2);
      }
    } else if (isPrintable(r.code)) {
      out.append(s.substr(0, r.width));
    } else if (r.code < 0x10000) {
      appendHex(out, "\\u", r.code, 4);
    } else {
      appendHex(out, "\\U", r.code, 8);
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace dorbin
