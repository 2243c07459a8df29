/*
 * Checks that the wiki page reader turns Markdown into the right blocks, and that reading a
 * changed page in part gives the same result as reading it whole. Small pages go through
 * parse_page and are compared with tables of expected text, ids, titles and front matter. Long
 * pages go through parse_page_shared, which remembers earlier reads between calls, so the order of
 * those calls is part of what is tested. Two helpers flatten a parsed page to text: a short form
 * for the tables, and a full one that masks ids made up during the read. The last test feeds
 * randomly damaged text and checks only structural limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/ast.hpp"

namespace w = mavo_ai_core::wiki;
using w::ast::parse_page;
using w::BlockKind;

namespace wiki_ast_test {

// "kind@line/depth/parent:content" per block.
std::string outline(const w::ast::ParsedPage& p) {
    std::string out;
    for (const auto& b : p.blocks) {
        if (!out.empty()) out += " | ";
        out += std::string(w::text_of(b.kind)) + "@" + std::to_string(b.src_line) + "/" + std::to_string(b.depth) + "/" +
               (b.parent ? std::to_string(*b.parent) : "-") + ":" + b.content;
    }
    return out;
}

TEST(WikiAst, EmptyPage) {
    auto p = parse_page("");
    EXPECT_TRUE(p.blocks.empty());
    EXPECT_EQ(p.title, "");
    EXPECT_TRUE(p.frontmatter.is_null());
    EXPECT_FALSE(p.has_unanchored_blocks);
}

TEST(WikiAst, StructureTable) {
    struct Case {
        std::string text;
        std::string blocks;
    };
    // Lines count from 1. A line break inside a paragraph becomes a space, while a second
    // paragraph in a list item is joined with a newline. Headings nest by level: H3 and H2 both
    // have parent 0, the H1, and the text after them has parent 2, the nearest heading. A property
    // line after a block leaves the outline, but with no block before it, it stays as a paragraph.
    const std::vector<Case> cases = {
        {"para one\nline two", "paragraph@1/0/-:para one line two"},
        {"- a\n\n  more\n- b\n  - c", "list_item@1/0/-:a\nmore | list_item@4/0/-:b | list_item@5/1/1:c"},
        {"# H1\n### H3\n## H2\ntext", "heading@1/0/-:H1 | heading@2/1/0:H3 | heading@3/1/0:H2 | paragraph@4/2/2:text"},
        {"> - x", "quote@1/0/-: | list_item@1/0/-:x"},
        {">   ", ""},
        {"- ![a](b.png)", "list_item@1/0/-:![a](b.png)"},
        {"![alt](p.png \"t\")", "image@1/0/-:alt"},
        {"![[pic.png]]", "image@1/0/-:pic"},
        {"```py ^b-abc12345\ncode\n```", "code@1/0/-:code"},
        {"| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |", "table@1/0/-:a b 1 2 \n3 4"},
        {"text\n\nstatus:: done", "paragraph@1/0/-:text"},
        {"status:: done\n\ntext", "paragraph@1/0/-:status:: done | paragraph@3/0/-:text"},
        {"- [x] done\n- [ ] open", "list_item@1/0/-:[x] done | list_item@2/0/-:[ ] open"},
        {"*a* **b** ~~c~~ `d` [e](http://x) \\#f", "paragraph@1/0/-:*a* **b** ~~c~~ `d` [e] #f"},
        {"A[^1]\n\n[^1]: note\n\nafter", "paragraph@1/0/-:A[^1] | paragraph@3/0/-:note | paragraph@5/0/-:after"},
        {"$$\na +\nb\n$$", "math@1/0/-:a + b"},
        {"<div>x</div>\n\npara", "paragraph@3/0/-:para"},
    };
    for (const auto& c : cases) EXPECT_EQ(outline(parse_page(c.text)), c.blocks) << c.text;
}

TEST(WikiAst, AnchorsIdsAndRefs) {
    auto p = parse_page("# Title ^b-aaaaaaaa\n\nSee [[Other]] #tag ^b-bbbbbbbb\n\nplain\n\nsame ^b-bbbbbbbb\n");
    // Fatal on a wrong count, because the checks below index up to blocks[3].
    ASSERT_EQ(p.blocks.size(), 4u);
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.blocks[0].id, "b-aaaaaaaa");
    EXPECT_TRUE(p.blocks[0].anchored);
    EXPECT_EQ(p.blocks[1].content, "See [[Other]] #tag");
    ASSERT_EQ(p.blocks[1].refs.size(), 2u);
    EXPECT_EQ(p.blocks[1].refs[0].kind, w::RefKind::PageLink);
    // The offset counts from zero in the block's content, not in the page: "See " takes 0 to 3, so
    // the link starts at 4.
    EXPECT_EQ(p.blocks[1].refs[0].src_offset, 4u);
    EXPECT_EQ(p.blocks[1].refs[0].src_block, "b-bbbbbbbb");
    EXPECT_FALSE(p.blocks[2].anchored);
    // A made-up id has the same length as a written one: "b-" and eight more characters.
    EXPECT_EQ(p.blocks[2].id.size(), 10u);
    EXPECT_EQ(p.blocks[3].id, "b-bbbbbbbb");  // two blocks may carry one anchor
    EXPECT_TRUE(p.has_unanchored_blocks);

    auto img = parse_page("![[pic.png]]");
    // at(0) throws when there is no block, which fails the test instead of reading past the end;
    // the plain [0] uses below rely on it.
    ASSERT_EQ(img.blocks.at(0).refs.size(), 1u);
    EXPECT_EQ(img.blocks[0].refs[0].kind, w::RefKind::Media);
    EXPECT_EQ(img.blocks[0].refs[0].target, "pic.png");
    EXPECT_EQ(img.blocks[0].media_path, "pic.png");

    // Two anchors compete here, one on the fence line and one ending the last code line. The one
    // in the code gives the id, and the fence's anchor is still kept out of the language, although
    // it stands before "rust".
    auto code = parse_page("```^b-cccccccc rust\nx ^b-dddddddd\n```");
    EXPECT_EQ(code.blocks.at(0).code_lang, "rust");
    EXPECT_EQ(code.blocks[0].id, "b-dddddddd");
}

TEST(WikiAst, FrontMatterAndTitle) {
    struct Case {
        std::string text;
        std::string fm;      // compact JSON
        std::string title;
        std::uint32_t first_line;
    };
    const std::vector<Case> cases = {
        {"---\ntitle: T\n---\nbody", R"({"title":"T"})", "T", 4},
        {" --- \na: 1\n---\n# H\n", R"({"a":1})", "H", 4},
        {"----\na: 1\n----\nx", "null", "", 2},
        {"---\na: 1\nno close", "null", "", 2},
        {"---\n: [\n---\n# B", "null", "B", 4},
        {"---\ntitle: 5\n---\n# B", R"({"title":5})", "B", 4},
        {"---\ntitle: ''\n---\n# B", R"({"title":""})", "", 4},
        {"---\n1: a\ntrue: b\n---\nx", R"({"1":"a","true":"b"})", "", 5},
        {"---\n[a]: x\n---\nx", "null", "", 4},
        {"---\nv: [0x1f, 0o17, 1e3, .5, ~, yes, on, \"1\", 1.0]\n---\nx",
         R"({"v":[31,15,1000.0,0.5,null,"yes","on","1",1.0]})", "", 4},
        {"```\n# Fenced\n```", "null", "Fenced", 1},
    };
    for (const auto& c : cases) {
        auto p = parse_page(c.text);
        EXPECT_EQ(p.frontmatter.dump(), c.fm) << c.text;
        EXPECT_EQ(p.title, c.title) << c.text;
        if (!p.blocks.empty()) EXPECT_EQ(p.blocks[0].src_line, c.first_line) << c.text;
    }
}

TEST(WikiAst, BoundedFrontMatter) {
    // An alias bomb and deep nesting give null, promptly.
    std::string bomb = "---\na: &a [x,x,x,x,x,x,x,x,x]\n";
    // Each key lists the one before it nine times. Key a has 9 leaves, b has 81, and j would have
    // 9 to the 10th, about 3.5 billion, if the aliases were expanded in full.
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev +
                ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
        prev = c;
    }
    bomb += "---\nbody";
    auto p = parse_page(bomb);
    EXPECT_TRUE(p.frontmatter.is_null());
    // The body still makes its one block: refused front matter is cut off, not read as page text.
    EXPECT_EQ(p.blocks.size(), 1u);
    std::string deep = "---\na: " + std::string(100000, '[') + std::string(100000, ']') + "\n---\nbody";
    EXPECT_TRUE(parse_page(deep).frontmatter.is_null());
    std::string indented = "---\n";
    // Nesting by indentation instead of brackets: key i sits i spaces in, so each one is the child
    // of the one before, 2000 levels deep.
    for (int i = 0; i < 2000; ++i) indented += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
    indented += "---\nbody";
    EXPECT_TRUE(parse_page(indented).frontmatter.is_null());
}

TEST(WikiAst, PropertyBlocksAndPositions) {
    auto p = parse_page("# H ^b-aaaaaaaa\n\nfirst\n\nk:: v\n\n# p:: q\n\n- child\n");
    // "k:: v" lands on "first"; the heading "p:: q" is dropped and lands on
    // "first" as well; its section's list item keeps its depth, loses its parent.
    ASSERT_EQ(p.blocks.size(), 3u);
    EXPECT_EQ(p.blocks[1].content, "first");
    EXPECT_EQ(p.blocks[1].properties, (std::vector<w::Property>{{"k", "v"}, {"p", "q"}}));
    EXPECT_EQ(p.blocks[2].content, "child");
    EXPECT_FALSE(p.blocks[2].parent);
    // Depth cannot be worked out by following parents: a block without a parent may have a depth
    // above 0.
    EXPECT_EQ(p.blocks[2].depth, 1u);
    EXPECT_EQ(p.blocks[2].position, 1u);  // second top-level block
}

// Every field of each block, as a line; an id the page does not carry
// (made anew at each whole read) shows as "~".
std::vector<std::string> dump(const w::ast::ParsedPage& p) {
    std::vector<std::string> out{"title " + p.title + " fm " + p.frontmatter.dump() + " unanchored " +
                                 std::to_string(p.has_unanchored_blocks)};
    for (const auto& b : p.blocks) {
        // Absent optional values get a mark of their own, "-" or 0 for the heading level, so a
        // field set in one read and missing in the other shows up as a difference.
        std::string l = (b.anchored ? b.id : "~") + " " + std::string(w::text_of(b.kind)) + " p" +
                        (b.parent ? std::to_string(*b.parent) : "-") + " d" + std::to_string(b.depth) + " n" +
                        std::to_string(b.position) + " l" + std::to_string(b.src_line) + " a" +
                        std::to_string(b.anchor_line) + " h" + std::to_string(b.heading_level.value_or(0)) + " c" +
                        b.code_lang.value_or("-") + " m" + b.media_path.value_or("-") + " [" + b.content + "]";
        for (const auto& [k, v] : b.properties) l += " " + k + "=" + v;
        // src_block repeats the id of the block that holds the reference, so it has to be masked
        // under the same condition, or two equal reads would differ.
        for (const auto& r : b.refs)
            l += " ref(" + (b.anchored ? r.src_block : "~") + "," + std::string(w::text_of(r.kind)) + "," + r.target +
                 "," + r.raw_text + "," + std::to_string(r.src_offset) + ")";
        out.push_back(std::move(l));
    }
    return out;
}

// A long page is read again after each change of a few lines (the reader
// then parses only around them and keeps the rest of the last read) and
// must read as a whole read of the new text: changes that make a heading,
// open or close a code fence, join or split lists, make a setext heading
// or a table, add property lines, front matter or a link definition.
TEST(WikiAst, ALongPageChangedInAFewLinesReadsAsAWholeRead) {
    std::string text = "---\ntitle: Long\n---\n# Long ^b-long0000\n\n";
    for (int i = 1; text.size() < 72 * 1024; ++i) {
        const std::string n = std::to_string(i);
        char a[16];
        std::snprintf(a, sizeof a, "^b-x%07d", i);
        // Twelve kinds of block take turns so that a random edit can land next to any of them.
        // Several kinds carry no anchor on purpose: their made-up ids are what later shows that a
        // read was done in part.
        switch (i % 12) {
            case 0: text += "## Section " + n + " " + a + "\n\n"; break;
            case 1: text += "Paragraph " + n + " with [[Page " + n + "]] and #tag" + n + " " + a + "\n\n"; break;
            case 2: text += "- item " + n + "\n  - child " + n + " " + a + "\n- next " + n + "\n\n"; break;
            case 3: text += "> quote " + n + "\n> more " + a + "\n\n"; break;
            case 4: text += std::string("```python ") + a + "\ncode " + n + "\n```\n\n"; break;
            case 5: text += "| h | k |\n|---|---|\n| " + n + " | x " + a + " |\n\n"; break;
            case 6: text += "Setext " + n + "\n---\n\n"; break;
            case 7: text += "key" + n + ":: v" + n + "\n\n"; break;
            case 8: text += "1. one " + n + "\n2. two " + n + " ((b-x0000001))\n\n"; break;
            case 9: text += "    indented code " + n + "\n\n"; break;
            case 10: text += "<div>\nhtml " + n + "\n</div>\n\n"; break;
            default: text += "Lazy " + n + "\nsecond line " + a + "\n- [ ] task " + n + "\n\n"; break;
        }
    }
    // Many pieces are halves, such as a lone fence, "$$" or "<!--", which can change how
    // everything after them is read. The last one repeats the anchor that paragraph 13 already
    // has, so duplicate ids are covered as well.
    const std::vector<std::string> palette = {
        "# New heading ^b-newh0001", "### Deep heading", "```", "``` ^b-fence001", "~~~", "- item joined",
        "  - nested item", "> quote line", "key:: value", "===", "---", "| a | b |", "|---|---|", "    indented",
        "<div>", "</div>", "", "Plain [[Link]] #tag ^b-plain001", "1. ordered", "3. later", "- [x] done", "$$",
        "![pic](a.png)", "<!--", "-->", "text with `code", "lazy continuation", "* star item", "---\ntitle: Late\n---",
        "[Link]: /url", "Footnote[^1]\n\n[^1]: note", "\xEF\xBB\xBFmark", "Paragraph ^b-x0000013"};
    std::uint64_t state = 20261214;
    // A linear congruential generator from a fixed start, so a failing step can be run again. The
    // shift keeps the high 31 bits, because the low bits of such a generator repeat after short
    // cycles.
    auto rnd = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33);
    };
    // Splits without the newlines; "a\n\nb" gives "a", "" and "b". A final newline adds no empty
    // line, so splitting and joining again does not make the page grow.
    auto lines_of = [](const std::string& t) {
        std::vector<std::string> ls;
        std::size_t at = 0;
        for (std::size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1) ls.push_back(t.substr(at, nl - at));
        if (at < t.size()) ls.push_back(t.substr(at));
        return ls;
    };
    auto previous = w::ast::parse_page_shared(text);
    int kept_ids = 0;
    const int steps = 80;
    for (int step = 0; step < steps; ++step) {
        auto ls = lines_of(text);
        // Near the start, the front matter and the end as well as anywhere.
        std::size_t at = rnd() % 5 == 0 ? rnd() % 8 : rnd() % 5 == 0 ? ls.size() - rnd() % 4 : rnd() % ls.size();
        // An index equal to ls.size() is allowed: insert then appends, replace pushes the piece as
        // a new line, and delete leaves the page as it is.
        at = std::min(at, ls.size());
        const std::string& piece = palette[rnd() % palette.size()];
        std::string what;
        if (text.find("]:") != std::string::npos) {
            // A definition stays one step: then the lines holding one go.
            std::erase_if(ls, [](const std::string& l) { return l.find("]:") != std::string::npos; });
            what = "drop definitions";
        } else switch (rnd() % 3) {
            case 0: ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(at), piece); what = "insert"; break;
            case 1:
                if (at < ls.size()) ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(at));
                what = "delete";
                break;
            default:
                if (at < ls.size()) ls[at] = piece;
                else ls.push_back(piece);
                what = "replace";
                break;
        }
        std::string next;
        for (const auto& l : ls) next += l + "\n";
        // Deletions would slowly shrink the page, so its old first 4096 bytes are added at the end
        // to keep it long. This also puts a front matter block and repeated anchors where they are
        // not expected.
        if (next.size() < 70 * 1024) next += text.substr(0, 4096);
        const auto in_part = w::ast::parse_page_shared(next);
        const auto whole = dump(parse_page(next));
        const auto got = dump(*in_part);
        const std::string where = "step " + std::to_string(step) + ": " + what + " at line " + std::to_string(at + 1) +
                                  " of [" + piece + "]";
        ASSERT_EQ(got.size(), whole.size()) << where;
        // Entry 0 is the line for the page itself, so "block i" in the message is blocks[i - 1].
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], whole[i]) << where << ", block " << i;
        // Unanchored blocks away from the change keep their ids from the last
        // read (a whole read makes new ones): it was read in part.
        std::set<std::string> before_ids;
        // Only made-up ids count as proof. Anchored ids come from the text and would match after a
        // whole read too.
        for (const auto& b : previous->blocks)
            if (!b.anchored) before_ids.insert(b.id);
        if (std::any_of(in_part->blocks.begin(), in_part->blocks.end(),
                        [&](const auto& b) { return !b.anchored && before_ids.contains(b.id); }))
            ++kept_ids;
        text = std::move(next);
        previous = in_part;
    }
    // With 80 steps at least 27 must have kept an id. Without this check the test would also pass
    // if every read were a whole one.
    EXPECT_GT(kept_ids, steps / 3);
}

// Lines ended by a carriage return and a line feed, or by a carriage return
// alone (a line end to the reader too), read in part as they read whole.
TEST(WikiAst, ALongPageWithCarriageReturnsChangedInALineReadsAsAWholeRead) {
    for (const std::string eol : {"\r\n", "\r"}) {
        std::string text = "# Returns ^b-retn0000" + eol + eol;
        for (int i = 1; text.size() < 70 * 1024; ++i) {
            char a[16];
            std::snprintf(a, sizeof a, "^b-r%07d", i);
            text += (i % 4 == 0 ? "## Part " : i % 4 == 1 ? "- item " : "Paragraph ") + std::to_string(i) + " " + a + eol + eol;
        }
        (void)w::ast::parse_page_shared(text);
        for (const std::string& piece : {"# Now a heading ^b-newhead1", "```", "- joined item ^b-joined01"}) {
            const std::size_t at = text.find("^b-r0000050");
            ASSERT_NE(at, std::string::npos);
            // With "\r\n" this is the start of the line that holds the anchor. With "\r" alone
            // there is no '\n' to find: rfind gives npos, adding 1 wraps to 0, and the piece goes
            // in at the start of the page.
            const std::size_t from = text.rfind('\n', at) + 1;
            std::string next = text;
            next.insert(from, piece + eol);
            const auto whole = dump(parse_page(next));
            const auto got = dump(*w::ast::parse_page_shared(next));
            ASSERT_EQ(got.size(), whole.size()) << piece;
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], whole[i]) << piece << ", block " << i;
            // The edits pile up, so each piece is read against a page that already holds the
            // earlier ones, such as the fence left open by "```".
            text = std::move(next);
        }
    }
}

// Two long pages written in turn: each is read in part from its own last
// version (its unanchored blocks keep their ids) and reads as a whole read.
TEST(WikiAst, TwoLongPagesWrittenInTurnAreEachReadInPart) {
    std::vector<std::string> texts;
    for (const std::string name : {"first", "second"}) {
        std::string t = "# " + name + "\n\n";
        // No paragraph has an anchor, so a whole read would give every one of them a new id.
        for (int i = 0; t.size() < 70 * 1024; ++i) t += "Unanchored " + name + " paragraph " + std::to_string(i) + "\n\n";
        texts.push_back(std::move(t));
    }
    std::vector<std::shared_ptr<const w::ast::ParsedPage>> last;
    for (const auto& t : texts) last.push_back(w::ast::parse_page_shared(t));
    for (int round = 0; round < 4; ++round) {
        for (std::size_t k = 0; k < texts.size(); ++k) {
            texts[k] += "Added in round " + std::to_string(round) + "\n\n";
            auto now = w::ast::parse_page_shared(texts[k]);
            const auto whole = dump(parse_page(texts[k]));
            ASSERT_EQ(dump(*now), whole) << k << " in round " << round;
            ASSERT_FALSE(now->blocks.empty());
            // The other page was read in between, so this holds only if the reader keeps an
            // earlier read for each of the two pages. blocks[1] is the first paragraph, far from
            // the text added at the end.
            EXPECT_EQ(now->blocks[1].id, last[k]->blocks[1].id) << k << " in round " << round;
            last[k] = now;
        }
    }
}

TEST(WikiAst, InvalidUtf8AndRandomMutationsNeverCrash) {
    std::string seed =
        "---\ntitle: x\nlist: [1, {a: b}]\n---\n# H ^b-aaaaaaaa\n\n- [x] item [[link#^b-bbbbbbbb]] #tag\n  - sub ((b-cccccccc))\n"
        "> quote ![[pic.png]]\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```c ^b-dddddddd\nint x;\n```\n\n$$\nx\n$$\n\nk:: v\n[^1]\n\n[^1]: n\n";
    std::uint64_t state = 12345;
    auto rnd = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(state >> 33);
    };
    // Markup characters together with loose bytes: \xff is never valid in UTF-8, \xc3 and \xa9 are
    // the two halves of one character and are drawn separately, and \xe6 starts a three-byte
    // sequence.
    const std::string alphabet = "#[]()!^-*|`$:>\n \t\\b~_{}&<\xff\xc3\xa9\xe6";
    for (int round = 0; round < 2000; ++round) {
        std::string t = seed;
        for (int k = 0, n = 1 + static_cast<int>(rnd() % 8); k < n; ++k) {
            // Erasing can empty the text, and a remainder by zero must be avoided.
            std::size_t at = t.empty() ? 0 : rnd() % t.size();
            switch (rnd() % 3) {
                case 0: t.insert(at, 1, alphabet[rnd() % alphabet.size()]); break;
                case 1: if (!t.empty()) t.erase(at, 1 + rnd() % 4); break;
                // Copies up to 15 bytes from one place to another, which doubles or splits markup.
                // A start equal to the size is valid for substr and gives an empty piece.
                default: t.insert(at, t.substr(rnd() % (t.size() + 1), rnd() % 16)); break;
            }
        }
        auto p = parse_page(t);
        for (std::size_t i = 0; i < p.blocks.size(); ++i) {
            const auto& b = p.blocks[i];
            // A parent comes before its children, so code may walk the blocks once, front to back,
            // and find each parent already handled.
            if (b.parent) ASSERT_LT(*b.parent, i);
            // An offset may equal the content's size but not pass it, so it can be used to cut the
            // content whatever bytes the page held.
            for (const auto& r : b.refs) ASSERT_LE(r.src_offset, b.content.size());
        }
    }
}

}  // namespace wiki_ast_test
