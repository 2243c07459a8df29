/*
 * Checks the glob matcher by compiling a pattern and asking the compiled object about whole paths.
 * One table pairs patterns and paths with the expected answer, and another pairs malformed
 * patterns with the character position and reason the compiler must report. Brace alternatives
 * depend on an option, so they have a test of their own that switches it on. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mavo_base/glob/glob.hpp"

using mavo_base::glob::Glob;
using mavo_base::glob::GlobOptions;

namespace glob_test {

struct Case {
    const char* pattern;
    const char* path;
    bool expected;
};

TEST(Glob, MatchTable) {
    const std::vector<Case> cases = {
        {"*.rs", "main.rs", true},
        {"*.rs", "src/a/main.rs", true},  // "*" crosses separators
        {"*.rs", "main.rsx", false},
        {"lib.rs", "src/lib.rs", false},
        {"src/lib.rs", "src/lib.rs", true},
        {"**/lib.rs", "src/lib.rs", true},
        {"**/lib.rs", "lib.rs", true},
        {"src/**/*.ts", "src/a.ts", true},
        {"src/**/*.ts", "src/x/y/a.ts", true},
        {"src/**/*.ts", "lib/a.ts", false},
        {"src/**", "src/a.ts", true},
        {"src/**", "src/x/b.ts", true},
        {"src/**", "srcx/b.ts", false},
        {"**", "any/thing", true},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a?b", "a/b", true},  // "?" takes a separator too
        {"[abc].md", "b.md", true},
        {"[abc].md", "d.md", false},
        {"[a-c]x", "cx", true},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[?]", "?", true},
        {"[?]", "a", false},
        {"[*]", "*", true},
        {"[[]", "[", true},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[!]]", "]", false},
        {"[-a]", "-", true},
        {"[a-]", "-", true},
        {"*.env", ".env", true},  // a leading dot needs no literal dot
        {"*", ".hidden/x", true},
        {"src\\lib.rs", "src/lib.rs", true},
        {"*.MD", "a.md", false},  // case counts
        {"é?.txt", "éü.txt", true},
        {"*.{ts,tsx}", "a.ts", false},  // braces are ordinary without alternatives
        {"*.{ts,tsx}", "a.{ts,tsx}", true},
    };
    for (const auto& c : cases) {
        auto g = Glob::compile(c.pattern);
        // A row that fails to compile ends the test here, because the next line goes through g. A
        // wrong match result is just recorded, so the remaining rows still run.
        ASSERT_TRUE(g) << c.pattern << ": " << g.error().to_string();
        EXPECT_EQ(g->matches(c.path), c.expected) << c.pattern << " vs " << c.path;
    }
}

TEST(Glob, Alternatives) {
    GlobOptions o;
    o.alternatives = true;
    auto g = Glob::compile("src/**/*.{ts,tsx}", o);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->matches("src/a.ts"));
    EXPECT_TRUE(g->matches("src/x/a.tsx"));
    EXPECT_FALSE(g->matches("src/a.js"));
    auto unclosed = Glob::compile("*.{ts", o);
    ASSERT_FALSE(unclosed);
    // The position is that of the opening brace, not of the end of input: in "*.{ts" the star is
    // 0, the dot is 1 and the brace is 2.
    EXPECT_EQ(unclosed.error().to_string(), "Pattern syntax error near position 2: unclosed alternative group");
    auto nested = Glob::compile("{a,{b}}", o);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().reason, "nested alternative groups are not allowed");
}

TEST(Glob, SyntaxErrors) {
    struct Err {
        const char* pattern;
        std::size_t position;
        const char* reason;
    };
    const std::vector<Err> errs = {
        {"a**", 1, "recursive wildcards must form a single path component"},
        {"**b", 0, "recursive wildcards must form a single path component"},
        {"src/a**/x", 5, "recursive wildcards must form a single path component"},
        {"a***b", 1, "wildcards are either regular `*` or recursive `**`"},
        {"[a-", 0, "invalid range pattern"},
        {"x[", 1, "invalid range pattern"},
        {"[]", 0, "invalid range pattern"},
        {"[z-a]", 0, "invalid range pattern"},
        {"é[", 1, "invalid range pattern"},  // positions count characters
    };
    for (const auto& e : errs) {
        auto g = Glob::compile(e.pattern);
        ASSERT_FALSE(g) << e.pattern;
        EXPECT_EQ(g.error().position, e.position) << e.pattern;
        EXPECT_EQ(g.error().reason, e.reason) << e.pattern;
    }
    // The table looks at position and reason separately; this one case fixes how to_string joins
    // them.
    EXPECT_EQ(Glob::compile("a**").error().to_string(),
              "Pattern syntax error near position 1: recursive wildcards must form a single path component");
}

TEST(Glob, InvalidUtf8NeverMatches) {
    auto g = Glob::compile("*");
    ASSERT_TRUE(g);
    // The byte 0xFF can't occur in UTF-8, so even a pattern that takes any text refuses this path.
    // The empty path is valid text and matches, since "*" accepts zero characters.
    EXPECT_FALSE(g->matches("bad\xff"));
    EXPECT_TRUE(g->matches(""));
}

}  // namespace glob_test
