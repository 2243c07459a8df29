/*
 * Checks how the memory commands find, read and write an identity's notes: MEMORY.md at the top of
 * its folder and the Markdown files under memory/. The scoring tests call the term splitter and
 * the line scorer directly. The search tests go through the whole command, where a query becomes
 * terms, lines are scored, and hits are sorted and cut to the limit. The others cover accepted
 * paths, links and the joining of appended text. A TempHome has to exist before a command runs,
 * because the folder is found through it.
 */
#include "src/commands/mod.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_ai_core/config/memory.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::commands {
namespace memory_test {

using testing::run;
using testing::TempHome;
using testing::write_file;
using Strings = std::vector<std::string>;

// Gives each call a new host; no test here looks at the events it records.
CommandContext ctx() { return testing::context_with(std::make_shared<testing::RecordingHost>()); }

TEST(MemoryQueryTerms, SplitLowerDropShortKeepFirst) {
    // Underscores and punctuation split words, and a repeated word counts once, so "alpha-beta,
    // alpha!" gives two terms. The one-byte a and b are dropped, while 中, a single character of
    // three bytes in UTF-8, stays.
    const std::vector<std::pair<std::string, Strings>> table = {
        {"Hello", {"hello"}},
        {"a b", {}},
        {"alpha-beta, alpha!", {"alpha", "beta"}},
        {"Rust_2024 x9 中", {"rust", "2024", "x9", "中"}},
        {"ÉCOLE über", {"école", "über"}},
        {"  ", {}},
    };
    for (const auto& [query, terms] : table) EXPECT_EQ(memory_query_terms(query), terms) << query;
}

TEST(MemoryScoring, PhraseTermsAndHeadings) {
    std::vector<MemorySearchHit> hits;
    score_memory_lines("MEMORY.md", "first line\nthe deploy script runs\nlast line", "deploy script",
                       {"deploy", "script"}, hits);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (MemorySearchHit{"MEMORY.md", "first line\nthe deploy script runs\nlast line", 6.0, 1, 3}));

    hits.clear();
    score_memory_lines("m", "   ### Heading   \nnothing", "zzz", {"zzz"}, hits);
    ASSERT_EQ(hits.size(), 1u);
    // A heading earns 0.5 even when neither the phrase nor a term matches.
    EXPECT_EQ(hits[0].score, 0.5);
    EXPECT_EQ(hits[0].snippet, "### Heading\nnothing");

    // Line feeds with carriage returns; a last empty piece is no line.
    hits.clear();
    score_memory_lines("m", "x\r\nmatch here\r\n", "match", {"match"}, hits);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].from_line, 1u);
    EXPECT_EQ(hits[0].to_line, 2u);
    EXPECT_EQ(hits[0].snippet, "x\nmatch here");

    hits.clear();
    score_memory_lines("m", "only match", "match", {"match"}, hits);
    // With no neighbours the range shrinks to the match itself; line numbers start at 1.
    EXPECT_EQ(hits[0].from_line, 1u);
    EXPECT_EQ(hits[0].to_line, 1u);
}

TEST(SearchMemory, SortsByScoreThenLabelThenLine) {
    TempHome home;
    auto id = home.identity_dir();
    write_file(id / "MEMORY.md", "the Rust build\nnothing\n");
    write_file(id / "memory/2025-01-02.md", "rust build done\nrust again\n");
    write_file(id / "memory/notes.txt", "rust build\n");
    Value hits = run(search_memory(ctx(), "  Rust Build ", std::nullopt)).value();
    // One hit from MEMORY.md and two from the daily file; notes.txt holds the phrase too but is
    // not Markdown. The query's outer spaces and capitals make no difference.
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0], (Value{{"path", "MEMORY.md"}, {"snippet", "the Rust build\nnothing"}, {"score", 6.0},
                              {"from_line", 1}, {"to_line", 2}}));
    // Both top hits score 6.0, so the label decides, and a capital M sorts before a small one.
    EXPECT_EQ(hits[1]["path"], "memory/2025-01-02.md");
    EXPECT_EQ(hits[1]["score"], 6.0);
    EXPECT_EQ(hits[2]["score"], 1.0);
    EXPECT_EQ(hits[2]["from_line"], 1);
    EXPECT_EQ(run(search_memory(ctx(), "rust", std::uint64_t{1})).value().size(), 1u);
    // A limit of zero means no hits and does not fall back to the default.
    EXPECT_EQ(run(search_memory(ctx(), "rust", std::uint64_t{0})).value(), Value::array());
    // Both words are too short to be terms, which gives an empty list and no error.
    EXPECT_EQ(run(search_memory(ctx(), "a b", std::nullopt)).value(), Value::array());
    EXPECT_EQ(run(search_memory(ctx(), "   ", std::nullopt)).value(), Value::array());
}

TEST(SearchMemory, LimitDefaultsToFive) {
    TempHome home;
    std::string text;
    for (int i = 0; i < 12; ++i) text += "word " + std::to_string(i) + "\n\n";
    write_file(home.identity_dir() / "MEMORY.md", text);
    EXPECT_EQ(run(search_memory(ctx(), "word", std::nullopt)).value().size(), 5u);
}

TEST(ListMemoryFiles, MarkdownOnlyNewestFirst) {
    TempHome home;
    auto dir = home.identity_dir() / "memory";
    for (auto name : {"a.md", "b.md", "c.txt", "D.MD", "2025-01-01.md", "2025-01-02.md"}) write_file(dir / name, "x");
    std::filesystem::create_directories(dir / "sub");
    write_file(dir / "sub/deep.md", "x");
    // The order is by name, descending, not by time of writing: the dated files were written last
    // but come after b and a. D.MD is left out because the ending is matched by case, and sub is
    // not entered.
    EXPECT_EQ(run(list_memory_files(ctx())).value(),
              (Strings{"memory/b.md", "memory/a.md", "memory/2025-01-02.md", "memory/2025-01-01.md"}));
    TempHome empty;
    // The new home has no memory folder, which counts as an empty list, not a failure.
    EXPECT_EQ(run(list_memory_files(ctx())).value(), Strings{});
}

TEST(ReadMemoryFile, OnlyTheTwoShapesAreRead) {
    TempHome home;
    auto id = home.identity_dir();
    write_file(id / "MEMORY.md", "long term");
    write_file(id / "memory/2025-01-02.md", "daily");
    write_file(id / "memory/x.txt", "text");
    write_file(id / "settings.md", "other");
    EXPECT_EQ(run(read_memory_file(ctx(), "MEMORY.md")).value(), "long term");
    EXPECT_EQ(run(read_memory_file(ctx(), "memory/2025-01-02.md")).value(), "daily");
    // A backslash is taken as a folder separator, so this names the same file as the line above.
    EXPECT_EQ(run(read_memory_file(ctx(), "memory\\2025-01-02.md")).value(), "daily");
    // A well-formed name with no file behind it reads as empty text, so callers cannot tell it
    // from an empty file.
    EXPECT_EQ(run(read_memory_file(ctx(), "memory/missing.md")).value(), "");
    // Some of these exist, such as settings.md and the absolute path of MEMORY.md, so they are
    // refused for their shape and not for being absent.
    for (const std::string& bad : Strings{"memory/x.txt", "memory/../MEMORY.md", "../MEMORY.md", "memory/sub/a.md", "settings.md",
                            "memory.md", "Memory/a.md", "/etc/passwd", (id / "MEMORY.md").string(), "memory/a.MD",
                            "memory", ""}) {
        auto r = run(read_memory_file(ctx(), bad));
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), "Invalid memory file path") << bad;
    }
}

TEST(ReadMemoryFile, ALinkOutOfTheFolderIsRefused) {
    TempHome home;
    auto id = home.identity_dir();
    write_file(home.path() / "secret.txt", "secret");
    std::filesystem::create_directories(id / "memory");
    std::filesystem::create_symlink(home.path() / "secret.txt", id / "memory/leak.md");
    auto r = run(read_memory_file(ctx(), "memory/leak.md"));
    ASSERT_FALSE(r.has_value());
    // The name leak.md has an accepted shape, so the refusal comes from where the link leads, with
    // an error of its own.
    EXPECT_EQ(r.error(), "Memory file path escapes memory directory");
}

TEST(MemoryCommands, EveryReaderRefusesLinksOutOfTheIdentityFolder) {
    TempHome home;
    auto id = home.identity_dir();
    // The text contains "deploy", so a search that followed either link would return an extra hit
    // below.
    write_file(home.path() / "secret.txt", "secret deploy key");
    std::filesystem::create_directories(id / "memory");
    std::filesystem::create_symlink(home.path() / "secret.txt", id / "MEMORY.md");
    std::filesystem::create_symlink(home.path() / "secret.txt", id / "memory/2025-01-01.md");
    write_file(id / "memory/2025-01-02.md", "deploy notes");
    auto long_term = run(read_memory(ctx()));
    ASSERT_FALSE(long_term.has_value());
    EXPECT_EQ(long_term.error(), "Failed to read MEMORY.md: Memory file path escapes memory directory");
    Value hits = run(search_memory(ctx(), "deploy", std::nullopt)).value();
    // Search passes over the refused files and still answers with the rest, where the direct
    // readers fail.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["path"], "memory/2025-01-02.md");
    EXPECT_EQ(run(read_memory_file(ctx(), "memory/2025-01-01.md")).error(), "Memory file path escapes memory directory");
    EXPECT_EQ(run(read_memory_file(ctx(), "MEMORY.md")).error(), "Memory file path escapes memory directory");
    // The session text is still produced, but without the linked content.
    EXPECT_EQ(run(read_memory_for_session(ctx())).value().find("secret"), std::string::npos);
}

TEST(MemoryCommands, WriteAppendAndRead) {
    TempHome home;
    auto id = home.identity_dir();
    EXPECT_EQ(run(read_memory(ctx())).value(), "");
    ASSERT_TRUE(run(append_to_memory(ctx(), "first")).has_value());
    // The first append to a missing file writes the text alone, with no separator before it.
    EXPECT_EQ(testing::read_file(id / "MEMORY.md"), "first");
    ASSERT_TRUE(run(write_memory(ctx(), "old\n\n\n")).has_value());
    ASSERT_TRUE(run(append_to_memory(ctx(), "new")).has_value());
    // The line feeds at the end of "old" are dropped before the rule is added, so the gap is the
    // same however the old text ended.
    EXPECT_EQ(run(read_memory(ctx())).value(), "old\n\n---\n\nnew");
    ASSERT_TRUE(run(append_daily_memory(ctx(), "a")).has_value());
    ASSERT_TRUE(run(append_daily_memory(ctx(), "b")).has_value());
    // Daily entries are joined by a blank line only, without the rule used in MEMORY.md.
    EXPECT_EQ(run(read_today_memory(ctx())).value(), "a\n\nb");
    EXPECT_EQ(run(get_memory_file_path_cmd(ctx())).value(), (id / "MEMORY.md").string());
    EXPECT_EQ(run(get_today_memory_path_cmd(ctx())).value(),
              mavo_ai_core::config::paths::today_memory_file().string());
    std::string session = run(read_memory_for_session(ctx())).value();
    // Each part has a title and ends with a rule. The rule inside the long-term text comes from
    // the append above and is not a boundary between parts.
    EXPECT_TRUE(session.starts_with("# MEMORY.md - Long-term Memory\n\nold\n\n---\n\nnew\n\n---\n\n")) << session;
    EXPECT_NE(session.find("# Daily Memory - Today\n\na\n\nb\n\n---\n\n"), std::string::npos) << session;
}

}  // namespace memory_test
}  // namespace mavo_agent_lib::commands
