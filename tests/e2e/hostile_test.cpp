// Hostile bytes from the terminal, from files and from the output side.
#include <signal.h>

#include <gtest/gtest.h>

#include "support.h"

namespace dorbin::testing {
namespace {

class Hostile : public ::testing::Test {
 protected:
  TempDir project;
  ScriptedService svc;
  RunResult run(const std::string& input) {
    RunOptions o;
    o.cwd = project.path();
    o.input = input;
    o.env = serviceEnv(svc, project.path());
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

TEST_F(Hostile, ClosedOutputEndsTheProcessByBrokenPipe) {
  RunOptions o;
  o.cwd = project.path();
  o.input = "hello\n";
  o.env = serviceEnv(svc, project.path());
  o.close_stdout = true;
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_TRUE(svc.requests().empty());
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

}  // namespace
}  // namespace dorbin::testing
