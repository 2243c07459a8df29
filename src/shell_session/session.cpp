// The shared shell session: its loop thread and its handle.

#include "src/shell_session/session.hpp"

#include "src/shell_session/shaping.hpp"
#include "src/support/free_memory.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/process/process.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <pthread.h>
#include <thread>

namespace mavo_agent_lib::shell_session {

namespace {

constexpr const char* kTarget = "mavo_agent_lib::shell_session";
constexpr const char* kClosed = "channel closed";
// How long the loop waits for output: while a command runs, the clock is
// looked at this often (its quiet window, its time limit); an idle shell is
// waited on longer, since a request or the queue's closing wakes the loop at
// once and a shell that ends closes its terminal. A job that escaped the
// shell may keep the terminal open past the shell's end, though: a terminal
// that wakes its reader as the shell ends lets an idle loop sleep until
// there is work (the day only keeps the wait finite); over one that does
// not, the wait bounds how late such an end is seen.
constexpr auto kBusyWait = std::chrono::milliseconds(100);
// Looking at the terminal's state opens its program side, which holds up a
// program writing to it: a flood in small pieces (`yes`), looked at after
// every piece, came through tens of times slower than when looked at this
// often at most. While output streams in, the terminal is looked at every
// this long at most; a command's end is seen that much later at worst.
constexpr auto kStreamingLook = std::chrono::milliseconds(20);
constexpr auto kIdleWait = std::chrono::milliseconds(5000);
constexpr auto kIdleWaitToldOfEnd = std::chrono::milliseconds(std::chrono::hours(24));
// After a Ctrl+C the shell needs a moment to end the job and draw its prompt
// again; a command typed meanwhile would land in the dying job's terminal
// input or be mixed into the "^C" and the new prompt. Such a command waits
// until the shell is back at its line editor with its prompt out; a busy
// machine can take seconds for that, so the limit only bounds a job that
// outlives the Ctrl+C. Past it the command is typed only if the terminal
// then shows the shell's empty line, and refused as busy otherwise.
constexpr auto kSettleLimit = std::chrono::milliseconds(10000);
// How long the output a shell wrote just before it ended may take to come in
// once its end is seen (a background job still holding the terminal keeps
// its end of file from ever coming).
constexpr auto kLastOutputLimit = std::chrono::milliseconds(500);
// A Ctrl+C that lands while the shell starts a job (after the fork, before
// the job has the terminal) is swallowed and the job runs on; while a job
// still holds the terminal the Ctrl+C is sent again, a few times (never to
// the shell itself, which would take it for one of its own).
constexpr auto kKickGap = std::chrono::milliseconds(400);
constexpr int kSettleKicks = 3;
// Memory is handed back after this much output, once it has been quiet this
// long (a flood, or a command with a large output and its caller's copies).
constexpr std::size_t kReleaseAfterBytes = 4 * 1024 * 1024;
constexpr auto kReleaseQuiet = std::chrono::milliseconds(1000);

// How often a quiet job is looked at again for a read of the terminal (it
// may start reading after working silently).
constexpr auto kReadingRecheck = std::chrono::milliseconds(500);
// How long the shell's line editor must have been seen waiting, with no
// output since, before the command is taken to be over: what the shell wrote
// just before it waited may still be on its way through the terminal.
constexpr auto kWaitSeenSettles = std::chrono::milliseconds(300);

// A cut looks this far for a line's start, so the tail begins on a line of
// its own (or at least at an escape sequence's start, not inside one).
constexpr std::size_t kCutSearch = 4096;

constexpr const char* kStoppedBeforeTyped =
    "Not typed: stopped while the shell was still ending the command before it.";
constexpr const char* kStoppedWhileStarting = "Not typed: stopped while the shell was still starting.";

using Clock = std::chrono::steady_clock;
namespace rt = mavo_base::runtime;

struct RunningCommand {
    std::string command;
    // The output so far: all of it, or its head (up to `gap`) and its tail
    // with `omitted` bytes left out between them. Positions below point
    // into it.
    std::string output;
    std::size_t gap = std::string::npos;
    std::uint64_t omitted = 0;
    // All the output's bytes so far: the checks of the output's end are
    // made again only when it grew.
    std::uint64_t received = 0;
    Clock::time_point started;
    Clock::time_point last_output;
    rt::OneShotSender<ShellCommandOutcome> reply;
    bool output_seen = false;
    bool user_intervened = false;
    // The column after the prompt, where the shell began echoing the command.
    int start_column = 0;
    // The terminal's width when the command was typed, and where in the
    // output it was resized since (the text before is drawn at the old width).
    int start_cols = 0;
    std::vector<TerminalGeometry::WidthChange> width_changes;
    // The verdicts on the output's end, and the output's size they are for.
    std::uint64_t checked_size = UINT64_MAX;
    bool at_prompt = false;
    bool input_prompt = false;
    // Whether the output's last line, as of `prompt_size` bytes, is a prompt
    // the cursor waits after; where the command's echo was found.
    std::uint64_t prompt_size = UINT64_MAX;
    bool prompt_last = false;
    // The shell shows its continuation prompt after the last line: it waits
    // for the rest of a command left incomplete.
    bool continuation = false;
    std::size_t echo_at = std::string::npos;
    // The shell sat at its line editor when the command was typed, so the
    // echo and the prompt after it are the shell's answer to this command
    // (typed into a shell still starting, the terminal itself echoes it, and
    // the first prompt follows).
    bool typed_at_prompt = false;
    // The echoes of the command's lines, looked for one after the other: the
    // next line's key, where the search for it goes on, and where the last
    // line's echo was found (npos until then).
    std::vector<std::string> line_keys;
    std::size_t next_key = 0;
    std::size_t key_search_from = 0;
    std::size_t last_echo_at = std::string::npos;
    // Whether a program of the job waits for the terminal's input (nothing
    // when that cannot be told), and when that was last looked at (a job may
    // start reading without printing).
    std::optional<bool> reading;
    std::optional<Clock::time_point> reading_checked;
    // When the terminal was last looked at for the command's end.
    std::optional<Clock::time_point> looked;
    // Where the prompt the shell drew after the command begins in `output`,
    // when the terminal (not the prompt rules) told that the command is over.
    std::optional<std::size_t> prompt_from;
    // The shell would wait for more lines of the command (see left_open).
    std::optional<bool> left_open;
    // Where the shell waited at its prompt when the command was typed, and
    // whether it waits there again (see waits_at_own_prompt).
    std::optional<pty::Pty::WaitSite> typed_at_site;
    std::optional<bool> at_main_prompt;
    // The line editor marked the start of the line the command was typed at.
    bool editor_marks = false;
    // That line as drawn, trimmed (the prompt alone: the agent types only at
    // an empty line).
    std::optional<std::string> typed_prompt;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of a long output, enough to hold its last line: the prompt check
// runs on every pass and must not rescan megabytes each time.
std::string_view tail_of(std::string_view output) {
    constexpr std::size_t kTail = 64 * 1024;
    if (output.size() <= kTail) return output;
    std::size_t cut = output.size() - kTail;
    while (cut < output.size() && is_continuation(output[cut])) ++cut;
    return output.substr(cut);
}

// The output's last line when nothing followed it yet (no line feed, the
// cursor waits after it), it lies after the command's echo and it is short
// enough to be a prompt; none otherwise.
std::optional<std::string_view> open_last_line(std::string_view output, std::size_t echo_at) {
    constexpr std::size_t kLongestPrompt = 4096;
    if (output.empty() || output.back() == '\n' || output.back() == '\r') return std::nullopt;
    std::size_t nl = output.rfind('\n');
    if (nl == std::string_view::npos || nl < echo_at) return std::nullopt;
    std::string_view last = output.substr(nl + 1);
    if (last.size() > kLongestPrompt) return std::nullopt;
    return last;
}

// True when the output ends in a prompt line that nothing followed yet, on a
// line after the command's echo: the cursor waits after it, as it does after
// a shell's real prompt (a prompt-like line a command prints is followed by
// its line feed; a prompt before the echo is the one the command was typed
// at). Only the last line is rendered, so the check costs the same whatever
// came before.
bool waits_after_prompt(std::string_view output, std::size_t echo_at) {
    auto last = open_last_line(output, echo_at);
    return last && ends_at_prompt(*last);
}

// True when the output ends in the shell's continuation prompt ("... ", see
// shell_spawn_options) on a line after the last line's echo: the shell took
// every line typed and waits for more to complete the command (an unclosed
// quote or here-document, a trailing backslash).
bool waits_for_more_lines(std::string_view output, std::size_t echo_at) {
    auto last = open_last_line(output, echo_at);
    return last && mavo_base::text::trim_end(render_terminal_text(*last)) == "...";
}

// What the line editor writes as it starts to read a line (it turns the
// terminal's bracketed paste on), before the prompt it draws: all after it
// is the prompt, of however many lines.
constexpr std::string_view kEditorStarts = "\x1b[?2004h";
constexpr std::string_view kEditorEnds = "\x1b[?2004l";

// Where the prompt the shell drew last begins, in output whose line after
// the command's last echo begins at `after_echo`: at the line editor's start
// when it marks it (`marked`: it marked the line the command was typed at;
// else a mark in the output is a program's own, and the text after it is
// output), else at the last line's start (a prompt of one line).
std::size_t closing_prompt_start(std::string_view output, std::size_t after_echo, bool marked) {
    constexpr std::size_t kLongestPrompt = 4096;
    const std::size_t mark = marked ? output.rfind(kEditorStarts) : std::string_view::npos;
    if (mark != std::string_view::npos && mark >= after_echo && output.size() - mark <= kLongestPrompt) return mark;
    const std::size_t lf = output.rfind('\n');
    return std::max(after_echo, lf == std::string_view::npos ? 0 : lf + 1);
}

// The last line of the text as the terminal shows it, trimmed.
std::string last_line_shown(std::string_view text) {
    std::string shown = render_terminal_text(text);
    if (auto lf = shown.rfind('\n'); lf != std::string::npos) shown.erase(0, lf + 1);
    return std::string(mavo_base::text::trim(shown));
}

// What the terminal echoes first of a command typed at a prompt: its first
// characters, when they are plain ones (a tab or other control character is
// edited by the shell, not echoed as typed).
std::string echo_key(std::string_view command) {
    constexpr std::size_t kKey = 16;
    std::string key;
    for (char c : command) {
        if (key.size() == kKey || c == '\r' || c == '\n') break;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
        key += c;
    }
    return key;
}

// The keys of the echoes of a command's lines, in order; lines with no key
// (blank, or starting with an edited control character) are not looked for.
std::vector<std::string> line_keys_of(std::string_view command) {
    std::vector<std::string> keys;
    std::size_t pos = 0;
    while (pos <= command.size()) {
        std::size_t nl = command.find('\n', pos);
        std::string_view line = command.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t lead = line.find_first_not_of(' ');
        if (lead != std::string_view::npos) {
            std::string key = echo_key(line.substr(lead));
            if (!key.empty()) keys.push_back(std::move(key));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return keys;
}

// Follows the echoes of the command's lines through its output: true once
// the last line's echo has been seen. Each search goes on where the last one
// stopped, so a flood is scanned once.
bool found_last_echo(RunningCommand& r) {
    while (r.next_key < r.line_keys.size()) {
        const std::string& key = r.line_keys[r.next_key];
        std::size_t at = r.output.find(key, r.key_search_from);
        if (at == std::string::npos) {
            if (r.output.size() >= key.size())
                r.key_search_from = std::max(r.key_search_from, r.output.size() - key.size() + 1);
            return false;
        }
        r.last_echo_at = at;
        r.key_search_from = at + key.size();
        ++r.next_key;
    }
    return r.last_echo_at != std::string::npos;
}

// Where the kept head of a long output ends: after its last line feed
// shortly before `limit`, else at a character's start.
std::size_t head_end(std::string_view s, std::size_t limit) {
    if (limit == 0) return 0;
    const std::size_t lo = limit > kCutSearch ? limit - kCutSearch : 0;
    if (std::size_t nl = s.rfind('\n', limit - 1); nl != std::string_view::npos && nl >= lo) return nl + 1;
    std::size_t at = limit;
    while (at > 0 && is_continuation(s[at])) --at;
    return at;
}

// Where the kept tail of a long output begins, at or after `from`: a line's
// start shortly after it, else an escape sequence's or a carriage return's,
// else a character's.
std::size_t tail_start(std::string_view s, std::size_t from) {
    const std::size_t hi = std::min(s.size(), from + kCutSearch);
    std::string_view window = s.substr(from, hi - from);
    if (std::size_t nl = window.find('\n'); nl != std::string_view::npos) return from + nl + 1;
    if (std::size_t c = window.find_first_of("\x1b\r"); c != std::string_view::npos) return from + c;
    std::size_t at = from;
    while (at < s.size() && is_continuation(s[at])) ++at;
    return at;
}

// Adds output to the command's capture, cutting out its middle when it has
// grown past the head and tail it keeps by half as much again (a cut moves
// the tail, so it is not made at every read of a flood); the positions into
// the capture follow (one inside the cut-out stretch stands at the cut).
void capture(RunningCommand& r, std::string_view text, const SessionLimits& limits) {
    r.output += text;
    r.received += text.size();
    const std::size_t kept = limits.output_head + limits.output_tail;
    if (r.output.size() <= kept + kept / 2) return;
    if (r.gap == std::string::npos) r.gap = head_end(r.output, limits.output_head);
    const std::size_t to = tail_start(r.output, r.output.size() - limits.output_tail);
    if (to <= r.gap) return;
    const std::size_t cut = to - r.gap;
    r.output.erase(r.gap, cut);
    r.omitted += cut;
    auto follow = [&](std::size_t& at) {
        if (at == std::string::npos || at <= r.gap) return;
        at = at >= to ? at - cut : r.gap;
    };
    follow(r.key_search_from);
    follow(r.last_echo_at);
    follow(r.echo_at);
    for (auto& change : r.width_changes) follow(change.at);
}

// Whether output ends in an open line (no line feed after it, from
// `line_start` on) short enough to be a prompt and read as one by the prompt
// rules.
bool may_end_at_prompt(std::string_view output, std::size_t line_start) {
    constexpr std::size_t kLongestPrompt = 4096;
    if (output.empty() || output.back() == '\n' || output.size() - line_start > kLongestPrompt) return false;
    return ends_at_prompt(output.substr(line_start));
}

// The command as keys for the line editor: a tab in it is typed after a
// Ctrl+V, so it goes into the line as it stands instead of completing a word
// (the terminal's own line mode takes Ctrl+V the same way). Line breaks
// still end lines. No other control character gets here (see
// untypable_character).
std::string keys_for_line_editor(std::string_view line) {
    constexpr char kQuotedInsert = 0x16;
    std::string keys;
    keys.reserve(line.size());
    for (char c : line) {
        if (c == '\t') keys += kQuotedInsert;
        keys += c;
    }
    return keys;
}

// How a control character is called on a keyboard.
std::string key_name(unsigned char b) {
    switch (b) {
        case 0x00: return "NUL";
        case 0x0d: return "carriage return";
        case 0x1b: return "Esc";
        case 0x1c: return "Ctrl+\\";
        case 0x1d: return "Ctrl+]";
        case 0x1e: return "Ctrl+^";
        case 0x1f: return "Ctrl+_";
        case 0x7f: return "Delete";
        default: return std::string("Ctrl+") + static_cast<char>('A' + b - 1);
    }
}

bool contains_utf8(const char* v) {
    if (!v || !*v) return false;
    std::string s = mavo_base::text::to_lower(v);
    return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

// The locale the shell's character type follows, as the C library picks it.
const char* effective_ctype() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return v;
    }
    return nullptr;
}

class Loop {
public:
    Loop(pty::PtyPtr terminal, std::shared_ptr<SessionShared> shared, int cols, SessionLimits limits)
        : pty_(std::move(terminal)), shared_(std::move(shared)), limits_(limits), cols_(cols) {}

    void run() {
        MAVO_LOG_INFO(kTarget, "Shell session loop started");
        {
            std::lock_guard lk(shared_->wake_mu);
            shared_->wake_loop = [p = pty_.get()] { p->wake(); };
        }
        while (pass()) {
        }
        {
            std::lock_guard lk(shared_->wake_mu);
            shared_->wake_loop = nullptr;
        }
        // Every way out: the terminal goes first (ending the shell and its
        // jobs), then the flag, so a caller that sees the flag cleared finds
        // no process left.
        running_.reset();
        unfinished_.reset();
        waiting_.reset();
        pty_.reset();
        // Requests that came too late are dropped unanswered, which their
        // callers see as a closed reply slot instead of waiting for good.
        shared_->requests.close();
        std::optional<ShellRequest> late;
        while (shared_->requests.pop_for(Clock::duration::zero(), late) == BlockingQueue<ShellRequest>::Pop::item)
            late.reset();
        shared_->alive.store(false);
        MAVO_LOG_INFO(kTarget, "Shell session loop ended");
    }

private:
    // One pass: read, deal with the chunk, check the running command, take
    // one request. False ends the loop.
    bool pass() {
        bool dead = !pty_->is_alive();
        if (!dead) {
            // Requests already waiting are not kept waiting for output (a
            // burst of keystrokes is typed at once), and one that comes
            // meanwhile ends the wait. Only a running command needs the
            // clock looked at often; an idle shell is left asleep.
            // After a burst the wait is the burst's quiet time, so its
            // memory goes back soon after it ends.
            auto wait = !shared_->requests.empty()                     ? std::chrono::milliseconds(0)
                        : running_                                     ? running_wait()
                        : settling_                                    ? settling_wait()
                        : starting_since_                              ? kBusyWait
                        : output_since_release_ >= kReleaseAfterBytes ? kReleaseQuiet
                        : pty_->wakes_on_exit()                        ? kIdleWaitToldOfEnd
                                                                       : kIdleWait;
            auto got = pty_->read(wait);
            if (!got) {
                // The terminal's end of file comes as the shell exits, a
                // moment before it can be reaped: an ended shell is no error.
                if (shell_ended_soon()) {
                    MAVO_LOG_INFO(kTarget, "Shell ended: {}", got.error());
                } else {
                    MAVO_LOG_WARN(kTarget, "PTY read failed: {}", got.error());
                    shared_->send_event(ErrorEvent{got.error()});
                }
                dead = true;
            } else if (!got->empty()) {
                take_queued_pieces(*got);
                if (!seen_editor_) seen_editor_ = pty_->program_at_line_editor();
                output_since_release_ += got->size();
                last_output_at_ = Clock::now();
                on_chunk(*got);
            } else {
                release_after_burst();
            }
        }
        if (dead) {
            take_last_output();
            end_dead();
            return false;
        }
        check_running();
        settle();
        type_once_started();
        std::optional<ShellRequest> request;
        // A request that came while the loop waited for output woke it: it is
        // here already, nothing more is waited for.
        switch (shared_->requests.pop_for(Clock::duration::zero(), request)) {
            case BlockingQueue<ShellRequest>::Pop::timeout:
                return true;
            case BlockingQueue<ShellRequest>::Pop::closed:
                return false;
            case BlockingQueue<ShellRequest>::Pop::item:
                break;
        }
        return handle(std::move(*request));
    }

    // A running command's wait for output: until its next look at the
    // terminal is due.
    std::chrono::milliseconds running_wait() const {
        auto due = look_due(*running_, Clock::now());
        if (due <= Clock::duration::zero()) return kBusyWait;
        return std::min(kBusyWait, std::chrono::ceil<std::chrono::milliseconds>(due));
    }

    // Output the terminal has already handed over is taken in one go, up to
    // a bound: a flood comes in small pieces, and a pass for each (with its
    // look at the terminal) fell behind the program writing it, so a stopped
    // flood went on arriving for many seconds and memory held the backlog.
    // Pieces are not joined past one that ends in what may be a prompt: the
    // command's end is judged there, and what followed it is not its output.
    void take_queued_pieces(std::string& got) {
        constexpr std::size_t kBatch = 1024 * 1024;
        const std::size_t nl = got.rfind('\n');
        std::size_t line_start = nl == std::string::npos ? 0 : nl + 1;
        while (got.size() < kBatch && !may_end_at_prompt(got, line_start)) {
            auto more = pty_->read(std::chrono::milliseconds(0));
            // An empty piece (a wake, or nothing queued) or the end: the
            // next pass sees the end.
            if (!more || more->empty()) return;
            if (const std::size_t at = more->rfind('\n'); at != std::string::npos) line_start = got.size() + at + 1;
            got += *more;
        }
    }

    // Once a burst of output is over (nothing came for a while), the memory
    // it passed through is handed back: the pieces, the buffer's growth, a
    // command's captured output and what its caller made of it.
    void release_after_burst() {
        if (output_since_release_ < kReleaseAfterBytes || running_) return;
        if (Clock::now() - last_output_at_ < kReleaseQuiet) return;
        output_since_release_ = 0;
        hand_back_free_memory();
    }

    // Whether the shell has ended, or does within a moment.
    bool shell_ended_soon() {
        auto until = Clock::now() + kLastOutputLimit;
        while (pty_->is_alive()) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The shell is seen to have ended as soon as it is reaped, which can be
    // before its last output has been read from the terminal: that output
    // is taken in first, so whoever is told of the end has it all.
    void take_last_output() {
        auto until = Clock::now() + kLastOutputLimit;
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            auto got = pty_->read(std::chrono::ceil<std::chrono::milliseconds>(until - now));
            if (!got) return;  // the terminal's end of file: nothing more can come
            if (got->empty()) continue;
            output_since_release_ += got->size();
            last_output_at_ = Clock::now();
            on_chunk(*got);
        }
    }

    void on_chunk(const std::string& chunk) {
        // A character split between two reads is completed by the next one;
        // only bytes that can never form a character become U+FFFD.
        std::string bytes = std::move(carry_) + chunk;
        carry_.clear();
        std::size_t tail = incomplete_utf8_tail(bytes);
        carry_ = bytes.substr(bytes.size() - tail);
        bytes.resize(bytes.size() - tail);
        if (bytes.empty()) return;
        std::string text = mavo_base::text::decode_utf8_lossy(bytes);
        {
            std::lock_guard lk(shared_->buffer_mu);
            auto& buf = shared_->output_buffer;
            buf += text;
            if (buf.size() > kOutputBufferLimit + kOutputBufferSlack) {
                std::size_t cut = buf.size() - kOutputBufferLimit;
                while (cut < buf.size() && is_continuation(buf[cut])) ++cut;
                buf.erase(0, cut);
                shared_->output_dropped += cut;
            }
        }
        user_keys_unanswered_.clear();
        // The editor starts reading a new line: the user's keys before it
        // were for the line before.
        if (text.find(kEditorStarts) != std::string::npos) user_keys_on_line_.clear();
        if (capture_) {
            std::lock_guard lk(shared_->initial_mu);
            shared_->initial_output += text;
        }
        if (settling_) {
            settle_output_ += text;
            if (settle_output_.find(kEditorStarts) != std::string::npos) settle_saw_editor_start_ = true;
            if (settle_output_.size() > 4096) settle_output_.erase(0, settle_output_.size() - 4096);
        }
        if (!running_ && users_enter_at_editor_ && text.find(kEditorStarts) != std::string::npos)
            prompt_after_users_enter_ = true;
        if (running_) {
            capture(*running_, text, limits_);
            running_->last_output = Clock::now();
            running_->output_seen = true;
        } else if (waiting_ && ends_at_prompt(text) && shell_has_terminal()) {
            waiting_.reset();
            shared_->send_event(state_event("idle", std::nullopt, false));
        }
        shared_->send_event(OutputEvent{std::move(text)});
    }

    // The terminal tells when the command is over: the shell has its
    // terminal back (its own group in the foreground, its line editor
    // reading), has read every line that was typed, and has printed its
    // prompt after the last line's echo. Text that merely looks like a prompt
    // ends nothing while a job holds the terminal. A program that reads key
    // by key (a REPL, an editor, a remote or nested shell) and waits for the
    // terminal's input once its output is quiet waits for input: its prompt
    // is its own, and where its commands end cannot be seen from here (a
    // remote shell holds the terminal throughout), so nothing is typed into
    // it. Likewise a job or the shell waiting for the terminal's input in line
    // mode (read, poll, select), or at a prompt that does not echo.
    void judge_by_terminal(RunningCommand& r, const pty::Pty::TerminalState& st, bool quiet, bool& finished,
                           bool& input_prompt, bool& incomplete) {
        const bool editor = st.shell_holds && !st.canonical;
        if (editor) seen_editor_ = true;
        if (quiet && r.checked_size != r.received) {
            r.checked_size = r.received;
            r.at_prompt = ends_at_prompt(tail_of(r.output));
        }
        // The output is matched with the state only once all that was
        // written before the state was seen has been taken in.
        if (editor && st.unread_input == 0 && pty_->output_drained()) {
            if (r.prompt_size != r.received) {
                r.prompt_size = r.received;
                const bool all_echoed = found_last_echo(r);
                r.prompt_last = all_echoed && waits_after_prompt(r.output, r.last_echo_at);
                r.continuation = all_echoed && !r.prompt_last && waits_for_more_lines(r.output, r.last_echo_at);
            }
            // Once quiet as well: a later line's text met early in the
            // output, while the editor has read that line but not echoed it
            // yet, must not end a whole command. And only when the shell
            // would take the command as unfinished: a main prompt that reads
            // like the continuation one ends a command that ran. A user who
            // typed meanwhile may be completing it: that line is the user's.
            // A closing prompt the rules know but unlike the one the command
            // was typed at may be a continuation prompt of the user's own
            // ("> ", the shell's default): the shell is asked then.
            const bool open_at_prompt = r.prompt_last && !closes_at_typed_prompt(r) && left_open(r);
            const bool left_unfinished = (r.continuation && quiet && left_open(r)) || (open_at_prompt && quiet);
            incomplete = left_unfinished && !r.user_intervened;
            // A prompt the rules do not know (or an empty one) is still the
            // shell's once its editor waits for a key with nothing left to
            // read; else, without a recognisable echo (a line redrawn by the
            // editor), the prompt at the end decides once the output is quiet.
            finished = r.prompt_last && !open_at_prompt;
            if (finished) r.prompt_from = prompt_of_lines(r);
            if (!finished && quiet && !left_unfinished && !open_at_prompt && waits_at_own_prompt(r)) {
                // It may wait for more lines of the command (at a continuation
                // prompt of the user's own: the place it waits at does not
                // always tell); else, seen waiting elsewhere than where the
                // command was typed, it reads a line for the command itself.
                if (left_open(r)) {
                    incomplete = !r.user_intervened;
                } else if (r.at_main_prompt == false) {
                    r.prompt_from.reset();
                    input_prompt = true;
                } else {
                    finished = true;
                }
            }
            finished = finished || (quiet && !incomplete && !input_prompt && !open_at_prompt && r.at_prompt);
            return;
        }
        if (!quiet || st.unread_input > 0) return;
        if (!st.shell_holds && !st.canonical) {
            input_prompt = reads_terminal(r).value_or(true);
            return;
        }
        if (st.canonical && !st.echo) {
            input_prompt = true;
            return;
        }
        if (st.canonical) input_prompt = reads_terminal(r).value_or(false);
    }

    // The shell's line editor holds the terminal (the caller saw to that):
    // every line typed has run once the editor waits in a read of the
    // terminal (it reads key by key, so nothing typed is left then), and what
    // stands after the last line's echo is the prompt it drew, whatever it
    // looks like. Holding the terminal alone is not enough: having echoed the
    // last line, the editor may not have taken its Enter yet, or may be
    // handing the line over; it reads nothing then. A quick command may also
    // have run whole between the looks, and what the shell wrote reaches the
    // terminal's other side a moment after the write: the wait is trusted
    // once nothing more came for a while after it was seen. Where the wait
    // cannot be told, the last line's echo followed by a line of its own
    // must have been seen. The caller waited for the output to be quiet.
    // The prompt's start is kept for the output's cleaning.
    bool waits_at_own_prompt(RunningCommand& r) {
        const std::optional<bool> reads = reads_terminal(r);
        if (reads == false || !pty_->output_drained()) return false;
        if (reads && Clock::now() - *r.reading_checked < kWaitSeenSettles) return false;
        const bool echoed = r.next_key >= r.line_keys.size() && r.last_echo_at != std::string::npos;
        if (!reads && !echoed) return false;
        const std::size_t lf = r.output.find('\n', echoed ? r.last_echo_at : 0);
        if (lf == std::string::npos) return false;
        const std::size_t from = closing_prompt_start(r.output, lf + 1, r.editor_marks);
        // The shell's continuation prompt: it waits for more of the command
        // (unless the main prompt reads the same).
        if (last_line_shown(std::string_view(r.output).substr(from)) == "..." && left_open(r)) return false;
        r.prompt_from = from;
        // Whether the same shell waits where it waited when the command was
        // typed (a shell replaced by another one is not compared).
        r.at_main_prompt.reset();
        if (const auto site = pty_->program_wait_site(); site && r.typed_at_site && site->stack == r.typed_at_site->stack)
            r.at_main_prompt = site->sp == r.typed_at_site->sp;
        return true;
    }

    // Whether the output's last line, as drawn, is the prompt the command was
    // typed at.
    bool closes_at_typed_prompt(const RunningCommand& r) const {
        if (!r.typed_prompt) return false;
        std::string_view out = r.output;
        const std::size_t lf = out.rfind('\n');
        return last_line_shown(out.substr(lf == std::string_view::npos ? 0 : lf + 1)) == *r.typed_prompt;
    }

    // Where a prompt of several lines that the editor marked begins, after
    // the last line's echo: its lines before the last one (a blank line, a
    // folder) are no output of the command, nor of its earlier lines, before
    // each of which the shell drew it too. Nothing for a prompt of one line,
    // which the cleaning cuts as the closing prompt.
    std::optional<std::size_t> prompt_of_lines(const RunningCommand& r) const {
        const std::size_t lf = r.output.find('\n', r.last_echo_at);
        if (lf == std::string::npos) return std::nullopt;
        const std::size_t from = closing_prompt_start(r.output, lf + 1, r.editor_marks);
        if (r.output.compare(from, kEditorStarts.size(), kEditorStarts) != 0) return std::nullopt;
        if (r.output.find('\n', from) == std::string::npos) return std::nullopt;
        return from;
    }

    // Whether the shell would take the command as unfinished (an open quote
    // or here-document, a loop without its end, a trailing backslash) and
    // wait for more lines: asked of the shell itself, once per command. A
    // trailing backslash is no error to a shell reading its last line, so
    // a line is added that stands alone only when the command ended: an
    // opening parenthesis, which the backslash would make a stray word of
    // the command's last line.
    bool left_open(RunningCommand& r) {
        if (!r.left_open) {
            std::string typed = r.command;
            while (!typed.empty() && (typed.back() == '\r' || typed.back() == '\n')) typed.pop_back();
            auto said = [](std::string script) {
                mavo_base::process::Command check;
                check.argv = {"bash", "--norc", "--noprofile", "-n", "-c", std::move(script)};
                check.env = {{"LC_ALL", "C"}};
                check.timeout = std::chrono::seconds(5);
                check.merge_stderr = true;
                auto ran = mavo_base::process::run(check);
                return ran ? ran->out : std::string();
            };
            const std::string alone = said(typed);
            r.left_open = alone.find("unexpected end of file") != std::string::npos ||
                          alone.find("unexpected EOF") != std::string::npos ||
                          alone.find("delimited by end-of-file") != std::string::npos ||
                          said(typed + "\n(").find("unexpected token `('") != std::string::npos;
        }
        return *r.left_open;
    }

    // Whether the foreground job waits for the terminal's input, looked at
    // again at most every kReadingRecheck (and again after any output: what
    // was seen before it is no answer for the quiet since).
    std::optional<bool> reads_terminal(RunningCommand& r) {
        auto now = Clock::now();
        if (!r.reading_checked || *r.reading_checked <= r.last_output || now - *r.reading_checked >= kReadingRecheck) {
            r.reading_checked = now;
            r.reading = pty_->foreground_reads_terminal();
        }
        return r.reading;
    }

    void check_running() {
        if (!running_) return;
        auto now = Clock::now();
        RunningCommand& r = *running_;
        if (look_due(r, now) > Clock::duration::zero()) return;
        r.looked = now;
        bool quiet = r.output_seen && now - r.last_output >= kQuietWindow;
        const pty::Pty::TerminalState st = pty_->terminal_state();
        if (st.known) {
            bool finished = false, input_prompt = false, incomplete = false;
            judge_by_terminal(r, st, quiet, finished, input_prompt, incomplete);
            if (incomplete) {
                cancel_incomplete();
                return;
            }
            // A job seen waiting has printed its question before it began to
            // wait: the state is trusted only once everything written before
            // it is taken in (a busy machine can leave it unread past the
            // quiet window, and the question would be lost to the result).
            if ((finished || input_prompt) && !pty_->output_drained()) finished = input_prompt = false;
            const bool timed_out = over_limit(r, now);
            if (!finished && !input_prompt && !timed_out) return;
            finish_running(finished, input_prompt, timed_out, true);
            return;
        }
        judge_by_output(r, now, quiet);
    }

    // How long until the terminal may be looked at again for the command's
    // end (see kStreamingLook).
    Clock::duration look_due(const RunningCommand& r, Clock::time_point now) const {
        if (!r.looked || now - r.last_output >= kStreamingLook) return Clock::duration::zero();
        return std::max(Clock::duration::zero(), *r.looked + kStreamingLook - now);
    }

    void judge_by_output(RunningCommand& r, Clock::time_point now, bool quiet) {
        // The shell has its prompt out and the terminal back from the
        // command's job: the command is over, and nothing it printed is still
        // on its way (the shell takes the terminal back only after the job
        // ended, and prints the prompt after that). No quiet window is waited
        // for then. Otherwise (a remote shell, a program with a prompt of its
        // own, a shell that is not in control of the terminal) the quiet window
        // decides.
        bool finished = false;
        if (!quiet && r.output_seen && r.typed_at_prompt) {
            if (r.prompt_size != r.received) {
                r.prompt_size = r.received;
                if (r.echo_at == std::string::npos) {
                    std::string key = echo_key(r.command);
                    if (!key.empty()) r.echo_at = r.output.find(key);
                }
                r.prompt_last = r.echo_at != std::string::npos && waits_after_prompt(r.output, r.echo_at);
            }
            finished = r.prompt_last && pty_->program_at_line_editor();
        }
        // A command is finished only once its output has paused, so the
        // output's end is looked at then, and once per pause: a flood costs
        // a copy per read, not a rendering of the screen per read.
        if (quiet && r.checked_size != r.received) {
            r.checked_size = r.received;
            r.at_prompt = ends_at_prompt(tail_of(r.output));
            // Output that came back to the prompt is a finished command,
            // whatever it printed; only output left hanging without a prompt
            // can be a question to the user, and only its last line is
            // looked at.
            r.input_prompt = false;
            if (!r.at_prompt) {
                std::string cleaned = cleaned_output(r, true);
                r.input_prompt = !cleaned.empty() && detect_password_prompt(last_non_blank_line(cleaned));
            }
        }
        bool at_prompt = finished || (quiet && r.at_prompt);
        bool input_prompt = quiet && r.input_prompt;
        const bool timed_out = over_limit(r, now);
        if (!at_prompt && !input_prompt && !timed_out) return;
        finish_running(at_prompt, input_prompt, timed_out);
    }

    // Whether the command has printed nothing for the quiet limit, or has
    // run past the overall one (both in whole seconds).
    bool over_limit(const RunningCommand& r, Clock::time_point now) const {
        using std::chrono::duration_cast;
        using std::chrono::seconds;
        return duration_cast<seconds>(now - r.last_output) >= limits_.quiet ||
               duration_cast<seconds>(now - r.started) >= limits_.overall;
    }

    // The command's output for its caller (see clean_command_output).
    std::string cleaned_output(const RunningCommand& r, bool closing_prompt) const {
        std::optional<OmittedOutput> omitted;
        if (r.gap != std::string::npos) omitted = OmittedOutput{r.gap, r.omitted};
        return clean_command_output(r.output, r.command, geometry(r), own_prompt_head(), closing_prompt, omitted);
    }

    // The output of a command the shell's editor came back from, up to the
    // prompt it drew there. Without the editor's mark of its start, output
    // that ended without a line feed has the prompt glued after it on its
    // last line: a prompt seen before tells where that text ends.
    std::string output_before_prompt(const RunningCommand& r, std::string& prompt) const {
        std::string_view raw = r.output;
        const std::size_t from = std::min(*r.prompt_from, raw.size());
        std::string_view drawn = raw.substr(from);
        prompt = last_line_shown(drawn);
        std::string glued;
        if (!drawn.starts_with(kEditorStarts) && shell_prompt_ && !shell_prompt_->empty() &&
            prompt.size() > shell_prompt_->size() && prompt.ends_with(*shell_prompt_)) {
            glued = mavo_base::text::trim_end(prompt.substr(0, prompt.size() - shell_prompt_->size()));
            prompt = *shell_prompt_;
        }
        std::optional<OmittedOutput> omitted;
        if (r.gap != std::string::npos) omitted = OmittedOutput{std::min(r.gap, from), r.omitted};
        std::string before(raw.substr(0, from));
        // A command of several lines was read after a prompt of several
        // lines each: all but the last line of each go, as they do at its end.
        if (const std::size_t lf = drawn.rfind('\n'); drawn.starts_with(kEditorStarts) && lf != std::string_view::npos) {
            const std::string_view head = drawn.substr(0, lf + 1);
            for (std::size_t at = before.find(head); at != std::string::npos; at = before.find(head, at)) {
                before.erase(at, head.size());
                if (omitted && at < omitted->at) omitted->at -= std::min(head.size(), omitted->at - at);
            }
        }
        std::string out = clean_command_output(before, r.command, geometry(r), own_prompt_head(), false, omitted, prompt);
        if (!glued.empty()) out += (out.empty() ? "" : "\n") + glued;
        return out;
    }

    // `told`: the terminal told how the command ended (else the text did,
    // and a prompt-like last line is taken for the closing prompt).
    void finish_running(bool at_prompt, bool input_prompt, bool timed_out, bool told = false) {
        RunningCommand done = std::move(*running_);
        running_.reset();
        // A command sent meanwhile waits for the shell to be back from the
        // Ctrl+C, as after a stop, rather than being refused because the
        // prompt is a moment away.
        if (timed_out) begin_settling(Settling::after_time_limit);
        ShellCommandOutcome outcome;
        if (done.prompt_from && at_prompt) {
            std::string prompt;
            outcome.output = output_before_prompt(done, prompt);
            // A prompt drawn after keys of the user's may hold them.
            if (!done.user_intervened) shell_prompt_ = std::move(prompt);
        } else {
            outcome.output = cleaned_output(done, !told || at_prompt);
            // A prompt the rules know is back; one learned before is gone.
            if (told && at_prompt && !done.user_intervened) shell_prompt_.reset();
        }
        // The shell's editor waits at an empty line: as the terminal shows it
        // now, that line holds none of the user's text.
        if (told && at_prompt && !done.user_intervened) idle_line_ = shown_last_line();
        outcome.exit_code = timed_out ? 124 : (input_prompt ? 1 : 0);
        outcome.waiting_for_input = timed_out || input_prompt;
        outcome.user_intervened = done.user_intervened;
        outcome.timed_out = timed_out;
        if (outcome.waiting_for_input) {
            waiting_ = done.command;
            shared_->send_event(state_event("waiting_for_input", done.command, done.user_intervened));
        } else {
            shared_->send_event(state_event("idle", std::nullopt, done.user_intervened));
        }
        done.reply.send(std::move(outcome));
    }

    // The shell waits for the rest of a command the agent left incomplete: a
    // Ctrl+C drops the unfinished command (lines before it that were whole
    // have run), so the shell is not left waiting in its continuation, where
    // whatever is typed next would become part of that command. The next
    // command waits until the shell is back at its prompt. The command is
    // answered once it is seen whether the Ctrl+C took (see settle): a shell
    // that ignores it still waits for the rest.
    void cancel_incomplete() {
        RunningCommand done = std::move(*running_);
        running_.reset();
        // The line editor marks where it starts reading each line, that of
        // the continuation included: a new start after the Ctrl+C is the sign
        // that the shell dropped the command.
        const std::size_t lf = done.output.rfind('\n');
        const std::size_t mark = done.output.rfind(kEditorStarts);
        const bool marked = mark != std::string::npos && (lf == std::string::npos || mark > lf);
        begin_settling(Settling::after_incomplete);
        std::string output;
        if (done.prompt_from) {
            // Left at a continuation prompt of the user's own.
            std::string prompt;
            output = output_before_prompt(done, prompt);
        } else {
            // A continuation prompt the prompt rules know is cut as a closing one.
            output = cleaned_output(done, done.prompt_last);
            // The continuation prompt the shell was left at is no output.
            if (output == "...") output.clear();
            if (output.ends_with("\n...")) output.resize(output.size() - 4);
        }
        unfinished_.emplace(Unfinished{std::move(done.command), std::move(output), done.user_intervened, marked,
                                       std::move(done.reply)});
    }

    // Answers the incomplete command once the shell is seen back at its
    // prompt, or seen not to be: then it still waits for the command's
    // lines, and whatever is typed there joins the command, so it waits for
    // the user's input as a command that asks for it does.
    void answer_unfinished(bool back) {
        if (!unfinished_) return;
        Unfinished u = std::move(*unfinished_);
        unfinished_.reset();
        ShellCommandOutcome outcome{std::move(u.output), kIncompleteCode, !back, u.user_intervened, false};
        outcome.incomplete = true;
        if (back) {
            shared_->send_event(state_event("idle", std::nullopt, u.user_intervened));
        } else {
            waiting_ = u.command;
            shared_->send_event(state_event("waiting_for_input", u.command, u.user_intervened));
        }
        u.reply.send(std::move(outcome));
    }

    // Sends a Ctrl+C and waits, before typing again, for the shell to be back.
    // After the time limit as after a stop: a loop that keeps starting jobs
    // can lose the Ctrl+C to a job's start, so it is sent again while a job
    // holds the terminal.
    enum class Settling { after_stop, after_time_limit, after_users_key, after_incomplete };
    void begin_settling(Settling why = Settling::after_stop) {
        settling_ = Clock::now();
        settling_why_ = why;
        settle_looked_.reset();
        last_kick_ = *settling_;
        kicks_ = 0;
        settle_output_.clear();
        settle_saw_editor_start_ = false;
        user_typed_while_settling_ = false;
        if (auto sent = interrupt(); !sent) {
            if (why == Settling::after_time_limit) {
                MAVO_LOG_WARN(kTarget, "PTY auto-interrupt failed after timeout: {}", sent.error());
            } else {
                MAVO_LOG_WARN(kTarget, "PTY interrupt failed: {}", sent.error());
            }
        }
    }

    // The agent's own interrupt reaches what holds the terminal (a job, or the
    // shell busy with a command line) as a signal, at once, rather than as a
    // key queued behind input that is never read; the user's Ctrl+C stays the
    // key the user typed.
    std::expected<void, std::string> interrupt() {
        if (settling_why_ != Settling::after_users_key && pty_->interrupt_foreground_job()) return {};
        return pty_->send_ctrl_c();
    }

    void end_dead() {
        answer_deferred("Shell session terminated", -1);
        if (unfinished_) {
            unfinished_->reply.send(ShellCommandOutcome{"Shell session terminated", -1, false, unfinished_->user_intervened, false});
            unfinished_.reset();
        }
        if (running_) {
            ShellCommandOutcome outcome{"Shell session terminated", -1, false, running_->user_intervened, false};
            running_->reply.send(std::move(outcome));
            running_.reset();
        }
        // Closed before the flag drops: whoever sees the flag cleared finds
        // the queue refusing at once.
        shared_->requests.close();
        shared_->alive.store(false);
        shared_->send_event(state_event("terminated", std::nullopt, false));
        shared_->send_event(ExitEvent{-1});
    }

    bool handle(ShellRequest request) {
        return std::visit([this](auto& r) { return on(r); }, request);
    }

    bool on(ExecuteRequest& r) {
        capture_ = false;
        if (running_ || deferred_ || unfinished_) {
            const std::string& other = running_ ? running_->command : deferred_ ? deferred_->command : unfinished_->command;
            r.reply.send(ShellCommandOutcome{"Shared shell is busy running another command: " + other, 125,
                                             false, false, false, false, true});
            return true;
        }
        if (settling_) {
            deferred_.emplace(std::move(r));
            settle();
            return true;
        }
        if (shell_still_starting()) {
            deferred_.emplace(std::move(r));
            starting_since_ = Clock::now();
            return true;
        }
        return type_command(r);
    }

    // The shell has not read a line with its editor yet: the terminal is in
    // line mode, whose line holds 4 KB at most, and a longer command typed
    // now would lose its end to the terminal and run cut short.
    bool shell_still_starting() {
        if (seen_editor_) return false;
        const pty::Pty::TerminalState st = pty_->terminal_state();
        if (!st.known || !st.shell_holds || !st.canonical) return false;
        seen_editor_ = pty_->program_at_line_editor();
        return !seen_editor_;
    }

    // A command that came while the shell was starting is typed once its
    // editor reads keys (past the limit, as before: the shell may never get
    // there, and then it reads lines).
    void type_once_started() {
        if (!starting_since_ || !deferred_ || settling_) return;
        if (pty_->program_at_line_editor()) {
            seen_editor_ = true;
        } else if (Clock::now() - *starting_since_ < kSettleLimit) {
            return;
        }
        starting_since_.reset();
        ExecuteRequest r = std::move(*deferred_);
        deferred_.reset();
        type_command(r);
    }

    // Types the command at the shell and starts watching it.
    bool type_command(ExecuteRequest& r) {
        if (waiting_) {
            r.reply.send(ShellCommandOutcome{
                "Shared shell is waiting for user input from a previous command: " + *waiting_ +
                    ". Complete it in the Terminal tab or press Ctrl+C before starting another shell command.",
                125, true, false, false});
            shared_->send_event(state_event("waiting_for_input", *waiting_, false));
            return true;
        }
        if (auto busy = terminal_busy()) {
            r.reply.send(ShellCommandOutcome{std::move(*busy), 125, false, false, false, false, true});
            return true;
        }
        std::string line = r.command;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        line += '\r';
        const bool at_prompt = pty_->program_at_line_editor();
        // Typed while the shell still starts (its terminal in line mode with
        // echo), the line is echoed by the terminal at once, before the
        // shell's first prompt; the shell echoes it again once its line
        // editor reads it. The first echo, followed by that first prompt, is
        // no sign of the command's end.
        const pty::Pty::TerminalState before = pty_->terminal_state();
        const bool echoed_twice = before.known && before.shell_holds && before.canonical && before.echo;
        const std::string typed_prompt(mavo_base::text::trim(shown_last_line()));
        // Looked at before the keys wake the shell.
        std::optional<pty::Pty::WaitSite> site;
        if (at_prompt) site = pty_->program_wait_site();
        users_enter_at_editor_ = prompt_after_users_enter_ = false;
        if (auto written = pty_->write(keys_for_line_editor(line)); !written) {
            r.reply.send(ShellCommandOutcome{"Failed to write to shared shell: " + written.error(), 1, false, false, false});
            return true;
        }
        auto now = Clock::now();
        running_.emplace(RunningCommand{.command = r.command,
                                        .started = now,
                                        .last_output = now,
                                        .reply = std::move(r.reply),
                                        .start_column = prompt_column()});
        running_->typed_at_prompt = at_prompt;
        running_->typed_at_site = site;
        running_->editor_marks = editor_marked_last_line();
        running_->typed_prompt = typed_prompt;
        running_->start_cols = cols_;
        running_->line_keys = line_keys_of(line);
        if (echoed_twice) {
            const std::size_t typed = running_->line_keys.size();
            for (std::size_t i = 0; i < typed; ++i) running_->line_keys.push_back(running_->line_keys[i]);
        }
        shared_->send_event(state_event("running", r.command, false));
        return true;
    }

    // True unless the terminal tells that something other than the shell's
    // line editor holds it.
    bool shell_has_terminal() {
        auto st = pty_->terminal_state();
        return !st.known || (st.shell_holds && !st.canonical);
    }

    // The terminal is shared with the user: a command is typed only at the
    // shell's empty line. The text says why not otherwise.
    std::optional<std::string> terminal_busy() {
        const pty::Pty::TerminalState st = pty_->terminal_state();
        if (!st.known) return std::nullopt;
        auto program_busy = [&](std::string name) {
            if (name.empty()) name = "another program";
            return "The shared terminal is busy: " + name +
                   " is running in the Terminal tab, so the command was not typed. Wait for it to end or ask the "
                   "user before starting another shell command.";
        };
        const std::string user_typing =
            "The shared terminal is busy: the user is typing a command in the Terminal tab, so the command was not "
            "typed. Wait or ask the user before starting another shell command.";
        if (st.shell_holds) {
            if (st.canonical) {
                // A shell still starting has not read its first line yet.
                if (!seen_editor_) return std::nullopt;
                return program_busy(pty_->foreground_program());
            }
            seen_editor_ = true;
            if (st.unread_input > 0 || user_began_a_key_sequence() || user_escaped_on_line() ||
                user_line_holds_text(true))
                return user_typing;
            return std::nullopt;
        }
        return program_busy(pty_->foreground_program());
    }

    // Whether the user's last keys, which the terminal has not answered, began
    // a key sequence of the line editor and left it open: an Esc, a Ctrl+X or
    // a Ctrl+V (or Ctrl+Q) alone, or an escape sequence cut short. The line
    // shows nothing of it, but the editor would take the agent's first key to
    // finish it ("echo" running as "cho").
    bool user_began_a_key_sequence() const {
        std::string_view k = user_keys_unanswered_;
        if (k.empty()) return false;
        const char last = k.back();
        if (last == '\x1b' || last == '\x18' || last == '\x16' || last == '\x11') return true;
        const std::size_t esc = k.rfind('\x1b');
        if (esc == std::string_view::npos || esc + 1 >= k.size()) return false;
        std::string_view seq = k.substr(esc + 1);
        // An escape and one key is a whole key; "[" or "O" open a sequence
        // that a byte from "@" to "~" ends.
        if (seq.front() != '[' && seq.front() != 'O') return false;
        if (seq.front() == 'O') return seq.size() == 1;
        for (char c : seq.substr(1))
            if (c >= 0x40 && c <= 0x7e) return false;
        return true;
    }

    // Whether the user pressed Esc with a key after it on the line the editor
    // reads now (not an arrow's or other key's escape sequence, nor a
    // paste's marks): a line editor in vi mode then takes keys as commands
    // until the user goes back to inserting, with nothing on the line to
    // show it, and would run the agent's keys as edits ("echo" as a move
    // and a change). In emacs mode it was a Meta key; the line stays the
    // user's until it is entered either way.
    bool user_escaped_on_line() const {
        std::string_view k = user_keys_on_line_;
        for (std::size_t at = k.find('\x1b'); at != std::string_view::npos; at = k.find('\x1b', at + 1)) {
            if (at + 1 >= k.size()) return false;  // left open: see user_began_a_key_sequence
            const char next = k[at + 1];
            if (next == 'O') {
                ++at;
            } else if (next == '[') {
                std::size_t end = at + 2;
                while (end < k.size() && !(k[end] >= 0x40 && k[end] <= 0x7e)) ++end;
                at = end;
            } else {
                return true;
            }
        }
        return false;
    }

    // Whether the terminal's last line holds text typed after its prompt:
    // the line as drawn, the prompt recognised by the prompt rules (for the
    // shell's own prompt, the first "$ " or "# " after its head ends it).
    bool user_line_holds_text(bool own_shell) {
        const std::string last = shown_last_line();
        std::string_view t = mavo_base::text::trim(last);
        if (t.empty()) return false;
        // The editor started on a new line after the user's last Enter, and
        // nothing was typed since: the line is its prompt alone.
        if (prompt_after_users_enter_) {
            prompt_after_users_enter_ = false;
            idle_line_ = last;
            std::lock_guard lk(shared_->buffer_mu);
            std::string_view buf = shared_->output_buffer;
            if (const std::size_t mark = buf.rfind(kEditorStarts); mark != std::string_view::npos)
                shell_prompt_ = last_line_shown(buf.substr(mark));
        }
        // The line as the shell left it when it was last back at an empty
        // line, or its prompt alone: whatever the prompt rules make of them.
        if (idle_line_ && t == mavo_base::text::trim(*idle_line_)) return false;
        if (shell_prompt_ && t == *shell_prompt_) return false;
        const std::string& head = own_prompt_head();
        const std::size_t at_head = head.empty() ? std::string_view::npos : t.rfind(head);
        if (own_shell && at_head != std::string_view::npos) {
            // Output that ended without a line feed has the prompt glued
            // after it: the line is read from the prompt's start.
            t.remove_prefix(at_head);
            for (std::size_t at = head.size(); at < t.size(); ++at) {
                if (t[at] != '$' && t[at] != '#') continue;
                if (at + 1 == t.size()) return false;
                if (t[at + 1] == ' ') return true;
            }
        }
        return !is_prompt_line(t);
    }

    // The terminal's last line, as drawn.
    std::string shown_last_line() {
        // A prompt, and what follows it, fits in this much of the line's end
        // (output without a final line feed may stand before it).
        constexpr std::size_t kLineTail = 16 * 1024;
        std::string last;
        {
            std::lock_guard lk(shared_->buffer_mu);
            std::string_view buf = shared_->output_buffer;
            std::size_t nl = buf.rfind('\n');
            std::string_view line = nl == std::string_view::npos ? buf : buf.substr(nl + 1);
            int start = 0;
            if (line.size() > kLineTail) {
                std::size_t cut = line.size() - kLineTail;
                while (cut < line.size() && is_continuation(line[cut])) ++cut;
                line.remove_prefix(cut);
                start = -1;
            }
            last = render_terminal_text(line, {start < 0 ? 0 : cols_, 0});
        }
        if (auto lf = last.rfind('\n'); lf != std::string::npos) last.erase(0, lf + 1);
        return last;
    }

    // Whether a program may be waiting for the terminal's answer to a query:
    // one that asks reads it with the terminal's line mode or echo off. At
    // the shell's line editor, or under a program reading whole lines with
    // echo on (a command that printed the query and went on), nobody reads
    // it: typed there it would stand on the user's line as text and keep
    // the agent's commands out of the terminal.
    bool reply_awaited() {
        const pty::Pty::TerminalState st = pty_->terminal_state();
        if (!st.known) return true;
        if (st.shell_holds && !st.canonical) return !line_editor_reads();
        return !(st.canonical && st.echo);
    }

    // Whether the shell, holding the terminal with line mode off, reads with
    // its line editor rather than a read of its own (`read -s -d R`, the
    // usual way a script asks for the cursor's place): the editor marks
    // where it starts and ends reading a line. Without the marks the two
    // cannot be told apart; the editor is far the likelier.
    bool line_editor_reads() {
        std::lock_guard lk(shared_->buffer_mu);
        std::string_view buf = shared_->output_buffer;
        const std::size_t mark = buf.rfind(kEditorStarts);
        if (mark == std::string_view::npos) return true;
        const std::size_t ended = buf.rfind(kEditorEnds);
        return ended == std::string_view::npos || ended < mark;
    }

    bool on(InputRequest& r) {
        if (r.reply) {
            if (!reply_awaited()) {
                MAVO_LOG_DEBUG(kTarget, "Terminal answer of {} bytes dropped: nothing waits for it", r.text.size());
                return true;
            }
            if (auto written = pty_->write(r.text); !written)
                MAVO_LOG_WARN(kTarget, "PTY answer write failed: {}", written.error());
            return true;
        }
        capture_ = false;
        waiting_.reset();
        user_typed_while_settling_ = true;
        prompt_after_users_enter_ = false;
        // Keys of one line ended by its Enter, typed at the shell's line
        // editor: the line it starts next holds none of them (keys typed
        // ahead while a program runs, or lines pasted after the first, may be
        // read there).
        users_enter_at_editor_ = !r.text.empty() && r.text.find_first_of("\r\n") + 1 == r.text.size() &&
                                 pty_->program_at_line_editor();
        // The last keys the user typed that the terminal has not answered yet.
        user_keys_unanswered_ += r.text;
        if (user_keys_unanswered_.size() > kKeyTail) user_keys_unanswered_.erase(0, user_keys_unanswered_.size() - kKeyTail);
        if (!user_escaped_on_line()) {
            user_keys_on_line_ += r.text;
            if (user_keys_on_line_.size() > kLineKeys) user_keys_on_line_.erase(0, user_keys_on_line_.size() - kLineKeys);
        }
        if (running_) {
            running_->user_intervened = true;
            shared_->send_event(state_event("running", running_->command, true));
        }
        if (auto written = pty_->write(r.text); !written) {
            MAVO_LOG_WARN(kTarget, "PTY input write failed: {}", written.error());
        }
        return true;
    }

    bool on(InterruptRequest& r) {
        // A command still waiting for the shell to come back from an earlier
        // Ctrl+C was stopped before it was typed: it never is.
        answer_deferred(starting_since_ ? kStoppedWhileStarting : kStoppedBeforeTyped, 130);
        if (r.agent_only && !running_ && !waiting_ && !unfinished_) return true;
        if (unfinished_) {
            // Stopped while the shell was still dropping the unfinished
            // command: it is answered as stopped.
            Unfinished u = std::move(*unfinished_);
            unfinished_.reset();
            shared_->send_event(state_event("waiting_for_input", u.command, true));
            ShellCommandOutcome outcome{std::move(u.output), 130, true, true, false};
            outcome.incomplete = true;
            u.reply.send(std::move(outcome));
        }
        capture_ = false;
        waiting_.reset();
        begin_settling(r.agent_only ? Settling::after_stop : Settling::after_users_key);
        if (running_) {
            RunningCommand done = std::move(*running_);
            running_.reset();
            // Cut off by the Ctrl+C, the output ends at no prompt of its own
            // (where the terminal can tell).
            const bool closing = !pty_->terminal_state().known;
            std::string output = cleaned_output(done, closing);
            shared_->send_event(state_event("waiting_for_input", done.command, true));
            done.reply.send(ShellCommandOutcome{std::move(output), 130, true, true, false});
        }
        return true;
    }

    bool on(ResizeRequest& r) {
        auto resized = pty_->resize(r.rows, r.cols);
        if (resized && r.cols > 0 && r.cols != cols_) {
            cols_ = r.cols;
            if (running_) running_->width_changes.push_back({running_->output.size(), cols_});
        }
        r.reply.send(std::move(resized));
        return true;
    }

    // Whether the prompt at the terminal's end follows the line editor's
    // mark: the last mark stands within a prompt's length of the end, after
    // the last line the editor finished reading (it turns bracketed paste
    // off then).
    bool editor_marked_last_line() {
        constexpr std::size_t kLongestPrompt = 4096;
        std::lock_guard lk(shared_->buffer_mu);
        std::string_view buf = shared_->output_buffer;
        const std::size_t mark = buf.rfind(kEditorStarts);
        if (mark == std::string_view::npos || buf.size() - mark > kLongestPrompt) return false;
        const std::size_t ended = buf.rfind(kEditorEnds);
        return ended == std::string_view::npos || ended < mark;
    }

    // Where the command's echo begins: the cursor's column after the output
    // so far (the prompt), at the terminal's width.
    int prompt_column() {
        std::lock_guard lk(shared_->buffer_mu);
        std::string_view buf = shared_->output_buffer;
        std::size_t nl = buf.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? buf : buf.substr(nl + 1);
        if (line.size() > 4096) return 0;
        return cursor_column_after(line, cols_);
    }

    TerminalGeometry geometry(const RunningCommand& r) const { return {r.start_cols, r.start_column, r.width_changes}; }

    // After a Ctrl+C: the shell is back once its line editor holds the
    // terminal, all it wrote has been taken in and what came since ends in a
    // prompt (or, where the terminal tells all this, its output has been
    // quiet since: a prompt the rules do not know); then a command that
    // waited is typed. Past the limit it goes to the busy check instead.
    void settle() {
        if (!settling_) return;
        auto now = Clock::now();
        // As for a running command, the terminal is looked at every
        // kStreamingLook at most while the job's last output streams in.
        if (settle_wait(now) > Clock::duration::zero()) return;
        settle_looked_ = now;
        const pty::Pty::TerminalState st = pty_->terminal_state();
        const bool editor = pty_->program_at_line_editor() && st.unread_input == 0 && pty_->output_drained();
        const bool quiet = st.known && now - std::max(last_output_at_, *settling_) >= kQuietWindow;
        bool back = editor && ((!settle_output_.empty() && ends_at_prompt(settle_output_)) || quiet);
        // Dropping an unfinished command, the editor starts a new line: with
        // none, the Ctrl+C did not take (the shell ignores it, or the key is
        // no signal) and the editor still reads the command's next line.
        if (unfinished_ && unfinished_->marked) back = back && settle_saw_editor_start_;
        if (!back && now - *settling_ < kSettleLimit) {
            if (kicks_ < kSettleKicks && now - last_kick_ >= kKickGap && pty_->job_in_foreground()) {
                ++kicks_;
                last_kick_ = now;
                if (auto sent = interrupt(); !sent) {
                    MAVO_LOG_WARN(kTarget, "PTY interrupt failed: {}", sent.error());
                }
            }
            return;
        }
        settling_.reset();
        answer_unfinished(back);
        // Back at an empty line after the Ctrl+C (it drops the input not read
        // yet), with no key of the user's since: that line is the prompt.
        if (back && !user_typed_while_settling_) idle_line_ = shown_last_line();
        // Back at its prompt, the shell ended the command left waiting by
        // its time limit.
        if (back && waiting_) {
            waiting_.reset();
            shared_->send_event(state_event("idle", std::nullopt, false));
        }
        if (!deferred_) return;
        ExecuteRequest r = std::move(*deferred_);
        deferred_.reset();
        type_command(r);
    }

    // How long until the terminal may be looked at again while settling.
    Clock::duration settle_wait(Clock::time_point now) const {
        if (!settle_looked_ || now - last_output_at_ >= kStreamingLook) return Clock::duration::zero();
        return std::max(Clock::duration::zero(), *settle_looked_ + kStreamingLook - now);
    }

    std::chrono::milliseconds settling_wait() const {
        auto due = settle_wait(Clock::now());
        if (due <= Clock::duration::zero()) return kBusyWait;
        return std::min(kBusyWait, std::chrono::ceil<std::chrono::milliseconds>(due));
    }

    void answer_deferred(const char* text, std::int32_t code) {
        starting_since_.reset();
        if (!deferred_) return;
        // Held back while the shell started, it was never typed.
        deferred_->reply.send(ShellCommandOutcome{text, code, false, false, false, false, true});
        deferred_.reset();
    }

    bool on(TerminateRequest& r) {
        (void)pty_->kill();
        shared_->requests.close();
        shared_->alive.store(false);
        answer_deferred("Shell session terminated", -1);
        if (unfinished_) {
            unfinished_->reply.send(ShellCommandOutcome{"Shell session terminated", -1, false, unfinished_->user_intervened, false});
            unfinished_.reset();
        }
        if (running_) {
            ShellCommandOutcome outcome{"Shell session terminated", -1, false, running_->user_intervened, false};
            running_->reply.send(std::move(outcome));
            running_.reset();
        }
        shared_->send_event(state_event("terminated", std::nullopt, false));
        r.reply.send(true);
        return false;
    }

    pty::PtyPtr pty_;
    std::shared_ptr<SessionShared> shared_;
    std::optional<RunningCommand> running_;
    SessionLimits limits_;
    // The terminal's width: the shell's spawn width until a resize.
    int cols_ = pty::SpawnOptions{}.cols;
    std::optional<std::string> waiting_;
    // Since when the shell settles after a Ctrl+C, what it printed since, and
    // the command that waits for it.
    std::optional<Clock::time_point> settling_;
    Settling settling_why_ = Settling::after_stop;
    std::optional<Clock::time_point> settle_looked_;
    Clock::time_point last_kick_;
    int kicks_ = 0;
    std::string settle_output_;
    bool settle_saw_editor_start_ = false;
    std::optional<ExecuteRequest> deferred_;
    // Since when the deferred command waits for the shell to start.
    std::optional<Clock::time_point> starting_since_;
    // An incomplete command of the agent's, cancelled, whose answer waits
    // until the shell is seen back at its prompt (or not); whether the
    // continuation line it was left at begins with the editor's mark.
    struct Unfinished {
        std::string command;
        std::string output;
        bool user_intervened = false;
        bool marked = false;
        rt::OneShotSender<ShellCommandOutcome> reply;
    };
    std::optional<Unfinished> unfinished_;
    // The shell's line editor has been seen reading: from then on a shell
    // that holds the terminal in line mode is running a command line.
    bool seen_editor_ = false;
    // The last line of the prompt the shell was last seen to draw (see
    // waits_at_own_prompt), trimmed; and the terminal's last line, as drawn,
    // when the shell was last seen back at an empty line of its editor.
    std::optional<std::string> shell_prompt_;
    std::optional<std::string> idle_line_;
    // The user typed since the shell began to settle.
    bool user_typed_while_settling_ = false;
    // The user's last keys ended with an Enter typed at the line editor, and
    // the editor has started on a new line since (no key after).
    bool users_enter_at_editor_ = false;
    bool prompt_after_users_enter_ = false;
    // The user's keys since the terminal last wrote anything (their end).
    static constexpr std::size_t kKeyTail = 16;
    std::string user_keys_unanswered_;
    // The user's keys since the editor began its current line (their end),
    // up to the first that pressed Esc with another key.
    static constexpr std::size_t kLineKeys = 4096;
    std::string user_keys_on_line_;
    bool capture_ = true;
    std::string carry_;
    std::size_t output_since_release_ = 0;
    Clock::time_point last_output_at_;
};

}  // namespace

bool SessionShared::push_request(ShellRequest request) {
    if (!requests.push(std::move(request))) return false;
    wake();
    return true;
}

void SessionShared::close_requests() {
    requests.close();
    wake();
}

void SessionShared::wake() {
    std::lock_guard lk(wake_mu);
    if (wake_loop) wake_loop();
}

void SessionShared::send_event(const ShellOutputEvent& event) {
    std::lock_guard lk(subscribers_mu);
    std::erase_if(subscribers, [&](auto& ch) { return !ch.send(event).has_value(); });
}

ShellOutputEvent state_event(std::string state, std::optional<std::string> command, bool user_intervened) {
    return StateChangedEvent{std::move(state), std::move(command), user_intervened, mavo_base::time::now()};
}

std::optional<std::string> untypable_character(std::string_view command) {
    // Line breaks at the end are the command's own Enter.
    std::string_view body = command;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
    std::size_t line = 1;
    for (std::size_t at = 0; at < body.size(); ++at) {
        const auto b = static_cast<unsigned char>(body[at]);
        if (b == '\n') ++line;
        if (b == '\n' || b == '\t' || (b == '\r' && at + 1 < body.size() && body[at + 1] == '\n')) continue;
        if (b >= 0x20 && b != 0x7f) continue;
        return fmt::format(
            "The command was not typed: it holds the control character 0x{0:02x} ({1}) on line {2}, which the shared "
            "terminal would take as a key (a signal, flow control, a line edit or Enter), not as text. Write it as "
            "an escape the shell expands, such as $'\\x{0:02x}' or printf '\\{0:03o}'; tabs and line breaks may stay "
            "as they are.",
            static_cast<unsigned>(b), key_name(b), line);
    }
    return std::nullopt;
}

Task<std::expected<ShellCommandOutcome, std::string>> SharedShellSession::execute(std::string command) const {
    // Refused at once, before anything reaches the terminal.
    if (auto why = untypable_character(command)) co_return std::unexpected(std::move(*why));
    auto shared = shared_;
    auto [tx, rx] = rt::oneshot<ShellCommandOutcome>();
    ShellRequest request{ExecuteRequest{std::move(command), std::move(tx)}};
    if (!shared->push_request(std::move(request)))
        co_return std::unexpected(std::string("Failed to send execute command: ") + kClosed);
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(std::string("Failed to receive response: ") + kClosed);
    co_return std::move(*got);
}

std::expected<void, std::string> SharedShellSession::send_input(std::string text) const {
    if (!shared_->push_request(InputRequest{std::move(text)}))
        return std::unexpected(std::string("Failed to send input command: ") + kClosed);
    return {};
}

std::expected<void, std::string> SharedShellSession::send_reply(std::string text) const {
    if (!shared_->push_request(InputRequest{std::move(text), true}))
        return std::unexpected(std::string("Failed to send input command: ") + kClosed);
    return {};
}

Task<std::expected<void, std::string>> SharedShellSession::resize(std::uint16_t rows, std::uint16_t cols) const {
    auto shared = shared_;
    auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
    ShellRequest request{ResizeRequest{std::move(tx), rows, cols}};
    if (!shared->push_request(std::move(request)))
        co_return std::unexpected(std::string("Failed to send resize command: ") + kClosed);
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(std::string("Failed to receive resize response: ") + kClosed);
    co_return std::move(*got);
}

std::expected<void, std::string> SharedShellSession::interrupt() const {
    if (!shared_->push_request(InterruptRequest{}))
        return std::unexpected(std::string("Failed to send interrupt command: ") + kClosed);
    return {};
}

std::expected<void, std::string> SharedShellSession::interrupt_agent_command() const {
    if (!shared_->push_request(InterruptRequest{true}))
        return std::unexpected(std::string("Failed to send interrupt command: ") + kClosed);
    return {};
}

Task<std::expected<void, std::string>> SharedShellSession::terminate() const {
    auto shared = shared_;
    auto [tx, rx] = rt::oneshot<bool>();
    ShellRequest request{TerminateRequest{std::move(tx)}};
    if (!shared->push_request(std::move(request)))
        co_return std::unexpected(std::string("Failed to send terminate command: ") + kClosed);
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(std::string("Failed to receive response: ") + kClosed);
    co_return std::expected<void, std::string>{};
}

std::string SharedShellSession::output_snapshot() const {
    std::lock_guard lk(shared_->buffer_mu);
    std::string_view buf = shared_->output_buffer;
    if (buf.size() > kOutputBufferLimit) {
        std::size_t cut = buf.size() - kOutputBufferLimit;
        while (cut < buf.size() && is_continuation(buf[cut])) ++cut;
        buf.remove_prefix(cut);
    }
    return std::string(buf);
}

OutputSlice SharedShellSession::output_since(std::uint64_t from, std::size_t limit) const {
    std::lock_guard lk(shared_->buffer_mu);
    const std::string& buf = shared_->output_buffer;
    const std::uint64_t first = shared_->output_dropped;
    const std::uint64_t total = first + buf.size();
    std::size_t pos = from < first ? 0 : static_cast<std::size_t>(std::min(from, total) - first);
    while (pos < buf.size() && is_continuation(buf[pos])) ++pos;
    std::size_t stop = pos + std::min(limit, buf.size() - pos);
    // A character is given whole or left for the next slice; a limit below
    // one character still gives one.
    if (stop < buf.size()) {
        std::size_t whole = stop;
        while (whole > pos && is_continuation(buf[whole])) --whole;
        if (whole > pos) {
            stop = whole;
        } else {
            while (stop < buf.size() && is_continuation(buf[stop])) ++stop;
        }
    }
    return {buf.substr(pos, stop - pos), first + pos, first + stop, total};
}

Subscription SharedShellSession::subscribe(bool replay) const {
    rt::UnboundedChannel<ShellOutputEvent> ch;
    {
        std::lock_guard lk(shared_->subscribers_mu);
        shared_->subscribers.push_back(ch);
    }
    {
        std::lock_guard lk(shared_->initial_mu);
        MAVO_LOG_INFO(kTarget, "Shell output subscriber added: replay_initial={}, initial_len={}", replay,
                      shared_->initial_output.size());
        if (replay && !shared_->initial_output.empty()) (void)ch.send(OutputEvent{shared_->initial_output});
    }
    (void)ch.send(state_event("idle", std::nullopt, false));
    return Subscription(std::move(ch));
}

pty::SpawnOptions shell_spawn_options(std::optional<std::filesystem::path> cwd) {
    pty::SpawnOptions o;
    o.program = "bash";
    o.args = {"--noprofile", "--norc", "-i"};
    o.cwd = std::move(cwd);
    // "user@host:folder$ " is a prompt by the prompt rules; "... " is not,
    // so a command waiting for its continuation lines does not look finished.
    o.env = {{"PS1", "\\u@\\h:\\w\\$ "}, {"PS2", "... "}, {"PS0", ""}, {"PROMPT_COMMAND", ""},
             {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"PAGER", "cat"}, {"GIT_PAGER", "cat"}};
    // The output is read as UTF-8: keep the user's locale when it is a UTF-8
    // one, else use the C library's built-in UTF-8 locale.
    if (!contains_utf8(effective_ctype())) o.env.emplace_back("LC_ALL", "C.UTF-8");
    return o;
}

namespace {
std::mutex g_size_mu;
std::pair<std::uint16_t, std::uint16_t> g_size{pty::SpawnOptions{}.rows, pty::SpawnOptions{}.cols};
}  // namespace

void remember_terminal_size(std::uint16_t rows, std::uint16_t cols) {
    if (rows == 0 || cols == 0) return;
    std::lock_guard lk(g_size_mu);
    g_size = {rows, cols};
}

std::pair<std::uint16_t, std::uint16_t> remembered_terminal_size() {
    std::lock_guard lk(g_size_mu);
    return g_size;
}

SessionPtr create_with(pty::PtyPtr terminal, int cols, SessionLimits limits) {
    // A flood of output passes through large strings here and in the
    // callers; they go back to the system once freed.
    return_large_blocks_to_the_system();
    auto shared = std::make_shared<SessionShared>();
    auto loop = std::make_shared<Loop>(std::move(terminal), shared, cols, limits);
    std::thread([loop] {
        ::pthread_setname_np(::pthread_self(), "shell-session");
        loop->run();
    }).detach();
    MAVO_LOG_INFO(kTarget, "Shell session created successfully");
    return std::make_shared<SharedShellSession>(std::move(shared));
}

std::expected<SessionPtr, std::string> create(std::optional<std::filesystem::path> cwd) {
    pty::SpawnOptions options = shell_spawn_options(std::move(cwd));
    std::tie(options.rows, options.cols) = remembered_terminal_size();
    auto terminal = pty::posix::spawn(options);
    if (!terminal) return std::unexpected(std::move(terminal.error()));
    return create_with(std::move(*terminal), options.cols);
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    std::size_t n = bytes.size();
    // The last lead byte within the last four bytes.
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;
        std::size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (need <= back) return 0;  // complete, or not a lead byte at all
        // The bytes that did arrive must be able to continue this lead.
        if (back >= 2) {
            auto c = static_cast<unsigned char>(bytes[n - back + 1]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
            if (c < lo || c > hi) return 0;
        }
        return back;
    }
    return 0;
}

mavo_base::json::Value output_record_json(const std::string& command, const std::string& output,
                                          std::int32_t exit_code, mavo_base::time::UtcTime at) {
    return {{"command", command},
            {"output", output},
            {"exit_code", exit_code},
            {"timestamp", mavo_base::time::format_rfc3339(at)}};
}

}  // namespace mavo_agent_lib::shell_session
