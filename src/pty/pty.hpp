#pragma once
// The pseudo-terminal under the shared shell: one program started on a new
// terminal, whose input takes bytes and whose output comes back as chunks
// read by a thread of its own. It knows nothing of commands or prompts.
//
// Every operation blocks its caller (`read` at most for the wait it is given); the
// shell session calls them from its own loop thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavo_agent_lib::pty {

// Largest chunk the reader thread hands over.
inline constexpr std::size_t kReadChunk = 8192;
// How much output the reader thread keeps queued for `read` before it stops
// taking more out of the terminal: a program that writes faster than its
// output is taken then waits in its write (the terminal's own buffer is
// full), so nothing is lost and the memory held stays bounded.
inline constexpr std::size_t kOutputQueueLimit = 4 * 1024 * 1024;

class Pty {
public:
    virtual ~Pty() = default;
    // Writes all the bytes to the terminal's input.
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    // The next chunk of output (1 to 8,192 bytes), an empty chunk when none
    // arrived within `wait` (or when `wake` was called meanwhile), or
    // "PTY reader disconnected" once the reader has stopped and every chunk
    // was taken.
    virtual std::expected<std::string, std::string> read(std::chrono::milliseconds wait) = 0;
    std::expected<std::string, std::string> read() { return read(std::chrono::milliseconds(100)); }
    virtual std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols) = 0;
    // Ends the child and its jobs; always succeeds.
    virtual std::expected<void, std::string> kill() = 0;
    virtual std::optional<std::uint32_t> pid() const = 0;
    virtual bool is_alive() = 0;
    // Types Ctrl+C (the byte 0x03).
    virtual std::expected<void, std::string> send_ctrl_c() = 0;
    // Interrupts the job that holds the terminal as a typed Ctrl+C would, but
    // at once: a typed key waits behind the terminal's input, and a job that
    // reads none of it (a long paste, the later lines of a command) leaves a
    // full input buffer where the key is never taken. While a job holds the
    // foreground (or the started program itself does, running a command
    // line rather than reading keys at its line editor), and the terminal
    // turns Ctrl+C into a signal or is in line mode (where the key with its
    // signal turned off would only be text of a line), the input not read
    // yet is dropped (as the key drops it) and the foreground group gets
    // SIGINT. False when nothing was sent (the program's line editor holds
    // the terminal, a program takes its keys raw, or it cannot be told): the
    // caller types Ctrl+C then.
    virtual bool interrupt_foreground_job() { return false; }
    // True when the started program itself holds the terminal's foreground
    // and reads it key by key, as a shell's line editor does while it waits
    // at its prompt; false while one of its jobs runs, while the shell itself
    // runs a command line (the terminal is back in line mode then), or when it
    // cannot be told.
    virtual bool program_at_line_editor() { return false; }
    // True when a job of the started program, not the program itself, holds
    // the terminal's foreground (a Ctrl+C typed now reaches the job only);
    // false when it cannot be told.
    virtual bool job_in_foreground() { return false; }
    // Ends a `read` waiting now (or the next one) with an empty chunk; safe
    // from any thread.
    virtual void wake() {}
    // True when the end of the started program wakes a waiting `read` (with
    // an empty chunk, or the reader's end) even while a process that escaped
    // it keeps the terminal open, so no end of file comes: a caller then
    // needs no clock of its own to notice that end, and may wait for output
    // as long as it likes.
    virtual bool wakes_on_exit() const { return false; }

    // Who holds the terminal and how it reads, as the terminal itself tells
    // (a program's output can look like anything; these cannot be faked by
    // it). `known` is false where it cannot be told; callers then have only
    // the output to go by.
    struct TerminalState {
        bool known = false;
        // The started program's own process group is the foreground one.
        bool shell_holds = false;
        // The foreground process group.
        std::int64_t group = 0;
        // Line mode (off while a line editor or a full-screen program reads
        // key by key) and echo (off at a password prompt).
        bool canonical = true;
        bool echo = true;
        // Bytes written to the terminal that no program has read yet.
        std::size_t unread_input = 0;
    };
    virtual TerminalState terminal_state() { return {}; }
    // Whether a process of the foreground group waits for the terminal's
    // input right now: in a read of it, or in poll, select or epoll with it
    // among what it waits for (a program asking for a line, a REPL at its
    // prompt); nothing when it cannot be told (no process of the group may
    // be looked at).
    virtual std::optional<bool> foreground_reads_terminal() { return std::nullopt; }
    // The command name of the foreground group's leader; empty when unknown.
    virtual std::string foreground_program() { return {}; }
    // Where the started program itself waits for the terminal's input: the
    // start of its stack and its stack pointer in that wait. The same code
    // path waits at the same place, so a shell waiting at its main prompt is
    // told from one waiting inside a command it runs (a line it reads for a
    // builtin) or for more lines of a command; a program replaced by another
    // (exec) has another stack. Nothing when it is not waiting on the
    // terminal or it cannot be told.
    struct WaitSite {
        std::uint64_t stack = 0;
        std::uint64_t sp = 0;
        bool operator==(const WaitSite&) const = default;
    };
    virtual std::optional<WaitSite> program_wait_site() { return std::nullopt; }
    // True when every byte the terminal's programs wrote before this call
    // has been handed out by `read` (none waits in the terminal, with the
    // reader thread or in its queue). A state seen by `terminal_state` is
    // matched with the output only once this holds after it.
    virtual bool output_drained() { return true; }
    // Bytes the reader thread has taken out of the terminal that `read` has
    // not handed out yet (each chunk counted with a little for its upkeep).
    virtual std::size_t queued_output() { return 0; }
};

using PtyPtr = std::unique_ptr<Pty>;

struct SpawnOptions {
    std::string program;
    std::vector<std::string> args;
    // The child's working folder; the caller's when empty.
    std::optional<std::filesystem::path> cwd;
    // Variables set on top of (or replacing) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Variables removed from the inherited environment.
    std::vector<std::string> env_remove;
    std::uint16_t rows = 25;
    std::uint16_t cols = 80;
    // See kOutputQueueLimit.
    std::size_t output_queue_limit = kOutputQueueLimit;
};

namespace posix {

// Starts the program on a new pseudo-terminal as the leader of a new session
// whose controlling terminal it is. The error is the operating system's text
// (a missing program or folder included).
std::expected<PtyPtr, std::string> spawn(const SpawnOptions& options);

}  // namespace posix

}  // namespace mavo_agent_lib::pty
