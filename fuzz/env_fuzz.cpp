// The .env scanner on texts around its 65,535-byte line limit. The same
// text, delivered in pieces cut anywhere, gives the same pairs and the same
// failure as in one piece, and both agree with a model of the format written
// from its rules, line by line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "fuzz_support.h"
#include "text.h"

using dorbin::fuzz::require;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

struct Scan {
  Pairs pairs;
  std::optional<std::string> error;
};

Scan scan(const std::string& text, const std::vector<size_t>& cuts) {
  size_t at = 0, next = 0;
  auto read = [&](char* buf, size_t room) -> ssize_t {
    size_t n = std::min(room, text.size() - at);
    if (!cuts.empty()) n = std::min(n, cuts[next++ % cuts.size()]);
    std::memcpy(buf, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
  Scan s;
  if (dorbin::Status st = dorbin::scanEnv(read, "fuzz.env", s.pairs)) s.error = st->text;
  return s;
}

// The format's rules, one line at a time.
Scan model(std::string_view text) {
  Scan s;
  int lineno = 0;
  while (!text.empty()) {
    ++lineno;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > dorbin::kMaxEnvLine) {
      s.error = "line " + std::to_string(lineno) + ": longer than 65535 bytes";
      return s;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = dorbin::trimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.substr(0, 7) == "export ") t.remove_prefix(7);
    const size_t eq = t.find('=');
    if (eq == 0 || eq == std::string_view::npos) {
      s.error = "line " + std::to_string(lineno) + ": missing '='";
      return s;
    }
    const std::string_view key = dorbin::trimSpace(t.substr(0, eq));
    std::string_view val = dorbin::trimSpace(t.substr(eq + 1));
    if (val.size() >= 2 && (val[0] == '"' || val[0] == '\'') && val.back() == val[0]) val = val.substr(1, val.size() - 2);
    if (!key.empty()) s.pairs.emplace_back(key, val);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) cuts.push_back(in.ConsumeIntegralInRange<size_t>(1, 70000));
  // A long line built from a seed byte, so lines near the limit are cheap to reach.
  std::string text;
  if (in.ConsumeBool()) {
    const size_t len = in.ConsumeIntegralInRange<size_t>(65500, 65540);
    text = "K=" + std::string(len - 2, static_cast<char>(in.ConsumeIntegralInRange('a', 'z')));
    if (in.ConsumeBool()) text += '\r';
    if (in.ConsumeBool()) text += '\n';
  }
  text += in.ConsumeRemainingBytesAsString();
  const Scan whole = scan(text, {}), pieces = scan(text, cuts), rules = model(text);
  require(pieces.pairs == whole.pairs && pieces.error == whole.error, "cutting the text anywhere changes nothing");
  require(whole.pairs == rules.pairs, "the pairs are those the format's rules give");
  require(whole.error == rules.error, "the failure is the one the format's rules give");
  return 0;
}
