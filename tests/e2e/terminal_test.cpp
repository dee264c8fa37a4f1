// What a person at a terminal sees: the real binary on a pseudo-terminal.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "json.h"
#include "support.h"

namespace dorbin::testing {
namespace {

// Four texts from outside reach the output here: the model name, the arguments of a tool call, a
// reply and an error body. At a terminal their control and invisible characters must show as text;
// through pipes the same bytes must come out unchanged, since a program may read them.
TEST(Terminal, TextFromOthersCannotDriveIt) {
  TempDir project;
  ScriptedService svc;
  const std::string doomed = "x\xE2\x81\xA3.txt";  // an invisible separator before the dot
  writeFile(project / ".env", "OPENAI_MODEL=gpt\x1b[31mred\n");
  // The literal is split after \x07 because the "A" of "All" would otherwise be read as one more
  // hex digit. The zero width joiner and the variation selector after the warning sign are
  // expected back unchanged, unlike the other invisible characters, which show as <U+...>.
  const std::string reply = "\x1b[2J\x1b]0;title\x07" "All good \xE2\x80\xAE\xC2\x9B"
                            " zero\xE2\x80\x8Bwidth\xE2\x80\xA8\xEF\xBB\xBF\xF3\xA0\x81\x81 \xE2\x80\x8D"
                            " soft\xC2\xADhy\xEF\xBF\xB9\xE3\x85\xA4 \xE2\x9A\xA0\xEF\xB8\x8F";
  // White space after the closing brace is still valid JSON, so the call runs. Printed raw, the
  // carriage return would move the cursor to the start of the row and let the spaces overwrite the
  // trace; at a terminal it shows as ^M.
  const std::string args = "{\"path\":\"" + doomed + "\"}\r   ";
  // The last byte is no valid UTF-8 on its own, so it shows as \x9b, while the same control
  // character properly encoded in the reply shows as <U+009B>.
  const std::string body = "\x1b[31mboom\x9b";
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "pipes");
    // Created again in each round, because the tool call of the round before has deleted it.
    writeFile(project / doomed, "doomed");
    svc.pushToolCalls({{"c1", "delete_file", args}});
    svc.pushText(reply);
    svc.push(Reply{500, body, "text/plain"});
    RunOptions o;
    o.cwd = project.path();
    o.input = "clean up\nagain\n";
    o.env = serviceEnv(svc, project.path());
    o.tty_output = tty;
    // With tty_output set, both streams arrive in r.out in the order written, which is why the
    // notes and errors are expected among the replies there and in r.err only for the pipes.
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(project / doomed)) << "the call ran as traced";
    if (tty) {
      // The model came from the project's .env for the user's key, so start-up names it, made visible too.
      EXPECT_EQ(r.out, "note: model gpt^[[31mred (set by .env)\n" + banner("gpt^[[31mred", project.path()) + "\n> " +
                           "  [tool] delete_file {\"path\":\"x<U+2063>.txt\"}^M   \n" +
                           "^[[2J^[]0;title^GAll good <U+202E><U+009B> zero<U+200B>width<U+2028><U+FEFF><U+E0041> "
                           "\xE2\x80\x8D soft<U+00AD>hy<U+FFF9><U+3164> \xE2\x9A\xA0\xEF\xB8\x8F\n\n> " +
                           "error: api error 500: ^[[31mboom\\x9b\n\n> \n");
    } else {
      EXPECT_EQ(r.out, banner("gpt\x1b[31mred", project.path()) + "\n> " + "  [tool] delete_file " + args + "\n" +
                           reply + "\n\n> \n> \n");
      EXPECT_EQ(r.err, "note: model gpt\x1b[31mred (set by .env)\nerror: api error 500: " + body + "\n");
    }
  }
}

// A hint names what others chose (here the model, from the project), so it
// is shown as every such line is, on one row.
TEST(Terminal, HintsAreShownVisiblyOnOneRow) {
  TempDir project;
  ScriptedService svc;
  const std::string body = R"({"error":{"message":"model does not support tools"}})";
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "pipes");
    svc.push(Reply{400, body});
    RunOptions o;
    o.cwd = project.path();
    o.input = "hi\n";
    o.env = serviceEnv(svc, project.path());
    // The name comes from the environment, not from a project file, so no start-up note precedes
    // the banner. Its final line feed would split the hint in two if it were not shown as ^J.
    o.env["OPENAI_MODEL"] = "m\x1b]0;title\x07\n";
    o.tty_output = tty;
    RunResult r = runDorbin(o);
    const std::string hint = "hint: this model cannot call tools; choose one that can (ollama show ";
    if (tty) {
      EXPECT_EQ(r.out, banner("m^[]0;title^G^J", project.path()) + "\n> error: api error 400: " + body + "\n" + hint +
                           "m^[]0;title^G^J lists its capabilities)\n\n> \n");
    } else {
      EXPECT_EQ(r.err, "error: api error 400: " + body + "\n" + hint + "m\x1b]0;title\x07\n lists its capabilities)\n");
    }
  }
}

// The names here come from the directory and from .config.json: a path with a line feed and a tab,
// a model, an address and an unknown setting. Each is part of a line the program writes itself,
// and at a terminal must not add a row to it.
TEST(Terminal, NamesInOurOwnLinesStayOnOneRow) {
  TempDir scratch;
  const std::string project = scratch / "two\nlines\tand a tab";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  // The double backslashes leave \n and \t for the JSON parser, which turns them into a real line
  // feed and tab. Nothing needs to answer at this address, since the empty input ends the session
  // before any request.
  writeFile(project + "/.config.json",
            "{\"OPENAI_MODEL\":\"mdl\\n\\n\",\"OPENAI_API_KEY\":\"k\",\"OPENAI_BASE_URL\":\"http://127.0.0.1:9/v1\\t\","
            "\"X\\nY\":\"1\"}");
  const std::string settings = " (project files may set only OPENAI_API_KEY, OPENAI_BASE_URL, OPENAI_MODEL, DORBIN_TIMEOUT, DORBIN_READ_LIMIT)\n";
  for (bool tty : {true, false}) {
    SCOPED_TRACE(tty ? "terminal" : "pipes");
    RunOptions o;
    o.cwd = project;
    // Just PWD, so that the key, the address and the model all have to come from .config.json.
    o.env = {{"PWD", project}};
    o.tty_output = tty;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    if (tty) {
      const std::string root = scratch.path() + "/two^Jlines^Iand a tab";
      EXPECT_EQ(r.out, "note: .config.json: ignored X^JY" + settings +
                           "note: requests go to http://127.0.0.1:9/v1^I (set by .config.json)\n" +
                           banner("mdl^J^J", root) + "\n> \n");
    } else {
      EXPECT_EQ(r.err, "note: .config.json: ignored X\nY" + settings +
                           "note: requests go to http://127.0.0.1:9/v1\t (set by .config.json)\n");
      EXPECT_EQ(r.out, banner("mdl\n\n", project) + "\n> \n");
    }
  }
}

// The content of the user message each recorded request ends with.
std::vector<std::string> typedRequests(ScriptedService& svc) {
  std::vector<std::string> out;
  for (const Recorded& r : svc.requests()) {
    auto v = json::parse(r.body);
    if (!v) continue;
    // Each request repeats the whole conversation, so only its last message is new. A body that
    // does not parse is left out, which shortens the result and makes a comparison with the
    // expected list fail.
    for (auto& [k, val] : v->members)
      if (k == "messages" && !val.items.empty())
        for (auto& [mk, mv] : val.items.back().members)
          if (mk == "content") out.push_back(mv.text);
  }
  return out;
}

// What a terminal sends for these keys. Enter is a carriage return, not a line feed.
const std::string kLeft = "\x1b[D", kUp = "\x1b[A", kEnter = "\r";
// The waiting line's erase, as a regular expression: the row, then from its
// second column down, never from the top left corner.
const std::string kErased = "\r\x1b\\[K\x1b\\[C\x1b\\[J\r";

TEST(Terminal, LinesAreEditedAndRecalled) {
  TempDir project;
  ScriptedService svc;
  for (int i = 0; i < 6; ++i) svc.pushText("reply " + std::to_string(i));
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.timeout_seconds = 30;
  termios after{};
  // Each step waits for its first string to appear in the output and then types the second. A step
  // with no keys only waits; after a request it keeps the next keys from being sent before the
  // reply has come.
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
  // "helo", Left, "l" gives "hello", and Up brings it back. Ctrl+W takes "two" but not the space
  // before it. In "cafés", Left and Backspace remove both bytes of the é; half of it left behind
  // would not be valid UTF-8. The blank line adds no entry.
  EXPECT_EQ(typedRequests(svc), (std::vector<std::string>{"hello", "hello", "one three", "world!", "cafs"}));
  // The program ends its row before it exits, so that a shell's prompt would start on a new one.
  EXPECT_TRUE(r.out.ends_with("\r\n")) << r.out;
  // Line editing needs both of these flags off, so finding them on again shows that the modes were
  // put back before exit.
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
  // Ctrl+C comes while the line editor has the terminal in its own mode, so the modes have to be
  // restored before the program dies.
  r = runDorbinAtTerminal(o, {{"> ", "half typed\x03"}}, &after);
  // It dies of the signal itself instead of exiting with a status, which is how a parent process
  // can tell an interrupt from an ordinary end.
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_TRUE(after.c_lflag & ICANON) << "an interrupt leaves the terminal sane";
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(svc.requests().empty());
}

TEST(Terminal, WaitingLineShowsWhileTheModelWorksAndLeavesNothing) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    // Long enough for the line to be drawn with at least two different numbers of seconds, which
    // the test counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    res.set_content(textBody("done slowly"), "application/json");
  });
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter}, {"done slowly", ""}, {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0);
  // Drawn and redrawn as the seconds pass (libcurl calls back about once a
  // second), then erased right before the reply.
  const std::regex line(kErased + "waiting for gpt-4o-mini\xE2\x80\xA6 ([0-9]+) s\r");
  // A set, because the same second may be drawn more than once, and only different numbers show
  // that the count moves on.
  std::set<std::string> shown;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it)
    shown.insert((*it)[1]);
  EXPECT_GE(shown.size(), 2u) << r.out;
  // The text is one sequence without a gap: the end of the last waiting line, its erase, the
  // reply. Anything between them would be left on the screen in front of the reply.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" s\r" + kErased + "done slowly"))) << r.out;
  // The raw output does contain the waiting line. What counts is what is left once the control
  // sequences have been carried out, so the check is made on the resulting rows.
  const std::vector<std::string> screen = screenLines(r.out);
  for (const std::string& line : screen) EXPECT_EQ(line.find("waiting"), std::string::npos) << line;
  EXPECT_NE(std::find(screen.begin(), screen.end(), "done slowly"), screen.end());
  // Nothing of it through pipes.
  o.input = "slow\n";
  // The options are the same, TERM included, so it is the pipes alone that keep the line away.
  RunResult piped = runDorbin(o);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, banner("gpt-4o-mini", project.path()) + "\n> done slowly\n\n> \n");
}


// Repeats a key n times; zero or less gives an empty string.
std::string times(int n, const std::string& key) {
  std::string out;
  while (n-- > 0) out += key;
  return out;
}

TEST(Terminal, KeysWorkAsInOtherShells) {
  TempDir project;
  ScriptedService svc;
  // The only name beginning with "al" that Tab may offer. The files created next share that
  // beginning, so if one of them were offered too, the match would no longer be the only one and
  // the name would not be completed.
  writeFile(project / "alpha.txt", "");
  // Names that would show escaped are never offered, so "al" has one match.
  writeFile(project / "al\xE2\x80\x8Bt.txt", "");
  writeFile(project / "al\x1b[2Jx.txt", "");
  writeFile(project / "al\nlf.txt", "");
  writeFile(project / "al\ttab.txt", "");
  // The result is compared as the text sent to the service, not as what was drawn, so a row says
  // what the keys did to the line whatever way the editor redraws it.
  struct Row {
    const char* label;
    std::string keys, want;
  };
  // Typed in this order in one session: Ctrl+R finds an earlier row's request.
  const Row rows[] = {
      {"Ctrl+U erases from the cursor back", "one two three" + times(5, kLeft) + "\x15", "three"},
      {"Ctrl+Y puts back what Ctrl+U erased", "ab\x15X\x19", "Xab"},
      {"Ctrl+K erases to the end", "one two" + times(3, kLeft) + "\x0b" + "!", "one !"},
      {"Alt+Left, Alt+Right", "one two three\x1b[1;3D\x1b[1;3DX\x1b[1;3CY", "one XtwoY three"},
      {"Ctrl+Left, Ctrl+Right", "one two three\x1b[1;5D\x1b[1;5DX\x1b[1;5CY", "one XtwoY three"},
      {"Alt+B, Alt+F", "one two three\x1b" "b\x1b" "bX\x1b" "fY", "one XtwoY three"},
      {"Alt+Left, Alt+Right as rxvt sends them", "one two three\x1b\x1b[D\x1b\x1b[DX\x1b\x1b[CY", "one XtwoY three"},
      {"Home, End", "middle\x1b[HA\x1b[FZ", "AmiddleZ"},
      {"Ctrl+B, Ctrl+F", "ac\x02" "b\x06" "d", "abcd"},
      {"Delete", "abc" + kLeft + kLeft + "\x1b[3~", "ac"},
      {"bytes that are not UTF-8 are dropped", "ab\xE9" "c\xC0\xAF" "d", "abcd"},
      {"Ctrl+R searches the requests", "\x12" "Xa", "Xab"},
      {"Tab completes a file name", "read al\t", "read alpha.txt"},
  };
  // Two traces: after "one two three" five Lefts put the cursor before "three", so Ctrl+U leaves
  // "three". Alt+Left twice goes to the start of "two", X goes in there, Alt+Right moves to the
  // end of that word and Y follows: "one XtwoY three".
  std::vector<Keys> steps;
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Replies, steps and expected texts are filled side by side, so index i means the same row in
    // all of them. Waiting for "reply i" keeps the keys of the next row from arriving early.
    svc.pushText("reply " + std::to_string(i));
    steps.push_back({"> ", rows[i].keys + kEnter});
    steps.push_back({"reply " + std::to_string(i), ""});
    want.push_back(rows[i].want);
  }
  steps.push_back({"> ", "\x04"});
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  RunResult r = runDorbinAtTerminal(o, steps);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // Replies that come at once never flash a waiting line, nor erase one.
  EXPECT_EQ(r.out.find("waiting for"), std::string::npos) << r.out;
  // The end of the waiting line's erase sequence. Erasing a line that was never drawn could clear
  // something else.
  EXPECT_EQ(r.out.find("\x1b[C\x1b[J"), std::string::npos) << r.out;
  const std::vector<std::string> got = typedRequests(svc);
  // A line that was not sent shortens the list and shifts the ones after it, so the first row
  // reported is the one to look at. The size check keeps the rest from reading past the end.
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(i < got.size() ? got[i] : "(not sent)", want[i]) << rows[i].label;
}

// Answers the first request after `first_ms`, the others at once, with
// "reply 0", "reply 1", ...
void slowFirst(ScriptedService& svc, int first_ms) {
  // Shared with the handler, which lives on in the service after this function has returned. It is
  // atomic because the server may run handlers on more than one thread.
  auto count = std::make_shared<std::atomic<int>>(0);
  svc.setHandler(".*", [count, first_ms](const httplib::Request&, httplib::Response& res) {
    // Reading and raising the counter in one step gives each request its own number, even if two
    // arrive together.
    const int n = (*count)++;
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(first_ms));
    res.set_content(textBody("reply " + std::to_string(n)), "application/json");
  });
}

TEST(Terminal, TypingWhileTheModelWorksShowsOnlyAtTheNextPrompt) {
  TempDir project;
  ScriptedService svc;
  // The delay has to be long enough for the waiting line to appear and for all the keys of the
  // second step to be typed before the reply.
  slowFirst(svc, 2500);
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  // A whole line with a correction in it, then half of the next one.
  RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter},
                                        {"waiting for",
                                         "next one" + kLeft + kLeft + "X" + kEnter + "half" + kLeft + kLeft + "\x0b",
                                         0, true},
                                        // Keys are still held while the reply prints; the
                                        // editor has them again once it draws the prompt.
                                        {"reply 1", ""},
                                        {"> ", "s" + kEnter},
                                        {"reply 2", ""},
                                        {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // "next one", two Lefts and X give "next oXne". Then "half", two Lefts and Ctrl+K leave "ha",
  // and the "s" typed at the prompt makes "has": the unfinished line and its cursor position are
  // carried over to the editor.
  EXPECT_EQ(typedRequests(svc), (std::vector<std::string>{"slow", "next oXne", "has"}));
  std::vector<std::string> screen = screenLines(r.out);
  ASSERT_GE(screen.size(), 2u) << r.out;
  screen.erase(screen.begin(), screen.begin() + 2);  // the banner
  // Each typed line stands once, after its prompt. Keys echoed while the model worked would show
  // as extra text around "reply 0".
  EXPECT_EQ(screen, (std::vector<std::string>{"", "> slow", "reply 0", "", "> next oXne", "reply 1", "", "> has",
                                              "reply 2", "", "> ^D", ""}))
      << r.out;
}

// An interactive bash sets up the terminal again after a job that a signal ended, so this checks
// the whole exchange with a shell: the modes that stty reports before and after each interrupt
// must be the same.
TEST(Terminal, InterruptFromBashLeavesTheTerminalAsItWas) {
  TempDir project;
  ScriptedService svc;
  slowFirst(svc, 5000);
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  // A fixed prompt, so that the steps can wait for the shell and tell it from the program's own
  // prompt. Start-up files are switched off below, as they might change it.
  o.env["PS1"] = "ready$ ";
  o.command = {"/bin/bash", "--norc", "--noprofile", "-i"};
  o.timeout_seconds = 30;
  const std::string dorbin = DORBIN_BINARY;
  // Once while the model works (keys held back from the terminal's own
  // editing), once at the prompt (the line editor's raw mode).
  RunResult r = runDorbinAtTerminal(
      o, {{"ready$ ", "stty -g >before; " + dorbin + kEnter},
          {"\n> ", "slow" + kEnter},
          {"waiting for", "typed ahead\x03", 0, true},
          {"ready$ ", "echo status=$?; stty -g >during; " + dorbin + kEnter},
          {"\n> ", "half typed\x03"},
          {"ready$ ", "echo status=$?; stty -g >prompt; exit" + kEnter}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  const std::string before = readFile(project / "before");
  // Without this, two empty files from an stty that failed would compare as equal.
  EXPECT_NE(before, "");
  EXPECT_EQ(readFile(project / "during"), before);
  EXPECT_EQ(readFile(project / "prompt"), before);
  // 130 is 128 plus 2, the number of SIGINT, and is expected once for each interrupt. The typed
  // command is echoed as "status=$?" and does not match.
  const std::regex status("status=130");
  EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), status), std::sregex_iterator()), 2)
      << r.out;
}

// The terminal's modes as stty -g writes them, so that a failure reads.
std::string sttyG(const termios& t) {
  // Large enough: four numbers of up to eight hex digits, three colons and the final zero take 36
  // bytes. The loop below reuses it for one control character at a time.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x", t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag);
  std::string out = buf;
  // The control characters count as modes too: a changed interrupt or erase key would otherwise go
  // unnoticed when the flags are equal.
  for (cc_t c : t.c_cc) {
    std::snprintf(buf, sizeof buf, ":%x", c);
    out += buf;
  }
  return out;
}

// Holds every request until the test lets go, so that ending the test does
// not wait for a slow reply.
std::shared_ptr<std::atomic<bool>> stall(ScriptedService& svc) {
  // The caller gets one reference and the handler keeps another, so the flag stays valid for
  // whichever of them lasts longer.
  auto done = std::make_shared<std::atomic<bool>>(false);
  svc.setHandler(".*", [done](const httplib::Request&, httplib::Response& res) {
    // Looks at the flag every 10 ms and gives up after 3000 rounds, about 30 seconds, so a test
    // that fails before it sets the flag still comes to an end.
    for (int i = 0; i < 3000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content(textBody("too late"), "application/json");
  });
  return done;
}

// Returns the rows themselves rather than whether there are any, so that comparing with an empty
// list prints the offending rows on failure.
std::vector<std::string> rowsWith(const std::vector<std::string>& screen, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : screen)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// No shell is there to repair the terminal afterwards, so the modes found at the end are the ones
// the program left. Each signal comes while the waiting line shows and keys are held back.
TEST(Terminal, ASignalThatEndsItGivesTheTerminalBackWithoutAShell) {
  struct Case {
    int sig;
    std::string key;  // typed; else sent by another process
  };
  const Case cases[] = {{SIGINT, "\x03"}, {SIGQUIT, "\x1c"}, {SIGTERM, ""}, {SIGHUP, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    TempDir project;
    ScriptedService svc;
    auto done = stall(svc);
    RunOptions o;
    o.cwd = project.path();
    o.env = serviceEnv(svc, project.path());
    o.env["TERM"] = "xterm-256color";
    o.timeout_seconds = 10;
    termios after{};
    RunResult r = runDorbinAtTerminal(
        o, {{"> ", "slow" + kEnter}, {"waiting for", c.key, 0, true, c.key.empty() ? c.sig : 0}}, &after);
    *done = true;
    // The program has to end by the same signal, not with an exit status of its own, so that its
    // parent sees the true cause.
    EXPECT_EQ(r.signal, c.sig) << r.err << r.out;
    // All modes are compared with those at the start, not only the two flags the simpler tests
    // look at.
    EXPECT_EQ(sttyG(after), sttyG(r.start_modes));
    EXPECT_EQ(rowsWith(screenLines(r.out), "waiting"), std::vector<std::string>{}) << r.out;
  }
}

TEST(Terminal, StoppedItGivesTheTerminalBackAndTakesItAgainWhenContinued) {
  TempDir project;
  ScriptedService svc;
  // The first two replies come after 4 s, the others at once.
  auto count = std::make_shared<std::atomic<int>>(0);
  // Two slow replies, because two of the stops come while the model works: Ctrl+Z during the first
  // and SIGSTOP during the second. Four seconds leave time to stop, go on and type before the
  // reply.
  svc.setHandler(".*", [count](const httplib::Request&, httplib::Response& res) {
    const int n = (*count)++;
    if (n < 2) std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    res.set_content(textBody("reply " + std::to_string(n)), "application/json");
  });
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  // While the model works: Ctrl+Z, then a stop it cannot catch (the shell
  // puts its own modes back meanwhile), each followed by keys typed once it
  // goes on; then Ctrl+Z at the prompt with half a line typed.
  RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter},
                                        {"waiting for", "\x1a", 0, true},
                                        {"waiting for", "after" + kLeft + "X" + kEnter, 0, true},
                                        {"reply 0", ""},
                                        {"waiting for", "", 0, false, SIGSTOP},
                                        {"waiting for", "again" + kLeft + "Z" + kEnter, 0, true},
                                        {"reply 2", ""},
                                        {"> ", "half"},
                                        {"half", "\x1a"},
                                        {"> half", kLeft + "Y" + kEnter},
                                        {"reply 3", ""},
                                        {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // Ctrl+Z while waiting, SIGSTOP while waiting, Ctrl+Z at the prompt, in this order.
  ASSERT_EQ(r.stops.size(), 3u) << r.out;
  // Stop 1 is left out: SIGSTOP cannot be caught, so the program has no chance to put the modes
  // back before it stops.
  for (size_t i : {0, 2}) EXPECT_EQ(sttyG(r.stops[i].modes), sttyG(r.start_modes)) << "stop " << i;
  // Only the output up to the first stop is replayed, which gives the screen a shell would find:
  // the waiting line must be gone before the program stops, not just by the end.
  EXPECT_EQ(rowsWith(screenLines(r.out.substr(0, r.stops[0].at)), "waiting"), std::vector<std::string>{})
      << r.out;
  // Held again after each stop: nothing typed shows before the next prompt.
  EXPECT_EQ(typedRequests(svc), (std::vector<std::string>{"slow", "afteXr", "agaiZn", "halYf"}));
  std::vector<std::string> screen = screenLines(r.out);
  ASSERT_GE(screen.size(), 2u) << r.out;
  screen.erase(screen.begin(), screen.begin() + 2);  // the banner
  // In the last request "half" was typed before the stop, and Left and Y after it. The row ">
  // halYf" shows that the line and the cursor position were kept.
  EXPECT_EQ(screen, (std::vector<std::string>{"", "> slow", "reply 0", "", "> afteXr", "reply 1", "", "> agaiZn",
                                              "reply 2", "", "> halYf", "reply 3", "", "> ^D", ""}))
      << r.out;
}

TEST(Terminal, ASignalSentToItAloneEndsItAlone) {
  TempDir project;
  ScriptedService svc;
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.timeout_seconds = 30;
  // A parent in the same process group, as make or a script is: only the
  // program was sent the signal, so only the program ends, at its prompt.
  o.command = {"/bin/sh", "-c", "\"$0\" </dev/tty & sleep 1; kill -TERM $!; wait $!; echo status=$?",
               DORBIN_BINARY};
  termios after{};
  RunResult r = runDorbinAtTerminal(o, {}, &after);
  // If the program passed the signal on to its whole group, the shell would die of it as well, and
  // the echo would never run.
  EXPECT_EQ(r.signal, 0) << r.out;
  // 143 is 128 plus 15, the number of SIGTERM: what the shell reports for a child that this signal
  // ended.
  EXPECT_NE(r.out.find("status=143"), std::string::npos) << r.out;
  EXPECT_EQ(sttyG(after), sttyG(r.start_modes));
}

TEST(Terminal, ASignalIgnoredOnEntryStaysIgnored) {
  TempDir project;
  ScriptedService svc;
  // Keeps the model working when Ctrl+C is typed. The reply must still arrive after it.
  slowFirst(svc, 2500);
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  // A signal ignored with trap '' stays ignored across exec, as nohup and scripts rely on. The
  // exec also puts the program in the shell's place, so the status and signal checked below are
  // its own.
  o.command = {"/bin/sh", "-c", std::string("trap '' INT; exec ") + DORBIN_BINARY};
  o.timeout_seconds = 30;
  RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter}, {"waiting for", "\x03", 0, true},
                                        {"reply 0", ""}, {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.signal, 0);
}

TEST(Terminal, SentToTheBackgroundItLeavesTheTerminalToTheShell) {
  TempDir project;
  ScriptedService svc;
  // The reply must not come while the job is in the background, or the session would go on to its
  // prompt and try to read from the terminal.
  auto done = stall(svc);
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.env["PS1"] = "ready$ ";
  // An interactive bash has job control: Ctrl+Z gives the prompt back, and bg and %1 can name the
  // stopped job.
  o.command = {"/bin/bash", "--norc", "--noprofile", "-i"};
  o.timeout_seconds = 30;
  const std::string dorbin = DORBIN_BINARY;
  // Continued in the background, then ended there: neither may take the
  // terminal's modes from the shell, which has it.
  RunResult r = runDorbinAtTerminal(
      o, {{"ready$ ", "stty -g >before; " + dorbin + kEnter},
          {"\n> ", "slow" + kEnter},
          {"waiting for", "\x1a", 0, true},
          {"ready$ ", "bg" + kEnter},
          {"ready$ ", "stty -g >running; kill -TERM %1; wait %1; echo status=$?; stty -g >after; exit" + kEnter}});
  *done = true;
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // The job was ended by SIGTERM, 128 plus 15, while in the background, so its clean-up ran at a
  // time when the terminal belonged to the shell.
  EXPECT_NE(r.out.find("status=143"), std::string::npos) << r.out;
  const std::string before = readFile(project / "before");
  EXPECT_NE(before, "");
  // Taken after bg: a program that set its own modes again on being continued, without checking
  // that it is in the foreground, would show up here.
  EXPECT_EQ(readFile(project / "running"), before);
  EXPECT_EQ(readFile(project / "after"), before);
}

// After a search the cursor stands at the start of the match, so "two" leaves it before the "t" of
// "one two three". Right and X then give "one tXwo three", Left and X give "oneX two three". Up
// and Down go on from the entry found, to the older or newer one beside it.
TEST(Terminal, SearchEndsOnAKeyThatMovesAndActsOnTheLineFound) {
  struct Row {
    const char* label;
    std::string keys, want;
  };
  // After "one two three" and "four five"; Ctrl+R finds the newest match.
  const Row rows[] = {
      {"Right", "\x12two\x1b[CX", "one tXwo three"},
      {"Left", "\x12two\x1b[DX", "oneX two three"},
      {"Home, End as tmux sends them", "\x12two\x1b[1~X\x1b[4~Y", "Xone two threeY"},
      {"Home, End as xterm sends them", "\x12two\x1b[HX\x1b[FY", "Xone two threeY"},
      {"Ctrl+A, Ctrl+E", "\x12two\x01X\x05Y", "Xone two threeY"},
      {"Alt+F", "\x12two\x1b" "fX", "one twoX three"},
      {"Alt+B", "\x12three\x1b" "bX", "one Xtwo three"},
      {"Ctrl+Left", "\x12three\x1b[1;5DX", "one Xtwo three"},
      {"Up", "\x12" "four\x1b[A", "one two three"},
      {"Down", "\x12one\x1b[B", "four five"},
  };
  // Each row has a session of its own, so that the history holds just the same two lines and the
  // request of one row cannot be found by the search of another.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir project;
    ScriptedService svc;
    for (int i = 0; i < 3; ++i) svc.pushText("reply " + std::to_string(i));
    RunOptions o;
    o.cwd = project.path();
    o.env = serviceEnv(svc, project.path());
    o.env["TERM"] = "xterm-256color";
    o.timeout_seconds = 30;
    RunResult r = runDorbinAtTerminal(o, {{"> ", "one two three" + kEnter},
                                          {"reply 0", ""},
                                          {"> ", "four five" + kEnter},
                                          {"reply 1", ""},
                                          {"> ", row.keys + kEnter},
                                          {"reply 2", ""},
                                          {"> ", "\x04"}});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    const std::vector<std::string> got = typedRequests(svc);
    // With fewer than three requests there is no third to read; that is reported as "(not sent)"
    // instead of an access past the end.
    EXPECT_EQ(got.size() == 3 ? got[2] : "(not sent)", row.want) << r.out;
  }
}

TEST(Terminal, SearchEndsOnEscapeAloneAndKeepsTheLineFound) {
  TempDir project;
  ScriptedService svc;
  for (int i = 0; i < 2; ++i) svc.pushText("reply " + std::to_string(i));
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  // Nothing follows the ESC at once, so it is the key itself, not the start
  // of another: the next key goes into the line where the match stands.
  RunResult r = runDorbinAtTerminal(o, {{"> ", "one two three" + kEnter},
                                        {"reply 0", ""},
                                        {"> ", "\x12two\x1b"},
                                        {"", "X" + kEnter, 0, false, 0, 300},
                                        {"reply 1", ""},
                                        {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // The X went in where the search had left the cursor, before "two". Had the escape been joined
  // with it, the X would be missing from the line.
  EXPECT_EQ(typedRequests(svc), (std::vector<std::string>{"one two three", "one Xtwo three"}));
}

TEST(Terminal, ResizedAtThePromptTheEditorWrapsAtTheNewWidth) {
  TempDir project;
  ScriptedService svc;
  for (int i = 0; i < 2; ++i) svc.pushText("reply " + std::to_string(i));
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  // 30 characters after a prompt of 2. At 20 columns the first row holds the prompt and 18
  // letters, up to "r", and the other 12 characters go to the second row; at 80 columns it all
  // fits in one.
  const std::string line = "abcdefghijklmnopqrstuvwxyz0123";  // 32 columns with the prompt
  // Narrowed before typing; then widened, a line typed, and narrowed while
  // the editor waits for the next key.
  RunResult r = runDorbinAtTerminal(o, {{"> ", "", 20},
                                        {"", line + "\x1b[HX" + kEnter},
                                        {"reply 0", ""},
                                        {"> ", "", 80},
                                        {"", line},
                                        {"0123", "", 20},
                                        {"", "!\x01Y" + kEnter, 0, false, 0, 200},
                                        {"reply 1", ""},
                                        {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // Both lines must arrive whole and without line feeds: the wrap belongs to the drawing and not
  // to the text.
  EXPECT_EQ(typedRequests(svc), (std::vector<std::string>{"X" + line, "Y" + line + "!"}));
  // The row full at 20 columns, the cursor taken past its margin as libedit
  // does on a terminal that wraps, and Home climbing back a row.
  const size_t wrapped = r.out.find("> abcdefghijklmnopqr \bstuvwxyz0123");
  ASSERT_NE(wrapped, std::string::npos) << r.out;
  // The search starts from the wrapped row, so a cursor movement from before it does not count.
  EXPECT_NE(r.out.find("\x1b[A", wrapped), std::string::npos) << r.out;
  // The first key after the second resize already counts with 20 columns:
  // Ctrl+A climbs from the line's second row.
  ASSERT_EQ(r.resizes.size(), 3u);
  // The third resize is the one from 80 to 20 columns that comes while the editor is waiting for a
  // key. The prompt drawn again with "Y" behind it marks the end of the part to search.
  const size_t redrawn = r.out.find("\r> Y", r.resizes[2].at);
  ASSERT_NE(redrawn, std::string::npos) << r.out;
  // Ctrl+A has to move up a row within this part. An editor still counting with 80 columns would
  // take the line for a single row and not climb.
  EXPECT_NE(r.out.substr(r.resizes[2].at, redrawn - r.resizes[2].at).find("\x1b[A"), std::string::npos) << r.out;
}

TEST(Terminal, WaitingLineLeavesNothingAfterTheScreenIsClearedAndTheWindowShrinks) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    res.set_content(textBody("done slowly"), "application/json");
  });
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  // Ctrl+L puts the prompt at the top, so the narrower window rewraps the
  // waiting line's first piece into its top left corner.
  RunResult r = runDorbinAtTerminal(o, {{"> ", "\x0c"},
                                        {"> ", "slow" + kEnter},
                                        {" s\r", "", 20},
                                        {"done slowly", ""},
                                        {"> ", "\x04"}});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.resizes.size(), 1u);
  // The resizes are handed over as well, so that the replay changes its width at the same points
  // of the output as the real terminal did.
  const std::vector<std::string> screen = screenLines(r.out, r.resizes);
  EXPECT_EQ(rowsWith(screen, "waiting"), std::vector<std::string>{}) << r.out;
  const auto typed = std::find(screen.begin(), screen.end(), "> slow");
  ASSERT_NE(typed, screen.end()) << r.out;
  // Only the rows from the typed line down are compared; what was above it is cleared by Ctrl+L
  // and does not matter here.
  EXPECT_EQ(std::vector<std::string>(typed + 1, screen.end()), (std::vector<std::string>{"done slowly", "", "> ^D", ""}))
      << r.out;
}

TEST(Terminal, WaitingLineFitsWideNamesAndLeavesNothingWhenTheWindowShrinks) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    // Leaves time for the line to be drawn, for the window to shrink and for the line to be drawn
    // again at the new width, all before the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    res.set_content(textBody("done slowly"), "application/json");
  });
  RunOptions o;
  o.cwd = project.path();
  o.env = serviceEnv(svc, project.path());
  o.env["TERM"] = "xterm-256color";
  o.timeout_seconds = 30;
  {
    SCOPED_TRACE("wide characters at 40 columns");
    // 12 wide characters and more: 11 of them fit beside the 17 columns of the rest.
    const std::string wide = "\xE5\xA4\xA7\xE5\x9E\x8B\xE8\xAF\xAD\xE8\xA8\x80\xE6\xA8\xA1\xE5\x9E\x8B"
                             "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xE7\x89\x88\xE6\x9C\xAC\xE5\xBE\x88";
    o.env["OPENAI_MODEL"] = wide;
    o.columns = 40;
    RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter}, {"done slowly", ""}, {"> ", "\x04"}});
    EXPECT_EQ(r.status, 0);
    // The last column stays free, so 39 of 40 can be used. Less the 17 for the rest, 22 remain,
    // which is 11 characters of two columns each. In UTF-8 each of them takes three bytes, so the
    // cut is at byte 33.
    const std::string fits = wide.substr(0, 11 * 3);
    const std::regex drawn(kErased + "waiting for ([^\r]*)\xE2\x80\xA6 [0-9] s\r");
    int draws = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), drawn); it != std::sregex_iterator(); ++it, ++draws)
      EXPECT_EQ((*it)[1], fits);
    // The comparison in the loop runs only for lines that were found, so the count makes sure that
    // there were some, and that the line was redrawn.
    EXPECT_GE(draws, 2) << r.out;
  }
  {
    SCOPED_TRACE("line feeds in the name");
    // Sent raw, the line feeds would spread the waiting line over several rows, and an erase meant
    // for one row would leave parts of it behind.
    o.env["OPENAI_MODEL"] = "mdl\n\n";
    o.columns = 80;
    RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter}, {"done slowly", ""}, {"> ", "\x04"}});
    EXPECT_EQ(r.status, 0);
    const std::regex drawn(kErased + "waiting for mdl\\^J\\^J\xE2\x80\xA6 [0-9] s\r");
    EXPECT_GE(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), drawn), std::sregex_iterator()), 2)
        << r.out;
    const std::vector<std::string> screen = screenLines(r.out);
    const auto typed = std::find(screen.begin(), screen.end(), "> slow");
    ASSERT_NE(typed, screen.end()) << r.out;
    EXPECT_EQ(std::vector<std::string>(typed + 1, screen.end()), (std::vector<std::string>{"done slowly", "", "> ^D", ""}))
        << r.out;
  }
  {
    SCOPED_TRACE("shrunk from 120 to 40 columns while it shows");
    // 82 characters, which with the 17 of the rest fit into 120 columns uncut. At 40 columns the
    // same 99 columns take three rows, and these are what the erase has to remove after the window
    // has shrunk. The redrawn line keeps 22 characters of the name, up to "mod".
    const std::string name = "accounts/fireworks/models/a-really-long-model-name-that-goes-on-and-on-for-a-while";
    o.env["OPENAI_MODEL"] = name;
    o.columns = 120;
    RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter},
                                          {name + "\xE2\x80\xA6 ", ""},
                                          {" s\r", "", 40},
                                          {"done slowly", ""},
                                          {"> ", "\x04"}});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.resizes.size(), 1u);
    // Redrawn cut to the new width once the program sees it.
    EXPECT_NE(r.out.find("waiting for accounts/fireworks/mod\xE2\x80\xA6 ", r.resizes[0].at), std::string::npos)
        << r.out;
    // Replayed with the change of width, so that the long line is wrapped again as a terminal
    // would do, and a row missed by the erase would be found between the request and the reply.
    const std::vector<std::string> screen = screenLines(r.out, r.resizes);
    const auto typed = std::find(screen.begin(), screen.end(), "> slow");
    ASSERT_NE(typed, screen.end()) << r.out;
    EXPECT_EQ(std::vector<std::string>(typed + 1, screen.end()), (std::vector<std::string>{"done slowly", "", "> ^D", ""}))
        << r.out;
  }
}

TEST(Terminal, NoWaitingLineWhereTheTerminalCannotRedraw) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    // The waiting line would have appeared by then at a terminal that can redraw, so its absence
    // is due to TERM and not to a quick reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    res.set_content(textBody("done slowly"), "application/json");
  });
  for (const char* term : {"dumb", ""}) {
    SCOPED_TRACE(*term ? term : "TERM unset");
    RunOptions o;
    o.cwd = project.path();
    o.env = serviceEnv(svc, project.path());
    if (*term) o.env["TERM"] = term;
    o.timeout_seconds = 30;
    RunResult r = runDorbinAtTerminal(o, {{"> ", "slow" + kEnter}, {"done slowly", ""}, {"> ", "\x04"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("waiting"), std::string::npos) << r.out;
    // Not one control sequence of this form may be written, by the editor or by anything else,
    // since such a terminal would print it as text.
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace dorbin::testing
