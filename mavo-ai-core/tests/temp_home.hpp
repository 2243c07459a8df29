#pragma once

// A private temporary HOME for one test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mavo_base/fs/folders.hpp"

namespace tarnel_test {

class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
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
        std::error_code ec;
        std::filesystem::permissions(home_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(home_, ec);
    }

    std::filesystem::path agent() const { return home_ / ".tarnel" / "agent"; }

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

    std::filesystem::path home_;
    std::optional<std::string> old_home_;
    std::optional<std::string> old_wiki_;
};

}  // namespace tarnel_test
