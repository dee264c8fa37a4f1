/*
 * Checks the path functions of safepath from two sides: fixed tables that pin exact results and
 * refusal texts, and a random search that looks for an accepted path outside the root. The first
 * three table tests and the search work on text alone. The Locate tests need a real directory, so
 * they build a temporary one with a file and a symlink whose target is padded to a chosen length
 * around kMaxPath.
 */
#include "safepath.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "support.h"

namespace dorbin {
namespace {

// The views point at string literals, so a row owns nothing. Refusal texts are compared whole, so
// a changed wording in resolveSafe fails here too.
struct Case {
  std::string_view root, p;
  std::string_view want;  // the resolved path, or the refusal text
  bool ok;
};

TEST(ResolveSafe, AcceptsOrRefusesByTheLexicalRules) {
  const Case cases[] = {
      {"/srv/proj", "src/main.c", "/srv/proj/src/main.c", true},
      {"/srv/proj", ".", "/srv/proj", true},
      {"/srv/proj", "./src//util/", "/srv/proj/src/util", true},
      {"/srv/proj", "src/../README.md", "/srv/proj/README.md", true},
      {"/srv/proj", "a/./b/../c", "/srv/proj/a/c", true},
      {"/srv/proj", "../proj/notes.txt", "/srv/proj/notes.txt", true},
      {"/srv/proj", "..data", "/srv/proj/..data", true},
      {"/srv/proj", "~/x", "/srv/proj/~/x", true},
      {"/srv/proj", "a/..", "/srv/proj", true},
      {"/srv/proj", "./", "/srv/proj", true},
      {"/srv/proj", "a\\b c", "/srv/proj/a\\b c", true},
      {"/srv/proj", "", "empty path", false},
      {"/srv/proj", "/srv/proj/a.txt", "absolute paths are not allowed: /srv/proj/a.txt", false},
      {"/srv/proj", "//", "absolute paths are not allowed: //", false},
      {"/srv/proj", "/", "absolute paths are not allowed: /", false},
      {"/srv/proj", "..", "path escapes project root: ..", false},
      {"/srv/proj", "src/../../other", "path escapes project root: src/../../other", false},
      {"/srv/proj", "../proj2/x", "path escapes project root: ../proj2/x", false},
      {"/srv/proj", "a/b/../../..", "path escapes project root: a/b/../../..", false},
      {"/srv/proj", "./a/../../b", "path escapes project root: ./a/../../b", false},
      {"/srv/proj", "../../../../etc/passwd", "path escapes project root: ../../../../etc/passwd", false},
      // Root of the file system: nothing lies above it.
      {"/", "../x", "/x", true},
      {"/", "..", "/", true},
      {"/", "a/b", "/a/b", true},
      // A root text not in cleaned form is still compared after cleaning.
      {"/srv/proj/", "a", "/srv/proj/a", true},
      {"/srv//proj/.", "../proj/b", "/srv/proj/b", true},
      {"/srv/proj/", "..", "path escapes project root: ..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + std::string(c.p));
    auto r = resolveSafe(c.root, c.p);
    if (c.ok) {
      // ASSERT leaves the test at the first row that disagrees, which keeps the next line from
      // reading a value that is not there.
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.want);
    }
  }
}

TEST(RelativePath, FailsWhereNoRelativePathExists) {
  EXPECT_EQ(*relativePath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*relativePath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*relativePath("/a/b/", "/a/b"), ".");
  EXPECT_EQ(*relativePath("a", "b"), "../b");
  // An absolute and a relative path share no starting point that the text could give.
  EXPECT_FALSE(relativePath("/a", "b"));
  // The way from ../a to b leads back down through the current directory, whose name the text does
  // not tell.
  EXPECT_FALSE(relativePath("../a", "b"));
}

// A match needs a whole path element: .git.bak and b.git merely contain the name, and ._it has the
// right length but a wrong second character.
TEST(NamesGitDir, AnyElementInAnyCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {".git", true},         {".GIT", true},       {".gIt", true},         {".git/", true},
      {".git/config", true},  {"a/.Git/b", true},   {"x/../.git/x", true},  {"sub//.git", true},
      {".gitignore", false},  {"git", false},       {"..git", false},       {".git.bak/x", false},
      {"a/b.git/c", false},   {".gi", false},       {"._it", false},        {"", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(namesGitDir(p), want) << p;
}

// The slash test stops a sibling from passing: /srv/proj2/x begins with the nine bytes of
// /srv/proj, but its next byte is 2. The size test comes first so that this byte exists. The root
// must not end in a slash itself.
bool within(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

TEST(ResolveSafe, NeverAcceptsAPathOutsideTheRoot) {
  // A fixed seed gives the same paths on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // The parts include the root's own name, a sibling that extends it, and a name that merely
  // starts with two dots. The empty part yields doubled, leading and trailing slashes.
  const std::string_view parts[] = {"..", ".", "a", "proj", "proj2", "", "..x", "b"};
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      if (k) p += "/";
      p += parts[rng() % std::size(parts)];
    }
    auto r = resolveSafe("/srv/proj", p);
    if (!r) continue;
    ++accepted;
    ASSERT_TRUE(within("/srv/proj", *r)) << p << " -> " << *r;
    // An accepted path must already be in cleaned form, so cleaning it again changes nothing.
    ASSERT_EQ(*r, cleanPath(*r)) << p;
  }
  EXPECT_GT(accepted, 1000);  // the generator must reach the accepting side too
}

// A link target of "./" repeated, then name, len bytes long in all.
std::string paddedTarget(size_t len, std::string_view name) {
  // Expects len to equal name.size() or exceed it by two or more; one byte over would leave a lone
  // leading slash and so an absolute target.
  std::string t;
  while (t.size() + name.size() + 2 <= len) t += "./";
  // An odd byte goes into a doubled slash, which means the same as a single one. For length 10 and
  // b.txt, the loop stops at "././" and this makes it "././/b.txt".
  if (t.size() + name.size() < len) t += "/";
  return t + std::string(name);
}

// A target as long as the system reads (PATH_MAX less its NUL) is followed:
// it fills the buffer but for the byte that tells it ended.
TEST(Locate, FollowsATargetOfTheLongestLengthRead) {
  testing::TempDir dir;
  testing::writeFile(dir / "b.txt", "b");
  const std::string target = paddedTarget(kMaxPath, "b.txt");
  ASSERT_EQ(target.size(), kMaxPath);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "long").c_str()), 0) << std::strerror(errno);
  const Place at = locate(dir.path(), dir / "long", LastLink::Follow);
  EXPECT_EQ(at.err, 0) << std::strerror(at.err);
  EXPECT_FALSE(at.escapes);
  // The name is that of the file reached, not of the link "long", which shows that the link was
  // followed.
  EXPECT_EQ(at.name, "b.txt");
  EXPECT_TRUE(S_ISREG(at.st.st_mode));
}

// One byte longer fills the buffer: it might have been cut, so it is refused
// as the system refuses it. Linux makes no such link; another system may.
TEST(Locate, RefusesATargetThatFillsTheBuffer) {
  testing::TempDir dir;
  testing::writeFile(dir / "b.txt", "b");
  for (size_t len : {kMaxPath + 1, kMaxPath + 2}) {
    const std::string target = paddedTarget(len, "b.txt");
    ASSERT_EQ(target.size(), len);
    const std::string link = dir / ("long" + std::to_string(len));
    // GTEST_SKIP returns from the test, so a system that refuses the first length is not asked for
    // the second.
    if (::symlink(target.c_str(), link.c_str()) != 0)
      GTEST_SKIP() << "the system makes no link target of " << len << " bytes (" << std::strerror(errno) << ")";
    const Place at = locate(dir.path(), link, LastLink::Follow);
    EXPECT_EQ(at.err, ENAMETOOLONG) << len;
  }
}

}  // namespace
}  // namespace dorbin
