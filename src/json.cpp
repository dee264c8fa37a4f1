#include "json.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <utf8proc.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.h"

namespace dorbin::json {

namespace {
bool hasChildren(const Value& v) { return !v.items.empty() || !v.members.empty(); }
}  // namespace

Value::~Value() {
  if (!hasChildren(*this)) return;
  // Post-order over the containers only: a node is emptied once none of its
  // children has children left, so no destructor below it recurses.
  struct Frame {
    Value* v;
    size_t next;
  };
  std::vector<Frame> stack{{this, 0}};
  while (!stack.empty()) {
    Value* v = stack.back().v;
    size_t& i = stack.back().next;
    Value* deeper = nullptr;
    while (!deeper && i < v->items.size() + v->members.size()) {
      Value& c = i < v->items.size() ? v->items[i] : v->members[i - v->items.size()].second;
      ++i;
      if (hasChildren(c)) deeper = &c;
    }
    if (deeper) {
      stack.push_back({deeper, 0});
      continue;
    }
    v->items.clear();
    v->members.clear();
    stack.pop_back();
  }
}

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

// Reads the tokens of one JSON text: white space, literals, numbers, strings.
struct Lexer {
  const char* begin;
  const char* p;
  const char* end;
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

  bool deep() {
    err = "exceeded max depth of " + std::to_string(kMaxDepth) + " nested values (at byte " +
          std::to_string(p - begin) + ")";
    return false;
  }

  void skipSpace() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  // A scalar at p into out; p is on its first byte.
  bool scalar(Value& out) {
    switch (*p) {
      case '"': out.kind = Kind::String; return string(out.text);
      case 't': out.kind = Kind::Bool; out.boolean = true; return literal("true");
      case 'f': out.kind = Kind::Bool; return literal("false");
      case 'n': out.kind = Kind::Null; return literal("null");
      default: {
        const char* start = p;
        if (!number()) return false;
        out.kind = Kind::Number;
        out.text.assign(start, p);
        return true;
      }
    }
  }

  // A scalar at p passed over; scratch holds a string's text meanwhile.
  bool skipScalar(std::string& scratch) {
    switch (*p) {
      case '"': scratch.clear(); return string(scratch);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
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

  bool number() {
    if (*p != '-' && (*p < '0' || *p > '9')) return invalid("looking for beginning of value");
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

  // After an object's key: the colon before its value.
  bool colon() {
    skipSpace();
    if (p == end) return eof();
    if (*p != ':') return invalid("after object key");
    ++p;
    return true;
  }

  // The key of an object member into key; p is before it.
  bool key(std::string& key) {
    skipSpace();
    if (p == end) return eof();
    if (*p != '"') return invalid("looking for beginning of object key string");
    return string(key) && colon();
  }
};

// Checks one whole value and passes over it, building nothing: a member no
// field reads costs no memory however many values it holds. `depth`
// containers are open around it. Without recursion, as the builder.
bool skipValue(Lexer& in, size_t depth) {
  std::vector<char> open;  // the closing byte of each container opened here
  std::string scratch;
  for (;;) {
    in.skipSpace();
    if (in.p == in.end) return in.eof();
    if (*in.p == '[' || *in.p == '{') {
      if (depth + open.size() >= static_cast<size_t>(kMaxDepth)) return in.deep();
      const char close = *in.p == '[' ? ']' : '}';
      ++in.p;
      in.skipSpace();
      if (in.p == in.end) return in.eof();
      if (*in.p == close) {
        ++in.p;
      } else {
        open.push_back(close);
        if (close == '}' && !in.key(scratch)) return false;
        continue;
      }
    } else if (!in.skipScalar(scratch)) {
      return false;
    }
    for (;;) {
      if (open.empty()) return true;
      const bool array = open.back() == ']';
      in.skipSpace();
      if (in.p == in.end) return in.eof();
      if (*in.p == ',') {
        ++in.p;
        if (!array && !in.key(scratch)) return false;
        break;
      }
      if (*in.p == open.back()) {
        ++in.p;
        open.pop_back();
        continue;
      }
      return in.invalid(array ? "after array element" : "after object key:value pair");
    }
  }
}

bool equalFold(std::string_view a, std::string_view b);

// The shape for the member key of an object of shape s; false when no field reads it.
bool wanted(const Shape& s, std::string_view key, const Shape*& member) {
  for (const auto& [name, shape] : s.members) {
    if (name == key || equalFold(name, key)) {
      member = shape;
      return true;
    }
  }
  return false;
}

// Builds the tree of one whole value, building only what its shape asks for.
struct Builder {
  Lexer& in;

  struct Open {
    Value* value;
    const char* start;
    const Shape* shape;  // of its members, or of each item
  };
  std::vector<Open> open;

  enum class Next { Slot, Done, Failed };  // Done: what was read is complete

  // The slot for the next element of the innermost container: a new item, or
  // the value of a new member once its key and colon are read. A member no
  // field reads is passed over instead.
  Next next(Value*& slot, const Shape*& shape) {
    Open& top = open.back();
    shape = top.shape;
    if (top.value->kind == Kind::Array) {
      // Nothing after these is read: a reply's first choice, or the item at
      // which a list of records fails.
      const std::vector<Value>& items = top.value->items;
      if (shape && !items.empty() &&
          (shape->firstOnly ||
           (shape->recordsOnly && items.back().kind != Kind::Object && items.back().kind != Kind::Null)))
        return skipValue(in, open.size()) ? Next::Done : Next::Failed;
      slot = &top.value->items.emplace_back();
      return Next::Slot;
    }
    std::string key;
    if (!in.key(key)) return Next::Failed;
    if (top.shape && !wanted(*top.shape, key, shape)) return skipValue(in, open.size()) ? Next::Done : Next::Failed;
    Member& member = top.value->members.emplace_back();
    member.first = std::move(key);
    slot = &member.second;
    return Next::Slot;
  }

  // One whole value, without recursion: the open containers are kept on a
  // stack of their own, so nesting costs heap, not call stack. A pointer on
  // it stays valid because a container only grows while it is the innermost.
  bool document(Value& root, const Shape* rootShape) {
    Value* slot = &root;
    const Shape* shape = rootShape;
    for (;;) {
      in.skipSpace();
      if (in.p == in.end) return in.eof();
      const char* start = in.p;
      bool filled = true;  // a value was read into slot, not opened
      if (*in.p == '[' || *in.p == '{') {
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return in.deep();
        const char close = *in.p == '[' ? ']' : '}';
        slot->kind = close == ']' ? Kind::Array : Kind::Object;
        // Only objects are shaped: an array in a shaped array (or under a raw
        // shape) is kept as its kind alone, however much it holds.
        const bool raw = shape && (shape->raw || (close == ']' && !open.empty() &&
                                                  open.back().value->kind == Kind::Array));
        if (raw) {
          if (!skipValue(in, open.size())) return false;
        } else {
          ++in.p;
          in.skipSpace();
          if (in.p == in.end) return in.eof();
          if (*in.p == close) {
            ++in.p;
          } else {
            open.push_back({slot, start, shape});
            filled = false;
          }
        }
      } else if (!in.scalar(*slot)) {
        return false;
      }
      if (filled) slot->raw = std::string_view(start, static_cast<size_t>(in.p - start));
      // Find the next slot, closing what ends on the way.
      Next step = filled ? Next::Done : next(slot, shape);
      while (step == Next::Done) {
        if (open.empty()) return true;
        Open& top = open.back();
        in.skipSpace();
        if (in.p == in.end) return in.eof();
        const bool array = top.value->kind == Kind::Array;
        if (*in.p == ',') {
          ++in.p;
          step = next(slot, shape);
        } else if (*in.p == (array ? ']' : '}')) {
          ++in.p;
          top.value->raw = std::string_view(top.start, static_cast<size_t>(in.p - top.start));
          open.pop_back();
        } else {
          return in.invalid(array ? "after array element" : "after object key:value pair");
        }
      }
      if (step == Next::Failed) return false;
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

Result<Value> parse(std::string_view in, const Shape* shape) {
  Lexer lex{in.data(), in.data(), in.data() + in.size(), {}};
  Builder build{lex, {}};
  Value v;
  if (!build.document(v, shape)) return fail(std::move(lex.err));
  lex.skipSpace();
  if (lex.p != lex.end) {
    lex.invalid("after top-level value");
    return fail(std::move(lex.err));
  }
  return v;
}

Status eachUnbuiltItem(const Value& array, const Shape* shape, const std::function<Status(Value&)>& f) {
  if (array.kind != Kind::Array || array.items.empty()) return std::nullopt;
  const std::string_view last = array.items.back().raw;
  const char* from = last.data() + last.size();
  Lexer lex{from, from, array.raw.data() + array.raw.size(), {}};
  for (;;) {
    lex.skipSpace();
    if (lex.p == lex.end || *lex.p != ',') return std::nullopt;
    ++lex.p;
    lex.skipSpace();
    const char* start = lex.p;
    if (!skipValue(lex, 1)) return std::nullopt;
    auto item = parse(std::string_view(start, static_cast<size_t>(lex.p - start)), shape);
    if (!item) return std::nullopt;
    if (Status s = f(*item)) return s;
  }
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

namespace {

struct alignas(8) Escape {
  char seq[7];
  unsigned char len;  // 0: the byte is written as it is
};

// The escape of every ASCII byte; bytes that need none have length 0.
constexpr std::array<Escape, 128> kEscapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6};
  t['\b'] = {{'\\', 'b'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['<'] = {{'\\', 'u', '0', '0', '3', 'c'}, 6};
  t['>'] = {{'\\', 'u', '0', '0', '3', 'e'}, 6};
  t['&'] = {{'\\', 'u', '0', '0', '2', '6'}, 6};
  return t;
}();

constexpr bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes the character that starts at p (a byte of 0x80 or above) and returns
// the bytes it consumed. Two- and three-byte forms are checked inline; the
// rest goes through the full decoder.
size_t writeNonASCII(const char* p, const char* end, char*& o) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const size_t left = static_cast<size_t>(end - p);
  if (u[0] >= 0xC2 && u[0] <= 0xDF && left >= 2 && isCont(u[1])) {
    o[0] = p[0];
    o[1] = p[1];
    o += 2;
    return 2;
  }
  if (u[0] >= 0xE0 && u[0] <= 0xEF && left >= 3 && isCont(u[1]) && isCont(u[2]) &&
      !(u[0] == 0xE0 && u[1] < 0xA0) && !(u[0] == 0xED && u[1] > 0x9F)) {
    if (u[0] == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
      std::memcpy(o, u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
    } else {
      std::memcpy(o, p, 3);
      o += 3;
    }
    return 3;
  }
  Rune r = decodeRune(std::string_view(p, left));
  if (r.code == kRuneError && r.width == 1) {
    std::memcpy(o, "\\ufffd", 6);
    o += 6;
    return 1;
  }
  std::memcpy(o, p, r.width);
  o += r.width;
  return r.width;
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
#define DORBIN_HAVE_AVX2_PATH 1

// Flags, per byte, whether it needs attention: the wire's specials, controls
// and every byte of 0x80 and above. Two nibble lookups replace six compares:
// a byte is flagged when the classes of its high and low nibble share a bit.
__attribute__((target("avx2,bmi,bmi2"))) inline __m256i flagSpecials(__m256i v) {
  // bit 0: controls and 0x80 and above; bit 1: '"' '&'; bit 2: '<' '>'; bit 3: '\\'
  const __m256i by_high = _mm256_setr_epi8(1, 1, 2, 4, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                           1, 1, 2, 4, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m256i by_low = _mm256_setr_epi8(1, 1, 3, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1,  //
                                          1, 1, 3, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  const __m256i lo = _mm256_and_si256(v, nibble);
  const __m256i both = _mm256_and_si256(_mm256_shuffle_epi8(by_high, hi), _mm256_shuffle_epi8(by_low, lo));
  return _mm256_cmpeq_epi8(both, _mm256_setzero_si256());  // 0xFF where the byte is plain
}

// Bits of the bytes that need attention in the 32 bytes at p.
__attribute__((target("avx2,bmi,bmi2"))) inline unsigned specials32(const char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return ~static_cast<unsigned>(_mm256_movemask_epi8(flagSpecials(v)));
}

// True when all 64 bytes at p can be copied as they are.
__attribute__((target("avx2,bmi,bmi2"))) inline bool plain64(const char* p) {
  const __m256i a = flagSpecials(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  const __m256i b = flagSpecials(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(a, b))) == 0xFFFFFFFFu;
}

__attribute__((target("avx2,bmi,bmi2"))) inline unsigned high32(const char* p) {
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
}

__attribute__((target("avx2,bmi,bmi2"))) inline void copy64(char* o, const char* p) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
}

// A clean run at least this long is appended straight from the input
// instead of passing through the staging buffer.
constexpr size_t kDirectRun = 512;

// Escapes whole 64-byte blocks while at least 128 bytes remain and o is below
// limit; stops early in front of a byte of 0x80 or above, which the caller
// handles, and in front of the end of a long clean run, which it returns in
// direct. Specials are walked by their bits, so one block never waits for the
// positions of the last, and each segment is copied by 64-byte stores whose
// excess the next store overwrites.

__attribute__((target("avx2,bmi,bmi2"))) char* escapeBlocks(const char*& p_ref, const char* end, char* o,
                                                              const char* limit, const char*& direct) {
  const char* p = p_ref;
  direct = nullptr;
  while (end - p >= 128 && o < limit) {
    unsigned long long mask = specials32(p) | (static_cast<unsigned long long>(specials32(p + 32)) << 32);
    if (mask == 0) {
      const char* run = p;
      p += 64;
      while (end - p >= 128 && static_cast<size_t>(p - run) < kDirectRun && plain64(p)) p += 64;
      if (static_cast<size_t>(p - run) >= kDirectRun) {
        while (end - p >= 128 && plain64(p)) p += 64;
        direct = run;
        break;
      }
      for (const char* q = run; q < p; q += 64, o += 64) copy64(o, q);
      continue;
    }
    const unsigned long long high = high32(p) | (static_cast<unsigned long long>(high32(p + 32)) << 32);
    unsigned span = 64;
    if (high != 0) {
      span = static_cast<unsigned>(__builtin_ctzll(high));
      mask &= (1ull << span) - 1;
    }
    unsigned prev = 0;
    while (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(mask));
      mask &= mask - 1;
      copy64(o, p + prev);
      o += k - prev;
      const Escape& e = kEscapes[static_cast<unsigned char>(p[k])];
      std::memcpy(o, e.seq, 8);
      o += e.len;
      prev = k + 1;
    }
    if (span > prev) {
      copy64(o, p + prev);
      o += span - prev;
    }
    p += span;
    if (span < 64) break;
  }
  p_ref = p;
  return o;
}

const bool kUseAVX2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#endif

// Output is staged in a stack buffer so that whole blocks can be stored
// before knowing where the first special byte lies, and one flush per chunk
// moves it into out; long clean stretches skip the stage. Measured: about four
// times faster on source code than appending the runs between escapes.
void appendString(std::string& out, std::string_view s) {
  constexpr size_t kChunk = 8192;
  char buf[kChunk + 1024];  // room past the limit for a short clean run or a block of 64 escapes
  char* o = buf;
  char* const limit = buf + kChunk;
  out.reserve(out.size() + s.size() + 2);
  *o++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
#endif
  while (p < end) {
    if (o >= limit) {
      out.append(buf, static_cast<size_t>(o - buf));
      o = buf;
      continue;
    }
#if defined(DORBIN_HAVE_AVX2_PATH)
    if (kUseAVX2 && end - p >= 128) {
      const char* direct;
      o = escapeBlocks(p, end, o, limit, direct);
      if (direct) {
        out.append(buf, static_cast<size_t>(o - buf));
        o = buf;
        out.append(direct, static_cast<size_t>(p - direct));
        continue;
      }
      if (o >= limit) continue;
    }
#endif
#if defined(__SSE2__)
    if (end - p >= 32) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // The signed compare also flags bytes of 0x80 and above.
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space))));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
      if (mask == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        p += 16;
        o += 16;
        continue;
      }
      if (_mm_movemask_epi8(v) == 0) {
        // ASCII only: walk the specials of this block by their bits, so the
        // next block does not wait for this one's positions. Each segment is
        // copied as a whole 16-byte store; the next store overwrites the excess.
        unsigned prev = 0;
        do {
          const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
          mask &= mask - 1;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + prev)));
          o += k - prev;
          const Escape& e = kEscapes[static_cast<unsigned char>(p[k])];
          std::memcpy(o, e.seq, 8);
          o += e.len;
          prev = k + 1;
        } while (mask != 0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + prev)));
        o += 16 - prev;
        p += 16;
        continue;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      p += k;
      o += k;
    }
#endif
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Text in other scripts: stay in the byte loop while the run lasts.
      do {
        p += writeNonASCII(p, end, o);
      } while (p < end && static_cast<unsigned char>(*p) >= 0x80 && o < limit);
      continue;
    }
    const Escape& e = kEscapes[c];
    if (e.len == 0) {
      *o++ = static_cast<char>(c);
    } else {
      std::memcpy(o, e.seq, 8);
      o += e.len;
    }
    ++p;
  }
  *o++ = '"';
  out.append(buf, static_cast<size_t>(o - buf));
}

std::string compact(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
    if (c != '"') continue;
    while (i < v.size()) {
      const auto b = static_cast<unsigned char>(v[i]);
      if (b == '\\') {
        out.append(v.substr(i, 2));
        i += 2;
      } else if (b == '"') {
        out.push_back('"');
        ++i;
        break;
      } else if (b < 0x80) {
        out.push_back(static_cast<char>(b));
        ++i;
      } else {
        const Rune r = decodeRune(v.substr(i));
        if (r.code == kRuneError && r.width == 1) {
          out += "\\ufffd";
        } else {
          out.append(v.substr(i, r.width));
        }
        i += r.width;
      }
    }
  }
  return out;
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
