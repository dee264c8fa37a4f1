/*
 * Exercises the sandbox's mode parsing, the search for the directories behind a symlink, and the
 * Landlock wall itself. A raised wall cannot be lowered again in the same process, so the wall
 * tests do their work in a forked child and send its findings back as text. The parent builds the
 * expected text from the same list of attempts and compares the two whole, so a mismatch shows
 * which attempt differed and by which errno. The fixture lays out one directory inside the wall
 * and one outside it, and skips where the kernel has no Landlock.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace dorbin {
namespace {

using testing::exists;
using testing::inChild;
using testing::TempDir;
using testing::writeFile;

// Values must match whole and in lower case. A leading space or trailing newline is refused rather
// than trimmed, so a mistyped setting is reported and does not pass for a valid one.
TEST(SandboxMode, TakesOffAndRequireExactly) {
  struct Case {
    std::string_view in;
    std::optional<SandboxMode> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"", SandboxMode::kBestEffort}, {"off", SandboxMode::kOff}, {"require", SandboxMode::kRequire},
      {"OFF", std::nullopt},          {"on", std::nullopt},       {" off", std::nullopt},
      {"require\n", std::nullopt},    {"0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = sandboxMode(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
    }
  }
  // The newline must come back escaped, as a backslash and an n, so that the message stays on one
  // line.
  EXPECT_EQ(sandboxMode("require\n").error().text, "invalid DORBIN_SANDBOX \"require\\n\": want off or require");
}

// The result is a list, not a set: a relative link to sub/file yields d/sub twice, and the test
// pins that duplicate. Regular and missing paths yield nothing.
TEST(LinkDirectories, NamesTheLinksDirectoryAndItsTargets) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
  writeFile(d / "sub/file", "x");
  writeFile(d / "plain", "x");
  ASSERT_EQ(::symlink("sub/file", (d / "rel").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/resolv.conf", (d / "abs").c_str()), 0);
  ASSERT_EQ(::symlink("rel", (d / "chain").c_str()), 0);
  ASSERT_EQ(::symlink("/resolv.conf", (d / "top").c_str()), 0);
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // With "chain", the link's own text "rel" lies in d while the final target lies in d/sub, hence
  // two different entries. With "top", the directory of "/resolv.conf" must come out as "/" and
  // not as an empty string.
  const Case cases[] = {
      {"plain", {}},
      {"missing", {}},
      {"rel", {d / "sub", d / "sub"}},
      {"abs", {"/nowhere"}},  // dangling: only what its text names
      {"chain", {d.path(), d / "sub"}},
      {"top", {"/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linkDirectories(d / c.name), c.want);
  }
}

// The Landlock ABI the kernel offers, or -1.
long landlockABI() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u); }

// One thing a faulty check might let the process do, and the errno the
// kernel must answer it with (0: allowed).
struct Attempt {
  std::string what;
  // Returns an errno, 0 for success. It runs in the child after the wall is up, so it may capture
  // the test's locals by reference: the fork copied them.
  std::function<int()> act;
  int want;
};

// Must be applied directly to the system call's return value, before another call can overwrite
// errno.
int result(int rc) { return rc < 0 ? errno : 0; }
// The mode 0644 matters only when flags contain O_CREAT; the other opens ignore it.
int openResult(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}
// Returns only if execve fails. On success the calling process is replaced, and the attempts after
// it are not run.
int execResult(const std::string& path) {
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--version"), nullptr};
  return result(::execve(path.c_str(), argv, environ));
}
// Gives the symbolic name, such as "EACCES" for 13, so that a failed comparison can be read
// without a table of numbers.
std::string named(int err) { return err ? strerrorname_np(err) : "allowed"; }

// The variables that could grant more than a test means to.
constexpr const char* kNamingVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "TERMINFO", "TERMINFO_DIRS",
                                            "LOCPATH",       "EDITRC",       "HOME"};

// Runs the attempts in a child walled in to root, with `env` in place of
// the test's own naming variables; one line per attempt in both texts.
void expectBehindWall(const std::string& root, const std::map<std::string, std::string>& env,
                      const std::vector<Attempt>& attempts) {
  // Put together in the parent, from the same attempts and in the same order as the child's text,
  // with lines such as "read outside: EACCES".
  std::string want;
  for (const Attempt& a : attempts) want += a.what + ": " + named(a.want) + "\n";
  const std::string got = inChild([] { return true; }, [&] {
    // Cleared first, then set from env, so a variable the test leaves out is truly absent. This
    // happens in the child, and the test process keeps its own environment.
    for (const char* name : kNamingVariables) ::unsetenv(name);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // readablePaths() has to run after the environment is in place, since the variables decide
    // what it may grant.
    auto wall = raiseWall(root, readablePaths());
    if (!wall) return "raiseWall: " + wall.error().text;
    std::string out;
    for (const Attempt& a : attempts) out += a.what + ": " + named(a.act()) + "\n";
    return out;
  });
  EXPECT_EQ(got, want);
}

class Wall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept for the whole test, because from() and the expected ABI both depend on it.
    abi = landlockABI();
    if (abi < 0) GTEST_SKIP() << "this kernel offers no Landlock: " << std::strerror(errno);
    // The files, links and modes are all made before a test raises a wall, while this process can
    // still write in both directories.
    writeFile(out / "secret.txt", "secret");
    writeFile(root / "inside.txt", "inside");
    writeFile(root / "leaving.txt", "leaving");
    ASSERT_EQ(::symlink((out / "secret.txt").c_str(), (root / "secret-link").c_str()), 0);
    ASSERT_EQ(::symlink(out.path().c_str(), (root / "out-link").c_str()), 0);
    // Statically linked where glibc's is, so only the right on the root
    // itself, not the loader's outside, decides whether it may run.
    writeFile(root / "planted", testing::readFile("/sbin/ldconfig"));
    ASSERT_EQ(::chmod((root / "planted").c_str(), 0755), 0);
  }
  // An errno expected from a kernel that offers the right or scope at `since`.
  int from(long since, int err) const { return abi >= since ? err : 0; }

  long abi = -1;
  // Two separate temporary directories, new for each test: the wall is raised around root, and out
  // stands for the rest of the disk.
  TempDir root, out;
};

TEST_F(Wall, RefusesEverythingOutsideTheRootAndAllowsInside) {
  // A listener outside the wall, on an abstract socket.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sun_path[0] stays a null byte, which is what marks an abstract address. The name is
  // copied in after it, from sun_path + 1.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The process id keeps test processes running at the same time from binding the same name.
  const std::string name = "dorbin-wall-test-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Every byte within this length counts as part of an abstract name, so it covers the null byte
  // and the name but not the rest of sun_path.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), addr_len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  auto connectAbstract = [&] {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The errno is saved before close, which could change it.
    const int err = result(::connect(s, reinterpret_cast<const sockaddr*>(&addr), addr_len));
    ::close(s);
    return err;
  };
  const std::string r = root.path(), o = out.path();
  // The inside attempts build on each other: /sub must exist before made.txt is created in it, and
  // that file is then moved and removed. Signal 0 delivers nothing but still goes through the
  // permission check, so the parent is not disturbed. Where from() is used, an older ABI is
  // expected to allow the attempt.
  expectBehindWall(r, {}, {
      {"read outside", [&] { return openResult(o + "/secret.txt", O_RDONLY); }, EACCES},
      {"write outside", [&] { return openResult(o + "/secret.txt", O_WRONLY); }, EACCES},
      {"create outside", [&] { return openResult(o + "/new.txt", O_WRONLY | O_CREAT); }, EACCES},
      {"list outside", [&] { return openResult(o, O_RDONLY | O_DIRECTORY); }, EACCES},
      {"read through a link that leads out", [&] { return openResult(r + "/secret-link", O_RDONLY); }, EACCES},
      {"create through a link that leads out",
       [&] { return openResult(r + "/out-link/new.txt", O_WRONLY | O_CREAT); }, EACCES},
      {"remove outside", [&] { return result(::unlink((o + "/secret.txt").c_str())); }, EACCES},
      {"make a directory outside", [&] { return result(::mkdir((o + "/dir").c_str(), 0755)); }, EACCES},
      {"hard link out of the root",
       [&] { return result(::link((r + "/inside.txt").c_str(), (o + "/hard").c_str())); }, EACCES},
      {"move out of the root",
       [&] { return result(::rename((r + "/leaving.txt").c_str(), (o + "/moved").c_str())); }, EACCES},
      {"truncate outside", [&] { return result(::truncate((o + "/secret.txt").c_str(), 0)); }, from(3, EACCES)},
      {"read the environment", [] { return openResult("/proc/self/environ", O_RDONLY); }, EACCES},
      {"signal a process outside", [] { return result(::kill(::getppid(), 0)); }, from(6, EPERM)},
      {"connect to an abstract socket outside", connectAbstract, from(6, EPERM)},
      {"read inside", [&] { return openResult(r + "/inside.txt", O_RDONLY); }, 0},
      {"write inside", [&] { return openResult(r + "/inside.txt", O_RDWR); }, 0},
      {"list inside", [&] { return openResult(r, O_RDONLY | O_DIRECTORY); }, 0},
      {"make a directory inside", [&] { return result(::mkdir((r + "/sub").c_str(), 0755)); }, 0},
      {"create inside", [&] { return openResult(r + "/sub/made.txt", O_WRONLY | O_CREAT | O_EXCL); }, 0},
      {"move between directories inside",
       [&] { return result(::rename((r + "/sub/made.txt").c_str(), (r + "/made.txt").c_str())); }, 0},
      {"remove inside", [&] { return result(::unlink((r + "/made.txt").c_str())); }, 0},
      {"read the system's files", [] { return openResult("/etc/passwd", O_RDONLY); }, 0},
      // Last: were one allowed, the child would become that program.
      {"start a program", [] { return execResult("/bin/true"); }, EACCES},
      {"start a program from the root", [&] { return execResult(r + "/planted"); }, EACCES},
  });
  ::close(listener);
  EXPECT_EQ(testing::readFile(o + "/secret.txt"), "secret");
  for (const char* left : {"/new.txt", "/dir", "/hard", "/moved"}) EXPECT_FALSE(exists(o + left)) << left;
  EXPECT_TRUE(exists(r + "/leaving.txt"));
}

// Only root may confine itself without first giving up gaining privileges.
TEST_F(Wall, IsRaisedByAnUnprivilegedUser) {
  // mkdtemp creates the directory with mode 0700, which would shut out the user the child switches
  // to.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  // A child that is already unprivileged stays as it is. Otherwise the group goes first, because
  // after setuid the process may no longer change it. If either call fails, inChild returns a
  // "child failed" text and the comparison below fails.
  const std::string got = inChild([] { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0); },
                                  [&] {
                                    auto wall = raiseWall(root.path(), readablePaths());
                                    return wall ? "ABI " + std::to_string(*wall) : wall.error().text;
                                  });
  // A successful raiseWall returns the ABI it used, which must be the one the kernel reported to
  // the fixture.
  EXPECT_EQ(got, "ABI " + std::to_string(abi));
}

TEST_F(Wall, ReadsOnlyWhatTheEnvironmentNames) {
  const std::string o = out.path();
  // Parents come before children: /home has to exist before /home/.terminfo can be made.
  for (const char* dir : {"/certs-a", "/certs-b", "/ti", "/tid", "/loc", "/home", "/home/.terminfo"})
    ASSERT_EQ(::mkdir((o + dir).c_str(), 0755), 0) << dir;
  for (const char* file : {"/ca.pem", "/certs-a/a.pem", "/certs-b/b.pem", "/ti/x", "/tid/x", "/loc/x", "/editrc",
                           "/home/.editrc", "/home/.terminfo/x", "/home/notes.txt", "/unnamed.txt"})
    writeFile(o + file, "x");
  // Builds an attempt for a path relative to out. rel is captured by value because the returned
  // function outlives this call; o lives as long as the test.
  auto read = [&](const char* rel) { return [&o, rel] { return openResult(o + rel, O_RDONLY); }; };
  // Two variables hold lists split at colons. TERMINFO_DIRS begins and ends with one, so it also
  // has empty entries, and the refusals below show that these open nothing else.
  const std::map<std::string, std::string> named_env = {
      {"SSL_CERT_FILE", o + "/ca.pem"},       {"SSL_CERT_DIR", o + "/certs-a:" + o + "/certs-b"},
      {"TERMINFO", o + "/ti"},                {"TERMINFO_DIRS", ":" + o + "/tid:"},
      {"LOCPATH", o + "/loc"},                {"EDITRC", o + "/editrc"},
      {"HOME", o + "/home"},
  };
  {
    // EDITRC replaces ~/.editrc, so the one in the home directory must be refused here. HOME
    // grants its .terminfo, not the directory as a whole.
    SCOPED_TRACE("every variable set");
    expectBehindWall(root.path(), named_env, {
        {"the TLS roots file", read("/ca.pem"), 0},
        {"the TLS roots file, for writing", [&] { return openResult(o + "/ca.pem", O_WRONLY); }, EACCES},
        {"the first roots directory", read("/certs-a/a.pem"), 0},
        {"the second roots directory", read("/certs-b/b.pem"), 0},
        {"a file made in a roots directory",
         [&] { return openResult(o + "/certs-a/new.pem", O_WRONLY | O_CREAT); }, EACCES},
        {"TERMINFO", read("/ti/x"), 0},
        {"TERMINFO_DIRS", read("/tid/x"), 0},
        {"LOCPATH", read("/loc/x"), 0},
        {"EDITRC", read("/editrc"), 0},
        {"~/.editrc, with EDITRC set", read("/home/.editrc"), EACCES},
        {"~/.terminfo", read("/home/.terminfo/x"), 0},
        {"the rest of the home directory", read("/home/notes.txt"), EACCES},
        {"a file no variable names", read("/unnamed.txt"), EACCES},
    });
  }
  {
    // With EDITRC unset, ~/.editrc becomes readable, and the TLS file that was granted above is
    // now refused.
    SCOPED_TRACE("HOME alone");
    expectBehindWall(root.path(), {{"HOME", o + "/home"}}, {
        {"~/.editrc", read("/home/.editrc"), 0},
        {"the TLS roots file", read("/ca.pem"), EACCES},
        {"the rest of the home directory", read("/home/notes.txt"), EACCES},
    });
  }
}

}  // namespace
}  // namespace dorbin
