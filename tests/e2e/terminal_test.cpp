// What a person at a terminal sees: the real binary on a pseudo-terminal.
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <regex>
#include <set>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "json.h"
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

// The content of the user message each recorded request ends with.
std::vector<std::string> typedRequests(ScriptedService& svc) {
  std::vector<std::string> out;
  for (const Recorded& r : svc.requests()) {
    auto v = json::parse(r.body);
    if (!v) continue;
    for (auto& [k, val] : v->members)
      if (k == "messages" && !val.items.empty())
        for (auto& [mk, mv] : val.items.back().members)
          if (mk == "content") out.push_back(mv.text);
  }
  return out;
}

const std::string kLeft = "\x1b[D", kUp = "\x1b[A", kEnter = "\r";

TEST(Terminal, LinesAreEditedAndRecalled) {
  TempDir project;
  ScriptedService svc;
  for (int i = 0; i < 6; ++i) svc.pushText("reply " + std::to_string(i));
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.timeout_seconds = 30;
  termios after{};
  RunResult r = runDorbinAtTerminal(o,
                                    {{"> ", "helo" + kLeft + "l" + kEnter},
                                     {"reply 0", ""},
                                     {"> ", kUp + kEnter},
                                     {"reply 1", ""},
                                     {"> ", "one two\x17three" + kEnter},           // Ctrl+W deletes a word
                                     {"reply 2", ""},
                                     {"> ", "orld\x01w\x05!" + kEnter},             // Ctrl+A, Ctrl+E
                                     {"reply 3", ""},
                                     {"> ", "caf\xC3\xA9s" + kLeft + "\x7f" + kEnter},  // one character, two bytes
                                     {"reply 4", ""},
                                     {"> ", "   " + kEnter},                          // blank: skipped
                                     {"> ", "\x04"}},                                 // Ctrl+D on an empty line
                                    &after);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(typedRequests(svc), (std::vector<std::string>{"hello", "hello", "one three", "world!", "cafs"}));
  EXPECT_TRUE(r.out.ends_with("\r\n")) << r.out;
  EXPECT_TRUE(after.c_lflag & ICANON) << "the terminal is left in its usual mode";
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST(Terminal, ExitWordsAndInterruptEndItAsUsual) {
  TempDir project;
  ScriptedService svc;
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.timeout_seconds = 30;
  RunResult r = runDorbinAtTerminal(o, {{"> ", "  /exit " + kEnter}});
  EXPECT_EQ(r.status, 0);
  termios after{};
  r = runDorbinAtTerminal(o, {{"> ", "half typed\x03"}}, &after);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_TRUE(after.c_lflag & ICANON) << "an interrupt leaves the terminal sane";
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(svc.requests().empty());
}

TEST(Terminal, WaitingLineShowsWhileTheModelWorksAndLeavesNothing) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    res.set_content(textBody("done slowly"), "application/json");
  });
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.timeout_seconds = 30;
  RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter}, {"done slowly", ""}, {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0);
  // Drawn and redrawn as the seconds pass (libcurl calls back about once a
  // second), then erased right before the reply.
  const std::regex line("\rwaiting for gpt-4o-mini\xE2\x80\xA6 ([0-9]+) s\x1b\\[K");
  std::set<std::string> shown;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
    shown.insert((*it)[1]);
  EXPECT_GE(shown.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" s\x1b\\[K\r\x1b\\[Kdone slowly"))) << r.out;
  const std::vector<std::string> screen = screenLines(r.out);
  for (const std::string& line : screen) EXPECT_EQ(line.find("waiting"), std::string::npos) << line;
  EXPECT_NE(std::find(screen.begin(), screen.end(), "done slowly"), screen.end());
  // Nothing of it through pipes.
  o.input = "slow\n";
  RunResult piped = runDorbin(o);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, banner("gpt-4o-mini", project.path()) + "\n> done slowly\n\n> \n");
}

}  // namespace
}  // namespace dorbin::testing
