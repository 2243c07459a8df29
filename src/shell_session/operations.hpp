#pragma once
// The operations on the one shared shell session that the window's terminal
// commands and the agent's shell tool both use: the live session (started
// when there is none), Ctrl+C to it, and start-up's first session. The
// session and its generation live in the application state's slot.

#include "src/shell_session/session.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mavo_agent_lib::shell_session {

struct LiveSession {
    SessionPtr session;
    std::uint64_t generation = 0;
};

// The live session and its generation; when there is none (or it ended), a
// new one in `cwd` (else the current folder, else the temporary folder),
// installed with the next generation.
Task<std::expected<LiveSession, std::string>> ensure_session(std::optional<std::filesystem::path> cwd);
// Ctrl+C to the session in the slot; "Shell session not initialized" when
// there is none.
Task<std::expected<void, std::string>> interrupt_shell();
// Start-up's step: the first session, unless one is there already.
Task<void> initialize_shell(std::filesystem::path cwd);
// The session in the slot (null when there is none), the slot let go.
Task<SessionPtr> copy_session();

}  // namespace mavo_agent_lib::shell_session
