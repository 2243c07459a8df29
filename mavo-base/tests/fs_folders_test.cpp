#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"

namespace {

using namespace mavo_base::fs;
namespace stdfs = std::filesystem;

// Saves and restores the variables a test changes.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "TMPDIR"}) {
            const char* cur = std::getenv(v);
            saved_[v] = cur ? std::optional<std::string>(cur) : std::nullopt;
        }
        // Tests may run in parallel processes: one folder per test and process.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = stdfs::path(::testing::TempDir()) /
               ("mavo_folders_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
    void TearDown() override {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        stdfs::remove_all(dir_);
    }
    static unsigned mode_of(const stdfs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::map<std::string, std::optional<std::string>> saved_;
    stdfs::path dir_;
};

TEST_F(Folders, HomeFromEnvironmentElsePasswordDatabase) {
    ::setenv("HOME", "/some/home", 1);
    EXPECT_EQ(home_dir(), stdfs::path("/some/home"));
    ::unsetenv("HOME");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir) << "no password entry for this user";
    const stdfs::path expected(pw->pw_dir);
    EXPECT_EQ(home_dir(), expected);
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_dir(), expected);
}

TEST_F(Folders, LocalDataFollowsXdgOnlyWhenAbsolute) {
    ::setenv("HOME", "/h", 1);
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    EXPECT_EQ(local_data_dir(), stdfs::path("/xdg/data"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(local_data_dir(), stdfs::path("/h/.local/share"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(local_data_dir(), stdfs::path("/h/.local/share"));
}

TEST_F(Folders, TempDirFromTmpdirElseTmp) {
    ::setenv("TMPDIR", dir_.c_str(), 1);
    EXPECT_EQ(temp_dir(), dir_);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), stdfs::path("/tmp"));
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_dir(), stdfs::path("/tmp"));
}

TEST_F(Folders, TempFilesArePrivateAndUnique) {
    ::setenv("TMPDIR", dir_.c_str(), 1);
    std::set<stdfs::path> names;
    for (int i = 0; i < 20; ++i) {
        auto f = create_temp_file("mavo-", ".txt");
        ASSERT_TRUE(f.has_value()) << f.error().message;
        EXPECT_EQ(f->path.parent_path(), dir_);
        EXPECT_TRUE(f->path.filename().string().starts_with("mavo-"));
        EXPECT_TRUE(f->path.filename().string().ends_with(".txt"));
        EXPECT_EQ(mode_of(f->path), 0600u);
        EXPECT_EQ(::write(f->fd, "x", 1), 1);
        ::close(f->fd);
        names.insert(f->path);
    }
    EXPECT_EQ(names.size(), 20u);

    auto d = create_temp_dir("mavo-dir-");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(mode_of(*d), 0700u);

    auto missing = create_temp_file_in(dir_ / "no" / "such");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(Folders, AtomicWriteCreatesReplacesAndKeepsMode) {
    const auto file = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomic(file, "one").has_value());
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "one");
    EXPECT_EQ(mode_of(file), 0644u);

    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(write_file_atomic(file, "two, longer").has_value());
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "two, longer");
    EXPECT_EQ(mode_of(file), 0640u);

    // Nothing but the target is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(Folders, AtomicWriteOfSecretsIsPrivate) {
    const auto fresh = dir_ / "keys.json";
    ASSERT_TRUE(write_file_atomic(fresh, "secret", {.secret = true}).has_value());
    EXPECT_EQ(mode_of(fresh), 0600u);

    const auto old = dir_ / "old-keys.json";
    std::ofstream(old) << "x";
    ::chmod(old.c_str(), 0644);
    ASSERT_TRUE(write_file_atomic(old, "secret", {.secret = true}).has_value());
    EXPECT_EQ(mode_of(old), 0600u);
}

TEST_F(Folders, AtomicWriteIntoMissingFolderFails) {
    auto r = write_file_atomic(dir_ / "missing" / "f.txt", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

}  // namespace
