#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mavo_base::time {

// A UTC instant with nanosecond resolution: whole seconds since the Unix
// epoch (no leap seconds) and the nanoseconds within that second. Unlike a
// 64-bit count of nanoseconds it covers every year from 0000 to 9999 and far
// beyond.
class UtcTime {
public:
    constexpr UtcTime() noexcept = default;

    // Any nanosecond count is folded into whole seconds.
    static constexpr UtcTime from_parts(std::int64_t secs, std::int64_t nanos) noexcept {
        secs += nanos / kNanosPerSec;
        nanos %= kNanosPerSec;
        if (nanos < 0) {
            nanos += kNanosPerSec;
            --secs;
        }
        UtcTime t;
        t.secs_ = secs;
        t.nanos_ = static_cast<std::uint32_t>(nanos);
        return t;
    }
    template <class Duration>
    static constexpr UtcTime from_sys(
        std::chrono::time_point<std::chrono::system_clock, Duration> tp) noexcept {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
        return from_parts(0, ns.count());
    }
    // Only meaningful within the system clock's range (about 1678-2261).
    std::chrono::system_clock::time_point to_sys() const noexcept {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<
            std::chrono::system_clock::duration>(std::chrono::seconds(secs_) +
                                                 std::chrono::nanoseconds(nanos_)));
    }

    // Seconds since the epoch, rounded toward negative infinity.
    constexpr std::int64_t seconds() const noexcept { return secs_; }
    // Nanoseconds within the second, 0 to 999 999 999.
    constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }

    constexpr UtcTime operator+(std::chrono::nanoseconds d) const noexcept {
        return from_parts(secs_ + d.count() / kNanosPerSec, nanos_ + d.count() % kNanosPerSec);
    }
    constexpr UtcTime operator-(std::chrono::nanoseconds d) const noexcept { return *this + (-d); }
    // The distance between two instants (overflows past about 292 years).
    friend constexpr std::chrono::nanoseconds operator-(UtcTime a, UtcTime b) noexcept {
        return std::chrono::nanoseconds((a.secs_ - b.secs_) * kNanosPerSec +
                                        (static_cast<std::int64_t>(a.nanos_) - b.nanos_));
    }
    friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) noexcept = default;
    friend constexpr bool operator==(const UtcTime&, const UtcTime&) noexcept = default;

private:
    static constexpr std::int64_t kNanosPerSec = 1'000'000'000;
    std::int64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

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
