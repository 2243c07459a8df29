#pragma once
// Shared pieces of the application's tests: a host that records events and
// answers dialogs, a private HOME, and a log that keeps its lines.

#include "tarnel_testsupport/process_env.hpp"
#include "tarnel_testsupport/temp_folder.hpp"
#include "src/app/dispatcher.hpp"
#include "src/platform/ipc.hpp"

#include "mavo_ai_llm/lib/types.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/executor.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

namespace mavo_agent_lib::testing {

struct RecordingHost : platform::AppHost {
    std::mutex mutex;
    std::vector<std::pair<std::string, Value>> events;
    std::vector<platform::FileDialogOptions> dialogs;
    std::optional<std::string> open_answer;
    std::optional<std::string> save_answer;

    void emit(const std::string& event, const Value& payload) override {
        std::lock_guard l(mutex);
        events.emplace_back(event, payload);
    }
    void exit(int) override {}
    void pick_files(platform::FileDialogOptions o,
                    std::function<void(std::optional<std::vector<std::string>>)> done) override {
        {
            std::lock_guard l(mutex);
            dialogs.push_back(o);
        }
        if (open_answer) return done(std::vector<std::string>{*open_answer});
        done(std::nullopt);
    }
    void pick_save_path(platform::FileDialogOptions o, std::function<void(std::optional<std::string>)> done) override {
        {
            std::lock_guard l(mutex);
            dialogs.push_back(o);
        }
        done(save_answer);
    }
    void message_dialog(platform::MessageDialogOptions, std::function<void(bool)> done) override { done(false); }
};

// Points `model` at the stand-in model server listening at `server_base`
// (its address without "/v1"), with the key the server expects.
inline void point_at_stand_in(mavo_ai_llm::Model& model, const std::string& server_base) {
    model.id = "stand-in-model";
    model.api = mavo_ai_llm::Api::OpenAiCompletions;
    model.base_url = server_base + "/v1";
    model.headers = mavo_ai_llm::HeaderMap{{"Authorization", "Bearer test-key"}};
}

inline CommandContext context_with(std::shared_ptr<RecordingHost> host) {
    return CommandContext{platform::AppHandle(std::move(host)), {"main", "tarnel://localhost/"}};
}

// A fresh folder under the system's temporary folder, named from prefix,
// that lives as long as the test process: for the index and scratch files a
// whole test program shares. Every such folder goes when the process ends.
inline std::filesystem::path scratch_dir(const std::string& prefix) {
    struct Made {
        std::mutex lock;
        std::vector<std::filesystem::path> dirs;
        ~Made() {
            std::error_code ec;
            for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
        }
    };
    static Made made;
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::filesystem::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
    std::lock_guard g(made.lock);
    made.dirs.emplace_back(tmpl);
    return made.dirs.back();
}

// Points the process-wide wiki at a scratch folder unless the run names one.
inline void use_scratch_wiki_root(const std::string& prefix) {
    if (!std::getenv("MAVO_WIKI_ROOT")) tarnel_testsupport::set_process_env("MAVO_WIKI_ROOT", scratch_dir(prefix).c_str());
}

// A fresh folder used as HOME for the test's life, made where no other run's
// folder can be and removed with all it holds; the old HOME comes back.
class TempHome {
public:
    TempHome() : folder_("tarnel-app-test-") {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", path().c_str(), 1);
    }
    ~TempHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
    }
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path identity_dir() const { return path() / ".tarnel" / "agent" / "default"; }

private:
    tarnel_testsupport::ScratchFolder folder_;
    std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Reads through the stream's buffer in blocks, not a character at a time: some
// files read in tests are megabytes, and test code is compiled unoptimised.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

// Installs a log that keeps every line of every level.
class CapturedLog {
public:
    CapturedLog() {
        sink_ = std::make_shared<Sink>();
        mavo_base::log::detail::uninstall_for_tests();
        auto filter = mavo_base::log::Filter::parse("trace");
        std::vector<mavo_base::log::Output> outs{{sink_, filter.value(), false}};
        (void)mavo_base::log::install(std::make_shared<mavo_base::log::Logger>(std::move(outs)));
    }
    ~CapturedLog() { mavo_base::log::detail::uninstall_for_tests(); }
    bool contains(std::string_view text) const {
        std::lock_guard l(sink_->mutex);
        for (const auto& line : sink_->lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::size_t count(std::string_view text) const {
        std::lock_guard l(sink_->mutex);
        std::size_t n = 0;
        for (const auto& line : sink_->lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

private:
    struct Sink final : mavo_base::log::Sink {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
        void write(std::string_view line) override {
            std::lock_guard l(mutex);
            lines.emplace_back(line);
        }
    };
    std::shared_ptr<Sink> sink_;
};

template <class T>
T run(mavo_base::runtime::Task<T> task) {
    return mavo_base::runtime::block_on(std::move(task));
}

}  // namespace mavo_agent_lib::testing
