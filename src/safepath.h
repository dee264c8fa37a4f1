// The gate every path from the service passes: lexical confinement to the root.
#ifndef DORBIN_SAFEPATH_H_
#define DORBIN_SAFEPATH_H_

#include <string>
#include <string_view>

#include "error.h"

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

}  // namespace dorbin

#endif  // DORBIN_SAFEPATH_H_
