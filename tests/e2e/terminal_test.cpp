// What a person at a terminal sees: the real binary on a pseudo-terminal.
#include <gtest/gtest.h>

#include "support.h"

namespace dorbin::testing {
namespace {

TEST(Terminal, TextFromOthersCannotDriveIt) {
  TempDir project;
  ScriptedService svc;
  writeFile(project / "x.txt", "doomed");
  writeFile(project / ".env", "OPENAI_MODEL=gpt\x1b[31mred\n");
  const std::string reply = "\x1b[2J\x1b]0;title\x07" "All good \xE2\x80\xAE\xC2\x9B";
  const std::string args = "{\"path\":\"x.txt\"}\r   ";
  const std::string body = "\x1b[31mboom\x9b";
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "pipes");
    writeFile(project / "x.txt", "doomed");
    svc.pushToolCalls({{"c1", "delete_file", args}});
    svc.pushText(reply);
    svc.push(Reply{500, body, "text/plain"});
    RunOptions o;
    o.cwd = project.path();
    o.input = "clean up\nagain\n";
    o.env = serviceEnv(svc, project.path());
    o.tty_output = tty;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(project / "x.txt")) << "the call ran as traced";
    if (tty) {
      EXPECT_EQ(r.out, banner("gpt^[[31mred", project.path()) + "\n> " +
                           "  [tool] delete_file {\"path\":\"x.txt\"}^M   \n" +
                           "^[[2J^[]0;title^GAll good <U+202E><U+009B>\n\n> " +
                           "error: api error 500: ^[[31mboom\\x9b\n\n> \n");
    } else {
      EXPECT_EQ(r.out, banner("gpt\x1b[31mred", project.path()) + "\n> " + "  [tool] delete_file " + args + "\n" +
                           reply + "\n\n> \n> \n");
      EXPECT_EQ(r.err, "error: api error 500: " + body + "\n");
    }
  }
}

}  // namespace
}  // namespace dorbin::testing
