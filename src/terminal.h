// What a person at a terminal sees and types, and the writer of standard
// output and error. The shaping is used only for streams that are terminals;
// through pipes and files every byte stays as it is.
#ifndef DORBIN_TERMINAL_H_
#define DORBIN_TERMINAL_H_

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

namespace dorbin {

// Writes all of s to fd, unbuffered, so every piece reaches the system at
// once, however many writes that takes, waiting for room on a stream left
// non-blocking. A reader that went away ends the process by the broken-pipe
// signal, even if it was ignored on entry; other write failures are ignored.
void writeAll(int fd, std::string_view s);

// s with every character that could drive the terminal or hide text made
// visible, so that text from the service or a project file cannot clear the
// screen, set the title, write the clipboard or hide what a tool did: C0
// controls other than line feed and tab as ^@..^_ (ESC as ^[, CR as ^M), DEL
// as ^?, each byte that is not valid UTF-8 as \xNN, and as <U+XXXX> the C1
// controls, the separators U+2028 and U+2029, the interlinear annotation
// characters U+FFF9..U+FFFB and Unicode's default-ignorable code points
// (bidirectional controls, zero-width and invisible characters, fillers, tags,
// the variation selectors U+E0100..U+E01EF, and those reserved), assigned or
// not. The joiners U+200C and U+200D and the variation selectors
// U+FE00..U+FE0F stay: emoji and several scripts need them.
[[nodiscard]] std::string visible(std::string_view s);

// visible(s) with line feeds and tabs shown too (^J, ^I), for text that
// stands inside one row of ours: a name in the banner, a note, the waiting line.
[[nodiscard]] std::string visibleLine(std::string_view s);

// One request read through the line editor (libedit) with the keys people
// know from other shells: cursor keys, Home/End, Ctrl+A/E, words by
// Alt+B/F and Alt or Ctrl with Left/Right, Ctrl+W, Ctrl+U (from the cursor
// back), Ctrl+K, Ctrl+Y, Up/Down and Ctrl+R through the non-blank lines of
// this run (kept in memory only; a key that moves or recalls ends the search
// and acts on the line found, as in bash), Tab completing file names (never
// one that visibleLine would change). The caller writes the line feed that
// stands before the prompt, and has called guardTerminal: the editor leaves
// signals to it. nullopt at the end of input: Ctrl+D on an empty line, or a
// terminal that went away.
[[nodiscard]] std::optional<std::string> editLine(const char* prompt);

// Whether a terminal of this TERM moves its cursor as asked; unset, empty and
// "dumb" do not, and get no waiting line.
[[nodiscard]] bool redraws(const char* term);

// Draws the waiting line, "waiting for <model>… <seconds> s", over the row the
// cursor is on, cut by display width (wide characters as two columns,
// combining ones as none) so it fits one row with a column to spare. The
// cursor is left at the start of the row: a terminal that rewraps the row when
// the window shrinks keeps the cursor on the row's first character, so
// kEraseWaiting (which clears from there down) removes every piece of it.
[[nodiscard]] std::string waitingLine(std::string_view model, long seconds, int columns);
// Never an erase from the top left corner: tmux takes that for clearing the
// screen and keeps what stood there in its history, which is where the cursor
// lands after Ctrl+L and a narrower window.
inline constexpr std::string_view kEraseWaiting = "\r\x1b[K\x1b[C\x1b[J\r";

// Writes a waitingLine to fd, or erases it, keeping note of whether one
// stands there for a signal that ends or stops the process.
void showWaiting(int fd, std::string_view line);
void eraseWaiting(int fd);

// Columns of the terminal on fd, 80 when it cannot tell.
[[nodiscard]] int terminalColumns(int fd);

// Keys typed while a turn runs, for the scope of one: the terminal on fd
// neither echoes nor edits them, so nothing but the next prompt shows them and
// the line editor reads them there exactly as typed. Ctrl+C still raises its
// signal. The modes are restored when the hold ends; a stop and continue in
// between (Ctrl+Z, then fg) brings them back (see guardTerminal). Does nothing
// when fd is not a terminal.
class KeyHold {
 public:
  explicit KeyHold(int fd) noexcept;
  ~KeyHold();
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool held_ = false;
};

// From now on the terminal on fd is given back as it is now whatever signal
// ends or stops the process: on SIGINT, SIGTERM, SIGHUP and SIGQUIT its modes
// are restored and the waiting line erased, then the signal is raised again
// at its default action, so the process ends by it as it would have; on
// SIGTSTP the same happens before the process stops, and the modes in force
// come back when it continues, as do a KeyHold's after any stop. The modes
// are touched only while the process is in the terminal's foreground, so a
// job sent to the background never takes them from the shell. A signal
// ignored on entry stays ignored. Call once, before the first editLine.
void guardTerminal(int fd);

}  // namespace dorbin

#endif  // DORBIN_TERMINAL_H_
