/*
 * Runs records through the logger, the process-wide macros, the notices and the background writer,
 * and compares what reaches the outputs. CaptureSink keeps lines in memory and fixed_time stands
 * in for the clock, so most tests can compare whole lines. The installed logger, the notices and
 * their listener are shared by the whole process, so a test that installs a logger must uninstall
 * it before the next one does. With BackgroundWriter, the guard must be released before the output
 * is read.
 */
#include "mavo_base/log/file_writer.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/log/notice.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

using namespace mavo_base::log;
using namespace std::chrono;

namespace log_logger_test {

// The lock is needed because the concurrent test writes to one sink from eight threads.
struct CaptureSink : Sink {
    std::mutex mu;
    std::vector<std::string> lines;
    void write(std::string_view line) override {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
    }
    // Returns a copy and leaves the lines in place, so a second call gives the earlier lines
    // again.
    std::vector<std::string> take() {
        std::lock_guard lk(mu);
        return lines;
    }
};

Filter filter(std::string_view d) { return Filter::parse(d).value(); }

system_clock::time_point fixed_time() {
    return sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{2} + microseconds{123456};
}

// Counts how often it is formatted.
struct Expensive {
    // A pointer, so that copies of the value still count in the same place.
    std::atomic<int>* calls;
};

}  // namespace log_logger_test

// A specialization of fmt::formatter cannot be declared inside log_logger_test, so that namespace
// is closed before it and opened again after it. The string_view base supplies the parsing of the
// format spec.
template <>
struct fmt::formatter<log_logger_test::Expensive> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const log_logger_test::Expensive& e, Ctx& ctx) const {
        // The object is const here, but the counter behind its pointer is not.
        ++*e.calls;
        return fmt::formatter<std::string_view>::format("costly", ctx);
    }
};

namespace log_logger_test {

TEST(Logger, EachOutputHasItsOwnFilter) {
    auto errors = std::make_shared<CaptureSink>();
    auto detailed = std::make_shared<CaptureSink>();
    // The two filters split the four records: the error passes both, the info record and the debug
    // record below mavo_ai_core::session pass only the second, and the debug record of mavo_ai_llm
    // passes neither.
    Logger logger({Output{errors, filter("error"), false},
                   Output{detailed, filter("info,mavo_ai_core::session=debug"), false}},
                  fixed_time);
    logger.log(Level::error, "mavo_agent_lib", "failed");
    logger.log(Level::info, "mavo_agent_lib", "Starting Tarnel...");
    logger.log(Level::debug, "mavo_ai_core::session::tree", "branch");
    logger.log(Level::debug, "mavo_ai_llm", "dropped everywhere");
    EXPECT_EQ(errors->take(), (std::vector<std::string>{"2025-03-01T08:15:02.123456Z ERROR mavo_agent_lib: failed\n"}));
    EXPECT_EQ(detailed->take(), (std::vector<std::string>{
                                    "2025-03-01T08:15:02.123456Z ERROR mavo_agent_lib: failed\n",
                                    "2025-03-01T08:15:02.123456Z  INFO mavo_agent_lib: Starting Tarnel...\n",
                                    "2025-03-01T08:15:02.123456Z DEBUG mavo_ai_core::session::tree: branch\n",
                                }));
    // The logger answers for its outputs together: the first refuses debug, but one that accepts
    // it is enough.
    EXPECT_TRUE(logger.enabled(Level::debug, "mavo_ai_core::session"));
    EXPECT_FALSE(logger.enabled(Level::trace, "mavo_ai_core::session"));
}

TEST(Logger, ColourIsPerOutput) {
    auto plain = std::make_shared<CaptureSink>();
    auto colored = std::make_shared<CaptureSink>();
    // Both outputs get the same record, so the line has to be laid out separately for plain and
    // coloured text.
    Logger logger({Output{plain, filter("error"), false}, Output{colored, filter("error"), true}}, fixed_time);
    logger.log(Level::error, "t", "x");
    EXPECT_EQ(plain->take().at(0).find('\x1b'), std::string::npos);
    EXPECT_NE(colored->take().at(0).find("\x1b[31mERROR"), std::string::npos);
}

TEST(Logger, NoColorEnvironmentTurnsColourOff) {
    const char* old = std::getenv("NO_COLOR");
    // Copied at once, because changing the environment may invalidate the pointer from getenv.
    // Afterwards old only tells whether the variable was set, so the end can restore an empty
    // value and an absent one differently.
    std::string saved = old ? old : "";
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(console_output(filter("error")).color);
    // The argument turns colour off by itself, with NO_COLOR unset.
    EXPECT_FALSE(console_output(filter("error"), false).color);
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(console_output(filter("error")).color);  // empty does not count
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(console_output(filter("error")).color);
    if (old) {
        ::setenv("NO_COLOR", saved.c_str(), 1);
    } else {
        ::unsetenv("NO_COLOR");
    }
}

TEST(Logger, ProcessWideLogMacrosSkipFormattingBelowTheFilter) {
    auto sink = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<Logger>(std::vector<Output>{Output{sink, filter("warn,mavo_ai_agent=debug"), false}},
                                           fixed_time);
    ASSERT_TRUE(install(logger));
    // Even the same logger is refused a second time, so the slot must be emptied before another
    // install.
    auto again = install(logger);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), InstallError::already_installed);

    std::atomic<int> calls{0};
    Expensive e{&calls};
    // Info is below the global warn, and trace is below the debug given to mavo_ai_agent. The
    // count must stay 0 for the builder form too, whose field is then not formatted either.
    MAVO_LOG_INFO("mavo_ai_core::session", "delta {}", e);
    MAVO_LOG_TRACE("mavo_ai_agent::loop", "delta {}", e);
    MAVO_LOG_AT(Level::info, "mavo_ai_core").field("payload", e).message("delta");
    EXPECT_EQ(calls.load(), 0);

    MAVO_LOG_WARN("mavo_ai_core::session", "slow {}", e);
    MAVO_LOG_DEBUG("mavo_ai_agent::loop", "step {} of {}", 2, 5);
    // message() comes last in the chain, yet the line shows the fields after the message.
    MAVO_LOG_AT(Level::error, "mavo_agent_lib").field("code", 7).field("what", e).message("failed after {} tries", 3);
    write(Level::error, "mavo_agent_lib", "plain");
    write(Level::info, "mavo_agent_lib", "not shown");
    // One count comes from the slow warning and one from the what field; the step line formats
    // only integers.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(sink->take(), (std::vector<std::string>{
                                "2025-03-01T08:15:02.123456Z  WARN mavo_ai_core::session: slow costly\n",
                                "2025-03-01T08:15:02.123456Z DEBUG mavo_ai_agent::loop: step 2 of 5\n",
                                "2025-03-01T08:15:02.123456Z ERROR mavo_agent_lib: failed after 3 tries code=7 what=costly\n",
                                "2025-03-01T08:15:02.123456Z ERROR mavo_agent_lib: plain\n",
                            }));

    // The macro is one statement: it behaves inside an unbraced if/else.
    bool other = false;
    // The condition is never true. If the macro opened a bare if of its own, the else would bind
    // to that one and other would stay false.
    if (calls.load() < 0)
        MAVO_LOG_ERROR("t", "never");
    else
        other = true;
    EXPECT_TRUE(other);

    mavo_base::log::detail::uninstall_for_tests();
    EXPECT_EQ(installed(), nullptr);
    // With no logger installed the macro must skip its formatting as well, so the count stays at
    // 2.
    MAVO_LOG_ERROR("t", "after {}", e);
    EXPECT_EQ(calls.load(), 2);
}

TEST(Notices, TellEachTextOnceToTheLogAndTheListener) {
    // Texts already told are remembered across the process, so a second run in the same process
    // would otherwise get false for them.
    mavo_base::log::detail::forget_notices_for_tests();
    auto file = std::make_shared<CaptureSink>();
    auto errors_only = std::make_shared<CaptureSink>();
    // Notices go out as warnings with notice:: before their target. The directive notice=warn
    // therefore lets them into this output, while the ordinary warning meets the global error
    // level and is dropped.
    auto logger = std::make_shared<Logger>(std::vector<Output>{Output{file, filter("error,notice=warn"), false},
                                                               Output{errors_only, filter("error"), false}},
                                           fixed_time);
    ASSERT_TRUE(install(logger));
    std::vector<std::string> heard;
    on_notice([&](const Notice& n) { heard.push_back(n.target + ": " + n.text); });
    const auto before = notices_after(0);
    // Numbering may already have moved on, so the checks count from the last number in use and not
    // from 0.
    const std::uint64_t start = before.empty() ? 0 : before.back().seq;

    MAVO_LOG_WARN("mavo_ai_core::session", "an ordinary warning");
    EXPECT_TRUE(MAVO_NOTICE("mavo_ai_core::session", "Session file left out of the list: {}: {}", "/s/a.jsonl",
                            "no header"));
    EXPECT_TRUE(notice("mavo_agent_lib::skills", "Skill not loaded: /k/SKILL.md: too large"));
    // The same text again (the list read again) is not told again.
    EXPECT_FALSE(notice("mavo_ai_core::session", "Session file left out of the list: /s/a.jsonl: no header"));

    EXPECT_EQ(file->take(), (std::vector<std::string>{
                                "2025-03-01T08:15:02.123456Z  WARN notice::mavo_ai_core::session: Session file left "
                                "out of the list: /s/a.jsonl: no header\n",
                                "2025-03-01T08:15:02.123456Z  WARN notice::mavo_agent_lib::skills: Skill not loaded: "
                                "/k/SKILL.md: too large\n",
                            }));
    EXPECT_TRUE(errors_only->take().empty());
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "mavo_ai_core::session: Session file left out of the list: /s/a.jsonl: no header",
                         "mavo_agent_lib::skills: Skill not loaded: /k/SKILL.md: too large"}));
    auto kept = notices_after(start);
    ASSERT_EQ(kept.size(), 2u);
    // Numbers follow each other without a gap, and notices_after leaves out the number it is
    // given, so a reader can pass the last one it saw.
    EXPECT_EQ(kept[1].seq, kept[0].seq + 1);
    EXPECT_EQ(kept[0].text, "Session file left out of the list: /s/a.jsonl: no header");
    EXPECT_EQ(notices_after(kept[0].seq).size(), 1u);
    EXPECT_TRUE(notices_after(kept[1].seq).empty());

    // The listener holds heard by reference, so it must be taken off before this test returns. The
    // notice told after this leaves heard at two.
    on_notice({});
    mavo_base::log::detail::uninstall_for_tests();
    // With no log installed a notice is still kept for the page.
    EXPECT_TRUE(notice("t", "told with no log installed"));
    EXPECT_EQ(notices_after(kept[1].seq).size(), 1u);
    EXPECT_EQ(heard.size(), 2u);
}

TEST(BackgroundWriter, FullQueueDropsNewLinesWithoutBlocking) {
    std::promise<void> entered;
    std::promise<void> release;
    auto release_f = release.get_future().share();
    std::vector<std::string> written;  // only the writer thread touches it until joined
    bool first = true;
    auto started = BackgroundWriter::start(
        [&](std::string_view line) {
            if (line.empty()) return;
            written.emplace_back(line);
            if (first) {
                first = false;
                entered.set_value();
                release_f.wait();
            }
        },
        4);
    ASSERT_TRUE(started);
    auto& [writer, guard] = *started;
    writer->write("first\n");
    // Without this wait the first line might still take a place in the queue, and the drop count
    // would depend on timing.
    entered.get_future().wait();  // the writer is now stuck inside its output
    // The writes end while the output is still stuck; the limit only bounds
    // a write that would wait for the output (which then fails, not hangs).
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 10; ++i) writer->write("line " + std::to_string(i) + "\n");
    });
    const bool wrote_while_stuck = writes.wait_for(seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(wrote_while_stuck) << "a write waited for the stuck output";
    // The output must be let go before leaving, or the waiting writes and the writer thread could
    // never finish.
    if (!wrote_while_stuck) {
        release.set_value();
        writes.wait();
        guard.release();
        return;
    }
    EXPECT_EQ(writer->dropped(), 6u);
    release.set_value();
    // Release waits for the queued lines and the end of the writer thread, which is what allows
    // written to be read next without a lock.
    guard.release();
    EXPECT_EQ(written, (std::vector<std::string>{"first\n", "line 0\n", "line 1\n", "line 2\n", "line 3\n"}));
    // After the guard is gone, lines are dropped, not queued.
    writer->write("late\n");
    EXPECT_EQ(writer->dropped(), 7u);
}

TEST(BackgroundWriter, GuardReleaseFlushesQueuedLinesToTheFile) {
    const tarnel_testsupport::ScratchFolder scratch("tarnel-log-test-");
    const auto& dir = scratch.path();
    auto path = dir / "mavo-agent.log";
    {
        // The inner block closes the file, so its line is on disk before the writer opens it.
        std::ofstream old(path);
        old << "left from the previous run\n";
    }
    auto opened = BackgroundWriter::open_file(path);
    ASSERT_TRUE(opened);
    auto& [writer, guard] = *opened;
    Logger logger({Output{writer, filter("error"), false}}, fixed_time);
    for (int i = 0; i < 5000; ++i) logger.log(Level::error, "mavo_agent_lib", fmt::format("record {}", i));
    logger.log(Level::info, "mavo_agent_lib", "Starting Tarnel...");
    // Queued lines reach the file by the end of this call; reading earlier could find only part of
    // them.
    guard.release();
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "left from the previous run") << "a log is added to, never emptied";
    int n = 0;
    // n is both the number expected next and the count, so a lost, repeated or swapped record
    // fails at its place. The info line would show up here as a wrong extra line.
    while (std::getline(in, line)) {
        EXPECT_EQ(line, fmt::format("2025-03-01T08:15:02.123456Z ERROR mavo_agent_lib: record {}", n));
        ++n;
    }
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(writer->dropped(), 0u);
    std::filesystem::remove_all(dir);
}

TEST(BackgroundWriter, OpenFileReportsFailure) {
    auto r = BackgroundWriter::open_file("/nonexistent-dir-for-tarnel/x.log");
    EXPECT_FALSE(r);
}

TEST(Logger, ConcurrentLoggingKeepsLinesWhole) {
    std::mutex mu;
    std::vector<std::string> out;
    auto started = BackgroundWriter::start([&](std::string_view s) {
        if (s.empty()) return;
        std::lock_guard lk(mu);
        out.emplace_back(s);
    });
    ASSERT_TRUE(started);
    auto& [writer, guard] = *started;
    auto direct = std::make_shared<CaptureSink>();
    // No clock is passed, so the times are real and the lines are matched against a pattern
    // instead of fixed text.
    Logger logger({Output{writer, filter("info"), false}, Output{direct, filter("info"), false}});
    constexpr int threads = 8, per = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The references
        // stay valid because the threads are joined before the end of the test.
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; ++i) {
                std::vector<Field> fields{{"thread", std::to_string(t)}, {"i", std::to_string(i)}};
                logger.log(Level::info, "mavo_ai_agent::loop", "delta", fields);
            }
        });
    }
    // Joining comes before the release, since lines written after it would be dropped. Each output
    // must then hold 8 * 2000 = 16000 lines.
    for (auto& t : ts) t.join();
    guard.release();
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO mavo_ai_agent::loop: delta thread=\d i=\d+\n)");
    ASSERT_EQ(out.size(), std::size_t(threads * per));
    for (const auto& l : out) ASSERT_TRUE(std::regex_match(l, form)) << l;
    EXPECT_EQ(direct->take().size(), std::size_t(threads * per));
    // Each thread's lines keep their order.
    std::vector<int> next(threads, 0);
    // Lines of different threads may mix freely. Within one thread i must rise by one from 0, so
    // next[t] is the value expected from it.
    for (const auto& l : out) {
        auto tpos = l.find("thread=") + 7;
        // Reads a single digit, as does the pattern above, so this works for at most ten threads.
        int t = l[tpos] - '0';
        int i = std::stoi(l.substr(l.find(" i=") + 3));
        ASSERT_EQ(i, next[t]++);
    }
}

}  // namespace log_logger_test
