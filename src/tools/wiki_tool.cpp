/*
 * Answers one wiki request, a JSON object whose "action" picks the work and whose other keys are
 * its operands, with plain text or indented JSON. WikiTool::execute awaits the three
 * workflow-start actions through run_road and sends the rest to the blocking threads, where run
 * opens the shared index, checks the action's name and the plan mode rule, and walks a chain of
 * branches. The argument helpers mostly treat a value of the wrong type as absent, and a branch
 * that lacks a needed operand stops before it calls the wiki. Failures travel as expected values
 * and end as failed tool results with a text.
 */
#include "src/tools/wiki_tool.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/import.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/operations.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/text/utf8.hpp"
#include "src/wiki/workflow_start.hpp"

namespace mavo_agent_lib::tools {

namespace {

namespace t = mavo_ai_core::tools;
namespace core = mavo_ai_core::wiki;
namespace wb = mavo_ai_core::wiki::writeback;
namespace ops = mavo_ai_core::wiki::operations;
namespace imports = mavo_ai_core::wiki::imports;
namespace json = mavo_base::json;
namespace fs = std::filesystem;
namespace text = mavo_base::text;

// Nothing ties this text to the code: a new action needs its line here, its name in kActions, a
// branch in run and, if it changes something, an entry in is_changing_action.
constexpr std::string_view kDescription = R"~(Wiki knowledge base tool backed by Markdown files and SQLite.

Wiki root: ~/.tarnel/wiki/
SQLite index: ~/.tarnel/wiki/.index/wiki.db

Directories:
- daily/      YYYY-MM-DD.md daily notes
- concepts/   reusable concept pages
- sources/    source/citation pages
- pages/      general pages
- raw/        imported external files and extracted Markdown

Block anchor syntax: ^b-xxxxxxxx
Links:
- Page: [[Page Name]] or [[concepts/transformer]]
- Heading: [[Page#Heading Text]]
- Block ref: [[Page#^b-xxxxxxxx]] or ((b-xxxxxxxx))
- Embed: ![[Page#^b-xxxxxxxx]]
- Tag: #tag or #parent/child
- Property: key:: value

Actions:
- list / list-pages: list indexed pages or a directory.
- read: read raw page Markdown.
- outline: get a structured page block tree.
- block / block-info: get one block, optionally with subtree.
- search / query: unified page + block search with FTS and structured filters.
- backlinks: incoming refs to a block or page.
- graph: global page/ref graph.
- neighbors: graph around a page or block.
- stats: wiki statistics.
- reindex: scan Markdown files into the DB.
- import: copy external file to raw/, extract Markdown, index it.
- ingest / ingest-start: import a source file, create a persistent ingest workflow plan, optionally apply it.
- maintenance-start: create a persistent wiki maintenance workflow plan, optionally apply safe repairs.
- workflow-list / workflow-status / workflow-apply / workflow-cancel / workflow-resume: manage persistent wiki workflows.
- write / replace-page: replace a page, optionally guarded by expected_hash.
- rename-page: move a page and its page-local assets directory.
- delete-page: delete a page and its page-local assets directory.
- write-block: structured block insert.
  If the input includes top-level source/source_doc/source_locator/model_id/
  confidence/agent_session_id/verification, the tool applies those defaults to
  the inserted block tree unless an individual block meta field overrides them.
- update-block / delete-block / move-block: structured block mutation.
- assign-anchors: add ^b-xxx anchors to unanchored blocks.
- rewrite-ref: rewrite refs from one target to another.
- set-meta: set provenance / verification metadata.
  Pass review_note / clear_review_note with verification changes to preserve review history.
- review-history: read review status history for a block.
- export-metadata: export DB-only metadata to a JSON backup file.
- import-metadata: import DB-only metadata from a JSON backup file. Use dry_run first.
- set-property: set or delete an indexed block property.
- attach-media: copy an image into the page-local `<page-stem>.assets/` directory.
- list-attachments: list page-local attachments.
- rename-attachment: rename a page-local attachment and rewrite references in that page only.
- delete-attachment: delete an unreferenced page-local attachment.
- fix-duplicate-anchor: rewrite duplicate ^b-xxx anchors after the first occurrence.
- check-links / health: full health report.
- dead-refs / orphans / duplicate-anchors / ambiguous-links / unanchored-pages: health subreports.
- query-properties: find blocks matching key/value properties.
- new-daily: create or open today's daily note.

Use `outline` before `read` when structure is enough. Use `write-block` for
new knowledge and `replace-page` only for whole-page rewrites.
)~";

// The pointer leads into v, so it is good only while v lives and is not changed. A non-object
// reads as having no keys, which spares callers a check. A key holding JSON null is present and
// gives a non-null pointer.
const Value* get(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

// There is no conversion: a number or null under the key reads the same as a missing key. An empty
// string is a value and comes back as one.
std::optional<std::string> str(const Value& v, std::string_view key) {
    const Value* m = get(v, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// A quoted "true" gives nullopt, so a caller's value_or default applies to it. Where that would be
// dangerous, strict_flag is used instead.
std::optional<bool> boolean(const Value& v, std::string_view key) {
    const Value* m = get(v, key);
    if (m && m->is_boolean()) return m->get<bool>();
    return std::nullopt;
}

// A non-negative JSON integer, its low 32 bits.
std::optional<std::uint32_t> count(const Value* m) {
    // A float is refused here even when it is whole, so 5.0 counts as absent while 5 is taken.
    if (!m || !m->is_number_integer()) return std::nullopt;
    // Larger values wrap instead of failing: 4294967297, which is 2^32 + 1, becomes 1.
    if (m->is_number_unsigned()) return static_cast<std::uint32_t>(m->get<std::uint64_t>());
    const auto i = m->get<std::int64_t>();
    // An integer can be stored as signed and still be non-negative, so the sign is tested here and
    // not inferred from the storage type. -1 counts as absent.
    if (i < 0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
}

// Reads the member by name; a missing key reaches the overload above as a null pointer and comes
// back as nullopt.
std::optional<std::uint32_t> count(const Value& v, std::string_view key) { return count(get(v, key)); }

template <class E>
std::string kind_name(E e) {
    // An enum's JSON text is its name in quotes, and cutting one character from each end leaves
    // the bare name: the six characters of "page" with its quotes become the four of page. The
    // length test keeps size() - 2 from wrapping below zero on a shorter text.
    std::string s = json::to_text(e);
    return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

std::string page_kind_name(const std::optional<core::PageKind>& k) { return k ? kind_name(*k) : "?"; }

t::ToolResult text_result(std::string s) {
    t::ToolOutput out;
    out.content.push_back(t::text_block(std::move(s)));
    return out;
}

// A record as the model reads it: indented JSON in its declared order.
template <class R>
t::ToolResult pretty(const R& record) {
    std::string s;
    s.reserve(128);
    // Rendering may throw; catching it here makes that a failed result like the others instead of
    // an exception leaving the tool.
    try {
        s = json::to_text_pretty(record);
    } catch (const std::exception& e) {
        return t::fail(std::string("Failed to render the wiki result: ") + e.what());
    }
    return text_result(std::move(s));
}

// This and the next overload unwrap an answer before rendering it; they differ in how the error
// becomes text. Being more specialised than the plain record template, they win for an expected
// value. An expected with some other error type would select the record template instead.
template <class R>
t::ToolResult pretty(std::expected<R, core::WikiError> r) {
    if (!r) return t::fail(r.error().display());
    return pretty(*r);
}

template <class R>
t::ToolResult pretty(std::expected<R, std::string> r) {
    if (!r) return t::fail(r.error());
    return pretty(*r);
}

std::string op_required(std::string_view action) { return fmt::format("op is required for {}", action); }

// Reads the structured operand of the block-editing actions. A missing "op" and one of the wrong
// shape give different messages: the first names the action, the second carries the reader's own
// explanation after "op: ".
template <class Op>
std::expected<Op, std::string> op_arg(const Value& args, std::string_view action) {
    const Value* m = get(args, "op");
    if (!m) return std::unexpected(op_required(action));
    auto op = json::from_value<Op>(*m);
    if (!op) return std::unexpected("op: " + op.error().message);
    return std::move(*op);
}

// ---- reading ----

t::ToolResult list_dir(core::WikiIndex& ix, const Value& args) {
    // A missing or non-string path becomes the empty string, which stands for the wiki root
    // itself.
    const std::string path = str(args, "path").value_or("");
    if (auto r = wiki_tool::wiki_path_arg(path); !r) return t::fail(r.error());
    // Slashes at both ends are trimmed for resolving only, so "daily/" is looked up as "daily"
    // while the heading still shows the path as it was given.
    std::string_view rel = path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    auto resolved = core::resolve_no_links(ix.root(), rel);
    if (!resolved) return t::fail(resolved.error().display());
    const fs::path folder = *resolved;
    std::string out = fmt::format("Directory: {}\n", path);
    std::error_code ec;
    // A folder that does not exist is no error: the answer is the heading alone. The error_code
    // overload also returns false when the lookup itself fails, so that case ends here too.
    if (!fs::exists(folder, ec)) return text_result(std::move(out));
    // Opening a path that exists but is a plain file sets ec, and the request fails with the
    // system's message.
    fs::directory_iterator it(folder, ec), end;
    if (ec) return t::fail(mavo_base::error::IoError::from_error_code(ec).text());
    struct Entry {
        std::string name;
        bool dir;
    };
    std::vector<Entry> entries;
    // Advancing with ec reports trouble without throwing; the loop then ends and the names
    // gathered so far are still listed.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        // is_directory follows links, so the link test comes first: a symbolic link to a folder is
        // listed without the trailing slash that marks a real folder.
        const bool dir = !it->is_symlink(e2) && it->is_directory(e2);
        std::string name = it->path().filename().string();
        // A file being written beside its final name (or left so by a
        // kill) is no entry of the user's.
        if (core::is_staged_name(name)) continue;
        entries.push_back({std::move(name), dir});
    }
    // Directory iteration has no defined order. Names are compared by bytes, so "B" comes before
    // "a".
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // The cut follows the sort, so the same first 200 names are kept each time. The index folder
    // is skipped only when printing and still takes one of the places: 201 entries with .index
    // among the first 200 print 199 lines.
    if (entries.size() > 200) entries.resize(200);
    for (const auto& e : entries) {
        if (e.name == ".index") continue;
        // File names may hold bytes that are not valid UTF-8; the lossy decoding keeps them out of
        // the answer's text.
        out += fmt::format("- {}{}\n", text::decode_utf8_lossy(e.name), e.dir ? "/" : "");
    }
    return text_result(std::move(out));
}

t::ToolResult list_pages(core::WikiIndex& ix) {
    auto pages = ix.list_pages();
    if (!pages) return t::fail(pages.error().display());
    // The heading counts all pages while the list stops at 200: with 350 pages it says 350 and 200
    // lines follow, which tells the reader that the list was cut.
    std::string out = fmt::format("Total {} pages\n", pages->size());
    for (std::size_t i = 0; i < pages->size() && i < 200; ++i) {
        const auto& p = (*pages)[i];
        out += fmt::format("- {} ({}) {}\n", p.id, page_kind_name(p.kind), p.title);
    }
    return text_result(std::move(out));
}

t::ToolResult search(core::WikiIndex& ix, const Value& args) {
    auto r = ops::search_unified_step(ix, wiki_tool::unified_query_arg(args));
    if (!r) return t::fail(r.error());
    // The counts are those of the whole result, the lists below are capped at 40 pages and 50
    // blocks. A result of 60 pages and 10 blocks is headed "60 pages, 10 blocks", then shows 40
    // page lines and all 10 blocks. A limit in the request acts earlier, inside the query.
    std::string out = fmt::format("{} pages, {} blocks\n", r->pages.size(), r->blocks.size());
    if (!r->pages.empty()) {
        out += "Pages:\n";
        for (std::size_t i = 0; i < r->pages.size() && i < 40; ++i) {
            const auto& p = r->pages[i];
            out += fmt::format("- {} ({}) {}\n", p.id, page_kind_name(p.kind), p.title);
        }
    }
    if (!r->blocks.empty()) {
        out += "Blocks:\n";
        for (std::size_t i = 0; i < r->blocks.size() && i < 50; ++i) {
            const auto& h = r->blocks[i];
            out += fmt::format("- [{}] {} ({}:{}) score={:.3f}\n  {}\n", kind_name(h.block.kind), h.page_title,
                               h.block.page_id, h.src_line, h.score,
                               wiki_tool::truncate_ellipsis(h.block.content, 180));
        }
    }
    return text_result(std::move(out));
}

t::ToolResult backlinks(core::WikiIndex& ix, const Value& args) {
    // "target" wins when both keys hold strings. At most 100 of the found references are printed,
    // each with up to 140 characters of the block it stands in, under a heading with the full
    // count.
    auto target = wiki_tool::str_or(args, "target", "id");
    if (!target) return t::fail("target or id is required for backlinks");
    auto r = ix.backlinks(*target);
    if (!r) return t::fail(r.error().display());
    std::string out = fmt::format("{} backlinks\n", r->size());
    for (std::size_t i = 0; i < r->size() && i < 100; ++i) {
        const auto& b = (*r)[i];
        out += fmt::format("- {} ({}:{}) [{}] {}\n  {}\n", b.page_title, b.src_block.page_id, b.src_block.src_line,
                           kind_name(b.kind), b.raw_text, wiki_tool::truncate_ellipsis(b.src_block.content, 140));
    }
    return text_result(std::move(out));
}

t::ToolResult query_properties(core::WikiIndex& ix, const Value& args) {
    std::vector<core::PropertyFilter> filters;
    // A present "filters" decides alone: "key" and "value" are then not looked at, and "key" is
    // required only without it.
    if (const Value* f = get(args, "filters")) {
        if (auto read = json::from_value<std::vector<core::PropertyFilter>>(*f)) filters = std::move(*read);
    } else {
        auto key = wiki_tool::required_str(args, "key", "query-properties");
        if (!key) return t::fail(key.error());
        // Without a "value" the filter carries nullopt, which keeps "no value named" apart from a
        // search for an empty one.
        filters.push_back({*key, str(args, "value")});
    }
    return pretty(ix.query_properties(filters));
}

// ---- editing ----

t::ToolResult write_page(core::WikiIndex& ix, const Value& args, std::string_view action) {
    auto page = wiki_tool::page_arg(args, action);
    if (!page) return t::fail(page.error());
    auto content = wiki_tool::required_str(args, "content", action);
    if (!content) return t::fail(content.error());
    // The operands and the path are all checked before the replacement starts, so a refused
    // request has touched no page.
    if (auto r = ops::validate_page_path(*page); !r) return t::fail(r.error());
    // An absent expected_hash goes down as nullopt, which asks for a replacement without the
    // guard.
    if (auto r = ops::replace_page(ix, *page, *content, str(args, "expected_hash")); !r) return t::fail(r.error());
    return text_result(fmt::format("OK: replaced {}", *page));
}

t::ToolResult write_block(core::WikiIndex& ix, const Value& args) {
    auto op = op_arg<core::WriteBlockOp>(args, "write-block");
    if (!op) return t::fail(op.error());
    // The defaults must go in before the write, since the tree is stored with the metadata it
    // carries at that moment. The page comes from the op and not from the request's top level, so
    // it is the op's page that is validated next.
    if (auto defaults = wiki_tool::meta_defaults_arg(args)) wiki_tool::apply_meta_defaults(*op, *defaults);
    if (auto r = ops::validate_page_path(op->page); !r) return t::fail(r.error());
    return pretty(wb::write_block(ix, *op));
}

t::ToolResult assign_anchors(core::WikiIndex& ix, const Value& args) {
    auto page = wiki_tool::page_arg(args, "assign-anchors");
    if (!page) return t::fail(page.error());
    if (auto r = ops::validate_page_path(*page); !r) return t::fail(r.error());
    auto ids = wb::assign_anchors(ix, *page);
    if (!ids) return t::fail(ids.error().display());
    // The ids are joined by hand in the look of a JSON array, with quotes but no escaping. Two ids
    // give two quoted names parted by a comma and a space, and none gives "Assigned 0 anchors:
    // []".
    std::string list = "[";
    for (std::size_t i = 0; i < ids->size(); ++i) {
        if (i) list += ", ";
        list += '"' + (*ids)[i] + '"';
    }
    list += ']';
    return text_result(fmt::format("Assigned {} anchors: {}", ids->size(), list));
}

t::ToolResult set_property(core::WikiIndex& ix, const Value& args) {
    auto block = wiki_tool::str_or(args, "block_id", "id");
    if (!block) return t::fail("block_id or id is required for set-property");
    auto key = wiki_tool::required_str(args, "key", "set-property");
    if (!key) return t::fail(key.error());
    // A missing "value" is passed as nullopt and an empty string as itself, so the call can tell
    // the two requests apart.
    if (auto r = wb::set_property(ix, *block, *key, str(args, "value")); !r) return t::fail(r.error().display());
    return text_result(fmt::format("OK: property updated for {}", *block));
}

t::ToolResult set_meta(core::WikiIndex& ix, const Value& args) {
    auto block = wiki_tool::required_str(args, "block_id", "set-meta");
    if (!block) return t::fail(block.error());
    // Only the nested object is read here, unlike write-block, which also takes the same fields
    // from the top level. Without it an empty object stands in, and the update passed on has no
    // field set.
    const Value* m = get(args, "meta_update");
    auto update = wiki_tool::block_meta_update_arg(m ? *m : Value::object());
    if (auto r = core::metadata::set_block_meta(ix, *block, update); !r) return t::fail(r.error().display());
    return text_result(fmt::format("OK: meta updated for {}", *block));
}

t::ToolResult delete_attachment(core::WikiIndex& ix, const Value& args) {
    auto page = wiki_tool::page_arg(args, "delete-attachment");
    if (!page) return t::fail(page.error());
    auto rel = wiki_tool::required_str(args, "relative_path", "delete-attachment");
    if (!rel) return t::fail(rel.error());
    // The path is checked against its page before the index is asked to delete, so a refused path
    // ends the request with nothing removed.
    if (auto r = core::validate_attachment_path(*page, *rel); !r) return t::fail(r.error().display());
    if (auto r = ix.delete_attachment(*page, *rel); !r) return t::fail(r.error().display());
    return text_result(fmt::format("OK: deleted attachment {}", *rel));
}

// A flag that is present must be a boolean: a quoted "true" would otherwise
// run a real (and with replace, destructive) import.
std::expected<bool, std::string> strict_flag(const Value& args, std::string_view key, std::string_view action) {
    const Value* m = get(args, key);
    // Absence means false. A key holding JSON null is present and not a boolean, so it is refused
    // like a quoted "true".
    if (!m) return false;
    if (!m->is_boolean()) return std::unexpected(fmt::format("{} must be a boolean for {} action", key, action));
    return m->get<bool>();
}

t::ToolResult import_metadata(core::WikiIndex& ix, const Value& args) {
    auto path = wiki_tool::required_str(args, "path", "import-metadata");
    if (!path) return t::fail(path.error());
    // Both flags are read before the import is called, so a malformed dry_run stops the action
    // even when path and replace are fine.
    auto replace = strict_flag(args, "replace", "import-metadata");
    if (!replace) return t::fail(replace.error());
    auto dry_run = strict_flag(args, "dry_run", "import-metadata");
    if (!dry_run) return t::fail(dry_run.error());
    return pretty(ops::import_metadata(ix, *path, *replace, *dry_run, true));
}

// ingest, ingest-start and maintenance-start: the window's start roads. The
// tool's ingest asks no model for a plan; maintenance-start awaits the model
// planner when the window's application is at hand.
mavo_base::runtime::Task<t::ToolResult> run_road(Value args, std::string action,
                                                 std::optional<platform::AppHandle> app) {
    // The arguments are taken by value on purpose: this coroutine's frame then owns them across
    // the waits below, where references to the caller's objects could dangle.
    if (action == "maintenance-start") {
        auto road = mavo_agent_lib::wiki::start_maintenance_workflow(std::move(app), str(args, "instructions"),
                                                    boolean(args, "auto_apply").value_or(false),
                                                    boolean(args, "full").value_or(false));
        auto task = co_await std::move(road);
        co_return pretty(std::move(task));
    }
    auto source = wiki_tool::str_or(args, "source_path", "path");
    if (!source) co_return t::fail("source_path or path is required for ingest-start");
    // The first argument is empty even though app may be set, which is how the ingest is started
    // without the window's application.
    auto road = mavo_agent_lib::wiki::start_ingest_workflow(std::nullopt, *source, str(args, "instructions"),
                                           boolean(args, "auto_apply").value_or(false));
    auto task = co_await std::move(road);
    co_return pretty(std::move(task));
}

// The format is checked at run time because it arrives as a parameter: a malformed one throws
// instead of failing the build, so pass literals with a single {} for the text.
t::ToolResult from_text(std::expected<std::string, std::string> r, std::string_view format) {
    if (!r) return t::fail(r.error());
    return text_result(fmt::format(fmt::runtime(format), *r));
}

}  // namespace

namespace wiki_tool {

// Serves both as the schema's enum and as run's test for known names. The size is written out: a
// name too many does not compile, while one too few leaves an empty entry that would let an empty
// action pass as known.
const std::string_view kActions[51] = {
    "list",         "list-pages",      "read",           "outline",          "block",
    "block-info",   "search",          "query",          "backlinks",        "graph",
    "neighbors",    "stats",           "reindex",        "import",           "ingest",
    "ingest-start", "maintenance-start", "workflow-list", "workflow-status", "workflow-apply",
    "workflow-cancel", "workflow-resume", "write",       "replace-page",     "write-block",
    "update-block", "delete-block",    "move-block",     "rename-page",      "delete-page",
    "assign-anchors", "rewrite-ref",   "set-meta",       "review-history",   "export-metadata",
    "import-metadata", "set-property", "attach-media",   "list-attachments", "rename-attachment",
    "delete-attachment", "fix-duplicate-anchor", "check-links", "health",   "dead-refs",
    "orphans",      "duplicate-anchors", "ambiguous-links", "unanchored-pages", "query-properties",
    "new-daily"};

// Plan mode's gate: run refuses these names when it is read only. A name left out counts as
// reading, so an action that writes pages, metadata, files or workflow state has to be entered
// here. "reindex" is not in the list and therefore also runs in plan mode.
bool is_changing_action(std::string_view a) {
    static constexpr std::string_view kChanging[] = {
        "import",        "ingest",        "ingest-start",   "maintenance-start", "workflow-apply",
        "workflow-cancel", "workflow-resume", "write",      "replace-page",      "write-block",
        "update-block",  "delete-block",  "move-block",     "rename-page",       "delete-page",
        "assign-anchors", "rewrite-ref",  "set-meta",       "export-metadata",   "import-metadata",
        "set-property",  "attach-media",  "rename-attachment", "delete-attachment", "fix-duplicate-anchor",
        "new-daily"};
    return std::find(std::begin(kChanging), std::end(kChanging), a) != std::end(kChanging);
}

// The actions that must be awaited and not run as a blocking job. They are all listed as changing
// too, which execute relies on in plan mode.
bool is_road_action(std::string_view a) {
    return a == "ingest" || a == "ingest-start" || a == "maintenance-start";
}

// The message is the same for a missing key and for a value that is not a string. An empty string
// passes, so callers that mind it must check for themselves.
std::expected<std::string, std::string> required_str(const Value& args, std::string_view key,
                                                     std::string_view action) {
    if (auto s = str(args, key)) return std::move(*s);
    return std::unexpected(fmt::format("{} is required for {} action", key, action));
}

// "page" wins over "path" whenever it is a string, even an empty one; "path" is consulted when
// "page" is missing or of another type.
std::expected<std::string, std::string> page_arg(const Value& args, std::string_view action) {
    if (auto s = str(args, "page")) return std::move(*s);
    if (auto s = str(args, "path")) return std::move(*s);
    return std::unexpected(fmt::format("page or path is required for {} action", action));
}

// The fallback answers for a missing or non-string first key, not for an empty one: target "" with
// id "x" gives "".
std::optional<std::string> str_or(const Value& args, std::string_view first, std::string_view fallback) {
    if (auto s = str(args, first)) return s;
    return str(args, fallback);
}

std::expected<void, std::string> wiki_path_arg(std::string_view path) {
    if (auto r = core::validate_relative_path(path, "wiki path"); !r) return std::unexpected(r.error().display());
    return {};
}

// Accepts a search in two forms. A string query, or "fts" when there is no query, is combined with
// the top-level limit: query "attention" with limit 5 sets fts and limit. A query of another type
// is read as the whole structured search, so limits and filters must stand inside it and the
// top-level ones are ignored; if it cannot be read, a default query is used.
core::UnifiedSearchQuery unified_query_arg(const Value& args) {
    core::UnifiedSearchQuery q;
    const Value* query = get(args, "query");
    if (query && !query->is_string()) {
        auto read = json::from_value<core::UnifiedSearchQuery>(*query);
        return read ? std::move(*read) : core::UnifiedSearchQuery{};
    }
    q.fts = query ? std::optional(query->get<std::string>()) : str(args, "fts");
    q.limit = count(args, "limit");
    return q;
}

// Reads field by field and leaves unset what is missing or of the wrong type, so one bad field
// does not cost the others. A non-object gives an update with nothing set.
core::BlockMetaUpdate block_meta_update_arg(Value v) {
    core::BlockMetaUpdate u;
    if (!v.is_object()) return u;
    auto text_of = [&](std::string_view key) { return str(v, key); };
    // The string is wrapped as a JSON value again so that the enum's own reader judges the
    // spelling. An unknown name leaves the field unset and raises no error.
    if (auto s = text_of("source")) {
        if (auto p = json::from_value<core::Provenance>(Value(*s))) u.source = *p;
    }
    if (auto s = text_of("verification")) {
        if (auto p = json::from_value<core::VerificationStatus>(Value(*s))) u.verification = *p;
    }
    u.source_doc = text_of("source_doc");
    u.source_locator = text_of("source_locator");
    u.model_id = text_of("model_id");
    u.agent_session_id = text_of("agent_session_id");
    u.reviewed_by = text_of("reviewed_by");
    u.review_note = text_of("review_note");
    if (const Value* c = get(v, "confidence"); c && c->is_number())
        u.confidence = static_cast<float>(c->get<double>());
    // Unsigned values are compared with the signed maximum before the cast: 9223372036854775807 is
    // kept, while one more would turn negative and is dropped. Values stored as signed, negative
    // ones included, fit as they are.
    if (const Value* r = get(v, "reviewed_at"); r && r->is_number_integer()) {
        if (!r->is_number_unsigned())
            u.reviewed_at = r->get<std::int64_t>();
        else if (r->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            u.reviewed_at = static_cast<std::int64_t>(r->get<std::uint64_t>());
    }
    // This is a plain flag, not an optional, so "not given" and false look the same afterwards.
    if (auto b = boolean(v, "clear_review_note")) u.clear_review_note = *b;
    return u;
}

// Builds the metadata that write-block lays over its tree. Fields in meta_update win, and the same
// names at the request's top level fill the gaps. With nothing given the answer is nullopt and the
// blocks stay as they were sent.
std::optional<core::BlockMetaUpdate> meta_defaults_arg(const Value& args) {
    const Value* m = get(args, "meta_update");
    core::BlockMetaUpdate d = block_meta_update_arg(m ? *m : Value::object());
    const core::BlockMetaUpdate top = block_meta_update_arg(args.is_object() ? args : Value::object());
    if (!d.source) d.source = top.source;
    if (!d.verification) d.verification = top.verification;
    // Three sources in order: meta_update, the top-level source_doc, then the top-level
    // source_path.
    if (!d.source_doc) d.source_doc = top.source_doc ? top.source_doc : str(args, "source_path");
    if (!d.source_locator) d.source_locator = top.source_locator;
    if (!d.model_id) d.model_id = top.model_id;
    if (!d.confidence) d.confidence = top.confidence;
    if (!d.agent_session_id) d.agent_session_id = top.agent_session_id;
    if (!d.reviewed_by) d.reviewed_by = top.reviewed_by;
    if (!d.reviewed_at) d.reviewed_at = top.reviewed_at;
    if (!d.review_note) d.review_note = top.review_note;
    // This test must come before the two fill-ins below. After them the verification would be set
    // in all cases, and a request without metadata could no longer be recognised.
    if (d == core::BlockMetaUpdate{}) return std::nullopt;
    // For example, a request with only source_path "raw/a.md" ends with that source_doc, source
    // LlmGenerated and verification Unreviewed. One with only model_id gets Unreviewed too, but
    // its source stays unset because no document is named.
    if (d.source_doc && !d.source) d.source = core::Provenance::LlmGenerated;
    if (!d.verification) d.verification = core::VerificationStatus::Unreviewed;
    return d;
}

// Changes op in place, parent first and then its children by recursion. A block without metadata
// takes the defaults whole; one with its own keeps each field it has set and gets the rest filled
// in.
void apply_meta_defaults(core::WriteBlockOp& op, const core::BlockMetaUpdate& defaults) {
    if (!op.meta) {
        op.meta = defaults;
    } else {
        auto& m = *op.meta;
        if (!m.source) m.source = defaults.source;
        if (!m.source_doc) m.source_doc = defaults.source_doc;
        if (!m.source_locator) m.source_locator = defaults.source_locator;
        if (!m.model_id) m.model_id = defaults.model_id;
        if (!m.confidence) m.confidence = defaults.confidence;
        if (!m.verification) m.verification = defaults.verification;
        if (!m.agent_session_id) m.agent_session_id = defaults.agent_session_id;
        if (!m.reviewed_by) m.reviewed_by = defaults.reviewed_by;
        if (!m.reviewed_at) m.reviewed_at = defaults.reviewed_at;
        if (!m.review_note) m.review_note = defaults.review_note;
        // A flag has no unset state to fill, so the two are joined: a default of true also holds
        // for a block that says false.
        m.clear_review_note = m.clear_review_note || defaults.clear_review_note;
    }
    // Children get the original defaults, not what their parent ended with. With a default
    // confidence of 0.5 and a parent that sets 0.9, a child without a confidence gets 0.5.
    for (auto& child : op.children) apply_meta_defaults(child, defaults);
}

// Keeps at most n characters and adds three dots when something was cut, so the result can be n +
// 3 characters long. Stepping by whole UTF-8 characters keeps the cut from splitting one: "héllo"
// with n = 2 stops at byte 3 and gives "hé...".
std::string truncate_ellipsis(std::string_view s, std::size_t n) {
    std::size_t pos = 0, chars = 0;
    while (pos < s.size() && chars < n) {
        (void)text::next_char(s, pos);
        ++chars;
    }
    // Reaching the end means that all of s fitted, so a text of exactly n characters comes back
    // without dots.
    if (pos >= s.size()) return std::string(s);
    return std::string(s.substr(0, pos)) + "...";
}

}  // namespace wiki_tool

std::string WikiTool::description() const { return std::string(kDescription); }

// One flat schema serves all actions, so it can require only "action"; which other keys an action
// needs is checked in run and reported in its error text.
Value WikiTool::parameters() const {
    Value props = Value::object();
    Value actions = Value::array();
    for (auto a : wiki_tool::kActions) actions.push_back(std::string(a));
    props["action"] = Value{{"type", "string"}, {"enum", std::move(actions)}};
    for (const char* k : {"path", "page", "id", "target", "content", "expected_hash", "from", "to", "block_id",
                          "source", "source_doc", "source_locator", "model_id", "agent_session_id", "verification",
                          "source_path", "relative_path", "new_name", "anchor", "instructions", "task_id", "key",
                          "value"})
        props[k] = Value{{"type", "string"}};
    for (const char* k : {"include_subtree", "replace", "dry_run", "full", "auto_apply"})
        props[k] = Value{{"type", "boolean"}};
    // Both types are allowed because unified_query_arg takes a plain text as well as a structured
    // search.
    props["query"] = Value{{"type", Value::array({"object", "string"})}};
    props["op"] = Value{{"type", "object"}};
    props["meta_update"] = Value{{"type", "object"}};
    props["confidence"] = Value{{"type", "number"}};
    props["depth"] = Value{{"type", "integer"}};
    props["limit"] = Value{{"type", "integer"}};
    props["filters"] = Value{{"type", "array"}, {"items", Value{{"type", "object"}}}};
    return Value{{"type", "object"}, {"properties", std::move(props)}, {"required", Value::array({"action"})}};
}

// Runs one action to its end on the calling thread. The checks come in a fixed order: action
// present, index open, name known, plan mode. An index that fails to open is therefore reported
// even when the name is unknown too.
t::ToolResult WikiTool::run(const Value& args, bool read_only) {
    auto action_value = str(args, "action");
    if (!action_value) return t::fail("action is required");
    const std::string& action = *action_value;
    auto index = core::global_index();
    if (!index) return t::fail(index.error());
    core::WikiIndex& ix = **index;
    // With unknown names turned away here, what falls through the whole chain below is a known
    // action that has no branch, which the last message relies on.
    const std::string_view* known = std::find(std::begin(wiki_tool::kActions), std::end(wiki_tool::kActions), action);
    if (known == std::end(wiki_tool::kActions)) return t::fail(fmt::format("Unknown action: {}", action));
    // The gate stands before the first branch, so no changing action reaches the wiki in plan
    // mode.
    if (read_only && wiki_tool::is_changing_action(action))
        return t::fail(fmt::format("wiki action {} is not allowed in plan mode: plan mode is read only", action));
    // A view into action_value, which lives until run returns.
    const std::string_view a = action;

    if (a == "list") return list_dir(ix, args);
    if (a == "list-pages") return list_pages(ix);
    if (a == "read") {
        auto page = wiki_tool::page_arg(args, a);
        if (!page) return t::fail(page.error());
        auto r = core::read_page_text(*page);
        if (!r) return t::fail("Error: " + r.error());
        return text_result(std::move(*r));
    }
    if (a == "outline") {
        auto page = wiki_tool::page_arg(args, a);
        if (!page) return t::fail(page.error());
        // Called for its check alone: the file it finds is not used, but a page it refuses ends
        // the request before the index is asked.
        if (auto r = wb::page_file(ix, *page); !r) return t::fail(r.error().display());
        return pretty(ix.outline(*page));
    }
    if (a == "block" || a == "block-info") {
        auto id = wiki_tool::required_str(args, "id", a);
        if (!id) return t::fail(id.error());
        // The two names differ only in their default: "block" includes the subtree and
        // "block-info" does not. An include_subtree boolean overrides either.
        return pretty(ix.get_block(*id, boolean(args, "include_subtree").value_or(a == "block")));
    }
    if (a == "search" || a == "query") return search(ix, args);
    if (a == "backlinks") return backlinks(ix, args);
    if (a == "graph") {
        // The path is optional here: a given one is checked first, and without it the graph is
        // asked for with no scope.
        auto scope = str(args, "path");
        if (scope)
            if (auto r = ops::check_graph_scope(*scope); !r) return t::fail(r.error());
        return pretty(ix.graph(scope));
    }
    if (a == "neighbors") {
        auto id = wiki_tool::str_or(args, "id", "target");
        if (!id) return t::fail("id or target is required for neighbors");
        // An absent depth or limit is passed on as nullopt, which leaves the choice to the index.
        return pretty(ix.neighbors(*id, count(args, "depth"), count(args, "limit")));
    }
    if (a == "stats") return pretty(ix.stats());
    if (a == "review-history") {
        auto id = wiki_tool::str_or(args, "block_id", "id");
        if (!id) return t::fail("block_id or id is required for review-history");
        return pretty(ix.review_history(*id));
    }
    if (a == "list-attachments") {
        auto page = wiki_tool::page_arg(args, a);
        if (!page) return t::fail(page.error());
        if (auto r = ops::validate_page_path(*page); !r) return t::fail(r.error());
        return pretty(ix.list_attachments(*page));
    }
    if (a == "health" || a == "check-links") return pretty(ix.health());
    if (a == "dead-refs") return pretty(ix.dead_refs());
    // The default of 100 applies when limit is absent, negative or not an integer. A limit of 0 is
    // a value and is passed as 0.
    if (a == "orphans") return pretty(ix.orphans(count(args, "limit").value_or(100)));
    if (a == "duplicate-anchors") return pretty(ix.duplicate_anchors());
    if (a == "ambiguous-links") return pretty(ix.ambiguous_links());
    if (a == "unanchored-pages") return pretty(ix.unanchored_pages());
    if (a == "query-properties") return query_properties(ix, args);

    if (a == "write" || a == "replace-page") return write_page(ix, args, a);
    if (a == "write-block") return write_block(ix, args);
    if (a == "update-block") {
        auto op = op_arg<core::UpdateBlockOp>(args, a);
        if (!op) return t::fail(op.error());
        return pretty(wb::update_block(ix, *op));
    }
    if (a == "delete-block") {
        auto op = op_arg<core::DeleteBlockOp>(args, a);
        if (!op) return t::fail(op.error());
        return pretty(wb::delete_block(ix, *op));
    }
    if (a == "move-block") {
        auto op = op_arg<core::MoveBlockOp>(args, a);
        if (!op) return t::fail(op.error());
        return pretty(wb::move_block(ix, *op));
    }
    // These two share their operands but not their answers: the rename returns a record as JSON,
    // the rewrite a count in a sentence.
    if (a == "rename-page" || a == "rewrite-ref") {
        auto from = wiki_tool::required_str(args, "from", a);
        if (!from) return t::fail(from.error());
        auto to = wiki_tool::required_str(args, "to", a);
        if (!to) return t::fail(to.error());
        if (a == "rename-page") return pretty(wb::rename_page(ix, *from, *to));
        auto n = ops::rewrite_ref(ix, *from, *to);
        if (!n) return t::fail(n.error());
        return text_result(fmt::format("Rewrote {} occurrences", *n));
    }
    if (a == "delete-page") {
        auto page = wiki_tool::page_arg(args, a);
        if (!page) return t::fail(page.error());
        return pretty(wb::delete_page(ix, *page));
    }
    if (a == "assign-anchors") return assign_anchors(ix, args);
    if (a == "set-meta") return set_meta(ix, args);
    if (a == "set-property") return set_property(ix, args);
    if (a == "delete-attachment") return delete_attachment(ix, args);
    if (a == "new-daily") return from_text(ops::new_daily(ix, str(args, "content")), "OK: {}");
    // The full rebuild runs only on a true boolean; anything else under "full" gets the ordinary
    // scan.
    if (a == "reindex") return pretty(boolean(args, "full").value_or(false) ? ix.reindex_full() : ix.scan());
    if (a == "export-metadata") return pretty(ops::export_metadata(ix, str(args, "path"), true));
    if (a == "import-metadata") return import_metadata(ix, args);
    if (a == "attach-media") {
        auto page = wiki_tool::page_arg(args, a);
        if (!page) return t::fail(page.error());
        auto source = wiki_tool::required_str(args, "source_path", a);
        if (!source) return t::fail(source.error());
        return pretty(imports::attach_media(ix, *page, *source));
    }
    if (a == "rename-attachment") {
        auto page = wiki_tool::page_arg(args, a);
        if (!page) return t::fail(page.error());
        auto rel = wiki_tool::required_str(args, "relative_path", a);
        if (!rel) return t::fail(rel.error());
        auto name = wiki_tool::required_str(args, "new_name", a);
        if (!name) return t::fail(name.error());
        return pretty(imports::rename_attachment(ix, *page, *rel, *name));
    }

    if (a == "import") {
        auto source = wiki_tool::str_or(args, "source_path", "path");
        if (!source) return t::fail("source_path or path is required for import");
        return pretty(imports::import_source_file(ix, *source));
    }
    if (a == "workflow-list") return pretty(ix.workflow_list(count(args, "limit").value_or(50)));
    // One check of task_id serves all four; the last return is the resume, the one name left at
    // that point.
    if (a == "workflow-status" || a == "workflow-apply" || a == "workflow-cancel" || a == "workflow-resume") {
        auto id = wiki_tool::required_str(args, "task_id", a);
        if (!id) return t::fail(id.error());
        if (a == "workflow-status") return pretty(ops::workflow_status(ix, *id));
        if (a == "workflow-apply") return pretty(ops::workflow_apply(ix, *id));
        if (a == "workflow-cancel") return pretty(ops::workflow_cancel(ix, *id));
        return pretty(ops::workflow_resume(ix, *id));
    }
    if (a == "fix-duplicate-anchor") {
        auto anchor = wiki_tool::str_or(args, "anchor", "id");
        if (!anchor) return t::fail("anchor or id is required for fix-duplicate-anchor");
        return pretty(ops::fix_duplicate_anchor(ix, *anchor));
    }

    // ingest, ingest-start and maintenance-start await their roads: execute
    // runs them off the blocking threads.
    return t::fail(fmt::format("wiki action {} runs only through the tool's execution", action));
}

// Chooses how the request runs. A request without an action string goes to run as well, which
// reports it.
mavo_base::runtime::Task<t::ToolResult> WikiTool::execute(Value arguments) const {
    // In plan mode the start actions are not awaited: they fall through to run, whose gate refuses
    // them with the same message as other changing actions.
    if (auto a = str(arguments, "action"); a && wiki_tool::is_road_action(*a) && !read_only_) {
        // The action is a copy made by str, so it stays good after the arguments are moved away.
        auto road = run_road(std::move(arguments), *a, app_);
        co_return co_await std::move(road);
    }
    // Index and page-file work blocks: it runs on the blocking threads.
    auto job = [args = std::move(arguments), ro = read_only_]() { return run(args, ro); };
    // The job owns its arguments and a copy of the read-only flag and does not capture this, so it
    // can run on another thread without touching the tool object.
    co_return co_await t::run_tool_blocking(std::move(job));
}

}  // namespace mavo_agent_lib::tools
