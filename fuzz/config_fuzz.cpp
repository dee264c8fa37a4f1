// A .config.json of any bytes: a map or an error, never a crash.
#include <cstdint>
#include <string>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = dorbin::parseJSONConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r.has_value();
  return 0;
}
