#include "openai.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "json.h"
#include "support.h"
#include "text.h"

namespace dorbin {
namespace {

using testing::Reply;
using testing::ScriptedService;

// writeMessage appends, so the fresh string holds this one message and no separating comma.
std::string written(const Message& m) {
  std::string out;
  writeMessage(out, m);
  return out;
}

TEST(WriteMessage, OmitsEmptyMembersButKeepsContentWithoutToolCalls) {
  ToolCall call{"call_1", "function", {"read_file", R"({"path":"a"})"}};
  ToolCall bare{"", "", {"", ""}};
  struct Case {
    Message m;
    std::string_view want;
  };
  const Case cases[] = {
      {{"system", "be brief", {}, "", ""}, R"({"role":"system","content":"be brief"})"},
      {{"user", "   ", {}, "", ""}, R"({"role":"user","content":"   "})"},
      // The service rejects a message without tool calls that lacks "content".
      {{"assistant", "", {}, "", ""}, R"({"role":"assistant","content":""})"},
      {{"tool", "", {}, "call_1", "read_file"}, R"({"role":"tool","content":"","tool_call_id":"call_1","name":"read_file"})"},
      {{"assistant", "", {call}, "", ""},
       R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]})"},
      {{"assistant", "thinking", {bare}, "", ""},
       R"({"role":"assistant","content":"thinking","tool_calls":[{"id":"","type":"","function":{"name":"","arguments":"{}"}}]})"},
      {{"", "<b>&\xff", {}, "", ""}, R"({"role":"","content":"\u003cb\u003e\u0026\ufffd"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.m), c.want);
}

// Local servers parse every call of the history again: arguments that are not
// one JSON object go back as an empty one, an object exactly as received.
TEST(WriteMessage, ArgumentsThatAreNotOneObjectGoAsAnEmptyObject) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "{}"},
      {"{", "{}"},
      {R"({"path": "a.txt")", "{}"},
      {"{}{}", "{}"},
      {R"({"a":1} x)", "{}"},
      {R"({"a":1,})", "{}"},
      {"{'path':'a'}", "{}"},
      {"[]", "{}"},
      {R"([{"path":"a"}])", "{}"},
      {R"("{\"path\":\"a\"}")", "{}"},
      {"1", "{}"},
      {"true", "{}"},
      {"false", "{}"},
      {"null", "{}"},
      {" ", "{}"},
      {std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'), "{}"},
      {"{}", "{}"},
      {" \n\t{ \"path\" : \"a.txt\" }\r\n", " \n\t{ \"path\" : \"a.txt\" }\r\n"},
      {R"({"path":"a","path":"b","n":[1,{"x":null}]})", R"({"path":"a","path":"b","n":[1,{"x":null}]})"},
      {"{\"path\":\"caf\xc3\xa9\xff\"}", "{\"path\":\"caf\xc3\xa9\xff\"}"},
  };
  for (const auto& [args, sent] : cases) {
    SCOPED_TRACE(args.substr(0, 40));
    Message m{"assistant", "", {ToolCall{"a", "function", {"read_file", args}}}, "", ""};
    std::string want = R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"read_file","arguments":)";
    json::appendString(want, sent);
    EXPECT_EQ(written(m), want + "}}]}");
    EXPECT_EQ(m.ToolCalls[0].Function.Arguments, args);
  }
}

TEST(WriteChatRequest, WritesModelMessagesThenTools) {
  std::string out;
  writeChatRequest(out, "gpt-x", {{"user", "hi", {}, "", ""}}, {});
  // An empty tool list adds no member at all, so the body closes right after the messages.
  EXPECT_EQ(out, R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})");
}

struct ResponseCase {
  long status;
  std::string body;
  std::string want;  // the message content, or the error text
  bool ok;
};

// Only the first choice is kept, but every later one is read as it is, so a
// later choice of the wrong kind fails the reply as the first would; a list
// of calls fails at its first item that is not a record, whatever follows.
TEST(InterpretResponse, ChoicesAfterTheFirstAndItemsAfterAWrongOneFailAlike) {
  const std::string ok = R"({"message":{"content":"first"}})";
  const std::string call = R"({"id":"a","type":"function","function":{"name":"read_file","arguments":"{}"}})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"choices":[)" + ok + R"(,{"message":5}]})", R"(cannot decode number into record field "message")"},
      {R"({"choices":[)" + ok + R"(,null,"x"]})", R"(cannot decode string into record in list field "choices")"},
      {R"({"choices":[)" + ok + R"(,{"message":{"content":"x"}},[]]})",
       R"(cannot decode array into record in list field "choices")"},
      {R"({"choices":[)" + ok + R"(,{"message":{"tool_calls":[7]}}]})",
       R"(cannot decode number into record in list field "tool_calls")"},
      {R"({"choices":[)" + ok + R"(,{"finish_reason":[]}]})", R"(cannot decode array into text field "finish_reason")"},
      {R"({"choices":[{"message":{"tool_calls":[)" + call + R"(,7,{"id":[]},"x"]}}]})",
       R"(cannot decode number into record in list field "tool_calls")"},
      {R"({"choices":[{"message":{"tool_calls":[)" + call + R"(,null,{"id":[]},7]}}]})",
       R"(cannot decode array into text field "id")"},
      {R"({"choices":[)" + ok + R"(,0,}})", "invalid character '}' looking for beginning of value (at byte 46)"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    CallIDs ids;
    auto r = interpretResponse(200, body, ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "decode response: " + want + "; body=" + body);
  }
}

// The order shows in cases that could fail in two ways. A 404 with plain text reports the status,
// not a decoding error, so the status comes first. Next come malformed JSON and wrong kinds, then
// a top-level error, which wins even beside usable choices, then a missing or empty choice list,
// and last an error inside the first choice.
TEST(InterpretResponse, AppliesTheFailureOrder) {
  const std::string choices = R"({"choices":[{"message":{"role":"assistant","content":"first"}},{"message":{"content":"second"}}]})";
  // Member names match in any letter case and a later duplicate replaces an earlier one, so an
  // error followed by "error":null is no error, and a message followed by "MESSAGE":null has no
  // text to report. A choice error without a text message falls back to the fixed finish_reason
  // wording, even if the reply said "stop". Failures in later choices are ignored.
  const ResponseCase cases[] = {
      {200, choices, "first", true},
      {200, R"({"CHOICES":[{"Message":{"Content":"shouting"}}]})", "shouting", true},
      {200, R"({"choices":[{"message":null}]})", "", true},
      {200, R"({"choices":[{}],"error":null})", "", true},
      {200, R"({"choices":[{"message":{"content":null,"tool_calls":null}}]})", "", true},
      {400, R"({"error":{"message":"bad"}})", R"(api error 400: {"error":{"message":"bad"}})", false},
      {503, "", "api error 503: ", false},
      {404, "404 page not found", "api error 404: 404 page not found", false},
      {200, "", "decode response: unexpected end of JSON input; body=", false},
      {200, "<html>oops</html>", "decode response: invalid character '<' looking for beginning of value (at byte 0); body=<html>oops</html>", false},
      {200, R"({"error":"quota"})", R"(decode response: cannot decode string into record field "error"; body={"error":"quota"})", false},
      {200, R"([1])", "decode response: cannot decode array into the response record; body=[1]", false},
      {200, R"({"error":{"message":"overloaded"},"choices":[{"message":{"content":"x"}}]})", "api error: overloaded", false},
      {200, R"({"error":{"type":"x"}})", "api error: ", false},
      {200, "null", "no choices in response: null", false},
      {200, R"({"choices":[]})", R"(no choices in response: {"choices":[]})", false},
      {200, R"({"choices":null})", R"(no choices in response: {"choices":null})", false},
      {200, R"({"id":"x"})", R"(no choices in response: {"id":"x"})", false},
      // A gateway's upstream failure inside a 200 reply: only after the checks above.
      {200, R"({"choices":[{"message":{"role":"assistant","content":null},"finish_reason":"error","error":{"code":502,"message":"Upstream error from Google: overloaded"}}]})",
       "api error: Upstream error from Google: overloaded", false},
      {200, R"({"choices":[{"message":{"content":"partial"},"finish_reason":"error"}]})", R"(api error: finish_reason "error")", false},
      {200, R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop","error":{"code":502}}]})", R"(api error: finish_reason "error")", false},
      {200, R"({"choices":[{"error":"upstream"}]})", R"(api error: finish_reason "error")", false},
      {200, R"({"choices":[{"error":{"message":7}}]})", R"(api error: finish_reason "error")", false},
      {200, R"({"choices":[{"error":{"message":"a","MESSAGE":null}}]})", R"(api error: finish_reason "error")", false},
      {200, R"({"choices":[{"Error":{"Message":""}}]})", "api error: ", false},
      {200, R"({"error":{"message":"top"},"choices":[{"error":{"message":"inner"}}]})", "api error: top", false},
      {200, R"({"choices":[{"message":{"content":"fine"},"error":{"message":"x"},"error":null}]})", "fine", true},
      {200, R"({"choices":[{"message":{"content":"first"}},{"finish_reason":"error","error":{"message":"x"}}]})", "first", true},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh id record for each case keeps the cases independent of one another.
    CallIDs ids;
    auto r = interpretResponse(c.status, c.body, ids);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->Content, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.want);
    }
  }
}

TEST(InterpretResponse, KeepsTheReaderErrorAsCause) {
  CallIDs ids;
  auto r = interpretResponse(200, "{", ids);
  ASSERT_FALSE(r);
  // The outer text wraps the parser's message and adds the body, so the cause is where the
  // parser's own message can be read unwrapped.
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->text, "unexpected end of JSON input");
}

TEST(InterpretResponse, ReturnsToolCallsWholeAndRepairsWhatValidatorsRefuse) {
  CallIDs ids;
  // The three calls are a complete one, one lacking id, type and arguments, and one where these
  // are empty strings; the last two must be repaired alike.
  auto r = interpretResponse(200, R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},
      {"function":{"name":"list_directory"}},
      {"id":"","type":"","function":{"name":"read_file","arguments":""}}]},"finish_reason":"tool_calls"}]})", ids);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->ToolCalls.size(), 3u);
  EXPECT_EQ(r->ToolCalls[0].ID, "c1");
  // The arguments arrive as JSON inside a JSON string; one level of escaping has been removed
  // here.
  EXPECT_EQ(r->ToolCalls[0].Function.Arguments, R"({"path":"a"})");
  EXPECT_EQ(r->ToolCalls[1].Function.Name, "list_directory");
  // Missing ids are made once, 9 letters and digits, unique in the run.
  for (size_t i : {1u, 2u}) {
    const std::string& id = r->ToolCalls[i].ID;
    EXPECT_EQ(id.size(), 9u) << id;
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    EXPECT_EQ(r->ToolCalls[i].Type, "function");
  }
  EXPECT_NE(r->ToolCalls[1].ID, r->ToolCalls[2].ID);
  EXPECT_TRUE(ids.used.count("c1"));
  // The record holds the service's own id as well as the two made here, so later replies can be
  // checked against all three.
  EXPECT_EQ(ids.used.size(), 3u);
}

// Replies one after another in one run, each given by the ids of its calls.
TEST(InterpretResponse, AnIDSeenBeforeInTheRunIsMadeAfresh) {
  // Both tables are indexed by reply and then by call, so each row in kept must have the same
  // shape as its row in replies.
  struct Case {
    std::string label;
    std::vector<std::vector<std::string>> replies;
    std::vector<std::vector<bool>> kept;  // per call: its own id kept, or a new one made
  };
  // In the first case call_0 and call_1 are new and stay. The second reply repeats call_0, which
  // is replaced. In the third call_1 was already used two replies earlier and is replaced, while
  // call_2 is new and stays.
  const Case cases[] = {
      {"numbered afresh in every reply", {{"call_0", "call_1"}, {"call_0"}, {"call_1", "call_2"}},
       {{true, true}, {false}, {false, true}}},
      {"twice in one reply", {{"x", "x", "x"}}, {{true, false, false}}},
      {"empty beside a duplicate", {{"a"}, {"", "a", "b"}}, {{true}, {false, false, true}}},
      {"distinct ids stay", {{"a"}, {"b"}, {"c"}}, {{true}, {true}, {true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared outside the reply loop because it is the memory of the run; a new one for each
    // reply would let every repeated id through.
    CallIDs ids;
    // The test's own record of the ids handed out, kept apart from ids so that a repeat is noticed
    // even if that bookkeeping were wrong.
    std::set<std::string> seen;
    for (size_t r = 0; r < c.replies.size(); ++r) {
      std::string calls;
      for (const std::string& id : c.replies[r]) {
        if (!calls.empty()) calls += ",";
        // Ids are pasted in without escaping, so those in the table must not contain quotes or
        // backslashes.
        calls += R"({"id":")" + id + R"(","type":"function","function":{"name":"f","arguments":"{}"}})";
      }
      auto m = interpretResponse(200, R"({"choices":[{"message":{"tool_calls":[)" + calls + "]}}]}", ids);
      ASSERT_TRUE(m) << m.error().text;
      ASSERT_EQ(m->ToolCalls.size(), c.replies[r].size());
      for (size_t i = 0; i < m->ToolCalls.size(); ++i) {
        const std::string& got = m->ToolCalls[i].ID;
        if (c.kept[r][i]) {
          EXPECT_EQ(got, c.replies[r][i]) << "reply " << r << " call " << i;
        } else {
          EXPECT_EQ(got.size(), 9u) << got;
          EXPECT_EQ(got.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
                    std::string::npos);
        }
        // insert reports false when the id is already present, and that is how a repeat within a
        // reply or across replies fails the test.
        EXPECT_TRUE(seen.insert(got).second) << got << " sent twice";
      }
    }
    // Copying into an ordered set makes the comparison independent of how used stores its
    // elements. Equality also shows that nothing was recorded beyond the ids given out.
    EXPECT_EQ(std::set<std::string>(ids.used.begin(), ids.used.end()), seen);
  }
}

// A made-up id skips one that the same reply brought: the generator is
// seeded so that its first pick is that very id.
TEST(InterpretResponse, AMadeUpIDNeverEqualsOneTaken) {
  const std::string one_call = R"({"choices":[{"message":{"tool_calls":[{"id":"","function":{"name":"f"}}]}}]})";
  // A trial run with the seed reveals the id that the generator makes first. The real run below
  // uses the same seed and a reply that already carries this id.
  CallIDs probe;
  probe.random.seed(42);
  auto first = interpretResponse(200, one_call, probe);
  ASSERT_TRUE(first) << first.error().text;
  const std::string pick = first->ToolCalls.at(0).ID;
  CallIDs ids;
  ids.random.seed(42);
  // The taken id stands first and the empty one second, so the first draw for the second call
  // collides with it and another has to be made.
  auto r = interpretResponse(200, R"({"choices":[{"message":{"tool_calls":[{"id":")" + pick +
                                      R"(","function":{"name":"f"}},{"id":"","function":{"name":"g"}}]}}]})",
                             ids);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->ToolCalls.size(), 2u);
  EXPECT_EQ(r->ToolCalls[0].ID, pick);
  EXPECT_NE(r->ToolCalls[1].ID, pick);
  EXPECT_EQ(r->ToolCalls[1].ID.size(), 9u);
  EXPECT_EQ(ids.used.size(), 2u);
}

// Made-up ids draw on the 62 ASCII letters and digits, every one of them and
// nothing else (not the NUL that ends the alphabet's literal): every
// character of 2,000 ids from a fixed seed.
TEST(InterpretResponse, MadeUpIDsUseTheLettersAndDigitsAndNothingElse) {
  CallIDs ids;
  ids.random.seed(2027);
  std::string calls;
  for (int i = 0; i < 50; ++i) calls += std::string(i ? "," : "") + R"({"function":{"name":"f"}})";
  const std::string body = R"({"choices":[{"message":{"tool_calls":[)" + calls + "]}}]}";
  std::set<char> used;
  for (int reply = 0; reply < 40; ++reply) {
    auto m = interpretResponse(200, body, ids);
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_EQ(m->ToolCalls.size(), 50u);
    for (const ToolCall& c : m->ToolCalls) {
      EXPECT_EQ(c.ID.size(), 9u) << c.ID;
      used.insert(c.ID.begin(), c.ID.end());
    }
  }
  EXPECT_EQ(std::string(used.begin(), used.end()),
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

// A member of the wrong kind fails the decode with a message naming it; null
// and members nobody reads are passed over.
TEST(InterpretResponse, MembersOfTheWrongKindFailNamingTheMember) {
  struct Case {
    std::string body;
    std::string want;  // the content, or for a failure the error after "decode response: "
    bool ok;
    size_t calls = 0;
  };
  const Case cases[] = {
      {R"({"choices":{}})", R"(cannot decode object into list field "choices")", false},
      {R"({"choices":[1]})", R"(cannot decode number into record in list field "choices")", false},
      {R"({"choices":[null,{"message":{"content":"second"}}]})", "", true},
      {R"({"choices":[{"message":"hi"}]})", R"(cannot decode string into record field "message")", false},
      {R"({"choices":[{"message":{"tool_calls":{}}}]})", R"(cannot decode object into list field "tool_calls")", false},
      {R"({"choices":[{"message":{"tool_calls":[1]}}]})", R"(cannot decode number into record in list field "tool_calls")",
       false},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":"f"}]}}]})",
       R"(cannot decode string into record field "function")", false},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":null}]}}]})", "", true, 1},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","strict":true}}]}}]})", "", true, 1},
      {R"({"choices":[{"message":{"content":"x","name":7}}]})", R"(cannot decode number into text field "name")", false},
      {R"({"choices":[{"message":{"content":[{"type":"text"},{"type":"text","text":"a"},{"text":"b"},7]}}]})", "a",
       true},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":5}]}}]})", R"(cannot decode number into text field "text")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CallIDs ids;
    auto r = interpretResponse(200, c.body, ids);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->Content, c.want);
      EXPECT_EQ(r->ToolCalls.size(), c.calls);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "decode response: " + c.want + "; body=" + c.body);
    }
  }
}

// A blank reply is kept, and shown as nothing, but no request carries it.
TEST(InterpretResponse, ABlankReplyIsKeptButNeverSent) {
  struct Case {
    std::string message;
    bool blank;
    std::string sent;  // how a reply that is not blank goes back
  };
  const Case cases[] = {
      {R"({"role":"assistant","content":""})", true, ""},
      {R"({"role":"assistant","content":null})", true, ""},
      {R"({"role":"assistant"})", true, ""},
      {R"({"role":"assistant","content":" \n\t\u2003"})", true, ""},
      {R"({"role":"assistant","content":"","reasoning_content":"thought only","reasoning_details":[{"type":"reasoning.text"}]})", true, ""},
      {R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})", true, ""},
      {R"({"role":"assistant","content":" . "})", false, R"({"role":"assistant","content":" . "})"},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})", false,
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
  };
  for (const auto& [message, blank, sent] : cases) {
    SCOPED_TRACE(message);
    CallIDs ids;
    auto r = interpretResponse(200, R"({"choices":[{"message":)" + message + "}]}", ids);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->Blank, blank);
    History history{{"system", "s", {}, "", ""}, {"user", "u", {}, "", ""}};
    history.push_back(*r);
    history.push_back({"user", "again", {}, "", ""});
    std::string kept;
    for (const std::string& w : history.wire()) kept += w;
    std::string fresh;
    writeChatRequest(fresh, "m", history.messages(), {});
    EXPECT_EQ(R"({"model":"m","messages":[)" + kept + "]}", fresh);
    // With the blank reply left out, the two user messages go as one.
    const std::string before = R"({"role":"system","content":"s"},)";
    const std::string u = R"({"role":"user","content":"u"})";
    const std::string again = R"({"role":"user","content":"again"})";
    EXPECT_EQ(kept, blank ? before + R"({"role":"user","content":"u\n\nagain"})" : before + u + "," + sent + "," + again);
    EXPECT_EQ(history.size(), 4u);
  }
}

// The count is kept as written for a note; no shape of usage fails a reply.
TEST(InterpretResponse, KeepsANumericPromptCountAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"prompt_tokens":2048,"completion_tokens":5})", "2048"},
      {R"({"Prompt_Tokens":1.5e3})", "1.5e3"},
      {R"({"prompt_tokens":1,"prompt_tokens":7})", "7"},
      {R"({"prompt_tokens":"2048"})", ""},
      {R"({"prompt_tokens":null})", ""},
      {R"({"prompt_tokens":{"cached":1}})", ""},
      {R"({})", ""},
      {R"("usage")", ""},
      {R"([2048])", ""},
      {"null", ""},
  };
  for (const auto& [usage, tokens] : cases) {
    SCOPED_TRACE(usage);
    CallIDs ids;
    auto r = interpretResponse(200, R"({"choices":[{"message":{"content":"hi"}}],"usage":)" + usage + "}", ids);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->Content, "hi");
    EXPECT_EQ(r->PromptTokens, tokens);
    EXPECT_EQ(written(*r), R"({"role":"assistant","content":"hi"})");
  }
}

TEST(InterpretResponse, ReadsWhatRealServicesSend) {
  struct Case {
    std::string label, message;  // the first choice's message
    std::string written;         // how it is sent back
  };
  const Case cases[] = {
      {"no role", R"({"content":"hi"})", R"({"role":"assistant","content":"hi"})"},
      {"content parts", R"({"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"hmm"}]},)"
                        R"({"type":"reasoning","text":"private thought "},{"type":"refusal","text":"no ","refusal":"no"},)"
                        R"({"type":"text","text":"final "},"stray",{"text":"untyped"},{"type":null,"text":"nothing"},)"
                        R"({"TYPE":"text","Text":"answer"}]})",
       R"({"role":"assistant","content":"final answer"})"},
      {"content parts without text", R"({"role":"assistant","content":[{"type":"image_url"}]})",
       R"({"role":"assistant","content":""})"},
      {"arguments as an object",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":{ "path" : "x y",  "n":[1, 2] }}}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"path\":\"x y\",\"n\":[1,2]}"}}]})"},
      {"arguments as an array",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":[ ]}}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {"role bot", R"({"role":"bot","content":"hi"})", R"({"role":"assistant","content":"hi"})"},
      {"role model", R"({"role":"model","content":"hi"})", R"({"role":"assistant","content":"hi"})"},
      {"role Assistant", R"({"role":"Assistant","content":"hi"})", R"({"role":"assistant","content":"hi"})"},
      {"role user", R"({"role":"user","content":"hi"})", R"({"role":"assistant","content":"hi"})"},
      {"role tool", R"({"role":"tool","content":"hi","tool_call_id":"a"})",
       R"({"role":"assistant","content":"hi","tool_call_id":"a"})"},
      {"reasoning after content", R"({"role":"assistant","content":"ok","reasoning_content":"because"})",
       R"({"role":"assistant","content":"ok","reasoning_content":"because"})"},
      {"empty reasoning after role",
       R"({"reasoning_content":"","role":"assistant","content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       R"({"role":"assistant","reasoning_content":"","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {"reasoning of another kind is none", R"({"role":"assistant","content":"x","reasoning_content":{"a":1}})",
       R"({"role":"assistant","content":"x"})"},
      {"later null reasoning wins", R"({"role":"assistant","content":"x","reasoning_content":"r","Reasoning_Content":null})",
       R"({"role":"assistant","content":"x"})"},
      {"extra content kept",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},)"
       R"("extra_content": {"google": {"thought_signature": "c2ln\u0000", "z": [true, null]}}}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},)"
       R"("extra_content":{"google":{"thought_signature":"c2ln\u0000","z":[true,null]}}}]})"},
      {"null extra content is none",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":null}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {"reasoning details and thinking blocks, written in the wire's order",
       R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}],)"
       R"("thinking_blocks": [ {"type": "thinking", "thinking": "\u003cplan\u003e", "signature": "EqQB\/x=="} ],)"
       R"("reasoning":"never echoed","reasoning_details":[{"type":"reasoning.encrypted", "data":"c2ln", "id":"a", "data":"dup",)"
       R"("format":"google-gemini-v1","index":0}],"content":"","reasoning_content":"r","role":"assistant"})",
       R"({"role":"assistant","reasoning_content":"r",)"
       R"("reasoning_details":[{"type":"reasoning.encrypted","data":"c2ln","id":"a","data":"dup","format":"google-gemini-v1","index":0}],)"
       R"("thinking_blocks":[{"type":"thinking","thinking":"\u003cplan\u003e","signature":"EqQB\/x=="}],)"
       R"("tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {"reasoning details on a text reply", R"({"role":"assistant","content":"ok","reasoning_details":[{"type":"reasoning.text","text":"t","signature":null}]})",
       R"({"role":"assistant","content":"ok","reasoning_details":[{"type":"reasoning.text","text":"t","signature":null}]})"},
      {"a later null list of tool calls is none",
       R"({"role":"assistant","content":"x","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}],"Tool_Calls":null})",
       R"({"role":"assistant","content":"x"})"},
      {"pretty-printed reasoning details go back compact",
       "{\"role\":\"assistant\",\"content\":\"x\",\"reasoning_details\":[\r\n\t{\n\"type\" :\r\n \"reasoning.text\"}\n]}",
       R"({"role":"assistant","content":"x","reasoning_details":[{"type":"reasoning.text"}]})"},
      {"null reasoning details and a later null are none",
       R"({"role":"assistant","content":"x","reasoning_details":null,"thinking_blocks":[{"type":"thinking"}],"Thinking_Blocks":null})",
       R"({"role":"assistant","content":"x"})"},
      {"invalid bytes in thinking blocks",
       "{\"role\":\"assistant\",\"content\":\"x\",\"thinking_blocks\":[\"s\xff\"]}",
       R"({"role":"assistant","content":"x","thinking_blocks":["s\ufffd"]})"},
      {"any other tool-call type goes back as function",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"tool_call","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"b","type":"custom","function":{"name":"g","arguments":"{}"}}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},)"
       R"({"id":"b","type":"function","function":{"name":"g","arguments":"{}"}}]})"},
      {"invalid bytes in extra content",
       "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"a\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"\"},"
       "\"extra_content\":\"x\xff\"}]}",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":"x\ufffd"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CallIDs ids;
    auto r = interpretResponse(200, R"({"choices":[{"message":)" + c.message + "}]}", ids);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(written(*r), c.written);
    EXPECT_TRUE(r->FromService);
  }
  // The history keeps the role as the service named it; only the wire mends it.
  CallIDs bot_ids;
  auto bot = interpretResponse(200, R"({"choices":[{"message":{"role":"bot","content":"hi"}}]})", bot_ids);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->Role, "bot");
  CallIDs ids;
  auto bad = interpretResponse(200, R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":7}}]}}]})", ids);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find(R"(cannot decode number into text field "arguments")"), std::string::npos);
  bad = interpretResponse(200, R"({"choices":[{"message":{"content":[{"type":"text","text":1}]}}]})", ids);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find(R"(cannot decode number into text field "text")"), std::string::npos);
}

// Random texts with the bytes that need care on the wire: quotes, controls,
// NUL, <>&, U+2028, multi-byte characters, invalid UTF-8, and long clean runs.
std::string oddText(std::mt19937& rng) {
  // The NUL entry needs its explicit length, as a view made from the literal alone would be empty.
  // Some entries are stray UTF-8 bytes, so what they form can depend on the piece that follows.
  static const std::string_view parts[] = {"", "a", "plain words ", "\"", "\\", "\n", "\t", std::string_view("\0", 1),
                                           "<b>&amp;", "\xE2\x80\xA8", "\xC3\xA9", "\xF0\x9F\x98\x8A", "\xff", "\xC3",
                                           "\x1b[2J", "{\"path\":\"x\"}"};
  std::string out;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    // About one piece in forty is a run of a single letter, from 1000 to 70999 bytes long; the
    // others are short.
    if (rng() % 40 == 0) {
      out.append(1000 + rng() % 70000, static_cast<char>('a' + rng() % 26));
    } else {
      out += parts[rng() % std::size(parts)];
    }
  }
  return out;
}

Message oddMessage(std::mt19937& rng) {
  static const char* roles[] = {"user", "assistant", "tool", "system", ""};
  Message m;
  m.Role = roles[rng() % std::size(roles)];
  m.Content = rng() % 3 ? oddText(rng) : "";
  if (rng() % 3 == 0) {
    for (unsigned i = 0, n = rng() % 3 + 1; i < n; ++i) {
      ToolCall c{rng() % 4 ? oddText(rng) : "", rng() % 2 ? "function" : "", {oddText(rng), oddText(rng)}};
      if (rng() % 4 == 0) c.ExtraContent = R"({"google":{"thought_signature":"c2ln"}})";
      m.ToolCalls.push_back(std::move(c));
    }
  }
  if (rng() % 3 == 0) m.ToolCallID = oddText(rng);
  if (rng() % 3 == 0) m.Name = oddText(rng);
  if (rng() % 4 == 0) m.ReasoningContent = oddText(rng);
  if (rng() % 5 == 0) m.ReasoningDetails = R"([{"type":"reasoning.encrypted","data":"c2ln"}])";
  if (rng() % 5 == 0) m.ThinkingBlocks = R"([{"type":"thinking","signature":"c2ln"}])";
  m.Blank = rng() % 6 == 0;
  m.FromService = rng() % 2 == 0;
  return m;
}

// The kept wire form against a fresh serialization of the same records,
// after every exchange of a long and varied session, as the service got it.
TEST(History, EveryExchangeSendsWhatAFreshSerializationWrites) {
  ScriptedService svc;
  svc.leaveOutOfSchemaCheck();  // random roles and members, on purpose
  std::string last;  // only the newest body is kept
  // The handler writes to last before it answers, and Chat returns after the answer has come, so
  // the body read below belongs to the exchange just made.
  svc.setHandler(".*", [&last](const httplib::Request& req, httplib::Response& res) {
    last = req.body;
    res.set_content(testing::textBody("ok"), "application/json");
  });
  // The model name holds an invalid byte and angle brackets because it too must be escaped alike
  // on both routes.
  Client c = NewClient(svc.baseURL(), "k", "m\xff<model>");
  const std::vector<Tool> tools = {Tool{"function", ToolFunction{"t", "d <&>", json::Value::object({})}}};
  std::mt19937 rng(20261221);
  History history;
  std::vector<Message> fresh;
  for (int exchange = 0; exchange < 120; ++exchange) {
    for (unsigned i = 0, n = rng() % 4 + 1; i < n; ++i) {
      Message m = oddMessage(rng);
      // The copy has to be made before the move on the next line, which may leave m without its
      // contents.
      fresh.push_back(m);
      history.push_back(std::move(m));
    }
    // Tools are present in odd exchanges and absent in even ones, so the end of the body changes
    // while the kept messages stay the same.
    ASSERT_TRUE(c.Chat(history, exchange % 2 ? tools : std::vector<Tool>{}));
    std::string want;
    writeChatRequest(want, "m\xff<model>", fresh, exchange % 2 ? tools : std::vector<Tool>{});
    // Sizes are compared first, and the texts through a plain bool, because a failing comparison
    // of the strings themselves would print bodies that can run to megabytes.
    ASSERT_EQ(last.size(), want.size()) << "exchange " << exchange;
    ASSERT_TRUE(last == want) << "exchange " << exchange;
    // Chat adds nothing to the history, neither the request nor the reply; appending is up to the
    // caller.
    ASSERT_EQ(history.messages().size(), fresh.size());
  }
}

// What each request carries after failed turns and blank replies: user
// messages with nothing sent between them go as one, and a user message right
// after tool results gets a placeholder reply before it unless the calls came
// with reasoning_content. The history keeps every message as appended.
TEST(History, SendsTurnsInTheOrderStrictServicesAccept) {
  auto user = [](std::string text) { return Message{"user", std::move(text), {}, "", ""}; };
  auto reply = [](std::string text) {
    Message m{"assistant", std::move(text), {}, "", ""};
    m.FromService = true;
    m.Blank = trimSpace(m.Content).empty();
    return m;
  };
  auto id = [](int i) { return std::string(1, 'c').append(std::to_string(i)); };
  auto calls = [id](std::optional<std::string> reasoning, int n = 1) {
    Message m{"assistant", "", {}, "", ""};
    for (int i = 0; i < n; ++i) m.ToolCalls.push_back({id(i), "function", {"read_file", "{}"}});
    m.ReasoningContent = std::move(reasoning);
    m.FromService = true;
    return m;
  };
  auto result = [id](int i = 0) { return Message{"tool", "r", {}, id(i), "read_file"}; };
  const std::string sys = R"({"role":"system","content":"s"})";
  const std::string call = R"({"role":"assistant","tool_calls":[{"id":"c0","type":"function","function":{"name":"read_file","arguments":"{}"}}]})";
  const std::string thought = R"({"role":"assistant","reasoning_content":"r","tool_calls":[{"id":"c0","type":"function","function":{"name":"read_file","arguments":"{}"}}]})";
  const std::string unthought = R"({"role":"assistant","reasoning_content":"","tool_calls":[{"id":"c0","type":"function","function":{"name":"read_file","arguments":"{}"}}]})";
  const std::string res = R"({"role":"tool","content":"r","tool_call_id":"c0","name":"read_file"})";
  const std::string none = R"x({"role":"assistant","content":"(no reply)"})x";
  auto u = [](std::string_view text) { return R"({"role":"user","content":")" + std::string(text) + "\"}"; };
  struct Case {
    std::string label;
    std::vector<Message> appended;  // after the system message
    std::vector<std::string> sent;  // the messages of the next request
  };
  const Case cases[] = {
      {"a failure before any reply", {user("a"), user("b")}, {sys, u("a\\n\\nb")}},
      {"two failures in a row", {user("a"), user("b"), user("c")}, {sys, u("a\\n\\nb\\n\\nc")}},
      {"a blank reply", {user("a"), reply(" \n"), user("b")}, {sys, u("a\\n\\nb")}},
      {"a failure, then a blank reply", {user("a"), user("b"), reply(""), user("c")}, {sys, u("a\\n\\nb\\n\\nc")}},
      {"a reply between", {user("a"), reply("ok"), user("b")}, {sys, u("a"), R"({"role":"assistant","content":"ok"})", u("b")}},
      {"a failure after tool results", {user("a"), calls(std::nullopt), result(), user("b")}, {sys, u("a"), call, res, none, u("b")}},
      {"a failure after two results",
       {user("a"), calls(std::nullopt, 2), result(0), result(1), user("b")},
       {sys, u("a"),
        R"({"role":"assistant","tool_calls":[{"id":"c0","type":"function","function":{"name":"read_file","arguments":"{}"}},)"
        R"({"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}}]})",
        res, R"({"role":"tool","content":"r","tool_call_id":"c1","name":"read_file"})", none, u("b")}},
      {"a blank reply after tool results", {user("a"), calls(std::nullopt), result(), reply(""), user("b")},
       {sys, u("a"), call, res, none, u("b")}},
      {"failures after tool results, twice", {user("a"), calls(std::nullopt), result(), user("b"), user("c")},
       {sys, u("a"), call, res, none, u("b\\n\\nc")}},
      {"thinking: a failure after tool results", {user("a"), calls("r"), result(), user("b")},
       {sys, u("a"), thought, res, u("b")}},
      {"thinking with empty reasoning", {user("a"), calls(""), result(), reply(""), user("b"), user("c")},
       {sys, u("a"), unthought, res, u("b\\n\\nc")}},
      {"the service's own user message is not joined", {user("a"), [] {
          Message m{"user", "echo", {}, "", ""};
          m.FromService = true;
          return m;
        }(), user("b")},
       {sys, u("a"), R"({"role":"assistant","content":"echo"})", u("b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    History history{{"system", "s", {}, "", ""}};
    std::vector<Message> all{history[0]};
    for (const Message& m : c.appended) {
      history.push_back(m);
      all.push_back(m);
    }
    std::string kept;
    for (const std::string& w : history.wire()) kept += w;
    EXPECT_EQ(kept.size(), history.wireBytes());
    std::string want;
    for (const std::string& m : c.sent) {
      if (!want.empty()) want += ',';
      want += m;
    }
    EXPECT_EQ(kept, want);
    std::string fresh;
    writeChatRequest(fresh, "m", all, {});
    EXPECT_EQ(fresh, R"({"model":"m","messages":[)" + want + "]}");
    ASSERT_EQ(history.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(history[i].Role, all[i].Role);
      EXPECT_EQ(history[i].Content, all[i].Content);
    }
  }
}

// A message is taken while its wire form keeps the history within the limit,
// exactly at it too; past it nothing changes.
TEST(History, PushWithinStopsAtTheLimit) {
  History h;
  Message first;
  first.Role = "system";
  first.Content = "be brief";
  h.push_back(first);
  // The baseline is taken after the first message, so the growth measured below belongs to the
  // second one alone.
  const size_t before = h.wireBytes();
  Message m;
  m.Role = "tool";
  m.Content = "result <&>";
  m.ToolCallID = "c1";
  // The comma that separates the message from the one before it counts towards the limit, as do
  // the escapes: each of <, & and > costs six bytes instead of one.
  const std::string wire = R"(,{"role":"tool","content":"result \u003c\u0026\u003e","tool_call_id":"c1"})";
  // One byte short of the needed size must refuse the message and leave count, byte total and
  // pieces as they were. The same message is then accepted at the exact size.
  EXPECT_FALSE(h.pushWithin(m, before + wire.size() - 1));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.wireBytes(), before);
  EXPECT_EQ(h.wire().size(), 1u);
  EXPECT_TRUE(h.pushWithin(m, before + wire.size()));
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.wireBytes(), before + wire.size());
  EXPECT_EQ(h.wire().back(), wire);
}

TEST(Chat, PostsTheExactBodyAndHeaders) {
  ScriptedService svc;
  svc.pushText("hello");
  Client c = NewClient(svc.baseURL(), "sk-abc", "gpt-4o-mini");
  // Past the size at which libcurl would otherwise ask for "100 Continue".
  const std::string large(2 << 20, 'x');
  History history{{"system", "sys", {}, "", ""}, {"user", "hi <there>", {}, "", ""}, {"assistant", "ok", {}, "", ""},
                  {"user", large, {}, "", ""}};
  auto r = c.Chat(history, {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Content, "hello");
  EXPECT_EQ(r->Role, "assistant");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_TRUE(reqs[0].body == R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"sys"},)"
                              R"({"role":"user","content":"hi \u003cthere\u003e"},{"role":"assistant","content":"ok"},)"
                              R"({"role":"user","content":")" +
                                  large + "\"}]}")
      << reqs[0].body.substr(0, 200);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-abc");
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
  EXPECT_FALSE(reqs[0].hasHeader("Expect"));
  EXPECT_EQ(history.size(), 4u);
}

TEST(Chat, SendsNoAuthorizationWithoutAKeyAndJoinsTheURLAsText) {
  ScriptedService svc;
  svc.pushText("a");
  Client c = NewClient(svc.baseURL() + "/", "", "m");
  ASSERT_TRUE(c.Chat({{"user", "x", {}, "", ""}}, {}));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The base address ends in /v1/ here and the endpoint path brings its own slash. The doubled
  // slash shows that the two are simply joined, without tidying.
  EXPECT_EQ(reqs[0].path, "/v1//chat/completions");
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
}

// A line break in the key would end the Authorization line and start another header, and a NUL
// could cut it short. Such keys are refused before anything is sent, which the empty request list
// at the end confirms.
TEST(Chat, RefusesAKeyThatWouldSplitTheHeader) {
  ScriptedService svc;
  svc.pushText("a");
  // The last key is given a length of 4 so that the NUL and the x after it belong to the string.
  for (std::string key : {std::string("sk-1\r\nX-Evil: 1"), std::string("sk-1\n"), std::string("sk\0x", 4)}) {
    Client c = NewClient(svc.baseURL(), key, "m");
    auto r = c.Chat({{"user", "x", {}, "", ""}}, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("Authorization header"), std::string::npos) << r.error().text;
    // The error names the header but must not quote its value, because error texts may be shown or
    // logged.
    EXPECT_EQ(r.error().text.find("sk-1"), std::string::npos) << "the key leaked into the error";
  }
  EXPECT_TRUE(svc.requests().empty());
}

// A new connection would normally come from another local port, so equal remote ports show that
// the client kept its connection open between exchanges.
TEST(Chat, ReusesOneConnectionAcrossExchanges) {
  ScriptedService svc;
  for (int i = 0; i < 3; ++i) svc.pushText("r");
  Client c = NewClient(svc.baseURL(), "k", "m");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Chat({{"user", "x", {}, "", ""}}, {}));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST(Chat, ReportsAStatusWithTheBodyAsItCame) {
  ScriptedService svc;
  svc.push(Reply{429, R"({"error":{"message":"slow down"}})"});
  Client c = NewClient(svc.baseURL(), "k", "m");
  auto r = c.Chat({{"user", "x", {}, "", ""}}, {});
  ASSERT_FALSE(r);
  // The body is quoted raw after the status, with no attempt to pull out its inner message.
  EXPECT_EQ(r.error().text, R"(api error 429: {"error":{"message":"slow down"}})");
}

// A failed exchange hands up what it knew, for the hint; a read one, the size it answered.
TEST(Chat, CarriesTheFactsOfTheExchange) {
  ScriptedService svc;
  std::atomic<int> calls{0};
  svc.setHandler("/v1/chat/completions", [&calls](const httplib::Request&, httplib::Response& res) {
    switch (calls++) {
      case 0:
        res.status = 429;
        res.set_header("Retry-After", "12");
        res.set_content("wait", "text/plain");
        break;
      case 1: res.set_content(R"({"error":{"message":"late"}})", "application/json"); break;
      default: res.set_content(testing::textBody("ok"), "application/json");
    }
  });
  Client c = NewClient(svc.baseURL(), "k", "m");
  const History history{{"user", "x", {}, "", ""}};
  auto r = c.Chat(history, {});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().exchange);
  const ExchangeFacts* f = r.error().exchange.get();
  EXPECT_EQ(f->url, svc.baseURL() + "/chat/completions");
  EXPECT_EQ(f->status, 429);
  EXPECT_EQ(f->retryAfter, "12");
  EXPECT_EQ(f->body, "wait");
  EXPECT_EQ(f->transport, 0);
  r = c.Chat(history, {});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().exchange);
  EXPECT_EQ(r.error().exchange->status, 200);
  EXPECT_EQ(r.error().exchange->retryAfter, "");
  EXPECT_EQ(r.error().exchange->body, R"({"error":{"message":"late"}})");
  r = c.Chat(history, {});
  ASSERT_TRUE(r) << r.error().text;
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(r->RequestBytes, reqs[2].body.size());
  // A refused key never left: there are no facts of an exchange.
  Client bad = NewClient(svc.baseURL(), "k\n", "m");
  auto refused = bad.Chat(history, {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().exchange);
}

TEST(Chat, PassesTransportFailuresOn) {
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
  Client c = NewClient(url, "sk-secret", "m");
  auto r = c.Chat({{"user", "x", {}, "", ""}}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(testing::saysCurlCause(r.error().text, "Post \"" + url + "/chat/completions\": ", CURLE_COULDNT_CONNECT,
                                     {"Failed to connect to 127.0.0.1 port " + std::to_string(ntohs(a.sin_port))}))
      << r.error().text;
  ASSERT_TRUE(r.error().exchange);
  EXPECT_EQ(r.error().exchange->transport, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(r.error().exchange->url, url + "/chat/completions");
  EXPECT_EQ(r.error().exchange->status, 0);
}

// One client, exchange after exchange: a length declared over 64 MiB is
// refused in each, at once and without waiting for the body, and the reason
// of a refusal stays with its own exchange.
TEST(Chat, EachExchangeChecksItsReplyAfresh) {
  // Closing after each reply puts every exchange on a connection of its own, so the counter below
  // advances once per exchange and picks the matching script.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
  std::atomic<int> served{0};
  std::atomic<bool> client_hung_up{false};
  testing::RawService raw([&](int fd, const std::string&) {
    switch (served++) {
      case 0:
      case 2: {
        const std::string body = testing::textBody("fine");
        testing::sendAll(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        break;
      }
      case 1: {
        // The declared length is 3 GiB, far above the limit and too large for a signed 32-bit
        // integer, while just ten bytes of body follow.
        testing::sendAll(fd, head + "Content-Length: 3221225472\r\n\r\n{\"choices\"");
        // The rest never comes: only a client that gave up closes its end.
        pollfd p{fd, POLLIN, 0};
        char b;
        // A read of zero bytes means that the peer closed its end. The wait is 10 seconds against
        // a client limit of 30, so a close seen here comes from the refusal and not from the
        // client's timeout.
        client_hung_up = ::poll(&p, 1, 10000) == 1 && ::read(fd, &b, 1) == 0;
        break;
      }
      // The body sent is 14 bytes of the 1000 promised, which leaves the 986 that the last check
      // looks for.
      default: testing::sendAll(fd, head + "Content-Length: 1000\r\n\r\n{\"choices\":[]}");
    }
  });
  Client c = NewClient(raw.baseURL(), "k", "m", 30000);
  const std::string frame = "Post \"" + raw.baseURL() + "/chat/completions\": ";
  const History history{{"user", "x", {}, "", ""}};
  auto r = c.Chat(history, {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Content, "fine");
  r = c.Chat(history, {});
  ASSERT_FALSE(r);
  // The reason is the client's own wording, with no libcurl text. The next exchange must succeed,
  // so the refusal may not linger in the client.
  EXPECT_EQ(r.error().text, frame + "reply larger than 64 MiB");
  r = c.Chat(history, {});
  ASSERT_TRUE(r) << r.error().text;
  // Looked at after the third exchange and not straight after the refusal, since the handler may
  // notice the close slightly later than Chat returns.
  EXPECT_TRUE(client_hung_up);
  r = c.Chat(history, {});
  ASSERT_FALSE(r);
  // libcurl words a truncated body differently between versions, so either text is accepted as
  // long as the count is right.
  EXPECT_TRUE(testing::saysCurlCause(r.error().text, frame, CURLE_PARTIAL_FILE,
                                     {"transfer closed with 986 bytes remaining to read",
                                      "end of response with 986 bytes missing"}))
      << r.error().text;
}

TEST(Chat, GivesUpAtTheOverallLimit) {
  ScriptedService svc;
  svc.setHandler("/slow/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    // The service sleeps for 1500 ms while the client allows 300, so the reply cannot arrive in
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(testing::textBody("late"), "application/json");
  });
  Client c = NewClient("http://127.0.0.1:" + std::to_string(svc.port()) + "/slow", "k", "m", 300);
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Chat({{"user", "x", {}, "", ""}}, {});
  // Taken before the checks, so the figure covers the call alone.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(r.error().text.find("imed out"), std::string::npos) << r.error().text;
  // Less than the service's sleep shows that the client stopped by itself and did not wait for the
  // answer, with over a second to spare on a busy machine.
  EXPECT_LT(took, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace dorbin
