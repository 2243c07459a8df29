/*
 * Decides which log messages get written and renders them as text lines. A filter string becomes a
 * global level plus target prefixes with their own levels; an output pairs a sink with such a
 * filter, and a logger offers a record to its outputs in turn. The free functions reach the
 * process-wide logger through an atomic pointer without locking, while installing and uninstalling
 * share a mutex. The logger has to be installed first: until then, messages are dropped.
 */
#include "mavo_base/log/log.hpp"

#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/lines.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace mavo_base::log {

// Labels are padded to five characters so that the targets after them line up.
std::string_view level_label(Level level) noexcept {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return " WARN";
        case Level::info: return " INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "?????";
}

namespace {

std::string_view level_color(Level level) noexcept {
    switch (level) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::trace: return "\x1b[35m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view trim(std::string_view s) { return text::trim_of(s, text::kAsciiSpace); }

// 0 for "off", -1 when not a level name.
int parse_level(std::string_view s) {
    // Lower-casing first makes level names case-insensitive: "WARN" and "warn" both give 2. The
    // numbers must agree with the values of Level, because Filter::enabled compares them with a
    // cast Level.
    const std::string l = text::ascii_lower(s);
    if (l == "off") return 0;
    if (l == "error") return 1;
    if (l == "warn") return 2;
    if (l == "info") return 3;
    if (l == "debug") return 4;
    if (l == "trace") return 5;
    return -1;
}

// Matches whole path segments only: "net" matches "net" and "net::http" but not "network".
bool prefix_matches(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

void append_time(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto us = time_point_cast<microseconds>(t);
    // Rounding down rather than towards zero keeps the time of day non-negative before 1970: half
    // a second before the epoch gives 1969-12-31 and 23:59:59.500000.
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{us - day};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                   hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string format_line(const Record& r, bool color) {
    std::string out;
    out.reserve(48 + r.target.size() + r.message.size() + r.fields.size() * 16);
    if (color) out += kDim;
    append_time(out, r.time);
    if (color) out += kReset;
    out += ' ';
    if (color) out += level_color(r.level);
    out += level_label(r.level);
    if (color) out += kReset;
    out += ' ';
    out += r.target;
    out += ": ";
    out += r.message;
    // The ": " already separates an empty message from the first field, so no further space is
    // added: "t: a=1 b=2", but "t: hi a=1 b=2".
    bool first = r.message.empty();
    for (const auto& f : r.fields) {
        if (!first) out += ' ';
        first = false;
        out += f.name;
        out += '=';
        out += f.value;
    }
    out += '\n';
    return out;
}

// For example, "warn,net=debug,net::http=off" gives global level 2, net::http at 0 and net at 4,
// and a maximum of 4. One bad directive, such as "=info" or "net=loud", rejects the whole text.
std::expected<Filter, std::string> Filter::parse(std::string_view text) {
    Filter f;
    std::size_t pos = 0;
    // With "<=", empty text or a trailing comma leads to one more pass with an empty item, which
    // is skipped; pos then moves past the end and the loop stops.
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        auto item = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            int lv = parse_level(item);
            if (lv >= 0) {
                // A later bare level replaces an earlier one.
                f.global_ = lv;
            } else {
                // A bare target: everything from it.
                f.directives_.push_back({std::string(item), static_cast<int>(Level::trace)});
            }
            continue;
        }
        auto target = trim(item.substr(0, eq));
        auto level = trim(item.substr(eq + 1));
        int lv = parse_level(level);
        if (target.empty() || lv < 0) return std::unexpected("invalid log directive: " + std::string(item));
        f.directives_.push_back({std::string(target), lv});
    }
    // Longest prefix first; a later directive for the same prefix wins.
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
    // Walking backwards meets the last directive for a prefix first, so "a=info,a=debug" keeps
    // only debug.
    std::vector<Directive> unique;
    for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
        bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.prefix == it->prefix; });
        if (!seen) unique.push_back(*it);
    }
    // The backward walk left the shortest prefixes in front, so the order is restored;
    // Filter::enabled stops at the first match and needs the longest one first.
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
    f.directives_ = std::move(unique);
    // The highest level that the global setting or a directive lets through, used to turn down
    // more detailed records without looking at prefixes.
    f.max_ = f.global_;
    for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    int lv = static_cast<int>(level);
    if (lv > max_) return false;
    for (const auto& d : directives_) {
        // The most specific prefix decides alone, even when it is stricter than the global level;
        // at 0 it silences errors too.
        if (prefix_matches(d.prefix, target)) return lv <= d.level;
    }
    return lv <= global_;
}

void StreamSink::write(std::string_view line) {
    // Keeps lines from different threads from mixing when they share this sink.
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

bool no_color_requested() noexcept {
    const char* v = std::getenv("NO_COLOR");
    // A variable that is set but empty does not count as a request.
    return v != nullptr && *v != '\0';
}

Output console_output(Filter filter, bool color) {
    return Output{std::make_shared<StreamSink>(stdout), std::move(filter), color && !no_color_requested()};
}

Logger::Logger(std::vector<Output> outputs, Clock clock) : outputs_(std::move(outputs)), clock_(std::move(clock)) {
    // log calls the clock without checking it, so an empty one is replaced here.
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    for (const auto& o : outputs_) max_ = std::max(max_, o.filter.max_level());
}

bool Logger::enabled(Level level, std::string_view target) const noexcept {
    if (static_cast<int>(level) > max_) return false;
    for (const auto& o : outputs_) {
        if (o.filter.enabled(level, target)) return true;
    }
    return false;
}

void Logger::log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const {
    if (!enabled(level, target)) return;
    Record r{clock_(), level, target, message, fields};
    // Each style is rendered when the first output needs it and then reused. A rendered line ends
    // in a line feed, so an empty string means "not rendered yet".
    std::string plain, colored;
    for (const auto& o : outputs_) {
        if (!o.filter.enabled(level, target)) continue;
        std::string& line = o.color ? colored : plain;
        if (line.empty()) line = format_line(r, o.color);
        o.sink->write(line);
    }
}

std::string_view to_string(InstallError) noexcept { return "a process-wide log is already installed"; }

namespace {
std::mutex g_install_mu;
std::atomic<const Logger*> g_logger{nullptr};
// Installed logs are kept for the life of the process: a thread may be in
// the middle of a record when a test swaps the log.
std::vector<std::shared_ptr<Logger>>& keep_alive() {
    // Deliberately never deleted, so static destruction at exit cannot free a logger still in use.
    static auto* v = new std::vector<std::shared_ptr<Logger>>();
    return *v;
}
}  // namespace

// Fails while another logger is installed. The logger must not be null, since its maximum level is
// read here.
std::expected<void, InstallError> install(std::shared_ptr<Logger> logger) {
    std::lock_guard lk(g_install_mu);
    if (g_logger.load(std::memory_order_acquire) != nullptr) return std::unexpected(InstallError::already_installed);
    // Ownership is secured before the raw pointer is published.
    keep_alive().push_back(logger);
    g_logger.store(logger.get(), std::memory_order_release);
    detail::g_max_level.store(logger->max_level(), std::memory_order_release);
    return {};
}

const Logger* installed() noexcept { return g_logger.load(std::memory_order_acquire); }

namespace detail {

bool enabled_slow(Level level, std::string_view target) noexcept {
    const Logger* l = g_logger.load(std::memory_order_acquire);
    return l != nullptr && l->enabled(level, target);
}

// Only unpublishes the logger; keep_alive still owns it, so a thread that already loaded the
// pointer can finish its record.
void uninstall_for_tests() noexcept {
    std::lock_guard lk(g_install_mu);
    g_max_level.store(0, std::memory_order_release);
    g_logger.store(nullptr, std::memory_order_release);
}

}  // namespace detail

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    // The pointer is loaded again and checked, as the logger may have been uninstalled since the
    // test above.
    if (const Logger* l = installed()) l->log(level, target, message);
}

void RecordBuilder::emit(const std::string& message) {
    if (const Logger* l = installed()) l->log(level_, target_, message, fields_);
}

}  // namespace mavo_base::log
