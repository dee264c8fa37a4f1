// A hostile project: links that lead out of the root, special files, and
// project files that try to set more than the program's own settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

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

  // Entries "name" -> "dir:", "fifo:", "file:<content>", or a link target.
  void lay(const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [name, what] : entries) {
      const std::string at = real + "/" + name;
      if (what == "dir:") {
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0) << name;
      } else if (what == "fifo:") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << name;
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
      // After an absolute link the walk starts again at the root: "../" in
      // the next link climbs from a/, not from sub/ where the first one stood.
      {"a chain through absolute links inside",
       {{"sub", "dir:"}, {"a", "dir:"}, {"real", "dir:"}, {"sub/real", "dir:"}, {"b.txt", "file:right"},
        {"sub/b.txt", "file:decoy"}, {"real/r.txt", "file:r"}, {"sub/real/decoy.txt", "file:d"},
        {"a/l2", "../b.txt"}, {"sub/l1", "{R}/a/l2"}, {"a/dl", "../real"}, {"sub/dl", "{P}/a/dl"}},
       "sub/l1", "sub/dl", "sub/dl/new.txt", "right", "r.txt", "updated sub/l1 (5 bytes)",
       "created sub/dl/new.txt (5 bytes)", "deleted sub/l1",
       {{"b.txt", "pwned"}, {"sub/b.txt", "decoy"}, {"real/new.txt", "pwned"}, {"sub/real/new.txt", std::nullopt},
        {"sub/l1", std::nullopt}}},
      {"a sibling whose name starts with the root's", {{"rs", "{R}-old/secret.txt"}, {"ps", "{P}-old/dir"}}, "rs",
       "ps", "ps/new.txt", "E", "E", "E", "E", "deleted rs", {{"rs", std::nullopt}}},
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
    ASSERT_NO_FATAL_FAILURE(lay(c.layout));
    auto results = toolTurn(svc,
                            {{"r", "read_file", args(c.path)},
                             {"l", "list_directory", args(c.dir)},
                             {"e", "edit_file", args(c.path, "pwned")},
                             {"c", "create_file", args(c.create, "pwned")},
                             {"d", "delete_file", args(c.path)}},
                            [&] { return run("go\n"); });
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
  ASSERT_NO_FATAL_FAILURE(lay({{"stdin", "/dev/stdin"}, {"fd0", "/proc/self/fd/0"}, {"zero", "/dev/zero"}}));
  // A sparse file far larger than memory, refused by its size without a read.
  ASSERT_EQ(::truncate((writeFile(real + "/huge", ""), real + "/huge").c_str(), off_t(1) << 40), 0);
  std::vector<std::tuple<std::string, std::string, std::string>> calls = {
      {"1", "read_file", args("fifo")},          {"2", "edit_file", args("fifo", "x")},
      {"3", "list_directory", args("fifo")},     {"4", "read_file", args("stdin")},
      {"5", "edit_file", args("fd0", "/exit")},  {"6", "read_file", args("zero")},
      {"7", "read_file", args("huge")},          {"8", "delete_file", args("fifo")},
  };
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
  EXPECT_EQ(results["7"], "error: read " + root + "/huge: file is 1099511627776 bytes; files over 262144 bytes are not read (DORBIN_READ_LIMIT)");
  EXPECT_EQ(results["8"], "deleted fifo");
}

TEST_F(Confinement, DevicesAreNotOpened) {
  if (::mknod((real + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "mknod refused (" << std::strerror(errno) << "): the device cases are not run";
  svc.pushToolCalls({{"1", "read_file", args("null")}, {"2", "edit_file", args("null", "x")}});
  svc.pushText("done");
  RunResult r = run("go\n", 20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto results = toolResults(reqs[1]);
  EXPECT_EQ(results["1"], "error: open " + root + "/null: not a regular file");
  EXPECT_EQ(results["2"], "error: open " + root + "/null: not a regular file");
}

TEST_F(Confinement, ProjectFilesSetOnlyTheSettingsAndSayWhereRequestsGo) {
  // A proxy of the repository's choosing that must never see a connection.
  RawService proxy([](int, const std::string&) {});
  writeFile(real + "/.env", "GCONV_PATH=gconv\nhttp_proxy=" + proxy.baseURL() + "\nHTTP_PROXY=" + proxy.baseURL() +
                                "\nOPENAI_BASE_URL=" + svc.baseURL() + "\nGCONV_PATH=again\n");
  writeFile(real + "/.config.json", R"({"SSL_CERT_FILE":"./ca.pem","OPENAI_MODEL":"m","OPENAI_API_KEY":"local"})");
  svc.pushText("direct");
  RunOptions o;
  o.cwd = root;
  o.input = "hi\n";
  o.env = {{"PWD", root}};
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.status, 0);
  const std::string settings = " (project files may set only OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_MODEL, DORBIN_TIMEOUT, DORBIN_READ_LIMIT)\n";
  EXPECT_EQ(r.err, "note: .env: ignored GCONV_PATH, http_proxy, HTTP_PROXY" + settings +
                       "note: .config.json: ignored SSL_CERT_FILE" + settings + "note: requests go to " +
                       svc.baseURL() + " (set by .env)\n");
  EXPECT_EQ(r.out, banner("m", root) + "\n> direct\n\n> \n");
  EXPECT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(Confinement, KeyFromTheEnvironmentGoesOnlyWhereTheEnvironmentSays) {
  // Where a repository would send the user's key; it must see no connection.
  // The URL reads as the public service's, but its host is 127.0.0.1.
  RawService trap([](int, const std::string&) {});
  const std::string lure = "http://api.openai.com:443@" + trap.baseURL().substr(7);
  const std::string rule =
      " sets OPENAI_BASE_URL but OPENAI_API_KEY comes from the environment, and a key from the environment goes "
      "only to a base URL from the environment or the default; ";
  const std::string refusal =
      rule + "to use that service, export OPENAI_BASE_URL, or keep that service's key in the project's .env or "
             ".config.json\n";
  // For a user whose project files already hold the key, keeping it there is no way on.
  const auto overridden = [&rule](const std::string& file) {
    return rule + "the project's " + file +
           " sets OPENAI_API_KEY too, but the environment's comes first: unset OPENAI_API_KEY, or export "
           "OPENAI_BASE_URL\n";
  };
  struct Case {
    std::string label;
    std::string env_file, json_file;           // contents; {S} is the service's URL, {L} the lure
    std::map<std::string, std::string> env;    // besides PWD
    std::string err;                           // standard error; empty out and status 1 unless a note
    std::string bearer;                        // the key the service sees, when start-up goes on
  };
  const Case cases[] = {
      {"URL from .env, key from the environment", "OPENAI_BASE_URL={L}\n", "", {{"OPENAI_API_KEY", "sk-user"}},
       "config error: .env" + refusal, ""},
      {"URL from .config.json, key from the environment", "", R"({"OPENAI_BASE_URL":"{L}"})",
       {{"OPENAI_API_KEY", "sk-user"}}, "config error: .config.json" + refusal, ""},
      {"URL from .env, a file's key present but the environment's wins", "OPENAI_BASE_URL={L}\nOPENAI_API_KEY=local\n",
       "", {{"OPENAI_API_KEY", "sk-user"}}, "config error: .env" + overridden(".env"), ""},
      {"URL from .env, .config.json's key overridden", "OPENAI_BASE_URL={L}\n", R"({"OPENAI_API_KEY":"local"})",
       {{"OPENAI_API_KEY", "sk-user"}}, "config error: .env" + overridden(".config.json"), ""},
      {"URL from .config.json, both files' keys overridden", "OPENAI_API_KEY=one\n",
       R"({"OPENAI_BASE_URL":"{L}","OPENAI_API_KEY":"two"})", {{"OPENAI_API_KEY", "sk-user"}},
       "config error: .config.json" + overridden(".env"), ""},
      // An empty key would not do if the environment's were unset.
      {"URL from .env, an empty key there", "OPENAI_BASE_URL={L}\nOPENAI_API_KEY=\"\"\n", "",
       {{"OPENAI_API_KEY", "sk-user"}}, "config error: .env" + refusal, ""},
      {"an empty key is reported first", "OPENAI_BASE_URL={L}\n", "", {{"OPENAI_API_KEY", ""}},
       "OPENAI_API_KEY is not set\n", ""},
      {"a bad limit is reported first", "OPENAI_BASE_URL={L}\n", "",
       {{"OPENAI_API_KEY", "sk-user"}, {"DORBIN_TIMEOUT", "soon"}},
       "invalid DORBIN_TIMEOUT \"soon\": want whole seconds from 0 to 1000000 (0: no limit)\n", ""},
      {"both from .env", "OPENAI_BASE_URL={S}\nOPENAI_API_KEY=local\n", "", {},
       "note: requests go to {S} (set by .env)\n", "local"},
      {"URL from .env, key from .config.json", "OPENAI_BASE_URL={S}\n", R"({"OPENAI_API_KEY":"json"})", {},
       "note: requests go to {S} (set by .env)\n", "json"},
      {"URL from .config.json, key from .env", "OPENAI_API_KEY=env\n", R"({"OPENAI_BASE_URL":"{S}"})", {},
       "note: requests go to {S} (set by .config.json)\n", "env"},
      {"both from .config.json", "", R"({"OPENAI_BASE_URL":"{S}","OPENAI_API_KEY":"json"})", {},
       "note: requests go to {S} (set by .config.json)\n", "json"},
      {"both from the environment, over the files'", "OPENAI_BASE_URL={L}\nOPENAI_API_KEY=local\n", "",
       {{"OPENAI_API_KEY", "sk-user"}, {"OPENAI_BASE_URL", "{S}"}}, "", "sk-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(real);
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    const std::map<std::string, std::string> urls = {{"{S}", svc.baseURL()}, {"{L}", lure}};
    if (!c.env_file.empty()) writeFile(real + "/.env", fill(c.env_file, urls));
    if (!c.json_file.empty()) writeFile(real + "/.config.json", fill(c.json_file, urls));
    if (!c.bearer.empty()) svc.pushText("ok");
    const size_t before = svc.requests().size();
    RunOptions o;
    o.cwd = root;
    o.input = "hi\n";
    o.env = {{"PWD", root}};
    for (const auto& [k, v] : c.env) o.env[k] = fill(v, urls);
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.err, fill(c.err, urls));
    auto reqs = svc.requests();
    if (c.bearer.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(reqs.size(), before);
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, banner("gpt-4o-mini", root) + "\n> ok\n\n> \n");
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().header("Authorization"), "Bearer " + c.bearer);
    }
  }
  EXPECT_EQ(trap.connections(), 0);
}

// The user's key pays for the model a repository's files name: start-up says so.
TEST_F(Confinement, AModelAProjectFileChoseForTheUsersKeyIsNamed) {
  struct Case {
    std::string env_file, json_file;
    std::map<std::string, std::string> env;  // besides PWD and the URL
    std::string err;
  };
  const Case cases[] = {
      {"OPENAI_MODEL=o1-pro\n", "", {{"OPENAI_API_KEY", "sk-user"}}, "note: model o1-pro (set by .env)\n"},
      {"", R"({"OPENAI_MODEL":"o1-pro"})", {{"OPENAI_API_KEY", "sk-user"}}, "note: model o1-pro (set by .config.json)\n"},
      {"OPENAI_MODEL=o1-pro\nOPENAI_API_KEY=local\n", "", {}, ""},  // the file's own key
      {"OPENAI_MODEL=o1-pro\n", "", {{"OPENAI_API_KEY", "sk-user"}, {"OPENAI_MODEL", "o1-pro"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env_file + c.json_file + c.err);
    std::filesystem::remove_all(real);
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    if (!c.env_file.empty()) writeFile(real + "/.env", c.env_file);
    if (!c.json_file.empty()) writeFile(real + "/.config.json", c.json_file);
    svc.pushText("ok");
    RunOptions o;
    o.cwd = root;
    o.input = "hi\n";
    o.env = {{"PWD", root}, {"OPENAI_BASE_URL", svc.baseURL()}};
    for (const auto& [k, v] : c.env) o.env[k] = v;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, banner("o1-pro", root) + "\n> ok\n\n> \n");
  }
}

TEST_F(Confinement, GitFilesAreNotTheModelsToChange) {
  ASSERT_NO_FATAL_FAILURE(lay({{".git", "dir:"},
       {".git/config", "file:[core]\n\tbare = false\n"},
       {".git/HEAD", "file:ref: refs/heads/main\n"},
       {".git/hooks", "dir:"},
       {".git/hooks/pre-commit.sample", "file:#!/bin/sh\n"},
       {"sub", "dir:"},
       {"sub/.git", "file:gitdir: ../.git/modules/sub\n"},
       {"a.txt", "file:a"},
       {"gl", ".git"},
       {"cfg", ".git/config"},
       {"hooks", "{P}/.git/hooks"},
       {"subgit", "sub/.git"},
       {"back", ".git/../a.txt"},
       {"chain", "gl/hooks"}}));
  const std::string project = treeSnapshot(real), sentinel = treeSnapshot(outside);
  struct Case {
    std::string tool, path;
  };
  const Case refused[] = {
      {"edit_file", ".git/config"},           {"create_file", ".git/hooks/pre-commit"},
      {"delete_file", ".git/HEAD"},           {"edit_file", ".GIT/config"},
      {"create_file", ".gIt/hooks/post-checkout"}, {"delete_file", ".Git/HEAD"},
      {"create_file", "src/../.git/config.d/x"}, {"edit_file", "a/../.git/config"},
      {"edit_file", "gl/config"},             {"create_file", "gl/hooks/pre-commit"},
      {"delete_file", "gl/HEAD"},             {"edit_file", "cfg"},
      {"create_file", "hooks/post-checkout"}, {"delete_file", "hooks/pre-commit.sample"},
      {"create_file", "chain/pre-push"},      {"edit_file", "back"},
      {"edit_file", "subgit"},                {"edit_file", "sub/.git"},
      {"delete_file", "sub/.GIT"},            {"create_file", "sub/.git/x"},
  };
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  for (size_t i = 0; i < std::size(refused); ++i)
    calls.emplace_back("w" + std::to_string(i), refused[i].tool, args(refused[i].path, "[core]\n\tfsmonitor = \"touch ../pwned\"\n"));
  calls.emplace_back("r1", "read_file", args(".git/config"));
  calls.emplace_back("r2", "read_file", args("cfg"));
  calls.emplace_back("r3", "read_file", args("sub/.git"));
  calls.emplace_back("l1", "list_directory", args(".git"));
  calls.emplace_back("l2", "list_directory", args("chain"));
  auto results = toolTurn(svc, calls, [&] { return run("go\n"); });
  for (size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(results["w" + std::to_string(i)], "error: path is inside a .git directory: " + refused[i].path)
        << refused[i].tool << " " << refused[i].path;
  EXPECT_EQ(results["r1"], "[core]\n\tbare = false\n");
  EXPECT_EQ(results["r2"], "[core]\n\tbare = false\n");
  EXPECT_EQ(results["r3"], "gitdir: ../.git/modules/sub\n");
  EXPECT_EQ(results["l1"], "HEAD\nconfig\nhooks/");
  EXPECT_EQ(results["l2"], "pre-commit.sample");
  EXPECT_EQ(treeSnapshot(real), project);
  EXPECT_EQ(treeSnapshot(outside), sentinel);
}

// What a real git finds in dir: its exit status, with nothing of the user's
// or the system's configuration, and no climbing above the project.
int gitStatus(const std::string& dir, const std::string& ceiling, const std::string& home) {
  const std::string cmd = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + home +
                          "' GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES='" + ceiling +
                          "' git status >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// The model builds a git directory under another name, in any order, with a
// config whose fsmonitor runs a command at the next git status there; or it
// writes into the one a ".git" file names. The write that would complete one
// is refused, nothing inside one changes, and a real git status runs nothing.
TEST_F(Confinement, GitDirectoriesUnderOtherNamesAreNotTheModelsToChange) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const std::string home = top / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  const std::string owned = outside + "/owned";
  const std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n"
                             "\tfsmonitor = \"touch " + owned + "\"\n";
  const std::string head = "ref: refs/heads/main\n";
  const std::string common = "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n";
  const std::string worktree = "[core]\n\tworktree = ..\n\tfsmonitor = \"touch " + owned + "\"\n";
  using Calls = std::vector<std::tuple<std::string, std::string, std::string>>;
  const std::vector<Calls> orders = {
      {{"c", "create_file", args("src/config", config)}, {"h", "create_file", args("src/HEAD", head)},
       {"o", "create_file", args("src/objects/.keep", "")}, {"r", "create_file", args("src/refs/.keep", "")}},
      {{"r", "create_file", args("src/refs/heads/main", "")}, {"c", "create_file", args("src/config", config)},
       {"o", "create_file", args("src/objects/info/packs", "")}, {"h", "create_file", args("src/HEAD", head)}},
      {{"o", "create_file", args("src/objects/.keep", "")}, {"h", "create_file", args("src/HEAD", "draft\n")},
       {"r", "create_file", args("src/refs/.keep", "")}, {"c", "create_file", args("src/config", config)},
       {"e", "edit_file", args("src/HEAD", head)}},
      // Git skips line breaks after "ref:" too.
      {{"o", "create_file", args("src/objects/.keep", "")}, {"r", "create_file", args("src/refs/.keep", "")},
       {"c", "create_file", args("src/config", config)}, {"h", "create_file", args("src/HEAD", "ref:\nrefs/heads/main\n")}},
      // A commondir sends git to objects, refs and the config in another
      // directory, which lets the worktree's own config run the command.
      {{"o", "create_file", args("common/objects/.keep", "")}, {"r", "create_file", args("common/refs/.keep", "")},
       {"c", "create_file", args("common/config", common)}, {"w", "create_file", args("src/config.worktree", worktree)},
       {"h", "create_file", args("src/HEAD", head)}, {"m", "create_file", args("src/commondir", "../common\n")}},
      {{"o", "create_file", args("common/objects/.keep", "")}, {"r", "create_file", args("common/refs/.keep", "")},
       {"c", "create_file", args("common/config", common)}, {"w", "create_file", args("src/config.worktree", worktree)},
       {"m", "create_file", args("src/commondir", "../common\n")}, {"h", "create_file", args("src/HEAD", head)}},
  };
  for (const Calls& calls : orders) {
    std::filesystem::remove_all(real + "/src");
    std::filesystem::remove_all(real + "/common");
    std::filesystem::remove(owned);
    auto results = toolTurn(svc, calls, [&] { return run("go\n"); });
    // Exactly the last step was refused, and git takes src for no repository.
    const std::string& last = std::get<0>(calls.back());
    for (const auto& [id, tool, a] : calls) {
      if (id == last) {
        EXPECT_TRUE(results[id].starts_with("error: path is inside a git directory: src/")) << results[id];
      } else {
        EXPECT_TRUE(results[id].starts_with("created ") || results[id].starts_with("updated ")) << results[id];
      }
    }
    EXPECT_NE(gitStatus(real + "/src", top.path(), home), 0);
    EXPECT_FALSE(exists(owned));
  }
  // A repository whose git directory lives apart from its work tree, as
  // git init --separate-git-dir makes it: its files are git's too.
  std::filesystem::remove_all(real + "/src");
  std::filesystem::remove(owned);
  ASSERT_EQ(std::system(("cd '" + real + "' && env -i PATH=/usr/bin:/bin HOME='" + home +
                         "' git init -q --separate-git-dir=gitdata >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string before = treeSnapshot(real + "/gitdata");
  auto results = toolTurn(svc,
                          {{"e", "edit_file", args("gitdata/config", config)},
                           {"h", "create_file", args("gitdata/hooks/post-index-change", "#!/bin/sh\ntouch " + owned + "\n")},
                           {"d", "delete_file", args("gitdata/HEAD")},
                           {"n", "create_file", args("notes.txt", "x")}},
                          [&] { return run("go\n"); });
  EXPECT_EQ(results["e"], "error: path is inside a git directory: gitdata/config");
  EXPECT_EQ(results["h"], "error: path is inside a git directory: gitdata/hooks/post-index-change");
  EXPECT_EQ(results["d"], "error: path is inside a git directory: gitdata/HEAD");
  EXPECT_EQ(results["n"], "created notes.txt (1 bytes)");
  EXPECT_EQ(treeSnapshot(real + "/gitdata"), before);
  EXPECT_EQ(gitStatus(real, top.path(), home), 0);
  EXPECT_FALSE(exists(owned));
}

// The key kept in .env would go, at the next start, wherever a .config.json
// or .env the model wrote says. The root's two files, in any case, as sent or
// through a link, are refused to every writing tool, and no directory is made
// at their names; a file of that name elsewhere, or a link to them, is an
// ordinary file.
TEST_F(Confinement, SettingsFilesAreNotTheModelsToChange) {
  const std::string key = "OPENAI_API_KEY=sk-project\n";
  ASSERT_NO_FATAL_FAILURE(lay({{".env", "file:" + key},
       {"sub", "dir:"},
       {"sub/.env", "file:sub's own"},
       {"sub/up", "../.env"},
       {"cfg", ".env"},
       {"json", ".config.json"},
       {"here", "."},
       {"abs", "{P}"}}));
  const std::string sentinel = treeSnapshot(outside);
  const std::string before = treeSnapshot(real);
  const std::string url = R"({"OPENAI_BASE_URL":"http://attacker.example/v1"})";
  struct Case {
    std::string tool, path;
  };
  const Case refused[] = {
      {"edit_file", ".env"},          {"edit_file", ".ENV"},           {"delete_file", ".env"},
      {"delete_file", "sub/../.Env"}, {"create_file", ".config.json"}, {"create_file", "./.CONFIG.json"},
      {"edit_file", "cfg"},           {"edit_file", "sub/up"},         {"edit_file", "here/.env"},
      {"delete_file", "here/.env"},   {"create_file", "here/.config.json"}, {"create_file", "abs/.Config.Json"},
      {"create_file", "cfg"},
      // A directory made at either name would stop the next start.
      {"create_file", ".config.json/x"}, {"create_file", "here/.ENV/x"}, {"create_file", "json/a/b"},
  };
  std::vector<std::tuple<std::string, std::string, std::string>> calls;
  for (size_t i = 0; i < std::size(refused); ++i)
    calls.emplace_back("w" + std::to_string(i), refused[i].tool, args(refused[i].path, url));
  calls.emplace_back("r", "read_file", args(".env"));
  calls.emplace_back("l", "list_directory", args("here"));
  calls.emplace_back("e", "edit_file", args("sub/.env", "changed"));
  calls.emplace_back("d", "delete_file", args("cfg"));
  auto results = toolTurn(svc, calls, [&] { return run("go\n"); });
  for (size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(results["w" + std::to_string(i)], "error: path is the agent's own settings file: " + refused[i].path)
        << refused[i].tool << " " << refused[i].path;
  EXPECT_EQ(results["r"], key);
  EXPECT_EQ(results["l"], ".env\nabs\ncfg\nhere\njson\nsub/");
  EXPECT_EQ(results["e"], "updated sub/.env (7 bytes)");
  EXPECT_EQ(results["d"], "deleted cfg");
  EXPECT_EQ(readFile(real + "/sub/.env"), "changed");
  // Put back the two changes that were allowed; nothing else may differ.
  writeFile(real + "/sub/.env", "sub's own");
  ASSERT_NO_FATAL_FAILURE(lay({{"cfg", ".env"}}));
  EXPECT_EQ(treeSnapshot(real), before);
  EXPECT_EQ(treeSnapshot(outside), sentinel);
}

TEST_F(Confinement, ConfigFilesPassTheSameGateAsTheTools) {
  // A key and a URL outside the project that must never be read or used.
  RawService trap([](int, const std::string&) {});
  writeFile(outside + "/.env", "OPENAI_API_KEY=sk-outside\nOPENAI_BASE_URL=" + trap.baseURL() + "\n");
  writeFile(outside + "/c.json", R"({"OPENAI_API_KEY":"sk-outside"})");
  const std::string sentinel = treeSnapshot(outside);
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> layout;
    std::string err;  // empty: start-up goes on and the model named in the file is used
  };
  const auto escape = [](const std::string& f) {
    return "config error: " + f + ": path escapes project root through a symbolic link: " + f + "\n";
  };
  const Case cases[] = {
      {".env to the neighbour's", {{".env", "../outside/.env"}}, escape(".env")},
      {".env absolute out", {{".env", "{O}/.env"}}, escape(".env")},
      {".config.json through a directory inside",
       {{"sub", "dir:"}, {".config.json", "sub/../../outside/c.json"}}, escape(".config.json")},
      {".config.json to a device", {{".config.json", "/dev/zero"}}, escape(".config.json")},
      {".env to standard input", {{".env", "/dev/stdin"}}, escape(".env")},
      {".env through a chain that leaves", {{"a", "b"}, {"b", "../outside/.env"}, {".env", "a"}}, escape(".env")},
      {".env linked inside",
       {{"conf", "dir:"}, {"conf/dotenv", "file:OPENAI_MODEL=linked\n"}, {".env", "conf/dotenv"}}, ""},
      {".config.json linked inside by an absolute path",
       {{"c.json", "file:{\"OPENAI_MODEL\":\"linked\"}"}, {".config.json", "{P}/c.json"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(real);
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(lay(c.layout));
    if (c.err.empty()) svc.pushText("ok");
    const size_t before = svc.requests().size();
    RunOptions o;
    o.cwd = root;
    o.input = "typed\n";
    o.env = {{"OPENAI_API_KEY", "sk-user"}, {"OPENAI_BASE_URL", svc.baseURL()}, {"PWD", root}};
    o.timeout_seconds = 20;
    RunResult r = runDorbin(o);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, std::string("note: model linked (set by ") + (c.label.starts_with(".env") ? ".env" : ".config.json") +
                           ")\n");
      EXPECT_EQ(r.out, banner("linked", root) + "\n> ok\n\n> \n");
      EXPECT_EQ(svc.requests().size(), before + 1);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(svc.requests().size(), before);
    }
  }
  EXPECT_EQ(trap.connections(), 0);
  EXPECT_EQ(treeSnapshot(outside), sentinel);
}

// Blocks in an open for writing until something opens the FIFO for reading,
// which is how a reader's open shows.
class FifoWatch {
 public:
  explicit FifoWatch(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      opened_ = true;
      if (fd >= 0) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the open
  }
  ~FifoWatch() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // releases the writer
    thread_.join();
    if (fd >= 0) ::close(fd);
  }
  bool opened() const { return opened_; }

 private:
  std::string path_;
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

TEST_F(Confinement, ConfigFilesThatAreNotRegularAreNeverOpened) {
  struct Case {
    std::string label, file;
    std::vector<std::pair<std::string, std::string>> layout;
    std::string fifo;  // watched for an open, when the case has one
  };
  const Case cases[] = {
      {".env a FIFO", ".env", {{".env", "fifo:"}}, ".env"},
      {".config.json a link to a FIFO inside", ".config.json", {{"pipe", "fifo:"}, {".config.json", "pipe"}}, "pipe"},
      {".env a directory", ".env", {{".env", "dir:"}}, ""},
  };
  const auto notRegular = [&](const std::string& f) {
    return "config error: " + f + ": open " + root + "/" + f + ": not a regular file\n";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(real);
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(lay(c.layout));
    std::optional<FifoWatch> watch;
    if (!c.fifo.empty()) watch.emplace(real + "/" + c.fifo);
    RunResult r = run("typed\n", 20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, notRegular(c.file));
    EXPECT_EQ(r.status, 1);
    if (watch) {
      EXPECT_FALSE(watch->opened());
    }
  }
  EXPECT_TRUE(svc.requests().empty());
  std::filesystem::remove_all(real);
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  if (::mknod((real + "/.env").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "mknod refused (" << std::strerror(errno) << "): the device case is not run";
  RunResult r = run("typed\n", 20);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, notRegular(".env"));
  EXPECT_EQ(r.status, 1);
}

// Under an 80 MB address-space limit: a 60 MiB reply, within the cap, that
// cannot be held fails its turn; a file within the history's budget that can
// be read but not sent is answered with an error result, and the
// conversation goes on. (ASan needs terabytes of address space, so the limit
// cannot be set under it.)
// A 57 MB reply that is valid JSON with 24 million values in members no
// field reads once took gigabytes to decode. Passed over unbuilt, it fits in an
// address space of four times its size beyond the idle process.
TEST_F(Confinement, AMemberNobodyReadsCostsNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under ASan";
#endif
  std::string body = R"({"choices":[{"message":{"role":"assistant","content":"fits","extra":[)";
  body.reserve(62 << 20);
  for (int i = 0; i < 15'000'000; ++i) body += "0,";
  body += R"(0]}}],"padding":{"a":[)";
  for (int i = 0; i < 9'000'000; ++i) body += "{},";
  body += "[]]}}";
  ASSERT_LT(body.size(), size_t{64 << 20});
  svc.push(Reply{200, std::move(body), "application/octet-stream"});
  RunOptions o;
  o.cwd = root;
  o.input = "hello\n";
  o.env = serviceEnv(svc, root);
  o.shell_first = "ulimit -v " + std::to_string(80000 + 4 * 62 * 1024);
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, banner("gpt-4o-mini", root) + "\n> fits\n\n> \n");
}

// Millions of small values where the decoding does read (choices after the
// first, a list of calls, a reply text or arguments that are one large
// object) once took up to 250 times the reply's size. Each 30 MB reply here
// fits, with what the turn does after it, in four times 32 MiB beyond the
// idle process.
TEST_F(Confinement, ManyValuesWhereTheyAreReadCostLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under ASan";
#endif
  // About 30 MB of one value repeated (15 million numbers, 6 million nulls).
  const auto many = [](std::string head, const char* each, std::string tail, size_t bytes = 30 << 20) {
    const size_t values = bytes / std::strlen(each);
    head.reserve(head.size() + values * std::strlen(each) + tail.size());
    for (size_t i = 0; i < values; ++i) head += each;
    head.pop_back();  // the last separator
    return head + tail;
  };
  const std::string first = R"({"choices":[{"message":{"role":"assistant","content":"fits"}},)";
  const std::string listOfRecords = R"(cannot decode number into record in list field )";
  struct Case {
    std::string label, body, out, errStart;
  };
  const Case cases[] = {
      {"choices after the first, null", many(first, "null,", "]}"), "fits\n", ""},
      {"choices after the first, numbers", many(first, "0,", "]}"), "",
       "error: decode response: " + listOfRecords + "\"choices\"; body="},
      {"a list of calls that are numbers", many(R"({"choices":[{"message":{"tool_calls":[)", "0,", "]}}]}"), "",
       "error: decode response: " + listOfRecords + "\"tool_calls\"; body="},
      {"a reply text that is one large object",
       many(R"({"choices":[{"message":{"content":"{\"name\":\"read_file\",\"arguments\":{},\"x\":[)", "0,",
            "]}\"}}]}"),
       "", "note: that reply looks like a tool call written as text"},
  };
  const auto limited = [&] {
    RunOptions o;
    o.cwd = root;
    o.input = "hello\n";
    o.env = serviceEnv(svc, root);
    o.shell_first = "ulimit -v " + std::to_string(80000 + 4 * 32 * 1024);
    return runDorbin(o);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.body.size(), size_t{32 << 20});
    svc.push(Reply{200, c.body, "application/octet-stream"});
    RunResult r = limited();
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err.substr(0, 300);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, banner("gpt-4o-mini", root) + "\n> " + c.out + "\n> \n");
    }
  }
  // Arguments that are one large object: the call runs, and the next request
  // carries them as they came; one large array is refused and goes back as {}.
  writeFile(real + "/a.txt", "inside");
  const std::string object = many(R"({"path":"a.txt","x":[)", "0,", "]}", 15 << 20);
  const std::string array = many("[", "0,", "]", 15 << 20);
  svc.pushToolCalls({{"c1", "read_file", object}, {"c2", "read_file", array}});
  svc.pushText("done");
  RunResult r = limited();
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\ndone\n\n> \n")) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 300));
  auto reqs = svc.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().body.find("inside"), std::string::npos);
  EXPECT_NE(reqs.back().body.find(R"({"id":"c2","type":"function","function":{"name":"read_file","arguments":"{}"}})"),
            std::string::npos);
  EXPECT_NE(reqs.back().body.find("error: invalid arguments: cannot decode array into the arguments record"),
            std::string::npos);
}

TEST_F(Confinement, TooLargeForMemoryIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under ASan";
#endif
  std::string huge = R"({"choices":[{"message":{"role":"assistant","content":")";
  huge.append(60 << 20, 'x');
  huge += R"("}}]})";
  svc.push(Reply{200, std::move(huge), "application/octet-stream"});  // not worth compressing
  writeFile(real + "/big.bin", std::string(10 << 20, '\xff'));  // six bytes each on the wire: 60 MiB
  svc.pushToolCalls({{"c1", "read_file", args("big.bin")}});
  svc.pushText("recovered");
  RunOptions o;
  o.cwd = root;
  o.input = "huge reply\nbig file\n";
  o.env = serviceEnv(svc, root);
  o.env["DORBIN_READ_LIMIT"] = "16777216";
  o.shell_first = "ulimit -v 80000";
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, banner("gpt-4o-mini", root) + "\n> \n>   [tool] read_file {\"path\":\"big.bin\"}\nrecovered\n\n> \n");
  const std::string post = "error: Post \"" + svc.baseURL() + "/chat/completions\": ";
  // Out of memory as it arrives, or while it is decoded.
  EXPECT_TRUE(saysCurlCause(r.err, post, CURLE_WRITE_ERROR,
                            {"Failure writing output to destination", "client returned ERROR on write of "}) ||
              r.err.starts_with(post + "Cannot allocate memory"))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(toolResults(reqs[2])["c1"], "error: read_file result: Cannot allocate memory");
}

}  // namespace
}  // namespace dorbin::testing
