/*
 * Gives the tests their surroundings: temporary directories, local HTTP and raw TCP services, and
 * ways to run the binary on pipes or at a terminal and collect what it did. A test usually scripts
 * the service's replies, runs the binary against it, then examines the output and the recorded
 * requests. The HTTP service answers on its own threads, so its scripts and records are guarded by
 * one mutex. The runners fork or spawn a child, copy its streams until they end or a deadline
 * passes, and then reap it. The terminal runner also notes the output offset of each resize, which
 * the screen model needs to replay the bytes into lines.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "json.h"
#include "text.h"

extern char** environ;

namespace dorbin::testing {

// mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dorbin-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Uses the error_code overloads so that a failed cleanup does not throw out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because permissions() follows them and would change the mode of a target
    // that may lie outside this directory.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A failed open also ends in the throw, because the stream stays in its failed state through the
// write.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, so the caller cannot tell it from an
// empty one.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns once the server is accepting, so a test may connect straight away. Both methods and all
// paths lead to serve().
ScriptedService::ScriptedService() {
  // The server closes a kept-alive connection after this many requests; the high limit keeps the
  // count from ending one in the middle of a test.
  server_.set_keep_alive_max_count(1000000);
  server_.set_tcp_nodelay(true);
  server_.set_read_timeout(30, 0);
  server_.set_write_timeout(30, 0);
  server_.set_payload_max_length(1ull << 34);
  server_.Post(".*", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
  server_.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  // listen_after_bind blocks until stop(), hence the thread. The port is known before it starts,
  // because binding is a separate step.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Once the thread is joined no request is being served, so requests_ can be read below without the
// lock.
ScriptedService::~ScriptedService() {
  server_.stop();
  thread_.join();
  // The suite checks every body it sent against OpenAI's request schema.
  if (const char* dir = std::getenv("DORBIN_REQUEST_LOG"); dir && *dir && schema_checked_) {
    // Shared by all services in the process. Together with the process id it makes the names
    // unique: process 4242 writes 4242-0.json, then 4242-1.json, even from two services.
    static std::atomic<int> serial{0};
    for (const Recorded& r : requests_) {
      if (r.method != "POST" || r.body.empty()) continue;
      std::ofstream f(std::string(dir) + "/" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".json",
                      std::ios::binary);
      f.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));  // a failure shows in the check's count
    }
  }
}

// Replies are handed out first in, first out. The lock is needed because serve() takes them on the
// server's threads.
void ScriptedService::push(Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(std::move(r));
}

std::string banner(const std::string& model, const std::string& root) {
  return "Dorbin agent \xE2\x80\x94 model=" + model + "  root=" + root +
         "\nType your request and press Enter. Ctrl+D or /exit to quit.\n";
}

// The literals leave no quotes around the content, so appendString has to write them along with
// the escapes.
std::string textBody(std::string_view content) {
  std::string body = R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)";
  json::appendString(body, content);
  body += R"(},"finish_reason":"stop"}]})";
  return body;
}

void ScriptedService::pushText(std::string content) { push(Reply{200, textBody(content)}); }

// Each tuple holds the call's id, the function's name and its arguments, in that order. The
// arguments go in as a JSON string, so JSON text passed here ends up encoded a second time.
void ScriptedService::pushToolCalls(const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                                    std::string content) {
  std::string body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":)";
  // Without content the field is null, not an empty string.
  if (content.empty()) {
    body += "null";
  } else {
    json::appendString(body, content);
  }
  body += R"(,"tool_calls":[)";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) body += ",";
    body += R"({"id":)";
    json::appendString(body, std::get<0>(calls[i]));
    body += R"(,"type":"function","function":{"name":)";
    json::appendString(body, std::get<1>(calls[i]));
    body += R"(,"arguments":)";
    json::appendString(body, std::get<2>(calls[i]));
    body += "}}";
  }
  body += R"(]},"finish_reason":"tool_calls"}]})";
  push(Reply{200, body});
}

// The pattern must match the whole path. Routes are tried in the order they were added, and the
// first match wins over the queued replies.
void ScriptedService::setHandler(std::string pattern, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_.emplace_back(std::move(pattern), std::move(h));
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<Recorded> ScriptedService::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Records the request before choosing an answer, so requests that hit a route or an exhausted
// script are logged too. A request answered by a route uses up no queued reply.
void ScriptedService::serve(const httplib::Request& req, httplib::Response& res) {
  Reply r;
  {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(Recorded{req.method, req.path, req.headers, req.body, req.remote_port});
    for (auto& [pattern, handler] : routes_) {
      if (std::regex_match(req.path, std::regex(pattern))) {
        // The handler is copied and the lock released before the call. A handler that called
        // push() or requests() would otherwise deadlock on mu_, and a slow one would hold up other
        // requests.
        Handler h = handler;
        lock.unlock();
        h(req, res);
        return;
      }
    }
    // One request too many gets an error at once instead of hanging, and the message tells the
    // test what went wrong.
    if (replies_.empty()) {
      r = Reply{500, R"({"error":{"message":"script exhausted"}})"};
    } else {
      r = std::move(replies_.front());
      replies_.pop_front();
    }
  }
  res.status = r.status;
  res.set_content(r.body, r.content_type.c_str());
}

// The port is left at zero for the kernel to choose, and getsockname writes the chosen one back
// into a. Connections are then handled one after another on a single thread.
RawService::RawService(Action act) : act_(std::move(act)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The short timeout lets the loop notice stop_ within about 50 ms when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string req;
      char buf[65536];
      size_t need = std::string::npos;
      // need stays npos until the end of the headers has been seen, then becomes the full length
      // of the request. If the blank line starts at offset 100 and Content-Length is 20, need is
      // 100 + 4 + 20 = 124.
      while (need == std::string::npos || req.size() < need) {
        pollfd q{fd, POLLIN, 0};
        // After five silent seconds, a closed connection or an error, the action still runs with
        // whatever has arrived.
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t cl = 0;
          // Only the head is lowered and searched, so the same words in a body cannot be taken for
          // the header. The 15 is the length of "content-length:", and strtoul skips the space
          // after it.
          std::string lower = req.substr(0, end);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t at = lower.find("content-length:");
          if (at != std::string::npos) cl = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
          need = end + 4 + cl;
        }
      }
      // fd belongs to this loop, which closes it as soon as the action returns, so the action
      // should not keep it for later.
      act_(fd, req);
      ::close(fd);
    }
  });
}

// The thread has to end before the listening socket is closed, because it polls that descriptor.
// Joining also waits for an action still running.
RawService::~RawService() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

// Gives up silently when the peer has gone. MSG_NOSIGNAL turns that case into an error return
// instead of a SIGPIPE that could end the test process.
void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Only sets the option: with a linger time of zero, the later close sends a reset instead of an
// orderly end and drops unsent data. In a RawService action, that close is the one the loop does
// afterwards.
void resetConnection(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The child inherits nothing but PATH, so the key, the service's address and PWD have to be passed
// explicitly.
std::map<std::string, std::string> serviceEnv(const ScriptedService& s, const std::string& cwd) {
  return {{"OPENAI_API_KEY", "sk-test-secret"}, {"OPENAI_BASE_URL", s.baseURL()}, {"PWD", cwd}};
}

namespace {

// Starts from nothing but PATH, so settings on the machine that runs the tests cannot change the
// result.
std::vector<std::string> childEnvironment(const RunOptions& opts) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  return env;
}

// Signals back to their defaults in the child (the test runner may ignore
// some).
void spawnAttributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF));
}

// The pointers lead into the strings themselves, so the vector must outlive the result and must
// not be changed after this call. The closing null is what execve and posix_spawn require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// The child of a fork in a process with threads: async-signal-safe calls
// only. Becomes the session leader of tty and runs argv in a process group of
// its own in the foreground, as a shell with job control would, so that the
// group is not orphaned and a stop signal stops it. Reports the child's pid,
// then every wait status it gets (stopped, continued, ended) on report.
[[noreturn]] void holdSession(const char* tty, const char* cwd, char* const argv[], char* const envp[], int report) {
  ::setsid();
  const int fd = ::open(tty, O_RDWR);  // the session's controlling terminal from now on
  // _exit rather than exit, here and below: the copied process must not run the parent's exit
  // handlers or flush its buffered output.
  if (fd < 0) ::_exit(127);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, nullptr);  // taking the foreground from the background would stop us
    ::tcsetpgrp(fd, ::getpid());
    // The signal mask survives execve, so without this the program would start with SIGTTOU
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The test runner may ignore some; the binary starts with all at their defaults.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH})
      ::signal(s, SIG_DFL);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The terminal may itself have been opened as 0, 1 or 2, and must then stay open.
    if (fd > 2) ::close(fd);
    if (*cwd && ::chdir(cwd) != 0) ::_exit(127);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  if (child < 0) ::_exit(127);
  ::setpgid(child, child);  // as well as the child, so neither waits for the other
  ::close(fd);
  // The pid goes first because the reader expects it before any status. Writes this small are not
  // split by a pipe, so each read gets one whole value.
  if (::write(report, &child, sizeof child) != sizeof child) ::_exit(1);
  for (;;) {
    int st = 0;
    if (::waitpid(child, &st, WUNTRACED | WCONTINUED) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    if (::write(report, &st, sizeof st) != sizeof st) ::_exit(1);
    // Leaving closes the last write end, so a further read on the other side returns end of file
    // instead of blocking.
    if (WIFEXITED(st) || WIFSIGNALED(st)) ::_exit(0);
  }
}

// Reads what the terminal holds until it stays quiet for a moment: bytes the
// program wrote before it stopped may still be on their way through the pty.
void drain(int master, std::string& out) {
  char buf[65536];
  pollfd p{master, POLLIN, 0};
  // Ends after 50 ms without new bytes. End of file or an error returns as well, keeping what was
  // read so far.
  while (::poll(&p, 1, 50) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Runs the program on a new pseudo-terminal and plays the steps, each once its text has appeared
// in the output. There are three processes: this one holds the master side, a session holder plays
// the shell, and the program is the holder's child. This process cannot wait for a grandchild, so
// it learns of stops and of the end through the report pipe.
RunResult runDorbinAtTerminal(const RunOptions& opts, const std::vector<Keys>& steps, termios* termios_after) {
  int master, slave;
  char name[256];
  winsize ws{24, static_cast<unsigned short>(opts.columns), 0, 0};
  if (::openpty(&master, &slave, name, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  RunResult res;
  ::tcgetattr(slave, &res.start_modes);
  ::close(slave);  // the child opens it anew as its controlling terminal
  int report[2];
  // Close-on-exec keeps the write end out of the program under test, which could otherwise hold
  // the pipe open after the holder has died.
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // All strings and pointer arrays are ready before the fork, because the child may not allocate
  // memory.
  std::vector<std::string> env = childEnvironment(opts);
  std::vector<char*> envp = pointers(env);
  std::vector<std::string> args{DORBIN_BINARY};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  // A command replaces the binary and its arguments altogether.
  if (!opts.command.empty()) args = opts.command;
  std::vector<char*> argv = pointers(args);
  const pid_t holder = ::fork();
  if (holder < 0) throw std::runtime_error("fork failed");
  if (holder == 0) holdSession(name, opts.cwd.c_str(), argv.data(), envp.data(), report[1]);
  ::close(report[1]);
  pid_t pid = -1;
  // A holder that fails before sending the pid closes the pipe, and the read comes up short
  // instead of hanging, since our own write end is already closed.
  if (::read(report[0], &pid, sizeof pid) != sizeof pid) {
    ::waitpid(holder, nullptr, 0);
    throw std::runtime_error("the session holder failed");
  }

  // from is where the next search begins, just past the last match, so two steps that wait for the
  // same prompt need two appearances of it.
  size_t step = 0, from = 0;
  int status = -1;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  char buf[65536];
  // Handles one status from the holder. A short read means the holder died without a final one;
  // status then stays -1. A continued status needs no action.
  auto readStatus = [&] {
    int st;
    if (::read(report[0], &st, sizeof st) != sizeof st) {
      ended = true;  // the holder is gone
      return;
    }
    if (WIFSTOPPED(st)) {
      // Drained first, so that the recorded offset covers all that was written before the stop.
      // The program's modes are saved before they are replaced, and SIGCONT comes last.
      drain(master, res.out);
      Stop s{res.out.size(), {}};
      ::tcgetattr(master, &s.modes);
      res.stops.push_back(s);
      // As a shell takes the terminal back with its own modes, then fg.
      ::tcsetattr(master, TCSANOW, &res.start_modes);
      ::kill(pid, SIGCONT);
    } else if (WIFEXITED(st) || WIFSIGNALED(st)) {
      status = st;
      ended = true;
    }
  };
  for (;;) {
    // Runs as many steps as the output so far allows, since one read may bring the text for
    // several.
    while (step < steps.size()) {
      const size_t at = res.out.find(steps[step].wait_for, from);
      if (at == std::string::npos) break;
      from = at + steps[step].wait_for.size();
      // A step does one thing: a resize if columns is set, otherwise a signal if one is set,
      // otherwise typing.
      if (steps[step].columns) {
        // The terminal tells the foreground process group by SIGWINCH.
        winsize w{24, static_cast<unsigned short>(steps[step].columns), 0, 0};
        if (::ioctl(master, TIOCSWINSZ, &w) != 0) res.err += "[test harness: resize failed]";
        // Together with the width, the offset lets screenLines rewrap at the right point in the
        // output.
        res.resizes.push_back({res.out.size(), steps[step].columns});
        ++step;
        continue;
      }
      if (steps[step].signal) {
        if (::kill(pid, steps[step].signal) != 0) res.err += "[test harness: kill failed]";
        ++step;
        continue;
      }
      // A person types once the editor has the terminal: keys sent while it
      // is still in canonical mode would be edited by the kernel instead.
      for (int i = 0; i < 200 && !steps[step].ahead; ++i) {
        termios t{};
        if (::tcgetattr(master, &t) != 0 || !(t.c_lflag & ICANON)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(steps[step].pause_ms));
      const std::string& keys = steps[step].keys;
      if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        res.err += "[test harness: typing failed]";
      ++step;
    }
    // The kill makes the holder report a final status, which the loop after this one waits for
    // before reaping.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      res.err += "[test harness: killed after timeout at step " + std::to_string(step) + "]";
      break;
    }
    pollfd p[2] = {{master, POLLIN, 0}, {report[0], POLLIN, 0}};
    // Once ended, the report pipe is left out: at end of file it would be ready on every poll and
    // the loop would spin. Its revents is then still zero from the initialiser. The 100 ms limit
    // brings the loop back to the deadline check.
    if (::poll(p, ended ? 1 : 2, 100) <= 0) continue;
    if (p[1].revents) readStatus();
    if (!p[0].revents) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    res.out.append(buf, static_cast<size_t>(n));
  }
  if (termios_after) ::tcgetattr(master, termios_after);
  while (!ended) readStatus();
  ::waitpid(holder, nullptr, 0);
  ::close(report[0]);
  ::close(master);
  // With status still -1 no final status arrived, and res keeps its initial values.
  if (status != -1 && WIFEXITED(status)) res.status = WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

// Replays the output as a small terminal model and returns the text lines, scrollback included.
// lines[top] is the window's first row, row is an absolute index into lines, and col counts from
// zero. Each rune takes one column, and text is split at a width only when a resize is applied.
std::vector<std::string> screenLines(std::string_view out, const std::vector<Resize>& resizes, size_t rows) {
  std::vector<std::u32string> lines(1);  // the scrollback, then the window
  size_t top = 0, row = 0, col = 0;      // the window's first line; the cursor's
  auto ensure = [&] {
    if (lines.size() <= row) lines.resize(row + 1);
  };
  // The window's used lines move into the scrollback; the cursor stays where
  // it stands in the window.
  auto clearIntoScrollback = [&] {
    // end becomes one past the last used line. With top 0, three used lines and the cursor on row
    // 2, end is 3, top moves to 3 and row to 3 + 2 = 5.
    size_t end = top;
    for (size_t r = top; r < lines.size(); ++r)
      if (!lines[r].empty()) end = r + 1;
    lines.resize(end);
    row = end + (row - top);
    top = end;
    ensure();
  };
  // Cuts each line into pieces of the new width and finds the cursor again. At width 40 a line of
  // 100 characters becomes pieces of 40, 40 and 20, and a cursor at column 90 lands two rows
  // further down at column 10.
  auto rewrap = [&](size_t width) {
    // Fills the window up to its full height first, so that blank rows below the text count when
    // the new window is taken from the bottom.
    lines.resize(std::max(lines.size(), top + rows));
    std::vector<std::u32string> wrapped;
    size_t cursor_row = 0, cursor_col = col;
    for (size_t r = 0; r < lines.size(); ++r) {
      if (r == row) {
        cursor_row = wrapped.size() + col / width;
        cursor_col = col % width;
      }
      const std::u32string& line = lines[r];
      size_t from = 0;
      // Runs at least once, so an empty line keeps its row.
      do {
        wrapped.push_back(line.substr(from, width));
        from += width;
      } while (from < line.size());
      while (r == row && wrapped.size() <= cursor_row) wrapped.emplace_back();
    }
    lines = std::move(wrapped);
    // The bottom rows stay in the window; a cursor pushed above it stands at its top.
    top = lines.size() > rows ? lines.size() - rows : 0;
    row = std::max(cursor_row, top);
    col = cursor_col;
  };
  size_t next_resize = 0;
  // Overwrites at the cursor. If the cursor was moved past the end of the line, the gap is filled
  // with spaces first.
  auto put = [&](char32_t c) {
    std::u32string& line = lines[row];
    if (line.size() < col) line.resize(col, U' ');
    if (col < line.size()) {
      line[col] = c;
    } else {
      line.push_back(c);
    }
    ++col;
  };
  for (size_t i = 0; i < out.size();) {
    // Applies the resizes recorded at or before this byte, before the byte itself. The lower bound
    // of 1 keeps rewrap from dividing by zero.
    while (next_resize < resizes.size() && resizes[next_resize].at <= i)
      rewrap(static_cast<size_t>(std::max(1, resizes[next_resize++].columns)));
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      // On the window's last row the window moves down one line, leaving its old first line in the
      // scrollback. A line feed keeps the column; returning to column 0 takes a carriage return.
      if (row + 1 == top + rows) ++top;
      ++row;
      ensure();
      ++i;
    } else if (c == '\b') {
      if (col) --col;
      ++i;
    } else if (c == 0x1b && i + 1 < out.size() && out[i + 1] == '[') {
      size_t j = i + 2;
      // -1 stands for a parameter left out, so each command can apply its own default. ESC [ 12 ;
      // 5 H gives {12, 5}, which puts the cursor on the window's 12th row at col 4.
      std::vector<int> params(1, -1);
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?')) {
        if (out[j] == ';') {
          params.push_back(-1);
        } else if (out[j] != '?') {
          params.back() = std::max(params.back(), 0) * 10 + (out[j] - '0');
        }
        ++j;
      }
      // A sequence cut off by the end of the output is dropped, and the screen stays as it was
      // before it.
      if (j == out.size()) break;
      auto param = [&](size_t k, int def) { return k < params.size() && params[k] >= 0 ? params[k] : def; };
      // A missing or zero count means 1, so ESC [ C and ESC [ 0 C both move one column.
      const size_t count = static_cast<size_t>(std::max(1, param(0, 1)));
      switch (out[j]) {
        case 'K': if (lines[row].size() > col) lines[row].resize(col); break;
        case 'C': col += count; break;
        case 'D': col = col > count ? col - count : 0; break;
        case 'G': col = count - 1; break;
        case 'A': row = row > top + count ? row - count : top; break;
        case 'B': row = std::min(row + count, top + rows - 1); ensure(); break;
        case 'H':
          row = top + std::min(static_cast<size_t>(std::max(1, param(0, 1))), rows) - 1;
          col = static_cast<size_t>(std::max(1, param(1, 1))) - 1;
          ensure();
          break;
        case 'J':
          // Clearing the whole window, or from its top left corner, keeps the old text as
          // scrollback. From elsewhere, the text from the cursor on is erased.
          if (param(0, 0) == 2 || (row == top && col == 0)) {
            clearIntoScrollback();
          } else {
            lines[row].resize(std::min(lines[row].size(), col));
            lines.resize(row + 1);
          }
          break;
        default: break;  // modes and colours change nothing that is read here
      }
      i = j + 1;
    } else if (c == 0x1b) {
      i += 2;  // a two-byte escape such as ESC = or ESC >
    } else if (c < 0x20 || c == 0x7f) {
      ++i;  // bell and other controls show nothing
    } else {
      // width is the number of input bytes the rune took, not the columns it fills.
      Rune r = decodeRune(out.substr(i));
      put(r.code);
      i += r.width;
    }
  }
  // Shows at least the lines down to the cursor, and further ones if text stands below it. Spaces
  // at the ends of lines are cut, so padding makes no difference to a comparison.
  size_t end = row + 1;
  for (size_t r = end; r < lines.size(); ++r)
    if (!lines[r].empty()) end = r + 1;
  std::vector<std::string> shown;
  for (size_t r = 0; r < end; ++r) {
    std::string s;
    for (char32_t ch : lines[r]) appendRune(s, ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    shown.push_back(s);
  }
  return shown;
}

// Describes a tree as text, so that two moments can be compared with one string comparison. A
// directory gives "a/", a file "a/f = x" and a link "l -> a/f".
std::string treeSnapshot(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    // Links are checked first because is_directory follows them, and a link to a directory would
    // be listed as a directory.
    if (it->is_symlink(ec)) {
      lines.push_back(rel + " -> " + std::filesystem::read_symlink(it->path(), ec).string());
    } else if (it->is_directory(ec)) {
      lines.push_back(rel + "/");
    } else {
      lines.push_back(rel + " = " + readFile(it->path().string()));
    }
  }
  // The iterator's order is unspecified; sorting makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Maps each tool_call_id to its content. A body that is not valid JSON gives an empty map, and a
// repeated id keeps the last content.
std::map<std::string, std::string> toolResults(const Recorded& r) {
  std::map<std::string, std::string> out;
  auto v = json::parse(r.body);
  if (!v) return out;
  for (auto& [k, val] : v->members) {
    if (k != "messages") continue;
    for (auto& m : val.items) {
      // Collected over the whole message before the role is checked, because the members may come
      // in any order.
      std::string role, id, content;
      for (auto& [mk, mv] : m.members) {
        if (mk == "role") role = mv.text;
        if (mk == "tool_call_id") id = mv.text;
        if (mk == "content") content = mv.text;
      }
      if (role == "tool") out[id] = content;
    }
  }
  return out;
}

// A turn takes two requests: the first is answered with the calls, and the second brings their
// results and gets "done". The results are therefore read from the last request.
std::map<std::string, std::string> toolTurn(ScriptedService& svc,
                                             const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                                             const std::function<RunResult()>& run) {
  svc.pushToolCalls(calls);
  svc.pushText("done");
  // Counted beforehand so that the same service can be used for several turns.
  const size_t before = svc.requests().size();
  const RunResult r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<Recorded> reqs = svc.requests();
  EXPECT_EQ(reqs.size(), before + 2);
  // With another number of requests the last one may not be the one with the results, so the map
  // is left empty and the caller's checks fail as well.
  return reqs.size() == before + 2 ? toolResults(reqs.back()) : std::map<std::string, std::string>{};
}

namespace {

// A terminal of that width for one stream: fds[0] the side read, fds[1] the
// child's, with output as written (no CR added before LF).
void openRawPty(unsigned short columns, int fds[2]) {
  int master, slave;
  winsize ws{24, columns, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  termios t;
  ::tcgetattr(slave, &t);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  fds[0] = master;
  fds[1] = slave;
}

}  // namespace

// Runs the program on pipes, or on terminals for the output streams the options name. Input is fed
// and both outputs are read in one poll loop, so neither side can block the other with a full
// pipe. It returns after the child has been reaped.
RunResult runDorbin(const RunOptions& opts) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child with just the copies made as 0, 1 and 2. If it kept a write end
  // of its own output or input pipe, end of file might not arrive.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  if (opts.tty_output) {
    // The terminal replaces both output pipes: the master is read like them.
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[1]);
    openRawPty(80, out);
    // Both child streams now share one terminal, so everything lands in res.out. err[0] is left
    // without a writer and reports end of file at once.
    err[1] = ::dup(out[1]);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  }
  // The chosen stream becomes a terminal and the other one stays as it was.
  if (opts.tty_only != RunOptions::OneTerminal::None) {
    int* stream = opts.tty_only == RunOptions::OneTerminal::Out ? out : err;
    ::close(stream[0]);
    ::close(stream[1]);
    openRawPty(static_cast<unsigned short>(opts.columns), stream);
  }
  // Gone before the child starts: closed after, a busy machine could let
  // the child write into the pipe first.
  if (opts.close_stdout) {
    ::close(out[0]);
    // -1 keeps the descriptor out of the poll loop below.
    out[0] = -1;
  }
  if (opts.close_stderr) {
    ::close(err[0]);
    err[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  spawnAttributes(attr);

  std::vector<std::string> env_strings = childEnvironment(opts);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> args{DORBIN_BINARY};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  if (!opts.command.empty()) args = opts.command;
  // An ignored signal stays ignored across exec; the shell sets that up.
  std::string script = opts.sigpipe_ignored ? "trap '' PIPE && " : "";
  // Joined with &&, so the program is not started if this command fails.
  if (!opts.shell_first.empty()) script += opts.shell_first + " && ";
  // The shell takes the word after the script as $0 and the rest as "$@", so the arguments need no
  // quoting: {prog, -x} ends in exec prog -x. exec keeps the pid, so the kill and the exit status
  // below concern the program and not a shell around it.
  if (!script.empty()) args.insert(args.begin(), {"/bin/sh", "-c", script + "exec \"$0\" \"$@\""});
  // Taken after the insertion above, which moves the strings and would leave earlier pointers
  // invalid.
  std::vector<char*> argv = pointers(args);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  RunResult res;
  size_t written = 0;
  // Made non-blocking, because a child that does not read its input would otherwise stall this
  // loop while its own output pipes fill up.
  int in_fd = in[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  // Without input the pipe is closed at once, and the child reads end of file.
  if (opts.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  int out_fd = out[0], err_fd = err[0];
  char buf[65536];
  // Ends when both outputs are closed, not when the child exits, so output still in the pipes is
  // not lost. A descendant that keeps a stream open holds the loop until the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      res.err += "\n[test harness: killed after timeout]";
      break;
    }
    if (::poll(fds, static_cast<nfds_t>(n), 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = ::write(in_fd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Any error but a full pipe ends the input: counting it as fully written leads to the
        // close below.
        if (w < 0 && errno != EAGAIN) written = opts.input.size();
        if (written == opts.input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // A pipe ends with a read of 0, a terminal's master with an error once the child's side is
      // gone; both close the stream. After EINTR it stays open for the next round.
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? res.out : res.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) res.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) res.signal = WTERMSIG(ws);
  return res;
}

// Runs prepare and then f in a forked copy and returns f's text. Whatever they change, such as
// user id, environment or sandbox, ends with the child. Test assertions made in there would be
// lost with it too, so findings have to travel in the string.
std::string inChild(const std::function<bool()>& prepare, const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // Exit code 2 reaches the caller as "child failed: 512", because the text shows the raw wait
    // status and not the code.
    if (!prepare()) ::_exit(2);
    const std::string r = f();
    if (::write(fds[1], r.data(), r.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting: a child with more text than the pipe holds would block in
  // write, and waiting first would then hang both.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + std::to_string(status);
  return out;
}

bool saysCurlCause(std::string_view text, std::string_view frame, CURLcode code,
                   std::initializer_list<std::string_view> wordings) {
  // Also guarantees that frame.size() is within text, so the substr below cannot throw.
  if (!text.starts_with(frame)) return false;
  // The cause runs to the end of the line. In "curl: timed out\nmore" with the frame "curl: ", the
  // newline is at 15, so 15 - 6 = 9 characters are taken. Without a newline the count is huge, and
  // substr stops at the end of text.
  const std::string_view cause = text.substr(frame.size(), text.find('\n', frame.size()) - frame.size());
  if (cause == curl_easy_strerror(code)) return true;
  // The wordings match as prefixes, so details after them are allowed, whereas libcurl's own text
  // above has to match exactly.
  return std::any_of(wordings.begin(), wordings.end(), [&](std::string_view w) { return cause.starts_with(w); });
}

}  // namespace dorbin::testing
