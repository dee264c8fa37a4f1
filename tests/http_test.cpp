#include "http.h"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace dorbin {
namespace {

constexpr const char* kProxyNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Each case sets only its own proxy variables; the runner's are put back after.
class ProxyVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// What libcurl takes, as measured with 7.88: HTTP_PROXY is never read, an
// empty value is none, and a no_proxy entry that might keep the host direct
// in any version names no variable.
TEST_F(ProxyVariable, NamesTheOneLibcurlTakes) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::string p = "http://user:pw@127.0.0.1:3128";
  const Case cases[] = {
      {"http://h.example/v1", {}, ""},
      {"http://h.example/v1", {{"http_proxy", p}}, "http_proxy"},
      {"http://h.example/v1", {{"HTTP_PROXY", p}}, ""},
      {"http://h.example/v1", {{"https_proxy", p}}, ""},
      {"HTTP://h.example/v1", {{"http_proxy", p}}, "http_proxy"},
      {"http://h.example/v1", {{"http_proxy", ""}, {"all_proxy", p}}, "all_proxy"},
      {"http://h.example/v1", {{"ALL_PROXY", p}}, "ALL_PROXY"},
      {"http://h.example/v1", {{"http_proxy", p}, {"all_proxy", p}}, "http_proxy"},
      {"https://h.example/v1", {{"https_proxy", p}}, "https_proxy"},
      {"https://h.example/v1", {{"HTTPS_PROXY", p}}, "HTTPS_PROXY"},
      {"https://h.example/v1", {{"https_proxy", p}, {"HTTPS_PROXY", p}}, "https_proxy"},
      {"https://h.example/v1", {{"https_proxy", ""}, {"HTTPS_PROXY", p}}, "HTTPS_PROXY"},
      {"https://h.example/v1", {{"http_proxy", p}}, ""},
      {"https://h.example/v1", {{"all_proxy", p}}, "all_proxy"},
      // no_proxy, then NO_PROXY
      {"http://h.example/v1", {{"http_proxy", p}, {"no_proxy", "h.example"}}, ""},
      {"http://h.example/v1", {{"http_proxy", p}, {"NO_PROXY", "H.EXAMPLE"}}, ""},
      {"http://h.example/v1", {{"http_proxy", p}, {"no_proxy", "other"}, {"NO_PROXY", "h.example"}}, "http_proxy"},
      {"http://h.example/v1", {{"http_proxy", p}, {"no_proxy", ""}, {"NO_PROXY", "h.example"}}, ""},
      {"http://api.h.example/v1", {{"http_proxy", p}, {"no_proxy", "a, .h.example"}}, ""},
      {"http://api.h.example/v1", {{"http_proxy", p}, {"no_proxy", "a,h.example."}}, ""},
      {"http://h.example./v1", {{"http_proxy", p}, {"no_proxy", "h.example"}}, ""},
      {"http://noth.example/v1", {{"http_proxy", p}, {"no_proxy", "h.example"}}, "http_proxy"},
      {"http://h.example/v1", {{"http_proxy", p}, {"no_proxy", "api.h.example,example.org"}}, "http_proxy"},
      {"http://127.0.0.1:8080/v1", {{"http_proxy", p}, {"no_proxy", "127.0.0.1"}}, ""},
      {"http://[::1]:8080/v1", {{"http_proxy", p}, {"no_proxy", "::1"}}, ""},
      {"http://h.example/v1", {{"http_proxy", p}, {"no_proxy", "*"}}, ""},
      {"http://h.example/v1", {{"http_proxy", p}, {"no_proxy", "a,*"}}, ""},
      {"http://10.1.2.3/v1", {{"http_proxy", p}, {"no_proxy", "10.0.0.0/8"}}, ""},
      {"not a url", {{"http_proxy", p}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + ::testing::PrintToString(c.env));
    for (const char* name : kProxyNames) ::unsetenv(name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(http::proxyVariable(c.url), c.want);
  }
}

}  // namespace
}  // namespace dorbin
