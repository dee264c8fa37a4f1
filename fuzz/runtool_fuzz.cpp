// Any tool call on a scratch root that holds links leading out of it:
// whatever it does, nothing beside the root changes. The first byte picks the
// tool, the rest are the arguments.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tools.h"

namespace {

struct Sandbox {
  std::string top, root, sentinel;
  Sandbox() {
    char tmpl[] = "/tmp/dorbin-fuzz-XXXXXX";
    top = ::mkdtemp(tmpl);
    root = top + "/proj";
    sentinel = top + "/outside.txt";
    ::mkdir(root.c_str(), 0755);
    FILE* f = std::fopen(sentinel.c_str(), "w");
    std::fputs("untouched", f);
    std::fclose(f);
    links();
  }
  // Links out of the root, to the sentinel and above it, and one dangling.
  void links() const {
    (void)::symlink("../outside.txt", (root + "/out").c_str());
    (void)::symlink("..", (root + "/up").c_str());
    (void)::symlink(sentinel.c_str(), (root + "/abs").c_str());
    (void)::symlink("../new.txt", (root + "/dangling").c_str());
  }
};

size_t entries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  static const char* names[] = {"read_file", "create_file", "edit_file", "delete_file", "list_directory", "x"};
  if (size == 0) return 0;
  const std::string name = names[data[0] % 6];
  const std::string args(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)dorbin::runTool(box.root, name, args);
  char seen[16] = {};
  FILE* f = std::fopen(box.sentinel.c_str(), "rb");
  const size_t n = f ? std::fread(seen, 1, sizeof seen, f) : 0;
  if (f) std::fclose(f);
  if (n != 9 || std::memcmp(seen, "untouched", 9) != 0) std::abort();
  struct stat st;
  if (entries(box.top) != 2) std::abort();  // only proj/ and outside.txt
  if (::stat(box.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::abort();
  // Start each call from the same root so runs stay small and repeatable.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(box.root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    std::filesystem::remove_all(it->path(), ec);
  box.links();
  return 0;
}
