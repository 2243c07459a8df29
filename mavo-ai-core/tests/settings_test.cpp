/*
 * Pins the JSON text of Settings and what loading, saving and changing do to the settings file.
 * The SettingsText tests work on strings alone, while the SettingsFile tests run in a temporary
 * home, drive the asynchronous calls to completion with block_on and then read the file back. Both
 * groups compare with one golden text, so a changed default, key order or number format fails in
 * several places. The later tests cover two copies changing one file, and a file the reader
 * refuses, which must be kept aside before anything replaces it.
 */
#include "mavo_ai_core/config/settings.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tarnel_testsupport/unprivileged.hpp>

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/unreadable.hpp"
#include "mavo_base/runtime/executor.hpp"
#include "temp_home.hpp"

namespace settings_test {

using namespace mavo_ai_core::config;
namespace paths = mavo_ai_core::config::paths;
namespace rt = mavo_base::runtime;

// Compared byte for byte, so key order, the two-space indent and the absence of a final newline
// all count. Optionals without a value are written as null rather than left out. The threshold has
// to print as 0.8; a float widened to double before printing would give 0.800000011920929.
constexpr std::string_view kDefaultSettingsText = R"({
  "active_provider": null,
  "active_model": null,
  "active_api_type": null,
  "default_context_tokens": 128000,
  "default_thinking_level": "Medium",
  "keybindings": {
    "quit": null,
    "submit": null,
    "new_line": null,
    "history_prev": null,
    "history_next": null,
    "autocomplete": null,
    "command_palette": null,
    "tree_selector": null,
    "skill_selector": null
  },
  "compaction": {
    "enabled": true,
    "threshold": 0.8,
    "keep_recent_tokens": 20000
  },
  "retry": {
    "enabled": true,
    "max_retries": 3,
    "base_delay_ms": 1000,
    "max_delay_ms": 60000
  },
  "images": {
    "auto_resize": false,
    "max_width": null,
    "max_height": null
  },
  "skills": [],
  "shell_command_prefix": null,
  "steering_mode": "OneAtATime",
  "follow_up_mode": "OneAtATime",
  "extensions": {},
  "enable_skill_commands": true,
  "block_images": false,
  "esc_behavior": "ImmediateStop",
  "proxy": {
    "enabled": false,
    "proxy_type": "",
    "host": "",
    "port": 0,
    "username": null,
    "password": null
  },
  "channels": [],
  "language": "en",
  "theme": "light"
})";

TEST(SettingsText, DefaultsWriteTheGoldenText) {
    EXPECT_EQ(Settings::defaults().serialize(), kDefaultSettingsText);
}

// A key missing from the text need not take the value that Settings::defaults() writes. The
// thinking level is Minimal here but Medium in the golden text, so a file reduced to {} reads
// differently from one freshly created.
TEST(SettingsText, EmptyObjectReadsAsTheMissingKeyColumn) {
    auto s = Settings::deserialize("{}");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_FALSE(s->active_provider);
    EXPECT_EQ(s->default_context_tokens, 128000u);
    EXPECT_EQ(s->default_thinking_level, ThinkingLevel::Minimal);
    EXPECT_EQ(s->language, "en");
    EXPECT_EQ(s->theme, "light");
    EXPECT_FALSE(s->images.auto_resize);
    EXPECT_EQ(s->compaction, CompactionSettings{});
    // With this one field set, a default-constructed Settings must equal the whole result, which
    // also checks the fields not named above.
    Settings expected;
    expected.default_thinking_level = ThinkingLevel::Minimal;
    EXPECT_EQ(*s, expected);
}

// Shows how lenient the reader is: unknown keys are ignored at the top level and inside
// compaction, whitespace around the object is allowed, and an empty string stays distinct from
// null.
TEST(SettingsText, AcceptedValues) {
    struct Case {
        const char* text;
        // A plain function pointer is enough because none of the lambdas in the table captures
        // anything.
        bool (*check)(const Settings&);
    };
    // Some rows mark a boundary or a surprise. 4294967295 is the largest 32-bit unsigned value and
    // 65535 the largest 16-bit one. An images object without auto_resize reads it as true, though
    // leaving out images altogether gives false. A threshold of 2.5 is accepted, so no upper limit
    // of 1 applies. A key repeated inside extensions takes its last value, and two channels of the
    // same name are both kept.
    const Case cases[] = {
        {R"({"active_model": null})", [](const Settings& s) { return !s.active_model; }},
        {R"({"active_model": ""})", [](const Settings& s) { return s.active_model == ""; }},
        {R"({"default_thinking_level": "Xhigh"})",
         [](const Settings& s) { return s.default_thinking_level == ThinkingLevel::Xhigh; }},
        {R"({"default_context_tokens": 4294967295})",
         [](const Settings& s) { return s.default_context_tokens == 4294967295u; }},
        {R"({"current_identity": "work", "future": [1, {"a": 2}]})",
         [](const Settings& s) { return s == [] { Settings d; d.default_thinking_level = ThinkingLevel::Minimal; return d; }(); }},
        {R"({"images": {}})", [](const Settings& s) { return s.images.auto_resize && !s.images.max_width; }},
        {R"({"images": {"max_width": null}})", [](const Settings& s) { return !s.images.max_width; }},
        {R"({"compaction": {}})", [](const Settings& s) { return s.compaction == CompactionSettings{}; }},
        {R"({"compaction": {"threshold": 1}})", [](const Settings& s) { return s.compaction.threshold == 1.0f; }},
        {R"({"compaction": {"threshold": 2.5, "future": 1}})",
         [](const Settings& s) { return s.compaction.threshold == 2.5f; }},
        {R"({"proxy": {"port": 65535}})", [](const Settings& s) { return s.proxy.port == 65535; }},
        {R"({"theme": "solarized"})", [](const Settings& s) { return s.theme == "solarized"; }},
        {R"({"esc_behavior": "AbortAndProcessQueue"})",
         [](const Settings& s) { return s.esc_behavior == EscBehavior::AbortAndProcessQueue; }},
        {R"({"extensions": {"a": 1, "a": 2}})", [](const Settings& s) { return s.extensions.at("a") == 2; }},
        {R"({"channels": [{"name": "feishu"}, {"name": "feishu", "enabled": true}]})",
         [](const Settings& s) { return s.channels.size() == 2 && !s.channels[0].enabled; }},
        {" \n{}\n ", [](const Settings&) { return true; }},
    };
    for (const auto& c : cases) {
        auto s = Settings::deserialize(c.text);
        // The assertion ends the test at the first text that fails to read, because the check
        // below dereferences the result.
        ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().message;
        EXPECT_TRUE(c.check(*s)) << c.text;
    }
}

// The counterpart of the table above. Null is refused for a plain string or a nested struct though
// optionals take it, enum names are case-sensitive, and a repeated known field is an error even
// when both values agree.
TEST(SettingsText, RefusedValues) {
    struct Case {
        const char* text;
        const char* message_start;  // "" when only the failure matters
    };
    // The numeric rows sit just outside the accepted ranges: 4294967296 is one more than 32 bits
    // hold, and 65536 one more than a 16-bit port. A byte order mark before the object and text
    // after it are refused as well.
    const Case cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF{}", ""},
        {"{} x", ""},
        {R"({"language": null})", "invalid type: null, expected a string"},
        {R"({"default_thinking_level": "medium"})", "unknown variant `medium`, expected one of"},
        {R"({"esc_behavior": "immediatestop"})", "unknown variant `immediatestop`"},
        {R"({"default_context_tokens": -1})", ""},
        {R"({"default_context_tokens": 1.5})", ""},
        {R"({"default_context_tokens": 4294967296})", ""},
        {R"({"theme": "a", "theme": "a"})", "duplicate field `theme`"},
        {R"({"compaction": {"enabled": true, "enabled": true}})", "duplicate field `enabled`"},
        {R"({"compaction": null})", "invalid type: null, expected struct CompactionSettings"},
        {R"({"proxy": null})", "invalid type: null, expected struct ProxySettings"},
        {R"({"channels": null})", ""},
        {R"({"compaction": {"keep_recent_tokens": 1.5}})", ""},
        {R"({"compaction": {"keep_recent_tokens": -1}})", ""},
        {R"({"compaction": {"keep_recent_tokens": "1"}})", ""},
        {R"({"proxy": {"port": 65536}})", ""},
        {R"([])", ""},
    };
    for (const auto& c : cases) {
        auto s = Settings::deserialize(c.text);
        ASSERT_FALSE(s.has_value()) << c.text;
        // rfind with position 0 can match only at the start, so this is a prefix test. An empty
        // message_start matches at 0 whatever the message says, which leaves such rows checking
        // only that reading failed.
        EXPECT_EQ(s.error().message.rfind(c.message_start, 0), 0u) << c.text << ": " << s.error().message;
        // An error for non-empty text must say where it occurred. The empty text is exempt from
        // that check.
        if (*c.text) {
            EXPECT_NE(s.error().message.find(" at line "), std::string::npos) << s.error().message;
        }
    }
}

// Writes values that differ from the defaults and reads them back. Equality alone would miss a
// change in formatting that still parses, so two pieces of the text are compared as well.
TEST(SettingsText, RoundTrip) {
    Settings s;
    s.active_provider = "openai";
    s.active_model = "gpt-4o";
    s.default_thinking_level = ThinkingLevel::High;
    s.keybindings.quit = "ctrl+q";
    // These braces fill the members by position, as do those for images, proxy and the channel
    // below. Reordering members of those structs can therefore change the meaning of this test
    // without a compile error wherever the types still convert.
    s.compaction = {false, 0.65f, 12345};
    s.images = {true, 800, std::nullopt};
    // The second entry holds a quote, a backslash and a newline, all of which JSON must escape.
    s.skills = {"a", "b \"q\" \\ \n"};
    s.extensions["z"] = nlohmann::json::parse(R"({"b": 1, "a": [true, null]})");
    s.extensions["y"] = 1.5;
    s.proxy = {true, "socks5", "127.0.0.1", 1080, "u", "p"};
    s.channels.push_back({"feishu", true, "websocket", "id", "secret", std::nullopt, std::nullopt, std::nullopt, "lark",
                          std::vector<std::string>{"ou_1", "ou_2"}});
    s.language = "zh";
    s.theme = "dark";
    const std::string text = s.serialize();
    auto back = Settings::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, s);
    // The float nearest 0.65 is about 0.649999976, so the short form appears only if the number is
    // printed at float precision.
    EXPECT_NE(text.find("\"threshold\": 0.65,"), std::string::npos);
    // The extension was parsed with b before a, yet it is written with a first because
    // nlohmann::json sorts object keys by default. The nested lines also follow the two-space
    // indent of the whole file.
    EXPECT_NE(text.find(R"("z": {
      "a": [
        true,
        null
      ],
      "b": 1
    })"),
              std::string::npos)
        << text;
}

// The value form orders its keys differently from the text form: active_api_type comes first here,
// while serialize() starts with active_provider. Code that needs the file's layout has to use
// serialize().
TEST(SettingsText, ValueFormListsKeysInByteOrder) {
    const auto v = Settings::defaults().to_value();
    ASSERT_TRUE(v.is_object());
    // Equals the number of top-level keys in the golden text, so a new setting has to be added to
    // both.
    EXPECT_EQ(v.size(), 21u);
    EXPECT_EQ(v.begin().key(), "active_api_type");
    // The value must already hold 0.8 as a double, not the widened float, or dump() would show the
    // extra digits.
    EXPECT_EQ(v["compaction"]["threshold"].dump(), "0.8");
    EXPECT_TRUE(v["proxy"]["password"].is_null());
}

class SettingsFile : public tarnel_test::TempHome {};

// Loading has a side effect: with no file present it writes the defaults and returns them. The
// file can hold a proxy password and channel secrets, and mode 0600 limits it to its owner.
TEST_F(SettingsFile, MissingFileIsCreatedWithTheDefaults) {
    auto s = rt::block_on(Settings::load());
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_EQ(read(paths::settings_file()), kDefaultSettingsText);
    struct stat st {};
    ASSERT_EQ(::stat(paths::settings_file().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A failed load reports the error instead of falling back to defaults, and it does not touch the
// file. Text that decodes but does not fit gives a serialization error, while bytes that are not
// UTF-8 give an IO error.
TEST_F(SettingsFile, LoadFailuresKeepTheFile) {
    write(paths::settings_file(), R"({"language": null})");
    auto s = rt::block_on(Settings::load());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().to_string().rfind("Serialization error: invalid type: null", 0), 0u) << s.error().to_string();
    EXPECT_EQ(read(paths::settings_file()), R"({"language": null})");

    // The byte 0xff never occurs in valid UTF-8, so this fails before any JSON is looked at.
    write(paths::settings_file(), "\xff");
    auto unreadable = rt::block_on(Settings::load());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().to_string(), "IO error: stream did not contain valid UTF-8");
}

// Reading ignores unknown keys, so a save has to take them from the file on disk and merge them
// into what it writes. Writing the record alone would lose the current identity, which is stored
// in this same file.
TEST_F(SettingsFile, SaveKeepsTheIdentityAndOtherUnknownKeys) {
    write(paths::settings_file(), R"({"current_identity": "work", "theme": "light", "x_future": {"b": 1, "a": 2}})");
    ASSERT_EQ(paths::current_identity(), "work");
    auto s = rt::block_on(Settings::load());
    ASSERT_TRUE(s.has_value());
    s->theme = "dark";
    ASSERT_TRUE(rt::block_on(s->save()).has_value());
    EXPECT_EQ(paths::current_identity(), "work");
    const std::string text = read(paths::settings_file());
    // The known keys come first in their usual order, ending with theme, and the unknown ones
    // follow. Keys nested in an unknown value come out sorted, so x_future changes from b, a to a,
    // b.
    EXPECT_TRUE(text.ends_with(R"(  "theme": "dark",
  "current_identity": "work",
  "x_future": {
    "a": 2,
    "b": 1
  }
})")) << text;
    auto again = Settings::deserialize(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->theme, "dark");
}

TEST_F(SettingsFile, SaveIntoAnUnwritableFolderIsAnIoError) {
    // Root writes through any mode: the test runs as another user instead.
    if (tarnel_testsupport::running_as_root()) return tarnel_testsupport::run_current_test_unprivileged();
    std::filesystem::create_directories(agent());
    // Read and execute still allow looking up paths in the folder, but without write permission no
    // file can be created there.
    std::filesystem::permissions(agent(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Makes sure the mode really takes effect for this process; otherwise the save would succeed
    // and the failure below would mislead.
    ASSERT_NE(::access(agent().c_str(), W_OK), 0) << "privileges that ignore file modes";
    auto r = rt::block_on(Settings::defaults().save());
    ASSERT_FALSE(r.has_value());
    // The answer names the file.
    EXPECT_EQ(r.error().to_string(),
              "IO error: Could not save " + paths::settings_file().string() + ": Permission denied (os error 13)");
}

// Two windows on one home each hold the settings as they read them: each
// change writes only itself and keeps what the other saved meanwhile, also
// when made to a copy taken earlier (the model switch saves one in the
// background).
TEST_F(SettingsFile, AChangeKeepsWhatAnotherWindowSavedMeanwhile) {
    auto first = rt::block_on(Settings::load());
    auto second = rt::block_on(Settings::load());
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Taken before any change, so it still has the light theme, no model and the proxy switched
    // off. It serves further down as an outdated base.
    const Settings copy_before = *first;

    ASSERT_TRUE(rt::block_on(first->update([](Settings& s) { s.theme = "dark"; })).has_value());
    // The second copy was read before the theme became dark. Its update must apply the function to
    // what the file holds now and then refresh the copy, which is why the dark theme shows up in
    // it.
    ASSERT_TRUE(rt::block_on(second->update([](Settings& s) { s.language = "zh"; })).has_value());
    EXPECT_EQ(second->theme, "dark") << "the window's copy holds what was written";
    ASSERT_TRUE(rt::block_on(first->update([](Settings& s) { s.active_model = "m-1"; })).has_value());
    // Chosen again in a window that showed it already: still a change.
    ASSERT_TRUE(rt::block_on(second->update([](Settings& s) { s.theme = "light"; })).has_value());
    // Only the function's effect may reach the file. If copy_before were written as a whole, the
    // language would return to en and the model to null. The call returns the settings as written,
    // compared with a fresh load below.
    auto late = rt::block_on(Settings::change_file([](Settings& s) { s.proxy.enabled = true; }, copy_before));
    ASSERT_TRUE(late.has_value());

    auto now = rt::block_on(Settings::load());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->language, "zh") << "the second window's change survives the first's later one";
    EXPECT_EQ(now->active_model, std::optional<std::string>("m-1"));
    EXPECT_EQ(now->theme, "light");
    EXPECT_TRUE(now->proxy.enabled) << "the late copy's own change";
    EXPECT_EQ(*late, *now);

    // A file that does not read is kept aside and the change made to the copy.
    write(paths::settings_file(), "{broken");
    // With nothing readable on disk, the base is the first window's own copy. That copy has had
    // the model m-1 since its last update, so the model survives the broken file.
    ASSERT_TRUE(rt::block_on(first->update([](Settings& s) { s.block_images = true; })).has_value());
    auto after = rt::block_on(Settings::load());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->block_images);
    EXPECT_EQ(after->active_model, std::optional<std::string>("m-1"));
}

// The files beside settings.json whose names say they were kept.
std::vector<std::filesystem::path> kept_files(const std::filesystem::path& file) {
    // Directory iteration has no guaranteed order, so callers check that exactly one entry was
    // found before they look at the first.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) out.push_back(e.path());
    return out;
}

// A save never replaces a file its reader refuses: it is kept first, byte for
// byte, once however many saves follow; the new file holds the record and the
// keys a JSON object carried ("current_identity").
TEST_F(SettingsFile, SaveKeepsAFileThatDoesNotReadBeforeReplacingIt) {
    struct Case {
        const char* name;
        std::string bytes;
        // The identity expected after the saves. It is "work" only if current_identity could be
        // recovered from the refused bytes.
        const char* identity;
    };
    // Only the last row is a valid JSON object, refused for its null language, so its unknown key
    // can still be carried over. The array is valid JSON but has no keys. The row that is not
    // UTF-8 uses an ordinary literal because a raw one would not turn \xff into a byte.
    const Case cases[] = {
        {"truncated", R"({"theme": "dark", "language": "zh", "channels": [{"ty)", "default"},
        {"empty", "", "default"},
        {"array", R"(["light", "zh"])", "default"},
        {"not UTF-8", std::string("{\"theme\": \"d\xff\"}"), "default"},
        {"wrong type", R"({"language": null, "current_identity": "work"})", "work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without the folder, so files kept by the previous row do not count.
        std::filesystem::remove_all(agent());
        write(paths::settings_file(), c.bytes);
        // Confirms the precondition: the reader really refuses these bytes, and the failed load
        // has not replaced them.
        ASSERT_FALSE(rt::block_on(Settings::load()).has_value());
        Settings changed = Settings::defaults();
        changed.theme = "dark";
        ASSERT_TRUE(rt::block_on(changed.save()).has_value());
        // The second save meets the readable file left by the first, so it must not keep another
        // one.
        ASSERT_TRUE(rt::block_on(changed.save()).has_value());
        auto kept = kept_files(paths::settings_file());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read(kept[0]), c.bytes);
        struct stat st {};
        ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto now = rt::block_on(Settings::load());
        ASSERT_TRUE(now.has_value()) << now.error().to_string();
        EXPECT_EQ(now->theme, "dark");
        EXPECT_EQ(paths::current_identity(), c.identity);
    }
}

// What cannot be read at all (a link to nothing) is moved aside whole; a
// folder in the file's place is left alone and the save fails.
TEST_F(SettingsFile, SaveMovesAsideWhatCannotBeReadAtAll) {
    std::filesystem::create_directories(agent());
    // The link's target does not exist, so opening the path fails although the folder has an entry
    // of that name. Moving the entry keeps the link itself, and its target can be compared
    // afterwards.
    std::filesystem::create_symlink(home_ / "unmounted" / "settings.json", paths::settings_file());
    ASSERT_TRUE(rt::block_on(Settings::defaults().save()).has_value());
    auto kept = kept_files(paths::settings_file());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(std::filesystem::read_symlink(kept[0]), home_ / "unmounted" / "settings.json");
    EXPECT_EQ(read(paths::settings_file()), kDefaultSettingsText);

    std::filesystem::remove(paths::settings_file());
    // Creating the inner folder turns settings.json into a non-empty directory, so the test can
    // also see that its contents survive.
    std::filesystem::create_directories(paths::settings_file() / "inner");
    auto r = rt::block_on(Settings::defaults().save());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "IO error: Could not read " + paths::settings_file().string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(paths::settings_file() / "inner"));
    // The one kept entry is still the link from the first half, so the folder was not moved aside.
    EXPECT_EQ(kept_files(paths::settings_file()).size(), 1u);
}

// Keeping fails with a text that says what was at stake (here the kept name
// would pass the file system's limit), and the file stays as it was.
TEST_F(SettingsFile, AFailedKeepSaysWhatWasAtStake) {
    // The name has 240 + 5 = 245 bytes, which fits the usual limit of 255. Adding ".corrupt-"
    // makes 254, so a suffix of two or more characters goes past the limit, and only the kept name
    // is too long.
    const auto file = home_ / (std::string(240, 'n') + ".json");
    write(file, "{cut");
    auto r = keep_unreadable_file(file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "could not keep the unreadable " + file.filename().string() +
                                    " before replacing it: File name too long (os error 36)");
    EXPECT_EQ(read(file), "{cut");
    // The result has two layers: the outer one says whether the call succeeded, the inner one
    // whether there was anything to keep. A file that is not there counts as success.
    auto absent = keep_unreadable_file(home_ / "absent.json");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value()) << "nothing there, nothing kept";
}

// When the file cannot be kept, the save refuses rather than replace it.
TEST_F(SettingsFile, AFileThatCannotBeKeptIsNotReplaced) {
    // Root writes through any mode: the test runs as another user instead.
    if (tarnel_testsupport::running_as_root()) return tarnel_testsupport::run_current_test_unprivileged();
    write(paths::settings_file(), "{broken");
    // The broken file can still be read and refused, but no entry can be added to or renamed in
    // the folder, so keeping it fails.
    std::filesystem::permissions(agent(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    ASSERT_NE(::access(agent().c_str(), W_OK), 0) << "privileges that ignore file modes";
    auto r = rt::block_on(Settings::defaults().save());
    // Restored before the assertions, since a failing ASSERT leaves the test at once and entries
    // of a read-only folder cannot be deleted.
    std::filesystem::permissions(agent(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "IO error: could not keep the unreadable settings.json before replacing it: Permission denied (os error 13)");
    EXPECT_EQ(read(paths::settings_file()), "{broken");
}

}  // namespace settings_test
