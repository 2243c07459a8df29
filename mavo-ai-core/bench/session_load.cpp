// Loads a session file of 100,000 entries (about 50 MB) with the session
// store's reader and, alternately, with Python's json.loads over the same
// lines (file reading included on both sides). Prints the medians and the
// ratio.
//
//   bench_session_load [--entries 100000] [--runs 5] [--keep]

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

#include "mavo_ai_core/session/persistence.hpp"
#include "mavo_base/fs/folders.hpp"

namespace ses = mavo_ai_core::session;
namespace am = mavo_ai_agent;
using mavo_ai_llm::ContentBlock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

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
            return ses::MessageEntry{id, parent, t,
                                     am::ToolResultMessageData{"call_" + std::to_string(i - 1), "read",
                                                               {ContentBlock::text(words(rng, 470))}, false, t}};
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

}  // namespace

int main(int argc, char** argv) {
    std::size_t entries = 100000;
    int runs = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--entries") && i + 1 < argc) entries = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--keep")) keep = true;
    }
    auto tmp = mavo_base::fs::create_temp_file("bench-session-", ".jsonl");
    if (!tmp) {
        std::cerr << "cannot create a temporary file\n";
        return 1;
    }
    ::close(tmp->fd);
    const std::string file = tmp->path.string();
    {
        std::mt19937 rng(42);
        std::ofstream out(file, std::ios::binary);
        ses::SessionHeader h{"session", 1, ses::new_id(), "2025-03-01T10:20:30+00:00", "/bench", std::nullopt};
        out << h.serialize() << '\n';
        std::string parent = "root";
        for (std::size_t i = 0; i < entries; ++i) {
            auto e = make_entry(rng, i, parent);
            if (!e.is_session_state()) parent = e.id();
            out << e.serialize() << '\n';
        }
    }
    const double mb = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);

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
        if (!loaded || loaded->size() != entries) {
            std::cerr << "loaded " << (loaded ? loaded->size() : 0) << " of " << entries << " entries\n";
            return 1;
        }
        ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        if (FILE* p = popen(py.c_str(), "r")) {
            char buf[128] = {0};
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
    return 0;
}
