// An accepted path is the root or lies under it after cleaning; a refused one
// carries one of the four refusal texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "safepath.h"

namespace {

bool within(const std::string& root, const std::string& p) {
  if (root == "/") return !p.empty() && p[0] == '/';
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string p(reinterpret_cast<const char*>(data), size);
  for (const std::string root : {"/srv/proj", "/", "/a/b/c"}) {
    auto r = dorbin::resolveSafe(root, p);
    if (r) {
      if (!within(root, *r) || *r != dorbin::cleanPath(*r)) std::abort();
      if (r->find("/../") != std::string::npos || r->ends_with("/..")) std::abort();
    } else {
      const std::string& t = r.error().text;
      if (t != "empty path" && t.rfind("absolute paths are not allowed: ", 0) != 0 &&
          t.rfind("path escapes project root: ", 0) != 0 && t.rfind("cannot resolve ", 0) != 0)
        std::abort();
    }
  }
  return 0;
}
