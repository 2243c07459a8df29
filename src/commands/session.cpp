// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "src/commands/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/session/branch_summarization.hpp"
#include "mavo_ai_core/session/messages.hpp"
#include "mavo_ai_core/skills/skills.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/text/utf8.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/mod.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/time/time.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/log/notice.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "src/state/app_state.hpp"

namespace mavo_agent_lib::commands::session {
namespace {

// Carries out the commands that list, load, resume, create, save, fork, navigate, draw and export
// conversation sessions, reporting failures as text in std::expected. A command that switches the
// session or moves within it first takes a hold from hold_runs_for_session_change and keeps it
// until it returns. It then changes the session manager under its lock; where the agent must
// follow, that lock is let go first and the agent is updated after. File reading for the list,
// load and resume goes through rt::run_blocking. Besides the application state, the code shares a
// cache of list rows and a table of running branch summaries that stop_branch_summaries empties.
constexpr std::string_view kCommandsSessionLog = "mavo_agent_lib::commands::session";

}  // namespace

// ---------------------------------------------------------------------------
// Session commands on stored files and on the open session.
//
// Lock order: the program's one order puts the agent before the session
// manager, so these commands never wait for the agent while they hold the
// session manager: they read what they need, let the session go, then sync.

namespace {

namespace fs = std::filesystem;
namespace ss = mavo_ai_core::session;
namespace sx = mavo_ai_core::session_export;
namespace rt = mavo_base::runtime;
namespace am = mavo_ai_agent;
using mavo_base::time::UtcTime;

constexpr std::string_view kNoManager = "Session manager not initialized";
constexpr std::string_view kSummaryStopped = "Branch summary stopped; nothing was changed";

// The branch summaries being asked for, so Stop can end them.
std::mutex g_summaries_mutex;
// Guarded by g_summaries_mutex, like the table. It only counts up, so a number is not handed out
// twice and a late unregister_summary cannot remove the token of a newer request.
std::uint64_t g_summary_number = 0;
std::unordered_map<std::uint64_t, rt::CancelToken> g_summaries;

// The number is raised before use, so the first request gets 1. The table keeps its own copy of
// the token, and the caller must hand the number back to unregister_summary when the request ends.
std::uint64_t register_summary(const rt::CancelToken& token) {
    std::lock_guard lk(g_summaries_mutex);
    g_summaries.emplace(++g_summary_number, token);
    return g_summary_number;
}

// Erasing a number that is not in the table does nothing. That happens in normal use:
// stop_branch_summaries takes the whole table away before the stopped request gets here.
void unregister_summary(std::uint64_t number) {
    std::lock_guard lk(g_summaries_mutex);
    g_summaries.erase(number);
}

// One text form for the times sent to the page. session_list sorts its rows by comparing these
// strings, so a change of the form can change the order of the list.
std::string time_text(UtcTime t) {
    return mavo_base::time::format_rfc3339(t, mavo_base::time::UtcMark::PlusZero);
}

// File names on Linux are plain bytes and need not be UTF-8, while JSON text must be. Bytes that
// do not decode are replaced, so the result is for showing and may no longer open the file.
std::string path_text(const fs::path& p) { return mavo_base::text::decode_utf8_lossy(p.string()); }

std::string first8(std::string_view s) { return std::string(mavo_base::text::truncate_chars(s, 8)); }

// A piece of text made fit for one file-name component: an id read from a
// hand-edited file may hold "/" or other characters no file name can.
std::string file_name_part(std::string_view s) {
    std::string out(s);
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there, count as below 0x20 and be replaced. With it, "a/b" becomes "a_b" and
    // accented letters stay as they are.
    for (char& c : out)
        if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return out;
}

// The first User or Assistant message with content: its first block's text.
std::optional<std::string> first_message_of(const ss::SessionEntry& e) {
    // Gives nullopt for an entry of another kind and for a message without content. A message
    // whose first block has an empty text still gives a value, the empty string, and so counts as
    // found.
    auto m = e.get_if<ss::MessageEntry>();
    if (!m) return std::nullopt;
    if (auto u = m->message.get_if<am::UserMessageData>(); u && !u->content.empty()) return u->content[0].to_text();
    if (auto a = m->message.get_if<am::AssistantMessageData>(); a && !a->content.empty())
        return a->content[0].to_text();
    return std::nullopt;
}

struct FileTimes {
    UtcTime created;
    UtcTime modified;
};

// Birth and last-write times; a file system that keeps no birth time gives
// the last-write time for both.
std::optional<FileTimes> file_times(const fs::path& p) {
    // With no flags statx follows a link to its target, and AT_FDCWD makes a relative path start
    // from the working directory.
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
    FileTimes t;
    t.modified = UtcTime::from_parts(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Asking for the birth time does not promise it: stx_mask tells which fields the file system
    // really filled in, so the bit is tested before stx_btime is read.
    t.created = (sx.stx_mask & STATX_BTIME) ? UtcTime::from_parts(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                            : t.modified;
    return t;
}

// Builds the row for both session_list and get_current_session_info, so the page finds the same
// keys for a stored file and for the open session. A key added or renamed here changes both
// answers.
Value list_item(std::string id, std::string name, std::optional<std::string> path, std::string cwd,
                std::string created, std::string modified, std::uint64_t count, std::string first) {
    Value v = Value::object();
    // nlohmann's object sorts keys; the page reads them by name.
    v["id"] = std::move(id);
    v["name"] = std::move(name);
    // A session without a file gets a JSON null here, which the page can tell from an empty text.
    v["path"] = path ? Value(*path) : Value();
    v["cwd"] = std::move(cwd);
    v["created"] = std::move(created);
    v["modified"] = std::move(modified);
    v["message_count"] = count;
    v["first_message"] = std::move(first);
    return v;
}

// The list shows the start of the first message; a pasted document of many
// megabytes is not sent whole to the page for that.
constexpr std::size_t kFirstMessagePreviewChars = 500;

// The sizes differ exactly when something was cut off, so the dots appear only then: a text of 500
// characters comes back unchanged, one of 501 as its first 500 followed by "...".
std::string preview_of(const std::string& text) {
    std::string_view cut = mavo_base::text::truncate_chars(text, kFirstMessagePreviewChars);
    return cut.size() < text.size() ? std::string(cut) + "..." : text;
}

// What the session list needs of a file's entries: how many messages it
// holds and the first one's text. A list opened over sessions of hundreds of
// megabytes must not parse every entry of every file: an entry line written
// by the program starts with its type, so only the first message and lines
// of another form are parsed.
struct MessageScan {
    // Counts message entries of every role, tool results included, not just what the user and the
    // assistant wrote.
    std::uint64_t count = 0;
    // Stays unset until a message gives a text; while it is unset, scan_messages goes on parsing
    // message lines whole.
    std::optional<std::string> first;
};

// Reads the file in blocks and splits it into lines itself, so memory grows with the longest line
// kept whole and not with the file. For each line the first bytes decide whether it is parsed,
// merely counted or passed over. A read error ends the scan with that error, and no partial count
// is returned.
std::expected<MessageScan, std::string> scan_messages(const fs::path& file) {
    // path-check: the program's own session files
    auto f = mavo_base::error::RegularFile::open(file);
    if (!f) return std::unexpected(f.error().text());
    // The comparison is byte for byte, 18 bytes long. A line written with a space after the colon
    // matches neither this nor kTyped, and therefore goes to the parser instead of being missed.
    constexpr std::string_view kMessage = R"({"type":"Message",)";
    constexpr std::string_view kTyped = R"({"type":")";
    MessageScan out;
    std::string line;        // the line so far, while it is wanted whole
    std::string head;        // its first bytes otherwise
    bool whole = false;      // the current line is kept whole
    bool first_line = true;  // the header, which is not an entry
    // Parses one complete line and counts it if it is a message. A blank line or one that does not
    // deserialize is passed over without failing the scan. The variable fixed stands outside the
    // if because text may point into it until the parsing is done.
    auto classify = [&](std::string_view text) {
        std::string fixed;
        if (!mavo_base::text::is_valid_utf8(text)) {
            fixed = mavo_base::text::decode_utf8_lossy(text);
            text = fixed;
        }
        text = mavo_base::text::trim(text);
        if (text.empty()) return;
        auto e = ss::SessionEntry::deserialize(text);
        if (!e || !e->is<ss::MessageEntry>()) return;
        ++out.count;
        // A message without content leaves first unset, so the following message is read whole and
        // tried as well.
        if (!out.first) out.first = first_message_of(*e);
    };
    // Closes the current line and clears the state for the next one. The header test comes first
    // because the first line must not be counted, whatever it looks like.
    auto end_line = [&] {
        if (first_line) {
            first_line = false;
        } else if (whole) {
            classify(line);
        } else if (std::string_view(head).starts_with(kMessage)) {
            // Counted by its first bytes alone. A line gets here only after the first message's
            // text is known; before that, message lines are taken whole and counted in classify.
            ++out.count;
        }
        line.clear();
        head.clear();
        whole = false;
    };
    // One mebibyte per read. A line may run over several reads, which is why line, head and whole
    // live outside the loop.
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = f->read_some(buf.data(), buf.size());
        if (!n) return std::unexpected(n.error().text());
        // Zero bytes read means the end of the file.
        if (*n == 0) break;
        std::string_view chunk(buf.data(), *n);
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            // When no newline is found, nl is npos and substr gives the whole rest of the chunk.
            std::string_view piece = chunk.substr(0, nl);
            if (!whole && !first_line) {
                // Decide once the line's start is known: the first message
                // and lines of another form are read whole.
                const std::size_t want = kMessage.size() - std::min(kMessage.size(), head.size());
                // Takes just the bytes still lacking from the 18. If a read ended 10 bytes into a
                // line, head holds 10 and want is 8 for the next chunk. Once head is full, want is
                // 0 and the bytes after it are dropped unless the line is kept whole.
                head.append(piece.substr(0, want));
                // The newline must settle the question too: a line shorter than 18 bytes would
                // never fill head and would stay undecided.
                if (head.size() >= kMessage.size() || nl != std::string_view::npos) {
                    const bool message = std::string_view(head).starts_with(kMessage);
                    const bool typed = std::string_view(head).starts_with(kTyped);
                    // Once the first message's text is known, further typed lines stay out of
                    // memory. Lines without the usual start are still read whole, since only the
                    // parser can tell what they are.
                    if ((message && !out.first) || !typed) {
                        whole = true;
                        line = head;
                        // These bytes are already in line by way of head; left in piece, they
                        // would be appended a second time below. The min covers a line that ended
                        // early: with 5 bytes in piece and want at 18, just 5 are removed.
                        piece.remove_prefix(std::min(piece.size(), want));
                    }
                }
            }
            if (whole) line.append(piece);
            // The line goes on in the next read, so its state is kept and end_line is not called
            // yet.
            if (nl == std::string_view::npos) break;
            end_line();
            chunk.remove_prefix(nl + 1);
        }
    }
    // The last line need not end in a newline, and would otherwise be lost. After a final newline
    // both strings are empty and there is nothing to close.
    if (!line.empty() || !head.empty()) end_line();
    return out;
}

// One row of the session list, or the reason the file is not a readable
// session. Rows are kept for files that have not changed since they were
// read, so opening the list again reads only what changed.
std::expected<Value, std::string> list_row(const fs::path& file) {
    // The file's state when its row was read. Appending changes the size, rewriting in place
    // changes the time, and replacing the file by a rename changes the inode, so a row is reused
    // only when all three agree.
    struct Cached {
        std::uint64_t size = 0, inode = 0;
        std::int64_t mtime_ns = 0;
        Value row;
    };
    // Guards the cache and nothing else. It is not held while a file is read, so a slow file does
    // not keep other callers waiting; two callers may then read the same file, and the later one's
    // row stays.
    static std::mutex cache_mutex;
    static std::unordered_map<std::string, Cached> cache;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // Saved at once, because the lstat call below may overwrite errno before the message is
        // built.
        const int e = errno;
        struct stat link {};
        // stat follows links and lstat does not. When stat says the file is missing but lstat
        // finds a link, the link's target is what is gone, and the user is told that.
        if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && e == ENOENT)
            return std::unexpected(std::string("it is a link to a file that does not exist"));
        return std::unexpected(fmt::format("it cannot be read ({})", std::strerror(e)));
    }
    // Seconds and nanoseconds in one number, so two writes within the same second can be told
    // apart: 12 s and 5 ns give 12,000,000,005. The cast comes before the multiplication so that
    // it is done in 64 bits.
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    const std::string key = file.string();
    {
        std::lock_guard lock(cache_mutex);
        auto it = cache.find(key);
        if (it != cache.end() && it->second.size == static_cast<std::uint64_t>(st.st_size) &&
            it->second.inode == st.st_ino && it->second.mtime_ns == mtime_ns)
            return it->second.row;
    }
    // Two levels of result: an error means the header could not be loaded, while an empty value
    // means the load worked but the first line is no header. Both keep the file out of the list.
    auto header = ss::SessionPersistence::load_header(file);
    if (!header) return std::unexpected(header.error().to_string());
    if (!*header) return std::unexpected(std::string("its first line is no session header"));
    auto times = file_times(file);
    if (!times) return std::unexpected(std::string("its times cannot be read"));
    auto scan = scan_messages(file);
    if (!scan) return std::unexpected(scan.error());
    std::string name = file.stem().string();
    // The name goes into JSON, which needs valid UTF-8; a file name that is not gets a fixed name
    // in the row.
    name = mavo_base::text::is_valid_utf8(name) ? name : "Untitled";
    Value row = list_item((*header)->id, name, path_text(file), (*header)->cwd, time_text(times->created),
                          time_text(times->modified), scan->count, preview_of(scan->first.value_or("")));
    std::lock_guard lock(cache_mutex);
    // The size, inode and time stored are those taken before the file was read. If the file grows
    // during the read, the next call sees other values and reads it again; values taken afterwards
    // could tie an old row to the new state.
    cache[key] = Cached{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino), mtime_ns, row};
    return row;
}

// Replaces the agent's messages, when there is an agent.
Task<void> sync_agent(std::vector<mavo_ai_llm::LlmMessage> messages, std::string_view log_format) {
    // The turn lock comes before the agent's lock, the order used wherever this code takes both.
    // Callers must have let the session manager go by now.
    auto agent_turn = co_await app_state().agent_turn->lock();
    auto agent = co_await app_state().agent->lock();
    if (!*agent) co_return;
    // Taken before the messages are moved away, when their size would no longer be known.
    // log_format is checked only at run time and is given this one value, so it may hold no more
    // than one placeholder.
    const std::size_t count = messages.size();
    (*agent)->replace_messages(std::move(messages));
    MAVO_LOG_INFO(kCommandsSessionLog, "{}", fmt::format(fmt::runtime(log_format), count));
}

// The messages of the manager's current path, as load and resume give them.
Task<std::optional<std::vector<mavo_ai_llm::LlmMessage>>> current_path_messages(ss::SessionManager& m) {
    // The caller must hold the session manager's lock for as long as this runs, since m is used
    // across waits. The result is nullopt when there is no current leaf or its messages cannot be
    // gathered.
    std::optional<std::string> leaf;
    {
        // Only the leaf is needed: no copy of a long conversation's tree.
        auto guard = co_await m.tree_lock().read();
        // Copied out, so the id outlives the read guard, which ends with this block before
        // get_messages_to_leaf is called on the same manager.
        leaf = m.tree().current_leaf_id;
    }
    if (!leaf) co_return std::nullopt;
    auto r = co_await m.get_messages_to_leaf(*leaf);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

// The message list of a path with compaction and branch-summary entries as
// their own texts.
std::vector<mavo_ai_llm::LlmMessage> summarised_path_messages(const ss::SessionTree& tree) {
    // Follows the path in the order get_path_to gives it, oldest entry first. No current leaf or
    // no path gives an empty list. Entries of other kinds, and messages that convert_to_llm gives
    // nothing for, are left out.
    std::vector<mavo_ai_llm::LlmMessage> out;
    if (!tree.current_leaf_id) return out;
    auto path = ss::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
    if (!path) return out;
    for (const auto& id : *path) {
        const ss::SessionEntry* e = tree.get_entry(id);
        if (!e) continue;
        if (auto m = e->get_if<ss::MessageEntry>()) {
            if (auto l = ss::messages::convert_to_llm(m->message)) out.push_back(std::move(*l));
        } else if (auto c = e->get_if<ss::CompactionEntry>()) {
            // A summary reaches the model as a user message, with a heading that marks it as one.
            // export_message_list uses the same wording, so a change here should be made there
            // too.
            out.push_back(ss::messages::user_text(
                fmt::format("[Context Compacted - {} tokens]\n{}", c->tokens_before, c->summary)));
        } else if (auto b = e->get_if<ss::BranchSummaryEntry>()) {
            out.push_back(ss::messages::user_text(fmt::format("[Branch Summary]\n{}", b->summary)));
        }
    }
    return out;
}

std::string message_text(const std::vector<mavo_ai_llm::ContentBlock>& blocks) {
    std::string out;
    // A flag and not a test for an empty out: an empty first text still gets its separator, so the
    // blocks "" and "b" give a newline followed by "b".
    bool first = true;
    for (const auto& b : blocks) {
        auto t = b.get_if<mavo_ai_llm::ContentBlock::Text>();
        if (!t) continue;
        if (!first) out += '\n';
        out += t->text;
        first = false;
    }
    return out;
}

// Reads the session that is current now, so it has to run before start_new_session puts another in
// its place. A failed write is only logged: losing the memory note does not stop the new session.
// The manager's lock is held until the write has finished.
Task<void> append_session_summary(std::string_view prefix) {
    auto manager = co_await app_state().session_manager->lock();
    if (!manager->has_value()) co_return;
    ss::SessionTree copy = co_await (**manager).current_session();
    std::string text = session_summary_text(copy);
    if (text.empty()) co_return;
    // The text is copied into the job, which therefore does not depend on this function's
    // variables.
    auto write = [text] { return mavo_ai_core::config::paths::append_daily_memory(text); };
    auto r = co_await rt::run_blocking(std::move(write));
    if (r) MAVO_LOG_INFO(kCommandsSessionLog, "[{}] Session memory saved to daily memory", prefix);
    else MAVO_LOG_WARN(kCommandsSessionLog, "[{}] Failed to save session memory: {}", prefix, mavo_ai_core::CoreError(r.error()).to_string());
}

// What the current session holds unsaved goes to its file before another
// file is read: that file may be this session's own.
Task<std::expected<void, std::string>> save_held_entries() {
    auto manager = co_await app_state().session_manager->lock();
    // No manager counts as nothing to save and gives success here; session_load and session_resume
    // report a missing manager themselves when they install the new session.
    if (!manager->has_value()) co_return std::expected<void, std::string>{};
    if (auto held = co_await (**manager).save_held(); !held) co_return std::unexpected(held.error().to_string());
    co_return std::expected<void, std::string>{};
}

// A function of its own so that the manager's lock ends with it: its callers go on to take the
// agent's locks, which must not be waited for with the manager held.
Task<std::expected<std::string, std::string>> start_new_session() {
    auto manager = co_await app_state().session_manager->lock();
    if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
    auto id = co_await (**manager).create_new_session(std::nullopt);
    if (!id) co_return std::unexpected(id.error().to_string());
    co_return std::move(*id);
}

Task<bool> ui_is_chinese() {
    auto settings = co_await app_state().settings->lock();
    // Settings that are not there yet count as not Chinese.
    co_return settings->has_value() && (**settings).language == "zh";
}

Task<std::string> current_tool_mode() {
    auto mode = co_await app_state().tool_mode->lock();
    // Returns a copy, so the lock ends here. Callers already hold the agent's lock, which puts
    // tool_mode after the agent in the order of locks.
    co_return *mode;
}

Task<void> reset_status() {
    // Each lock below has its own braces and is let go before the next is taken, so no two of them
    // are held together.
    const AppState& st = app_state();
    { auto v = co_await st.is_streaming->lock(); *v = false; }
    { auto v = co_await st.current_operation->lock(); *v = "Idle"; }
    { auto v = co_await st.status->lock(); *v = "Ready"; }
}

// Returns the type name and writes the preview through the second parameter. The returns use the
// comma operator: the left side fills preview, the right side is the value returned.
std::string tree_node_type(const ss::SessionEntry& e, std::string& preview) {
    auto content_preview = [&](const std::vector<mavo_ai_llm::ContentBlock>& blocks) {
        std::string all;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i) all += ' ';
            all += blocks[i].to_text();
        }
        // The blocks are joined with single spaces before the cut, so the limit of 50 is for the
        // whole message and not for each block.
        preview = std::string(mavo_base::text::truncate_chars(all, 50));
    };
    if (auto m = e.get_if<ss::MessageEntry>()) {
        if (auto u = m->message.get_if<am::UserMessageData>()) return content_preview(u->content), "user";
        if (auto a = m->message.get_if<am::AssistantMessageData>()) return content_preview(a->content), "assistant";
        if (auto t = m->message.get_if<am::ToolResultMessageData>()) return content_preview(t->content), "tool_result";
        // A message of another role has a node but no preview text.
        preview.clear();
        return "message";
    }
    if (e.is<ss::CompactionEntry>()) return preview = "Compaction", "compaction";
    if (e.is<ss::BranchSummaryEntry>()) return preview = "Branch", "branch";
    preview = "Entry";
    return "other";
}

}  // namespace

// Walks back from the current leaf, keeps user texts and short assistant texts, and writes them
// out as a list. An empty result means there is nothing worth saving, and append_session_summary
// then writes nothing.
std::string session_summary_text(const ss::SessionTree& tree) {
    if (!tree.current_leaf_id) return {};
    auto path = ss::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
    std::vector<std::string> ids = path ? std::move(*path) : std::vector<std::string>{};
    std::vector<std::pair<std::string, std::string>> kept;  // newest first
    std::size_t looked = 0;
    // The limit is on entries looked at, not on texts kept: the counter is raised in the loop's
    // head, so entries skipped by continue count too. If the last 15 entries hold 12 tool results,
    // at most 3 texts remain.
    for (auto it = ids.rbegin(); it != ids.rend() && looked < 15; ++it, ++looked) {
        const ss::SessionEntry* e = tree.get_entry(*it);
        if (!e) continue;
        auto m = e->get_if<ss::MessageEntry>();
        if (!m) continue;
        if (auto u = m->message.get_if<am::UserMessageData>()) {
            std::string t = message_text(u->content);
            if (!t.empty()) kept.emplace_back("User", std::move(t));
        } else if (auto a = m->message.get_if<am::AssistantMessageData>()) {
            std::string t = message_text(a->content);
            // This limit is in bytes and drops the text altogether, while the later cut at 200
            // only shortens it. An answer of 600 plain letters is left out; one of 300 is kept as
            // its first 200 and "...".
            if (!t.empty() && t.size() < 500) kept.emplace_back("Assistant", std::move(t));
        }
    }
    if (kept.empty()) return {};
    std::string out = fmt::format("# Session Summary: {}\n\n", mavo_base::time::format_local(
                                                                  mavo_base::time::now(), "%Y-%m-%d %H:%M:%S"));
    // The texts were gathered newest first, so they are read backwards to give the conversation in
    // its own order.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        std::string_view cut = mavo_base::text::truncate_chars(it->second, 200);
        std::string text = cut.size() < it->second.size() ? std::string(cut) + "..." : it->second;
        out += fmt::format("- **{}**: {}\n", it->first, text);
    }
    return out;
}

// names is a reference, so the caller's list must live until the task has finished. Without a
// skill manager the block is empty, and the caller leaves the prompt as it is.
Task<std::string> skills_prompt_block(const std::vector<std::string>& names) {
    // Taken and let go before the agent's lock: the skill manager comes first
    // in the lock order, and the block is built from a snapshot of it.
    auto slot = co_await app_state().skill_manager->lock();
    if (!slot->has_value()) co_return std::string();
    co_return mavo_ai_core::skills::prompt_block((*slot)->list(), names);
}

// Ids are held as views and entries as pointers into tree, so the tree must not change during the
// call; session_get_tree holds its read lock for that. The returned value has its own copies and
// may outlive the tree.
Value tree_view(const ss::SessionTree& tree, std::size_t max_nodes) {
    // Each node's children, gathered in one pass in the map's own order.
    std::unordered_map<std::string_view, std::vector<std::string_view>> children_of;
    children_of.reserve(tree.entries.size());
    for (const auto& [cid, c] : tree.entries)
        if (const auto& p = c.parent_id()) children_of[*p].push_back(cid);
    // Activity markers are bookkeeping of the file, not conversation: they
    // never become roots of the drawn tree.
    std::vector<std::pair<std::string_view, const ss::SessionEntry*>> drawn;
    drawn.reserve(tree.entries.size());
    for (const auto& [id, e] : tree.entries)
        if (!e.is_session_state()) drawn.emplace_back(id, &e);
    // The cut below relies on this order: it takes the newest entries from the end. Being stable,
    // the sort leaves entries with equal times in the order the map gave them.
    std::stable_sort(drawn.begin(), drawn.end(),
                     [](const auto& a, const auto& b) { return a.second->timestamp() < b.second->timestamp(); });
    // A conversation of a hundred thousand entries is not drawn whole: the
    // page would be held for minutes. The newest entries are kept, and the
    // way from the current entry back some steps; the rest is counted.
    std::unordered_set<std::string_view> kept;
    std::size_t omitted = 0;
    if (drawn.size() > max_nodes) {
        // Keeps the last max_nodes of the sorted list. With 10 entries and a limit of 4, these are
        // the ones at positions 6 to 9.
        for (std::size_t i = drawn.size() - max_nodes; i < drawn.size(); ++i) kept.insert(drawn[i].first);
        const std::string* at = tree.current_leaf_id ? &*tree.current_leaf_id : nullptr;
        // At most a quarter of the limit is added on the way back from the current entry, so it is
        // in view even when it is old. With a limit of 400 that is 100 steps, and at most 500
        // nodes are drawn. The walk also ends at an entry without a parent or at an id the tree
        // does not hold.
        for (std::size_t steps = 0; at && steps < max_nodes / 4; ++steps) {
            auto it = tree.entries.find(*at);
            if (it == tree.entries.end()) break;
            kept.insert(it->first);
            at = it->second.parent_id() ? &*it->second.parent_id() : nullptr;
        }
        // Counted from drawn and not from kept: the walk back may put activity markers into kept,
        // and those are not in drawn.
        const std::size_t before = drawn.size();
        std::erase_if(drawn, [&](const auto& d) { return !kept.contains(d.first); });
        omitted = before - drawn.size();
    }
    // When no cut was made, kept is empty and would refuse every id, so omitted is tested first.
    auto shown = [&](std::string_view id) { return omitted == 0 || kept.contains(id); };
    std::vector<Value> nodes;
    nodes.reserve(drawn.size());
    for (const auto& [id, e] : drawn) {
        Value n = Value::object();
        std::string preview;
        std::string type = tree_node_type(*e, preview);
        n["id"] = std::string(id);
        // An entry whose parent is left out is drawn as a root.
        n["parent_id"] = e->parent_id() && shown(*e->parent_id()) ? Value(*e->parent_id()) : Value();
        n["entry_type"] = type;
        n["preview"] = preview;
        n["timestamp"] = time_text(e->timestamp());
        Value children = Value::array();
        // Children removed by the cut are left out here as well, so the page gets no link to a
        // node that was omitted.
        if (auto it = children_of.find(id); it != children_of.end())
            for (auto cid : it->second)
                if (shown(cid)) children.push_back(std::string(cid));
        n["children"] = std::move(children);
        nodes.push_back(std::move(n));
    }
    Value out = Value::object();
    out["root_id"] = tree.root_id;
    out["current_leaf_id"] = tree.current_leaf_id ? Value(*tree.current_leaf_id) : Value();
    out["nodes"] = Value(std::move(nodes));
    out["omitted"] = omitted;
    return out;
}

// Turns entries into rows for the export, in the order given. Entries that are neither messages
// nor summaries give no row.
std::vector<sx::SessionExportMessage> export_message_list(const std::vector<ss::SessionEntry>& entries) {
    std::vector<sx::SessionExportMessage> out;
    for (const auto& e : entries) {
        if (auto m = e.get_if<ss::MessageEntry>()) {
            // One message may become several rows, so the number of rows can differ from the
            // number of entries.
            auto rows = sx::message_to_export(m->message);
            std::move(rows.begin(), rows.end(), std::back_inserter(out));
        } else if (auto c = e.get_if<ss::CompactionEntry>()) {
            out.push_back({"compaction", fmt::format("[Context Compacted - {} tokens]\n{}", c->tokens_before, c->summary),
                           time_text(c->timestamp), std::nullopt, std::nullopt});
        } else if (auto b = e.get_if<ss::BranchSummaryEntry>()) {
            out.push_back({"branch_summary", fmt::format("[Branch Summary]\n{}", b->summary), time_text(b->timestamp),
                           std::nullopt, std::nullopt});
        }
    }
    return out;
}

// --- commands ------------------------------------------------------------------

Task<std::expected<Value, std::string>> session_list(CommandContext) {
    // Copied out so that the lock is let go before the files are read; the job below gets its own
    // copy.
    std::string identity;
    {
        auto id = co_await app_state().current_identity->lock();
        identity = *id;
    }
    auto scan = [identity]() -> Value {
        fs::path dir = ss::identity_sessions_dir(identity);
        std::vector<fs::path> files;
        std::error_code ec;
        // An identity without a session folder yet gives an empty list and not an error.
        if (!fs::is_directory(dir, ec)) return Value::array();
        (void)ss::collect_session_files(dir, files);
        std::vector<Value> rows;
        for (const auto& f : files) {
            // A file that cannot be read costs its own row only; the others are still listed.
            auto r = list_row(f);
            if (r) {
                rows.push_back(std::move(*r));
            } else {
                // Left out of the list, but not without a word: the log and
                // the page's Debug Logs say which file and why, once.
                MAVO_NOTICE(kCommandsSessionLog, "Session file left out of the list: {}: {}", path_text(f), r.error());
            }
        }
        // Newest first. The times are compared as text, which works because time_text writes them
        // in one form and in UTC. get_ref needs a string under this key, and list_item stores one.
        std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
            return a["modified"].get_ref<const std::string&>() > b["modified"].get_ref<const std::string&>();
        });
        return Value(std::move(rows));
    };
    co_return co_await rt::run_blocking(std::move(scan));
}

// Reads the open session from memory and not from its file, so entries that are not saved yet are
// counted too.
Task<std::expected<Value, std::string>> get_current_session_info(CommandContext) {
    auto manager = co_await app_state().session_manager->lock();
    if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
    ss::SessionManager& m = **manager;
    UtcTime now = mavo_base::time::now();
    // The present time stands in when the tree has no root entry, and likewise below when it has
    // no entries for the latest time.
    UtcTime created = now;
    std::optional<UtcTime> latest;
    std::uint64_t count = 0;
    std::optional<std::string> first;
    {
        // Read in place: a long conversation's tree is not copied for a
        // count and two times.
        auto guard = co_await m.tree_lock().read();
        const ss::SessionTree& tree = m.tree();
        if (const ss::SessionEntry* root = tree.get_entry(tree.root_id)) created = root->timestamp();
        const ss::SessionEntry* earliest = nullptr;
        for (const auto& [id, e] : tree.entries) {
            // Entries of every kind move the latest time, but only messages are counted.
            if (!latest || e.timestamp() > *latest) latest = e.timestamp();
            if (!e.is<ss::MessageEntry>()) continue;
            ++count;
            // The table has no order: the first message is the earliest.
            if (!earliest || e.timestamp() < earliest->timestamp()) earliest = &e;
        }
        // Done inside the block because earliest points into the tree, which may change once the
        // read guard is gone; first is a string of its own.
        if (earliest) first = first_message_of(*earliest);
    }
    std::optional<std::string> path;
    std::string name = "Untitled";
    // A session without a file keeps the name "Untitled" and gets a null path.
    if (m.persistence()) {
        path = path_text(m.persistence()->file_path());
        name = path_text(m.persistence()->file_path().stem());
    }
    co_return list_item(m.session_id(), name, path, m.cwd.value_or(""), time_text(created),
                        time_text(latest.value_or(now)), count, first.value_or(""));
}

// The steps are ordered so that a refusal comes early: path check, hold, saving what the open
// session still holds, then reading the file. Up to load_session a failure leaves the open session
// in place.
Task<std::expected<std::string, std::string>> session_load(CommandContext, std::string path_arg) {
    // The one path check: a NUL would cut the name short of the one shown,
    // and a pipe or a device is no session file.
    {
        namespace pu = mavo_ai_core::path_utils;
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        // Without a readable working directory, relative paths are checked against "/" instead, so
        // the check itself does not fail for that reason.
        if (auto c = pu::check_path(path_arg, ec ? fs::path("/") : cwd, {.use = pu::PathUse::UserRead}); !c)
            co_return std::unexpected(c.error());
    }
    // Has to stay a local of the whole function: it covers the agent's update at the end as well
    // as the change of the session.
    auto hold = co_await hold_runs_for_session_change("loading another session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    if (auto saved = co_await save_held_entries(); !saved) co_return std::unexpected(std::move(saved.error()));
    fs::path file(path_arg);
    struct Read {
        ss::SessionPersistence persistence;
        std::vector<ss::SessionEntry> entries;
    };
    auto read = [file]() -> std::expected<Read, std::string> {
        // Only a session file becomes the session's file: anything else would
        // be appended to and rewritten later.
        auto header = ss::SessionPersistence::load_header(file);
        if (!header) return std::unexpected(header.error().to_string());
        if (!*header)
            return std::unexpected(mavo_ai_core::CoreError::session(fmt::format(
                "Not a session file (its first line is no session header): {}", path_text(file))).to_string());
        auto opened = ss::SessionPersistence::open(file);
        if (!opened) return std::unexpected(opened.error().to_string());
        return Read{std::move(opened->first), std::move(opened->second)};
    };
    // The file is read with no application lock held, so a large one does not block commands that
    // need the session manager.
    auto loaded = co_await rt::run_blocking(std::move(read));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // Declared outside the block so that the messages outlive the manager's lock and can be passed
    // on after it is released.
    std::optional<std::vector<mavo_ai_llm::LlmMessage>> messages;
    {
        auto manager = co_await app_state().session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
        auto installed = co_await (**manager).load_session(std::move(loaded->entries), std::move(loaded->persistence));
        if (!installed) co_return std::unexpected(installed.error().to_string());
        messages = co_await current_path_messages(**manager);
    }
    if (messages)
        co_await sync_agent(std::move(*messages), "Synced {} messages to agent state after load (including last message)");
    co_return fmt::format("Loaded session from: {}", path_arg);
}

// Works as session_load does, except that the file is the identity's most recent one and a missing
// current leaf is replaced by another leaf of the tree.
Task<std::expected<std::string, std::string>> session_resume(CommandContext) {
    auto hold = co_await hold_runs_for_session_change("resuming the latest session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    if (auto saved = co_await save_held_entries(); !saved) co_return std::unexpected(std::move(saved.error()));
    std::string identity;
    {
        auto id = co_await app_state().current_identity->lock();
        identity = *id;
    }
    struct Read {
        fs::path file;
        ss::SessionPersistence persistence;
        std::vector<ss::SessionEntry> entries;
    };
    auto find = [identity]() -> std::expected<Read, std::string> {
        auto found = ss::SessionPersistence::find_most_recent_session(identity);
        if (!found) return std::unexpected(found.error().to_string());
        // A search that worked but found nothing is told apart from one that failed, and has its
        // own message.
        if (!*found) return std::unexpected(std::string("No recent session found"));
        auto opened = ss::SessionPersistence::open(**found);
        if (!opened) return std::unexpected(opened.error().to_string());
        return Read{**found, std::move(opened->first), std::move(opened->second)};
    };
    auto loaded = co_await rt::run_blocking(std::move(find));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    MAVO_LOG_INFO(kCommandsSessionLog, "[session_resume] Loaded {} entries from session file", loaded->entries.size());
    for (std::size_t i = 0; i < loaded->entries.size(); ++i)
        MAVO_LOG_DEBUG(kCommandsSessionLog, "[session_resume] Entry[{}]: id={}, type={}", i, loaded->entries[i].id(),
                       loaded->entries[i].kind_name());
    std::string file = path_text(loaded->file);
    std::optional<std::vector<mavo_ai_llm::LlmMessage>> messages;
    {
        auto manager = co_await app_state().session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
        ss::SessionManager& m = **manager;
        auto installed = co_await m.load_session(std::move(loaded->entries), std::move(loaded->persistence));
        if (!installed) co_return std::unexpected(installed.error().to_string());
        // Chosen under the tree's read lock and kept as a copy, because the lock is let go before
        // the messages are gathered.
        std::optional<std::string> leaf;
        {
            auto guard = co_await m.tree_lock().read();
            const ss::SessionTree& tree = m.tree();
            // An id is not enough, since the file may name an entry it does not hold. If the leaf
            // is "a1" and no such entry exists, a warning is logged and the first of find_leaves
            // is taken.
            if (tree.current_leaf_id && tree.get_entry(*tree.current_leaf_id)) {
                leaf = tree.current_leaf_id;
            } else {
                if (tree.current_leaf_id)
                    MAVO_LOG_WARN(kCommandsSessionLog, "[session_resume] current_leaf_id {} not in entries, trying first leaf",
                                  *tree.current_leaf_id);
                auto leaves = tree.find_leaves();
                if (!leaves.empty()) leaf = leaves.front();
            }
        }
        if (!leaf) {
            MAVO_LOG_WARN(kCommandsSessionLog, "[session_resume] No valid leaf_id found");
        } else {
            MAVO_LOG_INFO(kCommandsSessionLog, "[session_resume] Using leaf_id: {}", *leaf);
            auto r = co_await m.get_messages_to_leaf(*leaf);
            // The session is already installed at this point, so the failure is logged and the
            // command still succeeds.
            if (!r) {
                MAVO_LOG_WARN(kCommandsSessionLog, "[session_resume] navigate_to failed, returning empty messages");
            } else {
                MAVO_LOG_INFO(kCommandsSessionLog, "[session_resume] get_messages_to_leaf returned {} messages (including last message)",
                              r->size());
                messages = std::move(*r);
            }
        }
    }
    if (messages) co_await sync_agent(std::move(*messages), "[session_resume] Synced {} messages to agent state");
    co_return fmt::format("Resumed session: {}", file);
}

Task<std::expected<std::string, std::string>> session_new(CommandContext ctx) {
    auto hold = co_await hold_runs_for_session_change("starting a new session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    MAVO_LOG_INFO(kCommandsSessionLog, "[session_new] Creating new session");
    // Must come before start_new_session, after which the old conversation is no longer the
    // current one.
    co_await append_session_summary("session_new");
    auto id = co_await start_new_session();
    if (!id) co_return std::unexpected(std::move(id.error()));
    // Read before the agent's locks are taken, so the settings lock is not waited for while they
    // are held.
    bool zh = co_await ui_is_chinese();
    {
        auto agent_turn = co_await app_state().agent_turn->lock();
        auto agent = co_await app_state().agent->lock();
        // The mode is read under the agent's lock, which a mode switch holds
        // while it changes both: the tools and the prompt follow the mode
        // as it is when they are set.
        std::string mode = co_await current_tool_mode();
        auto tools = tools_for_mode(mode, working_folder(), ctx.app);
        // Without an agent the session is still created and its id returned.
        if (*agent) {
            (*agent)->clear_messages();
            (*agent)->set_system_prompt(tool_mode_prompt(mode, zh));
            (*agent)->set_tools(std::move(tools));
            MAVO_LOG_INFO(kCommandsSessionLog, "[session_new] Agent messages cleared");
        }
    }
    // Called after the block above has let the agent's locks go.
    co_await reset_status();
    MAVO_LOG_INFO(kCommandsSessionLog, "[session_new] New session created: {}", *id);
    co_return std::move(*id);
}

// Does what session_new does, then adds the chosen tools, memory and skills. The system prompt
// grows in steps, and their order matters: the mode's prompt replaces the whole text, while memory
// and then skills are appended to what is there. The agent's locks are taken anew for each step,
// and the hold keeps the whole sequence together.
Task<std::expected<std::string, std::string>> session_new_with_options(CommandContext ctx, NewSessionOptions options) {
    auto hold = co_await hold_runs_for_session_change("starting a new session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    constexpr std::string_view P = "session_new_with_options";
    MAVO_LOG_INFO(kCommandsSessionLog, "[{}] Creating new session with options", P);
    co_await append_session_summary(P);
    auto id = co_await start_new_session();
    if (!id) co_return std::unexpected(std::move(id.error()));
    const AppState& st = app_state();
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        if (*agent) {
            (*agent)->clear_messages();
            MAVO_LOG_INFO(kCommandsSessionLog, "[{}] Agent messages cleared", P);
        }
    }
    // Stands between the two blocks so that the settings lock is taken while the agent's locks are
    // free.
    bool zh = co_await ui_is_chinese();
    {
        auto agent_turn = co_await st.agent_turn->lock();
        auto agent = co_await st.agent->lock();
        // Read under the agent's lock, as a mode switch changes it: the
        // tools and the prompt set here follow the same mode.
        std::string mode = co_await current_tool_mode();
        auto tools = tools_from_names(mode, options.tools, working_folder(), ctx.app);
        if (*agent) {
            (*agent)->set_tools(std::move(tools));
            (*agent)->set_system_prompt(tool_mode_prompt(mode, zh));
            const auto names = tool_names_allowed(mode, options.tools);
            std::string list = "[";
            // Adds a quoted name each time, with a comma from the second on. For two names a and
            // b, list becomes ["a", "b" and the closing bracket comes from the log format.
            for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", \"" : "\"") + names[i] + "\"";
            MAVO_LOG_INFO(kCommandsSessionLog, "[{}] Tools set: {}]", P, list);
        }
    }
    if (options.load_memory) {
        auto load = [] { return mavo_ai_core::config::paths::load_memory_context(); };
        // The memory is read before the agent's locks are taken, so a slow disk does not hold up
        // the agent.
        std::string memory = co_await rt::run_blocking(std::move(load));
        // Memory of nothing but white space would add an empty section to the prompt, so it is
        // skipped.
        if (!mavo_base::text::trim(memory).empty()) {
            auto agent_turn = co_await st.agent_turn->lock();
            auto agent = co_await st.agent->lock();
            if (*agent) {
                // The prompt is read and written back under one hold of the lock, so no change
                // made in between is lost.
                std::string now = (*agent)->state().system_prompt;
                (*agent)->set_system_prompt(now + "\n\n# Memory from Previous Sessions\n\n" + memory + "\n\n---\n");
                MAVO_LOG_INFO(kCommandsSessionLog, "[{}] Memory loaded into system prompt", P);
            }
        }
    }
    if (!options.skills.empty()) {
        std::string block = co_await skills_prompt_block(options.skills);
        if (!block.empty()) {
            auto agent_turn = co_await st.agent_turn->lock();
            auto agent = co_await st.agent->lock();
            if (*agent) {
                std::string now = (*agent)->state().system_prompt;
                (*agent)->set_system_prompt(now + "\n" + block);
                std::string list = "[";
                for (std::size_t i = 0; i < options.skills.size(); ++i)
                    list += (i ? ", \"" : "\"") + options.skills[i] + "\"";
                MAVO_LOG_INFO(kCommandsSessionLog, "[{}] Skills loaded into system prompt: {}]", P, list);
            }
        }
    }
    co_await reset_status();
    MAVO_LOG_INFO(kCommandsSessionLog, "[{}] New session created: {}", P, *id);
    co_return std::move(*id);
}

Task<std::expected<std::string, std::string>> session_save(CommandContext) {
    // Takes no hold on runs, unlike the commands that switch the session: the current session
    // stays the same one.
    auto manager = co_await app_state().session_manager->lock();
    if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
    auto r = co_await (**manager).save();
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return path_text(*r);
}

Task<std::expected<std::string, std::string>> session_fork(CommandContext) {
    auto hold = co_await hold_runs_for_session_change("forking the session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    constexpr std::string_view kNone = "Session manager not initialized or no current session";
    MAVO_LOG_INFO(kCommandsSessionLog, "[session_fork] Creating fork");
    auto manager = co_await app_state().session_manager->lock();
    if (!manager->has_value()) co_return std::unexpected(std::string(kNone));
    auto r = co_await (**manager).fork(ss::current_dir_or_dot());
    if (!r) co_return std::unexpected(r.error().to_string());
    // An empty result without an error means there was no current session to fork, and it gets the
    // same message as a missing manager.
    if (!*r) co_return std::unexpected(std::string(kNone));
    MAVO_LOG_INFO(kCommandsSessionLog, "[session_fork] Switched to new session file: {}", **r);
    co_return std::move(**r);
}

Task<std::expected<std::string, std::string>> session_fork_at(CommandContext, std::string entry_id) {
    auto hold = co_await hold_runs_for_session_change("forking the session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    MAVO_LOG_INFO(kCommandsSessionLog, "[session_fork_at] Forking at entry: {}", first8(entry_id));
    std::string path;
    std::vector<mavo_ai_llm::LlmMessage> messages;
    // Tells a session without a current leaf from a path without messages. In the second case the
    // agent is still updated, with an empty list.
    bool sync = false;
    {
        auto manager = co_await app_state().session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
        // Makes the fork the manager's session, so the tree read below is that of the fork and not
        // of the one it came from.
        auto r = co_await (**manager).fork_and_truncate(entry_id, ss::current_dir_or_dot());
        if (!r) co_return std::unexpected(r.error().to_string());
        path = std::move(*r);
        // The agent gets the path as navigation gives it, summaries included,
        // so a fork after a compaction keeps the summarised context.
        ss::SessionTree copy = co_await (**manager).current_session();
        if (copy.current_leaf_id) {
            messages = summarised_path_messages(copy);
            sync = true;
        }
    }
    if (sync) co_await sync_agent(std::move(messages), "[session_fork_at] Synced {} messages to agent");
    MAVO_LOG_INFO(kCommandsSessionLog, "[session_fork_at] Forked to new session: {}", path);
    co_return path;
}

Task<std::expected<std::string, std::string>> session_navigate_to(CommandContext, std::string entry_id) {
    auto hold = co_await hold_runs_for_session_change("moving to another entry of the session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    std::vector<mavo_ai_llm::LlmMessage> messages;
    {
        auto manager = co_await app_state().session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
        auto r = co_await (**manager).navigate_to(entry_id);
        if (!r) co_return std::unexpected(r.error().to_string());
        messages = std::move(*r);
    }
    // Taken before the move, because the reply needs the count afterwards.
    std::size_t n = messages.size();
    co_await sync_agent(std::move(messages), "Synced {} messages to agent state");
    co_return fmt::format("Navigated to {}, {} messages loaded", first8(entry_id), n);
}

// Works in three phases: the plan is made under the manager's lock, the model is asked without it,
// and the result is applied under the lock again. The hold covers all three, as the plan must
// still fit the session when it is applied.
Task<std::expected<Value, std::string>> session_navigate_with_summary(CommandContext, std::string entry_id) {
    auto hold = co_await hold_runs_for_session_change("moving to another entry of the session");
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    namespace bs = ss::branch_summarization;
    std::optional<std::string> summary;
    std::vector<mavo_ai_llm::LlmMessage> messages;
    bs::BranchSummaryPlan plan;
    {
        auto manager = co_await app_state().session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
        plan = co_await bs::plan_branch_summary(**manager, entry_id, true);
    }
    // The model is asked with no lock held: the session's other commands and
    // chat answer while it thinks, and Stop ends the request.
    rt::CancelToken cancel;
    // Registered before the request starts, so that Stop can reach it from its first moment on.
    const std::uint64_t asking = register_summary(cancel);
    auto asked = co_await bs::request_branch_summary(plan, cancel);
    unregister_summary(asking);
    // Tested before the answer is looked at: a stopped request gives the stop message whether it
    // ended in an error or had just finished, and the summary is not applied.
    if (cancel.is_cancelled()) co_return std::unexpected(std::string(kSummaryStopped));
    // A summary that cannot be made is an error and nothing is pruned: the
    // branch stays rather than vanish without its summary.
    if (!asked) co_return std::unexpected(asked.error().to_string());
    {
        // The lock was free while the model worked, so the manager is looked up and checked again
        // and not taken over from the first phase.
        auto manager = co_await app_state().session_manager->lock();
        if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
        auto r = co_await bs::apply_branch_summary(**manager, plan, std::move(*asked));
        if (!r) co_return std::unexpected(r.error().to_string());
        // Applying may succeed without producing a summary. Then summary stays unset, and the
        // reply has summary_generated false and summary null.
        if (*r) summary = (*r)->summary;
    }
    {
        auto manager = co_await app_state().session_manager->lock();
        if (manager->has_value()) messages = summarised_path_messages(co_await (**manager).current_session());
    }
    co_await sync_agent(std::move(messages), "Synced {} messages to agent state after navigation");
    Value out = Value::object();
    out["navigated_to"] = entry_id;
    out["summary_generated"] = summary.has_value();
    out["summary"] = summary ? Value(*summary) : Value();
    co_return out;
}

Task<std::expected<Value, std::string>> session_get_tree(CommandContext) {
    auto manager = co_await app_state().session_manager->lock();
    if (!manager->has_value()) co_return std::unexpected(std::string(kNoManager));
    ss::SessionManager& m = **manager;
    // Declared after the manager's lock and so released before it. It stays in force while
    // tree_view works on references into the tree.
    auto guard = co_await m.tree_lock().read();
    co_return tree_view(m.tree());
}

// Exports the branch that ends at the current leaf, not the whole tree. The manager's lock is kept
// until the file is written.
Task<std::expected<std::string, std::string>> export_session(CommandContext) {
    auto manager = co_await app_state().session_manager->lock();
    if (!manager->has_value()) co_return std::unexpected(std::string("No session to export"));
    ss::SessionManager& m = **manager;
    fs::path dir = mavo_ai_core::config::paths::export_dir();
    {
        std::error_code ec;
        // A folder that exists already is no error here; ec is set only when it cannot be made.
        fs::create_directories(dir, ec);
        if (ec) co_return std::unexpected(fmt::format("Failed to create export directory: {}", ec.message()));
    }
    // The id is shortened first and then cleaned: "ab/cdef-123" gives "ab/cdef-" and then
    // "ab_cdef-". Without the cleaning, the slash would point into a folder that need not exist.
    fs::path file = dir / fmt::format("session_{}_{}.html", file_name_part(first8(m.session_id())),
                                      mavo_base::time::format_local(mavo_base::time::now(), "%Y-%m-%d_%H-%M-%S"));
    auto fail = [](const mavo_ai_core::CoreError& e) {
        return std::unexpected(fmt::format("Failed to export session: {}", e.to_string()));
    };
    ss::SessionTree tree = co_await m.current_session();
    if (!tree.current_leaf_id) co_return fail(mavo_ai_core::CoreError::session("No current leaf"));
    auto path = ss::TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
    if (!path) co_return fail(mavo_ai_core::CoreError::session("No current branch"));
    std::vector<ss::SessionEntry> entries;
    for (const auto& id : *path)
        if (auto e = tree.get_entry(id)) entries.push_back(*e);
    auto rows = export_message_list(entries);
    // The count in the page's header is that of the rows, so it includes summaries and every part
    // of a message that became several rows.
    sx::SessionExport header{m.session_id(), m.name, time_text(mavo_base::time::now()), rows.size()};
    std::string page = sx::build_session_export(header, rows);
    // page is taken by reference to spare a copy of a possibly large text. It must stay unchanged
    // until the job has ended, which is why the job is awaited right below.
    auto write = [file, &page]() -> std::expected<void, mavo_base::error::IoError> {
        // path-check: the program's own export folder
        return mavo_base::fs::write_file_atomic(file, page);
    };
    auto w = co_await rt::run_blocking(std::move(write));
    if (!w) co_return fail(mavo_ai_core::CoreError(w.error()));
    MAVO_LOG_INFO("mavo_ai_core::export", "[Export] Session exported to {} ({} messages)", path_text(file), rows.size());
    co_return path_text(file);
}

}  // namespace mavo_agent_lib::commands::session

namespace mavo_agent_lib::commands {

// Ends the branch summaries now being asked for; with none running it does nothing. Each waiting
// session_navigate_with_summary sees its token cancelled and returns without changing the session.
void stop_branch_summaries() {
    std::unordered_map<std::uint64_t, mavo_base::runtime::CancelToken> running;
    {
        std::lock_guard lk(session::g_summaries_mutex);
        // Takes the whole table in one step, so the tokens are cancelled with the mutex free and
        // requests that are ending can call unregister_summary meanwhile. A request registered
        // after this point is not stopped.
        running.swap(session::g_summaries);
    }
    for (const auto& [n, t] : running) t.cancel();
}

}  // namespace mavo_agent_lib::commands
