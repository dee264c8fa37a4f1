#include "json.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"

namespace dorbin::json {

Value Value::string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

const char* kindName(Kind k) noexcept {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Bytes that a string body can copy as they are while reading: printable ASCII
// other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainRead = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Bytes that the writer copies as they are: printable ASCII except the ones
// escaped for the wire.
constexpr std::array<bool, 256> kPlainWrite = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

std::string describeChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "'";
  if (c == '\'') {
    s += "\\'";
  } else if (c >= 0x20 && c < 0x7F) {
    s.push_back(static_cast<char>(c));
  } else {
    s += "\\x";
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  }
  s += "'";
  return s;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Parser {
  const char* begin;
  const char* p;
  const char* end;
  int depth = 0;
  std::string err;

  bool eof() {
    err = "unexpected end of JSON input";
    return false;
  }

  bool invalid(const char* context) {
    err = "invalid character " + describeChar(static_cast<unsigned char>(*p)) + " " + context + " (at byte " +
          std::to_string(p - begin) + ")";
    return false;
  }

  void skipSpace() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  bool value(Value& out) {
    skipSpace();
    if (p == end) return eof();
    switch (*p) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': out.kind = Kind::String; return string(out.text);
      case 't': out.kind = Kind::Bool; out.boolean = true; return literal("true");
      case 'f': out.kind = Kind::Bool; return literal("false");
      case 'n': out.kind = Kind::Null; return literal("null");
      default:
        if (*p == '-' || (*p >= '0' && *p <= '9')) return number(out);
        return invalid("looking for beginning of value");
    }
  }

  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p) {
      if (p == end) return eof();
      if (*p != word[i]) {
        std::string ctx = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
        return invalid(ctx.c_str());
      }
    }
    return true;
  }

  bool digits() {
    if (p == end) return eof();
    if (*p < '0' || *p > '9') return invalid("in numeric literal");
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return true;
  }

  bool number(Value& out) {
    const char* start = p;
    if (*p == '-') {
      ++p;
      if (p == end) return eof();
    }
    if (*p == '0') {
      ++p;
    } else if (!digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    out.kind = Kind::Number;
    out.text.assign(start, p);
    return true;
  }

  // Four hex digits after "\u"; p is on the first.
  bool hex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i, ++p) {
      if (p == end) return eof();
      int d = hexDigit(*p);
      if (d < 0) return invalid("in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(d);
    }
    return true;
  }

  bool escape(std::string& out) {
    ++p;  // the backslash
    if (p == end) return eof();
    char c = *p++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: --p; return invalid("in string escape code");
    }
    char32_t r;
    if (!hex4(r)) return false;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only with a low one escaped right after it.
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const char* save = p;
        p += 2;
        char32_t lo;
        if (!hex4(lo)) return false;
        if (lo >= 0xDC00 && lo < 0xE000) {
          appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
          return true;
        }
        p = save;
      }
      out += kReplacement;
      return true;
    }
    if (r >= 0xDC00 && r < 0xE000) {
      out += kReplacement;
      return true;
    }
    appendRune(out, r);
    return true;
  }

  // p is on the opening quote.
  bool string(std::string& out) {
    ++p;
    const char* run = p;
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // The signed compare also flags bytes of 0x80 and above.
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
        int mask = _mm_movemask_epi8(m);
        if (mask != 0) {
          p += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p += 16;
      }
#endif
      while (p < end && kPlainRead[static_cast<unsigned char>(*p)]) ++p;
      if (p == end) return eof();
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.append(run, p);
        ++p;
        return true;
      }
      if (c == '\\') {
        out.append(run, p);
        if (!escape(out)) return false;
        run = p;
        continue;
      }
      if (c < 0x20) return invalid("in string literal");
      Rune r = decodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (r.code == kRuneError && r.width == 1) {
        out.append(run, p);
        out += kReplacement;
        ++p;
        run = p;
        continue;
      }
      p += r.width;
    }
  }

  bool enter() {
    if (++depth > kMaxDepth) {
      err = "exceeded max depth of " + std::to_string(kMaxDepth) + " nested values (at byte " +
            std::to_string(p - begin) + ")";
      return false;
    }
    return true;
  }

  bool array(Value& out) {
    if (!enter()) return false;
    out.kind = Kind::Array;
    ++p;
    skipSpace();
    if (p == end) return eof();
    if (*p == ']') {
      ++p;
      --depth;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      if (!value(out.items.back())) return false;
      skipSpace();
      if (p == end) return eof();
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ']') {
        ++p;
        --depth;
        return true;
      }
      return invalid("after array element");
    }
  }

  bool object(Value& out) {
    if (!enter()) return false;
    out.kind = Kind::Object;
    ++p;
    skipSpace();
    if (p == end) return eof();
    if (*p == '}') {
      ++p;
      --depth;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p == end) return eof();
      if (*p != '"') return invalid("looking for beginning of object key string");
      out.members.emplace_back();
      auto& member = out.members.back();
      if (!string(member.first)) return false;
      skipSpace();
      if (p == end) return eof();
      if (*p != ':') return invalid("after object key");
      ++p;
      if (!value(member.second)) return false;
      skipSpace();
      if (p == end) return eof();
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '}') {
        ++p;
        --depth;
        return true;
      }
      return invalid("after object key:value pair");
    }
  }
};

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  auto c = static_cast<utf8proc_int32_t>(r);
  return static_cast<char32_t>(utf8proc_toupper(utf8proc_tolower(c)));
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = decodeRune(a);
    Rune rb = decodeRune(b);
    if (foldRune(ra.code) != foldRune(rb.code)) return false;
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  return a.empty() && b.empty();
}

}  // namespace

Result<Value> parse(std::string_view in) {
  Parser ps{in.data(), in.data(), in.data() + in.size(), 0, {}};
  Value v;
  if (!ps.value(v)) return fail(std::move(ps.err));
  ps.skipSpace();
  if (ps.p != ps.end) {
    ps.invalid("after top-level value");
    return fail(std::move(ps.err));
  }
  return v;
}

int matchField(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (std::string_view n : names) {
    if (n == key) return i;
    ++i;
  }
  i = 0;
  for (std::string_view n : names) {
    if (equalFold(n, key)) return i;
    ++i;
  }
  return -1;
}

Status decodeText(Value& v, std::string& out, std::string_view field) {
  if (v.kind == Kind::String) {
    out = std::move(v.text);
    return std::nullopt;
  }
  if (v.kind == Kind::Null) return std::nullopt;
  return Error{std::string("cannot decode ") + kindName(v.kind) + " into text field \"" + std::string(field) + "\"",
               nullptr};
}

Error kindError(Kind got, std::string_view what) {
  return Error{std::string("cannot decode ") + kindName(got) + " into " + std::string(what), nullptr};
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space))));
      int mask = _mm_movemask_epi8(m);
      if (mask != 0) {
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    while (p < end && kPlainWrite[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      Rune r = decodeRune(std::string_view(p, static_cast<size_t>(end - p)));
      if (r.code != kRuneError || r.width != 1) {
        if (r.code != 0x2028 && r.code != 0x2029) {
          p += r.width;  // stays part of the run
          continue;
        }
        out.append(run, p);
        out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(run, p);
        out += "\\ufffd";
      }
      p += r.width;
      run = p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++p;
    run = p;
  }
  out.append(run, p);
  out.push_back('"');
}

void write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Kind::Number: out += v.text; return;
    case Kind::String: appendString(out, v.text); return;
    case Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        write(out, v.items[i]);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      std::vector<const Member*> sorted;
      sorted.reserve(v.members.size());
      for (const auto& m : v.members) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out.push_back(',');
        appendString(out, sorted[i]->first);
        out.push_back(':');
        write(out, sorted[i]->second);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace dorbin::json
