#pragma once
// The text rules of the shared shell: recognising a prompt, telling whether
// output ends at one or asks for typed input, and cleaning a command's raw
// terminal output for its caller. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace mavo_agent_lib::shell_session {

// Parses the text as a VT terminal would and keeps only the printable
// characters and the line feeds.
std::string strip_escape_sequences(std::string_view text);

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

// The output to give back for the command: no escape sequences, no echo of
// the command, no trailing prompt.
std::string clean_command_output(std::string_view output, std::string_view command);

}  // namespace mavo_agent_lib::shell_session
