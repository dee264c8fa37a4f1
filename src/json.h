// JSON for the chat wire: a strict reader into a small tree, typed-decoding
// helpers, and a writer that escapes texts by the wire rules.
#ifndef DORBIN_JSON_H_
#define DORBIN_JSON_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace dorbin::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

// A parsed or built JSON value. Objects keep their members in source order,
// duplicates included; Number keeps its source text.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String contents (decoded) or Number source text
  std::vector<Value> items;
  std::vector<Member> members;
  std::string_view raw;  // the value's text in the parsed input, valid while that input lives

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Without recursion, so a tree as deep as the reader allows is freed on a small stack.
  ~Value();

  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);
};

struct Member {
  std::string first;  // the key
  Value second;
};

inline constexpr int kMaxDepth = 10000;

// Which members of the objects in a value are built: those named here (by
// the matching decoding uses: exactly, or letter case aside), each with the
// shape of its own value, or whole when that is null. The rest are checked
// as JSON and passed over, nothing built. For an array the shape is that of
// each item; a scalar is always built. A raw shape keeps of an array or
// object only its kind and raw text.
struct Shape {
  std::vector<std::pair<std::string_view, const Shape*>> members;
  bool raw = false;
  // As the shape of an array's items: only the first item is built (the
  // rest are checked and passed over; eachUnbuiltItem reads them).
  bool firstOnly = false;
  // As the shape of an array's items: each must be an object or null, so
  // after one that is not, where the decoding stops, no item is built.
  bool recordsOnly = false;
};

// The shape that keeps of a value only its kind (and a scalar whole).
inline const Shape kKindOnly{{}, true};

// Reads exactly one JSON value surrounded by nothing but white space. Escapes
// are resolved; invalid UTF-8 and escaped lone surrogates become U+FFFD.
// Errors read like "invalid character 'x' looking for beginning of value (at
// byte 3)" or "unexpected end of JSON input". With a shape, only the members
// it names are built; the input must be valid JSON all the same.
[[nodiscard]] Result<Value> parse(std::string_view in, const Shape* shape = nullptr);

// Calls f with each item of array (as parse left it) past those it built,
// each read from the raw text by shape and dropped before the next is read;
// stops at the first status f returns.
[[nodiscard]] Status eachUnbuiltItem(const Value& array, const Shape* shape, const std::function<Status(Value&)>& f);

// "null", "string", "number", ... as used in decode errors.
[[nodiscard]] const char* kindName(Kind k) noexcept;

// Index into names of the field that a member key selects: the exact name if
// one matches, otherwise one that differs only in letter case; -1 for none.
[[nodiscard]] int matchField(std::string_view key, std::initializer_list<std::string_view> names);

// Moves a string value into out; null leaves out as it is. Any other kind
// fails with "cannot decode <kind> into text field \"<field>\"".
[[nodiscard]] Status decodeText(Value& v, std::string& out, std::string_view field);

// Error for a value of the wrong kind where a record or list is expected.
[[nodiscard]] Error kindError(Kind got, std::string_view what);

// Appends s as a JSON string: ", \\ and controls escaped, <, >, &, U+2028 and
// U+2029 as \u escapes, each byte that is not valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// A valid JSON text without the white space outside its strings, everything
// else as written, except that a byte that is not valid UTF-8 inside a string
// becomes the escape \ufffd so the result is valid JSON.
[[nodiscard]] std::string compact(std::string_view valid);

// Appends v compactly; object members are written in byte order of their keys.
void write(std::string& out, const Value& v);

}  // namespace dorbin::json

#endif  // DORBIN_JSON_H_
