// The JSON writer and reader against each other. Any bytes written as a
// string read back as themselves with each invalid byte as U+FFFD, and the
// written text holds nothing a browser or terminal could take for markup or
// a line break. Any document the reader accepts writes, reads and writes
// again to the same text, and reading only some of its members accepts and
// refuses exactly what reading it whole does.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "json.h"

using dorbin::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string w;
  dorbin::json::appendString(w, in);
  for (const char c : w) {
    const auto b = static_cast<unsigned char>(c);
    require(b >= 0x20 && b != '<' && b != '>' && b != '&', "no raw control, <, > or & in a written string");
  }
  require(w.find("\xE2\x80\xA8") == std::string::npos && w.find("\xE2\x80\xA9") == std::string::npos,
          "no raw U+2028 or U+2029 in a written string");
  require(dorbin::fuzz::validUTF8(w), "a written string is valid UTF-8");
  auto back = dorbin::json::parse(w);
  require(back && back->kind == dorbin::json::Kind::String, "a written string reads back");
  require(back->text == dorbin::fuzz::repaired(in), "a string reads back as written, invalid bytes as U+FFFD");

  // Reading only some members checks the rest all the same: the same
  // verdict and the same error, and a kept member as the whole reading has it.
  static const dorbin::json::Shape kept{{}, true};
  static const dorbin::json::Shape inner{{{"b", nullptr}, {"raw", &kept}}};
  static const dorbin::json::Shape outer{{{"a", &inner}, {"Text", nullptr}}};
  auto doc = dorbin::json::parse(in);
  auto shaped = dorbin::json::parse(in, &outer);
  require(doc.has_value() == shaped.has_value(), "a shaped reading accepts what the whole reading accepts");
  if (!doc) {
    require(doc.error().text == shaped.error().text, "a shaped reading fails with the whole reading's error");
    return 0;
  }
  require(shaped->raw == doc->raw && shaped->kind == doc->kind, "a shaped reading spans the same value");
  std::string once, twice;
  dorbin::json::write(once, *doc);
  auto again = dorbin::json::parse(once);
  require(again.has_value(), "what the writer writes, the reader reads");
  dorbin::json::write(twice, *again);
  require(once == twice, "write(parse(write(v))) == write(v)");
  require(dorbin::json::compact(doc->raw) == dorbin::json::compact(dorbin::json::compact(doc->raw)),
          "compact text is already compact");
  return 0;
}
