// Creating workflow tasks and their deterministic plans: ingest (a source
// page and a concept seed from an imported page) and maintenance (one step
// per finding of the health report).

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "mavo_base/error/os_error.hpp"
#include "mavo_ai_core/wiki/edit.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/index/workflow_texts.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki {

namespace json = mavo_base::json;
namespace texts = workflow_texts;

namespace index::workflow {

namespace {

std::string_view trim(std::string_view s) { return mavo_base::text::trim_of(s, mavo_base::text::kAsciiSpace); }

// The template is known only at run time, so fmt checks it there: one that asks for more than this
// single argument throws `fmt::format_error` instead of failing to compile.
std::string fill(std::string_view format, std::string_view a) { return fmt::format(fmt::runtime(format), a); }

// The first `n` characters (code points) of valid UTF-8 text; byte-wise for
// anything else.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the character: 0xC3 shifted right by 5 is 0x6, so "é"
        // (C3 A9) counts as one character of two bytes. A byte that can start no character counts
        // as one character of one byte, so the loop advances on any input.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A character cut short at the end of the text is clamped to the bytes that are there.
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

// Repeated suffixes go too: "a.md.md" becomes "a". `suffix` must not be empty, or the loop would
// not end.
std::string strip_suffixes(std::string s, std::string_view suffix) {
    while (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.resize(s.size() - suffix.size());
    return s;
}

// An unreadable file and one that is not valid UTF-8 give the same empty answer. `ingest_plan`
// reads that as empty text, so the concept page gets the placeholder sentence of
// `summary_excerpt`.
std::optional<std::string> read_text(const std::filesystem::path& p) {
    auto s = mavo_base::error::read_regular_file(p, UINT64_MAX);
    if (!s || !mavo_base::text::is_valid_utf8(*s)) return std::nullopt;
    return std::move(*s);
}

// Joins the text's non-blank lines with single spaces until there is enough for an excerpt, so the
// result holds no line break of its own.
std::string summary_excerpt(std::string_view text) {
    std::vector<std::string> pieces;
    auto joined = [&] {
        std::string out;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) out += ' ';
            out += pieces[i];
        }
        return out;
    };
    std::size_t start = 0;
    // `start` may equal the size when the text ends in a line feed: the last line is then empty,
    // no further line feed is found and the loop ends.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && !line.starts_with("---") && !line.starts_with("source::") &&
            !line.starts_with("method::") && !line.starts_with("format::")) {
            while (!line.empty() && line.front() == '#') line.remove_prefix(1);
            // A heading gives its title only: "## Intro" adds "Intro". If nothing but "#" marks is
            // found, the joined text is empty and the placeholder is returned.
            pieces.emplace_back(trim(line));
            // The limit counts bytes and is tested after a whole line is added, so the last line
            // may overshoot it by far: ASCII lines of 400 and 300 bytes join to 701. The cut to
            // 500 characters at the end is what bounds the result.
            if (joined().size() > 420) break;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string all = joined();
    if (all.empty()) return "Imported content needs manual summarization.";
    return first_chars(all, 500);
}

BlockMetaUpdate meta(Provenance source, const std::string& doc, std::string locator, float confidence) {
    BlockMetaUpdate m;
    m.source = source;
    m.source_doc = doc;
    m.source_locator = std::move(locator);
    m.confidence = confidence;
    // Blocks of both plans' pages start unreviewed whatever their confidence, the exact copies at
    // 1.0 as well as the drafts at 0.6.
    m.verification = VerificationStatus::Unreviewed;
    return m;
}

WriteBlockOp block(const std::string& page, BlockKind kind, std::string content, std::vector<Property> props,
                   BlockMetaUpdate m) {
    WriteBlockOp op;
    op.page = page;
    // No parent is set, so a top-level block goes to the end of its page and existing content
    // stays in front of it. For a child block the page and position are not consulted: writeback
    // renders it right under its parent.
    op.position = InsertLast{};
    op.kind = kind;
    op.content = std::move(content);
    if (kind == BlockKind::Heading) op.heading_level = 1;
    op.properties = std::move(props);
    op.meta = std::move(m);
    return op;
}

WikiWorkflowOperation write_step(std::string id, std::string title, std::string_view description, const WriteBlockOp& op) {
    WikiWorkflowOperation s;
    s.id = std::move(id);
    s.action = "write-block";
    s.title = std::move(title);
    s.description = std::string(description);
    s.payload = json::to_value(op);
    // Set without regard to the task's `auto_apply`, which the plan builders do not look at; that
    // flag is acted on by `create_ingest` and `create_maintenance`.
    s.requires_confirmation = true;
    s.status = WikiWorkflowStepStatus::Pending;
    return s;
}

// The source page of an ingest request: the given one, else the import's
// "page_id" (or, without that member, its "extracted_path").
std::expected<std::optional<std::string>, WikiError> choose_source_page(const IngestWorkflowRequest& req) {
    // A blank page name counts as none given and falls through to the import. A name that is given
    // must pass validation as it stands, untrimmed.
    if (req.source_page && !trim(*req.source_page).empty()) {
        if (auto ok = validate_page_path(*req.source_page); !ok) return std::unexpected(ok.error());
        return req.source_page;
    }
    // Having no page is a valid outcome, not an error: `ingest_plan` answers it with a single
    // manual inspection step.
    if (!req.import || !req.import->is_object()) return std::optional<std::string>{};
    const auto& imp = *req.import;
    // The presence of "page_id" decides, not its value: when it is there but null,
    // "extracted_path" is not tried and the result is no page.
    const char* member = imp.contains("page_id") ? "page_id" : "extracted_path";
    auto it = imp.find(member);
    if (it == imp.end() || !it->is_string()) return std::optional<std::string>{};
    std::string page = it->get<std::string>();
    // The one tolerated failure is recognised by the wording of the error, so the message of
    // `validate_page_path` and the prefix tested here must change together. Any other refusal ends
    // the ingest.
    if (auto ok = validate_page_path(page); !ok) {
        // A repeated import of a file whose first import made no page names
        // the raw copy, which is no Markdown page: that import has nothing to
        // organise, as the first time, rather than failing the ingest.
        if (ok.error().text.starts_with("page must be a markdown file: ")) return std::optional<std::string>{};
        return std::unexpected(ok.error());
    }
    return std::optional<std::string>{std::move(page)};
}

std::string new_task_id(std::string_view prefix) { return std::string(prefix) + mavo_base::id::new_uuid_v4(); }

}  // namespace

// Makes a lower-case ASCII name for file names and step ids, with each run of other characters
// turned into one dash: "Hello, World!" first gives "hello-world-", then "hello-world" once the
// outer dashes are cut. In "Café au lait" the "é" and the space after it share a dash:
// "caf-au-lait".
std::string slug(std::string_view text) {
    std::string out;
    bool dash = false;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += ch;
            dash = false;
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
            dash = false;
        } else if (c >= 0x80 && (c & 0xC0) == 0x80) {
            // A continuation byte belongs to the character already counted.
        } else if (!dash) {
            out += '-';
            dash = true;
        }
    }
    std::size_t b = out.find_first_not_of('-');
    // Reached when the text holds no ASCII letter or digit, as with an empty title or one wholly
    // in Cyrillic, so a page name is not left blank.
    if (b == std::string::npos) return "imported-source";
    std::size_t e = out.find_last_not_of('-');
    out = out.substr(b, e - b + 1);
    // Only ASCII is left here, so cutting by bytes splits no character. The cut comes after the
    // dashes are trimmed, so a name of exactly 80 bytes may end in one.
    if (out.size() > 80) out.resize(80);
    return out;
}

// Builds the steps without writing any page. Both target pages share one slug: the name "Hello
// World" gives "sources/hello-world.md" and "concepts/hello-world.md".
WikiWorkflowPlan ingest_plan(WikiIndex& ix, const WikiWorkflowTask& task) {
    WikiWorkflowPlan plan;
    if (!task.source_page) {
        plan.summary = std::string(texts::kSumNoImportedMarkdown);
        plan.operations.push_back(manual_operation("inspect-source", std::string(texts::kOpInspectSource),
                                                   std::string(texts::kDescInspectSource)));
        plan.warnings.emplace_back(texts::kWarnNoSourcePage);
        return plan;
    }
    const std::string& p = *task.source_page;
    const std::string text = read_text(ix.root() / p).value_or("");
    std::string name;
    // The indexed title wins when it is not blank; otherwise the task's title serves, with its
    // ingest prefix taken off so that it does not end up in headings and file names.
    if (auto page = ix.get_page(p); page && !trim(page->title).empty()) {
        name = std::string(trim(page->title));
    } else {
        std::string_view t = task.title;
        while (t.starts_with(texts::kIngestPrefix)) t.remove_prefix(texts::kIngestPrefix.size());
        name = std::string(t);
    }
    const std::string g = slug(name);
    const std::string s_page = fmt::format("sources/{}.md", g);
    const std::string c_page = fmt::format("concepts/{}.md", g);
    // Links name pages without the extension, so "raw/a.md" is linked as "[[raw/a]]", while the
    // `source_doc` property keeps the full path.
    const std::string p_bare = strip_suffixes(p, ".md");
    const std::string s_bare = strip_suffixes(s_page, ".md");
    const std::string x = summary_excerpt(text);

    WriteBlockOp source_head = block(s_page, BlockKind::Heading, name, {{"source_doc", p}, {"status", "imported"}},
                                     meta(Provenance::DirectExtract, p, "document title", 1.0f));
    source_head.children.push_back(block(s_page, BlockKind::Paragraph, fmt::format("Imported source: [[{}]]", p_bare),
                                         {{"source_doc", p}, {"source_locator", "imported document"}},
                                         meta(Provenance::DirectExtract, p, "imported document", 1.0f)));
    WriteBlockOp concept_head =
        block(c_page, BlockKind::Heading, name, {{"source", fmt::format("[[{}]]", s_bare)}, {"status", "draft"}},
              meta(Provenance::LlmGenerated, p, "document summary", 0.6f));
    // The blank line inside the content makes writeback render two paragraphs, the excerpt and the
    // supporting link, each with an anchor of its own. Both anchors receive this child's metadata.
    concept_head.children.push_back(block(c_page, BlockKind::Paragraph,
                                          fmt::format("{}\n\nSupporting source: [[{}]]", x, s_bare),
                                          {{"source_doc", p}, {"source_locator", "summary excerpt"}},
                                          meta(Provenance::LlmGenerated, p, "summary excerpt", 0.6f)));

    // The source page comes first because the concept page links to it.
    plan.operations.push_back(
        write_step("source-summary", fill(texts::kOpCreateOrExtend, s_page), texts::kDescSourcePage, source_head));
    plan.operations.push_back(
        write_step("concept-seed", fill(texts::kOpCreateOrExtend, c_page), texts::kDescConceptSeed, concept_head));
    plan.summary = fill(texts::kSumIngestPlan, p);
    plan.warnings.emplace_back(texts::kWarnIngestConservative);
    return plan;
}

// Works from the report alone and changes nothing. Anchor findings become steps with a payload
// naming the page or anchor; dead and ambiguous links become manual steps that describe where to
// look.
WikiWorkflowPlan maintenance_plan(const WikiHealthReport& health) {
    WikiWorkflowPlan plan;
    auto pending = [](std::string id, std::string action, std::string title, std::string_view description,
                      json::Value payload) {
        WikiWorkflowOperation s;
        s.id = std::move(id);
        s.action = std::move(action);
        s.title = std::move(title);
        s.description = std::string(description);
        s.payload = std::move(payload);
        s.requires_confirmation = true;
        s.status = WikiWorkflowStepStatus::Pending;
        return s;
    };
    // The step id carries the page's slug: "pages/My Note.md" gives
    // "assign-anchors-pages-my-note-md". The payload keeps the exact page id, which the slug
    // cannot be turned back into.
    for (const auto& page : health.unanchored_pages)
        plan.operations.push_back(pending("assign-anchors-" + slug(page.id), "assign-anchors",
                                          fill(texts::kOpAssignAnchors, page.id), texts::kDescAssignAnchors,
                                          json::Value{{"page", page.id}}));
    for (const auto& dup : health.duplicate_anchors)
        plan.operations.push_back(pending("fix-duplicate-" + slug(dup.id), "fix-duplicate-anchor",
                                          fill(texts::kOpFixDuplicateAnchor, dup.id), texts::kDescFixDuplicateAnchor,
                                          json::Value{{"anchor", dup.id}}));
    std::size_t n = 0;
    for (const auto& d : health.dead_refs) {
        // The counter is compared before it is raised, so findings 0 to 49 become steps and the
        // 51st ends the loop. The anchor steps above have no such limit.
        if (n++ == 50) break;
        plan.operations.push_back(manual_operation(
            fmt::format("dead-ref-{}-{}", slug(d.src_page), d.src_line), fill(texts::kOpResolveDeadRef, d.target),
            fmt::format(fmt::runtime(texts::kDescResolveDeadRef), d.src_page, d.src_line, d.raw_text)));
    }
    // Ambiguous links get a limit of 50 of their own, however many dead references were listed.
    n = 0;
    for (const auto& a : health.ambiguous_links) {
        if (n++ == 50) break;
        std::string candidates;
        for (std::size_t i = 0; i < a.candidates.size(); ++i) {
            if (i) candidates += ", ";
            candidates += a.candidates[i];
        }
        plan.operations.push_back(manual_operation(
            fmt::format("ambiguous-link-{}-{}", slug(a.src_page), a.src_line), fill(texts::kOpDisambiguate, a.target),
            fmt::format(fmt::runtime(texts::kDescDisambiguate), a.src_page, a.src_line, candidates)));
    }
    // The count is of steps, not of findings: 3 unanchored pages, 1 duplicate anchor and 60 dead
    // references give 54. The warning below is added even to an empty plan.
    plan.summary = plan.operations.empty()
                       ? std::string(texts::kSumNoMaintenanceNeeded)
                       : fmt::format(fmt::runtime(texts::kSumMaintenancePlan), plan.operations.size());
    plan.warnings.emplace_back(texts::kWarnMaintenanceManualRefs);
    return plan;
}

// The source page is settled before anything is saved, so a refused path leaves no task behind.
// The task is then saved twice, first as planning and again with its plan, each time followed by
// an event. An error after the first save is returned without removing the task.
std::expected<WikiWorkflowTask, WikiError> create_ingest(WikiIndex& ix, const IngestWorkflowRequest& req) {
    auto source_page = choose_source_page(req);
    if (!source_page) return std::unexpected(source_page.error());
    WikiWorkflowTask t;
    t.id = new_task_id("wiki-ingest-");
    t.kind = WikiWorkflowKind::Ingest;
    t.status = WikiWorkflowStatus::Planning;
    // The first value present wins, even an empty hint. As the last choice is a temporary, the
    // whole expression yields a temporary copy, which the reference keeps alive to the end of the
    // function.
    const std::string& name = req.title_hint      ? *req.title_hint
                              : *source_page      ? **source_page
                              : req.source_path   ? *req.source_path
                                                  : std::string("source");
    t.title = fill(texts::kTitleIngest, name);
    t.source_path = req.source_path;
    t.source_page = *source_page;
    t.instructions = req.instructions;
    t.auto_apply = req.auto_apply;
    t.created_at = t.updated_at = now_secs();
    if (auto r = save_task(ix, t); !r) return std::unexpected(r.error());
    // The import is recorded with this event; the task itself is given no copy of it.
    if (auto r = add_event(ix, t.id, WikiWorkflowStatus::Planning, std::string(texts::kEvIngestCreated), req.import); !r)
        return std::unexpected(r.error());
    t.plan = ingest_plan(ix, t);
    t.status = req.auto_apply ? WikiWorkflowStatus::Applying : WikiWorkflowStatus::AwaitingConfirmation;
    t.updated_at = now_secs();
    // `apply` receives only the task's id, so the plan has to be saved before it is called.
    if (auto r = save_task(ix, t); !r) return std::unexpected(r.error());
    if (auto r = add_event(ix, t.id, t.status, std::string(texts::kEvIngestPlanReady), json::to_value(t.plan)); !r)
        return std::unexpected(r.error());
    if (!req.auto_apply) return t;
    return workflow::apply(ix, t.id);
}

std::expected<WikiWorkflowTask, WikiError> create_maintenance(WikiIndex& ix, const MaintenanceWorkflowRequest& req) {
    // The index is brought up to date first, so the findings below reflect the pages as they now
    // are. If that fails, no task is created.
    auto scanned = req.full_reindex ? ix.reindex_full() : ix.scan();
    if (!scanned) return std::unexpected(scanned.error());
    WikiWorkflowTask t;
    t.id = new_task_id("wiki-maintenance-");
    t.kind = WikiWorkflowKind::Maintenance;
    t.status = WikiWorkflowStatus::Planning;
    t.title = std::string(texts::kTitleMaintenance);
    t.instructions = req.instructions;
    t.auto_apply = req.auto_apply;
    t.created_at = t.updated_at = now_secs();
    if (auto r = save_task(ix, t); !r) return std::unexpected(r.error());
    if (auto r = add_event(ix, t.id, WikiWorkflowStatus::Planning, std::string(texts::kEvMaintenanceCreated),
                           std::nullopt);
        !r)
        return std::unexpected(r.error());
    // Taken after the task is saved: a failing health report returns its error while the saved
    // task is still marked as planning.
    auto health = ix.health();
    if (!health) return std::unexpected(health.error());
    t.plan = maintenance_plan(*health);
    t.status = req.auto_apply ? WikiWorkflowStatus::Applying : WikiWorkflowStatus::AwaitingConfirmation;
    t.updated_at = now_secs();
    if (auto r = save_task(ix, t); !r) return std::unexpected(r.error());
    if (auto r = add_event(ix, t.id, t.status, std::string(texts::kEvMaintenancePlanReady), json::to_value(t.plan)); !r)
        return std::unexpected(r.error());
    // Without `auto_apply` the caller gets the task awaiting confirmation, with its steps still
    // pending.
    if (!req.auto_apply) return t;
    return workflow::apply(ix, t.id);
}

}  // namespace index::workflow

std::expected<WikiWorkflowTask, WikiError> WikiIndex::start_ingest_workflow(const IngestWorkflowRequest& req) {
    return index::workflow::create_ingest(*this, req);
}
std::expected<WikiWorkflowTask, WikiError> WikiIndex::start_maintenance_workflow(const MaintenanceWorkflowRequest& req) {
    return index::workflow::create_maintenance(*this, req);
}

}  // namespace mavo_ai_core::wiki
