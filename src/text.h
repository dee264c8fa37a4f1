// Unicode white-space trimming, double-quoted escaping and UTF-8 scanning.
#ifndef DORBIN_TEXT_H_
#define DORBIN_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorbin {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t code;  // kRuneError for a byte that starts no valid sequence
  size_t width;   // bytes consumed; 1 for an invalid byte
};

// Decodes the UTF-8 sequence that starts s (which must not be empty). Overlong
// forms, surrogates and code points above U+10FFFF are invalid and consume one byte.
[[nodiscard]] Rune decodeRune(std::string_view s) noexcept;

// Appends the UTF-8 form of a valid code point.
void appendRune(std::string& out, char32_t r);

// True for the characters Unicode marks White_Space.
[[nodiscard]] bool isSpace(char32_t r) noexcept;

// s without leading and trailing Unicode white space; the view points into s.
[[nodiscard]] std::string_view trimSpace(std::string_view s) noexcept;

// Whether s begins with, or is, lower (lower-case ASCII) in any ASCII letter
// case; other bytes must match exactly, whatever the locale.
[[nodiscard]] bool startsWithFold(std::string_view s, std::string_view lower) noexcept;
[[nodiscard]] bool equalsFold(std::string_view s, std::string_view lower) noexcept;

// s between double quotes, with backslash escapes for quotes, backslashes,
// control characters, bytes that are not valid UTF-8 (\xff) and characters
// that are not printable (\u00a0, \U000e0001). Printable characters are
// letters, marks, numbers, punctuation, symbols and the ASCII space.
[[nodiscard]] std::string quote(std::string_view s);

}  // namespace dorbin

#endif  // DORBIN_TEXT_H_
