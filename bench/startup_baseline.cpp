// The floor for start-up: a program linked with the same libraries that
// writes the same bytes as "dorbin </dev/null" and exits.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <curl/curl.h>
#include <utf8proc.h>

int main() {
  // Touch both libraries so the linker keeps them, as the agent does.
  if (utf8proc_category(0x41) != UTF8PROC_CATEGORY_LU || !curl_version()) return 1;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  std::string out = std::string("Dorbin agent \xE2\x80\x94 model=gpt-4o-mini  root=") + cwd +
                    "\nType your request and press Enter. Ctrl+D or /exit to quit.\n\n> \n";
  return write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
