// Start-up, the prompt loop and the agent turn.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "config.h"
#include "error.h"
#include "hints.h"
#include "openai.h"
#include "sandbox.h"
#include "terminal.h"
#include "text.h"
#include "tools.h"

namespace dorbin {
namespace {

constexpr char kSystemPrompt[] =
    "You are a coding assistant running inside a CLI. You have file tools scoped\n"
    "to the current project directory. All paths are relative to the project root; absolute paths\n"
    "and paths that escape the root (via \"..\") will be rejected. Prefer listing and reading before\n"
    "editing. Keep replies concise.";

// Which of the two streams a person is looking at; asked once.
struct Terminals {
  bool out, err;
};
const Terminals& terminals() {
  static const Terminals t{::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
  return t;
}

// At a terminal, text from the service or the project cannot drive it.
void writeShown(int fd, bool terminal, std::string_view s) {
  if (terminal) {
    writeAll(fd, visible(s));
  } else {
    writeAll(fd, s);
  }
}
void writeOut(std::string_view s) { writeShown(STDOUT_FILENO, terminals().out, s); }
void writeErr(std::string_view s) { writeShown(STDERR_FILENO, terminals().err, s); }

// A line of ours that names what others chose (a model, a path, a setting):
// at a terminal their line feeds and tabs show too, so it stays one row.
void writeRow(int fd, bool terminal, std::string_view s) {
  std::string row = terminal ? visibleLine(s) : std::string(s);
  row += '\n';
  writeAll(fd, row);
}
void writeErrRow(std::string_view s) { writeRow(STDERR_FILENO, terminals().err, s); }

struct LineReader {
  int fd;
  std::array<char, 4096> buf{};
  size_t pos = 0;
  size_t len = 0;
};

// The working directory, as $PWD when that names the same directory, so a
// path reached through a symbolic link stays the one the shell shows.
Result<std::string> workingDirectory() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return fail(errnoError("stat", ".", errno));
  if (const char* pwd = std::getenv("PWD"); pwd && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) return std::string(pwd);
  }
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return fail(errnoError("getcwd", ".", errno));
    buf.resize(buf.size() * 2);
  }
}

Message textMessage(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

std::string getEnvDefault(const char* key, const char* def) {
  const char* v = std::getenv(key);
  return v && *v ? std::string(v) : std::string(def);
}

// One line up to and including its line feed. A line cut short by the end of
// input or a read failure is returned as it is; only a read that yields
// nothing at all is an error.
Result<std::string> readUserInput(LineReader& r) {
  std::string line;
  for (;;) {
    if (r.pos == r.len) {
      ssize_t n;
      do {
        n = ::read(r.fd, r.buf.data(), r.buf.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (!line.empty()) return line;
        if (n == 0) return fail("EOF");
        return fail(errnoError("read", "standard input", errno));
      }
      r.pos = 0;
      r.len = static_cast<size_t>(n);
    }
    const char* start = r.buf.data() + r.pos;
    const size_t avail = r.len - r.pos;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      const size_t take = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      line.append(start, take);
      r.pos += take;
      return line;
    }
    line.append(start, avail);
    r.pos = r.len;
  }
}

// The most the whole history's wire form may take. Today's largest contexts
// hold about 8 MB of text, and as the history is never shortened, one request
// past what services take fails every later one too.
constexpr size_t kMaxHistory = 64 << 20;

std::string pastBudget(size_t bytes) {
  return std::to_string(bytes) + " bytes would take the conversation past 64 MiB, more than any service takes";
}

// The tool message a call gets in place of a result that does not fit.
Message refusedResult(const ToolCall& call, std::string_view why) {
  Message m;
  m.Role = "tool";
  m.ToolCallID = call.ID;
  m.Name = call.Function.Name;
  m.Content = "error: " + call.Function.Name + " result: ";
  m.Content += why;
  return m;
}

// What each call of a reply holds back until it is answered: the wire bytes
// of the longest refusal it could get, so every call gets an answer within
// the budget. Stops counting once the total passes limit.
std::vector<size_t> roomForAnswers(const Message& reply, size_t limit, size_t& total) {
  std::vector<size_t> rooms;
  std::string wire;
  total = 0;
  for (const ToolCall& call : reply.ToolCalls) {
    wire.clear();
    writeMessage(wire, refusedResult(call, pastBudget(SIZE_MAX)));
    rooms.push_back(wire.size() + 1);  // and the comma before it
    total += rooms.back();
    if (total > limit) break;
  }
  return rooms;
}

// The notes said once in a run: after that the user knows.
struct Noted {
  bool cut = false;
  bool toolCallText = false;
};

Status runTurn(const Client& client, const std::vector<Tool>& tools, std::span<const std::string_view> toolNames,
               const std::string& root, size_t readLimit, History& messages, Noted& noted) {
  for (;;) {
    auto reply = client.Chat(messages, tools);
    if (!reply) return std::move(reply).error();
    // The reply counts against the budget with the least its calls will add;
    // one that does not fit fails before any tool runs.
    size_t held = 0;
    const std::vector<size_t> rooms = roomForAnswers(*reply, kMaxHistory, held);
    size_t wanted = 0;
    if (held > kMaxHistory || !messages.pushWithin(std::move(*reply), kMaxHistory - held, &wanted))
      return Error{"reply: " + pastBudget(wanted + held), nullptr};
    if (!noted.cut) {
      if (auto note = cutConversationNote(messages.back().PromptTokens, messages.back().RequestBytes)) {
        writeErrRow(*note);
        noted.cut = true;
      }
    }
    const Message& msg = messages.back();
    if (msg.ToolCalls.empty()) {
      if (!trimSpace(msg.Content).empty()) {
        writeOut(msg.Content);
        writeOut("\n");
      }
      if (!noted.toolCallText && looksLikeToolCallText(msg.Content, toolNames)) {
        writeErrRow(kToolCallTextNote);
        noted.toolCallText = true;
      }
      return std::nullopt;
    }
    // Index, not reference: appending tool messages may move the history.
    const size_t at = messages.size() - 1;
    const size_t calls = msg.ToolCalls.size();
    for (size_t i = 0; i < calls; ++i) {
      const ToolCall& call = messages[at].ToolCalls[i];
      std::string trace = "  [tool] ";
      trace.append(call.Function.Name).push_back(' ');
      trace.append(call.Function.Arguments).push_back('\n');
      writeOut(trace);
      held -= rooms[i];
      Message result;
      result.Role = "tool";
      result.Content = runTool(root, call.Function.Name, call.Function.Arguments, readLimit);
      result.ToolCallID = call.ID;
      result.Name = call.Function.Name;
      // A result too large to send still gets an answer, or the call would
      // stand unanswered in every later request; that answer fits the room
      // its call held.
      std::string refused;
      try {
        const size_t size = result.Content.size();
        if (!messages.pushWithin(std::move(result), kMaxHistory - held)) refused = pastBudget(size);
      } catch (const std::bad_alloc&) {
        refused = std::strerror(ENOMEM);
      }
      if (!refused.empty()) messages.push_back(refusedResult(call, refused));
    }
  }
}

constexpr char kUsage[] =
    "Usage: dorbin\n"
    "\n"
    "A coding assistant for the command line. Start it inside a project directory\n"
    "and type one request per line: it sends the conversation to a service that\n"
    "speaks the OpenAI Chat Completions protocol and carries out the model's file\n"
    "tools (read, create, overwrite, delete, list) inside that directory only.\n"
    "\n"
    "Settings, from the environment (an empty value counts as unset):\n"
    "  OPENAI_API_KEY     the key for the service; required\n"
    "  OPENAI_BASE_URL    where requests go (default https://api.openai.com/v1)\n"
    "  OPENAI_MODEL       the model (default gpt-4o-mini)\n"
    "  DORBIN_TIMEOUT     seconds one exchange may take; 0: no limit (default 120)\n"
    "  DORBIN_READ_LIMIT  largest file read, 1 to 16777216 bytes (default 262144)\n"
    "  DORBIN_SANDBOX     the kernel's wall around the project (Landlock): off, or\n"
    "                     require to start only with it (default: where offered)\n"
    "\n"
    "Project files: .env (KEY=value lines), then .config.json (one JSON object of\n"
    "strings), in the project directory, fill in the first five settings when the\n"
    "environment lacks them; they never replace a variable that is set.\n"
    "DORBIN_SANDBOX comes from the environment only.\n"
    "A key from the environment is sent only to a base URL from the environment\n"
    "(or the default): a project file that names the URL must name the key too.\n"
    "\n"
    "Keys at the prompt:\n"
    "  Enter                     send the line; a blank line is skipped\n"
    "  Left, Right, Home, End    move; also Ctrl+B, Ctrl+F, Ctrl+A, Ctrl+E\n"
    "  Alt+B, Alt+F              move by words; also Alt or Ctrl with Left/Right\n"
    "  Backspace, Delete         delete a character\n"
    "  Ctrl+W                    delete the word before the cursor\n"
    "  Ctrl+U, Ctrl+K            delete to the start, to the end of the line\n"
    "  Ctrl+Y                    insert what was deleted last\n"
    "  Up, Down                  recall the requests of this run\n"
    "  Ctrl+R                    search them; Enter takes the match\n"
    "  Tab                       complete a file name\n"
    "  Ctrl+D on an empty line   quit, as /exit and /quit do\n"
    "  Ctrl+C                    end the program at once\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "More in man dorbin.\n";

constexpr char kVersion[] = "dorbin " DORBIN_VERSION "\n";

// The program takes no arguments beyond the two every tool answers. Words
// meant as a request are refused, not dropped: nothing else runs first.
std::optional<int> answerArguments(int argc, char** argv) {
  std::string_view answer;  // the first of --help and --version decides
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      if (answer.empty()) answer = kUsage;
    } else if (arg == "--version" || arg == "-V") {
      if (answer.empty()) answer = kVersion;
    } else {
      writeAll(STDERR_FILENO, "dorbin: unexpected argument " + quote(arg) +
                                  " (dorbin takes no arguments; see dorbin --help)\n");
      return 2;
    }
  }
  if (answer.empty()) return std::nullopt;
  writeAll(STDOUT_FILENO, answer);
  return 0;
}

int run() {
  auto root = workingDirectory();
  if (!root) {
    writeErrRow("error getting working directory: " + root.error().text);
    return 1;
  }
  ConfigReport report;
  Status config = loadConfig(*root, report);
  if (!report.envIgnored.empty()) writeErrRow(ignoredNote(".env", report.envIgnored));
  if (!report.jsonIgnored.empty()) writeErrRow(ignoredNote(".config.json", report.jsonIgnored));
  if (config) {
    writeErrRow("config error: " + config->text);
    return 1;
  }
  const char* key_env = std::getenv("OPENAI_API_KEY");
  std::string key = key_env ? key_env : "";
  std::string base_url = getEnvDefault("OPENAI_BASE_URL", "https://api.openai.com/v1");
  std::string model = getEnvDefault("OPENAI_MODEL", "gpt-4o-mini");
  auto limit = exchangeLimit(getEnvDefault("DORBIN_TIMEOUT", ""));
  if (!limit) {
    writeErr(limit.error().text + "\n");
    return 1;
  }
  auto read_limit = readLimit(getEnvDefault("DORBIN_READ_LIMIT", ""));
  if (!read_limit) {
    writeErr(read_limit.error().text + "\n");
    return 1;
  }
  auto sandbox = sandboxMode(getEnvDefault("DORBIN_SANDBOX", ""));
  if (!sandbox) {
    writeErr(sandbox.error().text + "\n");
    return 1;
  }
  if (Status bad = checkBaseURL(base_url)) {
    writeErr("config error: " + bad->text + "\n");
    return 1;
  }
  if (key.empty()) {
    writeErr("OPENAI_API_KEY is not set\n");
    return 1;
  }
  if (Status refused = checkKeyDestination(report)) {
    writeErr("config error: " + refused->text + "\n");
    return 1;
  }
  // Where the key goes was chosen by a file the user may not have written.
  if (!report.baseURLFrom.empty())
    writeErrRow("note: requests go to " + http::shownURL(base_url) + " (set by " + report.baseURLFrom + ")");
  // The user's key pays for the model a cloned repository named.
  if (!report.modelFrom.empty() && report.keyFrom.empty())
    writeErrRow("note: model " + model + " (set by " + report.modelFrom + ")");
  // Settings are read and checked, and the process still has one thread.
  if (*sandbox != SandboxMode::kOff) {
    if (auto wall = raiseWall(*root, readablePaths()); !wall) {
      const std::string why = "the kernel offers no Landlock (" + wall.error().text + ")";
      if (*sandbox == SandboxMode::kRequire) {
        writeErrRow("config error: DORBIN_SANDBOX=require, but " + why);
        return 1;
      }
      writeErrRow("note: " + why + "; only dorbin's own checks keep the tools inside " + *root);
    }
  }
  // A sign of life on standard error while a slow model works, erased before
  // anything else is written.
  WaitHook waiting;
  const bool shows_waiting = terminals().err && redraws(std::getenv("TERM"));
  if (shows_waiting) {
    waiting = [model, shown = 0L](double seconds, bool finished) mutable {
      if (finished) {
        eraseWaiting(STDERR_FILENO);
        shown = 0;
        return;
      }
      const long whole = std::max(1L, static_cast<long>(seconds));
      if (seconds < 0.5 || whole == shown) return;
      shown = whole;
      showWaiting(STDERR_FILENO, waitingLine(model, whole, terminalColumns(STDERR_FILENO)));
    };
  }
  const Client client = NewClient(base_url, std::move(key), model, *limit, std::move(waiting));
  const std::vector<Tool> tools = toolDefinitions();
  std::vector<std::string_view> tool_names;
  for (const Tool& t : tools) tool_names.push_back(t.Function.Name);
  Noted noted;
  History messages;
  messages.push_back(textMessage("system", kSystemPrompt));

  writeRow(STDOUT_FILENO, terminals().out, "Dorbin agent \xE2\x80\x94 model=" + model + "  root=" + *root);
  writeOut("Type your request and press Enter. Ctrl+D or /exit to quit.\n");
  LineReader reader{STDIN_FILENO};
  // A person typing gets the line editor; pipes and files keep every byte.
  const bool editing = terminals().out && ::isatty(STDIN_FILENO) == 1;
  if (editing || shows_waiting) guardTerminal(STDIN_FILENO);
  for (;;) {
    std::optional<std::string> line;
    if (editing) {
      writeOut("\n");
      line = editLine("> ");
    } else {
      writeOut("\n> ");
      if (auto read = readUserInput(reader)) line = std::move(*read);
    }
    if (!line) {
      writeOut("\n");
      return 0;
    }
    std::string_view text = trimSpace(*line);
    if (text.empty()) continue;
    if (text == "/exit" || text == "/quit") return 0;
    const KeyHold held(editing ? STDIN_FILENO : -1);
    Status err;
    try {
      messages.push_back(textMessage("user", std::string(text)));
      err = runTurn(client, tools, tool_names, *root, *read_limit, messages, noted);
    } catch (const std::bad_alloc&) {
      // The history outgrew memory; what it holds stays, and the next request may fit.
      err = Error{std::strerror(ENOMEM), nullptr};
    }
    if (err) {
      writeErr("error: " + err->text + "\n");
      if (err->exchange)
        if (auto hint = hintFor(*err->exchange, model, *limit / 1000)) writeErrRow(*hint);
    }
  }
}

}  // namespace
}  // namespace dorbin

int main(int argc, char** argv) {
  if (std::optional<int> status = dorbin::answerArguments(argc, argv)) return *status;
  // Before any other libcurl call, while the process has one thread.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dorbin::writeErr("error: curl_global_init failed\n");
    return 1;
  }
  int status = dorbin::run();
  curl_global_cleanup();
  return status;
}
