// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Session files with more than one writer, and files written by hand, by a
// later version or damaged: a rewrite keeps every line it did not write and
// every line it does not understand, byte for byte; an append never hangs
// from a parent that another writer's rewrite took away; a damaged line
// hides only itself.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "session_test_support.hpp"
#include "tarnel_testsupport/small_disk.hpp"
#include "temp_home.hpp"

namespace session_writers_test {

using namespace tarnel_test;
using mavo_base::runtime::block_on;
using ses::SessionManager;
using ses::SessionPersistence;
namespace fs = std::filesystem;

class SessionWritersTest : public TempHome {
protected:
    static bool has_line(const fs::path& f, const std::string& line) {
        auto all = lines(f);
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    static std::string append(SessionManager& m, LlmRole role, std::string text) {
        auto r = block_on(m.append_message(llm(role, std::move(text))));
        EXPECT_TRUE(r) << r.error().to_string();
        return r.value_or("");
    }
    // A second window: a manager of its own over the same file.
    static std::unique_ptr<SessionManager> open_window(const fs::path& f) {
        auto m = SessionManager::create();
        EXPECT_TRUE(m);
        auto opened = SessionPersistence::open(f);
        EXPECT_TRUE(opened) << opened.error().to_string();
        block_on(m->load_session(std::move(opened->second), std::move(opened->first)));
        return std::make_unique<SessionManager>(std::move(*m));
    }
    static ses::SessionTree tree(SessionManager& m) { return block_on(m.current_session()); }
    // The texts of the messages from the root to the current leaf.
    static std::vector<std::string> path_texts(SessionManager& m) {
        auto t = tree(m);
        std::vector<std::string> out;
        if (!t.current_leaf_id) return out;
        auto path = ses::TreeNavigator(t).get_path_to(*t.current_leaf_id);
        if (!path) return out;
        for (const auto& id : *path) {
            auto e = t.get_entry(id)->get_if<ses::MessageEntry>();
            if (!e) continue;
            if (auto u = e->message.get_if<am::UserMessageData>())
                out.push_back(std::get<ContentBlock::Text>(u->content[0]).text);
            else if (auto a = e->message.get_if<am::AssistantMessageData>())
                out.push_back(std::get<ContentBlock::Text>(a->content[0]).text);
        }
        return out;
    }
    static std::string header_line() {
        return R"({"type":"session","version":1,"id":"hid","timestamp":"2025-03-01T10:20:30+00:00","cwd":"/w"})";
    }
    // Q1 A1 Q2 A2 Q3 A3, each the child of the one before.
    static std::vector<std::string> three_exchanges() {
        std::vector<std::string> out;
        const char* texts[] = {"Q1", "A1", "Q2", "A2", "Q3", "A3"};
        std::optional<std::string> parent;
        for (int i = 0; i < 6; ++i) {
            std::string id = texts[i];
            auto e = i % 2 ? assistant_entry(id, parent, {ContentBlock::text(texts[i])}, at(i))
                           : user_entry(id, parent, texts[i], at(i));
            out.push_back(e.serialize());
            parent = id;
        }
        return out;
    }
    fs::path file() const { return agent() / "default" / "sessions" / "--w--" / "s.jsonl"; }
    void write_lines(const std::vector<std::string>& all, bool final_newline = true) {
        std::string text;
        for (std::size_t i = 0; i < all.size(); ++i) {
            text += all[i];
            if (i + 1 < all.size() || final_newline) text += '\n';
        }
        write(file(), text);
    }
};

TEST_F(SessionWritersTest, SaveKeepsLinesAnotherProgramAppended) {
    auto lines_in = three_exchanges();
    lines_in.insert(lines_in.begin(), header_line());
    write_lines(lines_in);
    auto window = open_window(file());
    // An outside process appends four lines after the load.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SessionPersistence other(file(), "other", true, true);
        std::optional<std::string> parent = "A3";
        for (int i = 0; i < 4; ++i) {
            std::string id = "X" + std::to_string(i);
            if (!other.append_entry(user_entry(id, parent, "outside " + std::to_string(i), at(10 + i)))) _exit(1);
            parent = id;
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(block_on(window->save()));
    for (int i = 0; i < 4; ++i) {
        std::string id = "X" + std::to_string(i);
        std::string parent = i == 0 ? "A3" : "X" + std::to_string(i - 1);
        EXPECT_TRUE(has_line(file(), user_entry(id, parent, "outside " + std::to_string(i), at(10 + i)).serialize()))
            << id;
    }
    // Navigating keeps them too, and what they hang from.
    ASSERT_TRUE(block_on(window->navigate_to("A1")));
    for (const char* id : {"A3", "Q3", "X3"})
        EXPECT_NE(read(file()).find(std::string("\"id\":\"") + id + "\""), std::string::npos) << id;
}

namespace {

// Whether process `pid` waits for a file lock another holds: the kernel
// lists a waiter as "N: -> FLOCK ... <pid> ...".
bool waits_for_a_lock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    const std::string mark = " " + std::to_string(pid) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos) return true;
    return false;
}

// A byte from `fd` when one comes within `ms` milliseconds.
bool byte_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char c = 0;
    return ::read(fd, &c, 1) == 1;
}

}  // namespace

// Another process appends while this one rewrites, each line sent in the
// last moment of a rewrite (after its last look at the file, before its
// rename): the append waits for the rewrite and lands in the new file.
TEST_F(SessionWritersTest, AnotherProcessAppendingWhileRewritesReplaceTheFileLosesNoLine) {
    auto lines_in = three_exchanges();
    lines_in.insert(lines_in.begin(), header_line());
    write_lines(lines_in);
    auto window = open_window(file());
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    constexpr int kRounds = 16;
    auto outside_entry = [](int i) {
        return user_entry("X" + std::to_string(i), i == 0 ? std::optional<std::string>("A3")
                                                          : std::optional<std::string>("X" + std::to_string(i - 1)),
                          "outside " + std::to_string(i) + std::string(3000, 'x'), at(100 + i));
    };
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go[1]);
        ::close(done[0]);
        SessionPersistence other(file(), "other", true, true);
        for (int i = 0;; ++i) {
            char c = 0;
            if (::read(go[0], &c, 1) != 1 || c == 'q') _exit(0);
            if (!other.append_entry(outside_entry(i))) _exit(1);
            if (::write(done[1], "d", 1) != 1) _exit(2);
        }
    }
    ::close(go[0]);
    ::close(done[1]);
    int sent = 0;
    int answered = 0;
    bool hung = false;
    ses::set_before_replace_hook([&] {
        if (sent >= kRounds) return;
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ++sent;
        // Until the line is written or its writer waits for this rewrite;
        // the limit only bounds a hang.
        for (int waited = 0; answered < sent; waited += 5) {
            if (byte_within(done[0], 5)) ++answered;
            else if (waits_for_a_lock(pid)) return;
            if (waited > 60'000) {
                hung = true;
                return;
            }
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        auto r = block_on(window->save());
        ASSERT_TRUE(r) << r.error().to_string();
    }
    ses::set_before_replace_hook({});
    ASSERT_EQ(::write(go[1], "q", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(go[1]);
    ::close(done[0]);
    ASSERT_FALSE(hung);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(sent, kRounds);
    // Every outside line is there whole, and every line reads as an entry.
    for (int i = 0; i < kRounds; ++i)
        EXPECT_TRUE(has_line(file(), outside_entry(i).serialize())) << "X" << i;
    auto content = SessionPersistence::read_file(file());
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->damaged.empty());
    EXPECT_TRUE(content->kept.empty());
    for (const char* id : {"Q1", "A1", "Q2", "A2", "Q3", "A3"}) EXPECT_TRUE(content->ids.contains(id)) << id;
    EXPECT_FALSE(fs::exists(fs::path(file()) += ".torn"));
    // Nothing stays behind in the sessions folder.
    std::size_t in_folder = 0;
    for (const auto& item : fs::directory_iterator(file().parent_path())) {
        (void)item;
        ++in_folder;
    }
    EXPECT_EQ(in_folder, 1u);
}

// Two processes each appending and rewriting at their own pace, with no
// widened window: still no line lost or torn.
TEST_F(SessionWritersTest, TwoProcessesAppendingAndRewritingOneFileLoseNoLine) {
    auto lines_in = three_exchanges();
    lines_in.insert(lines_in.begin(), header_line());
    write_lines(lines_in);
    constexpr int kRounds = 60;
    auto entry_of = [](const std::string& who, int i) {
        return user_entry(who + std::to_string(i), std::nullopt, who + " " + std::to_string(i), at(200 + i));
    };
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SessionPersistence other(file(), "other", true, true);
        for (int i = 0; i < kRounds; ++i)
            if (!other.append_entry(entry_of("C", i))) _exit(1);
        _exit(0);
    }
    auto opened = SessionPersistence::open(file());
    ASSERT_TRUE(opened);
    SessionPersistence& mine = opened->first;
    std::vector<ses::SessionEntry> entries = opened->second;
    for (int i = 0; i < kRounds; ++i) {
        entries.push_back(entry_of("P", i));
        auto r = mine.rewrite(entries, entries.back().id());
        ASSERT_TRUE(r) << r.error().to_string();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(has_line(file(), entry_of("C", i).serialize())) << "C" << i;
        EXPECT_TRUE(has_line(file(), entry_of("P", i).serialize())) << "P" << i;
    }
    auto content = SessionPersistence::read_file(file());
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->damaged.empty());
    EXPECT_TRUE(content->kept.empty());
}

TEST_F(SessionWritersTest, TwoWindowsOnOneFileLoseNothing) {
    auto first = SessionManager::create();
    ASSERT_TRUE(first);
    append(*first, LlmRole::User, "q1");
    append(*first, LlmRole::Assistant, "a1");
    fs::path f = first->persistence()->file_path();
    auto second = open_window(f);
    // Window A goes on; window B saves and navigates with its older view.
    std::string q2 = append(*first, LlmRole::User, "q2 from A");
    std::string a2 = append(*first, LlmRole::Assistant, "a2 from A");
    ASSERT_TRUE(block_on(second->save()));
    auto t = tree(*second);
    std::string b_root = t.root_id;
    ASSERT_TRUE(block_on(second->navigate_to(*t.current_leaf_id)));
    EXPECT_NE(read(f).find("q2 from A"), std::string::npos);
    EXPECT_NE(read(f).find("a2 from A"), std::string::npos);
    // B's navigation cut its own view; A's next turn still hangs from
    // entries that are in the file.
    std::string a1 = [&] {
        auto tt = tree(*second);
        return *tt.current_leaf_id;
    }();
    ASSERT_TRUE(block_on(second->navigate_to(b_root)));
    append(*first, LlmRole::User, "q3 from A");
    auto back = open_window(f);
    EXPECT_EQ(path_texts(*back), (std::vector<std::string>{"q1", "a1", "q2 from A", "a2 from A", "q3 from A"}));
    (void)q2;
    (void)a2;
    (void)a1;
}

// A full disk refuses a turn's lines: the turn stays in memory and is
// written, in order, before the next line that reaches the file, so no
// entry in the file hangs from one that is not there.
TEST_F(SessionWritersTest, TurnsAFullDiskRefusedAreSavedWithTheNextWrite) {
    tarnel_testsupport::SmallDisk disk(home_ / ".tarnel");
    if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
    auto m = SessionManager::create();
    ASSERT_TRUE(m);
    append(*m, LlmRole::User, "q1");
    append(*m, LlmRole::Assistant, "a1");
    const fs::path f = m->persistence()->file_path();
    ASSERT_TRUE(disk.fill());
    const std::string q2 = "q2 " + std::string(40000, 'q');
    const std::string a2 = "a2 " + std::string(40000, 'a');
    for (const std::string* text : {&q2, &a2}) {
        auto r = block_on(m->append_message(llm(text == &q2 ? LlmRole::User : LlmRole::Assistant, *text)));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("No space left on device"), std::string::npos) << r.error().to_string();
    }
    EXPECT_EQ(m->persistence()->unsaved_count(), 2u);
    EXPECT_EQ(read(f).find("q2 "), std::string::npos);
    disk.free();
    append(*m, LlmRole::User, "q3");
    EXPECT_EQ(m->persistence()->unsaved_count(), 0u);
    auto back = open_window(f);
    EXPECT_EQ(path_texts(*back), (std::vector<std::string>{"q1", "a1", q2, a2, "q3"}));
}

// Turns a full disk refused are held in memory: leaving the session (a new
// one, another one loaded, a fork) writes them first, and while that still
// fails the session is not left and the error says so.
TEST_F(SessionWritersTest, HeldTurnsAreSavedBeforeTheSessionIsLeft) {
    tarnel_testsupport::SmallDisk disk(home_ / ".tarnel");
    if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
    struct Route {
        const char* name;
        std::function<mavo_ai_core::CoreResult<void>(SessionManager&, const fs::path& other)> leave;
    };
    const std::vector<Route> routes = {
        {"a new session",
         [](SessionManager& m, const fs::path&) -> mavo_ai_core::CoreResult<void> {
             auto r = block_on(m.create_new_session(std::nullopt));
             if (!r) return std::unexpected(r.error());
             return {};
         }},
        {"another session loaded",
         [](SessionManager& m, const fs::path& other) -> mavo_ai_core::CoreResult<void> {
             auto opened = SessionPersistence::open(other);
             if (!opened) return std::unexpected(opened.error());
             return block_on(m.load_session(std::move(opened->second), std::move(opened->first)));
         }},
        {"a fork",
         [](SessionManager& m, const fs::path&) -> mavo_ai_core::CoreResult<void> {
             auto r = block_on(m.fork(m.cwd.value_or(".")));
             if (!r) return std::unexpected(r.error());
             return {};
         }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        auto other = SessionManager::create();
        ASSERT_TRUE(other);
        append(*other, LlmRole::User, "other q");
        append(*other, LlmRole::Assistant, "other a");
        auto m = SessionManager::create();
        ASSERT_TRUE(m);
        append(*m, LlmRole::User, "q1");
        append(*m, LlmRole::Assistant, "a1");
        const fs::path f = m->persistence()->file_path();
        const std::string id = m->session_id();
        ASSERT_TRUE(disk.fill());
        const std::string q2 = "q2 " + std::string(5000, 'q');
        const std::string a2 = "a2 " + std::string(5000, 'a');
        ASSERT_FALSE(block_on(m->append_message(llm(LlmRole::User, q2))));
        ASSERT_FALSE(block_on(m->append_message(llm(LlmRole::Assistant, a2))));
        ASSERT_EQ(m->persistence()->unsaved_count(), 2u);

        auto refused = route.leave(*m, other->persistence()->file_path());
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_string().find("2 entries of this session could not be saved to " + f.string()),
                  std::string::npos)
            << refused.error().to_string();
        EXPECT_NE(refused.error().to_string().find("No space left on device"), std::string::npos);
        EXPECT_EQ(m->session_id(), id);
        EXPECT_EQ(m->persistence()->file_path(), f);
        EXPECT_EQ(m->persistence()->unsaved_count(), 2u);
        EXPECT_EQ(path_texts(*m), (std::vector<std::string>{"q1", "a1", q2, a2}));

        disk.free();
        auto left = route.leave(*m, other->persistence()->file_path());
        ASSERT_TRUE(left) << left.error().to_string();
        EXPECT_NE(m->session_id(), id);
        auto back = open_window(f);
        EXPECT_EQ(path_texts(*back), (std::vector<std::string>{"q1", "a1", q2, a2}));
    }
}

// An outside program that does not take the folder's lock (a shell's `>>`)
// appends while a rewrite has read the file: its line is kept, after the
// rewritten text, not lost with the old file.
TEST_F(SessionWritersTest, ALineAppendedByAnotherProgramDuringARewriteIsKept) {
    auto lines_in = three_exchanges();
    lines_in.insert(lines_in.begin(), header_line());
    write_lines(lines_in);
    auto window = open_window(file());
    const std::string outside = user_entry("X1", std::string("A3"), "appended outside", at(50)).serialize();
    ses::set_before_replace_hook([&] { std::ofstream(file(), std::ios::app | std::ios::binary) << outside << "\n"; });
    auto r = block_on(window->save());
    ses::set_before_replace_hook({});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(has_line(file(), outside));
    auto content = SessionPersistence::read_file(file());
    ASSERT_TRUE(content);
    for (const char* id : {"Q1", "A3", "X1"}) EXPECT_TRUE(content->ids.contains(id)) << id;
}

// A rewrite holds no mapping of the file it replaces when it writes: the
// carrying of late appends counts a mapping as a program still holding the
// old file and waits for it, which made every fork and navigation slow.
TEST_F(SessionWritersTest, ARewriteNoLongerHoldsTheOldFileWhenItReplacesIt) {
    auto lines_in = three_exchanges();
    lines_in.insert(lines_in.begin(), header_line());
    write_lines(lines_in);
    auto window = open_window(file());
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    const std::string inode = " " + std::to_string(st.st_ino) + " ";
    std::string mapped;
    ses::set_before_replace_hook([&] {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find(inode) != std::string::npos && line.find(file().filename().string()) != std::string::npos)
                mapped += line + "\n";
    });
    auto r = block_on(window->save());
    ses::set_before_replace_hook({});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(mapped, "");
}

TEST_F(SessionWritersTest, RewriteKeepsUnknownFieldsKindsAndForms) {
    auto base = three_exchanges();
    // A later version's fields and kinds, and a number form this one would
    // write differently.
    std::string q1 = base[0];
    q1.insert(q1.rfind('}'), R"(,"x_future":{"a":[1,2.50]})");
    std::string a1 = base[1];
    a1.insert(a1.find("\"role\":\"assistant\"") + 18, R"(,"usage":{"input":12,"output":3},"stop_reason":"end_turn")");
    const std::string future = R"({"type":"Future","data":{"id":"F1","parent_id":"A3","x":1}})";
    const std::string plain = "notes written by hand";
    std::vector<std::string> all{header_line(), q1, a1, base[2], base[3], base[4], base[5], plain, future};
    write_lines(all, false);
    auto window = open_window(file());
    ASSERT_TRUE(block_on(window->save()));
    for (const auto& l : {q1, a1, plain, future}) EXPECT_TRUE(has_line(file(), l)) << l;
    // The next message keeps them as well: the complete last line was
    // closed with a line feed, not cut off.
    append(*window, LlmRole::User, "next");
    for (const auto& l : {q1, a1, plain, future}) EXPECT_TRUE(has_line(file(), l)) << l;
    EXPECT_FALSE(fs::exists(fs::path(file()) += ".torn"));
}

TEST_F(SessionWritersTest, CycleEntriesAreWrittenAsTheyStood) {
    auto base = three_exchanges();
    // Q1 and A1 name each other as parent.
    std::string q1 = user_entry("Q1", "A1", "Q1", at(0)).serialize();
    std::vector<std::string> all{header_line(), q1, base[1], base[2], base[3]};
    write_lines(all);
    auto window = open_window(file());
    ASSERT_TRUE(block_on(window->save()));
    EXPECT_TRUE(has_line(file(), q1));
    EXPECT_TRUE(has_line(file(), base[1]));
    for (const char* id : {"Q1", "A1"})
        EXPECT_EQ(read(file()).find(std::string("\"id\":\"") + id + "\",\"parent_id\":null"), std::string::npos) << id;
}

TEST_F(SessionWritersTest, TornLastLineIsKeptAside) {
    auto base = three_exchanges();
    std::string torn = base[5].substr(0, base[5].size() / 2);
    write_lines({header_line(), base[0], base[1], base[2], base[3], base[4], torn}, false);
    auto window = open_window(file());
    append(*window, LlmRole::User, "after the crash");
    fs::path aside = file();
    aside += ".torn";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(read(aside), torn + "\n");
    EXPECT_FALSE(has_line(file(), torn));
    // The save path keeps it aside the same way.
    write_lines({header_line(), base[0], base[1], "{\"type\":\"Mess"}, false);
    auto again = open_window(file());
    ASSERT_TRUE(block_on(again->save()));
    EXPECT_EQ(read(aside), torn + "\n" + "{\"type\":\"Mess\n");
}

TEST_F(SessionWritersTest, DamagedLineHidesOnlyItself) {
    auto base = three_exchanges();
    std::string nul_inside = base[2];
    nul_inside.insert(nul_inside.find("Q2\"}"), std::string(1, '\0'));
    std::string nul_block = base[2];
    nul_block.insert(nul_block.find("\"content\""), std::string(512, '\0'));
    std::string number_content = base[2];
    {
        auto at_content = number_content.find("\"content\":[");
        auto end = number_content.find(']', at_content);
        number_content.replace(at_content, end - at_content + 1, "\"content\":42");
    }
    // The id itself is gone: the chain goes on from the entry before.
    std::string nul_over_id = base[2];
    nul_over_id.replace(nul_over_id.find("\"data\""), 30, std::string(30, '\0'));
    struct Case {
        const char* name;
        std::string q2;
        std::vector<std::string> path;
    };
    const std::vector<std::string> without_q2{"Q1", "A1", "A2", "Q3", "A3"};
    for (const auto& c : std::vector<Case>{{"nul", nul_inside, without_q2},
                                           {"nul block", nul_block, without_q2},
                                           {"content is a number", number_content, without_q2},
                                           {"nul over the id", nul_over_id, without_q2}}) {
        write_lines({header_line(), base[0], base[1], c.q2, base[3], base[4], base[5]});
        auto window = open_window(file());
        EXPECT_EQ(path_texts(*window), c.path) << c.name;
        // A save writes the damaged line and its child as they were.
        ASSERT_TRUE(block_on(window->save())) << c.name;
        EXPECT_TRUE(has_line(file(), c.q2)) << c.name;
        EXPECT_TRUE(has_line(file(), base[3])) << c.name;
    }
}

TEST_F(SessionWritersTest, ByteOrderMarkIsSkipped) {
    auto base = three_exchanges();
    write(file(), "\xEF\xBB\xBF" + header_line() + "\n" + base[0] + "\n" + base[1] + "\n");
    auto header = SessionPersistence::load_header(file());
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->id, "hid");
    auto window = open_window(file());
    EXPECT_EQ(window->session_id(), "hid");
    EXPECT_EQ(path_texts(*window), (std::vector<std::string>{"Q1", "A1"}));
    ASSERT_TRUE(block_on(window->save()));
    // A rewrite keeps the file's mark, as every save of a user's file does.
    EXPECT_EQ(lines(file())[0], "\xEF\xBB\xBF" + header_line());
    auto again = open_window(file());
    EXPECT_EQ(path_texts(*again), (std::vector<std::string>{"Q1", "A1"}));
}

}  // namespace session_writers_test
