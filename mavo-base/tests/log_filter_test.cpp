/*
 * Turns directive texts into filters and checks which level and target pairs they let through.
 * Filter::parse gives either a filter, which is then asked through enabled or max_level, or an
 * error text. Each check parses its own filter, so no state passes from one to the next.
 */
#include "mavo_base/log/log.hpp"

#include <gtest/gtest.h>

using namespace mavo_base::log;

TEST(LogFilter, DirectivesDecidePerTarget) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool passes;
    };
    // A directive for a target also covers what follows it after "::". With
    // info,mavo_ai_core::session=debug, the target mavo_ai_core::session::compaction passes at
    // debug, but mavo_ai_core::sessions only shares the letters, falls back to info and fails.
    const Case cases[] = {
        {"error", Level::error, "mavo_agent_lib", true},
        {"error", Level::warn, "mavo_agent_lib", false},
        {"error", Level::info, "mavo_agent_lib", false},
        {"info", Level::info, "x", true},
        {"info", Level::debug, "x", false},
        {"INFO", Level::info, "x", true},
        {"trace", Level::trace, "x", true},
        {"off", Level::error, "x", false},
        {"info,mavo_ai_core::session=debug", Level::debug, "mavo_ai_core::session", true},
        {"info,mavo_ai_core::session=debug", Level::debug, "mavo_ai_core::session::compaction", true},
        {"info,mavo_ai_core::session=debug", Level::trace, "mavo_ai_core::session::compaction", false},
        {"info,mavo_ai_core::session=debug", Level::debug, "mavo_ai_core::sessions", false},
        {"info,mavo_ai_core::session=debug", Level::debug, "mavo_ai_core", false},
        {"info,mavo_ai_core::session=debug", Level::info, "mavo_ai_llm", true},
        // The longest prefix wins, in either order.
        {"mavo_ai_core=trace,mavo_ai_core::session=warn", Level::info, "mavo_ai_core::session::tree", false},
        {"mavo_ai_core::session=warn,mavo_ai_core=trace", Level::info, "mavo_ai_core::wiki", true},
        {"mavo_ai_core=off", Level::error, "mavo_ai_core::x", false},
        {"mavo_ai_core=off", Level::error, "mavo_ai_llm", true},
        // A bare target passes everything from it; others keep the default.
        {"mavo_ai_agent", Level::trace, "mavo_ai_agent::loop", true},
        {"mavo_ai_agent", Level::warn, "other", false},
        // No global level given: errors only elsewhere.
        {"", Level::error, "x", true},
        {"", Level::warn, "x", false},
        {" warn , a = debug ", Level::debug, "a", true},
        {" warn , a = debug ", Level::warn, "b", true},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.directives);
        // Ends the test on a text that does not parse, as the next line reads through f.
        ASSERT_TRUE(f) << c.directives;
        EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.directives << " / " << c.target;
    }
}

// One number stands for the whole filter: off is 0, error 1 and trace 5. For warn,a=trace the
// answer is 5, although a alone goes that far.
TEST(LogFilter, MaxLevelCoversTheMostVerboseDirective) {
    EXPECT_EQ(Filter::parse("error")->max_level(), 1);
    EXPECT_EQ(Filter::parse("warn,a=trace")->max_level(), 5);
    EXPECT_EQ(Filter::parse("off")->max_level(), 0);
}

TEST(LogFilter, BadDirectivesAreRefused) {
    EXPECT_FALSE(Filter::parse("a=loud"));
    EXPECT_FALSE(Filter::parse("=info"));
    // One bad directive refuses the whole text, even after a good one, and the message quotes only
    // the bad part.
    auto e = Filter::parse("info,x=verbose");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "invalid log directive: x=verbose");
}
