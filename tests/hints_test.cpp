/*
 * Table-driven checks of the advice given when a chat exchange goes wrong: hintFor picks at most
 * one hint from the facts of a reply or transport failure, looksLikeToolCallText spots a tool call
 * that arrived as plain text, and cutConversationNote flags a token count too low for the size of
 * the request. Two small builders fill the facts, so no row needs a server or a network. Expected
 * texts are compared whole, so a change of wording in the hints has to be made here too. The
 * functions are called independently of each other, and the rows share no state that changes.
 */
#include "hints.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

namespace dorbin {
namespace {

// Nothing connects to this address; the 404 and 405 rows expect it word for word inside their
// hint.
constexpr char kURL[] = "http://127.0.0.1:8080/chat/completions";
constexpr char kKey[] =
    "hint: the service refused the key; check OPENAI_API_KEY, and that OPENAI_BASE_URL is the service the key "
    "belongs to";
// Also serves as a prefix: a Retry-After of whole seconds is appended to it, as in "; it asks to
// wait 30 s".
constexpr char kQuota[] = "hint: the service is limiting requests or the account is out of quota";
constexpr char kJinja[] = "hint: start llama-server with --jinja so that it takes tools";
constexpr char kVLLM[] = "hint: start vLLM with --enable-auto-tool-choice and the --tool-call-parser of the model";
// One text for many wordings: servers report an overflow by an error code, an error type or a
// sentence, and each of those rows must end in this same advice.
constexpr char kContext[] =
    "hint: the conversation no longer fits the model's context window, and every later request of this session "
    "carries it; start a new session, or give the server a larger context (llama-server -c, vLLM --max-model-len, "
    "Ollama OLLAMA_CONTEXT_LENGTH)";
constexpr char kCertificate[] =
    "hint: the service's certificate is not trusted; for a private certificate authority set SSL_CERT_FILE to its "
    "certificate";
constexpr char kRedirect[] =
    "hint: the service redirected to http://, which would send the conversation in clear; it was not followed";

// Facts of an exchange that got an HTTP status. The transport fields keep their defaults, so only
// status, body and Retry-After can decide the hint.
ExchangeFacts reply(long status, std::string body, std::string retry_after = "") {
  ExchangeFacts f;
  f.url = kURL;
  f.status = status;
  f.body = std::move(body);
  f.retryAfter = std::move(retry_after);
  return f;
}

// Facts of an exchange that libcurl ended with a code; status and body keep their defaults.
// ended_at matters to the redirect rows, where the hint needs both an https start and an http end.
// proxy is the name of the environment variable, not its value, and the hint repeats it in the
// letter case given.
ExchangeFacts transport(CURLcode code, std::string url = kURL, std::string ended_at = "", std::string proxy = "") {
  ExchangeFacts f;
  f.url = std::move(url);
  f.transport = code;
  f.endedAt = std::move(ended_at);
  f.proxyVariable = std::move(proxy);
  return f;
}

// Status is judged before body: a 401 whose body speaks of context length still yields the key
// hint. Body hints apply under other statuses, even 200, and have an order of their own, so a body
// with both "--jinja" and "context length" yields the --jinja hint. A Retry-After that is a date,
// a fraction or signed is dropped, while the quota hint stays.
TEST(Hints, FirstThatAppliesOrNone) {
  struct Case {
    std::string label;
    ExchangeFacts facts;
    std::string hint;  // "" for none
    // Comes last with a default so that only rows about the limit need to give it. With 0 there is
    // no limit of ours to blame, so even a timeout from libcurl gets no hint.
    long timeout = 120;
  };
  // A proxy variable alone is not enough for the proxy hint: failing to connect, to resolve the
  // proxy or to shake hands with it brings the hint, but a connection reset later does not.
  const Case cases[] = {
      {"401", reply(401, R"({"error":{"message":"Incorrect API key provided"}})"), kKey},
      {"403", reply(403, "forbidden"), kKey},
      {"402 is no key matter", reply(402, "pay"), ""},
      {"404 names the URL", reply(404, "404 page not found"),
       std::string("hint: requests go to ") + kURL +
           "; OPENAI_BASE_URL names the API's root, the part before /chat/completions (most servers serve it "
           "under /v1, such as http://127.0.0.1:8080/v1)"},
      {"405", reply(405, ""),
       std::string("hint: requests go to ") + kURL +
           "; OPENAI_BASE_URL names the API's root, the part before /chat/completions (most servers serve it "
           "under /v1, such as http://127.0.0.1:8080/v1)"},
      {"429 without Retry-After", reply(429, "slow down"), kQuota},
      {"429 asks to wait", reply(429, "slow down", "30"), std::string(kQuota) + "; it asks to wait 30 s"},
      {"429 with a date", reply(429, "", "Wed, 21 Oct 2015 07:28:00 GMT"), kQuota},
      {"429 with a fraction", reply(429, "", "1.5"), kQuota},
      {"429 with a sign", reply(429, "", "-1"), kQuota},
      {"a status hint before a body hint", reply(401, "maximum context length is 8192 tokens"), kKey},
      {"llama-server without --jinja", reply(500, R"({"error":{"message":"tools param requires --jinja flag"}})"), kJinja},
      {"older llama-server", reply(500, "Unsupported param: tools"), kJinja},
      {"any letter case", reply(500, "UNSUPPORTED PARAM: TOOLS"), kJinja},
      {"vLLM without tool choice",
       reply(400, R"({"message":"\"auto\" tool choice requires --enable-auto-tool-choice and --tool-call-parser to be set"})"),
       kVLLM},
      {"Ollama with a model without tools",
       reply(400, R"({"error":{"message":"registry.ollama.ai/library/gemma:2b does not support tools"}})"),
       "hint: this model cannot call tools; choose one that can (ollama show gemma:2b lists its capabilities)"},
      {"OpenAI's context", reply(400, R"({"error":{"code":"context_length_exceeded"}})"), kContext},
      {"llama-server's context", reply(400, R"({"error":{"type":"exceed_context_size_error","n_ctx":4096}})"), kContext},
      {"vLLM's context", reply(400, "This model's Maximum Context Length is 32768 tokens"), kContext},
      {"a gateway's context", reply(400, "input exceeds the context length"), kContext},
      {"Anthropic's context", reply(400, R"({"error":{"message":"prompt is too long: 210000 tokens"}})"), kContext},
      {"a body hint in a 200 that failed", reply(200, R"({"error":{"message":"prompt is too long"}})"), kContext},
      {"the earlier body hint wins", reply(500, "--jinja ... context length"), kJinja},
      {"a 500 with an unknown body", reply(500, R"({"error":{"message":"script exhausted"}})"), ""},
      {"a 200 that read", reply(200, R"({"choices":[]})"), ""},
      {"the time limit", transport(CURLE_OPERATION_TIMEDOUT),
       "hint: no reply within DORBIN_TIMEOUT (120 s); slow local models need more (0: no limit)"},
      {"another limit", transport(CURLE_OPERATION_TIMEDOUT),
       "hint: no reply within DORBIN_TIMEOUT (3600 s); slow local models need more (0: no limit)", 3600},
      {"no limit of ours", transport(CURLE_OPERATION_TIMEDOUT), "", 0},
      {"an untrusted certificate", transport(CURLE_PEER_FAILED_VERIFICATION), kCertificate},
      {"a redirect to http refused", transport(CURLE_UNSUPPORTED_PROTOCOL, "https://a/v1/chat/completions", "http://b/x"),
       kRedirect},
      {"in any letter case", transport(CURLE_UNSUPPORTED_PROTOCOL, "HTTPS://a/v1/chat/completions", "HTTP://b/x"),
       kRedirect},
      {"a redirect to ftp refused", transport(CURLE_UNSUPPORTED_PROTOCOL, "https://a/v1/chat/completions", "ftp://b/x"),
       ""},
      {"from http", transport(CURLE_UNSUPPORTED_PROTOCOL, "http://a/v1/chat/completions", "http://b/x"), ""},
      {"a refused proxy", transport(CURLE_COULDNT_CONNECT, kURL, "", "https_proxy"),
       "hint: requests go through the proxy named by https_proxy"},
      {"an unknown proxy", transport(CURLE_COULDNT_RESOLVE_PROXY, kURL, "", "HTTPS_PROXY"),
       "hint: requests go through the proxy named by HTTPS_PROXY"},
      {"a proxy's handshake", transport(CURLE_PROXY, kURL, "", "all_proxy"),
       "hint: requests go through the proxy named by all_proxy"},
      {"a refused service", transport(CURLE_COULDNT_CONNECT), ""},
      {"a reset through a proxy", transport(CURLE_RECV_ERROR, kURL, "", "http_proxy"), ""},
      {"a truncated reply", transport(CURLE_PARTIAL_FILE), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The model name in the hint comes from this argument: the Ollama row's body says
    // registry.ollama.ai/library/gemma:2b, yet the hint must show the short form that the user can
    // type.
    const auto hint = hintFor(c.facts, "gemma:2b", c.timeout);
    // value_or lets one string column cover both outcomes, with "" standing for no hint.
    EXPECT_EQ(hint.value_or(""), c.hint);
  }
}

// A reply may be 64 MiB: the words are found anywhere in it, across letter case.
TEST(Hints, FindsTheWordsAnywhereInALargeBody) {
  const std::string hint =
      "hint: this model cannot call tools; choose one that can (ollama show m lists its capabilities)";
  // Mixed case on purpose, and free of the filler letter x, so the filler can't form part of a
  // match.
  const std::string words = "Does Not Support Tools";
  std::string body(16 << 20, 'x');
  // The filler alone must give no hint; otherwise the matches below would prove nothing.
  EXPECT_FALSE(hintFor(reply(400, body), "m", 120));
  // Places the 22 bytes at the very start, across offset 65536 (5 bytes before it, 17 after),
  // ending just before it, starting on it, and at the very end. A search that works in 64 KiB
  // blocks and forgets the overlap would miss the second. The size_t{} forms give the list a
  // single element type, which the range-for needs.
  for (size_t at : {size_t{0}, size_t{65536} - 5, size_t{65536} - words.size(), size_t{65536},
                    body.size() - words.size()}) {
    SCOPED_TRACE(at);
    // A fresh copy for each offset, so that the words occur once and an earlier placement can't
    // supply the match.
    std::string placed = body;
    placed.replace(at, words.size(), words);
    EXPECT_EQ(hintFor(reply(400, placed), "m", 120).value_or(""), hint);
  }
}

// Names are matched exactly: Read_File differs in case and get_weather is not in the list, so
// neither counts as a call.
constexpr std::string_view kTools[] = {"read_file", "create_file", "edit_file", "delete_file", "list_directory"};

// Text counts in two ways. After leading white space it starts with a call marker, in exact case,
// whatever follows; or, once trimmed, it is a single complete JSON object whose "name" is a string
// from kTools and which has "arguments" or "parameters" of any type, even null. A marker in
// mid-sentence, an array, trailing words or a missing brace all fail.
TEST(Hints, ToolCallsWrittenAsText) {
  struct Case {
    std::string content;
    bool looks;
  };
  const Case cases[] = {
      {R"(<tool_call>{"name":"read_file","arguments":{"path":"a"}}</tool_call>)", true},
      {"<|python_start|>{\"name\": \"list_directory\"}<|python_end|>", true},
      {R"([TOOL_CALLS][{"name":"read_file","arguments":{}}])", true},
      {"<function=read_file><parameter=path>a</parameter></function>", true},
      {"\n\t <tool_call>\n", true},
      {"\xC2\xA0\xE3\x80\x80<tool_call>", true},  // white space beyond ASCII, as the prompt loop trims
      {R"({"name": "read_file", "arguments": {"path": "README.md"}})", true},
      {R"(  {"name":"create_file","parameters":{"path":"x","content":"y"}}  )", true},
      {R"({"arguments":"{}","name":"delete_file"})", true},
      {R"({"name":"edit_file","arguments":null})", true},
      {"<TOOL_CALL>", false},
      {"I will use <tool_call> next.", false},
      {"Let me call read_file with the arguments path and content.", false},
      {R"({"name":"get_weather","arguments":{}})", false},
      {R"({"name":"Read_File","arguments":{}})", false},
      {R"({"name":"read_file"})", false},
      {R"({"name":["read_file"],"arguments":{}})", false},
      {R"({"Name":"read_file","Arguments":{}})", false},
      {R"({"name":"read_file","arguments":{}} and more)", false},
      {R"([{"name":"read_file","arguments":{}}])", false},
      {R"({"name":"read_file","arguments":{})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(looksLikeToolCallText(c.content, kTools), c.looks);
  }
}

// A note needs a request of at least 32 KiB and a positive count for which tokens times 12 is less
// than the bytes. So 3000 tokens pass for 36000 bytes but are suspect for 36001.
TEST(Hints, ConversationCutNote) {
  struct Case {
    std::string tokens;
    size_t bytes;
    std::string note;  // "" for none
  };
  // tokens is text because the note quotes the count as the reply wrote it, such as 2.73e3. kib is
  // rounded down: 36001 bytes read as 35 KiB.
  const auto note = [](std::string_view tokens, int kib) {
    return "note: the service counted " + std::string(tokens) + " prompt tokens for a " + std::to_string(kib) +
           " KiB request, far fewer than it holds, so it may have cut the conversation to fit its context window "
           "(Ollama: set OLLAMA_CONTEXT_LENGTH or the model's num_ctx)";
  };
  // Counts that are zero, negative, empty or, like 1e400, beyond the range of a double give no
  // note, however large the request.
  const Case cases[] = {
      {"1", 32767, ""},                 // below 32 KiB
      {"1", 32768, note("1", 32)},      // at 32 KiB
      {"2730", 32768, note("2730", 32)},  // 32,760 bytes' worth: fewer
      {"2731", 32768, ""},              // 32,772 bytes' worth: not fewer
      {"3000", 36000, ""},              // exactly 12 bytes a token
      {"3000", 36001, note("3000", 35)},
      {"2048", size_t{64} << 20, note("2048", 65536)},
      {"2.73e3", 32768, note("2.73e3", 32)},  // as the reply wrote it
      {"0", 1 << 20, ""},
      {"-5", 1 << 20, ""},
      {"", 1 << 20, ""},
      {"1e400", 1 << 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens + " tokens, " + std::to_string(c.bytes) + " bytes");
    EXPECT_EQ(cutConversationNote(c.tokens, c.bytes).value_or(""), c.note);
  }
}

}  // namespace
}  // namespace dorbin
