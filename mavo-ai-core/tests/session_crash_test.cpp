// A child process appends to a session file (and now and then rewrites it)
// until it is killed with SIGKILL at a random moment; every reload must give
// a readable session whose entries are a prefix of what was appended.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "mavo_ai_core/session/persistence.hpp"
#include "session_test_support.hpp"
#include "temp_home.hpp"

namespace {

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
        pid_t pid = ::fork();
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

}  // namespace
