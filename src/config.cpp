#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "fd.h"
#include "http.h"
#include "json.h"
#include "safepath.h"
#include "text.h"
#include "tools.h"

namespace dorbin {

namespace {

// Reads lines of at most kMaxEnvLine bytes before the line feed. A carriage
// return right before the line feed, or ending the last line, is dropped.
class LineScanner {
 public:
  // Both arguments are kept by reference and must outlive the scanner.
  LineScanner(const ReadFn& read, const std::string& path) : read_(read), path_(path) {}

  // 1 with a line (valid until the next call), 0 at the end, -1 with err set.
  int next(std::string_view& line, int lineno, Error& err) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // A line can arrive whole in one read and still be too long, so the limit is checked here
        // as well as on an unfinished line.
        if (nl - pos_ > kMaxEnvLine) return tooLong(lineno, err);
        line = std::string_view(buf_).substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return dropCR(line);
      }
      // Checked before reading more, so an endless line cannot grow the buffer past 65535 + 65536
      // bytes.
      if (buf_.size() - pos_ > kMaxEnvLine) return tooLong(lineno, err);
      if (eof_) {
        if (pos_ == buf_.size()) return 0;
        line = std::string_view(buf_).substr(pos_);
        pos_ = buf_.size();
        return dropCR(line);
      }
      // Moves the unfinished line to the front to make room; this is what invalidates the view
      // handed out by the previous call.
      buf_.erase(0, pos_);
      pos_ = 0;
      const size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t n;
      do {
        n = read_(buf_.data() + old, kChunk);
      } while (n < 0 && errno == EINTR);
      // The buffer still contains the unfilled room here, so the scanner must not be used after
      // -1; scanEnv returns at once.
      if (n < 0) {
        err = errnoError("read", path_, errno);
        return -1;
      }
      buf_.resize(old + static_cast<size_t>(n));
      // The loop goes round once more to hand out an unterminated last line: "A=1\nB=2" gives A=1,
      // then B=2, then 0.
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

  const ReadFn& read_;
  const std::string& path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Opens a project file the way the tools open theirs: found by the walk that
// keeps links inside the directory holding it, its type known from an O_PATH
// descriptor before anything opens it, since opening a FIFO blocks and opening
// some devices acts. Non-blocking and without following, in case the file was
// swapped meanwhile.
Result<Fd> openConfigFile(const std::string& path, bool& missing) {
  missing = false;
  const size_t slash = path.rfind('/');
  // "/srv/proj/.env" gives "/srv/proj", "/.env" gives "/", and a bare name gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const Place at = locate(dir, path, LastLink::Follow);
  if (at.escapes) return fail(linkEscapeText(path.substr(slash + 1)));
  if (at.err) {
    // A missing file is still a failed Result, so callers must look at `missing` before they look
    // at the error.
    if (at.err == ENOENT) missing = true;
    return fail(errnoError("open", path, at.err));
  }
  if (!S_ISREG(at.st.st_mode)) return fail("open " + path + ": not a regular file");
  Fd fd(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError("open", path, errno));
  // Type and size are taken from the descriptor that will be read, not from the earlier lookup,
  // which may describe another file by now.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  // Four settings fit in a few hundred bytes; a large file would only cost
  // time and memory before the prompt.
  if (st.st_size > kMaxProjectFile)
    return fail("file is " + std::to_string(st.st_size) + " bytes; project files over 1 MiB are not read");
  return fd;
}

Result<std::string> readWhole(int fd, const std::string& path) {
  try {
    std::string out;
    struct stat st;
    // The size is only a hint that saves reallocations; the end is known from a read of 0 bytes.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("read", path, errno));
      }
      if (n == 0) return out;
      out.append(chunk, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary read error, so callers have one failure path.
    return fail(errnoError("read", path, ENOMEM));
  } catch (const std::length_error&) {
    return fail(errnoError("read", path, ENOMEM));
  }
}

bool allowedName(std::string_view key, Names allowed) {
  return std::find(allowed.begin(), allowed.end(), key) != allowed.end();
}

// Sets the allowed pairs that the environment lacks and lists the others once
// each, in the order they first appear; a set of those seen keeps that linear.
void apply(const std::vector<std::pair<std::string, std::string>>& pairs, std::vector<std::string>& ignored,
           Names allowed) {
  std::unordered_set<std::string> seen(ignored.begin(), ignored.end());
  for (const auto& [key, val] : pairs) {
    // scanEnv drops empty keys itself, but a JSON object may have "" as a member name.
    if (key.empty()) continue;
    if (allowedName(key, allowed)) {
      // The first of two equal keys wins here, so OPENAI_MODEL=a followed by OPENAI_MODEL=b in
      // .env leaves a. In JSON the later one wins, because parseJSONConfig has already merged
      // them.
      setIfEmpty(key, val);
    } else if (seen.insert(key).second) {
      ignored.emplace_back(key);
    }
  }
}

bool present(const char* key) { return std::getenv(key) != nullptr; }
bool nonEmpty(const char* key) { return present(key) && *std::getenv(key) != '\0'; }

}  // namespace

std::string_view unquote(std::string_view s) {
  // The length check keeps a lone quote from serving as both ends. Nothing inside is unescaped,
  // and only the outer pair goes: "'a'" becomes 'a'.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

void setIfEmpty(std::string_view key, std::string_view val) {
  if (key.empty()) return;
  // The explicit length 2 makes the NUL part of the searched set; without it the literal would end
  // after "=".
  if (key.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return;
  if (val.find('\0') != std::string_view::npos) return;
  const std::string k(key);
  if (std::getenv(k.c_str()) != nullptr) return;
  ::setenv(k.c_str(), std::string(val).c_str(), 0);
}

Status scanEnv(const ReadFn& read, const std::string& path, std::vector<std::pair<std::string, std::string>>& pairs) {
  LineScanner scanner(read, path);
  std::string_view line;
  Error err;
  for (int lineno = 1;; ++lineno) {
    int r = scanner.next(line, lineno, err);
    if (r < 0) return err;
    if (r == 0) return std::nullopt;
    std::string_view t = trimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    // Only "export" followed by a space is recognised; with a tab it stays part of the key.
    if (t.starts_with("export ")) t.remove_prefix(7);
    // Splits at the first "=", so a value may contain more of them.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return Error{"line " + std::to_string(lineno) + ": missing '='", nullptr};
    const std::string_view key = trimSpace(t.substr(0, eq));
    // Trimming comes before unquoting, so spaces inside quotes survive: K = " v " gives K the
    // value " v " with both spaces. A "#" after the value is kept as part of it.
    if (!key.empty()) pairs.emplace_back(key, unquote(trimSpace(t.substr(eq + 1))));
  }
}

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a .env file; on a failure, those of the lines before it.
Status readEnvFile(const std::string& path, Pairs& pairs) {
  bool missing;
  auto fd = openConfigFile(path, missing);
  if (missing) return std::nullopt;
  if (!fd) return fd.error();
  const int f = fd->get();
  return scanEnv([f](char* buf, size_t room) { return ::read(f, buf, room); }, path, pairs);
}

}  // namespace

Status loadEnvFile(const std::string& path, std::vector<std::string>& ignored, Names allowed) {
  Pairs pairs;
  Status s = readEnvFile(path, pairs);
  // Lines before a failure still count, so what they give is applied either way.
  apply(pairs, ignored, allowed);
  return s;
}

Result<std::vector<std::pair<std::string, std::string>>> parseJSONConfig(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v).error());
  std::vector<std::pair<std::string, std::string>> pairs;
  if (v->kind == json::Kind::Null) return pairs;
  if (v->kind != json::Kind::Object) return fail(json::kindError(v->kind, "an object of texts"));
  // Maps each key to its index in `pairs`. The views come from the parsed members, not from the
  // copies in `pairs`, which may move.
  std::unordered_map<std::string_view, size_t> at;
  pairs.reserve(v->members.size());
  for (auto& [key, val] : v->members) {
    std::string s;
    if (Status st = json::decodeText(val, s, key)) return fail(std::move(*st));
    auto [it, fresh] = at.try_emplace(key, pairs.size());
    if (fresh) {
      pairs.emplace_back(key, std::move(s));
    } else {
      // {"a":"1","b":"2","a":"3"} finds a at index 0 again and yields a=3, b=2.
      pairs[it->second].second = std::move(s);
    }
  }
  return pairs;
}

namespace {

// The pairs of a .config.json file, all or none.
Status readJSONFile(const std::string& path, Pairs& pairs) {
  bool missing;
  auto fd = openConfigFile(path, missing);
  if (missing) return std::nullopt;
  if (!fd) return fd.error();
  auto text = readWhole(fd->get(), path);
  if (!text) return text.error();
  auto read = parseJSONConfig(*text);
  if (!read) return read.error();
  pairs = std::move(*read);
  return std::nullopt;
}

}  // namespace

Status loadJSONConfig(const std::string& path, std::vector<std::string>& ignored, Names allowed) {
  Pairs pairs;
  if (Status s = readJSONFile(path, pairs)) return s;
  apply(pairs, ignored, allowed);
  return std::nullopt;
}

std::string ignoredNote(std::string_view file, const std::vector<std::string>& names) {
  std::string out = "note: ";
  out.append(file).append(": ignored ");
  for (size_t i = 0; i < names.size(); ++i) out.append(i ? ", " : "").append(names[i]);
  out += " (project files may set only ";
  // Names kSettings, whatever list the loaders were given as `allowed`.
  for (size_t i = 0; i < std::size(kSettings); ++i) out.append(i ? ", " : "").append(kSettings[i]);
  out += ")";
  return out;
}

Status loadConfig(const std::string& root, ConfigReport& report) {
  // Only a URL that was absent and then set to a text is one a file chose; a
  // key that was absent and then present is one a file gave.
  const bool hadURL = present("OPENAI_BASE_URL");
  const bool hadKey = present("OPENAI_API_KEY");
  const bool hadModel = present("OPENAI_MODEL");
  auto note = [&](const char* file, const Pairs& pairs) {
    if (!hadURL && report.baseURLFrom.empty() && nonEmpty("OPENAI_BASE_URL")) report.baseURLFrom = file;
    if (!hadModel && report.modelFrom.empty() && nonEmpty("OPENAI_MODEL")) report.modelFrom = file;
    if (!hadKey && report.keyFrom.empty() && present("OPENAI_API_KEY")) report.keyFrom = file;
    const auto givesKey = [](const auto& p) { return p.first == "OPENAI_API_KEY" && !p.second.empty(); };
    if (hadKey && report.keyOverridden.empty() && std::any_of(pairs.begin(), pairs.end(), givesKey))
      report.keyOverridden = file;
  };
  // Read here rather than through the loaders, to see whether a file names a key.
  std::vector<std::string> ignored;
  Pairs pairs;
  Status env = readEnvFile(cleanPath(root + "/.env"), pairs);
  apply(pairs, ignored, kSettings);
  if (env) return wrap(".env", std::move(*env));
  report.envIgnored = std::move(ignored);
  note(".env", pairs);
  ignored.clear();
  pairs.clear();
  if (Status s = readJSONFile(cleanPath(root + "/.config.json"), pairs)) return wrap(".config.json", std::move(*s));
  apply(pairs, ignored, kSettings);
  report.jsonIgnored = std::move(ignored);
  note(".config.json", pairs);
  return std::nullopt;
}

Result<long> exchangeLimit(std::string_view text) {
  constexpr long kMaxSeconds = 1'000'000;
  if (text.empty()) return kDefaultTimeoutMs;
  long seconds = 0;
  for (char c : text) {
    // Testing after every digit keeps the sum below 10,000,010, so it cannot overflow however long
    // the text is. "90" goes 9, 90 and returns 90000; "1000001" fails at its last digit, "-1" at
    // the sign.
    if (c < '0' || c > '9' || (seconds = seconds * 10 + (c - '0')) > kMaxSeconds) {
      return fail("invalid DORBIN_TIMEOUT " + quote(text) + ": want whole seconds from 0 to 1000000 (0: no limit)");
    }
  }
  return seconds * 1000;
}

Result<size_t> readLimit(std::string_view text) {
  if (text.empty()) return kDefaultReadLimit;
  size_t bytes = 0;
  bool whole = true;
  for (char c : text)
    whole = whole && c >= '0' && c <= '9' && (bytes = bytes * 10 + static_cast<size_t>(c - '0')) <= kMaxReadLimit;
  if (!whole || bytes == 0)
    return fail("invalid DORBIN_READ_LIMIT " + quote(text) + ": want whole bytes from 1 to " +
                std::to_string(kMaxReadLimit));
  return bytes;
}

Status checkBaseURL(std::string_view url) {
  if (startsWithFold(url, "http://") || startsWithFold(url, "https://")) return std::nullopt;
  return Error{"OPENAI_BASE_URL must start with http:// or https://", nullptr};
}

Status checkKeyDestination(const ConfigReport& report) {
  if (report.baseURLFrom.empty() || !report.keyFrom.empty()) return std::nullopt;
  std::string text = report.baseURLFrom +
                     " sets OPENAI_BASE_URL but OPENAI_API_KEY comes from the environment, and a key from the "
                     "environment goes only to a base URL from the environment or the default; ";
  // Keeping the key in the project's files is what that user already did.
  if (!report.keyOverridden.empty()) {
    text += "the project's " + report.keyOverridden +
            " sets OPENAI_API_KEY too, but the environment's comes first: unset OPENAI_API_KEY, or export "
            "OPENAI_BASE_URL";
  } else {
    text += "to use that service, export OPENAI_BASE_URL, or keep that service's key in the project's .env or "
            ".config.json";
  }
  return Error{std::move(text), nullptr};
}

}  // namespace dorbin
