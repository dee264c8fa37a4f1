/*
 * Turns the facts of an exchange into at most one line of advice. A failed transfer is judged by
 * libcurl's code alone; otherwise the HTTP status is tried first and the body's words after it, so
 * the more general sign wins. The body search sets one bit per known word, and the order in which
 * those bits are tested picks the hint. Two further checks work on the reply's text and its token
 * count, and an empty result or false means there is nothing to say.
 */
#include "hints.h"

#include <curl/curl.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstring>

#include "json.h"
#include "text.h"

namespace dorbin {

namespace {

// The words of the body hints, lower-case, in the order their hints are chosen.
// "context length" also finds vLLM's "maximum context length".
enum Words { kJinja, kUnsupportedTools, kAutoToolChoice, kNoTools, kContextExceeded, kContextSize, kContextLength,
             kPromptTooLong, kWordCount };
// Indexed by Words, so both lists must change together and keep the same order. An entry left out
// would be an empty view, which memmem finds in any text.
constexpr std::string_view kWords[kWordCount] = {
    "--jinja", "unsupported param: tools", "enable-auto-tool-choice", "does not support tools",
    "context_length_exceeded", "exceed_context_size_error", "context length", "prompt is too long"};

// Which words body holds in any ASCII letter case. A body may be 64 MiB, so
// it is lowered a piece at a time, each piece overlapping the next by as
// much as a word could straddle; glibc's memmem is several times faster here
// than std::search.
std::bitset<kWordCount> wordsIn(std::string_view body) {
  constexpr size_t kPiece = 64 << 10;
  size_t longest = 0;
  for (std::string_view w : kWords) longest = std::max(longest, w.size());
  std::bitset<kWordCount> found;
  std::string lowered;
  for (size_t at = 0; at < body.size(); at += kPiece) {
    // The longest word has 25 bytes, so a full piece is 65536 + 24 bytes: a word that starts on
    // byte 65535 still ends inside it. Taking the length from kWords widens the overlap when a
    // longer word is added.
    lowered.assign(body.substr(at, kPiece + longest - 1));
    // Branch-free, so the compiler can do it many bytes at a time.
    for (char& c : lowered) c = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26u ? 0x20 : 0));
    for (size_t i = 0; i < kWordCount; ++i)
      if (!found[i] && ::memmem(lowered.data(), lowered.size(), kWords[i].data(), kWords[i].size())) found[i] = true;
  }
  return found;
}

// Retry-After may also be an HTTP date; that, an empty value or "1.5" fails here, and the hint
// then leaves the wait out.
bool wholeSeconds(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> statusHint(const ExchangeFacts& f) {
  switch (f.status) {
    case 401:
    case 403:
      return "hint: the service refused the key; check OPENAI_API_KEY, and that OPENAI_BASE_URL is the service the "
             "key belongs to";
    case 404:
    case 405:
      return "hint: requests go to " + f.url +
             "; OPENAI_BASE_URL names the API's root, the part before /chat/completions (most servers serve it "
             "under /v1, such as http://127.0.0.1:8080/v1)";
    case 429: {
      std::string hint = "hint: the service is limiting requests or the account is out of quota";
      if (wholeSeconds(f.retryAfter)) hint += "; it asks to wait " + f.retryAfter + " s";
      return hint;
    }
    default: return std::nullopt;
  }
}

// A body can hold several of the words, and the first test that matches wins: with both "does not
// support tools" and "context length" in it, the tools hint is given.
std::optional<std::string> bodyHint(std::string_view body, std::string_view model) {
  const std::bitset<kWordCount> words = wordsIn(body);
  if (words[kJinja] || words[kUnsupportedTools]) return "hint: start llama-server with --jinja so that it takes tools";
  if (words[kAutoToolChoice])
    return "hint: start vLLM with --enable-auto-tool-choice and the --tool-call-parser of the model";
  if (words[kNoTools])
    return "hint: this model cannot call tools; choose one that can (ollama show " + std::string(model) +
           " lists its capabilities)";
  if (words[kContextExceeded] || words[kContextSize] || words[kContextLength] ||
      words[kPromptTooLong])
    return "hint: the conversation no longer fits the model's context window, and every later request of this "
           "session carries it; start a new session, or give the server a larger context (llama-server -c, vLLM "
           "--max-model-len, Ollama OLLAMA_CONTEXT_LENGTH)";
  return std::nullopt;
}

std::optional<std::string> transportHint(const ExchangeFacts& f, long timeout_seconds) {
  switch (f.transport) {
    case CURLE_OPERATION_TIMEDOUT:
      // Without a limit of ours, only libcurl's connect time-out is left: no setting of ours to name.
      if (timeout_seconds <= 0) return std::nullopt;
      return "hint: no reply within DORBIN_TIMEOUT (" + std::to_string(timeout_seconds) +
             " s); slow local models need more (0: no limit)";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "hint: the service's certificate is not trusted; for a private certificate authority set SSL_CERT_FILE "
             "to its certificate";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl gives this code for other schemes too, so both ends are checked. The colon
      // matters: without it "http" would also match an https address.
      if (!startsWithFold(f.url, "https:") || !startsWithFold(f.endedAt, "http:")) return std::nullopt;
      return "hint: the service redirected to http://, which would send the conversation in clear; it was not "
             "followed";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      // A refused connection is as likely without a proxy, and then there is no variable to name.
      if (f.proxyVariable.empty()) return std::nullopt;
      return "hint: requests go through the proxy named by " + f.proxyVariable;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> hintFor(const ExchangeFacts& facts, std::string_view model, long timeout_seconds) {
  // post leaves status and body unset when the transfer failed, so the other two have nothing to
  // read.
  if (facts.transport != CURLE_OK) return transportHint(facts, timeout_seconds);
  if (auto hint = statusHint(facts)) return hint;
  return bodyHint(facts.body, model);
}

bool looksLikeToolCallText(std::string_view content, std::span<const std::string_view> tools) {
  const std::string_view text = trimSpace(content);
  for (std::string_view marker : {"<tool_call>", "<|python_start|>", "[TOOL_CALLS]", "<function="})
    if (text.starts_with(marker)) return true;
  if (!text.starts_with('{')) return false;
  // Of a reply that is one large object, only what is looked at is built.
  static const json::Shape call{
      {{"name", &json::kKindOnly}, {"arguments", &json::kKindOnly}, {"parameters", &json::kKindOnly}}};
  // Text after the object, as in "{...} done", makes the parse fail, so such a reply does not
  // count.
  auto v = json::parse(text, &call);
  if (!v || v->kind != json::Kind::Object) return false;
  const json::Value* name = nullptr;
  bool arguments = false;
  // Names are compared exactly here, although the shape also lets "Name" through. Of duplicate
  // "name" members the last one counts; the pointer stays valid because v is not changed
  // afterwards.
  for (const json::Member& m : v->members) {
    if (m.first == "name") name = &m.second;
    arguments = arguments || m.first == "arguments" || m.first == "parameters";
  }
  // {"name":"read","arguments":{}} counts only if "read" is among tools, so ordinary JSON that
  // happens to have a name is left alone.
  return arguments && name && name->kind == json::Kind::String &&
         std::find(tools.begin(), tools.end(), name->text) != tools.end();
}

std::optional<std::string> cutConversationNote(std::string_view prompt_tokens, size_t request_bytes) {
  constexpr size_t kLeast = 32 << 10;
  constexpr double kBytesPerToken = 12;
  double tokens = 0;
  const char* end = prompt_tokens.data() + prompt_tokens.size();
  // For "" the parse stops at end, and an overflowing number is consumed without being stored; in
  // both cases tokens keeps its 0 and is turned away. The negated compare also rejects NaN.
  if (std::from_chars(prompt_tokens.data(), end, tokens).ptr != end || !(tokens > 0)) return std::nullopt;
  // For a 65536-byte request, 5461 tokens (65532 bytes at 12 each) give the note and 5462 (65544)
  // do not.
  if (request_bytes < kLeast || !(static_cast<double>(request_bytes) > kBytesPerToken * tokens)) return std::nullopt;
  return "note: the service counted " + std::string(prompt_tokens) + " prompt tokens for a " +
         std::to_string(request_bytes >> 10) +
         " KiB request, far fewer than it holds, so it may have cut the conversation to fit its context window "
         "(Ollama: set OLLAMA_CONTEXT_LENGTH or the model's num_ctx)";
}

}  // namespace dorbin
