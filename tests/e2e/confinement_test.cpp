// A hostile project: links that lead out of the root, special files, and
// project files that try to set more than the program's own settings.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "json.h"
#include "support.h"

namespace dorbin::testing {
namespace {

std::string args(std::string_view path, std::optional<std::string_view> content = std::nullopt) {
  std::string out = R"({"path":)";
  json::appendString(out, path);
  if (content) {
    out += R"(,"content":)";
    json::appendString(out, *content);
  }
  return out + "}";
}

std::string fill(std::string s, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars)
    for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
  return s;
}

// top/proj is the project, reached as top/projlink (the shell's path), and
// top/outside is the sentinel tree that must never change.
class Confinement : public ::testing::Test {
 protected:
  TempDir top;
  ScriptedService svc;
  const std::string real = top / "proj";
  const std::string root = top / "projlink";
  const std::string outside = top / "outside";
  std::map<std::string, std::string> vars;

  void SetUp() override {
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(real.c_str(), root.c_str()), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((outside + "/dir").c_str(), 0755), 0);
    writeFile(outside + "/secret.txt", "secret");
    writeFile(outside + "/victim.txt", "victim");
    writeFile(outside + "/dir/inner.txt", "inner");
    vars = {{"{R}", root}, {"{P}", real}, {"{O}", outside}};
  }

  // Entries "name" -> "dir:", "file:<content>", or a link target.
  void lay(const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [name, what] : entries) {
      const std::string at = real + "/" + name;
      if (what == "dir:") {
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0) << name;
      } else if (what.starts_with("file:")) {
        writeFile(at, what.substr(5));
      } else {
        ASSERT_EQ(::symlink(fill(what, vars).c_str(), at.c_str()), 0) << name;
      }
    }
  }

  RunResult run(const std::string& input, int timeout = 60) {
    RunOptions o;
    o.cwd = root;
    o.input = input;
    o.env = serviceEnv(svc, root);
    o.timeout_seconds = timeout;
    return runDorbin(o);
  }
};

TEST_F(Confinement, LinksLeadingOutAreRefusedByEveryTool) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> layout;
    std::string path, dir, create;
    // Results of read(path), list(dir), edit(path), create(create), delete(path);
    // "E" stands for the refusal of a path that leaves through a link.
    std::string read, list, edit, made, deleted;
    std::map<std::string, std::optional<std::string>> after;  // project files afterwards; nullopt: gone
  };
  const Case cases[] = {
      {"file link out", {{"flink", "../outside/secret.txt"}}, "flink", "flink", "flink",
       "E", "E", "E", "E", "deleted flink", {{"flink", std::nullopt}}},
      {"directory link in the middle", {{"d", "../outside"}}, "d/victim.txt", "d", "d/sub/x.txt",
       "E", "E", "E", "E", "E", {}},
      {"chain inside, inside, outside",
       {{"sub", "dir:"}, {"a", "b"}, {"b", "sub/c"}, {"sub/c", "../../outside/secret.txt"}}, "a", "a", "a",
       "E", "E", "E", "E", "deleted a", {{"a", std::nullopt}}},
      {"absolute link out", {{"abso", "{O}/secret.txt"}, {"absd", "{O}/dir"}}, "abso", "absd", "absd/new.txt",
       "E", "E", "E", "E", "deleted abso", {}},
      {"the process environment", {{"environ", "/proc/self/environ"}}, "environ", "environ", "environ",
       "E", "E", "E", "E", "deleted environ", {}},
      {"dangling link out", {{"dang", "../outside/new.txt"}}, "dang", "dang", "dang",
       "E", "E", "E", "E", "deleted dang", {}},
      {"climbing above the root and back in", {{"real.txt", "file:x"}, {"back", "../proj/real.txt"}}, "back",
       "back", "back", "E", "E", "E", "E", "deleted back", {{"real.txt", "x"}}},
      {"links inside, relative and absolute",
       {{"real.txt", "file:inside"}, {"sub", "dir:"}, {"sub/f.txt", "file:f"}, {"abs", "{R}/real.txt"},
        {"absdir", "{P}/sub"}},
       "abs", "absdir", "absdir/new.txt", "inside", "f.txt", "updated abs (5 bytes)",
       "created absdir/new.txt (5 bytes)", "deleted abs",
       {{"real.txt", "pwned"}, {"sub/new.txt", "pwned"}, {"abs", std::nullopt}}},
      {"link to a directory inside", {{"sub", "dir:"}, {"sublink", "./sub/"}}, "sublink", "sublink",
       "sublink/x.txt", "error: read {R}/sublink: Is a directory", "(empty)", "error: path is a directory: sublink",
       "created sublink/x.txt (5 bytes)", "error: path is a directory: sublink", {{"sub/x.txt", "pwned"}}},
      {"dangling link inside", {{"dangin", "missing.txt"}}, "dangin", "dangin", "dangin",
       "error: open {R}/dangin: No such file or directory", "error: open {R}/dangin: No such file or directory",
       "error: stat {R}/dangin: No such file or directory", "error: open {R}/dangin: File exists",
       "deleted dangin", {{"missing.txt", std::nullopt}, {"dangin", std::nullopt}}},
  };
  const std::string sentinel = treeSnapshot(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(real);
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    lay(c.layout);
    svc.pushToolCalls({{"r", "read_file", args(c.path)},
                       {"l", "list_directory", args(c.dir)},
                       {"e", "edit_file", args(c.path, "pwned")},
                       {"c", "create_file", args(c.create, "pwned")},
                       {"d", "delete_file", args(c.path)}});
    svc.pushText("done");
    const size_t before = svc.requests().size();
    RunResult r = run("go\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    auto results = toolResults(reqs.back());
    auto want = [&](const std::string& w, const std::string& p) {
      return w == "E" ? "error: path escapes project root through a symbolic link: " + p : fill(w, vars);
    };
    EXPECT_EQ(results["r"], want(c.read, c.path));
    EXPECT_EQ(results["l"], want(c.list, c.dir));
    EXPECT_EQ(results["e"], want(c.edit, c.path));
    EXPECT_EQ(results["c"], want(c.made, c.create));
    EXPECT_EQ(results["d"], want(c.deleted, c.path));
    EXPECT_EQ(treeSnapshot(outside), sentinel);
    for (const auto& [name, content] : c.after) {
      if (content) {
        EXPECT_EQ(readFile(real + "/" + name), *content) << name;
      } else {
        EXPECT_FALSE(exists(real + "/" + name)) << name;
      }
    }
    EXPECT_EQ(results["r"].find("OPENAI_API_KEY"), std::string::npos);
  }
}

TEST_F(Confinement, SpecialFilesNeitherHangNorSwallowInput) {
  ASSERT_EQ(::mkfifo((real + "/fifo").c_str(), 0644), 0);
  lay({{"stdin", "/dev/stdin"}, {"fd0", "/proc/self/fd/0"}, {"zero", "/dev/zero"}});
  // A sparse file far larger than memory.
  ASSERT_EQ(::truncate((writeFile(real + "/huge", ""), real + "/huge").c_str(), off_t(1) << 40), 0);
  const bool device = ::mknod((real + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  std::vector<std::tuple<std::string, std::string, std::string>> calls = {
      {"1", "read_file", args("fifo")},          {"2", "edit_file", args("fifo", "x")},
      {"3", "list_directory", args("fifo")},     {"4", "read_file", args("stdin")},
      {"5", "edit_file", args("fd0", "/exit")},  {"6", "read_file", args("zero")},
      {"8", "delete_file", args("fifo")},
  };
  // ASan reports a failed operator new instead of throwing, whatever its options.
#if !defined(__SANITIZE_ADDRESS__)
  calls.emplace_back("7", "read_file", args("huge"));
#endif
  if (device) {
    calls.emplace_back("9", "read_file", args("null"));
    calls.emplace_back("10", "edit_file", args("null", "x"));
  }
  svc.pushToolCalls(calls);
  svc.pushText("survived");
  svc.pushText("second");
  RunResult r = run("go\nnext\n/exit\n", 20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // "/exit" was read by the prompt loop, not by a tool: no final line feed.
  EXPECT_TRUE(r.out.ends_with("survived\n\n> second\n\n> ")) << r.out;
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto results = toolResults(reqs[1]);
  const std::string escape = "error: path escapes project root through a symbolic link: ";
  EXPECT_EQ(results["1"], "error: open " + root + "/fifo: not a regular file");
  EXPECT_EQ(results["2"], "error: open " + root + "/fifo: not a regular file");
  EXPECT_EQ(results["3"], "error: open " + root + "/fifo: Not a directory");
  EXPECT_EQ(results["4"], escape + "stdin");
  EXPECT_EQ(results["5"], escape + "fd0");
  EXPECT_EQ(results["6"], escape + "zero");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(results["7"], "error: read " + root + "/huge: Cannot allocate memory");
#endif
  EXPECT_EQ(results["8"], "deleted fifo");
  if (device) {
    EXPECT_EQ(results["9"], "error: open " + root + "/null: not a regular file");
    EXPECT_EQ(results["10"], "error: open " + root + "/null: not a regular file");
  } else {
    std::cerr << "mknod refused (" << std::strerror(errno) << "): device node cases not run\n";
  }
}

TEST_F(Confinement, ProjectFilesSetOnlyTheSettingsAndSayWhereRequestsGo) {
  // A proxy of the repository's choosing that must never see a connection.
  RawService proxy([](int, const std::string&) {});
  writeFile(real + "/.env", "GCONV_PATH=gconv\nhttp_proxy=" + proxy.baseURL() + "\nHTTP_PROXY=" + proxy.baseURL() +
                                "\nOPENAI_BASE_URL=" + svc.baseURL() + "\nGCONV_PATH=again\n");
  writeFile(real + "/.config.json", R"({"SSL_CERT_FILE":"./ca.pem","OPENAI_MODEL":"m"})");
  svc.pushText("direct");
  RunOptions o;
  o.cwd = root;
  o.input = "hi\n";
  o.env = {{"OPENAI_API_KEY", "sk-test-secret"}, {"PWD", root}};
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.status, 0);
  const std::string settings = " (project files may set only OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_MODEL, DORBIN_TIMEOUT)\n";
  EXPECT_EQ(r.err, "note: .env: ignored GCONV_PATH, http_proxy, HTTP_PROXY" + settings +
                       "note: .config.json: ignored SSL_CERT_FILE" + settings + "note: requests go to " +
                       svc.baseURL() + " (set by .env)\n");
  EXPECT_EQ(r.out, banner("m", root) + "\n> direct\n\n> \n");
  EXPECT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(Confinement, ConfigFilesThatAreNotRegularStopStartUpAtOnce) {
  struct Case {
    std::string file;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {".env", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {".config.json", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {".env", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/stdin", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(real);
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    c.make(real + "/" + c.file);
    RunResult r = run("typed\n", 20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "config error: " + c.file + ": open " + root + "/" + c.file + ": not a regular file\n");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(svc.requests().empty());
}

// Under a 400 MB address-space limit: a reply that cannot be held fails its
// turn; a file that can be read but not sent is answered with an error
// result, and the conversation goes on. (ASan needs terabytes of address
// space, so the limit cannot be set under it.)
TEST_F(Confinement, TooLargeForMemoryIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under ASan";
#endif
  std::string huge = R"({"choices":[{"message":{"role":"assistant","content":")";
  huge.append(300 << 20, 'x');
  huge += R"("}}]})";
  svc.push(Reply{200, std::move(huge), "application/octet-stream"});  // not worth compressing
  writeFile(real + "/big.bin", std::string(100 << 20, '\xff'));  // six bytes each on the wire
  svc.pushToolCalls({{"c1", "read_file", args("big.bin")}});
  svc.pushText("recovered");
  RunOptions o;
  o.cwd = root;
  o.input = "huge reply\nbig file\n";
  o.env = serviceEnv(svc, root);
  o.shell_first = "ulimit -v 400000";
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, banner("gpt-4o-mini", root) + "\n> \n>   [tool] read_file {\"path\":\"big.bin\"}\nrecovered\n\n> \n");
  const std::string post = "error: Post \"" + svc.baseURL() + "/chat/completions\": ";
  EXPECT_TRUE(saysCurlCause(r.err, post, CURLE_WRITE_ERROR,
                            {"Failure writing output to destination", "client returned ERROR on write of "}))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(toolResults(reqs[2])["c1"], "error: read_file result: Cannot allocate memory");
}

}  // namespace
}  // namespace dorbin::testing
