#include "openai.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "text.h"

namespace dorbin {

namespace {

bool unsafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// By the grammar: one value with nothing but white space around it. Only
// its kind is kept: the arguments are read again only by the tool.
bool isObjectText(std::string_view text) {
  auto v = json::parse(text, &json::kKindOnly);
  return v && v->kind == json::Kind::Object;
}

void writeToolCall(std::string& out, const ToolCall& c) {
  out += "{\"id\":";
  json::appendString(out, c.ID);
  out += ",\"type\":";
  json::appendString(out, c.Type);
  out += ",\"function\":{\"name\":";
  json::appendString(out, c.Function.Name);
  out += ",\"arguments\":";
  json::appendString(out, isObjectText(c.Function.Arguments) ? std::string_view(c.Function.Arguments) : "{}");
  out += "}";
  if (!c.ExtraContent.empty()) {
    out += ",\"extra_content\":";
    out += c.ExtraContent;  // already compact JSON with valid UTF-8
  }
  out += "}";
}

void writeTool(std::string& out, const Tool& t) {
  out += "{\"type\":";
  json::appendString(out, t.Type);
  out += ",\"function\":{\"name\":";
  json::appendString(out, t.Function.Name);
  out += ",\"description\":";
  json::appendString(out, t.Function.Description);
  out += ",\"parameters\":";
  json::write(out, t.Function.Parameters);
  out += "}}";
}

// Typed decoding of the response. Each decoder accepts null as "leave as is",
// like every other field.
using json::Kind;
using json::Value;

// What the decoding reads of a reply. Everything else is checked and passed
// over unbuilt, so a reply that is mostly a member nobody reads costs no
// more than its bytes. A text field needs no more of a container than its
// kind, to refuse it.
using json::kKindOnly;
const json::Shape kFunctionShape{{{"name", &kKindOnly}, {"arguments", &kKindOnly}}};
const json::Shape kCallShape{
    {{"id", &kKindOnly}, {"type", &kKindOnly}, {"function", &kFunctionShape}, {"extra_content", &kKindOnly}},
    false,
    false,
    true};
const json::Shape kPartShape{{{"type", &kKindOnly}, {"text", &kKindOnly}}};
const json::Shape kMessageShape{{{"role", &kKindOnly},
                                 {"content", &kPartShape},
                                 {"tool_calls", &kCallShape},
                                 {"tool_call_id", &kKindOnly},
                                 {"name", &kKindOnly},
                                 {"reasoning_content", &kKindOnly},
                                 {"reasoning_details", &kKindOnly},
                                 {"thinking_blocks", &kKindOnly}}};
const json::Shape kChoiceErrorShape{{{"message", &kKindOnly}}};
// Only the first choice is kept; the others are read one at a time, to fail
// the reply as the first would.
const json::Shape kChoiceShape{
    {{"message", &kMessageShape}, {"finish_reason", &kKindOnly}, {"error", &kChoiceErrorShape}}, false, true};
const json::Shape kAPIErrorShape{{{"message", &kKindOnly}, {"type", &kKindOnly}}};
const json::Shape kUsageShape{{{"prompt_tokens", &kKindOnly}}};
const json::Shape kResponseShape{{{"choices", &kChoiceShape}, {"error", &kAPIErrorShape}, {"usage", &kUsageShape}}};

Status decodeFunction(Value& v, FunctionCall& out) {
  if (v.kind == Kind::Null) return std::nullopt;
  if (v.kind != Kind::Object) return json::kindError(v.kind, "record field \"function\"");
  for (auto& [key, val] : v.members) {
    Status s;
    switch (json::matchField(key, {"name", "arguments"})) {
      case 0: s = json::decodeText(val, out.Name, "name"); break;
      case 1:
        // Some servers and gateways send the arguments as JSON rather than as a text of JSON.
        if (val.kind == Kind::Object || val.kind == Kind::Array) {
          out.Arguments = json::compact(val.raw);
        } else {
          s = json::decodeText(val, out.Arguments, "arguments");
        }
        break;
      default: break;
    }
    if (s) return s;
  }
  return std::nullopt;
}

Status decodeToolCall(Value& v, ToolCall& out) {
  if (v.kind == Kind::Null) return std::nullopt;
  if (v.kind != Kind::Object) return json::kindError(v.kind, "record in list field \"tool_calls\"");
  for (auto& [key, val] : v.members) {
    Status s;
    switch (json::matchField(key, {"id", "type", "function", "extra_content"})) {
      case 0: s = json::decodeText(val, out.ID, "id"); break;
      case 1: s = json::decodeText(val, out.Type, "type"); break;
      case 2: s = decodeFunction(val, out.Function); break;
      case 3: out.ExtraContent = val.kind == Kind::Null ? std::string() : json::compact(val.raw); break;
      default: break;
    }
    if (s) return s;
  }
  return std::nullopt;
}

template <typename T, typename Decode>
Status decodeList(Value& v, std::vector<T>& out, std::string_view field, Decode decode) {
  if (v.kind == Kind::Null) {
    out.clear();
    return std::nullopt;
  }
  if (v.kind != Kind::Array) return json::kindError(v.kind, "list field \"" + std::string(field) + "\"");
  out.clear();
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i)
    if (Status s = decode(v.items[i], out[i])) return s;
  return std::nullopt;
}

// Content as an array of parts: the "text" of each part of type "text", joined.
Status decodeContentParts(Value& v, std::string& out) {
  out.clear();
  for (Value& part : v.items) {
    if (part.kind != Kind::Object) continue;
    bool text_part = false;
    Value* text = nullptr;
    for (auto& [key, val] : part.members) {
      switch (json::matchField(key, {"type", "text"})) {
        case 0: text_part = val.kind == Kind::String && val.text == "text"; break;
        case 1: text = &val; break;
        default: break;
      }
    }
    if (!text_part || !text) continue;
    std::string piece;
    if (Status s = json::decodeText(*text, piece, "text")) return s;
    out += piece;
  }
  return std::nullopt;
}

Status decodeMessage(Value& v, Message& out) {
  if (v.kind == Kind::Null) return std::nullopt;
  if (v.kind != Kind::Object) return json::kindError(v.kind, "record field \"message\"");
  for (auto& [key, val] : v.members) {
    Status s;
    switch (json::matchField(key, {"role", "content", "tool_calls", "tool_call_id", "name", "reasoning_content",
                                   "reasoning_details", "thinking_blocks"})) {
      case 0: s = json::decodeText(val, out.Role, "role"); break;
      case 1:
        if (val.kind == Kind::Array) {
          s = decodeContentParts(val, out.Content);
        } else {
          s = json::decodeText(val, out.Content, "content");
        }
        break;
      case 5:
        // Only a text counts; anything else is no reasoning, never a failure.
        if (val.kind == Kind::String) {
          out.ReasoningContent = std::move(val.text);
        } else {
          out.ReasoningContent.reset();
        }
        break;
      case 6: out.ReasoningDetails = val.kind == Kind::Null ? std::string() : json::compact(val.raw); break;
      case 7: out.ThinkingBlocks = val.kind == Kind::Null ? std::string() : json::compact(val.raw); break;
      case 2: s = decodeList(val, out.ToolCalls, "tool_calls", decodeToolCall); break;
      case 3: s = json::decodeText(val, out.ToolCallID, "tool_call_id"); break;
      case 4: s = json::decodeText(val, out.Name, "name"); break;
      default: break;
    }
    if (s) return s;
  }
  return std::nullopt;
}

// A choice's own "error" (gateways report an upstream failure in a 200 reply
// this way); Message is set only when its "message" is a text.
struct choiceError {
  std::optional<std::string> Message;
};

struct chatChoice {
  dorbin::Message Message;
  std::string FinishReason;
  std::optional<choiceError> Error;
};

struct apiError {
  std::string Message;
  std::string Type;
};

struct chatResponse {
  std::vector<chatChoice> Choices;
  std::optional<apiError> Error;
  std::string PromptTokens;  // "usage.prompt_tokens" as written, when a number
};

// Read only for a note, so no shape of it fails the reply.
void decodeUsage(const Value& v, std::string& promptTokens) {
  promptTokens.clear();
  for (const auto& [key, val] : v.members)
    if (json::matchField(key, {"prompt_tokens"}) == 0) promptTokens = val.kind == Kind::Number ? val.text : "";
}

// Never a decoding failure: any value but null is an error, whatever its shape.
void decodeChoiceError(Value& v, std::optional<choiceError>& out) {
  if (v.kind == Kind::Null) {
    out.reset();
    return;
  }
  out.emplace();
  for (auto& [key, val] : v.members) {
    if (json::matchField(key, {"message"}) != 0) continue;
    if (val.kind == Kind::String) {
      out->Message = std::move(val.text);
    } else {
      out->Message.reset();
    }
  }
}

Status decodeChoice(Value& v, chatChoice& out) {
  if (v.kind == Kind::Null) return std::nullopt;
  if (v.kind != Kind::Object) return json::kindError(v.kind, "record in list field \"choices\"");
  for (auto& [key, val] : v.members) {
    Status s;
    switch (json::matchField(key, {"message", "finish_reason", "error"})) {
      case 0: s = decodeMessage(val, out.Message); break;
      case 1: s = json::decodeText(val, out.FinishReason, "finish_reason"); break;
      case 2: decodeChoiceError(val, out.Error); break;
      default: break;
    }
    if (s) return s;
  }
  return std::nullopt;
}

Status decodeAPIError(Value& v, std::optional<apiError>& out) {
  if (v.kind == Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  if (v.kind != Kind::Object) return json::kindError(v.kind, "record field \"error\"");
  if (!out) out.emplace();
  for (auto& [key, val] : v.members) {
    Status s;
    switch (json::matchField(key, {"message", "type"})) {
      case 0: s = json::decodeText(val, out->Message, "message"); break;
      case 1: s = json::decodeText(val, out->Type, "type"); break;
      default: break;
    }
    if (s) return s;
  }
  return std::nullopt;
}

Status decodeResponse(Value& v, chatResponse& out) {
  if (v.kind == Kind::Null) return std::nullopt;
  if (v.kind != Kind::Object) return json::kindError(v.kind, "the response record");
  for (auto& [key, val] : v.members) {
    Status s;
    switch (json::matchField(key, {"choices", "error", "usage"})) {
      case 0:
        s = decodeList(val, out.Choices, "choices", decodeChoice);
        if (!s)
          s = json::eachUnbuiltItem(val, &kChoiceShape, [](Value& item) {
            chatChoice dropped;
            return decodeChoice(item, dropped);
          });
        break;
      case 1: s = decodeAPIError(val, out.Error); break;
      case 2: decodeUsage(val, out.PromptTokens); break;
      default: break;
    }
    if (s) return s;
  }
  return std::nullopt;
}

Failure decodeFailure(Error reader, const std::string& body) {
  Error e;
  e.text = "decode response: " + reader.text + "; body=" + body;
  e.cause = std::make_shared<const Error>(std::move(reader));
  return fail(std::move(e));
}

}  // namespace

void writeMessage(std::string& out, const Message& m) {
  out += "{\"role\":";
  json::appendString(out, m.FromService ? "assistant" : m.Role);
  if (!m.Content.empty() || m.ToolCalls.empty()) {
    out += ",\"content\":";
    json::appendString(out, m.Content);
  }
  if (m.ReasoningContent) {
    out += ",\"reasoning_content\":";
    json::appendString(out, *m.ReasoningContent);
  }
  // Already compact JSON with valid UTF-8, as received.
  if (!m.ReasoningDetails.empty()) out.append(",\"reasoning_details\":").append(m.ReasoningDetails);
  if (!m.ThinkingBlocks.empty()) out.append(",\"thinking_blocks\":").append(m.ThinkingBlocks);
  if (!m.ToolCalls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      if (i) out.push_back(',');
      writeToolCall(out, m.ToolCalls[i]);
    }
    out.push_back(']');
  }
  if (!m.ToolCallID.empty()) {
    out += ",\"tool_call_id\":";
    json::appendString(out, m.ToolCallID);
  }
  if (!m.Name.empty()) {
    out += ",\"name\":";
    json::appendString(out, m.Name);
  }
  out.push_back('}');
}

namespace {

void writeHead(std::string& out, std::string_view model) {
  out += "{\"model\":";
  json::appendString(out, model);
  out += ",\"messages\":[";
}

void writeTail(std::string& out, const std::vector<Tool>& tools) {
  out.push_back(']');
  if (!tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < tools.size(); ++i) {
      if (i) out.push_back(',');
      writeTool(out, tools[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace

namespace {

bool isUser(const Message& m) { return !m.FromService && m.Role == "user"; }
bool isToolResult(const Message& m) { return !m.FromService && m.Role == "tool"; }

void writeNoReply(std::string& out) {
  out += "{\"role\":\"assistant\",\"content\":";
  json::appendString(out, kNoReply);
  out += "},";
}

// A run of user messages as the one that is sent: the first, with their texts joined.
void writeJoined(std::string& out, const Message& first, std::string_view rest) {
  if (rest.empty()) return writeMessage(out, first);
  Message joined = first;
  joined.Content += rest;
  writeMessage(out, joined);
}

}  // namespace

void writeChatRequest(std::string& out, std::string_view model, const std::vector<Message>& messages,
                      const std::vector<Tool>& tools) {
  writeHead(out, model);
  const Message* last = nullptr;  // the last message sent
  bool reasoned = false;          // whether the reply before the last tool results carried reasoning_content
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.Blank) continue;
    if (last) out.push_back(',');
    if (!isUser(m)) {
      if (isToolResult(m) && !(last && isToolResult(*last))) reasoned = last && last->FromService && last->ReasoningContent;
      writeMessage(out, m);
      last = &m;
      continue;
    }
    if (last && isToolResult(*last) && !reasoned) writeNoReply(out);
    std::string rest;
    size_t j = i + 1;
    for (; j < messages.size() && (messages[j].Blank || isUser(messages[j])); ++j)
      if (!messages[j].Blank) rest.append("\n\n").append(messages[j].Content);
    writeJoined(out, m, rest);
    last = &m;
    i = j - 1;
  }
  writeTail(out, tools);
}

void History::push_back(Message m) {
  const bool added = pushWithin(std::move(m), SIZE_MAX);
  (void)added;  // no wire form reaches SIZE_MAX
}

// Whether a user message appended at index at follows tool results whose
// calls came without reasoning_content, with only Blank replies between.
bool History::needsNoReply(size_t at) const {
  size_t i = at;
  while (i > 0 && messages_[i - 1].Blank) --i;
  if (i == 0 || !isToolResult(messages_[i - 1])) return false;
  while (i > 0 && (messages_[i - 1].Blank || isToolResult(messages_[i - 1]))) --i;
  return i == 0 || !(messages_[i - 1].FromService && messages_[i - 1].ReasoningContent);
}

// The piece of the run of user messages from start, with next joined at its end.
std::string History::runPiece(size_t start, const Message& next) const {
  std::string rest;
  for (size_t i = start + 1; i < messages_.size(); ++i)
    if (!messages_[i].Blank) rest.append("\n\n").append(messages_[i].Content);
  rest.append("\n\n").append(next.Content);
  std::string piece;
  piece.reserve(wire_[start].size() + rest.size() + rest.size() / 4);
  if (wire_[start].front() == ',') piece.push_back(',');
  if (needsNoReply(start)) writeNoReply(piece);
  writeJoined(piece, messages_[start], rest);
  return piece;
}

bool History::pushWithin(Message m, size_t limit, size_t* wanted) {
  const size_t room = limit - std::min(limit, wire_bytes_);
  const size_t at = messages_.size();
  const bool joins = !m.Blank && isUser(m) && run_ != kNoRun;
  std::string wire;    // stays empty for a Blank message or one joined to the run
  std::string joined;  // the run's piece with m in it
  size_t grown = wire_bytes_;
  if (joins) {
    joined = runPiece(run_, m);
    grown = grown - wire_[run_].size() + joined.size();
  } else if (!m.Blank) {
    // Escaping never shrinks a text, so a content longer than the room is
    // refused before it is written out.
    if (m.Content.size() > room) {
      if (wanted) *wanted = m.Content.size();
      return false;
    }
    if (wire_bytes_ > 0) wire.push_back(',');
    if (isUser(m) && needsNoReply(at)) writeNoReply(wire);
    // Room for the usual escapes up front; pages reserved but never touched cost nothing.
    size_t estimate = 96 + m.Role.size() + m.Content.size() + m.ToolCallID.size() + m.Name.size() +
                      (m.ReasoningContent ? m.ReasoningContent->size() : 0) + m.ReasoningDetails.size() +
                      m.ThinkingBlocks.size();
    for (const ToolCall& c : m.ToolCalls)
      estimate += 96 + c.ID.size() + c.Function.Arguments.size() + c.ExtraContent.size();
    wire.reserve(estimate + estimate / 4);
    writeMessage(wire, m);
    grown += wire.size();
  }
  if (grown > limit) {
    if (wanted) *wanted = grown - std::min(grown, wire_bytes_);
    return false;
  }
  // The record goes in first: should it fail for memory, neither side changed.
  messages_.push_back(std::move(m));
  try {
    wire_.push_back(std::move(wire));
  } catch (...) {
    messages_.pop_back();
    throw;
  }
  if (joins) {
    wire_[run_].swap(joined);
  } else if (!messages_.back().Blank) {
    run_ = isUser(messages_.back()) ? at : kNoRun;
  }
  wire_bytes_ = grown;
  return true;
}

namespace {

constexpr char kIDChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string newCallID(CallIDs& ids) {
  for (;;) {
    std::string id(9, ' ');
    for (char& c : id) c = kIDChars[ids.random() % (sizeof kIDChars - 1)];
    if (ids.used.insert(id).second) return id;
  }
}

void repair(Message& m, CallIDs& ids) {
  m.FromService = true;
  // An id seen before in the run (local servers number afresh in every reply)
  // would be refused as a duplicate; the first to bring it keeps it. Every id
  // of the reply counts as taken before any is made up.
  std::vector<bool> remade(m.ToolCalls.size());
  for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
    const std::string& id = m.ToolCalls[i].ID;
    remade[i] = id.empty() || !ids.used.insert(id).second;
  }
  for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
    ToolCall& c = m.ToolCalls[i];
    // Only function tools are offered, and no schema knows another type for them.
    c.Type = "function";
    if (remade[i]) c.ID = newCallID(ids);
  }
  m.Blank = m.ToolCalls.empty() && trimSpace(m.Content).empty();
}

}  // namespace

Result<Message> interpretResponse(long status, const std::string& body, CallIDs& ids) {
  if (status >= 400) return fail("api error " + std::to_string(status) + ": " + body);
  auto tree = json::parse(body, &kResponseShape);
  if (!tree) return decodeFailure(std::move(tree).error(), body);
  chatResponse resp;
  if (Status s = decodeResponse(*tree, resp)) return decodeFailure(std::move(*s), body);
  if (resp.Error) return fail("api error: " + resp.Error->Message);
  if (resp.Choices.empty()) return fail("no choices in response: " + body);
  chatChoice& first = resp.Choices.front();
  if (first.Error || first.FinishReason == "error") {
    if (first.Error && first.Error->Message) return fail("api error: " + *first.Error->Message);
    return fail("api error: finish_reason \"error\"");
  }
  Message m = std::move(first.Message);
  repair(m, ids);
  m.PromptTokens = std::move(resp.PromptTokens);
  return m;
}

Client NewClient(std::string baseURL, std::string apiKey, std::string model, long timeout_ms, WaitHook onWait) {
  // An empty Expect keeps libcurl from waiting for "100 Continue" on large bodies.
  std::vector<std::string> headers = {"Content-Type: application/json", "Expect:"};
  // A line break in the key would let it write extra header lines; Chat refuses such a key.
  if (!apiKey.empty() && !unsafeHeaderValue(apiKey)) headers.push_back("Authorization: Bearer " + apiKey);
  auto h = http::newClient(baseURL + "/chat/completions", headers, timeout_ms, std::move(onWait));
  return Client{std::move(baseURL), std::move(apiKey), std::move(model), std::move(h), std::make_shared<CallIDs>()};
}

namespace {

Result<Message> exchange(const Client& c, const History& messages, const std::vector<Tool>& tools) {
  if (unsafeHeaderValue(c.APIKey))
    return fail("invalid Authorization header: the API key holds a carriage return, line feed or NUL byte; "
                "no request was sent");
  // Only the head and the tail are written now; every message was written
  // once, when it joined the history.
  std::string head, tail;
  writeHead(head, c.Model);
  writeTail(tail, tools);
  const std::vector<std::string>& kept = messages.wire();
  http::Body body;
  body.size = head.size() + messages.wireBytes() + tail.size();
  body.count = kept.size() + 2;
  body.piece = [&](size_t i) -> std::string_view {
    if (i == 0) return head;
    if (i <= kept.size()) return kept[i - 1];
    return tail;
  };
  auto r = http::post(*c.HTTP, body);
  if (!r) return fail(std::move(r).error());
  auto m = interpretResponse(r->status, r->body, *c.IDs);
  if (!m) {
    auto facts = std::make_shared<ExchangeFacts>();
    facts->url = http::shownURL(c.BaseURL + "/chat/completions");
    facts->status = r->status;
    facts->retryAfter = std::move(r->retryAfter);
    facts->body = std::move(r->body);
    Error e = std::move(m).error();
    e.exchange = std::move(facts);
    return fail(std::move(e));
  }
  m->RequestBytes = body.size;
  return m;
}

}  // namespace

Result<Message> Client::Chat(const History& messages, const std::vector<Tool>& tools) const {
  try {
    return exchange(*this, messages, tools);
  } catch (const std::bad_alloc&) {
    // A history or reply too large for memory fails this exchange, not the program.
    return fail("Post \"" + http::shownURL(BaseURL + "/chat/completions") + "\": " + std::strerror(ENOMEM));
  }
}

}  // namespace dorbin
