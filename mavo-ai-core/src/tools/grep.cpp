#include "mavo_ai_core/tools/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/glob/glob.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/regex/regex.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/walk/walk.hpp"

namespace mavo_ai_core::tools {

namespace {

struct Hit {
    std::size_t line = 0;
    std::string text;
};

// What searching one file found.
struct FileResult {
    std::vector<Hit> hits;
    struct timespec mtime{0, 0};
};

// Searches file contents line by line. A search over the whole buffer finds
// candidate lines quickly; each candidate line is then checked on its own,
// so the outcome is that of matching every line separately.
class LineSearcher {
public:
    explicit LineSearcher(const mavo_base::regex::Regex& re) : re_(re) {
        const std::string& p = re.pattern();
        // Anchors at the end of a subject, look-around and "\K" behave
        // differently on a buffer than on a line; such patterns go line by
        // line.
        whole_buffer_ = re.literal().has_value() ||
                        (p.find('$') == std::string::npos && p.find("(?") == std::string::npos &&
                         p.find("\\z") == std::string::npos && p.find("\\Z") == std::string::npos &&
                         p.find("\\A") == std::string::npos && p.find("\\G") == std::string::npos &&
                         p.find("\\K") == std::string::npos && p.find("\\R") == std::string::npos &&
                         p.find("\\r") == std::string::npos);
    }

    bool whole_buffer() const { return whole_buffer_; }

    // Calls on_line(line_number, line_text) for each matching line, in
    // order, until it returns false. Returns false when a match could not be
    // completed (a limit was reached).
    template <class F>
    bool search(std::string_view text, const mavo_base::regex::Regex* buffer_re, F&& on_line) const {
        std::size_t line_no = 1;
        std::size_t counted_to = 0;  // line_no is the number of the line starting at counted_to
        auto line_at = [&](std::size_t pos, std::size_t& ls, std::size_t& le, std::size_t& next) {
            const void* prev = pos == 0 ? nullptr : ::memrchr(text.data(), '\n', pos);
            ls = prev ? static_cast<const char*>(prev) - text.data() + 1 : 0;
            const void* nl = ::memchr(text.data() + pos, '\n', text.size() - pos);
            le = nl ? static_cast<const char*>(nl) - text.data() : text.size();
            next = nl ? le + 1 : text.size();
            if (le > ls && text[le - 1] == '\r' && nl) --le;
        };
        auto number_of = [&](std::size_t ls) {
            const char* p = text.data() + counted_to;
            const char* e = text.data() + ls;
            while (p < e) {
                const void* nl = ::memchr(p, '\n', static_cast<std::size_t>(e - p));
                if (!nl) break;
                ++line_no;
                p = static_cast<const char*>(nl) + 1;
            }
            counted_to = ls;
            return line_no;
        };

        if (!whole_buffer_) {
            std::size_t start = 0;
            std::size_t n = 1;
            while (start < text.size()) {
                const void* nl = ::memchr(text.data() + start, '\n', text.size() - start);
                std::size_t end = nl ? static_cast<const char*>(nl) - text.data() : text.size();
                const std::size_t next = nl ? end + 1 : text.size();
                if (nl && end > start && text[end - 1] == '\r') --end;
                auto m = re_.is_match(text.substr(start, end - start));
                if (!m) return false;
                if (*m && !on_line(n, text.substr(start, end - start))) return true;
                ++n;
                start = next;
            }
            return true;
        }

        const auto& lit = re_.literal();
        std::size_t s = 0;
        while (s < text.size() || (s == 0 && text.empty())) {
            if (text.empty()) return true;  // an empty file has no lines
            std::size_t p;
            if (lit) {
                if (lit->empty()) {
                    p = s;
                } else {
                    const void* f = ::memmem(text.data() + s, text.size() - s, lit->data(), lit->size());
                    if (!f) return true;
                    p = static_cast<const char*>(f) - text.data();
                }
            } else {
                auto m = buffer_re->find(text, s);
                if (!m) return false;
                if (!*m) return true;
                p = (*m)->start;
            }
            if (p >= text.size()) return true;  // past the last line
            std::size_t ls, le, next;
            line_at(p, ls, le, next);
            const std::string_view line = text.substr(ls, le - ls);
            bool matches;
            if (lit) {
                matches = p + lit->size() <= le;
            } else {
                auto m = re_.is_match(line);
                if (!m) return false;
                matches = *m;
            }
            if (matches && !on_line(number_of(ls), line)) return true;
            s = next;
        }
        return true;
    }

private:
    const mavo_base::regex::Regex& re_;
    bool whole_buffer_ = false;
};

bool read_whole(const char* path, std::string& buf, std::size_t& len) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    if (buf.size() < want) buf.resize(want + want / 4);
    len = 0;
    for (;;) {
        if (len == buf.size()) buf.resize(buf.size() * 2 + 4096);
        const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

std::string cut_line(std::string_view line) {
    if (line.size() <= kGrepMaxLineBytes) return std::string(line);
    return std::string(mavo_base::text::truncate_chars(line, kGrepMaxLineBytes)) + "...";
}

struct Job {
    std::string path;
    std::string shown;
    std::atomic<int> state{0};  // 0 waiting, 1 taken, 2 done
    FileResult result;
};

}  // namespace

std::string GrepTool::description() const {
    return "- Fast content search tool that works with any codebase size\n"
           "- Searches file contents using regular expressions\n"
           "- Supports full regex syntax (eg. \"log.*Error\", \"function\\s+\\w+\", etc.)\n"
           "- Filter files by pattern with the include parameter (eg. \"*.js\", \"*.{ts,tsx}\")\n"
           "- Returns file paths and line numbers with at least one match sorted by modification time\n"
           "- Use this tool when you need to find files containing specific patterns";
}

Value GrepTool::parameters() const {
    return Value{
        {"type", "object"},
        {"required", Value::array({"pattern"})},
        {"properties",
         {{"pattern", {{"type", "string"}, {"description", "The regex pattern to search for in file contents"}}},
          {"path",
           {{"type", "string"},
            {"description", "The directory to search in. Defaults to the current working directory."},
            {"default", "."}}},
          {"include",
           {{"type", "string"},
            {"description", "File pattern to include in the search (e.g. \"*.js\", \"*.{ts,tsx}\")"}}},
          {"case_insensitive", {{"type", "boolean"}, {"description", "Case-insensitive search"}, {"default", false}}},
          {"exact_match",
           {{"type", "boolean"},
            {"description", "Use exact string matching instead of regex"},
            {"default", false}}}}}};
}

ToolResult GrepTool::run(const Value& args) const {
    const auto pattern = detail::string_arg(args, "pattern");
    if (!pattern) return fail("pattern must be a string");
    const std::string path_arg = detail::string_arg(args, "path").value_or(".");
    const auto include = detail::string_arg(args, "include");
    auto flag = [&](const char* key) {
        auto it = args.find(key);
        return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    const bool case_insensitive = flag("case_insensitive");
    const bool exact = flag("exact_match");

    mavo_base::regex::RegexOptions ro;
    ro.allow_invalid_utf = true;
    if (exact) {
        ro.literal = true;  // a literal search keeps case, whatever case_insensitive says
    } else if (case_insensitive) {
        ro.case_insensitive = true;
    }
    auto re = mavo_base::regex::Regex::compile(*pattern, ro);
    if (!re) return fail(re.error().to_string());
    // The same pattern with "^" and "$" at line boundaries, for the search
    // over a whole buffer.
    std::optional<mavo_base::regex::Regex> buffer_re;
    if (!re->literal()) {
        auto ml = ro;
        ml.multiline = true;
        auto r = mavo_base::regex::Regex::compile(*pattern, ml);
        if (r) buffer_re.emplace(std::move(*r));
    }
    const LineSearcher searcher(*re);
    const bool use_buffer = searcher.whole_buffer() && (re->literal() || buffer_re);

    std::optional<std::expected<mavo_base::glob::Glob, mavo_base::glob::GlobError>> include_glob;
    if (include) include_glob.emplace(mavo_base::glob::Glob::compile(*include));

    const std::filesystem::path root = path_utils::resolve_path(path_arg, cwd_);
    const std::string cwd_clean = detail::clean_cwd(cwd_);

    // Searching one file; run on the helper threads.
    std::atomic<bool> stop{false};
    auto search_file = [&](Job& job, std::string& buf) {
        std::size_t len = 0;
        if (!read_whole(job.path.c_str(), buf, len)) return;
        const std::string_view text(buf.data(), len);
        std::vector<Hit> hits;
        const bool completed = searcher.search(text, use_buffer ? (buffer_re ? &*buffer_re : nullptr) : nullptr,
                                               [&](std::size_t n, std::string_view line) {
                                                   hits.push_back(Hit{n, cut_line(line)});
                                                   return hits.size() < kGrepMaxMatches && !stop.load();
                                               });
        if (!completed) {
            MAVO_LOG_WARN("mavo_ai_core::tools::grep", "Pattern too costly to match in {}; file skipped", job.path);
            return;
        }
        if (hits.empty()) return;
        // Files that are not UTF-8 text are passed over.
        if (!mavo_base::text::is_valid_utf8(text)) return;
        struct stat st{};
        if (::stat(job.path.c_str(), &st) == 0) job.result.mtime = st.st_mtim;
        job.result.hits = std::move(hits);
    };

    // Files are searched ahead of time on helper threads; results are taken
    // strictly in walk order, so the outcome is that of a search of one file
    // after the other.
    std::size_t threads = threads_ ? threads_ : std::max(1u, std::thread::hardware_concurrency());
    std::mutex mu;
    std::condition_variable cv_work, cv_done;
    std::deque<std::unique_ptr<Job>> queue;  // in walk order
    std::size_t next_to_take = 0;            // index into queue of the next job for a helper
    bool walk_done = false;
    std::vector<std::jthread> helpers;
    std::size_t idle = 0;            // helpers waiting for work
    bool consumer_waiting = false;   // the walk waits for the front job
    auto helper = [&]() {
        std::string buf;
        std::unique_lock lk(mu);
        for (;;) {
            while (!stop.load() && next_to_take >= queue.size() && !walk_done) {
                ++idle;
                cv_work.wait(lk);
                --idle;
            }
            if (stop.load() || next_to_take >= queue.size()) return;
            Job* job = queue[next_to_take++].get();
            job->state.store(1);
            lk.unlock();
            search_file(*job, buf);
            lk.lock();
            job->state.store(2);
            if (consumer_waiting) cv_done.notify_all();
        }
    };

    struct Record {
        std::string shown;
        std::size_t line;
        std::string text;
        struct timespec mtime;
    };
    std::vector<Record> records;
    bool truncated = false;
    std::size_t files_searched = 0;
    std::optional<std::string> error;
    constexpr std::size_t kWindow = 512;

    // Takes finished jobs from the front, in order; waits for the front job
    // when `wait` is set. The consumer searches a job itself when no helper
    // has taken it yet.
    std::string own_buf;
    auto drain = [&](bool wait) {
        if (wait) cv_work.notify_all();
        std::unique_lock lk(mu);
        while (!queue.empty() && !truncated) {
            Job& front = *queue.front();
            if (front.state.load() != 2) {
                if (!wait) return;
                if (front.state.load() == 0) {
                    front.state.store(1);
                    ++next_to_take;
                    lk.unlock();
                    search_file(front, own_buf);
                    lk.lock();
                    front.state.store(2);
                } else {
                    consumer_waiting = true;
                    cv_done.wait(lk, [&] { return front.state.load() == 2; });
                    consumer_waiting = false;
                }
            }
            auto job = std::move(queue.front());
            queue.pop_front();
            --next_to_take;
            lk.unlock();
            for (auto& h : job->result.hits) {
                records.push_back(Record{job->shown, h.line, std::move(h.text), job->result.mtime});
                if (records.size() == kGrepMaxMatches) {
                    truncated = true;
                    break;
                }
            }
            lk.lock();
        }
    };

    mavo_base::walk::Walker walker(root);
    while (!truncated) {
        auto item = walker.next();
        if (!item) break;
        if (!item->has_value()) {
            error = item->error().to_string();
            break;
        }
        const auto& entry = **item;
        if (!entry.is_file()) continue;
        if (include_glob) {
            if (!*include_glob) {
                error = include_glob->error().to_string();
                break;
            }
            if (!(*include_glob)->matches(entry.path.filename().native())) continue;
        }
        ++files_searched;
        auto job = std::make_unique<Job>();
        job->path = entry.path.native();
        job->shown = detail::shown_path(job->path, cwd_clean);
        bool wake = false;
        {
            std::lock_guard lk(mu);
            queue.push_back(std::move(job));
            // Helpers are woken in batches: waking one per small file costs
            // more than searching it.
            wake = idle > 0 && queue.size() - next_to_take >= 32;
        }
        if (helpers.empty() && threads > 1 && files_searched > 1) {
            for (std::size_t i = 0; i + 1 < threads; ++i) helpers.emplace_back(helper);
        }
        if (wake) cv_work.notify_one();
        drain(queue.size() >= kWindow || helpers.empty());
    }
    if (!error) drain(true);
    {
        std::lock_guard lk(mu);
        stop.store(true);
        walk_done = true;
    }
    cv_work.notify_all();
    // Helpers still searching finish their file before they stop.
    for (auto& h : helpers) h.join();
    if (error) return fail(*error);

    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    std::string text;
    if (records.empty()) {
        text = fmt::format("No files found containing '{}'", *pattern);
    } else {
        text = fmt::format("Found {} matches{}", records.size(),
                           truncated ? fmt::format(" (showing first {})", kGrepMaxMatches) : std::string());
        const std::string* prev = nullptr;
        for (const auto& r : records) {
            if (!prev || *prev != r.shown) {
                if (prev) text += '\n';
                text += '\n';
                text += detail::path_text(std::filesystem::path(r.shown));
                text += ':';
            }
            prev = &r.shown;
            text += fmt::format("\n  Line {}: {}", r.line, r.text);
        }
        if (truncated) {
            text += fmt::format(
                "\n\n(Results truncated: showing {} of {} matches ({} hidden). Consider using a more specific "
                "path or pattern.)",
                kGrepMaxMatches, records.size(), records.size() - kGrepMaxMatches);
        }
    }
    ToolOutput out;
    out.content.push_back(text_block(std::move(text)));
    out.details = Value{{"files_searched", files_searched},
                        {"matches_found", records.size()},
                        {"pattern", *pattern},
                        {"truncated", truncated}};
    return out;
}

mavo_base::runtime::Task<ToolResult> GrepTool::execute(Value arguments) const {
    auto self = *this;
    auto fn = [self, args = std::move(arguments)]() { return self.run(args); };
    ToolResult r = co_await run_tool_blocking(fn);
    co_return r;
}

}  // namespace mavo_ai_core::tools
