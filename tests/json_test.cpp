#include "json.h"

#include <pthread.h>

#include <random>

#include "text.h"

#include <gtest/gtest.h>

namespace dorbin::json {
namespace {

// appendString adds to whatever the buffer holds and writes the surrounding quotes itself, so
// starting from an empty buffer makes the result exactly one JSON string literal.
std::string escaped(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// The length of the well-formed UTF-8 sequence at s[i], 0 for none: Unicode's
// table of well-formed byte sequences as it stands, so that the reference
// below shares nothing with the decoder it checks.
size_t wellFormedLength(std::string_view s, size_t i) {
  struct Row {
    unsigned char lo, hi;
    size_t length;
    std::pair<unsigned char, unsigned char> next[3];
  };
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 2, {{0x80, 0xBF}}},
      {0xE0, 0xE0, 3, {{0xA0, 0xBF}, {0x80, 0xBF}}},
      {0xE1, 0xEC, 3, {{0x80, 0xBF}, {0x80, 0xBF}}},
      {0xED, 0xED, 3, {{0x80, 0x9F}, {0x80, 0xBF}}},
      {0xEE, 0xEF, 3, {{0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF0, 0xF0, 4, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF1, 0xF3, 4, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
      {0xF4, 0xF4, 4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
  };
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  for (const Row& row : kRows) {
    if (at(0) < row.lo || at(0) > row.hi) continue;
    if (i + row.length > s.size()) return 0;
    for (size_t k = 1; k < row.length; ++k)
      if (at(k) < row.next[k - 1].first || at(k) > row.next[k - 1].second) return 0;
    return row.length;
  }
  return 0;
}

// A byte-at-a-time escaper written straight from the wire rules, to check the
// fast one against.
std::string referenceEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = wellFormedLength(s, i);
      const std::string_view seq = s.substr(i, n);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
        out += seq == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out + "\"";
}

TEST(AppendString, EscapesByTheWireRules) {
  struct Case {
    std::string_view in, want;
  };
  // Inputs holding a NUL need an explicit length, because a view built from a plain literal would
  // stop at the first zero byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                      // cut-off sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},      // overlong, three bytes
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},           // a real U+FFFD stays
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

TEST(AppendString, FastPathsAgreeWithReference) {
  // Specials at every position around the 16- and 64-byte blocks, and past
  // the point where clean runs are copied straight from the input.
  const std::string specials[] = {"\"", "\\", "\n", "<", "&", "\x01", "\xC3\xA9", "\xE2\x80\xA8", "\xff", "\xE2\x82"};
  for (const std::string& sp : specials) {
    for (size_t pos = 0; pos < 1300; pos += (pos < 200 ? 1 : 13)) {
      std::string s(1400, 'x');
      s.insert(pos, sp);
      ASSERT_EQ(escaped(s), referenceEscape(s)) << "special at " << pos;
    }
  }
  std::mt19937 rng(7);
  // Lone lead and continuation bytes from every row of the table too, so that
  // random runs make overlong, surrogate, too-large and cut-short forms.
  const char alphabet[] = "ab \"\\<>&\n\x01\x7f\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xff"
                          "\xC0\xC2\xE0\xED\xF0\xF4\xF5\x8F\x90\x9F\xA0\xBF";
  for (int round = 0; round < 3000; ++round) {
    // From dense specials to long clean stretches, in strings up to 20 KB.
    const size_t len = rng() % (round % 10 == 0 ? 20000 : 600);
    const unsigned density = 1 + rng() % 300;
    std::string s(len, ' ');
    for (char& ch : s) ch = rng() % density == 0 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>('a' + rng() % 26);
    ASSERT_EQ(escaped(s), referenceEscape(s)) << "round " << round;
  }
}

// Byte order puts "Zed" first, since 'Z' is 0x5A and lower-case letters start at 0x61. Nested
// objects are sorted too, but array elements keep their order.
TEST(Write, SortsObjectMembersByBytes) {
  Value v = Value::object({{"type", Value::string("object")},
                           {"properties", Value::object({{"path", Value()}, {"content", Value::array({})}})},
                           {"required", Value::array({Value::string("path"), Value::string("content")})},
                           {"Zed", Value::string("\xC3\xA9")}});
  std::string out;
  write(out, v);
  EXPECT_EQ(out, "{\"Zed\":\"\xC3\xA9\",\"properties\":{\"content\":[],\"path\":null},"
                 "\"required\":[\"path\",\"content\"],\"type\":\"object\"}");
}

TEST(Parse, ReadsValuesAndKeepsMemberOrder) {
  auto v = parse(" {\"b\":1,\r\n\"a\":[true,false,null,-0.5e+3,\"x\",1E-2],\t\"b\":{\"\":\"\"}}\r\n");
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_EQ(v->kind, Kind::Object);
  // The repeated key "b" is not merged: both members stay, in input order.
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "b");
  EXPECT_EQ(v->members[1].first, "a");
  const Value& a = v->members[1].second;
  ASSERT_EQ(a.items.size(), 6u);
  EXPECT_TRUE(a.items[0].boolean);
  EXPECT_EQ(a.items[2].kind, Kind::Null);
  // Numbers keep their source spelling in text, so the sign, the exponent form and the capital E
  // survive.
  EXPECT_EQ(a.items[3].text, "-0.5e+3");
  EXPECT_EQ(a.items[4].text, "x");
  EXPECT_EQ(a.items[5].text, "1E-2");
  EXPECT_EQ(v->members[2].second.kind, Kind::Object);
}

TEST(Parse, ResolvesEscapesAndRepairsText) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC\u00FF")", "\xC3\xA9\xE2\x82\xAC\xC3\xBF"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\udfff")", "\xEF\xBF\xBD"},
      {R"("\udc00\udc00")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\ue000")", "\xEF\xBF\xBD\xEE\x80\x80"},
      {R"("\ue000\uFFFF")", "\xEE\x80\x80\xEF\xBF\xBF"},
      {"\"\xff\xfe ok\"", "\xEF\xBF\xBD\xEF\xBF\xBD ok"},
      {"\"0123456789abcdef\xff\xfe 0123456789abcdef\"", "0123456789abcdef\xEF\xBF\xBD\xEF\xBF\xBD 0123456789abcdef"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {"\"0123456789abcdef0123456789\\n0123456789abcdef\xC3\xA9\"", "0123456789abcdef0123456789\n0123456789abcdef\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text;
    EXPECT_EQ(v->text, c.want) << c.in;
  }
}

TEST(Parse, RejectsMalformedInput) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value (at byte 0)"},
      {"{} {}", "invalid character '{' after top-level value (at byte 3)"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal (at byte 2)"},
      {"\"a\x1f\"", "invalid character '\\x1f' in string literal (at byte 2)"},
      {"\"0123456789abcdef0123\n456789abcdef\"", "invalid character '\\x0a' in string literal (at byte 21)"},
      {R"({"a" 1})", "invalid character '1' after object key (at byte 5)"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair (at byte 7)"},
      {"[1 2]", "invalid character '2' after array element (at byte 3)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string (at byte 1)"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l') (at byte 3)"},
      {"01", "invalid character '1' after top-level value (at byte 1)"},
      {"-", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' in numeric literal (at byte 2)"},
      {"-a", "invalid character 'a' in numeric literal (at byte 1)"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"1e+x", "invalid character 'x' in numeric literal (at byte 3)"},
      {R"("abc\)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string (at byte 7)"},
      {R"({"a":1,)", "unexpected end of JSON input"},
      {R"({"a":1,2:3})", "invalid character '2' looking for beginning of object key string (at byte 7)"},
      {R"("\u12)", "unexpected end of JSON input"},
      {R"("\ud800\uZZZZ")", "invalid character 'Z' in \\u hexadecimal character escape (at byte 9)"},
      {R"("\x")", "invalid character 'x' in string escape code (at byte 2)"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape (at byte 5)"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value (at byte 0)"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text, c.want) << c.in;
  }
}

TEST(Parse, StopsCleanlyPastTheDepthLimit) {
  // The limit is inclusive: kMaxDepth open arrays parse, and one more fails.
  std::string ok(kMaxDepth, '['), deep(kMaxDepth + 1, '[');
  ok += std::string(kMaxDepth, ']');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_TRUE(parse(ok));
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text.find("max depth"), std::string::npos);
  // A hostile body far deeper than the limit must not exhaust the stack.
  EXPECT_FALSE(parse(std::string(1 << 20, '[')));
  EXPECT_FALSE(parse(std::string(1 << 20, '{')));
}

// Runs f on a thread whose whole stack is 256 KB.
void onSmallStack(void (*f)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, [](void* arg) -> void* { reinterpret_cast<void (*)()>(arg)(); return nullptr; },
                           reinterpret_cast<void*>(f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Parse, NestingToTheLimitFitsASmallStack) {
  onSmallStack([] {
    // Objects and arrays alternating, as deep as allowed, read and then freed.
    std::string doc;
    // Even levels open an object and odd ones an array, which makes kMaxDepth containers in all.
    // The closing loop runs backwards with the same parity test so that the brackets match.
    for (int i = 0; i < kMaxDepth; ++i) doc += i % 2 ? "[1," : R"({"k":)";
    doc += "null";
    for (int i = kMaxDepth - 1; i >= 0; --i) doc += i % 2 ? "]" : "}";
    auto v = parse(doc);
    EXPECT_TRUE(v) << v.error().text;
    // Moving the tree into a local makes its destruction happen at the end of this lambda, so
    // freeing the deep nesting also has to fit the small stack.
    Value copy = std::move(*v);
    EXPECT_EQ(copy.kind, Kind::Object);
    // One extra array around the document takes it a level past the limit.
    EXPECT_FALSE(parse("[" + doc + "]"));
  });
}

// A shaped reading builds only the members it names (letter case aside) and
// passes over the rest unbuilt, but checks them as strictly: every text
// either reading refuses, the other refuses with the same words.
TEST(Parse, AShapeBuildsOnlyWhatItNames) {
  static const Shape kKind{{}, true};
  static const Shape kItem{{{"id", nullptr}, {"blob", &kKind}}};
  static const Shape kTop{{{"items", &kItem}, {"name", nullptr}}};
  auto v = parse(R"({"other":[1,{"x":[null,"s"]}],"NAME":"n","items":[{"id":"a","junk":{"deep":[[]]},"blob":{"k":[1,2]}},)"
                 R"([[1],{"id":"nested"}],7,{"ID":"b"}],"name":"m"})",
                 &kTop);
  ASSERT_TRUE(v) << v.error().text;
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "NAME");
  EXPECT_EQ(v->members[1].first, "items");
  EXPECT_EQ(v->members[2].second.text, "m");
  const Value& items = v->members[1].second;
  ASSERT_EQ(items.items.size(), 4u);
  ASSERT_EQ(items.items[0].members.size(), 2u);  // "junk" passed over
  const Value& blob = items.items[0].members[1].second;
  EXPECT_EQ(blob.kind, Kind::Object);
  EXPECT_TRUE(blob.members.empty());  // its kind and its text only
  EXPECT_EQ(blob.raw, R"({"k":[1,2]})");
  EXPECT_EQ(items.items[1].kind, Kind::Array);
  EXPECT_TRUE(items.items[1].items.empty());  // an array in a shaped array: its kind only
  EXPECT_EQ(items.items[1].raw, R"([[1],{"id":"nested"}])");
  EXPECT_EQ(items.items[2].text, "7");
  EXPECT_EQ(items.items[3].members[0].second.text, "b");

  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  const std::string tooDeep = "{\"other\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}";
  const std::string refused[] = {
      R"({"other":[1,2,}],"name":"n"})",    R"({"other":{"a" 1}})",      R"({"other":{"a":1,}})",
      R"({"other":{1:2}})",                 R"({"other":"\x"})",        R"({"other":"\u12"})",
      "{\"other\":\"a\tb\"}",             R"({"other":tru})",          R"({"other":-})",
      R"({"other":01})",                    R"({"other":1.})",           R"({"other":[)",
      R"({"other":{"a":[1 2]}})",           R"({"items":[{"junk":nul}]})", R"({"name":"n"} x)",
      tooDeep,                              "{\"other\":" + deep + "}",  R"({"other":{}, "x")",
      R"({"other":[1,2}})",                 R"({"other":{"a":[1}}})",    R"({"other":{"a":1]})",
  };
  for (const std::string& in : refused) {
    SCOPED_TRACE(in.substr(0, 60));
    auto whole = parse(in);
    auto shaped = parse(in, &kTop);
    ASSERT_FALSE(whole);
    ASSERT_FALSE(shaped);
    EXPECT_EQ(whole.error().text, shaped.error().text);
  }
  EXPECT_FALSE(parse(tooDeep, &kTop));
}

TEST(MatchField, PrefersExactThenIgnoresCase) {
  // The result is the index of the matching name in the list, or -1 if none matches.
  EXPECT_EQ(matchField("path", {"path", "content"}), 0);
  EXPECT_EQ(matchField("PATH", {"path", "content"}), 0);
  EXPECT_EQ(matchField("Content", {"path", "content"}), 1);
  EXPECT_EQ(matchField("paths", {"path", "content"}), -1);
  EXPECT_EQ(matchField("tool_calls", {"tool_call_id", "tool_calls"}), 1);
  // U+017F LATIN SMALL LETTER LONG S folds to "s", the Kelvin sign to "k".
  EXPECT_EQ(matchField("me\xC5\xBF\xC5\xBF" "age", {"message"}), 0);
  // The literal is split because 'e' is a hex digit and would otherwise be read as part of the
  // \xAA escape; the 'a' in the line above has the same problem.
  EXPECT_EQ(matchField("\xE2\x84\xAA" "ey", {"key"}), 0);
}

TEST(DecodeText, NullLeavesTheFieldAndOtherKindsFail) {
  std::string out = "kept";
  Value null;
  // An empty Status means success, so the false here says that null was accepted, and the next
  // check that it left the field untouched.
  EXPECT_FALSE(decodeText(null, out, "path"));
  EXPECT_EQ(out, "kept");
  auto num = parse("12");
  ASSERT_TRUE(num);
  Status s = decodeText(*num, out, "path");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "cannot decode number into text field \"path\"");
}

}  // namespace
}  // namespace dorbin::json
