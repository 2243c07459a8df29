/*
 * Pins the exact text of a log line: time, level, target, message, fields and colour codes.
 * Records are built by hand with times from at() and go straight to format_line, so neither a
 * logger nor the real clock takes part. The time layout is also checked alone through append_time.
 */
#include "mavo_base/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace mavo_base::log;
using namespace std::chrono;

namespace log_format_test {

// sys_days counts in UTC, so the machine's time zone has no effect. us is the whole fraction of
// the second: 5 means .000005.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(LogFormat, LineLayoutPerLevel) {
    struct Case {
        Level level;
        const char* line;
    };
    // Level names are set to the right in five columns, which is why WARN and INFO have two spaces
    // before them.
    const Case cases[] = {
        {Level::error, "2025-03-01T08:15:02.123456Z ERROR mavo_ai_core::session::compaction: compacted\n"},
        {Level::warn, "2025-03-01T08:15:02.123456Z  WARN mavo_ai_core::session::compaction: compacted\n"},
        {Level::info, "2025-03-01T08:15:02.123456Z  INFO mavo_ai_core::session::compaction: compacted\n"},
        {Level::debug, "2025-03-01T08:15:02.123456Z DEBUG mavo_ai_core::session::compaction: compacted\n"},
        {Level::trace, "2025-03-01T08:15:02.123456Z TRACE mavo_ai_core::session::compaction: compacted\n"},
    };
    for (const auto& c : cases) {
        Record r{at(2025, 3, 1, 8, 15, 2, 123456), c.level, "mavo_ai_core::session::compaction", "compacted", {}};
        EXPECT_EQ(format_line(r, false), c.line);
    }
}

TEST(LogFormat, FieldsFollowTheMessage) {
    std::vector<Field> fields{{"session_id", "abc"}, {"tokens", "1200"}};
    Record r{at(2025, 3, 1, 8, 15, 2, 5), Level::info, "mavo_agent_lib", "saved", fields};
    EXPECT_EQ(format_line(r, false),
              "2025-03-01T08:15:02.000005Z  INFO mavo_agent_lib: saved session_id=abc tokens=1200\n");
    // An empty message must not leave a second space between the target and the first field.
    Record bare{at(2025, 3, 1, 8, 15, 2, 5), Level::info, "t", "", fields};
    EXPECT_EQ(format_line(bare, false), "2025-03-01T08:15:02.000005Z  INFO t: session_id=abc tokens=1200\n");
}

TEST(LogFormat, TimeIsUtcWithSixDigitsAndTruncatesFinerParts) {
    std::string s;
    append_time(s, system_clock::time_point{});
    EXPECT_EQ(s, "1970-01-01T00:00:00.000000Z");
    s.clear();
    // Rounding this time up would carry through every part and give 2000-01-01T00:00:00.000000Z.
    append_time(s, at(1999, 12, 31, 23, 59, 59, 999999) + nanoseconds(999));
    EXPECT_EQ(s, "1999-12-31T23:59:59.999999Z");
    s.clear();
    append_time(s, at(2024, 2, 29, 0, 0, 0, 0));
    EXPECT_EQ(s, "2024-02-29T00:00:00.000000Z");
}

TEST(LogFormat, ColourCodesOnlyWhenAsked) {
    // Time and level each get their own colour code and reset, so the target and message after
    // them stay uncoloured.
    Record r{at(2025, 3, 1, 8, 15, 2, 123456), Level::error, "t", "boom", {}};
    auto colored = format_line(r, true);
    EXPECT_NE(colored.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
    EXPECT_NE(colored.find("\x1b[2m2025-03-01T08:15:02.123456Z\x1b[0m"), std::string::npos);
    EXPECT_TRUE(colored.ends_with(" t: boom\n"));
    EXPECT_EQ(format_line(r, false).find('\x1b'), std::string::npos);
}

}  // namespace log_format_test
