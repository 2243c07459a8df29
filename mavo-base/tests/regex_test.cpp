#include <gtest/gtest.h>

#include <string>

#include "mavo_base/regex/regex.hpp"

using mavo_base::regex::MatchError;
using mavo_base::regex::Regex;
using mavo_base::regex::RegexOptions;

TEST(Regex, FindsFirstMatchWithOffsets) {
    auto re = Regex::compile(R"(fn\s+\w+)");
    ASSERT_TRUE(re);
    auto m = re->find("let x; fn main() {}");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->start, 7u);
    EXPECT_EQ((*m)->end, 14u);
    auto none = re->find("nothing here");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
    auto word = Regex::compile(R"(^\w+$)");
    ASSERT_TRUE(word);
    EXPECT_TRUE(*word->is_match("Grüße"));
    RegexOptions ci;
    ci.case_insensitive = true;
    auto re = Regex::compile("STRASSE|ÄRGER", ci);
    ASSERT_TRUE(re);
    EXPECT_TRUE(*re->is_match("kein ärger"));
}

TEST(Regex, InvalidPatternGivesEngineMessageAndOffset) {
    auto re = Regex::compile("(");
    ASSERT_FALSE(re);
    EXPECT_EQ(re.error().offset, 1u);
    EXPECT_NE(re.error().message.find("missing closing parenthesis"), std::string::npos);
    EXPECT_EQ(re.error().to_string(), "regex parse error at offset 1: " + re.error().message);
}

TEST(Regex, LiteralEscapesEveryMetacharacter) {
    const std::string text = R"(a.b*c+(d)[e]{f}|g^$\h?#-~&)";
    RegexOptions lit;
    lit.literal = true;
    auto re = Regex::compile(text, lit);
    ASSERT_TRUE(re);
    EXPECT_TRUE(*re->is_match("xx" + text + "yy"));
    EXPECT_FALSE(*re->is_match("aXb*c+(d)[e]{f}|g^$\\h?#-~&"));
    ASSERT_TRUE(re->literal());
    EXPECT_EQ(*re->literal(), text);
    auto paren = Regex::compile("(", lit);
    ASSERT_TRUE(paren);
    EXPECT_TRUE(*paren->is_match("f(x)"));
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimitInsteadOfHanging) {
    RegexOptions o;
    o.match_limit = 100000;
    auto re = Regex::compile("(a+)+$", o);
    ASSERT_TRUE(re);
    const std::string subject = std::string(40, 'a') + "b";
    auto r = re->find(subject);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, MatchError::Kind::MatchLimit);
}

TEST(Regex, InvalidUtf8Subjects) {
    const std::string bad = "ok \xff\xfe main";
    auto checked = Regex::compile("main");
    ASSERT_TRUE(checked);
    auto r = checked->find(bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());  // not UTF-8: no match
    RegexOptions o;
    o.allow_invalid_utf = true;
    auto tolerant = Regex::compile("main", o);
    ASSERT_TRUE(tolerant);
    auto t = tolerant->find(bad);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->start, 6u);
}

TEST(Regex, EmptyPatternMatchesEverything) {
    auto re = Regex::compile("");
    ASSERT_TRUE(re);
    EXPECT_TRUE(*re->is_match(""));
    EXPECT_TRUE(*re->is_match("abc"));
}
