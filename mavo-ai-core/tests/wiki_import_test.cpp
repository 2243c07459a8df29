// Imports and attachment renames that change several files: killed (kill -9)
// at each of their steps, then started again, the wiki holds all of the
// work or none of it, and nothing half made is left anywhere.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_ai_core/wiki/import.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/process/process.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace im = mavo_ai_core::wiki::imports;
namespace fs = std::filesystem;

namespace wiki_import_test {

// A picture of one red pixel.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08"
    "\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x00\x03"
    "\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every file under `dir` by its relative path, with its bytes; folders as
// "(a folder)".
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out[fs::relative(it->path(), dir).string()] = it->is_regular_file() ? read(it->path()) : "(a folder)";
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class WikiImportWhole : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = tarnel_testsupport::temp_folder("wiki-import-");
        root_ = base_ / "wiki";
        source_ = base_ / "source";
        fs::create_directories(root_);
        fs::create_directories(source_);
    }
    void TearDown() override {
        mavo_base::fs::detail::mid_write_hook() = nullptr;
        im::detail::import_step_hook() = nullptr;
        ix_.reset();
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    w::WikiIndex& ix() {
        if (!ix_) {
            auto r = w::WikiIndex::open(root_);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
            ix_ = *r;
        }
        return *ix_;
    }
    // A wiki of its own for each round.
    void fresh_wiki() {
        ix_.reset();
        fs::remove_all(root_);
        fs::create_directories(root_ / "pages");
    }
    // The wiki after a restart: the start-up scan, then the resume.
    void restart() {
        ix_.reset();
        ASSERT_TRUE(ix().scan().has_value());
        auto n = im::resume_imports(ix());
        ASSERT_TRUE(n.has_value()) << n.error();
    }
    // `act` in a process of its own that opens the wiki itself and is
    // killed at its `k`-th step (each file written or moved, each step of
    // the command past its record). True when it was killed, false when it
    // ran to its end first.
    bool killed_at(int k, const std::function<void(w::WikiIndex&)>& act) {
        ix_.reset();
        const pid_t pid = ::fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) {
            auto mine = w::WikiIndex::open(root_);
            if (!mine) ::_exit(2);
            static int steps = 0;
            static int kill_at = 0;
            steps = 0;
            kill_at = k;
            auto step = [] {
                if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
            };
            mavo_base::fs::detail::mid_write_hook() = [step](const fs::path&) { step(); };
            im::detail::import_step_hook() = [step](const std::string&) { step(); };
            act(**mine);
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return false;
    }
    std::int64_t count(const std::string& sql) {
        auto c = ix().connection();
        auto st = (*c)->prepare(sql);
        EXPECT_TRUE(st.has_value());
        auto row = st->step();
        EXPECT_TRUE(row && *row);
        return st->int64(0);
    }
    std::vector<std::string> page_ids() {
        std::vector<std::string> out;
        auto pages = ix().list_pages();
        EXPECT_TRUE(pages.has_value());
        if (pages)
            for (const auto& p : *pages) out.push_back(p.id);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t hits(const std::string& word) {
        w::UnifiedSearchQuery q;
        q.fts = word;
        q.include_pages = false;
        auto r = ix().search_unified(q);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? r->blocks.size() : 0;
    }
    // Nothing of an import half made: no staging folder, no record of one.
    void expect_nothing_pending() {
        EXPECT_EQ(names_in(root_ / ".index" / "imports"), std::vector<std::string>{});
        EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key LIKE 'pending%'"), 0);
    }
    fs::path base_, root_, source_;
    std::shared_ptr<w::WikiIndex> ix_;
};

// A folder of pages, killed at every step of its import: after the restart
// raw/ holds the whole copy, indexed and on record, or nothing; importing
// again then makes the one copy (or answers with it), and a third import
// is a duplicate.
TEST_F(WikiImportWhole, AKilledFolderImportIsWholeOrGoneAfterTheRestart) {
    const fs::path notes = source_ / "notes";
    for (int i = 0; i < 5; ++i) write(notes / ("n" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\n\nquokka" + std::to_string(i) + " lives here\n");
    write(notes / "sub" / "deep.md", "# Deep\n\nquokkadeep\n");
    write(notes / "sub" / "data.bin", std::string("\0\1\2", 3));
    const auto expected = tree(notes);
    auto import = [&](w::WikiIndex& mine) { (void)im::import_source_file(mine, notes.string()); };
    bool saw_gone = false, saw_whole = false;
    for (int k = 1;; ++k) {
        SCOPED_TRACE("killed at step " + std::to_string(k));
        fresh_wiki();
        const bool killed = killed_at(k, import);
        restart();
        const auto raw = names_in(root_ / "raw");
        if (raw.empty()) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM raw_imports"), 0);
        } else {
            ASSERT_EQ(raw.size(), 1u) << raw[0];
            EXPECT_EQ(tree(root_ / "raw" / raw[0]), expected);
            EXPECT_EQ(count("SELECT COUNT(*) FROM raw_imports"), 1);
            EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id LIKE 'raw/%'"), 6);
        }
        expect_nothing_pending();
        // Imported again: one copy in raw/, all of its pages found.
        auto again = im::import_source_file(ix(), notes.string());
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->duplicate, !raw.empty());
        ASSERT_EQ(names_in(root_ / "raw").size(), 1u);
        const std::string copy = "raw/" + names_in(root_ / "raw")[0];
        EXPECT_EQ(again->raw_path, copy);
        auto ids = page_ids();
        EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return id.starts_with(copy + "/"); }),
                  6);
        for (const char* page : {"/n0.md", "/n4.md", "/sub/deep.md"})
            EXPECT_NE(std::find(ids.begin(), ids.end(), copy + page), ids.end()) << page;
        EXPECT_EQ(hits("quokka3"), 1u);
        EXPECT_EQ(hits("quokkadeep"), 1u);
        auto third = im::import_source_file(ix(), notes.string());
        ASSERT_TRUE(third.has_value()) << third.error();
        EXPECT_TRUE(third->duplicate);
        EXPECT_EQ(names_in(root_ / "raw").size(), 1u);
        expect_nothing_pending();
        if (!killed) break;
        (raw.empty() ? saw_gone : saw_whole) = true;
    }
    // Killed before its record it is gone; after it, it is finished.
    EXPECT_TRUE(saw_gone);
    EXPECT_TRUE(saw_whole);
}

// Two windows import one folder at once: one copy, and the second answer
// is that copy's, a duplicate. The first import is held part-way until the
// second has begun.
TEST_F(WikiImportWhole, TwoProcessesImportingOneFolderMakeOneCopy) {
    const fs::path notes = source_ / "notes";
    for (int i = 0; i < 4; ++i) write(notes / ("n" + std::to_string(i) + ".md"), "# N\n\nwombat" + std::to_string(i) + "\n");
    fs::create_directories(root_ / "pages");
    (void)ix();
    ix_.reset();
    const fs::path began = base_ / "second-began";
    const fs::path answers = base_ / "answers";
    fs::create_directories(answers);
    auto run = [&](const std::string& who, bool first) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        auto mine = w::WikiIndex::open(root_);
        if (!mine) ::_exit(2);
        if (first) {
            // Held at its first written file until the second has begun.
            mavo_base::fs::detail::mid_write_hook() = [&](const fs::path&) {
                if (fs::exists(began)) return;
                write(answers / "first-holds", "");
                while (!fs::exists(began)) ::usleep(1000);
            };
        } else {
            while (!fs::exists(answers / "first-holds")) ::usleep(1000);
            write(began, "");
        }
        auto r = im::import_source_file(**mine, notes.string());
        if (!r) ::_exit(3);
        write(answers / who, r->duplicate ? "duplicate" : "new");
        ::_exit(0);
    };
    const pid_t a = run("a", true);
    const pid_t b = run("b", false);
    for (pid_t p : {a, b}) {
        int status = 0;
        ASSERT_EQ(::waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::vector<std::string> said = {read(answers / "a"), read(answers / "b")};
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, (std::vector<std::string>{"duplicate", "new"}));
    EXPECT_EQ(names_in(root_ / "raw").size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM raw_imports"), 1);
    EXPECT_EQ(hits("wombat2"), 1u);
}

// The private temporary folders of the converter in the test's own
// temporary folder.
std::vector<std::string> scratch_folders(const fs::path& tmp) {
    std::vector<std::string> out;
    for (const auto& n : names_in(tmp))
        if (n.starts_with("tarnel-pandoc-media-")) out.push_back(n);
    return out;
}

// A Word document with a picture, killed at every step of its import (the
// picture brought out of the converter's folder, the page written, each
// move, the index): after the restart the copy, its page and its picture
// are all there, on record, or none is; no private folder of the converter
// is left in the temporary folder.
TEST_F(WikiImportWhole, AKilledDocumentImportLeavesNothingHalfMade) {
    if (!w::document_extractor::pandoc_available()) GTEST_SKIP() << "pandoc is not installed";
    const fs::path tmp = base_ / "tmp";
    fs::create_directories(tmp);
    const char* was = std::getenv("TMPDIR");
    const std::string old_tmp = was ? was : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    struct Back {
        std::string old;
        bool had;
        ~Back() { had ? (void)::setenv("TMPDIR", old.c_str(), 1) : (void)::unsetenv("TMPDIR"); }
    } back{old_tmp, was != nullptr};
    write(source_ / "red.png", kPng);
    write(source_ / "report.md", "platypus report\n\n![dot](red.png)\n");
    mavo_base::process::Command make;
    make.argv = {"pandoc", (source_ / "report.md").string(), "--resource-path", source_.string(), "-o",
                 (source_ / "report.docx").string()};
    auto made = mavo_base::process::run(make);
    ASSERT_TRUE(made && made->status.success());
    const fs::path docx = source_ / "report.docx";
    auto import = [&](w::WikiIndex& mine) { (void)im::import_source_file(mine, docx.string()); };
    bool saw_gone = false, saw_whole = false, saw_scratch = false;
    for (int k = 1;; ++k) {
        SCOPED_TRACE("killed at step " + std::to_string(k));
        fresh_wiki();
        const bool killed = killed_at(k, import);
        if (!scratch_folders(tmp).empty()) saw_scratch = true;
        restart();
        EXPECT_EQ(scratch_folders(tmp), std::vector<std::string>{});
        expect_nothing_pending();
        const auto raw = names_in(root_ / "raw");
        if (raw.empty()) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM raw_imports"), 0);
            saw_gone = killed || saw_gone;
        } else {
            ASSERT_EQ(raw.size(), 3u);
            const std::string name = raw[0];
            EXPECT_EQ(raw, (std::vector<std::string>{name, name + ".md", name + "_media"}));
            EXPECT_EQ(read(root_ / "raw" / name), read(docx));
            const std::string page = read(root_ / "raw" / (name + ".md"));
            EXPECT_NE(page.find("platypus"), std::string::npos) << page;
            // The page names its picture where it lies.
            const auto pictures = tree(root_ / "raw" / (name + "_media"));
            std::size_t found = 0;
            for (const auto& [rel, bytes] : pictures) {
                if (bytes != kPng) continue;
                ++found;
                EXPECT_NE(page.find((root_ / "raw" / (name + "_media") / rel).string()), std::string::npos) << page;
            }
            EXPECT_EQ(found, 1u);
            EXPECT_EQ(count("SELECT COUNT(*) FROM raw_imports"), 1);
            EXPECT_EQ(hits("platypus"), 1u);
            saw_whole = killed || saw_whole;
        }
        auto again = im::import_source_file(ix(), docx.string());
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->duplicate, !raw.empty());
        EXPECT_EQ(names_in(root_ / "raw").size(), 3u);
        EXPECT_EQ(scratch_folders(tmp), std::vector<std::string>{});
        if (!killed) break;
    }
    EXPECT_TRUE(saw_gone);
    EXPECT_TRUE(saw_whole);
    EXPECT_TRUE(saw_scratch) << "no kill fell while the converter's folder was there";
}

// The converter's folder of a conversion still running (its process
// stopped, as a second window may be) is left alone by a sweep; once that
// process is gone, the sweep takes it. Names that only look like one are
// left alone.
TEST_F(WikiImportWhole, OnlyFoldersOfEndedConversionsAreSwept) {
    if (!w::document_extractor::pandoc_available()) GTEST_SKIP() << "pandoc is not installed";
    const fs::path tmp = base_ / "tmp";
    fs::create_directories(tmp);
    const char* was = std::getenv("TMPDIR");
    const std::string old_tmp = was ? was : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    struct Back {
        std::string old;
        bool had;
        ~Back() { had ? (void)::setenv("TMPDIR", old.c_str(), 1) : (void)::unsetenv("TMPDIR"); }
    } back{old_tmp, was != nullptr};
    write(source_ / "red.png", kPng);
    write(source_ / "doc.md", "text\n\n![dot](red.png)\n");
    mavo_base::process::Command make;
    make.argv = {"pandoc", (source_ / "doc.md").string(), "--resource-path", source_.string(), "-o",
                 (source_ / "doc.docx").string()};
    auto made = mavo_base::process::run(make);
    ASSERT_TRUE(made && made->status.success());
    // Look-alikes: a file, a link to a folder elsewhere, a folder others may read.
    write(tmp / "tarnel-pandoc-media-file", "mine");
    fs::create_directories(base_ / "elsewhere");
    write(base_ / "elsewhere" / "keep.txt", "keep");
    fs::create_directory_symlink(base_ / "elsewhere", tmp / "tarnel-pandoc-media-link");
    fs::create_directories(tmp / "tarnel-pandoc-media-open");
    fs::permissions(tmp / "tarnel-pandoc-media-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const auto look_alikes = scratch_folders(tmp);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        // Stopped once the picture lies in the converter's folder.
        mavo_base::fs::detail::mid_write_hook() = [&](const fs::path&) {
            (void)!::write(ready[1], "x", 1);
            ::raise(SIGSTOP);
        };
        (void)w::document_extractor::extract_document(source_ / "doc.docx", base_ / "media");
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    auto live = scratch_folders(tmp);
    EXPECT_EQ(live.size(), look_alikes.size() + 1);
    EXPECT_EQ(w::document_extractor::sweep_stale_scratch(), 0u);
    EXPECT_EQ(scratch_folders(tmp), live);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(w::document_extractor::sweep_stale_scratch(), 1u);
    EXPECT_EQ(scratch_folders(tmp), look_alikes);
    EXPECT_EQ(read(base_ / "elsewhere" / "keep.txt"), "keep");
}

// A page with a picture, its picture renamed and the process killed at
// every step (the record, the file's move, the page's write): after the
// restart the page names the picture by the name it has, and the health
// check finds no dead reference.
TEST_F(WikiImportWhole, AKilledAttachmentRenameIsWholeAfterTheRestart) {
    auto rename = [&](w::WikiIndex& mine) {
        (void)im::rename_attachment(mine, "pages/doc.md", "doc.assets/a.png", "b.png");
    };
    bool saw_old = false, saw_new = false;
    for (int k = 1;; ++k) {
        SCOPED_TRACE("killed at step " + std::to_string(k));
        fresh_wiki();
        write(root_ / "pages" / "doc.md", "# Doc\n\n![a](doc.assets/a.png)\n");
        write(root_ / "pages" / "doc.assets" / "a.png", kPng);
        ASSERT_TRUE(ix().scan().has_value());
        const bool killed = killed_at(k, rename);
        restart();
        const std::string page = read(root_ / "pages" / "doc.md");
        const auto files = names_in(root_ / "pages" / "doc.assets");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(page, "# Doc\n\n![a](doc.assets/" + files[0] + ")\n");
        auto dead = ix().dead_refs();
        ASSERT_TRUE(dead.has_value());
        for (const auto& d : *dead) ADD_FAILURE() << d.src_page << " -> " << d.target;
        expect_nothing_pending();
        if (killed) (files[0] == "a.png" ? saw_old : saw_new) = true;
        if (!killed) {
            EXPECT_EQ(files[0], "b.png");
            break;
        }
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
}

}  // namespace wiki_import_test
