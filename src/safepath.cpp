#include "safepath.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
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
  bool guarded = false;       // a walk for a write: each directory passed is looked at
  std::vector<Id> gitdirs;    // the directories ".git" files on the way name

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

// Whether text begins as git's HEAD does: "ref:", any of git's white space
// (line breaks too), and then "refs/", or a hexadecimal object name. Git
// reads no further.
bool headForm(std::string_view text) {
  if (text.starts_with("ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && std::string_view(" \t\n\r").find(text[0]) != std::string_view::npos) text.remove_prefix(1);
    return text.starts_with("refs/");
  }
  size_t hex = 0;
  while (hex < text.size() && std::isxdigit(static_cast<unsigned char>(text[hex]))) ++hex;
  return hex >= 40;
}

// The start of the small regular file name in dir, or nullopt with errno set.
std::optional<std::string> head(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out(4096, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// What a check found: yes, no, or could not tell (errno set).
enum class Seen { No, Yes, Failed };

// Whether an entry name stands in dir as a kind of file; a link counts, as
// git follows it.
Seen standsAt(int dir, const char* name, mode_t kind) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Seen::No : Seen::Failed;
  return (st.st_mode & S_IFMT) == kind || S_ISLNK(st.st_mode) ? Seen::Yes : Seen::No;
}

// Whether git can enter name in dir, which is all it asks of objects and
// refs: a directory, a link (followed), or a file with an execute bit.
Seen enterable(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Seen::No : Seen::Failed;
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) ? Seen::Yes
                                                                                                        : Seen::No;
}

// Whether dir holds a HEAD of git's form: a link (whatever it names) or a
// regular file that begins as git's HEAD does. On failure, op names the call.
Seen holdsHead(int dir, const char*& op) {
  struct stat st;
  op = "stat";
  if (::fstatat(dir, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR ? Seen::No : Seen::Failed;
  if (S_ISLNK(st.st_mode)) return Seen::Yes;
  if (!S_ISREG(st.st_mode)) return Seen::No;
  op = "open";
  auto text = head(dir, "HEAD");
  if (!text) return Seen::Failed;
  return headForm(*text) ? Seen::Yes : Seen::No;
}

// Whether dir, holding a HEAD of git's form or about to, has what else makes
// it a git directory: objects and refs, but for the one named in `making`,
// which is about to be made; or a commondir file, which sends git to find
// them (and the config) where it says.
Seen gitShape(int dir, bool hasHead, std::string_view making, std::string& checked) {
  if (!hasHead) return Seen::No;
  if (making == "commondir") return Seen::Yes;
  const Seen common = standsAt(dir, "commondir", S_IFREG);
  if (common != Seen::No) {
    checked = "commondir";
    return common;
  }
  for (const char* name : {"objects", "refs"}) {
    if (making == name) continue;
    const Seen s = enterable(dir, name);
    if (s != Seen::Yes) {
      checked = name;
      return s;
    }
  }
  return Seen::Yes;
}

bool checkFailed(Place& out, const std::string& what, const char* op = "stat") {
  out.err = errno;
  out.checkFailed = std::string(op) + " " + what;
  return false;
}

// Looks at a directory a guarded walk passes (st of it, path its place on
// disk). False, with out saying why, when the walk must stop there.
bool guardDir(Walk& w, int dir, const std::string& path, const struct stat& st, Place& out) {
  // A ".git" file makes the directory it names git's, wherever that stands.
  struct stat gst;
  if (::fstatat(dir, ".git", &gst, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(gst.st_mode)) {
      auto text = head(dir, ".git");
      if (!text) return checkFailed(out, path + "/.git", "open");
      // As git reads it: the whole file, less the line breaks at its end.
      std::string_view line = *text;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.starts_with("gitdir: ") && line.size() > 8) {
        line.remove_prefix(8);
        const std::string named = cleanPath(line[0] == '/' ? std::string(line) : path + "/" + std::string(line));
        if (auto rest = w.inside(named)) {
          const Place g = locate(w.root, rest->empty() ? w.root : cleanPath(w.root + "/" + *rest), LastLink::Follow);
          if (g.found() && S_ISDIR(g.st.st_mode)) {
            w.gitdirs.push_back(idOf(g.st));
          } else if (!g.found() && !g.escapes && g.err != ENOENT && g.err != ENOTDIR) {
            errno = g.err;
            return checkFailed(out, named);
          }
        }
      }
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return checkFailed(out, path + "/.git");
  }
  if (std::find(w.gitdirs.begin(), w.gitdirs.end(), idOf(st)) != w.gitdirs.end()) {
    out.gitDir = true;
    return false;
  }
  const char* op;
  const Seen h = holdsHead(dir, op);
  if (h == Seen::Failed) return checkFailed(out, path + "/HEAD", op);
  std::string name;
  const Seen shape = gitShape(dir, h == Seen::Yes, "", name);
  if (shape == Seen::Failed) return checkFailed(out, path + "/" + name);
  if (shape == Seen::Yes) {
    out.gitDir = true;
    return false;
  }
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
  if (w.guarded) {
    struct stat st;
    if (::fstat(w.rootFd.get(), &st) != 0) return failed(errno, ".");
    if (!guardDir(w, w.rootFd.get(), w.root, st, out)) return;
  }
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
      // Everything below is new too: a deep path would use up a small disk's inodes.
      if (out.made.empty() && 1 + w.todo.size() > kMaxNewDirs) {
        out.tooMany = 1 + w.todo.size();
        return failed(EPERM, name);
      }
      // The last of HEAD, objects and refs would make a git directory here.
      if (name == "objects" || name == "refs") {
        const char* op;
        const Seen h = holdsHead(w.at(), op);
        if (h == Seen::Failed) return (void)checkFailed(out, w.pathOf("HEAD"), op);
        std::string missing;
        const Seen shape = gitShape(w.at(), h == Seen::Yes, name, missing);
        if (shape == Seen::Failed) return (void)checkFailed(out, w.pathOf(missing));
        if (shape == Seen::Yes) {
          out.gitDir = true;
          return failed(EPERM, name);
        }
      }
      if (::mkdirat(w.at(), name.c_str(), 0755) == 0) {
        // Kept so that a create that fails can take back what it made.
        Fd parent(::fcntl(w.at(), F_DUPFD_CLOEXEC, 0));
        if (!parent.valid()) {
          const int err = errno;
          ::unlinkat(w.at(), name.c_str(), AT_REMOVEDIR);
          return failed(err, name);
        }
        out.made.emplace_back(std::move(parent), name);
      } else if (errno != EEXIST) {
        return failed(errno, name);
      }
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
    if (w.guarded && !guardDir(w, fd.get(), w.pathOf(name), st, out)) return;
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

Place locate(const std::string& root, std::string_view abs, LastLink last, bool guarded) {
  Place out;
  Walk w;
  w.guarded = guarded;
  if (start(w, root, abs, out)) run(w, End::AtLast, last, false, out);
  return out;
}

Place locateNew(const std::string& root, std::string_view abs, bool makeDirs) {
  Place out;
  Walk w;
  w.guarded = true;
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

void unmake(Place& at) {
  for (auto it = at.made.rbegin(); it != at.made.rend(); ++it) ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
  at.made.clear();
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

namespace {

std::string failure(const Error& e) { return "error: " + e.text; }

std::string sysFailure(std::string_view op, std::string_view path, int err) {
  return failure(errnoError(op, path, err));
}

std::string inGit(std::string_view p) { return "error: " + gitDirText(p); }
std::string inGitDir(std::string_view p) { return "error: path is inside a git directory: " + std::string(p); }
std::string inSettings(std::string_view p) { return "error: path is the agent's own settings file: " + std::string(p); }
std::string escapes(std::string_view p) { return "error: " + linkEscapeText(p); }
std::string isDirectory(std::string_view p) { return "error: path is a directory: " + std::string(p); }

// Devices, FIFOs and sockets may block, never end, or belong to someone else.
std::string notRegular(const std::string& abs) { return "error: open " + abs + ": not a regular file"; }

// The system would stop at a NUL byte and act on a shorter path than the one checked.
bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Longer than a plain open of root/p would take. Checked on the text as sent,
// before any walk, so a long path makes no directories.
bool tooLong(std::string_view root, std::string_view p) { return root.size() + 1 + p.size() > kMaxPath; }

std::string parentDir(const std::string& abs) {
  size_t slash = abs.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return abs.substr(0, slash);
}

// abs, as sent and cleaned, names one of the root's settings files.
bool namesSettingsFile(const std::string& root, const std::string& abs) {
  auto rel = relativePath(root, abs);
  return rel && rel->find('/') == std::string::npos && isSettingsName(*rel);
}

bool isSettingsPlace(const Place& at) { return at.top && isSettingsName(at.name); }

// The refusal, if any, for a target that is one of the root's settings files
// as start-up finds them, links followed: the file one names (whatever its
// name, or a hard link to it), or the file a dangling one would name. A
// lookup that fails otherwise than by absence refuses too.
std::string settingsIdentity(const std::string& root, const Place& target, const struct stat& st, std::string_view p) {
  for (std::string_view name : {".env", ".config.json"}) {
    const std::string abs = cleanPath(root + "/" + std::string(name));
    const Place s = locate(root, abs, LastLink::Follow);
    if (s.found() ? target.found() && s.st.st_dev == st.st_dev && s.st.st_ino == st.st_ino
                  : !s.missing.empty() && s.missing == target.missing)
      return inSettings(p);
    if (!s.found() && !s.escapes && s.err != ENOENT && s.err != ENOTDIR) return sysFailure("stat", abs, s.err);
  }
  return {};
}

// The refusal for what a walk stopped at, if it did.
std::string walkRefusal(const Place& at, std::string_view p, const std::string& abs, const char* op) {
  if (at.escapes) return escapes(p);
  if (at.git) return inGit(p);
  if (at.gitDir) return inGitDir(p);
  if (!at.checkFailed.empty()) return failure(Error{at.checkFailed + ": " + std::strerror(at.err), nullptr});
  if (at.found() && isSettingsPlace(at)) return inSettings(p);
  if (at.err) return sysFailure(op, abs, at.err);
  return {};
}

// The lexical gate and the checks on the text as sent; abs set when passed.
std::string checkText(const std::string& root, std::string_view p, bool writes, const char* nulOp, const char* longOp,
                      Target& t) {
  auto abs = resolveSafe(root, p);
  if (!abs) return failure(abs.error());
  if (writes && namesGitDir(p)) return inGit(p);
  if (writes && namesSettingsFile(root, *abs)) return inSettings(p);
  t.abs = std::move(*abs);
  if (holdsNul(t.abs)) return sysFailure(nulOp, t.abs, EINVAL);
  if (tooLong(root, p)) return sysFailure(longOp, t.abs, ENAMETOOLONG);
  return {};
}

// A HEAD of git's form written where objects and refs (or a commondir)
// stand, or a commondir written beside such a HEAD, would complete a git directory.
bool completesGitDir(const Place& at, std::string_view content, std::string& refused, std::string_view p,
                     const std::string& abs) {
  std::string missing;
  Seen shape;
  if (at.name == "HEAD" && headForm(content)) {
    shape = gitShape(at.dir.get(), true, "", missing);
  } else if (at.name == "commondir") {
    const char* op;
    const Seen h = holdsHead(at.dir.get(), op);
    if (h == Seen::Failed) {
      refused = sysFailure(op, parentDir(abs) + "/HEAD", errno);
      return true;
    }
    shape = gitShape(at.dir.get(), h == Seen::Yes, "commondir", missing);
  } else {
    return false;
  }
  if (shape == Seen::Failed) {
    refused = sysFailure("stat", parentDir(abs) + "/" + missing, errno);
  } else if (shape == Seen::Yes) {
    refused = inGitDir(p);
  }
  return !refused.empty();
}

void gateCreate(const std::string& root, std::string_view p, std::string_view content, Target& t) {
  if (!(t.refused = checkText(root, p, true, "stat", "open", t)).empty()) return;
  const std::string& abs = t.abs;
  // Whatever stands there, followed through links inside the root, is kept.
  const Place existing = locate(root, abs, LastLink::Follow, true);
  if (existing.escapes) {
    t.refused = escapes(p);
  } else if (existing.git) {
    t.refused = inGit(p);
  } else if (existing.gitDir) {
    t.refused = inGitDir(p);
  } else if (existing.found() && isSettingsPlace(existing)) {
    t.refused = inSettings(p);
  } else if (existing.found()) {
    t.refused = "error: file already exists: " + std::string(p);
  } else if (!existing.checkFailed.empty()) {
    t.refused = walkRefusal(existing, p, abs, "stat");
  } else {
    t.refused = settingsIdentity(root, existing, existing.st, p);
  }
  if (!t.refused.empty()) return;
  t.at = locateNew(root, abs, true);
  const Place& at = t.at;
  if (at.tooMany) {
    t.refused = "error: create " + abs + ": would make more than " + std::to_string(kMaxNewDirs) + " directories";
  } else if (at.escapes || at.git || at.gitDir || !at.checkFailed.empty()) {
    t.refused = walkRefusal(at, p, abs, "mkdir");
  } else if (at.settings) {
    t.refused = inSettings(p);
  } else if (at.err) {
    t.refused = sysFailure("mkdir", at.failedAt.empty() ? parentDir(abs) : at.failedAt, at.err);
  } else if (isSettingsPlace(at)) {
    t.refused = inSettings(p);
  } else {
    completesGitDir(at, content, t.refused, p, abs);
  }
  if (!t.refused.empty()) unmake(t.at);
}

void gateEdit(const std::string& root, std::string_view p, std::string_view content, Target& t) {
  if (!(t.refused = checkText(root, p, true, "stat", "stat", t)).empty()) return;
  t.at = locate(root, t.abs, LastLink::Follow, true);
  if (!(t.refused = walkRefusal(t.at, p, t.abs, "stat")).empty()) return;
  if (S_ISDIR(t.at.st.st_mode)) {
    t.refused = isDirectory(p);
    return;
  }
  if (!S_ISREG(t.at.st.st_mode)) {
    t.refused = notRegular(t.abs);
    return;
  }
  // Still a regular file when opened (no link, and non-blocking in case it
  // was swapped for a FIFO); never O_CREAT, so an edit never makes a file.
  t.file = Fd(::openat(t.at.dir.get(), t.at.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!t.file.valid()) {
    t.refused = sysFailure("open", t.abs, errno);
  } else if (::fstat(t.file.get(), &t.st) != 0) {
    t.refused = sysFailure("stat", t.abs, errno);
  } else if (!S_ISREG(t.st.st_mode)) {
    t.refused = notRegular(t.abs);
  } else if ((t.refused = settingsIdentity(root, t.at, t.st, p)).empty()) {
    completesGitDir(t.at, content, t.refused, p, t.abs);
  }
  if (!t.refused.empty()) t.file = Fd(-1);
}

void gateDelete(const std::string& root, std::string_view p, Target& t) {
  auto abs = resolveSafe(root, p);
  if (abs && *abs == root) {
    t.refused = "error: refusing to delete project root";
    return;
  }
  if (!(t.refused = checkText(root, p, true, "stat", "stat", t)).empty()) return;
  // The link itself, when it is the last element, is what goes: what it
  // points to is neither changed nor judged for git or the settings.
  t.at = locate(root, t.abs, LastLink::Keep, true);
  if (!(t.refused = walkRefusal(t.at, p, t.abs, "stat")).empty()) return;
  if (S_ISLNK(t.at.st.st_mode)) {
    // Its target is judged only when it lies inside the root; one outside or
    // missing is never looked at.
    const Place target = locate(root, t.abs, LastLink::Follow);
    if (target.found() && S_ISDIR(target.st.st_mode)) {
      t.refused = isDirectory(p);
    } else if (!target.found() && !target.escapes && target.err != ENOENT) {
      t.refused = sysFailure("stat", t.abs, target.err);
    }
  } else if (S_ISDIR(t.at.st.st_mode)) {
    t.refused = isDirectory(p);
  } else {
    t.refused = settingsIdentity(root, t.at, t.at.st, p);
  }
}

}  // namespace

Target lookAt(const std::string& root, std::string_view p, const char* op) {
  Target t;
  if (!(t.refused = checkText(root, p, false, op, op, t)).empty()) return t;
  t.at = locate(root, t.abs, LastLink::Follow);
  if (t.at.escapes) {
    t.refused = escapes(p);
  } else if (t.at.err) {
    t.refused = sysFailure(op, t.abs, t.at.err);
  }
  return t;
}

Target gateWrite(const std::string& root, std::string_view p, Write op, std::string_view content) {
  Target t;
  switch (op) {
    case Write::Create: gateCreate(root, p, content, t); break;
    case Write::Edit: gateEdit(root, p, content, t); break;
    case Write::Delete: gateDelete(root, p, t); break;
  }
  return t;
}

}  // namespace dorbin
