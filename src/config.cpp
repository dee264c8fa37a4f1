#include "config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fd.h"
#include "json.h"
#include "safepath.h"
#include "text.h"

namespace dorbin {

namespace {

// Reads lines of at most kMaxEnvLine bytes before the line feed. A carriage
// return right before the line feed, or ending the last line, is dropped.
class LineScanner {
 public:
  LineScanner(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // 1 with a line (valid until the next call), 0 at the end, -1 with err set.
  int next(std::string_view& line, int lineno, Error& err) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ > kMaxEnvLine) return tooLong(lineno, err);
        line = std::string_view(buf_).substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return dropCR(line);
      }
      if (buf_.size() - pos_ > kMaxEnvLine) return tooLong(lineno, err);
      if (eof_) {
        if (pos_ == buf_.size()) return 0;
        line = std::string_view(buf_).substr(pos_);
        pos_ = buf_.size();
        return dropCR(line);
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      const size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + old, kChunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        err = errnoError("read", path_, errno);
        return -1;
      }
      buf_.resize(old + static_cast<size_t>(n));
      if (n == 0) eof_ = true;
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  static int dropCR(std::string_view& line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return 1;
  }

  static int tooLong(int lineno, Error& err) {
    err = Error{"line " + std::to_string(lineno) + ": longer than " + std::to_string(kMaxEnvLine) + " bytes",
                nullptr};
    return -1;
  }

  int fd_;
  const std::string& path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

Result<std::string> readWhole(const std::string& path, bool& missing) {
  missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return fail(errnoError("open", path, errno));
  }
  std::string out;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

void setIfEmpty(std::string_view key, std::string_view val) {
  if (key.empty()) return;
  if (key.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return;
  if (val.find('\0') != std::string_view::npos) return;
  const std::string k(key);
  if (std::getenv(k.c_str()) != nullptr) return;
  ::setenv(k.c_str(), std::string(val).c_str(), 0);
}

Status loadEnvFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return errnoError("open", path, errno);
  }
  LineScanner scanner(fd.get(), path);
  std::string_view line;
  Error err;
  for (int lineno = 1;; ++lineno) {
    int r = scanner.next(line, lineno, err);
    if (r < 0) return err;
    if (r == 0) return std::nullopt;
    std::string_view t = trimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.starts_with("export ")) t.remove_prefix(7);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return Error{"line " + std::to_string(lineno) + ": missing '='", nullptr};
    setIfEmpty(trimSpace(t.substr(0, eq)), unquote(trimSpace(t.substr(eq + 1))));
  }
}

Result<std::map<std::string, std::string>> parseJSONConfig(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v).error());
  std::map<std::string, std::string> pairs;
  if (v->kind == json::Kind::Null) return pairs;
  if (v->kind != json::Kind::Object) return fail(json::kindError(v->kind, "an object of texts"));
  for (auto& [key, val] : v->members) {
    std::string s;
    if (Status st = json::decodeText(val, s, key)) return fail(std::move(*st));
    pairs[key] = std::move(s);
  }
  return pairs;
}

Status loadJSONConfig(const std::string& path) {
  bool missing;
  auto text = readWhole(path, missing);
  if (!text) return text.error();
  if (missing) return std::nullopt;
  auto pairs = parseJSONConfig(*text);
  if (!pairs) return pairs.error();
  for (const auto& [key, val] : *pairs) setIfEmpty(key, val);
  return std::nullopt;
}

Status loadConfig(const std::string& root) {
  if (Status s = loadEnvFile(cleanPath(root + "/.env"))) return wrap(".env", std::move(*s));
  if (Status s = loadJSONConfig(cleanPath(root + "/.config.json"))) return wrap(".config.json", std::move(*s));
  return std::nullopt;
}

}  // namespace dorbin
