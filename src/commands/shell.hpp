#pragma once
// The terminal's IPC commands over the one shared shell session and the
// output subscription that turns the session's events into page events. The
// session itself is found or started by src/shell_session/operations.hpp.

#include "src/commands/command.hpp"
#include "src/shell_session/session.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mavo_agent_lib::commands::shell {

// The most that one snapshot read from a position gives: a page that fell
// behind catches up in pieces it can take without stalling.
inline constexpr std::size_t kSnapshotSliceLimit = 256 * 1024;

Task<std::expected<std::uint64_t, std::string>> shell_spawn(CommandContext ctx);
Task<std::expected<void, std::string>> shell_execute(CommandContext ctx, std::string command, std::string cwd);
// `reply`: the terminal widget's answer to a query in the output, not the user's keys.
Task<std::expected<void, std::string>> shell_input(CommandContext ctx, std::string input,
                                                  std::optional<bool> reply = std::nullopt);
Task<std::expected<void, std::string>> shell_resize(CommandContext ctx, std::uint16_t rows, std::uint16_t cols);
Task<std::expected<void, std::string>> shell_interrupt(CommandContext ctx);
Task<std::expected<void, std::string>> shell_terminate(CommandContext ctx);
// Without `offset`: {generation, output} with the whole buffer. With it: what
// came after that position, at most kSnapshotSliceLimit bytes, as {generation,
// output, start, end, total} (positions as in shell_session::OutputSlice).
Task<std::expected<Value, std::string>> shell_output_snapshot(CommandContext ctx,
                                                      std::optional<std::uint64_t> offset = std::nullopt);
// With `stream_output` false the view gets no output text: an empty
// "shell_output_stream" event says that there is more to read (at most one
// per few tens of milliseconds), and nothing is replayed.
Task<std::expected<std::uint64_t, std::string>> shell_subscribe_output(CommandContext ctx,
                                                                       std::optional<bool> replay_initial,
                                                                       std::optional<bool> stream_output = std::nullopt);

// Page payloads of the session's events, stamped with a generation.
Value event_payload(const shell_session::ShellOutputEvent& event, std::uint64_t generation);
// The event name of a session event.
std::string event_name(const shell_session::ShellOutputEvent& event);

}  // namespace mavo_agent_lib::commands::shell
