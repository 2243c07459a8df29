#include "mavo_ai_core/path_utils.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "temp_home.hpp"

namespace path_utils_test {

namespace pu = mavo_ai_core::path_utils;
namespace fs = std::filesystem;

class PathUtils : public tarnel_test::TempHome {};

TEST_F(PathUtils, ExpandTilde) {
    const std::string h = home_.string();
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"~", h},
        {"~/", h},
        {"~//", h},
        {"~/notes/x.md", h + "/notes/x.md"},
        {"~//notes", h + "/notes"},
        {"~owner", "~owner"},
        {"~owner/x", "~owner/x"},
        {"a/~", "a/~"},
        {"/abs/x", "/abs/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pu::expand_tilde(c.in).string(), c.out) << c.in;
}

TEST_F(PathUtils, ResolvePath) {
    const std::string h = home_.string();
    const fs::path base = "/w/proj";
    struct Case {
        const char* in;
        std::string out;
    };
    const Case cases[] = {
        {"a/../b", "/w/proj/b"},
        {"./a/./b/", "/w/proj/a/b"},
        {"../sibling/x", "/w/sibling/x"},
        {"../../../../x", "/x"},
        {"/abs/./x/../y", "/abs/y"},
        {"/c/Users/x", "/c/Users/x"},  // a drive form on other systems, a plain path here
        {"//double//slash", "/double/slash"},
        {"~/notes/x.md", h + "/notes/x.md"},
        {"~owner", "/w/proj/~owner"},
        {"", "/w/proj"},
        {"a\\b", "/w/proj/a\\b"},  // a backslash is a character of the name
    };
    for (const auto& c : cases) EXPECT_EQ(pu::resolve_path(c.in, base).string(), c.out) << c.in;
}

TEST_F(PathUtils, ResolveRelativeBaseAgainstWorkingFolder) {
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(pu::resolve_path("x", "rel"), cwd / "rel" / "x");
}

TEST_F(PathUtils, NormalizeForCompare) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/home/bob/", "/home/bob"},
        {"/home//bob/./x/../y", "/home/bob/y"},
        {"/", "/"},
        {"/..", "/"},
        {"a/../..", ".."},
        {"/Home/Bob", "/Home/Bob"},  // case counts
    };
    for (const auto& c : cases) EXPECT_EQ(pu::normalize_for_compare(c.in), c.out) << c.in;
}

TEST_F(PathUtils, StartsWithNormalizedComparesWholeComponents) {
    struct Case {
        const char* root;
        const char* path;
        bool inside;
    };
    const Case cases[] = {
        {"/home/bob", "/home/bob", true},
        {"/home/bob", "/home/bob/", true},
        {"/home/bob", "/home/bob/notes.txt", true},
        {"/home/bob/", "/home/bob/a/b", true},
        {"/home/bob", "/home/bobby", false},
        {"/home/bob", "/home/bobby/x", false},
        {"/home/bob", "/home/bob/../bobby/x", false},
        {"/home/bob", "/home/bob/x/../../bob/y", true},
        {"/home/bob", "/home/BOB/x", false},
        {"/home/bob", "/home", false},
        {"/", "/anything", true},
        {"/home/bob", "home/bob/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pu::starts_with_normalized(c.root, c.path), c.inside) << c.root << " vs " << c.path;
    }
}

TEST_F(PathUtils, IsWithinRoots) {
    const std::string h = home_.string();
    struct Case {
        std::string path;
        fs::path wd;
        std::optional<fs::path> second;
        bool inside;
    };
    const Case cases[] = {
        {h + "/notes.txt", "/dev/proj", home_, true},
        {"~/notes.txt", "/dev/proj", home_, true},
        {h + "by/x", "/dev/proj", home_, false},  // a sibling of home whose name extends it
        {"/dev/other/x", "/dev/proj", std::nullopt, true},
        {"/dev/proj/x", "/dev/proj", std::nullopt, true},
        {"/x", "/dev/proj", std::nullopt, false},
        {"/devx/y", "/dev/proj", std::nullopt, false},
        {"/anything", "/", std::nullopt, true},  // a working folder without parent is the root
        {"/etc/passwd", "/home/u/proj", home_, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pu::is_within_roots(c.path, c.wd, c.second), c.inside) << c.path << " in " << c.wd;
    }
}

TEST_F(PathUtils, ResolvedPathIsTheCheckedPath) {
    // What the write tool checks and what it then writes are one path.
    const fs::path wd = home_ / "proj";
    const fs::path resolved = pu::resolve_path("../../outside/x", wd);
    EXPECT_FALSE(pu::is_within_roots(resolved.string(), wd, home_))
        << resolved;  // home's parent's child is outside home and outside wd's parent
    const fs::path inside = pu::resolve_path("../sibling/x", wd);
    EXPECT_TRUE(pu::is_within_roots(inside.string(), wd, std::nullopt));
}

}  // namespace path_utils_test
