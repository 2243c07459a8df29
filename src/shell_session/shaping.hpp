#pragma once
// The text rules of the shared shell: recognising a prompt, telling whether
// output ends at one or asks for typed input, and cleaning a command's raw
// terminal output for its caller. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::shell_session {

// Parses the text as a VT terminal would and keeps only the printable
// characters and the line feeds.
std::string strip_escape_sequences(std::string_view text);

// Where terminal output was drawn: the terminal's width in columns (0: lines
// never wrap) and the column the cursor stood at when the output began.
struct TerminalGeometry {
    int width = 0;
    int start_column = 0;
    // Where the terminal was resized while the output came: from the byte at
    // `at` on, the output was drawn `width` columns wide.
    struct WidthChange {
        std::size_t at = 0;
        int width = 0;
    };
    std::vector<WidthChange> width_changes;
};

// The text as the terminal shows it: characters are placed in cells, and
// carriage returns, backspaces, cursor moves (up, down, left, right, to a
// column) and line erases are applied, so text that a line editor redrew
// reads once. Lines that only wrapped at the width are joined again; other
// escape sequences and controls are dropped. Lines end with a line feed.
std::string render_terminal_text(std::string_view text, TerminalGeometry geometry = {});

// The column the cursor stands at after the text was drawn from column 0.
int cursor_column_after(std::string_view text, int width);

// Whether the line, as a whole, is a shell prompt.
bool is_prompt_line(std::string_view line);

// The text before a PowerShell-style prompt glued to the end of the line
// (possibly empty), or nothing.
std::optional<std::string> detect_prompt(std::string_view line);

// Whether the output's last non-blank line is a prompt.
bool ends_at_prompt(std::string_view output);

// Whether the output asks for a password or other typed input.
bool detect_password_prompt(std::string_view output);

// The last non-blank line of the output, escape sequences stripped and
// trimmed; empty when there is none. The part of an unfinished command's
// output that can be asking for input.
std::string last_non_blank_line(std::string_view output);

// The middle of a long output, left out: the output's bytes before `at` came
// first, those from `at` on came last, and `bytes` more came between them.
struct OmittedOutput {
    std::size_t at = 0;
    std::uint64_t bytes = 0;
};

// The line that stands for the left-out middle in the cleaned output.
std::string omitted_output_note(std::uint64_t bytes);

// The output to give back for the command: no escape sequences, no echo of
// the command, no trailing prompt. `geometry` is the terminal's width and
// the column the output began at (after the prompt). `own_prompt` is how the
// session's own prompt begins ("user@host:", see `own_prompt_head`): output
// that does not end in a line feed has that prompt glued after its last
// text, and only the prompt is cut off there.
// `closing_prompt` false: the output did not end at a prompt of the shell or
// of a program of its own (a command waiting for input, cut by its time
// limit or interrupted), so its last line is output whatever it looks like.
// `omitted`: the output is a head and a tail around a middle left out; each
// is drawn on its own (the tail from a line of its own, at the width of its
// time), with the note between them.
// `shell_prompt`: the last line of the prompt the shell was seen to draw (as
// the terminal shows it, trimmed; the prompt rules need not know it): the
// lines of a command of several lines are echoed after it, and a line that
// is only it stands for a blank line of the command.
std::string clean_command_output(std::string_view output, std::string_view command,
                                 TerminalGeometry geometry = {}, std::string_view own_prompt = {},
                                 bool closing_prompt = true, std::optional<OmittedOutput> omitted = std::nullopt,
                                 std::optional<std::string_view> shell_prompt = std::nullopt);

// "user@host:", the start of the prompt the session's shell draws for this
// process's user on this host (bash's \u and \h).
const std::string& own_prompt_head();

}  // namespace mavo_agent_lib::shell_session
