#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mavo_base::time {

// A UTC instant with nanosecond resolution (Unix epoch, no leap seconds).
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// A reading of the monotonic clock, for durations only.
using MonoTime = std::chrono::steady_clock::time_point;

// Why a date-time text was refused. The message is short and fixed per kind
// ("input contains invalid characters", "premature end of input", "input is
// out of range", "trailing input").
struct TimeError {
    enum class Kind { Invalid, TooShort, OutOfRange, TooLong };
    Kind kind;
    std::string message;
    friend bool operator==(const TimeError&, const TimeError&) = default;
};

// Reads an RFC 3339 date-time, leniently: "T", "t" or a space between date
// and time; any number of fraction digits (kept to the nanosecond); optional
// white space before the offset; the offset as "Z", "z", "UTC" in any case,
// or a sign with hours and minutes ("+05:30" or "+0530"), less than 24 hours;
// only white space after it. A leap second (":60") reads as the first
// instant of the next second, the usual Unix-time reading.
std::expected<UtcTime, TimeError> parse_rfc3339(std::string_view text);

enum class UtcMark {
    Z,         // "...Z"
    PlusZero,  // "...+00:00"
};

// RFC 3339 in UTC with the fewest of 0, 3, 6 or 9 fraction digits that are
// exact: 2025-03-01T08:15:30Z, .250Z, .250125Z, .250125700Z.
std::string format_rfc3339(UtcTime t, UtcMark mark = UtcMark::Z);
// The same with exactly `digits` fraction digits (0 to 9; truncated, never
// rounded), e.g. six for the log: 2025-03-01T08:15:02.123456Z.
std::string format_rfc3339_fixed(UtcTime t, int digits, UtcMark mark = UtcMark::Z);

// The wall clock.
UtcTime now() noexcept;
// The monotonic clock.
MonoTime monotonic_now() noexcept;

// Local time as "%Y-%m-%d %H:%M:%S" in the system's time zone.
std::string format_local(UtcTime t);
// Local time with any strftime pattern (e.g. "%Y-%m-%d_%H-%M-%S").
std::string format_local(UtcTime t, const char* pattern);

// Whole seconds and milliseconds since the Unix epoch (rounded toward
// negative infinity).
std::int64_t unix_seconds(UtcTime t) noexcept;
std::int64_t unix_millis(UtcTime t) noexcept;
UtcTime from_unix_seconds(std::int64_t s) noexcept;
UtcTime from_unix_millis(std::int64_t ms) noexcept;

}  // namespace mavo_base::time
