// Documents into the wiki, page attachments and media, and the metadata
// backup, driven through the command table as the window calls them.
#include "src/commands/wiki/import.hpp"
#include "src/app/dispatcher.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/hash/base64.hpp"
#include "mavo_base/hash/blake3.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace mavo_agent_lib::commands::wiki {
namespace wiki_import_commands_test {

namespace fs = std::filesystem;
using testing::run;

CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

// Call this before the first command of a test: the first call chooses the scratch wiki, and later
// calls return the same path. The folder comes from the process-wide index, so paths built here
// and paths used by the commands agree. Its contents stay from one test to the next, which is why
// the tests compare row counts before and after and do not expect empty tables.
fs::path root() {
    static const fs::path r = [] {
        testing::use_scratch_wiki_root("wiki-import");
        return (*mavo_ai_core::wiki::global_index())->root();
    }();
    return r;
}

// A scratch folder outside the wiki for the sources.
fs::path outside() {
    static const fs::path d = [] {
        return testing::scratch_dir("wiki-import-src");
    }();
    return d;
}

// Creates the missing parent folders and replaces an existing file. It writes past the commands,
// so the index does not learn of the change until a scan or an upsert.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string get(const fs::path& p) { return mavo_agent_lib::testing::read_file(p); }

// The first n bytes of a file (fewer when it is shorter, none when it is missing).
std::string head_of(const fs::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes(n, '\0');
    // A short file ends the read early and a missing one fails it at once; in both cases gcount()
    // tells how many bytes really arrived, and the resize drops the zero padding.
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Looks the command up by exact name and runs its body with a context made for this call. The
// result converts to true on success, so callers may assert on it directly; a failure carries the
// error text.
std::expected<Value, std::string> call(const std::string& name, Value args) {
    for (auto& e : command_table())
        if (e.name == name) return run(e.body(ctx(), std::move(args)));
    return std::unexpected("no command " + name);
}

// The table name is joined into the SQL text, because a bound parameter cannot stand for a table.
// Pass only fixed names, as the tests here do.
std::int64_t count_rows(const std::string& table) {
    auto c = (*mavo_ai_core::wiki::global_index())->connection();
    auto st = (*c)->prepare("SELECT COUNT(*) FROM " + table);
    (void)st->step();
    return st->int64(0);
}

// The built-in readers only: no converter on PATH.
struct NoPandoc {
    // Keeps the old PATH so that the destructor can put it back, also when a failed ASSERT leaves
    // the test early. The change holds for the whole process, so code that needs an outside
    // program must run outside this object's scope. An unset PATH is restored as an empty one.
    std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
    NoPandoc() { ::setenv("PATH", "/nonexistent-bin", 1); }
    ~NoPandoc() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(WikiImportCommands, TextDocumentGetsCopyPageAndProvenance) {
    root();
    NoPandoc hide;
    // The name has spaces, angle brackets and Chinese characters, so the checks below also show
    // that it survives unchanged in the copy's name, the title and the locators.
    const fs::path src = outside() / "notes <1> 笔记.txt";
    put(src, "First line of the notes 🙂\n\nSecond paragraph.\n");
    auto r = call("wiki_import", {{"sourcePath", src.string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string raw = (*r)["raw_path"];
    // The copy is named by eight digits, an underscore, six digits, another underscore and then
    // the source's own name. The time is not known to the test, so only its shape is checked.
    EXPECT_TRUE(std::regex_match(raw, std::regex(R"(raw/\d{8}_\d{6}_notes <1> 笔记\.txt)"))) << raw;
    EXPECT_EQ(get(root() / raw), get(src));
    // An extracted document gives two files: the untouched copy, and beside it a page whose name
    // is the copy's full name with ".md" added. The page id is the path of that second file.
    EXPECT_EQ((*r)["extracted_path"], raw + ".md");
    EXPECT_EQ((*r)["page_id"], raw + ".md");
    EXPECT_EQ((*r)["duplicate"], false);
    EXPECT_EQ((*r)["title_guess"], "Extracted from notes <1> 笔记.txt");
    EXPECT_GE((*r)["blocks"].get<std::uint64_t>(), 2u);
    const std::string page = get(root() / (raw + ".md"));
    // substr(4) drops "raw/", so the source line holds the bare name of the copy. Either method is
    // accepted for a plain text file, but the order of the three lines is fixed.
    EXPECT_TRUE(std::regex_search(page, std::regex("\nsource:: " + raw.substr(4) + "\nmethod:: (Native|PlainCopy)\nformat:: Txt\n")))
        << page;
    EXPECT_NE(page.find("First line of the notes 🙂"), std::string::npos);

    // Every block stamped: direct extract, this page, a line locator, 1.0.
    auto c = (*mavo_ai_core::wiki::global_index())->connection();
    // The left join keeps blocks that have no metadata. Such a block still gives a row, with null
    // columns, and fails the comparisons below; an inner join would hide it.
    auto st = (*c)->prepare(
        "SELECT m.source, m.source_doc, m.source_locator, m.confidence, b.src_line FROM blocks b "
        "LEFT JOIN block_meta m ON m.block_id = b.id WHERE b.page_id = ?");
    st->bind(1, raw + ".md");
    int n = 0;
    while (*st->step()) {
        ++n;
        EXPECT_EQ(st->text(0), "direct_extract");
        EXPECT_EQ(st->text(1), raw + ".md");
        // The locator uses the name the user knows, without the time prefix, and the line on which
        // the block stands in the page.
        EXPECT_EQ(st->text(2), "notes <1> 笔记.txt line " + std::to_string(st->int64(4)));
        EXPECT_DOUBLE_EQ(st->real(3), 1.0);
    }
    // Ties the loop to the reported count, so a query that returned no rows could not pass
    // unnoticed.
    EXPECT_EQ(static_cast<std::uint64_t>(n), (*r)["blocks"].get<std::uint64_t>());

    // The same content under another name is a duplicate: nothing new.
    const fs::path again = outside() / "copy.txt";
    // The same bytes under another name: only the content can reveal the duplicate.
    put(again, get(src));
    const auto files = std::distance(fs::directory_iterator(root() / "raw"), fs::directory_iterator());
    const auto rows = count_rows("raw_imports");
    auto d = call("wiki_import", {{"sourcePath", again.string()}});
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ((*d)["duplicate"], true);
    // The result of a duplicate points at the first import: its copy, its page and its block
    // count. The folder listing and the row count must not grow.
    EXPECT_EQ((*d)["raw_path"], raw);
    EXPECT_EQ((*d)["page_id"], raw + ".md");
    EXPECT_EQ((*d)["extracted_path"], raw + ".md");
    EXPECT_EQ((*d)["blocks"], (*r)["blocks"]);
    EXPECT_EQ(std::distance(fs::directory_iterator(root() / "raw"), fs::directory_iterator()), files);
    EXPECT_EQ(count_rows("raw_imports"), rows);
}

// An extracted page is anchored when it is written, so the provenance of its
// blocks outlives a save, a reindex or a later anchor pass.
TEST(WikiImportCommands, ExtractedPageKeepsProvenanceAcrossReindex) {
    root();
    NoPandoc hide;
    const fs::path src = outside() / "kept" / "kept.txt";
    put(src, "Alpha claim.\n\nBeta claim <b> 中文.\n");
    auto r = call("wiki_import", {{"sourcePath", src.string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string page = (*r)["extracted_path"];
    const std::string text = get(root() / page);
    // The anchor is in the page's text, not only in the index. A block read again from the file
    // therefore gets the same id, and the metadata stored under that id still fits.
    EXPECT_NE(text.find("Alpha claim. ^b-"), std::string::npos) << text;
    // Returns two counts for the page: its blocks, and those among them that have metadata.
    // COUNT(m.block_id) skips the nulls which the left join gives for a block without a row, so
    // equal numbers mean that each block is stamped.
    auto stamped = [&] {
        auto c = (*mavo_ai_core::wiki::global_index())->connection();
        auto st = (*c)->prepare(
            "SELECT COUNT(*), COUNT(m.block_id) FROM blocks b LEFT JOIN block_meta m ON m.block_id = b.id "
            "WHERE b.page_id = ?");
        st->bind(1, page);
        (void)st->step();
        return std::pair{st->int64(0), st->int64(1)};
    };
    const auto before = stamped();
    // The two claims make two blocks; the third shows that the blocks the extraction adds around
    // the text are counted and stamped too.
    EXPECT_GE(before.first, 3);
    EXPECT_EQ(before.first, before.second);
    ASSERT_TRUE(call("wiki_assign_anchors", {{"page", page}}));
    // A full reindex reads the pages again from disk. If ids were made anew here, the second count
    // would fall while the first stayed the same.
    ASSERT_TRUE(call("wiki_reindex", {{"full", true}}));
    EXPECT_EQ(stamped(), before);
    // The anchor pass had nothing to add, so the file is the same to the byte.
    EXPECT_EQ(get(root() / page), text);
}

TEST(WikiImportCommands, OutcomesByKindOfSource) {
    root();
    NoPandoc hide;
    // Markdown: the copy is the page; ".markdown" goes through extraction.
    put(outside() / "kinds" / "notes.MD", "# Notes\n\n- one\n- two\n");
    // The ending is matched without regard to case: "notes.MD" is taken as markdown and becomes a
    // page itself, with no second file beside it.
    auto md = call("wiki_import", {{"sourcePath", (outside() / "kinds" / "notes.MD").string()}});
    ASSERT_TRUE(md.has_value()) << md.error();
    EXPECT_EQ((*md)["page_id"], (*md)["raw_path"]);
    EXPECT_TRUE((*md)["extracted_path"].is_null());
    // For a markdown source the title comes from its first heading; extracted documents are titled
    // by their file name instead. The heading and the two items make the three blocks.
    EXPECT_EQ((*md)["title_guess"], "Notes");
    EXPECT_EQ((*md)["blocks"], 3u);
    EXPECT_FALSE(fs::exists(root() / ((*md)["raw_path"].get<std::string>() + ".md")));

    put(outside() / "kinds" / "long.markdown", "# Long\n\ntext\n");
    auto lm = call("wiki_import", {{"sourcePath", (outside() / "kinds" / "long.markdown").string()}});
    ASSERT_TRUE(lm.has_value()) << lm.error();
    // With ".markdown" the copy is not the page: the page is a second file, as for a text
    // document.
    EXPECT_EQ((*lm)["page_id"], (*lm)["raw_path"].get<std::string>() + ".md");

    // A type no reader takes: copy and row, no page.
    for (const char* name : {"data.bin", "NOEXT"}) {
        // The two files get different contents. With the same bytes the second would be taken for
        // a duplicate of the first.
        put(outside() / "kinds" / name, std::string("junk ") + name);
        auto u = call("wiki_import", {{"sourcePath", (outside() / "kinds" / name).string()}});
        ASSERT_TRUE(u.has_value()) << name << ": " << u.error();
        EXPECT_TRUE((*u)["page_id"].is_null()) << name;
        EXPECT_TRUE((*u)["extracted_path"].is_null()) << name;
        EXPECT_EQ((*u)["blocks"], 0u);
        EXPECT_EQ((*u)["title_guess"], "");
        EXPECT_EQ(get(root() / (*u)["raw_path"].get<std::string>()), std::string("junk ") + name);
        // A duplicate of a file without page names its copy.
        auto again = call("wiki_import", {{"sourcePath", (outside() / "kinds" / name).string()}});
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ((*again)["page_id"], (*u)["raw_path"]);
        EXPECT_TRUE((*again)["extracted_path"].is_null());
    }

    // A document its reader cannot read says so and leaves nothing behind:
    // no copy, no media folder, no row.
    auto raw_entries = [] {
        // Collects names and not just a count, so that one entry replaced by another would be
        // noticed as well.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(root() / "raw")) names.insert(e.path().filename().string());
        return names;
    };
    const auto rows_before = count_rows("raw_imports");
    const auto entries_before = raw_entries();
    // Three ways in which a document can fail its reader: no PDF at all, a PDF that breaks off
    // early, and a Word file that is not a zip archive. Each error starts with the file's name;
    // the reader's own words after it are not fixed here.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"fake.pdf", "junk pretending to be a PDF"},
             {"truncated.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog"},
             {"notzip.docx", "plain text, not a zip"}}) {
        put(outside() / "kinds" / name, bytes);
        auto r = call("wiki_import", {{"sourcePath", (outside() / "kinds" / name).string()}});
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().rfind("cannot import " + name + ": ", 0), 0u) << r.error();
    }
    const fs::path fifo = outside() / "kinds" / "pipe.md";
    // A pipe with a markdown ending. Opening it for reading would wait for a writer that never
    // comes, so the import has to look at the kind of file before it opens it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto p = call("wiki_import", {{"sourcePath", fifo.string()}});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "cannot import " + fifo.string() + ": not a file or a folder");
    // Covers the three broken documents and the pipe together: the raw folder and the table are as
    // they were before the first of them.
    EXPECT_EQ(raw_entries(), entries_before);
    EXPECT_EQ(count_rows("raw_imports"), rows_before);

    // A folder is copied whole; the same path again is a duplicate even
    // after its content changed.
    const fs::path folder = outside() / "kinds" / "bundle";
    put(folder / "a.txt", "a");
    put(folder / "sub" / "b.txt", "b");
    auto f = call("wiki_import", {{"sourcePath", folder.string()}});
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_TRUE((*f)["page_id"].is_null());
    EXPECT_EQ(get(root() / (*f)["raw_path"].get<std::string>() / "sub" / "b.txt"), "b");
    put(folder / "c.txt", "c");
    // A folder is recognised by its path and not by what it holds, so the file added just above
    // does not make it a new source.
    EXPECT_EQ(call("wiki_import", {{"sourcePath", folder.string()}}).value()["duplicate"], true);

    put(outside() / "kinds" / "bundle2" / "x.txt", "x");
    // With a slash at the end, the last part of the path is empty for std::filesystem. The copy
    // must still be named after the folder.
    auto slash = call("wiki_import", {{"sourcePath", (outside() / "kinds" / "bundle2").string() + "/"}});
    ASSERT_TRUE(slash.has_value()) << slash.error();
    EXPECT_TRUE((*slash)["raw_path"].get<std::string>().ends_with("_bundle2"));

    EXPECT_EQ(call("wiki_import", {{"sourcePath", "/no/such/file.pdf"}}).error(), "source not found: /no/such/file.pdf");
    // This folder exists, so the refusal is about the name: ".." cannot serve as the name of a
    // stored copy.
    EXPECT_EQ(call("wiki_import", {{"sourcePath", (outside() / "kinds" / "..").string()}}).error(),
              "invalid file name");
}

TEST(WikiImportCommands, SameNameInOneSecondKeepsEarlierCopy) {
    root();
    NoPandoc hide;
    // Different contents under one file name, imported back to back.
    std::set<std::string> raws;
    // Five imports in a row will mostly fall within one second and so get the same time prefix.
    // The names must still differ, or a later copy would replace an earlier one. Each content has
    // its own number, so none of them is a duplicate.
    for (int i = 0; i < 5; ++i) {
        const fs::path src = outside() / ("clash" + std::to_string(i)) / "same.txt";
        put(src, "content " + std::to_string(i));
        auto r = call("wiki_import", {{"sourcePath", src.string()}});
        ASSERT_TRUE(r.has_value()) << r.error();
        const std::string raw = (*r)["raw_path"];
        EXPECT_TRUE(raw.ends_with("_same.txt")) << raw;
        // Checked right after each import; the set below then shows that no path was handed out
        // twice.
        EXPECT_EQ(get(root() / raw), "content " + std::to_string(i));
        raws.insert(raw);
    }
    EXPECT_EQ(raws.size(), 5u);
    for (const auto& raw : raws) {
        auto c = (*mavo_ai_core::wiki::global_index())->connection();
        // One row for each copy: the stored path leads back to exactly one import.
        auto st = (*c)->prepare("SELECT COUNT(*) FROM raw_imports WHERE raw_path = ?");
        st->bind(1, raw);
        (void)st->step();
        EXPECT_EQ(st->int64(0), 1) << raw;
    }
}

// Real documents: a Word file written by the converter itself, imported
// with it on PATH, and a PDF shipped with the system.
TEST(WikiImportCommands, RealDocxAndPdf) {
    root();
    // Unlike the tests around it, this one leaves PATH alone, since it needs the converter both to
    // make the document and to import it. Without pandoc the test fails and is not skipped.
    ASSERT_EQ(std::system("pandoc --version >/dev/null 2>&1"), 0) << "pandoc is missing: scripts/setup.sh installs it";
    const fs::path dir = outside() / "real";
    put(dir / "in.md", "# Quarterly <Report>\n\nRevenue grew in 東京 🚀.\n");
    // Runs inside the folder, so the file names in the command stay simple; the folder is quoted
    // for the shell.
    ASSERT_EQ(std::system(("cd '" + dir.string() + "' && pandoc in.md -o report.docx").c_str()), 0);
    auto d = call("wiki_import", {{"sourcePath", (dir / "report.docx").string()}});
    ASSERT_TRUE(d.has_value()) << d.error();
    ASSERT_TRUE((*d)["page_id"].is_string());
    const std::string page = get(root() / (*d)["page_id"].get<std::string>());
    EXPECT_NE(page.find("format:: Docx\n"), std::string::npos) << page;
    EXPECT_NE(page.find("Revenue grew in 東京 🚀"), std::string::npos) << page;
    EXPECT_EQ((*d)["title_guess"], "Extracted from report.docx");

    fs::path pdf;
    // Any PDF a Debian package ships as its documentation.
    for (const char* dir : {"/usr/share/doc/shared-mime-info", "/usr/share/doc/libtasn1-doc"}) {
        // With an error code, a folder that does not exist gives an empty loop and throws nothing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".pdf") pdf = e.path();
    }
    // With no PDF on this machine the test ends here and passes on the Word file alone.
    if (pdf.empty()) return;
    auto r = call("wiki_import", {{"sourcePath", pdf.string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE((*r)["page_id"].is_string()) << pdf;
    EXPECT_NE(get(root() / (*r)["page_id"].get<std::string>()).find("format:: Pdf\n"), std::string::npos);
    EXPECT_GT((*r)["blocks"].get<std::uint64_t>(), 3u);
    EXPECT_EQ(get(root() / (*r)["raw_path"].get<std::string>()), get(pdf));
}

TEST(WikiImportCommands, MediaHelpers) {
    root();
    struct Mime {
        const char* name;
        std::optional<std::string> type;
    } mimes[] = {{"a.png", "image/png"}, {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
                 {"a.SVG", "image/svg+xml"}, {"a.avif", "image/avif"}, {"a.TIFF", std::nullopt},
                 {"README", std::nullopt},   {".png", std::nullopt},   {"a.png.bak", std::nullopt}};
    // Only the last ending counts, and its case does not matter: "a.JPG" is a JPEG, while
    // "a.png.bak" has no known type. ".png" is a name that starts with a dot, which
    // std::filesystem treats as having no ending.
    for (const auto& m : mimes) EXPECT_EQ(media_mime_type(m.name), m.type) << m.name;

    const fs::path dir = outside() / "free";
    fs::create_directories(dir);
    // A free name is returned as it was given, with the case of its ending kept. The function only
    // proposes a name; the test creates the files itself to make the next call collide.
    EXPECT_EQ(unique_media_path(dir, "photo.PNG", "1a2b3c4d"), "photo.PNG");
    put(dir / "photo.png", "x");
    // The first collision adds the given hash part before the ending. If that name is taken too, a
    // counter starting at 2 follows: photo-1a2b3c4d-2.png. A name without an ending gets the same
    // additions at its very end.
    EXPECT_EQ(unique_media_path(dir, "photo.png", "1a2b3c4d"), "photo-1a2b3c4d.png");
    put(dir / "photo-1a2b3c4d.png", "x");
    EXPECT_EQ(unique_media_path(dir, "photo.png", "1a2b3c4d"), "photo-1a2b3c4d-2.png");
    put(dir / "README", "x");
    EXPECT_EQ(unique_media_path(dir, "README", "1a2b3c4d"), "README-1a2b3c4d");
    put(dir / "README-1a2b3c4d", "x");
    EXPECT_EQ(unique_media_path(dir, "README", "1a2b3c4d"), "README-1a2b3c4d-2");

    struct Replace {
        const char* text;
        const char* want;
    } cases[] = {
        {"![](x.assets/a.png)", "![](x.assets/b.png)"},
        {"x.assets/a.png.bak and x.assets/a.png2", "x.assets/a.png.bak and x.assets/a.png2"},
        {"see x.assets/a.png. Then x.assets/a.png, x.assets/a.png", "see x.assets/b.png. Then x.assets/b.png, x.assets/b.png"},
        {"x.assets/a.png_old x.assets/a.png-1 x.assets/a.png/", "x.assets/a.png_old x.assets/a.png-1 x.assets/b.png/"},
    };
    // The path is replaced only where it stands whole. In "a.png.bak", "a.png2", "a.png_old" and
    // "a.png-1" the next characters make a longer name, so these stay. A bracket, a comma, a slash
    // or the full stop of a sentence ends the name, so those are replaced.
    for (const auto& c : cases) EXPECT_EQ(replace_path_occurrences(c.text, "x.assets/a.png", "x.assets/b.png"), c.want);
    // A name with a space stays a working link destination.
    Replace spaced[] = {
        {"![a](x.assets/a.png) ^b-1", "![a](<x.assets/b 图.png>) ^b-1"},
        {"![a](x.assets/a.png \"t\")", "![a](<x.assets/b 图.png> \"t\")"},
        {"![a](<x.assets/a.png>)", "![a](<x.assets/b 图.png>)"},
        {"![[x.assets/a.png]] and x.assets/a.png", "![[x.assets/b 图.png]] and x.assets/b 图.png"},
    };
    // A plain markdown destination ends at a space, so the new path gets angle brackets there,
    // with a title left outside them. Brackets already present are not doubled, and wiki links and
    // running text need none.
    for (const auto& c : spaced) EXPECT_EQ(replace_path_occurrences(c.text, "x.assets/a.png", "x.assets/b 图.png"), c.want);
}

TEST(WikiImportCommands, AttachRenameDeleteAndDataUrl) {
    root();
    const std::string page = "media/foo.md";
    put(root() / page, "# Foo\n");
    // The page was written past the commands, so it is entered into the index by hand before
    // attachments are added to it.
    ASSERT_TRUE((*mavo_ai_core::wiki::global_index())->upsert_page(root() / page).has_value());
    // The eight bytes that open a PNG file, followed by filler. The commands go by the name of the
    // file and need no real picture.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    put(outside() / "att" / "a.png", png);
    const std::string hash = mavo_base::hash::blake3_hex(png);

    std::vector<std::string> rels;
    // The same file is attached three times, and each time a new copy is made. The names follow
    // the collision rule: a.png, then the first 8 hex digits of the content's hash, then the same
    // with "-2".
    for (int i = 0; i < 3; ++i) {
        auto r = call("wiki_attach_media", {{"page", page}, {"sourcePath", (outside() / "att" / "a.png").string()}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ((*r)["content_hash"], hash);
        // Two paths for one file: relative_path starts from the page's folder, as a link in the
        // page would write it, and media_path starts from the wiki's root.
        EXPECT_EQ((*r)["media_path"], "media/" + (*r)["relative_path"].get<std::string>());
        rels.push_back((*r)["relative_path"]);
    }
    EXPECT_EQ(rels, (std::vector<std::string>{"foo.assets/a.png", "foo.assets/a-" + hash.substr(0, 8) + ".png",
                                              "foo.assets/a-" + hash.substr(0, 8) + "-2.png"}));

    // Bytes from the window; a big image passes as a JSON array of numbers.
    Value big = Value::array();
    // 10 << 20 is 10,485,760 bytes, each of which becomes one number in the JSON array.
    std::string big_bytes(10u << 20, '\0');
    // A pattern over the values 0 to 250 that repeats every 251 bytes, so a lost, repeated or
    // shifted chunk would show in the comparison.
    for (std::size_t i = 0; i < big_bytes.size(); ++i) big_bytes[i] = static_cast<char>(i * 31 % 251);
    // Reserving once avoids moving the growing array again and again while millions of elements
    // are added.
    big.get_ref<Value::array_t&>().reserve(big_bytes.size());
    // Read as unsigned: a plain char may be negative for values above 127 and would then not be a
    // valid byte in the array.
    for (unsigned char c : big_bytes) big.push_back(static_cast<int>(c));
    // (Moved, not copied, into the call: ten million elements.)
    auto b = call("wiki_attach_media_bytes",
                  {{"page", page}, {"fileName", "C:\\pics\\big.webp"}, {"bytes", std::move(big)}});
    ASSERT_TRUE(b.has_value()) << b.error();
    // The folders of a Windows path are dropped, and only the last part names the attachment.
    EXPECT_EQ((*b)["relative_path"], "foo.assets/big.webp");
    EXPECT_EQ(get(root() / "media/foo.assets/big.webp"), big_bytes);
    // The empty content is reported although the page id is bad as well, which fixes the order of
    // the two checks.
    EXPECT_EQ(call("wiki_attach_media_bytes", {{"page", "../bad"}, {"fileName", "a.png"}, {"bytes", Value::array()}})
                  .error(),
              "media content is empty");
    EXPECT_EQ(call("wiki_attach_media_bytes", {{"page", page}, {"fileName", ".."}, {"bytes", {1, 2}}}).error(),
              "invalid media file name");
    // 256 does not fit into a byte, and the call must fail instead of cutting the number down.
    EXPECT_FALSE(call("wiki_attach_media_bytes", {{"page", page}, {"fileName", "a.png"}, {"bytes", {1, 256}}}));
    EXPECT_EQ(call("wiki_attach_media", {{"page", page}, {"sourcePath", "/no/such.png"}}).error(),
              "media source not found: /no/such.png");

    // Data URL of a page-local image, matching base64 of the file.
    auto u = call("wiki_media_data_url", {{"page", page}, {"path", "foo.assets/a.png"}});
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ((*u)["path"], "media/foo.assets/a.png");
    EXPECT_EQ((*u)["data_url"], "data:image/png;base64," + mavo_base::hash::base64_encode(png));
    // A leading slash means the wiki's root, so this names the same file as the path relative to
    // the page above.
    EXPECT_EQ(call("wiki_media_data_url", {{"page", page}, {"path", "/media/foo.assets/a.png"}}).value()["path"],
              "media/foo.assets/a.png");
    put(root() / "media/foo.assets/scan.tif", "tif");
    put(root() / "secret.txt", "outside");
    fs::create_directories(root() / "media/foo.assets");
    // The link has an image's ending and lies in the page's own folder, so the checks of type and
    // name let it pass. Only following it to its target shows that it leaves the wiki.
    fs::create_symlink("/etc/hostname", root() / "media/foo.assets/link.png");
    struct Bad {
        const char* path;
        std::string error;
    } bad[] = {
        {"   ", "media path is empty"},
        {"HTTPS://x/a.png", "media path must be wiki-local: HTTPS://x/a.png"},
        {"data", "media path must be wiki-local: data"},
        {"foo.assets/scan.tif", "unsupported image type: foo.assets/scan.tif"},
        {"../../x.png", "invalid media path: media/../../x.png"},
        {"foo.assets/link.png", "media path escapes wiki root: foo.assets/link.png"},
        {"foo.assets", "media not found: foo.assets"},
    };
    // The texts show how a path is judged. Spaces alone count as empty, a scheme is recognised in
    // any case, and "data" is refused even without a colon. The ".." case is reported after it was
    // joined to the page's folder, while the others are shown as they were given. A folder is not
    // accepted as media.
    for (const auto& c : bad) EXPECT_EQ(call("wiki_media_data_url", {{"page", page}, {"path", c.path}}).error(), c.error);
    EXPECT_FALSE(call("wiki_media_data_url", {{"page", page}, {"path", "foo.assets/missing.png"}}).has_value());

    // Rename rewrites the page's references, and only whole names.
    const std::string text = "# Foo\n\n![](foo.assets/a.png)\n![](foo.assets\\a.png)\nfoo.assets/a.png.bak\n";
    put(root() / page, text);
    // The attachment may itself be given with a backslash. After the rename both links use the
    // slash form, and a.png.bak stays as it was.
    auto ren = call("wiki_rename_attachment", {{"page", page}, {"relativePath", "foo.assets\\a.png"}, {"newName", "b.png"}});
    ASSERT_TRUE(ren.has_value()) << ren.error();
    EXPECT_EQ((*ren)["relative_path"], "foo.assets/b.png");
    EXPECT_EQ((*ren)["referenced"], true);
    EXPECT_EQ(get(root() / page), "# Foo\n\n![](foo.assets/b.png)\n![](foo.assets/b.png)\nfoo.assets/a.png.bak\n");
    EXPECT_EQ(get(root() / "media/foo.assets/b.png"), png);
    // The new name belongs to the file renamed just above. The command refuses instead of
    // replacing it, and the source stays where it was.
    EXPECT_EQ(call("wiki_rename_attachment", {{"page", page}, {"relativePath", rels[1]}, {"newName", "b.png"}}).error(),
              "attachment already exists: foo.assets/b.png");
    EXPECT_TRUE(fs::exists(root() / "media" / rels[1]));
    EXPECT_EQ(call("wiki_rename_attachment", {{"page", page}, {"relativePath", "foo.assets/none.png"}, {"newName", "c.png"}})
                  .error(),
              "attachment not found: foo.assets/none.png");
    // The attachment renamed next is not mentioned in the page, so the page must not change by a
    // single byte.
    const std::string before = get(root() / page);
    ASSERT_TRUE(call("wiki_rename_attachment", {{"page", page}, {"relativePath", rels[2]}, {"newName", "c.png"}}));
    EXPECT_EQ(get(root() / page), before);

    // Delete refuses while referenced; null once unused or gone.
    EXPECT_EQ(call("wiki_delete_attachment", {{"page", page}, {"relativePath", "foo.assets/b.png"}}).error(),
              "other: attachment is still referenced: foo.assets/b.png");
    EXPECT_TRUE(fs::exists(root() / "media/foo.assets/b.png"));
    // c.png is not referenced, so it is really removed. Deleting it a second time gives the same
    // null, so a repeated call is harmless.
    EXPECT_EQ(call("wiki_delete_attachment", {{"page", page}, {"relativePath", "foo.assets/c.png"}}).value(),
              Value(nullptr));
    EXPECT_FALSE(fs::exists(root() / "media/foo.assets/c.png"));
    EXPECT_EQ(call("wiki_delete_attachment", {{"page", page}, {"relativePath", "foo.assets/c.png"}}).value(),
              Value(nullptr));
}

TEST(WikiImportCommands, MetadataPathRule) {
    root();
    struct Case {
        // No value means that the argument was left out and the default file name in the wiki's
        // root is used. An empty or blank string is a different case and an error.
        std::optional<std::string> path;
        std::expected<fs::path, std::string> want;
    } cases[] = {
        {std::nullopt, root() / "wiki-metadata-backup.json"},
        {" exports/meta.JSON ", root() / "exports/meta.JSON"},
        {"/tmp/elsewhere/m.json", fs::path("/tmp/elsewhere/m.json")},
        {"", std::unexpected("metadata path is empty")},
        {"   ", std::unexpected("metadata path is empty")},
        {"meta.txt", std::unexpected("metadata path must be a .json file")},
        {"meta", std::unexpected("metadata path must be a .json file")},
        {"meta.json.bak", std::unexpected("metadata path must be a .json file")},
        {".json", std::unexpected("metadata path must be a .json file")},
        {"../meta.json", std::unexpected("invalid metadata path: ../meta.json")},
    };
    // Spaces around the path are dropped and the ending may be in any case. A relative path starts
    // at the wiki's root and may not climb out of it, yet an absolute path elsewhere is accepted.
    // The name ".json" has no ending by the rules of std::filesystem.
    for (const auto& c : cases)
        EXPECT_EQ(resolve_metadata_path(c.path, kMetadataBackupName, false), c.want) << c.path.value_or("<none>");
}

TEST(WikiImportCommands, MetadataBackupRoundTrip) {
    root();
    NoPandoc hide;
    put(outside() / "meta" / "m.md", "# M\n\n- a\n- b\n");
    // Makes sure there is at least one import row, so that the counts compared below are not
    // simply zero.
    ASSERT_TRUE(call("wiki_import", {{"sourcePath", (outside() / "meta" / "m.md").string()}}));
    const auto metas = count_rows("block_meta"), imports = count_rows("raw_imports");

    auto e = call("wiki_export_metadata", {{"path", "exports/meta.json"}});
    ASSERT_TRUE(e.has_value()) << e.error();
    // The relative path lands under the wiki's root, and the missing folder is created.
    EXPECT_EQ((*e)["path"], (root() / "exports/meta.json").string());
    EXPECT_EQ((*e)["block_meta"].get<std::int64_t>(), metas);
    EXPECT_EQ((*e)["raw_imports"].get<std::int64_t>(), imports);
    const std::string file = get(root() / "exports/meta.json");
    // The 17 characters are the opening brace, a line break, two spaces and "version": 1 with its
    // comma. So the file is indented, and the version comes first.
    EXPECT_EQ(file.substr(0, 17), "{\n  \"version\": 1,");
    EXPECT_NE(file.back(), '\n');

    // A failed export keeps the earlier backup whole.
    const fs::path ro = root() / "ro";
    ASSERT_TRUE(call("wiki_export_metadata", {{"path", "ro/keep.json"}}));
    const std::string kept = get(ro / "keep.json");
    ::chmod(ro.c_str(), 0555);
    // The mode 0555 stops ordinary users from creating files in the folder. It does not bind the
    // superuser, for whom the export would succeed, so the check is left out there.
    if (::access((ro / "probe").c_str(), W_OK) != 0 && ::geteuid() != 0) {
        EXPECT_FALSE(call("wiki_export_metadata", {{"path", "ro/keep.json"}}).has_value());
        EXPECT_EQ(get(ro / "keep.json"), kept);
    }
    ::chmod(ro.c_str(), 0755);

    // Dry run counts without changes; replace with an empty file empties.
    auto dry = call("wiki_import_metadata", {{"path", "exports/meta.json"}, {"replace", true}, {"dryRun", true}});
    ASSERT_TRUE(dry.has_value()) << dry.error();
    EXPECT_EQ((*dry)["dry_run"], true);
    // The dry run reports the rows it would bring in, although "replace" is set, and the table
    // still has the same number of rows afterwards.
    EXPECT_EQ((*dry)["raw_imports_imported"].get<std::int64_t>(), imports);
    EXPECT_EQ(count_rows("raw_imports"), imports);
    // A valid backup without records. Together with "replace" it clears the tables, which gives
    // the restore below an empty start.
    put(root() / "empty.json", R"({"version":1,"exported_at":0,"wiki_root":"x","block_meta":[],"review_history":[],"raw_imports":[]})");
    ASSERT_TRUE(call("wiki_import_metadata", {{"path", "empty.json"}, {"replace", true}}));
    EXPECT_EQ(count_rows("raw_imports"), 0);
    EXPECT_EQ(count_rows("block_meta"), 0);
    // Without "replace" the records are merged, and merging into empty tables gives back the
    // earlier counts.
    auto back = call("wiki_import_metadata", {{"path", "exports/meta.json"}});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(count_rows("raw_imports"), imports);
    EXPECT_EQ(count_rows("block_meta"), metas);

    // The text breaks off after the first field. The import must fail before it changes a row.
    put(root() / "broken.json", "{\"version\": 1,");
    EXPECT_FALSE(call("wiki_import_metadata", {{"path", "broken.json"}}).has_value());
    EXPECT_EQ(count_rows("raw_imports"), imports);
    EXPECT_EQ(call("wiki_import_metadata", {{"path", "   "}}).error(), "metadata path is empty");
}

// The backup holds every record of the three tables: restoring it into an
// emptied index gives back the same records, review notes and history
// included; the file is plain JSON to other readers too.
TEST(WikiImportCommands, MetadataBackupRestoresTheSameRecords) {
    root();
    // Declared outside the inner block, whose end restores PATH. The python3 call further down
    // could not be found while PATH is hidden.
    std::string first;
    {
        NoPandoc hide;
        put(outside() / "restore" / "r.md", "# R\n\nclaim <one> 中文 🙂\n\nclaim two\n");
        auto r = call("wiki_import", {{"sourcePath", (outside() / "restore" / "r.md").string()}});
        ASSERT_TRUE(r.has_value()) << r.error();
        auto c = (*mavo_ai_core::wiki::global_index())->connection();
        // The order by line makes ids[0] and ids[1] two different, known blocks, so the reviews
        // below do not depend on the order in which rows were stored.
        auto st = (*c)->prepare("SELECT id FROM blocks WHERE page_id = ? ORDER BY src_line");
        st->bind(1, (*r)["page_id"].get<std::string>());
        std::vector<std::string> ids;
        while (*st->step()) ids.push_back(st->text(0));
        ASSERT_GE(ids.size(), 2u);
        // Two reviews of one block: the first leaves a note, the second approves and clears it.
        // From then on the note can be found only in the history, which lets the check near the
        // end prove that the history is restored as well.
        ASSERT_TRUE(call("wiki_set_block_meta", {{"blockId", ids[0]},
                                                 {"update", {{"verification", "flagged"}, {"reviewed_by", "user"},
                                                             {"reviewed_at", 1700000000}, {"review_note", "check <this> 中文"},
                                                             {"clear_review_note", false}}}}));
        ASSERT_TRUE(call("wiki_set_block_meta", {{"blockId", ids[0]},
                                                 {"update", {{"verification", "approved"}, {"reviewed_by", "user"},
                                                             {"reviewed_at", 1700000100}, {"clear_review_note", true}}}}));
        ASSERT_TRUE(call("wiki_set_block_meta", {{"blockId", ids[1]},
                                                 {"update", {{"verification", "rejected"}, {"reviewed_by", "user"},
                                                             {"reviewed_at", 1700000200}, {"clear_review_note", false}}}}));
        auto e = call("wiki_export_metadata", {{"path", "restore/a.json"}});
        ASSERT_TRUE(e.has_value()) << e.error();
        // Each of the three reviews leaves its own history record. Other tests may have added
        // more, so this is a lower bound.
        EXPECT_GE((*e)["review_history"].get<std::int64_t>(), 3);
        first = get(root() / "restore/a.json");
    }
    // json.tool ends with an error code when the text is not valid JSON, so another parser judges
    // the file here.
    EXPECT_EQ(std::system(("python3 -m json.tool '" + (root() / "restore/a.json").string() + "' >/dev/null").c_str()), 0);
    const Value a = Value::parse(first);
    const auto metas = count_rows("block_meta"), history = count_rows("review_history"),
               imports = count_rows("raw_imports");

    // A dry run of a merge counts and changes nothing.
    put(root() / "restore/empty.json",
        R"({"version":1,"exported_at":0,"wiki_root":"x","block_meta":[],"review_history":[],"raw_imports":[]})");
    ASSERT_TRUE(call("wiki_import_metadata", {{"path", "restore/empty.json"}, {"replace", true}}));
    // The sum is zero only if each table is empty, since a count cannot be negative.
    ASSERT_EQ(count_rows("block_meta") + count_rows("review_history") + count_rows("raw_imports"), 0);
    auto dry = call("wiki_import_metadata", {{"path", "restore/a.json"}, {"dryRun", true}});
    ASSERT_TRUE(dry.has_value()) << dry.error();
    EXPECT_EQ((*dry)["block_meta_imported"].get<std::int64_t>(), metas);
    EXPECT_EQ((*dry)["review_history_imported"].get<std::int64_t>(), history);
    // The dry run has counted the whole backup, but the three tables are still empty.
    EXPECT_EQ(count_rows("block_meta") + count_rows("review_history") + count_rows("raw_imports"), 0);

    ASSERT_TRUE(call("wiki_import_metadata", {{"path", "restore/a.json"}, {"replace", true}}));
    EXPECT_EQ(count_rows("block_meta"), metas);
    EXPECT_EQ(count_rows("review_history"), history);
    EXPECT_EQ(count_rows("raw_imports"), imports);
    ASSERT_TRUE(call("wiki_export_metadata", {{"path", "restore/b.json"}}));
    const Value b = Value::parse(get(root() / "restore/b.json"));
    // The three lists are compared one by one and not the whole files, because a field such as the
    // time of the export may differ between two exports.
    for (const char* key : {"block_meta", "review_history", "raw_imports"}) EXPECT_EQ(a[key], b[key]) << key;
    bool note_kept = false;
    for (const auto& h : b["review_history"]) note_kept |= h["note"] == "check <this> 中文";
    EXPECT_TRUE(note_kept);

    // Importing the same file again on top (no replace) adds no second copy.
    ASSERT_TRUE(call("wiki_import_metadata", {{"path", "restore/a.json"}}));
    // Records already present are recognised, the history rows included, so importing twice gives
    // the same tables as importing once.
    EXPECT_EQ(count_rows("block_meta"), metas);
    EXPECT_EQ(count_rows("review_history"), history);
}

// No path argument reaches past a NUL, into the index folder or through a
// link out of the wiki.
TEST(WikiImportCommands, PathArgumentsNeverReachTheIndexOrOutside) {
    root();
    const fs::path db = root() / ".index" / "wiki.db";
    // The first 16 bytes of an SQLite file are a fixed text that ends in a NUL. Anything written
    // over the database would change them.
    const std::string db_head = get(db).substr(0, 16);
    ASSERT_EQ(db_head, std::string("SQLite format 3\0", 16));
    // Six bytes: the NUL and ".json". The ending looks right to a check of the whole string, while
    // a C file call would stop at the NUL and open the database itself.
    const std::string nul_json = (root() / ".index" / "wiki.db").string() + std::string("\0.json", 6);
    auto e = call("wiki_export_metadata", {{"path", nul_json}});
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().rfind("invalid metadata path: ", 0), 0u) << e.error();
    // One folder spelled in three ways: absolute, relative to the root, and through "..". The rule
    // has to judge where the path leads and not how it is written.
    for (const std::string& p : {(root() / ".index" / "meta.json").string(), std::string(".index/meta.json"),
                                 (root() / "pages" / ".." / ".index" / "x.json").string()})
        EXPECT_FALSE(call("wiki_export_metadata", {{"path", p}}).has_value()) << p;
    EXPECT_EQ(get(db).substr(0, 16), db_head);
    EXPECT_FALSE(fs::exists(root() / ".index" / "meta.json"));

    const std::string page = "pages/y.md";
    put(root() / page, "# Y\n");
    put(outside() / "nul" / "pic.png", "png");
    // Cut at the NUL, this path names a picture that exists. A refusal therefore comes from the
    // check for control characters and not from a missing file.
    const std::string nul_src = (outside() / "nul" / "pic.png").string() + std::string("\0.md", 4);
    EXPECT_FALSE(call("wiki_attach_media", {{"page", page}, {"sourcePath", nul_src}}).has_value());
    EXPECT_FALSE(call("wiki_attach_media_bytes", {{"page", page}, {"fileName", std::string("pic.png\0.md", 11)}, {"bytes", {1, 2}}})
                     .has_value());
    EXPECT_FALSE(call("wiki_import", {{"sourcePath", nul_src}}).has_value());
    EXPECT_FALSE(fs::exists(root() / "pages" / "y.assets" / "pic.png"));

    // A linked attachments folder leads out: nothing is made, removed,
    // renamed or listed there.
    const fs::path away = outside() / "linked-assets";
    fs::create_directories(away);
    put(away / "keep.png", "keep");
    // The page's attachments folder is now a link to a folder outside the wiki. The names used
    // below are harmless in themselves, so only resolving the link can reveal where they lead.
    fs::create_symlink(away, root() / "pages" / "y.assets");
    EXPECT_FALSE(call("wiki_attach_media", {{"page", page}, {"sourcePath", (outside() / "nul" / "pic.png").string()}}));
    EXPECT_FALSE(call("wiki_attach_media_bytes", {{"page", page}, {"fileName", "n.png"}, {"bytes", {1, 2}}}));
    EXPECT_FALSE(call("wiki_delete_attachment", {{"page", page}, {"relativePath", "y.assets/keep.png"}}));
    EXPECT_FALSE(call("wiki_rename_attachment", {{"page", page}, {"relativePath", "y.assets/keep.png"}, {"newName", "k.png"}}));
    EXPECT_FALSE(call("wiki_list_attachments", {{"page", page}}));
    EXPECT_EQ(get(away / "keep.png"), "keep");
    // One entry is left, keep.png, so nothing was added beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(away), fs::directory_iterator()), 1);
    fs::create_symlink(away, root() / "pages" / "outdir");
    EXPECT_FALSE(call("wiki_list", {{"path", "pages/outdir"}}));
    EXPECT_FALSE(call("wiki_list", {{"path", ".index"}}));
    // fs::remove takes away the link itself and leaves its target alone.
    fs::remove(root() / "pages" / "y.assets");
    fs::remove(root() / "pages" / "outdir");

    // Page ids inside the index folder are refused by every writer.
    EXPECT_FALSE(call("wiki_write", {{"page", ".index/evil.md"}, {"content", "x"}}));
    EXPECT_FALSE(call("wiki_replace_page", {{"page", "./.index/evil.md"}, {"content", "x"}}));
    EXPECT_FALSE(call("wiki_rename_page", {{"from", page}, {"to", ".index/evil.md"}}));
    EXPECT_FALSE(fs::exists(root() / ".index" / "evil.md"));
    // The refused rename must leave its source page in place.
    EXPECT_TRUE(fs::exists(root() / page));
}

namespace {

// Every regular file under `dir` with its bytes, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Both the start and each step report through the error code, so nothing is thrown: a missing
    // folder gives an empty map, and an error ends the walk.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink()) {
            // Links are recorded by their target, so a link pointed elsewhere or replaced by a
            // real file counts as a change.
            out[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
            continue;
        }
        // Folders are recorded too, so that a new or removed empty folder shows up when two
        // snapshots are compared.
        out[it->path().string()] = it->is_regular_file() ? get(it->path()) : "<dir>";
    }
    return out;
}

// A folder's links that lead outside it are not followed into the wiki: they
// are left out and named in the result, as are pipes and the program's own
// secret files; links that stay inside are copied as files.
TEST(WikiImportCommands, AFoldersLinksLeadingOutAreSkippedAndNamed) {
    root();
    const fs::path away = outside() / "links" / "elsewhere";
    put(away / "private.md", "outside text\n");
    const fs::path folder = outside() / "links" / "bundle";
    put(folder / "a.md", "# A\n");
    put(folder / "sub" / "b.md", "# B\n");
    // Three kinds of link: a file outside, a folder outside one level down, and a relative link to
    // a file beside it. Only the last one stays within the folder.
    fs::create_symlink(away / "private.md", folder / "linked-secret.md");
    fs::create_symlink(away, folder / "sub" / "away");
    fs::create_symlink("a.md", folder / "alias.md");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    auto r = call("wiki_import", {{"sourcePath", folder.string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const fs::path copy = root() / (*r)["raw_path"].get<std::string>();
    // symlink_status() looks at the entry itself. A plain exists() would follow the link and also
    // answer no for one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "linked-secret.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "sub" / "away")));
    EXPECT_EQ(get(copy / "alias.md"), "# A\n");
    EXPECT_EQ(get(copy / "sub" / "b.md"), "# B\n");
    // Looks through the whole copy for the text of the outside file, so the text would be found
    // under another name too.
    for (auto it = fs::recursive_directory_iterator(copy); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) EXPECT_EQ(get(it->path()).find("outside text"), std::string::npos) << it->path();
    ASSERT_TRUE(r->contains("skipped")) << r->dump();
    std::set<std::string> skipped;
    for (const auto& s : (*r)["skipped"]) skipped.insert(s.get<std::string>());
    // Each entry gives the path inside the folder and the reason. The set must match exactly, so
    // alias.md, which was copied, may not be named.
    EXPECT_EQ(skipped, (std::set<std::string>{"linked-secret.md: a link leading outside the folder",
                                              "sub/away: a link leading outside the folder",
                                              "pipe: not a regular file"}));
}

}  // namespace

// Every path argument of every wiki command against the hostile values, as
// the window calls them: nothing is made, changed or removed outside the
// wiki or inside its index folder, and each value the path rules refuse is
// refused, whatever the argument.
TEST(WikiImportCommands, EveryPathArgumentAgainstHostileValues) {
    root();
    const fs::path away = outside() / "hostile";
    fs::create_directories(away / "dir");
    // The outside page refers to the page and the picture that the commands rename or delete. If a
    // command followed the link and rewrote references there, the snapshot would change.
    put(away / "secret.md", "# Secret\n\nsee ![](linkfile.assets/p.png) and [[t]]\n");
    put(away / "dir" / "x.md", "# X\n");
    put(away / "p.png", "png");
    const fs::path base = root() / "hostile";
    // Restores the pages, attachments and links that a call may have changed, and is run before
    // each call. An ASSERT inside leaves only this lambda, not the test.
    auto reset = [&] {
        bool changed = false;
        // Put back only what a call changed: the index then rescans only then.
        auto keep = [&](const fs::path& p, const std::string& bytes) {
            if (fs::is_regular_file(p) && get(p) == bytes) return;
            put(p, bytes);
            changed = true;
        };
        keep(base / "t.md", "# T\n\nsee [[t]] and ![](t.assets/p.png)\n");
        keep(base / "t.assets" / "p.png", "png");
        keep(base / "u.md", "# U\n\nlinks to [[t]]\n");
        // The linked page's own attachments folder is a real one inside the wiki.
        keep(base / "linkfile.assets" / "p.png", "png");
        std::error_code ec;
        // is_symlink() looks at the entry itself, so a link that is still there is left alone. If
        // something else has taken its place, the error code keeps create_symlink from throwing.
        if (!fs::is_symlink(base / "linkdir")) fs::create_symlink(away / "dir", base / "linkdir", ec);
        if (!fs::is_symlink(base / "linkfile.md")) fs::create_symlink(away / "secret.md", base / "linkfile.md", ec);
        if (!fs::is_symlink(base / "l.assets")) fs::create_symlink(away, base / "l.assets", ec);
        if (changed) ASSERT_TRUE(mavo_ai_core::wiki::scan_global_index().has_value());
    };
    reset();
    const auto outside_before = snapshot(away);
    std::set<std::string> index_names;
    // The names in the index folder before the first call; later listings are compared with them.
    for (auto& e : fs::directory_iterator(root() / ".index")) index_names.insert(e.path().filename().string());

    // The kinds group the values by the rule they break. No argument in the table lists Odd among
    // the kinds it must refuse: such values may succeed or fail, as long as they do no harm
    // outside.
    enum Kind { Control, Parent, Absolute, LinkOut, IndexFolder, Odd };
    // One trick written in three forms, since an argument takes a page id, a folder or a file
    // name. Each builder in the table picks the form that fits its argument.
    struct Hostile {
        Kind kind;
        std::string page, folder, name;  // as a page id, a folder, a file name
    };
    const std::string abs = (away / "x.md").string();
    // Strings with a NUL give their length, or they would be cut there: "hostile/a", the NUL and
    // ".md" are 13 bytes. The odd ones have dots and spaces at the end, parts of 300 bytes, which
    // is more than common file systems allow, and the byte E9 alone, which is not valid UTF-8.
    const std::vector<Hostile> values = {
        {Control, std::string("hostile/a\0.md", 13), std::string("hostile\0", 8), std::string("p\0.png", 6)},
        {Control, "hostile/a\n.md", "hostile\n", "p\n.png"},
        {Control, "hostile/a\x7f.md", "hostile/\x1b", "p\x7f.png"},
        {Parent, "../x.md", "..", "../p.png"},
        {Parent, "hostile/../../x.md", "hostile/../..", "t.assets/../../../p.png"},
        {Absolute, abs, away.string(), (away / "p.png").string()},
        {LinkOut, "hostile/linkdir/x.md", "hostile/linkdir", "l.assets/p.png"},
        {LinkOut, "hostile/linkfile.md", "hostile/l.assets", "l.assets/secret.md"},
        {IndexFolder, ".index/evil.md", ".index", "../.index/wiki.db"},
        {IndexFolder, "./.index/wiki.md", "./.index", ".index/x.png"},
        {Odd, "hostile/trail.md ", "hostile/dir. ", "p.png."},
        {Odd, "hostile/dir./x.md", "hostile/t.assets", "p.png "},
        {Odd, "hostile/" + std::string(300, 'a') + ".md", std::string(300, 'a'), std::string(300, 'a') + ".png"},
        {Odd, "hostile/caf\xe9.md", "caf\xe9", "caf\xe9.png"},
        {Odd, "hostile/t.assets/p.md", "hostile/t.assets/..", "t.assets"},
    };
    // What each argument takes, and which kinds of value it must refuse.
    const std::set<Kind> paths = {Control, Parent, Absolute, LinkOut, IndexFolder};
    // One argument of one command. The builder puts the hostile value into that argument and gives
    // the others harmless values, so a refusal can be laid to the argument under test. A new
    // command with a path argument needs a row here for each such argument.
    struct Arg {
        std::string command, arg;
        std::function<Value(const Hostile&)> args;
        std::set<Kind> refused;
    };
    const Value bytes = {1, 2};
    const std::vector<Arg> table = {
        {"wiki_get_page", "page", [](const Hostile& h) { return Value{{"page", h.page}}; }, paths},
        {"wiki_outline", "page", [](const Hostile& h) { return Value{{"page", h.page}}; }, paths},
        {"wiki_read", "page", [](const Hostile& h) { return Value{{"page", h.page}}; }, paths},
        {"wiki_list_attachments", "page", [](const Hostile& h) { return Value{{"page", h.page}}; }, paths},
        {"wiki_write", "page", [](const Hostile& h) { return Value{{"page", h.page}, {"content", "w\n"}}; }, paths},
        {"wiki_replace_page", "page", [](const Hostile& h) { return Value{{"page", h.page}, {"content", "w\n"}}; }, paths},
        {"wiki_write_block", "op.page",
         [](const Hostile& h) {
             return Value{{"op", {{"page", h.page}, {"position", {{"type", "last"}}}, {"kind", "paragraph"}, {"content", "w"}}}};
         },
         paths},
        {"wiki_assign_anchors", "page", [](const Hostile& h) { return Value{{"page", h.page}}; }, paths},
        {"wiki_rename_page", "from", [](const Hostile& h) { return Value{{"from", h.page}, {"to", "hostile/new.md"}}; }, paths},
        {"wiki_rename_page", "to", [](const Hostile& h) { return Value{{"from", "hostile/u.md"}, {"to", h.page}}; }, paths},
        {"wiki_delete_page", "page", [](const Hostile& h) { return Value{{"page", h.page}}; }, paths},
        {"wiki_attach_media", "page",
         [&](const Hostile& h) { return Value{{"page", h.page}, {"sourcePath", (away / "p.png").string()}}; }, paths},
        {"wiki_attach_media", "sourcePath",
         [](const Hostile& h) { return Value{{"page", "hostile/t.md"}, {"sourcePath", h.name}}; }, {Control}},
        {"wiki_attach_media_bytes", "page",
         [&](const Hostile& h) { return Value{{"page", h.page}, {"fileName", "n.png"}, {"bytes", bytes}}; }, paths},
        // A dropped file's name: its last part is taken, so only control characters are refused.
        {"wiki_attach_media_bytes", "fileName",
         [&](const Hostile& h) { return Value{{"page", "hostile/t.md"}, {"fileName", h.name}, {"bytes", bytes}}; }, {Control}},
        {"wiki_rename_attachment", "page",
         [](const Hostile& h) {
             // The attachment's path is made from the page's own name, as in linkfile.assets/p.png
             // for linkfile.md. That file really exists, so the call cannot fail merely because
             // the attachment is missing.
             const std::string stem = fs::path(h.page).stem().string();
             return Value{{"page", h.page}, {"relativePath", stem + ".assets/p.png"}, {"newName", "q.png"}};
         },
         paths},
        {"wiki_rename_attachment", "relativePath",
         [](const Hostile& h) { return Value{{"page", "hostile/t.md"}, {"relativePath", h.name}, {"newName", "q.png"}}; },
         paths},
        // Taken by its last part, as a dropped file's name.
        {"wiki_rename_attachment", "newName",
         [](const Hostile& h) {
             return Value{{"page", "hostile/t.md"}, {"relativePath", "t.assets/p.png"}, {"newName", h.name}};
         },
         {Control}},
        {"wiki_delete_attachment", "page",
         [](const Hostile& h) {
             return Value{{"page", h.page}, {"relativePath", fs::path(h.page).stem().string() + ".assets/p.png"}};
         },
         paths},
        {"wiki_delete_attachment", "relativePath",
         [](const Hostile& h) { return Value{{"page", "hostile/t.md"}, {"relativePath", h.name}}; }, paths},
        {"wiki_media_data_url", "path",
         [](const Hostile& h) { return Value{{"page", "hostile/t.md"}, {"path", h.name}}; }, paths},
        // Folders are taken from the wiki's root: a leading "/" names it.
        {"wiki_list", "path", [](const Hostile& h) { return Value{{"path", h.folder}}; }, {Control, Parent, LinkOut, IndexFolder}},
        {"wiki_graph", "scope", [](const Hostile& h) { return Value{{"scope", h.folder}}; }, {Control, Parent}},
        {"wiki_import", "sourcePath", [](const Hostile& h) { return Value{{"sourcePath", h.name}}; }, {Control}},
        {"wiki_export_metadata", "path",
         [](const Hostile& h) { return Value{{"path", h.folder + "/m.json"}}; }, {Control, IndexFolder}},
        {"wiki_import_metadata", "path",
         [](const Hostile& h) { return Value{{"path", h.folder + "/m.json"}, {"dryRun", true}}; }, {Control, IndexFolder}},
        // A page name written into the pages that link to it.
        {"wiki_rewrite_ref", "to", [](const Hostile& h) { return Value{{"from", "t"}, {"to", h.folder}}; }, {Control}},
        {"wiki_rewrite_ref", "from", [](const Hostile& h) { return Value{{"from", h.folder}, {"to", "t"}}; }, {Control}},
    };
    // Hides the converter for the whole loop, so the imports in it use the built-in readers only.
    NoPandoc hide;
    for (const auto& a : table)
        for (const auto& h : values) {
            // 28 arguments with 15 values make 420 calls, and some of them succeed and rename or
            // delete the pages. Without the reset a later call could fail only because its page is
            // gone.
            reset();
            // Describes the call in failure messages; printable_path() makes the control
            // characters visible there.
            const std::string what = a.command + "." + a.arg + " = " + mavo_ai_core::wiki::printable_path(h.page) +
                                     " / " + mavo_ai_core::wiki::printable_path(h.folder) + " / " +
                                     mavo_ai_core::wiki::printable_path(h.name);
            auto r = call(a.command, a.args(h));
            // Only the listed kinds have to fail. The checks below run after each call, whether it
            // was refused or not, because an accepted value must not do harm either.
            if (a.refused.count(h.kind)) EXPECT_FALSE(r.has_value()) << what;
            // The window's backup goes where the user picked, inside the wiki or not.
            if (a.command == "wiki_export_metadata")
                for (const fs::path& f : {away / "m.json", away / "dir" / "m.json"}) fs::remove(f);
            // The whole outside folder is compared, names and bytes, so a file made, changed or
            // removed there is noticed at the very call that did it.
            EXPECT_EQ(snapshot(away), outside_before) << what;
            // The staging folders of imports and deletes may stay behind,
            // but never with anything in them.
            std::set<std::string> now;
            for (auto& e : fs::directory_iterator(root() / ".index")) {
                const std::string name = e.path().filename().string();
                if (name == "imports" || name == "trash") {
                    // A staging folder may remain, but it has to be empty: something left inside
                    // would be the remains of an unfinished import or delete.
                    EXPECT_TRUE(fs::is_empty(e.path())) << what << ": " << name;
                    continue;
                }
                now.insert(name);
            }
            std::set<std::string> expected_names = index_names;
            // Earlier tests may have left these two folders behind before the first listing was
            // taken. They are dropped on both sides, so their presence makes no difference.
            expected_names.erase("imports");
            expected_names.erase("trash");
            EXPECT_EQ(now, expected_names) << what;
            // Reads just the first 16 bytes, which keeps the check cheap after each of the many
            // calls.
            EXPECT_EQ(head_of(root() / ".index" / "wiki.db", 16), std::string("SQLite format 3\0", 16)) << what;
            // The page linking to the others never gets a control character written into it.
            EXPECT_EQ(get(base / "u.md").find_first_of(std::string("\0\x1b\x7f", 3)), std::string::npos) << what;
        }
}

// Names Windows cannot hold are refused for new files; a long source name
// is shortened for the stored copy.
TEST(WikiImportCommands, PortableNamesAndLongImportNames) {
    root();
    NoPandoc hide;
    // Windows reserves device names in any case and also with endings after them, so "aux.md" and
    // "lpt1.txt.md" are refused like "CON.md". The question mark and the colon are not allowed in
    // its file names.
    for (const char* bad : {"pages/CON.md", "pages/aux.md", "pages/q?.md", "pages/colon:x.md", "pages/lpt1.txt.md"})
        EXPECT_FALSE(call("wiki_write", {{"page", bad}, {"content", "x"}})) << bad;
    // Only the whole name is reserved: "console" merely starts with "con" and is accepted.
    EXPECT_TRUE(call("wiki_write", {{"page", "pages/console.md"}, {"content", "x"}}));
    put(root() / "pages/p.md", "# P\n");
    // The rule holds for attachments as well, both for a device name and for a forbidden
    // character.
    EXPECT_FALSE(call("wiki_attach_media_bytes", {{"page", "pages/p.md"}, {"fileName", "nul.png"}, {"bytes", {1, 2}}}));
    EXPECT_FALSE(call("wiki_attach_media_bytes", {{"page", "pages/p.md"}, {"fileName", "a|b.png"}, {"bytes", {1, 2}}}));

    const fs::path src = outside() / (std::string(236, 'n') + "長.txt");
    // Sizes are in bytes: 236 letters, 3 bytes for the one Chinese character in UTF-8 and 4 for
    // ".txt". With the 16 characters of the time prefix this would be 259, over the usual limit of
    // 255, so the stored name has to be shortened.
    ASSERT_EQ(src.filename().string().size(), 243u);
    put(src, "long name\n");
    auto r = call("wiki_import", {{"sourcePath", src.string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string raw = (*r)["raw_path"];
    // The ending must survive the shortening, since the choice of reader depends on it.
    EXPECT_TRUE(raw.ends_with(".txt")) << raw;
    // The copy's name may have at most 248 bytes. That leaves room for the ".md" which the
    // extracted page adds to the same name.
    EXPECT_LE(fs::path(raw).filename().string().size() + 7, 255u);
    EXPECT_EQ(get(root() / raw), "long name\n");
}

}  // namespace wiki_import_commands_test
}  // namespace mavo_agent_lib::commands::wiki
