// Health checks, statistics, page attachments and tag usage.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"
#include "query_rows.hpp"
#include "tree_walk.hpp"

namespace mavo_ai_core::wiki {

namespace fs = std::filesystem;
using namespace index;

namespace query {

namespace {

// Tests byte ranges directly, so the result does not hang on the locale. Any byte of a multi-byte
// UTF-8 character fails the test, which ends an anchor id where non-ASCII text begins.
bool anchor_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
}

// Reads a whole file; none when it cannot be read.
std::optional<std::string> read_file(const fs::path& p) {
    auto bytes = mavo_base::error::read_regular_file(p, UINT64_MAX);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Stricter than read_file: bytes that are not valid UTF-8 also give none, and the caller cannot
// tell that from a file that could not be read. scan_anchors calls read_file instead because it
// wants such pages too.
std::optional<std::string> read_text(const fs::path& p) {
    auto bytes = read_file(p);
    if (!bytes || !mavo_base::text::is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// The page's file stem, "page" when it has none.
std::string page_stem(std::string_view page_id) {
    // "notes/plan.md" gives "plan": the folder and the last extension are dropped. The assets
    // folder and the attachment paths are both built from this stem, so a change here moves them
    // together.
    std::string stem = fs::path(std::string(page_id)).stem().string();
    if (stem.empty() || !mavo_base::text::is_valid_utf8(stem)) return "page";
    return stem;
}

// The anchors of every page under `root`, pages in walk order (each
// folder's entries by name, so "the first location" does not depend on the
// file system).
std::expected<void, WikiError> scan_anchors(const fs::path& root,
                                            std::map<std::string, std::vector<AnchorLocation>>& map,
                                            std::vector<std::string>& order) {
    // `map` and `order` are filled as the walk goes, so after an error they may hold the anchors
    // of the pages read so far.
    mavo_base::walk::Walker walker(root, tree_walk_options());
    while (auto next = walker.next()) {
        // A failure of the walk itself ends the scan, unlike a single page that cannot be read,
        // which is logged and passed over further down.
        if (!*next)
            return std::unexpected(WikiError::io(mavo_base::error::IoError::from_errno(next->error().code).text()));
        const mavo_base::walk::Entry& entry = **next;
        if (entry.depth == 0) {
            // Listing a file as a folder fails as it always did.
            if (!entry.is_dir())
                return std::unexpected(WikiError::io(mavo_base::error::IoError::from_errno(ENOTDIR).text()));
            continue;
        }
        const fs::path& path = entry.path;
        // A folder named ".index" is not entered at any depth. The skip must be asked for before
        // the next call to the walker, since a plain `continue` would go on into the folder's
        // entries.
        if (path.filename() == ".index") {
            if (entry.is_dir()) walker.skip_current_dir();
            continue;
        }
        if (entry.is_dir()) continue;
        // The extension is compared exactly, so "Plan.MD" is passed over.
        if (path.extension().string() != ".md" || path.stem().string().empty()) continue;
        auto id = page_id_for_path(root, path);
        if (!id) return std::unexpected(id.error());
        auto bytes = read_file(path);
        if (!bytes) {
            // One unreadable page must not sink the whole health report.
            MAVO_LOG_WARN("mavo_ai_core::wiki::index::query", "anchor scan skipped unreadable file {}", *id);
            continue;
        }
        // A page with broken UTF-8 still takes part, with its bad bytes replaced. Anchor ids are
        // plain ASCII, so those that the page spells properly are still found.
        std::string text = mavo_base::text::is_valid_utf8(*bytes) ? std::move(*bytes)
                                                                    : mavo_base::text::decode_utf8_lossy(*bytes);
        for (auto& [aid, line] : anchors_in_text(text)) {
            // try_emplace leaves an existing list alone and reports whether the id is new. `order`
            // therefore gets an id once, at its first sighting, while `map` keeps its ids sorted
            // and collects the locations.
            auto [pos, fresh] = map.try_emplace(aid);
            if (fresh) order.push_back(aid);
            pos->second.push_back({*id, line});
        }
    }
    return {};
}

}  // namespace

// With page "notes/plan.md" the result is "notes/plan.assets" under `root`; a page at the top
// level has no parent and its folder lies directly in `root`. This is path arithmetic and touches
// no disk: the callers check the page id first and look for links on the way afterwards.
fs::path assets_dir(const fs::path& root, std::string_view page_id) {
    fs::path parent = fs::path(std::string(page_id)).parent_path();
    fs::path base = parent.empty() ? root : root / parent;
    return base / (page_stem(page_id) + ".assets");
}

// A plain, case-sensitive substring search, with no parsing of links. A name found inside a longer
// one counts as well: "a.png" is seen in "data.png". That leans towards calling a file referenced,
// which makes delete_attachment keep it.
bool mentions_attachment(std::string_view page_text, std::string_view name) {
    return page_text.find(name) != std::string_view::npos;
}

// Anchors written as link fragments ("[[page#^b-x]]", "![[...]]") name a
// block elsewhere; counting them would report every linked block as a
// duplicate, so text inside "[[" ... "]]" is passed over.
std::vector<std::pair<std::string, std::uint32_t>> anchors_in_text(std::string_view text) {
    // Pairs of anchor id and line number, in text order. Lines count from 1, and an id that occurs
    // twice is listed twice, which is what lets duplicate_anchors notice repeats within one page.
    std::vector<std::pair<std::string, std::uint32_t>> out;
    std::uint32_t line_no = 0;
    std::size_t start = 0;
    // `start` may equal the size, when the text is empty or ends in a newline. That gives one last
    // empty line, and substr still accepts the position.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t i = 0;
        while (i < line.size()) {
            if (line.compare(i, 2, "[[") == 0) {
                // The closing brackets are sought on the same line. Without them the "[[" is
                // ordinary text, and anchors after it are still counted.
                std::size_t close = line.find("]]", i + 2);
                if (close != std::string_view::npos) {
                    i = close + 2;
                    continue;
                }
            }
            // compare clamps its length at the end of the line, so these tests need no bounds
            // check of their own.
            if (line.compare(i, 3, "^b-") == 0) {
                // Starts after the caret, so the id keeps its "b-" prefix: in "text ^b-a1 end" the
                // caret is at 5, `j` runs from 6 to 10 and the id is "b-a1".
                std::size_t j = i + 1;
                while (j < line.size() && anchor_char(line[j])) ++j;
                out.emplace_back(std::string(line.substr(i + 1, j - i - 1)), line_no);
                // Moving on by two is enough. The rest of the id is walked over byte by byte, and
                // it cannot start another match because neither "^" nor "[" is an anchor
                // character.
                i += 2;
                continue;
            }
            ++i;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace query

namespace query {
namespace {

// Whether the file an image block shows is there. Its path is as the page
// writes it: beside the page, or from the wiki's root with a leading "/";
// an address with a scheme (https:, data:) is not a file of the wiki.
bool media_present(const fs::path& root, std::string_view page_id, std::string_view target) {
    std::string t(mavo_base::text::trim(target));
    // Markdown may wrap a target in angle brackets, as in "<my pic.png>"; they are not part of the
    // file name.
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
    // A target that names nothing has no file to miss, so it counts as present and is not
    // reported.
    if (t.empty()) return true;
    const auto colon = t.find(':');
    if (colon != std::string::npos && colon > 1 && t.find('/') > colon) return true;
    // Drops a query or fragment, so "pic.png?w=2" is looked up as "pic.png". The undecoded text is
    // cut, so an escaped "%23" stays part of the name.
    if (auto cut = t.find_first_of("?#"); cut != std::string::npos) t.resize(cut);
    // "%20" and the like, as a Markdown link may write a name.
    std::string decoded;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Both digits must lie within the string and be hexadecimal, which also keeps std::stoi
        // from throwing. Anything else, such as the sign in "100%.png", is copied as it stands.
        if (t[i] == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
            decoded += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += t[i];
        }
    }
    const fs::path folder = fs::path(std::string(page_id)).parent_path();
    std::error_code ec;
    // The written name is tried before the decoded one, since a file on disk may really have "%20"
    // in its name.
    for (const std::string& name : {t, decoded}) {
        // Leading slashes must go, because joining a path that begins with "/" would replace
        // `root` instead of extending it. The min covers a name without any other character, where
        // the search gives npos.
        const std::string_view rel = std::string_view(name).substr(std::min(name.find_first_not_of('/'), name.size()));
        // Reached with an empty name too, for instance when the target was just "#top" and the cut
        // above left nothing.
        if (rel.empty()) return true;
        const bool rooted = name.front() == '/';
        // A name without a leading slash is tried beside the page and then from the root; a rooted
        // one from the root alone. An error from the file system goes into `ec` and reads as not
        // there.
        if (!rooted && fs::exists(root / folder / rel, ec)) return true;
        if (fs::exists(root / rel, ec)) return true;
    }
    return false;
}

}  // namespace
}  // namespace query

// The query fetches unresolved references of any kind together with the image references, resolved
// or not. The disk check in the loop then drops the images whose file is found, so the cost grows
// with the number of images in the wiki.
std::expected<std::vector<DeadRef>, WikiError> WikiIndex::dead_refs() {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    // The index takes an image reference as resolved; the file it shows may
    // still be missing (renamed or removed outside, a rename cut short): it
    // is looked for on disk here, so a link to it is a dead one.
    auto s = (*conn)->prepare(
        "SELECT r.kind, r.target, r.raw_text, b.id AS src_block_id, b.page_id, b.src_line FROM refs r "
        "JOIN blocks b ON b.id = r.src_block WHERE r.resolved = 0 OR r.kind = 'media' "
        "ORDER BY b.page_id, b.src_line");
    if (!s) return std::unexpected(s.error());
    std::vector<DeadRef> out;
    for (;;) {
        // step() yields an error, false once the rows have run out, or true with a row to read.
        // The other loops over statements here follow the same three cases.
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto kind = rows::text(*s, "kind");
        auto bid = rows::text(*s, "src_block_id");
        auto page = rows::text(*s, "page_id");
        auto line = rows::integer(*s, "src_line");
        auto target = rows::text(*s, "target");
        auto raw = rows::text(*s, "raw_text");
        // A row with a column of the wrong type is left out, so that one bad row does not cost the
        // caller the whole list.
        if (!kind || !bid || !page || !line || !target || !raw) continue;
        if (*kind == "media" && query::media_present(root(), *page, *target)) continue;
        // A kind word that parse_ref_kind does not know is reported as a block reference, so the
        // dead link still shows up.
        out.push_back({std::move(*bid), std::move(*page), static_cast<std::uint32_t>(*line), std::move(*target),
                       parse_ref_kind(*kind).value_or(RefKind::BlockRef), std::move(*raw)});
    }
    return out;
}

// Blocks that no resolved reference points at, most recently updated first. Two forms of target
// are ruled out: the bare block id, and the part after "#". In "a.md#b-x1" the "#" is character 5,
// so substr from 6 gives "b-x1".
std::expected<std::vector<Block>, WikiError> WikiIndex::orphans(std::uint32_t limit) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    // A block reference is stored as page, "#" and the block id.
    auto s = (*conn)->prepare(
        "SELECT b.* FROM blocks b WHERE b.id NOT IN (SELECT target FROM refs WHERE resolved = 1) "
        "AND b.id NOT IN (SELECT substr(target, instr(target, '#') + 1) FROM refs "
        "WHERE resolved = 1 AND instr(target, '#') > 0) ORDER BY b.updated_at DESC LIMIT ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, limit);
    std::vector<Block> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // A row that cannot be turned into a block is dropped after the LIMIT was applied, so the
        // list may be shorter than `limit` even when more orphans exist.
        if (auto b = block_from_row(*s)) out.push_back(std::move(*b));
    }
    return out;
}

// Works from the page files on disk and not from the database, so it also sees edits that have not
// been indexed, at the price of reading the pages on each call. Two uses on the same page count as
// a duplicate just as two pages do.
std::expected<std::vector<DuplicateAnchor>, WikiError> WikiIndex::duplicate_anchors() {
    std::map<std::string, std::vector<AnchorLocation>> map;
    std::vector<std::string> order;
    if (auto r = query::scan_anchors(root(), map, order); !r) return std::unexpected(r.error());
    std::vector<DuplicateAnchor> out;
    // std::map orders its keys byte by byte.
    for (auto& [id, locs] : map)
        if (locs.size() > 1) out.push_back({id, std::move(locs)});
    return out;
}

// Works in two passes: the first gathers titles shared by several pages, the second matches page
// links against them by their last path part. Both sides go through ascii_lower, so "Plan" and
// "plan" are one title, while letters outside ASCII must match exactly.
std::expected<std::vector<AmbiguousLink>, WikiError> WikiIndex::ambiguous_links() {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    std::unordered_map<std::string, std::vector<std::string>> titles;
    {
        auto s = c.prepare("SELECT id, title FROM pages");
        if (!s) return std::unexpected(s.error());
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto id = rows::text(*s, 0), title = rows::text(*s, 1);
            if (!id || !title) continue;
            titles[rows::ascii_lower(*title)].push_back(std::move(*id));
        }
    }
    // What stays are titles with at least two pages, so a hit in the map below already means the
    // link is ambiguous.
    std::erase_if(titles, [](const auto& kv) { return kv.second.size() < 2; });
    std::vector<AmbiguousLink> out;
    // With no shared title no link can be ambiguous, and the pass over the links is saved.
    if (titles.empty()) return out;
    auto s = c.prepare(
        "SELECT r.target, r.raw_text, b.id AS src_block_id, b.page_id, b.src_line FROM refs r "
        "JOIN blocks b ON b.id = r.src_block WHERE r.kind = 'page_link' ORDER BY b.page_id, b.src_line");
    if (!s) return std::unexpected(s.error());
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto target = rows::text(*s, "target");
        if (!target) return std::unexpected(WikiError::sqlite("invalid column type for target"));
        // Cut down in a fixed order: "notes/Plan.md#b-x" becomes "notes/Plan.md", then
        // "notes/Plan", then "Plan". The fragment has to go first, or ".md" would not be at the
        // end. `name` looks into `*target`, so the string may be moved away only after the lookup.
        std::string_view name = *target;
        name = name.substr(0, name.find('#'));
        while (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
        if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        auto it = titles.find(rows::ascii_lower(std::string(name)));
        if (it == titles.end()) continue;
        auto bid = rows::text(*s, "src_block_id");
        auto page = rows::text(*s, "page_id");
        auto line = rows::integer(*s, "src_line");
        auto raw = rows::text(*s, "raw_text");
        if (!bid || !page || !line || !raw) return std::unexpected(WikiError::sqlite("invalid column type in link row"));
        // The candidate ids are copied, not moved, since several links may lead to the same title.
        out.push_back({std::move(*bid), std::move(*page), static_cast<std::uint32_t>(*line), std::move(*target),
                       it->second, std::move(*raw)});
    }
    return out;
}

// Relies on the flag stored with the page, without opening any file, so the answer is as fresh as
// the last indexing.
std::expected<std::vector<Page>, WikiError> WikiIndex::unanchored_pages() {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    // The page's note names anchors it repeats; those are listed as
    // duplicate anchors, and assigning anchors would not mend them.
    auto s = (*conn)->prepare("SELECT * FROM pages WHERE has_unanchored_blocks = 1 ORDER BY id");
    if (!s) return std::unexpected(s.error());
    std::vector<Page> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (auto p = page_from_row(*s)) out.push_back(std::move(*p));
    }
    return out;
}

namespace {

// For queries that yield a single number; `arg`, when given, fills the one placeholder. No row
// counts as 0.
std::expected<std::uint32_t, WikiError> count_all(Connection& c, const std::string& sql,
                                                  const std::optional<std::string>& arg = std::nullopt) {
    auto s = c.prepare(sql);
    if (!s) return std::unexpected(s.error());
    if (arg) s->bind(1, *arg);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    std::uint32_t n = *row ? static_cast<std::uint32_t>(s->int64(0)) : 0;
    // Steps past the one row so that the statement runs to its end. The number is read before
    // this, while the row is still current.
    if (*row) (void)s->step();
    return n;
}

}  // namespace

std::expected<WikiStats, WikiError> WikiIndex::stats() {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    Connection& c = **conn;
    WikiStats st;
    // The three basic counts must succeed or the call fails. The finer figures further down fall
    // back to 0 instead, so an error there does not cost the caller the totals.
    auto pages = count_all(c, "SELECT COUNT(*) FROM pages");
    if (!pages) return std::unexpected(pages.error());
    auto blocks = count_all(c, "SELECT COUNT(*) FROM blocks");
    if (!blocks) return std::unexpected(blocks.error());
    auto refs = count_all(c, "SELECT COUNT(*) FROM refs");
    if (!refs) return std::unexpected(refs.error());
    st.pages = *pages;
    st.blocks = *blocks;
    st.refs = *refs;
    st.dead_refs = count_all(c, "SELECT COUNT(*) FROM refs WHERE resolved = 0").value_or(0);
    // Images whose file is missing count as the dead references they are
    // (see dead_refs).
    if (auto media = c.prepare("SELECT r.target, b.page_id FROM refs r JOIN blocks b ON b.id = r.src_block "
                               "WHERE r.kind = 'media' AND r.resolved = 1")) {
        for (;;) {
            auto row = media->step();
            // An error ends the loop quietly and keeps the images counted up to then.
            if (!row || !*row) break;
            if (!query::media_present(root(), media->text(1), media->text(0))) ++st.dead_refs;
        }
    }
    st.unanchored_pages = count_all(c, "SELECT COUNT(*) FROM pages WHERE has_unanchored_blocks = 1").value_or(0);
    // A page whose kind is none of the five words below is still part of `st.pages`, so the five
    // figures need not add up to it.
    auto of_kind = [&](const char* k) { return count_all(c, "SELECT COUNT(*) FROM pages WHERE kind = ?", k).value_or(0); };
    st.daily = of_kind("daily");
    st.concepts = of_kind("concept");
    st.sources = of_kind("source");
    st.generic = of_kind("page");
    st.raw = of_kind("raw");
    return st;
}

// Runs the checks one after another and gives up at the first that fails, so a caller gets a full
// report or an error, never a partial one.
std::expected<WikiHealthReport, WikiError> WikiIndex::health() {
    WikiHealthReport r;
    auto dead = dead_refs();
    if (!dead) return std::unexpected(dead.error());
    r.dead_refs = std::move(*dead);
    // Capped at the 100 most recently updated, so the length of this list is not the number of
    // orphans in the wiki.
    auto orph = orphans(100);
    if (!orph) return std::unexpected(orph.error());
    r.orphans = std::move(*orph);
    auto dup = duplicate_anchors();
    if (!dup) return std::unexpected(dup.error());
    r.duplicate_anchors = std::move(*dup);
    auto amb = ambiguous_links();
    if (!amb) return std::unexpected(amb.error());
    r.ambiguous_links = std::move(*amb);
    auto un = unanchored_pages();
    if (!un) return std::unexpected(un.error());
    r.unanchored_pages = std::move(*un);
    auto flagged = review_queue(std::string("flagged"));
    if (!flagged) return std::unexpected(flagged.error());
    r.flagged_blocks = std::move(*flagged);
    auto rejected = review_queue(std::string("rejected"));
    if (!rejected) return std::unexpected(rejected.error());
    r.rejected_blocks = std::move(*rejected);
    return r;
}

// Equal counts are ordered by name, which keeps the cut at `limit` steady between calls: with a
// and b used three times, c once and a limit of 2, the result is a, b.
std::expected<std::vector<std::string>, WikiError> WikiIndex::tag_usage(std::uint32_t limit) {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    auto s = (*conn)->prepare(
        "SELECT target, COUNT(*) AS usage_count FROM refs WHERE kind = 'tag' GROUP BY target "
        "ORDER BY usage_count DESC, target ASC LIMIT ?");
    if (!s) return std::unexpected(s.error());
    s->bind(1, limit);
    std::vector<std::string> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto t = rows::text(*s, 0);
        if (!t) return std::unexpected(WikiError::sqlite("invalid column type for target"));
        out.push_back(std::move(*t));
    }
    return out;
}

std::expected<std::vector<AttachmentInfo>, WikiError> WikiIndex::list_attachments(const std::string& page_id) {
    // Must come before assets_dir, which builds a path from whatever page id it is given.
    if (auto r = validate_page_path(page_id); !r) return std::unexpected(r.error());
    const fs::path dir = query::assets_dir(root(), page_id);
    // A linked folder on the way would list files outside the wiki.
    if (auto r = resolve_no_links(root(), dir.lexically_relative(root()).generic_string()); !r)
        return std::unexpected(r.error());
    // The page's own file as every page command reaches it: never through a link out.
    auto page_file = resolve_in_root(root(), page_id);
    if (!page_file) return std::unexpected(page_file.error());
    const std::string text = query::read_text(*page_file).value_or("");
    std::error_code ec;
    (void)fs::status(dir, ec);
    // A page without an assets folder is the normal case and gives an empty list, not an error.
    if (ec || !fs::exists(dir, ec)) return std::vector<AttachmentInfo>{};
    const std::string stem = query::page_stem(page_id);
    std::vector<AttachmentInfo> out;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(WikiError::io(mavo_base::error::IoError::from_error_code(ec).text()));
    // Advanced by hand with an error code, because a range-based for would throw when reading the
    // folder fails.
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(WikiError::io(mavo_base::error::IoError::from_error_code(ec).text()));
        std::error_code e2;
        // is_regular_file follows links, so the link test is needed as well: a link to a file
        // would otherwise be listed as an attachment.
        if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
        // An attachment being written (or left half-written by a kill) is
        // not one yet.
        if (is_staged_name(it->path().filename().native())) continue;
        std::string name = mavo_base::text::decode_utf8_lossy(it->path().filename().string());
        std::uint64_t size = it->file_size(e2);
        // The path is relative to the page's own folder, such as "plan.assets/pic.png", the form
        // delete_attachment expects back. A size that cannot be read is given as 0 and the file is
        // still listed.
        out.push_back({name, stem + ".assets/" + name, e2 ? 0 : size, query::mentions_attachment(text, name)});
    }
    // A failed increment turns the iterator into the end one, so the loop stops before its own
    // check can see the error. Without this line a listing cut short would pass for a full one.
    if (ec) return std::unexpected(WikiError::io(mavo_base::error::IoError::from_error_code(ec).text()));
    // Referenced files come first, then names without regard to ASCII case. Sorting matters
    // because a folder's entries come in no set order; names that differ just in case keep the
    // order they were read in.
    std::stable_sort(out.begin(), out.end(), [](const AttachmentInfo& a, const AttachmentInfo& b) {
        if (a.referenced != b.referenced) return a.referenced;
        return rows::ascii_lower(a.name) < rows::ascii_lower(b.name);
    });
    return out;
}

std::expected<void, WikiError> WikiIndex::delete_attachment(const std::string& page_id, const std::string& path) {
    if (auto r = validate_attachment_path(page_id, path); !r) return std::unexpected(r.error());
    const fs::path dir = query::assets_dir(root(), page_id);
    // Through a linked folder the file removed would be outside the wiki.
    if (auto r = resolve_no_links(root(), dir.lexically_relative(root()).generic_string()); !r)
        return std::unexpected(r.error());
    // Backslashes are accepted as separators, so the checks below work on a copy with "/"
    // throughout, while error texts show the path as the caller gave it.
    std::string norm = path;
    std::replace(norm.begin(), norm.end(), '\\', '/');
    // For "plan.assets/sub/pic.png" this is "pic.png", and rebuilding the path from it gives
    // "plan.assets/pic.png", which differs from the input and is refused. Without a slash, npos +
    // 1 wraps to 0 and the whole text is taken as the name.
    std::string name = norm.substr(norm.rfind('/') + 1);
    const std::string stem = query::page_stem(page_id);
    // The folder is flat: only a file directly inside it can be named.
    if (name.empty() || norm != stem + ".assets/" + name || name == "." || name == "..")
        return std::unexpected(WikiError::other("invalid attachment path: " + path));
    auto page_file = resolve_in_root(root(), page_id);
    if (!page_file) return std::unexpected(page_file.error());
    // Read afresh at the time of removal: the `referenced` mark from an earlier listing may be out
    // of date if the page was edited since.
    const std::string text = query::read_text(*page_file).value_or("");
    if (query::mentions_attachment(text, name))
        return std::unexpected(WikiError::other("attachment is still referenced: " + path));
    // Through the folder's handle, inside the wiki: a folder traded for a
    // link after the checks above takes the removal nowhere else.
    const fs::path file = dir / name;
    auto removed = mavo_base::fs::remove_file_within(file, {.within = root()});
    // Nothing there (nor a folder for it) is nothing to remove.
    if (!removed && removed.error().code != ENOENT) return std::unexpected(WikiError::io(removed.error().text()));
    return {};
}

}  // namespace mavo_ai_core::wiki
