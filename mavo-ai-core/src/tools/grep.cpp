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
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/glob/glob.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/regex/regex.hpp"
#include "mavo_base/text/find.hpp"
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
    // Lines whose match could not be completed (the match limit was hit):
    // how many, and the first of them. Such a line may well match.
    std::size_t limit_lines = 0;
    std::size_t first_limit_line = 0;
    // The line at which the search of the file was given up after too many
    // such lines (each costs the whole limit); 0 when it went on.
    std::size_t limit_stop = 0;
    // The number of a line too long to be searched; the file was searched
    // up to it.
    std::size_t long_line = 0;
    // Why the file was not searched at all: one of the program's own secret
    // files.
    std::string refused;
};

// Makes buf at least `size` bytes long, keeping its first `keep` bytes;
// the rest is left as it is: it is read into at once, so neither zero
// filling nor copying what lies beyond `keep` is of use.
void grow_keeping(std::string& buf, std::size_t size, std::size_t keep) {
    auto as_is = [](char*, std::size_t n) { return n; };
    if (buf.capacity() >= size) {
        buf.resize_and_overwrite(size, as_is);
        return;
    }
    std::string bigger;
    bigger.reserve(std::max(size, 2 * buf.capacity()));
    bigger.resize_and_overwrite(size, [&](char* p, std::size_t n) {
        std::memcpy(p, buf.data(), keep);
        return n;
    });
    buf.swap(bigger);
}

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
    // order, until it returns false; `first_line` is the number of the first
    // line of `text`. A line whose match could not be completed (a limit was
    // reached) is passed to on_limit(line_number), and the search goes on
    // with the next line while it returns true. Returns false when on_line
    // or on_limit asked to stop.
    template <class F, class L>
    bool search(std::string_view text, std::size_t first_line, const mavo_base::regex::Regex* buffer_re,
                F&& on_line, L&& on_limit) const {
        std::size_t line_no = first_line;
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
        // Line by line from `start`, the line numbered `n`.
        auto by_lines = [&](std::size_t start, std::size_t n) {
            while (start < text.size()) {
                const void* nl = ::memchr(text.data() + start, '\n', text.size() - start);
                std::size_t end = nl ? static_cast<const char*>(nl) - text.data() : text.size();
                const std::size_t next = nl ? end + 1 : text.size();
                if (nl && end > start && text[end - 1] == '\r') --end;
                auto m = re_.is_match(text.substr(start, end - start));
                if (!m) {
                    if (!on_limit(n)) return false;
                } else if (*m && !on_line(n, text.substr(start, end - start))) {
                    return false;
                }
                ++n;
                start = next;
            }
            return true;
        };

        // Text every match holds: only lines holding it are matched at all,
        // and a piece without it costs one byte scan.
        if (const auto& req = re_.required(); req && !req->empty() && !re_.literal()) {
            std::size_t s = 0;
            while (s < text.size()) {
                const std::size_t f = mavo_base::text::find_literal(text.substr(s), *req);
                if (f == std::string_view::npos) return true;
                std::size_t ls, le, next;
                line_at(s + f, ls, le, next);
                if (s + f + req->size() <= le) {
                    const std::string_view line = text.substr(ls, le - ls);
                    auto m = re_.is_match(line);
                    if (!m) {
                        if (!on_limit(number_of(ls))) return false;
                    } else if (*m && !on_line(number_of(ls), line)) {
                        return false;
                    }
                    s = next;
                } else {
                    // Found across a line end (a "\r" before it): look
                    // again further on in the same line's successor.
                    s = s + f + 1;
                }
            }
            return true;
        }

        if (!whole_buffer_) return by_lines(0, first_line);

        const auto& lit = re_.literal();
        std::size_t s = 0;
        while (s < text.size()) {
            std::size_t p;
            if (lit) {
                if (lit->empty()) {
                    p = s;
                } else {
                    const std::size_t f = mavo_base::text::find_literal(text.substr(s), *lit);
                    if (f == std::string_view::npos) return true;
                    p = s + f;
                }
            } else {
                auto m = buffer_re->find(text, s);
                // The search over many lines hit a limit: the rest goes line
                // by line, so only a line that hits it on its own is lost.
                if (!m) return by_lines(s, number_of(s));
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
                if (!m) {
                    if (!on_limit(number_of(ls))) return false;
                    s = next;
                    continue;
                }
                matches = *m;
            }
            if (matches && !on_line(number_of(ls), line)) return false;
            s = next;
        }
        return true;
    }

private:
    const mavo_base::regex::Regex& re_;
    bool whole_buffer_ = false;
};

std::string cut_line(std::string_view line) {
    if (line.size() <= kGrepMaxLineBytes) return std::string(line);
    return std::string(mavo_base::text::truncate_chars(line, kGrepMaxLineBytes)) + "...";
}

struct Job {
    std::string path;
    std::string shown;
    std::size_t ordinal = 0;  // files_searched once this file was counted
    bool listed = false;      // a folder listing gave it as a regular file (not the root)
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

    auto checked = path_utils::check_path(path_arg, cwd_, {.use = path_utils::PathUse::ModelRead, .folder_allowed = true});
    if (!checked) return fail(checked.error());
    const std::filesystem::path& root = checked->path;
    const std::string cwd_clean = detail::clean_cwd(cwd_);

    // Searching one file; run on the helper threads. The file is streamed
    // in pieces that end at a line end, so memory stays bounded whatever the
    // file's size; a line longer than kGrepMaxLineScan is not searched (the
    // file is searched up to it and the result says so).
    std::atomic<bool> stop{false};
    auto search_file = [&](Job& job, std::string& buf) {
        // Only regular files, read no further than the size they report:
        // pseudo files that report none (the kernel's own, under /proc) hold
        // nothing to search and may wait for data without end.
        // path-check: files listed below the checked root; each is judged again once open
        auto file = job.listed ? mavo_base::error::RegularFile::open_listed(job.path)
                               : mavo_base::error::RegularFile::open(job.path);
        if (!file || file->size() == 0) return;
        FileResult& res = job.result;
        // Judged by where the opened file really is, so neither a link nor
        // a path spelled another way reaches the program's own secrets.
        if (auto refused = path_utils::secret_refusal_of_open_file(file->fd())) {
            res.refused = std::move(*refused);
            return;
        }
        std::vector<Hit> hits;
        std::uint64_t left = file->size();
        std::size_t held = 0;   // bytes of an unfinished line at the front of buf
        std::size_t line_no = 1;
        bool single_piece = true;
        bool asked_to_stop = false;
        auto on_line = [&](std::size_t n, std::string_view line) {
            hits.push_back(Hit{n, cut_line(line)});
            if (hits.size() >= kGrepMaxMatches || stop.load()) asked_to_stop = true;
            return !asked_to_stop;
        };
        auto on_limit = [&](std::size_t n) {
            if (res.limit_lines++ == 0) res.first_limit_line = n;
            if (res.limit_lines < kGrepMaxLimitLines) return true;
            res.limit_stop = n;
            asked_to_stop = true;
            return false;
        };
        while (!asked_to_stop) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kGrepReadBytes));
            if (buf.size() < held + want) grow_keeping(buf, held + want, held);
            std::size_t got = 0;
            while (got < want) {
                auto n = file->read_some(buf.data() + held + got, want - got);
                if (!n) return;  // an unreadable file is passed over
                if (*n == 0) break;
                got += *n;
            }
            left -= got;
            const bool at_end = left == 0 || got < want;
            if (!at_end) single_piece = false;
            const std::size_t len = held + got;
            // Up to the last line end, or everything at the end of the file.
            std::size_t upto = len;
            if (!at_end) {
                const void* nl = ::memrchr(buf.data(), '\n', len);
                if (!nl) {
                    if (len >= kGrepMaxLineScan) {
                        res.long_line = line_no;
                        break;
                    }
                    held = len;
                    continue;
                }
                upto = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
            }
            const std::string_view piece(buf.data(), upto);
            // A file of several pieces is checked piece by piece; a small
            // file only when it matched (most files do not).
            if (!single_piece && !mavo_base::text::is_valid_utf8(piece)) return;
            searcher.search(piece, line_no, use_buffer ? (buffer_re ? &*buffer_re : nullptr) : nullptr, on_line,
                            on_limit);
            if (at_end) {
                if (single_piece && (!hits.empty() || res.limit_lines) && !mavo_base::text::is_valid_utf8(piece))
                    return;
                break;
            }
            line_no += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
            held = len - upto;
            std::memmove(buf.data(), buf.data() + upto, held);
        }
        // A buffer grown for a long line is not kept for the next file.
        if (buf.size() > 2 * kGrepReadBytes) std::string().swap(buf);
        if (hits.empty() && !res.limit_lines && !res.long_line) return;
        res.mtime = file->status().st_mtim;
        res.hits = std::move(hits);
    };

    // Files are searched ahead of time on helper threads, in batches of
    // files next to each other in the walk; results are taken strictly in
    // walk order, so the outcome is that of a search of one file after the
    // other. A batch costs one hand-over however many files it holds.
    std::size_t threads = threads_ ? threads_ : std::max(1u, std::thread::hardware_concurrency());
    struct Batch {
        std::vector<Job> jobs;
        int state = 0;  // 0 waiting, 1 taken, 2 done; guarded by mu
        std::size_t held = 0;  // its part of `held`
    };
    std::mutex mu;
    std::condition_variable cv_work, cv_done;
    std::deque<std::unique_ptr<Batch>> queue;  // in walk order
    std::size_t next_to_take = 0;              // index into queue of the next batch for a helper
    bool walk_done = false;
    std::vector<std::jthread> helpers;
    std::size_t idle = 0;            // helpers waiting for work
    bool consumer_waiting = false;   // the walk waits for the front batch
    // Bytes of found lines in batches searched ahead and not yet taken:
    // helpers take no further batch above kMaxHeld, whatever the window.
    std::size_t held = 0;
    constexpr std::size_t kMaxHeld = 32u << 20;
    // Searches a batch; answers the bytes of the lines it found.
    auto search_batch = [&](Batch& b, std::string& buf) {
        std::size_t bytes = 0;
        for (auto& job : b.jobs) {
            if (stop.load(std::memory_order_relaxed)) break;
            search_file(job, buf);
            for (const auto& h : job.result.hits) bytes += h.text.size() + sizeof(Hit);
        }
        return bytes;
    };
    auto helper = [&]() {
        std::string buf;
        std::unique_lock lk(mu);
        for (;;) {
            while (!stop.load() && ((next_to_take >= queue.size() && !walk_done) || held > kMaxHeld)) {
                ++idle;
                cv_work.wait(lk);
                --idle;
            }
            if (stop.load() || next_to_take >= queue.size()) return;
            Batch* batch = queue[next_to_take++].get();
            batch->state = 1;
            lk.unlock();
            const std::size_t bytes = search_batch(*batch, buf);
            lk.lock();
            batch->state = 2;
            batch->held = bytes;
            held += bytes;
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
    // Files not searched to the end, in walk order: the display path and why.
    std::vector<std::pair<std::string, std::string>> incomplete;
    bool truncated = false;
    std::size_t files_searched = 0;
    std::optional<std::string> error;
    // Batches in flight at most: bounds the memory of results not yet
    // taken.
    constexpr std::size_t kWindow = 1024;
    // Files per batch: small at first, so that a search of a few large files
    // still spreads over the helpers.
    constexpr std::size_t kBatchFiles = 16;

    // Takes finished batches from the front, in order; waits for the front
    // batch when `wait` is set. The consumer searches a batch itself when no
    // helper has taken it yet.
    std::string own_buf;
    auto take = [&](Job& job) {
        const FileResult& res = job.result;
        if (!res.refused.empty()) incomplete.emplace_back(job.shown, res.refused);
        if (res.limit_lines > 0) {
            std::string why =
                res.limit_lines == 1
                    ? fmt::format("line {} could not be matched: the pattern hit the regular-expression match "
                                  "limit there",
                                  res.first_limit_line)
                    : fmt::format("{} lines (the first is line {}) could not be matched: the pattern hit the "
                                  "regular-expression match limit there",
                                  res.limit_lines, res.first_limit_line);
            if (res.limit_stop) why += fmt::format("; the search of this file stopped at line {}", res.limit_stop);
            incomplete.emplace_back(job.shown, std::move(why));
        }
        if (res.long_line > 0) {
            incomplete.emplace_back(job.shown,
                                    fmt::format("searched only up to line {}, which is longer than {} bytes",
                                                res.long_line, kGrepMaxLineScan));
        }
        for (auto& h : job.result.hits) {
            records.push_back(Record{job.shown, h.line, std::move(h.text), job.result.mtime});
            if (records.size() == kGrepMaxMatches) {
                truncated = true;
                // Files counted ahead of the search stop are not part of
                // it: the count is the one a search of one file after
                // the other gives.
                files_searched = job.ordinal;
                break;
            }
        }
    };
    auto drain = [&](bool wait) {
        std::unique_lock lk(mu);
        while (!queue.empty() && !truncated) {
            Batch& front = *queue.front();
            if (front.state != 2) {
                if (!wait) return;
                if (front.state == 0) {
                    front.state = 1;
                    ++next_to_take;
                    lk.unlock();
                    search_batch(front, own_buf);
                    lk.lock();
                    front.state = 2;
                } else {
                    consumer_waiting = true;
                    cv_done.wait(lk, [&] { return front.state == 2; });
                    consumer_waiting = false;
                }
            }
            auto batch = std::move(queue.front());
            queue.pop_front();
            --next_to_take;
            const bool was_over = held > kMaxHeld;
            held -= batch->held;
            if (was_over && held <= kMaxHeld) cv_work.notify_all();
            lk.unlock();
            for (auto& job : batch->jobs) {
                take(job);
                if (truncated) break;
            }
            lk.lock();
        }
    };

    // Folders are listed ahead on helper threads; entries still come in the
    // walk's own order.
    mavo_base::walk::WalkOptions walk_options;
    walk_options.threads = threads_;
    mavo_base::walk::Walker walker(root, walk_options);
    auto filling = std::make_unique<Batch>();
    std::size_t batches = 0;
    bool spawned = false;
    auto hand_over = [&] {
        if (filling->jobs.empty()) return;
        bool wake;
        {
            std::lock_guard lk(mu);
            queue.push_back(std::move(filling));
            wake = idle > 0;
        }
        filling = std::make_unique<Batch>();
        ++batches;
        if (!spawned && threads > 1 && batches > 1) {
            spawned = true;
            // Without threads to spare (a process at its limit) the search
            // goes on with the helpers it got, or alone.
            for (std::size_t i = 0; i + 1 < threads; ++i) {
                try {
                    helpers.emplace_back(helper);
                } catch (const std::system_error&) {
                    break;
                }
            }
        } else if (wake) {
            cv_work.notify_one();
        }
        drain(queue.size() >= kWindow || helpers.empty());
    };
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
        Job& job = filling->jobs.emplace_back();
        job.ordinal = files_searched;
        job.listed = entry.depth > 0;
        job.path = entry.path.native();
        job.shown = detail::shown_path(job.path, cwd_clean);
        // 1, 1, 2, 2, 4, 4, ... files per batch, up to kBatchFiles.
        if (filling->jobs.size() >= std::min<std::size_t>(kBatchFiles, std::size_t{1} << std::min<std::size_t>(batches / 2, 4)))
            hand_over();
    }
    if (!error && !truncated) {
        hand_over();
        drain(true);
    }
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
    if (records.empty() && incomplete.empty()) {
        text = fmt::format("No files found containing '{}'", *pattern);
    } else if (records.empty()) {
        // Not "no match": the lines that could not be searched may match.
        text = fmt::format("No matches found for '{}' in the lines searched, but not every line could be searched",
                           *pattern);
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
    if (!incomplete.empty()) {
        text += fmt::format("\n\n(Search incomplete in {} {}; unsearched lines may hold matches:",
                            incomplete.size(), incomplete.size() == 1 ? "file" : "files");
        constexpr std::size_t kShown = 20;
        for (std::size_t i = 0; i < incomplete.size() && i < kShown; ++i) {
            text += fmt::format("\n  {}: {}", detail::path_text(std::filesystem::path(incomplete[i].first)),
                                incomplete[i].second);
        }
        if (incomplete.size() > kShown) text += fmt::format("\n  ... and {} more", incomplete.size() - kShown);
        text += ')';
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
