#pragma once
// The one shared shell that the window's terminal and the agent's shell tool
// both type into. A loop on a thread of its own alone owns the terminal; the
// rest talks to it through a request queue and listens to it through
// subscriber channels.
//
// Verdicts of a command (not the command's exit status): 0 finished at the
// prompt, 1 stopped at a password or other input prompt (or writing the
// command failed), 124 time limit, 125 refused (busy or waiting for input),
// 130 interrupted, 2 incomplete (the shell waited for more lines and the
// command was cancelled), -1 the session ended.

#include "src/support/blocking_queue.hpp"
#include "src/support/runtime.hpp"
#include "src/pty/pty.hpp"

#include "mavo_base/json/value.hpp"
#include "mavo_base/runtime/channel.hpp"
#include "mavo_base/time/time.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mavo_agent_lib::shell_session {

using mavo_base::runtime::Task;

inline constexpr std::size_t kOutputBufferLimit = 2'000'000;
// How far the buffer may run over its limit before its front is cut: cutting
// moves the whole buffer, so it is done once per this many bytes, not once
// per read of a flood. Readers never see more than the limit.
inline constexpr std::size_t kOutputBufferSlack = 256 * 1024;
inline constexpr auto kQuietWindow = std::chrono::milliseconds(900);
// A command that prints nothing for this long is taken to be stuck: it is
// interrupted and answered as timed out. One that keeps printing (a long
// build, a download's progress) is not stuck and runs on.
inline constexpr auto kCommandLimit = std::chrono::seconds(30);
// Output that never ends (a followed log, a ping, a dev server's requests)
// would hold the shared shell and the agent's turn for good where nobody is
// there to stop it (a scheduled run, a chat relayed from elsewhere): past
// this, a command is interrupted however much it prints.
inline constexpr auto kCommandOverallLimit = std::chrono::seconds(30 * 60);
// A running command's output is kept as its first and last bytes, around a
// note of how much came between: an endless flood holds this much memory at
// most, and cleaning the output for its caller (a stop waits for that) takes
// the same time whatever ran before.
inline constexpr std::size_t kCommandOutputHead = 1024 * 1024;
inline constexpr std::size_t kCommandOutputTail = 1024 * 1024;

// The session's limits for a command: its time, and the head and tail of its
// output that are kept (tests make them smaller).
struct SessionLimits {
    std::chrono::seconds quiet = kCommandLimit;
    std::chrono::seconds overall = kCommandOverallLimit;
    std::size_t output_head = kCommandOutputHead;
    std::size_t output_tail = kCommandOutputTail;
};
// The verdict of a command the shell could not complete from its lines; as
// the shell's own status for a syntax error.
inline constexpr std::int32_t kIncompleteCode = 2;

struct ShellCommandOutcome {
    std::string output;
    std::int32_t exit_code = 0;
    bool waiting_for_input = false;
    bool user_intervened = false;
    bool timed_out = false;
    // The shell waited for more lines to complete the command (an unclosed
    // quote or here-document, a trailing backslash); it was cancelled.
    bool incomplete = false;
    // Refused before anything was typed: the terminal was the user's (their
    // line or their program) or another command's; nothing ran.
    bool not_run = false;
    bool operator==(const ShellCommandOutcome&) const = default;
};

struct OutputEvent {
    std::string text;
};

// A piece of the output buffer. Positions count bytes of all the output the
// session has produced, so a reader that keeps `end` asks next time for what
// came after it; `start` is later than the position asked for when the buffer
// had already dropped the bytes in between.
struct OutputSlice {
    std::string text;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The end of all the output so far (more than `end` when the slice was
    // cut at its size limit).
    std::uint64_t total = 0;
};
struct StateChangedEvent {
    std::string state;  // "idle", "running", "waiting_for_input", "terminated"
    std::optional<std::string> command;
    bool user_intervened = false;
    mavo_base::time::UtcTime timestamp;
};
struct ErrorEvent {
    std::string message;
};
struct ExitEvent {
    std::int32_t code = 0;
};
using ShellOutputEvent = std::variant<OutputEvent, StateChangedEvent, ErrorEvent, ExitEvent>;

// A StateChanged event stamped now.
ShellOutputEvent state_event(std::string state, std::optional<std::string> command, bool user_intervened);

// The receiving side of one subscription. Dropping it closes the channel, so
// the session forgets the subscriber at its next event.
class Subscription {
public:
    explicit Subscription(mavo_base::runtime::UnboundedChannel<ShellOutputEvent> ch) : ch_(std::move(ch)) {}
    Subscription(Subscription&& o) noexcept : ch_(o.ch_), owned_(o.owned_) { o.owned_ = false; }
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    ~Subscription() {
        if (owned_) ch_.close();
    }
    Task<std::expected<ShellOutputEvent, mavo_base::runtime::ChannelError>> recv() { return ch_.recv(); }
    std::expected<ShellOutputEvent, mavo_base::runtime::TryRecvError> try_recv() { return ch_.try_recv(); }

private:
    mavo_base::runtime::UnboundedChannel<ShellOutputEvent> ch_;
    bool owned_ = true;
};

struct ExecuteRequest {
    std::string command;
    mavo_base::runtime::OneShotSender<ShellCommandOutcome> reply;
};
struct TerminateRequest {
    mavo_base::runtime::OneShotSender<bool> reply;
};
struct ResizeRequest {
    mavo_base::runtime::OneShotSender<std::expected<void, std::string>> reply;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
};
struct InputRequest {
    std::string text;
    // Sent by the terminal widget in answer to a query in the output (the
    // cursor's place, the terminal's kind), not typed by the user.
    bool reply = false;
};
struct InterruptRequest {
    // Only a command of the agent's (running, or left waiting for input) is
    // interrupted: with none, the terminal is the user's and gets nothing.
    bool agent_only = false;
};
using ShellRequest = std::variant<ExecuteRequest, TerminateRequest, ResizeRequest, InputRequest, InterruptRequest>;

// What the handle shares with its loop.
struct SessionShared {
    BlockingQueue<ShellRequest> requests;
    std::mutex subscribers_mu;
    std::vector<mavo_base::runtime::UnboundedChannel<ShellOutputEvent>> subscribers;
    std::mutex initial_mu;
    std::string initial_output;
    std::mutex buffer_mu;
    std::string output_buffer;
    // Bytes cut off the buffer's front so far: the buffer's first byte is
    // byte `output_dropped` of all the output.
    std::uint64_t output_dropped = 0;
    std::atomic<bool> alive{true};
    // Ends the loop's wait for output, so a request (or the queue's closing)
    // is taken at once, not after the wait; set by the loop while it runs.
    std::mutex wake_mu;
    std::function<void()> wake_loop;

    void send_event(const ShellOutputEvent& event);
    // Queues a request and wakes the loop; false once the queue is closed.
    bool push_request(ShellRequest request);
    void close_requests();
    void wake();
};

class SharedShellSession {
public:
    explicit SharedShellSession(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}
    SharedShellSession(const SharedShellSession&) = delete;
    SharedShellSession& operator=(const SharedShellSession&) = delete;
    // The last handle closes the request queue; the loop then ends.
    ~SharedShellSession() { shared_->close_requests(); }

    Task<std::expected<ShellCommandOutcome, std::string>> execute(std::string command) const;
    std::expected<void, std::string> send_input(std::string text) const;
    // The terminal widget's answer to a query the output held: given to the
    // program that may wait for it, never taken for the user's keys.
    std::expected<void, std::string> send_reply(std::string text) const;
    Task<std::expected<void, std::string>> resize(std::uint16_t rows, std::uint16_t cols) const;
    std::expected<void, std::string> interrupt() const;
    // Interrupts the agent's command, if one runs or waits for input; the
    // user's own line or program is left alone.
    std::expected<void, std::string> interrupt_agent_command() const;
    Task<std::expected<void, std::string>> terminate() const;
    // The buffer's last kOutputBufferLimit bytes (at most).
    std::string output_snapshot() const;
    // The output from position `from` on (from the buffer's first byte when
    // those bytes are gone; nothing when `from` lies past the end), at most
    // `limit` bytes, cut at character boundaries.
    OutputSlice output_since(std::uint64_t from, std::size_t limit) const;
    Subscription subscribe(bool replay) const;
    bool is_alive() const { return shared_->alive.load(); }

private:
    std::shared_ptr<SessionShared> shared_;
};

using SessionPtr = std::shared_ptr<SharedShellSession>;

// How the shared shell is started: bash, interactive, without profile or rc
// files, with a fixed prompt the prompt rules know and a continuation prompt
// they do not, a colour terminal, a UTF-8 locale and no pager.
pty::SpawnOptions shell_spawn_options(std::optional<std::filesystem::path> cwd);

// The size the window's terminal last asked for: every shell started later
// gets it, so a new shell (after an exit or a reset) fits the widget that
// shows it. Until the first request, the spawn default.
void remember_terminal_size(std::uint16_t rows, std::uint16_t cols);
std::pair<std::uint16_t, std::uint16_t> remembered_terminal_size();

// Starts the shell, at the remembered size, on a terminal of its own and the
// session's loop thread.
std::expected<SessionPtr, std::string> create(std::optional<std::filesystem::path> cwd);
// The same over a terminal that is already running (tests give their own),
// `cols` wide.
SessionPtr create_with(pty::PtyPtr terminal, int cols = pty::SpawnOptions{}.cols, SessionLimits limits = {});

// Why the command cannot be typed into the terminal as it stands: a control
// character in it, other than a tab or a line break, acts there as a key (a
// signal, flow control, a line edit, Enter) and is never text, so the
// command would be cut or the shell stopped while the command seemed to run.
// None when it can be typed. `execute` refuses such a command untyped.
std::optional<std::string> untypable_character(std::string_view command);

// The number of bytes at the end of `bytes` that begin a UTF-8 character
// whose remaining bytes have not arrived yet (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Event payloads.
mavo_base::json::Value output_record_json(const std::string& command, const std::string& output,
                                          std::int32_t exit_code, mavo_base::time::UtcTime at);

}  // namespace mavo_agent_lib::shell_session
