// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_core/session/compaction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_ai_core/session/messages.hpp"
#include "mavo_ai_llm/lib/user_agent.hpp"
#include "mavo_ai_llm/providers/anthropic_compat.hpp"
#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "mavo_base/json/writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/time/time.hpp"
#include "mavo_base/tokenizer/cl100k.hpp"

namespace mavo_ai_core::session::compaction {
namespace {

constexpr std::string_view kSessionCompactionLog = "mavo_ai_core::session::compaction";
namespace am = mavo_ai_agent;
namespace http = mavo_base::http;
namespace rt = mavo_base::runtime;
namespace text = mavo_base::text;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::LlmMessage;

constexpr std::string_view kPromptHead =
    "Please analyze the following conversation and provide two outputs.\n\n## Conversation:\n";
// The reply is requested as two tagged sections, the shape extract_section cuts apart. A tag
// renamed here must also be renamed wherever the reply is split, or its section will not be found.
constexpr std::string_view kPromptTail =
    "\n\n---\n\nReturn exactly two XML-style sections:\n\n<context_summary>\nProvide a concise summary that "
    "captures the essence of this conversation.\n</context_summary>\n\n<long_term_memory>\nExtract only "
    "information that should be remembered across sessions. If there is nothing durable to remember, leave this "
    "section empty. Use this format:\n\n### User Preferences\n- [Language, coding style, work habits, etc.]\n\n"
    "### Project Knowledge\n- [Tech stack, directory structure, key configs, etc.]\n\n### Important Decisions\n"
    "- [Architecture choices, tool selections, etc.]\n\n### Lessons Learned\n- [Mistakes made and how to avoid "
    "them]\n\n### Pending Tasks\n- [Unfinished tasks, next steps, etc.]\n</long_term_memory>";

// substr clamps the length, so an id shorter than eight bytes comes back whole.
std::string first8(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string debug_opt8(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(";
    mavo_base::json::append_quoted(out, first8(*s));
    return out + ")";
}

// Picks the content that token estimates are based on. The pointer refers into the message and is
// valid only while that message lives unchanged. Message kinds other than user, assistant and tool
// result give nullptr; apply_compaction takes a non-null result as the sign that a count from the
// plan can be reused.
const std::vector<ContentBlock>* measured_content(const AgentMessage& m) {
    if (auto u = m.get_if<am::UserMessageData>()) return &u->content;
    if (auto a = m.get_if<am::AssistantMessageData>()) return &a->content;
    if (auto t = m.get_if<am::ToolResultMessageData>()) return &t->content;
    return nullptr;
}

// Unlike prompt_text, this takes in every block kind through to_text and adds no separator, so
// blocks "ab" and "c" give "abc". Token counts rest on this form; the summary prompt does not.
std::string blocks_text(const std::vector<ContentBlock>& blocks) {
    std::string out;
    for (const auto& b : blocks) out += b.to_text();
    return out;
}

// The message's text blocks joined by "\n" (prompt form).
std::string prompt_text(const std::vector<ContentBlock>& blocks) {
    std::string out;
    bool first = true;
    for (const auto& b : blocks) {
        if (auto t = b.get_if<ContentBlock::Text>()) {
            if (!first) out += '\n';
            out += t->text;
            first = false;
        }
    }
    return out;
}

// The key is removed before the text is cut to 300 bytes. In the other order, a key lying across
// the cut would survive as a fragment that no longer matches the whole key.
std::string redacted(std::string_view body, std::string_view key) {
    std::string shown = mavo_ai_llm::openai_compat::redact_secret(body, key);
    if (shown.size() > 300) shown = cut_text(shown, 300);
    return shown;
}

}  // namespace

// ---------------------------------------------------------------------------
// Token estimation.

std::uint64_t count_tokens(std::string_view t) {
    const auto& enc = mavo_base::tokenizer::Cl100k::shared();
    if (!enc) {
        MAVO_LOG_WARN(kSessionCompactionLog, "[Compaction] tiktoken error: {}, falling back to char/4", enc.error());
        // Without the encoder the estimate is a quarter of the byte length, rounded down: 11 bytes
        // give 2 and 3 bytes give 0.
        return t.size() / 4;
    }
    return (*enc)->count(t);
}

std::string estimation_text(const AgentMessage& message) {
    if (auto c = measured_content(message)) return blocks_text(*c);
    return {};
}

std::uint64_t estimate_entry_tokens(const SessionEntry& entry) {
    if (auto m = entry.get_if<MessageEntry>()) return count_tokens(estimation_text(m->message));
    if (auto c = entry.get_if<CompactionEntry>()) return count_tokens(c->summary);
    if (auto b = entry.get_if<BranchSummaryEntry>()) return count_tokens(b->summary);
    // Other entry kinds count a flat 50, so they still weigh in the threshold check and in the
    // search for the cut point.
    return 50;
}

// A cheaper estimate that does not touch the tokenizer: a quarter of the bytes, but at least 1. A
// 10-byte message gives 2 and an empty one gives 1. An entry kind not handled below keeps the
// starting 200 bytes, which gives the same 50 as estimate_entry_tokens.
std::uint64_t estimate_message_tokens(const SessionEntry& entry) {
    std::uint64_t bytes = 200;
    if (auto m = entry.get_if<MessageEntry>()) {
        bytes = 0;
        if (auto c = measured_content(m->message))
            for (const auto& b : *c) bytes += b.to_text().size();
    } else if (auto c = entry.get_if<CompactionEntry>()) {
        bytes = c->summary.size();
    } else if (auto b = entry.get_if<BranchSummaryEntry>()) {
        bytes = b->summary.size();
    }
    return std::max<std::uint64_t>(bytes / 4, 1);
}

Task<std::uint64_t> estimate_context_tokens(SessionManager& manager) {
    co_return (co_await count_path_tokens(manager)).total;
}

// ids and tokens grow together, so position i in both describes the same entry; plan_compaction
// relies on this when it reuses the counts. Without a current leaf, or when the path cannot be
// built, nothing beyond the session id is filled in.
Task<PathTokens> count_path_tokens(SessionManager& manager) {
    PathTokens out;
    // The guard lives until the coroutine returns, so the tree reference and the entry pointers
    // taken from it are not disturbed by a holder of the write lock such as apply_compaction.
    auto guard = co_await manager.tree_lock().read();
    out.session_id = manager.session_id();
    const SessionTree& tree = manager.tree();
    if (!tree.current_leaf_id) co_return out;
    auto path = TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
    if (!path) co_return out;
    for (const auto& id : *path) {
        const SessionEntry* e = tree.get_entry(id);
        if (!e) continue;
        out.ids.push_back(id);
        out.tokens.push_back(estimate_entry_tokens(*e));
        out.total += out.tokens.back();
    }
    co_return out;
}

// Turns a window and a share of it into a token limit, dropping the fraction: 200000 at 0.75 gives
// 150000. A NaN or non-positive product becomes 0, so any path with tokens then counts as over the
// limit.
std::uint64_t threshold_tokens(std::uint64_t context_window, float ratio) {
    float product = static_cast<float>(context_window) * ratio;
    if (std::isnan(product) || product <= 0.0f) return 0;
    // As a float this literal rounds up to 2^64, the first value that does not fit. Converting
    // such a float to the integer type is undefined behaviour, so the test has to come before the
    // cast.
    if (product >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

// ---------------------------------------------------------------------------
// Conversation text and the prompt.

std::string cut_text(std::string_view t, std::size_t max_bytes) {
    if (t.size() <= max_bytes) return std::string(t);
    std::string out(text::truncate_bytes(t, max_bytes));
    // The dots are added after the cut, so a shortened text can run three bytes past max_bytes.
    // Callers must not treat the limit as a hard size.
    out += "...";
    return out;
}

// Renders the entries, oldest first as given, as "Label: text" paragraphs between the head and the
// tail. A message is cut at 1000 bytes, and a tool result is labelled with its tool's name. Since
// prompt_text reads text blocks only, a message made up of other blocks still leaves its label,
// followed by nothing.
std::string build_compaction_prompt(const std::vector<SessionEntry>& entries) {
    std::string conversation;
    for (const auto& entry : entries) {
        if (auto m = entry.get_if<MessageEntry>()) {
            std::string label;
            const std::vector<ContentBlock>* content = nullptr;
            if (auto u = m->message.get_if<am::UserMessageData>()) {
                label = "User";
                content = &u->content;
            } else if (auto a = m->message.get_if<am::AssistantMessageData>()) {
                label = "Assistant";
                content = &a->content;
            } else if (auto t = m->message.get_if<am::ToolResultMessageData>()) {
                label = t->tool_name;
                content = &t->content;
            }
            if (!content) continue;
            conversation += fmt::format("{}: {}\n\n", label, cut_text(prompt_text(*content), 1000));
        } else if (auto c = entry.get_if<CompactionEntry>()) {
            // An earlier summary goes in whole, without the message limit: apply_compaction has
            // removed the entries it stands for, so it is what carries their content into the next
            // summary.
            conversation += fmt::format("[Previous Summary: {}]\n\n", c->summary);
        }
    }
    std::string out;
    out.reserve(kPromptHead.size() + conversation.size() + kPromptTail.size());
    out.append(kPromptHead).append(conversation).append(kPromptTail);
    return out;
}

// Takes the text between the first opening tag and the first closing tag after it, untrimmed. An
// empty section yields an empty string, while a missing or unclosed one yields nullopt, so callers
// can tell the two apart.
std::optional<std::string> extract_section(std::string_view t, std::string_view tag) {
    std::string open = fmt::format("<{}>", tag);
    std::string close = fmt::format("</{}>", tag);
    std::size_t a = t.find(open);
    if (a == std::string_view::npos) return std::nullopt;
    std::size_t from = a + open.size();
    std::size_t b = t.find(close, from);
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(t.substr(from, b - from));
}

// ---------------------------------------------------------------------------
// The summary request.

bool is_anthropic_family(mavo_ai_llm::Api api) {
    return api == mavo_ai_llm::Api::AnthropicMessages || api == mavo_ai_llm::Api::AnthropicCompatMessages;
}

http::HttpRequest build_summary_request(const mavo_ai_llm::Model& model, std::string_view api_key,
                                        const std::string& prompt) {
    const bool anthropic = is_anthropic_family(model.api);
    // base is a view into model.base_url, so trimming it leaves the model untouched. Trailing
    // slashes go because the path added below starts with one: a base ending in "/v1/" leads to
    // "/v1/messages" without a doubled slash.
    std::string_view base = model.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    http::HttpRequest req;
    req.method = "POST";
    req.url = std::string(base) + (anthropic ? "/messages" : "/chat/completions");
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Authorization", "Bearer " + std::string(api_key)});
    // The messages API authenticates with its own header and wants its
    // version named, like the chat provider sends them.
    if (anthropic) req.headers.push_back({"x-api-key", std::string(api_key)});
    req.headers.push_back({"User-Agent", mavo_ai_llm::user_agent()});
    if (anthropic) req.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
    // Headers configured on the model are appended after the fixed ones, not merged with them.
    // "Authorization" is skipped so that the bearer header built from api_key is not sent twice.
    if (model.headers)
        for (const auto& [name, value] : *model.headers)
            if (name != "Authorization") req.headers.push_back({name, value});
    Value body = Value::object();
    // This caps the reply for both sections together, and so bounds how much of the context the
    // summary can take up again.
    body["max_tokens"] = 1000;
    Value message = Value::object();
    message["content"] = prompt;
    message["role"] = "user";
    body["messages"] = Value::array({message});
    body["model"] = model.id;
    req.body = mavo_base::json::write_compact(body);
    return req;
}

// For the Anthropic family the text is that of the first content block, otherwise the content of
// the first choice's message. The type is checked before each step down, so an unexpected shape
// yields nullopt instead of an exception. Later blocks and choices are not read.
std::optional<std::string> reply_text(mavo_ai_llm::Api api, std::string_view body) {
    Value v = Value::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    const Value* at = nullptr;
    if (is_anthropic_family(api)) {
        auto c = v.find("content");
        if (c == v.end() || !c->is_array() || c->empty()) return std::nullopt;
        const Value& first = (*c)[0];
        if (!first.is_object()) return std::nullopt;
        auto t = first.find("text");
        if (t == first.end()) return std::nullopt;
        at = &*t;
    } else {
        auto ch = v.find("choices");
        if (ch == v.end() || !ch->is_array() || ch->empty()) return std::nullopt;
        const Value& first = (*ch)[0];
        if (!first.is_object()) return std::nullopt;
        auto m = first.find("message");
        if (m == first.end() || !m->is_object()) return std::nullopt;
        auto t = m->find("content");
        if (t == m->end()) return std::nullopt;
        at = &*t;
    }
    // A chat reply may carry a null content, for instance; that is not a string and counts as no
    // text. The string is copied out because at points into v, which ends with this call.
    if (!at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

// Failures are checked from the outside in: transport, reading the body, status, JSON, then the
// summary text. They are all reported as network errors, and text from the transport or the server
// passes through redacted first, as it may repeat the key. The key and the prompt are taken by
// value and live in the coroutine frame across the awaits, while model is a reference the caller
// must keep alive.
Task<CoreResult<std::string>> request_summary(const mavo_ai_llm::Model& model, std::string api_key,
                                              std::string prompt, mavo_base::runtime::CancelToken cancel) {
    http::HttpRequest req = build_summary_request(model, api_key, prompt);
    // The limits of the chat requests to the same model.
    std::shared_ptr<http::HttpClient> client = is_anthropic_family(model.api)
                                                   ? mavo_ai_llm::anthropic_compat::create_http_client()
                                                   : mavo_ai_llm::openai_compat::create_http_client();
    auto sent = co_await client->send(std::move(req), cancel);
    if (!sent) co_return std::unexpected(CoreError::network(redacted(sent.error().message, api_key)));
    http::HttpResponse response = std::move(*sent);
    auto body = co_await response.text();
    if (!body) co_return std::unexpected(CoreError::network(redacted(body.error().message, api_key)));
    // The status is tested before the JSON, because an error reply need not be JSON and its status
    // says more than a parse failure would.
    if (!response.is_success())
        co_return std::unexpected(CoreError::network(
            fmt::format("Summary request failed: HTTP {}: {}",
                        mavo_ai_llm::openai_compat::status_display(response.status), redacted(*body, api_key))));
    // This parse only gives a non-JSON reply its own error message. reply_text parses the body
    // again and would return nullopt both for bad JSON and for a wrong shape.
    Value parsed = Value::parse(*body, nullptr, false);
    if (parsed.is_discarded())
        co_return std::unexpected(
            CoreError::network("Summary request failed: the reply is not JSON: " + redacted(*body, api_key)));
    // A blank summary is refused here; otherwise apply_compaction would remove entries and put an
    // empty text in their place.
    auto t = reply_text(model.api, *body);
    if (!t || text::trim(*t).empty())
        co_return std::unexpected(CoreError::network("Summary request failed: the reply holds no summary text"));
    co_return std::move(*t);
}

Task<CoreResult<std::string>> generate_summary(const std::vector<SessionEntry>& entries,
                                               const mavo_ai_llm::Model& model, std::string api_key,
                                               mavo_base::runtime::CancelToken cancel) {
    std::string prompt = build_compaction_prompt(entries);
    co_return co_await request_summary(model, std::move(api_key), std::move(prompt), std::move(cancel));
}

// ---------------------------------------------------------------------------
// Session compaction.

namespace {

// `tokens_of(i)` is the estimate of entries[i]; it is asked for the newest
// entries only, as far back as the kept part reaches.
template <class TokensOf>
std::optional<std::size_t> cut_point_by(const std::vector<SessionEntry>& entries, std::uint64_t keep_recent_tokens,
                                        TokensOf tokens_of) {
    const std::size_t n = entries.size();
    if (n < 4) return std::nullopt;
    // k starts at the newest entry and stays there if the whole path holds fewer than
    // keep_recent_tokens. Otherwise it becomes the index at which the sum from the end reaches
    // that number: six entries of 100 tokens with 250 to keep give sums of 100, 200 and 300, so k
    // is 3.
    std::size_t k = n - 1;
    std::uint64_t sum = 0;
    for (std::size_t i = n; i-- > 0;) {
        sum += tokens_of(i);
        if (sum >= keep_recent_tokens) {
            k = i;
            break;
        }
    }
    // k is also the number of entries before it; with fewer than three of them nothing is cut.
    if (k < 3) return std::nullopt;
    // The cut moves back to the nearest user message at or before k, so the kept part opens with a
    // user turn and not in the middle of one. With k at 3 and a user message at 2, entries 0 and 1
    // are summarised. If the one found is at index 0, there is nothing before it to summarise.
    for (std::size_t j = k + 1; j-- > 0;) {
        const auto* m = entries[j].get_if<MessageEntry>();
        if (m && m->message.is<am::UserMessageData>()) {
            if (j == 0) return std::nullopt;
            return j;
        }
    }
    // With no user message at or before k, the cut falls just after k. If k is the last index this
    // returns n, so the kept part can be empty. A returned cut therefore lies between 1 and n.
    return k + 1;
}

}  // namespace

std::optional<std::size_t> find_cut_point(const std::vector<SessionEntry>& entries,
                                          std::uint64_t keep_recent_tokens) {
    return cut_point_by(entries, keep_recent_tokens, [&](std::size_t i) { return estimate_entry_tokens(entries[i]); });
}

// Works from counts already taken, so nothing is tokenised again. entry_tokens must line up with
// entries by index; if it is too short, at() throws.
std::optional<std::size_t> find_cut_point(const std::vector<SessionEntry>& entries,
                                          const std::vector<std::uint64_t>& entry_tokens,
                                          std::uint64_t keep_recent_tokens) {
    return cut_point_by(entries, keep_recent_tokens, [&](std::size_t i) { return entry_tokens.at(i); });
}

// First of the three steps that compact() runs. Under the read lock it copies the path, so that
// the slow request can run with no lock held. An empty optional means there is nothing to do; an
// error means that the path could not be built or that no model or key is set. force overrides the
// threshold alone: a path without a cut point is left as it is even then.
Task<CoreResult<std::optional<CompactionPlan>>> plan_compaction(SessionManager& manager,
                                                                std::optional<std::uint64_t> context_window,
                                                                std::uint64_t keep_recent_tokens, float threshold,
                                                                bool force, const PathTokens* counted) {
    using Out = CoreResult<std::optional<CompactionPlan>>;
    MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] Starting compaction check (force={})...", force);
    CompactionPlan plan;
    {
        auto guard = co_await manager.tree_lock().read();
        const SessionTree& tree = manager.tree();
        if (!tree.current_leaf_id) {
            MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] No current leaf, skipping");
            co_return Out(std::nullopt);
        }
        auto path = TreeNavigator(tree).get_path_to(*tree.current_leaf_id);
        if (!path) co_return std::unexpected(path.error());
        // Ids without an entry are skipped just as in count_path_tokens. An unchanged path
        // therefore gives equal lists, and its counts can be reused.
        std::vector<std::string> ids;
        for (const auto& id : *path)
            if (const SessionEntry* e = tree.get_entry(id)) {
                plan.path_entries.push_back(*e);
                ids.push_back(id);
            }
        // Entries are never changed in place, so counts taken for the same
        // ids of the same session still hold.
        if (counted && counted->session_id == manager.session_id() && counted->ids == ids &&
            counted->tokens.size() == ids.size()) {
            plan.entry_tokens = counted->tokens;
        } else {
            plan.entry_tokens.reserve(plan.path_entries.size());
            for (const auto& e : plan.path_entries) plan.entry_tokens.push_back(estimate_entry_tokens(e));
        }
        for (std::uint64_t t : plan.entry_tokens) plan.tokens_before += t;
        // The caller's window wins, then that of the model, then the default.
        std::uint64_t window = context_window ? *context_window
                               : manager.model ? manager.model->context_window
                                               : SessionManager::kDefaultContextWindow;
        std::uint64_t limit = threshold_tokens(window, threshold);
        MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] Current: {} tokens, threshold: {} tokens ({}% of {})",
                      plan.tokens_before, limit, static_cast<std::int64_t>(threshold * 100.0f), window);
        // Reaching the limit exactly is not enough: with a limit of 150000, a path of 150000
        // tokens is left alone and one of 150001 goes on.
        if (!force && plan.tokens_before <= limit) {
            MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] Not needed, below threshold (use force=true to override)");
            co_return Out(std::nullopt);
        }
        auto c = find_cut_point(plan.path_entries, plan.entry_tokens, keep_recent_tokens);
        if (!c) {
            MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] No valid cut point found (not enough messages to compact)");
            co_return Out(std::nullopt);
        }
        plan.cut = *c;
        // Together with the session id and the copied entries, the leaf lets apply_compaction tell
        // whether the session has moved on since.
        plan.leaf = tree.current_leaf_id;
        MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] Cut point: index {} of {} entries", plan.cut, plan.path_entries.size());
    }
    plan.session_id = manager.session_id();
    MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] Summarizing {} entries, keeping {} entries", plan.cut,
                  plan.path_entries.size() - plan.cut);
    // The summary comes first: without one, nothing may be removed.
    if (!manager.model || !manager.api_key) {
        MAVO_LOG_WARN(kSessionCompactionLog, "[Compaction] {}, nothing compacted", kNoSummaryModel);
        co_return std::unexpected(CoreError::configuration(std::string(kNoSummaryModel)));
    }
    // Copies, so that a model or key changed on the manager during the request does not affect it.
    plan.model = *manager.model;
    plan.api_key = *manager.api_key;
    co_return Out(std::move(plan));
}

// Sends the entries before the cut. It takes no manager and so needs no tree lock, but plan is a
// reference and must outlive the await. A failure is logged and handed back, and the tree has not
// been touched by then.
Task<CoreResult<std::string>> request_compaction_summary(const CompactionPlan& plan,
                                                         mavo_base::runtime::CancelToken cancel) {
    std::vector<SessionEntry> summarised(plan.path_entries.begin(),
                                         plan.path_entries.begin() + static_cast<long>(plan.cut));
    auto answer = co_await generate_summary(summarised, plan.model, plan.api_key, std::move(cancel));
    if (!answer) {
        MAVO_LOG_WARN(kSessionCompactionLog, "Failed to generate summary: {}", answer.error().to_string());
    }
    co_return answer;
}

// Last step: one compaction entry replaces the entries before the cut. With a path A, B, C, D, E
// and a cut of 3, the new entry S takes over A's parent, D is hung below S, and E stays below D.
// The messages and counts of the result are worked out from the plan's copies before the lock is
// taken, and are returned only once the tree has been replaced.
Task<CoreResult<std::optional<CompactionResult>>> apply_compaction(SessionManager& manager,
                                                                   const CompactionPlan& plan,
                                                                   std::string answer) {
    using Out = CoreResult<std::optional<CompactionResult>>;
    std::vector<SessionEntry> summarised(plan.path_entries.begin(),
                                         plan.path_entries.begin() + static_cast<long>(plan.cut));
    std::vector<SessionEntry> kept(plan.path_entries.begin() + static_cast<long>(plan.cut), plan.path_entries.end());
    const std::uint64_t tokens_before = plan.tokens_before;
    auto [summary, memory] = parse_summary_response(answer);
    // A reply that leaves out the requested sections is still used, as a whole.
    if (summary.empty()) summary = text::trim(answer);

    CompactionEntry entry;
    entry.id = new_id();
    // front() needs at least one summarised entry. That holds for a plan from plan_compaction,
    // since find_cut_point does not return 0.
    entry.parent_id = summarised.front().parent_id();
    entry.timestamp = mavo_base::time::now();
    entry.summary = summary;
    if (!kept.empty()) entry.first_kept_entry_id = kept.front().id();
    entry.tokens_before = tokens_before;
    entry.from_extension = false;

    CompactionResult result;
    result.entry_id = entry.id;
    result.summary = summary;
    result.long_term_memory = memory;
    result.entries_removed = summarised.size();
    result.tokens_before = tokens_before;
    result.messages.push_back(
        messages::user_text(fmt::format("[Context Compacted - {} tokens before]\n{}", tokens_before, summary)));
    result.tokens_after += count_tokens(blocks_text(result.messages.front().content));
    // A user, assistant or tool-result message keeps its content as it is,
    // so the plan's count of its entry is the count of what the model gets.
    const bool counted = plan.entry_tokens.size() == plan.path_entries.size();
    // Kept entry i sits at plan.cut + i in the plan, so with a cut of 3 the second kept entry
    // reads entry_tokens[4].
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* m = kept[i].get_if<MessageEntry>();
        if (!m) continue;
        auto l = messages::convert_to_llm(m->message);
        if (!l) continue;
        if (counted && measured_content(m->message))
            result.tokens_after += plan.entry_tokens[plan.cut + i];
        else
            result.tokens_after += count_tokens(blocks_text(l->content));
        result.messages.push_back(std::move(*l));
    }
    // The counts are unsigned: 900 before and 1000 after must give 0, not wrap round to a huge
    // number. A short path with a long summary can end up this way.
    result.tokens_saved = result.tokens_before > result.tokens_after ? result.tokens_before - result.tokens_after : 0;

    {
        // The write lock is held from the check below, through the file rewrite, to the
        // replacement of the tree. Releasing it in between would let another writer's entry be
        // lost when the copy is moved in.
        auto guard = co_await manager.tree_lock().write();
        // The summary was written without any lock held: it applies only to
        // the very path it summarises.
        bool same = manager.session_id() == plan.session_id && manager.tree().current_leaf_id == plan.leaf;
        // Equal leaf and parent links show that the path is still the one summarised. An entry
        // added to its end moves the leaf and so fails the check, while one added on another
        // branch does not matter.
        for (std::size_t i = 0; same && i < plan.path_entries.size(); ++i) {
            const SessionEntry* now = manager.tree().get_entry(plan.path_entries[i].id());
            same = now && now->parent_id() == plan.path_entries[i].parent_id();
        }
        if (!same) {
            MAVO_LOG_WARN(kSessionCompactionLog, "[Compaction] The session changed while the summary was written, nothing compacted");
            co_return std::unexpected(CoreError::session(std::string(kSessionMoved)));
        }
        // The change is made on a copy and written to the file first; the
        // tree in memory is replaced only once the file holds it, so a
        // failed write leaves memory and file as they were.
        SessionTree next = manager.tree();
        std::unordered_set<std::string> removed;
        for (const auto& e : summarised) {
            MAVO_LOG_DEBUG(kSessionCompactionLog, "[Compaction] Removing entry: {}", first8(e.id()));
            next.entries.erase(e.id());
            removed.insert(e.id());
        }
        std::size_t relinked = 0;
        // Every surviving entry whose parent was removed is rehung on the summary, side branches
        // included, as its parent id would otherwise name nothing. With a path A, B, C, a cut of 2
        // and a side entry X below A, both C and X move and relinked is 2. The new entry is not in
        // the map yet, so the loop cannot touch it.
        for (auto& [id, e] : next.entries) {
            const auto& p = e.parent_id();
            if (p && removed.contains(*p)) {
                e.set_parent_id(entry.id);
                ++relinked;
            }
        }
        if (relinked > 0)
            MAVO_LOG_WARN(kSessionCompactionLog, "[Compaction] Reconnected {} entries through compaction entry", relinked);
        if (!kept.empty())
            if (SessionEntry* first = next.get_entry(kept.front().id())) first->set_parent_id(entry.id);
        if (kept.size() > 1) {
            MAVO_LOG_DEBUG(kSessionCompactionLog, "[Compaction] Rebuilding parent chain for {} kept entries", kept.size());
            // The links follow the order of the kept list, so that the walk back from the leaf
            // passes through the kept entries and reaches the summary.
            for (std::size_t i = 1; i < kept.size(); ++i) {
                SessionEntry* e = next.get_entry(kept[i].id());
                if (!e) continue;
                MAVO_LOG_DEBUG(kSessionCompactionLog, "[Compaction] Updating parent: {} -> was {}, now {}", first8(e->id()),
                               debug_opt8(e->parent_id()), first8(kept[i - 1].id()));
                e->set_parent_id(kept[i - 1].id());
            }
        }
        MAVO_LOG_DEBUG(kSessionCompactionLog, "[Compaction] Adding compaction entry: {}", first8(entry.id));
        // The entry is copied, not moved, because the leaf, the root and the file lines below
        // still need it.
        next.entries.insert_or_assign(entry.id, SessionEntry(entry));
        // With the kept part empty the summary itself is where the
        // conversation goes on.
        next.current_leaf_id = kept.empty() ? std::optional<std::string>(entry.id)
                                            : std::optional<std::string>(kept.back().id());
        // A removed root would leave new entries hanging from nothing.
        if (removed.contains(next.root_id) && !entry.parent_id) next.root_id = entry.id;
        MAVO_LOG_DEBUG(kSessionCompactionLog, "[Compaction] Tree now has {} entries", next.entries.size());

        // Without a persistence handle there is no file to write, and only the tree in memory is
        // replaced.
        if (SessionPersistence* file = manager.persistence_handle()) {
            // Parents before children where the path says so; other
            // branches after them.
            std::vector<SessionEntry> lines;
            lines.reserve(next.entries.size());
            std::unordered_set<std::string> written;
            // The summary is written first because the first kept entry names it as its parent.
            lines.push_back(SessionEntry(entry));
            written.insert(entry.id);
            // Lines are taken from next, which carries the new parent links; the copies in kept
            // still hold the old ones. written keeps an entry from being written again by the loop
            // over the remaining branches.
            for (const auto& e : kept)
                if (const SessionEntry* k = next.get_entry(e.id()); k && written.insert(e.id()).second)
                    lines.push_back(*k);
            for (const auto& [id, e] : next.entries)
                if (!written.contains(id)) lines.push_back(e);
            std::optional<std::string> leaf = next.current_leaf_id;
            // lines is captured by reference. It lives in this coroutine's frame, which stays
            // alive while the co_await below waits for the rewrite to finish.
            auto rewrite = [file, &lines, leaf] { return file->rewrite(lines, leaf); };
            auto r = co_await rt::run_blocking(std::move(rewrite));
            if (!r) {
                MAVO_LOG_WARN(kSessionCompactionLog, "[Compaction] Rewriting the session file failed, nothing compacted: {}",
                              r.error().to_string());
                co_return std::unexpected(r.error());
            }
        }
        manager.tree() = std::move(next);
    }
    MAVO_LOG_INFO(kSessionCompactionLog, "[Compaction] Compact completed, current estimated tokens: {}", result.tokens_after);
    co_return Out(std::move(result));
}


// Runs the three steps in order with no tree lock held between them, so entries may arrive while
// the summary is being written. If they move the leaf, apply_compaction returns a session error
// and leaves the tree as it is. The plan stays in this frame, which is what lets the later steps
// take it by reference.
Task<CoreResult<std::optional<CompactionResult>>> compact(SessionManager& manager,
                                                          std::optional<std::uint64_t> context_window,
                                                          std::uint64_t keep_recent_tokens, float threshold,
                                                          bool force) {
    using Out = CoreResult<std::optional<CompactionResult>>;
    auto plan = co_await plan_compaction(manager, context_window, keep_recent_tokens, threshold, force);
    if (!plan) co_return std::unexpected(plan.error());
    if (!*plan) co_return Out(std::nullopt);
    auto answer = co_await request_compaction_summary(**plan);
    if (!answer) co_return std::unexpected(answer.error());
    co_return co_await apply_compaction(manager, **plan, std::move(*answer));
}

}  // namespace mavo_ai_core::session::compaction
