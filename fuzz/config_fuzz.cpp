// A .config.json of any bytes. Decoded, it holds every key once in the order
// it first appears with its last value (null as ""); applied, it sets exactly
// the allowed keys among them and lists the others once each, and a file
// that fails sets nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "fuzz_support.h"
#include "json.h"

using dorbin::fuzz::require;

namespace {

// The loader gets this list, and the checks below use the same one, so a key added here is covered
// on both sides.
constexpr std::string_view kAllowed[] = {"A", "B", "OPENAI_MODEL"};

// The path is made once per process and reused for every input. mkstemp fills in the X's in place
// with a unique name, so fuzzers running side by side don't overwrite each other's file.
const std::string& scratchFile() {
  static const std::string path = [] {
    char tmpl[] = "/dev/shm/dorbin-config-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) {
      char fallback[] = "/tmp/dorbin-config-fuzz-XXXXXX";
      fd = ::mkstemp(fallback);
      ::close(fd);
      return std::string(fallback);
    }
    ::close(fd);
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = dorbin::parseJSONConfig(text);

  // What the rules say, from the reader's tree.
  std::vector<std::pair<std::string, std::string>> want;
  bool ok = false;
  if (auto v = dorbin::json::parse(text)) {
    ok = v->kind == dorbin::json::Kind::Null || v->kind == dorbin::json::Kind::Object;
    std::map<std::string, size_t> at;
    for (const auto& [k, val] : v->members) {
      // One number, boolean, array or object as a value fails the whole document. The pairs
      // gathered so far stay in want, which is read only when ok holds.
      if (val.kind != dorbin::json::Kind::String && val.kind != dorbin::json::Kind::Null) {
        ok = false;
        break;
      }
      // A repeated key keeps its first slot and takes the later value: {"A":"1","B":null,"A":"2"}
      // gives A=2, then B="".
      auto [it, fresh] = at.try_emplace(k, want.size());
      if (fresh) want.emplace_back(k, "");
      want[it->second].second = val.kind == dorbin::json::Kind::String ? val.text : "";
    }
  }
  require(decoded.has_value() == ok, "decodes exactly when it is null or an object of texts and nulls");
  if (decoded) require(*decoded == want, "each key once, first-seen order, the later value, null as empty");

  // The environment outlives each input, so a value set by an earlier one would be mistaken for
  // this one's.
  for (std::string_view k : kAllowed) ::unsetenv(std::string(k).c_str());
  FILE* f = std::fopen(scratchFile().c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::vector<std::string> ignored;
  const dorbin::Status s = dorbin::loadJSONConfig(scratchFile(), ignored, kAllowed);
  require(s.has_value() != ok, "loading fails exactly when decoding does");
  std::vector<std::string> want_ignored;
  for (std::string_view k : kAllowed) {
    const char* got = std::getenv(std::string(k).c_str());
    std::optional<std::string> expect;
    // An environment value ends at its first NUL, so an allowed key whose text contains one is
    // expected to stay unset.
    for (const auto& [key, val] : want)
      if (ok && key == k && val.find('\0') == std::string::npos) expect = val;
    require(expect ? got && *expect == got : got == nullptr, "exactly the allowed keys are set, a failure sets none");
  }
  if (ok) {
    for (const auto& [key, val] : want) {
      bool allowed = false;
      for (std::string_view k : kAllowed) allowed = allowed || key == k;
      // An empty key is neither set nor listed.
      if (!allowed && !key.empty()) want_ignored.push_back(key);
    }
    require(ignored == want_ignored, "the other keys are listed once each, in order");
  }
  return 0;
}
