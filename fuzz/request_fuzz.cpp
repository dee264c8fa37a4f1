// Any history of messages, with odd bytes, empty fields and tool calls:
// the request written for it is one JSON document the reader accepts, whose
// messages (as sent: blank replies left out, user runs joined, placeholders
// after tool results) read back to the same records (each invalid byte as
// U+FFFD), with members in the wire's order; and the history's kept form is
// that request's "messages" array byte for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json.h"
#include "openai.h"

using dorbin::fuzz::repaired;
using dorbin::fuzz::require;
using dorbin::json::Kind;
using dorbin::json::Value;

namespace {

// Returns the first member whose key matches, or nullptr when there is none. The pointer leads
// into v, so v must outlive it.
const Value* member(const Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}

// A null v breaks the invariant instead of being dereferenced, so callers can pass what member()
// returns without checking it first. The comparison is with the repaired original because a lone
// 0xFF byte, for one, reads back as U+FFFD and not as itself.
void requireText(const Value* v, std::string_view original, const char* what) {
  require(v && v->kind == Kind::String && v->text == repaired(original), what);
}

// Each field is drawn independently, so odd mixtures arise, such as a user message with tool calls
// or a Blank one with content. The order of the draws decides what a saved input means: moving one
// changes the message that the same bytes produce.
dorbin::Message message(FuzzedDataProvider& in) {
  static const char* roles[] = {"user", "tool", "assistant", "system"};
  dorbin::Message m;
  m.Role = in.ConsumeBool() ? roles[in.ConsumeIntegralInRange<size_t>(0, 3)] : in.ConsumeRandomLengthString(12);
  m.FromService = in.ConsumeBool();
  m.Content = in.ConsumeRandomLengthString(300);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    dorbin::ToolCall c;
    c.ID = in.ConsumeRandomLengthString(16);
    c.Type = in.ConsumeBool() ? "function" : in.ConsumeRandomLengthString(8);
    c.Function.Name = in.ConsumeRandomLengthString(16);
    c.Function.Arguments = in.ConsumeRandomLengthString(100);
    if (in.ConsumeBool()) {
      // Extra content is held as compact JSON, as the reader keeps it.
      const std::string doc = in.ConsumeRandomLengthString(60);
      // Text that does not parse leaves ExtraContent empty, and checkMessage then expects no
      // extra_content member at all.
      if (auto v = dorbin::json::parse(doc)) c.ExtraContent = dorbin::json::compact(v->raw);
    }
    m.ToolCalls.push_back(std::move(c));
  }
  if (in.ConsumeBool()) m.ToolCallID = in.ConsumeRandomLengthString(16);
  if (in.ConsumeBool()) m.Name = in.ConsumeRandomLengthString(16);
  // Set but empty differs from unset here: checkMessage expects a reasoning_content member for ""
  // and none when the field was never set.
  if (in.ConsumeBool()) m.ReasoningContent = in.ConsumeRandomLengthString(100);
  // Like extra content, held as compact JSON.
  for (std::string* kept : {&m.ReasoningDetails, &m.ThinkingBlocks}) {
    if (!in.ConsumeBool()) continue;
    const std::string doc = in.ConsumeRandomLengthString(60);
    if (auto v = dorbin::json::parse(doc)) *kept = dorbin::json::compact(v->raw);
  }
  m.Blank = in.ConsumeBool();
  return m;
}

// Builds the expected key list first and compares it whole, so a missing, extra, repeated or
// misplaced member fails before any value is looked at. The later checks rely on that: details and
// blocks are dereferenced without a null test of their own.
void checkMessage(const Value& got, const dorbin::Message& m) {
  require(got.kind == Kind::Object, "each message is an object");
  std::vector<std::string> order{"role"};
  // Empty content is left out only when there are tool calls. With Content "" and no calls the
  // member is still expected, as "".
  const bool content = !m.Content.empty() || m.ToolCalls.empty();
  if (content) order.push_back("content");
  if (m.ReasoningContent) order.push_back("reasoning_content");
  if (!m.ReasoningDetails.empty()) order.push_back("reasoning_details");
  if (!m.ThinkingBlocks.empty()) order.push_back("thinking_blocks");
  if (!m.ToolCalls.empty()) order.push_back("tool_calls");
  if (!m.ToolCallID.empty()) order.push_back("tool_call_id");
  if (!m.Name.empty()) order.push_back("name");
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.members) keys.push_back(k);
  require(keys == order, "members are the non-empty fields, in the wire's order");
  // FromService outweighs Role: such a message must go out as "assistant" even if Role holds
  // "tool" or random bytes.
  requireText(member(got, "role"), m.FromService ? "assistant" : m.Role, "role reads back");
  if (content) requireText(member(got, "content"), m.Content, "content reads back");
  if (m.ReasoningContent) requireText(member(got, "reasoning_content"), *m.ReasoningContent, "reasoning reads back");
  if (!m.ToolCallID.empty()) requireText(member(got, "tool_call_id"), m.ToolCallID, "tool_call_id reads back");
  if (!m.Name.empty()) requireText(member(got, "name"), m.Name, "name reads back");
  const Value* details = member(got, "reasoning_details");
  require(m.ReasoningDetails.empty() || dorbin::json::compact(details->raw) == m.ReasoningDetails,
          "reasoning details go back as they were kept");
  const Value* blocks = member(got, "thinking_blocks");
  require(m.ThinkingBlocks.empty() || dorbin::json::compact(blocks->raw) == m.ThinkingBlocks,
          "thinking blocks go back as they were kept");
  if (m.ToolCalls.empty()) return;
  const Value* calls = member(got, "tool_calls");
  require(calls && calls->kind == Kind::Array && calls->items.size() == m.ToolCalls.size(), "every tool call is there");
  for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
    const Value& c = calls->items[i];
    const dorbin::ToolCall& want = m.ToolCalls[i];
    requireText(member(c, "id"), want.ID, "a call's id reads back");
    requireText(member(c, "type"), want.Type, "a call's type reads back");
    const Value* fn = member(c, "function");
    require(fn && fn->kind == Kind::Object, "a call's function is an object");
    requireText(member(*fn, "name"), want.Function.Name, "a call's name reads back");
    // Arguments travel as a string, not as a nested object. {"a":1} is expected back as that same
    // text, while [1], an empty string or a cut-off {"a": is expected as {}.
    auto args = dorbin::json::parse(want.Function.Arguments);
    const bool object = args && args->kind == Kind::Object;
    requireText(member(*fn, "arguments"), object ? want.Function.Arguments : "{}",
                "a call's arguments read back, or {} when they are not one object");
    const Value* extra = member(c, "extra_content");
    require(want.ExtraContent.empty() ? extra == nullptr : extra && dorbin::json::compact(extra->raw) == want.ExtraContent,
            "extra content goes back as it was kept");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string model = in.ConsumeRandomLengthString(20);
  std::vector<dorbin::Message> messages;
  dorbin::History history;
  // Stops once the input is used up, since further draws would only add messages with empty
  // fields.
  for (int n = in.ConsumeIntegralInRange(0, 8); n > 0 && in.remaining_bytes() > 0; --n) {
    messages.push_back(message(in));
    // The history gets the same messages one by one, while writeChatRequest gets them all at once;
    // the last check compares the two results.
    history.push_back(messages.back());
  }
  std::string body;
  dorbin::writeChatRequest(body, model, messages, {});
  require(dorbin::fuzz::validUTF8(body), "the body is valid UTF-8");
  auto v = dorbin::json::parse(body);
  require(v && v->kind == Kind::Object, "the body is one JSON object");
  requireText(member(*v, "model"), model, "the model reads back");
  // Points into v and may be null until the size check below has passed.
  const Value* got = member(*v, "messages");
  // The messages as sent: the blank left out, user messages with nothing
  // between them as one, and a placeholder reply between tool results and a
  // user message unless the reply before those results carried reasoning.
  std::vector<dorbin::Message> sent;
  // Whether the reply before the latest run of tool results carried reasoning. Each new run sets
  // it afresh.
  bool reasoned = false;
  // Role counts only when the message is not from the service, so a service message whose Role
  // says "user" is neither joined nor preceded by a placeholder.
  auto ours = [](const dorbin::Message& m, std::string_view role) { return !m.FromService && m.Role == role; };
  for (const dorbin::Message& m : messages) {
    // Skipped before any state is touched, so user "a", a blank, user "b" become one message,
    // "a\n\nb".
    if (m.Blank) continue;
    if (ours(m, "user") && !sent.empty() && ours(sent.back(), "user")) {
      sent.back().Content += "\n\n" + m.Content;
      continue;
    }
    // User, tool, user without reasoning thus gives four messages: user, tool, "(no reply)", user.
    if (ours(m, "user") && !sent.empty() && ours(sent.back(), "tool") && !reasoned)
      sent.push_back({"assistant", "(no reply)", {}, "", ""});
    // Only the first result of a run looks back, and it must do so before the push below; a second
    // result would find a tool message there, not the reply.
    if (ours(m, "tool") && (sent.empty() || !ours(sent.back(), "tool")))
      reasoned = !sent.empty() && sent.back().FromService && sent.back().ReasoningContent;
    sent.push_back(m);
  }
  require(got && got->kind == Kind::Array && got->items.size() == sent.size(), "every message but the blank is there");
  for (size_t i = 0; i < sent.size(); ++i) checkMessage(got->items[i], sent[i]);

  // The pieces are joined with nothing between them, so the commas must already be part of them
  // for the array to match.
  std::string kept;
  for (const std::string& w : history.wire()) kept += w;
  require(kept.size() == history.wireBytes(), "the kept size is the joined size");
  require(got->raw == "[" + kept + "]", "the kept form is the written messages array");
  return 0;
}
