/*
 * Decides which wiki-relative paths may be used, turns them into file paths, clears away left-over
 * staged files and hands out the one shared index. The path checks split the text with components
 * and judge its pieces without touching the disk, while resolve_in_root, resolve_no_links and
 * inside_index_folder also ask the file system where links lead. Validators report only success or
 * an error; the resolvers return the path to use. The shared index sits behind a mutex and is
 * opened by the first caller that needs it, and read_page_text joins both halves.
 */
#include "mavo_ai_core/wiki/paths.hpp"

#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "mavo_ai_core/wiki/id.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/walk/walk.hpp"

namespace mavo_ai_core::wiki {

namespace {

enum class Comp { Prefix, Root, Current, Parent, Normal };

// Splits on both slash kinds and drops empty pieces, so a//b/ gives just a and b. C:\a\..\b gives
// Prefix, Root, Normal, Parent, Normal: nothing is folded away, which lets callers refuse a ..
// wherever it stands. The views point into p and must not outlive it.
std::vector<std::pair<Comp, std::string_view>> components(std::string_view p) {
    std::vector<std::pair<Comp, std::string_view>> out;
    std::size_t i = 0;
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    if (p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
        out.emplace_back(Comp::Prefix, p.substr(0, 2));
        i = 2;
    } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        out.emplace_back(Comp::Prefix, p.substr(0, 2));
        i = 2;
    }
    if (i < p.size() && is_sep(p[i])) out.emplace_back(Comp::Root, p.substr(i, 1));
    while (i < p.size()) {
        while (i < p.size() && is_sep(p[i])) ++i;
        std::size_t s = i;
        while (i < p.size() && !is_sep(p[i])) ++i;
        if (i == s) break;
        std::string_view name = p.substr(s, i - s);
        out.emplace_back(name == "." ? Comp::Current : name == ".." ? Comp::Parent : Comp::Normal, name);
    }
    return out;
}

bool has_bad_component(std::string_view p) {
    for (auto& [c, _] : components(p))
        if (c == Comp::Prefix || c == Comp::Root || c == Comp::Parent) return true;
    return false;
}

std::string_view last_component(std::string_view p) {
    auto cs = components(p);
    if (cs.empty()) return {};
    return cs.back().second;
}

// The text after the last "." of a name; none for a name whose only "." is
// its first character.
std::optional<std::string_view> extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Whether `inner` is `outer` or lies inside it, whole components compared.
bool under(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    // A plain string prefix would count /w/.index2 as inside /w/.index; comparing by element does
    // not.
    auto o = outer.begin(), oend = outer.end();
    auto i = inner.begin(), iend = inner.end();
    for (; o != oend; ++o, ++i) {
        if (o->empty()) continue;
        if (i == iend || *i != *o) return false;
    }
    return true;
}

std::mutex g_index_mu;
std::shared_ptr<WikiIndex> g_index;

}  // namespace

// Accepts links as long as their target stays inside the wiki and out of .index; resolve_no_links
// is stricter. An absolute rel replaces root in the join, so it passes only if it names a place
// under the real root. The result is the joined path with its links unresolved, not the path that
// was compared.
std::expected<std::filesystem::path, WikiError> resolve_in_root(const std::filesystem::path& root,
                                                                 std::string_view rel) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The root is resolved too: if it were reached through a link, no resolved target would begin
    // with its unresolved spelling.
    const fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return std::unexpected(WikiError::io(ec.message()));
    std::string r(rel);
    for (char& c : r)
        if (c == '\\') c = '/';
    const fs::path full = root / r;
    // The deepest part that exists, with its links followed, must stay under
    // the real root; a part still to be created cannot lead anywhere else.
    const fs::path real = fs::weakly_canonical(full, ec);
    if (ec) return std::unexpected(WikiError::io(ec.message()));
    auto rit = real_root.begin(), rend = real_root.end();
    auto pit = real.begin(), pend = real.end();
    for (; rit != rend; ++rit, ++pit) {
        if (rit->empty()) continue;
        if (pit == pend || *pit != *rit) return std::unexpected(WikiError::outside_root(std::string(rel)));
    }
    // A link inside the wiki may not lead into the index folder either.
    if (under(real_root / ".index", real)) return std::unexpected(WikiError::outside_root(std::string(rel)));
    return full;
}

namespace {

bool letters_or_digits(std::string_view s) {
    for (const char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// ".{name}.{tail}.tmp" with a name of at least one byte and a tail that
// `tail_ok` accepts.
template <class TailOk>
bool staged_around(std::string_view name, std::size_t tail_size, TailOk tail_ok) {
    constexpr std::string_view kEnd = ".tmp";
    // The length test comes first so that the subtractions below cannot wrap. For a ten-byte tail
    // the shortest match is 1 + 1 + 1 + 10 + 4 = 17 bytes, as in .a.b-12345678.tmp.
    if (name.size() < 1 + 1 + 1 + tail_size + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd))
        return false;
    const std::string_view tail = name.substr(name.size() - kEnd.size() - tail_size, tail_size);
    return name[name.size() - kEnd.size() - tail_size - 1] == '.' && tail_ok(tail);
}

bool is_block_id_form(std::string_view s) { return s.size() == 10 && s.starts_with("b-") && letters_or_digits(s.substr(2)); }

}  // namespace

// Must agree with the first form in is_staged_name, or sweep_staged_files no longer finds these
// files. Keeping only 100 bytes of the file name bounds the length of the result.
std::string staged_name(std::string_view file_name) {
    return "." + std::string(file_name.substr(0, 100)) + "." + id::new_block_id() + ".tmp";
}

bool is_staged_name(std::string_view name) {
    if (staged_around(name, 10, is_block_id_form)) return true;
    if (staged_around(name, 12, letters_or_digits)) return true;
    return name.size() == 15 && name.front() == '.' && name.ends_with(".new") && is_block_id_form(name.substr(1, 10));
}

std::size_t sweep_staged_files(const std::filesystem::path& root) {
    mavo_base::walk::WalkOptions o;
    // Staged names start with a dot and may lie in ignored folders, so hidden and ignored entries
    // have to be walked or the sweep would miss them.
    o.skip_hidden = false;
    o.ignore_files = false;
    o.git_ignore = false;
    o.parents = false;
    std::size_t removed = 0;
    mavo_base::walk::Walker walker(root, o);
    while (auto next = walker.next()) {
        if (!*next) continue;
        const mavo_base::walk::Entry& e = **next;
        if (e.depth == 0 || e.is_dir() || e.is_symlink()) continue;
        if (!is_staged_name(e.path.filename().native())) continue;
        // lstat looks at the entry itself and not at a link's target, so only a regular file owned
        // by the effective user goes on to removal, whatever its name.
        struct stat st{};
        if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (auto gone = mavo_base::fs::remove_file_within(e.path, {.within = root}); gone && *gone) {
            ++removed;
            MAVO_LOG_INFO("mavo_ai_core::wiki", "removed a file left half-written: {}", e.path.string());
        }
    }
    return removed;
}

// Only the first real name counts: ./.index/db is an index path, notes/.index is not, and neither
// is the empty path.
bool is_index_path(std::string_view rel) {
    for (auto& [c, name] : components(rel)) {
        if (c == Comp::Current || c == Comp::Root) continue;
        return c == Comp::Normal && name == ".index";
    }
    return false;
}

bool inside_index_folder(const std::filesystem::path& root, const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path index_dir = fs::weakly_canonical(root / ".index", ec);
    if (ec) return true;  // unknown: refused rather than risked
    const fs::path real = fs::weakly_canonical(path.is_absolute() ? path : root / path, ec);
    if (ec) return true;
    // Both views are needed. The resolved one catches a link elsewhere in the wiki that leads into
    // the index; the spelled one catches a path written under .index whose link leads out of it.
    return under(index_dir, real) || under((root / ".index").lexically_normal(), path.lexically_normal());
}

// Refuses a link in any existing part below root, even one that would stay inside the wiki; root
// itself is not examined. Components are added one by one because symlink_status on the full path
// reports only on its last part.
std::expected<std::filesystem::path, WikiError> resolve_no_links(const std::filesystem::path& root,
                                                                 std::string_view rel) {
    namespace fs = std::filesystem;
    if (has_control_char(rel)) return std::unexpected(WikiError::outside_root(printable_path(rel)));
    if (has_bad_component(rel) || is_index_path(rel)) return std::unexpected(WikiError::outside_root(std::string(rel)));
    fs::path cur = root;
    for (auto& [c, name] : components(rel)) {
        if (c != Comp::Normal) continue;
        cur /= std::string(name);
        std::error_code ec;
        const auto st = fs::symlink_status(cur, ec);
        // Has to come before the ec test: a missing entry can set ec as well, and a path still to
        // be created would then be reported as an I/O error.
        if (st.type() == fs::file_type::not_found) break;  // the rest is still to be made
        if (ec) return std::unexpected(WikiError::io(ec.message()));
        if (st.type() == fs::file_type::symlink) return std::unexpected(WikiError::outside_root(std::string(rel)));
    }
    std::string r(rel);
    for (char& ch : r)
        if (ch == '\\') ch = '/';
    return r.empty() ? root : root / r;
}

// Refuses names that Windows cannot store or reserves for devices. Prefixes, roots and .. are
// passed over here; is_safe_relative_path refuses those.
std::expected<void, WikiError> validate_portable_name(std::string_view path, std::string_view label) {
    auto bad = [&] { return std::unexpected(WikiError::other("invalid " + std::string(label) + ": " + printable_path(path))); };
    if (has_control_char(path)) return bad();
    for (auto& [c, name] : components(path)) {
        if (c != Comp::Normal) continue;
        if (name.find_first_of("<>:\"|?*") != std::string_view::npos) return bad();
        if (name.back() == '.' || name.back() == ' ') return bad();
        // The device check uses the part before the first dot, without trailing spaces and in
        // capitals: "con .tar.gz" becomes CON and is refused, while com10.md has a five-character
        // stem and passes.
        std::string stem(name.substr(0, name.find('.')));
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        for (char& ch : stem) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return bad();
        if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
            stem[3] <= '9')
            return bad();
    }
    return {};
}

bool is_safe_relative_path(std::string_view path) {
    if (has_control_char(path)) return false;
    for (auto& [c, _] : components(path))
        if (c != Comp::Normal && c != Comp::Current) return false;
    return true;
}

// Outer blanks and slashes are ignored for the check, so /notes/ is judged as notes. The cleaned
// text is not handed back, so a caller that joins the path to a root has to strip it too.
std::expected<void, WikiError> validate_relative_path(std::string_view path, std::string_view label) {
    if (has_control_char(path))
        return std::unexpected(WikiError::other("invalid " + std::string(label) + ": " + printable_path(path)));
    std::string_view t = mavo_base::text::trim(path);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (!is_safe_relative_path(t))
        return std::unexpected(WikiError::other("invalid " + std::string(label) + ": " + std::string(t)));
    return {};
}

std::expected<void, WikiError> validate_page_path(std::string_view page_id) {
    // A NUL would cut the name the system call sees short of what was checked.
    if (has_control_char(page_id))
        return std::unexpected(WikiError::other("invalid page path: " + printable_path(page_id)));
    if (has_bad_component(page_id))
        return std::unexpected(WikiError::other("invalid page path: " + std::string(page_id)));
    // The index folder holds the index only: no page is read or written there.
    if (is_index_path(page_id))
        return std::unexpected(WikiError::other("invalid page path: " + std::string(page_id)));
    auto comp = components(page_id);
    std::string_view last;
    if (!comp.empty() && comp.back().first == Comp::Normal) last = comp.back().second;
    auto ext = extension(last);
    // Setting bit 0x20 turns M (0x4D) into m (0x6D), so .MD and .Md pass. A file called just .md
    // has no extension by the rule in extension and is refused.
    if (!ext || ext->size() != 2 || ((*ext)[0] | 0x20) != 'm' || ((*ext)[1] | 0x20) != 'd')
        return std::unexpected(WikiError::other("page must be a markdown file: " + std::string(page_id)));
    return {};
}

// The path is read from the page's own folder: for notes/plan.md, plan.assets/a.png is accepted
// and notes/plan.assets/a.png is not. Deeper folders are allowed, but something must follow the
// prefix.
std::expected<void, WikiError> validate_attachment_path(std::string_view page_id, std::string_view path) {
    if (auto r = validate_page_path(page_id); !r) return r;
    if (has_control_char(path))
        return std::unexpected(WikiError::other("invalid attachment path: " + printable_path(path)));
    if (has_bad_component(path))
        return std::unexpected(WikiError::other("invalid attachment path: " + std::string(path)));
    std::string_view name = last_component(page_id);
    std::string_view stem = name;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    const std::string prefix = std::string(stem) + ".assets/";
    if (p.rfind(prefix, 0) != 0 || p.size() == prefix.size() || p.back() == '/')
        return std::unexpected(WikiError::other("attachment is not local to page: " + std::string(path)));
    return {};
}

std::expected<std::shared_ptr<WikiIndex>, std::string> global_index() {
    // Callers that arrive during an opening wait for it; after a failure the
    // next one tries again from the start.
    std::lock_guard lk(g_index_mu);
    if (g_index) return g_index;
    const auto root = default_wiki_root();
    (void)ensure_wiki_dirs();
    // The result of making the folders is dropped; opening the index decides whether the call
    // succeeds.
    auto ix = WikiIndex::open(root);
    if (!ix) return std::unexpected("failed to open wiki index: " + ix.error().display());
    g_index = *ix;
    return g_index;
}

std::expected<ScanResult, std::string> scan_global_index() {
    auto ix = global_index();
    if (!ix) return std::unexpected(ix.error());
    auto r = (*ix)->scan();
    if (!r) return std::unexpected(r.error().display());
    return *r;
}

// The page name is checked before the index is opened or a file is touched. The read sets no size
// limit, so callers cut the text where they need to, as ingest_plan_prompt does.
std::expected<std::string, std::string> read_page_text(std::string_view page) {
    if (auto r = validate_page_path(page); !r) return std::unexpected(r.error().display());
    auto ix = global_index();
    if (!ix) return std::unexpected(ix.error());
    auto file = writeback::page_file(**ix, page);
    if (!file) return std::unexpected(file.error().display());
    auto text = mavo_base::error::read_regular_text_file(*file, UINT64_MAX);
    if (!text) return std::unexpected("Failed to read " + std::string(page) + ": " + text.error().text());
    return std::move(*text);
}

}  // namespace mavo_ai_core::wiki
