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
[[nodiscard]] Result<Response> post(Client& c, const Body& body);

}  // namespace http
}  // namespace dorbin

#endif  // DORBIN_HTTP_H_
