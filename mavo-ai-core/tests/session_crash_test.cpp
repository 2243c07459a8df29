// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Crash safety of session files: a child process appends to a session file
// (and now and then rewrites it) until it is killed with SIGKILL at a random
// moment, and every reload must give a readable session whose entries are a
// prefix of what was appended; hand-made files (lines the store cannot read,
// links, a missing line feed) lose nothing through a load and a save.

#include <gtest/gtest.h>
#include <tarnel_testsupport/test_helpers.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <functional>

#include "log_capture.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "session_test_support.hpp"
#include "temp_home.hpp"

namespace session_crash_test {

using namespace tarnel_test;
using ses::SessionPersistence;
namespace fs = std::filesystem;

ses::SessionEntry numbered(std::size_t i) {
    std::optional<std::string> parent;
    if (i > 0) parent = "e" + std::to_string(i - 1);
    std::string text(200 + (i * 37) % 3000, static_cast<char>('a' + i % 26));
    if (i % 2) return assistant_entry("e" + std::to_string(i), parent, {ContentBlock::text(text + " é")}, at(i));
    return user_entry("e" + std::to_string(i), parent, text, at(i));
}

std::vector<ses::SessionEntry> conversation(const fs::path& f) {
    auto all = SessionPersistence::load_entries(f);
    EXPECT_TRUE(all) << all.error().to_string();
    std::vector<ses::SessionEntry> out;
    for (auto& e : all.value_or(std::vector<ses::SessionEntry>{}))
        if (!e.is_session_state()) out.push_back(std::move(e));
    return out;
}

[[noreturn]] void child_appends(const fs::path& f, std::size_t start) {
    SessionPersistence p(f, "crash", true, true);
    std::vector<ses::SessionEntry> so_far;
    for (std::size_t i = 0; i < start; ++i) so_far.push_back(numbered(i));
    for (std::size_t i = start;; ++i) {
        auto e = numbered(i);
        if (!p.append_entry(e) || !p.append_session_state(e.id())) _exit(2);
        so_far.push_back(std::move(e));
        if (i % 25 == 24 && !p.rewrite(so_far, so_far.back().id())) _exit(3);
    }
}

class SessionCrashTest : public TempHome {};

TEST_F(SessionCrashTest, KilledWriterLeavesAPrefix) {
    fs::path f = agent() / "default" / "sessions" / "crash" / "c.jsonl";
    fs::create_directories(f.parent_path());
    SessionPersistence p(f, "crash", false, false);
    ASSERT_TRUE(p.write_all(ses::SessionHeader{"session", 1, "crash", "2025-03-01T10:20:30+00:00", "/", std::nullopt},
                            {}));
    std::mt19937 rng(12345);
    std::size_t previous = 0;
    // On a loaded machine a child can be killed before it writes anything;
    // rounds go on (bounded) until at least one entry was written.
    for (int round = 0; round < 30 || (previous == 0 && round < 300); ++round) {
        std::size_t have = conversation(f).size();
        pid_t pid = tarnel_testsupport::fork_helper();
        ASSERT_GE(pid, 0);
        if (pid == 0) child_appends(f, have);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);

        auto header = SessionPersistence::load_header(f);
        ASSERT_TRUE(header && *header) << "round " << round;
        EXPECT_EQ((*header)->id, "crash");
        auto got = conversation(f);
        ASSERT_GE(got.size(), previous) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], numbered(i)) << "round " << round << " entry " << i;
        previous = got.size();
    }
    EXPECT_GT(previous, 0u);
}

// ---------------------------------------------------------------------------
// Hand-made files through load, append, save and navigation.

using mavo_base::runtime::block_on;

class SessionFileSafety : public TempHome {
protected:
    fs::path file() const { return agent() / "default" / "sessions" / "--w--" / "s.jsonl"; }
    static std::string header() {
        return R"({"type":"session","version":1,"id":"sid","timestamp":"2025-03-01T10:20:30+00:00","cwd":"/w"})";
    }
    static std::unique_ptr<ses::SessionManager> open(const fs::path& f) {
        auto m = std::make_unique<ses::SessionManager>(*ses::SessionManager::create());
        auto opened = SessionPersistence::open(f);
        EXPECT_TRUE(opened) << opened.error().to_string();
        block_on(m->load_session(std::move(opened->second), std::move(opened->first)));
        return m;
    }
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }
    static std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
        auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? lines.size() : static_cast<std::size_t>(it - lines.begin());
    }
};

TEST_F(SessionFileSafety, LastLineWithoutLineFeedIsCompletedNotCut) {
    auto u1 = user_entry("u1", std::nullopt, "first question", at(1));
    auto a1 = assistant_entry("a1", "u1", {ContentBlock::text("first answer")}, at(2));
    write(file(), header() + "\n" + u1.serialize() + "\n" + a1.serialize());  // no final "\n"
    auto m = open(file());
    auto added = block_on(m->append_message(llm(LlmRole::User, "second question")));
    ASSERT_TRUE(added) << added.error().to_string();

    auto lines = lines_of(read(file()));
    EXPECT_EQ(lines[2], a1.serialize());
    auto reloaded = open(file());
    auto t = block_on(reloaded->current_session());
    ASSERT_TRUE(t.get_entry("a1"));
    EXPECT_EQ(t.get_entry(*added)->parent_id(), "a1");
    auto path = ses::TreeNavigator(t).get_path_to(*added);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (std::vector<std::string>{"u1", "a1", *added}));
}

TEST_F(SessionFileSafety, SaveKeepsEveryLineItCannotRepresent) {
    auto u1 = user_entry("u1", std::nullopt, "question", at(1));
    auto a1 = assistant_entry("a1", "u1", {ContentBlock::text("answer")}, at(2));
    auto dup_old = user_entry("d1", "a1", "first copy", at(3));
    auto dup_new = user_entry("d1", "a1", "second copy", at(4));
    auto orphan = user_entry("o1", "gone", "parent was never written", at(5));
    const std::string garbage = "{this is not json";
    const std::string future = R"({"type":"Future","data":{"id":"f1","parent_id":"a1","x":[1,2]}})";
    // An entry whose text an outside editor broke: "\xff" is no UTF-8.
    std::string broken = user_entry("b1", "a1", "caf\xc3\xa9 BROKEN", at(6)).serialize();
    broken.replace(broken.find("BROKEN"), 6, "\xff\xfe");
    const std::string text = header() + "\n" + u1.serialize() + "\n" + garbage + "\n" + a1.serialize() + "\n" +
                             dup_old.serialize() + "\n" + future + "\n" + dup_new.serialize() + "\n" +
                             orphan.serialize() + "\n" + broken + "\n";
    write(file(), text);

    LogCapture log;
    auto m = open(file());
    // Loading alone never rewrites the file.
    EXPECT_EQ(read(file()), text);
    EXPECT_EQ(log.count("Line 9 of " + file().string() + " is not valid UTF-8"), 1u);
    auto t = block_on(m->current_session());
    ASSERT_TRUE(t.get_entry("b1"));
    auto u = t.get_entry("b1")->get_if<ses::MessageEntry>()->message.get_if<am::UserMessageData>();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->content[0].to_text(), "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd");

    auto saved = block_on(m->save());
    ASSERT_TRUE(saved) << saved.error().to_string();
    auto lines = lines_of(read(file()));
    EXPECT_EQ(lines[0], header());
    for (const auto& l : {garbage, future, dup_old.serialize(), orphan.serialize(), broken})
        EXPECT_LT(index_of(lines, l), lines.size()) << l;
    // Each kept line still follows the entry it followed.
    EXPECT_EQ(index_of(lines, garbage), index_of(lines, u1.serialize()) + 1);
    EXPECT_EQ(index_of(lines, dup_old.serialize()), index_of(lines, a1.serialize()) + 1);
    EXPECT_EQ(index_of(lines, future), index_of(lines, dup_new.serialize()) + 1);

    // A second round trip gives the same conversation and the same lines.
    auto again = open(file());
    auto t2 = block_on(again->current_session());
    EXPECT_EQ(t2.entries.size(), t.entries.size());
    ASSERT_TRUE(block_on(again->save()));
    auto lines2 = lines_of(read(file()));
    for (const auto& l : {garbage, future, dup_old.serialize(), orphan.serialize(), broken})
        EXPECT_LT(index_of(lines2, l), lines2.size()) << l;
}

TEST_F(SessionFileSafety, RefusedRewriteLeavesTheTreeWhole) {
    auto m = std::make_unique<ses::SessionManager>(*ses::SessionManager::create());
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(*block_on(m->append_message(llm(i % 2 ? LlmRole::Assistant : LlmRole::User, "t" + std::to_string(i)))));
    ASSERT_TRUE(block_on(m->save()));
    fs::path real = m->persistence()->file_path();
    // The file's place can no longer be written: a folder stands there.
    fs::remove(real);
    fs::create_directories(real / "blocked");
    auto nav = block_on(m->navigate_to(ids[1]));
    ASSERT_FALSE(nav);
    auto t = block_on(m->current_session());
    EXPECT_TRUE(t.get_entry(ids[3]));
    EXPECT_EQ(t.current_leaf_id, ids[3]);

    // Once the place is free again, a save writes the whole conversation.
    fs::remove_all(real);
    ASSERT_TRUE(block_on(m->save()));
    auto back = open(real);
    EXPECT_TRUE(block_on(back->current_session()).get_entry(ids[3]));
}

TEST_F(SessionFileSafety, LinkedSessionFileIsWrittenThroughTheLink) {
    fs::path target = home_ / "elsewhere" / "kept.jsonl";
    auto u1 = user_entry("u1", std::nullopt, "question", at(1));
    auto a1 = assistant_entry("a1", "u1", {ContentBlock::text("answer")}, at(2));
    write(target, header() + "\n" + u1.serialize() + "\n" + a1.serialize() + "\n");
    fs::create_directories(file().parent_path());
    fs::create_symlink(target, file());

    auto m = open(file());
    auto added = block_on(m->append_message(llm(LlmRole::User, "more")));
    ASSERT_TRUE(added);
    ASSERT_TRUE(block_on(m->save()));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    auto t = block_on(open(file())->current_session());
    EXPECT_TRUE(t.get_entry("u1") && t.get_entry("a1") && t.get_entry(*added));
}

TEST_F(SessionFileSafety, OnlyRegularFilesAreOpened) {
    fs::create_directories(file().parent_path());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Each of these would wait for a writer for ever if the pipe were opened.
    auto content = SessionPersistence::read_file(file());
    ASSERT_FALSE(content);
    EXPECT_NE(content.error().to_string().find("named pipe"), std::string::npos) << content.error().to_string();
    EXPECT_FALSE(SessionPersistence::load_header(file()));
    EXPECT_FALSE(SessionPersistence::open(file()));
    auto recent = SessionPersistence::find_most_recent_session("default");
    ASSERT_TRUE(recent);
    EXPECT_FALSE(*recent);
}

// Killed while it saves a file holding lines it cannot read: whenever the
// writer dies, the file is the old one or the new one, kept lines included.
TEST_F(SessionFileSafety, KilledSaveKeepsTheLinesItCannotRead) {
    const std::string garbage = "{not an entry";
    std::string text = header() + "\n" + garbage + "\n";
    std::string parent;
    for (int i = 0; i < 200; ++i) {
        auto e = i % 2 ? assistant_entry("e" + std::to_string(i), parent, {ContentBlock::text(std::string(500, 'a'))}, at(i))
                       : user_entry("e" + std::to_string(i), i ? std::optional<std::string>(parent) : std::nullopt,
                                    std::string(500, 'q'), at(i));
        parent = e.id();
        text += e.serialize() + "\n";
    }
    write(file(), text);
    std::mt19937 rng(7);
    for (int round = 0; round < 10; ++round) {
        pid_t pid = tarnel_testsupport::fork_helper();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only the file layer here: the child of a fork has no runtime.
            auto opened = SessionPersistence::open(file());
            if (!opened) _exit(4);
            for (;;)
                if (!opened->first.rewrite(opened->second, parent)) _exit(2);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
        auto lines = lines_of(read(file()));
        EXPECT_LT(index_of(lines, garbage), lines.size()) << "round " << round;
        auto t = block_on(open(file())->current_session());
        EXPECT_EQ(t.entries.size(), 200u) << "round " << round;
    }
}

// A fork killed while its new file is written leaves that file's temporary
// beside it, and the file is never written again. The listing of the
// sessions (the search for the latest at start-up, the sessions list) takes
// it away, and only it: a temporary a live writer holds, files that merely
// look alike and a link stay.
TEST_F(SessionFileSafety, KilledForkLeavesNothingAfterAStart) {
    namespace mfs = mavo_base::fs;
    struct Moment {
        std::string name;
        std::function<void(const fs::path&)>& (*hook)();
    };
    const std::vector<Moment> moments = {{"the new text lies written beside the file", &mfs::detail::mid_write_hook},
                                         {"the last step before the rename", &mfs::detail::last_step_hook}};
    const std::string identity = mavo_ai_core::config::paths::current_identity();
    const fs::path folder = ses::identity_sessions_dir(identity) / ses::session_folder_name("/w");
    auto temporaries = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    // What stays: a temporary a writer in another process holds (its lock
    // is a description of its own), lookalikes, and a link to a file elsewhere.
    fs::create_directories(folder);
    const std::string held = ".other.jsonl.ABCDEFGHIJ12.tmp";
    write(folder / held, "held");
    const int held_fd = ::open((folder / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
    write(folder / "notes.tmp", "mine");
    write(folder / ".notes.jsonl.short.tmp", "mine");
    write(home_ / "elsewhere", "outside");
    fs::create_symlink(home_ / "elsewhere", folder / ".link.jsonl.ABCDEFGHIJKL.tmp");
    const std::vector<std::string> staying = {".link.jsonl.ABCDEFGHIJKL.tmp", ".notes.jsonl.short.tmp", held,
                                              "notes.tmp"};
    ASSERT_EQ(temporaries(), staying);

    std::vector<ses::SessionEntry> entries;
    for (int i = 0; i < 4; ++i) entries.push_back(user_entry("e" + std::to_string(i), i ? std::optional<std::string>("e" + std::to_string(i - 1)) : std::nullopt,
                                                           std::string(500000, 'f'), at(i)));
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        pid_t pid = tarnel_testsupport::fork_helper();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The file layer of a fork: the child of a fork has no runtime.
            moment.hook() = [](const fs::path&) { ::raise(SIGKILL); };
            auto p = SessionPersistence::create("/w");
            if (!p) _exit(4);
            (void)p->write_all(ses::SessionHeader{"session", 1, "fork", "2025-03-01T10:20:30+00:00", "/w", "sid"},
                               entries);
            _exit(2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
        ASSERT_EQ(temporaries().size(), staying.size() + 1) << "the killed fork left no temporary";

        // A start: the latest session is looked for.
        ASSERT_TRUE(SessionPersistence::find_most_recent_session(identity));
        EXPECT_EQ(temporaries(), staying);
        EXPECT_EQ(read(home_ / "elsewhere"), "outside");
    }
    ::close(held_fd);
}

}  // namespace session_crash_test
