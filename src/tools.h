// The tool catalogue, the dispatcher and the five file operations on the project root.
#ifndef DORBIN_TOOLS_H_
#define DORBIN_TOOLS_H_

#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "openai.h"

namespace dorbin {

// The largest file read_file reads (DORBIN_READ_LIMIT): by default 256 KiB,
// about 65,000 tokens, which a 128k-token context holds with room; at most
// 16 MiB, past today's largest contexts. A file that fits no context would
// fail every later request, since the history is never shortened.
inline constexpr size_t kDefaultReadLimit = 256 << 10;
inline constexpr size_t kMaxReadLimit = 16 << 20;

// The five tools offered to the service, in catalogue order.
[[nodiscard]] std::vector<Tool> toolDefinitions();

// Carries out one tool call and answers with its tool result. Never fails:
// undecodable arguments give "error: invalid arguments: <reader error>", an
// unknown name "error: unknown tool <name quoted>". readLimit is read_file's.
[[nodiscard]] std::string runTool(const std::string& root, std::string_view name, std::string_view argsJSON,
                                  size_t readLimit = kDefaultReadLimit);

// Each operation confines p to root first and answers with a tool result;
// failures begin "error: ". Texts of their own name p as given; system errors
// name the resolved absolute path. Create, edit and delete refuse a path into
// ".git" in any case ("path is inside a .git directory: <p>") and the root's
// ".env" and ".config.json" in any case ("path is the agent's own settings
// file: <p>"), as sent or reached through a link; a read of a file over limit
// bytes answers "read <abs>: file is <n> bytes; files over <limit> bytes are
// not read (DORBIN_READ_LIMIT)" unread.
[[nodiscard]] std::string doRead(const std::string& root, std::string_view p, size_t limit = kDefaultReadLimit);
[[nodiscard]] std::string doCreate(const std::string& root, std::string_view p, std::string_view content);
[[nodiscard]] std::string doEdit(const std::string& root, std::string_view p, std::string_view content);

// An edit leaves the file with exactly its old content or exactly the new,
// whatever stops it but SIGKILL: it writes ".<name>.dorbin-<12 hex digits>"
// beside the file and renames it over, keeping mode, owner, group and
// extended attributes, or, where that would lose one of them or a second hard
// link, or there is no room for a second copy, it overwrites in place. Only a
// SIGKILL can leave that new file behind, or cut an edit in place short.
//
// What an edit in place asks of the file system before it overwrites: to
// reserve len bytes from the start (fallocate's answers), and where that is
// not supported, the free space (fstatvfs's). Tests stand in for a file
// system without reservation; doEdit above uses the system's.
struct SpaceCalls {
  int (*reserve)(int fd, off_t len);
  int (*freeSpace)(int fd, struct statvfs* out);
};
[[nodiscard]] std::string doEdit(const std::string& root, std::string_view p, std::string_view content,
                                 const SpaceCalls& space);
[[nodiscard]] std::string doDelete(const std::string& root, std::string_view p);
[[nodiscard]] std::string doList(const std::string& root, std::string_view p);

}  // namespace dorbin

#endif  // DORBIN_TOOLS_H_
