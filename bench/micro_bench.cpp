// Micro benchmarks, each beside the floor it is judged against, in one run:
// the escaper against memcpy, the response reader against its target rate, the
// listing, the whole-file read and the edit against plain system-call
// baselines, the walk through a deep tree against itself at half the depth,
// what raising the kernel's wall takes, and the hint's search of a failed
// body against the reading of a reply as large. Repetitions are interleaved
// at random and medians compared.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hints.h"
#include "json.h"
#include "openai.h"
#include "sandbox.h"
#include "tools.h"

namespace {

// Whole units are added until the length reaches size, then the surplus is cut off, so unit must
// not be empty or the loop would not end. The cut counts bytes, so multi-byte text can end inside
// a character.
std::string repeatTo(const std::string& unit, size_t size) {
  std::string out;
  // The last unit overshoots by less than its own length, so this capacity is enough and the
  // string does not reallocate while it fills.
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Joins the entries directly under src in whatever order the directory yields them, then repeats
// or cuts the result to 1 MiB, so inputs of different kinds have the same length.
std::string sourceText() {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(DORBIN_SOURCE_DIR "/src")) {
    std::ifstream f(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return repeatTo(all, 1 << 20);
}

std::string proseText() {
  static const char* words[] = {"the", "agent", "reads", "a", "request", "from", "its", "user", "and", "sends",
                                "whole", "conversation", "to", "service,", "which", "answers", "with", "text",
                                "or", "asks", "for", "tools;", "every", "file", "stays", "inside", "project's",
                                "root.", "It", "is", "small", "fast", "careful", "about", "what", "it", "touches"};
  std::string out;
  // A fixed seed makes the text the same in each run, so timings of different runs measure the
  // same input.
  unsigned x = 12345;
  int sentence = 0;
  while (out.size() < (1 << 20)) {
    for (int w = 0; w < 12; ++w) {
      // Unsigned overflow wraps, which this generator relies on. From 12345 the first step gives
      // 3554416254, whose upper half is 54236; modulo the 37 words that is 31, "fast". The upper
      // bits are used because the low bits of such a generator repeat after short periods.
      x = x * 1103515245 + 12345;
      out += words[(x >> 16) % (sizeof words / sizeof *words)];
      out += ' ';
    }
    // The last character is the space after the twelfth word, so the full stop replaces it instead
    // of following it.
    out.back() = '.';
    out += ' ';
    if (++sentence % 5 == 0) out += "\n\n";
  }
  out.resize(1 << 20);
  return out;
}

std::string utf8Text() {
  return repeatTo("Агент читает запрос пользователя и отправляет всю беседу. "
                  "代理读取用户的请求并发送整个对话。 Ο πράκτορας διαβάζει το αίτημα. ",
                  1 << 20);
}

// The request body is already JSON, so its quotes need escaping again. The tail adds control
// characters, quotes and backslashes, which makes this the input with dense escapes.
std::string escapeHeavyText() {
  std::string body;
  dorbin::writeChatRequest(body, "m", {}, dorbin::toolDefinitions());
  return repeatTo(body + "\n\t<tag attr=\"a&b\">\\path\\to</tag>\r\n", 1 << 20);
}

// Built on the first call and kept until exit. The keys must equal the kind strings given to the
// benchmarks, since at() throws on an unknown one.
const std::map<std::string, std::string>& texts() {
  static const std::map<std::string, std::string> t = {
      {"source", sourceText()}, {"prose", proseText()}, {"utf8", utf8Text()}, {"escapes", escapeHeavyText()}};
  return t;
}

void BM_Escape(benchmark::State& state, const char* kind) {
  const std::string& in = texts().at(kind);
  std::string out;
  // Room for twice the input keeps reallocation out of the timed loop as long as escaping does not
  // more than double the text. clear() then empties the string between iterations.
  out.reserve(in.size() * 2);
  for (auto _ : state) {
    out.clear();
    dorbin::json::appendString(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not escaped output, so the rate compares directly with that of memcpy over
  // the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Memcpy(benchmark::State& state, const char* kind) {
  const std::string& in = texts().at(kind);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop or merge the
    // copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The hint's search of a failed reply's body holding none of its words, the
// worst case, beside BM_DecodeResponse reading a reply of the same size.
void BM_BodyHint(benchmark::State& state) {
  dorbin::ExchangeFacts facts;
  facts.status = 500;
  facts.body = R"({"error":{"message":")" + proseText() + "\"}}";
  for (auto _ : state) benchmark::DoNotOptimize(dorbin::hintFor(facts, "m", 120));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * facts.body.size()));
}

// Builds a tool-call reply whose file content is escaped twice: once inside the arguments object,
// and again when that object becomes a string in the body. A newline is thus \n in args and \\n in
// body. Sizes above 1 MiB give no more content, as the prose ends there.
std::string responseWithArguments(size_t size) {
  std::string args = "{\"path\":\"notes.md\",\"content\":";
  std::string content = proseText().substr(0, size);
  dorbin::json::appendString(args, content);
  args += "}";
  std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"create_file","arguments":)";
  dorbin::json::appendString(body, args);
  body += R"(}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30}})";
  return body;
}

void BM_DecodeResponse(benchmark::State& state) {
  // An argument of 0 selects a short fixed reply; a positive one is the content size in bytes
  // before escaping.
  const std::string body = state.range(0) > 0 ? responseWithArguments(static_cast<size_t>(state.range(0)))
                                               : R"({"id":"chatcmpl-B9","object":"chat.completion","created":1741569952,"model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I assist you today?","refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":19,"completion_tokens":10,"total_tokens":29}})";
  dorbin::CallIDs ids;
  for (auto _ : state) {
    auto m = dorbin::interpretResponse(200, body, ids);
    benchmark::DoNotOptimize(m.has_value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The largest file read_file can be set to read.
constexpr size_t kBig = 16 << 20;

// A scratch tree shared by the tool benchmarks, made once.
struct Scratch {
  std::string root;
  Scratch() {
    char tmpl[] = "/tmp/dorbin-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    root = ::mkdtemp(tmpl);
    ::mkdir((root + "/many").c_str(), 0755);
    for (int i = 0; i < 100000; ++i) {
      // 7919 shares no factor with 100000, so the numbers 0 to 99999 each occur once, but
      // scattered: i = 13 gives 102947, hence entry-2947.txt. The product stays below 800 million
      // and fits an int. Every tenth i makes a directory without suffix: 10,000 directories beside
      // 90,000 files.
      std::string p = root + "/many/entry-" + std::to_string(i * 7919 % 100000) + (i % 10 == 0 ? "" : ".txt");
      if (i % 10 == 0) {
        ::mkdir(p.c_str(), 0755);
      } else {
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ::close(fd);
      }
    }
    std::string big(kBig, 'b');
    int fd = ::open((root + "/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    // A short write would leave a smaller file than the byte counts of the read benchmarks assume,
    // so it ends the program.
    if (::write(fd, big.data(), big.size()) != static_cast<ssize_t>(big.size())) std::abort();
    ::close(fd);
    for (int depth : {650, 1300}) deepTree(depth);
  }
  // depth nested directories "d" under deep<depth>, and at the bottom a link
  // to itself that climbs 818 of every 1,300 levels and comes down again (at
  // 1,300 the longest target the system takes). The system gives up after 40
  // links, each expanding all of it.
  void deepTree(int depth) {
    const std::string top = root + "/deep" + std::to_string(depth);
    ::mkdir(top.c_str(), 0755);
    // The descent keeps a descriptor on the current directory and names one component at a time.
    // O_PATH is enough, as the descriptor serves only as a base for the calls below.
    int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; ++i) {
      ::mkdirat(fd, "d", 0755);
      const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      // The parent is closed before the child takes its place, so the depth of the tree does not
      // use up descriptors.
      fd = next;
    }
    std::string target;
    // Multiplying before dividing keeps the fraction: 650 levels give 409 steps and 1,300 give
    // 818. A step costs three bytes up and two down, so with "loop" the targets are 2,049 and
    // 4,094 bytes long. From level 1,300 the link climbs to level 482 and returns to its own
    // directory.
    for (int i = 0; i < depth * 818 / 1300; ++i) target += "../";
    for (int i = 0; i < depth * 818 / 1300; ++i) target += "d/";
    target += "loop";
    if (::symlinkat(target.c_str(), fd, "loop") != 0) std::abort();
    ::close(fd);
  }
  ~Scratch() {
    // With an error code a failed removal is ignored; the throwing form could end the program from
    // inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// The tree is made on the first call and removed when the program exits normally; an abort leaves
// it in /tmp.
Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_DoList(benchmark::State& state) {
  const std::string& root = scratch().root;
  for (auto _ : state) {
    std::string r = dorbin::doList(root, "many");
    benchmark::DoNotOptimize(r.data());
  }
}

// What any listing must do: read the entries, mark directories, sort, join.
void BM_ReaddirSortBaseline(benchmark::State& state) {
  const std::string dir = scratch().root + "/many";
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      // Skips just "." and ".."; other names that begin with a dot, such as ".git", stay in the
      // list.
      if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
      // The name is copied because a later readdir may overwrite the entry. The type comes with
      // the entry, which saves a stat for each name.
      names.emplace_back(e->d_name);
      if (e->d_type == DT_DIR) names.back() += '/';
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) {
      out += n;
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DoRead(benchmark::State& state) {
  const std::string& root = scratch().root;
  for (auto _ : state) {
    std::string r = dorbin::doRead(root, "big.bin", dorbin::kMaxReadLimit);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}

// One read loop into a buffer of the file's size.
void BM_ReadLoopBaseline(benchmark::State& state) {
  const std::string path = scratch().root + "/big.bin";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    // malloc does not fill the buffer, so the baseline is not charged for zeroing memory that read
    // overwrites.
    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size)));
    size_t len = 0;
    while (len < static_cast<size_t>(st.st_size)) {
      ssize_t n = ::read(fd, buf + len, static_cast<size_t>(st.st_size) - len);
      // read may deliver less than asked, hence the loop; end of file or an error stops it.
      if (n <= 0) break;
      len += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf);
    std::free(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}

// An edit of a file of state.range(0) bytes to as many new ones: a new file
// written beside it and renamed over it.
void BM_DoEdit(benchmark::State& state) {
  const std::string& root = scratch().root;
  const std::string content(static_cast<size_t>(state.range(0)), 'e');
  const std::string p = "edit-" + std::to_string(state.range(0)) + ".txt";
  const std::string want = "updated " + p + " (" + std::to_string(content.size()) + " bytes)";
  int fd = ::open((root + "/" + p).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
  for (auto _ : state) {
    if (dorbin::doEdit(root, p, content) != want) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The same bytes written over the same kind of file the plain way: open with
// truncation, one write, close.
void BM_PlainWriteBaseline(benchmark::State& state) {
  const std::string content(static_cast<size_t>(state.range(0)), 'e');
  const std::string path = scratch().root + "/plain-" + std::to_string(state.range(0)) + ".txt";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// What edits did before they wrote a new file: the same bytes over the old
// ones in place, then the length set. Cheaper, but a kill midway leaves a mix.
void BM_InPlaceBaseline(benchmark::State& state) {
  const std::string content(static_cast<size_t>(state.range(0)), 'e');
  const std::string path = scratch().root + "/inplace-" + std::to_string(state.range(0)) + ".txt";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
      std::abort();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Has to mirror the layout deepTree makes: a depth of 2 would give "deep2/d/d/loop". The
// benchmarks may pass just the depths that Scratch builds, 650 and 1300.
std::string deepPath(int depth) {
  std::string p = "deep" + std::to_string(depth) + "/";
  for (int i = 0; i < depth; ++i) p += "d/";
  return p + "loop";
}

// One read_file through the self-referencing link at the bottom of the tree.
void BM_DeepLinkLoop(benchmark::State& state) {
  const std::string& root = scratch().root;
  const std::string p = deepPath(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string r = dorbin::doRead(root, p);
    benchmark::DoNotOptimize(r.data());
  }
}

// The system's own walk of the same path, for reference.
void BM_DeepLinkLoopSystem(benchmark::State& state) {
  const std::string p = scratch().root + "/" + deepPath(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    // The link leads back to itself, so the open is expected to fail and the time is that of the
    // walk up to the system's limit.
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(fd);
  }
}

// Raising the wall as start-up does, timed inside a fresh child each time: a
// process can hold only 16 of them, and the benchmark must stay unconfined.
void BM_RaiseWall(benchmark::State& state) {
  const std::string& root = scratch().root;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto start = std::chrono::steady_clock::now();
      auto wall = dorbin::raiseWall(root, dorbin::readablePaths());
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!wall) seconds = -1;
      ::_exit(::write(fds[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 1);
    }
    ::close(fds[1]);
    double seconds = -1;
    if (::read(fds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (seconds < 0) {
      state.SkipWithError("the kernel offers no Landlock");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// Collects the median real time of every benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}  // no colours: the output is kept in a file
  std::map<std::string, double> median;    // seconds per iteration
  std::map<std::string, double> rate;      // bytes per second
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the usual table; without this call the run would show nothing but the
    // closing ratios.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      // run_name carries no "_median" suffix, so the keys are plain names such as
      // "BM_Escape/source", which main uses for its lookups.
      const std::string name = r.run_name.str();
      median[name] = r.GetAdjustedRealTime() / 1e9;  // reported in ns
      auto it = r.counters.find("bytes_per_second");
      // The counter exists just for benchmarks that call SetBytesProcessed, so the others get no
      // entry in rate.
      if (it != r.counters.end()) rate[name] = it->second;
    }
  }
};

void printRatio(const char* label, double ratio, const char* op, double target) {
  // Exactly ">=" makes the target a minimum; any other op makes it a maximum. Meeting the target
  // exactly counts as met.
  const bool met = std::string(op) == ">=" ? ratio >= target : ratio <= target;
  std::printf("  %-44s %7.3f   target %s %.2f   %s\n", label, ratio, op, target, met ? "met" : "MISSED");
}

}  // namespace

BENCHMARK_CAPTURE(BM_Escape, source, "source");
BENCHMARK_CAPTURE(BM_Memcpy, source, "source");
BENCHMARK_CAPTURE(BM_Escape, prose, "prose");
BENCHMARK_CAPTURE(BM_Memcpy, prose, "prose");
BENCHMARK_CAPTURE(BM_Escape, utf8, "utf8");
BENCHMARK_CAPTURE(BM_Memcpy, utf8, "utf8");
BENCHMARK_CAPTURE(BM_Escape, escapes, "escapes");
BENCHMARK_CAPTURE(BM_Memcpy, escapes, "escapes");
BENCHMARK(BM_DecodeResponse)->Arg(1 << 20)->Arg(0);
BENCHMARK(BM_BodyHint);
BENCHMARK(BM_DoList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirSortBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLoopBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DoEdit)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWriteBaseline)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InPlaceBaseline)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepLinkLoop)->Arg(650)->Arg(1300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepLinkLoopSystem)->Arg(1300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RaiseWall)->UseManualTime();

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true",
              only = "--benchmark_report_aggregates_only=true";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  args.push_back(only.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  texts();
  scratch();
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nRatios of medians (same run, interleaved repetitions):\n");
  auto ratio = [&](const std::string& a, const std::string& b) {
    return rep.median.count(a) && rep.median.count(b) ? rep.median[a] / rep.median[b] : 0.0;
  };
  for (const char* kind : {"source", "prose", "utf8", "escapes"}) {
    std::string label = std::string("escaper / memcpy throughput, ") + kind;
    double r = ratio(std::string("BM_Memcpy/") + kind, std::string("BM_Escape/") + kind);
    if (std::string(kind) == "source" || std::string(kind) == "prose") {
      printRatio(label.c_str(), r, ">=", 0.25);
    } else {
      std::printf("  %-44s %7.3f   (no target)\n", label.c_str(), r);
    }
  }
  const double large = rep.rate.count("BM_DecodeResponse/1048576") ? rep.rate["BM_DecodeResponse/1048576"] : 0;
  std::printf("  %-44s %7.1f   target >= 300 MB/s   %s\n", "response reader, 1 MB arguments (MB/s)", large / 1e6,
              large >= 300e6 ? "met" : "MISSED");
  // A failed body is searched for the hint's words no slower than the reader's own target.
  const double hint = rep.rate.count("BM_BodyHint") ? rep.rate["BM_BodyHint"] : 0;
  std::printf("  %-44s %7.1f   target >= 300 MB/s   %s\n", "hint's search of a 1 MB failed body (MB/s)", hint / 1e6,
              hint >= 300e6 ? "met" : "MISSED");
  const double small = rep.median.count("BM_DecodeResponse/0") ? rep.median["BM_DecodeResponse/0"] : 0;
  std::printf("  %-44s %7.2f   (no target)\n", "response reader, small response (us)", small * 1e6);
  printRatio("doList 100,000 entries / readdir+sort", ratio("BM_DoList", "BM_ReaddirSortBaseline"), "<=", 1.5);
  printRatio("doRead 16 MiB / one read loop", ratio("BM_DoRead", "BM_ReadLoopBaseline"), "<=", 1.2);
  printRatio("doEdit 1 MiB / open, write, close", ratio("BM_DoEdit/1048576", "BM_PlainWriteBaseline/1048576"), "<=",
             1.5);
  printRatio("doEdit 4 KiB / open, write, close", ratio("BM_DoEdit/4096", "BM_PlainWriteBaseline/4096"), "<=", 1.5);
  std::printf("  %-44s %7.2f   (no target)\n", "doEdit 1 MiB / the same bytes over the old",
              ratio("BM_DoEdit/1048576", "BM_InPlaceBaseline/1048576"));
  // Twice the depth walks twice the elements: linear is 2, quadratic 4.
  printRatio("deep link walk, 1,300 levels / 650, per element",
             ratio("BM_DeepLinkLoop/1300", "BM_DeepLinkLoop/650") / 2, "<=", 1.5);
  std::printf("  %-44s %7.1f   (no target)\n", "deep link walk, 1,300 levels / the system's",
              ratio("BM_DeepLinkLoop/1300", "BM_DeepLinkLoopSystem/1300"));
  const double wall = rep.median.count("BM_RaiseWall/manual_time") ? rep.median["BM_RaiseWall/manual_time"] : 0;
  std::printf("  %-44s %7.1f   (no target; against start-up in session.txt)\n", "raising the Landlock wall (us)",
              wall * 1e6);
  return 0;
}
