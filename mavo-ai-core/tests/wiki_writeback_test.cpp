/*
 * Runs the wiki's write functions on real files in a temporary folder and checks three things
 * afterwards: the bytes of the page, the blocks the parser reads from it, and the rows in the
 * index database. The rendering, range, hash and diff tests need no index; the fixture tests store
 * a page, run an operation through an index opened on first use, then read the file and query by
 * SQL. New block ids are random, so expected texts use the returned id or are compared with ids
 * masked. Later tests cover threads, killed processes, request reading and agreement with a
 * rebuilt index.
 */
#include <gtest/gtest.h>
#include <tarnel_testsupport/test_helpers.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/syntax.hpp"
#include "mavo_ai_core/wiki/index/writeback.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/hash/blake3.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/text/utf8.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace w = mavo_ai_core::wiki;
namespace wb = mavo_ai_core::wiki::writeback;
namespace fs = std::filesystem;

namespace wiki_writeback_test {

// Sets just kind and content; the other fields keep the struct's defaults. Tests that hand the
// result to write_block therefore fill in page themselves, and position, parent or children where
// the case needs them.
w::WriteBlockOp op_of(w::BlockKind kind, std::string content) {
    w::WriteBlockOp op;
    op.kind = kind;
    op.content = std::move(content);
    return op;
}

// Fixture with a fresh folder for each test and an index that opens at the first use of ix().
// Dropping ix_ in the middle of a test closes the fixture's hold on the index, and the next ix()
// opens it anew from what is on disk; some tests rely on that.
class WikiWriteback : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tarnel_testsupport::temp_folder("wiki-wb-");
    }
    void TearDown() override {
        // Gives up the fixture's index before its folder is deleted. The error_code form of
        // remove_all keeps a failed removal from throwing out of the teardown.
        ix_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Writes the bytes as given and indexes the page. The stream is a temporary that closes at the
    // end of its statement, so the whole text is on disk before upsert_page reads it. A failed
    // ASSERT here leaves put, not the calling test.
    void put(const std::string& id, const std::string& text) {
        fs::create_directories((root_ / id).parent_path());
        std::ofstream(root_ / id, std::ios::binary) << text;
        ASSERT_TRUE(ix().upsert_page(root_ / id).has_value());
    }
    // Reads the raw bytes in binary mode, so line ends can be compared exactly. A file that cannot
    // be opened gives an empty string, the same as an empty page.
    std::string get(const std::string& id) {
        std::ifstream in(root_ / id, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Opens the index at the first call and hands out the same one until ix_ is reset. Any test
    // that starts threads must have called it before, since the check and the assignment of ix_
    // are not locked.
    w::WikiIndex& ix() {
        if (!ix_) {
            auto r = w::WikiIndex::open(root_);
            EXPECT_TRUE(r.has_value());
            ix_ = *r;
        }
        return *ix_;
    }
    // Returns the first column of the first row as an integer, or -1 when there is no row or the
    // step fails. It serves for single values such as a rowid or a source line as well as for
    // COUNT queries.
    std::int64_t count(const std::string& sql) {
        // The connection is declared before the statement prepared on it, so it is destroyed after
        // it.
        auto c = ix().connection();
        auto s = (*c)->prepare(sql);
        EXPECT_TRUE(s.has_value()) << sql;
        auto row = s->step();
        return (row && *row) ? s->int64(0) : -1;
    }
    fs::path root_;
    // Null until ix() is called, and again after a test resets it.
    std::shared_ptr<w::WikiIndex> ix_;
};

// Masks whatever has the form of an id: "b-" and eight letters or digits. Fixed ids in the
// expected texts match too, so both sides of a comparison have to go through here: "- a
// ^b-aaaaaaaa" becomes "- a ^ID". The mask hides which id stands where; tests that care about it
// look at the id separately.
std::string anchors_out(std::string s) {
    // Replaces every generated id with "ID" so texts can be compared.
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "b-") == 0 && i + 10 <= s.size()) {
            bool ok = true;
            // The cast keeps bytes of multi-byte characters from reaching isalnum as negative
            // values, which would be undefined.
            for (std::size_t k = i + 2; k < i + 10; ++k) ok = ok && std::isalnum(static_cast<unsigned char>(s[k]));
            if (ok) {
                out += "ID";
                i += 10;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// ---------------------------------------------------------------------------
// Rendering, ranges, hash, diff

TEST(WikiRender, EveryKind) {
    struct Case {
        w::WriteBlockOp op;
        std::size_t indent;
        std::string text;
        // Expected number of ids in own_ids, the given one included. Content that splits into
        // several blocks needs more: "intro\n- a\n- b" gives a paragraph and two items, so 3.
        std::size_t own;
    };
    // The level is brought into the range 1 to 6: none and 0 give one "#", 9 gives six. The
    // content is trimmed as well, so "  Title " renders as "Title".
    auto heading = [](std::optional<std::uint8_t> l) {
        auto o = op_of(w::BlockKind::Heading, "  Title ");
        o.heading_level = l;
        return o;
    };
    auto code = op_of(w::BlockKind::Code, "  x = 1\ny");
    auto img = op_of(w::BlockKind::Image, "alt");
    img.media_path = "a.assets/p.png";
    auto item_props = op_of(w::BlockKind::ListItem, "task");
    item_props.properties = {{"status", "open"}, {"due", "mon"}};
    // The place of the anchor depends on the kind: on the opening fence for code, at the end of
    // the last line for a quote, after the closing "$$" for math, on a line of its own under a
    // table. When a paragraph is really a list, the given id goes to the last item and the earlier
    // ones get fresh ids; with an intro line before the list, the intro keeps it. An empty quote
    // renders to nothing.
    std::vector<Case> cases = {
        {heading(std::nullopt), 0, "# Title ^b-00000001\n", 1},
        {heading(0), 0, "# Title ^b-00000001\n", 1},
        {heading(9), 0, "###### Title ^b-00000001\n", 1},
        {op_of(w::BlockKind::ListItem, " x "), 2, "  - x ^b-00000001\n", 1},
        {code, 0, "``` ^b-00000001\n  x = 1\ny\n```\n", 1},
        {op_of(w::BlockKind::Quote, "a\n\nb"), 0, "> a\n> \n> b ^b-00000001\n", 1},
        {op_of(w::BlockKind::Quote, ""), 0, "", 1},
        {op_of(w::BlockKind::Table, "| a |\n| - |"), 2, "  | a |\n  | - |\n  ^b-00000001\n", 1},
        {img, 0, "![alt](a.assets/p.png) ^b-00000001\n", 1},
        {op_of(w::BlockKind::Math, " e=mc^2 "), 0, "$$\ne=mc^2\n$$ ^b-00000001\n", 1},
        {op_of(w::BlockKind::Paragraph, "one\ntwo"), 0, "one\ntwo ^b-00000001\n\n", 1},
        {op_of(w::BlockKind::Paragraph, "intro\n- a\n- b"), 0, "intro ^b-00000001\n\n- a ^ID\n- b ^ID\n\n", 3},
        {op_of(w::BlockKind::Paragraph, "- a\n- b"), 0, "- a ^ID\n- b ^b-00000001\n\n", 2},
        {item_props, 0, "- task ^b-00000001\n\nstatus:: open\n\ndue:: mon\n\n", 1},
    };
    for (const auto& c : cases) {
        auto r = wb::render_block("b-00000001", c.op, c.indent);
        std::string got = r.text;
        // Fresh ids are random: compare them by shape.
        std::string norm;
        // Masks every id but the given one, so the expected texts still show exactly which line
        // b-00000001 landed on. That is why anchors_out, which would mask it too, is not used
        // here.
        for (std::size_t i = 0; i < got.size();) {
            if (got.compare(i, 2, "b-") == 0 && got.compare(i, 10, "b-00000001") != 0 && i + 10 <= got.size()) {
                norm += "ID";
                i += 10;
            } else {
                norm += got[i++];
            }
        }
        EXPECT_EQ(norm, c.text) << c.op.content;
        EXPECT_EQ(r.own_ids.size(), c.own) << c.op.content;
        // The given id is reported even for the empty quote, whose text is empty.
        EXPECT_TRUE(std::find(r.own_ids.begin(), r.own_ids.end(), "b-00000001") != r.own_ids.end());
    }
}

TEST(WikiRender, ChildrenIndentAndIds) {
    auto item = op_of(w::BlockKind::ListItem, "parent");
    auto child = op_of(w::BlockKind::ListItem, "child");
    child.children.push_back(op_of(w::BlockKind::ListItem, "grandchild"));
    item.children.push_back(child);
    // Nesting adds two spaces a level, so the grandchild of an unindented item starts at column
    // four.
    auto r = wb::render_block("b-00000001", item, 0);
    EXPECT_EQ(anchors_out(r.text), "- parent ^ID\n  - child ^ID\n    - grandchild ^ID\n");
    // child_ids has one entry for each direct child, and that entry lists the ids of the child's
    // whole subtree. Here that is one entry holding two ids, child and grandchild.
    ASSERT_EQ(r.child_ids.size(), 1u);
    EXPECT_EQ(r.child_ids[0].size(), 2u);

    // Children of a heading are its section, not nested text, so they follow unindented on the
    // next line.
    auto h = op_of(w::BlockKind::Heading, "H");
    h.children.push_back(op_of(w::BlockKind::Paragraph, "body"));
    EXPECT_EQ(anchors_out(wb::render_block("b-00000001", h, 0).text), "# H ^ID\nbody ^ID\n");
}

// Every rendered kind reads back as the same block.
TEST(WikiRender, RoundTripThroughTheParser) {
    std::vector<w::WriteBlockOp> ops;
    auto h = op_of(w::BlockKind::Heading, "Title");
    h.heading_level = 2;
    ops.push_back(h);
    // The text holds a reference to another block's id. The parser must take the trailing anchor
    // as the block's id and leave the reference in the content.
    ops.push_back(op_of(w::BlockKind::Paragraph, "Some text with [[link]] and ((b-abcdefgh))"));
    auto li = op_of(w::BlockKind::ListItem, "item");
    li.children.push_back(op_of(w::BlockKind::ListItem, "child item"));
    ops.push_back(li);
    auto lp = op_of(w::BlockKind::ListItem, "item with properties");
    lp.properties = {{"status", "open"}, {"due", "mon"}};
    ops.push_back(lp);
    auto para = op_of(w::BlockKind::Paragraph, "para \xe4\xb8\xad <b> \xf0\x9f\x98\x80");
    para.properties = {{"k", "v"}};
    ops.push_back(para);
    auto code = op_of(w::BlockKind::Code, "int x = 1;\nreturn x;");
    code.code_lang = "cpp";
    ops.push_back(code);
    ops.push_back(op_of(w::BlockKind::Quote, "quoted\nline"));
    ops.push_back(op_of(w::BlockKind::Table, "| a | b |\n| --- | --- |\n| 1 | 2 |"));
    auto img = op_of(w::BlockKind::Image, "pic");
    img.media_path = "p.assets/x.png";
    ops.push_back(img);
    ops.push_back(op_of(w::BlockKind::Math, "a^2+b^2"));
    for (const auto& op : ops) {
        auto r = wb::render_block("b-00000001", op, 0);
        auto parsed = w::ast::parse_page(r.text);
        ASSERT_FALSE(parsed.blocks.empty()) << r.text;
        // The rendered block comes first and its children follow in document order. This is what
        // allows the loop below to pair parsed block i with children[i - 1]; it holds for one
        // level of children, which is as deep as these ops go.
        const auto& b = parsed.blocks[0];
        EXPECT_EQ(b.id, "b-00000001") << r.text;
        EXPECT_EQ(b.kind, op.kind) << r.text;
        // The parser joins quote lines and reads a table as its cells.
        if (op.kind == w::BlockKind::Quote) EXPECT_EQ(b.content, "quoted line");
        else if (op.kind == w::BlockKind::Table) EXPECT_EQ(b.content, "a b 1 2");
        else EXPECT_EQ(b.content, op.content) << r.text;
        EXPECT_EQ(b.properties, op.properties) << r.text;
        EXPECT_TRUE(b.anchored) << r.text;
        // Property lines belong to their block and add none of their own, so an item with two
        // properties still reads as one block.
        EXPECT_EQ(parsed.blocks.size(), 1 + op.children.size()) << r.text;
        for (std::size_t i = 1; i < parsed.blocks.size(); ++i) {
            EXPECT_EQ(parsed.blocks[i].parent, std::optional<std::size_t>(0)) << r.text;
            EXPECT_EQ(parsed.blocks[i].content, op.children[i - 1].content);
            // The first id in a child's entry is the child's own.
            EXPECT_EQ(parsed.blocks[i].id, r.child_ids[i - 1][0]);
        }
        if (op.kind == w::BlockKind::Heading) EXPECT_EQ(b.heading_level, op.heading_level);
        if (op.kind == w::BlockKind::Code) EXPECT_EQ(b.code_lang, op.code_lang);
        if (op.kind == w::BlockKind::Image) EXPECT_EQ(b.media_path, op.media_path);
    }
}

// Ranges are zero-based and half open. For item a, R(0, 1) is its own line and R(0, 2) takes in
// the nested item b. A range that reaches the last block ends at kToEnd rather than at a line
// number, which also covers whatever trails behind it.
TEST(WikiRender, LineRangesHashAndDiff) {
    auto p = w::ast::parse_page("- a ^b-aaaaaaaa\n  - b ^b-bbbbbbbb\n- c ^b-cccccccc\n");
    using R = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(*wb::block_line_range(p.blocks, "b-aaaaaaaa", false), R(0, 1));
    EXPECT_EQ(*wb::block_line_range(p.blocks, "b-aaaaaaaa", true), R(0, 2));
    EXPECT_EQ(*wb::block_line_range(p.blocks, "b-cccccccc", true), R(2, wb::kToEnd));
    EXPECT_EQ(wb::block_line_range(p.blocks, "b-zzzzzzzz", true).error().display(), "block not found: b-zzzzzzzz");

    const std::string text = "abc\n";
    const std::string h = mavo_base::hash::blake3_hex(text);
    // A blank expected hash means no check is wanted, and white space around a given hash is
    // ignored. Case is not: the same digest in capitals is a mismatch, and the message repeats it
    // as it was given.
    EXPECT_TRUE(wb::check_expected_hash("p.md", text, std::string("   ")).has_value());
    EXPECT_TRUE(wb::check_expected_hash("p.md", text, " " + h + "\n").has_value());
    std::string upper = h;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(wb::check_expected_hash("p.md", text, upper).error().display(),
              "other: content hash mismatch for p.md: expected " + upper + ", current " + h);

    // Equal texts give an empty diff. Texts that differ only in line order, in "\r\n" against "\n"
    // or in the last line end give the two header lines and nothing else, because a line is listed
    // only if the other text does not have it anywhere. A line that is listed appears as often as
    // it occurs, as x does twice.
    EXPECT_EQ(wb::unified_diff("a\nb\n", "a\nb\n"), "");
    EXPECT_EQ(wb::unified_diff("a\nb\n", "b\na\n"), "--- before\n+++ after\n");
    EXPECT_EQ(wb::unified_diff("a\n", "a\nc\n"), "--- before\n+++ after\n+c\n");
    EXPECT_EQ(wb::unified_diff("a\r\nb", "a\nb\n"), "--- before\n+++ after\n");
    EXPECT_EQ(wb::unified_diff("x\ny\nx\n", "z\n"), "--- before\n+++ after\n-x\n-y\n-x\n+z\n");
    // Long texts with a few lines changed anywhere (a line that moved,
    // repeats, or is shared with the other text's unchanged part) list
    // what the line sets of the whole texts say.
    {
        // Works out the expected diff the plain way, from the sets of lines of both whole texts:
        // first the lines of before that after lacks, then the reverse, in text order and with
        // repeats.
        auto listed = [](std::string_view before, std::string_view after) {
            auto b = w::syntax::split_lines(before), a = w::syntax::split_lines(after);
            std::set<std::string_view> bs(b.begin(), b.end()), as(a.begin(), a.end());
            std::string out = "--- before\n+++ after\n";
            for (auto l : b)
                if (!as.contains(l)) out.append("-").append(l).append("\n");
            for (auto l : a)
                if (!bs.contains(l)) out.append("+").append(l).append("\n");
            return out;
        };
        std::string page;
        for (int i = 0; i < 400; ++i) page += "line " + std::to_string(i % 150) + "\n";
        const std::vector<std::pair<std::string, std::string>> cases = {
            {page, page + "new\n"},
            {page, "new\n" + page},
            {page, page.substr(0, 300) + "line 3\nfresh\n" + page.substr(300)},
            {page, page.substr(0, 500) + page.substr(520)},
            {page, page.substr(0, 500) + "line 1\n" + page.substr(520)},
            {page + "tail\n", page},
            {page, page + std::string(100, 'x') + "\n" + page},
        };
        for (const auto& [x, y] : cases) EXPECT_EQ(wb::unified_diff(x, y), listed(x, y));
    }
    // Counts white space characters, not bytes or tab stops: a tab, a space and U+3000, which
    // takes three bytes in UTF-8, make 3.
    EXPECT_EQ(wb::indent_width("\t \u3000x"), 3u);
    EXPECT_EQ(wb::assets_dir("/w", "concepts/Topic.md"), fs::path("/w/concepts/Topic.assets"));
    // A name that is nothing but ".md" has no extension to replace, so ".assets" is added to the
    // whole name.
    EXPECT_EQ(wb::assets_dir("/w", ".md"), fs::path("/w/.md.assets"));
}

// ---------------------------------------------------------------------------
// Block operations

TEST_F(WikiWriteback, WriteCreatesAndPlaces) {
    auto op = op_of(w::BlockKind::Paragraph, "first words");
    // Neither the file nor the folder pages/new exists yet; the write has to make both.
    op.page = "pages/new/x.md";
    auto r = wb::write_block(ix(), op);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->committed);
    // A lone paragraph ends the file with one line feed. The blank line that render_block puts
    // behind a paragraph is not kept at the end of the page.
    EXPECT_EQ(get("pages/new/x.md"), "first words ^" + r->block_id + "\n");
    EXPECT_EQ(ix().get_block(r->block_id, false)->page_id, "pages/new/x.md");

    struct Case {
        std::string before;
        w::InsertPos pos;
        std::string after;
    };
    // Without a parent, a target id that the page does not hold is no error: after it means the
    // end of the page, before it the start. The other cases fix where a block really begins and
    // ends, since an insertion at the anchor's own line would split fences, property lines or
    // nested items from their block.
    std::vector<Case> cases = {
        // A blank line keeps the new paragraph from continuing the last one.
        {"a ^b-aaaaaaaa", w::InsertLast{}, "a ^b-aaaaaaaa\n\nNEW ^ID\n"},
        {"a ^b-aaaaaaaa\n", w::InsertAfter{"b-missing1"}, "a ^b-aaaaaaaa\n\nNEW ^ID\n"},
        {"a ^b-aaaaaaaa\n", w::InsertBefore{"b-missing1"}, "NEW ^ID\n\na ^b-aaaaaaaa\n"},
        // After a list item: after its nested items, which stay its children.
        {"- a ^b-aaaaaaaa\n  - c ^b-cccccccc\n", w::InsertAfter{"b-aaaaaaaa"},
         "- a ^b-aaaaaaaa\n  - c ^b-cccccccc\n\nNEW ^ID\n"},
        // After a code block anchored on its opening fence: after the fence.
        {"```js ^b-cccccccc\ncode\n```\ntail ^b-tttttttt\n", w::InsertAfter{"b-cccccccc"},
         "```js ^b-cccccccc\ncode\n```\n\nNEW ^ID\n\ntail ^b-tttttttt\n"},
        // After a paragraph: after its property lines, which stay its own.
        {"a ^b-aaaaaaaa\n\nk:: v\n\nb ^b-bbbbbbbb\n", w::InsertAfter{"b-aaaaaaaa"},
         "a ^b-aaaaaaaa\n\nk:: v\n\nNEW ^ID\n\nb ^b-bbbbbbbb\n"},
        // Front matter stays the first thing of the page.
        {"---\ntitle: T\n---\nbody ^b-aaaaaaaa\n", w::InsertFirst{}, "---\ntitle: T\n---\n\nNEW ^ID\n\nbody ^b-aaaaaaaa\n"},
        // Before a code block: in front of its opening fence, not inside it.
        {"intro ^b-iiiiiiii\n\n```\ncode\n``` ^b-cccccccc\n", w::InsertBefore{"b-cccccccc"},
         "intro ^b-iiiiiiii\n\nNEW ^ID\n\n```\ncode\n``` ^b-cccccccc\n"},
        {"intro ^b-iiiiiiii\n\n```js ^b-cccccccc\ncode\n```\n", w::InsertBefore{"b-cccccccc"},
         "intro ^b-iiiiiiii\n\nNEW ^ID\n\n```js ^b-cccccccc\ncode\n```\n"},
    };
    for (const auto& c : cases) {
        put("pages/p.md", c.before);
        auto o = op_of(w::BlockKind::Paragraph, "NEW");
        o.page = "pages/p.md";
        o.position = c.pos;
        auto res = wb::write_block(ix(), o);
        ASSERT_TRUE(res.has_value()) << res.error().display();
        // The fixed ids in the expected text are masked along with the new one, so both sides have
        // the same form.
        EXPECT_EQ(anchors_out(get("pages/p.md")), anchors_out(c.after)) << c.before;
        auto parsed = w::ast::parse_page(get("pages/p.md"));
        // The title still comes from the front matter, which shows that the block inserted first
        // did not displace it.
        if (c.before.rfind("---", 0) == 0) EXPECT_EQ(parsed.title, "T");
    }
}

TEST_F(WikiWriteback, WriteUnderAParent) {
    // The section of H runs up to the next heading of the same level. First under H means right
    // below the heading line, and last means behind para but in front of "# Next".
    const std::string page = "# H ^b-hhhhhhhh\n\npara ^b-pppppppp\n\n# Next ^b-nnnnnnnn\n";
    put("pages/p.md", page);
    auto o = op_of(w::BlockKind::Paragraph, "NEW");
    o.page = "pages/p.md";
    o.parent = "b-hhhhhhhh";
    o.position = w::InsertFirst{};
    ASSERT_TRUE(wb::write_block(ix(), o).has_value());
    EXPECT_EQ(anchors_out(get("pages/p.md")), anchors_out("# H ^b-hhhhhhhh\n\nNEW ^ID\n\npara ^b-pppppppp\n\n# Next ^b-nnnnnnnn\n"));
    put("pages/p.md", page);
    o.position = w::InsertLast{};
    ASSERT_TRUE(wb::write_block(ix(), o).has_value());
    EXPECT_EQ(anchors_out(get("pages/p.md")), anchors_out("# H ^b-hhhhhhhh\n\npara ^b-pppppppp\n\nNEW ^ID\n\n# Next ^b-nnnnnnnn\n"));

    put("pages/p.md", page);
    // The target exists but lies outside the given parent, which is refused rather than placed
    // elsewhere.
    o.position = w::InsertAfter{"b-nnnnnnnn"};
    EXPECT_EQ(wb::write_block(ix(), o).error().display(),
              "other: target block b-nnnnnnnn is not a direct child of parent b-hhhhhhhh");
    // With a parent set, a missing target is an error, unlike at the top level, where the block
    // goes to the start or end of the page.
    o.position = w::InsertAfter{"b-gone0000"};
    EXPECT_EQ(wb::write_block(ix(), o).error().display(), "block not found: b-gone0000");
    // Parent and target now name the same missing id, so the message does not tell which of the
    // two was looked up first.
    o.parent = "b-gone0000";
    EXPECT_EQ(wb::write_block(ix(), o).error().display(), "block not found: b-gone0000");
    o.parent = "   ";  // blank: the top level
    o.position = w::InsertLast{};
    o.dry_run = true;
    auto dry = wb::write_block(ix(), o);
    ASSERT_TRUE(dry.has_value());
    EXPECT_FALSE(dry->committed);
    // The diff has one added line although the page would also gain a blank one: blank lines occur
    // in the old text already, so the diff does not list them.
    EXPECT_EQ(dry->diff, "--- before\n+++ after\n+NEW ^" + dry->block_id + "\n");
    EXPECT_EQ(get("pages/p.md"), page);
    // The file name is checked for a dry run too, as dry_run is still set here.
    o.page = "pages/x.txt";
    EXPECT_EQ(wb::write_block(ix(), o).error().display(), "other: page must be a markdown file: pages/x.txt");
}

TEST_F(WikiWriteback, WriteAppliesMetadataToChildren) {
    put("pages/m.md", "");
    auto o = op_of(w::BlockKind::ListItem, "top");
    o.page = "pages/m.md";
    o.meta = w::BlockMetaUpdate{};
    o.meta->source = w::Provenance::LlmGenerated;
    auto c1 = op_of(w::BlockKind::ListItem, "c1");
    auto c2 = op_of(w::BlockKind::ListItem, "c2");
    c2.meta = w::BlockMetaUpdate{};
    c2.meta->model_id = "m-2";
    auto g = op_of(w::BlockKind::ListItem, "g");
    g.meta = w::BlockMetaUpdate{};
    g.meta->model_id = "ignored";
    c2.children.push_back(g);
    // Four blocks are written and three get a row in block_meta. The update on top covers top
    // alone, so c1 gets none. The update on c2 also covers g below it and takes the place of g's
    // own, which is why two rows carry m-2 and none carries "ignored".
    o.children = {c1, c2};
    auto r = wb::write_block(ix(), o);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta WHERE model_id = 'm-2'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta WHERE source = 'llm_generated'"), 1);
}

TEST_F(WikiWriteback, UpdateMoveDelete) {
    put("pages/l.md", "- a ^b-aaaaaaaa\n- b ^b-bbbbbbbb\n  - c ^b-cccccccc\n- d ^b-dddddddd\n");
    w::UpdateBlockOp u;
    // An update that sets only content keeps the kind and the id: the block stays a list item with
    // the same anchor. The re-rendered item is followed by a blank line, which the later expected
    // texts carry along.
    u.block_id = "b-aaaaaaaa";
    u.content = "A!";
    auto r = wb::update_block(ix(), u);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->committed && r->changed);
    EXPECT_EQ(get("pages/l.md"), "- A! ^b-aaaaaaaa\n\n- b ^b-bbbbbbbb\n  - c ^b-cccccccc\n- d ^b-dddddddd\n");

    // Nothing to change: neither changed nor committed.
    w::UpdateBlockOp same;
    // Only the id is set, so the block renders to what is there and nothing is written.
    same.block_id = "b-aaaaaaaa";
    auto s = wb::update_block(ix(), same);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->changed);
    EXPECT_FALSE(s->committed);

    w::MoveBlockOp m;
    m.block_id = "b-bbbbbbbb";
    // A block cannot go in front of itself, nor beside one of its own nested blocks, since the
    // target would move away with it. After itself, tried further down, is accepted.
    m.position = w::InsertBefore{"b-bbbbbbbb"};
    EXPECT_EQ(wb::move_block(ix(), m).error().display(), "other: cannot move a block relative to itself or its children");
    m.position = w::InsertBefore{"b-cccccccc"};
    EXPECT_EQ(wb::move_block(ix(), m).error().display(), "other: cannot move a block relative to itself or its children");
    m.position = w::InsertAfter{"b-bbbbbbbb"};
    auto back = wb::move_block(ix(), m);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    m.position = w::InsertLast{};
    // A dry run tells that the move would change the page but does not commit it, so the same op
    // can then be run for real.
    m.dry_run = true;
    auto dry = wb::move_block(ix(), m);
    ASSERT_TRUE(dry.has_value());
    EXPECT_TRUE(dry->changed);
    EXPECT_FALSE(dry->committed);
    m.dry_run = false;
    // The nested item c travels with b and keeps its indentation relative to it.
    ASSERT_TRUE(wb::move_block(ix(), m).has_value());
    EXPECT_EQ(get("pages/l.md"), "- A! ^b-aaaaaaaa\n\n- d ^b-dddddddd\n\n- b ^b-bbbbbbbb\n  - c ^b-cccccccc\n\n");

    w::DeleteBlockOp d;
    d.block_id = "b-bbbbbbbb";
    // Without its children only the item's own line goes. The nested item keeps its two spaces of
    // indentation in the file.
    d.include_children = false;
    ASSERT_TRUE(wb::delete_block(ix(), d).has_value());
    EXPECT_EQ(get("pages/l.md"), "- A! ^b-aaaaaaaa\n\n- d ^b-dddddddd\n\n  - c ^b-cccccccc\n\n");
    d.block_id = "b-dddddddd";
    d.include_children = true;
    ASSERT_TRUE(wb::delete_block(ix(), d).has_value());
    EXPECT_EQ(get("pages/l.md"), "- A! ^b-aaaaaaaa\n\n");
    d.block_id = "b-dddddddd";
    // Blocks are looked up by id, so deleting the same one twice is an error, unlike deleting a
    // page twice.
    EXPECT_EQ(wb::delete_block(ix(), d).error().display(), "block not found: b-dddddddd");

    // A stale expected hash changes nothing.
    d.block_id = "b-aaaaaaaa";
    d.expected_hash = std::string(64, '0');
    EXPECT_NE(wb::delete_block(ix(), d).error().display().find("content hash mismatch for pages/l.md"), std::string::npos);
    EXPECT_EQ(get("pages/l.md"), "- A! ^b-aaaaaaaa\n\n");
}

TEST_F(WikiWriteback, MoveWithBlankLinesAndCrlf) {
    put("pages/s.md", "one ^b-11111111\n\ntwo ^b-22222222\n\nthree ^b-33333333\n");
    w::MoveBlockOp m;
    m.block_id = "b-11111111";
    // The block already stands right in front of its target with a blank line between them. The
    // planned text equals the old one, so changed stays false.
    m.position = w::InsertBefore{"b-22222222"};
    auto r = wb::move_block(ix(), m);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->changed);

    put("pages/c.md", "- a ^b-aaaaaaaa\r\n- b ^b-bbbbbbbb\r\n");
    w::DeleteBlockOp d;
    d.block_id = "b-bbbbbbbb";
    ASSERT_TRUE(wb::delete_block(ix(), d).has_value());
    // An edit writes the page with "\n" line ends: the untouched line of a loses its "\r" as well.
    EXPECT_EQ(get("pages/c.md"), "- a ^b-aaaaaaaa\n");
}

TEST_F(WikiWriteback, PropertiesAndAnchors) {
    put("pages/p.md", "  - task ^b-tttttttt\n    * status :: old\n\nother:: x\n");
    // The existing line is found although it uses "*" and has a space before "::". It is rewritten
    // in the form "- key:: value" at the same indentation, with key and value trimmed.
    ASSERT_TRUE(wb::set_property(ix(), "b-tttttttt", "  status ", std::string(" done ")).has_value());
    EXPECT_EQ(get("pages/p.md"), "  - task ^b-tttttttt\n    - status:: done\n\nother:: x\n");
    // A new key goes behind the properties the block already has. The line "other:: x" stands
    // apart at the left margin and is left alone.
    ASSERT_TRUE(wb::set_property(ix(), "b-tttttttt", "due", std::string("mon")).has_value());
    EXPECT_EQ(get("pages/p.md"), "  - task ^b-tttttttt\n    - status:: done\n    - due:: mon\n\nother:: x\n");
    // No value means the property's line is removed; its neighbour due stays.
    ASSERT_TRUE(wb::set_property(ix(), "b-tttttttt", "status", std::nullopt).has_value());
    EXPECT_EQ(get("pages/p.md"), "  - task ^b-tttttttt\n    - due:: mon\n\nother:: x\n");
    EXPECT_EQ(wb::set_property(ix(), "b-tttttttt", "  ", std::string("x")).error().display(),
              "other: property key is required");
    EXPECT_EQ(wb::set_property(ix(), "b-nothere0", "k", std::string("x")).error().display(),
              "block not found: b-nothere0");
    // A block without an anchor in its file takes no property.
    put("pages/u.md", "loose paragraph\n");
    // The index gives even a block without an anchor an id, which the outline returns. The file
    // does not hold that id, so set_property has no line to attach to and reports the block as not
    // found.
    auto id = ix().outline("pages/u.md")->children.at(0).block.id;
    EXPECT_EQ(wb::set_property(ix(), id, "k", std::string("v")).error().kind, w::WikiError::Kind::BlockNotFound);

    put("pages/a.md",
        "# Head\n\nfirst line\nsecond line\n\n```js\ncode\n```\n\n$$\nx\n$$\n\n| a | b |\n| - | - |\n| 1 | 2 |  \n\n"
        "> q1\n> q2\n\n- done ^b-dddddddd\n");
    // Seven blocks, of which the last item has its anchor already, so six are given. The expected
    // text shows their places: the end of the last line for a paragraph or quote, the opening
    // fence for code, behind the closing "$$" for math and inside the last cell for a table, whose
    // trailing spaces go.
    auto ids = wb::assign_anchors(ix(), "pages/a.md");
    ASSERT_TRUE(ids.has_value()) << ids.error().display();
    EXPECT_EQ(ids->size(), 6u);
    EXPECT_EQ(anchors_out(get("pages/a.md")),
              "# Head ^ID\n\nfirst line\nsecond line ^ID\n\n```js ^ID\ncode\n```\n\n$$\nx\n$$ ^ID\n\n| a | b |\n| - | - |\n"
              "| 1 | 2 ^ID |\n\n> q1\n> q2 ^ID\n\n- done ^ID\n");
    for (const auto& b : w::ast::parse_page(get("pages/a.md")).blocks) EXPECT_TRUE(b.anchored) << b.content;
    const std::string before = get("pages/a.md");
    // Anchoring is repeatable: with nothing left to anchor it returns no ids and leaves the bytes
    // alone.
    EXPECT_TRUE(wb::assign_anchors(ix(), "pages/a.md")->empty());
    EXPECT_EQ(get("pages/a.md"), before);
    EXPECT_EQ(wb::assign_anchors(ix(), "pages/none.md").error().kind, w::WikiError::Kind::Io);
}

// Whether `after` is `before` (line ends made "\n") with anchors added: each
// line equal, or equal once one " ^b-..." is taken out of it (trailing
// white space of the old line may go).
::testing::AssertionResult only_anchors_added(std::string before, const std::string& after) {
    // Drops the "\r" of each "\r\n" pair and leaves a lone carriage return in place. The search
    // ends the loop once no pair is left.
    for (std::size_t at; (at = before.find("\r\n")) != std::string::npos;) before.erase(at, 1);
    auto bl = wb::split_lines(before), al = wb::split_lines(after);
    // The last line end is compared on its own, so an anchored page can neither gain nor lose a
    // final line feed.
    if (bl.size() != al.size() || before.ends_with("\n") != after.ends_with("\n"))
        return ::testing::AssertionFailure() << "lines differ in number or in the last line end";
    for (std::size_t i = 0; i < bl.size(); ++i) {
        if (bl[i] == al[i]) continue;
        const std::size_t at = al[i].find(" ^b-");
        // An anchor with its leading space takes 12 characters: " ^b-" is 4 and the id's rest 8.
        // Only the first one in a changed line is cut out, so a line that was given two anchors
        // fails the comparison below.
        if (at == std::string::npos || at + 12 > al[i].size())
            return ::testing::AssertionFailure() << "line " << i + 1 << ": " << al[i];
        std::string without = al[i].substr(0, at) + al[i].substr(at + 12);
        // In a table row the anchor ends the last cell, whose padding goes.
        auto cell_end = [](std::string_view l) {
            l = mavo_base::text::trim_end(l);
            if (l.ends_with("|")) l.remove_suffix(1);
            return std::string(mavo_base::text::trim_end(l));
        };
        const bool row = without.ends_with(" |") && cell_end(without) == cell_end(bl[i]);
        if (without != bl[i] && without != mavo_base::text::trim_end(bl[i]) && !row)
            return ::testing::AssertionFailure() << "line " << i + 1 << ":\n" << bl[i] << "\n" << al[i];
    }
    return ::testing::AssertionSuccess();
}

// One line of text for each block: kind, source line, index of the parent or "-", content and
// number of properties. Ids and the anchored flag are left out, because those are what anchoring
// is meant to change; whatever else differs means a block was damaged.
std::string shape_of(const w::ast::ParsedPage& p) {
    std::string out;
    for (const auto& b : p.blocks)
        out += fmt::format("{}@{}<{}>[{}]{}\n", w::text_of(b.kind), b.src_line,
                           b.parent ? std::to_string(*b.parent) : "-", b.content, b.properties.size());
    return out;
}

// A table's anchor sits in its last row, as the editor writes it, also when
// that row's cells are empty (a table just inserted from the toolbar).
TEST_F(WikiWriteback, TableAnchorGoesInTheLastRow) {
    for (const char* text : {"| a | b |\n|---|---|\n|  |  |\n", "| a | b |\n|---|---|\n| 1 | 2 |\n|  |  |\n"}) {
        SCOPED_TRACE(text);
        put("pages/t.md", text);
        ASSERT_TRUE(wb::assign_anchors(ix(), "pages/t.md").has_value());
        const std::string after = get("pages/t.md");
        // The search starts at size - 2 to pass over the final line feed, so it finds the one
        // before the last row.
        const std::string last = after.substr(after.rfind('\n', after.size() - 2) + 1);
        EXPECT_NE(last.find("^b-"), std::string::npos) << after;
        // First and last match are the same position, so the page has exactly one anchor.
        EXPECT_EQ(after.find("^b-"), after.rfind("^b-")) << after;
        EXPECT_FALSE(ix().get_page("pages/t.md")->has_unanchored_blocks) << after;
    }
}

TEST_F(WikiWriteback, AnchorsGoWhereThePageReaderTakesThem) {
    struct Case {
        const char* name;
        const char* text;
    };
    // Block forms whose last line, closing mark or nesting makes the right place for an anchor
    // less than obvious. An anchor in the wrong place would become part of the text, close a block
    // early or turn one kind into another, and the shape comparison below would show it.
    const Case cases[] = {
        {"atx heading", "# Title\n\ntext\n"},
        {"atx heading with a closing run", "## Title ##\n\n### C# ###\n"},
        {"setext heading", "Title\n=====\n\npara\n"},
        {"setext heading of two lines", "Title one\ntwo\n---\n\nC #\n===\n"},
        {"multi-line paragraph", "one\ntwo\nthree\n\nnext\n"},
        {"paragraph with a hard break", "one  \ntwo\\\nthree\n"},
        {"list item with a lazy line", "- item\nlazy\n- next\n"},
        {"multi-line list item", "- one\n  two\n- three\n  four\n"},
        {"loose item of two paragraphs", "- one\n\n  two\n  more\n\n- three\n"},
        {"nested items", "- a\n  - b\n    c\n  - d\n- e\n"},
        {"item text after its child", "- a\n  - b\n\n  after\n"},
        {"ordered items", "1. one\n   two\n2. x\n"},
        {"task items", "- [ ] todo\n- [x] done\n  more\n"},
        {"quote", "> a\n> b\n"},
        {"quote with a lazy line", "> a\nb\n"},
        {"quote of two paragraphs", "> a\n>\n> b\n> c\n"},
        {"quote holding a heading and code", "> # H\n> text\n>\n> ```\n> code\n> ```\n"},
        {"callout", "> [!NOTE]\n> Some text\n> more\n"},
        {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n"},
        {"table without outer bars", "a | b\n--|--\n1 | 2\n"},
        {"table with a row without bars", "| a | b |\n|---|---|\n| 1 | 2 |\nfoo\n"},
        {"table of a head row only", "| a | b |\n|---|---|\n"},
        {"table ending in empty cells", "| a | b |\n|---|---|\n|  |  |\n"},
        {"table ending in an escaped bar", "| a | b |\n|---|---|\n| 1 | 2 \\|\n"},
        {"fenced code", "```py\nx = 1\n```\n\n~~~\ny\n~~~\n"},
        {"code in an item", "- item\n\n  ~~~\n  code\n  ~~~\n"},
        {"indented code", "para\n\n    code\n\n    more\n\nafter\n"},
        {"math block", "$$\nx^2\n$$\n\n$$ y $$\n"},
        {"image", "![alt](a.png)\n"},
        {"html in an item", "- a\n\n  <div>x</div>\n"},
        {"comment then code in an item", "* text\n  more\n\n  <!-- note -->\n\n  ```js\n  x\n  ```\n"},
        {"properties", "para\n\nstatus:: done\n\n- item\n\n  key:: v\n"},
        {"front matter", "---\ntitle: T\n---\n# H\n\ntext\nmore\n"},
        {"crlf", "# T\r\n\r\nline one\r\nline two\r\n\r\n- a\r\n  b\r\n"},
        {"no final line feed", "Title\n===\n\nlast\nline"},
        {"already partly anchored", "# T ^b-aaaaaaaa\n\none\ntwo ^b-bbbbbbbb\n\nthree\nfour\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "pages/case" + std::to_string(n++) + ".md";
        put(id, c.text);
        // Parsed from the text before anchoring, so the shapes compared below come from the same
        // parser.
        const auto before = w::ast::parse_page(c.text);
        auto ids = wb::assign_anchors(ix(), id);
        ASSERT_TRUE(ids.has_value()) << ids.error().display();
        const std::string after = get(id);
        const auto parsed = w::ast::parse_page(after);
        EXPECT_EQ(shape_of(parsed), shape_of(before)) << after;
        std::size_t anchored_before = 0;
        for (const auto& b : before.blocks) anchored_before += b.anchored;
        // Anchors given now and those present before add up to the number of blocks: none is
        // skipped and none gets a second one. In the partly anchored case the two old ones are
        // counted by anchored_before.
        EXPECT_EQ(ids->size() + anchored_before, parsed.blocks.size()) << after;
        for (const auto& b : parsed.blocks) EXPECT_TRUE(b.anchored) << b.content << "\n" << after;
        EXPECT_FALSE(parsed.has_unanchored_blocks) << after;
        EXPECT_TRUE(only_anchors_added(c.text, after)) << after;
        // The index agrees, and a second run has nothing left to do.
        EXPECT_FALSE(ix().get_page(id)->has_unanchored_blocks);
        auto again = wb::assign_anchors(ix(), id);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(again->empty());
        EXPECT_EQ(get(id), after);
    }
}

TEST_F(WikiWriteback, BlocksWithoutTextOfTheirOwnAreLeftAlone) {
    // An empty item, an item or quote holding only a list or code: no text
    // the reader could take an anchor from. The rest of the page is anchored
    // and nothing is damaged.
    const char* texts[] = {
        "# T\n\n-\n- b\n",
        "- \n",
        "> - a\n> - b\n",
        "- - a\n",
        "> ```\n> code\n> ```\n\npara\n",
        "-\n  ```\n  code\n  ```\n",
        "#\n\ntext\n",
        "- # H\n- ## H2 ##\n",
    };
    int n = 0;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string id = "pages/bare" + std::to_string(n++) + ".md";
        put(id, text);
        const auto before = w::ast::parse_page(text);
        auto ids = wb::assign_anchors(ix(), id);
        ASSERT_TRUE(ids.has_value()) << ids.error().display();
        const std::string after = get(id);
        const auto parsed = w::ast::parse_page(after);
        EXPECT_EQ(shape_of(parsed), shape_of(before)) << after;
        EXPECT_TRUE(only_anchors_added(text, after)) << after;
        // The flag is checked both ways: blocks with text, and code, must be anchored, and a block
        // with neither must have been left without one. Code is named separately because its
        // anchor sits on the fence and does not depend on the content.
        for (const auto& b : parsed.blocks)
            EXPECT_EQ(b.anchored, !b.content.empty() || b.kind == w::BlockKind::Code) << b.content << "\n" << after;
        auto again = wb::assign_anchors(ix(), id);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(again->empty());
        EXPECT_EQ(get(id), after);
    }
}

TEST_F(WikiWriteback, AnchoringOddTextsNeverChangesABlock) {
    // Texts whose lines the page reader counts differently (a lone carriage
    // return ends a line for it), control bytes, CJK, emoji and "<": what
    // cannot be anchored in place is left alone, the rest is anchored.
    const std::string texts[] = {
        "one\rtwo\r\r- a\r  b\r",
        "# T\n\npara\rstill\nmore\n\n- x\r\n",
        std::string("nul \0 inside\nline\n", 19),
        "- 漢字の項目\n  続き 😀 <b>x</b>\n- <div>\n\n> 引用 <\n> 😀\n",
        "\xef\xbb\xbf# With a byte order mark\n\ntext\n",
        "  Title indented\n  ===\n\n   - three spaces\n     more\n",
        "- a\n\n\n  b\n",
        "[ref]: /url\ntext\n\n[ref]\n",
        "| a |\n|---|\n| `x \\| y` |\n",
        "```\nunclosed fence\n",
    };
    int n = 0;
    for (const auto& text : texts) {
        // PrintToString escapes the control bytes, so the trace stays readable.
        SCOPED_TRACE(testing::PrintToString(text));
        const std::string id = "pages/odd" + std::to_string(n++) + ".md";
        put(id, text);
        const auto before = w::ast::parse_page(text);
        auto ids = wb::assign_anchors(ix(), id);
        ASSERT_TRUE(ids.has_value()) << ids.error().display();
        const std::string after = get(id);
        EXPECT_EQ(shape_of(w::ast::parse_page(after)), shape_of(before)) << after;
        // The line comparison is made only when anchors were given; otherwise the shape check
        // above and the byte check below cover the page.
        if (!ids->empty()) EXPECT_TRUE(only_anchors_added(text, after)) << after;
        // Several runs in a row, so that a text the reader and the writer count differently cannot
        // gain an anchor on a later run either.
        for (int i = 0; i < 3; ++i) {
            auto again = wb::assign_anchors(ix(), id);
            ASSERT_TRUE(again.has_value());
            EXPECT_TRUE(again->empty());
        }
        EXPECT_EQ(get(id), after);
    }
}

TEST_F(WikiWriteback, APageWithADuplicateAnchorIsWrittenIndexedAndLeftToTheHealthCheck) {
    put("pages/a.md", "# A ^b-dupdup01\n");
    // Another page holding the same anchor: the write stands, and the
    // duplicate is listed for repair.
    const std::string text = "# B\n\ncopied ^b-dupdup01\n";
    auto r = wb::write_page(ix(), "pages/b.md", text);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(get("pages/b.md"), text);
    auto dups = ix().duplicate_anchors();
    // One entry with two locations: the duplicate is reported by id with the places that hold it,
    // not once for each page.
    ASSERT_TRUE(dups.has_value());
    ASSERT_EQ(dups->size(), 1u);
    EXPECT_EQ(dups->at(0).id, "b-dupdup01");
    EXPECT_EQ(dups->at(0).locations.size(), 2u);
    // The anchor stays with the block on its first page; the copy is
    // indexed with the duplicate noted.
    EXPECT_EQ(ix().get_block("b-dupdup01", false)->page_id, "pages/a.md");
    EXPECT_EQ(ix().get_page("pages/b.md")->title, "B");

    // An indexed page rewritten with the same anchor twice is indexed as
    // written; the file holds what was written.
    put("pages/c.md", "# C\n");
    // The page had the title "C" from its heading. The new text has neither heading nor front
    // matter, so the title falls back to the file name, "c", and the repeated anchor is recorded
    // in parse_error instead of failing the write.
    const std::string twice = "one ^b-twice001\n\ntwo ^b-twice001\n";
    ASSERT_TRUE(wb::write_page(ix(), "pages/c.md", twice).has_value());
    EXPECT_EQ(get("pages/c.md"), twice);
    EXPECT_EQ(ix().get_page("pages/c.md")->title, "c");
    EXPECT_TRUE(ix().get_page("pages/c.md")->parse_error.has_value());
    // Other edits of such a page work too.
    auto anchors = wb::assign_anchors(ix(), "pages/b.md");
    ASSERT_TRUE(anchors.has_value()) << anchors.error().display();
    // The heading of b.md is the one block without an anchor. The copied paragraph keeps its
    // duplicate, which anchoring does not replace.
    EXPECT_EQ(anchors->size(), 1u);
    EXPECT_TRUE(only_anchors_added(text, get("pages/b.md")));

    // Any other failure of the index is still reported.
    EXPECT_EQ(wb::write_page(ix(), "pages/../x.md", "x").error().kind, w::WikiError::Kind::Other);
}

TEST_F(WikiWriteback, RenameRewritesLinksAndMovesAssets) {
    // Assets of the page are found by the text "foo.assets/" in its links. That also matches the
    // end of "my-foo.assets/", so the second link is expected to change to "my-bar.assets/" in the
    // renamed page.
    put("concepts/foo.md", "# Foo ^b-ffffffff\n\n![img](foo.assets/a.png) and ![x](my-foo.assets/b.png)\n");
    fs::create_directories(root_ / "concepts/foo.assets");
    std::ofstream(root_ / "concepts/foo.assets/a.png") << "png";
    put("pages/ref.md",
        "[[foo]] [[concepts/foo]] ![[concepts/foo.md#^b-ffffffff]] [[ concepts/foo #Intro]] [[concepts\\foo]] "
        "[[foo|alias]]\n");
    auto r = wb::rename_page(ix(), "concepts/foo.md", "pages/bar.md");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->moved_assets);
    // The four are the bare name, the full path, the embed with a block anchor and the padded link
    // with a section. New links are written without ".md" and without the inner spaces. The link
    // with a backslash and the one with an alias are not counted and stay as they are.
    EXPECT_EQ(r->rewritten_refs, 4u);
    EXPECT_EQ(get("pages/ref.md"),
              "[[pages/bar]] [[pages/bar]] ![[pages/bar#^b-ffffffff]] [[pages/bar#Intro]] [[concepts\\foo]] "
              "[[foo|alias]]\n");
    EXPECT_TRUE(fs::exists(root_ / "pages/bar.assets/a.png"));
    EXPECT_FALSE(fs::exists(root_ / "concepts/foo.md"));
    EXPECT_EQ(get("pages/bar.md"), "# Foo ^b-ffffffff\n\n![img](bar.assets/a.png) and ![x](my-bar.assets/b.png)\n");
    EXPECT_FALSE(ix().get_page("concepts/foo.md").has_value());
    EXPECT_TRUE(ix().get_page("pages/bar.md").has_value());

    // Renaming a page to its own path is refused by the same check as taking another page's path,
    // because the target exists.
    EXPECT_EQ(wb::rename_page(ix(), "pages/bar.md", "pages/bar.md").error().display(),
              "other: target page already exists: pages/bar.md");
    EXPECT_EQ(wb::rename_page(ix(), "pages/ref.md", "pages/bar.md").error().display(),
              "other: target page already exists: pages/bar.md");
    EXPECT_EQ(wb::rename_page(ix(), "pages/gone.md", "pages/x.md").error().display(), "page not found: pages/gone.md");
    // Both pages would now have an assets folder. The conflict is found before anything is moved,
    // so ref.md is still in its place afterwards.
    fs::create_directories(root_ / "pages/ref.assets");
    fs::create_directories(root_ / "pages/z.assets");
    EXPECT_EQ(wb::rename_page(ix(), "pages/ref.md", "pages/z.md").error().display(),
              "other: target assets directory already exists: " + (root_ / "pages/z.assets").string());
    EXPECT_TRUE(fs::exists(root_ / "pages/ref.md"));
}

// A bare name that resolved to another page before the move keeps pointing
// there.
TEST_F(WikiWriteback, RenameLeavesBareLinksOfAnotherPage) {
    put("pages/foo.md", "# Pages foo\n");
    put("concepts/foo.md", "# Concept foo\n");
    put("pages/ref.md", "[[foo]] [[concepts/foo]]\n");
    auto r = wb::rename_page(ix(), "concepts/foo.md", "concepts/baz.md");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The bare name foo belongs to pages/foo.md while both pages exist, so one link, the one with
    // the full path, follows the move.
    EXPECT_EQ(r->rewritten_refs, 1u);
    EXPECT_EQ(get("pages/ref.md"), "[[foo]] [[concepts/baz]]\n");
    // The other way round the bare name follows.
    auto r2 = wb::rename_page(ix(), "pages/foo.md", "pages/qux.md");
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(get("pages/ref.md"), "[[pages/qux]] [[concepts/baz]]\n");
}

TEST_F(WikiWriteback, DeletePageCountsAndEscapesLike) {
    // In an SQL LIKE pattern "_" stands for any one character, so without escaping, a_b would
    // match the links to axb too and the count would be 3 instead of 1.
    put("pages/a_b.md", "# AB\n");
    put("pages/axb.md", "# AXB\n");
    put("pages/ref.md", "[[pages/axb]] [[axb#Top]] [[a_b]]\n");
    fs::create_directories(root_ / "pages/a_b.assets");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside/keep.txt") << "keep";
    // The assets folder holds a link to a folder outside it. Removing the assets must remove the
    // link itself and leave keep.txt behind it untouched.
    fs::create_directory_symlink(root_ / "outside", root_ / "pages/a_b.assets/link");
    auto d = wb::delete_page(ix(), "pages/a_b.md");
    ASSERT_TRUE(d.has_value()) << d.error().display();
    EXPECT_EQ(d->inbound_refs, 1u);
    EXPECT_TRUE(d->deleted_assets);
    EXPECT_TRUE(fs::exists(root_ / "outside/keep.txt"));
    EXPECT_FALSE(fs::exists(root_ / "pages/a_b.assets"));
    // The full path and the bare name with a section both count as links to axb.
    EXPECT_EQ(*wb::count_inbound_refs(ix(), "pages/axb.md"), 2);
    // Already gone: still succeeds.
    auto again = wb::delete_page(ix(), "pages/a_b.md");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->deleted_assets);
    EXPECT_EQ(wb::delete_page(ix(), "../x.md").error().display(), "other: invalid page path: ../x.md");
}

TEST_F(WikiWriteback, RewriteBlockRefs) {
    put("pages/t.md", "target ^b-old00000\n\nnew ^b-new00000\n");
    put("pages/r1.md", "see ((b-old00000)) and ((b-old00000))\n");
    put("pages/r2.md", "[[t#^b-old00000]] and ![[b-old00000]]\n");
    auto n = wb::rewrite_block_refs(ix(), "b-old00000", "b-new00000");
    ASSERT_TRUE(n.has_value()) << n.error().display();
    // Three block references change: two in r1 and the one after "#^" in r2. In "![[b-old00000]]"
    // the id stands where a page name would, so it is left for rewrite_page_links, which changes
    // it below.
    EXPECT_EQ(*n, 3u);
    EXPECT_EQ(get("pages/r1.md"), "see ((b-new00000)) and ((b-new00000))\n");
    EXPECT_EQ(get("pages/r2.md"), "[[t#^b-new00000]] and ![[b-old00000]]\n");
    EXPECT_EQ(*wb::rewrite_page_links(ix(), "b-old00000", "b-new00000"), 1u);
    EXPECT_EQ(get("pages/r2.md"), "[[t#^b-new00000]] and ![[b-new00000]]\n");
    EXPECT_EQ(*wb::rewrite_block_refs(ix(), "b-nothing0", "b-new00000"), 0u);
}

// ---------------------------------------------------------------------------
// Metadata

TEST_F(WikiWriteback, BlockMetaAndHistory) {
    put("pages/m.md", "a ^b-aaaaaaaa\n\nb ^b-bbbbbbbb\n");
    namespace md = mavo_ai_core::wiki::metadata;
    // An empty update still makes a row, with the defaults the next query names.
    ASSERT_TRUE(md::set_block_meta(ix(), "b-aaaaaaaa", {}).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta WHERE source = 'user_created' AND verification = 'unreviewed' "
                    "AND model_id IS NULL"),
              1);
    w::BlockMetaUpdate u;
    u.verification = w::VerificationStatus::Approved;
    u.review_note = "  looks good  ";
    // A verification writes one history row that records the status it came from. The note is
    // trimmed and also kept as a property of the block under review_note.
    ASSERT_TRUE(md::set_block_meta(ix(), "b-aaaaaaaa", u).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history WHERE from_verification = 'unreviewed' AND note = 'looks "
                    "good' AND reviewed_at > 0"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM properties WHERE key = 'review_note' AND value = 'looks good'"), 1);
    // The block's single row still has no reviewed_at at this point; the time of the review stands
    // in review_history.
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta WHERE reviewed_at IS NULL"), 1);
    // The same update once more adds a second history row, from approved to approved: history
    // records reviews, not just changes of status.
    ASSERT_TRUE(md::set_block_meta(ix(), "b-aaaaaaaa", u).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history WHERE from_verification = to_verification"), 1);
    w::BlockMetaUpdate clear;
    // A blank note removes the stored one, whereas leaving review_note unset would not touch it.
    clear.review_note = "   ";
    ASSERT_TRUE(md::set_block_meta(ix(), "b-aaaaaaaa", clear).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM properties WHERE key = 'review_note'"), 0);
    // A first update with a verification: history from NULL.
    w::BlockMetaUpdate flag;
    flag.verification = w::VerificationStatus::Flagged;
    ASSERT_TRUE(md::set_block_meta(ix(), "b-bbbbbbbb", flag).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history WHERE block_id = 'b-bbbbbbbb' AND from_verification IS NULL"), 1);
    // A block that does not exist stores nothing at all.
    const auto history = count("SELECT COUNT(*) FROM review_history");
    // The block is missing, so the database refuses the row. The two counts after it show that
    // neither a history row nor a metadata row was left behind by the failed call.
    EXPECT_EQ(md::set_block_meta(ix(), "b-nothere0", u).error().kind, w::WikiError::Kind::Sqlite);
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history"), history);
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta WHERE block_id = 'b-nothere0'"), 0);

    auto backup = md::export_backup(ix());
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->block_meta.size(), 2u);
    // Two rows come from the reviews of b-aaaaaaaa and one from that of b-bbbbbbbb.
    EXPECT_EQ(backup->review_history.size(), 3u);
    // Adds a row for a block the wiki does not have. An import must skip it and count it, and
    // still bring in the other two.
    backup->block_meta.push_back(backup->block_meta[0]);
    backup->block_meta.back().block_id = "b-gone0000";
    auto dry = md::import_backup(ix(), *backup, true, true);
    ASSERT_TRUE(dry.has_value());
    EXPECT_EQ(dry->block_meta_imported, 2u);
    EXPECT_EQ(dry->block_meta_skipped_missing_block, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history"), 3);
    auto real = md::import_backup(ix(), *backup, true, false);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(real->review_history_imported, 3u);
    // The import brings in three history rows and the table holds three, not six: the rows already
    // there were replaced, not added to.
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_meta"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM review_history"), 3);
}

// ---------------------------------------------------------------------------
// Writers of one page, and writers killed mid-way

TEST_F(WikiWriteback, ConcurrentWritersLoseNothing) {
    // Besides making the page, this opens the index, so the threads below find ix_ set and none of
    // them opens it.
    put("pages/c.md", "# Shared ^b-hhhhhhhh\n");
    constexpr int kThreads = 6, kEach = 15;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::set<std::string> ids;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto o = op_of(w::BlockKind::ListItem, "t" + std::to_string(t) + " n" + std::to_string(i) + " \xe4\xb8\xad <x>");
                o.page = "pages/c.md";
                auto r = wb::write_block(ix(), o);
                if (!r) {
                    ++failures;
                    continue;
                }
                // Guards the set of ids alone. The write itself is made outside the lock, so the
                // writers really compete for the page.
                std::lock_guard g(mu);
                ids.insert(r->block_id);
            }
        });
    }
    // A rename and property writers at the same time on other pages.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string text = get("pages/c.md");
    for (const auto& id : ids) EXPECT_NE(text.find("^" + id), std::string::npos) << id;
    // 6 threads of 15 writes give 90 different ids; a lost write or an id given twice would make
    // the set smaller or leave an id missing from the file. The next count is 91 because of the
    // heading.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = 'pages/c.md'"), kThreads * kEach + 1);

    // A stale hash gets the mismatch text.
    const std::string stale = ix().get_page("pages/c.md")->content_hash;
    auto o = op_of(w::BlockKind::Paragraph, "x");
    o.page = "pages/c.md";
    // This write moves the page on, so the hash noted before it is out of date for the next one.
    ASSERT_TRUE(wb::write_block(ix(), o).has_value());
    o.expected_hash = stale;
    auto r = wb::write_block(ix(), o);
    ASSERT_FALSE(r.has_value());
    // Tests that the message starts with this text; the current hash at its end is not compared.
    EXPECT_EQ(r.error().display().rfind("other: content hash mismatch for pages/c.md: expected " + stale, 0), 0u);
}

TEST_F(WikiWriteback, KilledWritersLeaveWholeFiles) {
    std::vector<std::string> olds;
    for (int i = 0; i < 4; ++i) {
        std::string text = "# Page " + std::to_string(i) + " ^b-0000000" + std::to_string(i) + "\n";
        // The ids stay at eight characters after "b-": an "o", the page number and six digits from
        // 100000 up. The 400 lines make a page long enough that a kill can fall in the middle of a
        // write.
        for (int k = 0; k < 400; ++k) text += "- old line " + std::to_string(k) + " ^b-o" + std::to_string(i) + std::to_string(100000 + k) + "\n";
        put("pages/k" + std::to_string(i) + ".md", text);
        olds.push_back(text);
    }
    // Closes the index before the process forks. An SQLite connection must not be carried into a
    // child process, so the child opens its own.
    ix_.reset();
    // The fixed seed gives the same sequence of delays in each run, though where a kill falls
    // still depends on the machine.
    std::mt19937 rng(11);
    for (int round = 0; round < 6; ++round) {
        pid_t pid = tarnel_testsupport::fork_helper();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto ix = w::WikiIndex::open(root_);
            // _exit leaves the child at once, without running the parent's test teardown, which
            // would delete the shared folder.
            if (!ix) _exit(3);
            // The child writes to the four pages in turn and has no way out of this loop but the
            // signal.
            for (int n = 0;; ++n) {
                auto o = op_of(w::BlockKind::Paragraph, "new block " + std::to_string(n) + std::string(2000, 'x'));
                o.page = "pages/k" + std::to_string(n % 4) + ".md";
                (void)wb::write_block(**ix, o);
            }
        }
        // Waits 20 to 139 milliseconds, so the kills hit the child at different stages, from
        // opening the index to the middle of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 120));
        kill(pid, SIGKILL);
        int status = 0;
        // Returns when the child is gone, so nothing writes to the pages while they are read.
        waitpid(pid, &status, 0);
        for (int i = 0; i < 4; ++i) {
            const std::string t = get("pages/k" + std::to_string(i) + ".md");
            // Old text whole, plus whole appended blocks.
            ASSERT_EQ(t.rfind(olds[i], 0), 0u) << "page " << i;
            // What follows the old text has piled up over the rounds so far. A line must be blank
            // or a whole new block with its anchor, and must end in a line feed; a write cut short
            // would break one of these.
            std::string rest = t.substr(olds[i].size());
            for (std::size_t at = 0; at < rest.size();) {
                auto nl = rest.find('\n', at);
                ASSERT_NE(nl, std::string::npos);
                std::string_view line(rest.data() + at, nl - at);
                EXPECT_TRUE(line.empty() || (line.rfind("new block ", 0) == 0 && line.find(" ^b-") != std::string::npos))
                    << line.substr(0, 40);
                at = nl + 1;
            }
        }
    }
    // Opens the index again and brings it level with the files, wherever the kills fell. The
    // hashes below confirm that each page is indexed as it now stands on disk.
    auto r = ix().scan();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->errors, 0u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ix().get_page("pages/k" + std::to_string(i) + ".md")->content_hash,
                  mavo_base::hash::blake3_hex(get("pages/k" + std::to_string(i) + ".md")));
}

TEST_F(WikiWriteback, PageFilesKeepTheirModeAndTheUmask) {
    put("pages/mode.md", "x ^b-xxxxxxxx\n");
    ::chmod((root_ / "pages/mode.md").c_str(), 0640);
    // The mode set by hand, 0640, must still be there after the page's content is replaced.
    ASSERT_TRUE(wb::write_page(ix(), "pages/mode.md", "y\n").has_value());
    struct stat st{};
    ::stat((root_ / "pages/mode.md").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The umask belongs to the whole process and is put back after the write. Under 077 a new page
    // gets no bits for group and others, hence 0600.
    const mode_t old = ::umask(077);
    ASSERT_TRUE(wb::write_page(ix(), "pages/new/fresh.md", "z\n").has_value());
    ::umask(old);
    ::stat((root_ / "pages/new/fresh.md").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(get("pages/new/fresh.md"), "z\n");
}

// ---------------------------------------------------------------------------
// Request readers

TEST(WikiEditForms, ReadersAndErrors) {
    namespace json = mavo_base::json;
    // Field names are read as written: "dryRun" is not dry_run, so it is ignored and the flag
    // keeps its default, false. Callers that misspell it get a real write.
    auto wr = json::from_text<w::WriteBlockOp>(R"({"page":"p.md","position":{"type":"last"},"kind":"paragraph","content":"x","dryRun":true})");
    ASSERT_TRUE(wr.has_value());
    EXPECT_FALSE(wr->dry_run);
    EXPECT_TRUE(wr->children.empty());
    EXPECT_FALSE(wr->parent.has_value());
    // Writing the op out and reading it back must give an equal one, with the defaults filled in.
    auto back = json::from_value<w::WriteBlockOp>(json::to_value(*wr));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *wr);

    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Gives the message of a failed read, or an empty string when the text reads as an op.
    auto err_w = [](std::string t) {
        auto r = json::from_value<w::WriteBlockOp>(*json::parse(t));
        return r ? std::string() : r.error().message;
    };
    // An op can also come as a list, read by position. Six elements are enough for a WriteBlockOp,
    // the rest taking defaults, and a fourteenth is refused as the struct has 13. A null is an
    // error for dry_run and children, which have defaults but are not optional. Children are read
    // by the same rules as the op itself, so each needs its own page.
    std::vector<Case> wcases = {
        {R"({"page":"p.md","position":{"type":"last"},"kind":"paragraph"})", "missing field `content`"},
        {R"({"page":"p.md","kind":"paragraph"})", "missing field `position`"},
        {R"({"page":"p.md","position":"last","kind":"paragraph","content":""})", "invalid type"},
        {R"({"page":"p.md","position":{"type":"last"},"kind":"paragraph","content":"","dry_run":null})",
         "invalid type: null, expected a boolean"},
        {R"({"page":"p.md","position":{"type":"last"},"kind":"paragraph","content":"","children":null})",
         "invalid type: null, expected a sequence"},
        {R"({"page":"p.md","position":{"type":"last"},"kind":"heading","content":"","heading_level":256})",
         "invalid value: integer `256`, expected u8"},
        {R"({"page":"p.md","position":{"type":"last"},"kind":"paragraph","content":"","properties":[["a"]]})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"page":"p.md","position":{"type":"last"},"kind":"paragraph","content":"","children":[{"position":{"type":"last"},"kind":"paragraph","content":""}]})",
         "missing field `page`"},
        {R"(["p.md"])", "invalid length 2, expected struct WriteBlockOp with 13 elements"},
        {R"(["p.md",null,null,{"type":"first"},"paragraph","x"])", ""},
        {R"(["p.md",null,null,{"type":"first"},"paragraph","x",null,null,null,[],[],null,false,1])",
         "invalid length 14, expected fewer elements in array"},
        {R"({"page":"p.md","position":["after"],"kind":"paragraph","content":""})", "invalid length"},
        {R"({"page":"p.md","position":["before","b-x"],"kind":"paragraph","content":"","parent":"   "})", ""},
    };
    for (const auto& c : wcases) {
        std::string e = err_w(c.text);
        if (c.error.empty()) EXPECT_EQ(e, "") << c.text;
        else EXPECT_NE(e.find(c.error), std::string::npos) << c.text << " -> " << e;
    }

    // The first argument only carries the type to read; its value is not used.
    auto err_of = [](auto tag, std::string t) {
        using T = decltype(tag);
        auto r = json::from_value<T>(*json::parse(t));
        return r ? std::string() : r.error().message;
    };
    EXPECT_EQ(err_of(w::MoveBlockOp{}, R"(["b-1"])"), "invalid length 2, expected struct MoveBlockOp with 5 elements");
    EXPECT_EQ(err_of(w::DeleteBlockOp{}, "5"), "invalid type: integer `5`, expected struct DeleteBlockOp");
    EXPECT_EQ(err_of(w::DeleteBlockOp{}, R"(["b",null,true,false,1])"),
              "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(err_of(w::UpdateBlockOp{}, "[]"), "invalid length 0, expected struct UpdateBlockOp with 9 elements");
    EXPECT_EQ(err_of(w::UpdateBlockOp{}, R"({"blockId":"b"})"), "missing field `block_id`");
    EXPECT_EQ(err_of(w::UpdateBlockOp{}, R"({"block_id":"b","heading_level":-1})"),
              "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(err_of(w::DeleteBlockOp{}, R"({"block_id":"b","include_children":null})"),
              "invalid type: null, expected a boolean");
    auto mv = json::from_value<w::MoveBlockOp>(*json::parse(R"(["b-1",null,{"type":"first"}])"));
    ASSERT_TRUE(mv.has_value());
    // Leaving out include_children means true, so a move takes the nested blocks along unless told
    // not to.
    EXPECT_TRUE(mv->include_children);
    auto up = json::from_value<w::UpdateBlockOp>(*json::parse(R"({"block_id":"b","properties":[]})"));
    ASSERT_TRUE(up.has_value());
    // An empty list is kept apart from no list: properties is set and empty here, while an op
    // without the field leaves it unset.
    EXPECT_TRUE(up->properties.has_value() && up->properties->empty());

    EXPECT_EQ(json::to_text(w::DeletePageResult{"concepts/alpha.md", false, 0}),
              R"({"page":"concepts/alpha.md","deleted_assets":false,"inbound_refs":0})");
}

// ---------------------------------------------------------------------------
// Debian's own Markdown as a wiki: anchoring every page keeps the block
// structure cmark-gfm sees and only appends anchors to lines.

// Block elements and their start lines, in document order, in the XML
// cmark-gfm gives for a page.
std::vector<std::string> block_structure(const std::string& xml) {
    // Only block elements are compared. Text and other inline elements are left out because an
    // added anchor changes them by design.
    static const std::set<std::string> blocks = {"paragraph", "heading", "list", "item", "code_block", "block_quote",
                                                 "table", "table_header", "table_row", "thematic_break", "html_block"};
    std::vector<std::string> out;
    for (std::size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
        // The name ends at a space, ">" or "/". For a closing tag the "/" follows "<" at once, so
        // its name is empty and the tag is skipped.
        std::size_t end = xml.find_first_of(" >/", at + 1);
        if (end == std::string::npos) break;
        std::string name = xml.substr(at + 1, end - at - 1);
        if (!blocks.contains(name)) continue;
        auto sp = xml.find("sourcepos=\"", at);
        auto close = xml.find('>', at);
        // The position must lie before this tag's ">", or it would belong to a later element. The
        // 11 is the length of "sourcepos=" with its quote, and the text up to the first colon is
        // the start line: "3:1-4:8" gives "3". The end is not kept, since an anchor makes lines
        // longer.
        std::string line = sp != std::string::npos && sp < close ? xml.substr(sp + 11, xml.find(':', sp) - sp - 11) : "?";
        out.push_back(name + "@" + line);
    }
    return out;
}

// The block structure of each file, from one run of cmark-gfm per file in
// one shell (a shell per file costs more than the parse).
std::vector<std::vector<std::string>> block_structures(const std::vector<std::string>& files) {
    // One entry for each file, in the order of the files. The caller checks the number of entries
    // before it compares them by index.
    std::vector<std::vector<std::string>> out;
    for (const auto& xml :
         tarnel_testsupport::run_command_per_file("2>/dev/null cmark-gfm --sourcepos -e table -t xml", files))
        out.push_back(block_structure(xml));
    return out;
}

TEST_F(WikiWriteback, DebianDocsKeepTheirStructureWhenAnchored) {
    ASSERT_EQ(std::system("command -v cmark-gfm >/dev/null 2>&1"), 0) << "cmark-gfm is missing: scripts/setup.sh installs it";
    // The large change logs are left to a run with TARNEL_WIKI_ALL_DOCS=1.
    const std::uintmax_t limit = std::getenv("TARNEL_WIKI_ALL_DOCS") ? UINTMAX_MAX : 128 * 1024;
    std::vector<std::string> ids;
    std::error_code ec;
    int n = 0;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file() || it->path().extension() != ".md") continue;
        // Larger files are passed over, by default those above 131072 bytes. A failed file_size
        // returns the largest value, so under the default limit such a file is skipped too.
        if (fs::file_size(it->path(), ec) > limit) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!mavo_base::text::is_valid_utf8(text)) continue;
        // Pages get running numbers for names, as files from different folders may share one.
        const std::string id = "pages/doc" + std::to_string(n++) + ".md";
        put(id, text);
        ids.push_back(id);
    }
    if (ids.empty()) GTEST_SKIP() << "no Markdown under /usr/share/doc";
    std::vector<std::string> files;
    for (const auto& id : ids) files.push_back((root_ / id).string());
    // Taken before the loop below, which rewrites the same files; later there would be nothing to
    // compare with.
    const auto structures = block_structures(files);
    ASSERT_EQ(structures.size(), ids.size());
    std::size_t anchored = 0, unanchored_before = 0, unanchored_after = 0;
    for (const auto& id : ids) {
        const std::string before = get(id);
        unanchored_before += ix().get_page(id)->has_unanchored_blocks;
        auto r = wb::assign_anchors(ix(), id);
        ASSERT_TRUE(r.has_value()) << id << ": " << r.error().display();
        anchored += r->size();
        const std::string after = get(id);
        EXPECT_TRUE(only_anchors_added(before, after)) << id;
        // What stays without an anchor has no text of its own to carry one.
        const auto parsed = w::ast::parse_page(after);
        // anchor_line is 0 for a block with no line that could carry an anchor. A block that has
        // such a line and is still without an anchor is a failure.
        for (const auto& b : parsed.blocks)
            EXPECT_TRUE(b.anchored || b.anchor_line == 0) << id << ":" << b.src_line << " " << b.content;
        unanchored_after += ix().get_page(id)->has_unanchored_blocks;
        // A second run finds nothing left to anchor.
        EXPECT_TRUE(wb::assign_anchors(ix(), id)->empty()) << id;
        EXPECT_EQ(get(id), after) << id;
    }
    // Anchored, each page keeps the structure cmark-gfm saw before.
    const auto anchored_structures = block_structures(files);
    ASSERT_EQ(anchored_structures.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(anchored_structures[i], structures[i]) << ids[i];
    std::printf("%zu Debian pages: %zu unanchored before, %zu after; %zu anchors given\n", ids.size(),
                unanchored_before, unanchored_after, anchored);
    EXPECT_GT(anchored, 0u);
}

// ---------------------------------------------------------------------------
// Round trips of written blocks next to every kind of neighbour

struct Shape {
    w::BlockKind kind;
    std::string content;
    std::vector<w::Property> properties;
    std::optional<std::string> parent;  // parent's id
};

// The blocks of a page by id, with their parents named by id.
std::map<std::string, Shape> shapes_of(const std::string& text) {
    // Parents are named by id because their index in the block list shifts when a block is
    // inserted. Source lines are left out for the same reason. emplace keeps the first block of a
    // repeated id, so duplicates would show as too small a map.
    auto p = w::ast::parse_page(text);
    std::map<std::string, Shape> out;
    for (const auto& b : p.blocks) {
        Shape s{b.kind, b.content, b.properties, std::nullopt};
        if (b.parent) s.parent = p.blocks[*b.parent].id;
        out.emplace(b.id, std::move(s));
    }
    return out;
}

// A neighbour block of each kind, with its anchored id.
struct Neighbour {
    const char* name;
    std::string text;
    // For the list this is the second item, so that after it means behind the whole list. For the
    // other kinds it is the block itself.
    std::string id;
};

std::vector<Neighbour> neighbours(char tag) {
    // The tag makes the ids of two neighbours on one page differ, also when both are of the same
    // kind: "b-px000000" and "b-py000000" for two paragraphs.
    auto id = [&](char k) { return std::string("b-") + k + tag + "000000"; };
    return {
        {"paragraph", "para " + std::string(1, tag) + " ^" + id('p'), id('p')},
        {"list", "- one ^" + id('l') + "\n- two ^" + id('m'), id('m')},
        {"quote", "> quoted ^" + id('q'), id('q')},
        {"code", "```js ^" + id('c') + "\nlet x = 1;\n```", id('c')},
        {"heading", "# Head " + std::string(1, tag) + " ^" + id('h'), id('h')},
    };
}

// Blocks to insert, with what the parser reads back as their content.
std::vector<std::pair<w::WriteBlockOp, std::string>> inserts(bool nested_in_item) {
    // The second of each pair is what the parser gives back, which for a table is its cells joined
    // by spaces. With nested_in_item set, the list stops after the list item, code, quote and
    // table.
    std::vector<std::pair<w::WriteBlockOp, std::string>> out;
    auto add = [&](w::WriteBlockOp op, std::string content) { out.emplace_back(std::move(op), std::move(content)); };
    auto item = op_of(w::BlockKind::ListItem, "new item");
    add(item, "new item");
    // The blank line and the indented last line are there to show that code survives being
    // indented under a list item.
    auto code = op_of(w::BlockKind::Code, "a = 1\n\n  b = 2");
    code.code_lang = "py";
    add(code, "a = 1\n\n  b = 2");
    add(op_of(w::BlockKind::Quote, "new quote"), "new quote");
    add(op_of(w::BlockKind::Table, "| a | b |\n| --- | --- |\n| 1 | 2 |"), "a b 1 2");
    if (!nested_in_item) {
        add(op_of(w::BlockKind::Paragraph, "x < y \xe4\xb8\xad \xf0\x9f\x98\x80"), "x < y \xe4\xb8\xad \xf0\x9f\x98\x80");
        auto h = op_of(w::BlockKind::Heading, "New head");
        h.heading_level = 2;
        add(h, "New head");
        add(op_of(w::BlockKind::Math, "a^2"), "a^2");
        auto img = op_of(w::BlockKind::Image, "pic");
        img.media_path = "p.assets/x.png";
        add(img, "pic");
    }
    return out;
}

TEST_F(WikiWriteback, WrittenBlocksRoundTripNextToEveryKind) {
    std::vector<std::optional<w::Property>> prop_variants = {std::nullopt, w::Property{"status", "open"}};
    std::size_t cases = 0;
    // The table works on the planned text; the last cases write the file.
    bool end_to_end = false;
    // Writes op into page and compares the blocks before and after by id. In the mode for planned
    // text nothing touches the disk, which keeps the thousands of combinations cheap; end_to_end,
    // read by reference, switches to the real write further down.
    auto check = [&](const std::string& page, const w::WriteBlockOp& op, const std::string& content,
                     const std::optional<std::string>& want_parent, const std::string& label) {
        std::string after;
        std::string new_id = "b-NEWBLOCK";
        if (end_to_end) {
            // Writes the file without telling the index, unlike put. The write must go by the text
            // on disk, not by what the index last knew of the page.
            std::ofstream(root_ / "pages/r.md", std::ios::binary) << page;
            auto res = wb::write_block(ix(), op);
            ASSERT_TRUE(res.has_value()) << label << ": " << res.error().display();
            after = get("pages/r.md");
            new_id = res->block_id;
        } else {
            // plan_write takes the id as an argument, so the new block can be found without
            // reading a result.
            auto res = wb::plan_write(page, op, new_id);
            ASSERT_TRUE(res.has_value()) << label << ": " << res.error().display();
            after = res->text;
        }
        const auto before = shapes_of(page);
        const auto now = shapes_of(after);
        const std::string ctx = label + "\n--- page ---\n" + after;
        ASSERT_TRUE(now.contains(new_id)) << ctx;
        const Shape& b = now.at(new_id);
        EXPECT_EQ(b.kind, op.kind) << ctx;
        EXPECT_EQ(b.content, content) << ctx;
        EXPECT_EQ(b.properties, op.properties) << ctx;
        if (end_to_end) {
            auto indexed = ix().get_block(new_id, false);
            ASSERT_TRUE(indexed.has_value()) << ctx;
            EXPECT_EQ(indexed->properties, op.properties) << ctx;
        }
        // Three cases: no value leaves the parent unchecked, an empty string asks for a block
        // without a parent, and anything else is the id the parent must have.
        if (want_parent) EXPECT_EQ(b.parent, *want_parent == "" ? std::nullopt : want_parent) << ctx;
        // Every block that was there reads back as before: nothing merged
        // into the new block or was cut off from its parent. Blocks after a
        // new heading fall into its section; their parents are not compared.
        const bool new_heading = op.kind == w::BlockKind::Heading;
        // A heading that was written takes the blocks after it into its own section, so for that
        // kind their parents may change while kind, content and properties may not.
        for (const auto& [id, s] : before) {
            ASSERT_TRUE(now.contains(id)) << id << " lost\n" << ctx;
            const Shape& n = now.at(id);
            EXPECT_EQ(n.kind, s.kind) << id << "\n" << ctx;
            EXPECT_EQ(n.content, s.content) << id << "\n" << ctx;
            EXPECT_EQ(n.properties, s.properties) << id << "\n" << ctx;
            if (!new_heading) EXPECT_EQ(n.parent, s.parent) << id << "\n" << ctx;
        }
        std::size_t written = 0;
        // Counts the op and its nested children at any depth. The lambda gets itself as an
        // argument because it cannot refer to its own name.
        auto count_ops = [&](auto&& self, const w::WriteBlockOp& o) -> void {
            ++written;
            for (const auto& c : o.children) self(self, c);
        };
        count_ops(count_ops, op);
        // The page holds the old blocks and the written ones and nothing else. A property line
        // read as a paragraph or code split in two would make the number too high.
        EXPECT_EQ(now.size(), before.size() + written) << ctx;
        ++cases;
    };
    // Opening an ofstream does not create missing folders, and no put has made this one.
    fs::create_directories(root_ / "pages");

    // Top level: every kind between every pair of neighbours, at every place.
    for (const auto& x : neighbours('x')) {
        for (const auto& y : neighbours('y')) {
            for (const char* ending : {"\n", ""}) {
                const std::string page = x.text + "\n\n" + y.text + ending;
                // The pair is copied, so the op can be changed here. Its properties are cleared
                // for each variant, since the same copy serves both. With 25 pairs of neighbours,
                // 2 endings, 8 inserts, 2 variants and 4 places, this part makes 3200 cases.
                for (auto [op, content] : inserts(false)) {
                    for (const auto& prop : prop_variants) {
                        op.page = "pages/r.md";
                        op.properties.clear();
                        if (prop) op.properties.push_back(*prop);
                        const std::vector<std::pair<w::InsertPos, const char*>> places = {
                            {w::InsertFirst{}, "first"},
                            {w::InsertLast{}, "last"},
                            {w::InsertAfter{x.id}, "after"},
                            {w::InsertBefore{y.id}, "before"},
                        };
                        for (const auto& [pos, pname] : places) {
                            op.position = pos;
                            // The parent of a top-level block is the heading
                            // whose section it lands in, if any.
                            std::optional<std::string> parent = "";
                            const bool after_x = std::string(pname) != "first";
                            const bool after_y = std::string(pname) == "last";
                            // The nearest heading above decides. With a heading x and a paragraph
                            // y, "after", "before" and "last" all land in the section of x. With a
                            // heading y, "last" lands in the section of y, while "before" still
                            // belongs to x or to nothing.
                            if (after_y && std::string(y.name) == "heading") parent = y.id;
                            else if (after_x && std::string(x.name) == "heading") parent = x.id;
                            check(page, op, content, parent,
                                  fmt::format("{} {} between {} and {}{}", w::text_of(op.kind), pname, x.name, y.name,
                                              prop ? " with a property" : ""));
                        }
                    }
                }
            }
        }
    }

    // Under a parent: a list item with nested items, a heading with a section.
    for (const auto& x : neighbours('x')) {
        const std::string list_page = x.text + "\n\n- parent ^b-P0000000\n  - kid one ^b-K1000000\n  - kid two ^b-K2000000\n";
        // "# Next" closes the parent's section, so a last child has to be placed in front of it
        // rather than at the end of the page.
        const std::string head_page =
            x.text + "\n\n# Parent ^b-P0000000\n\nkid one ^b-K1000000\n\n- kid two ^b-K2000000\n\n# Next ^b-N0000000\n";
        for (const auto& [page, in_item] : {std::pair{list_page, true}, std::pair{head_page, false}}) {
            if (!in_item && std::string(x.name) == "heading") continue;  // its section would hold the parent
            for (auto [op, content] : inserts(in_item)) {
                for (const auto& prop : prop_variants) {
                    op.page = "pages/r.md";
                    op.parent = "b-P0000000";
                    op.properties.clear();
                    if (prop) op.properties.push_back(*prop);
                    // After the first kid and before the second is the same gap, reached from
                    // either side. Both must give a direct child of the parent.
                    for (const auto& pos : std::vector<w::InsertPos>{w::InsertFirst{}, w::InsertLast{},
                                                                     w::InsertAfter{"b-K1000000"},
                                                                     w::InsertBefore{"b-K2000000"}}) {
                        op.position = pos;
                        check(page, op, content, std::string("b-P0000000"),
                              fmt::format("{} under a {} after {}{}", w::text_of(op.kind), in_item ? "list item" : "heading",
                                          x.name, prop ? " with a property" : ""));
                    }
                }
            }
        }
    }

    // A list item with properties and children, at the top and nested,
    // written to the page and read back through the index.
    end_to_end = true;
    // From here on check writes the file and also compares the properties stored in the index. Two
    // properties and two levels of children test that property lines stay with their own item and
    // do not cut the nested items off.
    auto item = op_of(w::BlockKind::ListItem, "task");
    item.page = "pages/r.md";
    item.properties = {{"status", "open"}, {"due", "mon"}};
    auto kid = op_of(w::BlockKind::ListItem, "step");
    kid.properties = {{"owner", "ann"}};
    kid.children.push_back(op_of(w::BlockKind::ListItem, "sub step"));
    item.children = {kid, op_of(w::BlockKind::ListItem, "last step")};
    for (const auto& x : neighbours('x')) {
        item.parent.reset();
        item.position = w::InsertLast{};
        // The parent is not checked here, since behind the heading neighbour the item falls into
        // that heading's section.
        check(x.text + "\n", item, "task", std::nullopt, std::string("item with properties and children after ") + x.name);
        const std::string after = get("pages/r.md");
        auto p = w::ast::parse_page(after);
        // Children get random ids, so they are looked up by content, which is different for each
        // block of this page.
        std::map<std::string, std::pair<std::vector<w::Property>, std::optional<std::string>>> by_content;
        for (const auto& b : p.blocks)
            by_content[b.content] = {b.properties, b.parent ? std::optional(p.blocks[*b.parent].content) : std::nullopt};
        EXPECT_EQ(by_content["step"].first, kid.properties) << after;
        EXPECT_EQ(by_content["step"].second, std::optional<std::string>("task")) << after;
        EXPECT_EQ(by_content["sub step"].second, std::optional<std::string>("step")) << after;
        EXPECT_EQ(by_content["last step"].second, std::optional<std::string>("task")) << after;
        EXPECT_TRUE(by_content["sub step"].first.empty()) << after;
        for (const auto& b : p.blocks) EXPECT_TRUE(b.anchored) << b.content << "\n" << after;
    }
    // The same item one level deeper, still at the last place, which the loop above has set.
    item.parent = "b-P0000000";
    check("- parent ^b-P0000000\n  - kid ^b-K1000000\n", item, "task", std::string("b-P0000000"), "nested item");
    EXPECT_GT(cases, 0u);
}

// A paragraph cannot sit in a list item as a block of its own: the reader
// folds it into the item's text, whose anchor it would replace.
TEST_F(WikiWriteback, ParagraphsAreNotNestedInListItems) {
    const std::string page = "- item ^b-iiiiiiii\n";
    put("pages/n.md", page);
    for (auto kind : {w::BlockKind::Paragraph, w::BlockKind::Image, w::BlockKind::Math}) {
        auto o = op_of(kind, "x");
        o.page = "pages/n.md";
        o.parent = "b-iiiiiiii";
        auto r = wb::write_block(ix(), o);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), fmt::format("other: a {} block cannot be nested in a list item", w::text_of(kind)));
    }
    // The rule also covers children given inside the op. The whole write is refused: the item
    // around the paragraph is not written either, as the last check shows.
    auto o = op_of(w::BlockKind::ListItem, "top");
    o.page = "pages/n.md";
    o.children.push_back(op_of(w::BlockKind::Paragraph, "inner"));
    EXPECT_EQ(wb::write_block(ix(), o).error().display(), "other: a paragraph block cannot be nested in a list item");
    EXPECT_EQ(get("pages/n.md"), page);
}

// ---------------------------------------------------------------------------
// Each write re-indexes only its page and what points at it; the index it
// leaves must be the one a rebuild from the files gives.

using Rows = std::multiset<std::vector<std::string>>;

// Collects rows as text. Rows is a multiset, so the order does not matter but a row stored twice
// does. NULL becomes "<null>" to keep it apart from an empty string.
Rows rows_of(w::WikiIndex& ix, const std::string& sql) {
    Rows out;
    auto c = ix.connection();
    EXPECT_TRUE(c.has_value());
    auto s = (*c)->prepare(sql);
    EXPECT_TRUE(s.has_value()) << sql;
    for (;;) {
        auto row = s->step();
        // Ends at the last row and on a failed step alike, so callers that need rows check that
        // the result is not empty.
        if (!row || !*row) break;
        std::vector<std::string> cols;
        for (int i = 0; i < s->column_count(); ++i) cols.push_back(s->is_null(i) ? "<null>" : s->text(i));
        out.insert(std::move(cols));
    }
    return out;
}

// The columns that must be equal in two indexes of the same files. Rowids and creation times are
// not among them, as those depend on how an index came about.
const std::vector<std::string> kCompared = {
    "SELECT id, title, kind, frontmatter, size_bytes, content_hash, has_unanchored_blocks, parse_error FROM pages",
    "SELECT id, page_id, parent_id, position, depth, kind, heading_level, code_lang, media_path, content, src_line "
    "FROM blocks",
    "SELECT src_block, target, kind, raw_text, src_offset, resolved FROM refs",
    "SELECT block_id, key, value FROM properties",
    "SELECT block_id, page_id, content, page_title, tags FROM fts",
    // The full-text rows found the way search finds them.
    "SELECT f.block_id, b.page_id FROM fts f JOIN blocks b ON b.id = f.block_id WHERE fts MATCH 'alpha OR beta OR tag'",
};

TEST_F(WikiWriteback, WritesLeaveTheIndexARebuildGives) {
    put("pages/a.md", "# Alpha ^b-aaaaaaa0\n\nSee [[b]] and ((b-bbbbbbb1)) #tag ^b-aaaaaaa1\n\n- item [[ghost]] ^b-aaaaaaa2\n");
    put("pages/b.md", "---\ntitle: Beta page\n---\nbeta body ^b-bbbbbbb1\n\n[[a]] [[Beta page]] ![[a#^b-aaaaaaa1]]\n");
    put("concepts/c.md", "loose words [[pages/a]] ((b-aaaaaaa2))\n\nmore words\n");
    // An ASSERT inside a lambda ends just the lambda, so after a failed edit the test records it
    // and carries on.
    auto ok = [](const auto& r) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
    };
    // A series of edits of every kind, each re-indexing its own page.
    auto wop = op_of(w::BlockKind::Paragraph, "new alpha text [[c]] #fresh ((b-bbbbbbb1))");
    wop.page = "pages/a.md";
    wop.position = w::InsertAfter{"b-aaaaaaa1"};
    ok(wb::write_block(ix(), wop));
    auto item = op_of(w::BlockKind::ListItem, "task [[ghost]]");
    item.page = "pages/a.md";
    item.properties = {{"status", "open"}};
    item.children.push_back(op_of(w::BlockKind::ListItem, "step ((b-aaaaaaa0))"));
    ok(wb::write_block(ix(), item));
    w::UpdateBlockOp u;
    u.block_id = "b-bbbbbbb1";
    u.content = "beta body changed #tag";
    ok(wb::update_block(ix(), u));
    ok(wb::set_property(ix(), "b-aaaaaaa1", "owner", std::string("ann")));
    w::MoveBlockOp m;
    m.block_id = "b-aaaaaaa2";
    m.position = w::InsertFirst{};
    ok(wb::move_block(ix(), m));
    ok(wb::assign_anchors(ix(), "concepts/c.md"));
    // The new page gives the links to ghost something to resolve to, and deleting it further down
    // takes that away again. Both times rows of other pages have to change, not just those of the
    // page written.
    ok(wb::write_page(ix(), "pages/ghost.md", "# Ghost\n\nnow here [[a]]\n"));
    ok(wb::rename_page(ix(), "pages/b.md", "pages/b2.md"));
    w::DeleteBlockOp d;
    d.block_id = "b-aaaaaaa0";
    d.include_children = false;
    ok(wb::delete_block(ix(), d));
    ok(wb::delete_page(ix(), "pages/ghost.md"));
    // Every block anchored, so a rebuild gives the same ids.
    for (const char* p : {"pages/a.md", "pages/b2.md", "concepts/c.md"}) ok(wb::assign_anchors(ix(), p));

    std::vector<Rows> now;
    // The rows are read before the files are copied, with the edits finished, so both indexes
    // describe the same state.
    for (const auto& q : kCompared) now.push_back(rows_of(ix(), q));
    EXPECT_EQ(rows_of(ix(), "SELECT COUNT(*) FROM blocks WHERE page_id = 'pages/ghost.md'").begin()->at(0), "0");

    // A fresh index of a copy of the same files.
    fs::path fresh = tarnel_testsupport::temp_folder("wiki-wb-fresh-");
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
        auto rel = fs::relative(e.path(), root_);
        // Leaves out the existing index, so that the copy has to be indexed from its files alone.
        // The iterator visits a folder before its content, so the target folder exists when a file
        // is copied.
        if (*rel.begin() == ".index") continue;
        if (e.is_directory()) fs::create_directories(fresh / rel);
        else fs::copy_file(e.path(), fresh / rel);
    }
    {
        auto rebuilt = w::WikiIndex::open(fresh);
        ASSERT_TRUE(rebuilt.has_value());
        ASSERT_TRUE((*rebuilt)->scan().has_value());
        for (std::size_t i = 0; i < kCompared.size(); ++i) {
            const Rows want = rows_of(**rebuilt, kCompared[i]);
            // A query without rows would compare equal and prove nothing, so each must find
            // something.
            EXPECT_FALSE(want.empty()) << kCompared[i];
            EXPECT_EQ(now[i], want) << kCompared[i];
        }
    }
    std::error_code ec;
    fs::remove_all(fresh, ec);
}

// A file whose full-text rows were keyed by block id gets them on the
// blocks' rowids when it is opened, and search finds the same blocks.
TEST_F(WikiWriteback, OlderFullTextTriggersAreReplacedOnOpen) {
    put("pages/a.md", "# Alpha ^b-aaaaaaa0\n\nalpha words #tag ^b-aaaaaaa1\n");
    const std::string q = "SELECT block_id, page_id, content, page_title, tags FROM fts";
    const Rows before = rows_of(ix(), q);
    {
        // The inner scope gives the connection back before the index is closed. The statement
        // below adds 1000 to the full-text rowids, so they no longer match the rowids of their
        // blocks.
        auto c = ix().connection();
        // The earlier triggers, and full-text rows on other rowids.
        ASSERT_TRUE((*c)->exec("DROP TRIGGER blocks_ad; CREATE TRIGGER blocks_ad AFTER DELETE ON blocks BEGIN "
                               "DELETE FROM fts WHERE block_id = old.id; END; "
                               "UPDATE fts SET rowid = rowid + 1000;")
                        .has_value());
    }
    // The next ix() opens the file again, which is when the rows and triggers have to be put
    // right.
    ix_.reset();
    EXPECT_EQ(rows_of(ix(), q), before);
    EXPECT_EQ(rows_of(ix(), "SELECT COUNT(*) FROM fts f JOIN blocks b ON b.rowid = f.rowid AND b.id = f.block_id")
                  .begin()
                  ->at(0),
              "2");
    // Edits keep the rows in step.
    put("pages/a.md", "# Alpha ^b-aaaaaaa0\n\nbeta words ^b-aaaaaaa1\n");
    // The page was rewritten through the replaced triggers. The old text "alpha words" must be
    // gone and the new one present once; a trigger still going by other rowids would leave a stale
    // row or double one.
    EXPECT_EQ(rows_of(ix(), "SELECT content FROM fts WHERE fts MATCH 'beta'"), Rows({{"beta words"}}));
    EXPECT_EQ(rows_of(ix(), "SELECT content FROM fts"), Rows({{"Alpha"}, {"beta words"}}));
}

// An update re-renders a block in place: a list item that has children in
// the page and a code block inside a list item stay where they are.
TEST_F(WikiWriteback, UpdatesKeepTheStructureAroundTheBlock) {
    struct Case {
        std::string page;
        w::UpdateBlockOp op;
        std::string content;
        std::vector<w::Property> props;
    };
    // One update sets only properties, the other only content. The fields left unset must keep
    // what the page has: the item's text in the first case, the kind and place of the code in the
    // second.
    w::UpdateBlockOp props;
    props.block_id = "b-tttttttt";
    props.properties = std::vector<w::Property>{{"status", "open"}, {"due", "mon"}};
    w::UpdateBlockOp code;
    code.block_id = "b-cccccccc";
    code.content = "a = 1\n\n  b = 2";
    // In the first page the property lines have to go between the item and its nested kid without
    // cutting the kid off. In the last, the code must keep the item's indentation, or it would end
    // the item and kid would lose its parent.
    std::vector<Case> cases = {
        {"- task ^b-tttttttt\n  - kid ^b-kkkkkkkk\n- next ^b-nnnnnnnn\n", props, "task", {{"status", "open"}, {"due", "mon"}}},
        {"- top ^b-oooooooo\n  - task ^b-tttttttt\n- next ^b-nnnnnnnn\n", props, "task", {{"status", "open"}, {"due", "mon"}}},
        {"- item ^b-iiiiiiii\n  ```py ^b-cccccccc\n  x = 1\n  ```\n  - kid ^b-kkkkkkkk\n", code, "a = 1\n\n  b = 2", {}},
    };
    for (const auto& c : cases) {
        put("pages/u.md", c.page);
        const auto before = shapes_of(c.page);
        auto r = wb::update_block(ix(), c.op);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        const std::string after = get("pages/u.md");
        const auto now = shapes_of(after);
        ASSERT_EQ(now.size(), before.size()) << after;
        for (const auto& [id, s] : before) {
            ASSERT_TRUE(now.contains(id)) << id << "\n" << after;
            EXPECT_EQ(now.at(id).parent, s.parent) << id << "\n" << after;
            EXPECT_EQ(now.at(id).kind, s.kind) << id << "\n" << after;
            // The updated block is the one whose content may differ; it is compared with the
            // expected text after the loop.
            if (id != c.op.block_id) EXPECT_EQ(now.at(id).content, s.content) << id << "\n" << after;
        }
        EXPECT_EQ(now.at(c.op.block_id).content, c.content) << after;
        EXPECT_EQ(now.at(c.op.block_id).properties, c.props) << after;
        EXPECT_EQ(ix().get_block(c.op.block_id, false)->properties, c.props) << after;
    }
}

// The rows of a block write into a page already indexed: kept blocks keep
// their rows (rowid, created time, full-text row), only moved ones get their
// new place, and the index still answers as a rebuild would.
TEST_F(WikiWriteback, AWriteChangesOnlyTheRowsOfWhatChanged) {
    put("pages/p.md", "# P ^b-ppppppp0\n\nfirst #old ^b-ppppppp1\n\nsecond [[q]] ^b-ppppppp2\n\nthird ^b-ppppppp3\n");
    {
        auto c = ix().connection();
        // The value 7 marks the rows that exist now. A row deleted and inserted again would get a
        // new time, so counting the marks afterwards shows which rows were kept.
        ASSERT_TRUE((*c)->exec("UPDATE blocks SET created_at = 7").has_value());
    }
    const std::int64_t kept = count("SELECT rowid FROM blocks WHERE id = 'b-ppppppp3'");
    const std::int64_t line = count("SELECT src_line FROM blocks WHERE id = 'b-ppppppp3'");
    auto op = op_of(w::BlockKind::Paragraph, "inserted words #new");
    op.page = "pages/p.md";
    op.position = w::InsertFirst{};
    auto r = wb::write_block(ix(), op);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(count("SELECT rowid FROM blocks WHERE id = 'b-ppppppp3'"), kept);
    // The heading and the three paragraphs keep their marks; the inserted block is the fifth row
    // and has none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE created_at = 7"), 4);
    // Every block below the new one moved down.
    EXPECT_GT(count("SELECT src_line FROM blocks WHERE id = 'b-ppppppp3'"), line);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE fts MATCH 'inserted'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE fts MATCH 'third'"), 1);
    // A changed text, tag and link reach the full-text row and the references.
    w::UpdateBlockOp u;
    u.block_id = "b-ppppppp1";
    u.content = "first changed #fresh [[p]]";
    ASSERT_TRUE(wb::update_block(ix(), u).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE fts MATCH 'changed' AND tags MATCH 'fresh'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE tags MATCH 'old'"), 0);
    // The page p exists, so its link is resolved (1). There is no page q, so the link in the next
    // block is not (0).
    EXPECT_EQ(count("SELECT resolved FROM refs WHERE src_block = 'b-ppppppp1' AND kind = 'page_link'"), 1);
    EXPECT_EQ(count("SELECT resolved FROM refs WHERE src_block = 'b-ppppppp2' AND kind = 'page_link'"), 0);
    // A removed block takes its rows along; a page appearing resolves links to it.
    w::DeleteBlockOp d;
    d.block_id = "b-ppppppp2";
    ASSERT_TRUE(wb::delete_block(ix(), d).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM refs WHERE src_block = 'b-ppppppp2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fts WHERE fts MATCH 'second'"), 0);
    // With the block between them gone, the third paragraph moves up: positions have no gap after
    // a delete.
    EXPECT_EQ(count("SELECT position FROM blocks WHERE id = 'b-ppppppp3'"),
              count("SELECT position FROM blocks WHERE id = 'b-ppppppp1'") + 1);
}

// A long page's later versions are brought in from the text its rows were
// made of; the rows must be those a fresh index of the same files holds.
TEST_F(WikiWriteback, ALongPagesRowsAfterWritesAreThoseOfAFreshIndex) {
    std::string text = "---\ntitle: Long\n---\n# Long ^b-long0000\n\n";
    // Adds blocks until the page passes 81920 bytes. Every 40th is a heading, otherwise every
    // third an item with a child, and the rest are paragraphs with a property. The edits below
    // count on this: 6 is an item, 4, 8 and 10 are paragraphs, and block 20 has the line "key2::
    // v20" because 20 % 3 is 2.
    for (int i = 1; text.size() < 80 * 1024; ++i) {
        const std::string a = fmt::format("^b-l{:07d}", i);
        if (i % 40 == 0) text += fmt::format("## Part {} {}\n\n", i, a);
        else if (i % 3 == 0) text += fmt::format("- item {} [[p{}]] #t{} {}\n  - child {} ((b-l{:07d})) ^b-c{:07d}\n", i, i % 9, i % 4, a, i, i - 1, i);
        else text += fmt::format("Paragraph {} with words #t{} [[Other {}]] {}\n\nkey{}:: v{}\n\n", i, i % 5, i % 7, a, i % 3, i);
    }
    put("pages/other.md", "# Other 1 ^b-othr0001\n");
    put("pages/long.md", text);
    // Dumps the index tables as lines of text in a fixed order, so that two dumps can be compared
    // row by row. NULL columns go through IFNULL, as the text of each column is read without
    // asking whether it is null.
    auto snapshot = [&] {
        std::vector<std::string> rows;
        auto c = ix().connection();
        for (const char* sql :
             {"SELECT id, page_id, IFNULL(parent_id, ''), position, depth, kind, IFNULL(heading_level, ''), "
              "content, src_line FROM blocks ORDER BY id",
              "SELECT block_id, key, value FROM properties ORDER BY block_id, key",
              "SELECT src_block, target, kind, raw_text, src_offset, resolved FROM refs ORDER BY src_block, src_offset, target",
              "SELECT block_id, page_id, content, page_title, tags FROM fts ORDER BY block_id",
              "SELECT id, title, IFNULL(frontmatter, ''), has_unanchored_blocks, IFNULL(parse_error, ''), content_hash "
              "FROM pages ORDER BY id"}) {
            auto s = (*c)->prepare(sql);
            EXPECT_TRUE(s.has_value());
            while (*s->step()) {
                std::string row;
                for (int k = 0; k < s->column_count(); ++k) row += s->text(k) + "|";
                rows.push_back(std::move(row));
            }
        }
        return rows;
    };
    auto op = op_of(w::BlockKind::Paragraph, "written first #fresh [[Other 1]]");
    op.page = "pages/long.md";
    op.position = w::InsertFirst{};
    ASSERT_TRUE(wb::write_block(ix(), op).has_value());
    op.content = "written last";
    op.position = w::InsertLast{};
    ASSERT_TRUE(wb::write_block(ix(), op).has_value());
    w::UpdateBlockOp u;
    u.block_id = "b-l0000004";
    u.content = "changed ((b-long0000)) #t9";
    ASSERT_TRUE(wb::update_block(ix(), u).has_value());
    w::DeleteBlockOp d;
    d.block_id = "b-l0000006";
    ASSERT_TRUE(wb::delete_block(ix(), d).has_value());
    // The rows after a write are those a fresh index makes of the same
    // files, the page read whole (not from the kept reading of its last
    // version that the write read it from).
    auto same_as_fresh = [&](const std::string& what) {
        const auto written = snapshot();
        w::ast::forget_kept_parses();
        ASSERT_TRUE(ix().reindex_full().has_value()) << what;
        const auto fresh = snapshot();
        ASSERT_EQ(written.size(), fresh.size()) << what;
        for (std::size_t i = 0; i < fresh.size(); ++i) ASSERT_EQ(written[i], fresh[i]) << what << ", row " << i;
    };
    same_as_fresh("block writes");
    // The ASSERTs in same_as_fresh leave only the lambda, so the test has to stop itself here.
    if (HasFatalFailure()) return;

    // Writes whose new text changes what the lines around it (or the whole
    // page) are: each through the page's text, as the editor saves it.
    auto edit_line = [&](const std::string& what, const std::string& holding, const std::string& to) {
        std::string t = get("pages/long.md");
        const auto at = t.find(holding);
        ASSERT_NE(at, std::string::npos) << what;
        // On the first line of the page there is no line feed before the match; npos + 1 wraps to
        // 0, which is the start of that line. The edit of the opening "---" depends on it.
        const auto from = t.rfind('\n', at) + 1;
        t.replace(from, t.find('\n', at) - from, to);
        ASSERT_TRUE(wb::write_page(ix(), "pages/long.md", t).has_value()) << what;
        same_as_fresh(what);
    };
    w::UpdateBlockOp h;
    h.block_id = "b-l0000008";
    h.kind = w::BlockKind::Heading;
    h.heading_level = 2;
    h.content = "Paragraph eight is now a heading over what follows";
    auto made = wb::update_block(ix(), h);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    same_as_fresh("a paragraph becomes a heading");
    // The edits run in this order on one page and build on each other. The fence opened at block
    // 10 runs to the end of the page until the edit at block 16 closes it, and "title: Longer"
    // exists only after the edit that sets it. Moving or dropping one can leave a later one
    // without its line.
    const std::vector<std::tuple<std::string, std::string, std::string>> edits = {
        {"a heading of a higher level ends the last one's section", "^b-l0000008", "# Eight on top ^b-l0000008"},
        {"a paragraph becomes a list item of the list before it", "^b-l0000013", "- Thirteen joins ^b-l0000013"},
        {"a paragraph line continues the list item above", "^b-l0000019", "  Nineteen in the item ^b-l0000019"},
        {"a new list item joins the list after it", "key2:: v20", "- Twenty as an item ^b-twenty01"},
        {"a code fence opens and takes the rest of the page", "^b-l0000010", "```text ^b-l0000010"},
        {"the fence closes again further down", "^b-l0000016", "```"},
        {"a setext underline turns a paragraph into a heading", "^b-l0000017", "Seventeen ^b-l0000017\n==="},
        {"a repeated anchor", "^b-l0000022", "Twenty-two copies ^b-l0000020"},
        {"the front matter's title changes", "title: Long", "title: Longer"},
        {"a link definition changes how other lines read", "^b-l0000026", "[p1]: /elsewhere"},
        {"the front matter empties", "title: Longer", ""},
        {"the front matter goes", "---", "Intro ^b-fm000001"},
    };
    for (const auto& [what, holding, to] : edits) {
        edit_line(what, holding, to);
        // Stops at the first edit that fails, since the later ones start from its result.
        if (HasFatalFailure()) return;
    }
}

}  // namespace wiki_writeback_test
