#include "safepath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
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

namespace {

// As many links as the system itself follows in one lookup.
constexpr int kMaxLinks = 40;

// A directory's identity on disk.
struct Id {
  dev_t dev;
  ino_t ino;
  bool operator==(const Id&) const = default;
};

Id idOf(const struct stat& st) { return Id{st.st_dev, st.st_ino}; }

bool isGitName(std::string_view e) { return equalsFold(e, ".git"); }

// One walk below the root. Only the current directory is held open; the
// names and identities of the directories above it are kept for "..". The
// parent on disk is taken only when it is still the directory walked through;
// if something moved meanwhile, ".." walks down again from the root by names,
// so a moved directory never leads out. Each ".." costs one lookup, not one
// per level: a deep tree stays linear.
struct Walk {
  std::string root;  // cleaned
  Fd rootFd{-1};
  Fd cur{-1};        // empty while at the root
  std::vector<std::string> below;
  std::vector<Id> ids;  // of each directory in below
  std::deque<std::string> todo;
  int links = 0;
  std::optional<std::string> realRoot;

  int at() const { return cur.valid() ? cur.get() : rootFd.get(); }
  bool atRoot() const { return !cur.valid(); }

  // The path text of name in the current directory, for messages.
  std::string pathOf(std::string_view name) const {
    std::string out = root;
    auto add = [&out](std::string_view e) {
      if (out.back() != '/') out.push_back('/');
      out.append(e);
    };
    for (const auto& b : below) add(b);
    add(name);
    return out;
  }

  // The elements of t (absolute, cleaned) below the root, matched against the
  // root as given and as the system resolves it; nullopt when t is outside.
  std::optional<std::string> inside(const std::string& t) {
    if (!realRoot) {
      char* r = ::realpath(root.c_str(), nullptr);
      realRoot = r ? std::string(r) : root;
      std::free(r);
    }
    for (const std::string* base : {&root, &*realRoot}) {
      if (*base == "/") return t.substr(1);
      if (t == *base) return std::string();
      if (t.size() > base->size() && t.starts_with(*base) && t[base->size()] == '/')
        return t.substr(base->size() + 1);
    }
    return std::nullopt;
  }

  void prepend(std::string_view p) {
    auto el = splitElements(p);
    for (auto it = el.rbegin(); it != el.rend(); ++it) todo.emplace_front(*it);
  }

  void enter(Fd fd, std::string name, const struct stat& st) {
    cur = std::move(fd);
    below.push_back(std::move(name));
    ids.push_back(idOf(st));
  }

  void toRoot() {
    cur = Fd(-1);
    below.clear();
    ids.clear();
  }

  // Moves up one directory; false when that would leave the root.
  bool up(Place& out) {
    if (below.empty()) {
      if (root == "/") return true;  // nothing lies above "/"
      out.escapes = true;
      return false;
    }
    below.pop_back();
    ids.pop_back();
    if (below.empty()) {
      cur = Fd(-1);
      return true;
    }
    Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (parent.valid() && ::fstat(parent.get(), &st) == 0 && idOf(st) == ids.back()) {
      cur = std::move(parent);
      return true;
    }
    Fd fd(-1);
    for (size_t i = 0; i < below.size(); ++i) {
      Fd next(::openat(fd.valid() ? fd.get() : rootFd.get(), below[i].c_str(),
                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid() || ::fstat(next.get(), &st) != 0) {
        out.err = errno;
        return false;
      }
      ids[i] = idOf(st);
      fd = std::move(next);
    }
    cur = std::move(fd);
    return true;
  }

  Fd takeCurrent() { return cur.valid() ? std::move(cur) : std::move(rootFd); }
};

// Reads the link that fd (opened with O_PATH | O_NOFOLLOW) stands for. A
// target longer than the system reads is too long, as for the system.
bool readLink(int fd, std::string& out) {
  out.resize(kMaxPath + 1);
  ssize_t n = ::readlinkat(fd, "", out.data(), out.size());
  if (n < 0) return false;
  if (n == 0) {
    errno = ENOENT;
    return false;
  }
  if (static_cast<size_t>(n) > kMaxPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

enum class End { AtLast, Inside };

// Runs w.todo. AtLast leaves the last element in out (with its directory);
// Inside descends into every element and leaves out.dir on the last one.
void run(Walk& w, End end, LastLink last, bool makeDirs, Place& out) {
  auto failed = [&](int err, std::string_view name) {
    out.err = err;
    if (end == End::Inside) out.failedAt = w.pathOf(name);
    if (err == ENOENT && !out.escapes) {
      std::string missing = w.pathOf(name);
      for (const auto& e : w.todo) missing.append("/").append(e);
      out.missing = cleanPath(missing);
    }
  };
  while (!w.todo.empty()) {
    std::string name = std::move(w.todo.front());
    w.todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!w.up(out)) return;
      continue;
    }
    if (isGitName(name)) {
      out.git = true;
      if (makeDirs) return failed(EPERM, name);
    }
    if (makeDirs && w.atRoot() && isSettingsName(name)) {
      out.settings = true;
      return failed(EPERM, name);
    }
    Fd fd(::openat(w.at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT && makeDirs) {
      // Below a new directory all is new and holds no link, unless a ".."
      // climbs back out (which the system would not resolve either): a
      // ".git" still to come would be refused there, so nothing is made for it.
      if (std::any_of(w.todo.begin(), w.todo.end(), isGitName)) {
        out.git = true;
        return failed(EPERM, name);
      }
      if (std::find(w.todo.begin(), w.todo.end(), "..") != w.todo.end()) return failed(ENOENT, name);
      if (::mkdirat(w.at(), name.c_str(), 0755) != 0 && errno != EEXIST) return failed(errno, name);
      fd = Fd(::openat(w.at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid()) return failed(errno, name);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failed(errno, name);
    const bool final = end == End::AtLast && w.todo.empty();
    if (S_ISLNK(st.st_mode)) {
      if (final && last == LastLink::Keep) {
        out.top = w.atRoot();
        out.dir = w.takeCurrent();
        out.name = std::move(name);
        out.st = st;
        return;
      }
      if (++w.links > kMaxLinks) return failed(ELOOP, name);
      std::string target;
      if (!readLink(fd.get(), target)) return failed(errno, name);
      if (target[0] == '/') {
        auto rest = w.inside(cleanPath(target));
        if (!rest) {
          out.escapes = true;
          return;
        }
        w.toRoot();
        w.prepend(*rest);
      } else {
        w.prepend(target);
      }
      continue;
    }
    if (final) {
      out.top = w.atRoot();
      out.dir = w.takeCurrent();
      out.name = std::move(name);
      out.st = st;
      return;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR, name);
    w.enter(std::move(fd), std::move(name), st);
  }
  // The walk ended on a directory: the root itself, or a link to a directory.
  out.top = w.atRoot();
  out.dir = w.takeCurrent();
  if (end == End::AtLast) {
    out.name.assign(1, '.');  // not = ".": g++ 12 warns falsely (-Wrestrict)
    if (::fstat(out.dir.get(), &out.st) != 0) out.err = errno;
  }
}

// Opens the root and queues the elements of abs below it.
bool start(Walk& w, const std::string& root, std::string_view abs, Place& out) {
  w.root = cleanPath(root);
  auto rel = relativePath(root, abs);
  if (!rel) {
    out.err = EINVAL;
    return false;
  }
  w.rootFd = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!w.rootFd.valid()) {
    out.err = errno;
    return false;
  }
  w.prepend(*rel);
  return true;
}

}  // namespace

Place locate(const std::string& root, std::string_view abs, LastLink last) {
  Place out;
  Walk w;
  if (start(w, root, abs, out)) run(w, End::AtLast, last, false, out);
  return out;
}

Place locateNew(const std::string& root, std::string_view abs, bool makeDirs) {
  Place out;
  Walk w;
  if (!start(w, root, abs, out)) return out;
  if (w.todo.empty()) {
    out.err = EEXIST;  // the root itself
    return out;
  }
  std::string last = std::move(w.todo.back());
  w.todo.pop_back();
  run(w, End::Inside, LastLink::Follow, makeDirs, out);
  if (out.found()) out.name = std::move(last);
  return out;
}

std::string linkEscapeText(std::string_view p) {
  return "path escapes project root through a symbolic link: " + std::string(p);
}

bool namesGitDir(std::string_view p) {
  for (std::string_view e : splitElements(p))
    if (isGitName(e)) return true;
  return false;
}

bool isSettingsName(std::string_view e) { return equalsFold(e, ".env") || equalsFold(e, ".config.json"); }

std::string gitDirText(std::string_view p) { return "path is inside a .git directory: " + std::string(p); }

}  // namespace dorbin
