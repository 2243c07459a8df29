// The terminal's commands and its output subscription.

#include "src/commands/shell.hpp"

#include "mavo_ai_core/path_utils.hpp"

#include "src/state/app_state.hpp"
#include "src/shell_session/operations.hpp"
#include "src/support/page_text.hpp"

#include "mavo_base/id/uuid.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/runtime/timer.hpp"
#include "mavo_base/text/utf8.hpp"

#include <map>
#include <mutex>

namespace mavo_agent_lib::commands::shell {

using shell_session::copy_session;
using shell_session::ensure_session;
using shell_session::interrupt_shell;
using shell_session::LiveSession;

namespace {

// Passes the page's terminal requests to the shared shell session and sends that session's events
// back. Commands obtain the session through ensure_session, which can start one, or through
// copy_session, whose empty result they report as an error. A subscription spawns an
// output_listener and records it by view label in a process-wide registry, cancelling the one
// found there before. Events and several answers carry a generation number, which lets the page
// tell one shell's output from another's.
constexpr std::string_view kTarget = "mavo_agent_lib::commands::shell";
namespace rt = mavo_base::runtime;
using shell_session::SessionPtr;

// The id tells apart successive listeners of one view, which share the same label; the token is
// the handle a later subscription uses to stop this one.
struct ListenerEntry {
    std::string id;
    rt::CancelToken token;
};

// mu guards entries. It is a thread mutex, so it must not be held across a co_await, where the
// coroutine could resume on another thread; each use locks it in a small block of its own.
struct ListenerRegistry {
    std::mutex mu;
    std::map<std::string, ListenerEntry> entries;
};

// Created on first use and kept until the program ends, so listeners running on their own can
// still reach it to remove their entry.
ListenerRegistry& listeners() {
    static ListenerRegistry registry;
    return registry;
}

// How often, at most, a listener that only signals new output does so: a
// flood gives a page some thirty signals a second, not one per read.
constexpr auto kSignalInterval = std::chrono::milliseconds(30);

// Forwards one subscription's events until it is cancelled, the channel closes or the shell exits;
// each of these leads to the clean-up at the end. Parameters are taken by value because the
// coroutine outlives the command that spawned it.
Task<void> output_listener(platform::AppHandle app, std::string label, std::string id, rt::CancelToken token,
                           shell_session::Subscription sub, std::uint64_t generation, bool stream_output) {
    MAVO_LOG_INFO(kTarget, "Shell output listener started for webview {}", label);
    // An event taken from the channel while signalling, forwarded next.
    std::optional<shell_session::ShellOutputEvent> held;
    for (;;) {
        shell_session::ShellOutputEvent event;
        // A held event goes before anything still in the channel, which keeps the events in order.
        if (held) {
            event = std::move(*held);
            held.reset();
        } else {
            // Two layers of optional: an empty outer one means the token was cancelled, an empty
            // inner one that the channel closed.
            auto next = co_await rt::with_cancel(token, sub.recv());
            if (!next) {
                MAVO_LOG_INFO(kTarget, "Shell output listener cancelled");
                break;
            }
            if (!*next) {
                MAVO_LOG_INFO(kTarget, "Shell output channel closed");
                break;
            }
            event = std::move(**next);
        }
        if (!stream_output && std::holds_alternative<shell_session::OutputEvent>(event)) {
            // The view reads the output from the buffer itself: it is told
            // only that there is more, by one empty output event for all the
            // pieces that came meanwhile.
            for (;;) {
                // Drains what is already queued without waiting. With three output events and then
                // an exit queued, the page gets one empty output event followed by the exit; the
                // exit is held because it can't be put back into the channel.
                auto more = sub.try_recv();
                if (!more) break;
                if (!std::holds_alternative<shell_session::OutputEvent>(*more)) {
                    held = std::move(*more);
                    break;
                }
            }
            app.emit("shell_output_stream", event_payload(shell_session::OutputEvent{}, generation));
            // The pause follows the signal, so output after a quiet spell is announced at once and
            // only the next signal waits. It is skipped when an event is held, so that a state
            // change or exit isn't delayed.
            if (!held) {
                auto paused = co_await rt::with_cancel(token, rt::sleep_for(kSignalInterval));
                if (!paused) {
                    MAVO_LOG_INFO(kTarget, "Shell output listener cancelled");
                    break;
                }
            }
            continue;
        }
        if (auto* o = std::get_if<shell_session::OutputEvent>(&event)) {
            MAVO_LOG_INFO(kTarget, "Emitting shell_output_stream: {} chars", o->text.size());
        } else if (auto* e = std::get_if<shell_session::ErrorEvent>(&event)) {
            MAVO_LOG_WARN(kTarget, "Shell error: {}", e->message);
        } else if (auto* x = std::get_if<shell_session::ExitEvent>(&event)) {
            MAVO_LOG_INFO(kTarget, "Shell exited with code: {}", x->code);
        }
        // The application handle sends events to the main view only.
        app.emit(event_name(event), event_payload(event, generation));
        // The exit event is forwarded before the loop ends, so the page learns the code; nothing
        // after it is read.
        if (std::holds_alternative<shell_session::ExitEvent>(event)) break;
    }
    {
        auto& reg = listeners();
        std::lock_guard lk(reg.mu);
        auto it = reg.entries.find(label);
        // Removes only its own entry. A cancelled listener may finish after its successor has
        // registered under the same label; without the id test it would erase that entry, and the
        // next subscription could no longer cancel the successor.
        if (it != reg.entries.end() && it->second.id == id) reg.entries.erase(it);
    }
    MAVO_LOG_INFO(kTarget, "Shell output listener finished for webview {}", label);
}

}  // namespace

// Goes by position in the variant while event_payload goes by type, so reordering the alternatives
// would send payloads under the wrong event name without a compile error.
std::string event_name(const shell_session::ShellOutputEvent& event) {
    switch (event.index()) {
        case 0: return "shell_output_stream";
        case 1: return "shell_state_changed";
        case 2: return "shell_error";
        default: return "shell_exit";
    }
}

// Whatever is not one of the three kinds tested is taken as an exit, and std::get throws for
// anything else, so a new kind of event needs a branch of its own before the last line.
Value event_payload(const shell_session::ShellOutputEvent& event, std::uint64_t generation) {
    if (auto* o = std::get_if<shell_session::OutputEvent>(&event)) return {{"generation", generation}, {"output", o->text}};
    if (auto* s = std::get_if<shell_session::StateChangedEvent>(&event))
        return {{"generation", generation},
                {"state", s->state},
                {"command", s->command ? Value(*s->command) : Value(nullptr)},
                {"user_intervened", s->user_intervened},
                {"timestamp", mavo_base::time::format_rfc3339(s->timestamp)}};
    if (auto* e = std::get_if<shell_session::ErrorEvent>(&event))
        return {{"generation", generation}, {"message", e->message}};
    return {{"generation", generation}, {"code", std::get<shell_session::ExitEvent>(event).code}};
}

Task<std::expected<std::uint64_t, std::string>> shell_spawn(CommandContext) {
    MAVO_LOG_INFO(kTarget, "Shell session spawn request received");
    auto live = co_await ensure_session(std::nullopt);
    if (!live) co_return std::unexpected(std::move(live.error()));
    co_return live->generation;
}

Task<std::expected<void, std::string>> shell_execute(CommandContext ctx, std::string command, std::string cwd) {
    // What is typed into the terminal may hold secrets: its length only.
    MAVO_LOG_DEBUG(kTarget, "Executing command: {} bytes", command.size());
    std::optional<std::filesystem::path> folder;
    // A blank cwd leaves the folder unset. Trimming serves this test only; the path is checked and
    // used exactly as given.
    if (!mavo_base::text::trim(cwd).empty()) {
        // The one path check: a NUL or a control character would reach the
        // shell's "cd" line.
        if (auto r = mavo_ai_core::path_utils::check_path_text(cwd); !r) co_return std::unexpected(r.error());
        folder = std::filesystem::path(cwd);
    }
    auto live = co_await ensure_session(std::move(folder));
    if (!live) co_return std::unexpected(std::move(live.error()));
    // Only a failure of execute itself becomes this command's error. A command that ran and
    // returned a non-zero code counts as success here, and its code travels in the shell_output
    // event.
    auto outcome = co_await live->session->execute(command);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // As the shell tool's record: a flood's output goes to the page as its
    // head and tail, never as one event of megabytes.
    ctx.app.emit("shell_output", shell_session::output_record_json(command, bounded_text_for_page(outcome->output),
                                                                   outcome->exit_code, mavo_base::time::now()));
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> shell_input(CommandContext, std::string input, std::optional<bool> reply) {
    const bool answer = reply.value_or(false);
    // Typed input holds passwords at sudo and ssh prompts: its length only.
    MAVO_LOG_INFO(kTarget, "shell_input: {} bytes{}", input.size(), answer ? " (terminal answer)" : "");
    // Only a lone Ctrl-C byte becomes an interrupt; the same byte inside longer input is sent as
    // typed. With reply set it is the terminal's own answer and goes to the shell as data.
    if (input == "\x03" && !answer) co_return co_await interrupt_shell();
    // Typing does not start a shell: with no session the caller gets an error.
    SessionPtr session = co_await copy_session();
    if (!session) co_return std::unexpected(std::string("Shell session not initialized"));
    auto sent = answer ? session->send_reply(std::move(input)) : session->send_input(std::move(input));
    if (!sent) {
        MAVO_LOG_WARN(kTarget, "shell_input failed: {}", sent.error());
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> shell_resize(CommandContext, std::uint16_t rows, std::uint16_t cols) {
    MAVO_LOG_INFO(kTarget, "shell_resize: {}x{}", cols, rows);
    // Kept for the shells started later (after an exit or a reset).
    shell_session::remember_terminal_size(rows, cols);
    SessionPtr session = co_await copy_session();
    if (!session) co_return std::unexpected(std::string("Shell session not initialized"));
    auto done = co_await session->resize(rows, cols);
    if (!done) {
        MAVO_LOG_WARN(kTarget, "shell_resize failed: {}", done.error());
        co_return std::unexpected(std::move(done.error()));
    }
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> shell_interrupt(CommandContext) { co_return co_await interrupt_shell(); }

// Succeeds even when ending the shell fails or takes too long, because the shared slot is already
// empty by then and the next ensure_session finds no old session there.
Task<std::expected<void, std::string>> shell_terminate(CommandContext) {
    MAVO_LOG_INFO(kTarget, "Shell session terminate request received");
    SessionPtr session;
    {
        auto slot = co_await app_state().shell_session->lock();
        // Takes the session out under the lock but ends it after release, so the wait of up to two
        // seconds doesn't block other commands that need the slot.
        session = std::move(*slot);
        slot->reset();
    }
    if (session) {
        // An empty outer result means the two seconds ran out; an inner one without a value
        // carries terminate's own error.
        auto bounded = co_await rt::with_timeout(std::chrono::seconds(2), session->terminate());
        if (!bounded) {
            MAVO_LOG_WARN(kTarget, "shell_terminate timed out after clearing session from state");
        } else if (!*bounded) {
            MAVO_LOG_WARN(kTarget, "shell_terminate failed after clearing session from state: {}", bounded->error());
        } else {
            MAVO_LOG_INFO(kTarget, "Shell session terminated");
        }
        session.reset();
    }
    MAVO_LOG_INFO(kTarget, "Shell session cleared from state");
    co_return std::expected<void, std::string>{};
}

Task<std::expected<Value, std::string>> shell_output_snapshot(CommandContext, std::optional<std::uint64_t> offset) {
    // Without an offset the caller gets the whole snapshot, with no positions, and a shell is
    // started if needed.
    if (!offset) {
        auto live = co_await ensure_session(std::nullopt);
        if (!live) co_return std::unexpected(std::move(live.error()));
        co_return Value{{"generation", live->generation}, {"output", live->session->output_snapshot()}};
    }
    // A reader by position follows one session: a session that has ended is
    // read to its last byte and not replaced here (its follower decides when
    // to move on), so nothing starts a shell behind the user's back.
    LiveSession live;
    {
        const AppState& st = app_state();
        auto slot = co_await st.shell_session->lock();
        live = LiveSession{*slot, st.shell_generation->load()};
    }
    // Reached only when the slot is empty. The offset may then come from an earlier shell, which
    // the caller can notice by the generation in the answer.
    if (!live.session) {
        auto made = co_await ensure_session(std::nullopt);
        if (!made) co_return std::unexpected(std::move(made.error()));
        live = std::move(*made);
    }
    // One answer is limited in size, so a reader far behind needs several calls: an end of 500
    // with a total of 1200 means more is waiting, to be read from offset 500.
    auto slice = live.session->output_since(*offset, kSnapshotSliceLimit);
    co_return Value{{"generation", live.generation},
                    {"output", std::move(slice.text)},
                    {"start", slice.start},
                    {"end", slice.end},
                    {"total", slice.total}};
}

Task<std::expected<std::uint64_t, std::string>> shell_subscribe_output(CommandContext ctx,
                                                                       std::optional<bool> replay_initial,
                                                                       std::optional<bool> stream_output) {
    MAVO_LOG_INFO(kTarget, "shell_subscribe_output called");
    std::string label = ctx.caller.view_label;
    // Obtained before the registry is touched, so a failure here leaves the view's previous
    // listener running.
    auto live = co_await ensure_session(std::nullopt);
    if (!live) co_return std::unexpected(std::move(live.error()));
    auto& reg = listeners();
    {
        std::lock_guard lk(reg.mu);
        auto it = reg.entries.find(label);
        if (it != reg.entries.end()) {
            MAVO_LOG_INFO(kTarget, "Cancelling previous shell output listener for webview {}", label);
            it->second.token.cancel();
            reg.entries.erase(it);
        }
    }
    rt::CancelToken token;
    std::string id = mavo_base::id::new_uuid_v4();
    {
        // Registered before the listener is spawned. The other way round, a listener that ended at
        // once would find nothing to remove, and its entry would then be added and stay behind.
        std::lock_guard lk(reg.mu);
        reg.entries.insert_or_assign(label, ListenerEntry{id, token});
    }
    bool streamed = stream_output.value_or(true);
    // With both options unset, output is replayed and streamed. A listener that only signals gets
    // no replay, since its view reads the earlier output from the buffer. Subscribing here, not
    // inside the coroutine, fixes the starting point before the command returns.
    auto sub = live->session->subscribe(streamed && replay_initial.value_or(true));
    rt::spawn(output_listener(ctx.app, label, id, token, std::move(sub), live->generation, streamed));
    MAVO_LOG_INFO(kTarget, "Shell output subscription created");
    co_return live->generation;
}

}  // namespace mavo_agent_lib::commands::shell
