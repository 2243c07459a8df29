// Debian's own Markdown files as a wiki, checked against independent tools:
// cmark-gfm for block start lines, b3sum for content hashes, python3-yaml for
// front matter and the sqlite3 shell for the database itself.

#include <tarnel_testsupport/test_helpers.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "mavo_ai_core/wiki/ast.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace fs = std::filesystem;

namespace wiki_realworld_test {

std::string run(const std::string& cmd) { return tarnel_testsupport::run_command(cmd); }
std::string quote(const std::string& s) { return tarnel_testsupport::shell_quote(s); }
bool have(const char* tool) { return tarnel_testsupport::have_tool(tool); }

class WikiRealWorld : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"cmark-gfm", "b3sum", "sqlite3", "python3"})
            ASSERT_TRUE(have(t)) << t << " is missing: scripts/setup.sh installs it";
        root_ = tarnel_testsupport::temp_folder("wiki-real-");
        std::error_code ec;
        int n = 0;
        for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator() && n < 120; it.increment(ec)) {
            if (ec) break;
            if (!it->is_regular_file() || it->path().extension() != ".md") continue;
            fs::path rel = fs::relative(it->path(), "/usr/share/doc");
            fs::path dst = root_ / "pages" / rel;
            fs::create_directories(dst.parent_path());
            fs::copy_file(it->path(), dst, ec);
            ++n;
        }
        // A few front matters of our own, beside the documents.
        std::ofstream(root_ / "pages" / "fm1.md") << "---\ntitle: Front\ntags: [a, b]\nn: 12\nf: 1.5\nnested:\n  k: v\n  l: [1, {x: null}]\n"
                                                  << "q: \"quoted\"\nempty:\ndate: text\n---\n# Body\n";
        std::ofstream(root_ / "pages" / "fm2.md") << "---\n- 1\n- two\n- 3.5\n---\nx\n";
        if (n == 0) GTEST_SKIP() << "no Markdown files under /usr/share/doc";
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(WikiRealWorld, AgreesWithIndependentTools) {
    auto ix = w::WikiIndex::open(root_);
    ASSERT_TRUE(ix.has_value());
    auto scan = (*ix)->scan();
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->errors, 0u);
    auto pages = (*ix)->list_pages();
    ASSERT_TRUE(pages.has_value());
    ASSERT_EQ(pages->size(), scan->scanned);

    // Each tool reads all the files in one go: starting a tool (and a shell
    // for it) costs far more than reading one of these files.
    std::string hash_args;
    std::vector<std::string> plain;
    for (const auto& page : *pages) {
        hash_args += " " + quote((root_ / page.id).string());
        if (page.frontmatter.is_null()) plain.push_back((root_ / page.id).string());
    }
    std::istringstream hashes(run("b3sum --no-names" + hash_args));
    const std::vector<std::string> xmls = tarnel_testsupport::run_command_per_file(
        "cmark-gfm --sourcepos -e table -e strikethrough -e tasklist -e footnotes -t xml", plain);
    ASSERT_EQ(xmls.size(), plain.size());

    int files_with_blocks = 0;
    std::size_t next_plain = 0;
    for (const auto& page : *pages) {
        // Hash against b3sum.
        std::string b3;
        std::getline(hashes, b3);
        EXPECT_EQ(page.content_hash, b3.substr(0, 64)) << page.id;
        // Every top-level block starts on a line where cmark-gfm starts a
        // top-level element (documents without front matter).
        if (!page.frontmatter.is_null()) continue;
        const std::string& xml = xmls[next_plain++];
        std::set<std::uint32_t> starts;
        std::istringstream lines(xml);
        std::string line;
        while (std::getline(lines, line)) {
            auto at = line.find("sourcepos=\"");
            if (at == std::string::npos) continue;
            // Depth 1 elements are indented by two spaces under <document>.
            if (line.rfind("  <", 0) != 0 || line.rfind("   ", 0) == 0) continue;
            starts.insert(static_cast<std::uint32_t>(std::stoul(line.substr(at + 11))));
        }
        auto outline = (*ix)->outline(page.id);
        ASSERT_TRUE(outline.has_value());
        std::vector<const w::BlockTreeNode*> stack;
        for (const auto& n : outline->children) stack.push_back(&n);
        bool any = false;
        while (!stack.empty()) {
            const auto* n = stack.back();
            stack.pop_back();
            for (const auto& k : n->children) stack.push_back(&k);
            if (n->block.depth != 0 || n->block.kind == w::BlockKind::ListItem) continue;
            any = true;
            EXPECT_TRUE(starts.contains(n->block.src_line)) << page.id << " line " << n->block.src_line;
        }
        files_with_blocks += any;
    }
    EXPECT_GT(files_with_blocks, 0);

    // Front matter against python3-yaml (the documents above avoid the
    // YAML 1.1-only forms such as yes/on, where the two readers differ).
    for (const char* id : {"pages/fm1.md", "pages/fm2.md"}) {
        auto page = (*ix)->get_page(id);
        ASSERT_TRUE(page.has_value());
        std::string py = run(
            "python3 -c 'import sys,yaml,json; t=open(sys.argv[1]).read().split(\"---\\n\")[1]; "
            "print(json.dumps(yaml.safe_load(t), sort_keys=True, separators=(\",\",\":\")))' " +
            quote((root_ / id).string()));
        while (!py.empty() && py.back() == '\n') py.pop_back();
        EXPECT_EQ(page->frontmatter.dump(), py) << id;
    }

    // The database through the sqlite3 shell.
    const std::string db = quote((root_ / ".index" / "wiki.db").string());
    EXPECT_EQ(run("sqlite3 " + db + " 'PRAGMA journal_mode;'"), "wal\n");
    EXPECT_EQ(run("sqlite3 " + db + " 'PRAGMA integrity_check;'"), "ok\n");
    EXPECT_EQ(run("sqlite3 " + db + " 'PRAGMA foreign_keys=ON; PRAGMA foreign_key_check;'"), "");
    std::string schema = run("sqlite3 " + db + " .schema");
    for (const char* want :
         {"CREATE TABLE pages", "CREATE TABLE blocks", "media_path TEXT", "CREATE TABLE refs", "CREATE TABLE properties",
          "PRIMARY KEY (block_id, key)", "CREATE TABLE block_meta", "CREATE TABLE raw_imports",
          "CREATE VIRTUAL TABLE fts USING fts5", "tokenize = 'porter unicode61'", "CREATE TABLE review_history",
          "CREATE TABLE wiki_workflow_tasks", "CREATE TABLE wiki_workflow_events", "CREATE TRIGGER blocks_ai",
          "CREATE TRIGGER blocks_ad", "CREATE TRIGGER blocks_au", "idx_pages_title ON pages(title COLLATE NOCASE)",
          "idx_review_history_block ON review_history(block_id, reviewed_at DESC)"})
        EXPECT_NE(schema.find(want), std::string::npos) << want;
    EXPECT_EQ(run("sqlite3 " + db + " \"SELECT group_concat(name, ',') FROM pragma_table_info('blocks')\""),
              "id,page_id,parent_id,position,depth,kind,heading_level,code_lang,content,src_line,created_at,updated_at,"
              "media_path\n");
}

}  // namespace wiki_realworld_test
