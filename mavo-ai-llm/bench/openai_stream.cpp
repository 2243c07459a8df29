// Throughput of the chat-completions stream reader and assembly on a
// recorded answer stream, read from memory in 64 KiB chunks.
//
//   bench_openai_stream --write FILE [MB]   writes a recorded stream of ~MB MB
//   bench_openai_stream FILE                reads it once, prints the seconds,
//                                           the events, 1 when Done came, and
//                                           the processor seconds of all threads
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mavo_base/runtime/runtime.hpp>

#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace oc = mavo_ai_llm::openai_compat;

namespace {

std::string chunk_line(const std::string& delta, const char* finish = "null") {
    return "data: {\"id\":\"chatcmpl-8f2a\",\"object\":\"chat.completion.chunk\",\"created\":1736000000,"
           "\"model\":\"bench-model\",\"system_fingerprint\":\"fp_1\",\"choices\":[{\"index\":0,\"delta\":" +
           delta + ",\"logprobs\":null,\"finish_reason\":" + finish + "}]}\n\n";
}

int write_stream(const char* path, std::size_t mb) {
    std::string out;
    const std::size_t target = mb * 1024 * 1024;
    out += chunk_line("{\"role\":\"assistant\",\"content\":\"\"}");
    const char* words[] = {"the ", "stream ", "reader ", "turns ", "chunks ", "into ", "events, ", "\\\"quoted\\\" ",
                           "caf\xC3\xA9 ", "\xE4\xB8\xAD\xE6\x96\x87 ", "line\\n", "tool "};
    // The same words inside the text of a tool's JSON arguments, which are
    // themselves a JSON string of the chunk: escapes are escaped again.
    const char* arg_words[] = {"the ", "stream ", "reader ", "turns ", "chunks ", "into ", "events, ",
                               "\\\\\\\"quoted\\\\\\\" ", "caf\xC3\xA9 ", "\xE4\xB8\xAD\xE6\x96\x87 ",
                               "line\\\\n", "tool "};
    std::size_t n = 0;
    // A long answer: reasoning, text, then tool calls whose arguments arrive
    // in many small fragments (a file written through a tool).
    while (out.size() < target / 10) out += chunk_line(std::string("{\"reasoning_content\":\"") + words[n++ % 12] + "\"}");
    while (out.size() < target * 4 / 10) out += chunk_line(std::string("{\"content\":\"") + words[n++ % 12] + "\"}");
    for (int call = 0; call < 2 && out.size() < target; ++call) {
        out += chunk_line("{\"tool_calls\":[{\"index\":" + std::to_string(call) + ",\"id\":\"call_" + std::to_string(call) +
                          "\",\"type\":\"function\",\"function\":{\"name\":\"write\",\"arguments\":\"\"}}]}");
        out += chunk_line("{\"tool_calls\":[{\"index\":" + std::to_string(call) +
                          ",\"function\":{\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\",\\\"text\\\":\\\"\"}}]}");
        for (std::size_t k = 0; out.size() < target * (call + 8) / 10 || (call == 1 && out.size() < target); ++k)
            out += chunk_line("{\"tool_calls\":[{\"index\":" + std::to_string(call) +
                              ",\"function\":{\"arguments\":\"" + arg_words[n++ % 12] + "\"}}]}");
        out += chunk_line("{\"tool_calls\":[{\"index\":" + std::to_string(call) + ",\"function\":{\"arguments\":\"\\\"}\"}}]}");
    }
    out += chunk_line("{}", "\"tool_calls\"");
    out += "data: {\"id\":\"chatcmpl-8f2a\",\"object\":\"chat.completion.chunk\",\"created\":1736000000,\"model\":\"bench-model\","
           "\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":90000,\"total_tokens\":91200}}\n\n";
    out += "data: [DONE]\n\n";
    std::ofstream f(path, std::ios::binary);
    f << out;
    return f ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--write")
        return write_stream(argv[2], argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 50);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE | --write FILE [MB]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = std::move(ss).str();
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < data.size(); at += 65536) chunks.push_back(data.substr(at, 65536));

    mavo_ai_llm::Model model;
    model.id = "bench-model";
    model.provider = "bench";
    auto cpu_seconds = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return tv(u.ru_utime) + tv(u.ru_stime);
    };
    // The program's runtime is running before any answer arrives: its
    // threads (the blocking pool's too) are started before the clock, as
    // the Python side's interpreter is.
    mavo_base::runtime::block_on(mavo_base::runtime::run_blocking([] {}));
    const double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    std::size_t events = 0;
    bool done = false;
    {
        auto stream = oc::sse_event_stream(oc::memory_byte_stream(std::move(chunks)), model, 3.0, 15.0);
        auto counted = mavo_base::runtime::block_on(
            [](mavo_ai_llm::EventStream& s) -> boost::asio::awaitable<std::pair<std::size_t, bool>> {
                std::size_t n = 0;
                bool seen_done = false;
                while (auto item = co_await s.next()) {
                    ++n;
                    if (*item && (*item)->is<mavo_ai_llm::StreamEvent::Done>()) seen_done = true;
                }
                co_return std::pair{n, seen_done};
            }(*stream));
        events = counted.first;
        done = counted.second;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    std::printf("%.6f %zu %d %.6f\n", secs, events, done ? 1 : 0, cpu);
    mavo_base::runtime::shutdown();
    return done ? 0 : 1;
}
