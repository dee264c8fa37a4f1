#include "openai.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include <curl/curl.h>

namespace dorbin {

namespace {

constexpr char kUserAgent[] = "dorbin/0.1.0";
#ifndef CURL_WRITEFUNC_ERROR  // before 7.87, any short count fails the transfer
#define CURL_WRITEFUNC_ERROR 0
#endif

// A declared length only sizes the first allocation; a hostile one must not.
constexpr curl_off_t kMaxReserve = 256 << 20;

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

struct HTTPClient {
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  // The body of the exchange under way, read out by libcurl as it sends:
  // part 0 the head (model), then each kept message of the history, then the
  // tail (tools). `part` and `offset` say how far it got.
  std::string head, tail;
  const History* history = nullptr;
  size_t part = 0, offset = 0;
  std::string response;
  CallIDs ids;
  WaitHook onWait;
  std::chrono::steady_clock::time_point started;
  bool first_chunk = true;
  bool bad_key = false;
};

namespace {

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) noexcept {
  auto* h = static_cast<HTTPClient*>(userdata);
  const size_t n = size * nmemb;
  try {
    if (h->first_chunk) {
      h->first_chunk = false;
      curl_off_t len = -1;
      if (curl_easy_getinfo(h->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0)
        h->response.reserve(static_cast<size_t>(std::min(len, kMaxReserve)));
    }
    h->response.append(data, n);
    return n;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t bodyParts(const HTTPClient& h) { return h.history->wire().size() + 2; }

std::string_view bodyPart(const HTTPClient& h, size_t i) {
  if (i == 0) return h.head;
  if (i <= h.history->wire().size()) return h.history->wire()[i - 1];
  return h.tail;
}

// Copies the next bytes of the body into libcurl's buffer.
size_t onUpload(char* buf, size_t size, size_t nitems, void* userdata) noexcept {
  auto* h = static_cast<HTTPClient*>(userdata);
  size_t room = size * nitems, n = 0;
  while (room > 0 && h->part < bodyParts(*h)) {
    const std::string_view p = bodyPart(*h, h->part);
    const size_t take = std::min(room, p.size() - h->offset);
    std::memcpy(buf + n, p.data() + h->offset, take);
    n += take;
    room -= take;
    h->offset += take;
    if (h->offset == p.size()) {
      ++h->part;
      h->offset = 0;
    }
  }
  return n;
}

// Rewinds the body, for a redirect that keeps the POST or a request sent
// again on a connection that was closed under it.
int onSeek(void* userdata, curl_off_t to, int origin) noexcept {
  auto* h = static_cast<HTTPClient*>(userdata);
  if (origin != SEEK_SET || to < 0) return CURL_SEEKFUNC_CANTSEEK;
  h->part = 0;
  h->offset = 0;
  auto left = static_cast<size_t>(to);
  while (h->part < bodyParts(*h) && left >= bodyPart(*h, h->part).size()) left -= bodyPart(*h, h->part++).size();
  if (left > 0 && h->part == bodyParts(*h)) return CURL_SEEKFUNC_FAIL;
  h->offset = left;
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* h = static_cast<HTTPClient*>(userdata);
  try {
    h->onWait(std::chrono::duration<double>(std::chrono::steady_clock::now() - h->started).count(), false);
  } catch (...) {
  }
  return 0;
}

// Only http and https, for the request and for redirects. The options named
// by text came with 7.85; a libcurl older at run time than the headers refuses
// them, and the masks, which every version knows, do the same.
void limitProtocols(CURL* e) {
#if LIBCURL_VERSION_NUM >= 0x075500
  if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK)
    return;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

bool unsafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void writeToolCall(std::string& out, const ToolCall& c) {
  out += "{\"id\":";
  json::appendString(out, c.ID);
  out += ",\"type\":";
  json::appendString(out, c.Type);
  out += ",\"function\":{\"name\":";
  json::appendString(out, c.Function.Name);
  out += ",\"arguments\":";
  json::appendString(out, c.Function.Arguments);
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
    switch (json::matchField(key, {"role", "content", "tool_calls", "tool_call_id", "name", "reasoning_content"})) {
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
      case 2: s = decodeList(val, out.ToolCalls, "tool_calls", decodeToolCall); break;
      case 3: s = json::decodeText(val, out.ToolCallID, "tool_call_id"); break;
      case 4: s = json::decodeText(val, out.Name, "name"); break;
      default: break;
    }
    if (s) return s;
  }
  return std::nullopt;
}

struct chatChoice {
  dorbin::Message Message;
  std::string FinishReason;
};

struct apiError {
  std::string Message;
  std::string Type;
};

struct chatResponse {
  std::vector<chatChoice> Choices;
  std::optional<apiError> Error;
};

Status decodeChoice(Value& v, chatChoice& out) {
  if (v.kind == Kind::Null) return std::nullopt;
  if (v.kind != Kind::Object) return json::kindError(v.kind, "record in list field \"choices\"");
  for (auto& [key, val] : v.members) {
    Status s;
    switch (json::matchField(key, {"message", "finish_reason"})) {
      case 0: s = decodeMessage(val, out.Message); break;
      case 1: s = json::decodeText(val, out.FinishReason, "finish_reason"); break;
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
    switch (json::matchField(key, {"choices", "error"})) {
      case 0: s = decodeList(val, out.Choices, "choices", decodeChoice); break;
      case 1: s = decodeAPIError(val, out.Error); break;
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
  json::appendString(out, m.Role);
  if (!m.Content.empty() || m.ToolCalls.empty()) {
    out += ",\"content\":";
    json::appendString(out, m.Content);
  }
  if (m.ReasoningContent) {
    out += ",\"reasoning_content\":";
    json::appendString(out, *m.ReasoningContent);
  }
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

void writeChatRequest(std::string& out, std::string_view model, const std::vector<Message>& messages,
                      const std::vector<Tool>& tools) {
  writeHead(out, model);
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(',');
    writeMessage(out, messages[i]);
  }
  writeTail(out, tools);
}

void History::push_back(Message m) {
  std::string wire;
  if (!messages_.empty()) wire.push_back(',');
  // Room for the usual escapes up front; pages reserved but never touched cost nothing.
  size_t estimate = 96 + m.Role.size() + m.Content.size() + m.ToolCallID.size() + m.Name.size() +
                    (m.ReasoningContent ? m.ReasoningContent->size() : 0);
  for (const ToolCall& c : m.ToolCalls) estimate += 96 + c.ID.size() + c.Function.Arguments.size() + c.ExtraContent.size();
  wire.reserve(estimate + estimate / 4);
  writeMessage(wire, m);
  // The record goes in first: should it fail for memory, neither side changed.
  messages_.push_back(std::move(m));
  try {
    wire_.push_back(std::move(wire));
  } catch (...) {
    messages_.pop_back();
    throw;
  }
  wire_bytes_ += wire_.back().size();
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
  if (m.Role.empty()) m.Role = "assistant";
  // Every id of the reply counts as taken before any is made up.
  for (const ToolCall& c : m.ToolCalls)
    if (!c.ID.empty()) ids.used.insert(c.ID);
  for (ToolCall& c : m.ToolCalls) {
    if (c.Type.empty()) c.Type = "function";
    if (c.ID.empty()) c.ID = newCallID(ids);
  }
}

}  // namespace

Result<Message> interpretResponse(long status, const std::string& body, CallIDs& ids) {
  if (status >= 400) return fail("api error " + std::to_string(status) + ": " + body);
  auto tree = json::parse(body);
  if (!tree) return decodeFailure(std::move(tree).error(), body);
  chatResponse resp;
  if (Status s = decodeResponse(*tree, resp)) return decodeFailure(std::move(*s), body);
  if (resp.Error) return fail("api error: " + resp.Error->Message);
  if (resp.Choices.empty()) return fail("no choices in response: " + body);
  Message m = std::move(resp.Choices.front().Message);
  repair(m, ids);
  return m;
}

Client NewClient(std::string baseURL, std::string apiKey, std::string model, long timeout_ms, WaitHook onWait) {
  auto h = std::make_shared<HTTPClient>();
  h->onWait = std::move(onWait);
  h->url = baseURL + "/chat/completions";
  h->easy.reset(curl_easy_init());
  if (CURL* e = h->easy.get()) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect keeps libcurl from waiting for "100 Continue" on large bodies.
    if (list) list = curl_slist_append(list, "Expect:");
    if (!apiKey.empty()) {
      // A line break in the key would let it write extra header lines.
      h->bad_key = unsafeHeaderValue(apiKey);
      if (list && !h->bad_key) list = curl_slist_append(list, ("Authorization: Bearer " + apiKey).c_str());
    }
    h->headers.reset(list);
    curl_easy_setopt(e, CURLOPT_URL, h->url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    limitProtocols(e);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, h.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, h.get());
    if (h->onWait) {
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, h.get());
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);
  }
  return Client{std::move(baseURL), std::move(apiKey), std::move(model), std::move(h)};
}

namespace {

Result<Message> exchange(HTTPClient& h, const std::string& model, const History& messages,
                         const std::vector<Tool>& tools) {
  if (!h.easy) return fail("http client: curl_easy_init failed");
  if (h.bad_key)
    return fail("invalid Authorization header: the API key holds a carriage return, line feed or NUL byte; "
                "no request was sent");
  // Only the head and the tail are written now; every message was written
  // once, when it joined the history.
  h.head.clear();
  writeHead(h.head, model);
  h.tail.clear();
  writeTail(h.tail, tools);
  h.history = &messages;
  h.part = 0;
  h.offset = 0;
  const size_t total = h.head.size() + messages.wireBytes() + h.tail.size();

  CURL* e = h.easy.get();
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total));
  h.response.clear();
  h.first_chunk = true;
  h.errbuf[0] = '\0';
  h.started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(e);
  h.history = nullptr;  // the caller's; read only while sending
  if (h.onWait) h.onWait(std::chrono::duration<double>(std::chrono::steady_clock::now() - h.started).count(), true);
  if (rc != CURLE_OK) {
    std::string reason = h.errbuf[0] ? h.errbuf : curl_easy_strerror(rc);
    return fail("Post \"" + h.url + "\": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return interpretResponse(status, h.response, h.ids);
}

}  // namespace

Result<Message> Client::Chat(const History& messages, const std::vector<Tool>& tools) const {
  try {
    return exchange(*HTTP, Model, messages, tools);
  } catch (const std::bad_alloc&) {
    // A history or reply too large for memory fails this exchange, not the program.
    HTTP->response = std::string();
    return fail("Post \"" + HTTP->url + "\": " + std::strerror(ENOMEM));
  }
}

}  // namespace dorbin
