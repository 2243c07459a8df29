/*
 * Turns an imported Markdown page into a plan of proposed wiki edits. plan_ingest_with_llm drives
 * it: the page text and a picture of the wiki are gathered on the blocking pool, put into one
 * prompt and sent to the model; the reply is parsed, cleaned, turned into write-block steps and
 * stored. The same IngestContext serves both ends, first as text the model reads and later as the
 * list its page names are checked against, so it has to outlive the model call. The steps carry
 * their writes as JSON payloads, pending and marked as needing confirmation.
 */
#include "mavo_ai_core/wiki/planner/ingest.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "mavo_ai_core/wiki/edit.hpp"
#include "mavo_ai_core/wiki/index/workflow_texts.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_ai_core/wiki/planner/text.hpp"
#include "mavo_ai_core/wiki/planner/workflow_rows.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_ai_core/wiki/planner/run.hpp"

namespace mavo_ai_core::wiki::planner {

namespace core = mavo_ai_core::wiki;
namespace text = mavo_base::text;
namespace json = mavo_base::json;
namespace texts = mavo_ai_core::wiki::workflow_texts;

namespace {

// Words are lower-cased before they are compared with this list, so entries must be lower case.
constexpr std::string_view kStopWords[] = {
    "the",  "and",  "for",  "are",  "was",  "has",   "had",   "not",    "but",    "can",      "with",     "that",
    "this", "from", "into", "will", "were", "have",  "page",  "wiki",   "could",  "would",    "should",   "source",
    "document", "imported"};

bool is_stop_word(std::string_view w) {
    for (auto s : kStopWords)
        if (s == w) return true;
    return false;
}

std::string page_kind_text(const std::optional<core::PageKind>& kind) {
    return kind ? std::string(core::text_of(*kind)) : std::string("page");
}

// The loop takes off repeated suffixes too: a.md.md becomes a.
std::string strip_md_suffixes(std::string s) {
    while (s.size() >= 3 && s.ends_with(".md")) s.resize(s.size() - 3);
    return s;
}

float clamp_unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The text has to end in the task title label, because ingest_plan_prompt appends the title
// straight after it. The upper figure of 8 concepts matches the cap in normalize_llm_ingest_plan,
// which drops any beyond it, so the two should change together.
constexpr std::string_view kIngestPromptHead =
    "Create a structured Wiki ingest plan from the imported Markdown.\n"
    "\n"
    "Requirements:\n"
    "- Extract important concepts, terms, entities, and claims from the source.\n"
    "- Prefer 3 to 8 high-signal concepts.\n"
    "- Use the existing Wiki context to avoid duplicate concept pages.\n"
    "- If a new concept clearly matches an existing concept, set action to \"link_existing\" and existing_page to "
    "that page.\n"
    "- If the source adds substantial new information to an existing concept, set action to \"extend_existing\" and "
    "existing_page to that page.\n"
    "- Only set action to \"create\" when no existing concept/source candidate fits.\n"
    "- Keep claims factual and grounded in the provided source.\n"
    "- Every claim should include a source_locator such as \"line 12\", \"section 2\", or \"imported document\".\n"
    "- Use concise titles suitable for Wiki page names.\n"
    "- Reuse known tags where appropriate; new tags must be lowercase without spaces.\n"
    "- Return JSON only. Do not wrap it in a code fence.\n"
    "\n"
    "JSON schema:\n"
    "{\n"
    "  \"source_title\": \"short source title\",\n"
    "  \"source_summary\": \"2-5 sentence grounded summary\",\n"
    "  \"tags\": [\"tag\"],\n"
    "  \"concepts\": [\n"
    "    {\n"
    "      \"title\": \"concept title\",\n"
    "      \"summary\": \"1-3 sentence concept summary\",\n"
    "      \"claims\": [\n"
    "        {\n"
    "          \"text\": \"grounded factual claim\",\n"
    "          \"source_locator\": \"line or section locator\",\n"
    "          \"confidence\": 0.0\n"
    "        }\n"
    "      ],\n"
    "      \"tags\": [\"tag\"],\n"
    "      \"confidence\": 0.0,\n"
    "      \"action\": \"create | link_existing | extend_existing\",\n"
    "      \"existing_page\": \"concepts/existing-page.md or null\"\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Task title: ";

// The excerpt is cut first and its line feeds are then turned to spaces, so a multi-line excerpt
// cannot break the one-line-per-page list. An empty list is spelled out as none rather than
// leaving a bare heading.
void append_excerpt_lines(std::string& out, const std::vector<PageExcerpt>& pages, std::size_t cut) {
    if (pages.empty()) {
        out += "- none\n";
        return;
    }
    for (const auto& p : pages) {
        out += fmt::format("- {} | kind={} | title={} | summary={}\n", p.id, p.kind, p.title,
                           line_feeds_to_spaces(truncate_chars(p.excerpt, cut)));
    }
}

// Every block planned here gets its metadata from this one place, so all of them are marked as
// model-made and unreviewed and point to the imported page. Confidence is clamped to 0 to 1 here,
// so callers may pass the model's raw value: 1.7 is stored as 1.
core::BlockMetaUpdate planner_meta(const std::string& source_page, const std::optional<std::string>& model_id,
                                   const std::optional<std::string>& agent_session_id, std::string locator,
                                   float confidence) {
    core::BlockMetaUpdate m;
    m.source = core::Provenance::LlmGenerated;
    m.verification = core::VerificationStatus::Unreviewed;
    m.clear_review_note = false;
    m.source_doc = source_page;
    m.model_id = model_id;
    m.agent_session_id = agent_session_id;
    m.source_locator = std::move(locator);
    m.confidence = clamp_unit(confidence);
    return m;
}

// Children start empty for the caller to fill. A block put into another's children carries no
// parent id; its place in that list says where it belongs.
core::WriteBlockOp block_op(std::string page, std::optional<std::string> parent, core::BlockKind kind,
                            std::optional<std::uint8_t> heading_level, std::string content,
                            std::vector<core::Property> properties, core::BlockMetaUpdate meta) {
    core::WriteBlockOp op;
    op.page = std::move(page);
    op.parent = std::move(parent);
    op.position = core::InsertLast{};
    op.kind = kind;
    op.heading_level = heading_level;
    op.content = std::move(content);
    op.properties = std::move(properties);
    op.meta = std::move(meta);
    return op;
}

// The payload is a JSON copy of op taken now, so children must be attached before the call; later
// changes to op do not reach the step.
core::WikiWorkflowOperation write_block_step(std::string id, std::string title, std::string description,
                                             const core::WriteBlockOp& op) {
    core::WikiWorkflowOperation step;
    step.id = std::move(id);
    step.action = "write-block";
    step.title = std::move(title);
    step.description = std::move(description);
    step.payload = json::to_value(op);
    step.requires_confirmation = true;
    step.status = core::WikiWorkflowStepStatus::Pending;
    return step;
}

// Tags are normalised here, so callers can join lists without cleaning them. Two that remain as ai
// and ml give "#ai #ml"; with none left the result is empty and callers leave the tag paragraph
// out.
std::string tag_line(const std::vector<std::string>& tags) {
    std::string out;
    for (const auto& t : normalize_tags(tags)) {
        if (!out.empty()) out += ' ';
        out += '#';
        out += t;
    }
    return out;
}

}  // namespace

// Gives the set of words used to compare texts. It stops after 250 accepted words, repeats
// included, so a long text is represented by its beginning. In "The cache, the cache policy" the
// stop word goes, cache is accepted twice and policy once: three taken, two in the set.
std::unordered_set<std::string> significant_words(std::string_view s) {
    std::unordered_set<std::string> out;
    std::size_t taken = 0;
    std::string piece;
    auto flush = [&] {
        // Length is in bytes, so a single alphanumeric character of three UTF-8 bytes counts as a
        // word, while a two-letter ASCII word does not.
        if (piece.size() >= 3 && taken < 250) {
            std::string w = text::ascii_lower(piece);
            if (!is_stop_word(w)) {
                ++taken;
                out.insert(std::move(w));
            }
        }
        piece.clear();
    };
    std::size_t pos = 0;
    while (pos < s.size() && taken < 250) {
        const std::size_t here = pos;
        auto c = text::next_char(s, pos);
        if (c && is_alphanumeric(*c)) piece.append(s.substr(here, pos - here));
        else flush();
    }
    // A word at the very end has no separator after it and would be lost without this.
    flush();
    return out;
}

// Collects texts depth first, a block before its children. The limit is tested only after a child
// is done, so siblings stop once eight texts are held, but a chain of first children can still add
// more; page_excerpt cuts the joined text in any case.
void collect_block_texts(const core::BlockTreeNode& node, std::vector<std::string>& out) {
    std::string t = trimmed(node.block.content);
    if (!t.empty()) out.push_back(std::move(t));
    for (const auto& child : node.children) {
        collect_block_texts(child, out);
        if (out.size() > 7) break;
    }
}

// When the outline cannot be read, the id, title and kind still come back with an empty excerpt
// and no heading id, so one such page does not fail the whole gathering.
PageExcerpt page_excerpt(core::WikiIndex& ix, const core::Page& page) {
    PageExcerpt e;
    e.id = page.id;
    e.title = page.title;
    e.kind = page_kind_text(page.kind);
    auto outline = ix.outline(page.id);
    if (!outline) return e;
    std::vector<std::string> texts;
    collect_block_texts(*outline, texts);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += " / ";
        joined += texts[i];
    }
    e.excerpt = truncate_chars(joined, 700);
    // Only top-level blocks are searched. The id found decides later whether new text goes under
    // the page's own title or gets a heading of its own.
    for (const auto& child : outline->children) {
        if (child.block.kind == core::BlockKind::Heading && child.block.heading_level == 1) {
            e.first_h1_block_id = child.block.id;
            break;
        }
    }
    return e;
}

// Collects page excerpts, tags and the most similar blocks; a failure in listing, tags or the
// query ends it with an error. The concept list matters beyond the prompt, because
// ingest_plan_to_workflow_plan counts only the pages in it as existing.
std::expected<IngestContext, core::WikiError> gather_ingest_context(core::WikiIndex& ix,
                                                                    const std::string& source_page,
                                                                    std::string_view imported_text) {
    IngestContext ctx;
    auto pages = ix.list_pages();
    if (!pages) return std::unexpected(pages.error());
    for (const auto& p : *pages) {
        if (p.id == source_page) continue;
        if (p.kind == core::PageKind::Concept && ctx.concept_pages.size() < 30)
            ctx.concept_pages.push_back(page_excerpt(ix, p));
        else if (p.kind == core::PageKind::Source && ctx.source_pages.size() < 20)
            ctx.source_pages.push_back(page_excerpt(ix, p));
    }
    auto tags = ix.tag_usage(50);
    if (!tags) return std::unexpected(tags.error());
    ctx.tags = std::move(*tags);

    auto imported = significant_words(imported_text);
    // With no words to compare no block can score, so the query is skipped and the candidates stay
    // empty.
    if (imported.empty()) return ctx;

    auto conn = ix.connection();
    if (!conn) return std::unexpected(conn.error());
    // The limit of 500 recently changed blocks bounds the scoring work of an import. A page
    // without a kind is left out as well, since NULL does not match IN.
    auto s = (*conn)->prepare(
        "SELECT b.id, b.page_id, b.kind, b.content, p.title, p.kind AS page_kind\n"
        "FROM blocks b\n"
        "JOIN pages p ON p.id = b.page_id\n"
        "WHERE b.page_id <> ?\n"
        "AND p.kind IN ('concept', 'source', 'page')\n"
        "ORDER BY b.updated_at DESC\n"
        "LIMIT 500");
    if (!s) return std::unexpected(s.error());
    s->bind(1, source_page);
    const int c_id = s->column_index("id"), c_page = s->column_index("page_id"), c_kind = s->column_index("kind"),
              c_content = s->column_index("content"), c_title = s->column_index("title"),
              c_page_kind = s->column_index("page_kind");
    std::vector<SimilarCandidate> found;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // A column that was not found, or a NULL value, ends the gathering with an error instead
        // of being read as empty text.
        for (int c : {c_id, c_page, c_kind, c_content, c_title, c_page_kind}) {
            if (c < 0 || s->is_null(c))
                return std::unexpected(core::WikiError::sqlite("invalid column type Null in the similar-block query"));
        }
        std::string content = s->text(c_content);
        std::string title = s->text(c_title);
        std::string page_id = s->text(c_page);
        std::string compared = title + "\n" + page_id + "\n" + s->text(c_kind) + "\n" + content;
        // The score counts distinct shared words, since both sides are sets. For the imported
        // words cache, eviction and policy, a block titled Cache that says eviction twice scores
        // 2.
        std::uint64_t score = 0;
        for (const auto& w : significant_words(compared))
            if (imported.contains(w)) ++score;
        if (score == 0) continue;
        found.push_back(SimilarCandidate{std::move(page_id), std::move(title), s->text(c_page_kind), s->text(c_id),
                                         truncate_chars(text::trim(content), 500), score});
    }
    // Best score first, then by page name. The sort is stable, so blocks of one page with equal
    // scores stay newest first, as the query delivered them. It has to come before the cut to 12,
    // or good matches could be lost.
    std::stable_sort(found.begin(), found.end(), [](const SimilarCandidate& a, const SimilarCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.page_id < b.page_id;
    });
    if (found.size() > 12) found.resize(12);
    ctx.similar_candidates = std::move(found);
    return ctx;
}

// Excerpts are held at up to 700 characters and cut again here, which limits the page lists to
// about 30 x 280 + 20 x 220 = 12,800 characters of excerpt.
std::string ingest_context_text(const IngestContext& ctx) {
    std::string out = "Existing concept pages:\n";
    append_excerpt_lines(out, ctx.concept_pages, 280);
    out += "\nExisting source pages:\n";
    append_excerpt_lines(out, ctx.source_pages, 220);
    out += "\nKnown tags:\n";
    if (ctx.tags.empty()) {
        out += "- none\n";
    } else {
        out += "- ";
        for (std::size_t i = 0; i < ctx.tags.size(); ++i) {
            if (i) out += ", ";
            out += ctx.tags[i];
        }
        out += "\n";
    }
    out += "\nSimilar candidates from current index:\n";
    if (ctx.similar_candidates.empty()) out += "- none\n";
    for (const auto& c : ctx.similar_candidates) {
        out += fmt::format("- score={} | {} | kind={} | block={} | title={} | excerpt={}\n", c.score, c.page_id,
                           c.page_kind, c.block_id, c.title, line_feeds_to_spaces(c.excerpt));
    }
    return out;
}

// The imported text comes last and is the part that gets cut, to 36,000 characters, so the rules,
// instructions and context before it stay whole. Missing instructions leave an empty value after
// their label.
std::string ingest_plan_prompt(const core::WikiWorkflowTask& task, const std::string& source_page,
                               std::string_view imported_text, const std::optional<std::string>& instructions,
                               const IngestContext& context) {
    std::string out(kIngestPromptHead);
    out += task.title;
    out += "\nSource page: ";
    out += source_page;
    out += "\nUser instructions: ";
    if (instructions) out += *instructions;
    out += "\n\nExisting Wiki context:\n";
    out += ingest_context_text(context);
    out += "\n\nImported Markdown:\n";
    out += truncate_chars(imported_text, 36000);
    return out;
}

// Keeps at most eight concepts with at most eight claims each, in the model's order; dropped
// entries do not use up the limit. action is only trimmed and lower-cased, not checked against the
// three names in the prompt.
std::vector<core::LlmIngestConcept> normalize_llm_ingest_plan(std::vector<core::LlmIngestConcept> concepts) {
    std::vector<core::LlmIngestConcept> out;
    for (auto& c : concepts) {
        if (out.size() >= 8) break;
        c.title = trimmed(c.title);
        c.summary = trimmed(c.summary);
        c.tags = normalize_tags(c.tags);
        if (c.action) c.action = text::ascii_lower(text::trim(*c.action));
        if (c.existing_page) {
            std::string p = trimmed(*c.existing_page);
            std::replace(p.begin(), p.end(), '\\', '/');
            // A model may send null as a string. It has to count as no page, or it would be looked
            // up as null.md.
            if (p.empty() || p == "null") c.existing_page.reset();
            else c.existing_page = std::move(p);
        }
        std::vector<core::LlmIngestClaim> claims;
        for (auto& claim : c.claims) {
            if (claims.size() >= 8) break;
            claim.text = trimmed(claim.text);
            claim.source_locator = trimmed(claim.source_locator);
            if (claim.text.empty()) continue;
            claims.push_back(std::move(claim));
        }
        c.claims = std::move(claims);
        if (c.title.empty()) continue;
        // Has to follow the cleaning of the claims: a concept with a blank summary and a single
        // blank claim has nothing left to write and is dropped.
        if (c.summary.empty() && c.claims.empty()) continue;
        out.push_back(std::move(c));
    }
    return out;
}

// The emptiness tests run on the cleaned plan, so a title of blanks, or a list whose concepts were
// all dropped, is an error and not an empty plan. plan_ingest_with_llm puts the message next to
// the model's reply.
std::expected<core::LlmIngestPlan, std::string> parse_llm_ingest_plan(std::string_view reply) {
    auto object = extract_json_object(reply);
    if (!object) return std::unexpected(std::string("no JSON object found"));
    auto read = core::read_llm_ingest_plan(*object);
    if (!read) return std::unexpected(read.error().message);
    core::LlmIngestPlan plan = std::move(*read);
    plan.source_title = trimmed(plan.source_title);
    plan.source_summary = trimmed(plan.source_summary);
    plan.tags = normalize_tags(plan.tags);
    plan.concepts = normalize_llm_ingest_plan(std::move(plan.concepts));
    if (plan.source_title.empty()) return std::unexpected(std::string("source_title is empty"));
    if (plan.source_summary.empty()) return std::unexpected(std::string("source_summary is empty"));
    if (plan.concepts.empty()) return std::unexpected(std::string("concepts is empty"));
    return plan;
}

// Accepts the model's page only when it exactly matches a concept page from the context, so an
// invented page gives nothing and the caller falls back to a page named after the title. A missing
// suffix is added first: concepts/cache is looked up as concepts/cache.md.
std::optional<std::string> resolve_existing_concept_page(const core::LlmIngestConcept& concept_entry,
                                                         const IngestContext& context) {
    if (!concept_entry.existing_page) return std::nullopt;
    std::string page = trimmed(*concept_entry.existing_page);
    if (page.empty()) return std::nullopt;
    if (!page.ends_with(".md")) page += ".md";
    for (const auto& p : context.concept_pages)
        if (p.id == page) return page;
    return std::nullopt;
}

// Builds one step for the source summary and then one for each concept, in order. A page path that
// fails validation ends the whole conversion, so a partial plan is never returned.
std::expected<core::WikiWorkflowPlan, std::string> ingest_plan_to_workflow_plan(
    const core::WikiWorkflowTask& task, const std::string& source_page, const core::LlmIngestPlan& plan,
    const IngestContext& context, const std::optional<std::string>& agent_session_id,
    const std::optional<std::string>& model_id) {
    std::string title = trimmed(plan.source_title);
    // parse_llm_ingest_plan already refuses an empty title, so this serves plans that arrive by
    // another way.
    if (title.empty()) {
        std::string_view t = task.title;
        while (t.starts_with(texts::kIngestPrefix)) t.remove_prefix(texts::kIngestPrefix.size());
        title = trimmed(t);
    }
    const std::string source_path = "sources/" + slugify(title) + ".md";
    if (auto ok = core::validate_page_path(source_path); !ok) return std::unexpected(ok.error().display());
    const std::string source_link = "[[" + strip_md_suffixes(source_path) + "]]";

    // Used for the links on the source page and again for the steps, so each link names the page
    // its step writes to.
    auto concept_page = [&](const core::LlmIngestConcept& c) {
        if (auto existing = resolve_existing_concept_page(c, context)) return *existing;
        return "concepts/" + slugify(c.title) + ".md";
    };

    std::string related;
    for (const auto& c : plan.concepts) {
        if (!related.empty()) related += ", ";
        related += "[[" + strip_md_suffixes(concept_page(c)) + "]]";
    }
    const std::string source_tags = tag_line(plan.tags);
    std::string summary_text = plan.source_summary;
    if (!related.empty()) summary_text += "\n\nRelated concepts: " + related;
    if (!source_tags.empty()) summary_text += "\n\n" + source_tags;

    core::WikiWorkflowPlan out;
    {
        auto paragraph = block_op(source_path, std::nullopt, core::BlockKind::Paragraph, std::nullopt, summary_text,
                                  {{"source_doc", source_page}, {"source_locator", "LLM source summary"}},
                                  planner_meta(source_page, model_id, agent_session_id, "LLM source summary", 0.7f));
        auto heading = block_op(source_path, std::nullopt, core::BlockKind::Heading, std::uint8_t{1}, title,
                                {{"source_doc", source_page}, {"status", "llm-planned"}},
                                planner_meta(source_page, model_id, agent_session_id, "LLM source title", 0.7f));
        heading.children.push_back(std::move(paragraph));
        // fmt::runtime puts off the check of the format text to run time, so a placeholder that
        // does not fit the arguments throws here instead of failing the build.
        out.operations.push_back(write_block_step("llm-source-summary", fmt::format(fmt::runtime(texts::kOpCreateOrExtend), source_path),
                                                  std::string(texts::kDescSourcePage), heading));
    }

    std::size_t n = 0;
    for (const auto& c : plan.concepts) {
        ++n;
        const std::string page = concept_page(c);
        if (auto ok = core::validate_page_path(page); !ok) return std::unexpected(ok.error().display());
        // Looked up by the final path, not by what the model claimed. A concept proposed as new
        // whose slug gives concepts/cache.md is thus treated as an extension when the context
        // lists that page.
        const PageExcerpt* existing = nullptr;
        for (const auto& p : context.concept_pages)
            if (p.id == page) {
                existing = &p;
                break;
            }
        // The action is only recorded as a property. Whether the page is known decides what gets
        // written, so create on a known page still extends it.
        const std::string action = c.action ? *c.action : (existing ? "extend_existing" : "create");

        std::vector<std::string> joined_tags = c.tags;
        joined_tags.insert(joined_tags.end(), plan.tags.begin(), plan.tags.end());
        const std::string tags = tag_line(joined_tags);

        std::string claim_lines;
        for (const auto& claim : c.claims) {
            if (!claim_lines.empty()) claim_lines += "\n";
            std::string confidence;
            if (claim.confidence) confidence = fmt::format(", confidence {:.2f}", clamp_unit(*claim.confidence));
            claim_lines += fmt::format("- {} ({}{})", claim.text,
                                       claim.source_locator.empty() ? std::string("imported document")
                                                                    : claim.source_locator,
                                       confidence);
        }
        std::string content = c.summary;
        if (!claim_lines.empty()) {
            if (!content.empty()) content += "\n\n";
            content += "Claims:\n" + claim_lines;
        }
        // This link goes to the imported page, while the supporting-source link below goes to the
        // summary page planned in the first step.
        if (existing) {
            if (!content.empty()) content += "\n\n";
            content += "Imported update for existing concept: [[" + strip_md_suffixes(source_page) + "]]";
        }
        // A cleaned concept has a summary or at least one claim, so there is text before this
        // blank line.
        content += "\n\nSupporting source: [[" + strip_md_suffixes(source_path) + "]]";
        if (!tags.empty()) content += "\n\n" + tags;

        // The block has one locator for possibly many claims, so the first claim's is used; the
        // others remain readable in the claim lines.
        std::string locator = c.claims.empty() ? std::string() : trimmed(c.claims.front().source_locator);
        if (locator.empty()) locator = "LLM concept extraction";
        const float confidence = c.confidence.value_or(0.65f);
        auto meta = planner_meta(source_page, model_id, agent_session_id, locator, confidence);

        core::WriteBlockOp op;
        // Three shapes come out of this. A known page with a level-1 heading gets a paragraph
        // under it. A known page without one gets a level-2 heading naming the import, with the
        // text as its child. A new page gets a level-1 heading with the concept's title, again
        // with the text below.
        if (existing && existing->first_h1_block_id) {
            op = block_op(page, *existing->first_h1_block_id, core::BlockKind::Paragraph, std::nullopt, content,
                          {{"source", source_link},
                           {"status", "llm-extended"},
                           {"ingest_action", action},
                           {"source_doc", source_page},
                           {"source_locator", locator}},
                          meta);
        } else {
            op = block_op(page, std::nullopt, core::BlockKind::Heading, std::uint8_t(existing ? 2 : 1),
                          existing ? "Imported update from " + title : c.title,
                          {{"source", source_link},
                           {"status", existing ? "llm-extended" : "llm-draft"},
                           {"ingest_action", action}},
                          meta);
            op.children.push_back(block_op(page, std::nullopt, core::BlockKind::Paragraph, std::nullopt, content,
                                           {{"source_doc", source_page}, {"source_locator", locator}}, meta));
        }
        if (existing) {
            out.operations.push_back(write_block_step(
                fmt::format("llm-concept-{}", n), fmt::format(fmt::runtime(texts::kOpExtendExisting), page),
                std::string(texts::kDescExtendExistingConcept), op));
        } else {
            out.operations.push_back(write_block_step(
                fmt::format("llm-concept-{}", n), fmt::format(fmt::runtime(texts::kOpCreateOrExtend), page),
                std::string(texts::kDescConceptSeed), op));
        }
    }

    out.summary = fmt::format(fmt::runtime(texts::kSumLlmIngestPlanWithContext), plan.concepts.size(), source_page,
                              context.similar_candidates.size());
    out.warnings.push_back("LLM-generated concept extraction should be reviewed before approval.");
    return out;
}

// ---------------------------------------------------------------------------
// The planner run.

namespace {

struct IngestInputs {
    std::string imported;
    IngestContext context;
};

}  // namespace

// Arguments are taken by value because the coroutine suspends, and references could dangle by the
// time it resumes. Each failing stage ends the run with a text, and the plan is stored only after
// the stages before it have succeeded.
mavo_base::runtime::Task<std::expected<core::WikiWorkflowTask, std::string>> plan_ingest_with_llm(
    core::WikiWorkflowTask task, std::string source_page, std::optional<std::string> instructions,
    PlannerModel model) {
    // Files and the index on the blocking pool.
    auto gather = [source_page]() -> std::expected<IngestInputs, std::string> {
        auto imported = core::read_page_text(source_page);
        if (!imported) return std::unexpected(imported.error());
        auto ix = core::global_index();
        if (!ix) return std::unexpected(ix.error());
        auto context = gather_ingest_context(**ix, source_page, *imported);
        if (!context) return std::unexpected(context.error().display());
        return IngestInputs{std::move(*imported), std::move(*context)};
    };
    auto inputs = co_await mavo_base::runtime::run_blocking(std::move(gather));
    if (!inputs) co_return std::unexpected(inputs.error());

    std::string prompt = ingest_plan_prompt(task, source_page, inputs->imported, instructions, inputs->context);
    auto run = co_await model("ingest", std::string(kIngestPlannerSystemPromptEn),
                                          std::string(kIngestPlannerSystemPromptZh), std::move(prompt));
    if (!run) co_return std::unexpected(run.error());

    auto plan = parse_llm_ingest_plan(run->reply);
    if (!plan)
        co_return std::unexpected(fmt::format("invalid LLM ingest plan JSON: {}; response={}", plan.error(),
                                              truncate_chars(run->reply, 1200)));
    // Uses the very context the prompt was built from. Gathering it anew could lose a page the
    // model was shown and chose, which would then be planned as new.
    auto workflow_plan = ingest_plan_to_workflow_plan(task, source_page, *plan, inputs->context, run->session_id,
                                                      run->model_id);
    if (!workflow_plan) co_return std::unexpected(workflow_plan.error());

    json::Value details = json::Value::object();
    details["source_page"] = source_page;
    details["concepts"] = static_cast<std::uint64_t>(plan->concepts.size());
    details["similar_candidates"] = static_cast<std::uint64_t>(inputs->context.similar_candidates.size());
    details["agent_session_id"] = run->session_id;
    details["model_id"] = run->model_id;

    // The job runs on the blocking pool, so it owns what it needs; workflow_plan and details are
    // given up here and must not be used afterwards. mutable is needed because details is moved
    // out inside.
    auto store = [id = task.id, stored_plan = std::move(*workflow_plan), details = std::move(details)]() mutable {
        return store_planner_plan(id, stored_plan, std::string(texts::kEvLlmIngestPlanReady), std::move(details));
    };
    co_return co_await mavo_base::runtime::run_blocking(std::move(store));
}

}  // namespace mavo_ai_core::wiki::planner
