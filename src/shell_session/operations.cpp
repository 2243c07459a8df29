// The shared shell session's slot in the application state: finding or
// starting the live session, interrupting it, and start-up's first one.

#include "src/shell_session/operations.hpp"

#include "src/state/app_state.hpp"
#include "src/support/working_folder.hpp"

#include "mavo_base/fs/folders.hpp"
#include "mavo_base/log/log.hpp"

namespace mavo_agent_lib::shell_session {

namespace {

// The log targets these lines have always been written under.
constexpr std::string_view kTarget = "mavo_agent_lib::commands::shell";
constexpr std::string_view kLogTarget = "mavo_agent_lib::commands";

std::expected<SessionPtr, std::string> create_in(const std::filesystem::path& folder) {
    return shell_session::create(folder);
}

}  // namespace

Task<SessionPtr> copy_session() {
    auto slot = co_await app_state().shell_session->lock();
    co_return *slot;
}

Task<std::expected<LiveSession, std::string>> ensure_session(std::optional<std::filesystem::path> cwd) {
    const AppState& st = app_state();
    {
        auto slot = co_await st.shell_session->lock();
        if (*slot && (*slot)->is_alive()) co_return LiveSession{*slot, st.shell_generation->load()};
        if (*slot) {
            MAVO_LOG_WARN(kTarget, "Discarding terminated shared shell session before spawning a new one");
            slot->reset();
        }
    }
    std::filesystem::path folder = cwd ? *cwd : working_folder();
    auto created = create_in(folder);
    if (!created) {
        MAVO_LOG_WARN(kTarget, "Failed to create shell session with cwd {}: {}, trying temp dir", folder.string(),
                      created.error());
        created = create_in(mavo_base::fs::temp_dir());
        if (!created) co_return std::unexpected("Failed to create shell session: " + created.error());
    }
    SessionPtr spare;
    LiveSession live;
    {
        auto slot = co_await st.shell_session->lock();
        if (*slot && (*slot)->is_alive()) {
            // Another caller was quicker: theirs stays, ours is let go after
            // the lock (its loop then ends and its shell with it).
            live = LiveSession{*slot, st.shell_generation->load()};
            spare = std::move(*created);
        } else {
            std::uint64_t generation = st.shell_generation->fetch_add(1) + 1;
            *slot = *created;
            MAVO_LOG_INFO(kTarget, "Shell session spawned successfully, generation={}", generation);
            live = LiveSession{std::move(*created), generation};
        }
    }
    spare.reset();
    co_return live;
}

Task<std::expected<void, std::string>> interrupt_shell() {
    MAVO_LOG_INFO(kTarget, "shell_interrupt: sending Ctrl+C to shell");
    SessionPtr session = co_await copy_session();
    if (!session) co_return std::unexpected(std::string("Shell session not initialized"));
    auto sent = session->interrupt();
    if (!sent) {
        MAVO_LOG_WARN(kTarget, "shell_interrupt failed: {}", sent.error());
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::expected<void, std::string>{};
}

Task<void> initialize_shell(std::filesystem::path cwd) {
    const AppState& st = app_state();
    // The slot stays locked while the first session is made, so a terminal
    // command that arrives meanwhile finds it in place.
    auto slot = co_await st.shell_session->lock();
    if (*slot) {
        MAVO_LOG_INFO(kLogTarget, "Reusing existing shell session");
        co_return;
    }
    auto created = create_in(cwd);
    if (!created) {
        MAVO_LOG_WARN(kLogTarget, "Failed to create shell session: {}, continuing without it", created.error());
        created = create_in(mavo_base::fs::temp_dir());
    }
    if (!created) {
        MAVO_LOG_WARN(kLogTarget, "Failed to create shell session: {}, continuing without it", created.error());
        co_return;
    }
    *slot = std::move(*created);
    st.shell_generation->fetch_add(1);
    MAVO_LOG_INFO(kLogTarget, "Shell session initialized");
}

}  // namespace mavo_agent_lib::shell_session
