// Tool loops against services that reply, and validate what comes back, the
// way real ones do. Each scripted service answers with a provider's bodies in
// order and checks every request first, refusing it with the provider's own
// error when it would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <regex>

#include "json.h"
#include "support.h"

namespace dorbin::testing {
namespace {

using json::Kind;
using json::Value;

// Returns the provider body byte for byte as stored. The tests serve it unchanged, so white space
// inside a fixture shows up in what the terminal prints for a tool call.
std::string fixture(const std::string& name) { return readFile(std::string(DORBIN_FIXTURES) + "/providers/" + name); }

// Gives the first member with that key, so a duplicate further on is not seen, and null when there
// is none. The pointer leads into v and is good only as long as v is; a parsed value kept beyond
// its text needs that text kept too.
const Value* member(const Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}

// An absent member, a member of another kind and an empty string all come back as "". Checks that
// must tell these apart look at the pointer or the kind themselves, as the one for
// reasoning_content does.
std::string text(const Value* v) { return v && v->kind == Kind::String ? v->text : std::string(); }

// What each provider checks beyond the strict validator every row applies.
enum Check : unsigned {
  kReasoning = 1,     // DeepSeek, Kimi: reasoning_content back on each tool-call message, exactly
  kSignature = 2,     // Gemini: each call's extra_content back, exactly
  kMistralIDs = 4,    // Mistral and its templates: ids of 9 letters or digits, no unknown members
  kDetails = 8,       // OpenRouter with Gemini: reasoning_details back on each tool-call message, unmodified
  kBlocks = 16,       // LiteLLM with Claude thinking: thinking_blocks back on each tool-call message, unmodified
  kAnthropic = 32,    // Anthropic-backed: tool-call ids unique, text of an assistant message not blank
  kGeminiParts = 64,  // Gemini: an assistant message with neither text nor tool calls has no parts
  kParsesArgs = 128,  // llama-server, vLLM, Ollama: every call's arguments in the history parse as an object
  kAlternates = 256,  // Mistral and its templates: no user message after a user or a tool message
};

// What llama-server sends when one call of the history does not parse.
const char kParseFailure[] =
    R"({"error":{"code":500,"message":"Failed to parse tool call arguments as JSON: [json.exception.parse_error.101] parse error","type":"server_error"}})";
// A Mistral-family chat template in llama-server, and Mistral's own API.
const char kNotAlternating[] =
    R"({"error":{"code":500,"message":"Jinja Exception: After the optional system message, conversation roles must alternate user and assistant roles except for tool calls and results.","type":"server_error"}})";
// Goes out with status 400, where kNotAlternating goes out with 500: check() pairs each text with
// its status, so the two cases stay apart in the tests.
const char kUserAfterTool[] =
    R"({"message":"Unexpected role 'user' after role 'tool'","type":"invalid_request_message_order","code":"3230"})";

// The member's JSON as sent, white space outside strings aside; "" when absent.
std::string compactMember(const Value& v, std::string_view key) {
  // Works on the raw text, so the order of members and the spelling of numbers count while spacing
  // does not: [ {"a":1} ] equals [{"a":1}], but the same object with its members swapped differs.
  // When neither side has the member both give "" and compare equal, so a reply without it demands
  // nothing back.
  const Value* m = member(v, key);
  return m ? json::compact(m->raw) : std::string();
}

// Status 0 means the request is accepted, and the body is then empty. The strict-service test uses
// the same pair for its script, where it holds any answer to serve, 200 included.
struct Refusal {
  int status = 0;
  std::string body;
};

// The message is escaped by json::appendString, as it can quote ids and roles taken from the
// request; pasted in raw, a quote in one of them would break the JSON of the error.
Refusal refuse(int status, const std::string& message) {
  std::string body = R"({"error":{"message":)";
  json::appendString(body, message);
  return {status, body + R"(,"type":"invalid_request_error"}})"};
}

// The first problem a provider would find in a request, given the messages it
// sent before (the first choice of each earlier reply).
Refusal check(const Value& req, const std::vector<Value>& sent, unsigned checks, const std::string& deepseek) {
  // One walk from the oldest message to the newest, ending at the first problem, so the order of
  // the checks decides which error a request with several problems gets.
  const Value* messages = member(req, "messages");
  if (!messages || messages->kind != Kind::Array) return refuse(400, "messages missing");
  static const std::regex nine("[a-zA-Z0-9]{9}");
  // Ids of the calls met so far in the whole history. As they are added during the walk, a tool
  // message is accepted only after the assistant message that holds its call.
  std::vector<std::string> ids;
  // Index of the next reply in sent. It moves apart from i, since system, user and tool messages
  // and the placeholder have no reply to be compared with.
  size_t assistant = 0;
  std::string previous;  // the role of the message before
  for (size_t i = 0; i < messages->items.size(); ++i) {
    const Value& m = messages->items[i];
    const std::string at = "messages[" + std::to_string(i) + "]";
    const std::string role = text(member(m, "role"));
    if (role != "system" && role != "user" && role != "assistant" && role != "tool")
      return refuse(400, "Invalid value for '" + at + ".role': '" + role + "'.");
    // Here previous is still the role of the message before; it is updated only after both
    // alternation checks. An assistant message between tool results and the next user message is
    // what keeps the second check quiet.
    if ((checks & kAlternates) && role == "user" && previous == "user") return {500, kNotAlternating};
    if ((checks & kAlternates) && role == "user" && previous == "tool") return {400, kUserAfterTool};
    previous = role;
    if (checks & kMistralIDs) {
      // Runs on messages of each role, though the error's "loc" says "assistant" whichever it was.
      // A reasoning_content sent back to this service is refused here with 422, before the ids are
      // looked at.
      for (const auto& [k, v] : m.members)
        if (k != "role" && k != "content" && k != "tool_calls" && k != "tool_call_id" && k != "name")
          return {422, R"({"detail":[{"type":"extra_forbidden","loc":["body","messages",)" + std::to_string(i) +
                           R"(,"assistant",")" + k + R"("],"msg":"Extra inputs are not permitted"}]})"};
    }
    if (role == "tool") {
      // A missing id reads as "" and is refused together with an unknown one. Two results for one
      // call are not told apart, since the id stays in the list after it is matched.
      const std::string id = text(member(m, "tool_call_id"));
      if (id.empty() || std::find(ids.begin(), ids.end(), id) == ids.end())
        return refuse(400, "Invalid parameter: '" + at + ".tool_call_id' answers no tool call.");
      if ((checks & kMistralIDs) && !std::regex_match(id, nine))
        return refuse(400, "Tool call id was " + id + " but must be a-z, A-Z, 0-9, with a length of 9.");
      continue;
    }
    if (role != "assistant") continue;
    const Value* calls = member(m, "tool_calls");
    const Value* content = member(m, "content");
    // Applies only without tool calls, since a call is a part by itself. The index in the error is
    // one lower because the system message is not counted among the contents: with the system
    // message at 0 and the assistant at 1, the text names contents[0].
    if (!calls && (checks & kGeminiParts) && (!content || (content->kind == Kind::String && content->text.empty())))
      return refuse(400, "GenerateContentRequest.contents[" + std::to_string(i - 1) +
                             "].parts: contents.parts must not be empty.");
    if (!calls && (checks & kAnthropic)) {
      // Content that is not a string also reads as "" and gets the first error; " \n" passes that
      // test and gets the second. An assistant message with tool calls skips both.
      const std::string said = text(content);
      if (said.empty()) return refuse(400, "text content blocks must be non-empty");
      if (said.find_first_not_of(" \t\r\n") == std::string::npos)
        return refuse(400, "text content blocks must contain non-whitespace text");
    }
    // For a message without calls the member need only be present; its text is compared only for
    // messages with calls, further down. This stands before the placeholder is skipped on purpose
    // of order: "(no reply)" has no reasoning_content, so a service that wants reasoning refuses
    // it, and such a history has to do without it.
    if ((checks & kReasoning) && !calls && !member(m, "reasoning_content")) {
      if (deepseek.empty())
        return refuse(400, "thinking is enabled but reasoning_content is missing in assistant message at index " +
                               std::to_string(i));
      return {400, deepseek};
    }
    // Our placeholder between tool results and a user message answers no reply.
    if (!calls && text(content) == "(no reply)" && m.members.size() == 2) continue;
    // Pairs the first assistant message with the first kept reply, the second with the second, and
    // so on. The caller must therefore leave failed and blank replies out of sent: one entry too
    // many would shift each later comparison by one, and one too few ends here.
    if (assistant >= sent.size()) return refuse(400, "more assistant messages than replies");
    const Value& original = sent[assistant++];
    // A plain text answer has used up its place in sent by now, so the pairing holds for the
    // messages after it, but its content is not compared.
    if (!calls) continue;
    if ((checks & kDetails) && compactMember(m, "reasoning_details") != compactMember(original, "reasoning_details"))
      return refuse(400, "Gemini models require OpenRouter reasoning details to be preserved in each request. ... "
                         "Upstream error: ... Function call is missing a thought_signature in functionCall parts.");
    if ((checks & kBlocks) && compactMember(m, "thinking_blocks") != compactMember(original, "thinking_blocks"))
      return refuse(400, "Expected 'thinking' or 'redacted_thinking', but found 'tool_use'");
    if ((checks & kReasoning)) {
      // Both sides must have the member, so a reply with tool calls but no reasoning_content of
      // its own cannot pass under kReasoning. A fixture for such a row needs it on each reply with
      // calls.
      const Value* back = member(m, "reasoning_content");
      const Value* got = member(original, "reasoning_content");
      if (!back || back->kind != Kind::String || !got || back->text != got->text) {
        if (deepseek.empty())
          return refuse(400, "thinking is enabled but reasoning_content is missing in assistant tool call message at index " +
                                 std::to_string(i));
        return {400, deepseek};
      }
    }
    // May be null: some cases below give "{}" as the earlier reply. The signature check tests for
    // that, and for a call beyond the reply's last, before it takes an element.
    const Value* original_calls = member(original, "tool_calls");
    for (size_t j = 0; j < calls->items.size(); ++j) {
      const Value& c = calls->items[j];
      const std::string call = at + ".tool_calls[" + std::to_string(j) + "]";
      // A missing type and an empty one both read as "" and are refused, whatever the checks. The
      // rows for servers that leave out id or type pass only if these were filled in before the
      // history went back.
      if (text(member(c, "type")) != "function") return refuse(400, "Missing required parameter: '" + call + ".type'.");
      const std::string id = text(member(c, "id"));
      if (id.empty()) return refuse(400, "Missing required parameter: '" + call + ".id'.");
      if ((checks & kMistralIDs) && !std::regex_match(id, nine))
        return refuse(400, "Tool call id was " + id + " but must be a-z, A-Z, 0-9, with a length of 9.");
      // Looks the id up before adding it, so a repeat is found both inside one message and across
      // replies. A server that numbers its calls afresh in every reply gets past this only when
      // the repeated ids were changed, with the matching tool messages changed alike.
      if ((checks & kAnthropic) && std::find(ids.begin(), ids.end(), id) != ids.end())
        return refuse(400, "tool_use ids must be unique");
      ids.push_back(id);
      const Value* fn = member(c, "function");
      // Demanded of every service here: a reply may carry its arguments as a JSON object, but what
      // goes back must be a string with the JSON inside.
      if (!fn || !member(*fn, "arguments") || member(*fn, "arguments")->kind != Kind::String)
        return refuse(400, "Invalid type for '" + call + ".function.arguments': expected a string.");
      if (checks & kParsesArgs) {
        // Must parse and be an object: "{}" passes, while "[]" parses and is refused all the same,
        // as is a text cut off before its closing brace.
        auto args = json::parse(member(*fn, "arguments")->text);
        if (!args || args->kind != Kind::Object) return {500, kParseFailure};
      }
      if (checks & kSignature) {
        // Calls are matched by their place in the message and not by id, so an id changed on the
        // way back does no harm. With no extra_content on either side both texts stay empty and
        // equal; one that is lost, altered or added makes them differ.
        const Value* want = original_calls && j < original_calls->items.size()
                                ? member(original_calls->items[j], "extra_content")
                                : nullptr;
        const Value* back = member(c, "extra_content");
        std::string w, b;
        if (want) json::write(w, *want);
        if (back) json::write(b, *back);
        if (w != b) return refuse(400, "Function call is missing a thought_signature in functionCall parts.");
      }
    }
  }
  return {};
}

// One conversation with one service: the fixtures are served in order, one for each accepted
// request, so their number is also the number of requests the run has to make.
struct Row {
  std::string label;
  std::vector<std::string> replies;  // fixture files, one per exchange
  unsigned checks;
  std::string input;
  std::string shown;  // what the terminal shows after the banner
  std::string err = {};
};

// Each row runs the program in a fresh project holding a.txt, against a handler that validates a
// request before it answers with the next fixture. A history sent back wrongly therefore shows up
// as a recorded refusal with the provider's text, and usually as a wrong screen and count as well.
TEST(Interop, EveryProviderShapeCompletesAToolLoop) {
  // The trace line repeats the arguments as the model wrote them, so the expected text must have
  // the fixture's own spacing: with a space after the colon here, without one in the tight forms.
  const std::string list = "  [tool] list_directory {\"path\": \".\"}\n";
  const std::string read = "  [tool] read_file {\"path\": \"a.txt\"}\n";
  const std::string list_tight = "  [tool] list_directory {\"path\":\".\"}\n";
  const std::string read_tight = "  [tool] read_file {\"path\":\"a.txt\"}\n";
  const std::string deepseek_final = "The project holds one file, a.txt, which says hello.\n";
  const std::string read_spaced = "  [tool] read_file {\"path\": \"a.txt\"}\n";
  // How to read shown: "\n> " is a prompt, each tool call adds its trace line, and a reply adds
  // its text and a line end. The end of input comes at one more prompt, closed by "\n". A failed
  // or blank reply prints nothing on standard output, so two prompts follow each other, as in the
  // row with the malformed call: "\n> \n> ".
  const Row rows[] = {
      {"DeepSeek thinking, across two user turns",
       {"deepseek-thinking-tool_calls-1.json", "deepseek-thinking-tool_calls-2.json", "deepseek-thinking-text.json",
        "deepseek-thinking-text.json"},
       kReasoning, "what is here?\nthanks\n",
       "\n> " + list + read + deepseek_final + "\n> " + deepseek_final + "\n> \n"},
      {"Kimi K2 thinking",
       {"kimi-thinking-tool_calls.json", "kimi-thinking-tool_calls.json", "kimi-thinking-text.json"}, kReasoning,
       "what is here?\n", "\n> " + list_tight + list_tight + "There is one file, a.txt.\n\n> \n"},
      {"Gemini 3 with thought signatures",
       {"gemini3-tool_calls-extra_content.json", "gemini3-tool_calls-extra_content.json", "gemini3-text.json"},
       kSignature | kGeminiParts, "what is here?\n",
       "\n> " + list_tight + read_tight + list_tight + read_tight + "The project has a single file, a.txt.\n\n> \n"},
      {"Mistral: 9-character ids, no type, content parts",
       {"mistral-tool_calls.json", "mistral-tool_calls-2.json", "mistral-text-content-array-reported.json"},
       kMistralIDs, "what is here?\n", "\n> " + list + read + "omitted\n\n> \n"},
      {"local server: empty and missing id and type, Mistral template",
       {"local-tool_calls-empty-id-type.json", "local-tool_calls-empty-id-type.json", "openai-text.json"},
       kMistralIDs, "what is here?\n",
       "\n> " + list_tight + read_tight + list_tight + read_tight + "Hello! How can I assist you today?\n\n> \n"},
      {"arguments as a JSON object",
       {"llamacpp-tool_calls-arguments-object.json", "llamacpp-tool_calls-arguments-object.json", "openai-text.json"},
       0, "what is here?\n", "\n> " + read_tight + read_tight + "Hello! How can I assist you today?\n\n> \n"},
      {"messages without a role",
       {"gateway-no-role-tool_calls.json", "gateway-no-role-tool_calls.json", "gateway-no-role-text.json"}, 0,
       "what is here?\n", "\n> " + list_tight + list_tight + "Only a.txt is there.\n\n> \n"},
      {"OpenRouter with Gemini 3: reasoning details",
       {"openrouter-gemini3-tool_calls-reasoning_details-1.json", "openrouter-gemini3-tool_calls-reasoning_details-2.json",
        "openrouter-gemini3-text-reasoning_details.json"},
       kDetails | kGeminiParts, "what is here?\n",
       "\n> " + list_tight + read_tight + "The project holds a.txt, which says hello.\n\n> \n"},
      {"OpenRouter: an upstream failure inside a 200 reply, then the session goes on",
       {"openrouter-gemini3-tool_calls-reasoning_details-1.json", "openrouter-error-200-upstream.json",
        "openrouter-gemini3-tool_calls-reasoning_details-2.json", "openrouter-gemini3-text-reasoning_details.json"},
       kDetails | kGeminiParts, "what is here?\nplease go on\n",
       "\n> " + list_tight + "\n> " + read_tight + "The project holds a.txt, which says hello.\n\n> \n",
       "error: api error: Upstream error from Google: The model is overloaded. Please try again later.\n"},
      {"LiteLLM with Claude thinking: thinking blocks",
       {"litellm-claude-thinking-tool_calls-1.json", "litellm-claude-thinking-tool_calls-2.json",
        "litellm-claude-thinking-text.json"},
       kBlocks | kAnthropic, "what is here?\n",
       "\n> " + list + read_spaced + "The project has one file, a.txt, containing \"hello\".\n\n> \n"},
      {"ids numbered afresh in every reply, through a gateway that also serves Claude",
       {"local-tool_calls-numbered-1.json", "local-tool_calls-numbered-2.json", "openai-text.json"}, kAnthropic,
       "what is here?\n", "\n> " + list + read_spaced + "Hello! How can I assist you today?\n\n> \n"},
      {"Gemini: a blank reply after a malformed call, then a tool loop",
       {"gemini3-blank-after-malformed-call.json", "gemini3-tool_calls-extra_content.json", "gemini3-text.json"},
       kSignature | kGeminiParts, "what is here?\ntry again\n",
       "\n> \n> " + list_tight + read_tight + "The project has a single file, a.txt.\n\n> \n"},
  };
  const std::string deepseek_error = fixture("deepseek-error-400-reasoning-content-reported.json");
  // Under ctest the bodies go to the schema check; make sure they do arrive.
  const char* log = std::getenv("DORBIN_REQUEST_LOG");
  // Counts the entries of the log directory. With the error_code forms a directory that is missing
  // or cannot be read counts as 0 instead of throwing. Call it only when log is set, as a path
  // cannot be made from a null pointer.
  auto logged = [log] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(log, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  // Taken before the first run because the directory can already hold bodies. Only the growth is
  // judged, and with "at least", so entries added by others meanwhile do not fail the test.
  const size_t logged_before = log ? logged() : 0;
  size_t exchanges = 0;
  for (const Row& row : rows) {
    exchanges += row.replies.size();
    SCOPED_TRACE(row.label);
    TempDir project;
    writeFile(project / "a.txt", "hello");
    ScriptedService svc;
    // The handler runs on the server's threads, so the script's state is changed under this lock.
    // The test thread reads it again only after runDorbin has returned.
    std::mutex mu;
    std::vector<Value> sent;  // the message of each reply so far that a request should carry back
    size_t served = 0;
    std::vector<std::string> bodies;
    std::vector<Refusal> refusals;
    // The list is complete before the first request and does not grow afterwards. That matters
    // because the values in sent point into these strings, and a reallocation could move them.
    for (const auto& f : row.replies) bodies.push_back(fixture(f));
    const std::string deepseek = row.label.starts_with("DeepSeek") ? deepseek_error : std::string();
    svc.setHandler(".*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      auto parsed = json::parse(req.body);
      Refusal r = parsed ? check(*parsed, sent, row.checks, deepseek) : refuse(400, "not JSON");
      // Turns a request beyond the script into a refusal that is recorded and reported, instead of
      // an index past the end of bodies. An earlier refusal is kept, as it says more.
      if (r.status == 0 && served >= bodies.size()) r = refuse(500, "script exhausted");
      if (r.status != 0) {
        // A refusal does not advance served, so the next request still gets the fixture that was
        // due. It is only collected here; the failures are raised after the run, under the row's
        // trace.
        refusals.push_back(r);
        res.status = r.status;
        res.set_content(r.body, "application/json");
        return;
      }
      // A reference and not a copy: the message kept in sent points into this text, which has to
      // outlive the handler's call.
      const std::string& body = bodies[served++];
      auto reply = json::parse(body);
      // Taken without a test, so each fixture of these rows needs at least one choice with a
      // message in it, the one that reports an upstream failure too.
      const Value& choice = member(*reply, "choices")->items[0];
      const Value* message = member(choice, "message");
      // A failure is not part of the conversation, and a blank reply is not sent back.
      const bool failed = text(member(choice, "finish_reason")) == "error";
      // Reasoning alone does not save a reply from being blank: without tool calls and without
      // text it is left out of sent, even if the message has other members.
      const bool blank = !member(*message, "tool_calls") && text(member(*message, "content")).empty();
      if (!failed && !blank) sent.push_back(*message);
      res.set_content(body, "application/json");
    });
    RunOptions o;
    o.cwd = project.path();
    o.input = row.input;
    o.env = serviceEnv(svc, project.path());
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, row.err);
    for (const Refusal& x : refusals) ADD_FAILURE() << x.status << " " << x.body;
    EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + row.shown);
    // Catches a run that stopped early or skipped the request after a tool call, which would leave
    // no refusal behind.
    EXPECT_EQ(served, row.replies.size());
  }
  if (log) {
    EXPECT_GE(logged(), logged_before + exchanges) << "request bodies missing from " << log;
  }
}

// The checks above are the providers' own: a history sent back without the
// repairs is refused with their texts.
TEST(Interop, TheScriptedValidatorsRefuseWhatProvidersRefuse) {
  // A deque because adding at its end leaves the earlier strings where they are. In a vector,
  // growth could move them, and the values parsed before would point at nothing.
  std::deque<std::string> texts;  // a parsed value points into its text
  // The result of the parse is used without a test, so the messages of a case must be valid JSON;
  // what a provider finds wrong has to lie in the content.
  auto req = [&texts](const std::string& messages) {
    return *json::parse(texts.emplace_back(R"({"model":"m","messages":[)" + messages + "]}"));
  };
  // Makes a list of exactly one earlier reply, so a case can hold one assistant message to be
  // compared; a second would be refused as more than the replies. "{}" serves where the checks
  // compare nothing with the reply.
  auto sent = [&texts](const std::string& message) {
    std::vector<Value> v;
    v.push_back(*json::parse(texts.emplace_back(message)));
    return v;
  };
  // Valid for the reasoning check, with an id of nine letters, but its reasoning_content is a
  // member Mistral does not know. The cases for Mistral that should pass therefore write out the
  // same call without it.
  const std::string call = R"({"role":"assistant","reasoning_content":"r","tool_calls":[{"id":"abcdefghi","type":"function","function":{"name":"f","arguments":"{}"}}]})";
  const std::string tool = R"({"role":"tool","content":"x","tool_call_id":"abcdefghi"})";
  struct Case {
    std::string label, messages, reply;
    unsigned checks;
    int status;
    std::string says;
  };
  // Status 0 marks a history that must be accepted; for the others says is a part of the refusal
  // that tells it from its neighbours. The rows with the placeholder use the delimiter R"x(...)x"
  // because "(no reply)" followed by a quote contains the characters that would end a plain raw
  // string.
  const Case cases[] = {
      {"valid", call + "," + tool, call, kReasoning | kSignature, 0, ""},
      {"valid for Mistral", R"({"role":"assistant","tool_calls":[{"id":"abcdefghi","type":"function","function":{"name":"f","arguments":"{}"}}]},)" + tool,
       "{}", kMistralIDs, 0, ""},
      {"empty role", R"({"role":"","content":"x"})", "{}", 0, 400, "Invalid value for 'messages[0].role'"},
      {"empty type", R"({"role":"assistant","tool_calls":[{"id":"a","type":"","function":{"name":"f","arguments":"{}"}}]})",
       "{}", 0, 400, "Missing required parameter: 'messages[0].tool_calls[0].type'."},
      {"no tool_call_id", R"({"role":"tool","content":"x"})", "{}", 0, 400, "tool_call_id"},
      {"reasoning dropped", R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       call, kReasoning, 400, "reasoning_content is missing in assistant tool call message at index 0"},
      {"long id for Mistral", R"({"role":"assistant","tool_calls":[{"id":"call_PTLP8xhu","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       "{}", kMistralIDs, 400, "must be a-z, A-Z, 0-9, with a length of 9"},
      {"unknown member for Mistral", call, call, kMistralIDs, 422, "extra_forbidden"},
      {"signature dropped", R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       R"({"tool_calls":[{"extra_content":{"google":{"thought_signature":"s"}}}]})", kSignature, 400, "thought_signature"},
      {"valid for OpenRouter, Claude and Gemini",
       R"({"role":"assistant","content":"x","reasoning_details":[{"type":"reasoning.encrypted","data":"c2ln"}],"thinking_blocks":[{"type":"thinking","signature":"s"}],)"
       R"("tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"x","tool_call_id":"a"})",
       R"({"reasoning_details": [ {"type":"reasoning.encrypted","data":"c2ln"} ],"thinking_blocks":[{"type":"thinking","signature":"s"}]})",
       kDetails | kBlocks | kAnthropic | kGeminiParts, 0, ""},
      {"reasoning details dropped", R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       R"({"reasoning_details":[{"type":"reasoning.text","text":"t"}]})", kDetails, 400, "reasoning details to be preserved"},
      {"reasoning details reordered",
       R"({"role":"assistant","reasoning_details":[{"text":"t","type":"reasoning.text"}],"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       R"({"reasoning_details":[{"type":"reasoning.text","text":"t"}]})", kDetails, 400, "thought_signature"},
      {"thinking blocks dropped", R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       R"({"thinking_blocks":[{"type":"thinking","signature":"s"}]})", kBlocks, 400, "but found 'tool_use'"},
      {"one id twice for Anthropic",
       R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"a","type":"function","function":{"name":"g","arguments":"{}"}}]})",
       "{}", kAnthropic, 400, "tool_use ids must be unique"},
      {"white space for Anthropic", R"({"role":"assistant","content":" \n"})", "{}", kAnthropic, 400, "non-whitespace text"},
      {"empty text for Anthropic", R"({"role":"assistant","content":""})", "{}", kAnthropic, 400, "must be non-empty"},
      {"no content for Gemini", R"({"role":"system","content":"s"},{"role":"assistant"})", "{}", kGeminiParts, 400,
       "GenerateContentRequest.contents[0].parts: contents.parts must not be empty."},
      {"empty content for Gemini", R"({"role":"assistant","content":""})", "{}", kGeminiParts, 400, "must not be empty"},
      {"arguments not a text", R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":{}}}]})",
       "{}", 0, 400, "expected a string"},
      {"arguments that do not parse", R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"path\": \"a\""}}]})",
       "{}", kParsesArgs, 500, "Failed to parse tool call arguments as JSON"},
      {"arguments that are not an object", R"({"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"[]"}}]})",
       "{}", kParsesArgs, 500, "Failed to parse tool call arguments as JSON"},
      {"user after user", R"({"role":"system","content":"s"},{"role":"user","content":"a"},{"role":"user","content":"b"})", "{}",
       kAlternates, 500, "roles must alternate"},
      {"user after tool", R"({"role":"assistant","tool_calls":[{"id":"abcdefghi","type":"function","function":{"name":"f","arguments":"{}"}}]},)" + tool +
       R"(,{"role":"user","content":"b"})", "{}", kAlternates, 400, "Unexpected role 'user' after role 'tool'"},
      {"a placeholder reply for Mistral",
       R"({"role":"assistant","tool_calls":[{"id":"abcdefghi","type":"function","function":{"name":"f","arguments":"{}"}}]},)" + tool +
       R"x(,{"role":"assistant","content":"(no reply)"},{"role":"user","content":"b"})x", "{}", kAlternates | kMistralIDs, 0, ""},
      {"a placeholder reply while thinking", call + "," + tool + R"x(,{"role":"assistant","content":"(no reply)"})x", call, kReasoning,
       400, "reasoning_content is missing in assistant message at index 2"},
      {"a user message after tool results while thinking", call + "," + tool + R"(,{"role":"user","content":"b"})", call, kReasoning, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The empty last argument selects the general wording for missing reasoning, which names the
    // message's index; that is the text the cases look for.
    Refusal r = check(req(c.messages), sent(c.reply), c.checks, "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 0) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    }
  }
}

// A reply with one tool call, with reasoning_content when thinking.
std::string callBody(const std::string& id, const std::string& name, const std::string& args, bool thinking) {
  // Only args is escaped, so id and name must be plain text that needs no escaping. The arguments
  // may be broken JSON: they are put in as a string, and the reply around them stays valid.
  std::string b = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"")";
  if (thinking) b += R"(,"reasoning_content":"I should look.")";
  b += R"(,"tool_calls":[{"id":")" + id + R"(","type":"function","function":{"name":")" + name + R"(","arguments":)";
  json::appendString(b, args);
  return b + R"(}}]},"finish_reason":"tool_calls"}]})";
}

// With content "" this is a blank reply, and when thinking it still has reasoning_content, so the
// blank case is tried with reasoning present too.
std::string textReply(const std::string& content, bool thinking) {
  std::string b = R"({"choices":[{"index":0,"message":{"role":"assistant","content":)";
  json::appendString(b, content);
  if (thinking) b += R"(,"reasoning_content":"Done thinking.")";
  return b + R"(},"finish_reason":"stop"}]})";
}

// An ordinary day on a strict service: a failure before any reply, a failure
// after tool results, a blank reply and a malformed call. Every request
// after each is one the service accepts, and the session goes on.
TEST(Interop, StrictServicesAcceptEveryRequestAfterFailuresBlanksAndMalformedCalls) {
  struct Row {
    std::string label;
    unsigned checks;
    bool thinking;
    std::string roles;  // of the last request
  };
  // The roles differ in one place. After the second failure the history ends in a tool message and
  // a user line follows: in the first two rows an assistant placeholder stands between them, in
  // the thinking row none does, as it would lack reasoning_content and be refused.
  const Row rows[] = {
      {"llama-server parsing every call again", kParsesArgs, false,
       "system user assistant tool assistant user assistant tool assistant user"},
      {"Mistral: alternation, 9-character ids, no unknown members", kAlternates | kMistralIDs | kParsesArgs, false,
       "system user assistant tool assistant user assistant tool assistant user"},
      {"DeepSeek thinking: reasoning on every reply", kReasoning | kParsesArgs, true,
       "system user assistant tool user assistant tool assistant user"},
  };
  const std::string loading = fixture("llamacpp-error-503-loading.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir project;
    writeFile(project / "a.txt", "hello");
    // Five typed lines make these seven exchanges: "hello" fails; "what is here?" gets a call, and
    // the request with its result fails; "go on" gets a blank reply; "read a.txt" gets a call
    // whose arguments lack the closing brace, then "done"; "thanks" gets the last text.
    const std::vector<Refusal> script = {
        {503, loading},
        {200, callBody("lst000001", "list_directory", R"({"path":"."})", row.thinking)},
        {503, loading},
        {200, textReply("", row.thinking)},
        {200, callBody("rd0000002", "read_file", R"({"path": "a.txt")", row.thinking)},
        {200, textReply("done", row.thinking)},
        {200, textReply("you are welcome", row.thinking)},
    };
    std::mutex mu;
    std::vector<Value> sent;
    std::deque<std::string> texts;  // sent points into these
    std::vector<Refusal> refusals;
    size_t served = 0;
    ScriptedService svc;
    svc.setHandler(".*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      auto parsed = json::parse(req.body);
      Refusal r = parsed ? check(*parsed, sent, row.checks, fixture("deepseek-error-400-reasoning-content-reported.json"))
                         : refuse(400, "not JSON");
      if (r.status == 0 && served >= script.size()) r = refuse(500, "script exhausted");
      if (r.status != 0) {
        refusals.push_back(r);
        res.status = r.status;
        res.set_content(r.body, "application/json");
        return;
      }
      // A scripted failure uses up its step like any answer, so the next request moves on. It adds
      // nothing to sent, since the program has no reply to send back.
      const Refusal& step = script[served++];
      if (step.status == 200) {
        // The body is copied into texts first because the message kept in sent points into it and
        // is needed for the later requests of the row.
        auto reply = json::parse(texts.emplace_back(step.body));
        const Value& message = *member(member(*reply, "choices")->items[0], "message");
        if (member(message, "tool_calls") || !text(member(message, "content")).empty()) sent.push_back(message);
      }
      res.status = step.status;
      res.set_content(step.body, "application/json");
    });
    RunOptions o;
    o.cwd = project.path();
    o.input = "hello\nwhat is here?\ngo on\nread a.txt\nthanks\n";
    o.env = serviceEnv(svc, project.path());
    RunResult r = runDorbin(o);
    for (const Refusal& x : refusals) ADD_FAILURE() << x.status << " " << x.body;
    EXPECT_EQ(served, script.size());
    EXPECT_EQ(r.status, 0);
    const std::string failed = "error: api error 503: " + loading + "\n";
    EXPECT_EQ(r.err, failed + failed);
    // The malformed call is shown as it came, without its closing brace, although a later request
    // carries other arguments for it. The failures appear on standard error only.
    EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n>   [tool] list_directory {\"path\":\".\"}\n\n> \n> " +
                         "  [tool] read_file {\"path\": \"a.txt\"\n" + "done\n\n> you are welcome\n\n> \n");
    auto reqs = svc.requests();
    // Stops here if the count is wrong, because the lines below take the sixth and the last
    // request. The sixth is the first to carry the result of the malformed call.
    ASSERT_EQ(reqs.size(), script.size());
    // The malformed call's result says why, as the model should learn.
    auto results = toolResults(reqs[5]);
    EXPECT_TRUE(results["rd0000002"].starts_with("error: invalid arguments: ")) << results["rd0000002"];
    auto last = json::parse(reqs.back().body);
    ASSERT_TRUE(last);
    std::string roles;
    for (const Value& m : member(*last, "messages")->items) roles += (roles.empty() ? "" : " ") + text(member(m, "role"));
    EXPECT_EQ(roles, row.roles);
    // User lines that got no answer are joined by an empty line into one message, so no two user
    // messages stand in a row: "hello" failed and "go on" got a blank reply, and each is sent
    // again with the line after it.
    EXPECT_NE(reqs.back().body.find(R"("content":"hello\n\nwhat is here?")"), std::string::npos);
    EXPECT_NE(reqs.back().body.find(R"("content":"go on\n\nread a.txt")"), std::string::npos);
    // The broken arguments go back as "{}", which parses as an object as kParsesArgs demands; the
    // model learns of the mistake from the tool result instead.
    EXPECT_NE(reqs.back().body.find(R"("name":"read_file","arguments":"{}")"), std::string::npos);
  }
}

// Compared as a whole with standard error, so this must match the program's text to the byte, line
// end included.
constexpr char kToolTextNote[] =
    "note: that reply looks like a tool call written as text, which the service did not read as a call; turn tool "
    "calling on in the server (llama-server: --jinja; vLLM: --enable-auto-tool-choice --tool-call-parser <parser>; "
    "Ollama: a model whose template has tools)\n";

// A server whose parser does not match the model sends the call in the
// text: it shows as the reply, is noted once in the run, and nothing runs.
TEST(Interop, AToolCallWrittenAsTextIsNotedOnceAndNothingRuns) {
  struct Case {
    std::string content;
    bool noted;
  };
  // The last two rows bound the rule: a sentence that merely names create_file is no call, and a
  // text with the full shape of a call but the name make_file is not noted either.
  const Case cases[] = {
      {R"({"name": "create_file", "arguments": {"path": "made.txt", "content": "x"}})", true},  // Ollama with Qwen3
      {R"(<|python_start|>{"type": "function", "name": "create_file", "parameters": {"path": "made.txt"}}<|python_end|>)",
       true},                                                                                         // vLLM with Llama 4
      {"<tool_call>\n<function=create_file>\n<parameter=path>\nmade.txt\n</parameter>\n</function>\n</tool_call>",
       true},                                                                                         // LM Studio
      {"\n\n<function=create_file>{\"path\": \"made.txt\"}</function>", true},
      {R"([TOOL_CALLS]create_file[ARGS]{"path": "made.txt"})", true},                               // Mistral templates
      {"I would call create_file with the arguments path and content.", false},
      {R"({"name": "make_file", "arguments": {"path": "made.txt"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir project;
    ScriptedService svc;
    // The same text answers both turns, so the comparison with a single note below also proves
    // that the second one is not noted again.
    svc.pushText(c.content);
    svc.pushText(c.content);
    RunOptions o;
    o.cwd = project.path();
    o.input = "make it\nagain\n";
    o.env = serviceEnv(svc, project.path());
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> " + c.content + "\n\n> " + c.content + "\n\n> \n");
    EXPECT_EQ(r.err, c.noted ? kToolTextNote : "");
    EXPECT_FALSE(exists(project / "made.txt"));
    // One request for each typed line: had the text been taken for a call, a further request with
    // its result would have followed.
    EXPECT_EQ(svc.requests().size(), 2u);
  }
}

// Ollama cuts a conversation longer than its context from the front with a
// 200, and counts only what it kept: a count far below the request's size is
// noted once in the run, for a request of 32 KiB or more.
TEST(Interop, AConversationTheServiceCutIsNotedOnce) {
  // The division drops the rest, so a request of 39996 bytes is named as 39 KiB and one of 32768
  // bytes as 32 KiB.
  const auto cutNote = [](const std::string& tokens, size_t bytes) {
    return "note: the service counted " + tokens + " prompt tokens for a " + std::to_string(bytes / 1024) +
           " KiB request, far fewer than it holds, so it may have cut the conversation to fit its context window "
           "(Ollama: set OLLAMA_CONTEXT_LENGTH or the model's num_ctx)\n";
  };
  // The usage member for a request of the given size; "" sends none.
  using Usage = std::function<std::string(size_t)>;
  // Wraps a count into the usage member. The count may depend on the size of the request, which
  // lets a case set an exact ratio of bytes to tokens.
  const auto tokens = [](std::function<size_t(size_t)> count) -> Usage {
    return [count](size_t size) { return R"({"prompt_tokens":)" + std::to_string(count(size)) + "}"; };
  };
  // The usage text is pasted in as JSON, not escaped, so a case can send a null, a string or a
  // number in an unusual spelling. An empty text leaves the member out altogether.
  const auto reply = [](const std::string& content, const std::string& usage) {
    std::string body = R"({"choices":[{"message":{"role":"assistant","content":)";
    json::appendString(body, content);
    body += "}}]";
    if (!usage.empty()) body += R"(,"usage":)" + usage;
    return body + "}";
  };
  // Serves each request with the reply for its size, and runs one request of
  // the given size; the sizes the service saw come back.
  const auto run = [&](size_t size, int status, Usage usage, std::string content, int turns) {
    TempDir project;
    ScriptedService svc;
    svc.setHandler(".*", [&](const httplib::Request& req, httplib::Response& res) {
      res.status = status;
      res.set_content(reply(content, usage(req.body.size())), "application/json");
    });
    RunOptions o;
    o.cwd = project.path();
    for (int i = 0; i < turns; ++i) o.input += std::string(size, 'x') + "\n";
    o.env = serviceEnv(svc, project.path());
    RunResult r = runDorbin(o);
    std::vector<size_t> sizes;
    for (const Recorded& q : svc.requests()) sizes.push_back(q.body.size());
    return std::make_pair(r, sizes);
  };
  // A request of one letter, so a text of n letters makes a body of n - 1 more bytes.
  const size_t base = run(1, 200, tokens([](size_t) { return 1; }), "ok", 1).second.at(0);
  const auto letters = [base](size_t body) { return body - base + 1; };
  struct Case {
    std::string label;
    size_t body;
    Usage usage;
    std::string tokens;  // as the note names them; "" for no note
  };
  // The ratio rows meet at 12 bytes a token: 39996 / 12 is 3333, which gives no note, while 3332
  // tokens cover only 39984 bytes and do. The row with 1.0e2 wants the number quoted as the
  // service wrote it, not as 100. A usage that is missing, zero or of the wrong kind is no
  // evidence of a cut.
  const Case cases[] = {
      {"32 KiB", 32768, tokens([](size_t) { return 1; }), "1"},
      {"one byte under 32 KiB", 32767, tokens([](size_t) { return 1; }), ""},
      {"12 bytes a token and a little more", 39996, tokens([](size_t n) { return n / 12 - 1; }), "3332"},
      {"exactly 12 bytes a token", 39996, tokens([](size_t n) { return n / 12; }), ""},
      {"as a real count", 39996, tokens([](size_t n) { return n / 4; }), ""},
      {"a count as written", 39996, [](size_t) { return std::string(R"({"prompt_tokens":1.0e2})"); }, "1.0e2"},
      {"no usage", 39996, [](size_t) { return std::string(); }, ""},
      {"zero", 39996, [](size_t) { return std::string(R"({"prompt_tokens":0})"); }, ""},
      {"a text", 39996, [](size_t) { return std::string(R"({"prompt_tokens":"12"})"); }, ""},
      {"null", 39996, [](size_t) { return std::string(R"({"prompt_tokens":null})"); }, ""},
      {"usage not an object", 39996, [](size_t) { return std::string(R"("12")"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [r, sizes] = run(letters(c.body), 200, c.usage, "ok", 1);
    // Confirms the arithmetic before the note is judged. A body one byte off would put the rows at
    // the 32 KiB and 12-byte limits on the wrong side and make their results meaningless.
    ASSERT_EQ(sizes, std::vector<size_t>{c.body});
    EXPECT_EQ(r.err, c.tokens.empty() ? "" : cutNote(c.tokens, c.body));
    EXPECT_NE(r.out.find("> ok\n"), std::string::npos) << r.out;
  }
  // Only for a reply that is read.
  auto [failed, failed_sizes] = run(letters(39996), 500, tokens([](size_t) { return 1; }), "ok", 1);
  EXPECT_TRUE(failed.err.starts_with("error: api error 500: ")) << failed.err;
  EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
  // Once in a run; when one reply brings both notes, this one first.
  const std::string text_call = R"({"name": "read_file", "arguments": {"path": "a"}})";
  // Each of the two replies gives cause for both notes. The second request is larger than the
  // first, as it carries the first exchange, so the size in the one expected note also shows that
  // it came from the first.
  auto [twice, twice_sizes] = run(letters(39996), 200, tokens([](size_t) { return 1; }), text_call, 2);
  ASSERT_EQ(twice_sizes.size(), 2u);
  EXPECT_EQ(twice_sizes[0], 39996u);
  EXPECT_EQ(twice.err, cutNote("1", 39996) + kToolTextNote);
}

}  // namespace
}  // namespace dorbin::testing
