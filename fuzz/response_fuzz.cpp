// A response body of any bytes: decoded or refused, never a crash; a failure
// text always carries the body it came with.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "openai.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  dorbin::CallIDs ids;
  auto r = dorbin::interpretResponse(200, body, ids);
  if (!r) {
    const std::string& text = r.error().text;
    if (text.rfind("api error: ", 0) != 0 && text.find(body) == std::string::npos) std::abort();
    return 0;
  }
  // Whatever came back can be written on the next request.
  std::string out;
  dorbin::writeMessage(out, *r);
  return 0;
}
