// Reads a JSON Lines file of session-like records through the record reader,
// line by line, and times Python's json.loads on the same lines in the same
// run, the passes of the two alternating. Prints the median of each and the
// median of the pass pairs' ratios.
//
//   bench_json_read [--mb 20] [--runs 5] [--file PATH] [--keep] [--no-reference]
// (--no-reference leaves Python out, for profiling our side alone)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "mavo_base/json/json.hpp"

namespace mj = mavo_base::json;

namespace rec {

// json_fields ties each JSON key to a member. Gen fills these records by position with braces, so
// the order of the members matters there as well.
struct Text {
    std::string text;
    std::optional<std::string> signature;
    static constexpr std::string_view json_name = "Text";
    static auto json_fields() {
        return std::tuple{mj::field("text", &Text::text), mj::field("signature", &Text::signature).omit_when_none()};
    }
};
struct Thinking {
    std::string thinking;
    std::optional<std::string> signature;
    static constexpr std::string_view json_name = "Thinking";
    static auto json_fields() {
        return std::tuple{mj::field("thinking", &Thinking::thinking),
                          mj::field("signature", &Thinking::signature).omit_when_none()};
    }
};
struct ToolCall {
    std::string id;
    std::string name;
    // Arguments have no fixed shape, so they are held as a generic JSON value and exercise that
    // path of the reader besides the typed fields.
    mj::Value arguments;
    std::optional<std::string> thought_signature;
    static constexpr std::string_view json_name = "ToolCall";
    static auto json_fields() {
        using T = ToolCall;
        return std::tuple{mj::field("id", &T::id), mj::field("name", &T::name), mj::field("arguments", &T::arguments),
                          mj::field("thought_signature", &T::thought_signature).omit_when_none()};
    }
};
// The entries of json_union name no C++ type, so they must stay in the same order as the
// alternatives of the variant.
struct ContentBlock : std::variant<Text, Thinking, ToolCall> {
    using variant::variant;
    static mj::TaggedSpec json_union() {
        using namespace mj;
        return tagged_union("ContentBlock", "type", NumericTag::FromValue, inline_variant("text"),
                            inline_variant("thinking"), inline_variant("toolCall"));
    }
};

struct UserMessageData {
    std::vector<ContentBlock> content;
    std::string timestamp;
    static constexpr std::string_view json_name = "UserMessageData";
    static auto json_fields() {
        return std::tuple{mj::field("content", &UserMessageData::content),
                          mj::field("timestamp", &UserMessageData::timestamp)};
    }
};
struct AssistantMessageData {
    std::vector<ContentBlock> content;
    std::string timestamp;
    // Unlike the signature fields, provider and model are not marked omit_when_none. Gen leaves
    // model empty in its assistant messages, so the empty case is part of the measured data.
    std::optional<std::string> provider;
    std::optional<std::string> model;
    static constexpr std::string_view json_name = "AssistantMessageData";
    static auto json_fields() {
        using T = AssistantMessageData;
        return std::tuple{mj::field("content", &T::content), mj::field("timestamp", &T::timestamp),
                          mj::field("provider", &T::provider), mj::field("model", &T::model)};
    }
};
struct ToolResultMessageData {
    std::string tool_call_id;
    std::string tool_name;
    std::vector<ContentBlock> content;
    bool is_error = false;
    std::string timestamp;
    static constexpr std::string_view json_name = "ToolResultMessageData";
    static auto json_fields() {
        using T = ToolResultMessageData;
        return std::tuple{mj::field("tool_call_id", &T::tool_call_id), mj::field("tool_name", &T::tool_name),
                          mj::field("content", &T::content), mj::field("is_error", &T::is_error),
                          mj::field("timestamp", &T::timestamp)};
    }
};
// A default-constructed message holds the first alternative, UserMessageData. Gen::entry relies on
// there being such a default when it builds a MessageEntry before choosing the role.
struct AgentMessage : std::variant<UserMessageData, AssistantMessageData, ToolResultMessageData> {
    using variant::variant;
    static mj::TaggedSpec json_union() {
        using namespace mj;
        return tagged_union("AgentMessage", "role", NumericTag::FromValue, record_variant("User", "user"),
                            record_variant("Assistant", "assistant"),
                            record_variant("ToolResult", "toolResult", "toolresult"));
    }
};

struct MessageEntry {
    std::string id;
    std::optional<std::string> parent_id;
    std::string timestamp;
    AgentMessage message;
    static constexpr std::string_view json_name = "MessageEntry";
    static auto json_fields() {
        using T = MessageEntry;
        return std::tuple{mj::field("id", &T::id), mj::field("parent_id", &T::parent_id),
                          mj::field("timestamp", &T::timestamp), mj::field("message", &T::message)};
    }
};
struct ModelChangeEntry {
    std::string id;
    std::optional<std::string> parent_id;
    std::string timestamp;
    std::string provider;
    std::string model_id;
    static constexpr std::string_view json_name = "ModelChangeEntry";
    static auto json_fields() {
        using T = ModelChangeEntry;
        return std::tuple{mj::field("id", &T::id), mj::field("parent_id", &T::parent_id),
                          mj::field("timestamp", &T::timestamp), mj::field("provider", &T::provider),
                          mj::field("model_id", &T::model_id)};
    }
};
struct CompactionEntry {
    std::string id;
    std::optional<std::string> parent_id;
    std::string timestamp;
    std::string summary;
    std::uint64_t tokens_before = 0;
    bool from_extension = false;
    static constexpr std::string_view json_name = "CompactionEntry";
    static auto json_fields() {
        using T = CompactionEntry;
        return std::tuple{mj::field("id", &T::id), mj::field("parent_id", &T::parent_id),
                          mj::field("timestamp", &T::timestamp), mj::field("summary", &T::summary),
                          mj::field("tokens_before", &T::tokens_before),
                          mj::field("from_extension", &T::from_extension, mj::Read::Defaulted)};
    }
};
// main visits this variant to take the id of whichever entry it holds, so each alternative needs
// an id member. The cast there spells out the same list of types and has to change together with
// this one.
struct Entry : std::variant<MessageEntry, ModelChangeEntry, CompactionEntry> {
    using variant::variant;
    static mj::TaggedSpec json_union() {
        using namespace mj;
        return tagged_union("SessionEntry", "type", NumericTag::Never, record_variant("Message", "message"),
                            record_variant("ModelChange", "model_change"),
                            record_variant("Compaction", "compaction"));
    }
};

}  // namespace rec

namespace {

// All draws come from one generator with a fixed seed, so a build produces the same records on
// each run. Adding, dropping or moving a draw changes everything generated after it.
struct Gen {
    std::mt19937_64 rng{42};
    // The list mixes plain words with multi-byte UTF-8 and with quotes, backslashes, newlines and
    // tabs that JSON must escape, so strings cannot all be read by a plain copy. Words such as {}
    // and [1,2] look like JSON but must stay text.
    std::vector<std::string> words = {"the",   "file",  "build", "error",  "déjà",    "vu",     "中文",
                                      "文本",  "😀",    "tool",   "result", "\"quoted\"", "path\\to", "line\nbreak",
                                      "tab\t", "json",  "agent", "cmake",  "naïve",   "Привет", "function",
                                      "const", "value", "x",     "return", "{}",      "[1,2]",  "ok"};
    // Gives 0 to n - 1, both included. n must be at least 1, because 0 - 1 wraps round to the
    // largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
    std::string text(std::size_t min_words, std::size_t max_words) {
        // Both limits can be reached: text(2, 8) adds pick(7), which is 0 to 6, and so gives 2 to
        // 8 words. max_words must not be below min_words, or the subtraction wraps.
        std::size_t n = min_words + pick(max_words - min_words + 1);
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            // The separator goes in front of each word but the first, so the text does not end in
            // one. About one in twelve is a full stop with a line break, which adds further
            // escapes.
            if (i) s += pick(12) == 0 ? ".\n" : " ";
            s += words[pick(words.size())];
        }
        return s;
    }
    std::string id() {
        static const char hex[] = "0123456789abcdef";
        // The string starts as 36 dashes and the loop overwrites all but positions 8, 13, 18 and
        // 23, which leaves groups of 8, 4, 4, 4 and 12 hex digits.
        std::string s(36, '-');
        for (int i = 0; i < 36; ++i)
            if (i != 8 && i != 13 && i != 18 && i != 23) s[i] = hex[pick(16)];
        return s;
    }
    std::string stamp() {
        char b[40];
        // Days stop at 28 and the other parts stay in their clock ranges, so the result is a valid
        // time. It takes 24 characters and the terminator, which fits the buffer.
        std::snprintf(b, sizeof b, "2025-03-%02zuT%02zu:%02zu:%02zu.%03zuZ", 1 + pick(28), pick(24), pick(60),
                      pick(60), pick(1000));
        return b;
    }
    mj::Value args() {
        mj::Value v = mj::Value::object();
        v["path"] = "src/" + words[pick(words.size())] + ".cpp";
        v["limit"] = pick(500);
        // The cast comes before the subtraction because pick returns an unsigned number: a draw of
        // 10 must give -40, not a huge value. The range is -50 to 49.
        v["offset"] = static_cast<std::int64_t>(pick(100)) - 50;
        // Multiples of 0.25 from 0 to 2 are exact in binary, so rounding cannot disturb the round
        // trip check in main.
        v["ratio"] = 0.25 * static_cast<double>(pick(9));
        v["recursive"] = pick(2) == 0;
        v["options"] = mj::Value::object();
        v["options"]["flags"] = mj::Value::array({"-n", "-i", words[pick(words.size())]});
        // Adds a second level of nesting and a null, so the generic value covers objects, arrays,
        // strings, numbers, booleans and null.
        v["options"]["nested"] = {{"depth", pick(5)}, {"note", text(2, 8)}, {"none", nullptr}};
        return v;
    }
    rec::ContentBlock block(bool assistant) {
        // Only assistant messages mix the three kinds, each with the same chance; the other roles
        // get text blocks alone.
        std::size_t k = assistant ? pick(3) : 0;
        if (k == 0) return rec::Text{text(5, 120), std::nullopt};
        if (k == 1) return rec::Thinking{text(10, 80), pick(2) ? std::optional<std::string>(id()) : std::nullopt};
        return rec::ToolCall{"call_" + id(), pick(2) ? "read_file" : "bash", args(), std::nullopt};
    }
    rec::Entry entry(const std::string& parent) {
        // One draw in twenty gives a model change and one a compaction, so about 90% of the
        // entries are messages.
        std::size_t kind = pick(20);
        if (kind == 0) return rec::ModelChangeEntry{id(), parent, stamp(), "anthropic", "claude-sonnet-4"};
        if (kind == 1) return rec::CompactionEntry{id(), parent, stamp(), text(30, 200), pick(200000), false};
        // The first entry has no predecessor, and a message then stores no parent rather than an
        // empty id. The message itself is a placeholder until the role is drawn.
        rec::MessageEntry m{id(), parent.empty() ? std::nullopt : std::optional<std::string>(parent), stamp(), {}};
        std::size_t role = pick(3);
        std::vector<rec::ContentBlock> content;
        // One to four blocks, so a message never has empty content.
        std::size_t blocks = 1 + pick(4);
        for (std::size_t i = 0; i < blocks; ++i) content.push_back(block(role == 1));
        if (role == 0) m.message = rec::UserMessageData{std::move(content), stamp()};
        else if (role == 1)
            m.message = rec::AssistantMessageData{std::move(content), stamp(), "anthropic", std::nullopt};
        else
            m.message = rec::ToolResultMessageData{"call_" + id(), "read_file", std::move(content), pick(5) == 0, stamp()};
        return m;
    }
};

// A python3 process that times one pass of json.loads over the file's
// lines each time it reads a line from its input.
class Reference {
public:
    // Sets up one pipe to the child's input and one from its output. When a pipe or the fork
    // fails, the descriptors opened so far are closed and both streams stay null, which makes
    // pass() return -1 and lets the benchmark go on without a reference.
    void start(const std::string& file) {
        int to[2], from[2];
        if (::pipe(to) != 0) return;
        if (::pipe(from) != 0) {
            ::close(to[0]);
            ::close(to[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to[0], 0);
            ::dup2(from[1], 1);
            ::close(to[0]);
            ::close(to[1]);
            ::close(from[0]);
            ::close(from[1]);
            // The file is read and split before the loop, so only parsing is timed. The flush is
            // needed because Python buffers output to a pipe, and pass() would otherwise wait for
            // a line that stays in the buffer.
            const char* script =
                "import json,sys,time\n"
                "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
                "for _ in sys.stdin:\n"
                "    t = time.perf_counter()\n"
                "    for l in lines: json.loads(l)\n"
                "    print(time.perf_counter() - t, flush=True)\n";
            ::execlp("python3", "python3", "-c", script, file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        // The parent has just closed its copies of the child's ends. If it kept the write end of
        // the output pipe, it would never see end of file after the child exits.
        if (pid_ < 0) {
            ::close(to[1]);
            ::close(from[0]);
            return;
        }
        in_ = ::fdopen(to[1], "w");
        out_ = ::fdopen(from[0], "r");
    }
    // Seconds of one pass, or -1.
    double pass() {
        if (!in_ || !out_) return -1;
        std::fputs("go\n", in_);
        // Without the flush the request would stay in our buffer while both processes wait for
        // each other.
        std::fflush(in_);
        char buf[128] = {0};
        // Blocks until the child has finished its pass, so the two sides do not run their measured
        // work at the same time.
        if (!std::fgets(buf, sizeof buf, out_)) return -1;
        return std::atof(buf);
    }
    void stop() {
        // Closing the input comes before the wait: end of file ends the script's loop, and without
        // it waitpid would not return. Resetting the members afterwards makes a second call
        // harmless.
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        in_ = out_ = nullptr;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // Stays -1 until start() forks, so stop() has no process to wait for when nothing was started.
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

// Takes a copy, so the caller's list keeps its order. The list must not be empty. For an even
// count the upper middle value is returned: 1, 2, 3, 4 gives index 2, which is 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    double mb = 20;
    int runs = 5;
    std::string file;
    bool keep = false;
    bool reference = true;
    // An option with a value counts only when another argument follows, and the increment steps
    // over that value. Unknown arguments are ignored.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc) mb = std::atof(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (a == "--file" && i + 1 < argc) file = argv[++i];
        else if (a == "--keep") keep = true;
        else if (a == "--no-reference") reference = false;
    }
    if (file.empty())
        file = (std::filesystem::temp_directory_path() / ("bench_json_read_" + std::to_string(::getpid()) + ".jsonl"))
                   .string();

    // Generate the lines with our own writer.
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    {
        // The scope closes the output file at its end, so all lines are on hand before the Python
        // process opens it.
        Gen g;
        std::string parent;
        // A path given with --file is where the generated lines go: its former content is
        // replaced, and without --keep the file is removed after a successful run.
        std::ofstream f(file, std::ios::binary);
        while (bytes < static_cast<std::size_t>(mb * 1024 * 1024)) {
            rec::Entry e = g.entry(parent);
            std::string line = mj::to_text(e);
            // The id of this entry becomes the parent of the next, which chains the records like a
            // session. The cast hands std::visit the variant base class itself.
            parent = std::visit([](const auto& x) { return x.id; }, static_cast<const std::variant<rec::MessageEntry, rec::ModelChangeEntry, rec::CompactionEntry>&>(e));
            f << line << '\n';
            // The added 1 is the line break, so the total is the size of the file. The line that
            // reaches the target is kept whole, so the file may be slightly larger than asked.
            bytes += line.size() + 1;
            lines.push_back(std::move(line));
        }
    }

    // Ours: every line through the record reader.
    // Python's json.loads on the same lines, timed inside Python: one
    // process that reads the file once and times one pass each time it is
    // asked, so that its passes alternate with ours and a change in the
    // machine's load touches both alike.
    Reference py;
    if (reference) py.start(file);

    std::vector<double> ours, theirs, ratios;
    std::size_t ok = 0;
    for (int r = 0; r < runs; ++r) {
        // Reset for each pass, so the check after the loop looks at the last pass alone.
        ok = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& line : lines) {
            // Each record is built and destroyed inside the timed section, so the cost of freeing
            // it counts too.
            auto e = mj::from_text<rec::Entry>(line);
            if (e) ++ok;
            else if (r == 0 && ok == 0) std::cerr << "read error: " << e.error().message << "\n";
        }
        auto t1 = std::chrono::steady_clock::now();
        ours.push_back(std::chrono::duration<double>(t1 - t0).count());
        // A pass without an answer gives -1 and adds no pair. Otherwise the time is divided by our
        // pass just before it: 0.30 s against 0.10 s gives 3, and above 1 means ours was faster.
        if (double t = py.pass(); t > 0) {
            theirs.push_back(t);
            ratios.push_back(t / ours.back());
        }
    }
    py.stop();
    if (ok != lines.size()) {
        std::cerr << "only " << ok << " of " << lines.size() << " lines read\n";
        return 1;
    }
    // Round trip check on the first lines: reading and writing again gives the same text.
    for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), 200); ++i) {
        auto e = mj::from_text<rec::Entry>(lines[i]);
        if (mj::to_text(*e) != lines[i]) {
            std::cerr << "round trip differs on line " << i + 1 << "\n";
            return 1;
        }
    }
    if (!keep) std::filesystem::remove(file);

    double m = median(ours);
    double mbs = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("file: %zu lines, %.1f MB, %d alternating passes each\n", lines.size(), mbs, runs);
    std::printf("record reader (mavo_base::json): median %.3f s  (%.0f MB/s)\n", m, mbs / m);
    // Empty when the reference was left out or no pass of it gave a time. Otherwise ratios holds
    // as many values as theirs, so the median, minimum and maximum below have data.
    if (!theirs.empty()) {
        double pm = median(theirs);
        std::printf("python3 json.loads:              median %.3f s  (%.0f MB/s)\n", pm, mbs / pm);
        // The median of the ratios can differ from the ratio of the medians. With ours 1, 2, 3 and
        // theirs 6, 2, 3 the ratios are 6, 1, 1 with median 1, while the medians 3 and 2 would
        // give 1.5.
        std::printf("ratio python / ours: %.2fx (median of the pass pairs; min %.2fx, max %.2fx)\n", median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    } else {
        std::printf("python3 json.loads: not available\n");
    }
    return 0;
}
