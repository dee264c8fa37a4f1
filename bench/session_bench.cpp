// Whole-process benchmarks, each side by side with its floor in one run:
// start-up against a minimal program linked with the same libraries and
// against itself without the kernel's wall, a 200-exchange session against a
// bare libcurl client replaying the very same request bodies to the same
// zero-latency service, the session's peak memory, and the time of one
// exchange as the history grows from 10 KB to 50 MB.
// Usage: session_bench DORBIN STARTUP_BASELINE REPLAY_BASELINE [OUTDIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json.h"

extern char** environ;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Proc {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Runs argv in cwd with env, feeding input on standard input; output is dropped.
Proc spawnAndWait(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                  const std::string& input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/tmp/dorbin-bench-stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  const double start = now();
  pid_t pid;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  close(in[1]);
  int ws;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
  Proc p;
  p.seconds = now() - start;
  p.max_rss_kb = ru.ru_maxrss;
  p.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return p;
}

// A child's peak RSS also counts the memory of whoever spawned it (the kernel
// records the old address space's high-water mark at exec), so children are
// started by a small process forked before this one grows.
struct Spawner {
  int to = -1, from = -1;

  static void writeString(int fd, const std::string& s) {
    uint64_t n = s.size();
    if (write(fd, &n, 8) != 8 || (n && write(fd, s.data(), n) != static_cast<ssize_t>(n))) std::abort();
  }
  static bool readAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool readString(int fd, std::string& s) {
    uint64_t n;
    if (!readAll(fd, &n, 8)) return false;
    s.resize(n);
    return readAll(fd, s.data(), n);
  }

  void start() {
    int req[2], resp[2];
    if (pipe(req) != 0 || pipe(resp) != 0) std::abort();
    if (fork() == 0) {
      close(req[1]);
      close(resp[0]);
      for (;;) {
        std::string cwd, input, count;
        if (!readString(req[0], cwd) || !readString(req[0], input) || !readString(req[0], count)) _exit(0);
        std::vector<std::string> argv(std::stoul(count)), env;
        for (auto& a : argv) readString(req[0], a);
        if (!readString(req[0], count)) _exit(1);
        env.resize(std::stoul(count));
        for (auto& e : env) readString(req[0], e);
        Proc p = spawnAndWait(argv, cwd, env, input);
        if (write(resp[1], &p, sizeof p) != sizeof p) _exit(1);
      }
    }
    close(req[0]);
    close(resp[1]);
    to = req[1];
    from = resp[0];
  }

  Proc run(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
           const std::string& input) const {
    writeString(to, cwd);
    writeString(to, input);
    writeString(to, std::to_string(argv.size()));
    for (const auto& a : argv) writeString(to, a);
    writeString(to, std::to_string(env.size()));
    for (const auto& e : env) writeString(to, e);
    Proc p;
    if (!readAll(from, &p, sizeof p)) std::abort();
    return p;
  }
};

Spawner gSpawner;

Proc runProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                const std::string& input) {
  return gSpawner.run(argv, cwd, env, input);
}

// A chat service that answers the i-th request of a session with replies[i]
// at once, optionally recording the bodies and the times of each exchange.
struct Service {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::vector<std::string> replies;
  std::atomic<size_t> next{0};
  FILE* record = nullptr;
  std::vector<double> heads, arrive, leave;
  std::vector<size_t> sizes;
  std::mutex mu;

  Service() {
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_payload_max_length(1ull << 34);
    server.set_read_timeout(120, 0);
    // A handler with a content reader runs once the headers are in, before
    // the body is read: that moment ends the client's work before sending.
    server.Post(".*", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
      const double head = now();
      std::string body;
      read([&body](const char* data, size_t len) {
        body.append(data, len);
        return true;
      });
      const double t = now();
      const size_t i = next++;
      {
        std::lock_guard<std::mutex> lock(mu);
        heads.push_back(head);
        arrive.push_back(t);
        sizes.push_back(body.size());
        if (record) {
          uint64_t len = body.size();
          std::fwrite(&len, 8, 1, record);
          std::fwrite(body.data(), 1, body.size(), record);
        }
      }
      res.set_content(i < replies.size() ? replies[i] : std::string(R"({"choices":[]})"), "application/json");
      std::lock_guard<std::mutex> lock(mu);
      leave.push_back(now());
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Service() {
    server.stop();
    thread.join();
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    next = 0;
    heads.clear();
    arrive.clear();
    leave.clear();
    sizes.clear();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
};

std::string toolCallReply(size_t i, const std::string& path) {
  std::string args = "{\"path\":";
  dorbin::json::appendString(args, path);
  args += "}";
  std::string body = R"({"id":"chatcmpl-)" + std::to_string(i) +
                     R"(","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_)" +
                     std::to_string(i) + R"(","type":"function","function":{"name":"read_file","arguments":)";
  dorbin::json::appendString(body, args);
  body += R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  return body;
}

constexpr size_t kProbe = 4000;  // a size no growth step has

const char kFinal[] = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}]})";

// Text like a source file: lines, indentation, quotes and brackets.
std::string fileText(size_t size, unsigned seed) {
  static const char* lines[] = {
      "#include <string>\n", "  for (size_t i = 0; i < n; ++i) {\n", "    out += \"value: \" + std::to_string(i);\n",
      "  }\n", "// Keeps the history whole, so every request carries it.\n",
      "  if (a < b && b > c) return \"both\";\n", "\tconst char* path = \"src/main.cpp\";\n",
      "The agent reads a request and sends the whole conversation to the service.\n"};
  std::string s;
  s.reserve(size + 128);
  unsigned x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += lines[(x >> 16) % (sizeof lines / sizeof *lines)];
  }
  s.resize(size);
  return s;
}

void writeFile(const std::string& path, const std::string& s) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

struct Sides {
  std::vector<double> dorbin, baseline;
  std::vector<long> dorbin_rss, baseline_rss;
};

void report(const char* label, double ratio, double target) {
  std::printf("  %-52s %6.2fx   target <= %.2fx   %s\n", label, ratio, target, ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DORBIN STARTUP_BASELINE REPLAY_BASELINE [OUTDIR]\n", argv[0]);
    return 2;
  }
  // Absolute, since each child changes into the scratch project first.
  const std::string dorbin = std::filesystem::absolute(argv[1]), startup = std::filesystem::absolute(argv[2]),
                    replay = std::filesystem::absolute(argv[3]);
  const std::string outdir = argc > 4 ? argv[4] : ".";
  gSpawner.start();
  char tmpl[] = "/tmp/dorbin-session-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string recording = root + ".recording";
  const std::vector<std::string> env = {"OPENAI_API_KEY=sk-bench", "PWD=" + root, "PATH=/usr/bin:/bin"};

  // DORBIN_BENCH_ONLY=startup|session|growth runs one part, e.g. under a profiler.
  const char* only_env = std::getenv("DORBIN_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  long startup_rss_kb = 0;
  if (only.empty() || only == "startup") {
    Sides s;
    // The same binary without the kernel's wall, for what raising it costs.
    std::vector<std::string> unwalled_env = env;
    unwalled_env.push_back("DORBIN_SANDBOX=off");
    std::vector<double> unwalled;
    for (int i = 0; i < 41; ++i) {
      Proc a = runProcess({dorbin}, root, env, "");
      Proc b = runProcess({startup}, root, env, "");
      Proc c = runProcess({dorbin}, root, unwalled_env, "");
      if (a.status != 0 || b.status != 0 || c.status != 0) std::fprintf(stderr, "start-up run failed\n");
      s.dorbin.push_back(a.seconds);
      s.baseline.push_back(b.seconds);
      unwalled.push_back(c.seconds);
      s.dorbin_rss.push_back(a.max_rss_kb);
      s.baseline_rss.push_back(b.max_rss_kb);
    }
    std::vector<double> ra(s.dorbin_rss.begin(), s.dorbin_rss.end()), rb(s.baseline_rss.begin(), s.baseline_rss.end());
    std::printf("start-up, %zu alternating runs each (medians)\n", s.dorbin.size());
    std::printf("  dorbin </dev/null           %8.2f ms   %6.0f KB peak RSS\n", median(s.dorbin) * 1e3, median(ra));
    std::printf("  the same, DORBIN_SANDBOX=off%8.2f ms\n", median(unwalled) * 1e3);
    std::printf("  same-library baseline       %8.2f ms   %6.0f KB peak RSS\n", median(s.baseline) * 1e3, median(rb));
    report("wall time, dorbin / baseline", median(s.dorbin) / median(s.baseline), 1.5);
    report("peak RSS, dorbin / baseline", median(ra) / median(rb), 1.5);
    report("wall time, with the Landlock wall / without", median(s.dorbin) / median(unwalled), 1.1);
    startup_rss_kb = static_cast<long>(median(ra));
  }

  Service svc;
  // The files read reach 16 MiB, the largest read the setting allows.
  const std::vector<std::string> run_env = {"OPENAI_API_KEY=sk-bench", "OPENAI_BASE_URL=" + svc.url(), "PWD=" + root,
                                            "PATH=/usr/bin:/bin", "DORBIN_READ_LIMIT=16777216"};
  auto session = [&](const std::string& agent, const std::vector<size_t>& file_sizes, int reps, const char* title,
                     const char* plot) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directory(root);
    svc.replies.clear();
    for (size_t i = 0; i < file_sizes.size(); ++i) {
      const std::string name = std::string("f").append(std::to_string(i)).append(".txt");
      writeFile(root + "/" + name, fileText(file_sizes[i], static_cast<unsigned>(i)));
      svc.replies.push_back(toolCallReply(i, name));
    }
    svc.replies.push_back(kFinal);
    // Warm-up run of the agent records the bodies the baseline will send.
    svc.reset();
    svc.record = std::fopen(recording.c_str(), "wb");
    Proc warm = runProcess({agent}, root, run_env, "read every file\n");
    std::fclose(svc.record);
    svc.record = nullptr;
    if (warm.status != 0 || svc.next != svc.replies.size()) {
      std::fprintf(stderr, "session failed: status %d, %zu of %zu exchanges\n", warm.status, svc.next.load(),
                   svc.replies.size());
      std::exit(1);
    }
    const size_t final_history = svc.sizes.back();
    Sides s;
    std::vector<std::vector<double>> per_dorbin(svc.replies.size()), per_base(svc.replies.size());
    std::vector<std::vector<double>> own_dorbin(svc.replies.size()), own_base(svc.replies.size());
    std::vector<size_t> sizes = svc.sizes;
    for (int r = 0; r < reps; ++r) {
      for (int side = 0; side < 2; ++side) {
        svc.reset();
        Proc p = side == 0 ? runProcess({agent}, root, run_env, "read every file\n")
                           : runProcess({replay, svc.url(), recording}, root, run_env, "");
        if (p.status != 0) std::fprintf(stderr, "run failed (side %d)\n", side);
        (side == 0 ? s.dorbin : s.baseline).push_back(p.seconds);
        (side == 0 ? s.dorbin_rss : s.baseline_rss).push_back(p.max_rss_kb);
        auto& per = side == 0 ? per_dorbin : per_base;
        auto& own = side == 0 ? own_dorbin : own_base;
        for (size_t i = 1; i < svc.arrive.size() && i < svc.leave.size() + 1; ++i) {
          per[i].push_back(svc.arrive[i] - svc.leave[i - 1]);
          own[i].push_back(svc.heads[i] - svc.leave[i - 1]);
        }
      }
    }
    std::vector<double> rss(s.dorbin_rss.begin(), s.dorbin_rss.end());
    std::printf("\n%s: %zu exchanges, final history %.2f MB, %d alternating runs each (medians)\n", title,
                svc.replies.size(), final_history / 1e6, reps);
    std::printf("  dorbin session              %8.1f ms   %6.0f KB peak RSS\n", median(s.dorbin) * 1e3, median(rss));
    std::printf("  libcurl replay of its bodies%8.1f ms\n", median(s.baseline) * 1e3);
    report("session wall time, dorbin / baseline", median(s.dorbin) / median(s.baseline), 1.15);
    if (!plot) {
      const double peak = median(rss) * 1024 / 1e6, limit = (2.0 * final_history + 8e6) / 1e6;
      std::printf("  %-52s %6.1f MB   target <= %.1f MB   %s\n", "peak RSS (2 x history + 8 MB)", peak, limit,
                  peak <= limit ? "met" : "MISSED");
      if (startup_rss_kb > 0) {
        const double grown = (median(rss) - static_cast<double>(startup_rss_kb)) * 1024 / 1e6;
        std::printf("  %-52s %6.1f MB   = %.2f x history\n", "peak RSS above the start-up RSS", grown,
                    grown * 1e6 / static_cast<double>(final_history));
      }
      return;
    }
    // The agent's own time per exchange apart from sending: from the reply
    // leaving the service to the next request's headers arriving, before any
    // of its body is sent. Taken on the probes, exchanges that add a small
    // fixed result whatever the history's size, so what grows with the
    // history shows. The replay's own time is the floor (the loopback).
    const std::string dat = outdir + "/" + plot;
    FILE* f = std::fopen(dat.c_str(), "w");
    std::fprintf(f, "# history_MB dorbin_ms baseline_ms dorbin_own_ms baseline_own_ms probe\n");
    std::printf("  per exchange, against the size of the request it sends (* a probe):\n");
    std::printf("    %12s %12s %12s %12s %12s\n", "history MB", "dorbin ms", "baseline ms", "own ms", "replay own");
    std::vector<double> own_small, own_big;
    double small_slope = 0, big_slope = 0;
    int small_n = 0, big_n = 0;
    for (size_t i = 1; i < sizes.size(); ++i) {
      const double mb = sizes[i] / 1e6, d = median(per_dorbin[i]) * 1e3, b = median(per_base[i]) * 1e3;
      const double od = median(own_dorbin[i]) * 1e3, ob = median(own_base[i]) * 1e3;
      const bool probe = file_sizes[i - 1] == kProbe;
      std::fprintf(f, "%.6f %.4f %.4f %.4f %.4f %d\n", mb, d, b, od, ob, probe ? 1 : 0);
      if (i % 3 == 0 || i + 1 == sizes.size())
        std::printf("    %12.3f %12.3f %12.3f %12.3f %12.3f %s\n", mb, d, b, od, ob, probe ? "*" : "");
      if (mb >= 1 && mb < 5) {
        small_slope += d / mb, ++small_n;
        if (probe) own_small.push_back(od);
      }
      if (mb >= 10) {
        big_slope += d / mb, ++big_n;
        if (probe) own_big.push_back(od);
      }
    }
    std::fclose(f);
    const double growth = (big_slope / big_n) / (small_slope / small_n);
    std::printf("  %-52s %6.2fx   target: flat (linear)   %s\n", "ms per MB at 10-50 MB / at 1-5 MB", growth,
                growth < 1.5 ? "linear" : "MISSED: grows faster than linear");
    std::printf("  %-52s %6.3f ms at 1-5 MB, %.3f ms at 10-50 MB\n", "own time per probe exchange, before sending",
                median(own_small), median(own_big));
  };

  std::vector<size_t> ten_mb;
  for (int i = 0; i < 200; ++i) ten_mb.push_back(i % 20 == 10 ? (1u << 20) : 4096);
  if (only.empty() || only == "session") session(dorbin, ten_mb, 5, "10 MB session", nullptr);

  // The history grows by 45% at each step from 10 KB to 50 MB, by no more
  // than the 16 MiB that one read takes, and the last step ends the files at
  // 55 MB, so the history (about 64 MB on the wire) stays within the 64 MiB
  // that tool results may fill; after each step two probes read a 4 KB file.
  std::vector<size_t> growing;
  for (size_t h = 0; h < 50'000'000;) {
    const size_t step = std::clamp<size_t>(h * 45 / 100, 10000, std::min<size_t>(16 << 20, 55'000'000 - h));
    growing.push_back(step);
    growing.push_back(kProbe);
    growing.push_back(kProbe);
    h += step + 2 * kProbe;
  }
  if (only.empty() || only == "growth") session(dorbin, growing, 3, "growing session", "growth.dat");
  // DORBIN_BENCH_BEFORE names an earlier build, for its curve beside this one's.
  if (const char* before = std::getenv("DORBIN_BENCH_BEFORE"); before && *before && (only.empty() || only == "growth"))
    session(std::filesystem::absolute(before), growing, 3, "growing session, earlier build", "growth-before.dat");

  std::filesystem::remove_all(root);
  std::filesystem::remove(recording);
  return 0;
}
