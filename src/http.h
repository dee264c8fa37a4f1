// One exchange of bytes over libcurl: a POST of a body read out piece by
// piece, and the status and body that come back. Knows nothing of chat messages.
#ifndef DORBIN_HTTP_H_
#define DORBIN_HTTP_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace dorbin {

inline constexpr long kDefaultTimeoutMs = 120'000;

// The largest reply body taken. Chat replies are a few kilobytes to a few
// megabytes; a larger one would only fill memory, and where memory is limited
// by a cgroup that ends the process instead of failing an allocation.
inline constexpr size_t kMaxReply = 64 << 20;

// Told how long the exchange under way has waited, about once a second, and
// once more when it ends (finished); a terminal shows a sign of life with it.
using WaitHook = std::function<void(double seconds, bool finished)>;

namespace http {

// The libcurl easy handle and every buffer it points at, kept in one heap
// block so the addresses libcurl holds never move.
struct Client;

// A request body handed over as pieces, sent one after another without being
// joined: piece(i) for i below count, size bytes in all. The pieces must stay
// as they are until post returns; a redirect or a retry reads them again.
struct Body {
  size_t size = 0;
  size_t count = 0;
  std::function<std::string_view(size_t)> piece;
};

struct Response {
  long status = 0;
  std::string body;
  std::string retryAfter;  // the Retry-After header of the last response, trimmed; "" without one
};

// One handle for the whole run, so connections are reused. headers are whole
// header lines ("Name: value"). timeout_ms bounds each whole exchange, 0 means
// no limit. onWait, when set, is driven by the transfer's progress: no thread,
// timer or signal. Only http and https are spoken, and a redirect from an
// https URL is followed only to https. No content encoding is offered or
// decoded, and a reply whose transfer coding is anything but chunked is
// refused: a tiny compressed reply could unpack to gigabytes.
[[nodiscard]] std::shared_ptr<Client> newClient(std::string url, const std::vector<std::string>& headers,
                                                long timeout_ms, WaitHook onWait);

// POSTs body to the client's URL and returns whatever status came back, with
// its body. A failed exchange is "Post \"<url>\": <reason>": libcurl's, or
// "reply sent with transfer encoding \"<value>\", which is not decoded", or
// "reply larger than 64 MiB" for a body over kMaxReply, declared or received.
// Its Error carries the URL, libcurl's code, the URL it ended at and the
// proxy variable that applies.
[[nodiscard]] Result<Response> post(Client& c, const Body& body);

// The environment variable whose proxy libcurl takes for url, as it is
// spelled there, or "" when none does or that cannot be told: http_proxy for
// http (libcurl never reads HTTP_PROXY, which a CGI server sets from a
// request header), https_proxy then HTTPS_PROXY for https, then all_proxy
// and ALL_PROXY; empty values count as unset. A no_proxy (or NO_PROXY) entry
// that names the host, a domain of it, or that libcurl versions read apart
// ("*", an address range) makes it "".
[[nodiscard]] std::string proxyVariable(const std::string& url);

// url as it may be shown: a password in it becomes "xxxxx". The user part
// ends at the last "@" of the authority (of the whole text, for a URL
// libcurl cannot read), so an "@" or "/" of the password's own is hidden too.
[[nodiscard]] std::string shownURL(std::string_view url);

}  // namespace http
}  // namespace dorbin

#endif  // DORBIN_HTTP_H_
