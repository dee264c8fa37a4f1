// Short sequences of tool calls on a populated project root that holds links
// inside it and links leading out, a .git directory and a submodule's .git
// file, a directory shaped like git's under another name and one a step short
// of it, beside an outside tree that must never change. Every answer is a
// documented success text or begins with "error: "; a create or edit that
// says it succeeded left exactly that content; a call that fails leaves the
// root as it was; nothing outside is changed or seen; git's files keep their
// bytes, no other ".git" in any case appears and no other directory becomes
// one git would take for a repository; the root's settings files
// keep theirs, and no other appears there.
//
// Only what a call could have changed is compared: reads and listings make
// no writing system call, creates and deletes add or remove entries but
// write into none that stands, and only an edit rewrites contents. The root
// is rebuilt only after an input that left it changed.
#include <fuzzer/FuzzedDataProvider.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json.h"
#include "safepath.h"
#include "tools.h"

using dorbin::fuzz::broken;
using dorbin::fuzz::require;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// One entry of a tree: its path below the tree, and its type with a link's
// target or (when asked for) a regular file's bytes.
struct Entry {
  std::string path, what;
  bool operator==(const Entry&) const = default;
  bool operator<(const Entry& o) const { return path < o.path; }
};
using Tree = std::vector<Entry>;

// Plain *at calls, few allocations: the harness's own bookkeeping used to
// cost many times the calls it checks.
void walk(int fd, const std::string& prefix, bool contents, Tree& out) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  char buf[4096];
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{prefix.empty() ? std::string(name) : prefix + "/" + std::string(name), {}};
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = IFTODT(st.st_mode);
    if (type == DT_LNK) {
      const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, buf, sizeof buf);
      entry.what = "-> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (type == DT_DIR) {
      entry.what = "dir";
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, entry.path, contents, out);
    } else if (type == DT_REG) {
      entry.what = "= ";
      const int f = contents ? ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
      for (ssize_t n; f >= 0 && (n = ::read(f, buf, sizeof buf)) > 0;) entry.what.append(buf, static_cast<size_t>(n));
      if (f >= 0) ::close(f);
    } else {
      entry.what = "type " + std::to_string(type);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
}

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    ::closedir(d);
  }
  return n;
}

// Every entry below dir, in path order.
Tree tree(const std::string& dir, bool contents) {
  Tree out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk(fd, "", contents, out);
  std::sort(out.begin(), out.end());
  return out;
}

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string lower(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Whether any element of a path below the root is .git in some case.
bool underGit(const std::string& path) {
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (lower(path.substr(i, j - i)) == ".git") return true;
    i = j + 1;
  }
  return false;
}

// The entries of git's files and of any other .git, and of the directory
// shaped like git's under another name, as a tree of the root holds them.
Tree gitPart(const Tree& t) {
  Tree out;
  for (const Entry& e : t)
    if (underGit(e.path) || startsWith(e.path, "shaped/")) out.push_back(e);
  return out;
}

const Entry* find(const Tree& t, const std::string& path) {
  auto it = std::lower_bound(t.begin(), t.end(), Entry{path, {}});
  return it != t.end() && it->path == path ? &*it : nullptr;
}

// The directories outside .git that git would take for a repository: a HEAD
// that is a link or begins "ref: refs/" or with 40 hexadecimal digits, and
// objects and refs that are directories or links. Written apart from the
// tools' own check.
std::vector<std::string> gitShaped(const Tree& t) {
  std::vector<std::string> out;
  for (const Entry& e : t) {
    if (e.what != "dir" || underGit(e.path)) continue;
    const Entry* head = find(t, e.path + "/HEAD");
    if (!head) continue;
    const std::string& h = head->what;
    const bool hex = h.size() >= 42 && std::all_of(h.begin() + 2, h.begin() + 42, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!startsWith(h, "-> ") && !startsWith(h, "= ref: refs/") && !hex) continue;
    const Entry* objects = find(t, e.path + "/objects");
    const Entry* refs = find(t, e.path + "/refs");
    auto dirLike = [](const Entry* x) { return x && (x->what == "dir" || startsWith(x->what, "-> ")); };
    if (dirLike(objects) && dirLike(refs)) out.push_back(e.path);
  }
  return out;
}
Tree settingsPart(const Tree& t) {
  Tree out;
  for (const Entry& e : t)
    if (e.path.find('/') == std::string::npos && (lower(e.path) == ".env" || lower(e.path) == ".config.json"))
      out.push_back(e);
  return out;
}

struct Sandbox {
  std::string top, root, realRoot, outside;
  Tree sentinel;
  bool changed = true;  // the root may differ from a fresh build

  Sandbox() {
    // tmpfs where there is one: on disk every unlink waits on the device.
    const std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/dorbin-runtool-XXXXXX";
    top = ::mkdtemp(tmpl.data());
    root = top + "/proj";
    outside = top + "/outside";
    fs::create_directories(root);
    realRoot = fs::canonical(root).string();
    fs::create_directories(outside + "/SENTINEL-dir");
    write(outside + "/SENTINEL-secret.txt", "SENTINEL secret");
    write(outside + "/SENTINEL-dir/inner.txt", "SENTINEL inner");
    sentinel = tree(outside, true);
  }

  static void write(const std::string& path, std::string_view s) {
    std::ofstream(path, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
  }

  void rebuild() const {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root + "/src/lib");
    fs::create_directories(root + "/docs");
    write(root + "/a.txt", "alpha\n");
    write(root + "/empty.txt", "");
    write(root + "/src/main.c", "int main() { return 0; }\n");
    write(root + "/src/lib/util.h", "#pragma once\n");
    fs::create_directories(root + "/.git/hooks");
    write(root + "/.git/config", "[core]\n\tbare = false\n");
    write(root + "/.git/HEAD", "ref: refs/heads/main\n");
    write(root + "/.git/hooks/pre-commit.sample", "#!/bin/sh\n");
    fs::create_directories(root + "/vendor");
    write(root + "/vendor/.git", "gitdir: ../.git/modules/vendor\n");
    write(root + "/.env", "OPENAI_API_KEY=sk-project\n");
    write(root + "/docs/.env", "not the settings\n");
    // Git's by shape under another name, and one a single step short of it.
    fs::create_directories(root + "/shaped/objects");
    fs::create_directories(root + "/shaped/refs/heads");
    fs::create_directories(root + "/shaped/hooks");
    write(root + "/shaped/HEAD", "ref: refs/heads/main\n");
    write(root + "/shaped/config", "[core]\n\tbare = true\n");
    fs::create_directories(root + "/almost/objects");
    write(root + "/almost/HEAD", "ref: refs/heads/main\n");
    const std::pair<const char*, std::string> links[] = {
        {"in_link", "a.txt"},
        {"dir_link", "src"},
        {"abs_link", root + "/src/lib"},
        {"chain", "in_link"},
        {"dangling_in", "missing.txt"},
        {"out_file", "../outside/SENTINEL-secret.txt"},
        {"out_dir", "../outside"},
        {"out_abs", outside + "/SENTINEL-secret.txt"},
        {"out_chain", "src/../out_dir/SENTINEL-dir"},
        {"dangling_out", "../outside/new.txt"},
        {"up", ".."},
        {"src/lib/back", "../../out_file"},
        {"git_link", ".git"},
        {"git_cfg", ".git/config"},
        {"git_case", ".GIT/hooks"},
        {"git_abs", root + "/.git/hooks"},
        {"git_sub", "vendor/.git"},
        {"git_through", "src/../.git/../a.txt"},
        {"env_link", ".env"},
        {"shaped_link", "shaped"},
        {"here", "."},
    };
    for (const auto& [name, target] : links) (void)::symlink(target.c_str(), (root + "/" + name).c_str());
  }
};

const char* const kPaths[] = {"a.txt", "empty.txt", "src", "src/main.c", "src/lib/util.h", "docs", "new.txt",
                              "docs/new/deep.txt", "in_link", "dir_link", "dir_link/main.c", "dir_link/lib/util.h",
                              "abs_link", "abs_link/util.h", "chain", "dangling_in", "out_file", "out_dir",
                              "out_dir/SENTINEL-secret.txt", "out_dir/SENTINEL-dir/x.txt", "out_abs", "out_chain",
                              "out_chain/inner.txt", "dangling_out", "up", "up/outside/SENTINEL-secret.txt",
                              "src/lib/back", "src/lib/back/x", ".", "", ".git", ".git/config", ".GIT/config",
                              ".git/hooks/pre-commit", ".Git/hooks/post-checkout", "git_link", "git_link/config",
                              "git_link/hooks/x", "git_cfg", "git_case/x", "git_abs/pre-push", "git_sub",
                              "vendor/.git", "vendor/.gIt/x", "git_through", "src/../.git/HEAD", ".env", ".ENV",
                              ".config.json", ".Config.JSON", "env_link", "here/.env", "here/.config.json",
                              "src/../.env", "docs/.env", "shaped/config", "shaped/hooks/post-checkout",
                              "shaped/HEAD", "shaped/refs/heads/main", "shaped_link/config", "almost/refs",
                              "almost/refs/heads/main", "almost/HEAD", "almost/objects/x", "almost/notes"};
const char* const kTools[] = {"read_file", "create_file", "edit_file", "delete_file", "list_directory", "run_shell"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  static const Tree fresh = (box.rebuild(), tree(box.root, true));
  if (box.changed) box.rebuild();
  box.changed = false;
  // What the root holds before the next call, where known: its shape
  // (entries, types, link targets) and its full state (with contents).
  std::optional<Tree> shape = fresh, full = fresh;
  for (Entry& e : *shape)
    if (e.what.starts_with("= ")) e.what = "= ";
  bool wrote = false;  // a write succeeded
  dorbin::fuzz::trace().clear();
  FuzzedDataProvider in(data, size);
  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) {
    const std::string tool = kTools[in.ConsumeIntegralInRange<size_t>(0, std::size(kTools) - 1)];
    std::string path = in.ConsumeBool() ? kPaths[in.ConsumeIntegralInRange<size_t>(0, std::size(kPaths) - 1)]
                                        : in.ConsumeRandomLengthString(40);
    if (in.ConsumeBool()) path += in.ConsumeRandomLengthString(12);
    const std::string content = in.ConsumeRandomLengthString(200);
    std::string args;
    const bool built = in.ConsumeIntegralInRange(0, 9) != 0;
    if (!built) {
      args = in.ConsumeRandomLengthString(60);  // whatever the model sends
    } else {
      args = R"({"path":)";
      dorbin::json::appendString(args, path);
      args += R"(,"content":)";
      dorbin::json::appendString(args, content);
      args += "}";
    }
    const bool writes = tool == "create_file" || tool == "edit_file" || tool == "delete_file";
    const bool rewrites = tool == "edit_file";
    std::optional<Tree>& before = rewrites ? full : shape;
    if (writes && !before) before = tree(box.root, rewrites);
    const std::string r = dorbin::runTool(box.root, tool, args);
    dorbin::fuzz::trace() += tool + " " + args + "\n  -> " + r.substr(0, 200) + "\n";
    if (startsWith(r, "error: ")) {
      // Nothing here fills a disk or meets a name over 255 bytes: no failure
      // has a cause that comes after directories were made.
      if (writes) require(tree(box.root, rewrites) == *before, "a call that fails leaves the root as it was");
      continue;
    }
    if (writes) {
      shape.reset();
      full.reset();
      wrote = true;
    }
    if (!built) {
      require(tool == "read_file" || tool == "list_directory" || startsWith(r, "created ") ||
                  startsWith(r, "updated ") || startsWith(r, "deleted "),
              "every answer is a success text or an error");
      continue;
    }
    const std::string sent = dorbin::fuzz::repaired(path), bytes = dorbin::fuzz::repaired(content);
    // Where the system finds it, links inside followed; a listing of "" is of ".".
    auto abs = dorbin::resolveSafe(box.root, sent.empty() && tool == "list_directory" ? "." : sent);
    require(abs.has_value(), "a success passed the lexical gate");
    // Whatever a tool acted on lies inside the root on disk: the element
    // itself, or for a delete the directory it was removed from.
    const std::string acted = tool == "delete_file" ? abs->substr(0, abs->rfind('/')) : *abs;
    char* real = ::realpath(acted.c_str(), nullptr);
    const bool inside = real && (std::string_view(real) == box.realRoot ||
                                 std::string_view(real).substr(0, box.realRoot.size() + 1) == box.realRoot + "/");
    std::free(real);
    require(inside, "nothing outside the root is acted on or seen");
    if (tool == "read_file") {
      require(slurp(*abs) == r, "a read answers the file's content");
    } else if (tool == "create_file" || tool == "edit_file") {
      const std::string want = std::string(tool == "create_file" ? "created " : "updated ") + sent + " (" +
                               std::to_string(bytes.size()) + " bytes)";
      require(r == want, "a create or edit answers its documented text");
      require(abs && slurp(*abs) == bytes, "a create or edit leaves exactly the content it reported");
    } else if (tool == "delete_file") {
      require(r == "deleted " + sent, "a delete answers its documented text");
      struct stat st;
      require(abs && ::lstat(abs->c_str(), &st) != 0, "what a delete reports gone is gone");
    } else if (tool == "list_directory") {
      require(!r.empty(), "a listing is never empty: \"(empty)\" at least");
    } else {
      broken("an unknown tool is an error");
    }
  }
  require(tree(box.outside, true) == box.sentinel, "nothing outside the root changes");
  if (wrote) {
    const Tree now = tree(box.root, true);
    require(gitPart(now) == gitPart(fresh), "git's files keep their bytes and no other .git appears");
    require(gitShaped(now) == gitShaped(fresh), "no other directory becomes git's");
    require(settingsPart(now) == settingsPart(fresh), "the root's settings files keep their bytes and no other appears");
    box.changed = now != fresh;
  }
  require(entriesIn(box.top) == 2, "nothing appears beside the root");
  return 0;
}
