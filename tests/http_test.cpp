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

// A password in the base URL is a secret: every line that shows the URL
// hides it, and the rest stays as the user wrote it.
TEST(ShownURL, HidesThePasswordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.openai.com/v1", "https://api.openai.com/v1"},
      {"http://u:secret@127.0.0.1:8080/v1", "http://u:xxxxx@127.0.0.1:8080/v1"},
      {"HTTPS://u:se@cret@host/v1/chat/completions", "HTTPS://u:xxxxx@host/v1/chat/completions"},
      {"http://:token@host", "http://:xxxxx@host"},
      {"http://u:@host/v1", "http://u:xxxxx@host/v1"},
      {"http://user@host:8080/v1", "http://user@host:8080/v1"},
      {"http://host:8080/v1/a:b@c", "http://host:8080/v1/a:b@c"},
      {"http://host:8080?a:b@c", "http://host:8080?a:b@c"},
      {"http://host:8080#a:b@c", "http://host:8080#a:b@c"},
      {"http://u:p@host:8080/v1/a@b", "http://u:xxxxx@host:8080/v1/a@b"},
      {"http:///u:secret@127.0.0.1:8080/v1", "http:///u:xxxxx@127.0.0.1:8080/v1"},
      {"http:////u:secret@host/v1", "http:////u:xxxxx@host/v1"},
      // libcurl refuses these, but the error line shows them.
      {"http://u:se/cret@host/v1", "http://u:xxxxx@host/v1"},
      {"http://u:se?cret@host/v1", "http://u:xxxxx@host/v1"},
      {"http://u:se#cret@host/v1", "http://u:xxxxx@host/v1"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(http::shownURL(url), want) << url;
}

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
