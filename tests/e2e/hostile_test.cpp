// Hostile bytes from the terminal, from files and from the output side, and
// small inputs that would cost much time, memory or disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json.h"
#include "support.h"

namespace dorbin::testing {
namespace {

std::string pathArgs(std::string_view path) {
  std::string out = R"({"path":)";
  json::appendString(out, path);
  return out + R"(,"content":"x"})";
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class Hostile : public ::testing::Test {
 protected:
  TempDir project;
  ScriptedService svc;
  RunResult run(const std::string& input, std::map<std::string, std::string> extra = {}) {
    RunOptions o;
    o.cwd = project.path();
    o.input = input;
    o.env = serviceEnv(svc, project.path());
    for (auto& [k, v] : extra) o.env[k] = v;
    return runDorbin(o);
  }
};

TEST_F(Hostile, RequestBytesReachTheWireRepaired) {
  svc.pushText("ok");
  RunResult r = run(std::string("a\0b\xff\xC3 <&>\n", 10));
  EXPECT_EQ(r.status, 0);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"({"role":"user","content":"a\u0000b\ufffd\ufffd \u003c\u0026\u003e"})"),
            std::string::npos)
      << reqs[0].body;
}

TEST_F(Hostile, TenMegabyteLineIsOneRequest) {
  svc.pushText("long");
  std::string line(10 << 20, 'x');
  line[5 << 20] = '"';
  RunResult r = run(line + "\n");
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> long\n\n> \n");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string escaped = line;
  escaped.replace(5 << 20, 1, "\\\"");
  EXPECT_NE(reqs[0].body.find("{\"role\":\"user\",\"content\":\"" + escaped + "\"}"), std::string::npos);
}

TEST_F(Hostile, RawFileBytesAndOddNamesTravelAsValidJSON) {
  writeFile(project / "bin.dat", std::string("x\0y\xff" "z", 5));
  writeFile(project / "line\nfeed", "");
  writeFile(project / "\xfe.txt", "");
  svc.pushToolCalls({{"c1", "read_file", R"({"path":"bin.dat"})"}, {"c2", "list_directory", "{}"}});
  svc.pushText("seen");
  RunResult r = run("look\n");
  EXPECT_EQ(r.err, "");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"("role":"tool","content":"x\u0000y\ufffdz","tool_call_id":"c1")"), std::string::npos)
      << reqs[1].body;
  EXPECT_NE(reqs[1].body.find(R"("content":"bin.dat\nline\nfeed\n\ufffd.txt","tool_call_id":"c2")"),
            std::string::npos)
      << reqs[1].body;
}

// Four-byte forms that are not UTF-8 (overlong, past U+10FFFF, a lead of F5,
// a last byte that continues nothing) go out as one U+FFFD per byte, from a
// file, a typed line and a reply alike; one cut short by a reply's closing
// quote leaves the quote where it is.
TEST_F(Hostile, InvalidFourByteFormsGoOutOneReplacementPerByte) {
  writeFile(project / "bad.txt",
            "A\xF0\x80\x80\x80" "B\xF5\x80\x80\x80" "C\xF0\x90\x80\x41" "D\xF4\x90\x80\x80" "E\xF0\x9F\x98\x80");
  svc.push(Reply{200, "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"x\xF0\x90\x80\","
                      "\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"read_file\","
                      "\"arguments\":\"{\\\"path\\\":\\\"bad.txt\\\"}\"}}]}}]}"});
  svc.pushText("seen");
  RunResult r = run("hi \xF0\x8F\xBF\xBF\xF5\n");
  EXPECT_EQ(r.err, "");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string fffd3 = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  const std::string want[] = {
      R"({"role":"user","content":"hi \ufffd\ufffd\ufffd\ufffd\ufffd"})",
      R"({"role":"assistant","content":"x)" + fffd3 + R"(","tool_calls":[{"id":"c1")",
      R"({"role":"tool","content":"A\ufffd\ufffd\ufffd\ufffdB\ufffd\ufffd\ufffd\ufffdC\ufffd\ufffd\ufffdAD)"
      R"(\ufffd\ufffd\ufffd\ufffdE)" "\xF0\x9F\x98\x80" R"(","tool_call_id":"c1")",
  };
  for (const std::string& w : want) EXPECT_NE(reqs[1].body.find(w), std::string::npos) << w << "\n" << reqs[1].body;
}

// Whichever stream's reader is gone, the process ends by the broken-pipe
// signal at its first write there, even when started with the signal ignored,
// and sends nothing more.
TEST_F(Hostile, ClosedOutputEndsTheProcessByBrokenPipe) {
  struct Case {
    std::string label;
    bool stderr_closed, ignored;
    size_t requests;  // sent before the first write to the closed stream
  };
  const Case cases[] = {
      {"standard output", false, false, 0},
      {"standard output, SIGPIPE ignored", false, true, 0},
      {"standard error", true, false, 1},
      {"standard error, SIGPIPE ignored", true, true, 1},
  };
  // Every request fails, which is told on standard error.
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("down", "text/plain");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = svc.requests().size();
    RunOptions o;
    o.cwd = project.path();
    o.input = "hello\nagain\n";
    o.env = serviceEnv(svc, project.path());
    o.close_stdout = !c.stderr_closed;
    o.close_stderr = c.stderr_closed;
    o.sigpipe_ignored = c.ignored;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(svc.requests().size(), before + c.requests);
  }
}

TEST_F(Hostile, InputClosedMidLineStillCounts) {
  svc.pushText("first");
  svc.pushText("partial");
  RunResult r = run("one\ntwo without end");
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> first\n\n> partial\n\n> \n");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"({"role":"user","content":"two without end"})"), std::string::npos);
}

// A clone can make 1,300 nested directories, and at the bottom links that
// climb 818 levels and come down 818 names again: one to a file, one to
// itself, which the system gives up on after 40 links. Walked again from the
// root at each "..", the second took a minute; the bound only catches that.
TEST_F(Hostile, DeepTreesAndLongLinksAnswerAtOnce) {
  int fd = ::open(project.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1300; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const std::string climb = repeat("../", 818) + repeat("d/", 818);
  EXPECT_EQ(::symlinkat((climb + "loop").c_str(), fd, "loop"), 0);
  EXPECT_EQ(::symlinkat((climb + "f.txt").c_str(), fd, "file"), 0);
  ::close(fd);
  const std::string bottom = repeat("d/", 1300);
  writeFile(project.path() + "/" + bottom + "f.txt", "found");
  svc.pushToolCalls({{"1", "read_file", pathArgs(bottom + "loop")},
                     {"2", "read_file", pathArgs(bottom + "file")},
                     {"3", "edit_file", pathArgs(bottom + "file")},
                     {"4", "create_file", pathArgs(bottom + "loop/x")}});
  svc.pushText("done");
  RunOptions o;
  o.cwd = project.path();
  o.input = "go\n";
  o.env = serviceEnv(svc, project.path());
  o.timeout_seconds = 20;
  RunResult r = runDorbin(o);
  ASSERT_EQ(r.status, 0) << "killed after 20 s: the walk is not linear";
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto results = toolResults(reqs[1]);
  const std::string abs = project.path() + "/" + bottom;
  EXPECT_EQ(results["1"], "error: open " + abs + "loop: Too many levels of symbolic links");
  EXPECT_EQ(results["2"], "found");
  EXPECT_EQ(results["3"], "updated " + bottom + "file (1 bytes)");
  EXPECT_EQ(results["4"], "error: mkdir " + abs + "loop: Too many levels of symbolic links");
  EXPECT_EQ(readFile(abs + "f.txt"), "x");
}

// A plain open takes at most 4,095 bytes of path: root, "/" and the path as
// sent. One byte more is refused as the system refuses it, before anything
// is made; 200,000 directories once came from one call.
TEST_F(Hostile, PathsLongerThanTheSystemTakesMakeNothing) {
  const std::string& root = project.path();
  const size_t room = 4095 - root.size() - 1;
  // As many directories as one create makes, with names long enough to fill the room.
  const size_t dirs = 64;
  const size_t name = (room - 100) / dirs - 1;
  const std::string fits = repeat(std::string(name, 'a') + "/", dirs) + std::string(room - dirs * (name + 1), 'f');
  const std::string over = repeat(std::string(name, 'b') + "/", dirs) + std::string(room - dirs * (name + 1) + 1, 'f');
  const std::string huge = repeat("c/", 200000) + "f";
  ASSERT_EQ(root.size() + 1 + fits.size(), 4095u);
  const std::string too_long = ": File name too long";
  svc.pushToolCalls({{"c1", "create_file", pathArgs(over)},
                     {"c2", "create_file", pathArgs(huge)},
                     {"r", "read_file", pathArgs(over)},
                     {"e", "edit_file", pathArgs(over)},
                     {"d", "delete_file", pathArgs(over)},
                     {"l", "list_directory", pathArgs(over)},
                     {"ok", "create_file", pathArgs(fits)},
                     {"back", "read_file", pathArgs(fits)}});
  svc.pushText("done");
  svc.leaveOutOfSchemaCheck();  // the 400 KB path is sent back in every message
  RunResult r = run("go\n");
  EXPECT_EQ(r.status, 0);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto results = toolResults(reqs[1]);
  EXPECT_EQ(results["c1"], "error: open " + root + "/" + over + too_long);
  EXPECT_EQ(results["c2"], "error: open " + root + "/" + huge + too_long);
  EXPECT_EQ(results["r"], "error: open " + root + "/" + over + too_long);
  EXPECT_EQ(results["e"], "error: stat " + root + "/" + over + too_long);
  EXPECT_EQ(results["d"], "error: stat " + root + "/" + over + too_long);
  EXPECT_EQ(results["l"], "error: open " + root + "/" + over + too_long);
  EXPECT_EQ(results["ok"], "created " + fits + " (1 bytes)");
  EXPECT_EQ(results["back"], "x");
  EXPECT_FALSE(exists(root + "/" + std::string(name, 'b')));
  EXPECT_FALSE(exists(root + "/c"));
}

// Files on both sides of the read limit: the larger (sparse) is refused at
// once by its size, one of exactly the limit is read whole. The limit comes
// from the environment or a project file; by default 256 KiB.
TEST(ReadLimit, FilesOverTheLimitAreNotRead) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string dotenv;
    off_t limit;
  };
  const Case cases[] = {
      {"default", {}, "", 262144},
      {"empty is the default", {{"DORBIN_READ_LIMIT", ""}}, "", 262144},
      {"from the environment, the largest", {{"DORBIN_READ_LIMIT", "16777216"}}, "", 16 << 20},
      {"from .env", {}, "DORBIN_READ_LIMIT=300000\n", 300000},
      {"the environment over .env", {{"DORBIN_READ_LIMIT", "0001"}}, "DORBIN_READ_LIMIT=300000\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir project;
    ScriptedService svc;
    writeFile(project / "limit.txt", std::string(c.limit, 'a'));
    const int fd = ::open((project / "over.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.limit + 1), 0);
    ::close(fd);
    if (!c.dotenv.empty()) writeFile(project / ".env", c.dotenv);
    auto results = toolTurn(svc, {{"over", "read_file", pathArgs("over.bin")}, {"limit", "read_file", pathArgs("limit.txt")}},
                            [&] {
                              RunOptions o;
                              o.cwd = project.path();
                              o.input = "go\n";
                              o.env = serviceEnv(svc, project.path());
                              for (auto& [k, v] : c.env) o.env[k] = v;
                              return runDorbin(o);
                            });
    EXPECT_EQ(results["over"], "error: read " + project.path() + "/over.bin: file is " + std::to_string(c.limit + 1) +
                                   " bytes; files over " + std::to_string(c.limit) +
                                   " bytes are not read (DORBIN_READ_LIMIT)");
    EXPECT_TRUE(results["limit"] == std::string(c.limit, 'a')) << results["limit"].substr(0, 200);
  }
}

// Eight reads of a 16 MiB file in one small reply once made an 805 MB request,
// sent again in every later one. Results that would take the history past
// 64 MiB are answered with an error instead; the rest, smaller results after
// them included, go as they are, and the session goes on.
TEST_F(Hostile, ToolResultsStopAtTheHistoryBudget) {
  const std::string text(16 << 20, 'a');
  writeFile(project / "big.txt", text);
  svc.pushToolCalls({{"1", "read_file", pathArgs("big.txt")},
                     {"2", "read_file", pathArgs("big.txt")},
                     {"3", "read_file", pathArgs("big.txt")},
                     {"4", "read_file", pathArgs("big.txt")},
                     {"5", "read_file", pathArgs("big.txt")},
                     {"small", "list_directory", "{}"}});
  svc.pushText("read");
  svc.pushText("still here");
  RunResult r = run("go\nnext\n", {{"DORBIN_READ_LIMIT", "16777216"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto results = toolResults(reqs[1]);
  const std::string refused =
      "error: read_file result: 16777216 bytes would take the conversation past 64 MiB, more than any service takes";
  EXPECT_TRUE(results["1"] == text && results["2"] == text && results["3"] == text);
  EXPECT_EQ(results["4"], refused);
  EXPECT_EQ(results["5"], refused);
  EXPECT_EQ(results["small"], "big.txt");
  EXPECT_LT(reqs[2].body.size(), size_t{64 << 20} + 4096);
  EXPECT_TRUE(r.out.ends_with("still here\n\n> \n")) << r.out.substr(0, 400);
}

// One reply of many tiny calls: the reply itself and the least each call
// will add count against the 64 MiB as tool results do. One that cannot fit
// fails before any tool runs, with nothing kept; one that fits runs whole.
TEST_F(Hostile, RepliesOfManyTinyCallsCountAgainstTheBudget) {
  auto calls = [](size_t n) {
    std::string body = R"({"choices":[{"message":{"role":"assistant","tool_calls":[)";
    for (size_t i = 0; i < n; ++i) body += i ? R"(,{"function":{"name":"x"}})" : R"({"function":{"name":"x"}})";
    return body + "]}}]}";
  };
  // Bodies of 300,000 messages would take the schema check half a minute; the
  // same shapes go through it in smaller tests.
  svc.leaveOutOfSchemaCheck();
  svc.push(Reply{200, calls(600000)});
  svc.pushText("after the refusal");
  svc.push(Reply{200, calls(150000)});
  svc.pushText("all answered");
  RunResult r = run("many\nnext\nfewer\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("error: reply: ")) << r.err.substr(0, 200);
  EXPECT_TRUE(r.err.ends_with(" bytes would take the conversation past 64 MiB, more than any service takes\n"))
      << r.err.substr(0, 200);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Nothing of the refused reply was kept or run: the next request is small.
  EXPECT_LT(reqs[1].body.size(), 8192u);
  EXPECT_EQ(toolResults(reqs[1]).size(), 0u);
  // The smaller reply ran every call, and the conversation stayed within budget.
  auto results = toolResults(reqs[3]);
  EXPECT_EQ(results.size(), 150000u);
  EXPECT_EQ(std::count_if(results.begin(), results.end(),
                          [](const auto& kv) { return kv.second == "error: unknown tool \"x\""; }),
            150000);
  EXPECT_LE(reqs[3].body.size(), size_t{64 << 20} + 8192);
  const std::string trace = "  [tool] x \n";
  size_t traced = 0;
  for (size_t at = r.out.find(trace); at != std::string::npos; at = r.out.find(trace, at + 1)) ++traced;
  EXPECT_EQ(traced, 150000u);
  EXPECT_TRUE(r.out.ends_with("all answered\n\n> \n")) << r.out.substr(r.out.size() - 200);
}

// The room a call holds is given back once it is answered: after 80,000
// tiny calls, three reads of 16 MiB still fit the 64 MiB (with the rooms
// still held, the third would not).
TEST_F(Hostile, EachAnsweredCallGivesBackTheRoomItHeld) {
  const std::string text(16 << 20, 'a');
  writeFile(project / "big.txt", text);
  std::string body = R"({"choices":[{"message":{"role":"assistant","tool_calls":[)";
  for (int i = 0; i < 80000; ++i) body += R"({"function":{"name":"x"}},)";
  for (int i = 0; i < 3; ++i)
    body += std::string(i ? "," : "") + R"({"id":"big)" + std::to_string(i) +
            R"(","function":{"name":"read_file","arguments":"{\"path\":\"big.txt\"}"}})";
  body += "]}}]}";
  svc.leaveOutOfSchemaCheck();  // 80,000 messages take the schema check a long time; smaller tests check the shapes
  svc.push(Reply{200, body});
  svc.pushText("read");
  RunResult r = run("go\n", {{"DORBIN_READ_LIMIT", "16777216"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto results = toolResults(reqs[1]);
  for (const char* id : {"big0", "big1", "big2"}) EXPECT_TRUE(results[id] == text) << id << ": " << results[id].substr(0, 200);
  EXPECT_LE(reqs[1].body.size(), size_t{64 << 20} + 8192);
}

}  // namespace
}  // namespace dorbin::testing
