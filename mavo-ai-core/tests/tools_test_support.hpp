#pragma once

// Shared set-up of the file tool tests: a private HOME with a working folder
// "proj" in it.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "mavo_ai_core/tools/tool.hpp"
#include "temp_home.hpp"

namespace tarnel_test {

class ToolsTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        cwd_ = home_ / "proj";
        std::filesystem::create_directories(cwd_);
    }

    static std::string text_of(const mavo_ai_core::tools::ToolOutput& out) {
        if (out.content.size() != 1) return "<" + std::to_string(out.content.size()) + " blocks>";
        const auto* t = out.content[0].get_if<mavo_ai_llm::TextContent>();
        return t ? t->text : "<not text>";
    }

    // Sets a file's modification time, in seconds since 1970.
    static void set_mtime(const std::filesystem::path& p, long seconds) {
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }

    std::filesystem::path cwd_;
};

}  // namespace tarnel_test
