/*
 * Checks the UTC time type and its text forms: lenient RFC 3339 reading, writing with the fewest
 * or a fixed number of fraction digits, Unix seconds and milliseconds, local formatting and the
 * monotonic clock. Instants are mostly built from seconds and nanoseconds and compared with parsed
 * or formatted results, so reader and writer are checked both against known values and against
 * each other. The local-zone test changes the TZ variable of the whole process and relies on its
 * fixture to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "mavo_base/time/time.hpp"

namespace time_time_test {

using namespace mavo_base::time;

// The nanoseconds may lie outside one second; from_parts carries them, so at(0, -1) equals at(-1,
// 999'999'999).
UtcTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return UtcTime::from_parts(secs, nanos);
}

constexpr std::int64_t k20250301 = 1740816930;  // 2025-03-01T08:15:30Z

struct ReadCase {
    const char* input;
    const char* canonical;  // written back with format_rfc3339
};

TEST(Time, ReadsLenientRfc3339) {
    const ReadCase cases[] = {
        {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30Z"},
        {"2025-03-01t08:15:30z", "2025-03-01T08:15:30Z"},
        {"2025-03-01 08:15:30+00:00", "2025-03-01T08:15:30Z"},
        {"2025-03-01T08:15:30+01:00", "2025-03-01T07:15:30Z"},
        {"2025-03-01T08:15:30-05:30", "2025-03-01T13:45:30Z"},
        {"2025-03-01T08:15:30+0100", "2025-03-01T07:15:30Z"},
        {"2025-03-01T08:15:30 UTC", "2025-03-01T08:15:30Z"},
        {"2025-03-01T08:15:30utc", "2025-03-01T08:15:30Z"},
        {"2025-03-01T08:15:30Z  ", "2025-03-01T08:15:30Z"},
        {"2025-03-01T08:15:30.25Z", "2025-03-01T08:15:30.250Z"},
        {"2025-03-01T08:15:30.000250Z", "2025-03-01T08:15:30.000250Z"},
        {"2025-03-01T08:15:30.1Z", "2025-03-01T08:15:30.100Z"},
        {"2025-03-01T08:15:30.123456789Z", "2025-03-01T08:15:30.123456789Z"},
        // Digits past the nanosecond are read and dropped.
        {"2025-03-01T08:15:30.1234567891234Z", "2025-03-01T08:15:30.123456789Z"},
        {"2025-03-02T01:00:00+23:59", "2025-03-01T01:01:00Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
        // A leap second reads as the first instant of the next second.
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
        {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
        // The ends of the four-digit year range.
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00Z"},
        {"9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"},
    };
    // Each text is read and written back, which shows the offset being subtracted: 08:15:30 at
    // -05:30 becomes 13:45:30Z. An offset may also push the result past the four-digit years,
    // which are then written with a sign.
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.input);
        ASSERT_TRUE(t.has_value()) << c.input << ": " << t.error().message;
        EXPECT_EQ(format_rfc3339(*t), c.canonical) << c.input;
    }
}

TEST(Time, ReadsToTheRightInstant) {
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), at(0));
    EXPECT_EQ(parse_rfc3339("2025-03-01T08:15:30Z"), at(k20250301));
    EXPECT_EQ(parse_rfc3339("2025-03-01T09:15:30.000000001+01:00"), at(k20250301, 1));
    EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z"), at(-62135596800));
    // Year 0 is a leap year in the proleptic Gregorian calendar, so it begins 366 days before year
    // 1.
    EXPECT_EQ(parse_rfc3339("0000-01-01T00:00:00Z"), at(-62135596800 - 366 * 86400));
    EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z"), at(253402300799));
}

struct BadCase {
    const char* input;
    TimeError::Kind kind;
};

TEST(Time, RefusesInvalidTextWithAClearMessage) {
    using K = TimeError::Kind;
    // The kind tells where reading stopped. Text that ends too early is TooShort, so "30." is
    // TooShort, but "30.Z" is Invalid because a letter stands where a digit must. Well-formed
    // numbers that name no real date or time are OutOfRange, as 29 February 1900 is. Anything but
    // blanks after a complete time is TooLong.
    const BadCase cases[] = {
        {"", K::TooShort},
        {"2025-03-01", K::TooShort},
        {"2025-03-01T08:15:30", K::TooShort},
        {"2025-03-01T08:15:30+01", K::TooShort},
        {"2025-03-01T08:15:30.", K::TooShort},
        {"2025-03-01T08:15:30.Z", K::Invalid},
        {"2025-03-01X08:15:30Z", K::Invalid},
        {"25-03-01T08:15:30Z", K::Invalid},
        {"2025/03/01T08:15:30Z", K::Invalid},
        {"2025-03-01T08:15:30EST", K::Invalid},
        {"2025-03-01T08:15Z", K::Invalid},
        {"2025-13-01T08:15:30Z", K::OutOfRange},
        {"2025-00-01T08:15:30Z", K::OutOfRange},
        {"2025-02-29T08:15:30Z", K::OutOfRange},
        {"1900-02-29T08:15:30Z", K::OutOfRange},
        {"2025-04-31T08:15:30Z", K::OutOfRange},
        {"2025-03-01T24:00:00Z", K::OutOfRange},
        {"2025-03-01T08:60:00Z", K::OutOfRange},
        {"2025-03-01T08:15:61Z", K::OutOfRange},
        {"2025-03-01T08:15:30+24:00", K::OutOfRange},
        {"2025-03-01T08:15:30+01:60", K::OutOfRange},
        {"2025-03-01T08:15:30Zjunk", K::TooLong},
        {"2025-03-01T08:15:30Z Z", K::TooLong},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.input);
        // error() may only be read when there is no value, so a text wrongly accepted must end the
        // test here.
        ASSERT_FALSE(t.has_value()) << c.input;
        EXPECT_EQ(t.error().kind, c.kind) << c.input << ": " << t.error().message;
    }
    EXPECT_EQ(parse_rfc3339("2025-13-01T08:15:30Z").error().message, "input is out of range");
    EXPECT_EQ(parse_rfc3339("2025-03-01T08").error().message, "premature end of input");
    EXPECT_EQ(parse_rfc3339("x").error().message, "input contains invalid characters");
    EXPECT_EQ(parse_rfc3339("2025-03-01T08:15:30Zx").error().message, "trailing input");
}

// Fractions come in groups of three digits, and the shortest group that loses nothing wins:
// 250'000'000 gives .250, 250'125'000 gives .250125, and 250'125'700 needs all nine. A zero
// fraction is left out with its point.
TEST(Time, WritesTheFewestExactFractionDigits) {
    EXPECT_EQ(format_rfc3339(at(k20250301)), "2025-03-01T08:15:30Z");
    EXPECT_EQ(format_rfc3339(at(k20250301, 250'000'000)), "2025-03-01T08:15:30.250Z");
    EXPECT_EQ(format_rfc3339(at(k20250301, 250'125'000)), "2025-03-01T08:15:30.250125Z");
    EXPECT_EQ(format_rfc3339(at(k20250301, 250'125'700)), "2025-03-01T08:15:30.250125700Z");
    EXPECT_EQ(format_rfc3339(at(k20250301, 1'000)), "2025-03-01T08:15:30.000001Z");
    EXPECT_EQ(format_rfc3339(at(k20250301, 250'000'000), UtcMark::PlusZero),
              "2025-03-01T08:15:30.250+00:00");
    EXPECT_EQ(format_rfc3339(at(k20250301), UtcMark::PlusZero), "2025-03-01T08:15:30+00:00");
    // Before the epoch the fraction still counts forward within the second.
    EXPECT_EQ(format_rfc3339(from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
}

TEST(Time, WritesFixedDigits) {
    const UtcTime t = at(k20250301, 123'456'789);
    // Surplus digits are cut, not rounded: 123'456'789 gives .123456, where rounding would give
    // .123457.
    EXPECT_EQ(format_rfc3339_fixed(t, 6), "2025-03-01T08:15:30.123456Z");
    EXPECT_EQ(format_rfc3339_fixed(at(k20250301), 6), "2025-03-01T08:15:30.000000Z");
    EXPECT_EQ(format_rfc3339_fixed(t, 0), "2025-03-01T08:15:30Z");
    EXPECT_EQ(format_rfc3339_fixed(t, 3, UtcMark::PlusZero), "2025-03-01T08:15:30.123+00:00");
    EXPECT_EQ(format_rfc3339_fixed(t, 9), "2025-03-01T08:15:30.123456789Z");
}

TEST(Time, WrittenTextReadsBackAsTheSameInstant) {
    const std::int64_t nanos[] = {0, 1, 999'999'999, 250'000'000, 123'456'700};
    // Covers the epoch, an instant before it (-86401 is 1969-12-30T23:59:59Z) and the last second
    // of year 9999, past which the written year has five digits.
    for (std::int64_t secs : {std::int64_t{0}, k20250301, std::int64_t{-86401}, std::int64_t{253402300799}}) {
        for (std::int64_t n : nanos) {
            const UtcTime t = at(secs, n);
            EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
            EXPECT_EQ(parse_rfc3339(format_rfc3339(t, UtcMark::PlusZero)), t);
        }
    }
}

TEST(Time, UnixSecondsAndMillis) {
    const UtcTime t = at(k20250301, 987'654'321);
    EXPECT_EQ(unix_seconds(t), k20250301);
    // The part below a millisecond is dropped: 987'654'321 nanoseconds count as 987.
    EXPECT_EQ(unix_millis(t), k20250301 * 1000 + 987);
    // Rounds down, not towards zero: one millisecond before the epoch belongs to second -1.
    EXPECT_EQ(unix_seconds(from_unix_millis(-1)), -1);
    EXPECT_EQ(unix_millis(from_unix_seconds(5)), 5000);
    // The wall clock is after this code was written.
    EXPECT_GT(unix_seconds(now()), k20250301 - 86400 * 365);
}

// Saves TZ before each test and restores it after, also when a check fails. The variable belongs
// to the whole process, so no other thread may use local time meanwhile.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies the text, because a later setenv may invalidate the pointer getenv gave.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Empty when TZ was not set; TearDown then unsets it, since an empty TZ is not the same as
    // none.
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, FormatsInTheSystemZone) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(format_local(at(k20250301)), "2025-03-01 08:15:30");
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    // POSIX zone strings count hours west of Greenwich, so "JST-9" is nine hours ahead of UTC and
    // 08:15:30 becomes 17:15:30. The 999 milliseconds are dropped without rounding the second up.
    EXPECT_EQ(format_local(at(k20250301, 999'000'000)), "2025-03-01 17:15:30");
    EXPECT_EQ(format_local(at(k20250301), "%Y-%m-%d_%H-%M-%S"), "2025-03-01_17-15-30");
}

TEST(Time, InstantArithmeticAndSystemClock) {
    const UtcTime t = at(10, 900'000'000);
    EXPECT_EQ(t + std::chrono::milliseconds(200), at(11, 100'000'000));
    // 10.9 s less 11 s is -0.1 s, held as second -1 plus 900'000'000 nanoseconds. The fraction
    // stays non-negative.
    EXPECT_EQ(t - std::chrono::seconds(11), at(-1, 900'000'000));
    EXPECT_EQ(at(11, 100'000'000) - t, std::chrono::milliseconds(200));
    EXPECT_LT(at(-1, 999'999'999), at(0));
    EXPECT_EQ(at(0, -1), at(-1, 999'999'999));
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(k20250301));
    EXPECT_EQ(UtcTime::from_sys(sys), at(k20250301));
    EXPECT_EQ(at(k20250301).to_sys(), sys);
}

TEST(Time, MonotonicClockNeverGoesBack) {
    MonoTime prev = monotonic_now();
    for (int i = 0; i < 1000; ++i) {
        const MonoTime cur = monotonic_now();
        // Equal readings are allowed, as two quick calls can fall on the same tick.
        ASSERT_GE(cur, prev);
        prev = cur;
    }
}

}  // namespace time_time_test
