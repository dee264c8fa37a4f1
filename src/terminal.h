// What a person at a terminal sees and types. Used only for streams that are
// terminals; through pipes and files every byte stays as it is.
#ifndef DORBIN_TERMINAL_H_
#define DORBIN_TERMINAL_H_

#include <optional>
#include <string>
#include <string_view>

namespace dorbin {

// s with every character that could drive the terminal made visible, so that
// text from the service or a project file cannot clear the screen, set the
// title, write the clipboard or hide what a tool did: C0 controls other than
// line feed and tab as ^@..^_ (ESC as ^[, CR as ^M), DEL as ^?, C1 controls
// and the bidirectional formatting controls (U+202A..U+202E, U+2066..U+2069)
// as <U+XXXX>, and each byte that is not valid UTF-8 as \xNN.
[[nodiscard]] std::string visible(std::string_view s);

// One request read through the line editor (libedit): cursor keys, Home/End,
// word and line deletion, UTF-8 text, and Up/Down through the non-blank lines
// of this run, kept in memory only. The caller writes the line feed that
// stands before the prompt. nullopt at the end of input: Ctrl+D on an empty
// line, or a terminal that went away.
[[nodiscard]] std::optional<std::string> editLine(const char* prompt);

// Draws the waiting line: "waiting for <model>… <seconds> s" from the start
// of the line, cut to the terminal's width so it never wraps, and cleared to
// the end. kEraseLine removes it again.
[[nodiscard]] std::string waitingLine(std::string_view model, long seconds, int columns);
inline constexpr std::string_view kEraseLine = "\r\x1b[K";

// Columns of the terminal on fd, 80 when it cannot tell.
[[nodiscard]] int terminalColumns(int fd);

}  // namespace dorbin

#endif  // DORBIN_TERMINAL_H_
