#include "mavo_ai_core/path_utils.hpp"

#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/fs/folders.hpp"

#include <sys/stat.h>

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

namespace path_check_test {

namespace pu = mavo_ai_core::path_utils;
namespace fs = std::filesystem;

class PathCheck : public tarnel_test::TempHome {};

// Every rule of the one path check against each use: what passes, and the
// start of the refusal for what does not.
TEST_F(PathCheck, Table) {
    const fs::path proj = home_ / "proj";
    fs::create_directories(proj);
    write(proj / "a.txt", "a\n");
    write(agent() / "settings.json", "{\"proxy\":{\"password\":\"p\"}}");
    auto outside_dir = mavo_base::fs::create_temp_dir("tarnel-outside-");
    ASSERT_TRUE(outside_dir);
    const fs::path out = *outside_dir;
    write(out / "x.txt", "outside\n");
    fs::create_symlink(out, proj / "out");
    fs::create_symlink(agent() / "settings.json", proj / "innocent.txt");
    fs::create_symlink("/proc/self", proj / "me");
    ASSERT_EQ(::mkfifo((proj / "pipe").c_str(), 0600), 0);

    // The copies the program itself keeps of a secret file: a damaged
    // settings file is set aside when the settings are saved, and the save
    // writes a temporary file beside it first (left there when the save is
    // killed: made again here under the very name the save gave it).
    write(agent() / "settings.json", "{\"proxy\":{\"password\":\"p\"},}");
    fs::path temporary;
    mavo_base::fs::detail::mid_write_hook() = [&](const fs::path& file) {
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().native().starts_with(".settings.json.")) temporary = e.path();
    };
    const auto saved = mavo_ai_core::config::Settings::defaults().save_blocking();
    mavo_base::fs::detail::mid_write_hook() = nullptr;
    ASSERT_TRUE(saved);
    ASSERT_FALSE(temporary.empty());
    write(temporary, "{\"proxy\":{\"password\":\"p\"}}");
    fs::path kept;
    for (const auto& e : fs::directory_iterator(agent()))
        if (e.path().filename().native().starts_with("settings.json.corrupt-")) kept = e.path();
    ASSERT_FALSE(kept.empty());
    fs::create_symlink(kept, proj / "kept.txt");
    write(agent() / "models.json.corrupt-20240102-030405-2", "{\"key\":\"sk-literal\"}");

    // A user who keeps both files in a dotfiles folder, linked from the
    // agent folder, and the copies editors and users leave of them.
    const fs::path dotfiles = home_ / "dotfiles" / "tarnel";
    fs::create_directories(dotfiles);
    fs::rename(agent() / "settings.json", dotfiles / "settings.json");
    fs::create_symlink(dotfiles / "settings.json", agent() / "settings.json");
    write(dotfiles / "tarnel-models.json", "{\"key\":\"sk-literal\"}");
    fs::create_symlink(dotfiles / "tarnel-models.json", agent() / "models.json");
    fs::create_hard_link(dotfiles / "settings.json", proj / "hard.txt");
    fs::create_hard_link(dotfiles / "tarnel-models.json", home_ / "models-hard.txt");
    for (const fs::path& copy : {agent() / "settings.json~", agent() / "#models.json#", agent() / "models.json-2026",
                                 agent() / "backup" / "settings.json", agent() / "backup" / ".settings.json.swp",
                                 agent() / "default" / "identities.json.bak", dotfiles / ".settings.json.swp",
                                 dotfiles / "tarnel-models.json~", agent() / "default" / "workdir" / "settings.json",
                                 agent() / "default" / "workdir" / "app" / "settings.json"})
        write(copy, "{\"proxy\":{\"password\":\"p\"}}");
    fs::create_symlink(agent() / "backup" / "settings.json", proj / "backup.txt");

    const std::string outside = std::string(pu::kOutsideRootsText);
    const std::string secret = "Refused: ";
    const std::string fifo = "Not a regular file: " + (proj / "pipe").string() + " is a named pipe (FIFO)";
    struct Case {
        std::string path;
        pu::PathUse use;
        bool parent_refs;
        std::string refused;  // empty: passes
    };
    using U = pu::PathUse;
    const std::vector<Case> cases = {
        {"a.txt", U::ModelRead, true, ""},
        {"a.txt", U::Write, true, ""},
        {std::string("a.txt\0.png", 10), U::ModelRead, true, "Path contains a NUL character: a.txt\\x00.png"},
        {std::string("a.txt\0x", 7), U::UserRead, true, "Path contains a NUL character"},
        {std::string("a.txt\0x", 7), U::Write, true, "Path contains a NUL character"},
        {"a\x01.txt", U::ModelRead, true, "Path contains a control character: a\\x01.txt"},
        {"a\n.txt", U::Write, true, "Path contains a control character"},
        {"../proj/a.txt", U::ModelRead, true, ""},
        {"../proj/a.txt", U::ModelRead, false, "Path may not contain \"..\""},
        {"../../../../../../etc/x", U::Write, true, outside},
        {"out/x.txt", U::ModelRead, true, ""},  // reading has no folder rule
        {"out/x.txt", U::Write, true, outside},
        {"out/new/y.txt", U::Write, true, outside},
        {"pipe", U::ModelRead, true, fifo},
        {"pipe", U::UserRead, true, fifo},
        {"pipe", U::Write, true, fifo},
        {"/dev/zero", U::ModelRead, true, "Not a regular file: /dev/zero is a character device"},
        {"/dev/zero", U::UserRead, true, "Not a regular file: /dev/zero is a character device"},
        {"/dev/zero", U::Write, true, outside},
        {"~/.tarnel/agent/settings.json", U::Write, true, secret},
        {agent().string() + "/settings.json", U::ModelRead, true, secret},
        {"~/.tarnel/agent/models.json", U::ModelRead, true, secret},
        {"innocent.txt", U::ModelRead, true, secret},
        {"/proc/self/environ", U::ModelRead, true, secret},
        {"me/environ", U::ModelRead, true, secret},
        {"/proc/thread-self/environ", U::ModelRead, true, secret},
        {kept.string(), U::ModelRead, true, secret},
        {kept.string(), U::Write, true, secret},
        {"kept.txt", U::ModelRead, true, secret},
        {temporary.string(), U::ModelRead, true, secret},
        {"~/.tarnel/agent/models.json.corrupt-20240102-030405-2", U::ModelRead, true, secret},
        {agent().string() + "/settings.json", U::UserRead, true, ""},
        {kept.string(), U::UserRead, true, ""},
        {"~/.tarnel/agent/default/x.json", U::ModelRead, true, ""},
        // The files themselves, however reached.
        {"~/dotfiles/tarnel/settings.json", U::ModelRead, true, secret},
        {"~/dotfiles/tarnel/settings.json", U::Write, true, secret},
        {"~/dotfiles/tarnel/tarnel-models.json", U::ModelRead, true, secret},
        {"hard.txt", U::ModelRead, true, secret},
        {"~/models-hard.txt", U::ModelRead, true, secret},
        // Copies named after them in the agent folder's tree.
        {"~/.tarnel/agent/settings.json~", U::ModelRead, true, secret},
        {"~/.tarnel/agent/#models.json#", U::ModelRead, true, secret},
        {"~/.tarnel/agent/models.json-2026", U::ModelRead, true, secret},
        {"~/.tarnel/agent/backup/settings.json", U::ModelRead, true, secret},
        {"~/.tarnel/agent/backup/settings.json", U::Write, true, secret},
        {"~/.tarnel/agent/backup/.settings.json.swp", U::ModelRead, true, secret},
        {"~/.tarnel/agent/default/identities.json.bak", U::ModelRead, true, secret},
        {"backup.txt", U::ModelRead, true, secret},
        // Copies beside where a linked file really is.
        {"~/dotfiles/tarnel/.settings.json.swp", U::ModelRead, true, secret},
        {"~/dotfiles/tarnel/tarnel-models.json~", U::ModelRead, true, secret},
        // The projects in an identity's work folder have settings of their own.
        {"~/.tarnel/agent/default/workdir/settings.json", U::ModelRead, true, ""},
        {"~/.tarnel/agent/default/workdir/app/settings.json", U::Write, true, ""},
    };
    for (const auto& c : cases) {
        pu::PathRule rule{.use = c.use, .allow_parent_refs = c.parent_refs, .working_dir = proj,
                          .second_root = home_};
        auto r = pu::check_path(c.path, proj, rule);
        const std::string shown = pu::printable_path(c.path);
        if (c.refused.empty()) {
            EXPECT_TRUE(r) << shown << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << shown;
            EXPECT_TRUE(r.error().starts_with(c.refused)) << shown << ": " << r.error();
        }
    }
    fs::remove_all(out);
}

TEST_F(PathCheck, AnOpenedFileIsJudgedByWhereItReallyIs) {
    write(agent() / "models.json", "{\"key\":\"sk-literal\"}");
    const fs::path link = home_ / "notes.txt";
    write(link, "notes\n");
    auto checked = pu::check_path(link.string(), home_, {.use = pu::PathUse::ModelRead});
    ASSERT_TRUE(checked);
    // Swapped for a link to a secret file after the check.
    fs::remove(link);
    fs::create_symlink(agent() / "models.json", link);
    auto opened = pu::open_checked(*checked, pu::PathUse::ModelRead);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Refused: ")) << opened.error();
    EXPECT_NE(opened.error().find("models.json"), std::string::npos);
}

TEST_F(PathCheck, AFolderOpenedByItsHandleIgnoresLinksSwappedInLater) {
    const fs::path ws = home_ / "ws";
    fs::create_directories(ws / "inside");
    auto outside_dir = mavo_base::fs::create_temp_dir("tarnel-outside-");
    ASSERT_TRUE(outside_dir);
    const fs::path out = *outside_dir;
    fs::create_symlink(ws / "inside", ws / "swap");
    auto checked = pu::check_path("swap/f.txt", ws, {.use = pu::PathUse::Write, .working_dir = ws, .second_root = home_});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->real, ws / "inside" / "f.txt");
    auto folder = pu::open_checked_folder(checked->real.parent_path(), false);
    ASSERT_TRUE(folder);
    fs::remove(ws / "swap");
    fs::create_symlink(out, ws / "swap");
    write(folder->entry("f.txt"), "through the handle");
    EXPECT_EQ(read(ws / "inside" / "f.txt"), "through the handle");
    EXPECT_TRUE(fs::is_empty(out));

    // A link put where a checked folder was: the walk refuses it.
    fs::rename(ws / "inside", ws / "moved");
    fs::create_symlink(out, ws / "inside");
    auto again = pu::open_checked_folder(checked->real.parent_path(), true);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("changed while it was being written"), std::string::npos) << again.error();
    EXPECT_TRUE(fs::is_empty(out));
    fs::remove_all(out);
}

}  // namespace path_check_test
