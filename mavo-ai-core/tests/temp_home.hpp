/*
 * Gives a test its own HOME folder and puts the environment and disk back afterwards. SetUp saves
 * HOME and MAVO_WIKI_ROOT, points HOME at a new folder and unsets the other; TearDown restores
 * both and deletes the folder. The environment belongs to the whole process, so tests built on
 * this must not overlap within one process.
 */
#pragma once

// A private temporary HOME for one test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mavo_base/fs/folders.hpp"
#include "mavo_base/text/lines.hpp"

namespace tarnel_test {

class TempHome : public ::testing::Test {
public:
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The file's lines, each without its line feed (a carriage return kept).
    static std::vector<std::string> lines(const std::filesystem::path& p) {
        // Held in a local because the pieces are views that may point into it.
        const std::string text = read(p);
        std::vector<std::string> out;
        for (std::string_view line : mavo_base::text::split_lines(text, mavo_base::text::CarriageReturn::Keep))
            out.emplace_back(line);
        return out;
    }

protected:
    void SetUp() override {
        // Saved before the folder is made: TearDown runs even if the assertion below fails, and
        // would otherwise unset variables that had been set.
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        if (const char* w = std::getenv("MAVO_WIKI_ROOT")) old_wiki_ = w;
        auto dir = mavo_base::fs::create_temp_dir("tarnel-test-");
        ASSERT_TRUE(dir.has_value());
        home_ = *dir;
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("MAVO_WIKI_ROOT");
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
        if (old_wiki_) ::setenv("MAVO_WIKI_ROOT", old_wiki_->c_str(), 1);
        else ::unsetenv("MAVO_WIKI_ROOT");
        std::error_code ec;
        // remove_all needs owner rights on the folder, and a test may have taken them away. With
        // ec, failures do not throw.
        std::filesystem::permissions(home_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(home_, ec);
    }

    std::filesystem::path agent() const { return home_ / ".tarnel" / "agent"; }

    std::filesystem::path home_;
    // No value means the variable was unset, which differs from set but empty.
    std::optional<std::string> old_home_;
    std::optional<std::string> old_wiki_;
};

}  // namespace tarnel_test
