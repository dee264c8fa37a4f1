// Completes the process environment from ".env" and ".config.json" in the
// project root, never replacing a variable that is already present.
#ifndef DORBIN_CONFIG_H_
#define DORBIN_CONFIG_H_

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace dorbin {

// Longest ".env" line, carriage return included, before its line feed.
inline constexpr size_t kMaxEnvLine = 65535;

// Largest project file read; a larger one stops start-up unread.
inline constexpr off_t kMaxProjectFile = 1 << 20;

// The settings the program reads. A project file may come from anyone, so it
// may set these and nothing else: other names (GCONV_PATH, proxies, CA files)
// would let a repository run code or redirect the key.
inline constexpr std::string_view kSettings[] = {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL",
                                                 "DORBIN_TIMEOUT", "DORBIN_READ_LIMIT"};
using Names = std::span<const std::string_view>;

// What loading did besides setting variables, for start-up to tell the user.
// Each file's part is filled only when that file loaded without error.
struct ConfigReport {
  std::vector<std::string> envIgnored;   // names .env gave that are not settings: file order, once each
  std::vector<std::string> jsonIgnored;  // the same for .config.json
  std::string baseURLFrom;               // ".env" or ".config.json" when one of them gave the OPENAI_BASE_URL used
  std::string keyFrom;                   // the same for OPENAI_API_KEY, when a file set it
  std::string modelFrom;                 // the same for OPENAI_MODEL
  std::string keyOverridden;             // the first file that gave OPENAI_API_KEY a value the environment's kept out
};

// Loads root/.env, then root/.config.json. Errors read ".env: <inner>" or
// ".config.json: <inner>"; a malformed .env keeps .config.json unread.
[[nodiscard]] Status loadConfig(const std::string& root, ConfigReport& report);

// A key from the user's environment goes only to a base URL the environment
// chose, or the default: a cloned repository must not send it elsewhere. The
// refusal, when the base URL came from a project file and the key did not,
// names the file, both variables and how to go on; when a project file gave
// a key too, that the environment's one kept out, it names that file.
[[nodiscard]] Status checkKeyDestination(const ConfigReport& report);

// Reads up to `room` bytes into buf: their count, 0 at the end, or -1 with errno set.
using ReadFn = std::function<ssize_t(char* buf, size_t room)>;

// The KEY=value pairs of a ".env" text in line order (lines with an empty
// key give none), read by `read` in pieces of whatever size it returns. On a
// failure `pairs` holds what the lines before it gave. path names the file
// in a read error.
[[nodiscard]] Status scanEnv(const ReadFn& read, const std::string& path,
                             std::vector<std::pair<std::string, std::string>>& pairs);

// Applies the KEY=value lines whose key is allowed and lists the other keys
// in `ignored`. A missing file is no error. Errors: the system's ("open
// <path>: <reason>", "open <path>: not a regular file"), "file is <n> bytes;
// project files over 1 MiB are not read" (from its size, unread), "line <n>:
// missing '='", or "line <n>: longer than 65535 bytes"; variables set from
// earlier lines stay set.
[[nodiscard]] Status loadEnvFile(const std::string& path, std::vector<std::string>& ignored,
                                 Names allowed = kSettings);

// Applies one JSON object of texts or nulls (or the literal null), the allowed
// keys only. It is decoded whole first, so a bad member, ignored or not, sets
// nothing. A missing file is no error; one over 1 MiB fails as for .env.
[[nodiscard]] Status loadJSONConfig(const std::string& path, std::vector<std::string>& ignored,
                                    Names allowed = kSettings);

// Decodes a .config.json text: an object of texts or nulls (null reads as
// ""), or the literal null for no pairs. Keys in the order they first appear,
// each once; the later of two equal keys gives the value.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> parseJSONConfig(std::string_view text);

// "note: <file>: ignored A, b (project files may set only ...)".
[[nodiscard]] std::string ignoredNote(std::string_view file, const std::vector<std::string>& names);

// Sets key to val unless key is empty or present (even with an empty value).
// Pairs the system cannot hold (a name with "=" or NUL, a value with NUL) are
// skipped silently.
void setIfEmpty(std::string_view key, std::string_view val);

// The limit for one exchange, in milliseconds, from the DORBIN_TIMEOUT text:
// whole seconds from 0 (no limit) to 1000000, leading zeros allowed; empty
// (unset) gives 120 s. Anything else is refused, naming the text.
[[nodiscard]] Result<long> exchangeLimit(std::string_view text);

// read_file's limit in bytes from the DORBIN_READ_LIMIT text: whole bytes
// from 1 to kMaxReadLimit, leading zeros allowed; empty (unset) gives
// kDefaultReadLimit. Anything else is refused, naming the text.
[[nodiscard]] Result<size_t> readLimit(std::string_view text);

// Only http and https are spoken; any other scheme (or none) would fail
// every request with words that do not name the setting.
[[nodiscard]] Status checkBaseURL(std::string_view url);

// s without one pair of surrounding double quotes or apostrophes.
[[nodiscard]] std::string_view unquote(std::string_view s);

}  // namespace dorbin

#endif  // DORBIN_CONFIG_H_
