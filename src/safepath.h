// The gates every path from the service passes: lexical confinement to the
// root, then a walk on disk that keeps symbolic links inside it too.
#ifndef DORBIN_SAFEPATH_H_
#define DORBIN_SAFEPATH_H_

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Set only by a guarded walk (one for a write):
  bool gitDir = false;      // a directory walked is a git directory, or making one would complete one
  std::string checkFailed;  // what a check could not look at ("stat <path>"), err telling why
  size_t tooMany = 0;       // the directories a create would have had to make, past the limit
  std::vector<std::pair<Fd, std::string>> made;  // each directory made (its parent, its name), outermost first
  bool found() const { return err == 0 && !escapes && !gitDir; }
};

enum class LastLink { Follow, Keep };

// The place of abs, following links in every element, or in every element
// but the last when `last` is Keep. A guarded walk also looks at each
// directory it passes, the root included, and stops (gitDir) at one that git
// would take for a repository: it holds HEAD (a regular file or a link) whose
// first line is "ref: refs/..." or a hexadecimal object name, and the
// directories objects and refs; or it is one that a ".git" file in a
// directory walked before it names ("gitdir: <path>"). A check that cannot
// be made stops it too (checkFailed, err).
[[nodiscard]] Place locate(const std::string& root, std::string_view abs, LastLink last, bool guarded = false);

// The most directories one create makes.
inline constexpr size_t kMaxNewDirs = 64;

// The place where abs would be created: its parent directory is walked as by
// a guarded locate, and with makeDirs its missing directories are made (0755)
// on the way and listed in `made`. The last element is neither looked up nor
// followed. With makeDirs the walk stops before making anything at a ".git"
// element (git set, err EPERM), at a settings file's name in the root
// (settings set, err EPERM), when more than kMaxNewDirs directories would be
// made (tooMany), and before making objects or refs where the other and a
// HEAD of git's form stand (gitDir).
[[nodiscard]] Place locateNew(const std::string& root, std::string_view abs, bool makeDirs);

// Removes the directories a walk made, innermost first; those no longer empty stay.
void unmake(Place& at);

// What a tool acts on, as a gate found it, or the answer refusing it.
struct Target {
  std::string abs;      // p joined to the root and cleaned; the system's messages name it
  Place at;             // where to act; see each gate
  Fd file{-1};          // edit: the file, open for writing
  struct stat st {};    // edit: of that open file
  std::string refused;  // the tool result refusing it ("error: ..."); empty when it may go on
};

// The read gate: p confined to the root in words, then found on disk with
// links followed. A failed lookup reads as the system call `op` on the path.
[[nodiscard]] Target lookAt(const std::string& root, std::string_view p, const char* op);

enum class Write { Create, Edit, Delete };

// The write gate, the one place that decides whether a write may happen;
// every write asks it once. Beyond the read gate it refuses git's own files
// (".git" in any case: "path is inside a .git directory: <p>"), any git
// directory by shape or named by a ".git" file, and the write that would
// complete one ("path is inside a git directory: <p>"), the root's settings
// files by name, through links and by identity ("path is the agent's own
// settings file: <p>"), and a check that cannot be made (with its own
// failure). Create: `at` is the directory, its missing directories made
// (at most kMaxNewDirs, else "create <abs>: would make more than 64
// directories"), and the new name; nothing may stand there. Edit: `file` is
// the regular file at p, links followed, open for writing. Delete: `at` is
// the entry itself, a link kept, not a directory. content is what a create or
// an edit would write (a HEAD of git's form counts).
[[nodiscard]] Target gateWrite(const std::string& root, std::string_view p, Write op, std::string_view content = {});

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
