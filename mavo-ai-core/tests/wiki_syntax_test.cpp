#include <gtest/gtest.h>

#include "mavo_ai_core/wiki/syntax.hpp"

namespace w = mavo_ai_core::wiki;
namespace syn = mavo_ai_core::wiki::syntax;
using w::RefKind;

namespace wiki_syntax_test {

std::string describe(const std::vector<syn::RefMatch>& refs) {
    std::string out;
    for (const auto& r : refs) {
        if (!out.empty()) out += " | ";
        out += std::string(w::text_of(r.kind)) + "@" + std::to_string(r.offset) + ":" + r.raw_text;
    }
    return out;
}

TEST(WikiSyntax, ScanRefsTable) {
    struct Case {
        std::string text;
        std::string refs;
    };
    const std::vector<Case> cases = {
        {"see ![[page]] now", "embed@4:![[page]]"},
        {"[[a]][[b]]", "page_link@0:[[a]]"},
        {"[[a]] [[b]]", "page_link@0:[[a]] | page_link@6:[[b]]"},
        {"#1 x#tag #ok-1/b_c.", "tag@9:#ok-1/b_c"},
        {"[[p #tag ((b-12345678))]]", "heading@0:[[p #tag ((b-12345678))]]"},
        {"[[p ((b-12345678)) #x]]", "heading@0:[[p ((b-12345678)) #x]]"},
        {"[[p ((b-12345678))]] ((b-12345678))", "page_link@0:[[p ((b-12345678))]] | block_ref@21:((b-12345678))"},
        {"![[p #tag]]", "embed@0:![[p #tag]]"},
        {"é [[x]]", "page_link@3:[[x]]"},
        {"[[  ]]", "page_link@0:[[  ]]"},
        {"[[#Intro]] [[#^zz]] [[#^]]", "heading@0:[[#Intro]] | block_ref@11:[[#^zz]] | page_link@20:[[#^]]"},
        {"((b-abc12345)) and #t", "block_ref@0:((b-abc12345)) | tag@19:#t"},
        {"((b-abc1234))", ""},
        {"日本 #タグ #tag", "tag@15:#tag"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(syn::scan_refs(c.text)), c.refs) << c.text;
}

TEST(WikiSyntax, LinkTargets) {
    struct Case {
        std::string inner;
        syn::LinkTarget t;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"   ", {}},
        {"bar.md.md", {"bar", std::nullopt, std::nullopt}},
        {"bar.MD", {"bar.MD", std::nullopt, std::nullopt}},
        {" bar # Intro ", {"bar", "Intro", std::nullopt}},
        {"bar#^^ b-1 ", {"bar", std::nullopt, "b-1"}},
        {"#^", {std::nullopt, std::nullopt, std::nullopt}},
        {"Notes/Sub Page", {"Notes/Sub Page", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(syn::parse_link_target(c.inner), c.t) << c.inner;
}

TEST(WikiSyntax, AnchorsAndProperties) {
    auto [rest, id] = syn::split_anchor("text ^b-abc12345  \n ");
    EXPECT_EQ(rest, "text");
    EXPECT_EQ(id, "b-abc12345");
    EXPECT_FALSE(syn::extract_anchor("text ^b-abc12345 more"));
    EXPECT_FALSE(syn::extract_anchor("^b-abc12345"));
    EXPECT_FALSE(syn::extract_anchor("x ^b-abc1234"));
    EXPECT_EQ(syn::split_anchor("a  \t^b-abc12345").first, "a");

    using P = std::vector<w::Property>;
    EXPECT_EQ(syn::extract_properties("status:: done area:: ml"), (P{{"status", "done"}, {"area", "ml"}}));
    EXPECT_EQ(syn::extract_properties("  k:: v  "), (P{{"k", "v"}}));
    EXPECT_FALSE(syn::extract_properties("status:: "));
    EXPECT_FALSE(syn::extract_properties("words status:: done"));
    EXPECT_FALSE(syn::extract_properties("a:: 1 b::"));
    EXPECT_EQ(syn::extract_properties("k:: 1 k:: 2"), (P{{"k", "1"}, {"k", "2"}}));
    EXPECT_EQ(syn::block_properties("x\r\nstatus:: done\nother"), (P{{"status", "done"}}));
}

TEST(WikiSyntax, MediaAndMath) {
    EXPECT_EQ(syn::parse_media_line(" ![alt](img/a.png) "), (std::pair<std::string, std::string>{"alt", "img/a.png"}));
    EXPECT_EQ(syn::parse_media_line("![[a/b\\c.tar.png]]"), (std::pair<std::string, std::string>{"c.tar", "a/b\\c.tar.png"}));
    EXPECT_EQ(syn::parse_media_line("![[x/.png]]"), (std::pair<std::string, std::string>{".png", "x/.png"}));
    EXPECT_FALSE(syn::parse_media_line("![[.png]]"));
    EXPECT_FALSE(syn::parse_media_line("![[a.PNG]]"));
    EXPECT_FALSE(syn::parse_media_line("![[a.png#x]]"));
    EXPECT_FALSE(syn::parse_media_line("x ![a](b)"));

    EXPECT_EQ(syn::parse_math_block("$$ x^2 $$"), "x^2");
    EXPECT_EQ(syn::parse_math_block("$$\na\nb ^b-abc12345\nc\n$$ ^b-zzzzzzzz"), "a\nc");
    EXPECT_EQ(syn::parse_math_block("$$^b-abc12345 y$$"), "y");
    EXPECT_FALSE(syn::parse_math_block("$$$$"));
    EXPECT_FALSE(syn::parse_math_block("$$ a ^b-abc12345 $$"));
    EXPECT_FALSE(syn::parse_math_block("$x$"));
}

}  // namespace wiki_syntax_test
