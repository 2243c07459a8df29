// A scan killed at random moments leaves an index that opens, passes the
// integrity check and, scanned again, equals an uninterrupted one.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <fstream>
#include <random>
#include <thread>

#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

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
    fs::path root = tarnel_testsupport::temp_folder("wiki-crash-");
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


std::vector<std::string> staged_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (w::is_staged_name(it->path().filename().native())) out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A writer stopped mid-write keeps its staged file while it lives, even
// against an index opened beside it (a second window); once it is killed,
// the next opening removes what it left, and nothing of the user's.
TEST(WikiCrash, AKilledWritersStagedFileGoesAtTheNextOpening) {
    const fs::path base = tarnel_testsupport::temp_folder("wiki-staged-");
    const fs::path root = base / "wiki";
    fs::create_directories(root / "pages" / "x.assets");
    {
        std::ofstream page(root / "pages" / "a.md");
        page << "# A\n\n";
        for (int i = 0; i < 2000; ++i) page << "paragraph " << i << " of the page\n\n";
    }
    const std::string original = [&] {
        std::ifstream in(root / "pages" / "a.md");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Names of the user's that only look like ours, and a link with one of
    // our names that leads outside.
    const std::vector<std::string> users = {".notes.tmp", ".a.md.tmp", "a.md.b-Ab3dEf9h.tmp", ".a.md.b-123.tmp",
                                            ".a.md.AbCdEfGhIjK.tmp", ".b-Ab3dEf9h.new.md", ".a.md.b-Ab3dEf9h.tmp.md"};
    for (const auto& n : users) std::ofstream(root / "pages" / n) << "mine\n";
    std::ofstream(base / "outside.txt") << "outside\n";
    fs::create_symlink(base / "outside.txt", root / "pages" / ".x.md.b-Ab3dEf9h.tmp");
    fs::create_directories(root / "pages" / ".d.md.b-Zz9Zz9Zz.tmp");  // a folder is never removed

    const std::vector<std::string> always = staged_in(root / "pages");  // the link and the folder
    ASSERT_EQ(always.size(), 2u);
    bool caught = false;
    for (int round = 0; round < 50 && !caught; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto ix = w::WikiIndex::open(root);
            if (!ix) _exit(2);
            for (int k = 0;; ++k) {
                w::WriteBlockOp op;
                op.page = "pages/a.md";
                op.content = "written " + std::to_string(k);
                if (!w::writeback::write_block(**ix, op)) _exit(3);
            }
        }
        // Ended however the round ends, a failed check included.
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                kill(pid, SIGKILL);
                int status = 0;
                waitpid(pid, &status, 0);
            }
        } reaper{child};
        // Caught when the writer is stopped while its staged file is there;
        // the limit only bounds a hang.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::vector<std::string> left;
        while (std::chrono::steady_clock::now() < give_up) {
            if (staged_in(root / "pages").size() <= always.size()) continue;
            kill(child, SIGSTOP);
            // The signal lands a moment later; the writer may rename meanwhile.
            int stopped = 0;
            if (waitpid(child, &stopped, WUNTRACED) != child || !WIFSTOPPED(stopped)) break;
            left = staged_in(root / "pages");
            if (left.size() > always.size()) break;
            kill(child, SIGCONT);
        }
        if (left.size() > always.size()) {
            caught = true;
            // The writer lives (stopped): an index opened beside it leaves
            // its file alone, and no scan takes a staged file for a page.
            std::ofstream(root / ".index" / ".wiki.db.AbCdEfGhIjKl.tmp") << "left\n";
            std::ofstream(root / "pages" / "x.assets" / ".pic.png.b-Qq1Qq1Qq.tmp") << "half";
            {
                auto ix = w::WikiIndex::open(root);
                ASSERT_TRUE(ix.has_value()) << ix.error().display();
                EXPECT_EQ(staged_in(root / "pages"), left);
                ASSERT_TRUE((*ix)->scan().has_value());
                auto pages = (*ix)->list_pages();
                ASSERT_TRUE(pages.has_value());
                std::vector<std::string> ids;
                for (const auto& p : *pages) ids.push_back(p.id);
                std::sort(ids.begin(), ids.end());
                EXPECT_EQ(ids, (std::vector<std::string>{"pages/.a.md.b-Ab3dEf9h.tmp.md", "pages/.b-Ab3dEf9h.new.md",
                                                         "pages/a.md"}));
                auto att = (*ix)->list_attachments("pages/x.md");
                ASSERT_TRUE(att.has_value());
                EXPECT_TRUE(att->empty());
            }
            EXPECT_TRUE(fs::exists(root / ".index" / ".wiki.db.AbCdEfGhIjKl.tmp"));
        }
    }
    ASSERT_TRUE(caught) << "the writer was never caught with a staged file";

    auto ix = w::WikiIndex::open(root);
    ASSERT_TRUE(ix.has_value()) << ix.error().display();
    EXPECT_EQ(staged_in(root / "pages"), always);
    EXPECT_FALSE(fs::exists(root / ".index" / ".wiki.db.AbCdEfGhIjKl.tmp"));
    EXPECT_FALSE(fs::exists(root / "pages" / "x.assets" / ".pic.png.b-Qq1Qq1Qq.tmp"));
    EXPECT_TRUE(fs::is_directory(root / "pages" / ".d.md.b-Zz9Zz9Zz.tmp"));
    for (const auto& n : users) EXPECT_TRUE(fs::exists(root / "pages" / n)) << n;
    EXPECT_TRUE(fs::is_symlink(root / "pages" / ".x.md.b-Ab3dEf9h.tmp"));
    std::ifstream out(base / "outside.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "outside\n");
    // The page itself is whole: the original text, then whole written lines.
    std::ifstream in(root / "pages" / "a.md");
    const std::string now(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(now.starts_with(original.substr(0, original.size() - 1))) << now.substr(0, 200);
    ix->reset();
    fs::remove_all(base);
}

}  // namespace wiki_crash_test
