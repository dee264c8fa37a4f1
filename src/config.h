// Completes the process environment from ".env" and ".config.json" in the
// project root, never replacing a variable that is already present.
#ifndef DORBIN_CONFIG_H_
#define DORBIN_CONFIG_H_

#include <map>
#include <string>
#include <string_view>

#include "error.h"

namespace dorbin {

// Longest ".env" line, carriage return included, before its line feed.
inline constexpr size_t kMaxEnvLine = 65535;

// Loads root/.env, then root/.config.json. Errors read ".env: <inner>" or
// ".config.json: <inner>"; a malformed .env keeps .config.json unread.
[[nodiscard]] Status loadConfig(const std::string& root);

// Applies KEY=value lines. A missing file is no error. Errors: the system's
// ("open <path>: <reason>"), "line <n>: missing '='", or "line <n>: longer
// than 65535 bytes"; variables set from earlier lines stay set.
[[nodiscard]] Status loadEnvFile(const std::string& path);

// Applies one JSON object of texts or nulls (or the literal null). It is
// decoded whole first, so a bad member sets nothing. A missing file is no error.
[[nodiscard]] Status loadJSONConfig(const std::string& path);

// Decodes a .config.json text: an object of texts or nulls (null reads as
// ""), or the literal null for no pairs. The later of two equal keys wins.
[[nodiscard]] Result<std::map<std::string, std::string>> parseJSONConfig(std::string_view text);

// Sets key to val unless key is empty or present (even with an empty value).
// Pairs the system cannot hold (a name with "=" or NUL, a value with NUL) are
// skipped silently.
void setIfEmpty(std::string_view key, std::string_view val);

// s without one pair of surrounding double quotes or apostrophes.
[[nodiscard]] std::string_view unquote(std::string_view s);

}  // namespace dorbin

#endif  // DORBIN_CONFIG_H_
