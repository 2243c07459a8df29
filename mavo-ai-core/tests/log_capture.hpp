/*
 * Replaces the process-wide log with one that stores each line in a shared sink, and uninstalls it
 * when the object dies. Two captures alive at once would disturb each other, since both act on the
 * one global log.
 */
#pragma once

// Installs a process-wide log that keeps its lines, for tests of log output.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mavo_base/log/log.hpp"

namespace tarnel_test {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        mavo_base::log::detail::uninstall_for_tests();
        auto filter = mavo_base::log::Filter::parse("trace");
        auto logger = std::make_shared<mavo_base::log::Logger>(
            std::vector<mavo_base::log::Output>{{sink_, *filter, false}});
        (void)mavo_base::log::install(logger);
    }
    ~LogCapture() { mavo_base::log::detail::uninstall_for_tests(); }

    // Returns a copy made under the lock, so callers can walk it while other threads go on
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mu);
        return sink_->lines;
    }
    // Lines that contain `text`.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    struct Sink : mavo_base::log::Sink {
        void write(std::string_view line) override {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        }
        mutable std::mutex mu;
        std::vector<std::string> lines;
    };
    // Shared with the logger, so the sink lives as long as either needs it.
    std::shared_ptr<Sink> sink_;
};

}  // namespace tarnel_test
