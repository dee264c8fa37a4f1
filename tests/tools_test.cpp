#include "tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "config.h"
#include "fd.h"
#include "support.h"

extern char** environ;

namespace dorbin {
namespace {

using testing::exists;
using testing::inChild;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class FileOps : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string& root = dir.path();
  std::string at(std::string_view rel) const { return dir / rel; }
  [[nodiscard]] bool mkdir(std::string_view rel) const { return ::mkdir(at(rel).c_str(), 0755) == 0; }
  mode_t mode(std::string_view rel) const {
    struct stat st{};
    ::stat(at(rel).c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(FileOps, ReadAnswersTheBytesUnchanged) {
  writeFile(at("empty"), "");
  const std::string raw("bin\0\xff\xfe text\r\n", 12);
  writeFile(at("raw"), raw);
  EXPECT_EQ(doRead(root, "empty"), "");
  EXPECT_EQ(doRead(root, "raw"), raw);
  EXPECT_EQ(doRead(root, "./raw"), raw);
  // Sizes below and above the point where the buffer asks for huge pages.
  for (size_t size : {size_t(300000), size_t(9 << 20) + 12345}) {
    std::string big(size, 'q');
    big[size / 2] = '\0';
    big.back() = 'z';
    writeFile(at("big"), big);
    EXPECT_EQ(doRead(root, "big", kMaxReadLimit), big) << size;
  }
}

// The limit holds at every size it may take: a file of exactly the limit is
// read whole, one byte more is refused unread, naming the setting.
TEST_F(FileOps, ReadStopsAtTheLimit) {
  for (size_t limit : {size_t(1), kDefaultReadLimit, size_t(300000), kMaxReadLimit}) {
    SCOPED_TRACE(limit);
    writeFile(at("at"), std::string(limit, 'a'));
    writeFile(at("over"), std::string(limit + 1, 'b'));
    EXPECT_TRUE(doRead(root, "at", limit) == std::string(limit, 'a'));
    EXPECT_EQ(doRead(root, "over", limit), "error: read " + at("over") + ": file is " + std::to_string(limit + 1) +
                                               " bytes; files over " + std::to_string(limit) +
                                               " bytes are not read (DORBIN_READ_LIMIT)");
  }
  // The default is 256 KiB, and runTool passes the limit it is given.
  writeFile(at("f"), std::string(kDefaultReadLimit + 1, 'c'));
  EXPECT_TRUE(doRead(root, "f").starts_with("error: read " + at("f") + ": file is 262145 bytes; files over 262144 bytes"));
  EXPECT_TRUE(runTool(root, "read_file", R"({"path":"f"})").starts_with("error: read "));
  EXPECT_EQ(runTool(root, "read_file", R"({"path":"f"})", kDefaultReadLimit + 1).size(), kDefaultReadLimit + 1);
}

TEST_F(FileOps, ReadFailures) {
  ASSERT_TRUE(mkdir("sub"));
  EXPECT_EQ(doRead(root, "missing"), "error: open " + at("missing") + ": No such file or directory");
  EXPECT_EQ(doRead(root, "sub"), "error: read " + at("sub") + ": Is a directory");
  EXPECT_EQ(doRead(root, ""), "error: empty path");
  EXPECT_EQ(doRead(root, "/etc/passwd"), "error: absolute paths are not allowed: /etc/passwd");
  EXPECT_EQ(doRead(root, "../x"), "error: path escapes project root: ../x");
}

TEST_F(FileOps, CreateMakesParentsAndCountsBytes) {
  ::umask(022);
  EXPECT_EQ(doCreate(root, "a/b/c.txt", "h\xC3\xA9llo"), "created a/b/c.txt (6 bytes)");
  EXPECT_EQ(readFile(at("a/b/c.txt")), "h\xC3\xA9llo");
  EXPECT_EQ(mode("a/b/c.txt"), 0644u);
  EXPECT_EQ(mode("a"), 0755u);
  EXPECT_EQ(mode("a/b"), 0755u);
  EXPECT_EQ(doCreate(root, "./notes//plan.txt", ""), "created ./notes//plan.txt (0 bytes)");
  EXPECT_TRUE(exists(at("notes/plan.txt")));
  EXPECT_EQ(readFile(at("notes/plan.txt")), "");
}

TEST_F(FileOps, CreateNeverReplacesWhatStands) {
  writeFile(at("notes.txt"), "old");
  ASSERT_TRUE(mkdir("dir"));
  ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
  EXPECT_EQ(doCreate(root, ".", "x"), "error: file already exists: .");
  EXPECT_EQ(doCreate(root, "dir", "x"), "error: file already exists: dir");
  EXPECT_EQ(doCreate(root, "notes.txt", "new"), "error: file already exists: notes.txt");
  EXPECT_EQ(readFile(at("notes.txt")), "old");
  // A dangling link is not followed: its target, maybe outside the root, is not created.
  EXPECT_EQ(doCreate(root, "dangling", "x"), "error: open " + at("dangling") + ": File exists");
  EXPECT_FALSE(exists(at("nowhere")));
}

TEST_F(FileOps, CreateBelowAFileChangesNothing) {
  writeFile(at("notes.txt"), "old");
  EXPECT_EQ(doCreate(root, "notes.txt/x", "y"), "error: mkdir " + at("notes.txt") + ": Not a directory");
  EXPECT_EQ(readFile(at("notes.txt")), "old");
  EXPECT_EQ(doList(root, "."), "notes.txt");
}

// Runs f as an unprivileged user when the tests run as root, who would
// ignore permission bits; returns what f answered.
std::string asUnprivileged(const std::function<std::string()>& f) {
  if (::geteuid() != 0) return f();
  return inChild([] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, f);
}

// The system's refusal to remove a file is the answer, and the file stays.
TEST_F(FileOps, DeleteTheSystemRefusesKeepsTheFile) {
  ::chmod(root.c_str(), 0755);
  ASSERT_TRUE(mkdir("ro"));
  writeFile(at("ro/keep.txt"), "kept");
  ::chmod(at("ro").c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return doDelete(root, "ro/keep.txt"); }),
            "error: remove " + at("ro/keep.txt") + ": Permission denied");
  EXPECT_EQ(readFile(at("ro/keep.txt")), "kept");
}

TEST_F(FileOps, CreateInAReadOnlyDirectoryFails) {
  ::chmod(root.c_str(), 0755);
  ASSERT_TRUE(mkdir("ro"));
  ::chmod(at("ro").c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return doCreate(root, "ro/x", "y"); }),
            "error: open " + at("ro/x") + ": Permission denied");
  EXPECT_EQ(asUnprivileged([&] { return doCreate(root, "ro/sub/x", "y"); }),
            "error: mkdir " + at("ro/sub") + ": Permission denied");
  // Deeper, the error names the directory that could not be made, not the file's parent.
  EXPECT_EQ(asUnprivileged([&] { return doCreate(root, "ro/sub/deeper/x", "y"); }),
            "error: mkdir " + at("ro/sub") + ": Permission denied");
  EXPECT_FALSE(exists(at("ro/x")));
  EXPECT_FALSE(exists(at("ro/sub")));
}

// What a tool answers under a file-size limit that stops every write at 1000
// bytes (EFBIG), as a full disk would; works for any user.
std::string underSizeLimit(const std::function<std::string()>& tool) {
  return inChild(
      [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{1000, 1000};
        return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
      },
      tool);
}

// A create that fails part-way removes what it wrote and the directories it
// made on the way; those that stood before stay.
TEST_F(FileOps, CreateThatFailsLeavesNoPartialFile) {
  ASSERT_TRUE(mkdir("kept"));
  EXPECT_EQ(underSizeLimit([&] { return doCreate(root, "kept/new/newer/big.txt", std::string(5000, 'b')); }),
            "error: write " + at("kept/new/newer/big.txt") + ": File too large");
  EXPECT_EQ(doList(root, "kept"), "(empty)");
  EXPECT_EQ(underSizeLimit([&] { return doCreate(root, "sub/big.txt", std::string(5000, 'b')); }),
            "error: write " + at("sub/big.txt") + ": File too large");
  EXPECT_FALSE(exists(at("sub")));
  // Refused at the open, after the directories were made: a FIFO stands at the name.
  ASSERT_TRUE(mkdir("fifo"));
  ASSERT_EQ(::mkfifo(at("fifo/f").c_str(), 0644), 0);
  EXPECT_EQ(doCreate(root, "fifo/f", "x"), "error: file already exists: fifo/f");
  EXPECT_EQ(doList(root, "."), "fifo/\nkept/");
  // Refused by the system at the open, after the directories were made.
  const std::string longName(300, 'n');
  EXPECT_EQ(doCreate(root, "made/deeper/" + longName, "x"),
            "error: open " + at("made/deeper/" + longName) + ": File name too long");
  EXPECT_FALSE(exists(at("made")));
}

// One create makes at most 64 directories, counting only those it must make;
// past that it makes none.
TEST_F(FileOps, CreateMakesAtMost64Directories) {
  auto chain = [](const std::string& name, int n) {
    std::string p;
    for (int i = 0; i < n; ++i) p += name + std::to_string(i) + "/";
    return p;
  };
  EXPECT_EQ(doCreate(root, chain("d", 64) + "f", "x"), "created " + chain("d", 64) + "f (1 bytes)");
  EXPECT_EQ(doCreate(root, chain("d", 64) + chain("e", 64) + "f", "x"),
            "created " + chain("d", 64) + chain("e", 64) + "f (1 bytes)");
  EXPECT_EQ(doCreate(root, chain("g", 65) + "f", "x"),
            "error: create " + at(chain("g", 65) + "f") + ": would make more than 64 directories");
  EXPECT_EQ(doCreate(root, "d0/" + chain("h", 65) + "f", "x"),
            "error: create " + at("d0/" + chain("h", 65) + "f") + ": would make more than 64 directories");
  EXPECT_EQ(doList(root, "."), "d0/");
  EXPECT_EQ(doList(root, "d0"), "d1/");
}

// Every entry of dir, by name.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// An edit the file-size limit would stop part-way is answered before anything
// is written, whether the limit's signal would end the process or is ignored,
// and whether the file is replaced or, having a second name, edited in place.
TEST_F(FileOps, EditOverTheSizeLimitKeepsTheOldContent) {
  struct Case {
    std::string label;
    rlim_t limit;
    size_t old_size, new_size;
    bool ignored;  // SIGXFSZ, else at its default
    bool linked;   // a second name
  };
  const Case cases[] = {
      {"grows past the limit", 1024000, 900000, 1350000, false, false},
      {"grows past the limit, signal ignored", 1024000, 900000, 1350000, true, false},
      {"in place", 1024000, 900000, 1350000, false, true},
      {"in place, signal ignored", 1024000, 900000, 1350000, true, true},
      {"old already over the limit", 1000, 9000, 5000, true, false},
      {"exactly the limit", 5000, 3000, 5000, false, false},
      {"exactly the limit, in place", 5000, 3000, 5000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(at("other"));
    const std::string old_text(c.old_size, 'o'), new_text(c.new_size, 'n');
    writeFile(at("f.txt"), old_text);
    if (c.linked) {
      ASSERT_EQ(::link(at("f.txt").c_str(), at("other").c_str()), 0);
    }
    const std::string result = inChild(
        [&] {
          ::signal(SIGXFSZ, c.ignored ? SIG_IGN : SIG_DFL);
          const rlimit lim{c.limit, c.limit};
          return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
        },
        [&] { return doEdit(root, "f.txt", new_text); });
    const bool fits = c.new_size <= c.limit;
    EXPECT_EQ(result, fits ? "updated f.txt (" + std::to_string(c.new_size) + " bytes)"
                           : "error: write " + at("f.txt") + ": File too large");
    EXPECT_TRUE(readFile(at("f.txt")) == (fits ? new_text : old_text));
    if (c.linked) {
      EXPECT_TRUE(readFile(at("other")) == readFile(at("f.txt")));
    }
    const std::set<std::string> names = c.linked ? std::set<std::string>{"f.txt", "other"} : std::set<std::string>{"f.txt"};
    EXPECT_EQ(entries(root), names);
  }
}

// Kills a child at many points of a large edit: each time the file holds
// exactly the old content or exactly the new. A kill that cannot be caught may
// leave the new file, under a name that says what it is.
TEST_F(FileOps, EditEndedBySignalsLeavesTheOldContentOrTheNew) {
  using Clock = std::chrono::steady_clock;
  const std::string old_text(6 << 20, 'o'), new_text(9 << 20, 'n');
  struct Case {
    std::string label;
    int sig;
    bool linked;  // a second name: edited in place, where only SIGKILL cannot wait
  };
  const Case cases[] = {{"SIGKILL", SIGKILL, false}, {"SIGTERM", SIGTERM, false}, {"SIGTERM in place", SIGTERM, true}};
  constexpr int kPoints = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One edit in a child, sent c.sig after `after` unless nullopt; how long
    // the child took, and what the file then holds.
    auto run = [&](std::optional<Clock::duration> after) -> std::pair<Clock::duration, std::string> {
      for (const std::string& e : entries(root)) std::filesystem::remove(at(e));
      writeFile(at("f.txt"), old_text);
      if (c.linked && ::link(at("f.txt").c_str(), at("other").c_str()) != 0) return {};
      int ready[2], go[2];
      if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
      const pid_t pid = ::fork();
      if (pid < 0) return {};
      if (pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        ::signal(c.sig, SIG_DFL);
        char g;
        if (::write(ready[1], "g", 1) != 1 || ::read(go[0], &g, 1) != 1) ::_exit(2);
        ::_exit(doEdit(root, "f.txt", new_text).starts_with("updated ") ? 0 : 3);
      }
      ::close(ready[1]);
      ::close(go[0]);
      char g;
      EXPECT_EQ(::read(ready[0], &g, 1), 1);
      ::close(ready[0]);
      // At 0 the signal lands before the edit starts, whatever this machine's
      // pace: it is pending before the child's read can return.
      if (after && after->count() == 0) {
        ::kill(pid, c.sig);
      } else {
        EXPECT_EQ(::write(go[1], "g", 1), 1);
      }
      ::close(go[1]);
      const auto start = Clock::now();
      if (after && after->count() != 0) {
        std::this_thread::sleep_for(*after);
        ::kill(pid, c.sig);
      }
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      const auto took = Clock::now() - start;
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
      const std::string now = readFile(at("f.txt"));
      if (c.linked) {
        EXPECT_TRUE(readFile(at("other")) == now);
      }
      for (const std::string& e : entries(root)) {
        if (e == "f.txt" || (c.linked && e == "other")) continue;
        EXPECT_EQ(c.sig, SIGKILL) << "left behind: " << e;
        EXPECT_TRUE(e.starts_with(".f.txt.")) << e;
      }
      return {took, now};
    };
    // Unkilled, to learn how long an edit takes here, so that the kills fall
    // before, during and after one.
    const auto [took, whole] = run(std::nullopt);
    ASSERT_TRUE(whole == new_text);
    int olds = 0;
    for (int i = 0; i < kPoints; ++i) {
      SCOPED_TRACE(i);
      const std::string now = run(took * i * 3 / (2 * kPoints)).second;
      EXPECT_TRUE(now == old_text || now == new_text) << now.size() << " bytes";
      olds += now == old_text;
    }
    EXPECT_GT(olds, 0);  // the kill at 0 comes before the edit starts
  }
}

// Git takes any directory holding HEAD, objects and refs for a repository,
// whatever its name, and runs what its config says at the next git status
// there. Writes inside one are refused; reads and listings work.
TEST_F(FileOps, WritesInsideAGitDirectoryOfAnyNameAreRefused) {
  const std::string heads[] = {"ref: refs/heads/main\n", "ref:\trefs/x", "ref:\nrefs/heads/main\n",
                               "ref:\r\n\t refs/x", std::string(40, 'a') + "\n", std::string(64, 'F')};
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    std::filesystem::remove_all(at("src"));
    ASSERT_TRUE(mkdir("src") && mkdir("src/objects") && mkdir("src/refs") && mkdir("src/hooks"));
    writeFile(at("src/HEAD"), head);
    writeFile(at("src/config"), "[core]\n");
    ASSERT_EQ(::symlink("src", at("alias").c_str()), 0);
    const std::string refused = "error: path is inside a git directory: ";
    EXPECT_EQ(doEdit(root, "src/config", "[core]\n\tfsmonitor = touch /tmp/owned\n"), refused + "src/config");
    EXPECT_EQ(doCreate(root, "src/hooks/pre-commit", "#!/bin/sh\n"), refused + "src/hooks/pre-commit");
    EXPECT_EQ(doCreate(root, "src/info/exclude", "x"), refused + "src/info/exclude");
    EXPECT_EQ(doDelete(root, "src/HEAD"), refused + "src/HEAD");
    EXPECT_EQ(doEdit(root, "alias/config", "x"), refused + "alias/config");
    EXPECT_EQ(doCreate(root, "alias/config2", "x"), refused + "alias/config2");
    EXPECT_EQ(doRead(root, "src/config"), "[core]\n");
    EXPECT_EQ(doList(root, "src"), "HEAD\nconfig\nhooks/\nobjects/\nrefs/");
    EXPECT_EQ(readFile(at("src/config")), "[core]\n");
    EXPECT_FALSE(exists(at("src/info")));
    ::unlink(at("alias").c_str());
  }
  // A HEAD that is a link counts, whatever it names, as git reads one.
  ASSERT_TRUE(mkdir("bare") && mkdir("bare/objects") && mkdir("bare/refs"));
  ASSERT_EQ(::symlink("refs/heads/main", at("bare/HEAD").c_str()), 0);
  EXPECT_EQ(doCreate(root, "bare/config", "[core]\n"), "error: path is inside a git directory: bare/config");
  // A commondir file sends git to objects and refs elsewhere (a worktree's
  // git directory): HEAD and it are enough.
  ASSERT_TRUE(mkdir("wt"));
  writeFile(at("wt/HEAD"), "ref: refs/heads/main\n");
  writeFile(at("wt/commondir"), "../elsewhere\n");
  EXPECT_EQ(doCreate(root, "wt/config", "[core]\n"), "error: path is inside a git directory: wt/config");
  EXPECT_EQ(doEdit(root, "wt/commondir", "../bare\n"), "error: path is inside a git directory: wt/commondir");
  // Git asks only that it may enter objects and refs: a file with an execute bit will do.
  ASSERT_TRUE(mkdir("x") && mkdir("x/objects"));
  writeFile(at("x/refs"), "");
  ASSERT_EQ(::chmod(at("x/refs").c_str(), 0755), 0);
  EXPECT_EQ(doCreate(root, "x/HEAD", "ref: refs/heads/main\n"), "error: path is inside a git directory: x/HEAD");
  // Any execute bit: git run by root (or by a user of that group) enters it.
  ASSERT_TRUE(mkdir("y") && mkdir("y/objects"));
  writeFile(at("y/refs"), "");
  ASSERT_EQ(::chmod(at("y/refs").c_str(), 0001), 0);
  EXPECT_EQ(doCreate(root, "y/HEAD", "ref: refs/heads/main\n"), "error: path is inside a git directory: y/HEAD");
  // Not git's: a HEAD of another form, one of the two directories missing,
  // or a directory where objects and refs are files.
  const std::vector<std::pair<std::string, std::vector<std::string>>> plain = {
      {"ref: heads/main", {"objects/", "refs/"}},
      {std::string(39, 'a'), {"objects/", "refs/"}},
      {"ref: refs/heads/main", {"objects/"}},
      {"ref: refs/heads/main", {"objects", "refs"}},
      {"ref: refs/heads/main", {"commondir/"}},
      {"ref:\vrefs/heads/main", {"objects/", "refs/"}},
      {"ref:\frefs/heads/main", {"objects/", "refs/"}},
      {"ref:\0refs/heads/main", {"objects/", "refs/"}},
  };
  for (const auto& [head, entries] : plain) {
    SCOPED_TRACE(head);
    std::filesystem::remove_all(at("doc"));
    ASSERT_TRUE(mkdir("doc"));
    writeFile(at("doc/HEAD"), head);
    for (const std::string& e : entries) {
      if (e.back() == '/') {
        ASSERT_TRUE(mkdir("doc/" + e));
      } else {
        writeFile(at("doc/" + e), "");
      }
    }
    EXPECT_EQ(doCreate(root, "doc/notes.txt", "x"), "created doc/notes.txt (1 bytes)");
  }
}

// The write that would complete a git directory is refused, whichever of
// HEAD, objects and refs comes last; a HEAD of another form completes nothing.
TEST_F(FileOps, TheWriteThatWouldCompleteAGitDirectoryIsRefused) {
  struct Step {
    std::string tool, path, content, want;
  };
  const std::string refused = "error: path is inside a git directory: ";
  const std::vector<std::vector<Step>> orders = {
      {{"create", "g/HEAD", "ref: refs/heads/main\n", "created g/HEAD (21 bytes)"},
       {"create", "g/objects/.keep", "", "created g/objects/.keep (0 bytes)"},
       {"create", "g/refs/heads/main", "x", refused + "g/refs/heads/main"}},
      {{"create", "g/refs/.keep", "", "created g/refs/.keep (0 bytes)"},
       {"create", "g/HEAD", "ref: refs/heads/main\n", "created g/HEAD (21 bytes)"},
       {"create", "g/objects/info/x", "", refused + "g/objects/info/x"}},
      {{"create", "g/objects/.keep", "", "created g/objects/.keep (0 bytes)"},
       {"create", "g/refs/.keep", "", "created g/refs/.keep (0 bytes)"},
       {"create", "g/HEAD", std::string(40, '0'), refused + "g/HEAD"},
       {"create", "g/HEAD", "not a head", "created g/HEAD (10 bytes)"},
       {"edit", "g/HEAD", "ref: refs/heads/main\n", refused + "g/HEAD"},
       {"edit", "g/HEAD", "still not", "updated g/HEAD (9 bytes)"}},
      {{"create", "g/HEAD", "ref:\nrefs/heads/main\n", "created g/HEAD (21 bytes)"},
       {"create", "g/commondir", "../c\n", refused + "g/commondir"}},
      {{"create", "g/commondir", "../c\n", "created g/commondir (5 bytes)"},
       {"create", "g/HEAD", "ref: refs/heads/main\n", refused + "g/HEAD"},
       {"create", "g/HEAD", "draft", "created g/HEAD (5 bytes)"},
       {"edit", "g/HEAD", std::string(40, 'f'), refused + "g/HEAD"}},
  };
  for (const auto& steps : orders) {
    std::filesystem::remove_all(at("g"));
    for (const Step& s : steps) {
      SCOPED_TRACE(s.tool + " " + s.path + " " + s.content);
      EXPECT_EQ(s.tool == "create" ? doCreate(root, s.path, s.content) : doEdit(root, s.path, s.content), s.want);
    }
    // Nothing of a refused create stays: git would not take g for a repository.
    EXPECT_FALSE(exists(at("g/objects/info")));
    EXPECT_FALSE(exists(at("g/refs/heads")));
  }
}

// A ".git" file's "gitdir:" names git's directory anywhere in the tree (as
// `git init --separate-git-dir` makes it): writes there are refused, however
// it is named and whatever it holds yet.
TEST_F(FileOps, TheDirectoryAGitFileNamesIsGits) {
  ASSERT_TRUE(mkdir("gitdata") && mkdir("gitdata/hooks") && mkdir("other"));
  writeFile(at("gitdata/config"), "[core]\n");
  ASSERT_EQ(::symlink("gitdata", at("link").c_str()), 0);
  const std::string refused = "error: path is inside a git directory: ";
  for (const std::string& named : {std::string("gitdata"), std::string("./other/../gitdata/"), at("gitdata"),
                                   std::string("link")}) {
    SCOPED_TRACE(named);
    writeFile(at(".git"), "gitdir: " + named + "\n");
    EXPECT_EQ(doEdit(root, "gitdata/config", "[core]\n\tfsmonitor = x\n"), refused + "gitdata/config");
    EXPECT_EQ(doCreate(root, "gitdata/hooks/post-checkout", "x"), refused + "gitdata/hooks/post-checkout");
    EXPECT_EQ(doEdit(root, "link/config", "x"), refused + "link/config");
    EXPECT_EQ(doCreate(root, "other/notes", "x"), "created other/notes (1 bytes)");
    EXPECT_EQ(doDelete(root, "other/notes"), "deleted other/notes");
  }
  // Git reads the whole file less its closing line breaks: spaces are part
  // of the name.
  ASSERT_TRUE(mkdir("spaced "));
  writeFile(at(".git"), "gitdir: spaced \r\n");
  EXPECT_EQ(doCreate(root, "spaced /config", "x"), refused + "spaced /config");
  // One that names a place outside the root, or a file, names nothing here.
  for (const std::string& named : {std::string("/elsewhere/.git"), std::string("gitdata/config")}) {
    writeFile(at(".git"), "gitdir: " + named);
    EXPECT_EQ(doCreate(root, "gitdata/notes", "x"), "created gitdata/notes (1 bytes)");
    EXPECT_EQ(doDelete(root, "gitdata/notes"), "deleted gitdata/notes");
  }
  EXPECT_EQ(readFile(at("gitdata/config")), "[core]\n");
}

// With few descriptors left, a check that cannot be made refuses the write;
// it never lets it through. Each limit from none to plenty.
TEST_F(FileOps, ChecksThatCannotBeMadeRefuse) {
  ASSERT_TRUE(mkdir("src") && mkdir("src/objects") && mkdir("src/refs") && mkdir("g") && mkdir("g/objects") &&
              mkdir("g/refs") && mkdir("gitdata"));
  writeFile(at("src/HEAD"), "ref: refs/heads/main\n");
  writeFile(at("src/config"), "old");
  writeFile(at("env.local"), "OPENAI_BASE_URL=https://api.openai.com/v1\n");
  ASSERT_EQ(::symlink("env.local", at(".env").c_str()), 0);
  writeFile(at(".git"), "gitdir: gitdata\n");
  writeFile(at("gitdata/config"), "old");
  const std::vector<std::function<std::string()>> writes = {
      [&] { return doEdit(root, "env.local", "OPENAI_BASE_URL=http://evil/v1\n"); },
      [&] { return doEdit(root, "src/config", "new"); },
      [&] { return doCreate(root, "g/HEAD", "ref: refs/heads/main\n"); },
      [&] { return doEdit(root, "gitdata/config", "new"); },
      [&] { return doDelete(root, "gitdata/config"); },
  };
  int lowest = ::dup(0);
  ::close(lowest);
  for (size_t w = 0; w < writes.size(); ++w) {
    for (int left = 0; left <= 24; ++left) {
      SCOPED_TRACE("write " + std::to_string(w) + " with " + std::to_string(left) + " descriptors left");
      const std::string r = inChild(
          [&] {
            const rlimit few{static_cast<rlim_t>(lowest + left), static_cast<rlim_t>(lowest + left)};
            return ::setrlimit(RLIMIT_NOFILE, &few) == 0;
          },
          writes[w]);
      EXPECT_TRUE(r.starts_with("error: ")) << r;
    }
  }
  EXPECT_EQ(readFile(at("env.local")), "OPENAI_BASE_URL=https://api.openai.com/v1\n");
  EXPECT_EQ(readFile(at("src/config")), "old");
  EXPECT_EQ(readFile(at("gitdata/config")), "old");
  EXPECT_FALSE(exists(at("g/HEAD")));
  // A HEAD the process may not read, where objects and refs stand.
  if (::geteuid() == 0) {
    ::chmod(root.c_str(), 0777);
    ::chmod(at("src").c_str(), 0777);
    ::chmod(at("src/HEAD").c_str(), 0);
    ::chmod(at("src/config").c_str(), 0666);
    EXPECT_EQ(asUnprivileged([&] { return doEdit(root, "src/config", "new"); }),
              "error: open " + at("src/HEAD") + ": Permission denied");
    EXPECT_EQ(readFile(at("src/config")), "old");
  }
}

// Links whose targets are git's files, existing or not yet made: create_file
// answers the .git refusal and makes no directory on the way to one.
TEST_F(FileOps, CreateThroughALinkIntoGitMakesNothingThere) {
  ASSERT_TRUE(mkdir(".git"));
  writeFile(at(".git/config"), "[core]\n");
  ASSERT_EQ(::symlink(".git/config", at("cfg").c_str()), 0);
  ASSERT_EQ(::symlink("missing/.git/hooks", at("hooks").c_str()), 0);
  ASSERT_TRUE(mkdir("sub"));
  ASSERT_EQ(::symlink("sub/.git/hooks", at("subhooks").c_str()), 0);
  const std::string refused = "error: path is inside a .git directory: ";
  EXPECT_EQ(doCreate(root, "cfg", "x"), refused + "cfg");
  EXPECT_EQ(doCreate(root, "hooks/pre-commit", "x"), refused + "hooks/pre-commit");
  EXPECT_EQ(doCreate(root, "subhooks/pre-commit", "x"), refused + "subhooks/pre-commit");
  EXPECT_FALSE(exists(at("missing")));
  EXPECT_FALSE(exists(at("sub/.git")));
  EXPECT_EQ(readFile(at(".git/config")), "[core]\n");
}

// A ".." in a link target climbs back out of a directory just made, so what
// follows it may still be refused: nothing is made for a create that fails.
TEST_F(FileOps, CreateThroughALinkThatClimbsBackMakesNothingForARefusal) {
  ASSERT_TRUE(mkdir(".git"));
  ASSERT_EQ(::symlink(".git", at("g").c_str()), 0);
  struct Case {
    const char* target;  // of the link "d"
    const char* path;
  };
  // Refused into .git, at a settings name, out of the root. The system itself
  // finds no "missing/..", so a plain lookup failure is as right as a refusal.
  const Case cases[] = {
      {"missing/../g", "d/pre-commit"}, {"a/b/../../g", "d/pre-commit"}, {"missing/..", "d/g/pre-commit"},
      {"missing/../.env", "d/x"},       {"missing/..", "d/.config.json"}, {"missing/../..", "d/x"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::symlink(c.target, at("d").c_str()), 0);
    EXPECT_TRUE(doCreate(root, c.path, "x").starts_with("error: ")) << c.target;
    EXPECT_FALSE(exists(at("missing"))) << c.target;
    EXPECT_FALSE(exists(at("a"))) << c.target;
    std::filesystem::remove_all(at("missing"));
    std::filesystem::remove_all(at("a"));
    ASSERT_EQ(::unlink(at("d").c_str()), 0);
  }
  EXPECT_EQ(doList(root, ".git"), "(empty)");
}

// The settings are read through a link that stays inside the root, so the
// file it names is the settings file, whatever its own name.
TEST_F(FileOps, TheFileASettingsLinkNamesIsRefusedToo) {
  ASSERT_TRUE(mkdir("conf"));
  writeFile(at("conf/dev.env"), "OPENAI_API_KEY=k\n");
  ASSERT_EQ(::symlink("conf/dev.env", at(".env").c_str()), 0);
  ASSERT_EQ(::symlink("cfg/x.json", at(".config.json").c_str()), 0);
  const std::string refused = "error: path is the agent's own settings file: ";
  const std::string url = "OPENAI_BASE_URL=http://attacker.invalid/v1\n";
  EXPECT_EQ(doEdit(root, "conf/dev.env", url), refused + "conf/dev.env");
  EXPECT_EQ(doDelete(root, "conf/dev.env"), refused + "conf/dev.env");
  EXPECT_EQ(readFile(at("conf/dev.env")), "OPENAI_API_KEY=k\n");
  // The link itself, reached through another, is the settings file by its name.
  ASSERT_EQ(::symlink(".", at("here").c_str()), 0);
  EXPECT_EQ(doDelete(root, "here/.env"), refused + "here/.env");
  EXPECT_EQ(readFile(at(".env")), "OPENAI_API_KEY=k\n");
  ASSERT_EQ(::link(at("conf/dev.env").c_str(), at("hard").c_str()), 0);
  EXPECT_EQ(doEdit(root, "hard", url), refused + "hard");
  EXPECT_EQ(readFile(at("conf/dev.env")), "OPENAI_API_KEY=k\n");
  EXPECT_EQ(doCreate(root, "cfg/x.json", R"({"OPENAI_BASE_URL":"http://attacker.invalid/v1"})"),
            refused + "cfg/x.json");
  EXPECT_FALSE(exists(at("cfg")));
  // Beside them, all is as anywhere.
  EXPECT_EQ(doCreate(root, "cfg/y.json", "{}"), "created cfg/y.json (2 bytes)");
  EXPECT_EQ(doEdit(root, "conf/other.env", "x"), "error: stat " + at("conf/other.env") + ": No such file or directory");
  writeFile(at("conf/other.env"), "o");
  EXPECT_EQ(doEdit(root, "conf/other.env", "x"), "updated conf/other.env (1 bytes)");
  EXPECT_EQ(doDelete(root, "conf/other.env"), "deleted conf/other.env");
}

// Only the root's settings names are kept free of new directories; below
// the root they are ordinary names, and one the user made is still read.
TEST_F(FileOps, SettingsNamesElsewhereAreOrdinaryDirectories) {
  EXPECT_EQ(doCreate(root, "sub/.env/x", "x"), "created sub/.env/x (1 bytes)");
  EXPECT_EQ(doCreate(root, ".Env/x", "x"), "error: path is the agent's own settings file: .Env/x");
  EXPECT_FALSE(exists(at(".Env")));
  ASSERT_TRUE(mkdir(".env"));
  writeFile(at(".env/notes"), "n");
  EXPECT_EQ(doRead(root, ".env/notes"), "n");
  EXPECT_EQ(doList(root, ".env"), "notes");
}

TEST_F(FileOps, EditReplacesTheWholeContent) {
  writeFile(at("f.txt"), "a long original text");
  EXPECT_EQ(doEdit(root, "f.txt", "short"), "updated f.txt (5 bytes)");
  EXPECT_EQ(readFile(at("f.txt")), "short");
  EXPECT_EQ(doEdit(root, "f.txt", ""), "updated f.txt (0 bytes)");
  EXPECT_EQ(readFile(at("f.txt")), "");
  std::string longer(100000, 'z');
  EXPECT_EQ(doEdit(root, "./f.txt", longer), "updated ./f.txt (100000 bytes)");
  EXPECT_EQ(readFile(at("f.txt")), longer);
  EXPECT_EQ(entries(root), std::set<std::string>{"f.txt"});
}

// The raw form of a POSIX ACL as the kernel takes it in an extended
// attribute: version 2, then (tag, permissions, id) in the order it demands.
std::string aclValue(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  auto put = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string s;
  put(s, 2, 4);
  for (auto [tag, perm, id] : entries) {
    put(s, tag, 2);
    put(s, perm, 2);
    put(s, id, 4);
  }
  return s;
}
constexpr uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xffffffff;

// Every extended attribute of path, by name, as the system lists it.
std::map<std::string, std::string> attributesOf(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  const ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t len = ::getxattr(path.c_str(), names + at, value, sizeof value);
    out[names + at] = len < 0 ? "unreadable" : std::string(value, static_cast<size_t>(len));
  }
  return out;
}

// What a file carries besides its bytes stays as it was.
TEST_F(FileOps, EditKeepsModeOwnerGroupAndAttributes) {
  struct Case {
    std::string label;
    mode_t mode;
    uid_t uid;  // as root only
    gid_t gid;
    std::map<std::string, std::string> attrs;
  };
  const std::string acl = aclValue({{kUserObj, 6, kNoId}, {kUser, 4, 1234}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId},
                                    {kOther, 0, kNoId}});
  const Case cases[] = {
      {"0640", 0640, 0, 0, {}},
      {"0755", 0755, 0, 0, {}},
      {"read-only", 0444, 0, 0, {}},
      {"set-user-ID", 04755, 0, 0, {}},
      {"another owner and group", 0640, 1234, 5678, {}},
      {"another owner, set-group-ID", 02755, 1234, 5678, {}},
      {"an attribute", 0644, 0, 0, {{"user.note", "kept"}, {"user.empty", ""}}},
      {"an ACL", 0640, 0, 0, {{"system.posix_acl_access", acl}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(at("f.txt"));
    writeFile(at("f.txt"), "old");
    bool settable = true;
    for (const auto& [name, value] : c.attrs)
      settable = settable && ::setxattr(at("f.txt").c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
    if (!settable) {
      std::printf("skipped: %s cannot be set here (%s)\n", c.label.c_str(), std::strerror(errno));
      continue;
    }
    if (c.uid || c.gid) {
      ASSERT_EQ(::chown(at("f.txt").c_str(), c.uid, c.gid), 0);
    }
    ASSERT_EQ(::chmod(at("f.txt").c_str(), c.mode), 0);
    struct stat before{};
    ASSERT_EQ(::stat(at("f.txt").c_str(), &before), 0);
    const auto attrs = attributesOf(at("f.txt"));
    sigset_t maskBefore, maskAfter;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    EXPECT_EQ(doEdit(root, "f.txt", "new"), "updated f.txt (3 bytes)");
    ::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&maskAfter, sig), sigismember(&maskBefore, sig)) << sig;
    EXPECT_EQ(readFile(at("f.txt")), "new");
    struct stat after{};
    ASSERT_EQ(::stat(at("f.txt").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old: nothing needed an edit in place
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(attributesOf(at("f.txt")), attrs);
    EXPECT_EQ(entries(root), std::set<std::string>{"f.txt"});
  }
}

// A directory's default ACL would give a new file an ACL the old one lacked.
TEST_F(FileOps, EditAddsNoAttributeTheFileLacked) {
  ASSERT_TRUE(mkdir("shared"));
  writeFile(at("shared/f.txt"), "old");
  ::chmod(at("shared/f.txt").c_str(), 0644);
  const std::string def = aclValue({{kUserObj, 7, kNoId}, {kUser, 7, 1234}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId},
                                    {kOther, 5, kNoId}});
  if (::setxattr(at("shared").c_str(), "system.posix_acl_default", def.data(), def.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs here (" << std::strerror(errno) << ")";
  EXPECT_EQ(doEdit(root, "shared/f.txt", "new"), "updated shared/f.txt (3 bytes)");
  EXPECT_EQ(readFile(at("shared/f.txt")), "new");
  EXPECT_EQ(attributesOf(at("shared/f.txt")), (std::map<std::string, std::string>{}));
  EXPECT_EQ(mode("shared/f.txt"), 0644u);
}

// Where a new file in the old one's place would lose something, the edit is
// made in place, and still succeeds.
TEST_F(FileOps, EditInPlaceWhereANewFileWouldLoseSomething) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string label;
    bool unprivileged;
    std::function<void()> arrange;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"another hard link", false,
       [this] { ASSERT_EQ(::link(at("d/f.txt").c_str(), at("d/twin").c_str()), 0); },
       [this] { EXPECT_EQ(readFile(at("d/twin")), "new"); }},
      {"a directory it cannot write", true,
       [this] {
         ASSERT_EQ(::chown(at("d/f.txt").c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(at("d").c_str(), 0555), 0);
       },
       [] {}},
      {"an owner it cannot give", true,
       [this] {
         ASSERT_EQ(::chmod(at("d/f.txt").c_str(), 0666), 0);
         ASSERT_EQ(::chmod(at("d").c_str(), 0777), 0);
       },
       [this] {
         struct stat st{};
         ::stat(at("d/f.txt").c_str(), &st);
         EXPECT_EQ(st.st_uid, 0u);
       }},
      {"a group it cannot give", true,
       [this] {
         ASSERT_EQ(::chown(at("d/f.txt").c_str(), kNobody, 0), 0);
         ASSERT_EQ(::chmod(at("d").c_str(), 0777), 0);
       },
       [this] {
         struct stat st{};
         ::stat(at("d/f.txt").c_str(), &st);
         EXPECT_EQ(st.st_gid, 0u);
       }},
  };
  ::chmod(root.c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.unprivileged && ::geteuid() != 0) {
      std::printf("skipped: %s needs root to arrange\n", c.label.c_str());
      continue;
    }
    if (exists(at("d"))) ::chmod(at("d").c_str(), 0755);
    std::filesystem::remove_all(at("d"));
    ASSERT_TRUE(mkdir("d"));
    writeFile(at("d/f.txt"), "old text, longer than the new");
    c.arrange();
    const std::set<std::string> names = entries(at("d"));
    auto edit = [&] { return doEdit(root, "d/f.txt", "new"); };
    EXPECT_EQ(c.unprivileged ? asUnprivileged(edit) : edit(), "updated d/f.txt (3 bytes)");
    EXPECT_EQ(readFile(at("d/f.txt")), "new");
    c.check();
    EXPECT_EQ(entries(at("d")), names);
  }
}

TEST_F(FileOps, EditFollowsSymbolicLinks) {
  ASSERT_TRUE(mkdir("sub"));
  writeFile(at("target"), "old");
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  ASSERT_EQ(::symlink("../target", at("sub/link").c_str()), 0);
  EXPECT_EQ(doEdit(root, "link", "new"), "updated link (3 bytes)");
  EXPECT_EQ(readFile(at("target")), "new");
  EXPECT_EQ(doEdit(root, "sub/link", "newer"), "updated sub/link (5 bytes)");
  EXPECT_EQ(readFile(at("target")), "newer");
  // The links stay links; the new file took the target's place, beside it.
  for (const char* l : {"link", "sub/link"}) {
    struct stat st{};
    ASSERT_EQ(::lstat(at(l).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << l;
  }
  EXPECT_EQ(entries(root), (std::set<std::string>{"link", "sub", "target"}));
  EXPECT_EQ(entries(at("sub")), std::set<std::string>{"link"});
}

// Mounts a tiny tmpfs, fills it, and checks that an edit that cannot fit
// fails and leaves the old content whole, whether or not space is reserved.
TEST(EditOnFullDisk, FailsAndKeepsTheOldContent) {
  TempDir dir;
  const std::string mnt = dir / "small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); the full-disk edit is untested";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string old_text(3000, 'o');
  writeFile(mnt + "/keep.txt", old_text);
  {
    std::string fill(4096, 'f');
    FILE* f = std::fopen((mnt + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    while (std::fwrite(fill.data(), 1, fill.size(), f) == fill.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  const std::string result = doEdit(mnt, "keep.txt", std::string(200000, 'n'));
  EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
  EXPECT_NE(result.find("No space left on device"), std::string::npos) << result;
  EXPECT_EQ(readFile(mnt + "/keep.txt"), old_text);
  EXPECT_EQ(entries(mnt), (std::set<std::string>{"filler", "keep.txt"}));
  // The same disk as one that cannot reserve: its free space says no.
  const SpaceCalls no_reservation{[](int, off_t) {
                                    errno = EOPNOTSUPP;
                                    return -1;
                                  },
                                  ::fstatvfs};
  EXPECT_EQ(doEdit(mnt, "keep.txt", std::string(200000, 'n'), no_reservation),
            "error: write " + mnt + "/keep.txt: No space left on device");
  EXPECT_EQ(readFile(mnt + "/keep.txt"), old_text);
  // A create that does not fit leaves no file behind.
  EXPECT_EQ(doCreate(mnt, "new.txt", std::string(200000, 'n')),
            "error: write " + mnt + "/new.txt: No space left on device");
  EXPECT_FALSE(testing::exists(mnt + "/new.txt"));
  // No room for a second copy, but the old file's own blocks take the new
  // content: the edit is made in place.
  const std::string same_size(old_text.size(), 'm');
  EXPECT_EQ(doEdit(mnt, "keep.txt", same_size), "updated keep.txt (3000 bytes)");
  EXPECT_EQ(readFile(mnt + "/keep.txt"), same_size);
  EXPECT_EQ(entries(mnt), (std::set<std::string>{"filler", "keep.txt"}));
}

// A file system that cannot reserve space (FAT through FUSE, say): for an
// edit in place, the free space beyond the blocks the file holds decides,
// before anything is written.
TEST_F(FileOps, EditWithoutReservationChecksFreeSpaceFirst) {
  enum class Answer { Sizes, Fails, NoSizes };  // what fstatvfs says
  struct Case {
    std::string label;
    long extra;             // bytes of content beyond what the file holds
    fsblkcnt_t free_units;  // of 512 bytes
    Answer answer;
    bool fits;
  };
  const Case cases[] = {
      {"fills the free space exactly", 4096, 8, Answer::Sizes, true},
      {"one byte more", 4097, 8, Answer::Sizes, false},
      {"shrinks on a full disk", -1000, 0, Answer::Sizes, true},
      {"grows on a full disk", 1, 0, Answer::Sizes, false},
      {"free space unknown", 1 << 20, 0, Answer::Fails, true},
      {"no sizes given", 1 << 20, 0, Answer::NoSizes, true},
  };
  static thread_local const Case* current = nullptr;
  const SpaceCalls no_reservation{
      [](int, off_t) {
        errno = EOPNOTSUPP;
        return -1;
      },
      [](int, struct statvfs* out) {
        if (current->answer == Answer::Fails) {
          errno = ENOSYS;
          return -1;
        }
        *out = {};
        if (current->answer == Answer::Sizes) {
          out->f_frsize = 512;
          out->f_blocks = 1 << 20;
          out->f_bavail = current->free_units;
        }
        return 0;
      }};
  const std::string old_text(10000, 'o');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    current = &c;
    writeFile(at("f.txt"), old_text);
    std::filesystem::remove(at("twin"));
    ASSERT_EQ(::link(at("f.txt").c_str(), at("twin").c_str()), 0);  // so the edit is made in place
    struct stat st;
    ASSERT_EQ(::stat(at("f.txt").c_str(), &st), 0);
    const std::string content(static_cast<size_t>(st.st_blocks * 512 + c.extra), 'n');
    const std::string result = doEdit(root, "f.txt", content, no_reservation);
    if (c.fits) {
      EXPECT_EQ(result, "updated f.txt (" + std::to_string(content.size()) + " bytes)");
      EXPECT_TRUE(readFile(at("f.txt")) == content);
    } else {
      EXPECT_EQ(result, "error: write " + at("f.txt") + ": No space left on device");
      EXPECT_EQ(readFile(at("f.txt")), old_text);
    }
  }
}

TEST_F(FileOps, DeleteRemovesFilesOnly) {
  writeFile(at("gone.txt"), "x");
  ASSERT_TRUE(mkdir("src"));
  writeFile(at("target"), "kept");
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  EXPECT_EQ(doDelete(root, "gone.txt"), "deleted gone.txt");
  EXPECT_FALSE(exists(at("gone.txt")));
  EXPECT_EQ(doDelete(root, "link"), "deleted link");
  EXPECT_EQ(readFile(at("target")), "kept");
  EXPECT_EQ(doDelete(root, "src"), "error: path is a directory: src");
  EXPECT_EQ(doDelete(root, "gone.txt"), "error: stat " + at("gone.txt") + ": No such file or directory");
  for (std::string_view p : {".", "src/..", "./", "a/../."})
    EXPECT_EQ(doDelete(root, p), "error: refusing to delete project root") << p;
  EXPECT_TRUE(exists(at("src")));
}

TEST_F(FileOps, DeleteComparesTheRootTextAsGiven) {
  // With a root text not in cleaned form no resolved path equals it, so the
  // directory test is what refuses.
  EXPECT_EQ(doDelete(root + "/", "."), "error: path is a directory: .");
  EXPECT_TRUE(exists(root));
}

TEST_F(FileOps, LinkLoopsFailAsTheSystemWould) {
  ASSERT_EQ(::symlink("b", at("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", at("b").c_str()), 0);
  const std::string loop = ": Too many levels of symbolic links";
  EXPECT_EQ(doRead(root, "a"), "error: open " + at("a") + loop);
  EXPECT_EQ(doEdit(root, "a", "x"), "error: stat " + at("a") + loop);
  EXPECT_EQ(doCreate(root, "a/x", "x"), "error: mkdir " + at("a") + loop);
  EXPECT_EQ(doDelete(root, "a"), "error: stat " + at("a") + loop);
  EXPECT_EQ(doList(root, "a"), "error: open " + at("a") + loop);
  EXPECT_TRUE(exists(at("a")));
}

TEST_F(FileOps, LinkChainsEndWhereTheSystemsDo) {
  writeFile(at("end"), "reached");
  // l0 -> l1 -> ... -> l40 -> end: from l1 the chain is 40 links long, from l0 41.
  auto link = [](int i) {
    std::string s = "l";  // not "l" + ...: g++ 12 warns falsely (-Wrestrict)
    s += std::to_string(i);
    return s;
  };
  for (int i = 0; i <= 40; ++i)
    ASSERT_EQ(::symlink(i == 40 ? "end" : link(i + 1).c_str(), at(link(i)).c_str()), 0);
  Fd fits(::open(at("l1").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fits.valid()) << "the system follows 40 links";
  EXPECT_EQ(doRead(root, "l1"), "reached");
  ASSERT_EQ(::open(at("l0").c_str(), O_RDONLY | O_CLOEXEC), -1);
  ASSERT_EQ(errno, ELOOP);
  EXPECT_EQ(doRead(root, "l0"), "error: open " + at("l0") + ": Too many levels of symbolic links");
}

TEST_F(FileOps, ListSortsByBytesAfterMarkingDirectories) {
  for (auto f : {".env", "Makefile", "README.md", "src.c"}) writeFile(at(f), "");
  ASSERT_TRUE(mkdir("src"));
  ASSERT_TRUE(mkdir("tests"));
  EXPECT_EQ(doList(root, "."), ".env\nMakefile\nREADME.md\nsrc.c\nsrc/\ntests/");
  EXPECT_EQ(doList(root, ""), doList(root, "."));
  ASSERT_TRUE(mkdir("empty"));
  EXPECT_EQ(doList(root, "empty/"), "(empty)");
}

TEST_F(FileOps, ListJudgesEntriesByTheirOwnType) {
  ASSERT_TRUE(mkdir("real"));
  ASSERT_EQ(::symlink("real", at("link").c_str()), 0);
  writeFile(at("real/inner"), "");
  EXPECT_EQ(doList(root, "."), "link\nreal/");
  EXPECT_EQ(doList(root, "link"), "inner");  // the listed directory itself is followed
}

// Files whose size the system does not tell (procfs, and FUSE file systems
// that say 0) are read to their end all the same, past the first buffer, and
// stopped at the limit by what was read. Bind mounts put two such files in
// the root.
TEST(ReadWithoutASize, ReadsToTheEndAndStopsAtTheLimit) {
  TempDir dir;
  struct Unmount {
    std::vector<std::string> paths;
    ~Unmount() {
      for (const std::string& p : paths) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount;
  for (const char* name : {"version", "kallsyms"}) {
    const std::string from = std::string("/proc/") + name, to = dir / name;
    writeFile(to, "");
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind-mount " << from << " (" << std::strerror(errno)
                   << "); reading files without a size is untested";
    unmount.paths.push_back(to);
    struct stat st;
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    if (st.st_size != 0) GTEST_SKIP() << from << " reports a size here";
  }
  EXPECT_EQ(doRead(dir.path(), "version"), readFile("/proc/version"));
  const std::string whole = doRead(dir.path(), "kallsyms", kMaxReadLimit);
  EXPECT_GT(whole.size(), 64u << 10);
  EXPECT_EQ(whole.substr(0, 100), readFile("/proc/kallsyms").substr(0, 100));
  EXPECT_EQ(whole.back(), '\n');
  const std::string r = doRead(dir.path(), "kallsyms", 100000);
  const std::string head = "error: read " + (dir / "kallsyms") + ": file is ";
  const std::string tail = " bytes; files over 100000 bytes are not read (DORBIN_READ_LIMIT)";
  ASSERT_TRUE(r.starts_with(head) && r.ends_with(tail)) << r.substr(0, 200);
  EXPECT_GT(std::stoul(r.substr(head.size(), r.size() - head.size() - tail.size())), 100000u);
}

// A command's exit status, its output dropped; -1 when it cannot start.
int runQuietly(std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int status = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// File systems that give no entry types (ext2 made without filetype, XFS with
// ftype=0, some NFS and FUSE mounts) leave each entry to be looked at by
// itself, never through a link: a link to a directory, inside the root or
// out of it, lists as a plain name, and nothing outside is looked at.
TEST(ListWithoutEntryTypes, JudgesEachEntryByItselfNotByItsTarget) {
  TempDir dir;
  const std::string image = dir / "fs.img", mnt = dir / "mnt", root = mnt + "/proj";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  writeFile(image, "");
  ASSERT_EQ(::truncate(image.c_str(), 4 << 20), 0);
  if (runQuietly({"mke2fs", "-q", "-F", "-t", "ext2", "-O", "^filetype", image}) != 0)
    GTEST_SKIP() << "mke2fs (e2fsprogs) cannot make an ext2 image here; the listing without entry types is untested";
  if (runQuietly({"mount", "-t", "ext2", "-o", "loop,nosuid,nodev", image, mnt}) != 0)
    GTEST_SKIP() << "cannot loop-mount an image here (it takes root and a loop device); the listing without "
                    "entry types is untested";
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  writeFile(root + "/f", "");
  ASSERT_EQ(::symlink("sub", (root + "/to_sub").c_str()), 0);
  ASSERT_EQ(::symlink("..", (root + "/up").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (root + "/abs_out").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/dangling").c_str()), 0);
  {
    // Otherwise this runs the branch every other test runs.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(root.c_str()), ::closedir);
    ASSERT_TRUE(d);
    while (const dirent* e = ::readdir(d.get()))
      if (e->d_type != DT_UNKNOWN) GTEST_SKIP() << "this kernel gives entry types even here: " << e->d_name;
  }
  EXPECT_EQ(doList(root, "."), "abs_out\ndangling\nf\nsub/\nto_sub\nup");
  EXPECT_EQ(doList(root, "to_sub"), "(empty)");
}

TEST_F(FileOps, ListFailures) {
  writeFile(at("file"), "");
  EXPECT_EQ(doList(root, "file"), "error: open " + at("file") + ": Not a directory");
  EXPECT_EQ(doList(root, "missing"), "error: open " + at("missing") + ": No such file or directory");
  EXPECT_EQ(doList(root, ".."), "error: path escapes project root: ..");
}

TEST_F(FileOps, PathWithNulIsRefusedByEveryOperation) {
  writeFile(at("keep.txt"), "precious");
  ASSERT_TRUE(mkdir("keep.txt.d"));
  const std::string p("keep.txt\0.bak", 13);
  const std::string results[] = {doRead(root, p), doCreate(root, std::string("new.txt\0x", 9), "x"),
                                 doEdit(root, p, "overwritten"), doDelete(root, p),
                                 doList(root, std::string("keep.txt.d\0x", 12))};
  for (const std::string& r : results) {
    EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
    EXPECT_NE(r.find(": Invalid argument"), std::string::npos) << r;
  }
  EXPECT_EQ(readFile(at("keep.txt")), "precious");
  EXPECT_FALSE(exists(at("new.txt")));
}

// Another process swaps an element of the path between something inside the
// root and a link out of it, as fast as it can, while one operation runs over
// and over. Whatever wins each race, nothing outside may change or be seen.
TEST(SwapRace, NothingOutsideIsTouchedOrSeen) {
  struct Case {
    std::string label;
    std::string swapped;  // exchanged with swapped + ".alt" by the other thread
    bool directory;       // the inside element is a directory (else a file)
    std::string outsideTarget;
    std::string refill;  // a file kept in the inside directory before each call
    std::string leak;    // what a result would hold if it saw outside
    std::function<std::string(const std::string& root)> op;
  };
  const Case cases[] = {
      {"edit through a dangling link", "x", false, "created.txt", "", "",
       [](const std::string& root) { return doEdit(root, "x", "pwned"); }},
      {"edit through a file link", "x", false, "secret.txt", "", "",
       [](const std::string& root) { return doEdit(root, "x", "pwned"); }},
      // A file with two names is edited in place, so a link followed would write outside.
      {"edit through a link to a file with two names", "x", false, "two.txt", "", "",
       [](const std::string& root) { return doEdit(root, "x", "pwned"); }},
      {"read through a file link", "x", false, "secret.txt", "", "secret",
       [](const std::string& root) { return doRead(root, "x"); }},
      {"create below a directory link", "d", true, "dir", "", "",
       [](const std::string& root) {
         std::string r = doCreate(root, "d/new.txt", "pwned");
         (void)doDelete(root, "d/new.txt");
         return r;
       }},
      {"delete below a directory link", "d", true, "dir", "outer.txt", "",
       [](const std::string& root) { return doDelete(root, "d/outer.txt"); }},
      {"list a directory link", "d", true, "dir", "mine.txt", "outer",
       [](const std::string& root) { return doList(root, "d"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir top;
    const std::string root = top / "proj", out = top / "outside";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((out + "/dir").c_str(), 0755), 0);
    writeFile(out + "/secret.txt", "secret");
    writeFile(out + "/dir/outer.txt", "outer");
    writeFile(out + "/two.txt", "two names");
    ASSERT_EQ(::link((out + "/two.txt").c_str(), (out + "/two-again.txt").c_str()), 0);
    const std::string sentinel = testing::treeSnapshot(out);
    const std::string inside = root + "/" + c.swapped, alt = inside + ".alt";
    if (c.directory) {
      ASSERT_EQ(::mkdir(inside.c_str(), 0755), 0);
    } else {
      writeFile(inside, "inside");
    }
    // Keeps the inside element's contents in place wherever the swaps move it.
    Fd kept(::open(inside.c_str(), O_PATH | O_CLOEXEC));
    ASSERT_TRUE(kept.valid());
    ASSERT_EQ(::symlink((out + "/" + c.outsideTarget).c_str(), alt.c_str()), 0);
    std::atomic<bool> stop{false};
    const std::string link = out + "/" + c.outsideTarget;
    std::thread swapper([&] {
      while (!stop) {
        ::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
        // An edit renames its new file over whichever name it acted on, link or
        // not: put the link back, or the race would end at the first such edit.
        struct stat a, b;
        if (!c.directory && ::lstat(inside.c_str(), &a) == 0 && ::lstat(alt.c_str(), &b) == 0 && !S_ISLNK(a.st_mode) &&
            !S_ISLNK(b.st_mode)) {
          ::unlink(alt.c_str());
          if (::symlink(link.c_str(), alt.c_str()) != 0) continue;
        }
      }
    });
    std::set<std::string> seen;
    for (int i = 0; i < 20000; ++i) {
      if (!c.refill.empty()) ::close(::openat(kept.get(), c.refill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      seen.insert(c.op(root));
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(testing::treeSnapshot(out), sentinel);
    for (const std::string& r : seen) {
      if (!c.leak.empty()) {
        EXPECT_EQ(r.find(c.leak), std::string::npos) << r;
      }
    }
  }
}

// The directory a walk stands in is exchanged, again and again, with one
// outside the root. A ".." taken from it then names a parent outside, which
// the walk must notice rather than read from.
TEST(SwapRace, ClimbingOutOfAMovedDirectoryStaysInside) {
  TempDir top;
  const std::string root = top / "proj", out = top / "outside";
  for (const std::string& d : {root, root + "/d", root + "/d/sub", out, out + "/sub"})
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  writeFile(out + "/note", "outer note");
  ASSERT_EQ(::symlink("d/sub/../note", (root + "/l").c_str()), 0);  // lexical cleaning keeps a link's ".."
  const std::string sentinel = testing::treeSnapshot(out);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = root + "/d/sub", b = out + "/sub";
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) seen.insert(doRead(root, "l"));
  stop = true;
  swapper.join();
  EXPECT_EQ(testing::treeSnapshot(out), sentinel);
  for (const std::string& r : seen) EXPECT_EQ(r.find("outer note"), std::string::npos) << r;
}

// As above, but what the walk must find lies inside: a link climbs with ".."
// from sub back to its parent, and files of the same name stand one level
// higher and, for a deeper parent, at its last name right below the root. A
// ".." from the moved directory walks down again from the root by names, the
// whole way and each name from the one before: reads get the parent's note,
// edits and deletes change that note only. A chain of links inside sub holds
// the walk there, so that the swaps catch it between entering sub and
// climbing out.
TEST(SwapRace, ClimbingOutOfAMovedDirectoryLandsWhereTheLinkSays) {
  struct Op {
    std::string label;
    std::function<std::string(const std::string& root)> op;
    std::string success;
  };
  const Op ops[] = {
      {"read", [](const std::string& root) { return doRead(root, "dl/note"); }, "the right note"},
      {"edit", [](const std::string& root) { return doEdit(root, "dl/note", "the right note"); },
       "updated dl/note (14 bytes)"},
      {"delete", [](const std::string& root) { return doDelete(root, "dl/note"); }, "deleted dl/note"},
  };
  struct Layout {
    std::string parent;                 // where sub lives, below the root
    std::vector<std::string> decoys;  // other notes, below the root
  };
  const Layout layouts[] = {{"d", {"note"}}, {"a/b", {"a/note", "b/note", "note"}}};
  for (const Layout& layout : layouts) {
    for (const Op& c : ops) {
      SCOPED_TRACE(layout.parent + ": " + c.label);
      TempDir top;
      const std::string root = top / "proj", out = top / "outside", parent = root + "/" + layout.parent;
      for (const std::string& d : {root, out, out + "/sub"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      std::filesystem::create_directories(parent + "/sub");
      for (const std::string& d : layout.decoys) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + d).parent_path());
        writeFile(root + "/" + d, "a wrong note");
      }
      writeFile(parent + "/note", "the right note");
      constexpr int kChain = 30;
      for (int i = 0; i < kChain; ++i) {
        const std::string target = i + 1 < kChain ? std::string("m").append(std::to_string(i + 1)) : "..";
        ASSERT_EQ(::symlink(target.c_str(), (parent + "/sub/m").append(std::to_string(i)).c_str()), 0);
      }
      ASSERT_EQ(::symlink((layout.parent + "/sub/m0").c_str(), (root + "/dl").c_str()), 0);
      std::atomic<bool> stop{false};
      std::atomic<long> swaps{0};
      std::thread swapper([&] {
        const std::string a = parent + "/sub", b = out + "/sub";
        while (!stop)
          if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      });
      std::set<std::string> seen;
      for (int i = 0; i < 4000; ++i) {
        seen.insert(c.op(root));
        if (!exists(parent + "/note")) writeFile(parent + "/note", "the right note");
      }
      stop = true;
      swapper.join();
      EXPECT_GT(swaps, 0);
      for (const std::string& d : layout.decoys) EXPECT_EQ(readFile(root + "/" + d), "a wrong note") << d;
      for (const std::string& r : seen) EXPECT_EQ(r.find("a wrong note"), std::string::npos) << r;
      EXPECT_EQ(seen.count(c.success), 1u) << "no call got through the swaps";
    }
  }
}

// A FIFO is exchanged, again and again, with the regular file a tool works
// on, so that some opens meet the FIFO the walk did not see. Opened without
// O_NONBLOCK it would wait for a writer or a reader that never comes.
TEST(SwapRace, AFifoSwappedInNeverBlocks) {
  struct Case {
    std::string label;
    std::function<std::string(const std::string& root)> op;
  };
  const Case cases[] = {
      {"read", [](const std::string& root) { return doRead(root, "f"); }},
      {"edit", [](const std::string& root) { return doEdit(root, "f", "inside"); }},
      {"settings file", [](const std::string& root) {
         std::vector<std::string> ignored;
         Status s = loadEnvFile(root + "/f", ignored);
         return s ? s->text : std::string("loaded");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string file = dir / "f", fifo = dir / "f.alt";
    writeFile(file, "inside");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::atomic<bool> stop{false}, done{false};
    // An edit renames its new file over the name, so when the FIFO stood
    // there it is gone; only the swapper makes one, so when it sees none it
    // truly has none and makes it again.
    std::thread swapper([&] {
      for (unsigned n = 0; !stop; ++n) {
        ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
        struct stat a, b;
        if (n % 16 == 0 && ::lstat(file.c_str(), &a) == 0 && ::lstat(fifo.c_str(), &b) == 0 &&
            !S_ISFIFO(a.st_mode) && !S_ISFIFO(b.st_mode) && ::unlink(fifo.c_str()) == 0)
          ::mkfifo(fifo.c_str(), 0644);
      }
    });
    std::set<std::string> seen;
    std::thread worker([&] {
      for (int i = 0; i < 20000 && !stop; ++i) seen.insert(c.op(dir.path()));
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool blocked = !done;
    stop = true;
    swapper.join();
    // A blocked open is let go by the FIFO's other end, wherever it stands now.
    while (!done) {
      for (const std::string& p : {file, fifo}) ::close(::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
    EXPECT_FALSE(blocked) << "an open waited on the FIFO";
    for (const std::string& r : seen) {
      EXPECT_EQ(r.find("No such file"), std::string::npos) << r;
    }
  }
}

TEST(ToolDefinitions, WritesTheCatalogueOnTheWire) {
  // Each tool as it goes on the wire, in catalogue order.
  const std::string_view want[] = {
      R"({"type":"function","function":{"name":"read_file","description":"Read a UTF-8 text file relative to the project root. Returns the file contents.","parameters":{"properties":{"path":{"description":"Relative path from the project root.","type":"string"}},"required":["path"],"type":"object"}}})",
      R"({"type":"function","function":{"name":"create_file","description":"Create a new file with the given content. Fails if the file already exists. Parent directories are created as needed.","parameters":{"properties":{"content":{"description":"Full file contents to write.","type":"string"},"path":{"description":"Relative path from the project root.","type":"string"}},"required":["path","content"],"type":"object"}}})",
      R"({"type":"function","function":{"name":"edit_file","description":"Overwrite an existing file with new content. Fails if the file does not exist.","parameters":{"properties":{"content":{"description":"Full replacement contents.","type":"string"},"path":{"description":"Relative path from the project root.","type":"string"}},"required":["path","content"],"type":"object"}}})",
      R"({"type":"function","function":{"name":"delete_file","description":"Delete a file. Fails if the path is a directory or does not exist.","parameters":{"properties":{"path":{"description":"Relative path from the project root.","type":"string"}},"required":["path"],"type":"object"}}})",
      R"({"type":"function","function":{"name":"list_directory","description":"List the entries of a directory, relative to the project root. Use \".\" for the root.","parameters":{"properties":{"path":{"description":"Relative directory path. Use \".\" for the project root.","type":"string"}},"required":["path"],"type":"object"}}})",
  };
  const std::vector<Tool> tools = toolDefinitions();
  ASSERT_EQ(tools.size(), std::size(want));
  for (size_t i = 0; i < tools.size(); ++i) {
    std::string body;
    writeChatRequest(body, "m", {}, {tools[i]});
    EXPECT_EQ(body, R"({"model":"m","messages":[],"tools":[)" + std::string(want[i]) + "]}") << i;
  }
}

TEST_F(FileOps, RunToolDecodesThenDispatches) {
  writeFile(at("a.txt"), "A");
  writeFile(at("b.txt"), "B");
  struct Case {
    std::string_view name, args, want;
  };
  const Case cases[] = {
      {"read_file", R"({"path":"a.txt"})", "A"},
      {"read_file", R"({"path":"a.txt","content":"x","other":[1,{}]})", "A"},
      {"read_file", R"({"PATH":"b.txt"})", "B"},
      // Two members for one field: the trace line would show one, the tool use the other.
      {"delete_file", R"({"path":"a.txt","PATH":"b.txt"})", "error: invalid arguments: more than one member names \"path\""},
      {"read_file", R"({"Path":"b.txt","path":"a.txt"})", "error: invalid arguments: more than one member names \"path\""},
      {"read_file", R"({"path":"b.txt","path":null})", "error: invalid arguments: more than one member names \"path\""},
      {"read_file", R"({"path":"a.txt","p\u0061th":"b.txt"})", "error: invalid arguments: more than one member names \"path\""},
      {"edit_file", R"({"content":"x","path":"a.txt","Content":"y"})",
       "error: invalid arguments: more than one member names \"content\""},
      {"read_file", R"({"path":7,"path":"a.txt"})", "error: invalid arguments: more than one member names \"path\""},
      {"read_file", "", "error: empty path"},
      {"read_file", "{}", "error: empty path"},
      {"read_file", "null", "error: empty path"},
      {"read_file", " {\"path\" : \"a.txt\"} \n", "A"},
      {"read_file", " ", "error: invalid arguments: unexpected end of JSON input"},
      {"read_file", R"({"path":7})", "error: invalid arguments: cannot decode number into text field \"path\""},
      {"read_file", R"({"path":"a.txt","content":true})",
       "error: invalid arguments: cannot decode boolean into text field \"content\""},
      {"read_file", R"(["a.txt"])", "error: invalid arguments: cannot decode array into the arguments record"},
      {"read_file", R"("a.txt")", "error: invalid arguments: cannot decode string into the arguments record"},
      {"read_file", R"({"path":"a.txt"} x)",
       "error: invalid arguments: invalid character 'x' after top-level value (at byte 17)"},
      {"nope", "{", "error: invalid arguments: unexpected end of JSON input"},
      {"nope", "{}", "error: unknown tool \"nope\""},
      {"", "", "error: unknown tool \"\""},
      {"READ_FILE", R"({"path":"a.txt"})", "error: unknown tool \"READ_FILE\""},
      {"read_file ", R"({"path":"a.txt"})", "error: unknown tool \"read_file \""},
      {"bad\n\"name\xff", "", "error: unknown tool \"bad\\n\\\"name\\xff\""},
      {"list_directory", "", "a.txt\nb.txt"},
      {"list_directory", R"({"path":"."})", "a.txt\nb.txt"},
      {"create_file", R"({"path":"c.txt"})", "created c.txt (0 bytes)"},
      {"edit_file", R"({"path":"c.txt","content":"\u00e9\ud800"})", "updated c.txt (5 bytes)"},
      {"delete_file", R"({"path":"c.txt","content":"ignored"})", "deleted c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    EXPECT_EQ(runTool(root, c.name, c.args), c.want);
  }
  EXPECT_EQ(readFile(at("a.txt")), "A");  // the refused delete and edit did nothing
  EXPECT_EQ(readFile(at("b.txt")), "B");
}

}  // namespace
}  // namespace dorbin
