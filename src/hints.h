// What to tell a user beside a failure or a reply: the "hint:" line for the
// failures a user can mend, and the notes about replies that went wrong
// without failing. Pure functions of the facts they are given.
#ifndef DORBIN_HINTS_H_
#define DORBIN_HINTS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace dorbin {

// "hint: <text>" for the first case that applies to a failed exchange, or
// nothing: a refused key (401, 403), a wrong URL (404, 405, naming the URL
// posted to), a limit on requests (429, with the wait a Retry-After of whole
// seconds asks for), then the words a reply's body holds in any letter case
// (a server started without tool calling, a model that cannot call tools,
// a conversation past the context window), then the time limit (only when
// there is one; timeout_seconds 0 is none), an untrusted certificate, a
// refused redirect from https to http, and a connection that failed through
// a proxy, named by its variable but never its value.
[[nodiscard]] std::optional<std::string> hintFor(const ExchangeFacts& facts, std::string_view model,
                                                 long timeout_seconds);

inline constexpr char kToolCallTextNote[] =
    "note: that reply looks like a tool call written as text, which the service did not read as a call; turn tool "
    "calling on in the server (llama-server: --jinja; vLLM: --enable-auto-tool-choice --tool-call-parser <parser>; "
    "Ollama: a model whose template has tools)";

// Whether a reply's text, white space trimmed, is a tool call the server did
// not parse: it opens with a tool-call marker of the common chat templates,
// or it is one JSON object whose "name" is one of tools and that has
// "arguments" or "parameters".
[[nodiscard]] bool looksLikeToolCallText(std::string_view content, std::span<const std::string_view> tools);

// The note for a reply whose usage counted far fewer prompt tokens than its
// request could hold (12 bytes a token where real text runs 2.5 to 6), for a
// request of 32 KiB or more; prompt_tokens is the number as the reply wrote
// it ("" when it had none).
[[nodiscard]] std::optional<std::string> cutConversationNote(std::string_view prompt_tokens, size_t request_bytes);

}  // namespace dorbin

#endif  // DORBIN_HINTS_H_
