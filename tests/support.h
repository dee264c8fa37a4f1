// Test helpers: a scratch directory, a scripted chat service on 127.0.0.1 and
// a runner for the real binary.
#ifndef DORBIN_TESTS_SUPPORT_H_
#define DORBIN_TESTS_SUPPORT_H_

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

#include <curl/curl.h>
#include <httplib.h>

namespace dorbin::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

struct Recorded {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection
  bool hasHeader(const std::string& k) const { return headers.count(k) > 0; }
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Replies to every request with the next scripted reply (or a handler), and
// records what it received. Listens on 127.0.0.1 with a free port.
class ScriptedService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  ScriptedService();
  ~ScriptedService();

  void push(Reply r);
  void pushText(std::string content);  // a reply with one text message
  // A reply whose message asks for tool calls: (id, name, arguments).
  void pushToolCalls(const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                     std::string content = "");
  // Serves paths that match pattern (a regular expression) with h, before the script.
  void setHandler(std::string pattern, Handler h);
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int port() const { return port_; }
  std::vector<Recorded> requests();
  // For a test that sends histories no service would accept on purpose (to
  // compare bytes, say): its bodies stay out of the request-schema check.
  void leaveOutOfSchemaCheck() { schema_checked_ = false; }

  httplib::Server& server() { return server_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Recorded> requests_;
  std::vector<std::pair<std::string, Handler>> routes_;
  bool schema_checked_ = true;
};

// A bare TCP service for faults that an HTTP server library will not make:
// after reading one request it hands the socket to act, which may write
// anything, stall, or reset the connection, and then closes it.
class RawService {
 public:
  using Action = std::function<void(int fd, const std::string& request)>;
  explicit RawService(Action act);
  ~RawService();
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int connections() const { return connections_; }

 private:
  Action act_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Writes all of s to a socket, ignoring a peer that went away.
void sendAll(int fd, std::string_view s);
// Closes a socket with a reset instead of an orderly shutdown.
void resetConnection(int fd);

// The window was resized to `columns` when `at` bytes of output had arrived.
struct Resize {
  size_t at;
  int columns;
};

// At a terminal, the program stopped when `at` bytes of output had arrived,
// leaving the terminal in `modes`. As a shell would, the harness then set the
// modes the terminal had at the start and continued it (fg).
struct Stop {
  size_t at;
  termios modes;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::vector<Resize> resizes;  // at a terminal
  std::vector<Stop> stops;      // at a terminal
  termios start_modes{};        // at a terminal: its modes when the program started
};

struct RunOptions {
  std::string cwd;
  std::string input;
  std::map<std::string, std::string> env;  // the child's whole environment, besides PATH
  int timeout_seconds = 60;
  bool close_stdout = false;  // the reader of standard output goes away at once
  bool close_stderr = false;  // the same for standard error
  // Started with SIGPIPE ignored, as some launchers leave it; by default
  // every signal the binary cares for is at its default.
  bool sigpipe_ignored = false;
  std::string shell_first;     // a shell command run in cwd before the binary replaces the shell
  std::vector<std::string> args;  // the binary's command-line arguments
  // Standard output and error go to one pseudo-terminal, as at a real
  // terminal (output processing off, so bytes arrive as written); everything
  // shown lands in RunResult::out.
  bool tty_output = false;
  // Only one of the two output streams on a pseudo-terminal (`columns` wide,
  // output processing off), the other a pipe, as with `dorbin | tee log` or
  // `dorbin 2>log`; what that terminal received lands in the stream's field.
  enum class OneTerminal { None, Out, Err };
  OneTerminal tty_only = OneTerminal::None;
  // At a terminal: its width.
  int columns = 80;
  // A program (argv) to run in place of the binary and its args: at a
  // terminal an interactive shell that is then told to start it, through
  // pipes a launcher that starts it.
  std::vector<std::string> command;
};

// Runs the dorbin binary in opts.cwd with only opts.env (plus PATH), writes
// opts.input to its standard input and closes it.
RunResult runDorbin(const RunOptions& opts);

// One step of a person at a terminal: wait until the screen output so far
// holds `wait_for` (after where the previous step's text was found) and the
// line editor has the terminal, then type `keys` (at once, when `ahead`: a
// person typing before the prompt is back; after `pause_ms`, when set: a
// person who stops to think); or, when `columns` is set, resize the window to
// that width, as a person dragging its edge; or, when `signal` is set, send it
// to the program, as another process would.
struct Keys {
  std::string wait_for;
  std::string keys;
  int columns = 0;
  bool ahead = false;
  int signal = 0;
  int pause_ms = 0;
};

// Runs the binary with all three streams on one pseudo-terminal, in the
// foreground process group of a session that a small holder process leads
// (no shell: nothing but the program itself sets the terminal's modes),
// typing each step's keys in turn. RunResult::out holds every byte the
// terminal received; `termios_after` its modes at the end.
RunResult runDorbinAtTerminal(const RunOptions& opts, const std::vector<Keys>& steps, termios* termios_after = nullptr);

// The text a terminal would finally show for out, its scrollback first:
// printable characters, CR, LF, backspace, and the cursor and erase sequences
// a line editor uses, in a window `rows` high. As tmux does, clearing the
// window from its top left corner (ESC[J there, ESC[2J anywhere) moves the
// lines it shows into the scrollback, and at each resize every row wider than
// the window is rewrapped into several, the cursor staying on its character,
// the bottom rows staying in the window and a cursor pushed above it standing
// at its top.
std::vector<std::string> screenLines(std::string_view out, const std::vector<Resize>& resizes = {},
                                     size_t rows = 24);

// Every entry below dir with its type and content (or link target), one per
// line in name order, for comparing a tree before and after.
std::string treeSnapshot(const std::string& dir);

// The contents of the tool messages of a recorded request, by tool_call_id.
std::map<std::string, std::string> toolResults(const Recorded& r);

// One turn of tool calls: the service replies with `calls`, then with "done";
// `run` starts the binary with one request. The run must end well and send
// those two requests; the results the second carried, by tool_call_id.
std::map<std::string, std::string> toolTurn(ScriptedService& svc,
                                             const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                                             const std::function<RunResult()>& run);

// What f answers in a forked child once `prepare` succeeded there, so the
// test process keeps its own user, limits and confinement; "child failed:
// <status>" when prepare refused or the child did not end well.
std::string inChild(const std::function<bool()>& prepare, const std::function<std::string()>& f);

// The standard environment for a run against a service.
std::map<std::string, std::string> serviceEnv(const ScriptedService& s, const std::string& cwd);

// The banner and hint line the binary starts with.
std::string banner(const std::string& model, const std::string& root);

// A text reply body as a chat service sends it.
std::string textBody(std::string_view content);

// Whether text starts with frame and then names the cause of a failed
// transfer: code's own curl_easy_strerror text, or a line that starts with
// one of the wordings that libcurl versions give for it (they differ).
bool saysCurlCause(std::string_view text, std::string_view frame, CURLcode code,
                   std::initializer_list<std::string_view> wordings);

}  // namespace dorbin::testing

#endif  // DORBIN_TESTS_SUPPORT_H_
