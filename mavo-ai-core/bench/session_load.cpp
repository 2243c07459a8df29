// Loads a session file of 100,000 entries (about 50 MB) with the session
// store's reader and, alternately, with Python's json.loads over the same
// lines (file reading included on both sides). Prints the medians and the
// ratio. Then opens a large session (about 100 MB) the way the load command
// does (read, tree, messages of the current path) in a fresh process of its
// own, and prints the time and the peak memory against the file's size.
//
//   bench_session_load [--entries 100000] [--runs 5] [--large-mb 100] [--keep]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mavo_ai_core/session/manager.hpp"
#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/fs/folders.hpp"

namespace ses = mavo_ai_core::session;
namespace am = mavo_ai_agent;
using mavo_ai_llm::ContentBlock;

namespace {

// The vector is taken by value, so sorting leaves the caller's order alone. It must not be empty.
// For an even count the upper of the two middle values is returned: of 4 values the one at index
// 2, with no averaging.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Appends random words until the text has at least n bytes, so it can run over by part of the last
// word and its separator. The quotes, tabs, newlines and non-ASCII words make the JSON readers
// handle escapes and multi-byte characters.
std::string words(std::mt19937& rng, std::size_t n) {
    static const char* vocab[] = {"the", "session", "file", "reads", "quickly", "über", "naïve", "数据",
                                  "tool", "result", "line", "\"quoted\"", "tab\there", "path/to/x.cpp"};
    std::string s;
    while (s.size() < n) {
        s += vocab[rng() % (sizeof vocab / sizeof *vocab)];
        s += (rng() % 9 == 0) ? "\n" : " ";
    }
    return s;
}

// The index picks the kind in a cycle of four: user message, assistant message with a tool call,
// tool result, session state. It also moves the time on by one second per entry. The texts depend
// on how often rng was drawn before, so adding a draw changes all later entries.
ses::SessionEntry make_entry(std::mt19937& rng, std::size_t i, const std::string& parent) {
    auto t = ses::Timestamp::from_parts(1'740'000'000 + static_cast<std::int64_t>(i), (rng() % 1000) * 1'000'000);
    std::string id = ses::new_id();
    switch (i % 4) {
        case 0:
            return ses::MessageEntry{id, parent, t, am::UserMessageData{{ContentBlock::text(words(rng, 230))}, t}};
        case 1: {
            ses::Value args = ses::Value::object();
            args["path"] = "src/module_" + std::to_string(i) + ".cpp";
            args["limit"] = 200;
            return ses::MessageEntry{
                id, parent, t,
                am::AssistantMessageData{{ContentBlock::Thinking{words(rng, 90), std::nullopt},
                                          ContentBlock::text(words(rng, 190)),
                                          ContentBlock::ToolCall{"call_" + std::to_string(i), "read", args,
                                                                 std::nullopt}},
                                         t, "deepseek", "deepseek-chat"}};
        }
        case 2:
            // The call id is that of the entry just before, which the cycle makes the assistant
            // message: entry 6 answers "call_5".
            return ses::MessageEntry{id, parent, t,
                                     am::ToolResultMessageData{"call_" + std::to_string(i - 1), "read",
                                                               {ContentBlock::text(words(rng, 470))}, false, t}};
        // A state entry has no parent set here. It records the latest message as the active leaf,
        // and the writing loops do not make it a parent.
        default: {
            ses::CustomEntry c;
            c.id = id;
            c.timestamp = t;
            c.custom_type = "session_state";
            c.content = ses::Value::object();
            c.content["active_leaf_id"] = parent;
            c.content["updated_at"] = ses::format_offset_time(t);
            return c;
        }
    }
}

// Finds the line starting with the name and reads the number after it. The name needs its colon,
// since strtoull starts right behind it, skips the blanks and stops at "kB"; the factor 1024 then
// gives bytes. The result is 0 when the field is missing or the file cannot be opened, as on
// systems without /proc.
std::size_t status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0) return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
    return 0;
}
// Peak resident memory of this process so far, in bytes.
std::size_t peak_rss() { return status_field("VmHWM:"); }

// The measuring process: opens `file` as the load command does and prints
// "seconds peak_bytes entries messages".
int measure_load(const char* file) {
    auto t0 = std::chrono::steady_clock::now();
    auto opened = ses::SessionPersistence::open(file);
    if (!opened) {
        std::cerr << opened.error().to_string() << "\n";
        return 1;
    }
    // Stage figures go to stderr because stdout carries the one line that run_measure parses.
    if (std::getenv("BENCH_STAGES")) std::fprintf(stderr, "after read (%.2f s): rss %zu MB peak %zu MB\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), status_field("VmRSS:") >> 20, peak_rss() >> 20);
    auto manager = ses::SessionManager::create();
    if (!manager) return 1;
    // The pair's second part is the first argument here. Both parts are moved from, so opened must
    // not be used after this call.
    mavo_base::runtime::block_on(manager->load_session(std::move(opened->second), std::move(opened->first)));
    if (std::getenv("BENCH_STAGES")) std::fprintf(stderr, "after tree (%.2f s): rss %zu MB peak %zu MB\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), status_field("VmRSS:") >> 20, peak_rss() >> 20);
    auto& tree = manager->tree();
    std::size_t entries = tree.entries.size();
    std::size_t messages = 0;
    // Without a current leaf, or when the path cannot be read, the count stays 0 and the run still
    // succeeds.
    if (tree.current_leaf_id) {
        auto m = mavo_base::runtime::block_on(manager->get_messages_to_leaf(*tree.current_leaf_id));
        if (m) messages = m->size();
    }
    auto t1 = std::chrono::steady_clock::now();
    // The order and number of these fields must match the sscanf in run_measure. The clock has
    // stopped by now, so reading the peak does not add to the time.
    std::printf("%.3f %zu %zu %zu\n", std::chrono::duration<double>(t1 - t0).count(), peak_rss(), entries, messages);
    return 0;
}

// Runs this program again with --measure-load and reads its one line.
bool run_measure(const char* self, const std::string& file, double& secs, double& peak, std::size_t& entries,
                 std::size_t& messages) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end, and the read end is closed because only
    // the parent reads.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string flag = "--measure-load";
    // The argument list must end with a null pointer. posix_spawn takes self as a path and does
    // not search PATH for it.
    char* args[] = {const_cast<char*>(self), flag.data(), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return false;
    }
    // Reading goes on until end of file, which comes only once all write ends are closed; that is
    // why the parent closed its own copy after the spawn. Collecting the child before draining the
    // pipe could block if it ever wrote more than the pipe holds.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::size_t peak_bytes = 0;
    // All four values must be there. After a failure the output parameters may be partly set, so
    // the caller has to drop them.
    if (std::sscanf(out.c_str(), "%lf %zu %zu %zu", &secs, &peak_bytes, &entries, &messages) != 4) return false;
    peak = static_cast<double>(peak_bytes);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This comes before the option parsing, so a child measures the given file and does not start
    // a benchmark of its own.
    if (argc == 3 && !std::strcmp(argv[1], "--measure-load")) return measure_load(argv[2]);
    std::size_t entries = 100000;
    int runs = 5;
    bool keep = false;
    std::size_t large_mb = 100;
    for (int i = 1; i < argc; ++i) {
        // An option takes its value only if one follows. Unknown options, and options whose value
        // is missing, are passed over silently.
        if (!std::strcmp(argv[i], "--entries") && i + 1 < argc) entries = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--keep")) keep = true;
        else if (!std::strcmp(argv[i], "--large-mb") && i + 1 < argc) large_mb = std::strtoul(argv[++i], nullptr, 10);
    }
    auto tmp = mavo_base::fs::create_temp_file("bench-session-", ".jsonl");
    if (!tmp) {
        std::cerr << "cannot create a temporary file\n";
        return 1;
    }
    ::close(tmp->fd);
    const std::string file = tmp->path.string();
    {
        // The fixed seed draws the same words on every run. The enclosing block closes the stream,
        // so all buffered lines are in the file before its size is taken below.
        std::mt19937 rng(42);
        std::ofstream out(file, std::ios::binary);
        ses::SessionHeader h{"session", 1, ses::new_id(), "2025-03-01T10:20:30+00:00", "/bench", std::nullopt};
        out << h.serialize() << '\n';
        std::string parent = "root";
        for (std::size_t i = 0; i < entries; ++i) {
            auto e = make_entry(rng, i, parent);
            // State entries do not move the chain on: entries 0, 1 and 2 follow one another, 3 is
            // a state entry, and 4 has 2 as its parent.
            if (!e.is_session_state()) parent = e.id();
            out << e.serialize() << '\n';
        }
    }
    const double mb = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);

    // The script takes its own time, so the start of the interpreter is not counted. It skips the
    // header line and prints the seconds first, where atof can read them.
    const std::string py = "python3 -c 'import json,sys,time\n"
                           "t = time.perf_counter()\n"
                           "lines = open(sys.argv[1], encoding=\"utf-8\").read().splitlines()\n"
                           "n = 0\n"
                           "for l in lines[1:]:\n"
                           "    if l.strip(): json.loads(l); n += 1\n"
                           "print(time.perf_counter() - t, n)' " +
                           file;
    std::vector<double> ours, theirs;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        auto loaded = ses::SessionPersistence::load_entries(file);
        auto t1 = std::chrono::steady_clock::now();
        // A time counts only if every entry was loaded. State entries are part of the total and
        // the header is not.
        if (!loaded || loaded->size() != entries) {
            std::cerr << "loaded " << (loaded ? loaded->size() : 0) << " of " << entries << " entries\n";
            return 1;
        }
        ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        if (FILE* p = popen(py.c_str(), "r")) {
            char buf[128] = {0};
            // If python3 cannot be started there is no output, theirs stays empty, and the report
            // says so further down.
            if (std::fgets(buf, sizeof buf, p)) theirs.push_back(std::atof(buf));
            pclose(p);
        }
    }
    if (!keep) std::filesystem::remove(file);
    else std::printf("kept %s\n", file.c_str());

    const double m = median(ours);
    std::printf("file: %zu entries, %.1f MB\n", entries, mb);
    std::printf("SessionPersistence::load_entries: median %.3f s  (%.0f MB/s)\n", m, mb / m);
    if (!theirs.empty()) {
        const double p = median(theirs);
        std::printf("python3 json.loads per line:      median %.3f s  (%.0f MB/s)\n", p, mb / p);
        std::printf("ratio python / ours: %.2fx\n", p / m);
    } else {
        std::printf("python3: not available\n");
    }
    if (large_mb == 0) return 0;

    // The large session: one long conversation (each entry's parent is the
    // one before), written until the file reaches the size asked for.
    auto big = mavo_base::fs::create_temp_file("bench-session-large-", ".jsonl");
    if (!big) {
        std::cerr << "cannot create a temporary file\n";
        return 1;
    }
    ::close(big->fd);
    const std::string big_file = big->path.string();
    std::size_t big_entries = 0;
    {
        std::mt19937 rng(7);
        std::ofstream out(big_file, std::ios::binary);
        ses::SessionHeader h{"session", 1, ses::new_id(), "2025-03-01T10:20:30+00:00", "/bench", std::nullopt};
        out << h.serialize() << '\n';
        std::string parent = "root";
        // Counts the entry lines with their newlines but not the header. The check comes before
        // each entry, so the file passes the wanted size by at most one entry: 100 MB means at
        // least 104,857,600 bytes of entries.
        std::size_t written = 0;
        const std::size_t want = large_mb * 1024 * 1024;
        for (std::size_t i = 0; written < want; ++i) {
            auto e = make_entry(rng, i, parent);
            if (!e.is_session_state()) parent = e.id();
            std::string line = e.serialize();
            written += line.size() + 1;
            out << line << '\n';
            ++big_entries;
        }
    }
    const double big_bytes = static_cast<double>(std::filesystem::file_size(big_file));
    std::vector<double> times, peaks;
    std::size_t loaded_entries = 0, messages = 0;
    // Half the runs, but at least one: 5 gives 2, and median then picks the larger of the two.
    for (int r = 0; r < std::max(1, runs / 2); ++r) {
        double secs = 0, peak = 0;
        // The peak is a high-water mark that does not fall when memory is freed, so measured in
        // this process it would include the earlier loads.
        if (!run_measure(argv[0], big_file, secs, peak, loaded_entries, messages)) {
            std::cerr << "the measuring process failed\n";
            std::filesystem::remove(big_file);
            return 1;
        }
        times.push_back(secs);
        peaks.push_back(peak);
    }
    if (!keep) std::filesystem::remove(big_file);
    else std::printf("kept %s\n", big_file.c_str());
    // Time and peak are ranked separately, so the two medians may come from different runs.
    const double bt = median(times), bp = median(peaks);
    std::printf("large session: %zu lines, %.1f MB; tree of %zu entries, %zu messages on the current path\n",
                big_entries, big_bytes / (1024.0 * 1024.0), loaded_entries, messages);
    std::printf("large session load (read, tree, path messages): median %.3f s  (%.0f MB/s)\n", bt,
                big_bytes / (1024.0 * 1024.0) / bt);
    std::printf("large session load peak memory: %.0f MB = %.2fx the file's size\n", bp / (1024.0 * 1024.0),
                bp / big_bytes);
    return 0;
}
