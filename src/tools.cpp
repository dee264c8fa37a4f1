#include "tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "fd.h"
#include "json.h"
#include "safepath.h"
#include "text.h"

namespace dorbin {

namespace {

constexpr char kPathDescription[] = "Relative path from the project root.";
constexpr uintptr_t kHugePage = 2 << 20;
constexpr size_t kHugeRead = 8 << 20;
constexpr size_t kNameMax = 255;  // bytes in one element of a path (NAME_MAX)

json::Value stringProperty(std::string description) {
  return json::Value::object({{"type", json::Value::string("string")},
                              {"description", json::Value::string(std::move(description))}});
}

Tool makeTool(std::string name, std::string description,
              std::vector<std::pair<std::string, std::string>> args) {
  std::vector<json::Member> properties;
  std::vector<json::Value> required;
  for (auto& [arg, desc] : args) {
    required.push_back(json::Value::string(arg));
    properties.push_back({std::move(arg), stringProperty(std::move(desc))});
  }
  json::Value params = json::Value::object({{"type", json::Value::string("object")},
                                            {"properties", json::Value::object(std::move(properties))},
                                            {"required", json::Value::array(std::move(required))}});
  return Tool{"function", ToolFunction{std::move(name), std::move(description), std::move(params)}};
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

std::string failure(const Error& e) { return "error: " + e.text; }

std::string sysFailure(std::string_view op, std::string_view path, int err) {
  return failure(errnoError(op, path, err));
}

// 0, or the errno of the write that failed.
int writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  if (int err = writeFully(fd, data)) return errnoError("write", path, err);
  return std::nullopt;
}

}  // namespace

std::vector<Tool> toolDefinitions() {
  std::vector<Tool> tools;
  tools.reserve(5);
  tools.push_back(makeTool("read_file",
                           "Read a UTF-8 text file relative to the project root. Returns the file contents.",
                           {{"path", kPathDescription}}));
  tools.push_back(makeTool("create_file",
                           "Create a new file with the given content. Fails if the file already exists. "
                           "Parent directories are created as needed.",
                           {{"path", kPathDescription}, {"content", "Full file contents to write."}}));
  tools.push_back(makeTool("edit_file",
                           "Overwrite an existing file with new content. Fails if the file does not exist.",
                           {{"path", kPathDescription}, {"content", "Full replacement contents."}}));
  tools.push_back(makeTool("delete_file", "Delete a file. Fails if the path is a directory or does not exist.",
                           {{"path", kPathDescription}}));
  tools.push_back(makeTool("list_directory",
                           "List the entries of a directory, relative to the project root. Use \".\" for the root.",
                           {{"path", "Relative directory path. Use \".\" for the project root."}}));
  return tools;
}

namespace {

std::string dispatch(const std::string& root, std::string_view name, std::string_view argsJSON, size_t readLimit) {
  std::string path, content;
  if (!argsJSON.empty()) {
    // Only the two fields are built; an array is refused whatever it holds,
    // so of it only the kind is kept.
    static const json::Shape fields{{{"path", &json::kKindOnly}, {"content", &json::kKindOnly}}};
    auto v = json::parse(argsJSON, trimSpace(argsJSON).starts_with('[') ? &json::kKindOnly : &fields);
    if (!v) return "error: invalid arguments: " + v.error().text;
    if (v->kind == json::Kind::Object) {
      // Two members for one field would let the trace line show one path
      // while the tool acts on another.
      int named[2] = {0, 0};
      for (auto& [key, val] : v->members) {
        const int f = json::matchField(key, {"path", "content"});
        if (f >= 0 && ++named[f] > 1)
          return "error: invalid arguments: more than one member names " + quote(f == 0 ? "path" : "content");
      }
      std::string p, c;
      for (auto& [key, val] : v->members) {
        Status s;
        switch (json::matchField(key, {"path", "content"})) {
          case 0: s = json::decodeText(val, p, "path"); break;
          case 1: s = json::decodeText(val, c, "content"); break;
          default: break;
        }
        if (s) return "error: invalid arguments: " + s->text;
      }
      path = std::move(p);
      content = std::move(c);
    } else if (v->kind != json::Kind::Null) {
      return "error: invalid arguments: " + json::kindError(v->kind, "the arguments record").text;
    }
  }
  if (name == "read_file") return doRead(root, path, readLimit);
  if (name == "create_file") return doCreate(root, path, content);
  if (name == "edit_file") return doEdit(root, path, content);
  if (name == "delete_file") return doDelete(root, path);
  if (name == "list_directory") return doList(root, path);
  return "error: unknown tool " + quote(name);
}

}  // namespace

std::string runTool(const std::string& root, std::string_view name, std::string_view argsJSON, size_t readLimit) {
  try {
    return dispatch(root, name, argsJSON, readLimit);
  } catch (const std::bad_alloc&) {
    // Arguments, a listing or a path too large for memory; the conversation goes on.
    return "error: " + std::string(name) + ": " + std::strerror(ENOMEM);
  }
}

namespace {

// Devices, FIFOs and sockets may block, never end, or belong to someone else.
std::string notRegular(std::string_view op, const std::string& abs) {
  return "error: " + std::string(op) + " " + abs + ": not a regular file";
}

Error tooBig(const std::string& abs, off_t size, off_t limit) {
  return Error{"read " + abs + ": file is " + std::to_string(size) + " bytes; files over " + std::to_string(limit) +
                   " bytes are not read (DORBIN_READ_LIMIT)",
               nullptr};
}

// The whole file; a size that cannot be held in memory is a failed read, and
// so is a file that grows past limit while it is read.
Result<std::string> readAll(int fd, const struct stat& st, const std::string& abs, off_t limit) {
  try {
    std::string out;
    size_t want = 64 * 1024;
    if (st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;  // one spare byte sees the end in the same pass
    if (want >= kHugeRead) {
      // Faulting in a large buffer page by page costs more than reading into
      // it; ask for huge pages before the first touch.
      out.reserve(want);
      const auto begin = reinterpret_cast<uintptr_t>(out.data());
      const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
      const uintptr_t last = (begin + want) & ~(kHugePage - 1);
      if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    out.resize(want);
    size_t len = 0;
    for (;;) {
      if (len == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("read", abs, errno));
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);
      if (len > static_cast<size_t>(limit)) {
        struct stat now;
        return fail(tooBig(abs, ::fstat(fd, &now) == 0 && now.st_size > limit ? now.st_size : off_t(len), limit));
      }
    }
    out.resize(len);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(errnoError("read", abs, ENOMEM));
  } catch (const std::length_error&) {
    return fail(errnoError("read", abs, ENOMEM));
  }
}

}  // namespace

std::string doRead(const std::string& root, std::string_view p, size_t limit) {
  const auto max = static_cast<off_t>(std::min(limit, kMaxReadLimit));
  const Target t = lookAt(root, p, "open");
  if (!t.refused.empty()) return t.refused;
  if (S_ISDIR(t.at.st.st_mode)) return sysFailure("read", t.abs, EISDIR);
  if (!S_ISREG(t.at.st.st_mode)) return notRegular("open", t.abs);
  if (t.at.st.st_size > max) return failure(tooBig(t.abs, t.at.st.st_size, max));
  // Still a regular file when opened: no link, and non-blocking in case it was swapped for a FIFO.
  Fd fd(::openat(t.at.dir.get(), t.at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return sysFailure("open", t.abs, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysFailure("stat", t.abs, errno);
  if (!S_ISREG(st.st_mode)) return notRegular("open", t.abs);
  if (st.st_size > max) return failure(tooBig(t.abs, st.st_size, max));
  auto content = readAll(fd.get(), st, t.abs, max);
  if (!content) return failure(content.error());
  return std::move(*content);
}

std::string doCreate(const std::string& root, std::string_view p, std::string_view content) {
  Target t = gateWrite(root, p, Write::Create, content);
  if (!t.refused.empty()) return t.refused;
  // Exclusive, so an entry that appeared since the lookup is reported, not
  // truncated, and a link standing at the name is never followed.
  Fd fd(::openat(t.at.dir.get(), t.at.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int err = errno;
    unmake(t.at);
    return sysFailure("open", t.abs, err);
  }
  Status s = writeAll(fd.get(), content, t.abs);
  if (!s && fd.close() != 0) s = errnoError("close", t.abs, errno);
  if (s) {
    // The file is ours, and so are the directories made for it: leave nothing half-made behind.
    ::unlinkat(t.at.dir.get(), t.at.name.c_str(), 0);
    unmake(t.at);
    return failure(*s);
  }
  return "created " + std::string(p) + " (" + std::to_string(content.size()) + " bytes)";
}

namespace {

int reserveBlocks(int fd, off_t len) { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len); }

// Room for size bytes in the file, claimed before anything is overwritten, so
// a full disk fails the edit and leaves the old content whole. Where blocks
// cannot be reserved, the free space beyond the blocks the file holds stands
// in; another writer can still take it meanwhile.
Status makeRoom(int fd, const struct stat& st, size_t size, const std::string& abs, const SpaceCalls& space) {
  if (size == 0 || space.reserve(fd, static_cast<off_t>(size)) == 0) return std::nullopt;
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return errnoError("write", abs, errno);
  // Nothing known, as from a FUSE file system that gives no sizes: go on as before.
  struct statvfs fs;
  if (space.freeSpace(fd, &fs) != 0 || fs.f_blocks == 0) return std::nullopt;
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : 1;
  const uint64_t needed = (size + unit - 1) / unit * unit;
  const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512;
  if (needed > held && (needed - held) / unit > fs.f_bavail) return errnoError("write", abs, ENOSPC);
  return std::nullopt;
}

// Over this, a write of the whole content would be stopped part-way by the
// file-size limit (SIGXFSZ, or EFBIG where it is ignored).
bool overSizeLimit(size_t size) {
  rlimit lim;
  return ::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && size > lim.rlim_cur;
}

// Rewrites the file through its own descriptor.
Status overwriteInPlace(Fd& fd, const struct stat& st, std::string_view content, const std::string& abs,
                        const SpaceCalls& space) {
  if (Status room = makeRoom(fd.get(), st, content.size(), abs, space)) return room;
  Status s = writeAll(fd.get(), content, abs);
  if (!s && ::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) s = errnoError("truncate", abs, errno);
  if (!s && fd.close() != 0) s = errnoError("close", abs, errno);
  return s;
}

// The extended attributes of a file, names and values; none where the file
// system has none. nullopt when they cannot all be read. Each call gets one
// spare byte, so a size of 0 never turns it into a question for the size.
std::optional<std::vector<std::pair<std::string, std::string>>> attributes(int fd) {
  std::string names;
  for (;;) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0 && errno == ENOTSUP) break;
    if (n < 0) return std::nullopt;
    names.resize(static_cast<size_t>(n) + 1);
    n = ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: one was added meanwhile
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = 0, end; at < names.size(); at = end + 1) {
    end = names.find('\0', at);
    auto& [name, value] = out.emplace_back(names.substr(at, end - at), std::string());
    for (;;) {
      ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (n < 0) return std::nullopt;
      value.resize(static_cast<size_t>(n) + 1);
      n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        break;
      }
      if (errno != ERANGE) return std::nullopt;
    }
  }
  return out;
}

// Gives `to` exactly the extended attributes of `from`, an ACL among them:
// sets each, and drops what `to` got that `from` lacks (an access ACL from
// the directory's default ACL). False when one cannot be set or dropped.
bool copyAttributes(int from, int to) {
  const auto want = attributes(from), have = attributes(to);
  if (!want || !have) return false;
  for (const auto& got : *have) {
    const bool kept = std::any_of(want->begin(), want->end(), [&](const auto& a) { return a.first == got.first; });
    if (!kept && ::fremovexattr(to, got.first.c_str()) != 0) return false;
  }
  for (const auto& [name, value] : *want)
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  return true;
}

// Beside the file, hidden, and saying whose it is if a kill leaves it behind.
std::string tempName(std::string_view name) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != sizeof bits)
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ ::getpid();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".dorbin-%012llx", static_cast<unsigned long long>(bits & 0xffffffffffffULL));
  std::string out(1, '.');  // appended, not "." + ...: g++ 12 warns falsely (-Wrestrict)
  out.append(name.substr(0, kNameMax - 1 - std::strlen(suffix))).append(suffix);
  return out;
}

enum class Replaced { Yes, InPlace };

// Writes the content to a new file beside the old one, gives it the old one's
// owner, group, extended attributes and mode, and renames it over the name:
// the name always holds either file whole. InPlace, having changed nothing,
// where that would lose something (other hard links, an owner, a group or an
// attribute the process cannot set, a directory it cannot write) or where
// there is no room for a second copy. A failure leaves no new file.
Result<Replaced> replaceByRename(const Place& at, const Fd& old, const struct stat& st, std::string_view content,
                                 const std::string& abs) {
  if (st.st_nlink != 1) return Replaced::InPlace;
  std::string tmp;
  Fd fd(-1);
  // A name already taken (by a link planted there, say) is never opened.
  for (int tries = 0; tries < 8 && !fd.valid(); ++tries) {
    tmp = tempName(at.name);
    fd = Fd(::openat(at.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return Replaced::InPlace;
  }
  if (!fd.valid()) return Replaced::InPlace;
  auto drop = [&] { ::unlinkat(at.dir.get(), tmp.c_str(), 0); };
  struct stat mine;
  if (::fstat(fd.get(), &mine) != 0 ||
      ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)) {
    drop();
    return Replaced::InPlace;
  }
  if (int err = writeFully(fd.get(), content)) {
    drop();
    if (err == ENOSPC || err == EDQUOT) return Replaced::InPlace;  // the old file's blocks may still take it
    return fail(errnoError("write", abs, err));
  }
  // After the write, which would clear set-user-ID bits and file capabilities.
  if (!copyAttributes(old.get(), fd.get()) || ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    drop();
    return Replaced::InPlace;
  }
  if (fd.close() != 0) {
    const int err = errno;
    drop();
    if (err == ENOSPC || err == EDQUOT) return Replaced::InPlace;
    return fail(errnoError("close", abs, err));
  }
  if (::renameat(at.dir.get(), tmp.c_str(), at.dir.get(), at.name.c_str()) != 0) {
    drop();
    return Replaced::InPlace;
  }
  return Replaced::Yes;
}

// The file at `at`, opened as fd, holds content afterwards, or on failure
// what it held before. Every signal that can be held waits until the edit is
// done, so none ends it half made, in place or with a new file left behind;
// only SIGKILL can, and then only in place does it cost the old content.
Status replaceContent(const Place& at, Fd& fd, const struct stat& st, std::string_view content,
                      const std::string& abs, const SpaceCalls& space) {
  if (overSizeLimit(content.size())) return errnoError("write", abs, EFBIG);
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  Status s;
  auto replaced = replaceByRename(at, fd, st, content, abs);
  if (!replaced)
    s = std::move(replaced).error();
  else if (*replaced == Replaced::InPlace)
    s = overwriteInPlace(fd, st, content, abs, space);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return s;
}

}  // namespace

std::string doEdit(const std::string& root, std::string_view p, std::string_view content) {
  return doEdit(root, p, content, SpaceCalls{reserveBlocks, ::fstatvfs});
}

std::string doEdit(const std::string& root, std::string_view p, std::string_view content, const SpaceCalls& space) {
  Target t = gateWrite(root, p, Write::Edit, content);
  if (!t.refused.empty()) return t.refused;
  const std::string& abs = t.abs;
  if (Status s = replaceContent(t.at, t.file, t.st, content, abs, space)) return failure(*s);
  return "updated " + std::string(p) + " (" + std::to_string(content.size()) + " bytes)";
}

std::string doDelete(const std::string& root, std::string_view p) {
  const Target t = gateWrite(root, p, Write::Delete);
  if (!t.refused.empty()) return t.refused;
  if (::unlinkat(t.at.dir.get(), t.at.name.c_str(), 0) != 0) return sysFailure("remove", t.abs, errno);
  return "deleted " + std::string(p);
}

std::string doList(const std::string& root, std::string_view p) {
  const Target t = lookAt(root, p.empty() ? std::string_view(".") : p, "open");
  if (!t.refused.empty()) return t.refused;
  const std::string& abs = t.abs;
  if (!S_ISDIR(t.at.st.st_mode)) return sysFailure("open", abs, ENOTDIR);
  Fd fd(::openat(t.at.dir.get(), t.at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return sysFailure("open", abs, errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return sysFailure("open", abs, errno);
  fd.release();  // the stream owns it now
  std::vector<std::string> lines;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return sysFailure("readdirent", abs, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string& line = lines.emplace_back(name);
    if (is_dir) line.push_back('/');
  }
  if (lines.empty()) return "(empty)";
  std::sort(lines.begin(), lines.end());
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace dorbin
