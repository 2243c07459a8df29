// The session commands against real session files in a private identity.
#include "src/state/app_state.hpp"
#include "src/commands/agent.hpp"
#include "src/commands/session.hpp"
#include "src/commands/status.hpp"
#include "src/app/startup.hpp"
#include "src/tests/app_test_support.hpp"
#include "tarnel_testsupport/test_helpers.hpp"
#include "src/tests/field_access.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/messages.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_base/log/notice.hpp"
#include "mavo_base/runtime/runtime.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <set>
#include "tarnel_test_paths.hpp"

namespace mavo_agent_lib {
namespace session_commands_test {

using testing::with_field;

namespace rt = mavo_base::runtime;
namespace ss = mavo_ai_core::session;
namespace am = mavo_ai_agent;
namespace fs = std::filesystem;
namespace cs = commands::session;
using mavo_ai_llm::ContentBlock;
using mavo_base::time::UtcTime;

// Turns a small offset in seconds into a fixed UTC time, so tests can compare exact strings: at(6)
// is the instant printed as "2026-01-01T00:00:06+00:00".
UtcTime at(int s) { return UtcTime::from_parts(1767225600 + s, 0); }  // 2026-01-01

// Wraps a message in a tree entry. The parent id alone decides where the entry hangs, not its
// place in the file, and nullopt makes it a root. The time t stamps the entry, while user() and
// assistant() stamp the message itself, so callers pass the same number to both.
ss::SessionEntry msg(std::string id, std::optional<std::string> parent, int t, am::AgentMessage m) {
    ss::MessageEntry e;
    e.id = std::move(id);
    e.parent_id = std::move(parent);
    e.timestamp = at(t);
    e.message = std::move(m);
    return e;
}
am::AgentMessage user(std::string text, int t) {
    return am::UserMessageData{{ContentBlock::text(std::move(text))}, at(t)};
}
am::AgentMessage assistant(std::string text, int t) {
    return am::AssistantMessageData{{ContentBlock::text(std::move(text))}, at(t), std::nullopt, std::nullopt};
}
// Builds the marker that names the current leaf. It has no parent and a fresh id each time, and
// its entry time is fixed at at(0), so what tells two markers apart in age is updated_at. That
// value stays a plain string, which lets a test pass one that is no date. A nullopt leaf is
// written as null.
ss::SessionEntry state_marker(std::optional<std::string> leaf, std::string updated_at) {
    ss::CustomEntry e;
    e.id = ss::new_id();
    e.timestamp = at(0);
    e.custom_type = "session_state";
    e.content = Value::object();
    e.content["active_leaf_id"] = leaf ? Value(*leaf) : Value();
    e.content["updated_at"] = updated_at;
    return e;
}
// The usual root of a test tree. Its id is given by the caller so that messages can name it as
// parent. It counts as a tree entry but not as a message, which is why branched() has seven
// entries and a message count of 6.
ss::SessionEntry start(std::string id) {
    ss::CustomEntry e;
    e.id = std::move(id);
    e.timestamp = at(0);
    e.custom_type = "session_start";
    e.content = Value::object();
    return e;
}

// Lays out a session file as one header line followed by one line per entry, each ended by a
// newline. With no entries the result is exactly the header line, which some tests use as a prefix
// for lines of their own.
std::string file_text(const std::string& session_id, const std::vector<ss::SessionEntry>& entries) {
    ss::SessionHeader h;
    h.id = session_id;
    h.timestamp = "2026-01-01T00:00:00+00:00";
    h.cwd = "/w";
    std::string out = h.serialize() + "\n";
    for (const auto& e : entries) out += e.serialize() + "\n";
    return out;
}

// root(start) - u1 - a1 - u2 - a2 (current), with a side branch a1 - u3 - a3.
std::vector<ss::SessionEntry> branched() {
    // The shared example tree: a1 has the two children u2 and u3. The marker names a2 although a3
    // is the last message in the file, so a loader that simply took the last message would end on
    // the wrong branch. On disk this is eight entry lines: s0, six messages and the marker.
    return {start("s0"),
            msg("u1", "s0", 1, user("first question", 1)),
            msg("a1", "u1", 2, assistant("first answer", 2)),
            msg("u2", "a1", 3, user("second question", 3)),
            msg("a2", "u2", 4, assistant("second answer", 4)),
            msg("u3", "a1", 5, user("side question", 5)),
            msg("a3", "u3", 6, assistant("side answer", 6)),
            state_marker("a2", "2026-01-01T00:00:10+00:00")};
}

// Runs each command against the shared app state, with a private home folder behind it. The
// fixture keeps its own pointer to the agent that the app state also holds, so a test can look
// directly at what a command did to it. Tests build a file with put(), load it through the command
// under test or session_load, then check three places: the file, the manager's tree and the
// agent's messages.
class SessionCommands : public ::testing::Test {
protected:
    // Puts a fresh manager and an empty agent into the shared state. A failed ASSERT here makes
    // the test framework skip the test body, so no test runs without a manager.
    void SetUp() override {
        host = std::make_shared<testing::RecordingHost>();
        ctx = testing::context_with(host);
        auto m = ss::SessionManager::create();
        ASSERT_TRUE(m.has_value());
        with_field(app_state().session_manager, [&](auto& s) { s = std::move(*m); });
        agent = std::make_shared<am::Agent>(am::AgentState{});
        with_field(app_state().agent, [&](auto& a) { a = agent; });
    }
    // Empties the shared fields so that the next test in the same process starts without this
    // one's session. The agent object itself lives on until the fixture drops its own pointer.
    void TearDown() override {
        with_field(app_state().agent, [](auto& a) { a.reset(); });
        with_field(app_state().session_manager, [](auto& m) { m.reset(); });
    }
    fs::path sessions() const { return home.identity_dir() / "sessions"; }
    // Writes a file below the sessions folder; rel may name nested folders. The full path comes
    // back because the commands take it as input and also quote it in their results.
    fs::path put(const std::string& rel, const std::string& text) {
        fs::path p = sessions() / rel;
        testing::write_file(p, text);
        return p;
    }
    // Gives one string per message the agent holds, in order, with the message's blocks joined
    // without a separator. The system prompt is not part of it, so an empty result means an empty
    // conversation.
    std::vector<std::string> agent_texts() {
        std::vector<std::string> out;
        for (const auto& m : agent->state().messages) {
            std::string t;
            for (const auto& b : m.content) t += b.to_text();
            out.push_back(t);
        }
        return out;
    }
    // Returns the manager's tree by value, so it can be examined after the field access has ended.
    // A tree taken before a command does not show what that command changed; call this again
    // afterwards.
    ss::SessionTree tree() {
        ss::SessionTree t;
        with_field(app_state().session_manager, [&](auto& m) { t = rt::block_on(m->current_session()); });
        return t;
    }
    std::string session_id() {
        std::string id;
        with_field(app_state().session_manager, [&](auto& m) { id = m->session_id(); });
        return id;
    }
    // Drives a command's task to its end on the calling thread. A test that needs a command to be
    // still under way has to call this from a second thread.
    template <class T>
    T run(rt::Task<T> t) {
        return rt::block_on(std::move(t));
    }

    // Declared first, so it is built before the other members and destroyed after them: the
    // private folder outlives the context and the agent.
    testing::TempHome home;
    std::shared_ptr<testing::RecordingHost> host;
    CommandContext ctx;
    std::shared_ptr<am::Agent> agent;
};

// Five files go in and two rows come out. The id comes from the header, the name from the file
// name without its extension, and the modified time from the file system rather than from any
// entry.
TEST_F(SessionCommands, ListIsNewestFirstWithTheFileFacts) {
    fs::path older = put("--w--/2026-01-01T00-00-00-000000000_aaaaaaaa.jsonl", file_text("old-id", branched()));
    // The only message is a tool result. It counts towards message_count, yet its text "r" is not
    // used as the first message, so that field is expected to be empty. The nested folders show
    // that the search goes deeper than one level.
    fs::path newer = put("deep/er/still/b.jsonl",
                         file_text("new-id", {start("s"), msg("t", "s", 1, am::ToolResultMessageData{"c", "read", {ContentBlock::text("r")}, false, at(1)})}));
    // None of these three becomes a row: the first has its extension in capitals, the second has
    // another extension, and the third has the right one but no header on its first line.
    put("notes.JSONL", file_text("x", {}));
    put("a.json", file_text("y", {}));
    put("c.jsonl", "not a header\n");
    // Times a tenth of a second apart, same second.
    struct timespec ts[2] = {{1767225600, 100000000}, {1767225600, 100000000}};
    ::utimensat(AT_FDCWD, older.c_str(), ts, 0);
    // The older file gets 0.1 s and the newer one 0.2 s within the same second. Sorting by whole
    // seconds would see a tie; the expected order needs the fraction, which also shows up as
    // ".200" in the modified field.
    ts[0].tv_nsec = ts[1].tv_nsec = 200000000;
    ::utimensat(AT_FDCWD, newer.c_str(), ts, 0);

    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u) << list->dump();
    const Value& first = (*list)[0];
    const Value& second = (*list)[1];
    EXPECT_EQ(first["id"], "new-id");
    EXPECT_EQ(first["name"], "b");
    EXPECT_EQ(first["message_count"], 1);
    EXPECT_EQ(first["first_message"], "");
    EXPECT_EQ(first["modified"], "2026-01-01T00:00:00.200+00:00");
    EXPECT_EQ(second["id"], "old-id");
    EXPECT_EQ(second["name"], "2026-01-01T00-00-00-000000000_aaaaaaaa");
    EXPECT_EQ(second["cwd"], "/w");
    EXPECT_EQ(second["path"], older.string());
    EXPECT_EQ(second["message_count"], 6);
    EXPECT_EQ(second["first_message"], "first question");
}

// With no session file written, the answer is a successful empty array and not an error, unlike
// session_resume, which fails in the same situation.
TEST_F(SessionCommands, ListOfAnIdentityWithoutSessionsIsEmpty) {
    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, Value::array());
}

// The current path runs through a compaction entry, s0 - c1 - u1 - a1, with x1 as a second child
// of c1. The agent must get three messages: the summary in place of the earlier talk, then u1 and
// a1, but nothing of x1.
TEST_F(SessionCommands, LoadGivesTheAgentTheCurrentPathWithTheCompactionSummary) {
    std::vector<ss::SessionEntry> entries = {start("s0")};
    ss::CompactionEntry c;
    c.id = "c1";
    c.parent_id = "s0";
    c.timestamp = at(1);
    c.summary = "earlier talk about ducks";
    c.tokens_before = 1234;
    entries.push_back(c);
    entries.push_back(msg("u1", "c1", 2, user("and geese?", 2)));
    entries.push_back(msg("a1", "u1", 3, assistant("geese too", 3)));
    entries.push_back(msg("x1", "c1", 4, user("other branch", 4)));
    entries.push_back(state_marker("a1", "2026-01-01T00:00:05+00:00"));
    fs::path p = put("--w--/s.jsonl", file_text("loaded-id", entries));

    auto r = run(cs::session_load(ctx, p.string()));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "Loaded session from: " + p.string());
    EXPECT_EQ(session_id(), "loaded-id");
    auto texts = agent_texts();
    ASSERT_EQ(texts.size(), 3u);
    // The summary reaches the agent as ordinary message text, with tokens_before from the entry
    // written into its first line.
    EXPECT_EQ(texts[0], "[Context Compacted - 1234 tokens before]\nearlier talk about ducks");
    EXPECT_EQ(texts[2], "geese too");
    // Both branches are in the tree, and no activity marker is.
    auto t = tree();
    // The five are s0, c1, u1, a1 and x1. The marker only sets current_leaf_id.
    EXPECT_EQ(t.entries.size(), 5u);
    EXPECT_EQ(t.current_leaf_id, "a1");
}

TEST_F(SessionCommands, LoadRefusesAFileThatIsNoSessionAndLeavesItAlone) {
    // Gives the agent something to lose. Each refused load below must leave this message and the
    // session id as they were, which holds only if the file is checked before the running session
    // is replaced.
    agent->replace_messages({mavo_ai_core::session::messages::user_text("kept")});
    std::string before_id = session_id();
    // Four ways to have no header on the first line: plain text, an empty file, a blank line
    // before some JSON, and a well-formed entry standing where the header belongs. Each is refused
    // with the same opening words and the file keeps its bytes.
    for (std::string text : {std::string("# notes\nsome text\n"), std::string(""),
                             std::string("\n{\"type\":\"Message\"}\n"),
                             ss::SessionEntry(msg("u", std::nullopt, 1, user("q", 1))).serialize() + "\n"}) {
        fs::path p = home.path() / "notes.txt";
        testing::write_file(p, text);
        auto r = run(cs::session_load(ctx, p.string()));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("Session error: Not a session file")) << r.error();
        EXPECT_EQ(testing::read_file(p), text);
        EXPECT_EQ(session_id(), before_id);
        EXPECT_EQ(agent_texts(), std::vector<std::string>{"kept"});
    }
    // Loading a path that does not exist must fail without creating the file on the way.
    auto missing = run(cs::session_load(ctx, (home.path() / "nothing.jsonl").string()));
    EXPECT_FALSE(missing.has_value());
    EXPECT_FALSE(fs::exists(home.path() / "nothing.jsonl"));
}

TEST_F(SessionCommands, ResumePicksTheNewestActivityMarker) {
    auto a = branched();
    // As text "10:00" sorts after the "09:00" of the other file, but with its offset it is 08:00
    // UTC and so an hour older. Picking b therefore shows that instants are compared, not strings.
    a.back() = state_marker("a2", "2026-01-01T10:00:00+02:00");  // 08:00 UTC
    auto b = branched();
    b.back() = state_marker("a3", "2026-01-01T09:00:00Z");
    b.push_back(state_marker("a2", "yesterday"));  // does not parse: passed over
    put("x/a.jsonl", file_text("id-a", a));
    fs::path pb = put("y/b.jsonl", file_text("id-b", b));
    // Its marker is dated 2027 and would win by time, but the file has no header and so is no
    // candidate.
    put("z/noheader.jsonl", ss::SessionEntry(state_marker("u", "2027-01-01T00:00:00Z")).serialize() + "\n");

    auto r = run(cs::session_resume(ctx));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "Resumed session: " + pb.string());
    EXPECT_EQ(session_id(), "id-b");
    // The loader takes the last marker naming an entry: the unparsable one
    // still names a2.
    EXPECT_EQ(agent_texts().back(), "second answer");
}

TEST_F(SessionCommands, ResumeWithoutSessionsFails) {
    auto r = run(cs::session_resume(ctx));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No recent session found");
}

// Two limits meet here. Texts longer than 200 characters are cut and get "...", so 201 is cut and
// 200 is kept whole. Assistant replies of 500 bytes or more are dropped altogether, so the one
// with 499 is listed, cut to 200, and the one with 500 is missing.
TEST_F(SessionCommands, SummaryKeepsShortRepliesAndCutsLongTexts) {
    ss::SessionTree t;
    t.root_id = "s0";
    auto add = [&](ss::SessionEntry e) { t.entries.emplace(e.id(), e); };
    add(start("s0"));
    add(msg("u1", "s0", 1, user(std::string(201, 'u'), 1)));
    add(msg("a1", "u1", 2, assistant(std::string(499, 'a'), 2)));
    add(msg("u2", "a1", 3, user(std::string(200, 'v'), 3)));
    add(msg("a2", "u2", 4, assistant(std::string(500, 'b'), 4)));
    std::string cjk;
    // Each of these characters takes three bytes in UTF-8, so the text is 450 bytes but 150
    // characters. It must come out whole, which shows that the 200 limit counts characters and
    // cannot split one in the middle.
    for (int i = 0; i < 150; ++i) cjk += "字";
    add(msg("u3", "a2", 5, user(cjk, 5)));
    t.current_leaf_id = "u3";
    std::string text = cs::session_summary_text(t);
    ASSERT_TRUE(text.starts_with("# Session Summary: ")) << text;
    // Skips the heading up to the first blank line, since only its fixed beginning is checked; the
    // rest is compared exactly.
    auto body = text.substr(text.find("\n\n") + 2);
    // 499 bytes: listed and cut at 200 characters; 500 bytes: left out.
    EXPECT_EQ(body, "- **User**: " + std::string(200, 'u') + "...\n- **Assistant**: " + std::string(200, 'a') +
                        "...\n- **User**: " + std::string(200, 'v') + "\n- **User**: " + cjk + "\n");
}

// Starting a new session first stores a summary of the one being left in the daily memory file,
// then clears the agent's messages. The old session is loaded first because a fresh manager would
// have nothing to summarise.
TEST_F(SessionCommands, NewSessionWritesTheDailySummaryAndClearsTheAgent) {
    fs::path p = put("--w--/s.jsonl", file_text("old", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    ASSERT_FALSE(agent_texts().empty());
    auto id = run(cs::session_new(ctx));
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(session_id(), *id);
    EXPECT_TRUE(agent->state().messages.empty());
    EXPECT_NE(agent->state().system_prompt.find("MAVO_TOOL_MODE_PROMPT_START"), std::string::npos);
    std::string daily = testing::read_file(mavo_ai_core::config::paths::today_memory_file());
    EXPECT_NE(daily.find("- **User**: first question\n- **Assistant**: first answer\n"), std::string::npos) << daily;
    // A second new session has no messages to summarise.
    ASSERT_TRUE(run(cs::session_new(ctx)).has_value());
    // Compares the whole file with its earlier text, so even an empty heading added by the second
    // call would be noticed.
    EXPECT_EQ(testing::read_file(mavo_ai_core::config::paths::today_memory_file()), daily);
}

// In plan mode "write" and "shell" are taken out of the requested tools, while order and
// duplicates survive: write, read, shell, browser, read becomes read, browser, read. The unknown
// skill "nope" does not fail the call; it merely leaves no "Skills loaded" line in the log.
TEST_F(SessionCommands, NewSessionWithOptionsFiltersPlanToolsAndLoadsMemory) {
    with_field(app_state().tool_mode, [](auto& m) { m = "plan"; });
    ASSERT_TRUE(mavo_ai_core::config::paths::append_daily_memory("remember the ducks").has_value());
    cs::NewSessionOptions o{{"write", "read", "shell", "browser", "read"}, {"nope"}, true};
    testing::CapturedLog log;
    auto id = run(cs::session_new_with_options(ctx, o));
    // The tool mode is shared state that TearDown does not reset. It is put back before the first
    // assertion on the result, because a failing ASSERT leaves the test at once and later tests
    // would then run in plan mode.
    with_field(app_state().tool_mode, [](auto& m) { m = "build"; });
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(log.contains("[session_new_with_options] Tools set: [\"read\", \"browser\", \"read\"]"));
    std::vector<std::string> names;
    for (const auto& t : agent->state().tools) names.push_back(t->name());
    EXPECT_EQ(names, (std::vector<std::string>{"read", "browser", "read"}));
    EXPECT_FALSE(log.contains("Skills loaded"));
    const std::string prompt = agent->state().system_prompt;
    auto mem = prompt.find("\n\n# Memory from Previous Sessions\n\n");
    ASSERT_NE(mem, std::string::npos);
    // The search begins at the memory heading, so the remembered text has to stand inside that
    // section and not somewhere earlier in the prompt.
    EXPECT_NE(prompt.find("remember the ducks", mem), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("\n\n---\n"));
}

// A plain fork writes the current path to a new file and moves the session to a new id, but leaves
// the tree in memory alone. So the new file holds s0, u1, a1, u2, a2 and a marker, while the tree
// still has all seven entries with the side branch.
TEST_F(SessionCommands, ForkKeepsTheEntriesAndNamesTheParent) {
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    std::string old_bytes = testing::read_file(p);
    auto r = run(cs::session_fork(ctx));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The old file must be the same byte for byte, as the fork works on a file of its own and
    // refers to the old session by id in its header.
    EXPECT_EQ(testing::read_file(p), old_bytes);
    auto header = ss::SessionPersistence::load_header(*r);
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->parent_session, "old-id");
    EXPECT_EQ((*header)->id, session_id());
    auto entries = ss::SessionPersistence::load_entries(*r);
    ASSERT_TRUE(entries.has_value());
    auto orig = branched();
    std::vector<std::string> want = {"s0", "u1", "a1", "u2", "a2"};
    ASSERT_EQ(entries->size(), want.size() + 1);  // and the marker
    // Entries are compared whole and in path order, so ids, parents, times and content must all
    // survive the copy, not just the texts.
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto it = std::find_if(orig.begin(), orig.end(), [&](auto& e) { return e.id() == want[i]; });
        EXPECT_EQ((*entries)[i], *it);
    }
    EXPECT_TRUE(entries->back().is_session_state());
    EXPECT_EQ(tree().entries.size(), 7u);  // the tree keeps both branches
}

// SetUp's manager exists but has no session worth forking. The error text is the same one that a
// missing manager gives, so a caller cannot tell the two cases apart by it.
TEST_F(SessionCommands, ForkOfANewSessionIsRefused) {
    auto r = run(cs::session_fork(ctx));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Session manager not initialized or no current session");
}

// Unlike the plain fork, this one also cuts the tree in memory: after "a1" it holds s0, u1 and a1,
// and the agent is brought down to the two messages on that path. The old file keeps every branch.
TEST_F(SessionCommands, ForkAtAnAnswerCutsTheTreeAndSyncsTheAgent) {
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    std::string old_bytes = testing::read_file(p);
    auto r = run(cs::session_fork_at(ctx, "a1"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(testing::read_file(p), old_bytes);
    auto t = tree();
    EXPECT_EQ(t.entries.size(), 3u);
    EXPECT_EQ(t.current_leaf_id, "a1");
    EXPECT_EQ(agent_texts(), (std::vector<std::string>{"first question", "first answer"}));
    // The tree has just been cut, and an id that is not in it is reported by name rather than
    // falling back to the current leaf.
    auto missing = run(cs::session_fork_at(ctx, "zz"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Session error: Entry zz not found");
}

TEST_F(SessionCommands, ForkAtWithAFailedWriteLeavesFileTreeAndIdIntact) {
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    std::string old_bytes = testing::read_file(p);
    // A plain file where the new session's folder must go.
    std::string cwd = "/blocked/dir";
    // The folder name is worked out from the cwd with the same function the session code offers,
    // and a regular file is put at that place, so the folder cannot be created and the fork's
    // write has to fail. The manager is called directly because this way the test chooses the cwd.
    testing::write_file(sessions() / ss::session_folder_name(cwd), "in the way");
    // The result is assigned inside the lambda below, so an optional holds its place until then.
    std::optional<mavo_ai_core::CoreResult<std::string>> r;
    with_field(app_state().session_manager, [&](auto& m) { r = rt::block_on(m->fork_and_truncate("a1", cwd)); });
    ASSERT_FALSE(r->has_value());
    // After the failure the id, all seven entries and the leaf must be the old ones. Were the tree
    // cut before the write had succeeded, the save below would drop u2, a2, u3 and a3 from the old
    // file for good.
    EXPECT_EQ(session_id(), "old-id");
    auto t = tree();
    EXPECT_EQ(t.entries.size(), 7u);
    EXPECT_EQ(t.current_leaf_id, "a2");
    // A later save still writes every branch to the old file.
    ASSERT_TRUE(run(cs::session_save(ctx)).has_value());
    auto entries = ss::SessionPersistence::load_entries(p);
    ASSERT_TRUE(entries.has_value());
    // Seven tree entries and one marker.
    EXPECT_EQ(entries->size(), 8u);
    (void)old_bytes;
}

// Navigation stays in the same session and file but keeps just the path to the target: going to a3
// drops u2 and a2 from disk too. The four loaded messages are u1, a1, u3 and a3; s0 is kept but is
// no message. The header's id does not change, in contrast to a fork.
TEST_F(SessionCommands, NavigatePrunesAndRewrites) {
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    auto r = run(cs::session_navigate_to(ctx, "a3"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "Navigated to a3, 4 messages loaded");
    EXPECT_EQ(agent_texts().back(), "side answer");
    auto entries = ss::SessionPersistence::load_entries(p);
    ASSERT_TRUE(entries.has_value());
    std::set<std::string> ids;
    for (const auto& e : *entries)
        if (!e.is_session_state()) ids.insert(e.id());
    EXPECT_EQ(ids, (std::set<std::string>{"s0", "u1", "a1", "u3", "a3"}));
    auto header = ss::SessionPersistence::load_header(p);
    EXPECT_EQ((*header)->id, "old-id");
}

// The summary has to exist before the branch is given up. When it cannot be made, the tree, the
// file and the agent's conversation must all be as before, so the user still stands on a2.
TEST_F(SessionCommands, NavigateWithAFailedSummaryKeepsTheBranch) {
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    std::string before = testing::read_file(p);
    // A summary model nobody answers for: the summary cannot be made.
    with_field(app_state().session_manager, [](auto& m) {
        auto model = mavo_ai_llm::Model::default_model();
        model.api = mavo_ai_llm::Api::OpenAiCompletions;
        model.base_url = "http://127.0.0.1:9/v1";
        m->model = model;
        m->api_key = "k";
    });
    auto r = run(cs::session_navigate_with_summary(ctx, "a3"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tree().entries.size(), 7u);
    EXPECT_EQ(testing::read_file(p), before);
    EXPECT_EQ(agent_texts().back(), "second answer");
}

// While the summary request hangs, the navigation must not hold what other session commands need,
// and Stop must be able to end it without any change to the session.
TEST_F(SessionCommands, StalledBranchSummaryHoldsNoLockAndStopEndsIt) {
    using namespace std::chrono_literals;
    // Declared before the two futures and so destroyed after them. Their destructors may wait for
    // a thread that is still talking to this server.
    tarnel_testsupport::StandInModelServer server;
    auto stalled = tarnel_testsupport::ScriptedResponse::json(200, "{}");
    stalled.stall_before_headers = true;
    server.enqueue("/v1/chat/completions", stalled);
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    std::string before = testing::read_file(p);
    with_field(app_state().session_manager, [&](auto& m) {
        auto model = mavo_ai_llm::Model::default_model();
        model.api = mavo_ai_llm::Api::OpenAiCompletions;
        model.base_url = server.base_url() + "/v1";
        m->model = model;
        m->api_key = "k";
    });
    // Runs on its own thread because it will not return until the request ends or is stopped.
    auto navigation = std::async(std::launch::async, [&] { return run(cs::session_navigate_with_summary(ctx, "a3")); });
    // Waits until the request has arrived, so that from here on the navigation is known to be in
    // the middle of its summary. Without this the other commands could finish before it had even
    // started.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    // The limits below only bound a hang: the commands answer at once.
    auto others = std::async(std::launch::async, [&] {
        auto info = rt::block_on(cs::get_current_session_info(ctx));
        auto tree = rt::block_on(cs::session_get_tree(ctx));
        return info.has_value() && tree.has_value();
    });
    if (others.wait_for(10s) != std::future_status::ready) {
        // FAIL returns from the test, and the destructor of a future from std::async blocks until
        // its task is done. With the server still stalling, that wait could hang the whole run, so
        // the server is stopped first. The same holds for the second time limit below.
        server.stop();  // lets the stalled request fail so the test can end
        FAIL() << "the session commands waited for the stalled summary request";
    }
    EXPECT_TRUE(others.get());
    ASSERT_TRUE(rt::block_on(commands::stop_streaming(ctx)).has_value());
    if (navigation.wait_for(10s) != std::future_status::ready) {
        server.stop();
        FAIL() << "Stop did not end the summary request";
    }
    auto r = navigation.get();
    // Being stopped is reported as an error and not as a navigation without a summary. The tree
    // size and the file's bytes back up the promise in the message that nothing was changed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Branch summary stopped; nothing was changed");
    EXPECT_EQ(tree().entries.size(), 7u);
    EXPECT_EQ(testing::read_file(p), before);
}

TEST_F(SessionCommands, NavigateWithSummaryWritesTheBranchSummary) {
    tarnel_testsupport::StandInModelServer server;
    // A chat completion reply with one choice. The content has two spaces at each end, which the
    // stored summary must not have, while the non-ASCII character and the markup inside must pass
    // through unchanged.
    Value reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "  Asked twice; 鸭 <b> left open.  "}}}}}}};
    server.enqueue("/v1/chat/completions", tarnel_testsupport::ScriptedResponse::json(200, reply.dump()));
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    with_field(app_state().session_manager, [&](auto& m) {
        auto model = mavo_ai_llm::Model::default_model();
        model.api = mavo_ai_llm::Api::OpenAiCompletions;
        model.base_url = server.base_url() + "/v1";
        m->model = model;
        m->api_key = "k";
    });
    auto r = run(cs::session_navigate_with_summary(ctx, "a3"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["navigated_to"], "a3");
    EXPECT_EQ((*r)["summary_generated"], true);
    EXPECT_EQ((*r)["summary"], "Asked twice; 鸭 <b> left open.");
    // The summary was asked for the branch being left (u2, a2), not the one reached.
    auto requests = server.requests();
    // One reply was queued and one request is expected. Its body must hold text of u2, which is
    // being left, and none of u3, which is where the session is going.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("second question"), std::string::npos);
    EXPECT_EQ(requests[0].body.find("side question"), std::string::npos);

    // The file: the left branch is gone, the summary hangs under the target and is the leaf.
    auto entries = ss::SessionPersistence::load_entries(p);
    ASSERT_TRUE(entries.has_value());
    std::set<std::string> ids;
    // Points into entries, so it is valid only as long as that vector is neither changed nor
    // destroyed. It stays null if the file holds no branch summary, which the assertion after the
    // loop catches before the first use.
    const ss::BranchSummaryEntry* summary = nullptr;
    for (const auto& e : *entries) {
        if (e.is_session_state()) continue;
        ids.insert(e.id());
        if (auto b = e.get_if<ss::BranchSummaryEntry>()) summary = b;
    }
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->summary, "Asked twice; 鸭 <b> left open.");
    // The summary hangs below the target, with from_id recording the leaf that was left.
    // Continuing from here therefore gives the path s0, u1, a1, u3, a3, summary.
    EXPECT_EQ(summary->parent_id, std::optional<std::string>("a3"));
    EXPECT_EQ(summary->from_id, "a2");
    // The summary's id is made at run time, so it is taken from the entry itself. What the set
    // then proves is that u2 and a2 are gone and nothing else was added.
    EXPECT_EQ(ids, (std::set<std::string>{"s0", "u1", "a1", "u3", "a3", summary->id}));
    EXPECT_EQ(tree().current_leaf_id, std::optional<std::string>(summary->id));
    // Loading the file again gives the same path: the summary is kept for the agent too.
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    auto texts = agent_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("Asked twice; 鸭 <b> left open."), std::string::npos) << texts.back();
}

// Extends the example by a4 and u5 and gives the file three markers in all. The view must show
// nine nodes, the seven of branched() and the two new ones. Markers have no parent, so if they
// were let through they would appear as extra roots.
TEST_F(SessionCommands, TreeViewShowsNodesPreviewsAndNoMarkersAsRoots) {
    auto entries = branched();
    // An answer with a text block and a tool call. Its preview is expected to join the two with a
    // space, with the call written as its name and its arguments in compact JSON.
    am::AssistantMessageData a{{ContentBlock::text("Hello"),
                                ContentBlock::ToolCall{"c1", "read", Value{{"path", "x"}}, std::nullopt}},
                               at(7), std::nullopt, std::nullopt};
    entries.push_back(msg("a4", "a2", 7, a));
    std::string cjk;
    for (int i = 0; i < 60; ++i) cjk += "文";
    entries.push_back(msg("u5", "a4", 8, user(cjk, 8)));
    entries.push_back(state_marker("u5", "2026-01-01T00:01:00+00:00"));
    entries.push_back(state_marker("u5", "2026-01-01T00:02:00+00:00"));
    fs::path p = put("--w--/s.jsonl", file_text("id", entries));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    auto view = run(cs::session_get_tree(ctx));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ((*view)["root_id"], "s0");
    EXPECT_EQ((*view)["current_leaf_id"], "u5");
    const Value& nodes = (*view)["nodes"];
    ASSERT_EQ(nodes.size(), 9u);
    std::size_t roots = 0;
    std::map<std::string, Value> by_id;
    for (const auto& n : nodes) {
        // Counts the nodes without a parent and indexes all nodes by id, since the checks below,
        // apart from the root's place in front, should not depend on their order.
        if (n["parent_id"].is_null()) ++roots;
        by_id[n["id"].get<std::string>()] = n;
    }
    EXPECT_EQ(roots, 1u);
    EXPECT_EQ(nodes[0]["id"], "s0");
    EXPECT_EQ(by_id["s0"]["entry_type"], "other");
    EXPECT_EQ(by_id["s0"]["preview"], "Entry");
    EXPECT_EQ(by_id["a4"]["preview"], "Hello ToolCall(read: {\"path\":\"x\"})");
    // The 60 characters are cut to 50 with nothing added at the end. Each takes three bytes, so
    // the expected text is the first 150 bytes.
    EXPECT_EQ(by_id["u5"]["preview"], cjk.substr(0, 50 * 3));
    // u2 and u3. The view shows both branches, not just the path to the current leaf.
    EXPECT_EQ(by_id["a1"]["children"].size(), 2u);
    EXPECT_EQ(by_id["u1"]["timestamp"], "2026-01-01T00:00:01+00:00");
}

// A long conversation's tree view holds the newest entries and the way back
// from the current one; entries whose parent is left out are drawn as roots.
TEST(SessionTreeView, ALongConversationIsCutToTheNewestAndTheCurrentWay) {
    ss::SessionTree tree;
    auto add = [&](ss::SessionEntry e) { tree.entries.emplace(e.id(), std::move(e)); };
    add(start("c0"));
    // Builds one straight chain, c0 to c19, with rising times, so "newest" and "furthest from the
    // root" mean the same entries here. The current leaf is set to c5, far from the newest end.
    for (int i = 1; i < 20; ++i)
        add(msg("c" + std::to_string(i), "c" + std::to_string(i - 1), i, user("q" + std::to_string(i), i)));
    add(state_marker("c5", "2026-01-01T00:01:00+00:00"));
    tree.root_id = "c0";
    tree.current_leaf_id = "c5";

    Value whole = cs::tree_view(tree);
    // The tree holds 21 entries, but the marker is not drawn, so the whole view has 20 nodes and
    // nothing is counted as omitted.
    EXPECT_EQ(whole["nodes"].size(), 20u);
    EXPECT_EQ(whole["omitted"], 0);

    // With a limit of 8 the newest eight are c12 to c19. The current leaf c5 and its parent c4
    // come on top, so ten nodes are shown and ten omitted. The limit is therefore not a strict
    // upper bound on the number of nodes.
    Value cut = cs::tree_view(tree, 8);
    std::vector<std::string> ids;
    std::set<std::string> shown;
    for (const auto& n : cut["nodes"]) {
        ids.push_back(n["id"].get<std::string>());
        shown.insert(ids.back());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"c4", "c5", "c12", "c13", "c14", "c15", "c16", "c17", "c18", "c19"}));
    EXPECT_EQ(cut["omitted"], 10);
    EXPECT_EQ(cut["current_leaf_id"], "c5");
    // No shown node may point at one that is left out. c4 and c12 lose their parents c3 and c11
    // and become roots, and c5 must not list c6 as a child.
    for (const auto& n : cut["nodes"]) {
        const std::string id = n["id"].get<std::string>();
        if (id == "c4" || id == "c12") EXPECT_TRUE(n["parent_id"].is_null()) << id;
        else EXPECT_TRUE(shown.contains(n["parent_id"].get<std::string>())) << id;
        for (const auto& c : n["children"]) EXPECT_TRUE(shown.contains(c.get<std::string>())) << id;
    }
}

// A save writes the whole tree back to the file it was loaded from, not just the current path.
// Eight entries come back: the seven of the tree and a marker, which stands last.
TEST_F(SessionCommands, SaveRewritesEveryBranchAtomically) {
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    auto r = run(cs::session_save(ctx));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, p.string());
    auto header = ss::SessionPersistence::load_header(p);
    EXPECT_EQ((*header)->id, "old-id");
    auto entries = ss::SessionPersistence::load_entries(p);
    EXPECT_EQ(entries->size(), 8u);
    EXPECT_TRUE(entries->back().is_session_state());
    // Nothing is left beside the file.
    std::size_t n = 0;
    // The iterator also reports hidden files, so a temporary file left over from the rewrite would
    // raise the count above 1.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(p.parent_path())) ++n;
    EXPECT_EQ(n, 1u);
}

// What a real WebKit view (under Xvfb) draws from an exported page: its
// title, header and rows, as export_page_check.py prints them; an object
// without "page" when the page could not be drawn.
Value drawn_export_page(const std::string& path) {
    // The path stands between single quotes in a shell command, so it must not contain a single
    // quote itself. Error output is thrown away so that only the script's own printed result is
    // read.
    std::string cmd = "xvfb-run -a /usr/bin/python3 " TARNEL_SOURCE_DIR "/src/tests/e2e/export_page_check.py '" + path +
                      "' 2>/dev/null";
    std::string printed;
    // If the command cannot be started, printed stays empty and the function still returns an
    // object without "page".
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) printed.append(buf, n);
        ::pclose(f);
    }
    // Text that is not JSON gives a discarded value instead of an exception. It is then returned
    // under "printed", so the caller's failure message shows what the command really wrote.
    Value seen = Value::parse(printed, nullptr, false);
    return seen.is_object() ? seen : Value{{"printed", printed}};
}

TEST_F(SessionCommands, ExportWritesAPageWhoseDataCannotCloseTheScript) {
    std::vector<ss::SessionEntry> entries = {start("s0"), msg("u1", "s0", 1, user("show <b>me</b>", 1))};
    // The tool result tries to end the page's script element, open another one and start an HTML
    // comment. As the session data is embedded in a script, any of these would take effect if it
    // were written out unchanged.
    entries.push_back(msg("t1", "u1", 2,
                          am::ToolResultMessageData{"c1", "browser",
                                                    {ContentBlock::text("</script><script>window.__injected=1</script><!--")},
                                                    false, at(2)}));
    entries.push_back(msg("a1", "t1", 3, assistant("done", 3)));
    entries.push_back(state_marker("a1", "2026-01-01T00:00:05+00:00"));
    fs::path p = put("--w--/s.jsonl", file_text("abcdefgh-1234", entries));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    // Set after the load, because loading gives the session the name of its file. The name ends up
    // in the page's title, so it carries markup of its own.
    with_field(app_state().session_manager, [](auto& m) { m->name = "a </title><b>x & y"; });
    auto r = run(cs::export_session(ctx));
    ASSERT_TRUE(r.has_value()) << r.error();
    fs::path out(*r);
    EXPECT_EQ(out.parent_path(), home.identity_dir() / "export");
    // The file name uses the first eight characters of the id, here everything before the dash.
    EXPECT_TRUE(out.filename().string().starts_with("session_abcdefgh_"));
    std::string page = testing::read_file(out);
    // Only the page's own script element is closed.
    std::size_t closes = 0;
    // Counts every closing script tag, moving on by one character after each find. The tag in the
    // tool result must not be among them.
    for (auto at = page.find("</script"); at != std::string::npos; at = page.find("</script", at + 1)) ++closes;
    EXPECT_EQ(closes, 1u);
    EXPECT_EQ(page.find("<!--"), std::string::npos);
    EXPECT_NE(page.find("\\u003c/script>\\u003cscript>window.__injected=1"), std::string::npos);
    // u1, t1 and a1; the start entry and the marker are not counted.
    EXPECT_NE(page.find("\"message_count\":3"), std::string::npos);

    // What a real WebKit view draws from it: the texts as text, one script.
    Value seen = drawn_export_page(out.string());
    ASSERT_TRUE(seen.contains("page")) << seen.dump();
    const Value& drawn = seen["page"];
    // The checks on the drawn page complement those on its source: they show that the texts reach
    // the reader unchanged and that window.__injected was not set.
    EXPECT_EQ(drawn["title"], "Session Export - a </title><b>x & y");
    EXPECT_EQ(drawn["scripts"], 1);
    EXPECT_EQ(drawn["injected"], false);
    EXPECT_EQ(drawn["id"], "abcdefgh-1234");
    EXPECT_EQ(drawn["count"], "3");
    ASSERT_EQ(drawn["rows"].size(), 3u);
    EXPECT_EQ(drawn["rows"][0]["cls"], "message user");
    EXPECT_EQ(drawn["rows"][0]["text"], "show <b>me</b>");
    // The "<b>" of the user's message is part of the visible text, so no element may have been
    // made from it.
    EXPECT_EQ(drawn["rows"][0]["markup"], 0);
    EXPECT_EQ(drawn["rows"][1]["label"], "tool result");
    EXPECT_EQ(drawn["rows"][1]["text"], "</script><script>window.__injected=1</script><!--");
    EXPECT_EQ(drawn["rows"][2]["text"], "done");
}

// The page is read later in a browser, which obeys direction controls: in
// text the user did not write (a tool's result, an answer, the folder's name
// as the title) they are drawn as marks; the user's own message stays as typed.
TEST_F(SessionCommands, ExportDrawsTheDirectionControlsOfTextTheUserDidNotWriteAsMarks) {
    // The right-to-left override, which makes the characters after it run backwards on screen. The
    // tool result below would then look like "invoiceexe.txt" although the name really ends in
    // ".exe".
    const std::string rlo = "\u202E";
    std::vector<ss::SessionEntry> entries = {start("s0"), msg("u1", "s0", 1, user("my " + rlo + "own", 1))};
    entries.push_back(msg("t1", "u1", 2,
                          am::ToolResultMessageData{"c1", "glob", {ContentBlock::text("invoice" + rlo + "txt.exe")},
                                                    false, at(2)}));
    entries.push_back(msg("a1", "t1", 3, assistant("see amount" + rlo + "due", 3)));
    entries.push_back(state_marker("a1", "2026-01-01T00:00:05+00:00"));
    fs::path p = put("--w--/s.jsonl", file_text("abcdefgh-5678", entries));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    with_field(app_state().session_manager, [&](auto& m) { m->name = "repo" + rlo + "gpj.exe"; });
    auto r = run(cs::export_session(ctx));
    ASSERT_TRUE(r.has_value()) << r.error();
    Value seen = drawn_export_page(*r);
    ASSERT_TRUE(seen.contains("page")) << seen.dump();
    const Value& drawn = seen["page"];
    // The control is replaced by the visible text "[U+202E]", so the reader sees the characters in
    // their true order and also that something was there.
    EXPECT_EQ(drawn["title"], "Session Export - repo[U+202E]gpj.exe");
    ASSERT_EQ(drawn["rows"].size(), 3u);
    // The one row in which the raw control is expected to survive, because the user typed it.
    EXPECT_EQ(drawn["rows"][0]["text"], "my " + rlo + "own");
    EXPECT_EQ(drawn["rows"][1]["text"], "invoice[U+202E]txt.exe");
    EXPECT_EQ(drawn["rows"][2]["text"], "see amount[U+202E]due");
}

// Takes away the manager that SetUp installed. Every command must answer with an error rather than
// use an empty field. The wording differs by command: fork and export have texts of their own.
TEST_F(SessionCommands, CommandsBeforeInitialiseSayNoManager) {
    with_field(app_state().session_manager, [](auto& m) { m.reset(); });
    EXPECT_EQ(run(cs::session_get_tree(ctx)).error(), "Session manager not initialized");
    EXPECT_EQ(run(cs::session_save(ctx)).error(), "Session manager not initialized");
    EXPECT_EQ(run(cs::session_fork(ctx)).error(), "Session manager not initialized or no current session");
    EXPECT_EQ(run(cs::export_session(ctx)).error(), "No session to export");
    EXPECT_EQ(run(cs::get_current_session_info(ctx)).error(), "Session manager not initialized");
}

// Here modified is the time of the last message, at(6), and neither the marker's 00:00:10 nor the
// time of the file on disk, which is what the session list reports under the same key. The created
// time comes from the header.
TEST_F(SessionCommands, InfoDescribesTheOpenSession) {
    fs::path p = put("--w--/s.jsonl", file_text("info-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    auto info = run(cs::get_current_session_info(ctx));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["id"], "info-id");
    EXPECT_EQ((*info)["name"], "s");
    EXPECT_EQ((*info)["path"], p.string());
    EXPECT_EQ((*info)["created"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ((*info)["modified"], "2026-01-01T00:00:06+00:00");
    EXPECT_EQ((*info)["message_count"], 6);
}

}  // namespace
}  // namespace mavo_agent_lib

// --- hostile input --------------------------------------------------------

namespace mavo_agent_lib {
namespace session_commands_test {

// The count includes the descriptor that the iterator itself has open while it reads the folder.
// That adds the same one to every call, so compare two results rather than read one as an exact
// number.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Every damaged file is listed, loaded, shown as a tree, saved, exported and read back. What can
// be read must survive the save, and what is no session at all must be refused without being
// touched.
TEST_F(SessionCommands, CorruptFilesNeitherBreakTheListNorLoseReadableEntries) {
    auto good = branched();
    std::string header_line = file_text("cut-id", {});
    std::string text = file_text("cut-id", good);
    // The marker is the last line, so the seven tree entries before it stay complete and the load
    // has to find a current leaf without a readable marker.
    std::string cut = text.substr(0, text.size() - 20);  // the marker line cut short
    std::string binary(4096, '\0');
    // 131 is odd, so each run of 256 bytes holds every byte value once, zero and newline among
    // them. The first line is then no header, and the file must not be listed.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131) % 256);
    // Entries whose parents run in a circle, and one whose parent is missing.
    std::vector<ss::SessionEntry> circle = {msg("c1", "c2", 1, user("one", 1)), msg("c2", "c1", 2, assistant("two", 2)),
                                            msg("c3", "nowhere", 3, user("orphan", 3)), state_marker("c1", "x")};
    // Not JSON, JSON of the wrong kind, control bytes, and a message whose id is a number. The
    // good entry after them shows that reading goes on past lines it cannot use.
    std::string garbage_lines = header_line + "{not json\n[1,2]\n\x01\x02\n{\"type\":\"Message\",\"id\":5}\n" +
                                ss::SessionEntry(msg("g1", std::nullopt, 1, user("kept 鸭 <b>", 1))).serialize() + "\n";
    // A line that is not UTF-8 hides nothing else: the file is listed and
    // loads, and the line stays in the file as it is.
    std::string bad_bytes = header_line + "\xff\xfe\n" + ss::SessionEntry(msg("b1", std::nullopt, 1, user("q", 1))).serialize() + "\n";
    // One line of eight mebibytes with a short message behind it. The short one must still be read
    // and become the last message the agent holds.
    std::string huge = file_text("huge-id", {start("s0"), msg("h1", "s0", 1, user(std::string(8 << 20, 'x'), 1)),
                                             msg("h2", "h1", 2, assistant("after the big one", 2))});
    struct Case {
        std::string name, text;
    };
    std::vector<Case> cases = {{"cut.jsonl", cut},           {"binary.jsonl", binary}, {"bad-bytes.jsonl", bad_bytes},
                               {"circle.jsonl", file_text("circle-id", circle)},
                               {"garbage.jsonl", garbage_lines}, {"huge.jsonl", huge},
                               {"header-only.jsonl", header_line}};
    for (const auto& c : cases) put("h/" + c.name, c.text);
    // A folder whose name ends like a session file; it must be passed over.
    fs::create_directories(sessions() / "h" / "folder.jsonl");

    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value()) << list.error();
    std::set<std::string> listed;
    for (const auto& row : *list) listed.insert(row["name"].get<std::string>());
    EXPECT_FALSE(listed.contains("binary"));
    EXPECT_FALSE(listed.contains("folder"));
    for (auto name : {"cut", "circle", "garbage", "huge", "header-only", "bad-bytes"})
        EXPECT_TRUE(listed.contains(name)) << name;

    for (const auto& c : cases) {
        fs::path p = sessions() / "h" / c.name;
        auto r = run(cs::session_load(ctx, p.string()));
        if (c.name == "binary.jsonl") {
            EXPECT_FALSE(r.has_value());
            EXPECT_EQ(testing::read_file(p), c.text);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        // Loading alone never rewrites a file because of what it holds.
        if (c.name == "bad-bytes.jsonl") EXPECT_EQ(testing::read_file(p), c.text);
        // Every command still answers on what was read.
        auto tree_view = run(cs::session_get_tree(ctx));
        ASSERT_TRUE(tree_view.has_value()) << c.name;
        ASSERT_TRUE(run(cs::get_agent_messages(ctx)).has_value()) << c.name;
        ASSERT_TRUE(run(cs::session_save(ctx)).has_value()) << c.name;
        auto page = run(cs::export_session(ctx));
        // A session with a header and no entries loads and saves, but has no leaf to export. If
        // the export did succeed, the left side would be an empty string and the comparison would
        // fail.
        if (c.name == "header-only.jsonl")  // nothing to export: a clear refusal
            EXPECT_EQ(page ? std::string() : page.error(), "Failed to export session: Session error: No current leaf");
        else
            ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error();
        // The file is read after the save, so these ids are what the rewrite kept, not what the
        // damaged original held.
        auto entries = ss::SessionPersistence::load_entries(p);
        ASSERT_TRUE(entries.has_value()) << c.name;
        std::set<std::string> ids;
        for (const auto& e : *entries)
            if (!e.is_session_state()) ids.insert(e.id());
        if (c.name == "cut.jsonl") EXPECT_EQ(ids.size(), 7u);
        if (c.name == "circle.jsonl") EXPECT_EQ(ids, (std::set<std::string>{"c1", "c2", "c3"}));
        if (c.name == "garbage.jsonl") EXPECT_TRUE(ids.contains("g1"));
        if (c.name == "bad-bytes.jsonl") {
            EXPECT_TRUE(ids.contains("b1"));
            // The unreadable bytes are still there as a line of their own, even though the file
            // has been rewritten in between.
            EXPECT_NE(testing::read_file(p).find("\n\xff\xfe\n"), std::string::npos);
        }
        if (c.name == "huge.jsonl") EXPECT_EQ(agent_texts().back(), "after the big one");
    }
    // Navigating inside the circle ends.
    fs::path circle_path = sessions() / "h" / "circle.jsonl";
    // Loads the circle again, since the loop has left another session open. The results of the
    // next two calls are ignored: either outcome will do as long as the calls return.
    ASSERT_TRUE(run(cs::session_load(ctx, circle_path.string())).has_value());
    (void)run(cs::session_navigate_to(ctx, "c2"));
    (void)run(cs::session_fork_at(ctx, "c1"));
}

TEST_F(SessionCommands, PipesAndUnreadableFilesAreLeftOutWithANotice) {
    fs::path good = put("--w--/good.jsonl", file_text("good-id", branched()));
    fs::path pipe = sessions() / "--w--" / "pipe.jsonl";
    // Opening a pipe for reading normally blocks until someone opens it for writing, and here
    // nobody does. Any command that opened it like a regular file would hang the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::path headless = put("--w--/headless.jsonl", "no header here\n");
    testing::CapturedLog log;
    // None of these may wait for a writer of the pipe.
    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["path"], good.string());
    EXPECT_TRUE(log.contains("Session file left out of the list: " + pipe.string() + ": "));
    EXPECT_TRUE(log.contains("Session file left out of the list: " + headless.string() + ": "));
    // Loading the pipe by name gives an error that says what it is, while listing and resuming
    // simply pass over it and go on to the good session.
    auto loaded = run(cs::session_load(ctx, pipe.string()));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find("named pipe"), std::string::npos) << loaded.error();
    auto resumed = run(cs::session_resume(ctx));
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    EXPECT_EQ(*resumed, "Resumed session: " + good.string());
}

// What the user must hear of (a file left out of the list, a damaged line, a
// cut last line kept aside) reaches the page and the log file once, naming
// the file and the reason, though the log passes errors only.
TEST_F(SessionCommands, NoticesReachThePageAndTheLogFileOnceEach) {
    fs::path log_path = home.identity_dir() / "notices.log";
    std::FILE* log_file = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(log_file, nullptr);
    // The log has to be taken down first so that it can be installed again with this test's file
    // as its target. The relay set up afterwards carries notices to the app, where the recording
    // host collects them as events.
    mavo_base::log::detail::uninstall_for_tests();
    auto guard = install_log(log_file);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    commands::status::relay_notices(ctx.app);
    const auto earlier = mavo_base::log::notices_after(0);
    // Notices are numbered across the whole process and earlier tests may have caused some. The
    // last number so far is the base from which this test counts its own.
    const std::uint64_t start_seq = earlier.empty() ? 0 : earlier.back().seq;

    put("--w--/good.jsonl", file_text("good-id", branched()));
    fs::path dangling = sessions() / "--w--" / "gone.jsonl";
    // A link whose target was never created.
    fs::create_symlink(sessions() / "--w--" / "moved-away.jsonl", dangling);
    fs::path headless = put("--w--/headless.jsonl", "no header here\n");
    std::string text = file_text("dmg-id", {start("s0"), msg("u1", "s0", 1, user("first question", 1))});
    text += "this line was damaged\n";
    // Builds a file with one entry and cuts off its header line, which leaves just the serialized
    // line for a1. It stands after the damage, so it shows that reading continues.
    std::string rest = file_text("x", {msg("a1", "u1", 2, assistant("first answer", 2))});
    text += rest.substr(rest.find('\n') + 1);
    const std::string torn = R"({"type":"message","data":{"id":"u2","par)";
    fs::path damaged = put("--w--/damaged.jsonl", text + torn);

    // Listed twice and loaded twice: each notice is told once.
    for (int i = 0; i < 2; ++i) {
        auto list = run(cs::session_list(ctx));
        ASSERT_TRUE(list.has_value());
        EXPECT_EQ(list->size(), 2u);
        ASSERT_TRUE(run(cs::session_load(ctx, damaged.string())).has_value());
    }
    EXPECT_EQ(agent_texts(), (std::vector<std::string>{"first question", "first answer"}));
    // A save moves the cut line aside.
    ASSERT_TRUE(run(cs::session_save(ctx)).has_value());

    // In the order they arise: two from listing, two from loading and the last from saving. The
    // byte count in the last one is the length of torn, as nothing else was moved.
    const std::vector<std::string> expected = {
        "Session file left out of the list: " + dangling.string() + ": it is a link to a file that does not exist",
        "Session file left out of the list: " + headless.string() + ": its first line is no session header",
        "Line 4 of " + damaged.string() + " reads as no entry: kept as it is; the rest of the session is shown",
        "The last line of " + damaged.string() + " is unfinished (a write cut short): left out; the next write "
        "keeps it in " + damaged.string() + ".torn",
        "An unfinished last line (" + std::to_string(torn.size()) + " bytes) of " + damaged.string() +
            " was moved to " + damaged.string() + ".torn",
    };
    std::vector<std::string> told;
    for (const auto& [name, payload] : host->events)
        if (name == "notice") told.push_back(payload["text"].get<std::string>());
    for (const auto& e : expected) EXPECT_EQ(std::count(told.begin(), told.end(), e), 1) << e;
    // Each expected text was found once, so equal sizes mean that no further notice was sent.
    EXPECT_EQ(told.size(), expected.size()) << ::testing::PrintToString(told);
    // The page that asks afterwards gets the same, numbered in order.
    auto asked = run(commands::status::get_notices(ctx, start_seq));
    ASSERT_TRUE(asked.has_value());
    ASSERT_EQ(asked->size(), told.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ((*asked)[i]["text"], told[i]);
        EXPECT_EQ((*asked)[i]["seq"].get<std::uint64_t>(), start_seq + 1 + i);
    }
    EXPECT_TRUE(run(commands::status::get_notices(ctx, start_seq + told.size()))->empty());

    // Clears the relay and takes the log down before the file is closed, since both could still be
    // used by a later notice. Closing also flushes the file, so it has to happen before the text
    // is read back.
    mavo_base::log::on_notice({});
    guard->release();
    mavo_base::log::detail::uninstall_for_tests();
    std::fclose(log_file);
    const std::string written = testing::read_file(log_path);
    for (const auto& e : expected) {
        std::size_t first = written.find(e);
        EXPECT_NE(first, std::string::npos) << e << "\n" << written;
        if (first != std::string::npos) {
            EXPECT_EQ(written.find(e, first + 1), std::string::npos) << e;
        }
    }
    // The notices are written at WARN level, so they must get past a log that otherwise lets
    // errors through only.
    EXPECT_NE(written.find(" WARN notice::mavo_agent_lib"), std::string::npos) << written;
}

// The first message is about three mebibytes long. The list must carry a short beginning ending in
// "...", below 1000 bytes, and not the whole text.
TEST_F(SessionCommands, ListGivesAPreviewOfAHugeFirstMessage) {
    std::string big = "start " + std::string(3 << 20, 'x');
    put("--w--/big.jsonl", file_text("big-id", {start("s0"), msg("u1", "s0", 1, user(big, 1)),
                                                msg("a1", "u1", 2, assistant("ok", 2))}));
    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    std::string first = (*list)[0]["first_message"].get<std::string>();
    EXPECT_TRUE(first.starts_with("start xxx"));
    EXPECT_LT(first.size(), 1000u);
    EXPECT_TRUE(first.ends_with("..."));
}

// The list reads message lines by their start; lines written by hand in
// another form are still read, and a file that changed is read again.
TEST_F(SessionCommands, ListCountsHandWrittenLinesAndSeesAChangedFile) {
    std::string text = file_text("hand-id", {start("s0"), msg("a0", "s0", 1, assistant("an answer first", 1))});
    std::string spaced = msg("u1", "a0", 2, user("the question", 2)).serialize();
    // Makes sure that the 18 characters replaced next are exactly {"type":"Message", so that what
    // follows still joins up to valid JSON. The new beginning has the same meaning with other
    // spacing, so a plain comparison of the line's start does not match it.
    ASSERT_TRUE(spaced.starts_with(R"({"type":"Message",)"));
    spaced.replace(0, 18, R"(  { "type" : "Message", )");
    text += spaced + "\n";
    text += "garbage that is no entry\n";
    text += R"({"type":"Message","data":{"broken)" "\n";
    fs::path p = put("--w--/hand.jsonl", text);
    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["first_message"], "an answer first");
    // The broken line starts like a message and is counted as one.
    EXPECT_EQ((*list)[0]["message_count"], 3);

    // One more message appended: the row is read again, not taken from before.
    {
        // The inner block closes the stream, so the new line is in the file before the list is
        // asked for again.
        std::ofstream out(p, std::ios::app);
        out << msg("a1", "u1", 3, assistant("and more", 3)).serialize() << "\n";
    }
    list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)[0]["message_count"], 4);
    // A file whose header went missing leaves the list.
    testing::write_file(p, "no header\n" + text);
    list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 0u);
}

// The id is "ab/../cd", and all eight of its characters go into the file name. With the slashes
// left in, the path would lead through other folders; each becomes an underscore, so the page
// still lands directly in the export folder.
TEST_F(SessionCommands, ExportOfASessionWhoseIdHoldsASlash) {
    std::vector<ss::SessionEntry> entries = {start("s0"), msg("u1", "s0", 1, user("q", 1)),
                                             msg("a1", "u1", 2, assistant("a", 2)),
                                             state_marker("a1", "2026-01-01T00:00:05+00:00")};
    fs::path p = put("--w--/slash.jsonl", file_text("ab/../cd", entries));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    auto r = run(cs::export_session(ctx));
    ASSERT_TRUE(r.has_value()) << r.error();
    fs::path out(*r);
    EXPECT_EQ(out.parent_path(), home.identity_dir() / "export");
    EXPECT_TRUE(out.filename().string().starts_with("session_ab_.._cd_")) << out;
    EXPECT_TRUE(fs::is_regular_file(out));
}

TEST_F(SessionCommands, HundredsOfForksAndNavigationsKeepEveryFileWhole) {
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    // Taken after the load, so that whatever the session keeps open is already counted. A fork or
    // navigation that left one descriptor open would push the count at the end far beyond the
    // margin of two.
    std::size_t fds = open_descriptors();
    std::set<std::string> files;
    for (int i = 0; i < 200; ++i) {
        // Alternates between the two kinds of fork. Each one makes its new file the current
        // session, so the navigations after it rewrite that file and the next fork starts from it.
        auto r = (i % 2 == 0) ? run(cs::session_fork(ctx)) : run(cs::session_fork_at(ctx, "a2"));
        ASSERT_TRUE(r.has_value()) << i << ": " << r.error();
        files.insert(*r);
        // Navigating to the leaf again and again adds nothing to the file but its marker.
        for (int k = 0; k < 3; ++k) {
            auto nav = run(cs::session_navigate_to(ctx, "a2"));
            ASSERT_TRUE(nav.has_value()) << i << ": " << nav.error();
        }
    }
    // The set would be smaller than 200 if two forks had been given the same file name. The list
    // then shows these and the original, 201 in all.
    EXPECT_EQ(files.size(), 200u);
    EXPECT_LE(open_descriptors(), fds + 2);
    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 201u);
    for (const auto& f : files) {
        auto entries = ss::SessionPersistence::load_entries(f);
        ASSERT_TRUE(entries.has_value()) << f;
        std::size_t messages = 0;
        for (const auto& e : *entries) messages += e.is_session_state() ? 0 : 1;
        ASSERT_EQ(messages, 5u) << f;  // s0 u1 a1 u2 a2
        // Three navigations to the same leaf may leave at most one marker, so markers must not
        // pile up with each rewrite.
        ASSERT_LE(entries->size(), 6u) << f;  // and one marker
    }
    EXPECT_EQ(agent_texts(), (std::vector<std::string>{"first question", "first answer", "second question",
                                                      "second answer"}));
}

// Rewriting an existing file must keep the mode the user gave it, while new files follow the
// umask. The umask belongs to the whole process, so it is restored at the end.
TEST_F(SessionCommands, UnderUmask077FilesArePrivateAndUserModesAreKept) {
    mode_t old = ::umask(077);
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    fs::permissions(p, fs::perms(0644));
    ASSERT_TRUE(run(cs::session_load(ctx, p.string())).has_value());
    ASSERT_TRUE(run(cs::session_navigate_to(ctx, "a3")).has_value());
    ASSERT_TRUE(run(cs::session_save(ctx)).has_value());
    // Two rewrites have happened under umask 077. Had the file been replaced by a new one without
    // copying the mode, it would now be 0600.
    EXPECT_EQ(static_cast<int>(fs::status(p).permissions() & fs::perms::mask), 0644);
    auto fork = run(cs::session_fork(ctx));
    ASSERT_TRUE(fork.has_value()) << fork.error();
    EXPECT_EQ(static_cast<int>(fs::status(*fork).permissions() & fs::perms::mask), 0600);
    auto page = run(cs::export_session(ctx));
    ASSERT_TRUE(page.has_value()) << page.error();
    // Only the bits for group and others are checked; the owner's bits are left open.
    EXPECT_EQ(static_cast<int>(fs::status(*page).permissions() & fs::perms::all) & 077, 0);
    ::umask(old);
}

// The test runs itself once more in a process of its own, which it kills
// at random moments while that one rewrites the session file over and over.
TEST_F(SessionCommands, KillDuringRewritesLeavesAWholeFile) {
    // The branch taken by the second process. It works on the file named in the variable, not on
    // one in its own home, and does not return from the loop: the kill is what ends it.
    if (const char* path = std::getenv("TARNEL_SESSION_REWRITE_LOOP")) {
        ASSERT_TRUE(run(cs::session_load(ctx, path)).has_value());
        std::printf("ready\n");
        // Output to a pipe is buffered in blocks, so without the flush the word would stay in this
        // process and the parent would wait for it in vain.
        std::fflush(stdout);
        for (;;) {
            (void)run(cs::session_save(ctx));
            (void)run(cs::session_navigate_to(ctx, "a2"));
        }
    }
    fs::path p = put("--w--/s.jsonl", file_text("old-id", branched()));
    std::string self = fs::read_symlink("/proc/self/exe");
    // A fixed seed gives the same series of delays in each run. Where the kill falls within a
    // rewrite still varies with the machine's timing.
    std::mt19937 rng(7);
    for (int round = 0; round < 25; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = tarnel_testsupport::fork_helper();
        ASSERT_GE(pid, 0);
        // The child sends its output into the pipe and then replaces itself with this same
        // program, limited to this one test. If that fails it leaves through _exit, which skips
        // the exit handlers inherited from the parent.
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::setenv("TARNEL_SESSION_REWRITE_LOOP", p.c_str(), 1);
            // The killed run never removes its own scratch folders: they go
            // inside this test's HOME, which this run removes.
            ::setenv("TMPDIR", home.path().c_str(), 1);
            ::execl(self.c_str(), self.c_str(), "--gtest_filter=SessionCommands.KillDuringRewritesLeavesAWholeFile",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Wait for the child to be inside its loop, then kill it at once.
        std::string seen;
        char buf[256];
        // The test framework prints lines of its own first and a read can end in mid-word, so the
        // output is gathered and searched as a whole. The parent has closed its write end, so if
        // the child dies early the read returns 0 and the loop ends.
        while (seen.find("ready") == std::string::npos) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        ::usleep(std::uniform_int_distribution<int>(0, 40000)(rng));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out[0]);
        // Checked after the child has been waited for and the pipe closed, so a failure here
        // leaves neither behind. The wait also means that nobody is writing the file while it is
        // examined below.
        ASSERT_NE(seen.find("ready"), std::string::npos) << seen;
        auto header = ss::SessionPersistence::load_header(p);
        ASSERT_TRUE(header && *header) << round;
        EXPECT_EQ((*header)->id, "old-id");
        auto entries = ss::SessionPersistence::load_entries(p);
        ASSERT_TRUE(entries.has_value());
        std::set<std::string> ids;
        for (const auto& e : *entries)
            if (!e.is_session_state()) ids.insert(e.id());
        // The file before or after a navigation, never a mix or a part.
        std::set<std::string> all = {"s0", "u1", "a1", "u2", "a2", "u3", "a3"};
        // What navigating to a2 leaves. Once one such rewrite has been completed the side branch
        // is gone, so later rounds start from this smaller file. Both sets are whole states,
        // whereas a missing a2 or a lone u3 would mean a half-written file.
        std::set<std::string> pruned = {"s0", "u1", "a1", "u2", "a2"};
        ASSERT_TRUE(ids == all || ids == pruned) << round;
    }
    // Writes cut short leave only hidden temporary files, never a second session.
    auto list = run(cs::session_list(ctx));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace mavo_agent_lib
