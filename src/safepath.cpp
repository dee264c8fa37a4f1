#include "safepath.h"

#include <vector>

#include "text.h"

namespace dorbin {

namespace {

std::vector<std::string_view> splitElements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> kept;
  for (std::string_view e : splitElements(p)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(e);
      }
      continue;
    }
    kept.push_back(e);
  }
  std::string out;
  out.reserve(p.size() + 1);
  if (rooted) out.push_back('/');
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

Result<std::string> relativePath(std::string_view base, std::string_view target) {
  const std::string b = cleanPath(base);
  const std::string t = cleanPath(target);
  if (b == t) return std::string(".");
  if ((b[0] == '/') != (t[0] == '/'))
    return fail("can't make " + t + " relative to " + b);
  std::vector<std::string_view> be = b == "." ? std::vector<std::string_view>{} : splitElements(b);
  std::vector<std::string_view> te = t == "." ? std::vector<std::string_view>{} : splitElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  if (common < be.size() && be[common] == "..")
    return fail("can't make " + t + " relative to " + b);
  std::string out;
  for (size_t i = common; i < be.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += "..";
  }
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(te[i]);
  }
  return out;
}

Result<std::string> resolveSafe(std::string_view root, std::string_view p) {
  if (p.empty()) return fail("empty path");
  if (p[0] == '/') return fail("absolute paths are not allowed: " + std::string(p));
  std::string joined;
  joined.reserve(root.size() + 1 + p.size());
  joined.append(root).push_back('/');
  joined.append(p);
  std::string cleaned = cleanPath(joined);
  auto rel = relativePath(root, cleaned);
  if (!rel) return fail(wrap("cannot resolve " + quote(p), std::move(rel).error()));
  if (*rel == ".." || rel->starts_with("../")) return fail("path escapes project root: " + std::string(p));
  return cleaned;
}

}  // namespace dorbin
