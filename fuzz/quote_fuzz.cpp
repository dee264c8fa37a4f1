// %q quoting: the quoted text holds no raw control character and no invalid
// byte, and unquoting it gives the input back exactly.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "text.h"

using dorbin::fuzz::require;

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // quote writes lower-case digits only
}

// The reverse of quote, written from its escape table alone.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    static constexpr std::string_view kSimple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";  // escape, then its byte
    if (const size_t at = kSimple.find(e); at != std::string_view::npos && at % 2 == 0) {
      out.push_back(kSimple[at + 1]);
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 1; k <= digits; ++k) {
      const int d = hex(q[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
      dorbin::appendRune(out, v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string q = dorbin::quote(in);
  require(dorbin::fuzz::validUTF8(q), "quoted text is valid UTF-8");
  for (const char c : q) {
    const auto b = static_cast<unsigned char>(c);
    require(b >= 0x20 && b != 0x7f, "no raw control character in quoted text");
  }
  const auto back = unquote(q);
  require(back.has_value(), "quoted text unquotes");
  require(*back == in, "unquote(quote(s)) == s");
  return 0;
}
