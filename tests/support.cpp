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

#include "json.h"

extern char** environ;

namespace dorbin::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dorbin-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

ScriptedService::ScriptedService() {
  server_.set_keep_alive_max_count(1000000);
  server_.set_tcp_nodelay(true);
  server_.set_read_timeout(30, 0);
  server_.set_write_timeout(30, 0);
  server_.set_payload_max_length(1ull << 34);
  server_.Post(".*", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
  server_.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedService::~ScriptedService() {
  server_.stop();
  thread_.join();
  // The suite checks every body it sent against OpenAI's request schema.
  if (const char* dir = std::getenv("DORBIN_REQUEST_LOG"); dir && *dir) {
    static std::atomic<int> serial{0};
    for (const Recorded& r : requests_) {
      if (r.method != "POST" || r.body.empty()) continue;
      std::ofstream f(std::string(dir) + "/" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".json",
                      std::ios::binary);
      f.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));  // a failure shows in the check's count
    }
  }
}

void ScriptedService::push(Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(std::move(r));
}

std::string banner(const std::string& model, const std::string& root) {
  return "Dorbin agent \xE2\x80\x94 model=" + model + "  root=" + root +
         "\nType your request. Empty line to submit. Ctrl+D or /exit to quit.\n";
}

std::string textBody(std::string_view content) {
  std::string body = R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)";
  json::appendString(body, content);
  body += R"(},"finish_reason":"stop"}]})";
  return body;
}

void ScriptedService::pushText(std::string content) { push(Reply{200, textBody(content)}); }

void ScriptedService::pushToolCalls(const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                                    std::string content) {
  std::string body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":)";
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

void ScriptedService::setHandler(std::string pattern, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_.emplace_back(std::move(pattern), std::move(h));
}

std::vector<Recorded> ScriptedService::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedService::serve(const httplib::Request& req, httplib::Response& res) {
  Reply r;
  {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(Recorded{req.method, req.path, req.headers, req.body, req.remote_port});
    for (auto& [pattern, handler] : routes_) {
      if (std::regex_match(req.path, std::regex(pattern))) {
        Handler h = handler;
        lock.unlock();
        h(req, res);
        return;
      }
    }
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
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string req;
      char buf[65536];
      size_t need = std::string::npos;
      while (need == std::string::npos || req.size() < need) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t cl = 0;
          std::string lower = req.substr(0, end);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          size_t at = lower.find("content-length:");
          if (at != std::string::npos) cl = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
          need = end + 4 + cl;
        }
      }
      act_(fd, req);
      ::close(fd);
    }
  });
}

RawService::~RawService() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void resetConnection(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::map<std::string, std::string> serviceEnv(const ScriptedService& s, const std::string& cwd) {
  return {{"OPENAI_API_KEY", "sk-test-secret"}, {"OPENAI_BASE_URL", s.baseURL()}, {"PWD", cwd}};
}

std::string treeSnapshot(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->is_symlink(ec)) {
      lines.push_back(rel + " -> " + std::filesystem::read_symlink(it->path(), ec).string());
    } else if (it->is_directory(ec)) {
      lines.push_back(rel + "/");
    } else {
      lines.push_back(rel + " = " + readFile(it->path().string()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::map<std::string, std::string> toolResults(const Recorded& r) {
  std::map<std::string, std::string> out;
  auto v = json::parse(r.body);
  if (!v) return out;
  for (auto& [k, val] : v->members) {
    if (k != "messages") continue;
    for (auto& m : val.items) {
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

RunResult runDorbin(const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  if (opts.tty_output) {
    // The terminal replaces both output pipes: the master is read like them.
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[1]);
    int master, slave;
    winsize ws{24, 80, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    termios t;
    ::tcgetattr(slave, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    out[0] = master;
    out[1] = slave;
    err[1] = ::dup(slave);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings;
  const char* path = std::getenv("PATH");
  env_strings.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{DORBIN_BINARY};
  if (!opts.shell_first.empty()) args = {"/bin/sh", "-c", opts.shell_first + " && exec \"$0\"", DORBIN_BINARY};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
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
  int in_fd = in[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (opts.close_stdout) {
    ::close(out[0]);
    out[0] = -1;
  }
  if (opts.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  int out_fd = out[0], err_fd = err[0];
  char buf[65536];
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
        if (w < 0 && errno != EAGAIN) written = opts.input.size();
        if (written == opts.input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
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

}  // namespace dorbin::testing
