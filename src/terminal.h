// What a person at a terminal sees and types. Used only for streams that are
// terminals; through pipes and files every byte stays as it is.
#ifndef DORBIN_TERMINAL_H_
#define DORBIN_TERMINAL_H_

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

}  // namespace dorbin

#endif  // DORBIN_TERMINAL_H_
