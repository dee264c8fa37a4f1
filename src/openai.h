// The chat-completions wire records and the client that performs one exchange.
#ifndef DORBIN_OPENAI_H_
#define DORBIN_OPENAI_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "http.h"
#include "json.h"

namespace dorbin {

struct FunctionCall {
  std::string Name;
  std::string Arguments;  // a JSON document held as text, never parsed here
};

struct ToolCall {
  std::string ID;
  std::string Type;
  FunctionCall Function;
  // "extra_content" as received, compact JSON text; empty when absent. Gemini
  // refuses the next request unless its thought signature in it comes back.
  std::string ExtraContent = {};
};

struct Message {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  // "reasoning_content" exactly as received (also ""), absent when the reply
  // had none. Thinking models refuse a later request that does not carry it back.
  std::optional<std::string> ReasoningContent = std::nullopt;
  // "reasoning_details" (gateways: Gemini's thought signatures, others'
  // reasoning) and "thinking_blocks" (Claude's signed thinking) as received,
  // compact JSON text; empty when absent or null. Refused without them.
  std::string ReasoningDetails = {};
  std::string ThinkingBlocks = {};
  // A reply with no tool calls and nothing but white space: kept in the
  // history, never sent back, since Gemini and Anthropic-backed services
  // refuse an assistant message with neither text nor tool calls.
  bool Blank = false;
  // The service's own message, kept with the role it named and sent back as
  // "assistant", the only role of the service's that validators accept.
  bool FromService = false;
  // Of the reply that brought it, never sent: "usage.prompt_tokens" as
  // written when it is a number, and the size of the request it answered. A
  // count far below the size tells of a service that cut the conversation.
  std::string PromptTokens = {};
  size_t RequestBytes = 0;
};

struct ToolFunction {
  std::string Name;
  std::string Description;
  json::Value Parameters;  // an object; null when absent
};

struct Tool {
  std::string Type;
  ToolFunction Function;
};

// Appends one message. "content" is written on every message without tool
// calls, as "" when empty, because the service rejects such a message without
// it. The service's messages go as "assistant"; a tool call's arguments that
// are not one JSON object go as "{}", since local servers parse every call of
// the history again and one malformed call would fail every later request. A
// Blank message is written like any other; the request leaves it out.
void writeMessage(std::string& out, const Message& m);

// The placeholder reply between tool results and a user message, for services
// that refuse a user message right after tool results.
inline constexpr char kNoReply[] = "(no reply)";

// The conversation history and its wire form, which only grow together: a
// message is written to the wire once, when it is appended, and every later
// exchange sends those kept bytes. The wire form is the messages as sent:
// Blank replies left out; user messages with nothing sent between them (a
// turn failed before any reply) as one, their texts joined by a blank line;
// and before a user message right after tool results whose calls came
// without reasoning_content, an assistant kNoReply. Strict chat templates
// refuse two user messages in a row or a user message after tool results;
// thinking services refuse an assistant message without its reasoning, and
// accept that order. The messages themselves stay as they were appended.
class History {
 public:
  History() = default;
  History(std::initializer_list<Message> messages) {
    for (const Message& m : messages) push_back(m);
  }

  void push_back(Message m);
  // Appends m only if its wire form keeps wireBytes() within limit; false,
  // with nothing appended, when it would not, and *wanted (when given) set to
  // at least the bytes it would have added.
  [[nodiscard]] bool pushWithin(Message m, size_t limit, size_t* wanted = nullptr);

  const std::vector<Message>& messages() const noexcept { return messages_; }
  size_t size() const noexcept { return messages_.size(); }
  const Message& operator[](size_t i) const { return messages_[i]; }
  const Message& back() const { return messages_.back(); }

  // Each message as written, after the first written with the comma before
  // it, and "" for a Blank one or one joined to the user message before: one
  // after another they are the inside of the "messages" array.
  const std::vector<std::string>& wire() const noexcept { return wire_; }
  size_t wireBytes() const noexcept { return wire_bytes_; }

 private:
  static constexpr size_t kNoRun = SIZE_MAX;
  bool needsNoReply(size_t at) const;
  std::string runPiece(size_t start, const Message& next) const;

  std::vector<Message> messages_;
  std::vector<std::string> wire_;
  size_t wire_bytes_ = 0;
  // The first of the user messages last sent as one, or kNoRun when the last
  // message sent is not a user message.
  size_t run_ = kNoRun;
};

// The tool-call ids of one run: all received, and all made up for calls that
// came without one, so a made-up id is never one already in use.
struct CallIDs {
  std::unordered_set<std::string> used;
  std::mt19937_64 random{std::random_device{}()};
};

struct Client {
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::shared_ptr<http::Client> HTTP;
  std::shared_ptr<CallIDs> IDs;  // the run's, grown by every reply

  // One exchange: POSTs the history and the tools to BaseURL + "/chat/completions"
  // and returns the first choice's message. Failures: the transport's text
  // ("Post \"<url>\": <reason>"), "api error <status>: <body>",
  // "decode response: <reader error>; body=<body>", "api error: <message>",
  // "no choices in response: <body>"; each but a refused key carries the
  // exchange's facts, those of a reply with its status, Retry-After and body.
  // The body is the history's kept wire form between the model and the
  // tools, sent without being copied whole.
  [[nodiscard]] Result<Message> Chat(const History& messages, const std::vector<Tool>& tools) const;
};

// Stores the three texts unchanged. timeout_ms bounds each whole exchange;
// 0 means no limit (DORBIN_TIMEOUT=0). onWait, when set, is driven by the
// transfer's progress: no thread, timer or signal.
[[nodiscard]] Client NewClient(std::string baseURL, std::string apiKey, std::string model,
                               long timeout_ms = kDefaultTimeoutMs, WaitHook onWait = {});

// Appends the whole request body: model, the messages as History sends them,
// then tools when there are any. Chat sends the same bytes from a History.
void writeChatRequest(std::string& out, std::string_view model, const std::vector<Message>& messages,
                      const std::vector<Tool>& tools);

// Turns a received status and body into the first choice's message or the
// failure text for the status, the decoding, an error object, no choices, or
// a first choice that reports an error ("api error: <its message>", or
// "api error: finish_reason \"error\"" when it has no message text).
// The message is marked FromService and repaired once, here, into what every
// validator accepts back: every tool-call type becomes "function", and an
// empty tool-call id, or one already received or made in the run, a new one of
// 9 letters and digits (the only form Mistral accepts) from ids. "content"
// given as an array of parts reads as the text of its "text" parts joined;
// "arguments" given as an object or array reads as its compact JSON text. A
// reply without tool calls whose content is only white space is marked Blank.
// A numeric "usage.prompt_tokens" goes to PromptTokens; a usage of any other
// shape is no failure.
[[nodiscard]] Result<Message> interpretResponse(long status, const std::string& body, CallIDs& ids);

}  // namespace dorbin

#endif  // DORBIN_OPENAI_H_
