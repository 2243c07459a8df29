/*
 * Builds a small folder tree on disk and asks an AssetScope which percent-encoded paths it will
 * resolve and open. TempTree supplies allowed files, settings files and links that lead elsewhere,
 * and its enc method turns a tree-relative name into the encoded absolute path that resolve takes.
 * Resolving and opening are separate steps: resolve gives back a path, and open_resolved takes
 * that path later and can still refuse it. One test changes HOME for the whole process and puts it
 * back at its end.
 */
#include "src/platform/asset_scope.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace mavo_agent_lib::platform {
namespace asset_scope_test {

namespace fs = std::filesystem;

// The home folder stands for a user's HOME, docs for a folder that may be served, and outside for
// one that no test puts in a scope. The files hold a single "x" because these tests mostly ask
// whether a path is allowed, not what it contains.
struct TempTree {
    fs::path root;
    TempTree() {
        root = tarnel_testsupport::temp_folder("tarnel-scope-");
        for (auto d : {"home/.tarnel/agent/default", "home/.ssh", "docs", "outside"})
            fs::create_directories(root / d);
        for (auto f : {"home/.tarnel/agent/settings.json", "home/.tarnel/agent/models.json",
                       "home/.tarnel/agent/default/pic.png", "home/.tarnel/agent/default/notes.json",
                       "home/.ssh/id_rsa", "docs/a b.png", "outside/secret.txt"})
            std::ofstream(root / f) << "x";
        // Both links have names inside docs but targets elsewhere, so a check of the path as
        // written would pass them. The first leads to the settings file, the second out of the
        // docs folder altogether.
        fs::create_symlink(root / "home/.tarnel/agent/settings.json", root / "docs/link.json");
        fs::create_symlink(root / "outside/secret.txt", root / "docs/escape.txt");
    }
    ~TempTree() { fs::remove_all(root); }
    // Escapes only spaces and "#", so "docs/a b.png" ends in "docs/a%20b.png". Everything else
    // goes through unchanged, including "..", "~" and "%"; a file name holding a "%" would need
    // its own escape added here.
    std::string enc(const std::string& rel) const {
        std::string p = (root / rel).string(), out;
        for (char c : p) out += c == ' ' ? std::string("%20") : c == '#' ? std::string("%23") : std::string(1, c);
        return out;
    }
};

TEST(AssetScope, ServesOnlyInsideTheRootsAndNeverTheAgentSettings) {
    TempTree t;
    AssetScope scope({t.root / "home/.tarnel", t.root / "docs", t.root / "missing"});
    // Three roots are given but the folder "missing" was never made, so it is dropped without
    // failing the construction.
    EXPECT_EQ(scope.roots().size(), 2u);
    // The refused cases differ in what gives them away: two name settings files directly, two
    // climb out with "..", two go through links, one lies outside the roots, one does not exist,
    // and one is not absolute. Notes.json beside them shows that the .json ending alone is no
    // reason to refuse.
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {t.enc("home/.tarnel/agent/default/pic.png"), true},
        {t.enc("home/.tarnel/agent/default/notes.json"), true},  // identity folders stay reachable
        {t.enc("docs/a b.png"), true},
        {t.enc("home/.tarnel/agent/settings.json"), false},
        {t.enc("home/.tarnel/agent/models.json"), false},
        {t.enc("home/.tarnel/agent/default/../settings.json"), false},
        {t.enc("docs/link.json"), false},       // a link to the settings file
        {t.enc("docs/escape.txt"), false},      // a link out of the scope
        {t.enc("docs/../outside/secret.txt"), false},
        {t.enc("home/.ssh/id_rsa"), false},
        {t.enc("docs/none.png"), false},
        {"relative/path", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.resolve(c.path).has_value(), c.allowed) << c.path;
    // The answer is the decoded path with its links resolved. Comparing with the canonical form
    // keeps this true where the temporary folder is itself reached through a link.
    EXPECT_EQ(*scope.resolve(t.enc("docs/a b.png")), fs::canonical(t.root / "docs/a b.png"));
}

// These paths need not exist: the answer here follows from their text. A .json file directly in
// .tarnel/agent is private at whatever depth that folder lies, while one a level further down,
// another extension or another parent folder is not.
TEST(AssetScope, PrivateFilesAreTheAgentFoldersJson) {
    EXPECT_TRUE(is_private_config_file("/h/.tarnel/agent/settings.json"));
    EXPECT_TRUE(is_private_config_file("/h/.config/.tarnel/agent/tasks.json"));
    EXPECT_FALSE(is_private_config_file("/h/.tarnel/agent/default/x.json"));
    EXPECT_FALSE(is_private_config_file("/h/.tarnel/agent/settings.md"));
    EXPECT_FALSE(is_private_config_file("/h/other/agent/settings.json"));
}

// The agent's settings kept in a dotfiles folder inside the scope, a hard
// link to them, and the copies an editor leaves in the agent folder are
// refused by what they are.
TEST(AssetScope, TheSettingsAreRefusedHoweverTheyAreReached) {
    TempTree t;
    const char* was = std::getenv("HOME");
    // Copied into a string before setenv, which may invalidate the pointer getenv gave. The
    // optional keeps an unset HOME apart from an empty one, so that the end of the test can
    // restore either.
    const std::optional<std::string> old_home = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("HOME", (t.root / "home").c_str(), 1);
    const fs::path agent = t.root / "home/.tarnel/agent";
    fs::create_directories(t.root / "docs/dotfiles");
    // The move has to come before the link is made, because create_symlink fails on a name that is
    // already taken. Afterwards the real settings file lies in docs, inside the scope, and the
    // agent folder holds only a link to it.
    fs::rename(agent / "settings.json", t.root / "docs/dotfiles/settings.json");
    fs::create_symlink(t.root / "docs/dotfiles/settings.json", agent / "settings.json");
    // A hard link has no target to follow, so resolving the path leaves "docs/hard.png", which
    // looks like an ordinary picture. Only the identity of the file shows that it is the settings.
    fs::create_hard_link(t.root / "docs/dotfiles/settings.json", t.root / "docs/hard.png");
    fs::create_directories(agent / "backup");
    // The first two names do not end in .json, and the third lies in a subfolder, so a rule about
    // .json files directly in the agent folder would miss all of them. The default folder must
    // stay reachable all the same, as the last case checks.
    for (auto f : {"settings.json~", "#models.json#", "backup/settings.json"}) std::ofstream(agent / f) << "x";
    AssetScope scope({t.root / "home/.tarnel", t.root / "docs"});
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {t.enc("docs/dotfiles/settings.json"), false},
        {t.enc("docs/hard.png"), false},
        {t.enc("home/.tarnel/agent/settings.json~"), false},
        {t.enc("home/.tarnel/agent/#models.json#"), false},
        {t.enc("home/.tarnel/agent/backup/settings.json"), false},
        {t.enc("docs/a b.png"), true},
        {t.enc("home/.tarnel/agent/default/pic.png"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.resolve(c.path).has_value(), c.allowed) << c.path;
    // Reached even when a case above fails, because EXPECT records the failure and carries on. An
    // ASSERT in that loop would return early and leave HOME pointing at a deleted tree.
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
}

// The file the scope let through is the file served: a folder on its path
// replaced by a link (to where the agent's settings lie) after the check
// leads elsewhere, and the open is refused.
TEST(AssetScope, ServesTheFileItCheckedWhateverLinkIsSwappedInAfter) {
    TempTree t;
    fs::create_directories(t.root / "docs/pics");
    std::ofstream(t.root / "docs/pics/page.png") << "checked";
    // Has the same name as the checked file, so after the swap the old path still leads to a real
    // file. The refusal below therefore cannot come from a missing file, and the differing
    // contents would show which one was read.
    std::ofstream(t.root / "home/.tarnel/agent/page.png") << "private";
    AssetScope scope({t.root / "docs"});
    auto checked = scope.resolve(t.enc("docs/pics/page.png"));
    ASSERT_TRUE(checked) << checked.error();
    auto opened = scope.open_resolved(*checked);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->read_all(100).value_or(""), "checked");
    // Another program moves the folder away and puts a link in its place.
    fs::rename(t.root / "docs/pics", t.root / "docs/moved");
    fs::create_symlink(t.root / "home/.tarnel/agent", t.root / "docs/pics");
    // Uses the path resolved before the swap, without resolving again, so the refusal has to come
    // from the open itself.
    auto swapped = scope.open_resolved(*checked);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "asset not allowed by scope");
}

}  // namespace asset_scope_test
}  // namespace mavo_agent_lib::platform
