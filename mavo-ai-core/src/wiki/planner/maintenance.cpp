/*
 * Builds a wiki maintenance plan from the index health report and a language model's reply.
 * plan_maintenance_with_llm runs the sequence: gather the context, render it into a prompt, call
 * the model, parse and tidy the reply, turn it into workflow operations, then store them on the
 * task. The same MaintenanceContext is used twice, first as the text the model reads and later as
 * the list that its suggested targets are checked against, so both steps must get the same
 * gathered object. Each step that fails returns its error at once, and the plan is stored only at
 * the very end.
 */
#include "mavo_ai_core/wiki/planner/maintenance.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "mavo_base/json/json.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/join.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_ai_core/wiki/index/workflow_texts.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_ai_core/wiki/planner/run.hpp"
#include "mavo_ai_core/wiki/planner/text.hpp"
#include "mavo_ai_core/wiki/planner/workflow_rows.hpp"

namespace mavo_ai_core::wiki::planner {

namespace core = mavo_ai_core::wiki;
namespace text = mavo_base::text;
namespace json = mavo_base::json;
namespace texts = mavo_ai_core::wiki::workflow_texts;

namespace {

// Ends in "Task title: " because maintenance_plan_prompt appends the title straight after it, so
// new instructions belong above that last line. The issue types dead_ref and ambiguous_link are
// compared literally in maintenance_plan_to_workflow_plan; renaming them here alone would turn
// every rewrite into a manual review.
constexpr std::string_view kMaintenancePromptHead =
    "Create a Wiki maintenance plan from the current index health report.\n"
    "\n"
    "Requirements:\n"
    "- Focus on link integrity, duplicate anchors, missing anchors, ambiguous links, weak organization, and "
    "review-risk blocks.\n"
    "- Do not invent pages, block ids, or targets that are not present in the context.\n"
    "- For dead refs and ambiguous links, suggest a target only when the context makes it likely.\n"
    "- Prefer conservative manual recommendations over automatic rewrites.\n"
    "- Use action \"manual\" unless the deterministic operation is assign-anchors or fix-duplicate-anchor.\n"
    "- Return JSON only. Do not wrap it in a code fence.\n"
    "\n"
    "JSON schema:\n"
    "{\n"
    "  \"summary\": \"brief maintenance summary\",\n"
    "  \"recommendations\": [\n"
    "    {\n"
    "      \"issue_type\": \"dead_ref | ambiguous_link | orphan | flagged_block | rejected_block | organization | "
    "tag_cleanup | other\",\n"
    "      \"title\": \"short operation title\",\n"
    "      \"rationale\": \"why this should be reviewed or changed\",\n"
    "      \"source_page\": \"pages/example.md or null\",\n"
    "      \"source_line\": 12,\n"
    "      \"target\": \"current unresolved/ambiguous target or null\",\n"
    "      \"suggested_target\": \"existing page/block/tag target or null\",\n"
    "      \"action\": \"manual\",\n"
    "      \"confidence\": 0.0\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Task title: ";

// The variant names the model is shown (not the snake_case JSON texts).
std::string_view ref_kind_name(core::RefKind k) {
    switch (k) {
        case core::RefKind::BlockRef: return "BlockRef";
        case core::RefKind::PageLink: return "PageLink";
        case core::RefKind::Embed: return "Embed";
        case core::RefKind::Tag: return "Tag";
        case core::RefKind::Heading: return "Heading";
        case core::RefKind::Media: return "Media";
    }
    // Reached only for a value outside the listed enumerators, since each case above returns.
    return "BlockRef";
}

// Gives the text printed after "verification=" in the prompt. A block without metadata reads
// "None", which keeps it apart from one that has metadata and is still unreviewed,
// "Some(Unreviewed)".
std::string review_status(const core::Block& b) {
    if (!b.meta) return "None";
    switch (b.meta->verification) {
        case core::VerificationStatus::Unreviewed: return "Some(Unreviewed)";
        case core::VerificationStatus::Approved: return "Some(Approved)";
        case core::VerificationStatus::Rejected: return "Some(Rejected)";
        case core::VerificationStatus::Flagged: return "Some(Flagged)";
    }
    return "None";
}


// Adds up the full list sizes, not the shortened lists shown to the model. Each list entry counts
// once: a duplicate anchor found in three places adds 1, while a block present in two lists adds
// 2.
std::size_t health_findings(const core::WikiHealthReport& h) {
    return h.dead_refs.size() + h.orphans.size() + h.duplicate_anchors.size() + h.ambiguous_links.size() +
           h.unanchored_pages.size() + h.flagged_blocks.size() + h.rejected_blocks.size();
}

// Present and not empty / "null" after the clean-up, else none.
std::optional<std::string> clean_optional(const std::optional<std::string>& v, bool slashes) {
    // The order matters: trimming comes first, so " null " is recognised as a written-out null and
    // a blank string as absent. The comparison with "null" is case-sensitive. With slashes set,
    // "pages\a.md" becomes "pages/a.md", the separator that the prompt's own example path uses.
    if (!v) return std::nullopt;
    std::string t = trimmed(*v);
    if (slashes) std::replace(t.begin(), t.end(), '\\', '/');
    if (t.empty() || t == "null") return std::nullopt;
    return t;
}

// An absent value becomes an explicit JSON null, so the payload key is still written.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// Reads health, pages and tags in turn and gives up on the first of these that fails, so a
// returned context is never half filled.
std::expected<MaintenanceContext, core::WikiError> gather_maintenance_context(core::WikiIndex& ix) {
    MaintenanceContext ctx;
    auto health = ix.health();
    if (!health) return std::unexpected(health.error());
    ctx.health = std::move(*health);
    auto pages = ix.list_pages();
    if (!pages) return std::unexpected(pages.error());
    // The cap of 80 also limits what can be rewritten later: a suggested page beyond the first 80
    // listed is not in ctx.pages and so does not count as known through its page name.
    for (std::size_t i = 0; i < pages->size() && i < 80; ++i) ctx.pages.push_back(page_excerpt(ix, (*pages)[i]));
    auto tags = ix.tag_usage(80);
    if (!tags) return std::unexpected(tags.error());
    ctx.tags = std::move(*tags);
    return ctx;
}

// Renders the context as plain text sections, one finding per line. The counts in the first line
// are the full totals, while the sections below are capped, so a report with 100 dead refs says
// dead_refs=100 and lists 40. Quoted wiki text and excerpts have line feeds replaced by spaces,
// since a line break inside them would look like a new entry.
std::string maintenance_context_text(const MaintenanceContext& ctx) {
    const auto& h = ctx.health;
    std::string out = fmt::format(
        "Health counts: dead_refs={} ambiguous_links={} duplicate_anchors={} unanchored_pages={} orphans={} "
        "flagged_blocks={} rejected_blocks={}\n",
        h.dead_refs.size(), h.ambiguous_links.size(), h.duplicate_anchors.size(), h.unanchored_pages.size(),
        h.orphans.size(), h.flagged_blocks.size(), h.rejected_blocks.size());

    out += "\nDead refs:\n";
    if (h.dead_refs.empty()) out += "- none\n";
    for (std::size_t i = 0; i < h.dead_refs.size() && i < 40; ++i) {
        const auto& d = h.dead_refs[i];
        out += fmt::format("- {}:{} | kind={} | target={} | raw={}\n", d.src_page, d.src_line, ref_kind_name(d.kind),
                           d.target, line_feeds_to_spaces(d.raw_text));
    }

    out += "\nAmbiguous links:\n";
    if (h.ambiguous_links.empty()) out += "- none\n";
    for (std::size_t i = 0; i < h.ambiguous_links.size() && i < 40; ++i) {
        const auto& a = h.ambiguous_links[i];
        out += fmt::format("- {}:{} | target={} | candidates={} | raw={}\n", a.src_page, a.src_line, a.target,
                           mavo_base::text::join(a.candidates, ", "), line_feeds_to_spaces(a.raw_text));
    }

    out += "\nDuplicate anchors:\n";
    if (h.duplicate_anchors.empty()) out += "- none\n";
    for (std::size_t i = 0; i < h.duplicate_anchors.size() && i < 25; ++i) {
        const auto& d = h.duplicate_anchors[i];
        std::vector<std::string> locations;
        for (const auto& l : d.locations) locations.push_back(fmt::format("{}:{}", l.page, l.line));
        out += fmt::format("- {} | locations={}\n", d.id, mavo_base::text::join(locations, ", "));
    }

    out += "\nUnanchored pages:\n";
    if (h.unanchored_pages.empty()) out += "- none\n";
    for (std::size_t i = 0; i < h.unanchored_pages.size() && i < 40; ++i) {
        const auto& p = h.unanchored_pages[i];
        out += fmt::format("- {} | title={} | parse_error={}\n", p.id, p.title, p.parse_error.value_or(""));
    }

    out += "\nReview-risk blocks:\n";
    std::size_t risk = 0;
    for (const auto* list : {&h.flagged_blocks, &h.rejected_blocks}) {
        for (const auto& b : *list) {
            // The limit of 40 is shared by both lists, and flagged blocks go first: 35 flagged
            // leave room for 5 rejected, and 40 or more flagged leave none. The break leaves only
            // the inner loop; the rejected list is then entered and stops at its first block.
            if (risk >= 40) break;
            ++risk;
            out += fmt::format("- {} | page={} | line={} | verification={} | content={}\n", b.id, b.page_id,
                               b.src_line, review_status(b),
                               line_feeds_to_spaces(truncate_chars(text::trim(b.content), 280)));
        }
    }
    // Tests the counter, as neither list alone shows that the section is empty.
    if (risk == 0) out += "- none\n";

    out += "\nKnown pages:\n";
    if (ctx.pages.empty()) out += "- none\n";
    for (const auto& p : ctx.pages) {
        out += fmt::format("- {} | kind={} | title={} | summary={}\n", p.id, p.kind, p.title,
                           line_feeds_to_spaces(truncate_chars(p.excerpt, 180)));
    }

    out += "\nKnown tags:\n";
    if (ctx.tags.empty()) out += "- none\n";
    else out += "- " + mavo_base::text::join(ctx.tags, ", ") + "\n";

    // The cut takes text from the end, so the known tags and then the known pages are lost before
    // any health finding is. The truncation mark is added on top of the 32000 characters.
    return truncate_chars(out, 32000);
}

// Joins the fixed head, the task title, the user's instructions and the context, in that order.
// Without instructions the label stays with nothing after it.
std::string maintenance_plan_prompt(const core::WikiWorkflowTask& task, const std::optional<std::string>& instructions,
                                    const MaintenanceContext& context) {
    std::string out(kMaintenancePromptHead);
    out += task.title;
    out += "\nUser instructions: ";
    if (instructions) out += *instructions;
    out += "\n\nWiki maintenance context:\n";
    out += maintenance_context_text(context);
    return out;
}

// Tidies the model's recommendations so that later steps can compare fields directly: issue types
// are trimmed and lowercased, and empty or "null" optionals become absent. Order is kept and
// duplicates are not merged.
std::vector<core::LlmMaintenanceRecommendation> normalize_llm_maintenance_plan(
    std::vector<core::LlmMaintenanceRecommendation> recommendations) {
    std::vector<core::LlmMaintenanceRecommendation> out;
    for (auto& r : recommendations) {
        // Counts kept entries, not those read, so dropped recommendations do not use up the limit
        // of 40.
        if (out.size() >= 40) break;
        r.issue_type = text::ascii_lower(text::trim(r.issue_type));
        r.title = trimmed(r.title);
        r.rationale = trimmed(r.rationale);
        r.source_page = clean_optional(r.source_page, true);
        r.target = clean_optional(r.target, false);
        // Slashes are normalised here and in source_page, but not in target, which has to stay as
        // the model quoted it because it becomes the "from" text of a rewrite.
        r.suggested_target = clean_optional(r.suggested_target, true);
        if (r.action) r.action = text::ascii_lower(text::trim(*r.action));
        // Runs after trimming, so a title or rationale made only of whitespace also drops the
        // recommendation.
        if (r.title.empty() || r.rationale.empty()) continue;
        out.push_back(std::move(r));
    }
    return out;
}

// Accepts a reply with prose or a code fence around the JSON, since only the extracted object is
// read. The extracted object is a view into reply, which must stay alive until it has been read.
std::expected<core::LlmMaintenancePlan, std::string> parse_llm_maintenance_plan(std::string_view reply) {
    auto object = extract_json_object(reply);
    if (!object) return std::unexpected(std::string("no JSON object found"));
    auto read = core::read_llm_maintenance_plan(*object);
    if (!read) return std::unexpected(read.error().message);
    core::LlmMaintenancePlan plan = std::move(*read);
    plan.summary = trimmed(plan.summary);
    plan.recommendations = normalize_llm_maintenance_plan(std::move(plan.recommendations));
    // A blank summary rejects the whole reply, even with usable recommendations. An empty
    // recommendation list is accepted and leads to the "no operations" outcome later.
    if (plan.summary.empty()) return std::unexpected(std::string("summary is empty"));
    return plan;
}

// Builds a new plan from the deterministic operations of the current one plus one operation per
// recommendation. A recommendation becomes either a rewrite-ref or a manual review; the choice is
// made here from its issue type, confidence and targets, and the action the model named is not
// consulted.
std::expected<core::WikiWorkflowPlan, std::string> maintenance_plan_to_workflow_plan(
    const core::WikiWorkflowPlan& current_plan, const core::LlmMaintenancePlan& plan, const MaintenanceContext& context,
    const std::optional<std::string>& agent_session_id, const std::optional<std::string>& model_id) {
    constexpr float kRewriteThreshold = 0.8f;
    core::WikiWorkflowPlan out;
    // Only these two actions carry over. Operations from an earlier model run are left behind, so
    // planning again replaces them and their numbered ids can start from 1 without clashing.
    for (const auto& op : current_plan.operations)
        if (op.action == "assign-anchors" || op.action == "fix-duplicate-anchor") out.operations.push_back(op);

    std::size_t n = 0;
    for (const auto& r : plan.recommendations) {
        ++n;
        if (r.source_page && !r.source_page->empty()) {
            // One malformed source page fails the whole conversion, not just its own
            // recommendation, so no partial plan is returned.
            if (auto ok = core::validate_page_path(*r.source_page); !ok) return std::unexpected(ok.error().display());
        }

        // The target the suggestion names, brackets stripped; only it decides,
        // and a rewrite writes it (wrapping the suggestion as received into a
        // link again would double its brackets).
        std::optional<std::string> usable_target;
        if (r.suggested_target) {
            std::string_view t = text::trim(*r.suggested_target);
            while (t.starts_with("[[")) t.remove_prefix(2);
            while (t.ends_with("]]")) t.remove_suffix(2);
            if (!t.empty()) {
                // Drops any heading or block part and adds the extension to match page ids:
                // "[[pages/foo#setup]]" was stripped to "pages/foo#setup" above and gives
                // "pages/foo.md" here. Without a '#', find returns npos and substr keeps the whole
                // text.
                std::string page(t.substr(0, t.find('#')));
                if (!page.ends_with(".md")) page += ".md";
                bool known = false;
                for (const auto& p : context.pages) known = known || p.id == page;
                // Tags are compared with the whole stripped target, not with the page form that
                // had ".md" added.
                for (const auto& tag : context.tags) known = known || tag == t;
                // A suffix match accepts an anchor id alone as well as one written after a page
                // name.
                for (const auto& d : context.health.duplicate_anchors) known = known || t.ends_with(d.id);
                if (known) usable_target = std::string(t);
            }
        }
        const bool usable = usable_target.has_value();
        std::optional<float> confidence;
        // Keeps the reported value within 0 and 1, so a model answering 85 is shown as 1.00.
        // Absent confidence stays absent and rules out a rewrite below.
        if (r.confidence) confidence = std::clamp(*r.confidence, 0.0f, 1.0f);

        std::vector<std::string> lines;
        lines.push_back("Issue type: " + r.issue_type);
        if (r.source_page) {
            if (r.source_line) lines.push_back(fmt::format("Source: {}:{}", *r.source_page, *r.source_line));
            else lines.push_back("Source: " + *r.source_page);
        }
        if (r.target) lines.push_back("Current target: " + *r.target);
        if (usable) lines.push_back("Suggested target: " + *r.suggested_target);
        if (confidence) lines.push_back(fmt::format("Confidence: {:.2f}", *confidence));
        lines.push_back("Rationale: " + r.rationale);
        const std::string description = mavo_base::text::join(lines, ". ");

        std::string from = r.target ? trimmed(*r.target) : std::string();
        const std::string to = usable ? *usable_target : std::string();
        // A rewrite needs a link-type issue, confidence of at least 0.8, a current target and a
        // known suggestion that differs from it. For example, a dead_ref at 0.8 with a known page
        // qualifies, while the same one at 0.79, or an orphan at 0.95, becomes a manual item.
        // Requiring from != to avoids an operation that changes nothing.
        const bool rewrite = (r.issue_type == "dead_ref" || r.issue_type == "ambiguous_link") && r.confidence &&
                             !(*r.confidence < kRewriteThreshold) && r.target && usable && !from.empty() &&
                             !to.empty() && from != to;

        json::Value payload = json::Value::object();
        payload["issue_type"] = r.issue_type;
        payload["source_page"] = optional_text(r.source_page);
        payload["source_line"] = r.source_line ? json::Value(static_cast<std::uint64_t>(*r.source_line))
                                               : json::Value(nullptr);
        // Widening the float exposes its rounding: 0.9 is stored as about 0.89999998, while the
        // description prints 0.90.
        payload["confidence"] = confidence ? json::Value(static_cast<double>(*confidence)) : json::Value(nullptr);
        payload["agent_session_id"] = optional_text(agent_session_id);
        payload["model_id"] = optional_text(model_id);

        core::WikiWorkflowOperation op;
        op.description = description;
        // Set for both kinds, so even a high-confidence rewrite waits for approval.
        op.requires_confirmation = true;
        op.status = core::WikiWorkflowStepStatus::Pending;
        if (rewrite) {
            op.id = fmt::format("llm-rewrite-ref-{}", n);
            op.action = "rewrite-ref";
            // fmt::runtime turns off the compile-time format check, so the text constant must not
            // ask for more than these two arguments; a mismatch throws when the plan is built.
            op.title = fmt::format(fmt::runtime(texts::kOpRewriteRef), from, to);
            payload["from"] = from;
            payload["to"] = to;
            // The suggestion as the model wrote it, for review.
            payload["suggested_target"] = *r.suggested_target;
        } else {
            op.id = fmt::format("llm-maintenance-{}", n);
            op.action = "manual";
            op.title = fmt::format(fmt::runtime(texts::kOpReview), r.title);
            payload["target"] = optional_text(r.target);
            payload["suggested_target"] = usable ? json::Value(*r.suggested_target) : json::Value(nullptr);
        }
        op.payload = std::move(payload);
        out.operations.push_back(std::move(op));
    }

    // Every recommendation that gets through the loop adds an operation, so this branch means
    // there were no recommendations and no deterministic operations to keep.
    if (out.operations.empty()) {
        out.summary = std::string(texts::kSumNoLlmMaintenanceNeeded);
        out.warnings.push_back("LLM maintenance found no reviewable operations after checking the current index.");
    } else {
        out.summary = fmt::format(fmt::runtime(texts::kSumLlmMaintenancePlan), out.operations.size(),
                                  health_findings(context.health));
        out.warnings.push_back(
            "LLM maintenance may include confirmed rewrite-ref operations, but every operation still requires "
            "workflow approval before applying.");
    }
    return out;
}

// The parameters are taken by value because the coroutine outlives the call expression, and
// references to the caller's temporaries could dangle after the first suspension. Index work goes
// through run_blocking on both sides of the model call.
mavo_base::runtime::Task<std::expected<core::WikiWorkflowTask, std::string>> plan_maintenance_with_llm(
    core::WikiWorkflowTask task, std::optional<std::string> instructions, PlannerModel model) {
    auto gather = []() -> std::expected<MaintenanceContext, std::string> {
        auto ix = core::global_index();
        if (!ix) return std::unexpected(ix.error());
        auto context = gather_maintenance_context(**ix);
        if (!context) return std::unexpected(context.error().display());
        return std::move(*context);
    };
    auto context = co_await mavo_base::runtime::run_blocking(std::move(gather));
    if (!context) co_return std::unexpected(context.error());

    std::string prompt = maintenance_plan_prompt(task, instructions, *context);
    auto run = co_await model("maintenance", std::string(kMaintenancePlannerSystemPromptEn),
                                          std::string(kMaintenancePlannerSystemPromptZh), std::move(prompt));
    if (!run) co_return std::unexpected(run.error());

    auto plan = parse_llm_maintenance_plan(run->reply);
    // The reply is quoted in the error, cut to 1200 characters, so a failure can be diagnosed
    // without carrying a very long answer.
    if (!plan)
        co_return std::unexpected(fmt::format("invalid LLM maintenance plan JSON: {}; response={}", plan.error(),
                                              truncate_chars(run->reply, 1200)));
    auto workflow_plan =
        maintenance_plan_to_workflow_plan(task.plan, *plan, *context, run->session_id, run->model_id);
    if (!workflow_plan) co_return std::unexpected(workflow_plan.error());

    const auto& h = context->health;
    json::Value details = json::Value::object();
    details["agent_session_id"] = run->session_id;
    details["ambiguous_links"] = static_cast<std::uint64_t>(h.ambiguous_links.size());
    details["dead_refs"] = static_cast<std::uint64_t>(h.dead_refs.size());
    details["duplicate_anchors"] = static_cast<std::uint64_t>(h.duplicate_anchors.size());
    details["model_id"] = run->model_id;
    details["recommendations"] = static_cast<std::uint64_t>(plan->recommendations.size());
    details["unanchored_pages"] = static_cast<std::uint64_t>(h.unanchored_pages.size());

    // Owns everything it needs by copy or move, as it is handed to run_blocking. It is mutable
    // because details is moved out, so it can be called only once.
    auto store = [id = task.id, stored_plan = std::move(*workflow_plan), details = std::move(details)]() mutable {
        return store_planner_plan(id, stored_plan, std::string(texts::kEvLlmMaintenancePlanReady), std::move(details));
    };
    co_return co_await mavo_base::runtime::run_blocking(std::move(store));
}

}  // namespace mavo_ai_core::wiki::planner
