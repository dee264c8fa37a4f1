#include "http.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <curl/curl.h>

#include "text.h"

namespace dorbin::http {

namespace {

constexpr char kUserAgent[] = "dorbin/" DORBIN_VERSION;
#ifndef CURL_WRITEFUNC_ERROR  // before 7.87, any short count fails the transfer
#define CURL_WRITEFUNC_ERROR 0
#endif

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

struct Client {
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  // The body of the exchange under way, read out by libcurl as it sends;
  // `part` and `offset` say how far it got.
  const Body* body = nullptr;
  size_t part = 0, offset = 0;
  std::string response;
  WaitHook onWait;
  std::chrono::steady_clock::time_point started;
  bool first_chunk = true;
  bool in_transfer_encoding = false;  // the last header line was Transfer-Encoding
  std::string refused;                // why a callback stopped the transfer
  std::string retry_after;            // of the response under way
  std::string proxy_variable;         // for url, read once: the environment does not change
};

namespace {

constexpr char kTooLarge[] = "reply larger than 64 MiB";

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) noexcept {
  auto* h = static_cast<Client*>(userdata);
  const size_t n = size * nmemb;
  try {
    if (h->first_chunk) {
      h->first_chunk = false;
      curl_off_t len = -1;
      if (curl_easy_getinfo(h->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len > 0) {
        if (len > static_cast<curl_off_t>(kMaxReply)) {
          h->refused = kTooLarge;
          return CURL_WRITEFUNC_ERROR;
        }
        h->response.reserve(static_cast<size_t>(len));
      }
    }
    if (n > kMaxReply - h->response.size()) {
      h->refused = kTooLarge;
      return CURL_WRITEFUNC_ERROR;
    }
    h->response.append(data, n);
    return n;
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;
  }
}

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl undoes a gzip or deflate transfer coding whether or not one was
// asked for, so 2,638 bytes could unpack to gigabytes: a reply coded with
// anything but chunked stops at its headers. A folded line continues the
// header before it.
size_t onHeader(char* data, size_t size, size_t nitems, void* userdata) noexcept {
  auto* h = static_cast<Client*>(userdata);
  const size_t n = size * nitems;
  constexpr std::string_view kName = "transfer-encoding:";
  constexpr std::string_view kRetryAfter = "retry-after:";
  std::string_view line(data, n), value;
  const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
  // Each response of a redirect chain starts with its status line; only the last one's header counts.
  if (startsWithFold(line, "http/")) {
    h->retry_after.clear();
  } else if (startsWithFold(line, kRetryAfter)) {
    try {
      h->retry_after = trimHeaderSpace(line.substr(kRetryAfter.size()));
    } catch (...) {
    }
  }
  if (folded && h->in_transfer_encoding) {
    value = line;
  } else if (startsWithFold(line, kName)) {
    value = line.substr(kName.size());
    h->in_transfer_encoding = true;
  } else {
    if (!folded) h->in_transfer_encoding = false;
    return n;
  }
  value = trimHeaderSpace(value);
  for (std::string_view rest = value; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string_view coding = trimHeaderSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!coding.empty() && !equalsFold(coding, "chunked")) {
      try {
        h->refused = "reply sent with transfer encoding " + quote(value) + ", which is not decoded";
      } catch (...) {
      }
      return 0;
    }
  }
  return n;
}

// Copies the next bytes of the body into libcurl's buffer.
size_t onUpload(char* buf, size_t size, size_t nitems, void* userdata) noexcept {
  auto* h = static_cast<Client*>(userdata);
  size_t room = size * nitems, n = 0;
  while (room > 0 && h->part < h->body->count) {
    const std::string_view p = h->body->piece(h->part);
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
  auto* h = static_cast<Client*>(userdata);
  if (origin != SEEK_SET || to < 0) return CURL_SEEKFUNC_CANTSEEK;
  const Body& b = *h->body;
  h->part = 0;
  h->offset = 0;
  auto left = static_cast<size_t>(to);
  while (h->part < b.count && left >= b.piece(h->part).size()) left -= b.piece(h->part++).size();
  if (left > 0 && h->part == b.count) return CURL_SEEKFUNC_FAIL;
  h->offset = left;
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* h = static_cast<Client*>(userdata);
  try {
    h->onWait(std::chrono::duration<double>(std::chrono::steady_clock::now() - h->started).count(), false);
  } catch (...) {
  }
  return 0;
}

// Only http and https for the request; a redirect from https stays on https,
// or the conversation would go on in clear. The options named by text came
// with 7.85; a libcurl older at run time than the headers refuses them, and
// the masks, which every version knows, do the same.
void limitProtocols(CURL* e, bool secure) {
#if LIBCURL_VERSION_NUM >= 0x075500
  if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK)
    return;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

// libcurl reads the scheme regardless of case.
bool startsHTTPS(std::string_view url) { return startsWithFold(url, "https:"); }

// The first of names set to a value (libcurl takes an empty one for unset), or nullptr.
const char* firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* v = std::getenv(name); v && *v) return name;
  return nullptr;
}

bool sameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Without IPv6 brackets and the dots libcurl drops at either end.
std::string_view bareHost(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Whether a no_proxy entry keeps host from the proxy in some libcurl version:
// it names the host or a domain of it, or holds "*" or an address range,
// which versions read apart.
bool mayBypass(std::string_view entry, std::string_view host) {
  if (entry.find_first_of("*/") != std::string_view::npos) return true;
  entry = bareHost(entry);
  if (entry.empty() || entry.size() > host.size()) return false;
  const size_t at = host.size() - entry.size();
  return sameFold(host.substr(at), entry) && (at == 0 || host[at - 1] == '.');
}

}  // namespace

std::string proxyVariable(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  char* host = nullptr;
  const bool parsed = u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool secure = parsed && std::string_view(scheme) == "https";
  const std::string bare(parsed ? bareHost(host) : "");
  curl_free(scheme);
  curl_free(host);
  if (!parsed) return "";
  const char* name = secure ? firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                            : firstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!name) return "";
  if (const char* bypass = firstSet({"no_proxy", "NO_PROXY"})) {
    for (std::string_view rest = std::getenv(bypass); !rest.empty();) {
      const size_t cut = rest.find_first_of(", ");
      if (mayBypass(rest.substr(0, cut), bare)) return "";
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }
  return name;
}

std::string shownURL(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  while (start < url.size() && url[start] == '/') ++start;  // libcurl reads http:///host as http://host
  // A URL libcurl reads has its user part in the authority; one it cannot
  // read may hold a password with a "/", "?" or "#" in it, so there
  // everything to the last "@" counts as the user part.
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  const bool parsed = u && curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK;
  std::string_view rest = url.substr(start);
  if (parsed) rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  const size_t colon = rest.substr(0, at == std::string_view::npos ? 0 : at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::shared_ptr<Client> newClient(std::string url, const std::vector<std::string>& headers, long timeout_ms,
                                  WaitHook onWait) {
  auto h = std::make_shared<Client>();
  h->onWait = std::move(onWait);
  h->url = std::move(url);
  h->proxy_variable = proxyVariable(h->url);
  h->easy.reset(curl_easy_init());
  if (CURL* e = h->easy.get()) {
    curl_slist* list = nullptr;
    for (const std::string& line : headers) {
      curl_slist* longer = curl_slist_append(list, line.c_str());
      if (!longer) break;
      list = longer;
    }
    h->headers.reset(list);
    curl_easy_setopt(e, CURLOPT_URL, h->url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // A server that moves http to https answers 301 or 302; libcurl would
    // turn the POST into a GET there, which the endpoint refuses.
    curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    limitProtocols(e, startsHTTPS(h->url));
    // CURLOPT_ACCEPT_ENCODING stays unset: nothing is offered and nothing decoded.
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get());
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
  return h;
}

Result<Response> post(Client& h, const Body& body) {
  if (!h.easy) return fail("http client: curl_easy_init failed");
  h.body = &body;
  h.part = 0;
  h.offset = 0;
  CURL* e = h.easy.get();
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
  h.response.clear();
  h.first_chunk = true;
  h.in_transfer_encoding = false;
  h.refused.clear();
  h.errbuf[0] = '\0';
  h.started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(e);
  h.body = nullptr;  // the caller's; read only while sending
  // Moved out on every way, so a large reply is not held on to after a failure.
  Response r;
  r.body = std::exchange(h.response, std::string());
  if (h.onWait) h.onWait(std::chrono::duration<double>(std::chrono::steady_clock::now() - h.started).count(), true);
  if (rc != CURLE_OK) {
    std::string reason = !h.refused.empty() ? h.refused : h.errbuf[0] ? h.errbuf : curl_easy_strerror(rc);
    auto facts = std::make_shared<ExchangeFacts>();
    facts->url = shownURL(h.url);
    facts->transport = rc;
    if (char* at = nullptr; curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &at) == CURLE_OK && at) facts->endedAt = at;
    facts->proxyVariable = h.proxy_variable;
    return fail(Error{"Post \"" + facts->url + "\": " + reason, nullptr, std::move(facts)});
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  r.retryAfter = std::move(h.retry_after);
  return r;
}

}  // namespace dorbin::http
