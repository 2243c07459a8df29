/*
 * Converts between UTC instants, RFC 3339 text, Unix counts and local-time strings. Parsing runs a
 * cursor over the text, checks the field ranges, then turns the calendar date into a day number
 * and subtracts the zone offset. Formatting goes the other way, splitting seconds into a day and a
 * second of day. Both directions rest on the same pair of day-count formulas, which have to stay
 * exact inverses of each other.
 */
#include "mavo_base/time/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace mavo_base::time {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March here, so January and February belong to the year before. That
    // puts the leap day at the very end of a year, where it cannot shift the start of another
    // month.
    y -= m <= 2;
    // Floor division into 400-year cycles of 146097 days. Plain division rounds toward zero, so
    // negative years are shifted first: year -1 gives -400 / 400 = -1 and a year of era of 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 yields the days before that month; April is
    // month 1 and gives 155 / 5 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For 2000-03-01 the era is 5
    // and the day of era 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

// Inverse of days_from_civil, working in the same March-based years.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that follows their March-based one.
    return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table unchecked.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

TimeError err(TimeError::Kind k) {
    switch (k) {
        case TimeError::Kind::Invalid: return {k, "input contains invalid characters"};
        case TimeError::Kind::TooShort: return {k, "premature end of input"};
        case TimeError::Kind::OutOfRange: return {k, "input is out of range"};
        case TimeError::Kind::TooLong: return {k, "trailing input"};
    }
    return {k, "invalid date-time"};
}

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Forward cursor over the input. peek() and skip() do no bounds check, so callers test at_end()
// first; digits() and expect() test it themselves and stop at the character that failed.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip() { ++pos_; }
    std::size_t pos() const { return pos_; }

    // Exactly n decimal digits.
    std::expected<int, TimeError> digits(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (at_end()) return std::unexpected(err(TimeError::Kind::TooShort));
            const char c = s_[pos_];
            if (c < '0' || c > '9') return std::unexpected(err(TimeError::Kind::Invalid));
            v = v * 10 + (c - '0');
            ++pos_;
        }
        return v;
    }
    std::expected<void, TimeError> expect(char c) {
        if (at_end()) return std::unexpected(err(TimeError::Kind::TooShort));
        if (s_[pos_] != c) return std::unexpected(err(TimeError::Kind::Invalid));
        ++pos_;
        return {};
    }
    void skip_space() {
        while (!at_end() && is_space(s_[pos_])) ++pos_;
    }
    // Upcases the input but not the word, so the word has to be given in capitals. On a mismatch
    // nothing is consumed and another form can be tried at the same position.
    bool consume_ci(std::string_view word) {
        if (s_.size() - pos_ < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = s_[pos_ + i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[i]) return false;
        }
        pos_ += word.size();
        return true;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Expands to several statements and declares its variable in the enclosing scope, so it cannot be
// the body of an unbraced if. On failure it returns from the calling function.
#define MAVO_TRY(var, expr)                                   \
    auto var##_r = (expr);                                    \
    if (!var##_r) return std::unexpected(var##_r.error());    \
    auto var = *var##_r

#define MAVO_TRY_VOID(expr)                                   \
    do {                                                      \
        auto r_ = (expr);                                     \
        if (!r_) return std::unexpected(r_.error());          \
    } while (0)

}  // namespace

// Besides strict RFC 3339 this takes a space as date separator, white space around the zone, "UTC"
// in either case and an offset without a colon. A missing zone is an error.
std::expected<UtcTime, TimeError> parse_rfc3339(std::string_view text) {
    Reader r(text);
    MAVO_TRY(year, r.digits(4));
    MAVO_TRY_VOID(r.expect('-'));
    MAVO_TRY(month, r.digits(2));
    MAVO_TRY_VOID(r.expect('-'));
    MAVO_TRY(day, r.digits(2));
    if (r.at_end()) return std::unexpected(err(TimeError::Kind::TooShort));
    if (const char sep = r.peek(); sep == 'T' || sep == 't' || sep == ' ')
        r.skip();
    else
        return std::unexpected(err(TimeError::Kind::Invalid));
    MAVO_TRY(hour, r.digits(2));
    MAVO_TRY_VOID(r.expect(':'));
    MAVO_TRY(minute, r.digits(2));
    MAVO_TRY_VOID(r.expect(':'));
    MAVO_TRY(second, r.digits(2));
    std::int64_t nanos = 0;
    if (!r.at_end() && r.peek() == '.') {
        r.skip();
        int count = 0;
        // Each digit is worth a tenth of the one before: ".25" adds 2 * 100'000'000 and 5 *
        // 10'000'000. Digits past the ninth are consumed but dropped, so the value is cut off, not
        // rounded.
        std::int64_t scale = kNanosPerSec / 10;
        while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
            if (count < 9) {
                nanos += (r.peek() - '0') * scale;
                scale /= 10;
            }
            ++count;
            r.skip();
        }
        if (count == 0) {
            if (r.at_end()) return std::unexpected(err(TimeError::Kind::TooShort));
            return std::unexpected(err(TimeError::Kind::Invalid));
        }
    }
    r.skip_space();
    if (r.at_end()) return std::unexpected(err(TimeError::Kind::TooShort));
    // Stays zero for "Z" and for "UTC". The "UTC" branch is empty because consume_ci has already
    // advanced the cursor.
    std::int64_t offset_secs = 0;
    const char c = r.peek();
    if (c == 'Z' || c == 'z') {
        r.skip();
    } else if (r.consume_ci("UTC")) {
    } else if (c == '+' || c == '-') {
        r.skip();
        MAVO_TRY(oh, r.digits(2));
        if (!r.at_end() && r.peek() == ':') r.skip();
        MAVO_TRY(om, r.digits(2));
        if (oh > 23 || om > 59) return std::unexpected(err(TimeError::Kind::OutOfRange));
        // The sign comes from the character and not from the hour, so "-00:30" gives -1800.
        offset_secs = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
    } else {
        return std::unexpected(err(TimeError::Kind::Invalid));
    }
    r.skip_space();
    if (!r.at_end()) return std::unexpected(err(TimeError::Kind::TooLong));

    // The month test must come before days_in_month, which relies on it. Second 60 is let through
    // for leap seconds and runs over into the next minute.
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) ||
        hour > 23 || minute > 59 || second > 60)
        return std::unexpected(err(TimeError::Kind::OutOfRange));

    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The fields are local to the offset, so it is subtracted: 1970-01-01T01:00:00+01:00 gives
    // 3600 - 3600 = 0.
    const std::int64_t secs =
        days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
    return UtcTime::from_parts(secs, nanos);
}

std::string format_rfc3339_fixed(UtcTime t, int digits, UtcMark mark) {
    if (digits < 0) digits = 0;
    if (digits > 9) digits = 9;
    const std::int64_t secs = t.seconds();
    const std::int64_t nanos = t.subsec_nanos();
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    // Division rounds toward zero, so times before 1970 need a correction: -1 becomes day -1 and
    // second 86399, which prints as 1969-12-31T23:59:59.
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const Civil c = civil_from_days(days);
    std::string out;
    out.reserve(36);
    // Years outside 0000-9999 carry a sign so the text stays unambiguous.
    if (c.y < 0)
        out += fmt::format("-{:04}", -c.y);
    else if (c.y > 9999)
        out += fmt::format("+{}", c.y);
    else
        out += fmt::format("{:04}", c.y);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.m, c.d, sod / 3600, sod / 60 % 60,
                       sod % 60);
    if (digits > 0) {
        std::int64_t frac = nanos;
        // Cuts to the wanted number of digits without rounding; 1'500'000 ns at three digits
        // becomes 1 and is padded to ".001".
        for (int i = digits; i < 9; ++i) frac /= 10;
        out += fmt::format(".{:0{}}", frac, digits);
    }
    out += mark == UtcMark::Z ? "Z" : "+00:00";
    return out;
}

// Picks the shortest of 0, 3, 6 or 9 fraction digits that loses nothing, so 250'000'000 ns prints
// as ".250".
std::string format_rfc3339(UtcTime t, UtcMark mark) {
    const std::int64_t nanos = t.subsec_nanos();
    int digits = 9;
    if (nanos == 0)
        digits = 0;
    else if (nanos % 1'000'000 == 0)
        digits = 3;
    else if (nanos % 1'000 == 0)
        digits = 6;
    return format_rfc3339_fixed(t, digits, mark);
}

UtcTime now() noexcept {
    return UtcTime::from_sys(std::chrono::system_clock::now());
}

// The steady clock has no tie to the calendar; use it for measuring intervals.
MonoTime monotonic_now() noexcept { return std::chrono::steady_clock::now(); }

std::string format_local(UtcTime t, const char* pattern) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds(t));
    std::tm tm{};
    // An empty string stands for a time that cannot be converted. strftime also returns 0 when the
    // text does not fit the buffer, which gives an empty string too.
    if (!::localtime_r(&secs, &tm)) return {};
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

std::string format_local(UtcTime t) { return format_local(t, "%Y-%m-%d %H:%M:%S"); }

std::int64_t unix_seconds(UtcTime t) noexcept { return t.seconds(); }

std::int64_t unix_millis(UtcTime t) noexcept {
    return t.seconds() * 1000 + t.subsec_nanos() / 1'000'000;
}

UtcTime from_unix_seconds(std::int64_t s) noexcept { return UtcTime::from_parts(s, 0); }

UtcTime from_unix_millis(std::int64_t ms) noexcept {
    // All milliseconds go in as nanoseconds, leaving it to from_parts to carry whole seconds: 1500
    // ms arrives as 1'500'000'000 ns.
    return UtcTime::from_parts(0, ms * 1'000'000);
}

}  // namespace mavo_base::time
