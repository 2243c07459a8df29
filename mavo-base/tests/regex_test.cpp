/*
 * Checks compiling, searching and error reporting of Regex, and the required text: a piece of
 * plain text that has to be in each match of a pattern. compile() gives a Regex or an error with
 * an offset. find() and is_match() add a second layer, where the outer error means that the search
 * was broken off and a plain miss is a normal value. Required text is tested twice, against a
 * table of exact answers and against random patterns where only the promise itself is checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mavo_base/regex/regex.hpp"

using mavo_base::regex::MatchError;
using mavo_base::regex::Regex;
using mavo_base::regex::RegexOptions;

TEST(Regex, FindsFirstMatchWithOffsets) {
    auto re = Regex::compile(R"(fn\s+\w+)");
    ASSERT_TRUE(re);
    auto m = re->find("let x; fn main() {}");
    // The outer test asks whether the search ran, the inner one whether it found a match.
    ASSERT_TRUE(m && *m);
    // Offsets count bytes and the end is exclusive: "let x; " takes 0 to 6, and the seven bytes of
    // "fn main" take 7 to 13.
    EXPECT_EQ((*m)->start, 7u);
    EXPECT_EQ((*m)->end, 14u);
    auto none = re->find("nothing here");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
    auto word = Regex::compile(R"(^\w+$)");
    ASSERT_TRUE(word);
    // "ü" and "ß" are two bytes each in UTF-8, so \w has to work on whole characters and count
    // them as letters.
    EXPECT_TRUE(*word->is_match("Grüße"));
    RegexOptions ci;
    ci.case_insensitive = true;
    auto re = Regex::compile("STRASSE|ÄRGER", ci);
    ASSERT_TRUE(re);
    // Only the second alternative can match, and only if "Ä" folds to "ä", which ASCII folding
    // would not do.
    EXPECT_TRUE(*re->is_match("kein ärger"));
}

TEST(Regex, InvalidPatternGivesEngineMessageAndOffset) {
    auto re = Regex::compile("(");
    ASSERT_FALSE(re);
    // Offset 1 is the end of the one-character pattern, the point where the closing parenthesis is
    // found missing.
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
    // Only the dot differs, replaced by "X". An unescaped dot would accept it.
    EXPECT_FALSE(*re->is_match("aXb*c+(d)[e]{f}|g^$\\h?#-~&"));
    ASSERT_TRUE(re->literal());
    EXPECT_EQ(*re->literal(), text);
    // The same pattern fails to compile without the literal option, as the test above shows.
    auto paren = Regex::compile("(", lit);
    ASSERT_TRUE(paren);
    EXPECT_TRUE(*paren->is_match("f(x)"));
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimitInsteadOfHanging) {
    RegexOptions o;
    o.match_limit = 100000;
    auto re = Regex::compile("(a+)+$", o);
    ASSERT_TRUE(re);
    // Forty "a" can be split among the nested repeats in 2^39 ways, and the final "b" makes "$"
    // fail for each of them. The limit ends the search with an error, which callers must not take
    // for "no match".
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
    // The bytes before "main" are "ok " (3), the two invalid ones and a space, so the match starts
    // at 6.
    EXPECT_EQ((*t)->start, 6u);
}

TEST(Regex, EmptyPatternMatchesEverything) {
    auto re = Regex::compile("");
    ASSERT_TRUE(re);
    EXPECT_TRUE(*re->is_match(""));
    EXPECT_TRUE(*re->is_match("abc"));
}

TEST(Regex, RequiredTextTable) {
    // An empty required means that no text can be promised, which is a valid answer for any
    // pattern.
    struct Case {
        const char* pattern;
        std::optional<std::string> required;
    };
    // Text counts only if no match can do without it, so "foo|bar" yields nothing. Separate pieces
    // are not joined: "fn\s+main" yields "main" alone. Quantifiers bind to whole characters: in
    // "日本+語" the "+" repeats "本", not its last byte. Giving up is allowed, as for "(?:foo)", but
    // naming text that a match may lack is not.
    const std::vector<Case> cases = {
        {R"(define\s+ZZQ_[A-Z]+_NEVER)", "_NEVER"},
        {R"(handle_needle[0-9]+\(x\))", "handle_needle"},
        {"abc", "abc"},
        {"ab?c", "a"},         // "b" may be absent: "a" and "c" stand apart
        {"abc+d", "abc"},      // "c" once at least; what follows may not touch it
        {"ab{2}cd", "ab"},
        {"ab{0,3}", "a"},
        {"a{x}", "x"},         // "{" as text is read as an unknown
        {"x.y", "x"},
        {"fn\\s+main", "main"},
        {"\\bfoo\\b", "foo"},
        {"a\\.b", "a.b"},
        {"(x|y)zz", "zz"},
        {"foo|bar", std::nullopt},
        {"(?i)foo", std::nullopt},
        {"(?:foo)", std::nullopt},
        {"(?=ab)c", std::nullopt},
        {"\\Qa.b\\E", std::nullopt},
        {"[abc]", std::nullopt},
        {"[]x]yz", "yz"},
        {"[[:alpha:]]+kk", "kk"},
        {"\\x41BC", "BC"},
        {"\\x{263A}ab", "ab"},
        {"\\k<n>q|r", std::nullopt},
        {"(?<n>a)\\k<n>", std::nullopt},
        {"héllo?", "héll"},
        {"日本+語", "日本"},
        {"^$", std::nullopt},
        {"", std::nullopt},
        {".*", std::nullopt},
        {"a\\nb", "a"},
        {"\\012ab", "ab"},
        {"\\cAzz", "zz"},
        {"\\pLzz\\p{Lu}", "zz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mavo_base::regex::required_text(c.pattern), c.required) << c.pattern;
    }
    // Only case-sensitive patterns name required text; a literal names itself.
    EXPECT_FALSE(Regex::compile("abc", {.case_insensitive = true})->required());
    EXPECT_EQ(Regex::compile("a.c", {.literal = true})->required(), std::optional<std::string>("a.c"));
    // "abbc" matches too, so "abc" would be wrong; "ab" is in both.
    EXPECT_EQ(Regex::compile("ab+c")->required(), std::optional<std::string>("ab"));
}

TEST(Regex, RequiredTextIsInEveryMatchOfRandomPatterns) {
    // Patterns built at random from pieces that stress the reading (groups,
    // classes, quantifiers, escapes, alternatives); every subject that
    // matches must hold the required text.
    const std::vector<std::string> atoms = {"a", "b", "ab", "\\.", ".", "[ab]", "[^a]", "(a|b)", "(ab)+", "\\d",
                                            "x", "é", "\\{", "}", "\\w", "(b)", "\\1", "[]a]", "\\x61", "\\b"};
    // The empty entry stands three times among eleven, so about a quarter of the pieces stay
    // without a quantifier.
    const std::vector<std::string> quants = {"", "", "", "?", "*", "+", "{2}", "{0,1}", "{1,}", "+?", "{,2}"};
    const std::string alphabet[] = {"a", "b", "x", ".", "é", "1", "{", "}", "ab", " "};
    // With a fixed seed each run builds the same patterns and subjects, so a failure can be
    // repeated.
    unsigned seed = 12345;
    auto rnd = [&](std::size_t n) {
        // Unsigned arithmetic wraps by definition. The lowest eight bits are dropped below because
        // in a generator of this kind they repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::size_t>((seed >> 8) % n);
    };
    std::size_t with_text = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string pattern;
        const std::size_t n = 1 + rnd(6);
        for (std::size_t i = 0; i < n; ++i) {
            pattern += atoms[rnd(atoms.size())] + quants[rnd(quants.size())];
            // A bar after the last piece leaves an empty alternative, which matches anywhere, so
            // no text may be required then.
            if (rnd(15) == 0) pattern += "|";
        }
        auto re = Regex::compile(pattern);
        // Pieces joined at random need not form a valid pattern; those are skipped, like patterns
        // without required text.
        if (!re) continue;
        const auto& req = re->required();
        if (!req) continue;
        ++with_text;
        for (int s = 0; s < 40; ++s) {
            std::string subject;
            const std::size_t len = rnd(12);
            for (std::size_t k = 0; k < len; ++k) subject += alphabet[rnd(std::size(alphabet))];
            auto m = re->is_match(subject);
            ASSERT_TRUE(m);
            if (*m) {
                // The promise goes one way: a match implies the text, while a subject may hold the
                // text and still not match.
                ASSERT_NE(subject.find(*req), std::string::npos)
                    << "pattern " << pattern << " matched '" << subject << "' without '" << *req << "'";
            }
        }
    }
    // Guards against an empty success: if required() stopped naming text, the rounds would be
    // skipped and nothing above could fail.
    EXPECT_GT(with_text, 1000u);
}
