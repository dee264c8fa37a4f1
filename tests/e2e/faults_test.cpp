// Faults of the service: every failed exchange ends the turn with one
// "error: " line, the next prompt follows, and nothing crashes or leaks the key.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "json.h"
#include "support.h"

namespace dorbin::testing {
namespace {

// Runs the program as a child process against local servers that refuse, break off, mislead or
// redirect, then compares its status, both output streams and the requests the servers saw. Most
// tests set up a server, call ask, which feeds two prompts, and hand the result to
// expectFailedTurns for the checks common to failed turns. A scripted service therefore needs its
// reply queued twice, once per prompt, while a raw one runs the same action on each connection.
// The key below is put into the environment by ask, and the tests search error output and
// redirected requests for it.
constexpr char kKey[] = "sk-test-secret";

// Two lines of input let one run show both the failure and that the next turn still works. Entries
// in extra are applied last, so they add to the default environment or replace a default of the
// same name.
RunResult ask(const std::string& base_url, const TempDir& project, std::map<std::string, std::string> extra = {}) {
  RunOptions o;
  o.cwd = project.path();
  o.input = "hello\nsecond\n";
  o.env = {{"OPENAI_API_KEY", kKey}, {"OPENAI_BASE_URL", base_url}, {"PWD", project.path()}};
  for (auto& [k, v] : extra) o.env[k] = v;
  return runDorbin(o);
}

// Both requests failed the same way: two error lines, each followed by the
// hint line when one is given, three prompts, status 0.
void expectFailedTurns(const RunResult& r, const TempDir& project, const std::string& err_prefix,
                       const std::string& hint = "") {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n> \n> \n");
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), hint.empty() ? 2 : 4) << r.err;
  const std::string first = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(first.rfind("error: " + err_prefix, 0), 0u) << first;
  if (!hint.empty()) {
    const std::string turn = first + "\n" + hint + "\n";
    EXPECT_EQ(r.err, turn + turn);
  }
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
}

constexpr char kKeyHint[] =
    "hint: the service refused the key; check OPENAI_API_KEY, and that OPENAI_BASE_URL is the service the key "
    "belongs to";
constexpr char kQuotaHint[] = "hint: the service is limiting requests or the account is out of quota";
constexpr char kCertificateHint[] =
    "hint: the service's certificate is not trusted; for a private certificate authority set SSL_CERT_FILE to its "
    "certificate";
constexpr char kRedirectHint[] =
    "hint: the service redirected to http://, which would send the conversation in clear; it was not followed";

// Each line in headers must bring its own "\r\n", because Connection is appended straight after
// it; an empty headers is fine.
std::string httpResponse(std::string_view status_line, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) + "\r\n" + std::string(headers) +
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string gzipped(const std::string& in) {
  z_stream z{};
  // The window bits 31 are 15 for the largest window plus 16, which makes zlib write a gzip header
  // and trailer instead of its own wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound depends on the stream's settings, so it comes after deflateInit2. The buffer must
  // hold the whole result, since deflate is called a single time with Z_FINISH.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the unused tail: total_out is what was really written, and leftover zero bytes would be
  // sent as part of the body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotlied(const std::string& in) {
  // n goes in as the room available and comes back from the encoder as the size written, which is
  // why out is resized to it afterwards.
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A port on 127.0.0.1 that nothing listens on.
std::string closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return std::to_string(ntohs(a.sin_port));
}

TEST(Faults, RefusedConnection) {
  TempDir project;
  const std::string url = "http://127.0.0.1:" + closedPort() + "/v1";
  expectFailedTurns(ask(url, project), project, "Post \"" + url + "/chat/completions\": ");
}

TEST(Faults, BrokenConnections) {
  struct Case {
    std::string label;
    RawService::Action act;
    std::string err_prefix;
  };
  // The failures run from no response at all to a response that stops halfway. All are expected
  // under the same "Post" frame, because no complete HTTP reply was received.
  const Case cases[] = {
      {"reset before the response", [](int fd, const std::string&) { resetConnection(fd); }, "Post \""},
      {"closed before the response", [](int, const std::string&) {}, "Post \""},
      {"reset in the body",
       [](int fd, const std::string&) {
         // Headers and the start of a body go out first, and the pause gives the client time to
         // read them. An immediate reset could discard them unread, and the case would then be the
         // same as a reset before the response.
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"choices\":[{\"message\":");
         ::usleep(50000);
         resetConnection(fd);
       },
       "Post \""},
      {"body cut short",
       [](int fd, const std::string&) {
         // What arrives is complete JSON, so the failure has to come from the declared length and
         // not from the parser.
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"choices\":[]}");
       },
       "Post \""},
      {"garbage instead of HTTP", [](int fd, const std::string&) { sendAll(fd, "SSH-2.0-nope\r\n\r\n"); },
       "Post \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir project;
    RawService raw(c.act);
    RunResult r = ask(raw.baseURL(), project);
    expectFailedTurns(r, project, c.err_prefix);
  }
}

TEST(Faults, TruncatedBodySaysSo) {
  TempDir project;
  RawService raw([](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"choices\":[]}");
  });
  RunResult r = ask(raw.baseURL(), project);
  const std::string frame = "error: Post \"" + raw.baseURL() + "/chat/completions\": ";
  // substr(7) takes off "error: ", which is seven characters long and which expectFailedTurns puts
  // back itself.
  expectFailedTurns(r, project, frame.substr(7));
  // The body sent is 14 bytes of the 1000 declared, and 1000 - 14 gives the 986 in both wordings.
  EXPECT_TRUE(saysCurlCause(r.err, frame, CURLE_PARTIAL_FILE,
                            {"transfer closed with 986 bytes remaining to read", "end of response with 986 bytes missing"}))
      << r.err;
}

TEST(Faults, ErrorStatusesCarryTheBody) {
  const int statuses[] = {400, 401, 429, 500, 503};
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"error":{"message":"nope","type":"x"}})", "application/json"},
      {"<html><body><h1>Bad Gateway</h1></body></html>", "text/html"},
      {"", "text/plain"},
  };
  for (int status : statuses) {
    for (const auto& [body, type] : bodies) {
      SCOPED_TRACE(std::to_string(status) + " " + body);
      TempDir project;
      ScriptedService svc;
      svc.push(Reply{status, body, type});
      svc.push(Reply{status, body, type});
      RunResult r = ask(svc.baseURL(), project);
      const std::string hint = status == 401 ? kKeyHint : status == 429 ? kQuotaHint : "";
      expectFailedTurns(r, project, "api error " + std::to_string(status) + ": ", hint);
      const std::string line = "error: api error " + std::to_string(status) + ": " + body + "\n" +
                               (hint.empty() ? "" : hint + "\n");
      EXPECT_EQ(r.err, line + line);
    }
  }
}

TEST(Faults, UnusableSuccessBodies) {
  // Ten times the depth limit. Bytes are counted from 0, so the first 10,000 brackets are accepted
  // and the one at byte 10000 is reported.
  const std::string deep(100000, '[');
  // 12 MiB of text inside a string that is not closed, so the fault is found at the very end of
  // the input.
  const std::string huge = "{\"choices\":[{\"message\":{\"content\":\"" + std::string(12 << 20, 'x');
  struct Case {
    std::string body, err;
  };
  // These all come with status 200, so the body alone decides. An error object wins even when
  // choices stand beside it, and an error that is a plain string is a decoding failure, not an API
  // error.
  const Case cases[] = {
      {"<!DOCTYPE html><html>hi</html>",
       "decode response: invalid character '<' looking for beginning of value (at byte 0); body=<!DOCTYPE html><html>hi</html>"},
      {R"({"error":{"message":"quota exceeded"}})", "api error: quota exceeded"},
      {R"({"error":{"message":"both"},"choices":[{"message":{"content":"no"}}]})", "api error: both"},
      {"null", "no choices in response: null"},
      {R"({"error":"a string"})",
       R"(decode response: cannot decode string into record field "error"; body={"error":"a string"})"},
      {"", "decode response: unexpected end of JSON input; body="},
      {deep, "decode response: exceeded max depth of 10000 nested values (at byte 10000); body=" + deep},
      {huge, "decode response: unexpected end of JSON input; body=" + huge},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters, as two of the bodies are far too long for a trace.
    SCOPED_TRACE(c.body.substr(0, 60));
    TempDir project;
    ScriptedService svc;
    svc.push(Reply{200, c.body});
    svc.push(Reply{200, c.body});
    RunResult r = ask(svc.baseURL(), project);
    // The empty prefix leaves the wording to the full comparison that follows.
    expectFailedTurns(r, project, "");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both sides, megabytes of them, on
    // a mismatch.
    EXPECT_TRUE(r.err == "error: " + c.err + "\nerror: " + c.err + "\n") << r.err.substr(0, 300);
  }
}

// A failure a user can mend names the remedy on one line after its error,
// which stays as it was; any other failure, and a reply, get none.
TEST(Faults, FailuresAUserCanMendNameTheRemedy) {
  const std::string context =
      "hint: the conversation no longer fits the model's context window, and every later request of this session "
      "carries it; start a new session, or give the server a larger context (llama-server -c, vLLM "
      "--max-model-len, Ollama OLLAMA_CONTEXT_LENGTH)";
  const std::string url_hint =
      "hint: requests go to {URL}; OPENAI_BASE_URL names the API's root, the part before /chat/completions (most "
      "servers serve it under /v1, such as http://127.0.0.1:8080/v1)";
  struct Case {
    std::string label;
    int status;
    std::string body;
    std::string hint;                  // {URL}: the URL posted to; "" for none
    std::string base = "/v1";          // after http://127.0.0.1:<port>
    std::string retry_after = "";      // sent with the reply
    std::string model = "gpt-4o-mini";
  };
  const Case cases[] = {
      {"401", 401, R"({"error":{"message":"Incorrect API key provided: sk-xxx"}})", kKeyHint},
      {"403", 403, "Forbidden", kKeyHint},
      {"404 without /v1", 404, "404 page not found", url_hint, ""},
      {"404 with /chat/completions on it", 404, "Not Found", url_hint, "/v1/chat/completions"},
      {"405", 405, "Method Not Allowed", url_hint, "/"},
      {"429 asking to wait", 429, "rate limited", std::string(kQuotaHint) + "; it asks to wait 17 s", "/v1", "17"},
      {"429 with a date", 429, "rate limited", kQuotaHint, "/v1", "Fri, 31 Dec 1999 23:59:59 GMT"},
      {"429 without a wait", 429, R"({"error":{"type":"insufficient_quota"}})", kQuotaHint},
      // The wait of a redirect's response is not the wait of the reply.
      {"429 after a redirect that asked to wait", 429, "rate limited", kQuotaHint, "/hop"},
      {"llama-server without --jinja", 500, R"({"error":{"code":500,"message":"tools param requires --jinja flag"}})",
       "hint: start llama-server with --jinja so that it takes tools"},
      {"vLLM without tool choice", 400,
       R"({"object":"error","message":""auto" tool choice requires --enable-auto-tool-choice and --tool-call-parser to be set","code":400})",
       "hint: start vLLM with --enable-auto-tool-choice and the --tool-call-parser of the model"},
      {"Ollama with a model without tools", 400,
       R"({"error":{"message":"registry.ollama.ai/library/gemma:2b DOES NOT SUPPORT TOOLS"}})",
       "hint: this model cannot call tools; choose one that can (ollama show gemma:2b lists its capabilities)", "/v1",
       "", "gemma:2b"},
      {"llama-server past its context", 400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size","type":"exceed_context_size_error","n_prompt_tokens":5000,"n_ctx":4096}})",
       context},
      {"OpenAI past its context", 400, R"({"error":{"code":"context_length_exceeded"}})", context},
      {"Anthropic past its context", 400, R"({"error":{"message":"prompt is too long: 215000 tokens > 200000 maximum"}})",
       context},
      {"a gateway's 200 past its context", 200, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})",
       context},
      {"a 500 with an unknown body", 500, R"({"error":{"message":"something broke"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir project;
    ScriptedService svc;
    svc.setHandler("/hop/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Retry-After", "5");
      res.set_header("Location", "/v1/chat/completions");
    });
    svc.setHandler(".*", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.retry_after.empty()) res.set_header("Retry-After", c.retry_after);
      res.set_content(c.body, "application/json");
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(svc.port()) + c.base;
    RunResult r = ask(base, project, {{"OPENAI_MODEL", c.model}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner(c.model, project.path()) + "\n> \n> \n> \n");
    const std::string error = c.status >= 400 ? "error: api error " + std::to_string(c.status) + ": " + c.body
                                              : "error: api error: This model's maximum context length is 8192 tokens";
    std::string hint = c.hint;
    if (size_t at = hint.find("{URL}"); at != std::string::npos) hint.replace(at, 5, base + "/chat/completions");
    const std::string turn = error + "\n" + (hint.empty() ? "" : hint + "\n");
    EXPECT_EQ(r.err, turn + turn);
  }
  // A reply that reads is no failure, whatever its words.
  TempDir project;
  ScriptedService svc;
  svc.pushText("the context length is fine; start llama-server with --jinja");
  RunOptions o;
  o.cwd = project.path();
  o.input = "hello\n";
  o.env = serviceEnv(svc, project.path());
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) +
                       "\n> the context length is fine; start llama-server with --jinja\n\n> \n");
  EXPECT_EQ(r.err, "");
}

// The time limit names its setting and the limit in force.
TEST(Faults, TheTimeLimitNamesItsSetting) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(textBody("late"), "application/json");
  });
  RunOptions o;
  o.cwd = project.path();
  o.input = "hello\n";
  o.env = serviceEnv(svc, project.path());
  o.env["DORBIN_TIMEOUT"] = "1";
  RunResult r = runDorbin(o);
  const std::string frame = "error: Post \"" + svc.baseURL() + "/chat/completions\": ";
  EXPECT_TRUE(saysCurlCause(r.err, frame, CURLE_OPERATION_TIMEDOUT, {"Operation timed out after "})) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "\nhint: no reply within DORBIN_TIMEOUT (1 s); slow local models need more (0: no limit)\n"))
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

// A password in the base URL shows nowhere: not in the note that says where
// requests go, the URL hint, or the failed connection's error line.
TEST(Faults, APasswordInTheBaseURLIsNeverShown) {
  TempDir project;
  ScriptedService svc;
  svc.setHandler(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  });
  const std::string shown = "http://u:xxxxx@127.0.0.1:" + std::to_string(svc.port());
  writeFile(project / ".env", "OPENAI_API_KEY=sk-project\nOPENAI_BASE_URL=http://u:s3cret@127.0.0.1:" +
                                  std::to_string(svc.port()) + "\n");
  RunOptions o;
  o.cwd = project.path();
  o.input = "hello\n";
  o.env = {{"HOME", project.path()}};
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.err, "note: requests go to " + shown + " (set by .env)\nerror: api error 404: Not Found\nhint: requests go to " +
                       shown + "/chat/completions; OPENAI_BASE_URL names the API's root, the part before "
                       "/chat/completions (most servers serve it under /v1, such as http://127.0.0.1:8080/v1)\n");
  const std::string closed = "http://u:xxxxx@127.0.0.1:" + closedPort();
  writeFile(project / ".env", "OPENAI_API_KEY=sk-project\nOPENAI_BASE_URL=http://u:s3cret@" + closed.substr(15) + "\n");
  r = runDorbin(o);
  EXPECT_TRUE(r.err.starts_with("note: requests go to " + closed + " (set by .env)\nerror: Post \"" + closed +
                                "/chat/completions\": "))
      << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

// A connection that fails through a proxy names the variable that chose it,
// never its value, which may hold a password; one that libcurl does not read,
// or that no_proxy sets aside, is not named.
TEST(Faults, AFailedConnectionNamesTheProxyVariableThatApplies) {
  const std::string service = "127.0.0.1:" + closedPort();
  const std::string proxy = "http://user:s3cret@127.0.0.1:" + closedPort();
  struct Case {
    std::string scheme;
    std::map<std::string, std::string> env;
    std::string named;  // "" for no hint
  };
  const Case cases[] = {
      {"http", {{"http_proxy", proxy}}, "http_proxy"},
      {"http", {{"all_proxy", proxy}}, "all_proxy"},
      {"http", {{"HTTP_PROXY", proxy}}, ""},
      {"http", {{"http_proxy", proxy}, {"no_proxy", "localhost,127.0.0.1"}}, ""},
      {"https", {{"https_proxy", proxy}}, "https_proxy"},
      {"https", {{"HTTPS_PROXY", proxy}}, "HTTPS_PROXY"},
      {"https", {{"http_proxy", proxy}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + " " + ::testing::PrintToString(c.env));
    TempDir project;
    const std::string url = c.scheme + "://" + service + "/v1";
    RunResult r = ask(url, project, c.env);
    expectFailedTurns(r, project, "Post \"" + url + "/chat/completions\": ",
                      c.named.empty() ? "" : "hint: requests go through the proxy named by " + c.named);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

// Nothing is offered and nothing unpacked: a tiny compressed reply could
// unpack to gigabytes. One sent anyway is a body like any other.
TEST(Faults, CompressedBodiesAreNeitherAskedForNorDecoded) {
  // Unpacked, either body would be a usable reply saying "squeezed", so a client that decoded it
  // would succeed and fail this test.
  const std::pair<std::string, std::string> encodings[] = {{"gzip", gzipped(textBody("squeezed"))},
                                                           {"br", brotlied(textBody("squeezed"))}};
  for (const auto& [name, bytes] : encodings) {
    SCOPED_TRACE(name);
    TempDir project;
    std::string asked;
    // The lambda holds its own copies of the bytes and the name, but writes to asked by reference;
    // after the run asked holds the latest request.
    RawService raw([&, b = bytes, n = name](int fd, const std::string& req) {
      asked = req;
      sendAll(fd, httpResponse("200 OK", "Content-Type: application/json\r\nContent-Encoding: " + n + "\r\n", b));
    });
    RunResult r = ask(raw.baseURL(), project);
    // The expected message is taken from the same JSON parser run on the compressed bytes, since
    // where and how they fail depends on the encoder's output. The assertion must come before
    // error() is read.
    auto reader = json::parse(bytes);
    ASSERT_FALSE(reader);
    const std::string line = "error: decode response: " + reader.error().text + "; body=" + bytes + "\n";
    // expectFailedTurns is not used here: compressed bytes may include a newline, which would
    // upset its count of error lines.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n> \n> \n");
    EXPECT_TRUE(r.err == line + line) << r.err;
    // Proves a request was captured; on an empty string the search for the missing header below
    // would succeed without testing anything.
    ASSERT_NE(asked.find("POST /v1/chat/completions "), std::string::npos) << asked;
    std::string lower = asked;
    // Header names may come in any case, so the search is done in lower case. The cast matters
    // because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("accept-encoding"), std::string::npos) << asked;
  }
}

// libcurl undoes a gzip transfer coding unasked: 2,638 bytes once held 3 GB.
// Any coding but chunked is refused at the headers, however it is spelled;
// chunked alone, in any case, reads as before.
TEST(Faults, TransferCodingsOtherThanChunkedAreRefused) {
  const std::string packed = gzipped(textBody("unpacked"));
  const auto chunked = [](const std::string& b) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", b.size());
    return size + b + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string headers, body, refused;  // refused: the value quoted in the error, empty when it reads
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip, chunked\r\n", chunked(packed), "gzip, chunked"},
      {"Transfer-Encoding: gzip, gzip, chunked\r\n", chunked(gzipped(packed)), "gzip, gzip, chunked"},
      {"transfer-encoding:DEFLATE ,Chunked\r\n", chunked(packed), "DEFLATE ,Chunked"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunked(packed), "gzip"},
      {"Transfer-Encoding: chunked,\r\n gzip\r\n", chunked(packed), "gzip"},
      {"Transfer-Encoding: chunkedx\r\n", chunked(packed), "chunkedx"},
      {"Transfer-Encoding:\tgzip, chunked\r\n", chunked(packed), "gzip, chunked"},
      {"Transfer-Encoding: chunked\r\n\tgzip\r\n", chunked(packed), "gzip"},
      {"Transfer-Encoding:\tchunked\t\r\n", chunked(textBody("plain")), ""},
      {"Transfer-Encoding: CHUNKED\r\n", chunked(textBody("plain")), ""},
      {"Transfer-Encoding: , chunked\r\n", chunked(textBody("plain")), ""},
      // A folded line of a later header is that header's, not a coding.
      {"Transfer-Encoding: chunked\r\nX-Note: a,\r\n gzip\r\n", chunked(textBody("plain")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    TempDir project;
    RawService raw([&c](int fd, const std::string&) {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n" + c.headers + "\r\n" +
                      c.body);
    });
    RunResult r = ask(raw.baseURL(), project);
    if (c.refused.empty()) {
      EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> plain\n\n> plain\n\n> \n");
      EXPECT_EQ(r.err, "");
      continue;
    }
    // Newer libcurl refuses an unasked-for coding itself, before our check sees it.
    const std::string frame = "error: Post \"" + raw.baseURL() + "/chat/completions\": ";
    const std::string ours = frame + "reply sent with transfer encoding \"" + c.refused + "\", which is not decoded\n";
    expectFailedTurns(r, project, "Post ");
    if (!r.err.starts_with(frame + "Unsolicited Transfer-Encoding")) {
      EXPECT_EQ(r.err, ours + ours);
    } else {
      const std::string first = r.err.substr(0, r.err.find('\n') + 1);
      EXPECT_EQ(r.err, first + first);
    }
  }
}

// A reply body over 64 MiB fails its exchange before memory is spent on it:
// at once by a declared length, or as it arrives. Exactly 64 MiB is taken by
// the transport, and then refused by the conversation's own budget.
TEST(Faults, RepliesOver64MiBAreRefused) {
  constexpr size_t kCap = 64 << 20;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
  std::string full = textBody("");
  full.insert(full.find("\"\"") + 1, kCap - full.size(), 'x');
  ASSERT_EQ(full.size(), kCap);
  struct Case {
    std::string label;
    std::function<void(int)> send;
    bool refused;
  };
  const Case cases[] = {
      {"3 GiB declared, 10 bytes sent",
       [&](int fd) { sendAll(fd, head + "Content-Length: 3221225472\r\n\r\n{\"choices\""); }, true},
      {"one byte over declared, 10 bytes sent",
       [&](int fd) { sendAll(fd, head + "Content-Length: " + std::to_string(kCap + 1) + "\r\n\r\n{\"choices\""); },
       true},
      {"one byte over, in chunks",
       [&](int fd) {
         sendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
         const std::string chunk(1 << 20, ' ');
         for (size_t sent = 0; sent < kCap; sent += chunk.size()) sendAll(fd, "100000\r\n" + chunk + "\r\n");
         sendAll(fd, "1\r\n \r\n0\r\n\r\n");
       },
       true},
      {"exactly 64 MiB", [&](int fd) { sendAll(fd, head + "Content-Length: " + std::to_string(kCap) + "\r\n\r\n" + full); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir project;
    RawService raw([&c](int fd, const std::string&) { c.send(fd); });
    RunOptions o;
    o.cwd = project.path();
    o.input = "hello\n";
    o.env = {{"OPENAI_API_KEY", kKey}, {"OPENAI_BASE_URL", raw.baseURL()}, {"PWD", project.path()}};
    RunResult r = runDorbin(o);
    EXPECT_EQ(r.status, 0);
    if (c.refused) {
      EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n> \n");
      EXPECT_TRUE(r.err == "error: Post \"" + raw.baseURL() + "/chat/completions\": reply larger than 64 MiB\n")
          << r.err.substr(0, 300);
    } else {
      // Taken whole by the transport; the message alone would then fill the
      // conversation's 64 MiB, so it is not kept and nothing is shown.
      EXPECT_TRUE(r.err.starts_with("error: reply: ") &&
                  r.err.ends_with(" bytes would take the conversation past 64 MiB, more than any service takes\n"))
          << r.err.substr(0, 300);
      EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> \n> \n");
    }
  }
}

// Every redirect keeps the POST and its body: a server that moves http to
// https answers 301 or 302, and a GET there is refused.
TEST(Faults, RedirectsKeepThePostAndItsBody) {
  for (const int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    TempDir project;
    ScriptedService svc;
    svc.setHandler("/moved/chat/completions", [code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", "/v1/chat/completions");
    });
    svc.pushText("landed");
    svc.pushText("landed");
    RunResult r = ask("http://127.0.0.1:" + std::to_string(svc.port()) + "/moved", project);
    EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> landed\n\n> landed\n\n> \n");
    EXPECT_EQ(r.err, "");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_EQ(reqs[1].header("Authorization"), std::string("Bearer ") + kKey);
  }
}

TEST(Faults, RedirectToAnotherHostDropsTheKey) {
  TempDir project;
  ScriptedService svc, elsewhere;
  const std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/chat/completions";
  svc.setHandler("/away/chat/completions", [target](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", target);
  });
  elsewhere.push(Reply{401, "who are you"});
  elsewhere.push(Reply{401, "who are you"});
  RunResult r = ask("http://127.0.0.1:" + std::to_string(svc.port()) + "/away", project);
  expectFailedTurns(r, project, "api error 401: who are you", kKeyHint);
  auto reqs = elsewhere.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_EQ(reqs[0].body.find(kKey), std::string::npos);
}

TEST(Faults, RedirectLoopStops) {
  TempDir project;
  ScriptedService svc;
  // The handler redirects to its own address, so the limit on redirects is what ends each turn.
  svc.setHandler("/loop/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop/chat/completions");
  });
  RunResult r = ask("http://127.0.0.1:" + std::to_string(svc.port()) + "/loop", project);
  const std::string frame = "error: Post \"http://127.0.0.1:" + std::to_string(svc.port()) + "/loop/chat/completions\": ";
  expectFailedTurns(r, project, frame.substr(7));
  EXPECT_TRUE(saysCurlCause(r.err, frame, CURLE_TOO_MANY_REDIRECTS, {"Maximum (10) redirects followed"})) << r.err;
}

// An https service with the fixtures' certificate that answers "secure hello".
class SecureHello {
 public:
  explicit SecureHello(const std::string& tls)
      : server_((tls + "/server.pem").c_str(), (tls + "/server.key").c_str()) {
    if (!server_.is_valid()) return;
    server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(textBody("secure hello"), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SecureHello() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool valid() { return server_.is_valid(); }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Faults, HTTPSTrustsOnlyTheGivenRoots) {
  const std::string tls = std::string(DORBIN_FIXTURES) + "/tls";
  SecureHello service(tls);
  ASSERT_TRUE(service.valid());
  const std::string url = service.baseURL();
  {
    TempDir project;
    RunResult r = ask(url, project, {{"SSL_CERT_FILE", tls + "/ca.pem"}});
    EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> secure hello\n\n> secure hello\n\n> \n");
    EXPECT_EQ(r.err, "");
  }
  {
    TempDir project;
    RunResult r = ask(url, project);
    const std::string frame = "error: Post \"" + url + "/chat/completions\": ";
    expectFailedTurns(r, project, frame.substr(7), kCertificateHint);
    EXPECT_TRUE(saysCurlCause(r.err, frame, CURLE_PEER_FAILED_VERIFICATION, {"SSL certificate problem: "})) << r.err;
  }
}

// A private root in a hashed directory named by SSL_CERT_DIR (as `openssl
// rehash` lays one out), with SSL_CERT_FILE unset, is trusted too.
TEST(Faults, HTTPSTrustsACertificateDirectory) {
  const std::string tls = std::string(DORBIN_FIXTURES) + "/tls";
  TempDir certs;
  writeFile(certs / "ca.pem", readFile(tls + "/ca.pem"));
  const std::string rehash = "openssl rehash '" + certs.path() + "' 2>&1";
  FILE* p = ::popen(rehash.c_str(), "r");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(::pclose(p), 0) << rehash;
  SecureHello service(tls);
  ASSERT_TRUE(service.valid());
  const std::string url = service.baseURL();
  // An empty value counts as unset, as for every other setting.
  const std::map<std::string, std::string> envs[] = {
      {{"SSL_CERT_DIR", certs.path()}},
      {{"SSL_CERT_DIR", certs.path()}, {"SSL_CERT_FILE", ""}},
      {{"SSL_CERT_FILE", tls + "/ca.pem"}, {"SSL_CERT_DIR", ""}},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(env.size() == 1 ? "SSL_CERT_DIR alone" : env.at("SSL_CERT_FILE").empty() ? "SSL_CERT_FILE empty"
                                                                                           : "SSL_CERT_DIR empty");
    TempDir project;
    RunResult r = ask(url, project, env);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> secure hello\n\n> secure hello\n\n> \n");
  }
}

// With no base URL set, requests go to OpenAI over https: through a proxy the
// only thing in clear is the tunnel's host, never the key or the request.
TEST(Faults, TheDefaultBaseURLIsOpenAIOverHTTPS) {
  std::mutex mu;
  std::vector<std::string> seen;
  RawService proxy([&](int fd, const std::string& request) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(request);
    }
    sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string proxyURL = proxy.baseURL().substr(0, proxy.baseURL().size() - 3);  // without "/v1"
  TempDir project;
  RunOptions o;
  o.cwd = project.path();
  o.input = "hello\n";
  o.env = {{"OPENAI_API_KEY", kKey}, {"PWD", project.path()}, {"https_proxy", proxyURL}, {"http_proxy", proxyURL}};
  RunResult r = runDorbin(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("error: Post \"https://api.openai.com/v1/chat/completions\": ", 0), 0u) << r.err;
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("CONNECT api.openai.com:443 HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_EQ(seen[0].find(kKey), std::string::npos) << seen[0];
}

// The redirect people meet most: a server that moves plain http to https with 301.
TEST(Faults, AnHTTPToHTTPSRedirectKeepsThePost) {
  const std::string tls = std::string(DORBIN_FIXTURES) + "/tls";
  httplib::SSLServer server((tls + "/server.pem").c_str(), (tls + "/server.key").c_str());
  ASSERT_TRUE(server.is_valid());
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // method and body
  server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(req.method, req.body);
    res.status = 405;
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(req.method, req.body);
    res.set_content(textBody("secure hello"), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ScriptedService plain;
  plain.setHandler(".*", [port](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "https://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions");
  });
  TempDir project;
  RunResult r = ask(plain.baseURL(), project, {{"SSL_CERT_FILE", tls + "/ca.pem"}});
  EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> secure hello\n\n> secure hello\n\n> \n");
  EXPECT_EQ(r.err, "");
  server.stop();
  t.join();
  ASSERT_EQ(seen.size(), 2u);
  auto asked = plain.requests();
  ASSERT_EQ(asked.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, "POST");
    EXPECT_EQ(seen[i].second, asked[i].body);
  }
}

// From an https base URL a redirect is followed to https only: the
// conversation never travels in clear, and a service over plain http sees nothing.
TEST(Faults, RedirectsFromHTTPSStayOnHTTPS) {
  const std::string tls = std::string(DORBIN_FIXTURES) + "/tls";
  ScriptedService plain;
  httplib::SSLServer server((tls + "/server.pem").c_str(), (tls + "/server.key").c_str());
  ASSERT_TRUE(server.is_valid());
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string secure = "https://127.0.0.1:" + std::to_string(port);
  std::atomic<int> landed{0};
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++landed;
    res.set_content(textBody("landed"), "application/json");
  });
  struct Case {
    std::string base, from;
    int code;
    std::string to;
  };
  // The scheme is read regardless of case, as libcurl reads it.
  const std::string shouting = "HTTPS" + secure.substr(5);
  const Case cases[] = {
      {secure, "/down307", 307, plain.baseURL() + "/chat/completions"},
      {secure, "/down302", 302, plain.baseURL() + "/chat/completions"},
      {shouting, "/upper307", 307, plain.baseURL() + "/chat/completions"},
      {secure, "/across", 307, secure + "/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    server.Post(c.from + "/chat/completions", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.code;
      res.set_header("Location", c.to);
    });
  }
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    TempDir project;
    landed = 0;
    RunResult r = ask(c.base + c.from, project, {{"SSL_CERT_FILE", tls + "/ca.pem"}});
    if (c.to.starts_with("https:")) {
      EXPECT_EQ(r.out, banner("gpt-4o-mini", project.path()) + "\n> landed\n\n> landed\n\n> \n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(landed, 2);
    } else {
      // libcurl's own refusal of the scheme, in whatever words this version has.
      expectFailedTurns(r, project, "Post \"" + c.base + c.from + "/chat/completions\": ", kRedirectHint);
      EXPECT_EQ(landed, 0);
    }
    EXPECT_TRUE(plain.requests().empty());
  }
  server.stop();
  t.join();
}

}  // namespace
}  // namespace dorbin::testing
