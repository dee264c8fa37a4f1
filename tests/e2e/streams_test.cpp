// Each output stream is shaped by whether it is a terminal itself: the real
// binary with only one of the two on a pseudo-terminal, as `dorbin | tee log`
// and `dorbin 2>log` leave them, and at terminals that report odd sizes.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "json.h"
#include "support.h"
#include "terminal.h"

namespace dorbin::testing {
namespace {

using OneTerminal = RunOptions::OneTerminal;

const std::string kSettingsNote =
    " (project files may set only OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_MODEL, DORBIN_TIMEOUT, DORBIN_READ_LIMIT)\n";

// Start-up notes and errors go to standard error, the banner and replies to
// standard output; each is made visible only where its own stream is a terminal.
TEST(OneTerminal, EachStreamIsShownAsItsOwnKindDemands) {
  TempDir scratch;
  const std::string project = scratch / "two\nlines";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  ScriptedService svc;
  writeFile(project + "/.config.json", "{\"OPENAI_API_KEY\":\"k\",\"OPENAI_BASE_URL\":\"" + svc.baseURL() +
                                           "\",\"X\\nY\\u001b[2J\":\"1\"}");
  const std::string body = "\x1b[31mboom\x9b";
  const std::string rawNotes = "note: .config.json: ignored X\nY\x1b[2J" + kSettingsNote + "note: requests go to " +
                               svc.baseURL() + " (set by .config.json)\n";
  const std::string shownNotes = "note: .config.json: ignored X^JY^[[2J" + kSettingsNote + "note: requests go to " +
                                 svc.baseURL() + " (set by .config.json)\n";
  struct Case {
    std::string label;
    OneTerminal tty;
    std::string out, err;
  };
  const Case cases[] = {
      {"standard output a terminal, standard error a file", OneTerminal::Out,
       banner("gpt-4o-mini", scratch.path() + "/two^Jlines") + "\n> reply: ^[]0;t^G\n\n> \n> \n",
       rawNotes + "error: api error 500: " + body + "\n"},
      {"standard error a terminal, standard output a pipe", OneTerminal::Err,
       banner("gpt-4o-mini", project) + "\n> reply: \x1b]0;t\x07\n\n> \n> \n",
       shownNotes + "error: api error 500: ^[[31mboom\\x9b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    svc.pushText("reply: \x1b]0;t\x07");
    svc.push(Reply{500, body, "text/plain"});
    RunOptions o;
    o.cwd = project;
    o.input = "one\ntwo\n";
    o.env = {{"PWD", project}, {"TERM", "xterm-256color"}};
    o.tty_only = c.tty;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The waiting line belongs to standard error alone: drawn only when that is a
// terminal which redraws, and cut to that terminal's width.
TEST(OneTerminal, TheWaitingLineFollowsStandardError) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    res.set_content(textBody("done slowly"), "application/json");
  });
  const std::string model = "accounts/fireworks/models/qwen3-coder-480b";
  RunOptions o;
  o.cwd = project.path();
  o.input = "slow\n";
  o.env = serviceEnv(svc, project.path());
  o.env["OPENAI_MODEL"] = model;
  o.env["TERM"] = "xterm-256color";
  o.columns = 30;
  {
    SCOPED_TRACE("standard output a terminal, standard error a file");
    o.tty_only = OneTerminal::Out;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner(model, project.path()) + "\n> done slowly\n\n> \n");
  }
  {
    SCOPED_TRACE("standard error a terminal 30 columns wide, standard output a pipe");
    o.tty_only = OneTerminal::Err;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner(model, project.path()) + "\n> done slowly\n\n> \n");
    // 29 columns: "waiting for " and "… 1 s" leave 12 for the name.
    const std::string erase(kEraseWaiting);
    EXPECT_EQ(r.err.rfind(erase + "waiting for accounts/fir\xE2\x80\xA6 1 s\r", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(" s\r" + erase)) << r.err;
  }
}

// Some terminals (a serial console, an emulator before its first resize)
// report 0 columns: the waiting line is drawn for 80, not for none.
TEST(AtATerminal, ZeroColumnsStillGetTheWaitingLine) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    res.set_content(textBody("done slowly"), "application/json");
  });
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.columns = 0;
  o.timeout_seconds = 30;
  RunResult r = runDorbinAtTerminal(o, {{"> ", "slow\r"}, {"done slowly", ""}, {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(std::string(kEraseWaiting) + "waiting for gpt-4o-mini\xE2\x80\xA6 1 s\r"), std::string::npos)
      << r.out;
}

// The content of the user message each recorded request ends with.
std::vector<std::string> lastUserTexts(ScriptedService& svc) {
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

// A blank line is skipped, and is no entry of the history either: Up after
// it recalls the last request.
TEST(AtATerminal, UpAfterABlankLineRecallsTheLastRequest) {
  TempDir project;
  ScriptedService svc;
  svc.pushText("reply 0");
  svc.pushText("reply 1");
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.timeout_seconds = 20;
  RunResult r = runDorbinAtTerminal(o, {{"> ", "first\r"},
                                        {"reply 0", ""},
                                        {"> ", " \t \r"},
                                        {"> ", "\x1b[A\r"},
                                        {"reply 1", ""},
                                        {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(lastUserTexts(svc), (std::vector<std::string>{"first", "first"}));
}

}  // namespace
}  // namespace dorbin::testing
