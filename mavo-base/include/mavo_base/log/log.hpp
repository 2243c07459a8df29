#pragma once
// The process-wide log: records with module-path targets, five levels, a
// message and named fields, written as one line each to every output whose
// filter passes the record.
//
// Line form:
//   2025-03-01T08:15:02.123456Z  INFO mavo_ai_core::session: message a=1 b=x
//
// Never log secrets (API keys, proxy or account passwords).

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_base::log {

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level level) noexcept;

struct Field {
    std::string name;
    std::string value;
};

struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::info;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// Appends the UTC time as RFC 3339 with six fraction digits and "Z".
void append_time(std::string& out, std::chrono::system_clock::time_point t);

// The full line, ending in a line break. With colour, the time is dimmed and
// the level coloured by severity.
std::string format_line(const Record& record, bool color);

// Which records an output takes, from a directive text: a comma-separated
// list of a global level ("error") and target-prefix levels
// ("mavo_ai_core::session=debug"); a bare target means every level for it;
// "off" passes nothing. The longest matching target prefix decides (a prefix
// matches the target itself and the module paths below it); other targets
// use the global level, error when none is given.
class Filter {
public:
    Filter() = default;  // error for everything
    static std::expected<Filter, std::string> parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any target may pass; 0 when nothing passes.
    int max_level() const noexcept { return max_; }

private:
    struct Directive {
        std::string prefix;
        int level;
    };
    int global_ = static_cast<int>(Level::error);
    std::vector<Directive> directives_;  // longest prefix first
    int max_ = static_cast<int>(Level::error);
};

// Where finished lines go. write() must be safe to call from many threads and
// must not block for long.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
};

// Writes straight to a stdio stream under a mutex (standard output).
class StreamSink final : public Sink {
public:
    explicit StreamSink(std::FILE* stream) : stream_(stream) {}
    void write(std::string_view line) override;

private:
    std::mutex mu_;
    std::FILE* stream_;
};

// True when the environment asks for no colour (NO_COLOR set and non-empty).
bool no_color_requested() noexcept;

struct Output {
    std::shared_ptr<Sink> sink;
    Filter filter;
    bool color = false;
};

// Standard output with colour unless NO_COLOR asks otherwise or color is false.
Output console_output(Filter filter, bool color = true);

class Logger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit Logger(std::vector<Output> outputs, Clock clock = {});

    // Cheap check made before anything of a record is formatted.
    bool enabled(Level level, std::string_view target) const noexcept;
    int max_level() const noexcept { return max_; }
    void log(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields = {}) const;

private:
    std::vector<Output> outputs_;
    Clock clock_;
    int max_ = 0;
};

enum class InstallError { already_installed };
std::string_view to_string(InstallError e) noexcept;

// Installs the process-wide log; fails if one is installed already.
std::expected<void, InstallError> install(std::shared_ptr<Logger> logger);
// The installed log, or null.
const Logger* installed() noexcept;

namespace detail {
// The most verbose level the installed log passes anywhere (0: none or not
// installed). Read on every log call before anything else.
inline std::atomic<int> g_max_level{0};
bool enabled_slow(Level level, std::string_view target) noexcept;
// Drops the installed log so a test can install another. The old one is kept
// alive (a thread may still be using it).
void uninstall_for_tests() noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
    return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
           detail::enabled_slow(level, target);
}

// The plain interface for code that has a finished message.
void write(Level level, std::string_view target, std::string_view message);

// Collects fields and the message of one record; built only after the
// enabled check passed (see MAVO_LOG_AT), so nothing is formatted for
// records the filters would drop.
class RecordBuilder {
public:
    RecordBuilder(Level level, std::string_view target) : level_(level), target_(target) {}

    template <typename T>
    RecordBuilder& field(std::string_view name, const T& value) {
        fields_.push_back(Field{std::string(name), fmt::format("{}", value)});
        return *this;
    }

    template <typename... Args>
    void message(fmt::format_string<Args...> fmt, Args&&... args) {
        emit(fmt::format(fmt, std::forward<Args>(args)...));
    }

private:
    void emit(const std::string& message);

    Level level_;
    std::string_view target_;
    std::vector<Field> fields_;
};

}  // namespace mavo_base::log

// MAVO_LOG_AT(level, target).field("name", value).message("fmt {}", args...);
// Neither fields nor message are evaluated when the record is filtered out.
#define MAVO_LOG_AT(level, target)                                                                   \
    if (std::string_view mavo_log_target_ = (target); !::mavo_base::log::enabled((level), mavo_log_target_)) { \
    } else                                                                                            \
        ::mavo_base::log::RecordBuilder((level), mavo_log_target_)

#define MAVO_LOG_ERROR(target, ...) MAVO_LOG_AT(::mavo_base::log::Level::error, target).message(__VA_ARGS__)
#define MAVO_LOG_WARN(target, ...) MAVO_LOG_AT(::mavo_base::log::Level::warn, target).message(__VA_ARGS__)
#define MAVO_LOG_INFO(target, ...) MAVO_LOG_AT(::mavo_base::log::Level::info, target).message(__VA_ARGS__)
#define MAVO_LOG_DEBUG(target, ...) MAVO_LOG_AT(::mavo_base::log::Level::debug, target).message(__VA_ARGS__)
#define MAVO_LOG_TRACE(target, ...) MAVO_LOG_AT(::mavo_base::log::Level::trace, target).message(__VA_ARGS__)
