/*
 * Runs the wiki's editing commands by name through the command table and checks both the value
 * they return and the bytes they leave on disk. The tests share one scratch wiki root and one
 * process-wide index, so each test calls edit_root() before its first command; that first call
 * sets the root up. call() finds the table entry, runs its body in a fresh context and gives back
 * a value or an error text, and file() then reads the page straight from disk, past the index.
 * Because files outlive a test within the process, the tests work on page names of their own or
 * clean up behind them.
 */
#include "src/commands/wiki/edit.hpp"
#include "src/app/dispatcher.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/hash/blake3.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace mavo_agent_lib::commands::wiki {
namespace wiki_edit_commands_test {

namespace fs = std::filesystem;
using testing::run;

CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

// The process-wide index: a fresh root unless the program already chose one.
fs::path edit_root() {
    // The static initialiser runs once, on the first call, so the scratch root is chosen a single
    // time and later calls get the same path. The root is read back from the index itself, because
    // that is the folder the commands really use.
    static const fs::path root = [] {
        testing::use_scratch_wiki_root("wiki-edit");
        return (*mavo_ai_core::wiki::global_index())->root();
    }();
    return root;
}

// Reads in binary so that line ends and a byte-order mark come back unchanged. A file that cannot
// be opened gives an empty string.
std::string file(const std::string& id) {
    std::ifstream in(edit_root() / id, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one command through the table, as the page calls it.
std::expected<Value, std::string> call(const std::string& name, Value args) {
    // A linear search by exact name; the first entry that matches is run, and its body takes the
    // arguments by move. An unknown name comes back as an error value, not as a crash.
    for (auto& e : command_table())
        if (e.name == name) return run(e.body(ctx(), std::move(args)));
    return std::unexpected("no command " + name);
}

TEST(WikiEditCommands, ReplaceWithAndWithoutHash) {
    edit_root();
    // A null, an empty and a blank hash count as no hash: the page is written without comparing.
    // The first round has no need of an existing page, and the later rounds write the same text
    // over it.
    for (Value h : {Value(), Value(nullptr), Value(""), Value("   ")}) {
        Value args = {{"page", "edit/r.md"}, {"content", "one ^b-r1111111\n"}};
        if (!h.is_null() || h.type() == Value::value_t::null) args["expectedHash"] = h;
        auto r = call("wiki_replace_page", args);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, Value(nullptr));
    }
    // The hash of the text the loop above left on disk, so the next save is one made with
    // up-to-date knowledge of the page.
    const std::string hash = mavo_base::hash::blake3_hex("one ^b-r1111111\n");
    // Spaces around the hash are ignored, and the save goes through. The CRLF in the new text must
    // reach the disk as it is.
    auto ok = call("wiki_write", {{"page", "edit/r.md"}, {"content", "two\r\n"}, {"expectedHash", " " + hash + " "}});
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(file("edit/r.md"), "two\r\n");
    // The same hash is now out of date, since the file holds "two\r\n". The error names both the
    // hash that was sent and the hash of the present file.
    auto stale = call("wiki_write", {{"page", "edit/r.md"}, {"content", "three"}, {"expectedHash", hash}});
    EXPECT_EQ(stale.error(), "content hash mismatch for edit/r.md: expected " + hash + ", current " +
                                 mavo_base::hash::blake3_hex("two\r\n"));
    // With a real hash given, a page that does not exist is an error and is not created: there is
    // nothing the hash could match.
    EXPECT_EQ(call("wiki_replace_page", {{"page", "edit/none.md"}, {"content", "x"}, {"expectedHash", hash}}).error(),
              "page not found: edit/none.md");
    // The page name is checked before the hash: "zz" matches nothing, yet the error speaks of the
    // file type.
    EXPECT_EQ(call("wiki_replace_page", {{"page", "pages/x.txt"}, {"content", "x"}, {"expectedHash", "zz"}}).error(),
              "other: page must be a markdown file: pages/x.txt");
    EXPECT_EQ(call("wiki_write", {{"page", "edit/r.md"}}).error(),
              "invalid args `content` for command `wiki_write`: command wiki_write missing required key content");
}

// A page an editor saved with a byte-order mark keeps its mark through a
// save of a new text without one, and the text is written as given.
TEST(WikiEditCommands, APageKeepsItsByteOrderMarkThroughASave) {
    fs::create_directories(edit_root() / "edit");
    // Written past the commands, as another editor would do. The temporary stream closes at the
    // end of the statement, so the bytes are on disk before the first save.
    std::ofstream(edit_root() / "edit/marked.md", std::ios::binary) << "\xEF\xBB\xBF# Old\n";
    // The second round saves over a file that already got its mark back in the first, so it also
    // shows that the mark is kept once and not doubled. The texts are 6 and 301 bytes long.
    for (const std::string& text : {std::string("# New\n"), std::string(300, 'x') + "\n"}) {
        auto r = call("wiki_write", {{"page", "edit/marked.md"}, {"content", text}});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(file("edit/marked.md"), "\xEF\xBB\xBF" + text);
    }
}

TEST(WikiEditCommands, ASaveNeverOverwritesAnOutsideChange) {
    edit_root();
    ASSERT_TRUE(call("wiki_write", {{"page", "edit/outside.md"}, {"content", "# Mine\n"}}).has_value());
    // The hash the window would hold from its last read of the page.
    const std::string seen = call("wiki_get_page", {{"page", "edit/outside.md"}}).value()["content_hash"];
    // Another program appends; the index has not been told.
    std::ofstream(edit_root() / "edit/outside.md", std::ios::app) << "\ntheir line\n";
    // The index still knows only "# Mine\n", whose hash equals the one sent. The save can be
    // refused only if the expected hash is compared with the file on disk.
    auto save = call("wiki_write", {{"page", "edit/outside.md"}, {"content", "# Mine, edited\n"}, {"expectedHash", seen}});
    ASSERT_FALSE(save.has_value());
    EXPECT_EQ(save.error().rfind("content hash mismatch for edit/outside.md", 0), 0u) << save.error();
    EXPECT_EQ(file("edit/outside.md"), "# Mine\n\ntheir line\n");
    // The page as read now carries the hash of the file on disk, which the
    // window compares before it saves.
    const std::string now = call("wiki_get_page", {{"page", "edit/outside.md"}}).value()["content_hash"];
    EXPECT_EQ(now, mavo_base::hash::blake3_hex("# Mine\n\ntheir line\n"));
    // With the hash of the merged file the save is accepted, so a refused editor can read again
    // and then save.
    ASSERT_TRUE(call("wiki_write", {{"page", "edit/outside.md"}, {"content", "# Both\n"}, {"expectedHash", now}})
                    .has_value());
    EXPECT_EQ(file("edit/outside.md"), "# Both\n");
}

TEST(WikiEditCommands, PathArgumentsWithControlCharactersAreRefused) {
    edit_root();
    const fs::path db = edit_root() / ".index" / "wiki.db";
    // The size of the database file before the calls; it is compared at the end to show that none
    // of them wrote over it.
    const auto size = fs::file_size(db);
    for (const char* name : {"wiki_write", "wiki_replace_page"}) {
        // The explicit length 18 keeps the NUL inside the string: 14 bytes of ".index/wiki.db",
        // the NUL and ".md". A check of the ending sees a markdown page, while a C file call would
        // stop at the NUL and open the database.
        auto r = call(name, {{"page", std::string(".index/wiki.db\0.md", 18)}, {"content", "# gone\n"}});
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "other: invalid page path: .index/wiki.db\\x00.md");
    }
    EXPECT_FALSE(call("wiki_delete_page", {{"page", std::string("edit/r.md\0.md", 14)}}).has_value());
    EXPECT_FALSE(call("wiki_rename_page", {{"from", "edit/r.md"}, {"to", "edit/\n.md"}}).has_value());
    EXPECT_EQ(fs::file_size(db), size);
    // The index must still answer a query after the refused calls.
    EXPECT_TRUE(call("wiki_list_pages", Value::object()).has_value());
}

TEST(WikiEditCommands, AWriteHoldingAnotherPagesAnchorStandsAndIsListed) {
    edit_root();
    ASSERT_TRUE(call("wiki_write", {{"page", "edit/dup-a.md"}, {"content", "# A ^b-dupcmd01\n"}}).has_value());
    // The second page copies the first one's anchor: the write stands (the
    // old failure came after the file had changed) and the duplicate is
    // listed for the health panel's repair.
    const std::string text = "# B\n\ncopied ^b-dupcmd01\n";
    auto r = call("wiki_write", {{"page", "edit/dup-b.md"}, {"content", text}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(file("edit/dup-b.md"), text);
    auto dups = call("wiki_duplicate_anchors", Value::object());
    ASSERT_TRUE(dups.has_value()) << dups.error();
    bool listed = false;
    // The anchor must be listed with two locations, one for each page that holds it.
    for (const auto& d : *dups)
        if (d["id"] == "b-dupcmd01") listed = d["locations"].size() == 2;
    EXPECT_TRUE(listed) << dups->dump();
    // The editor's save goes on to anchor the page: that works as well.
    auto a = call("wiki_assign_anchors", {{"page", "edit/dup-b.md"}});
    ASSERT_TRUE(a.has_value()) << a.error();
    // The page has two blocks, and the copied line already carries an anchor, so only the heading
    // "# B" gets a new one.
    EXPECT_EQ(a->size(), 1u);
    // The files are removed past the commands, and the reindex then drops them from the shared
    // index, so that the duplicate does not show up in a later test.
    fs::remove(edit_root() / "edit/dup-a.md");
    fs::remove(edit_root() / "edit/dup-b.md");
    ASSERT_TRUE(call("wiki_reindex", Value::object()).has_value());
}

TEST(WikiEditCommands, BlocksPropertiesAnchorsAndPages) {
    edit_root();
    ASSERT_TRUE(call("wiki_replace_page", {{"page", "edit/b.md"}, {"content", "# B\n\n- one\n- two\n"}}).has_value());
    auto ids = call("wiki_assign_anchors", {{"page", "edit/b.md"}});
    ASSERT_TRUE(ids.has_value()) << ids.error();
    // The heading and the two list items are three blocks without anchors. The ids come in page
    // order, so index 1 below is the item "one".
    ASSERT_EQ(ids->size(), 3u);
    // A second pass finds nothing left to anchor and returns an empty array.
    EXPECT_EQ(call("wiki_assign_anchors", {{"page", "edit/b.md"}}).value(), Value::array());
    const std::string one = (*ids)[1];

    auto w = call("wiki_write_block", {{"op", {{"page", "edit/b.md"}, {"position", {{"type", "after"}, {"id", one}}},
                                               {"kind", "list_item"}, {"content", "new"}, {"dry_run", true}}}});
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ((*w)["committed"], false);
    // A dry run still works out the whole change: the diff line has the added item with an anchor,
    // though nothing is committed.
    EXPECT_NE((*w)["diff"].get<std::string>().find("+- new ^"), std::string::npos);
    auto real = call("wiki_write_block", {{"op", {{"page", "edit/b.md"}, {"position", {{"type", "last"}}},
                                                  {"kind", "list_item"}, {"content", "new"}}}});
    ASSERT_TRUE(real.has_value());
    // The steps below work on this one block by its id, so their order matters: it is updated,
    // given properties, moved, reviewed and deleted last.
    const std::string fresh = (*real)["block_id"];

    auto up = call("wiki_update_block", {{"op", {{"block_id", fresh}, {"content", "newer"}}}});
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ((*up)["page"], "edit/b.md");
    EXPECT_EQ((*up)["committed"], true);
    ASSERT_TRUE(call("wiki_set_property", {{"blockId", fresh}, {"key", "status"}, {"value", "open"}}).has_value());
    // A property is stored in the page as an indented child item of its block.
    EXPECT_NE(file("edit/b.md").find("  - status:: open"), std::string::npos);
    EXPECT_EQ(call("wiki_set_property", {{"blockId", fresh}, {"key", " "}}).error(), "other: property key is required");
    // A blank value removes the property line, whereas the blank key above is an error.
    ASSERT_TRUE(call("wiki_set_property", {{"blockId", fresh}, {"key", "status"}, {"value", "  "}}).has_value());
    EXPECT_EQ(file("edit/b.md").find("status::"), std::string::npos);

    // The operation may also be given as an array, with its fields by position and null for the
    // one left out; the object form below names its fields.
    auto mv = call("wiki_move_block", {{"op", {fresh, nullptr, {{"type", "first"}}}}});
    ASSERT_TRUE(mv.has_value()) << mv.error();
    EXPECT_EQ(call("wiki_move_block", {{"op", {{"block_id", fresh}}}}).error(),
              "invalid args `op` for command `wiki_move_block`: missing field `position`");
    ASSERT_TRUE(call("wiki_set_block_meta", {{"blockId", fresh},
                                             {"update", {{"verification", "approved"}, {"reviewed_by", "user"},
                                                         {"clear_review_note", true}}}})
                    .value()
                    .is_null());
    auto del = call("wiki_delete_block", {{"op", {{"block_id", fresh}}}});
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ((*del)["changed"], true);
    EXPECT_EQ(call("wiki_delete_block", {{"op", {{"block_id", "b-gone0000"}}}}).error(), "block not found: b-gone0000");

    // Pages: rename with links, rewrite, delete.
    ASSERT_TRUE(call("wiki_replace_page", {{"page", "edit/links.md"}, {"content", "see [[edit/b]] and ((" + one + "))\n"}})
                    .has_value());
    auto rn = call("wiki_rename_page", {{"from", "edit/b.md"}, {"to", "edit/c.md"}});
    ASSERT_TRUE(rn.has_value()) << rn.error();
    // One reference is rewritten: [[edit/b]] becomes [[edit/c]]. The ((...)) reference names a
    // block id, which does not change when its page moves.
    EXPECT_EQ(*rn, Value({{"from", "edit/b.md"}, {"to", "edit/c.md"}, {"moved_assets", false}, {"rewritten_refs", 1}}));
    EXPECT_EQ(file("edit/links.md"), "see [[edit/c]] and ((" + one + "))\n");
    EXPECT_EQ(call("wiki_rename_page", {{"from", "edit/links.md"}, {"to", "edit/c.md"}}).error(),
              "other: target page already exists: edit/c.md");
    // The old name is given with ".md" and still matches the link written without it. The new
    // target need not be an existing page.
    EXPECT_EQ(call("wiki_rewrite_ref", {{"from", "edit/c.md"}, {"to", "edit/d"}}).value(), Value(1));
    EXPECT_EQ(file("edit/links.md"), "see [[edit/d]] and ((" + one + "))\n");
    EXPECT_EQ(call("wiki_rewrite_ref", {{"from", "nothing"}, {"to", "edit/d"}}).value(), Value(0));
    auto dp = call("wiki_delete_page", {{"page", "edit/c.md"}});
    ASSERT_TRUE(dp.has_value()) << dp.error();
    // No inbound references are left to report, because the page link was pointed at edit/d just
    // before. The block reference still in links.md does not raise this count.
    EXPECT_EQ(*dp, Value({{"page", "edit/c.md"}, {"deleted_assets", false}, {"inbound_refs", 0}}));
    EXPECT_FALSE(fs::exists(edit_root() / "edit/c.md"));
}

TEST(WikiEditCommands, DailyNoteAndReindex) {
    edit_root();
    const std::string page = daily_page_id();
    // Removes a note left from before, so that the command has to create one; removing a missing
    // file is no error.
    fs::remove(edit_root() / page);
    auto d = call("wiki_new_daily", Value::object());
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, Value(page));
    const std::string text = file(page);
    // The ten characters after the first six of the page id are the day shown in the heading. The
    // anchor id differs from run to run, so only the start of the line is compared.
    EXPECT_EQ(text.rfind("# Daily Note: " + page.substr(6, 10) + " ^b-", 0), 0u) << text;
    // The empty item has no text the page reader could take an anchor
    // from ("- ^b-..." would read as an item whose text is the id): it
    // stays as written.
    EXPECT_EQ(text.substr(text.find('\n')), "\n\n- \n") << text;
    EXPECT_EQ(call("wiki_new_daily", {{"content", "ignored"}}).value(), Value(page));
    EXPECT_EQ(file(page), text);
    // A note another editor wrote is opened, never replaced.
    std::ofstream(edit_root() / page, std::ios::binary) << "# theirs\n";
    EXPECT_EQ(call("wiki_new_daily", {{"content", "ours"}}).value(), Value(page));
    EXPECT_EQ(file(page), "# theirs\n");
    fs::remove(edit_root() / page);
    // An empty content is not the same as a missing one: the note is created empty, without the
    // default heading and item.
    ASSERT_TRUE(call("wiki_new_daily", {{"content", ""}}).has_value());
    EXPECT_EQ(file(page), "");

    ASSERT_TRUE(call("wiki_replace_page", {{"page", "edit/daily-side.md"}, {"content", "# X\n\ntext\n"}}).has_value());
    auto first = call("wiki_reindex", {{"full", nullptr}});
    ASSERT_TRUE(first.has_value()) << first.error();
    // Nothing was touched since the reindex just before, so each scanned page must count as
    // unchanged. The first pass, where a null "full" is accepted, picks up the files written past
    // the commands above.
    auto second = call("wiki_reindex", Value::object());
    EXPECT_EQ((*second)["updated"], 0);
    EXPECT_EQ((*second)["unchanged"], (*second)["scanned"]);
    auto full = call("wiki_reindex", {{"full", true}});
    ASSERT_TRUE(full.has_value());
    EXPECT_GT((*full)["blocks"].get<int>(), 0);
    EXPECT_NE(call("wiki_reindex", {{"full", "yes"}}).error().find("invalid args `full`"), std::string::npos);
}

}  // namespace wiki_edit_commands_test
}  // namespace mavo_agent_lib::commands::wiki
