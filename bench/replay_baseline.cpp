// The floor for a session: a bare libcurl client that POSTs recorded request
// bodies, in order, over one reused connection, and reads each response whole.
// Usage: replay_baseline URL RECORDING (8-byte little-endian length, then body, repeated)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <curl/curl.h>

static size_t sink(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 2;
  const char* data = static_cast<const char*>(mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  headers = curl_slist_append(headers, "Expect:");
  std::string url = std::string(argv[1]) + "/chat/completions";
  std::string response;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  size_t off = 0;
  int exchanges = 0;
  while (off + 8 <= static_cast<size_t>(st.st_size)) {
    uint64_t len;
    std::memcpy(&len, data + off, 8);
    off += 8;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data + off);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    response.clear();
    if (curl_easy_perform(h) != CURLE_OK) return 1;
    off += len;
    ++exchanges;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  std::fprintf(stderr, "%d exchanges\n", exchanges);
  return 0;
}
