// The chat-completions wire records and the client that performs one exchange.
#ifndef DORBIN_OPENAI_H_
#define DORBIN_OPENAI_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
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
};

struct Message {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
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

// The libcurl easy handle and every buffer it points at, kept in one heap
// block so the addresses libcurl holds never move.
struct HTTPClient;

inline constexpr long kDefaultTimeoutMs = 120'000;

struct Client {
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::shared_ptr<HTTPClient> HTTP;

  // One exchange: POSTs the history and the tools to BaseURL + "/chat/completions"
  // and returns the first choice's message. Failures: the transport's text
  // ("Post \"<url>\": <reason>"), "api error <status>: <body>",
  // "decode response: <reader error>; body=<body>", "api error: <message>",
  // "no choices in response: <body>".
  [[nodiscard]] Result<Message> Chat(const std::vector<Message>& messages, const std::vector<Tool>& tools) const;
};

// Stores the three texts unchanged. timeout_ms bounds each whole exchange;
// callers other than tests keep the default.
[[nodiscard]] Client NewClient(std::string baseURL, std::string apiKey, std::string model,
                               long timeout_ms = kDefaultTimeoutMs);

// Appends the request body: model, messages, then tools when there are any.
void writeChatRequest(std::string& out, std::string_view model, const std::vector<Message>& messages,
                      const std::vector<Tool>& tools);

// Appends one message. "content" is written on every message without tool
// calls, as "" when empty, because the service rejects such a message without it.
void writeMessage(std::string& out, const Message& m);

// Turns a received status and body into the first choice's message or the
// failure text for the status, the decoding, an error object or no choices.
[[nodiscard]] Result<Message> interpretResponse(long status, const std::string& body);

}  // namespace dorbin

#endif  // DORBIN_OPENAI_H_
