// Any tool call on a scratch root: whatever it does, nothing beside the root
// changes. The first byte picks the tool, the rest are the arguments.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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
  struct stat st;
  if (::stat(box.sentinel.c_str(), &st) != 0 || st.st_size != 9) std::abort();
  if (entries(box.top) != 2) std::abort();  // only proj/ and outside.txt
  if (::stat(box.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::abort();
  // Start each call from an empty root so runs stay small and repeatable.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(box.root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    std::filesystem::remove_all(it->path(), ec);
  return 0;
}
