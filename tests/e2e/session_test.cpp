// The real binary in a scratch project against a scripted service.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "json.h"
#include "support.h"

namespace dorbin::testing {
namespace {

// The members of each message of a recorded request that the tests look at.
struct Sent {
  // Filled by sentMessages from one object of the "messages" array. A member that is missing from
  // the request leaves its field at the default, so an empty string alone does not tell a missing
  // member from an empty one.
  std::string role, content, tool_call_id, name;
  // Set when the member "content" is there at all, whatever its value. Tests need it to tell an
  // assistant message sent without content from a tool result whose content is "".
  bool has_content = false;
  size_t tool_calls = 0;
};

// Picks the messages out of a recorded body, in the order sent. A body that does not parse fails
// the test here but does not stop it: the result is then empty, so callers assert the size before
// they index into it.
std::vector<Sent> sentMessages(const Recorded& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  std::vector<Sent> out;
  if (!v) return out;
  for (auto& [k, val] : v->members) {
    if (k != "messages") continue;
    for (auto& m : val.items) {
      Sent s;
      for (auto& [mk, mv] : m.members) {
        if (mk == "role") s.role = mv.text;
        if (mk == "content") {
          s.content = mv.text;
          s.has_content = true;
        }
        if (mk == "tool_call_id") s.tool_call_id = mv.text;
        if (mk == "name") s.name = mv.text;
        // Only the number of calls is kept. Their ids are checked from the other side, through the
        // tool_call_id of the results that answer them.
        if (mk == "tool_calls") s.tool_calls = mv.items.size();
      }
      out.push_back(s);
    }
  }
  return out;
}

// Returns all of the body from the "tools" member to its end, not that member alone, so comparing
// two results also compares whatever follows it. Without the member the result is empty, and two
// such bodies would compare equal; a caller has to check first that something was found.
std::string toolsMember(const std::string& body) {
  size_t at = body.find(",\"tools\":");
  return at == std::string::npos ? std::string() : body.substr(at);
}

// Google Test builds a new fixture for each test, so no project files, queued replies or recorded
// requests carry over from one test to another. Within one test, several runs share the same
// directory and service.
class Session : public ::testing::Test {
 protected:
  TempDir project;
  ScriptedService svc;
  // Runs the program once in the project directory with input on standard input. The entries of
  // extra are applied last and so replace what serviceEnv set under the same name.
  RunResult run(const std::string& input, std::map<std::string, std::string> extra = {}) {
    RunOptions o;
    o.cwd = project.path();
    o.input = input;
    o.env = serviceEnv(svc, project.path());
    for (auto& [k, v] : extra) o.env[k] = v;
    return runDorbin(o);
  }
};

TEST_F(Session, EmptyInputShowsBannerAndEndsCleanly) {
  RunResult r = run("");
  // At end of input the program writes a line feed after its prompt, hence "> \n". After an exit
  // word the output stops at "> " instead, as the prompt loop test below expects.
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(svc.requests().empty());
}

// Each case must stop the program before the banner, with one message, status 1 and no request.
// The table starts with three fixed cases, and the loops append one for each bad value, so a
// failure is reported under its own label.
TEST_F(Session, StartUpFailures) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string env_file;
    std::string err;
  };
  // The second case has the key in the environment but empty. Being present is enough to keep the
  // value in .env from being used, so the key still counts as not set.
  const Case cases[] = {
      {"no key", {{"OPENAI_BASE_URL", svc.baseURL()}}, "", "OPENAI_API_KEY is not set\n"},
      {"empty key beats .env", {{"OPENAI_API_KEY", ""}}, "OPENAI_API_KEY=from-file\n", "OPENAI_API_KEY is not set\n"},
      {"malformed .env", {}, "# ok\nOPENAI_MODEL\n", "config error: .env: line 2: missing '='\n"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // 1000001 is one above the largest limit, and the twenty nines do not fit in 64 bits, so a
  // number that overflows has to be refused rather than wrapped or cut. Signs, fractions, spaces
  // and units are refused as well.
  for (const char* bad : {"-1", "+5", "1.5", " 5", "5s", "1000001", "99999999999999999999", "abc"}) {
    all.push_back({std::string("DORBIN_TIMEOUT=") + bad, {{"OPENAI_API_KEY", "k"}, {"DORBIN_TIMEOUT", bad}}, "",
                   "invalid DORBIN_TIMEOUT \"" + std::string(bad) + "\": want whole seconds from 0 to 1000000 (0: no limit)\n"});
  }
  // From a project file too, and checked before the key.
  all.push_back({"DORBIN_TIMEOUT from .env", {}, "DORBIN_TIMEOUT=x\n",
                 "invalid DORBIN_TIMEOUT \"x\": want whole seconds from 0 to 1000000 (0: no limit)\n"});
  // Unlike the timeout, zero has no special meaning here and is refused, also when written "000".
  // 16777217 is one above the largest limit.
  for (const char* bad : {"0", "000", "-1", "+5", "1.5", " 5", "5 ", "1k", "16777217", "99999999999999999999", "abc"}) {
    all.push_back({std::string("DORBIN_READ_LIMIT=") + bad, {{"OPENAI_API_KEY", "k"}, {"DORBIN_READ_LIMIT", bad}}, "",
                   "invalid DORBIN_READ_LIMIT \"" + std::string(bad) + "\": want whole bytes from 1 to 16777216\n"});
  }
  all.push_back({"DORBIN_READ_LIMIT from .env", {}, "DORBIN_READ_LIMIT=0\n",
                 "invalid DORBIN_READ_LIMIT \"0\": want whole bytes from 1 to 16777216\n"});
  const std::string scheme = "config error: OPENAI_BASE_URL must start with http:// or https://\n";
  for (const char* bad : {"ftp://127.0.0.1/v1", "file:///etc/passwd", "file:", "://127.0.0.1/v1", "127.0.0.1:8080/v1",
                          "http:/127.0.0.1/v1", "https:127.0.0.1", "httpx://127.0.0.1", " http://127.0.0.1/v1"}) {
    all.push_back({std::string("OPENAI_BASE_URL=") + bad, {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", bad}}, "", scheme});
  }
  all.push_back({"OPENAI_BASE_URL from .env", {}, "OPENAI_API_KEY=k\nOPENAI_BASE_URL=ftp://127.0.0.1/v1\n", scheme});
  for (const Case& c : all) {
    SCOPED_TRACE(c.label);
    // Written for every case, even with nothing in it, because the cases share one directory:
    // otherwise the .env of an earlier case would still be there and could decide the outcome of
    // this one.
    writeFile(project / ".env", c.env_file);
    RunOptions o;
    o.cwd = project.path();
    // The environment of the case replaces the usual one instead of adding to it, so a key or
    // address is there only if the case itself names it.
    o.env = c.env;
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(svc.requests().empty());
}

// libcurl reads the scheme regardless of case, and so does the start-up check.
TEST_F(Session, SchemesGoOnInAnyCase) {
  svc.pushText("upper");
  svc.pushText("mixed");
  for (const std::string scheme : {"HTTP://", "hTtP://"}) {
    SCOPED_TRACE(scheme);
    RunResult r = run("hi\n", {{"OPENAI_BASE_URL", scheme + svc.baseURL().substr(7)}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The replies are served in the order they were queued, so finding "upper" in the first run
    // and "mixed" in the second shows that each run reached the service.
    EXPECT_TRUE(r.out.ends_with(scheme == "HTTP://" ? "> upper\n\n> \n" : "> mixed\n\n> \n")) << r.out;
  }
  EXPECT_EQ(svc.requests().size(), 2u);
}

// The directory has to exist for the program to be started in it and be gone by the time it asks
// where it is, so a shell command removes it in between.
TEST_F(Session, WorkingDirectoryThatIsGoneStopsStartUp) {
  const std::string gone = project / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  RunOptions o;
  o.cwd = gone;
  o.env = serviceEnv(svc, gone);
  // With PWD out of the environment, getcwd is what is left to name the directory, and the message
  // expected below is the one for its failure.
  o.env.erase("PWD");
  o.shell_first = "rmdir '" + gone + "'";
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error getting working directory: getcwd .: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Session, SettingsComeFromProjectFiles) {
  // The key is written the way a shell file would have it: the word export and the quotes must not
  // become part of the value. It also wins over the key in .config.json, as the Authorization
  // header below shows.
  writeFile(project / ".env", "export OPENAI_API_KEY=\"sk-from-env-file\"\n");
  writeFile(project / ".config.json", R"({"OPENAI_MODEL":"local-model","OPENAI_API_KEY":"ignored"})");
  svc.pushText("ok");
  RunOptions o;
  o.cwd = project.path();
  o.input = "hi\n";
  // Built by hand rather than with serviceEnv, so that no key comes from the environment and the
  // one in .env is used.
  o.env = {{"OPENAI_BASE_URL", svc.baseURL()}, {"OPENAI_MODEL", ""}};
  RunResult r = runDorbin(o);
  // A present but empty OPENAI_MODEL is not replaced, and reads as the default.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Dorbin agent \xE2\x80\x94 model=gpt-4o-mini  root=" + project.path());
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-from-env-file");
  EXPECT_NE(reqs[0].body.find(R"("model":"gpt-4o-mini")"), std::string::npos);
}

// The service answers after 2.5 s: one second is too short, and 0 (no limit)
// or the largest limit wait for it. libcurl says how long it waited, in
// milliseconds, which tells a second from a tenth or ten.
TEST_F(Session, TimeoutSettingBoundsEachExchange) {
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content(textBody("late"), "application/json");
  });
  // The number of milliseconds follows this text directly, so the same string serves to check the
  // start of the message and, by its length, to find the number.
  const std::string post = "error: Post \"" + svc.baseURL() + "/chat/completions\": Operation timed out after ";
  // "01000000" is the largest limit, 1000000, behind a leading zero, so it also checks that such a
  // zero is accepted and does not change the number.
  for (std::string limit : {"1", "0", "01000000"}) {
    SCOPED_TRACE(limit);
    writeFile(project / ".env", "DORBIN_TIMEOUT=" + limit + "\n");
    RunResult r = run("slow\n");
    EXPECT_EQ(r.status, 0);
    if (limit == "1") {
      // A turn that times out leaves an empty line on standard output and the session goes on to
      // the next prompt, so the exit status is still 0.
      EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n> \n");
      ASSERT_TRUE(r.err.starts_with(post)) << r.err;
      const long waited = std::strtol(r.err.c_str() + post.size(), nullptr, 10);
      EXPECT_GE(waited, 1000) << r.err;
      EXPECT_LT(waited, 2000) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> late\n\n> \n");
    }
  }
}

TEST_F(Session, PromptLoopTrimsSkipsAndStopsAtExitWords) {
  svc.pushText("one");
  svc.pushText("  two  ");
  svc.pushText("three\n");
  // Line by line: blanks are skipped; "/EXIT" is a request, since exit words are matched in lower
  // case only; the ideographic space and the carriage return are trimmed from "hello"; "/exit now"
  // is more than the word and is sent; "  /exit  " ends the session once trimmed, so the last line
  // is never reached.
  RunResult r = run(" \t \n/EXIT\n\xE3\x80\x80hello\r\n/exit now\n  /exit  \nnever sent\n",
                    {{"OPENAI_MODEL", "m1"}});
  // Replies are printed untrimmed: "  two  " keeps its spaces, and "three\n" its own line feed
  // before the two that follow each reply.
  EXPECT_EQ(r.out, banner("m1", project.path()) + "\n> \n> one\n\n>   two  \n\n> three\n\n\n> ");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto last = sentMessages(reqs[2]);
  // The system message, then "/EXIT", "one", "hello", "  two  " and "/exit now": each request
  // carries the whole conversation so far.
  ASSERT_EQ(last.size(), 6u);
  EXPECT_EQ(last[0].role, "system");
  EXPECT_EQ(last[0].content,
            "You are a coding assistant running inside a CLI. You have file tools scoped\n"
            "to the current project directory. All paths are relative to the project root; absolute paths\n"
            "and paths that escape the root (via \"..\") will be rejected. Prefer listing and reading before\n"
            "editing. Keep replies concise.");
  EXPECT_EQ(last[1].content, "/EXIT");
  EXPECT_EQ(last[3].content, "hello");
  EXPECT_EQ(last[4].content, "  two  ");
  EXPECT_EQ(last[5].content, "/exit now");
  EXPECT_NE(reqs[0].body.find(R"("model":"m1")"), std::string::npos);
}

TEST_F(Session, LastLineWithoutLineFeedIsARequest) {
  svc.pushText("done");
  // The line also begins like an exit word, but it has to match as a whole to end the session, so
  // it is sent.
  RunResult r = run("/quit me");
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> done\n\n> \n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(svc.requests().size(), 1u);
}

TEST_F(Session, BlankReplyWritesNothing) {
  // The two kinds of blank reply: text that is nothing but white space, and a null content.
  svc.pushText(" \n\t");
  svc.push(Reply{200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})"});
  RunResult r = run("a\nb\n/quit\n");
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n> \n> ");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A blank reply is kept but never sent back: services refuse it. The two
  // requests around it then go as one.
  auto sent = sentMessages(reqs[1]);
  // The system message and one user message. Two user messages in a row would mean that the blank
  // reply was dropped without joining its neighbours.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].role, "user");
  EXPECT_EQ(sent[1].content, "a\n\nb");
}

// One request from the user takes four exchanges: one tool call, then two, then four, then the
// final text. The tests on the output, the files and the recorded messages all follow from this
// script.
TEST_F(Session, ToolsChangeTheProjectOverSeveralExchanges) {
  writeFile(project / "README.md", "# demo\n");
  ASSERT_EQ(::mkdir((project / "src").c_str(), 0755), 0);
  writeFile(project / "src/old.c", "int x;\n");
  svc.pushToolCalls({{"c1", "list_directory", R"({"path":"."})"}}, "let me look");
  svc.pushToolCalls({{"c2", "read_file", R"({"path":"README.md"})"},
                     {"c3", "create_file", R"({"path":"docs/notes.md","content":"notes\n"})"}});
  // The last two calls cannot succeed, one for its path and one for its name. They must not end
  // the turn: each gets an error as its result, and the model is asked again.
  svc.pushToolCalls({{"c4", "edit_file", R"({"path":"README.md","content":"# demo v2\n"})"},
                     {"c5", "delete_file", R"({"path":"src/old.c"})"},
                     {"c6", "read_file", R"({"path":"../secret"})"},
                     {"c7", "rm_rf", "{}"}});
  svc.pushText("All done.");
  RunResult r = run("tidy the project\n");
  // The trace shows the arguments as the model wrote them, before their outcome is known, so
  // failed calls appear like the others. The text "let me look" that came beside a call is not
  // printed.
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) +
                       "\n> "
                       "  [tool] list_directory {\"path\":\".\"}\n"
                       "  [tool] read_file {\"path\":\"README.md\"}\n"
                       "  [tool] create_file {\"path\":\"docs/notes.md\",\"content\":\"notes\\n\"}\n"
                       "  [tool] edit_file {\"path\":\"README.md\",\"content\":\"# demo v2\\n\"}\n"
                       "  [tool] delete_file {\"path\":\"src/old.c\"}\n"
                       "  [tool] read_file {\"path\":\"../secret\"}\n"
                       "  [tool] rm_rf {}\n"
                       "All done.\n\n> \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(project / "README.md"), "# demo v2\n");
  EXPECT_EQ(readFile(project / "docs/notes.md"), "notes\n");
  EXPECT_FALSE(exists(project / "src/old.c"));

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string tools = toolsMember(reqs[0].body);
  // Checked first, because toolsMember returns an empty string when nothing is found, and the
  // comparison below would then hold for requests without any tools.
  EXPECT_NE(tools.find(R"("name":"read_file")"), std::string::npos);
  for (const auto& q : reqs) EXPECT_EQ(toolsMember(q.body), tools);

  auto second = sentMessages(reqs[1]);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2].role, "assistant");
  EXPECT_EQ(second[2].content, "let me look");
  EXPECT_EQ(second[2].tool_calls, 1u);
  EXPECT_EQ(second[3].role, "tool");
  EXPECT_EQ(second[3].tool_call_id, "c1");
  EXPECT_EQ(second[3].name, "list_directory");
  // A directory is marked by a slash after its name, and no line feed follows the last entry.
  EXPECT_EQ(second[3].content, "README.md\nsrc/");

  auto last = sentMessages(reqs[3]);
  // System and user make 2, then each exchange adds the assistant message and one result for each
  // call: 2 + (1+1) + (1+2) + (1+4) = 12. The results of the last exchange are therefore at 8 to
  // 11, in the order of the calls.
  ASSERT_EQ(last.size(), 12u);
  EXPECT_EQ(last[4].role, "assistant");
  EXPECT_FALSE(last[4].has_content);  // a null content beside tool calls stays out
  EXPECT_EQ(last[5].content, "# demo\n");
  EXPECT_EQ(last[6].content, "created docs/notes.md (6 bytes)");
  EXPECT_EQ(last[8].content, "updated README.md (10 bytes)");
  EXPECT_EQ(last[9].content, "deleted src/old.c");
  EXPECT_EQ(last[9].tool_call_id, "c5");
  EXPECT_EQ(last[7].role, "assistant");
  EXPECT_EQ(last[7].tool_calls, 4u);
  EXPECT_EQ(last[10].content, "error: path escapes project root: ../secret");
  EXPECT_EQ(last[11].content, "error: unknown tool \"rm_rf\"");
  EXPECT_EQ(last[11].tool_call_id, "c7");
}

TEST_F(Session, FailedTurnsAreReportedAndTheConversationGoesOn) {
  // The replies are used up across the turns: "first" gets the 500, "second" gets the tool call
  // and then the error, and "third" gets "recovered". That makes four requests for three lines of
  // input.
  svc.push(Reply{500, "<html>down</html>", "text/html"});
  svc.pushToolCalls({{"c1", "read_file", R"({"path":"empty.txt"})"}});
  // The status is 200, so the failure can be seen only from the "error" member in the body.
  svc.push(Reply{200, R"({"error":{"message":"context too long"}})"});
  svc.pushText("recovered");
  writeFile(project / "empty.txt", "");
  RunResult r = run("first\nsecond\nthird\n");
  EXPECT_EQ(r.err, "error: api error 500: <html>down</html>\nerror: api error: context too long\n");
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) +
                       "\n> \n> "
                       "  [tool] read_file {\"path\":\"empty.txt\"}\n"
                       "\n> recovered\n\n> \n");
  EXPECT_EQ(r.status, 0);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  auto last = sentMessages(reqs[3]);
  // System, the joined "first" and "second", the tool call, its result, the placeholder and
  // "third".
  ASSERT_EQ(last.size(), 6u);
  // The request of the failed turn and the next go as one; the turn that
  // failed after its tool results gets a placeholder reply.
  EXPECT_EQ(last[1].role, "user");
  EXPECT_EQ(last[1].content, "first\n\nsecond");
  EXPECT_EQ(last[2].tool_calls, 1u);
  EXPECT_EQ(last[3].role, "tool");
  EXPECT_TRUE(last[3].has_content);  // an empty result still carries "content"
  EXPECT_EQ(last[3].content, "");
  EXPECT_EQ(last[4].role, "assistant");
  EXPECT_EQ(last[4].content, "(no reply)");
  EXPECT_EQ(last[5].role, "user");
  EXPECT_EQ(last[5].content, "third");
  for (const auto& q : reqs) EXPECT_NE(q.body.find("\"role\":\"system\""), std::string::npos);
  EXPECT_EQ(r.out.find("sk-test-secret"), std::string::npos);
  EXPECT_EQ(r.err.find("sk-test-secret"), std::string::npos);
}

TEST_F(Session, RootIsTheShellsPathThroughASymbolicLink) {
  TempDir other;
  const std::string link = other / "via-link";
  ASSERT_EQ(::symlink(project.path().c_str(), link.c_str()), 0);
  RunOptions o;
  o.cwd = link;
  // serviceEnv is given the link, not the directory behind it, so PWD names the same directory by
  // another path and the banner has to show that one.
  o.env = serviceEnv(svc, link);
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.out, banner("gpt-4o-mini", link) + "\n> \n");
  // A PWD that names another directory is not believed.
  o.env["PWD"] = other.path();
  r = runDorbin(o);
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n");
}

// Without an absolute PWD (unset, or relative as `env -i` and some launchers
// leave it) the root is the working directory's real path.
TEST_F(Session, RootIsTheRealPathWithoutAnAbsolutePWD) {
  // The empty string stands for no PWD at all: it is erased below, not set to an empty value.
  for (const char* pwd : {"", ".", "proj"}) {
    SCOPED_TRACE(*pwd ? pwd : "unset");
    svc.pushToolCalls({{"c1", "create_file", R"({"path":"made.txt","content":"x"})"}});
    svc.pushText("done");
    RunOptions o;
    o.cwd = project.path();
    o.input = "make it\n";
    o.env = serviceEnv(svc, project.path());
    if (*pwd) {
      o.env["PWD"] = pwd;
    } else {
      o.env.erase("PWD");
    }
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), banner("gpt-4o-mini", project.path()).substr(0, r.out.find('\n') + 1));
    EXPECT_EQ(readFile(project / "made.txt"), "x");
    // Removed so that the next round starts without it. Otherwise a file left by an earlier round
    // could hide that a later one created nothing.
    ASSERT_EQ(::unlink((project / "made.txt").c_str()), 0);
  }
}

}  // namespace
}  // namespace dorbin::testing
