// A scan killed at random moments leaves an index that opens, passes the
// integrity check and, scanned again, equals an uninterrupted one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iomanip>
#include <fstream>
#include <random>
#include <thread>

#include "mavo_ai_core/wiki/index/index.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;

namespace wiki_crash_test {

void generate(const fs::path& root, int pages) {
    for (int i = 0; i < pages; ++i) {
        fs::path p = root / (i % 2 ? "pages" : "concepts") / ("p" + std::to_string(i) + ".md");
        fs::create_directories(p.parent_path());
        std::ofstream out(p);
        out << "---\ntitle: Page " << i << "\n---\n# Heading " << i << " ^b-h" << std::setw(7) << std::setfill('0') << i
            << "\n\n";
        for (int k = 0; k < 12; ++k)
            out << "- item " << k << " [[p" << (i + k) % pages << "]] #tag" << k % 3 << " ((b-h"
                << std::setw(7) << std::setfill('0') << (i * 7 + k) % pages << "))\n";
        out << "\nstatus:: draft\n";
    }
}

// Page ids, hashes and row counts.
std::string summary(w::WikiIndex& ix) {
    std::string out;
    auto c = ix.connection();
    for (const char* sql : {"SELECT id || ' ' || content_hash FROM pages ORDER BY id",
                            "SELECT COUNT(*) FROM blocks", "SELECT COUNT(*) FROM refs",
                            "SELECT COUNT(*) FROM refs WHERE resolved = 1", "SELECT COUNT(*) FROM properties",
                            "SELECT COUNT(*) FROM fts"}) {
        auto s = (*c)->prepare(sql);
        while (true) {
            auto row = s->step();
            if (!row || !*row) break;
            out += s->text(0) + "\n";
        }
    }
    return out;
}

TEST(WikiCrash, KilledScansLeaveASoundIndex) {
    char tmpl[] = "/tmp/wiki-crash-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    generate(root, 120);
    std::string reference;
    {
        fs::path ref_root = root.string() + "-ref";
        fs::create_directories(ref_root);
        fs::copy(root, ref_root, fs::copy_options::recursive);
        auto ix = w::WikiIndex::open(ref_root);
        ASSERT_TRUE(ix.has_value());
        ASSERT_TRUE((*ix)->scan().has_value());
        reference = summary(**ix);
        fs::remove_all(ref_root);
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 8; ++round) {
        // Every other round starts from a fresh index; the others resume.
        if (round % 2 == 0) fs::remove_all(root / ".index");
        // Touch some pages so a resumed scan rewrites them.
        for (int i = round; i < 120; i += 9) {
            fs::path p = root / (i % 2 ? "pages" : "concepts") / ("p" + std::to_string(i) + ".md");
            std::ofstream(p, std::ios::app) << "\nround " << round << "\n";
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto ix = w::WikiIndex::open(root);
            if (!ix) _exit(2);
            for (int k = 0; k < 3; ++k)
                if (!(*ix)->scan()) _exit(3);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 400));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        auto ix = w::WikiIndex::open(root);
        ASSERT_TRUE(ix.has_value()) << ix.error().display();
        {
            auto c = (*ix)->connection();
            auto s = (*c)->prepare("PRAGMA integrity_check");
            ASSERT_TRUE(*s->step());
            EXPECT_EQ(s->text(0), "ok") << "round " << round;
            auto fk = (*c)->prepare("PRAGMA foreign_key_check");
            EXPECT_FALSE(*fk->step()) << "round " << round;
        }
        ASSERT_TRUE((*ix)->scan().has_value());
    }
    // Undo the touches: the final state must equal the reference's files.
    fs::remove_all(root / "pages");
    fs::remove_all(root / "concepts");
    generate(root, 120);
    {
        // Keep the crashed index: only the page files changed back.
        auto ix = w::WikiIndex::open(root);
        ASSERT_TRUE(ix.has_value());
        auto last = (*ix)->scan();
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->errors, 0u);

        EXPECT_EQ(summary(**ix), reference);

    }
    fs::remove_all(root);
}

}  // namespace wiki_crash_test
