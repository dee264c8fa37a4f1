// Tool arguments of any bytes, decoded by the dispatcher on a root where
// nothing exists: the answer is a text, never a crash, and no file appears.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string args(reinterpret_cast<const char*>(data), size);
  // read_file on a root that does not exist: decoding is all that runs.
  std::string r = dorbin::runTool("/nonexistent-dorbin-fuzz-root", "read_file", args);
  if (r.empty()) std::abort();
  if (::access("/nonexistent-dorbin-fuzz-root", F_OK) == 0) std::abort();
  return 0;
}
