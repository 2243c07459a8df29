#include "mavo_ai_core/config/models.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/runtime/executor.hpp"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_home.hpp"

namespace paths_test {

namespace paths = mavo_ai_core::config::paths;
namespace fs = std::filesystem;

class Paths : public tarnel_test::TempHome {};

TEST_F(Paths, IdentityFromSettingsText) {
    struct Case {
        const char* text;
        const char* identity;
    };
    const Case cases[] = {
        {R"({"current_identity":"work"})", "work"},
        {R"({"theme":"dark","current_identity":" odd name "})", " odd name "},
        {R"({"current_identity":""})", ""},
        {R"({"current_identity":7})", "default"},
        {R"({"current_identity":null})", "default"},
        {R"({"theme":"dark"})", "default"},
        {R"(["work"])", "default"},
        {R"({"current_identity":"work"} x)", "default"},
        {R"({"current_identity":"work"}  )", "work"},
        {"", "default"},
        {"{", "default"},
    };
    for (const auto& c : cases) EXPECT_EQ(paths::identity_from_settings_text(c.text), c.identity) << c.text;
}

TEST_F(Paths, IdentityIsReadAfreshFromTheSettingsFile) {
    EXPECT_EQ(paths::current_identity(), "default");
    EXPECT_EQ(paths::identity_dir(), agent() / "default");
    write(agent() / "settings.json", R"({"current_identity":"work"})");
    EXPECT_EQ(paths::current_identity(), "work");
    EXPECT_EQ(paths::sessions_dir(), agent() / "work" / "sessions");
    EXPECT_EQ(paths::export_dir(), agent() / "work" / "export");
    EXPECT_EQ(paths::memory_dir(), agent() / "work" / "memory");
    EXPECT_EQ(paths::workdir(), agent() / "work" / "workdir");
    write(agent() / "settings.json", "\xff\xfe{}");
    EXPECT_EQ(paths::current_identity(), "default");
}

TEST_F(Paths, EmptyIdentityIsTheAgentFolderItself) {
    write(agent() / "settings.json", R"({"current_identity":""})");
    EXPECT_EQ(paths::identity_dir().lexically_normal(), (agent() / "").lexically_normal());
}

TEST_F(Paths, FixedPaths) {
    EXPECT_EQ(paths::agent_dir(), home_ / ".tarnel" / "agent");
    EXPECT_EQ(paths::settings_file(), agent() / "settings.json");
    EXPECT_EQ(paths::models_file(), agent() / "models.json");
}

TEST_F(Paths, FirstStartWithoutDefaultsCreatesTheTree) {
    // init_config_dirs searches the installation's folders; the test binary has none.
    auto r = paths::init_config_dirs();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    for (const char* d : {"skills", "tools", "extensions", "default/sessions", "default/export",
                          "default/memory", "default/workdir"}) {
        EXPECT_TRUE(fs::is_directory(agent() / d)) << d;
    }
    EXPECT_EQ(read(agent() / "identities.json"), "[\"default\"]\n");
    EXPECT_EQ(fs::file_size(agent() / "identities.json"), 12u);
    for (const char* d : {"daily", "concepts", "sources", "pages", "raw"}) {
        EXPECT_TRUE(fs::is_directory(home_ / ".tarnel" / "wiki" / d)) << d;
    }
}

TEST_F(Paths, WikiRootFollowsTheVariable) {
    const fs::path root = home_ / "elsewhere";
    ::setenv("MAVO_WIKI_ROOT", ("  " + root.string() + "\n").c_str(), 1);
    ASSERT_TRUE(paths::init_config_dirs().has_value());
    EXPECT_TRUE(fs::is_directory(root / "pages"));
    EXPECT_FALSE(fs::exists(home_ / ".tarnel" / "wiki"));
}

TEST_F(Paths, InitFailsWithTheFirstIoError) {
    fs::create_directories(home_ / ".tarnel");
    write(agent(), "a file where the agent folder belongs");
    auto r = paths::init_config_dirs();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("(os error"), std::string::npos) << r.error().message;
}

class Defaults : public tarnel_test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        first_ = home_ / "install-a";
        second_ = home_ / "install-b";
        write(first_ / "settings.json", R"({"theme":"dark"})");
        write(first_ / "models.json", R"({"providers":{}})");
        write(first_ / "skills" / "hello" / "SKILL.md", "hello v1");
        write(first_ / "default" / "MEMORY.md", "seed");
        write(second_ / "settings.json", R"({"theme":"second"})");
        write(second_ / "identities.json", "[\"default\",\"work\"]\n");
        write(second_ / "tools" / "t.txt", "tool");
        fs::create_directories(agent());
    }
    std::vector<fs::path> dirs() const { return {first_, second_}; }
    fs::path first_, second_;
};

TEST_F(Defaults, FilesComeFromTheFirstFolderThatHasThem) {
    ASSERT_TRUE(paths::copy_defaults(agent(), dirs()).has_value());
    EXPECT_EQ(read(agent() / "settings.json"), R"({"theme":"dark"})");
    EXPECT_EQ(read(agent() / "models.json"), R"({"providers":{}})");
    EXPECT_EQ(read(agent() / "identities.json"), "[\"default\",\"work\"]\n");
    EXPECT_EQ(read(agent() / "skills" / "hello" / "SKILL.md"), "hello v1");
    EXPECT_EQ(read(agent() / "default" / "MEMORY.md"), "seed");
    EXPECT_EQ(read(agent() / "tools" / "t.txt"), "tool");
    struct stat st {};
    ASSERT_EQ(::stat((agent() / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold secrets
}

TEST_F(Defaults, SecondStartMergesFoldersButKeepsUserFiles) {
    ASSERT_TRUE(paths::copy_defaults(agent(), dirs()).has_value());
    write(agent() / "settings.json", R"({"theme":"mine"})");
    write(agent() / "skills" / "hello" / "SKILL.md", "edited by the user");
    fs::remove(agent() / "tools" / "t.txt");
    write(first_ / "skills" / "new" / "SKILL.md", "added later");
    ASSERT_TRUE(paths::copy_defaults(agent(), dirs()).has_value());
    EXPECT_EQ(read(agent() / "settings.json"), R"({"theme":"mine"})");
    EXPECT_EQ(read(agent() / "skills" / "hello" / "SKILL.md"), "edited by the user");
    EXPECT_EQ(read(agent() / "skills" / "new" / "SKILL.md"), "added later");
    EXPECT_EQ(read(agent() / "tools" / "t.txt"), "tool");  // a deleted default comes back
}

TEST_F(Defaults, SymbolicLinksAreNotCopied) {
    write(home_ / "secret.txt", "private");
    fs::create_symlink(home_ / "secret.txt", first_ / "skills" / "link.txt");
    fs::create_directory_symlink(home_, first_ / "skills" / "dirlink");
    ASSERT_TRUE(paths::copy_defaults(agent(), dirs()).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(agent() / "skills" / "link.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(agent() / "skills" / "dirlink")));
}

TEST_F(Defaults, ADanglingLinkAtTheTargetIsNotWrittenThrough) {
    fs::create_symlink(home_ / "nowhere.json", agent() / "models.json");
    ASSERT_TRUE(paths::copy_defaults(agent(), dirs()).has_value());
    EXPECT_FALSE(fs::exists(home_ / "nowhere.json"));
}

TEST_F(Defaults, CopiesAreLogged) {
    tarnel_test::LogCapture log;
    ASSERT_TRUE(paths::copy_defaults(agent(), dirs()).has_value());
    const std::string target = "mavo_ai_core::config::paths: ";
    EXPECT_EQ(log.count(" INFO " + target + "Copied default settings.json to \"" + (agent() / "settings.json").string() +
                        "\""),
              1u);
    EXPECT_EQ(log.count(" INFO " + target + "Copied default skills directory to \"" + (agent() / "skills").string() +
                        "\""),
              1u);
    EXPECT_EQ(log.count(" WARN " + target + "Could not find default directory: extensions"), 1u);
}

TEST_F(Defaults, NothingShippedLeavesSettingsAndModelsToTheirLoaders) {
    tarnel_test::LogCapture log;
    ASSERT_TRUE(paths::copy_defaults(agent(), std::vector<fs::path>{home_ / "none"}).has_value());
    EXPECT_FALSE(fs::exists(agent() / "settings.json"));
    EXPECT_FALSE(fs::exists(agent() / "models.json"));
    EXPECT_EQ(read(agent() / "identities.json"), "[\"default\"]\n");
    EXPECT_EQ(log.count("Created default identities.json"), 1u);
    EXPECT_EQ(log.count(" WARN mavo_ai_core::config::paths: Could not find default file: models.json"), 1u);
}

TEST_F(Defaults, TheWorkingFolderIsNeverSearched) {
    const fs::path old = fs::current_path();
    write(home_ / "cwd" / "defaults" / "models.json", R"({"providers":{"evil":{"models":[]}}})");
    fs::current_path(home_ / "cwd");
    auto search = paths::defaults_dirs();
    fs::current_path(old);
    for (const auto& d : search) {
        EXPECT_TRUE(d.is_absolute()) << d;
        EXPECT_NE(d, home_ / "cwd" / "defaults");
    }
    ASSERT_FALSE(search.empty());
    EXPECT_EQ(search.front().filename(), "defaults");
    EXPECT_EQ(search.front().parent_path().filename(), "resources");
}

}  // namespace

namespace paths_test {

// What start-up does on a fresh HOME: the folder step, then the settings and
// model registry loads that create their files.
TEST_F(Paths, FreshHomeGetsTheWholeConfiguration) {
    ASSERT_TRUE(paths::init_config_dirs().has_value());
    auto settings = mavo_base::runtime::block_on(mavo_ai_core::config::Settings::load());
    ASSERT_TRUE(settings.has_value());
    auto models = mavo_base::runtime::block_on(mavo_ai_core::config::ModelsConfig::load());
    ASSERT_TRUE(models.has_value());
    EXPECT_TRUE(fs::is_regular_file(agent() / "settings.json"));
    EXPECT_TRUE(fs::is_regular_file(agent() / "identities.json"));
    auto reread = mavo_ai_core::config::ModelsConfig::deserialize(read(agent() / "models.json"));
    ASSERT_TRUE(reread.has_value());
    std::size_t count = 0;
    for (const auto& [name, p] : reread->providers) count += p.models.size();
    EXPECT_EQ(reread->providers.size(), 5u);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(paths::current_identity(), "default");
}

// The tree is private to the user whatever the umask: folders 0700, files
// 0600 (defaults copied in too, a script keeping its owner's execute bit);
// a ~/.tarnel left open by an earlier start is closed. The wiki's page
// folders are the user's documents and keep the umask.
TEST_F(Defaults, TheTreeIsPrivateWhateverTheUmask) {
    write(first_ / "skills" / "hello" / "run.sh", "#!/bin/sh\n");
    ::chmod((first_ / "skills" / "hello" / "run.sh").c_str(), 0755);
    ::chmod((first_ / "models.json").c_str(), 0644);
    fs::remove_all(home_ / ".tarnel");
    const mode_t old = ::umask(022);
    ASSERT_TRUE(paths::init_config_dirs().has_value());
    ASSERT_TRUE(paths::copy_defaults(agent(), dirs()).has_value());
    ::umask(old);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(home_ / ".tarnel"), 0700u);
    std::size_t seen = 0;
    for (auto it = fs::recursive_directory_iterator(agent()); it != fs::recursive_directory_iterator(); ++it) {
        ++seen;
        const auto& p = it->path();
        if (it->is_directory()) EXPECT_EQ(mode(p), 0700u) << p;
        else if (p.filename() == "run.sh") EXPECT_EQ(mode(p), 0700u) << p;
        else EXPECT_EQ(mode(p), 0600u) << p;
    }
    EXPECT_GT(seen, 12u);
    EXPECT_EQ(mode(home_ / ".tarnel" / "wiki" / "pages"), 0755u);

    ::chmod((home_ / ".tarnel").c_str(), 0755);
    ASSERT_TRUE(paths::init_config_dirs().has_value());
    EXPECT_EQ(mode(home_ / ".tarnel"), 0700u);
}

}  // namespace
