/*
 * Runs the wiki commands against a small directory of real markdown pages and checks the values
 * and exact error texts they return. The tests share one root, built on first use, so each test
 * asks for it before any wiki call, and files added there by one test would be seen by the next.
 * Two tests scan the global index and then call the command functions directly; the last sends
 * JSON messages through the dispatcher to check how arguments are decoded.
 */
#include "tarnel_testsupport/process_env.hpp"
#include "src/commands/wiki/wiki.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/wiki/paths.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

namespace mavo_agent_lib::commands::wiki {
namespace wiki_commands_test {

namespace fs = std::filesystem;
using testing::run;

CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

// One wiki root for the whole test program: the index handle is opened once
// per process.
const fs::path& wiki_root_dir() {
    // The lambda runs on the first call only, so the variable is set and the pages exist before
    // the caller goes on to open anything.
    static const fs::path root = [] {
        fs::path r = testing::scratch_dir("wiki-cmd");
        // The padding is deliberate: wiki_root is expected to return the path without these
        // spaces.
        tarnel_testsupport::set_process_env("MAVO_WIKI_ROOT", ("  " + r.string() + "  ").c_str());
        auto put = [&](const std::string& id, const std::string& text) {
            fs::create_directories((r / id).parent_path());
            std::ofstream(r / id, std::ios::binary) << text;
        };
        put("pages/b.md", "# B\n\n- one ^b-one11111\n  - two\n");
        put("pages/A.md", "# A\n\nlinks to [[b]]\n");
        // The byte 0xff never occurs in UTF-8, so reading this page must fail, yet it still has to
        // appear in listings.
        put("pages/bad.md", "x \xff");
        // By name z would sort last; listing it first shows that directories come before files.
        fs::create_directories(r / "pages" / "z");
        return r;
    }();
    return root;
}

TEST(WikiCommands, RootListAndPages) {
    const auto& root = wiki_root_dir();
    EXPECT_EQ(run(wiki_root(ctx())).value(), root.string());
    auto scan = mavo_ai_core::wiki::scan_global_index();
    ASSERT_TRUE(scan.has_value()) << scan.error();

    for (const char* p : {"", "/", "//"}) {
        auto top = run(wiki_list(ctx(), p));
        ASSERT_TRUE(top.has_value());
        for (const auto& e : *top) EXPECT_NE(e["name"], ".index");
    }
    auto pages = run(wiki_list(ctx(), "pages/"));
    ASSERT_TRUE(pages.has_value()) << pages.error();
    std::vector<std::string> names;
    for (const auto& e : *pages) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"z", "A.md", "b.md", "bad.md"}));
    EXPECT_EQ((*pages)[1]["path"], "pages/A.md");
    // A directory that does not exist gives an empty array, while listing a path that is a file is
    // an error.
    EXPECT_EQ(run(wiki_list(ctx(), "nothing")).value(), Value::array());
    for (const char* bad : {"../x", "pages/../x", "C:/x", "\\x"})
        EXPECT_EQ(run(wiki_list(ctx(), bad)).error(), std::string("invalid wiki path: ") + bad);
    EXPECT_FALSE(run(wiki_list(ctx(), "pages/A.md")).has_value());
    {
        // A file a writer stages beside a page (or left so when killed) is
        // not listed; a hidden file of the user's is.
        std::ofstream(root / "pages" / ".b.md.b-Ab3dEf9h.tmp") << "half";
        std::ofstream(root / "pages" / ".b.md.AbCdEfGhIjKl.tmp") << "half";
        std::ofstream(root / "pages" / ".notes.tmp") << "mine";
        auto listed = run(wiki_list(ctx(), "pages"));
        ASSERT_TRUE(listed.has_value()) << listed.error();
        std::vector<std::string> seen;
        for (const auto& e : *listed) seen.push_back(e["name"]);
        EXPECT_EQ(seen, (std::vector<std::string>{"z", ".notes.tmp", "A.md", "b.md", "bad.md"}));
        // The root outlives this test, so the extra files are removed before the pages are counted
        // below.
        for (const char* n : {".b.md.b-Ab3dEf9h.tmp", ".b.md.AbCdEfGhIjKl.tmp", ".notes.tmp"}) fs::remove(root / "pages" / n);
    }

    auto list = run(wiki_list_pages(ctx()));
    ASSERT_TRUE(list.has_value());
    // The page that is not valid UTF-8 counts too; the directory z does not.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0]["id"], "pages/A.md");
    auto page = run(wiki_get_page(ctx(), "pages/b.md"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((*page)["title"], "B");
    EXPECT_EQ(run(wiki_get_page(ctx(), "pages/none.md")).error(), "page not found: pages/none.md");
    // No notes.txt exists, so this error shows that the extension is checked before the file is
    // looked for.
    EXPECT_EQ(run(wiki_get_page(ctx(), "notes.txt")).error(), "other: page must be a markdown file: notes.txt");
    EXPECT_EQ(run(wiki_outline(ctx(), "../x.md")).error(), "other: invalid page path: ../x.md");
}

TEST(WikiCommands, OutlineBlockAndRead) {
    wiki_root_dir();
    // Scanned again so that this test also works when run alone.
    ASSERT_TRUE(mavo_ai_core::wiki::scan_global_index().has_value());
    auto outline = run(wiki_outline(ctx(), "pages/b.md"));
    ASSERT_TRUE(outline.has_value());
    EXPECT_EQ((*outline)["block"]["content"], "B");
    EXPECT_EQ((*outline)["block"]["id"], "");
    // The item sits two levels below the outline's root although the text has one heading above
    // it: the root is a node for the page, with an empty id.
    EXPECT_EQ((*outline)["children"][0]["children"][0]["block"]["id"], "b-one11111");

    // Leaving the flag out returns the children; passing false gives an empty array.
    auto whole = run(wiki_get_block(ctx(), "b-one11111", std::nullopt));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ((*whole)["children"].size(), 1u);
    EXPECT_EQ((*whole)["children"][0]["content"], "two");
    EXPECT_EQ(run(wiki_get_block(ctx(), "b-one11111", false)).value()["children"], Value::array());
    EXPECT_EQ(run(wiki_get_block(ctx(), "b-zzzzzzzz", true)).error(), "block not found: b-zzzzzzzz");

    EXPECT_EQ(run(wiki_read(ctx(), "pages/A.md")).value(), "# A\n\nlinks to [[b]]\n");
    EXPECT_EQ(run(wiki_read(ctx(), "pages/A.txt")).error(), "other: page must be a markdown file: pages/A.txt");
    EXPECT_EQ(run(wiki_read(ctx(), "pages/bad.md")).error(), "Failed to read pages/bad.md: stream did not contain valid UTF-8");
    auto missing = run(wiki_read(ctx(), "pages/missing.md"));
    ASSERT_FALSE(missing.has_value());
    // rfind with position 0 is a starts-with test, so text after this prefix is left open.
    EXPECT_EQ(missing.error().rfind("Failed to read pages/missing.md: No such file or directory (os error 2)", 0), 0u)
        << missing.error();
}

TEST(WikiCommands, ArgumentsThroughTheTable) {
    wiki_root_dir();
    boost::asio::io_context io;
    Dispatcher dispatcher{command_table(), io.get_executor()};
    auto call = [&](const Value& message) {
        std::optional<std::string> reply;
        platform::deliver_message(message, {"main", "tarnel://localhost/"}, {}, dispatcher.handler(),
                                  [&](std::string text) { reply = std::move(text); });
        // The reply may arrive later, so the loop runs the context in slices of 10 ms, for at most
        // 5 seconds. Without restart, a context that ran out of work would stay stopped and
        // run_for would return at once. If no reply comes, the empty string makes the checks below
        // fail.
        for (int i = 0; i < 500 && !reply; ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        return reply.value_or("");
    };
    EXPECT_NE(call({{"cmd", "wiki_get_page"}, {"args", {{"page", 5}}}}).find(
                  "invalid args `page` for command `wiki_get_page`: invalid type: integer `5`, expected a string"),
              std::string::npos);
    // The argument is sent as block_id but the command reads id, so the error must name the
    // missing key.
    EXPECT_NE(call({{"cmd", "wiki_get_block"}, {"args", {{"block_id", "b-one11111"}}}})
                  .find("command wiki_get_block missing required key id"),
              std::string::npos);
}

}  // namespace wiki_commands_test
}  // namespace mavo_agent_lib::commands::wiki
