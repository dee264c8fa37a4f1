// Response bodies published by real services, served with their status.
#include <gtest/gtest.h>

#include "support.h"

namespace dorbin::testing {
namespace {

std::string fixture(const std::string& name) { return readFile(std::string(DORBIN_FIXTURES) + "/providers/" + name); }

enum class Outcome { Text, ToolCall, Nothing, Failure };

struct ProviderCase {
  std::string file;
  int status;
  Outcome outcome;
  std::string expect;  // the printed text, the trace line, or the error's text
  std::string hint = {};  // the hint line after that error, if any; {URL} is the URL posted to
};

TEST(Providers, EveryPublishedBodyGivesWhatTheRulesSay) {
  const std::string body_of = "\x01";  // stands for the whole fixture body in an error text
  const ProviderCase cases[] = {
      {"openai-text.json", 200, Outcome::Text, "Hello! How can I assist you today?"},
      {"openai-text-logprobs.json", 200, Outcome::Text, "Hello! How can I assist you today?"},
      {"deepseek-text-thirdparty-mirror.json", 200, Outcome::Text, "Hello! How can I assist you today? \xF0\x9F\x98\x8A"},
      {"siliconstorm-text.json", 200, Outcome::Text, "\n\nHello there, how may I assist you today?"},
      {"siliconstorm-text-tool_calls-null.json", 200, Outcome::Text,
       "\n Your order with ID 12345 is scheduled for delivery on September 10th, 2024."},
      {"openai-tool_calls.json", 200, Outcome::ToolCall, "  [tool] get_current_weather {\n\"location\": \"Boston, MA\"\n}\n"},
      {"siliconstorm-tool_calls.json", 200, Outcome::ToolCall, "  [tool] get_delivery_date {\"order_id\": \"12345\"}\n"},
      // Name and arguments stand outside "function", so the call has neither.
      {"llamacpp-tool_calls-documented.json", 200, Outcome::ToolCall, "  [tool]  \n"},
      // A choice without a message is an empty reply: nothing to print.
      {"mistral-apiref-placeholder.json", 200, Outcome::Nothing, ""},
      // Content parts: the text parts joined, the thinking part skipped.
      {"mistral-text-content-array-reported.json", 200, Outcome::Text, "omitted"},
      {"gemini3-blank-after-malformed-call.json", 200, Outcome::Nothing, ""},
      // A gateway's upstream failure inside a 200 reply.
      {"openrouter-error-200-upstream.json", 200, Outcome::Failure,
       "api error: Upstream error from Google: The model is overloaded. Please try again later."},
      {"llamacpp-error-503-loading.json", 503, Outcome::Failure, "api error 503: " + body_of},
      {"ollama-error-400-test.json", 400, Outcome::Failure, "api error 400: " + body_of},
      {"mistral-error-documented.json", 400, Outcome::Failure, "api error 400: " + body_of},
      {"deepseek-error-400-reasoning-content-reported.json", 400, Outcome::Failure, "api error 400: " + body_of},
      {"ollama-error-400-eof-reported.json", 400, Outcome::Failure, "api error 400: " + body_of},
      {"ollama-error-404-plain-reported.txt", 404, Outcome::Failure, "api error 404: 404 page not found",
       "hint: requests go to {URL}; OPENAI_BASE_URL names the API's root, the part before /chat/completions (most "
       "servers serve it under /v1, such as http://127.0.0.1:8080/v1)"},
      {"openai-error-415-content-type-reported.json", 415, Outcome::Failure, "api error 415: " + body_of},
      {"llamacpp-error-500-tools-with-stream-reported.json", 500, Outcome::Failure, "api error 500: " + body_of},
      {"vllm-error-400-reported.json", 400, Outcome::Failure, "api error 400: " + body_of,
       "hint: the conversation no longer fits the model's context window, and every later request of this session "
       "carries it; start a new session, or give the server a larger context (llama-server -c, vLLM "
       "--max-model-len, Ollama OLLAMA_CONTEXT_LENGTH)"},
  };
  for (const ProviderCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string body = fixture(c.file);
    ASSERT_FALSE(body.empty());
    TempDir project;
    ScriptedService svc;
    svc.push(Reply{c.status, body});
    svc.pushText("after the tool");
    RunOptions o;
    o.cwd = project.path();
    o.input = "hi\n";
    o.env = serviceEnv(svc, project.path());
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    const std::string head = banner("gpt-4o-mini", project.path()) + "\n> ";
    switch (c.outcome) {
      case Outcome::Text:
        EXPECT_EQ(r.out, head + c.expect + "\n\n> \n");
        EXPECT_EQ(r.err, "");
        break;
      case Outcome::Nothing:
        EXPECT_EQ(r.out, head + "\n> \n");
        EXPECT_EQ(r.err, "");
        break;
      case Outcome::ToolCall: {
        EXPECT_EQ(r.out, head + c.expect + "after the tool\n\n> \n");
        EXPECT_EQ(r.err, "");
        auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // The unknown tool is answered, and the call goes back as it came.
        EXPECT_NE(reqs[1].body.find(R"("role":"tool","content":"error: unknown tool )"), std::string::npos);
        break;
      }
      case Outcome::Failure: {
        std::string want = c.expect;
        if (size_t at = want.find(body_of); at != std::string::npos) want.replace(at, 1, body);
        std::string hint = c.hint;
        if (size_t at = hint.find("{URL}"); at != std::string::npos) hint.replace(at, 5, svc.baseURL() + "/chat/completions");
        EXPECT_EQ(r.err, "error: " + want + "\n" + (hint.empty() ? "" : hint + "\n"));
        EXPECT_EQ(r.out, head + "\n> \n");
        break;
      }
    }
  }
  // The long one: printed whole.
  TempDir project;
  ScriptedService svc;
  svc.push(Reply{200, fixture("azure-text.json")});
  RunOptions o;
  o.cwd = project.path();
  o.input = "hi\n";
  o.env = serviceEnv(svc, project.path());
  RunResult r = runDorbin(o);
  EXPECT_NE(r.out.find("> Ahoy matey! So ye be wantin'"), std::string::npos);
  EXPECT_NE(r.out.find("yarrr!\n\n6. P"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace dorbin::testing
