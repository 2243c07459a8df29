#include "mavo_ai_core/wiki/index/writeback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_ai_core/front_matter.hpp"
#include "mavo_ai_core/wiki/ast.hpp"
#include "mavo_ai_core/wiki/id.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_ai_core/wiki/syntax.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/hash/blake3.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::writeback {

namespace fs = std::filesystem;

#define TRY(expr)                                               \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(std::move(r_).error()); \
    } while (0)

namespace {

constexpr std::string_view kIndexWritebackLog = "mavo_ai_core::wiki::writeback";

WikiError io_error(const mavo_base::error::IoError& e) { return WikiError::io(e.text()); }

std::string trimmed(std::string_view s) { return std::string(mavo_base::text::trim(s)); }

bool is_blank(std::string_view s) { return mavo_base::text::trim(s).empty(); }

// The page file as text; none when it does not exist.
std::expected<std::optional<std::string>, WikiError> read_page_file(const fs::path& path) {
    auto t = mavo_base::error::read_regular_text_file(path, UINT64_MAX);
    if (!t) {
        if (t.error().is_not_found()) return std::optional<std::string>{};
        return std::unexpected(io_error(t.error()));
    }
    return std::optional<std::string>{std::move(*t)};
}

std::expected<std::string, WikiError> read_existing(const fs::path& path) {
    auto t = mavo_base::error::read_regular_text_file(path, UINT64_MAX);
    if (!t) return std::unexpected(io_error(t.error()));
    return std::move(*t);
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The number of lines a front matter at the very start of the text takes
// (its opening and closing "---" lines included); 0 without one.
std::size_t front_matter_lines(const std::vector<std::string>& lines) {
    const auto found = find_front_matter(lines, FrontMatterStart::FirstLine);
    return found && found->close ? *found->close + 1 : 0;
}

// Byte offset where line `n` starts (the end of the text past the last).
std::size_t line_offset(std::string_view text, std::size_t n) {
    if (n == 0 || text.empty()) return 0;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && ++seen == n) return i + 1;
    return text.size();
}

std::size_t first_line_of(const ast::ParsedBlock& b) { return b.src_line == 0 ? 0 : b.src_line - 1; }

std::optional<std::size_t> find_block(const std::vector<ast::ParsedBlock>& blocks, std::string_view id) {
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].id == id) return i;
    return std::nullopt;
}

bool keeps_indent(BlockKind k) { return k == BlockKind::Heading || k == BlockKind::Image || k == BlockKind::Math; }

// The mode a new page file gets: what the user's umask leaves of 0666.
unsigned new_file_mode() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return 0666u & ~static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 0644;
}

int rename_noreplace(const fs::path& root, const fs::path& from, const fs::path& to);

// Where a path of the wiki is removed, moved or made: inside the wiki,
// reached through its folder's handle (see mavo_base's WritePlace), so a
// folder traded for a link meanwhile carries nothing outside. Folders are
// made as mkdir makes them (the user's umask).
mavo_base::fs::WritePlace::Options inside(const fs::path& root, bool create_folders = false) {
    return {.within = root, .create_folders = create_folders, .folder_mode = 0777};
}

// Removes the file at `path` of the wiki; nothing there is no failure.
std::expected<void, mavo_base::error::IoError> remove_wiki_file(const fs::path& root, const fs::path& path) {
    auto r = mavo_base::fs::remove_file_within(path, inside(root));
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string page_lock_key(const WikiIndex& ix, std::string_view page_id) {
    std::string id(page_id);
    std::replace(id.begin(), id.end(), '\\', '/');
    return (ix.root() / id).lexically_normal().string();
}

}  // namespace

std::expected<fs::path, WikiError> page_file(const WikiIndex& ix, std::string_view page_id) {
    TRY(validate_page_path(page_id));
    return resolve_in_root(ix.root(), page_id);
}

namespace {

// A page file about to be made gets a name every system the wiki may be
// synced to can hold; one that exists already is kept as it is.
std::expected<void, WikiError> check_new_page_name(const fs::path& path, std::string_view page_id) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return {};
    return validate_portable_name(page_id, "page path");
}

}  // namespace

// ---------------------------------------------------------------------------
// Page locks

struct PageLock::Entry {
    std::recursive_mutex mu;
    std::size_t users = 0;
    // Held by the outermost holder in this process (under `mu`): writers of
    // the page in other processes (a second window) wait for it.
    std::size_t depth = 0;
    std::optional<mavo_base::fs::FileLock> across;
};

namespace {
std::mutex g_locks_mu;
std::unordered_map<std::string, std::unique_ptr<PageLock::Entry>> g_locks;

// One lock file per page in the index folder, named by the page's key: a
// page write in another process on the same wiki waits for this one's whole
// read, check, write and index update, as a second thread here does. A
// file system without locks leaves only the guard of the write itself.
std::optional<mavo_base::fs::FileLock> lock_across_processes(const WikiIndex& ix, const std::string& key) {
    const fs::path dir = ix.root() / ".index" / "locks";
    if (auto made = mavo_base::fs::create_private_dirs(dir); !made) {
        MAVO_LOG_WARN(kIndexWritebackLog, "{} is written without its lock: {}", key, made.error().text());
        return std::nullopt;
    }
    auto lock = mavo_base::fs::FileLock::acquire(dir / (mavo_base::hash::blake3_hex(key).substr(0, 32) + ".lock"));
    if (!lock) {
        MAVO_LOG_WARN(kIndexWritebackLog, "{} is written without its lock: {}", key, lock.error().text());
        return std::nullopt;
    }
    return std::move(*lock);
}
}  // namespace

PageLock lock_page(const WikiIndex& ix, std::string_view page_id) {
    PageLock l;
    l.key_ = page_lock_key(ix, page_id);
    {
        std::lock_guard g(g_locks_mu);
        auto& e = g_locks[l.key_];
        if (!e) e = std::make_unique<PageLock::Entry>();
        ++e->users;
        l.entry_ = e.get();
    }
    l.entry_->mu.lock();
    if (l.entry_->depth++ == 0) l.entry_->across = lock_across_processes(ix, l.key_);
    return l;
}

PageLock::PageLock(PageLock&& o) noexcept : key_(std::move(o.key_)), entry_(o.entry_) { o.entry_ = nullptr; }

PageLock& PageLock::operator=(PageLock&& o) noexcept {
    if (this != &o) {
        PageLock dead(std::move(*this));
        key_ = std::move(o.key_);
        entry_ = o.entry_;
        o.entry_ = nullptr;
    }
    return *this;
}

PageLock::~PageLock() {
    if (!entry_) return;
    if (--entry_->depth == 0) entry_->across.reset();
    entry_->mu.unlock();
    std::lock_guard g(g_locks_mu);
    if (--entry_->users == 0) g_locks.erase(key_);
}

// ---------------------------------------------------------------------------
// Shared pieces

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    for (auto l : syntax::split_lines(text)) out.emplace_back(l);
    return out;
}

namespace {

void render_into(RenderResult& out, const std::string& id, const WriteBlockOp& op, std::size_t indent,
                 bool has_page_children);

// Each line of `content` behind `ind`; blank lines stay empty. Lines of a
// block nested in a list item must be indented to stay inside the item.
std::string indented(std::string_view content, const std::string& ind) {
    std::string out;
    bool first = true;
    for (auto l : syntax::split_lines(content)) {
        if (!first) out += '\n';
        first = false;
        if (!is_blank(l)) out += ind;
        out.append(l);
    }
    return out;
}

std::vector<std::string> group_lines(std::string_view content) {
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> cur;
    bool cur_list = false;
    auto is_list = [](std::string_view l) {
        std::string_view t = mavo_base::text::trim(l);
        return t.size() >= 2 && t.substr(0, 2) == "- ";
    };
    for (auto line : syntax::split_lines(content)) {
        if (is_blank(line)) {
            if (!cur.empty()) groups.push_back(std::move(cur)), cur.clear();
            continue;
        }
        const bool list = is_list(line);
        if (!cur.empty() && list != cur_list) groups.push_back(std::move(cur)), cur.clear();
        cur_list = list;
        cur.emplace_back(mavo_base::text::trim_end(line));
    }
    if (!cur.empty()) groups.push_back(std::move(cur));
    std::vector<std::string> joined;
    for (auto& g : groups) joined.push_back(join_lines(g));
    return joined;
}

void render_paragraph(RenderResult& out, const std::string& id, const std::string& content, const std::string& ind) {
    if (content.find('\n') == std::string::npos) {
        out.text += ind + content + " ^" + id + "\n";
        out.own_ids.push_back(id);
        return;
    }
    auto groups = group_lines(content);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::string gid = g == 0 ? id : id::new_block_id();
        auto lines = split_lines(groups[g]);
        bool all_list = !lines.empty();
        for (const auto& l : lines) {
            std::string_view t = mavo_base::text::trim_start(l);
            if (t.size() < 2 || t.substr(0, 2) != "- ") all_list = false;
        }
        if (all_list) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const std::string iid = i + 1 == lines.size() ? gid : id::new_block_id();
                out.text += ind + std::string(mavo_base::text::trim_start(lines[i])) + " ^" + iid + "\n";
                out.own_ids.push_back(iid);
            }
        } else {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                out.text += ind + std::string(mavo_base::text::trim_start(lines[i]));
                if (i + 1 == lines.size()) out.text += " ^" + gid;
                out.text += "\n";
            }
            out.own_ids.push_back(gid);
        }
        out.text += "\n";
    }
}

void render_into(RenderResult& out, const std::string& id, const WriteBlockOp& op, std::size_t indent,
                 bool has_page_children) {
    const std::string ind(indent, ' ');
    const std::string content = trimmed(op.content);
    switch (op.kind) {
        case BlockKind::Heading: {
            int level = op.heading_level.value_or(1);
            level = std::clamp(level, 1, 6);
            out.text += ind + std::string(static_cast<std::size_t>(level), '#') + " " + content + " ^" + id + "\n";
            out.own_ids.push_back(id);
            break;
        }
        case BlockKind::ListItem:
            out.text += ind + "- " + content + " ^" + id + "\n";
            out.own_ids.push_back(id);
            break;
        case BlockKind::Paragraph:
            render_paragraph(out, id, content, ind);
            break;
        case BlockKind::Code:
            // The anchor stands in the opening fence's info string: a closing
            // fence followed by text is no closing fence, and the block would
            // run on to the end of the page.
            // Nested in a list item, the code's lines take the item's indent
            // too, or the first of them would end the item and the block.
            out.text += ind + "```" + op.code_lang.value_or("") + " ^" + id + "\n" +
                        (indent > 0 ? indented(op.content, ind) : op.content) + "\n" + ind + "```\n";
            out.own_ids.push_back(id);
            break;
        case BlockKind::Quote: {
            std::string q;
            for (auto l : syntax::split_lines(op.content)) q += ind + "> " + std::string(l) + "\n";
            if (!q.empty()) {
                q.pop_back();
                q += " ^" + id + "\n";
            }
            out.text += q;
            out.own_ids.push_back(id);
            break;
        }
        case BlockKind::Table:
            out.text += (indent > 0 ? indented(op.content, ind) : op.content) + "\n" + ind + "^" + id + "\n";
            out.own_ids.push_back(id);
            break;
        case BlockKind::Image:
            out.text += ind + "![" + content + "](" + op.media_path.value_or("") + ") ^" + id + "\n";
            out.own_ids.push_back(id);
            break;
        case BlockKind::Math:
            out.text += ind + "$$\n" + content + "\n" + ind + "$$ ^" + id + "\n";
            out.own_ids.push_back(id);
            break;
    }
    const std::size_t child_indent = keeps_indent(op.kind) ? indent : indent + 2;
    if (!op.properties.empty()) {
        const bool item = op.kind == BlockKind::ListItem;
        if (indent == 0 && !(item && (has_page_children || !op.children.empty()))) {
            if (out.text.size() < 2 || !out.text.ends_with("\n\n")) out.text += '\n';
            for (const auto& [k, v] : op.properties) out.text += ind + k + ":: " + v + "\n\n";
        } else {
            // A property paragraph at this place would end the list the
            // item has children in, or be folded into the enclosing item
            // (which then loses its anchor). Property items, the form
            // set_property writes, land on the block before them instead:
            // nested under a list item, after a blank line under any other.
            std::string pind = ind;
            if (item) pind = std::string(indent + 2, ' ');
            else if (out.text.size() < 2 || !out.text.ends_with("\n\n")) out.text += '\n';
            for (const auto& [k, v] : op.properties) out.text += pind + "- " + k + ":: " + v + "\n";
            if (!item) out.text += '\n';
        }
    }
    for (const auto& child : op.children) {
        RenderResult r;
        render_into(r, id::new_block_id(), child, child_indent, false);
        out.text += r.text;
        std::vector<std::string> all = r.own_ids;
        for (auto& ids : r.child_ids) all.insert(all.end(), ids.begin(), ids.end());
        out.child_ids.push_back(std::move(all));
    }
}

}  // namespace

RenderResult render_block(const std::string& id, const WriteBlockOp& op, std::size_t indent) {
    RenderResult r;
    render_into(r, id, op, indent, false);
    return r;
}

namespace {
// As render_block, for a block whose page already holds children of it
// (an update re-renders only the block's own lines).
RenderResult render_in_place(const std::string& id, const WriteBlockOp& op, std::size_t indent,
                             bool has_page_children) {
    RenderResult r;
    render_into(r, id, op, indent, has_page_children);
    return r;
}
}  // namespace

std::expected<std::pair<std::size_t, std::size_t>, WikiError> block_line_range(
    const std::vector<ast::ParsedBlock>& blocks, std::string_view id, bool include_children) {
    auto i = find_block(blocks, id);
    if (!i) return std::unexpected(WikiError::block_not_found(std::string(id)));
    const std::size_t first = first_line_of(blocks[*i]);
    std::size_t end = kToEnd;
    for (std::size_t k = *i + 1; k < blocks.size(); ++k) {
        if (!include_children || blocks[k].depth <= blocks[*i].depth) {
            end = first_line_of(blocks[k]);
            break;
        }
    }
    return std::pair{first, end};
}

std::size_t indent_width(std::string_view line) {
    std::size_t n = 0, pos = 0;
    while (pos < line.size()) {
        std::size_t at = pos;
        auto c = mavo_base::text::next_char(line, pos);
        if (!c || !mavo_base::text::is_white_space(*c)) {
            pos = at;
            break;
        }
        ++n;
    }
    return n;
}

std::string leading_whitespace(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t at = pos;
        auto c = mavo_base::text::next_char(line, pos);
        if (!c || !mavo_base::text::is_white_space(*c)) return std::string(line.substr(0, at));
    }
    return std::string(line);
}

std::expected<void, WikiError> check_expected_hash(std::string_view page_id, std::string_view text,
                                                   const std::optional<std::string>& expected) {
    if (!expected) return {};
    const std::string want = trimmed(*expected);
    if (want.empty()) return {};
    const std::string current = mavo_base::hash::blake3_hex(text);
    if (current != want)
        return std::unexpected(
            WikiError::other(fmt::format("content hash mismatch for {}: expected {}, current {}", page_id, want, current)));
    return {};
}

std::string unified_diff(std::string_view before, std::string_view after) {
    if (before == after) return {};
    auto b = syntax::split_lines(before);
    auto a = syntax::split_lines(after);
    std::string out = "--- before\n+++ after\n";
    // Lines the two texts share at their start and end are in both, so
    // only the lines between can be listed. A block written into a long
    // page leaves a few there: each is looked for in the other text
    // directly rather than through sets of all its lines.
    std::size_t head = 0;
    while (head < b.size() && head < a.size() && b[head] == a[head]) ++head;
    std::size_t tail = 0;
    while (tail < b.size() - head && tail < a.size() - head && b[b.size() - 1 - tail] == a[a.size() - 1 - tail]) ++tail;
    const std::size_t changed = (b.size() - head - tail) + (a.size() - head - tail);
    if (changed <= 64) {
        auto in = [](const std::vector<std::string_view>& lines, std::string_view l) {
            return std::find(lines.begin(), lines.end(), l) != lines.end();
        };
        for (std::size_t i = head; i < b.size() - tail; ++i)
            if (!in(a, b[i])) out.append("-").append(b[i]).append("\n");
        for (std::size_t i = head; i < a.size() - tail; ++i)
            if (!in(b, a[i])) out.append("+").append(a[i]).append("\n");
        return out;
    }
    std::unordered_set<std::string_view> bs(b.begin(), b.end()), as(a.begin(), a.end());
    for (auto l : b)
        if (!as.contains(l)) out.append("-").append(l).append("\n");
    for (auto l : a)
        if (!bs.contains(l)) out.append("+").append(l).append("\n");
    return out;
}

namespace {

// Brings the index in line with a page file just written. A page holding
// an anchor that another block already has is indexed too (the duplicate
// under an id of its own, see the ingest), so the write is whole.
std::expected<void, WikiError> index_written(WikiIndex& ix, const fs::path& path) {
    auto r = ix.upsert_page(path);
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

namespace {

// Pages are written as the user's other files are (user_file.hpp), with the
// mode a new file (or folder) of the user gets, and only inside the wiki's
// `root` when given: a page's path is the model's or the page's to name.
mavo_base::fs::UserFileOptions page_options(const fs::path& root) {
    mavo_base::fs::UserFileOptions o;
    o.atomic = mavo_base::fs::AtomicWriteOptions{.mode = new_file_mode(), .within = root, .folder_mode = 0777};
    return o;
}

WikiError write_error(const mavo_base::fs::UserFileFailure& f) {
    using Kind = mavo_base::fs::UserFileFailure::Kind;
    if (f.kind == Kind::Changed || f.kind == Kind::NotText || f.kind == Kind::Refused) return WikiError::other(f.message());
    return WikiError::io(f.message());
}

}  // namespace

std::expected<bool, WikiError> change_file(const fs::path& path, const FileChange& change, const fs::path& root) {
    auto o = page_options(root);
    auto r = mavo_base::fs::update_user_file(
        path,
        [&](const mavo_base::fs::UserFileText& read) -> std::expected<std::optional<std::string>, std::string> {
            return change(read.exists ? std::optional<std::string_view>(read.text()) : std::nullopt);
        },
        o);
    if (!r) return std::unexpected(write_error(r.error()));
    return *r;
}

std::expected<void, WikiError> replace_file(const fs::path& path, std::string_view text, const fs::path& root) {
    auto o = page_options(root);
    // Whatever stands there is replaced, even bytes that are not text.
    o.hand_over_non_text = true;
    auto r = mavo_base::fs::update_user_file(
        path,
        [&](const mavo_base::fs::UserFileText&) -> std::expected<std::optional<std::string>, std::string> {
            return std::string(text);
        },
        o);
    if (!r) return std::unexpected(write_error(r.error()));
    return {};
}

namespace {

// How often a write starts again from a text another program saved while it
// was being made, before the caller is told to try later.
constexpr int kCommitTries = 8;

// What must stand between a page's text and text added after it so that the
// added text starts a block of its own: a blank line, unless one is there.
std::string gap_before(std::string_view text, std::string_view added) {
    auto ends_blank = [](std::string_view t) { return t.ends_with("\n\n") || t.ends_with("\n\r\n"); };
    auto starts_line_end = [](std::string_view t) { return t.starts_with("\n") || t.starts_with("\r\n"); };
    if (mavo_base::text::trim(text).empty() || ends_blank(text)) return {};
    const bool line_ended = text.ends_with('\n');
    if (line_ended) return starts_line_end(added) ? std::string() : std::string("\n");
    if (added.starts_with("\n\n") || added.starts_with("\r\n\r\n") || added.starts_with("\n\r\n")) return {};
    return starts_line_end(added) ? std::string("\n") : std::string("\n\n");
}

// Puts `text` in place of the file only if the file still holds `expected`
// (none: no file), through the one way user files are written; text another
// program only appended, before the rename or just after it, stays after
// it and comes back. Nullopt when the file changed otherwise. `text` is
// what the file is to hold: a byte-order mark the file had and `text` lacks
// goes in all the same (`text` gets it too).
std::expected<std::optional<mavo_base::fs::UserFileWritten>, WikiError> replace_if_unchanged(
    const fs::path& root, const fs::path& path, const std::optional<std::string>& expected, std::string& text) {
    const auto as_read = mavo_base::fs::user_file_text(expected);
    if (as_read.has_bom() && !text.starts_with(mavo_base::fs::kUtf8Bom)) text.insert(0, mavo_base::fs::kUtf8Bom);
    std::string_view body = text;
    if (as_read.has_bom()) body.remove_prefix(mavo_base::fs::kUtf8Bom.size());
    auto r = mavo_base::fs::write_user_file(path, as_read, body, page_options(root));
    if (r) return std::optional<mavo_base::fs::UserFileWritten>(std::move(*r));
    if (r.error().kind == mavo_base::fs::UserFileFailure::Kind::Changed) return std::nullopt;
    return std::unexpected(write_error(r.error()));
}

}  // namespace

std::expected<CommitResult, WikiError> commit_page_change(WikiIndex& ix, const fs::path& file,
                                                          std::optional<std::string> before, const Remake& remake,
                                                          bool dry_run) {
    std::optional<std::string> after;
    CommitResult r;
    for (int attempt = 1;;) {
        if (!after) {
            auto made = remake(before);
            if (!made) return std::unexpected(made.error());
            const std::string_view was = before ? std::string_view(*before) : std::string_view();
            r = CommitResult{unified_diff(was, *made), !before || was != *made};
            if (dry_run || !r.changed) return r;
            after = std::move(*made);
        }
        // A new page's missing folders are made by the write itself.
        auto placed = replace_if_unchanged(ix.root(), file, before, *after);
        if (!placed) return std::unexpected(placed.error());
        if (!*placed) {
            auto now = read_page_file(file);
            if (!now) return std::unexpected(now.error());
            if (++attempt > kCommitTries)
                return std::unexpected(WikiError::other(
                    fmt::format("{} keeps changing on disk; nothing was written, try again", file.filename().string())));
            before = std::move(*now);
            after.reset();
            continue;
        }
        if (const std::string& added = (*placed)->appended; !added.empty()) {
            // Text another program added at the end follows the change as
            // blocks of its own: joined without a blank line, a paragraph
            // added would become part of the last block written here.
            if (const std::string gap = gap_before(*after, added); !gap.empty()) {
                std::string spaced_text = *after + gap + added;
                auto spaced = replace_if_unchanged(ix.root(), file, *after + added, spaced_text);
                if (spaced && *spaced) {
                    *after += gap;
                    *after += (*spaced)->appended;
                }
            }
            *before += added;
            *after += added;
        }
        if (auto indexed = index_written(ix, file); !indexed) {
            // The file is put back (unless someone changed it since), so the
            // page and its index still agree and a retry writes once.
            if (before) {
                std::string old_text = *before;
                auto back = replace_if_unchanged(ix.root(), file, after, old_text);
                if (back && *back) (void)ix.upsert_page(file);
            } else {
                auto now = read_page_file(file);
                if (now && *now == after) (void)remove_wiki_file(ix.root(), file);
            }
            return std::unexpected(indexed.error());
        }
        // Once more after the index update, which a late append may outlast;
        // what it carries is indexed as any outside change is.
        if (auto& replaced = (*placed)->replaced) {
            auto place = mavo_base::fs::WritePlace::open(file, {.within = ix.root()});
            if (place && mavo_base::fs::carry_late_appends(*replaced, *place)) (void)index_written(ix, file);
        }
        return r;
    }
}

std::expected<void, WikiError> write_page(WikiIndex& ix, const std::string& page_id, std::string_view text,
                                          const std::optional<std::string>& expected_hash) {
    auto file = page_file(ix, page_id);
    if (!file) return std::unexpected(file.error());
    const fs::path path = *file;
    auto lock = lock_page(ix, page_id);
    auto read = read_page_file(path);
    if (!read) return std::unexpected(read.error());
    if (!*read) TRY(check_new_page_name(path, page_id));
    // The text is put in place only over the text it was checked against,
    // compared again once it lies written beside the page: another
    // program's save that lands meanwhile is checked in its turn (and
    // refused when the caller named the text it replaces), never undone.
    auto remake = [&](const std::optional<std::string>& current) -> std::expected<std::string, WikiError> {
        if (expected_hash && !trimmed(*expected_hash).empty()) {
            if (!current) return std::unexpected(WikiError::other(fmt::format("page not found: {}", page_id)));
            TRY(check_expected_hash(page_id, *current, expected_hash));
        }
        return std::string(text);
    };
    auto c = commit_page_change(ix, path, std::move(*read), remake, false);
    if (!c) return std::unexpected(c.error());
    // Unchanged text writes nothing; the index still learns of the file.
    if (!c->changed) TRY(index_written(ix, path));
    return {};
}

std::expected<void, WikiError> create_page(WikiIndex& ix, const std::string& page_id, std::string_view text) {
    auto file = page_file(ix, page_id);
    if (!file) return std::unexpected(file.error());
    const fs::path path = *file;
    auto lock = lock_page(ix, page_id);
    TRY(check_new_page_name(path, page_id));
    // Written whole beside it (its missing folders made on the way), then
    // put in place only while no file has the name: an editor's file made
    // meanwhile stays.
    auto placed = mavo_base::fs::write_user_file(path, mavo_base::fs::UserFileText{}, text, page_options(ix.root()));
    if (!placed) {
        if (placed.error().kind == mavo_base::fs::UserFileFailure::Kind::Changed)
            return std::unexpected(WikiError::other(fmt::format("page already exists: {}", page_id)));
        return std::unexpected(write_error(placed.error()));
    }
    TRY(index_written(ix, path));
    return {};
}

fs::path assets_dir(const fs::path& root, std::string_view page_id) {
    std::string id(page_id);
    std::replace(id.begin(), id.end(), '\\', '/');
    fs::path p(id);
    std::string stem = p.stem().string();
    if (stem.empty() || !mavo_base::text::is_valid_utf8(stem)) stem = "page";
    return root / p.parent_path() / (stem + ".assets");
}

// ---------------------------------------------------------------------------
// Block operations

namespace {

std::expected<void, WikiError> apply_meta(WikiIndex& ix, const std::vector<std::string>& ids,
                                          const std::optional<BlockMetaUpdate>& meta) {
    if (!meta) return {};
    for (const auto& id : ids) TRY(metadata::set_block_meta(ix, id, *meta));
    return {};
}

// The block from the index with the lock of its page held; the page is
// looked up again under the lock in case the block moved meanwhile.
struct LockedBlock {
    Block block;
    PageLock lock;
};

std::expected<LockedBlock, WikiError> locked_block(WikiIndex& ix, const std::string& id) {
    auto b = ix.get_block(id, false);
    if (!b) return std::unexpected(b.error());
    for (int tries = 0;; ++tries) {
        auto lock = lock_page(ix, b->page_id);
        auto again = ix.get_block(id, false);
        if (!again) return std::unexpected(again.error());
        if (again->page_id == b->page_id) return LockedBlock{std::move(*again), std::move(lock)};
        // The lock held is the old page's: editing under it would race the
        // block's new page. After a few moves the caller is told instead.
        if (tries >= 3)
            return std::unexpected(
                WikiError::other(fmt::format("block {} keeps moving between pages; try again", id)));
        b = std::move(again);
    }
}

// The page reader folds a paragraph inside a list item into the item's own
// text: a paragraph, image or math block written there would not come back
// as a block, and its anchor would take the item's place.
std::expected<void, WikiError> check_nesting(const WriteBlockOp& op, bool under_item) {
    if (under_item && (op.kind == BlockKind::Paragraph || op.kind == BlockKind::Image || op.kind == BlockKind::Math))
        return std::unexpected(WikiError::other(
            fmt::format("a {} block cannot be nested in a list item", text_of(op.kind))));
    for (const auto& child : op.children) TRY(check_nesting(child, under_item || op.kind == BlockKind::ListItem));
    return {};
}

std::string join_with_end(const std::vector<std::string>& lines, bool old_ended, bool only_if_not_empty) {
    std::string out = join_lines(lines);
    if (old_ended && (!only_if_not_empty || !out.empty())) out += '\n';
    return out;
}

}  // namespace

std::expected<WriteBlockResult, WikiError> write_block(WikiIndex& ix, const WriteBlockOp& op) {
    auto file = page_file(ix, op.page);
    if (!file) return std::unexpected(file.error());
    const fs::path path = *file;
    auto lock = lock_page(ix, op.page);
    auto read = read_page_file(path);
    if (!read) return std::unexpected(read.error());
    if (!*read) TRY(check_new_page_name(path, op.page));
    const std::string new_id = id::new_block_id();
    RenderResult rendered;
    auto remake = [&](const std::optional<std::string>& current) -> std::expected<std::string, WikiError> {
        const std::string text = current.value_or("");
        TRY(check_expected_hash(op.page, text, op.expected_hash));
        auto planned = plan_write(text, op, new_id);
        if (!planned) return std::unexpected(planned.error());
        rendered = std::move(planned->rendered);
        return std::move(planned->text);
    };
    auto c = commit_page_change(ix, path, std::move(*read), remake, op.dry_run);
    if (!c) return std::unexpected(c.error());
    WriteBlockResult result{new_id, c->diff, false};
    if (op.dry_run) return result;
    TRY(apply_meta(ix, rendered.own_ids, op.meta));
    for (std::size_t i = 0; i < op.children.size() && i < rendered.child_ids.size(); ++i)
        TRY(apply_meta(ix, rendered.child_ids[i], op.children[i].meta));
    result.committed = true;
    return result;
}

std::expected<PlannedWrite, WikiError> plan_write(const std::string& text, const WriteBlockOp& op,
                                                  const std::string& new_id) {
    const auto parsed_shared = ast::parse_page_shared(text);
    const auto& blocks = parsed_shared->blocks;
    const auto lines = split_lines(text);

    std::size_t offset = 0, indent = 0;
    const bool has_parent = op.parent && !mavo_base::text::trim(*op.parent).empty();
    if (has_parent) {
        auto pi = find_block(blocks, *op.parent);
        if (!pi) return std::unexpected(WikiError::block_not_found(*op.parent));
        const auto& parent = blocks[*pi];
        const std::size_t pfirst = first_line_of(parent);
        indent = (pfirst < lines.size() ? indent_width(lines[pfirst]) : 0) + (keeps_indent(parent.kind) ? 0 : 2);
        std::vector<std::size_t> kids;
        for (std::size_t k = 0; k < blocks.size(); ++k)
            if (blocks[k].parent == *pi) kids.push_back(k);
        auto child_target = [&](const std::string& tid) -> std::expected<std::size_t, WikiError> {
            auto ti = find_block(blocks, tid);
            if (!ti) return std::unexpected(WikiError::block_not_found(tid));
            if (blocks[*ti].parent != *pi)
                return std::unexpected(WikiError::other(
                    fmt::format("target block {} is not a direct child of parent {}", tid, parent.id)));
            return *ti;
        };
        std::size_t target = 0;
        if (std::holds_alternative<InsertFirst>(op.position)) {
            if (!kids.empty()) target = first_line_of(blocks[kids.front()]);
            else if (*pi + 1 < blocks.size()) target = first_line_of(blocks[*pi + 1]);
            else target = lines.size();
            target = std::min(target, lines.size());
        } else if (std::holds_alternative<InsertLast>(op.position)) {
            auto r = block_line_range(blocks, parent.id, true);
            target = std::min(r->second, lines.size());
        } else if (auto* after = std::get_if<InsertAfter>(&op.position)) {
            auto ti = child_target(after->id);
            if (!ti) return std::unexpected(ti.error());
            target = std::min(block_line_range(blocks, after->id, true)->second, lines.size());
        } else {
            const auto& before = std::get<InsertBefore>(op.position);
            auto ti = child_target(before.id);
            if (!ti) return std::unexpected(ti.error());
            target = first_line_of(blocks[*ti]);
        }
        offset = line_offset(text, target);
        bool in_item = false;
        for (std::optional<std::size_t> a = *pi; a && !in_item; a = blocks[*a].parent)
            in_item = blocks[*a].kind == BlockKind::ListItem;
        TRY(check_nesting(op, in_item));
    } else {
        TRY(check_nesting(op, false));
        auto anchor_line_start = [&](const std::string& tid) -> std::optional<std::size_t> {
            auto at = text.find("^" + tid);
            if (at == std::string::npos) return std::nullopt;
            auto nl = text.rfind('\n', at);
            return nl == std::string::npos ? 0 : nl + 1;
        };
        if (std::holds_alternative<InsertFirst>(op.position)) {
            offset = 0;
        } else if (std::holds_alternative<InsertLast>(op.position)) {
            offset = text.size();
        } else if (auto* after = std::get_if<InsertAfter>(&op.position)) {
            if (auto ai = find_block(blocks, after->id)) {
                // After the block's own lines with its property lines: a
                // code block's anchor stands on its opening fence, and the
                // line after a list item's anchor may hold its children,
                // which stay with it.
                const bool with_children = blocks[*ai].kind == BlockKind::ListItem;
                auto r = block_line_range(blocks, after->id, with_children);
                offset = line_offset(text, std::min(r->second, lines.size()));
            } else if (auto at = text.find("^" + after->id); at == std::string::npos) {
                offset = text.size();
            } else {
                auto nl = text.find('\n', at);
                offset = nl == std::string::npos ? text.size() : nl + 1;
            }
        } else {
            const auto& before = std::get<InsertBefore>(op.position);
            // A parsed block starts at its first line: its anchor may stand on
            // its last (code, quote, table, multi-line paragraph).
            if (auto bi = find_block(blocks, before.id)) offset = line_offset(text, first_line_of(blocks[*bi]));
            else offset = anchor_line_start(before.id).value_or(0);
        }
        // Nothing goes in front of the front matter or inside it: the page
        // would lose its title and data.
        if (const std::size_t fm = front_matter_lines(lines); fm > 0) offset = std::max(offset, line_offset(text, fm));
    }

    auto rendered = render_block(new_id, op, indent);
    std::string block = rendered.text;
    if (block.empty() || block.back() != '\n') block += '\n';
    // A blank line on both sides: without one, a paragraph after a
    // paragraph, list item or quote line is a continuation of it, and the
    // two blocks merge when the page is read again.
    std::string prefix;
    if (!text.empty()) {
        if (offset > 0) {
            if (text[offset - 1] != '\n') prefix += '\n';
            if (offset == 1 || !(text[offset - 1] == '\n' && text[offset - 2] == '\n')) prefix += '\n';
        }
        if (offset < text.size() && text[offset] != '\n' && !block.ends_with("\n\n")) block += '\n';
    }
    return PlannedWrite{text.substr(0, offset) + prefix + block + text.substr(offset), std::move(rendered)};
}

namespace {

// One block's page changed by `edit`: the block found with its page's lock
// held, then the change made from the page's text and its parse each time
// it is tried (see commit_page_change), after the caller's expected hash
// is checked against that text.
using BlockEdit = std::function<std::expected<std::string, WikiError>(const std::string* text, const ast::ParsedPage& parsed,
                                                                      const Block& stored)>;

std::expected<BlockChangeResult, WikiError> change_block_page(WikiIndex& ix, const std::string& block_id,
                                                              const std::optional<std::string>& expected_hash,
                                                              bool dry_run, const BlockEdit& edit) {
    auto lb = locked_block(ix, block_id);
    if (!lb) return std::unexpected(lb.error());
    const Block& stored = lb->block;
    auto file = page_file(ix, stored.page_id);
    if (!file) return std::unexpected(file.error());
    auto read = read_existing(*file);
    if (!read) return std::unexpected(read.error());
    auto remake = [&](const std::optional<std::string>& current) -> std::expected<std::string, WikiError> {
        if (!current) return std::unexpected(WikiError::block_not_found(block_id));
        TRY(check_expected_hash(stored.page_id, *current, expected_hash));
        const auto parsed = ast::parse_page_shared(*current);
        return edit(&*current, *parsed, stored);
    };
    auto c = commit_page_change(ix, *file, std::move(*read), remake, dry_run);
    if (!c) return std::unexpected(c.error());
    return BlockChangeResult{stored.page_id, block_id, c->diff, !dry_run && c->changed, c->changed};
}

}  // namespace

std::expected<BlockChangeResult, WikiError> update_block(WikiIndex& ix, const UpdateBlockOp& op) {
    auto edit = [&](const std::string* text, const ast::ParsedPage& parsed,
                    const Block& stored) -> std::expected<std::string, WikiError> {
        auto bi = find_block(parsed.blocks, op.block_id);
        if (!bi) return std::unexpected(WikiError::block_not_found(op.block_id));
        auto lines = split_lines(*text);
        const std::size_t first = first_line_of(parsed.blocks[*bi]);
        std::size_t end = *bi + 1 < parsed.blocks.size() ? first_line_of(parsed.blocks[*bi + 1]) : lines.size();

        WriteBlockOp desc;
        desc.kind = op.kind.value_or(stored.kind);
        desc.content = op.content.value_or(stored.content);
        desc.heading_level = op.heading_level ? op.heading_level : stored.heading_level;
        desc.code_lang = op.code_lang ? op.code_lang : stored.code_lang;
        desc.media_path = op.media_path ? op.media_path : stored.media_path;
        desc.properties = op.properties.value_or(stored.properties);
        const std::size_t indent = first < lines.size() ? indent_width(lines[first]) : 0;
        const bool has_kids = *bi + 1 < parsed.blocks.size() && parsed.blocks[*bi + 1].parent == *bi;
        std::string rendered = render_in_place(op.block_id, desc, indent, has_kids).text;
        while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
        auto new_lines = split_lines(rendered);
        end = std::min(end, lines.size());
        const std::size_t start = std::min(first, lines.size());
        if (end < lines.size() && !is_blank(lines[end]) && !new_lines.empty() && !is_blank(new_lines.back()))
            new_lines.emplace_back();
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start),
                    lines.begin() + static_cast<std::ptrdiff_t>(std::max(start, end)));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start), new_lines.begin(), new_lines.end());
        return join_with_end(lines, text->ends_with("\n"), false);
    };
    return change_block_page(ix, op.block_id, op.expected_hash, op.dry_run, edit);
}

std::expected<BlockChangeResult, WikiError> move_block(WikiIndex& ix, const MoveBlockOp& op) {
    auto edit = [&](const std::string* text, const ast::ParsedPage& parsed,
                    const Block&) -> std::expected<std::string, WikiError> {
        auto range = block_line_range(parsed.blocks, op.block_id, op.include_children);
        if (!range) return std::unexpected(range.error());
        auto lines = split_lines(*text);
        const std::size_t start = std::min(range->first, lines.size());
        const std::size_t end = std::max(start, std::min(range->second, lines.size()));
        const std::size_t count = end - start;

        std::size_t target = 0;
        bool relative = false;
        if (std::holds_alternative<InsertFirst>(op.position)) {
            // After the front matter, never in front of it.
            target = front_matter_lines(lines);
            if (target > start) target = target >= end ? target - count : start;
        } else if (std::holds_alternative<InsertLast>(op.position)) {
            target = lines.size() - count;
        } else if (auto* a = std::get_if<InsertAfter>(&op.position)) {
            auto r = block_line_range(parsed.blocks, a->id, true);
            if (!r) return std::unexpected(r.error());
            target = std::min(r->second, lines.size());
            relative = true;
        } else {
            const auto& b = std::get<InsertBefore>(op.position);
            auto r = block_line_range(parsed.blocks, b.id, true);
            if (!r) return std::unexpected(r.error());
            target = r->first;
            relative = true;
        }
        if (relative) {
            if (target >= start && target < end)
                return std::unexpected(WikiError::other("cannot move a block relative to itself or its children"));
            if (target >= end) target -= count;
        }
        std::vector<std::string> moved(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                       lines.begin() + static_cast<std::ptrdiff_t>(end));
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end));
        target = std::min(target, lines.size());
        if (!moved.empty()) {
            if (target > 0 && !is_blank(moved.front()) && !is_blank(lines[target - 1])) moved.insert(moved.begin(), "");
            if (target < lines.size() && !is_blank(lines[target]) && !is_blank(moved.back())) moved.emplace_back();
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(target), moved.begin(), moved.end());
        return join_with_end(lines, text->ends_with("\n"), true);
    };
    return change_block_page(ix, op.block_id, op.expected_hash, op.dry_run, edit);
}

std::expected<BlockChangeResult, WikiError> delete_block(WikiIndex& ix, const DeleteBlockOp& op) {
    auto edit = [&](const std::string* text, const ast::ParsedPage& parsed,
                    const Block&) -> std::expected<std::string, WikiError> {
        auto range = block_line_range(parsed.blocks, op.block_id, op.include_children);
        if (!range) return std::unexpected(range.error());
        auto lines = split_lines(*text);
        const std::size_t start = std::min(range->first, lines.size());
        const std::size_t end = std::max(start, std::min(range->second, lines.size()));
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(start), lines.begin() + static_cast<std::ptrdiff_t>(end));
        return join_with_end(lines, text->ends_with("\n"), true);
    };
    return change_block_page(ix, op.block_id, op.expected_hash, op.dry_run, edit);
}

// ---------------------------------------------------------------------------
// Properties and anchors

namespace {

std::size_t skip_white(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t at = pos;
        auto c = mavo_base::text::next_char(s, pos);
        if (!c || !mavo_base::text::is_white_space(*c)) return at;
    }
    return pos;
}

// "^\s*(?:[-*]\s+)?KEY\s*::\s*.*$" on one line.
bool is_property_line(std::string_view line, std::string_view key) {
    auto rest_matches = [&](std::size_t pos) {
        if (line.substr(pos, key.size()) != key) return false;
        pos = skip_white(line, pos + key.size());
        return line.substr(pos, 2) == "::";
    };
    std::size_t pos = skip_white(line, 0);
    if (pos < line.size() && (line[pos] == '-' || line[pos] == '*')) {
        std::size_t after = skip_white(line, pos + 1);
        if (after > pos + 1 && rest_matches(after)) return true;
    }
    return rest_matches(pos);
}

}  // namespace

std::expected<void, WikiError> set_property(WikiIndex& ix, const std::string& block_id, std::string_view key_in,
                                            const std::optional<std::string>& value) {
    const std::string key = trimmed(key_in);
    if (key.empty()) return std::unexpected(WikiError::other("property key is required"));
    auto lookup = [&]() -> std::expected<std::pair<std::string, std::int64_t>, WikiError> {
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error());
        auto s = (*c)->prepare("SELECT page_id, src_line FROM blocks WHERE id = ?");
        if (!s) return std::unexpected(WikiError::block_not_found(block_id));
        s->bind(1, block_id);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(WikiError::block_not_found(block_id));
        return std::pair{s->text(0), s->int64(1)};
    };
    auto found = lookup();
    if (!found) return std::unexpected(found.error());
    PageLock lock;
    for (int tries = 0;; ++tries) {
        lock = lock_page(ix, found->first);
        auto again = lookup();
        if (!again) return std::unexpected(again.error());
        const bool same = again->first == found->first;
        found = std::move(again);
        if (same) break;
        if (tries >= 3)
            return std::unexpected(
                WikiError::other(fmt::format("block {} keeps moving between pages; try again", block_id)));
    }
    const auto& [page_id, src_line] = *found;
    auto file = page_file(ix, page_id);
    if (!file) return std::unexpected(file.error());
    const fs::path path = *file;
    auto read = read_existing(path);
    if (!read) return std::unexpected(read.error());
    auto remake = [&](const std::optional<std::string>& current) -> std::expected<std::string, WikiError> {
        if (!current) return std::unexpected(WikiError::block_not_found(block_id));
        const std::string* text = &*current;
        auto lines = split_lines(*text);
        const std::string anchor = "^" + block_id;
        std::optional<std::size_t> anchor_line;
        const std::size_t from = src_line > 3 ? static_cast<std::size_t>(src_line - 3) : 0;
        for (std::size_t i = from; i < lines.size() && !anchor_line; ++i)
            if (lines[i].find(anchor) != std::string::npos) anchor_line = i;
        for (std::size_t i = 0; i < lines.size() && !anchor_line; ++i)
            if (lines[i].find(anchor) != std::string::npos) anchor_line = i;
        if (!anchor_line) return std::unexpected(WikiError::block_not_found(block_id));

        std::optional<std::size_t> prop_line;
        std::size_t stop = lines.size();
        for (std::size_t i = *anchor_line + 1; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (l.find("^b-") != std::string::npos || (!l.empty() && l[0] == '#')) {
                stop = i;
                break;
            }
            if (is_property_line(l, key)) {
                prop_line = i;
                break;
            }
            if (is_blank(l)) {
                stop = i;
                break;
            }
        }
        const std::string val = value ? trimmed(*value) : std::string();
        if (!val.empty()) {
            std::string line = leading_whitespace(lines[*anchor_line]) + "  - " + key + ":: " + val;
            if (prop_line) lines[*prop_line] = std::move(line);
            else lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(stop), std::move(line));
        } else if (prop_line) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*prop_line));
        }
        return join_with_end(lines, text->ends_with("\n"), false);
    };
    TRY(commit_page_change(ix, path, std::move(*read), remake, false));
    return {};
}

namespace {

// The line with " ^" and `id` added where the page reader takes it as the
// anchor of block `b`, whose text ends on that line.
std::string with_anchor(std::string_view line, const ast::ParsedBlock& b, const std::string& id) {
    std::string_view bare = mavo_base::text::trim_end(line);
    if (b.kind == BlockKind::Table && bare.ends_with("|") && !bare.ends_with("\\|")) {
        // Inside the last cell: the row keeps its closing bar.
        bare.remove_suffix(1);
        return std::string(mavo_base::text::trim_end(bare)) + " ^" + id + " |";
    }
    if (b.kind == BlockKind::Heading) {
        // A closing run of "#" after white space is no part of the title:
        // the anchor goes before it. A title that itself ends in "#" (a
        // setext title "C #") keeps it.
        std::size_t run = bare.size();
        while (run > 0 && bare[run - 1] == '#') --run;
        if (run < bare.size() && run > 0 && (bare[run - 1] == ' ' || bare[run - 1] == '\t')) {
            std::string_view title = mavo_base::text::trim_end(bare.substr(0, run));
            if (!b.content.ends_with("#") || title.ends_with(b.content))
                return std::string(title) + " ^" + id + " " + std::string(bare.substr(run));
        }
    }
    return std::string(bare) + " ^" + id;
}

// Whether anchoring left every block as it was: same kinds, lines, parents
// and contents, the old anchors kept and each new one read back. Answers
// the blocks (by index) that did not come out so.
std::optional<std::vector<std::size_t>> unfaithful_blocks(const ast::ParsedPage& before, const ast::ParsedPage& after,
                                                          const std::vector<std::optional<std::string>>& given) {
    if (before.blocks.size() != after.blocks.size()) return std::nullopt;
    std::vector<std::size_t> bad;
    for (std::size_t i = 0; i < before.blocks.size(); ++i) {
        const auto& a = before.blocks[i];
        const auto& b = after.blocks[i];
        const bool same = a.kind == b.kind && a.src_line == b.src_line && a.parent == b.parent &&
                          a.content == b.content && a.heading_level == b.heading_level && a.code_lang == b.code_lang &&
                          a.media_path == b.media_path;
        const bool id_ok = a.anchored ? (b.anchored && a.id == b.id)
                                      : (given[i] ? (b.anchored && b.id == *given[i]) : !b.anchored);
        if (!same || !id_ok) bad.push_back(i);
    }
    return bad;
}

}  // namespace

std::expected<std::vector<std::string>, WikiError> assign_anchors(WikiIndex& ix, const std::string& page_id) {
    auto file = page_file(ix, page_id);
    if (!file) return std::unexpected(file.error());
    const fs::path path = *file;
    auto lock = lock_page(ix, page_id);
    auto read = read_existing(path);
    if (!read) return std::unexpected(read.error());
    std::vector<std::string> ids;
    auto remake = [&](const std::optional<std::string>& current) -> std::expected<std::string, WikiError> {
        ids.clear();
        if (!current) return std::unexpected(WikiError::page_not_found(page_id));
        const std::string* text = &*current;
        const auto parsed = ast::parse_page(*text);
        if (!parsed.has_unanchored_blocks) return *text;
        const auto original = split_lines(*text);
        auto lines = original;
        // The page reader also ends a line at a lone carriage return; from the
        // first one on its line numbers are not those of the lines here.
        std::size_t counted_alike = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::size_t cr = lines[i].find('\r');
            if (cr != std::string::npos && cr + 1 < lines[i].size()) {
                counted_alike = i;
                break;
            }
        }
        // The id given to each block and the line it went on.
        std::vector<std::optional<std::string>> given(parsed.blocks.size());
        std::vector<std::size_t> given_line(parsed.blocks.size(), 0);
        for (std::size_t i = 0; i < parsed.blocks.size(); ++i) {
            const auto& b = parsed.blocks[i];
            // A block without text of its own (an empty item, a quote holding
            // only a list) has no place the reader would take an anchor from.
            if (b.anchored || b.anchor_line == 0) continue;
            const std::size_t at = b.anchor_line - 1;
            if (at >= counted_alike) continue;
            const std::string new_id = id::new_block_id();
            // Two blocks whose text ends on one line: the first takes it.
            std::string_view bare = mavo_base::text::trim_end(lines[at]);
            if (syntax::extract_anchor(bare)) continue;
            if (b.kind == BlockKind::Table && bare.ends_with("|")) {
                bare.remove_suffix(1);
                if (syntax::extract_anchor(mavo_base::text::trim_end(bare))) continue;
            }
            lines[at] = with_anchor(lines[at], b, new_id);
            given[i] = new_id;
            given_line[i] = at;
        }
        const bool ended = text->ends_with("\n");
        // Read the result back: an anchor the reader would not take, or one that
        // would change a block, is taken out again.
        for (int round = 0; round < 4; ++round) {
            if (std::none_of(given.begin(), given.end(), [](const auto& g) { return g.has_value(); })) break;
            const auto check = ast::parse_page(join_with_end(lines, ended, false));
            auto bad = unfaithful_blocks(parsed, check, given);
            if (bad && bad->empty()) break;
            std::vector<std::size_t> undo;
            if (!bad || round == 3) {
                for (std::size_t i = 0; i < given.size(); ++i)
                    if (given[i]) undo.push_back(i);
            } else {
                for (std::size_t i : *bad) {
                    if (given[i]) {
                        undo.push_back(i);
                        continue;
                    }
                    // A block changed by a neighbour's anchor: undo the anchors
                    // written on its own lines.
                    const std::size_t first = first_line_of(parsed.blocks[i]);
                    const std::size_t last = parsed.blocks[i].anchor_line ? parsed.blocks[i].anchor_line - 1 : first;
                    for (std::size_t k = 0; k < given.size(); ++k)
                        if (given[k] && given_line[k] >= first && given_line[k] <= last) undo.push_back(k);
                }
                if (undo.empty())
                    for (std::size_t i = 0; i < given.size(); ++i)
                        if (given[i]) undo.push_back(i);
            }
            for (std::size_t i : undo) {
                if (!given[i]) continue;
                MAVO_LOG_WARN(kIndexWritebackLog, "anchoring {}: the block on line {} cannot carry an anchor there; left as it is",
                              page_id, given_line[i] + 1);
                lines[given_line[i]] = original[given_line[i]];
                given[i].reset();
            }
        }
        for (const auto& g : given)
            if (g) ids.push_back(*g);
        if (ids.empty()) return *text;
        return join_with_end(lines, ended, false);
    };
    TRY(commit_page_change(ix, path, std::move(*read), remake, false));
    return ids;
}

// ---------------------------------------------------------------------------
// Pages and references

namespace {

std::string strip_md(std::string s) {
    while (s.ends_with(".md")) s.resize(s.size() - 3);
    return s;
}

std::string normal_name(std::string_view page_id) {
    std::string s(page_id);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::size_t a = s.find_first_not_of('/');
    if (a == std::string::npos) return {};
    std::size_t b = s.find_last_not_of('/');
    return s.substr(a, b - a + 1);
}

std::optional<std::string> file_stem(std::string_view name) {
    fs::path p{std::string(name)};
    std::string stem = p.stem().string();
    if (stem.empty() || !mavo_base::text::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

constexpr const char* kFolders[] = {"pages", "concepts", "sources", "daily", "raw"};

// Whether a link by the bare name `stem` resolves to `page_id` by the index's
// resolution rules: the first page of the five folders, else the one page
// titled so.
std::expected<bool, WikiError> bare_name_resolves_to(index::Connection& c, const std::string& stem,
                                                     const std::string& page_id) {
    for (const char* f : kFolders) {
        const std::string cand = fmt::format("{}/{}.md", f, stem);
        auto s = c.prepare("SELECT COUNT(1) FROM pages WHERE id = ?");
        if (!s) return std::unexpected(s.error());
        s->bind(1, cand);
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row && s->int64(0) > 0) return cand == page_id;
    }
    auto s = c.prepare("SELECT id FROM pages WHERE title = ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, stem);
    std::vector<std::string> ids;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ids.push_back(s->text(0));
    }
    return ids.size() == 1 && ids[0] == page_id;
}

// The names under which links to `name` are rewritten: its link names,
// the bare file stem only when such a link really reached that page.
std::expected<std::vector<std::string>, WikiError> rewrite_names(WikiIndex& ix, const std::string& name) {
    auto names = link_names_for_page(name);
    const std::string norm = strip_md(normal_name(name));
    auto stem = file_stem(strip_md(normal_name(name)) + ".md");
    if (!stem || *stem == norm) return names;
    auto c = ix.connection();
    if (!c) return std::unexpected(c.error());
    std::string page_id = normal_name(name);
    if (!page_id.ends_with(".md")) page_id += ".md";
    auto reaches = bare_name_resolves_to(**c, *stem, page_id);
    if (!reaches) return std::unexpected(reaches.error());
    if (!*reaches) std::erase(names, *stem);
    return names;
}

std::expected<std::vector<std::string>, WikiError> pages_referring(WikiIndex& ix, const std::vector<std::string>& exact,
                                                                   const std::vector<std::string>& likes) {
    auto c = ix.connection();
    if (!c) return std::unexpected(c.error());
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        auto s = (*c)->prepare(
            "SELECT DISTINCT b.page_id FROM refs r JOIN blocks b ON b.id = r.src_block WHERE r.target = ? OR r.target "
            "LIKE ? ESCAPE '\\'");
        if (!s) return std::unexpected(s.error());
        s->bind(1, exact[i]).bind(2, likes[i]);
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (s->column_type(0) != SQLITE_TEXT) continue;
            std::string id = s->text(0);
            if (seen.insert(id).second) out.push_back(std::move(id));
        }
    }
    return out;
}

std::size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return 0;
    std::size_t n = 0, pos = 0;
    std::string out;
    for (;;) {
        auto at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos).append(to);
        pos = at + from.size();
        ++n;
    }
    if (n == 0) return 0;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
    return n;
}

// A page whose links were rewritten: what it held before and after.
struct RewrittenPage {
    fs::path path;
    std::string before, after;
};

// Rewrites the links whose target is one of `names` on the pages given;
// each page rewritten is added to `done` when given.
std::expected<std::uint64_t, WikiError> rewrite_links_in(WikiIndex& ix, std::vector<std::string> page_ids,
                                                         const std::vector<std::string>& names,
                                                         const std::string& new_text,
                                                         std::vector<RewrittenPage>* done = nullptr) {
    std::sort(page_ids.begin(), page_ids.end());
    page_ids.erase(std::unique(page_ids.begin(), page_ids.end()), page_ids.end());
    std::uint64_t total = 0;
    for (const auto& pid : page_ids) {
        auto file = page_file(ix, pid);
        if (!file) continue;
        const fs::path path = *file;
        auto lock = lock_page(ix, pid);
        auto text = mavo_base::error::read_regular_text_file(path, UINT64_MAX);
        if (!text) continue;
        std::size_t count = 0;
        std::string seen, made;
        auto remake = [&](const std::optional<std::string>& current) -> std::expected<std::string, WikiError> {
            count = 0;
            if (!current) return std::unexpected(WikiError::page_not_found(pid));
            seen = *current;
            std::string out;
            std::size_t i = 0;
            const std::string& t = *current;
            while (i < t.size()) {
                const bool bang = t[i] == '!' && t.compare(i + 1, 2, "[[") == 0;
                if (bang || t.compare(i, 2, "[[") == 0) {
                    const std::size_t j = i + (bang ? 3 : 2);
                    const std::size_t k = t.find(']', j);
                    if (k != std::string::npos && k > j && k + 1 < t.size() && t[k + 1] == ']') {
                        std::string_view inner(t.data() + j, k - j);
                        auto hash = inner.find('#');
                        std::string target = trimmed(inner.substr(0, hash));
                        std::string frag = hash == std::string_view::npos ? "" : "#" + std::string(inner.substr(hash + 1));
                        if (std::find(names.begin(), names.end(), target) != names.end()) {
                            out += bang ? "![[" : "[[";
                            out += new_text + frag + "]]";
                            ++count;
                        } else {
                            out.append(t, i, k + 2 - i);
                        }
                        i = k + 2;
                        continue;
                    }
                }
                out += t[i++];
            }
            made = out;
            return out;
        };
        auto c = commit_page_change(ix, path, std::move(*text), remake, false);
        if (!c) {
            if (c.error().kind == WikiError::Kind::PageNotFound) continue;
            return std::unexpected(c.error());
        }
        if (done && c->changed) done->push_back({path, std::move(seen), std::move(made)});
        total += count;
    }
    return total;
}

std::vector<std::string> link_likes(const std::vector<std::string>& names) {
    std::vector<std::string> likes;
    for (const auto& n : names) likes.push_back(like_literal(n) + "#%");
    return likes;
}

}  // namespace

std::string like_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> link_names_for_page(std::string_view page_id) {
    std::vector<std::string> names;
    const std::string norm = normal_name(page_id);
    names.push_back(norm);
    names.push_back(strip_md(norm));
    if (auto stem = file_stem(strip_md(norm))) names.push_back(*stem);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::expected<std::int64_t, WikiError> count_inbound_refs(WikiIndex& ix, const std::string& page_id) {
    auto c = ix.connection();
    if (!c) return std::unexpected(c.error());
    std::int64_t total = 0;
    for (const auto& name : link_names_for_page(page_id)) {
        auto s = (*c)->prepare("SELECT COUNT(*) FROM refs WHERE target = ? OR target LIKE ? ESCAPE '\\'");
        if (!s) return std::unexpected(s.error());
        s->bind(1, name).bind(2, like_literal(name) + "#%");
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) total += s->int64(0);
    }
    return total;
}

namespace {

// The stems of a page's attachments folder before and after a move; none
// when they are the same (nothing in the page's text changes).
std::expected<std::optional<std::pair<std::string, std::string>>, WikiError> asset_stems(std::string_view old_id,
                                                                                         std::string_view new_id) {
    auto os = file_stem(normal_name(old_id));
    if (!os) return std::unexpected(WikiError::other(fmt::format("invalid page path: {}", old_id)));
    auto ns = file_stem(normal_name(new_id));
    if (!ns) return std::unexpected(WikiError::other(fmt::format("invalid page path: {}", new_id)));
    if (*os == *ns) return std::nullopt;
    return std::pair{*os + ".assets/", *ns + ".assets/"};
}

}  // namespace

std::expected<void, WikiError> rewrite_asset_prefix(const fs::path& file, std::string_view old_id,
                                                    std::string_view new_id) {
    auto stems = asset_stems(old_id, new_id);
    if (!stems) return std::unexpected(stems.error());
    if (!*stems) return {};
    auto changed = change_file(file, [&](std::optional<std::string_view> text) -> FileChangeResult {
        if (!text) return std::unexpected(fmt::format("page not found: {}", file.string()));
        std::string t(*text);
        if (replace_all(t, (*stems)->first, (*stems)->second) == 0) return std::nullopt;
        return t;
    });
    if (!changed) return std::unexpected(changed.error());
    return {};
}

namespace {

std::expected<std::uint64_t, WikiError> block_refs_in(WikiIndex& ix, const std::string& old_id,
                                                      const std::string& new_id, std::vector<RewrittenPage>* done) {
    auto pages = pages_referring(ix, {old_id}, {"%#" + like_literal(old_id)});
    if (!pages) return std::unexpected(pages.error());
    // Replacing an id by itself changes nothing.
    if (old_id == new_id) return 0;
    std::uint64_t total = 0;
    for (const auto& pid : *pages) {
        auto file = page_file(ix, pid);
        if (!file) continue;
        const fs::path path = *file;
        auto lock = lock_page(ix, pid);
        std::size_t n = 0;
        std::string seen, made;
        auto changed = change_file(path, [&](std::optional<std::string_view> text) -> FileChangeResult {
            n = 0;
            if (!text) return std::nullopt;
            std::string t(*text);
            n = replace_all(t, "((" + old_id + "))", "((" + new_id + "))");
            n += replace_all(t, "#^" + old_id + "]]", "#^" + new_id + "]]");
            if (n == 0) return std::nullopt;
            seen = std::string(*text);
            made = t;
            return t;
        }, ix.root());
        // A page that cannot be read is left as it is, as before.
        if (!changed) {
            if (mavo_base::error::read_regular_text_file(path, UINT64_MAX)) return std::unexpected(changed.error());
            continue;
        }
        if (!*changed) continue;
        if (done) done->push_back({path, seen, made});
        TRY(index_written(ix, path));
        total += n;
    }
    return total;
}

std::expected<std::uint64_t, WikiError> page_links_in(WikiIndex& ix, const std::string& old_name,
                                                      const std::string& new_name, std::vector<RewrittenPage>* done) {
    auto names = rewrite_names(ix, old_name);
    if (!names) return std::unexpected(names.error());
    auto pages = pages_referring(ix, *names, link_likes(*names));
    if (!pages) return std::unexpected(pages.error());
    std::string new_text = new_name;
    std::replace(new_text.begin(), new_text.end(), '\\', '/');
    return rewrite_links_in(ix, std::move(*pages), *names, strip_md(new_text), done);
}

// Puts the rewritten pages back as they were, the last first; a page
// changed since by someone else keeps that change.
void put_back(WikiIndex& ix, const std::vector<RewrittenPage>& rewritten) {
    for (auto it = rewritten.rbegin(); it != rewritten.rend(); ++it) {
        std::string back = it->before;
        auto r = replace_if_unchanged(ix.root(), it->path, it->after, back);
        if (r && *r) (void)ix.upsert_page(it->path);
        else MAVO_LOG_WARN(kIndexWritebackLog, "{} was changed meanwhile and keeps its rewritten references",
                           it->path.string());
    }
}

}  // namespace

std::expected<std::uint64_t, WikiError> rewrite_block_refs(WikiIndex& ix, const std::string& old_id,
                                                           const std::string& new_id) {
    return block_refs_in(ix, old_id, new_id, nullptr);
}

std::expected<std::uint64_t, WikiError> rewrite_page_links(WikiIndex& ix, const std::string& old_name,
                                                           const std::string& new_name) {
    return page_links_in(ix, old_name, new_name, nullptr);
}

std::expected<std::uint64_t, WikiError> rewrite_references(WikiIndex& ix, const std::string& from,
                                                           const std::string& to) {
    // Every page rewritten is remembered: when one fails (a full disk), the
    // others go back, so the references are rewritten everywhere or nowhere.
    std::vector<RewrittenPage> done;
    auto blocks = block_refs_in(ix, from, to, &done);
    if (!blocks) {
        put_back(ix, done);
        return std::unexpected(blocks.error());
    }
    auto links = page_links_in(ix, from, to, &done);
    if (!links) {
        put_back(ix, done);
        return std::unexpected(links.error());
    }
    return *blocks + *links;
}

namespace {

// A delete is written down in the index before anything of its page moves,
// then the page and its attachments folder are moved, one rename each, into
// a staging folder of their own inside the index folder, and that is
// removed. A delete cut short (the process killed meanwhile, at any step)
// is finished or undone by resume_deletes at the next start, so a page
// never goes while part of its attachments stays.
constexpr std::string_view kDeleteKey = "pending_delete:";

fs::path trash_dir(const fs::path& root) { return root / ".index" / "trash"; }

std::expected<void, WikiError> record_delete(WikiIndex& ix, const std::string& page_id, const std::string& stage) {
    auto c = ix.connection();
    if (!c) return std::unexpected(c.error());
    auto st = (*c)->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!st) return std::unexpected(st.error());
    return st->bind(1, std::string(kDeleteKey) + page_id).bind(2, page_id + '\n' + stage).run();
}

void forget_delete(WikiIndex& ix, const std::string& page_id) {
    auto c = ix.connection();
    if (!c) return;
    if (auto st = (*c)->prepare("DELETE FROM meta WHERE key = ?")) (void)st->bind(1, std::string(kDeleteKey) + page_id).run();
}

// The staged names of a page and of its attachments folder.
constexpr const char* kStagedPage = "page";
constexpr const char* kStagedAssets = "assets";

bool is_there(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Puts what a delete staged back where it was, as far as nothing took the
// names meanwhile, and removes the staging folder.
void put_back_staged(const fs::path& root, const fs::path& staged, const fs::path& path, const fs::path& assets) {
    const auto where = inside(root);
    for (const auto& [name, to] : {std::pair{kStagedPage, path}, std::pair{kStagedAssets, assets}}) {
        if (!is_there(staged / name)) continue;
        if (auto r = mavo_base::fs::rename_within(staged / name, to, where); !r) {
            MAVO_LOG_WARN(kIndexWritebackLog, "could not put {} back: {}", to.string(), r.error().text());
        }
    }
    (void)mavo_base::fs::remove_tree_within(staged, where);
}

}  // namespace

std::expected<DeletePageResult, WikiError> delete_page(WikiIndex& ix, const std::string& page_id) {
    auto file = page_file(ix, page_id);
    if (!file) return std::unexpected(file.error());
    const fs::path path = *file;
    const fs::path& root = ix.root();
    auto lock = lock_page(ix, page_id);
    auto inbound = count_inbound_refs(ix, page_id);
    if (!inbound) return std::unexpected(inbound.error());
    const fs::path assets = assets_dir(root, page_id);
    const std::string stage = mavo_base::id::new_uuid_v4();
    const fs::path staged = trash_dir(root) / stage;
    const auto where = inside(root);
    // The record and the index go first: a full disk refuses the database's
    // change, and while it does the page is still whole. Moving and taking
    // names away needs no room.
    TRY(record_delete(ix, page_id, stage));
    if (auto r = ix.remove_page(path); !r) {
        forget_delete(ix, page_id);
        return std::unexpected(r.error());
    }
    auto undo = [&](const mavo_base::error::IoError& e) -> std::expected<DeletePageResult, WikiError> {
        put_back_staged(root, staged, path, assets);
        (void)ix.upsert_page(path);
        forget_delete(ix, page_id);
        return std::unexpected(io_error(e));
    };
    if (auto r = mavo_base::fs::make_folders(staged, inside(root, true)); !r) return undo(r.error());
    // One rename each: a linked attachments folder goes as the link, what
    // it points at is not ours.
    if (auto r = mavo_base::fs::rename_within(path, staged / kStagedPage, where); !r && r.error().code != ENOENT)
        return undo(r.error());
    bool had_assets = false;
    if (auto r = mavo_base::fs::rename_within(assets, staged / kStagedAssets, where); r) had_assets = true;
    else if (r.error().code != ENOENT) return undo(r.error());
    // From here on the delete is made: what the removal leaves (a kill, a
    // file it may not remove) is removed at the next start.
    if (auto r = mavo_base::fs::remove_tree_within(staged, where); !r) {
        MAVO_LOG_WARN(kIndexWritebackLog, "what was deleted with {} is removed at the next start: {}", page_id,
                      r.error().text());
        return DeletePageResult{page_id, had_assets, static_cast<std::uint64_t>(*inbound)};
    }
    forget_delete(ix, page_id);
    return DeletePageResult{page_id, had_assets, static_cast<std::uint64_t>(*inbound)};
}

std::expected<std::uint64_t, WikiError> resume_deletes(WikiIndex& ix) {
    std::vector<std::pair<std::string, std::string>> pending;
    {
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error());
        auto st = (*c)->prepare("SELECT value FROM meta WHERE key LIKE 'pending\\_delete:%' ESCAPE '\\'");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const std::string value = st->text(0);
            const auto nl = value.find('\n');
            if (nl != std::string::npos) pending.emplace_back(value.substr(0, nl), value.substr(nl + 1));
        }
    }
    const fs::path& root = ix.root();
    const auto where = inside(root);
    std::uint64_t finished = 0;
    std::unordered_set<std::string> stages;
    for (const auto& [page_id, stage] : pending) {
        auto file = page_file(ix, page_id);
        const bool valid_stage = !stage.empty() && stage.find('/') == std::string::npos && stage != "." && stage != "..";
        if (!file || !valid_stage) {
            forget_delete(ix, page_id);
            continue;
        }
        stages.insert(stage);
        const fs::path staged = trash_dir(root) / stage;
        const fs::path assets = assets_dir(root, page_id);
        auto lock = lock_page(ix, page_id);
        if (is_there(staged / kStagedPage) || !is_there(*file)) {
            // The page had gone: its attachments follow it, all of them.
            if (is_there(assets) && !is_there(staged / kStagedAssets)) {
                if (auto r = mavo_base::fs::make_folders(staged, inside(root, true)); !r)
                    return std::unexpected(io_error(r.error()));
                if (auto r = mavo_base::fs::rename_within(assets, staged / kStagedAssets, where); !r)
                    return std::unexpected(io_error(r.error()));
            }
            if (auto r = mavo_base::fs::remove_tree_within(staged, where); !r)
                return std::unexpected(io_error(r.error()));
            TRY(ix.remove_page(*file));
            ++finished;
            MAVO_LOG_INFO(kIndexWritebackLog, "finished the delete of {}", page_id);
        } else {
            // The page never moved: the delete is undone whole.
            put_back_staged(root, staged, *file, assets);
            TRY(ix.upsert_page(*file));
        }
        forget_delete(ix, page_id);
    }
    // Staging folders no record names are what a delete left once recorded
    // done; nothing of them is anyone's any more.
    std::error_code ec;
    for (auto it = fs::directory_iterator(trash_dir(root), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!stages.contains(it->path().filename().string()))
            (void)mavo_base::fs::remove_tree_within(it->path(), where);
    return finished;
}

namespace {

// Moves `from` to `to` unless `to` exists, in one step.
int rename_noreplace(const fs::path& root, const fs::path& from, const fs::path& to) {
    auto r = mavo_base::fs::rename_user_file(from, to, page_options(root));
    return r ? 0 : r.error().cause.code;
}

// A rename is written down in the index before its page moves and crossed
// out once it is whole or undone: a rename cut short (the process killed
// meanwhile) is finished by resume_renames at the next start.
constexpr std::string_view kRenameKey = "pending_rename:";

std::expected<void, WikiError> record_rename(WikiIndex& ix, const std::string& from, const std::string& to,
                                             const std::vector<std::string>& names) {
    auto c = ix.connection();
    if (!c) return std::unexpected(c.error());
    std::string value = from + '\n' + to;
    for (const auto& n : names) value += '\n' + n;
    auto st = (*c)->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!st) return std::unexpected(st.error());
    return st->bind(1, std::string(kRenameKey) + to).bind(2, value).run();
}

void forget_rename(WikiIndex& ix, const std::string& to) {
    auto c = ix.connection();
    if (!c) return;
    if (auto st = (*c)->prepare("DELETE FROM meta WHERE key = ?")) (void)st->bind(1, std::string(kRenameKey) + to).run();
}

using AssetStems = std::optional<std::pair<std::string, std::string>>;

std::string with_moved_assets(std::string text, const AssetStems& stems) {
    if (stems) replace_all(text, stems->first, stems->second);
    return text;
}

WikiError save_error(const fs::path& path, int err) {
    return write_error(mavo_base::fs::UserFileFailure{mavo_base::fs::UserFileFailure::Kind::Write, path,
                                                      mavo_base::error::IoError::from_errno(err), {}});
}

// Makes the page file at `to` from the one at `from`, which stays until the
// rename is whole: the same file under a second name when its text stays
// (no room taken), else a new file holding `text`, with the old one's mode.
std::expected<void, WikiError> place_moved_page(const fs::path& root, const fs::path& from, const fs::path& to,
                                                const std::string& text, bool same_text, const std::string& to_id) {
    const auto exists = [&] { return WikiError::other(fmt::format("target page already exists: {}", to_id)); };
    if (same_text) {
        auto linked = mavo_base::fs::link_within(from, to, inside(root));
        if (linked) return {};
        const int e = linked.error().code;
        // Refused (a way out of the wiki), not a failure of the call itself.
        if (e == 0) return std::unexpected(io_error(linked.error()));
        if (e == EEXIST) return std::unexpected(exists());
        // A file system without hard links gets a copy.
        if (e != EPERM && e != EXDEV && e != ENOTSUP && e != EMLINK && e != ENOSYS)
            return std::unexpected(save_error(to, e));
    }
    auto o = page_options(root);
    struct stat st {};
    if (auto at = mavo_base::fs::WritePlace::open(from, {.within = root});
        at && ::fstatat(at->folder(), at->name().c_str(), &st, 0) == 0)
        o.atomic.mode = st.st_mode & 07777;
    auto placed = mavo_base::fs::write_user_file(to, mavo_base::fs::UserFileText{}, text, o);
    if (!placed) {
        if (placed.error().kind == mavo_base::fs::UserFileFailure::Kind::Changed) return std::unexpected(exists());
        return std::unexpected(write_error(placed.error()));
    }
    return {};
}

// A page file of the wiki as read through its folder's handle, found inside
// the wiki only.
std::expected<mavo_base::fs::UserFileText, mavo_base::fs::UserFileFailure> read_wiki_file(const fs::path& root,
                                                                                        const fs::path& path) {
    auto at = mavo_base::fs::WritePlace::open(path, {.within = root});
    if (!at) {
        if (at.error().is_not_found()) return mavo_base::fs::UserFileText{};
        return std::unexpected(
            mavo_base::fs::UserFileFailure{mavo_base::fs::UserFileFailure::Kind::Read, path, at.error(), {}});
    }
    auto read = mavo_base::fs::read_user_file(at->handle(), UINT64_MAX);
    if (!read) read.error().path = path;
    return read;
}

// The bytes of a regular page file; none when it cannot be read.
std::optional<std::string> page_bytes(const fs::path& root, const fs::path& path) {
    auto f = read_wiki_file(root, path);
    if (!f || !f->exists) return std::nullopt;
    return std::move(f->bytes);
}

// Finishes the move of a page whose new file stands: its attachments folder
// follows it, its links into that folder too (left by a rename that moved
// the file first), and the old file goes once the new one holds its text.
void finish_moved_page(WikiIndex& ix, const std::string& from, const std::string& to, const fs::path& old_path,
                       const fs::path& new_path) {
    std::error_code ec;
    const fs::path old_assets = assets_dir(ix.root(), from), new_assets = assets_dir(ix.root(), to);
    if (fs::symlink_status(old_assets, ec).type() != fs::file_type::not_found &&
        fs::symlink_status(new_assets, ec).type() == fs::file_type::not_found) {
        if (int e = rename_noreplace(ix.root(), old_assets, new_assets))
            MAVO_LOG_WARN(kIndexWritebackLog, "the attachments of {} stay in {}: {}", to, old_assets.string(),
                          std::strerror(e));
    }
    auto stems = asset_stems(from, to);
    AssetStems moved;
    if (stems) moved = *stems;
    if (moved && fs::symlink_status(new_assets, ec).type() != fs::file_type::not_found) {
        // Only links that still all name the old folder are turned: the new
        // name may hold the old one ("a.assets/" in "ba.assets/").
        auto r = change_file(new_path, [&](std::optional<std::string_view> text) -> FileChangeResult {
            if (!text || text->find(moved->first) == std::string_view::npos ||
                text->find(moved->second) != std::string_view::npos)
                return std::nullopt;
            return with_moved_assets(std::string(*text), moved);
        });
        if (!r) MAVO_LOG_WARN(kIndexWritebackLog, "the links of {} into its attachments: {}", to, r.error().display());
    }
    if (fs::symlink_status(old_path, ec).type() == fs::file_type::not_found) return;
    auto old_text = page_bytes(ix.root(), old_path);
    auto new_text = page_bytes(ix.root(), new_path);
    if (old_text && new_text && (*new_text == *old_text || *new_text == with_moved_assets(*old_text, moved))) {
        (void)remove_wiki_file(ix.root(), old_path);
    } else {
        MAVO_LOG_WARN(kIndexWritebackLog, "{} was changed after its rename to {} began: both are kept", from, to);
    }
}

}  // namespace

std::expected<std::uint64_t, WikiError> resume_renames(WikiIndex& ix) {
    std::vector<std::vector<std::string>> pending;
    {
        auto c = ix.connection();
        if (!c) return std::unexpected(c.error());
        auto st = (*c)->prepare("SELECT value FROM meta WHERE key LIKE 'pending\\_rename:%' ESCAPE '\\'");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            std::vector<std::string> parts;
            const std::string value = st->text(0);
            for (auto part : syntax::split_lines(value)) parts.emplace_back(part);
            if (parts.size() >= 2) pending.push_back(std::move(parts));
        }
    }
    std::uint64_t total = 0;
    for (const auto& p : pending) {
        const std::string& from = p[0];
        const std::string& to = p[1];
        const std::vector<std::string> names(p.begin() + 2, p.end());
        auto old_file = page_file(ix, from);
        auto file = page_file(ix, to);
        std::error_code ec;
        // A rename whose new file never came to stand moved nothing.
        if (old_file && file && fs::symlink_status(*file, ec).type() == fs::file_type::regular) {
            {
                const std::string ka = page_lock_key(ix, from), kb = page_lock_key(ix, to);
                PageLock first = lock_page(ix, ka < kb ? from : to);
                PageLock second = lock_page(ix, ka < kb ? to : from);
                finish_moved_page(ix, from, to, *old_file, *file);
                if (fs::symlink_status(*old_file, ec).type() == fs::file_type::not_found) TRY(ix.remove_page(*old_file));
                TRY(index_written(ix, *file));
            }
            if (!names.empty()) {
                auto pages = pages_referring(ix, names, link_likes(names));
                if (!pages) return std::unexpected(pages.error());
                std::string new_text = to;
                std::replace(new_text.begin(), new_text.end(), '\\', '/');
                auto n = rewrite_links_in(ix, std::move(*pages), names, strip_md(new_text));
                if (!n) return std::unexpected(n.error());
                total += *n;
                MAVO_LOG_INFO(kIndexWritebackLog, "finished the rename of {} to {}: {} links rewritten", from, to, *n);
            }
        }
        forget_rename(ix, to);
    }
    return total;
}

std::expected<RenamePageResult, WikiError> rename_page(WikiIndex& ix, const std::string& from, const std::string& to) {
    auto from_file = page_file(ix, from);
    if (!from_file) return std::unexpected(from_file.error());
    auto to_file = page_file(ix, to);
    if (!to_file) return std::unexpected(to_file.error());
    const fs::path old_path = *from_file, new_path = *to_file;
    TRY(validate_portable_name(to, "page path"));
    RenamePageResult result{from, to, false, 0};
    // The links are found in the index: it first learns of every page
    // another program changed or made since it was read, and of those a
    // running start-up scan has not reached yet.
    TRY(ix.catch_up());
    const std::string ka = page_lock_key(ix, from), kb = page_lock_key(ix, to);
    auto lock_both = [&] {
        // In one order for every caller.
        std::pair<PageLock, PageLock> both{lock_page(ix, ka < kb ? from : to), PageLock{}};
        if (ka != kb) both.second = lock_page(ix, ka < kb ? to : from);
        return both;
    };
    const fs::path old_assets = assets_dir(ix.root(), from), new_assets = assets_dir(ix.root(), to);
    std::vector<std::string> names;
    std::string old_bytes, new_bytes;
    bool has_assets = false;
    // Every step that needs room (the new file, the index) comes before the
    // old page goes; a failure puts back what was done, so the rename
    // happens whole or not at all.
    {
        auto locks = lock_both();
        std::error_code ec;
        if (fs::symlink_status(old_path, ec).type() == fs::file_type::not_found)
            return std::unexpected(WikiError::page_not_found(from));
        ec.clear();
        if (fs::symlink_status(new_path, ec).type() != fs::file_type::not_found || ka == kb)
            return std::unexpected(WikiError::other(fmt::format("target page already exists: {}", to)));
        has_assets = fs::symlink_status(old_assets, ec).type() != fs::file_type::not_found;
        ec.clear();
        if (has_assets && fs::symlink_status(new_assets, ec).type() != fs::file_type::not_found)
            return std::unexpected(
                WikiError::other(fmt::format("target assets directory already exists: {}", new_assets.string())));
        AssetStems stems;
        if (has_assets) {
            auto s = asset_stems(from, to);
            if (!s) return std::unexpected(s.error());
            stems = std::move(*s);
        }
        auto read = read_wiki_file(ix.root(), old_path);
        if (!read) return std::unexpected(write_error(read.error()));
        if (!read->exists) return std::unexpected(WikiError::page_not_found(from));
        old_bytes = std::move(read->bytes);
        new_bytes = with_moved_assets(old_bytes, stems);
        if (auto made = mavo_base::fs::make_folders(new_path.parent_path(), inside(ix.root(), true)); !made)
            return std::unexpected(io_error(made.error()));
        // Which links reach the page is decided before it moves.
        auto n = rewrite_names(ix, from);
        if (!n) return std::unexpected(n.error());
        names = std::move(*n);
        TRY(record_rename(ix, from, to, names));
        bool assets_moved = false, indexed = false;
        auto undo = [&](WikiError e) {
            if (indexed) {
                (void)ix.remove_page(new_path);
                (void)ix.upsert_page(old_path);
            }
            if (assets_moved && rename_noreplace(ix.root(), new_assets, old_assets) != 0)
                MAVO_LOG_WARN(kIndexWritebackLog, "the attachments of {} stay in {}", from, new_assets.string());
            (void)remove_wiki_file(ix.root(), new_path);
            forget_rename(ix, to);
            return std::unexpected(std::move(e));
        };
        if (auto placed = place_moved_page(ix.root(), old_path, new_path, new_bytes, new_bytes == old_bytes, to); !placed) {
            forget_rename(ix, to);
            return std::unexpected(placed.error());
        }
        if (has_assets) {
            if (int e = rename_noreplace(ix.root(), old_assets, new_assets)) {
                if (e == EEXIST)
                    return undo(WikiError::other(
                        fmt::format("target assets directory already exists: {}", new_assets.string())));
                return undo(save_error(new_assets, e));
            }
            assets_moved = true;
        }
        indexed = true;
        if (auto r = ix.remove_page(old_path); !r) return undo(r.error());
        if (auto r = index_written(ix, new_path); !r) return undo(r.error());
        if (auto removed = remove_wiki_file(ix.root(), old_path); !removed) return undo(io_error(removed.error()));
    }
    result.moved_assets = has_assets;
    // The links are rewritten with the page locks given back, as every
    // rewrite takes the lock of the page it writes.
    std::vector<RewrittenPage> rewritten;
    auto pages = pages_referring(ix, names, link_likes(names));
    std::expected<std::uint64_t, WikiError> count = std::unexpected(WikiError::other(""));
    if (pages) {
        std::string new_text = to;
        std::replace(new_text.begin(), new_text.end(), '\\', '/');
        count = rewrite_links_in(ix, std::move(*pages), names, strip_md(new_text), &rewritten);
    } else {
        count = std::unexpected(pages.error());
    }
    if (!count) {
        // The page goes back first; only once it stands again do the links
        // rewritten so far go back to it. When it cannot go back, the rename
        // stays on record and is finished at the next start.
        auto locks = lock_both();
        // The page's own links to itself were rewritten with the others.
        std::optional<std::string> own_after;
        std::erase_if(rewritten, [&](const RewrittenPage& p) {
            if (p.path != new_path) return false;
            own_after = p.after;
            return true;
        });
        auto restored = [&]() -> bool {
            auto now = page_bytes(ix.root(), new_path);
            if (!now || (*now != new_bytes && *now != own_after)) return false;
            if (*now == old_bytes) {
                if (rename_noreplace(ix.root(), new_path, old_path) != 0) return false;
            } else {
                if (!place_moved_page(ix.root(), new_path, old_path, old_bytes, false, from)) return false;
                (void)remove_wiki_file(ix.root(), new_path);
            }
            if (has_assets && rename_noreplace(ix.root(), new_assets, old_assets) != 0)
                MAVO_LOG_WARN(kIndexWritebackLog, "the attachments of {} stay in {}", from, new_assets.string());
            (void)ix.remove_page(new_path);
            (void)ix.upsert_page(old_path);
            return true;
        }();
        if (!restored) return std::unexpected(count.error());
        put_back(ix, rewritten);
        forget_rename(ix, to);
        return std::unexpected(count.error());
    }
    forget_rename(ix, to);
    result.rewritten_refs = *count;
    return result;
}

}  // namespace mavo_ai_core::wiki::writeback
