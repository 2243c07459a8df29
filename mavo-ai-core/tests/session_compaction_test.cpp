// Compaction: estimates, prompt, the summary request against the stand-in
// server, compaction of a real session file, and the long-term memory merge.

#include "mavo_ai_core/session/compaction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/tokenizer/cl100k.hpp"
#include "session_test_support.hpp"
#include "tarnel_testsupport/stand_in_model_server.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
namespace ses = mavo_ai_core::session;
namespace cmp = mavo_ai_core::session::compaction;
using mavo_base::runtime::block_on;
using namespace tarnel_test;
using tarnel_testsupport::ScriptedResponse;
using tarnel_testsupport::StandInModelServer;

namespace session_compaction_test {

// Counts with the shared encoder directly, which gives the tests a reference that does not pass
// through the estimate functions they check.
std::size_t ref_count(std::string_view t) { return (*mavo_base::tokenizer::Cl100k::shared())->count(t); }

// An entry that carries no message; the estimates give such an entry a flat 50 tokens instead of
// counting text.
ses::SessionEntry model_change(std::string id, std::optional<std::string> parent) {
    return ses::ModelChangeEntry{std::move(id), std::move(parent), at(0), "p", "m"};
}

ses::SessionEntry assistant_text(std::string id, std::optional<std::string> parent, std::string text) {
    return assistant_entry(std::move(id), std::move(parent), {ContentBlock::text(std::move(text))});
}

// The two headers serve opposite checks: the Authorization value has to give way to the one made
// from the API key, while X-Extra has to reach the request.
mavo_ai_llm::Model model_for(const std::string& base, mavo_ai_llm::Api api) {
    mavo_ai_llm::Model m;
    m.id = "summary-model";
    m.base_url = base;
    m.api = api;
    m.context_window = 128000;
    m.headers = mavo_ai_llm::HeaderMap{{"Authorization", "Bearer ignored"}, {"X-Extra", "1"}};
    return m;
}

// The additional brace level makes "choices" an array with one object, so the text lies at
// choices[0].message.content, where the chat family is read.
std::string chat_reply(const std::string& content) {
    nlohmann::json j = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
    return j.dump();
}

// Here the text lies in the first block of the "content" array, at content[0].text.
std::string anthropic_reply(const std::string& content) {
    nlohmann::json j = {{"content", {{{"type", "text"}, {"text", content}}}}};
    return j.dump();
}

// ---------------------------------------------------------------------------
// Estimates.

TEST(CompactionEstimates, EntryKinds) {
    auto u = user_entry("u", std::nullopt, "hello there, how are you?");
    // The estimate equals the encoder's count of the bare text: nothing is added for the role or
    // the message frame.
    EXPECT_EQ(cmp::estimate_entry_tokens(u), ref_count("hello there, how are you?"));
    EXPECT_EQ(cmp::estimate_entry_tokens(model_change("m", std::nullopt)), 50u);
    EXPECT_EQ(cmp::estimate_message_tokens(model_change("m", std::nullopt)), 50u);

    am::UserMessageData img{{ContentBlock::Image{"AAAA", "image/png", std::nullopt}}, at(0)};
    ses::SessionEntry image = ses::MessageEntry{"i", std::nullopt, at(0), img};
    // An image is counted as the short text "[Image]", not by its data. The two estimates part
    // here: the message estimate gives 1.
    EXPECT_EQ(cmp::estimate_entry_tokens(image), ref_count("[Image]"));
    EXPECT_EQ(cmp::estimate_message_tokens(image), 1u);

    am::BashExecutionMessage bash;
    bash.command = "ls -la";
    ses::SessionEntry b = ses::MessageEntry{"b", std::nullopt, at(0), bash};
    // A shell command counts as 0 in the entry estimate, while the message estimate again gives 1.
    EXPECT_EQ(cmp::estimate_entry_tokens(b), 0u);
    EXPECT_EQ(cmp::estimate_message_tokens(b), 1u);

    // The marker counts as one token, between one for x and one for y. Read as ordinary text it
    // would break into several.
    EXPECT_EQ(cmp::count_tokens("x<|endoftext|>y"), 3u);
    // The parts are joined without a separator and counted as one string. Adding up separate
    // counts could differ, since tokens may span the joint.
    auto thinking = assistant_entry("a", std::nullopt, {ContentBlock::Thinking{"hmm", std::nullopt}, tool_call("c1")});
    EXPECT_EQ(cmp::estimate_entry_tokens(thinking),
              ref_count("<thinking>hmm</thinking>ToolCall(read: {})"));
}

TEST(CompactionEstimates, ThresholdArithmetic) {
    // The product is cut down to a whole number: 131072 * 0.8 is 104857.6 and gives 104857.
    // Negative and NaN ratios give 0, and a product beyond 64 bits stops at the maximum, because
    // converting such a floating-point value to an integer is undefined in C++.
    EXPECT_EQ(cmp::threshold_tokens(128000, 0.8f), 102400u);
    EXPECT_EQ(cmp::threshold_tokens(131072, 0.8f), 104857u);
    EXPECT_EQ(cmp::threshold_tokens(10000, -1.0f), 0u);
    EXPECT_EQ(cmp::threshold_tokens(10000, std::nanf("")), 0u);
    EXPECT_EQ(cmp::threshold_tokens(std::numeric_limits<std::uint64_t>::max(), 2.0f),
              std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------------------
// Prompt text.

TEST(CompactionPrompt, CutsAtCharacterBoundary) {
    // The limit is inclusive: 1000 bytes pass unchanged, 1001 are cut. The three dots come on top
    // of the limit, so a cut text can be 1003 bytes long.
    EXPECT_EQ(cmp::cut_text(std::string(1000, 'a'), 1000), std::string(1000, 'a'));
    EXPECT_EQ(cmp::cut_text(std::string(1001, 'a'), 1000), std::string(1000, 'a') + "...");
    // 999 ASCII bytes then a 3-byte character straddling byte 1000.
    std::string t = std::string(999, 'a') + "中文";
    // The first Chinese character fills bytes 999 to 1001. A cut at 1000 would leave a broken
    // UTF-8 sequence, so it moves back to 999.
    EXPECT_EQ(cmp::cut_text(t, 1000), std::string(999, 'a') + "...");
    std::string emoji = std::string(998, 'b') + "🙂";  // 4 bytes from 998
    EXPECT_EQ(cmp::cut_text(emoji, 1000), std::string(998, 'b') + "...");
}

TEST(CompactionPrompt, RendersEntriesInOrder) {
    // Only the two text blocks of this message show up in the prompt, joined by a line break; its
    // thinking and image blocks leave nothing.
    am::UserMessageData two{{ContentBlock::text("one"), ContentBlock::Thinking{"x", std::nullopt},
                             ContentBlock::Image{"AA", "image/png", std::nullopt}, ContentBlock::text("two")},
                            at(0)};
    ses::CompactionEntry prev;
    prev.id = "c";
    // An earlier summary of 3000 bytes is expected whole. It stands for entries already removed,
    // so whatever was cut from it here would be gone from the next summary too.
    prev.summary = std::string(3000, 's');
    am::BashExecutionMessage bash;
    bash.command = "ls";
    ses::BranchSummaryEntry branch;
    branch.summary = "branch";
    std::vector<ses::SessionEntry> entries = {
        prev,
        ses::MessageEntry{"u", std::nullopt, at(0), two},
        assistant_entry("a", "u", {tool_call("c1")}),
        tool_result_entry("t", "a", "c1"),
        ses::MessageEntry{"b", std::nullopt, at(0), bash},
        branch,
        custom_entry("x", std::nullopt, "k"),
        assistant_text("a2", "t", "<done> & 🙂"),
    };
    std::string p = cmp::build_compaction_prompt(entries);
    // The shell command, the branch summary and the custom entry leave no trace in this text. An
    // assistant message with just a tool call still yields its label with nothing behind it, and
    // the tool result follows under the tool's name.
    std::string expected_conv = "[Previous Summary: " + std::string(3000, 's') +
                                "]\n\nUser: one\ntwo\n\nAssistant: \n\nread: ok\n\nAssistant: <done> & 🙂\n\n";
    ASSERT_TRUE(p.starts_with(
        "Please analyze the following conversation and provide two outputs.\n\n## Conversation:\n"));
    // 85 is the length of the opening checked above: 66 for the sentence, 2 line breaks, 16 for
    // the heading and 1 more line break.
    EXPECT_EQ(p.substr(85, expected_conv.size()), expected_conv);
    EXPECT_TRUE(p.ends_with("- [Unfinished tasks, next steps, etc.]\n</long_term_memory>"));
    // The instructions after the conversation take 687 bytes. With start, middle and end compared
    // above, this total also catches text slipped in between, and it has to be changed along with
    // the prompt's wording.
    EXPECT_EQ(p.size(), 85 + expected_conv.size() + 687);
}

TEST(CompactionPrompt, ExtractSection) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    // The section runs from the first opening tag, so a second one inside is plain content. The
    // closing tag has to come after the opening one, spaces and line breaks are kept, and an empty
    // section is an empty string, distinct from a missing one.
    std::vector<Case> cases = {
        {"<a> x \n</a>", " x \n"},
        {"<a></a>", ""},
        {"<a>only open", std::nullopt},
        {"only close</a>", std::nullopt},
        {"</a> then <a>", std::nullopt},
        {"<a>one<a>two</a>", "one<a>two"},
    };
    for (const auto& c : cases) EXPECT_EQ(cmp::extract_section(c.text, "a"), c.want) << c.text;
}

// ---------------------------------------------------------------------------
// Summary request.

TEST(SummaryRequest, ShapesByFamily) {
    // The base URL ends in two slashes, and both are dropped before the path is added.
    auto anth = cmp::build_summary_request(model_for("http://h/v1//", mavo_ai_llm::Api::AnthropicCompatMessages),
                                           "sk-key", "P");
    EXPECT_EQ(anth.url, "http://h/v1/messages");
    std::vector<std::string> names;
    for (const auto& h : anth.headers) names.push_back(h.name);
    // The list is compared in order. Authorization appears once, so the model's own value was
    // replaced rather than sent as a second header, and X-Extra comes after the built-in ones.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization", "x-api-key", "User-Agent",
                                               "anthropic-version", "X-Extra"}));
    EXPECT_EQ(*mavo_base::http::find_header(anth.headers, "x-api-key"), "sk-key");
    EXPECT_EQ(*mavo_base::http::find_header(anth.headers, "Authorization"), "Bearer sk-key");
    // The body is compared as text, so the order of the keys matters; it is alphabetical, as
    // nlohmann::json writes objects by default.
    EXPECT_EQ(anth.body, R"({"max_tokens":1000,"messages":[{"content":"P","role":"user"}],"model":"summary-model"})");

    // DeepSeekChat goes with the chat family: another path and neither of the Anthropic headers.
    // With an empty key the Authorization header is still there, with nothing after "Bearer ".
    auto chat = cmp::build_summary_request(model_for("http://h/", mavo_ai_llm::Api::DeepSeekChat), "", "P");
    EXPECT_EQ(chat.url, "http://h/chat/completions");
    EXPECT_FALSE(mavo_base::http::find_header(chat.headers, "anthropic-version"));
    EXPECT_FALSE(mavo_base::http::find_header(chat.headers, "x-api-key"));
    EXPECT_EQ(*mavo_base::http::find_header(chat.headers, "Authorization"), "Bearer ");
}

TEST(SummaryRequest, ReplyTextPlaces) {
    using mavo_ai_llm::Api;
    EXPECT_EQ(cmp::reply_text(Api::OpenAiCompletions, chat_reply("S")), "S");
    // An empty list of choices and a null content both mean "no text". They give an empty
    // optional, which the caller can turn into an error.
    EXPECT_EQ(cmp::reply_text(Api::OpenAiCompletions, R"({"choices":[]})"), std::nullopt);
    EXPECT_EQ(cmp::reply_text(Api::OpenAiCompletions, R"({"choices":[{"message":{"content":null}}]})"),
              std::nullopt);
    EXPECT_EQ(cmp::reply_text(Api::AnthropicMessages, anthropic_reply("S")), "S");
    // The first content block decides: it is a thinking block, so there is no text, even though a
    // text block follows.
    EXPECT_EQ(cmp::reply_text(Api::AnthropicMessages,
                              R"({"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"S"}]})"),
              std::nullopt);
}

class SummaryServer : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so scripted replies and recorded
    // requests do not carry over from one test to the next.
    StandInModelServer server;
};

TEST_F(SummaryServer, BothFamiliesAndFailures) {
    using mavo_ai_llm::Api;
    // Both models share one server; the path of the request decides which queue of scripted
    // replies serves it.
    auto chat = model_for(server.base_url(), Api::OpenAiCompletions);
    auto anth = model_for(server.base_url(), Api::AnthropicMessages);

    server.enqueue("/chat/completions", ScriptedResponse::json(200, chat_reply("chat summary")));
    auto r1 = block_on(cmp::request_summary(chat, "k1", "P"));
    ASSERT_TRUE(r1) << r1.error().to_string();
    EXPECT_EQ(*r1, "chat summary");

    server.enqueue("/messages", ScriptedResponse::json(200, anthropic_reply("anthropic summary")));
    auto r2 = block_on(cmp::request_summary(anth, "k2-secret-key", "P"));
    ASSERT_TRUE(r2) << r2.error().to_string();
    EXPECT_EQ(*r2, "anthropic summary");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Requests are kept in order of arrival, so index 0 is the chat call and index 1 the Anthropic
    // one.
    EXPECT_EQ(reqs[1].header("x-api-key"), "k2-secret-key");
    EXPECT_EQ(reqs[1].header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(reqs[0].header("anthropic-version"));

    // 401 with a JSON body: an error naming the status, the key never shown.
    server.enqueue("/messages",
                   ScriptedResponse::json(401, R"({"error":{"message":"bad key k2-secret-key"}})"));
    auto r3 = block_on(cmp::request_summary(anth, "k2-secret-key", "P"));
    ASSERT_FALSE(r3);
    EXPECT_NE(r3.error().to_string().find("401"), std::string::npos) << r3.error().to_string();
    // The scripted error message repeats the key, so this holds only if the key is taken out of
    // the server's text before it goes into the error.
    EXPECT_EQ(r3.error().to_string().find("k2-secret-key"), std::string::npos);
    EXPECT_TRUE(r3.error().to_string().starts_with("Network error: "));

    // 502 with an HTML page.
    server.enqueue("/chat/completions",
                   ScriptedResponse::with_body(502, "text/html", "<html><body>Bad gateway</body></html>"));
    // The status has to reach the error even when the body is a web page from which no JSON
    // message can be read.
    auto r4 = block_on(cmp::request_summary(chat, "k", "P"));
    ASSERT_FALSE(r4);
    EXPECT_NE(r4.error().to_string().find("502"), std::string::npos);

    // 200 with no text where the family keeps it.
    server.enqueue("/chat/completions", ScriptedResponse::json(200, R"({"choices":[]})"));
    // The transfer itself succeeded, so the error has to say that the text is missing rather than
    // name a status.
    auto r5 = block_on(cmp::request_summary(chat, "k", "P"));
    ASSERT_FALSE(r5);
    EXPECT_NE(r5.error().to_string().find("no summary text"), std::string::npos);

    // 200 with a body that is not JSON.
    server.enqueue("/chat/completions", ScriptedResponse::with_body(200, "text/plain", "hello"));
    EXPECT_FALSE(block_on(cmp::request_summary(chat, "k", "P")));

    // Nothing listening.
    auto gone = model_for("http://127.0.0.1:1", Api::OpenAiCompletions);
    // A connection that cannot be made is reported with the same "Network error: " prefix as the
    // 401 above.
    auto r6 = block_on(cmp::request_summary(gone, "k", "P"));
    ASSERT_FALSE(r6);
    EXPECT_TRUE(r6.error().to_string().starts_with("Network error: "));
}

TEST_F(SummaryServer, SlowReplyCanBeCancelled) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto chat = model_for(server.base_url(), mavo_ai_llm::Api::OpenAiCompletions);
    ScriptedResponse slow = ScriptedResponse::json(200, chat_reply("late"));
    // The server takes the request but holds back even the headers, so the request is still
    // waiting when the timer ends.
    slow.stall_before_headers = true;
    server.enqueue("/chat/completions", slow);
    auto started = std::chrono::steady_clock::now();
    // The coroutine reaches its captured variables through the lambda object, so the lambda is
    // kept in a named variable that outlives the block_on call.
    auto race = [&]() -> mavo_base::runtime::Task<bool> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        auto request = cmp::request_summary(chat, "k", "P");
        auto wait = timer.async_wait(boost::asio::use_awaitable);
        // The || operator runs both, cancels the loser and waits for it to end, so a request deaf
        // to cancellation would hang here. Index 1 of the resulting variant is the timer.
        // Awaitables can only be moved, hence the two moves.
        auto winner = co_await (std::move(request) || std::move(wait));
        co_return winner.index() == 1;
    };
    EXPECT_TRUE(block_on(race()));
    // The stalled answer never comes: the bound only ends a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// ---------------------------------------------------------------------------
// Cut point.

TEST(CompactionCutPoint, Table) {
    // u0 a1 u2 a3 u4 a5 with sized texts so that the sums are known.
    auto path = [](std::vector<std::pair<bool, int>> shape) {
        // In each pair the flag picks a user or an assistant message and the number is its size in
        // tokens. No entry has a parent, since the cut is sought by position in the list.
        std::vector<ses::SessionEntry> out;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            std::string id = "e" + std::to_string(i);
            std::string t;
            for (int k = 0; k < shape[i].second; ++k) t += " hello";  // one token each
            out.push_back(shape[i].first ? user_entry(id, std::nullopt, t) : assistant_text(id, std::nullopt, t));
        }
        return out;
    };
    auto six = path({{true, 10}, {false, 10}, {true, 10}, {false, 10}, {true, 10}, {false, 10}});
    // Sizes are added from the newest entry back: index 5 gives 10, index 4 gives 20 and reaches
    // the limit. Index 4 is a user message, so the cut falls there and entries 0 to 3 would go.
    EXPECT_EQ(cmp::find_cut_point(six, 20), 4u);
    EXPECT_EQ(cmp::find_cut_point(six, 40), std::nullopt);  // k = 2
    // The last entry alone reaches the limit and is a user message, yet a path of three entries
    // gets no cut.
    EXPECT_EQ(cmp::find_cut_point(path({{true, 1}, {false, 1}, {true, 1}}), 1), std::nullopt);
    // Only user message at index 0.
    auto one_user = path({{true, 10}, {false, 10}, {false, 10}, {false, 10}, {false, 10}, {false, 10}});
    // The limit is reached at index 5, but the nearest user message before it is index 0, and a
    // cut there would remove nothing.
    EXPECT_EQ(cmp::find_cut_point(one_user, 10), std::nullopt);
    // No user message at or before k: the cut falls after k.
    auto late_users = path({{false, 1}, {false, 1}, {false, 1}, {false, 1}, {false, 1}, {false, 100}, {true, 1}});
    // Index 6 gives 1 and index 5 brings the sum to 101, so k is 5. The entries up to there are
    // all from the assistant, and the cut moves on to 6, where a user message starts the part that
    // is kept.
    EXPECT_EQ(cmp::find_cut_point(late_users, 100), 6u);
    // The whole path below keep_recent_tokens: the newest user message.
    EXPECT_EQ(cmp::find_cut_point(six, 1'000'000), 4u);
}

// ---------------------------------------------------------------------------
// Compaction of a real session file.

class CompactionFile : public TempHome {
protected:
    StandInModelServer server;

    // A session file: root, u1 a1 u2 a2 u3 a3 and a side branch from a1.
    std::unique_ptr<ses::SessionManager> load() {
        fs::path file = home_ / "s.jsonl";
        ses::SessionHeader h;
        h.id = "sess";
        h.timestamp = "2025-03-01T10:20:30+00:00";
        h.cwd = "/w";
        // The side entry hangs from a1 but is off the path to a3, so a compaction that removes a1
        // has to find it a new parent. The state entry at the end names a3 as the leaf.
        std::vector<ses::SessionEntry> entries = {
            custom_entry("root", std::nullopt, "session_start"),
            user_entry("u1", "root", "first question " + std::string(400, 'x')),
            assistant_text("a1", "u1", "first answer"),
            user_entry("side", "a1", "a side branch"),
            user_entry("u2", "a1", "second question"),
            assistant_text("a2", "u2", "second answer"),
            user_entry("u3", "a2", "third question"),
            assistant_text("a3", "u3", "third answer"),
            state_entry("a3"),
        };
        // Each call writes the whole file anew, so a second load() within a test starts again from
        // this session, whatever was done to the file before.
        ses::SessionPersistence p(file, "sess", true, true);
        EXPECT_TRUE(p.write_all(h, entries));
        auto m = std::make_unique<ses::SessionManager>(*ses::SessionManager::create());
        auto loaded = ses::SessionPersistence::load(file);
        auto read = ses::SessionPersistence::load_entries(file);
        block_on(m->load_session(*read, *loaded));
        return m;
    }
    std::string file_text() { return read(home_ / "s.jsonl"); }
};

TEST_F(CompactionFile, SummaryOfAPathThatMovedMeanwhileIsNotApplied) {
    auto m = load();
    m->model = model_for(server.base_url(), mavo_ai_llm::Api::OpenAiCompletions);
    m->api_key = "k";
    // The true at the end asks for a plan although this short session is far below the threshold.
    // The 5 is the number of recent tokens to keep.
    auto plan = block_on(cmp::plan_compaction(*m, std::nullopt, 5, 0.8f, true));
    // Two levels are checked: the outer one tells whether planning failed, the inner one whether
    // there is anything to compact.
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->leaf, "a3");
    // The conversation goes on while the model writes the summary.
    ASSERT_TRUE(block_on(m->append_message(tarnel_test::llm(LlmRole::User, "meanwhile"))));
    std::string before = file_text();
    // The plan was made for leaf a3, and the session now ends in the appended message. Applying it
    // would rest on an outdated path, so it is refused before tree or file change.
    auto r = block_on(cmp::apply_compaction(*m, **plan, "<context_summary>S</context_summary>"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Session error: " + std::string(cmp::kSessionMoved));
    EXPECT_EQ(file_text(), before);
    EXPECT_TRUE(block_on(m->current_session()).get_entry("u1"));

    // The same plan on an unchanged session applies.
    auto fresh = load();
    fresh->model = m->model;
    fresh->api_key = "k";
    auto plan2 = block_on(cmp::plan_compaction(*fresh, std::nullopt, 5, 0.8f, true));
    ASSERT_TRUE(plan2 && *plan2);
    auto ok = block_on(cmp::apply_compaction(*fresh, **plan2, "<context_summary>S</context_summary>"));
    ASSERT_TRUE(ok && *ok) << (ok ? "" : ok.error().to_string());
    EXPECT_FALSE(block_on(fresh->current_session()).get_entry("u1"));
}

TEST_F(CompactionFile, CompactsTreeAndFileAlike) {
    auto m = load();
    m->model = model_for(server.base_url(), mavo_ai_llm::Api::OpenAiCompletions);
    m->api_key = "k";
    server.enqueue("/chat/completions",
                   ScriptedResponse::json(200, chat_reply("<context_summary>\nWe talked.\n</context_summary>\n"
                                                          "<long_term_memory>\n### User Preferences\n- Likes tea\n"
                                                          "</long_term_memory>")));
    // One call plans, asks the model, and rewrites tree and file. The reply was queued beforehand
    // because the request is sent inside this call.
    auto r = block_on(cmp::compact(*m, std::nullopt, 5, 0.8f, true));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    const auto& res = **r;
    // The line breaks just inside the tags of the reply are gone from both parts.
    EXPECT_EQ(res.summary, "We talked.");
    EXPECT_EQ(res.long_term_memory, "### User Preferences\n- Likes tea");
    // From the newest: a3, u3, a2 reach 5 tokens at a2 (index 4); the
    // nearest user message at or before it is u2 (3): root u1 a1 go.
    EXPECT_EQ(res.entries_removed, 3u);
    // One message for the summary, then the four kept ones: u2, a2, u3 and a3.
    ASSERT_EQ(res.messages.size(), 5u);
    EXPECT_EQ(res.messages[0].content[0].to_text(),
              "[Context Compacted - " + std::to_string(res.tokens_before) + " tokens before]\nWe talked.");
    EXPECT_EQ(res.tokens_saved, res.tokens_before - res.tokens_after);
    // The count after is the encoder's count of what the model gets.
    std::size_t after = 0;
    // The blocks of a message are joined before counting, in the same way as the estimates do it.
    // The first message is counted with its heading line, since the model receives that too.
    for (const auto& msg : res.messages) {
        std::string t;
        for (const auto& b : msg.content) t += b.to_text();
        after += ref_count(t);
    }
    EXPECT_EQ(res.tokens_after, after);

    ses::SessionTree tree = block_on(m->current_session());
    EXPECT_EQ(tree.current_leaf_id, "a3");
    EXPECT_FALSE(tree.get_entry("u1"));
    ASSERT_TRUE(tree.get_entry("side"));
    // Its parent a1 was removed. Without a new link the side branch would point at an entry that
    // no longer exists.
    EXPECT_EQ(tree.get_entry("side")->parent_id(), res.entry_id);  // re-linked
    // The first kept entry now follows the compaction entry, which has become the root. Links
    // between kept entries, such as u3 to a2, stay as they were.
    EXPECT_EQ(tree.get_entry("u2")->parent_id(), res.entry_id);
    EXPECT_EQ(tree.get_entry("u3")->parent_id(), "a2");
    EXPECT_EQ(tree.get_entry(res.entry_id)->parent_id(), std::nullopt);

    // The file read back gives the same tree.
    auto again = std::make_unique<ses::SessionManager>(*ses::SessionManager::create());
    fs::path file = home_ / "s.jsonl";
    block_on(again->load_session(*ses::SessionPersistence::load_entries(file), *ses::SessionPersistence::load(file)));
    ses::SessionTree back = block_on(again->current_session());
    EXPECT_EQ(back.current_leaf_id, tree.current_leaf_id);
    // Entries off the current path are covered too, so a link changed in memory but not in the
    // file would show up here.
    for (const auto& [id, e] : tree.entries) {
        ASSERT_TRUE(back.get_entry(id)) << id;
        EXPECT_EQ(back.get_entry(id)->parent_id(), e.parent_id()) << id;
    }
    std::string text = file_text();
    // The count after compaction belongs to the returned result and is not stored in the file.
    EXPECT_EQ(text.find("\"tokens_after\""), std::string::npos);
    EXPECT_NE(text.find("We talked."), std::string::npos);
}

// Counting a long session takes seconds: the counts taken for the threshold
// check serve the plan and its result, and are taken afresh when they are
// not of the session's current path.
TEST_F(CompactionFile, CountsTakenOnceServeThePlanOfTheSamePath) {
    auto m = load();
    m->model = model_for(server.base_url(), mavo_ai_llm::Api::OpenAiCompletions);
    m->api_key = "k";
    cmp::PathTokens counted = block_on(cmp::count_path_tokens(*m));
    // The ids run from the root to the leaf, with one count for each in tokens. The side entry is
    // not on this path and is not counted.
    EXPECT_EQ(counted.ids, (std::vector<std::string>{"root", "u1", "a1", "u2", "a2", "u3", "a3"}));
    EXPECT_EQ(counted.total, block_on(cmp::estimate_context_tokens(*m)));
    // The first plan does its own counting, the second is handed the counts taken above. Both have
    // to come to the same total and the same cut.
    auto own = block_on(cmp::plan_compaction(*m, std::nullopt, 5, 0.8f, true));
    auto given = block_on(cmp::plan_compaction(*m, std::nullopt, 5, 0.8f, true, &counted));
    ASSERT_TRUE(own && *own && given && *given);
    EXPECT_EQ((*own)->entry_tokens, counted.tokens);
    EXPECT_EQ((*given)->entry_tokens, counted.tokens);
    EXPECT_EQ((*given)->tokens_before, (*own)->tokens_before);
    EXPECT_EQ((*given)->cut, (*own)->cut);

    // Counts unlike the encoder's show that nothing is counted again: the
    // total, the cut and the count after are theirs.
    cmp::PathTokens marked = counted;
    // The total set below has to match these seven numbers: six times 1 plus 100 is 106.
    marked.tokens = {1, 1, 1, 1, 1, 100, 1};
    marked.total = 106;
    auto plan = block_on(cmp::plan_compaction(*m, std::nullopt, 5, 0.8f, true, &marked));
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->tokens_before, 106u);
    EXPECT_EQ((*plan)->cut, 5u);  // u3 alone reaches the 5 kept
    // With the cut at 5, the entries root to a2 go, which leaves the summary message followed by
    // u3 and a3.
    auto r = block_on(cmp::apply_compaction(*m, **plan, "<context_summary>S</context_summary>"));
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().to_string());
    ASSERT_EQ((*r)->messages.size(), 3u);
    // The kept entries use the counts handed in, 100 for u3 and 1 for a3. The summary message is
    // new, so it is the one counted by the encoder.
    EXPECT_EQ((*r)->tokens_after, ref_count((*r)->messages[0].content[0].to_text()) + 101);

    // Counts of another session, or of a path that has moved on, are not
    // used.
    auto fresh = load();
    fresh->model = m->model;
    fresh->api_key = "k";
    cmp::PathTokens elsewhere = marked;
    // The ids still match this path; the session id alone makes the counts unusable, and the total
    // is the encoder's again instead of 106.
    elsewhere.session_id = "another";
    auto p1 = block_on(cmp::plan_compaction(*fresh, std::nullopt, 5, 0.8f, true, &elsewhere));
    ASSERT_TRUE(p1 && *p1);
    EXPECT_EQ((*p1)->tokens_before, counted.total);
    ASSERT_TRUE(block_on(fresh->append_message(tarnel_test::llm(LlmRole::User, "meanwhile"))));
    // Now the counts name a path that ends at a3, while the session has one more entry. The whole
    // path is counted afresh, which adds the tokens of the new message to the earlier total.
    auto p2 = block_on(cmp::plan_compaction(*fresh, std::nullopt, 5, 0.8f, true, &marked));
    ASSERT_TRUE(p2 && *p2);
    EXPECT_EQ((*p2)->tokens_before, block_on(cmp::estimate_context_tokens(*fresh)));
    EXPECT_EQ((*p2)->tokens_before, counted.total + ref_count("meanwhile"));
}

TEST_F(CompactionFile, FailedSummaryChangesNothing) {
    auto m = load();
    m->model = model_for(server.base_url(), mavo_ai_llm::Api::OpenAiCompletions);
    m->api_key = "k";
    std::string before = file_text();
    ses::SessionTree tree_before = block_on(m->current_session());
    // A failed round leaves the session as it was, so the next status starts from the same state
    // and can be compared with the same copies.
    for (int status : {401, 429, 502}) {
        server.enqueue("/chat/completions", ScriptedResponse::json(status, R"({"error":{"message":"no"}})"));
        auto r = block_on(cmp::compact(*m, std::nullopt, 5, 0.8f, true));
        ASSERT_FALSE(r) << status;
        EXPECT_NE(r.error().to_string().find(std::to_string(status)), std::string::npos);
        EXPECT_EQ(file_text(), before);
        EXPECT_EQ(block_on(m->current_session()).entries.size(), tree_before.entries.size());
    }
    // Without a summary model: skipped with a clear message, nothing lost.
    m->model.reset();
    auto r = block_on(cmp::compact(*m, std::nullopt, 5, 0.8f, true));
    ASSERT_FALSE(r);
    // This is a configuration error, not a network error: there is no model to send a request to.
    EXPECT_EQ(r.error().to_string(), "Configuration error: No summary model configured");
    EXPECT_EQ(file_text(), before);
}

TEST_F(CompactionFile, FailedRewriteLeavesTreeAndFile) {
    auto m = load();
    m->model = model_for(server.base_url(), mavo_ai_llm::Api::OpenAiCompletions);
    m->api_key = "k";
    // The model's answer is a good one, so the failure expected below can come from writing the
    // file.
    server.enqueue("/chat/completions", ScriptedResponse::json(200, chat_reply("S")));
    std::string before = file_text();
    std::size_t entries_before = block_on(m->current_session()).entries.size();
    // A file handle whose folder is a plain file: the new file cannot be
    // placed, whoever runs the test.
    m->set_persistence(ses::SessionPersistence(home_ / "s.jsonl" / "x.jsonl", "sess", true, true));
    // The summary is there, but the new file cannot be placed. The tree must still hold all its
    // entries afterwards, or memory and disk would disagree about the session.
    auto r = block_on(cmp::compact(*m, std::nullopt, 5, 0.8f, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(block_on(m->current_session()).entries.size(), entries_before);
    EXPECT_EQ(block_on(m->current_session()).current_leaf_id, "a3");
    EXPECT_EQ(file_text(), before);
}

TEST_F(CompactionFile, BelowThresholdOrTooShort) {
    auto m = load();
    m->model = model_for(server.base_url(), mavo_ai_llm::Api::OpenAiCompletions);
    m->api_key = "k";
    // With false at the end the threshold applies, and this session is below it. That is a success
    // without a value, not an error, and it is settled before a request goes out.
    auto r = block_on(cmp::compact(*m, std::nullopt, 5, 0.8f, false));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// Long-term memory.

TEST(MemoryMerge, ParseSummaryResponse) {
    struct Case {
        std::string answer, summary, memory;
    };
    // The tags count only when both sections are there; with the summary alone the answer stays
    // whole, tags included. Without tags a "---" line divides it, and the part below is kept as
    // memory only if it has headings. Failing that, the first heading at the start of a line
    // begins the memory part, so an indented one does not split the text.
    std::vector<Case> cases = {
        {"<context_summary>\n S \n</context_summary>\n<long_term_memory>\n### User Preferences\n- Likes "
         "tea\n</long_term_memory>",
         "S", "### User Preferences\n- Likes tea"},
        {"<context_summary>only</context_summary>", "<context_summary>only</context_summary>", ""},
        {"Summary text\n---\n### Project Knowledge\n- Uses SQLite", "Summary text",
         "### Project Knowledge\n- Uses SQLite"},
        {"Summary text\n---\nno headings here", "Summary text", ""},
        {"Line one\n## Heading\n- item", "Line one", "## Heading\n- item"},
        {"Line one\n  ## indented", "Line one\n  ## indented", ""},
    };
    for (const auto& c : cases) {
        auto [s, mem] = cmp::parse_summary_response(c.answer);
        EXPECT_EQ(s, c.summary) << c.answer;
        EXPECT_EQ(mem, c.memory) << c.answer;
    }
}

TEST(MemoryMerge, NormalizeItem) {
    // Four spellings of one item come to the same key: the list mark, a checkbox, the closing full
    // stop or exclamation mark and the letter case do not count. Items are compared by this key to
    // find duplicates.
    for (const char* l : {"- Likes tea.", "* likes TEA", "- [ ] Likes tea", "- [x] likes tea!"})
        EXPECT_EQ(cmp::normalize_memory_item(l), "likes tea") << l;
    EXPECT_EQ(cmp::normalize_memory_item("- [X] likes tea"), "x] likes tea");
    // Not items: a dash without a space, other list marks, a heading, and a line with nothing left
    // once its dots are trimmed.
    for (const char* l : {"-likes tea", "+ likes tea", "1. likes tea", "- ...", "### H"})
        EXPECT_EQ(cmp::normalize_memory_item(l), std::nullopt) << l;
    // The full-width stop is kept, unlike the ASCII one. The next check shows that lower-casing
    // does reach beyond ASCII letters.
    EXPECT_EQ(cmp::normalize_memory_item("- 喜欢喝茶。"), "喜欢喝茶。");
    EXPECT_EQ(cmp::normalize_memory_item("- ÉCOLE"), "école");
}

TEST(MemoryMerge, FilterKeepsHeadingsBeforeNewItems) {
    // The first argument holds the new text, the second what is already remembered. "Likes tea" is
    // dropped as known, yet its heading stays because a new item still follows further down.
    auto [text, dropped] = cmp::filter_new_memory_items(
        "### User Preferences\n- Likes tea\n### Pending Tasks\n- Write tests", "- likes tea");
    EXPECT_EQ(text, "### User Preferences\n### Pending Tasks\n- Write tests");
    EXPECT_EQ(dropped, 1u);
    // The known item stands under another heading and still counts as a duplicate. With no new
    // item left the result is empty, not a lone heading.
    auto [none, d2] = cmp::filter_new_memory_items("### A\n- Likes tea\n", "### B\n* LIKES TEA");
    EXPECT_EQ(none, "");
    EXPECT_EQ(d2, 1u);
}

TEST(MemoryMerge, DocumentMergeKeepsUserProse) {
    std::string current =
        "# MEMORY.md\n\n*Last updated: 2024-01-01 00:00:00*\n\nMy own intro line.\n\n### User Preferences\n"
        "- Likes tea\nPlease always answer in French.\n- Likes tea\n\n### Empty\n\n### Project Knowledge\n- Uses C++";
    // The time is passed in, so the whole result can be compared. An item before the first heading
    // goes to Notes, "Likes coffee" goes behind the last item of its existing section, and
    // sections the document lacks are added at the end. Lines of the new text that are neither
    // heading nor item are left out.
    std::string out = cmp::update_memory_document(current, "- loose item\n### User Preferences\n- Likes coffee\n"
                                                           "### New Section\n- New thing\nmodel prose dropped",
                                                  "2025-02-03 04:05:06");
    // The user's lines stay exactly as written (the repeated item and the
    // empty section too); the new items are added, nothing else changes.
    EXPECT_EQ(out,
              "# MEMORY.md\n\n*Last updated: 2025-02-03 04:05:06*\n\nMy own intro line."
              "\n\n### User Preferences\n- Likes tea\nPlease always answer in French.\n- Likes tea\n- Likes coffee"
              "\n\n### Empty\n\n### Project Knowledge\n- Uses C++"
              "\n\n### Notes\n- loose item"
              "\n\n### New Section\n- New thing");
    EXPECT_EQ(out.back(), 'g');  // no final line break
}

TEST(MemoryMerge, FrontMatterStaysFirst) {
    struct Case {
        const char* name;
        std::string current;
        std::string expected;
    };
    // Front matter is recognised at the very top of a file, so the title goes below its closing
    // line. A title already there is not repeated; it just gets the line with the time.
    const Case cases[] = {
        {"without a heading", "---\ntags: [me]\n---\n### Notes\n- old",
         "---\ntags: [me]\n---\n# MEMORY.md\n\n*Last updated: T*\n\n### Notes\n- old\n- new"},
        {"with a heading below it", "---\ntags: [me]\n---\n# MEMORY.md\n### Notes\n- old",
         "---\ntags: [me]\n---\n# MEMORY.md\n\n*Last updated: T*\n### Notes\n- old\n- new"},
        {"no front matter", "### Notes\n- old", "# MEMORY.md\n\n*Last updated: T*\n\n### Notes\n- old\n- new"},
        {"only a front matter", "---\na: 1\n---", "---\na: 1\n---\n# MEMORY.md\n\n*Last updated: T*\n\n### Notes\n- new"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmp::update_memory_document(c.current, "### Notes\n- new", "T"), c.expected) << c.name;
}

TEST(MemoryMerge, HandWrittenFileKeepsEveryLine) {
    // The fenced block holds lines that look like a heading and an item, and the nested items and
    // "---" lines are further places where a line-based merge could split or reorder text.
    const std::string current =
        "# MEMORY.md\n\n*Last updated: 2024-01-01 00:00:00*\n\n"
        "Intro paragraph one.\n\n\nIntro paragraph two.\n\n---\n\n"
        "### Project Knowledge\n- Builds with:\n  - cmake\n    - ninja\n- Snippet:\n\n"
        "```bash\n    make build JOBS=4\n### not a heading\n- not an item\n```\n\n"
        "### Pending Tasks\n- Likes tea\n\n---\n"
        "### User Preferences\n* Likes tea\n\n## My own notes\n  indented prose\n";
    std::string out = cmp::update_memory_document(
        current, "### Project Knowledge\n- Uses SQLite\n### User Preferences\n- Short answers", "2025-02-03 04:05:06");
    // The expected text is the original with three edits, so a blank line or an indent lost
    // anywhere else makes the comparison fail. 19 is the length of the time stamp.
    std::string want = current;
    want.replace(want.find("2024-01-01 00:00:00"), 19, "2025-02-03 04:05:06");
    // 11 is the length of the line sought, so the new item goes right behind it. "Snippet" is the
    // last real item of its section; the one inside the fence does not count.
    want.insert(want.find("- Snippet:\n") + 11, "- Uses SQLite\n");
    // The star tells this line from "- Likes tea" under Pending Tasks. The new item goes in with a
    // dash, whatever mark its neighbour has.
    want.insert(want.find("* Likes tea\n") + 12, "- Short answers\n");
    EXPECT_EQ(out, want);

    // A file without the header gets one on top; its own text follows as it was.
    std::string bare = "Just my notes.\n\n\n  - nested first\n";
    std::string out2 = cmp::update_memory_document(bare, "- new item", "2025-02-03 04:05:06");
    // The notes end in a line break, and so does the result; the document above without one stayed
    // without one.
    EXPECT_EQ(out2, "# MEMORY.md\n\n*Last updated: 2025-02-03 04:05:06*\n\n" + bare + "\n### Notes\n- new item\n");
}

class MemorySave : public TempHome {};

TEST_F(MemorySave, SaveTwiceThenDuplicate) {
    // Under a umask that takes nothing away the memory file is still private.
    struct UmaskFor {
        mode_t old;
        // The umask belongs to the whole process. Restoring it in a destructor also covers the
        // case where an ASSERT leaves the test early.
        ~UmaskFor() { ::umask(old); }
    } umask_for{::umask(0)};
    auto first = block_on(cmp::save_long_term_memory("### User Preferences\n- Likes tea"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->saved);
    std::string text = read(mavo_ai_core::config::paths::memory_file());
    EXPECT_TRUE(text.starts_with("# MEMORY.md\n\n*Last updated: "));
    // The time of saving lies between the two parts checked and is not known here, so just the
    // start and the end are compared.
    EXPECT_TRUE(text.ends_with("*\n\n### User Preferences\n- Likes tea"));
    struct stat st {};
    ASSERT_EQ(::stat(mavo_ai_core::config::paths::memory_file().c_str(), &st), 0);
    // With the umask at 0 the permission bits are exactly those the saving code asked for, so 0600
    // cannot be owed to the environment.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = block_on(cmp::save_long_term_memory("### User Preferences\n- Likes tea"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->all_duplicates);
    EXPECT_EQ(second->duplicate_count, 1u);
    // With nothing new the file is not touched at all; even the line with the time stays the same.
    EXPECT_EQ(read(mavo_ai_core::config::paths::memory_file()), text);

    auto empty = block_on(cmp::save_long_term_memory("   \n"));
    ASSERT_TRUE(empty);
    // Blank text is neither a save nor a duplicate, and it is not an error either.
    EXPECT_FALSE(empty->saved || empty->all_duplicates);
}

TEST_F(MemorySave, UserProseSurvivesAutomaticSave) {
    // What the memory dialog writes: the user's own words.
    ASSERT_TRUE(mavo_ai_core::config::paths::write_long_term_memory(
        "I am a backend developer.\n## Style\nShort answers, no emoji.\n### User Preferences\n- Likes tea"));
    auto r = block_on(cmp::save_long_term_memory("### User Preferences\n- Uses vim"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->saved);
    std::string text = read(mavo_ai_core::config::paths::memory_file());
    EXPECT_NE(text.find("I am a backend developer."), std::string::npos) << text;
    EXPECT_NE(text.find("## Style\nShort answers, no emoji."), std::string::npos) << text;
    // The item joins the section the user wrote, directly behind the existing one, instead of
    // opening a second section of the same name.
    EXPECT_NE(text.find("- Likes tea\n- Uses vim"), std::string::npos) << text;
}

TEST_F(MemorySave, UnreadableFileIsAnErrorAndUntouched) {
    fs::path f = mavo_ai_core::config::paths::memory_file();
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. Merging would mean rewriting a file whose
    // text could not be read, so the save has to stop before it writes.
    write(f, "\xff\xfe not utf8");
    auto r = block_on(cmp::save_long_term_memory("- new"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("IO error: "));
    EXPECT_EQ(read(f), "\xff\xfe not utf8");
}

TEST_F(MemorySave, ConcurrentSavesLoseNothing) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            // A save reads the file, merges and writes it back, so two that overlapped unguarded
            // would overwrite each other's items. The numbers i * 100 + k give 80 distinct items,
            // 0 to 9 up to 700 to 709, none of which is dropped as a duplicate.
            for (int k = 0; k < 10; ++k)
                block_on(cmp::save_long_term_memory("### S\n- item " + std::to_string(i * 100 + k)));
        });
    for (auto& t : threads) t.join();
    // The line break added here lets the last item match as well. The search needs one on both
    // sides, or "- item 1" would be found inside "- item 100".
    std::string text = read(mavo_ai_core::config::paths::memory_file()) + "\n";
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 10; ++k)
            EXPECT_NE(text.find("\n- item " + std::to_string(i * 100 + k) + "\n"), std::string::npos)
                << i * 100 + k;
}

TEST_F(CompactionFile, SessionMemoryWithoutModelAsksNothing) {
    auto m = load();
    // load() sets no model, and the missing model is no error here, unlike in compact(): the call
    // succeeds with nothing saved, no request sent and no file created.
    auto r = block_on(cmp::save_session_memory(*m));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->saved);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(mavo_ai_core::config::paths::memory_file()));
}

TEST_F(CompactionFile, SessionMemorySaved) {
    auto m = load();
    m->model = model_for(server.base_url(), mavo_ai_llm::Api::AnthropicMessages);
    m->api_key = "k";
    // The reply has both sections, but this call uses the memory part alone; the summary does not
    // go into the session.
    server.enqueue("/messages", ScriptedResponse::json(200, anthropic_reply("<context_summary>s</context_summary>"
                                                                            "<long_term_memory>### Project "
                                                                            "Knowledge\n- Uses SQLite"
                                                                            "</long_term_memory>")));
    auto r = block_on(cmp::save_session_memory(*m));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->saved);
    EXPECT_NE(read(mavo_ai_core::config::paths::memory_file()).find("- Uses SQLite"), std::string::npos);
    // The session itself is untouched.
    EXPECT_EQ(block_on(m->current_session()).entries.size(), 8u);
}

}  // namespace session_compaction_test
