#include <gtest/gtest.h>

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
    ASSERT_EQ(p.blocks.size(), 4u);
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.blocks[0].id, "b-aaaaaaaa");
    EXPECT_TRUE(p.blocks[0].anchored);
    EXPECT_EQ(p.blocks[1].content, "See [[Other]] #tag");
    ASSERT_EQ(p.blocks[1].refs.size(), 2u);
    EXPECT_EQ(p.blocks[1].refs[0].kind, w::RefKind::PageLink);
    EXPECT_EQ(p.blocks[1].refs[0].src_offset, 4u);
    EXPECT_EQ(p.blocks[1].refs[0].src_block, "b-bbbbbbbb");
    EXPECT_FALSE(p.blocks[2].anchored);
    EXPECT_EQ(p.blocks[2].id.size(), 10u);
    EXPECT_EQ(p.blocks[3].id, "b-bbbbbbbb");  // two blocks may carry one anchor
    EXPECT_TRUE(p.has_unanchored_blocks);

    auto img = parse_page("![[pic.png]]");
    ASSERT_EQ(img.blocks.at(0).refs.size(), 1u);
    EXPECT_EQ(img.blocks[0].refs[0].kind, w::RefKind::Media);
    EXPECT_EQ(img.blocks[0].refs[0].target, "pic.png");
    EXPECT_EQ(img.blocks[0].media_path, "pic.png");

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
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev +
                ",*" + prev + ",*" + prev + ",*" + prev + ",*" + prev + "]\n";
        prev = c;
    }
    bomb += "---\nbody";
    auto p = parse_page(bomb);
    EXPECT_TRUE(p.frontmatter.is_null());
    EXPECT_EQ(p.blocks.size(), 1u);
    std::string deep = "---\na: " + std::string(100000, '[') + std::string(100000, ']') + "\n---\nbody";
    EXPECT_TRUE(parse_page(deep).frontmatter.is_null());
    std::string indented = "---\n";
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
    EXPECT_EQ(p.blocks[2].depth, 1u);
    EXPECT_EQ(p.blocks[2].position, 1u);  // second top-level block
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
    const std::string alphabet = "#[]()!^-*|`$:>\n \t\\b~_{}&<\xff\xc3\xa9\xe6";
    for (int round = 0; round < 2000; ++round) {
        std::string t = seed;
        for (int k = 0, n = 1 + static_cast<int>(rnd() % 8); k < n; ++k) {
            std::size_t at = t.empty() ? 0 : rnd() % t.size();
            switch (rnd() % 3) {
                case 0: t.insert(at, 1, alphabet[rnd() % alphabet.size()]); break;
                case 1: if (!t.empty()) t.erase(at, 1 + rnd() % 4); break;
                default: t.insert(at, t.substr(rnd() % (t.size() + 1), rnd() % 16)); break;
            }
        }
        auto p = parse_page(t);
        for (std::size_t i = 0; i < p.blocks.size(); ++i) {
            const auto& b = p.blocks[i];
            if (b.parent) ASSERT_LT(*b.parent, i);
            for (const auto& r : b.refs) ASSERT_LE(r.src_offset, b.content.size());
        }
    }
}

}  // namespace wiki_ast_test
