// Landlock by hand: Debian 12's headers stop at ABI 2 and glibc has no
// wrappers, so the records and constants used are defined here and the
// calls go through syscall(2), and one source builds on both releases.
#include "sandbox.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fd.h"
#include "text.h"

namespace dorbin {
namespace {

#ifdef __NR_landlock_create_ruleset
constexpr long kCreateRuleset = __NR_landlock_create_ruleset;
constexpr long kAddRule = __NR_landlock_add_rule;
constexpr long kRestrictSelf = __NR_landlock_restrict_self;
#else
// Added after the system call tables were unified: the same on every architecture.
constexpr long kCreateRuleset = 444;
constexpr long kAddRule = 445;
constexpr long kRestrictSelf = 446;
#endif

// The kernel takes a shorter record from older callers and a longer one
// whose unknown tail is zero, so one layout serves every ABI.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
constexpr uint64_t kAbi1Rights = (1ull << 13) - 1;  // execute, read, write, and making or removing any entry
constexpr uint64_t kRefer = 1ull << 13;             // ABI 2: linking or renaming across directories
constexpr uint64_t kTruncate = 1ull << 14;          // ABI 3
constexpr uint64_t kIoctlDev = 1ull << 15;          // ABI 5
// A rule for anything but a directory may carry only these; more is refused.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// ABI 6: no signals to processes outside, no abstract sockets of theirs.
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr uint64_t kScopeSignal = 1ull << 1;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif

Error reason(int err) { return Error{std::strerror(err), nullptr}; }

uint64_t handledRights(long abi) {
  uint64_t rights = kAbi1Rights;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// Grants `rights` beneath path, or on it when it is no directory. A path
// that cannot be opened grants nothing and is an error only when required.
Status allow(int ruleset, const std::string& path, uint64_t rights, bool required) {
  Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return required ? Status(reason(errno)) : std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return reason(errno);
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  const PathBeneathAttr rule{rights, fd.get()};
  if (::syscall(kAddRule, ruleset, kRulePathBeneath, &rule, 0) != 0) return reason(errno);
  return std::nullopt;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void addList(std::vector<std::string>& out, const std::string& list) {
  size_t from = 0;
  while (from <= list.size()) {
    size_t colon = list.find(':', from);
    if (colon == std::string::npos) colon = list.size();
    if (colon > from) out.push_back(list.substr(from, colon - from));
    from = colon + 1;
  }
}

}  // namespace

Result<SandboxMode> sandboxMode(std::string_view text) {
  if (text.empty()) return SandboxMode::kBestEffort;
  if (text == "off") return SandboxMode::kOff;
  if (text == "require") return SandboxMode::kRequire;
  return fail("invalid DORBIN_SANDBOX " + quote(text) + ": want off or require");
}

std::vector<std::string> linkDirectories(const std::string& link) {
  std::vector<std::string> out;
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return out;
  target.resize(static_cast<size_t>(n));
  if (target[0] != '/') target = parentOf(link) + "/" + target;
  out.push_back(parentOf(target));
  // A chain of links may end in yet another directory.
  if (char* real = ::realpath(link.c_str(), nullptr)) {
    out.push_back(parentOf(real));
    std::free(real);
  }
  return out;
}

std::vector<std::string> readablePaths() {
  std::vector<std::string> out = {"/usr", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};
  for (std::string& dir : linkDirectories("/etc/resolv.conf")) out.push_back(std::move(dir));
  if (std::string file = getEnv("SSL_CERT_FILE"); !file.empty()) out.push_back(std::move(file));
  // OpenSSL and ncurses read these as lists.
  addList(out, getEnv("SSL_CERT_DIR"));
  if (std::string dir = getEnv("TERMINFO"); !dir.empty()) out.push_back(std::move(dir));
  addList(out, getEnv("TERMINFO_DIRS"));
  addList(out, getEnv("LOCPATH"));
  const char* home = std::getenv("HOME");
  // The line editor reads $EDITRC when it is set, else ~/.editrc.
  if (const char* editrc = std::getenv("EDITRC")) {
    if (*editrc) out.emplace_back(editrc);
  } else if (home) {
    out.push_back(std::string(home) + "/.editrc");
  }
  if (home) out.push_back(std::string(home) + "/.terminfo");
  // LeakSanitizer lists the threads and reads the mappings at exit, and a
  // report names functions from the program's own file; the rest of
  // /proc/self (environ, where the key is) stays shut.
  if (kLeakChecked) out.insert(out.end(), {"/proc/self/task", "/proc/self/maps", "/proc/self/exe"});
  return out;
}

Result<int> raiseWall(const std::string& root, const std::vector<std::string>& readable) {
  // Without it an unprivileged process may not restrict itself.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(reason(errno));
  const long abi = ::syscall(kCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 0) return fail(reason(errno));
  const uint64_t handled = handledRights(abi);
  // No network rules: they restrict ports, not hosts, and would break redirects.
  const RulesetAttr attr{handled, 0, abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
  Fd ruleset(static_cast<int>(::syscall(kCreateRuleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return fail(reason(errno));
  if (Status bad = allow(ruleset.get(), root, handled & ~kExecute, true)) return fail(std::move(*bad));
  for (const std::string& path : readable) {
    if (Status bad = allow(ruleset.get(), path, kReadFile | kReadDir, false)) return fail(std::move(*bad));
  }
  if (::syscall(kRestrictSelf, ruleset.get(), 0) != 0) return fail(reason(errno));
  return static_cast<int>(abi);
}

}  // namespace dorbin
