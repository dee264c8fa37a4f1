// The gates every path from the service passes: lexical confinement to the
// root, then a walk on disk that keeps symbolic links inside it too.
#ifndef DORBIN_SAFEPATH_H_
#define DORBIN_SAFEPATH_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"

namespace dorbin {

// Lexical clean: one "/" between elements, "." dropped, ".." removing the
// element before it (or dropped right after a leading "/"), no trailing "/"
// except for "/" itself, "." for an empty result.
[[nodiscard]] std::string cleanPath(std::string_view p);

// The relative path from base to target by whole elements, both cleaned
// first. Fails when only one is absolute, or base holds a ".." where they part.
[[nodiscard]] Result<std::string> relativePath(std::string_view base, std::string_view target);

// root joined with p and cleaned, if that stays within root. Refusals:
// "empty path", "absolute paths are not allowed: <p>", "cannot resolve <p
// quoted>: <reason>", "path escapes project root: <p>", always showing p as
// given. Nothing on disk is consulted.
[[nodiscard]] Result<std::string> resolveSafe(std::string_view root, std::string_view p);

// The longest path the system opens, and the longest link target it reads:
// PATH_MAX less its NUL. Longer ones fail as the system fails them.
inline constexpr size_t kMaxPath = 4095;

// Where a path that passed resolveSafe lives on disk. It is found by walking
// from a descriptor of the root one element at a time without letting the
// system follow any link: each link is read and expanded here, and one that
// leads out of the root (relative or absolute, dangling or not) stops the
// walk. Callers act only through `dir` with the *at calls and O_NOFOLLOW, so a
// link swapped in after the walk is refused by the system, not followed.
struct Place {
  Fd dir{-1};            // the directory holding the last element, inside the root
  std::string name;      // that element; "." when the place is `dir` itself
  struct stat st {};     // of that element; a link only when the last link is kept
  int err = 0;           // errno of the lookup that failed, 0 when found
  bool escapes = false;  // a link led out of the root; nothing outside was looked at
  std::string failedAt;  // the directory a failed mkdir was making
  std::string missing;   // on ENOENT: the path, links expanded, that is not there
  bool git = false;      // an element walked, as given or from a link, is ".git" in some case
  bool top = false;      // `dir` is the root itself
  bool settings = false;  // a directory would have been made at a settings file's name in the root
  bool found() const { return err == 0 && !escapes; }
};

enum class LastLink { Follow, Keep };

// The place of abs, following links in every element, or in every element
// but the last when `last` is Keep.
[[nodiscard]] Place locate(const std::string& root, std::string_view abs, LastLink last);

// The place where abs would be created: its parent directory is walked as by
// locate, and with makeDirs its missing directories are made (0755) on the way.
// The last element is neither looked up nor followed. With makeDirs the walk
// stops at a ".git" element (git set, err EPERM) before making anything in it,
// and at a settings file's name in the root (settings set, err EPERM).
[[nodiscard]] Place locateNew(const std::string& root, std::string_view abs, bool makeDirs);

// The program's own settings files in the root, ".env" and ".config.json", in
// any letter case like ".git". The key kept in .env would go, at the next
// start, to whatever base URL the model wrote into either of them.
[[nodiscard]] bool isSettingsName(std::string_view e);

// The refusal for a path that leaves the root through a link.
[[nodiscard]] std::string linkEscapeText(std::string_view p);

// Whether p, as given, has an element that is ".git" in any letter case (case-
// insensitive file systems exist). Git runs what its files say, so the tools
// that write refuse such paths, and the walk flags them in link targets too.
[[nodiscard]] bool namesGitDir(std::string_view p);

// The refusal for a write into git's files.
[[nodiscard]] std::string gitDirText(std::string_view p);

}  // namespace dorbin

#endif  // DORBIN_SAFEPATH_H_
