// What the binary does with command-line arguments: answers --help and
// --version, refuses everything else before doing anything.
#include <gtest/gtest.h>

#include "support.h"

namespace dorbin::testing {
namespace {

TEST(Arguments, HelpAndVersionAnswerAndAnythingElseIsRefused) {
  TempDir project;
  ScriptedService svc;
  // Start-up would fail here (no key, a broken .env): these runs never get that far.
  writeFile(project / ".env", "no equals sign\n");
  const std::string refused = " (dorbin takes no arguments; see dorbin --help)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // "help": the usage text
    std::string err;
  };
  const std::string version = "dorbin " DORBIN_VERSION "\n";
  const Case cases[] = {
      {{"--help"}, 0, "help", ""},
      {{"-h"}, 0, "help", ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"-V", "--help"}, 0, version, ""},
      {{"--help", "--version"}, 0, "help", ""},
      {{"fix the bug"}, 2, "", "dorbin: unexpected argument \"fix the bug\"" + refused},
      {{"fix", "the", "bug"}, 2, "", "dorbin: unexpected argument \"fix\"" + refused},
      {{"--help", "me"}, 2, "", "dorbin: unexpected argument \"me\"" + refused},
      {{"--verbose"}, 2, "", "dorbin: unexpected argument \"--verbose\"" + refused},
      {{"--"}, 2, "", "dorbin: unexpected argument \"--\"" + refused},
      {{"-"}, 2, "", "dorbin: unexpected argument \"-\"" + refused},
      {{""}, 2, "", "dorbin: unexpected argument \"\"" + refused},
      {{"two\nlines \x1b[2J"}, 2, "", "dorbin: unexpected argument \"two\\nlines \\x1b[2J\"" + refused},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    RunOptions o;
    o.cwd = project.path();
    o.args = c.args;
    o.input = "a request\n";
    o.env = {{"OPENAI_BASE_URL", svc.baseURL()}, {"PWD", project.path()}};
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.out == "help") {
      EXPECT_TRUE(r.out.starts_with("Usage: dorbin\n")) << r.out;
      for (const char* part : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "https://api.openai.com/v1", "OPENAI_MODEL",
                               "gpt-4o-mini", "DORBIN_TIMEOUT", "120", "DORBIN_READ_LIMIT", "262144", "DORBIN_SANDBOX", "require", ".env", ".config.json", "Ctrl+R", "Tab",
                               "Ctrl+U", "man dorbin"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  EXPECT_TRUE(svc.requests().empty());
}

// --version prints the project's version: the User-Agent must say the same.
TEST(Arguments, TheServiceIsToldTheSameVersion) {
  TempDir project;
  ScriptedService svc;
  svc.pushText("ok");
  RunOptions o;
  o.cwd = project.path();
  o.input = "hello\n";
  o.env = serviceEnv(svc, project.path());
  EXPECT_EQ(runDorbin(o).status, 0);
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].header("User-Agent"), "dorbin/" DORBIN_VERSION);
}

}  // namespace
}  // namespace dorbin::testing
