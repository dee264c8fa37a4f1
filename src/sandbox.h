// The second wall: once start-up is done the process confines its own file
// access with Landlock, so a fault in the path checks still cannot reach
// outside the project root.
#ifndef DORBIN_SANDBOX_H_
#define DORBIN_SANDBOX_H_

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace dorbin {

enum class SandboxMode { kBestEffort, kOff, kRequire };

// The mode from the DORBIN_SANDBOX text: empty (unset) is best effort, then
// "off" and "require", byte for byte. Anything else is refused with
// `invalid DORBIN_SANDBOX "<text>": want off or require`.
[[nodiscard]] Result<SandboxMode> sandboxMode(std::string_view text);

// What the process still reads after start-up besides the root: the system's
// directories, the directory resolv.conf's link leads to, and the files and
// directories the environment names for TLS roots, terminfo, locales and the
// line editor's settings. Paths may not exist; raiseWall skips those.
[[nodiscard]] std::vector<std::string> readablePaths();

// The directories a resolver's file replaced by rename lives in, when `link`
// is a symbolic link: the one its text names (relative to the link's own
// directory) and the one its final target is in. Empty when it is no link.
[[nodiscard]] std::vector<std::string> linkDirectories(const std::string& link);

// Confines this process and the threads it starts later (so call it while it
// has one thread): `root` keeps every file right but execute, `readable`
// may be read, nothing else may be opened, and no program can be started.
// Rights and scopes the running kernel lacks are left out. Returns the
// Landlock ABI version used; on failure (no Landlock, or any of its calls
// failed) nothing is confined and the text is the system's reason alone,
// such as "Function not implemented".
[[nodiscard]] Result<int> raiseWall(const std::string& root, const std::vector<std::string>& readable);

}  // namespace dorbin

#endif  // DORBIN_SANDBOX_H_
