/*
 * Checks what GrepTool finds, how it lists it and what it says about files it could not or would
 * not search. Each test writes a tree under cwd_ or home_, calls the tool with JSON arguments and
 * compares the reply text or details, often to the last character, so a change of wording in the
 * tool shows up here. The larger tests compare runs with different thread counts, or run the
 * search in a child to measure memory or drop file privileges. The final two cover settings files,
 * which are refused by name, by link and by copy.
 */
#include <gtest/gtest.h>
#include <tarnel_testsupport/test_helpers.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "mavo_ai_core/tools/grep.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tools_test_support.hpp"

namespace fs = std::filesystem;
using mavo_ai_core::tools::GrepTool;
using mavo_ai_core::tools::Value;
using tarnel_test::ToolsTest;

class GrepToolTest : public ToolsTest {};

TEST_F(GrepToolTest, ListingGroupedByFileNewestFirst) {
    write(cwd_ / "src/a.rs", "use x;\n\nfn main() {\n}\n\n\n\n\nmain();\n");
    write(cwd_ / "b.txt", "main\n");
    set_mtime(cwd_ / "src/a.rs", 2000);
    set_mtime(cwd_ / "b.txt", 1000);
    GrepTool tool(cwd_.string());
    auto r = mavo_base::runtime::block_on(tool.execute(Value{{"pattern", "main"}}));
    ASSERT_TRUE(r) << r.error().to_string();
    // The group with time 2000 comes before the one with 1000, and a blank line parts the groups.
    // Within a file the hits stay in line order.
    EXPECT_EQ(text_of(*r), "Found 3 matches\nsrc/a.rs:\n  Line 3: fn main() {\n  Line 9: main();\n\nb.txt:\n  Line 1: main");
    EXPECT_EQ(r->details.dump(), R"({"files_searched":2,"matches_found":3,"pattern":"main","truncated":false})");
}

TEST_F(GrepToolTest, MatcherTable) {
    write(cwd_ / "t.txt", "alpha(\nBeta line\r\nfunction  go\nend$\n");
    struct Case {
        const char* name;
        Value args;
        std::string text;
    };
    // In "anchors per line", line$ could not match if the carriage return were still there. In "no
    // cross-line match", \s could stand for the line feed after "alpha(", but lines are matched
    // one at a time. The empty pattern gives 4 hits for 4 lines, so the final line feed does not
    // open a fifth line.
    const std::vector<Case> cases = {
        {"regex", {{"pattern", R"(function\s+\w+)"}}, "Found 1 matches\nt.txt:\n  Line 3: function  go"},
        {"literal paren", {{"pattern", "("}, {"exact_match", true}}, "Found 1 matches\nt.txt:\n  Line 1: alpha("},
        {"literal dollar", {{"pattern", "d$"}, {"exact_match", true}}, "Found 1 matches\nt.txt:\n  Line 4: end$"},
        {"case insensitive", {{"pattern", "beta"}, {"case_insensitive", true}},
         "Found 1 matches\nt.txt:\n  Line 2: Beta line"},
        {"case kept", {{"pattern", "beta"}}, "No files found containing 'beta'"},
        {"anchors per line", {{"pattern", "line$"}}, "Found 1 matches\nt.txt:\n  Line 2: Beta line"},
        {"start anchor", {{"pattern", "^Beta"}}, "Found 1 matches\nt.txt:\n  Line 2: Beta line"},
        {"no cross-line match", {{"pattern", R"(alpha\(\sBeta)"}}, "No files found containing 'alpha\\(\\sBeta'"},
        {"empty matches all", {{"pattern", ""}}, "Found 4 matches\nt.txt:\n  Line 1: alpha(\n  Line 2: Beta line\n  Line 3: function  go\n  Line 4: end$"},
    };
    GrepTool tool(cwd_.string());
    for (const auto& c : cases) {
        auto r = tool.run(c.args);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(text_of(*r), c.text) << c.name;
    }
    // The same text is accepted above with exact_match. As a regular expression it is an open
    // group, and the error is placed at offset 1, just past its one character.
    auto bad = tool.run({{"pattern", "("}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "regex parse error at offset 1: missing closing parenthesis");
}

TEST_F(GrepToolTest, IncludeHiddenIgnoredAndNonUtf8) {
    ASSERT_EQ(std::system(("git init -q " + cwd_.string()).c_str()), 0);
    write(cwd_ / ".gitignore", "gen/\n");
    write(cwd_ / "a.rs", "needle\n");
    write(cwd_ / "deep/b.rs", "needle\n");
    write(cwd_ / "c.ts", "needle\n");
    write(cwd_ / ".vscode/s.rs", "needle\n");
    write(cwd_ / "gen/d.rs", "needle\n");
    // The first line would match, but 0xff and 0xfe are not valid UTF-8, so the file adds to
    // files_searched and not to matches_found. The hits are a.rs and deep/b.rs, which gives 2
    // matches in 3 files.
    write(cwd_ / "bin.rs", std::string("needle\n\xff\xfe\n"));
    GrepTool tool(cwd_.string());
    auto rs = tool.run({{"pattern", "needle"}, {"include", "*.rs"}});
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->details["matches_found"], 2);
    EXPECT_EQ(rs->details["files_searched"], 3);  // the non-UTF-8 file counts
    EXPECT_EQ(text_of(*rs).find(".vscode"), std::string::npos);
    EXPECT_EQ(text_of(*rs).find("gen/"), std::string::npos);
    auto braces = tool.run({{"pattern", "needle"}, {"include", "*.{ts,tsx}"}});
    ASSERT_TRUE(braces);
    // Braces are not alternatives in include, unlike in the glob tool's pattern: c.ts exists and
    // is still not searched.
    EXPECT_EQ(braces->details["files_searched"], 0);
    auto bad_include = tool.run({{"pattern", "needle"}, {"include", "[a-"}});
    ASSERT_FALSE(bad_include);
    EXPECT_EQ(bad_include.error().to_string(), "Pattern syntax error near position 0: invalid range pattern");
}

TEST_F(GrepToolTest, LongLinesAndHundredCap) {
    write(cwd_ / "long.txt", std::string(2500, 'a') + "\n");
    GrepTool tool(cwd_.string());
    auto r = tool.run({{"pattern", "a+"}});
    ASSERT_TRUE(r);
    // Of the 2500 characters, 2000 are shown and "..." marks the cut. The run of letters is one
    // hit because hits are counted by line.
    EXPECT_EQ(text_of(*r), "Found 1 matches\nlong.txt:\n  Line 1: " + std::string(2000, 'a') + "...");

    fs::remove(cwd_ / "long.txt");
    std::string many;
    // 150 hits in one file pass the cap without help, and 20 more files with a hit each give
    // several threads something to find at the same time.
    for (int i = 0; i < 150; ++i) many += "hit " + std::to_string(i) + "\n";
    write(cwd_ / "many.txt", many);
    for (int i = 0; i < 20; ++i) write(cwd_ / ("more" + std::to_string(i) + ".txt"), "hit\n");
    // The cap must hold for one thread and for several: hits found side by side may not push the
    // total past 100.
    for (std::size_t threads : {1u, 4u}) {
        tool.set_search_threads(threads);
        auto capped = tool.run({{"pattern", "hit"}});
        ASSERT_TRUE(capped);
        EXPECT_EQ(capped->details["matches_found"], 100);
        EXPECT_EQ(capped->details["truncated"], true);
        const std::string t = text_of(*capped);
        EXPECT_EQ(t.substr(0, 37), "Found 100 matches (showing first 100)");
        // There are 170 matching lines, yet the text says "100 of 100" and "0 hidden": counting
        // ends at the cap, so the surplus is not known.
        EXPECT_NE(t.find("\n\n(Results truncated: showing 100 of 100 matches (0 hidden). Consider using a more "
                         "specific path or pattern.)"),
                  std::string::npos);
    }
}

TEST_F(GrepToolTest, ParallelSearchKeepsWalkOrder) {
    // Many files each with one hit, more than the cap: the same first 100 in
    // the same order whatever the number of threads.
    for (int i = 0; i < 300; ++i) write(cwd_ / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), "x\n");
    GrepTool tool(cwd_.string());
    tool.set_search_threads(1);
    // The listing of one thread is the reference. As 300 hits exceed the cap of 100, equal texts
    // mean that the same files were chosen and not just the same number.
    const std::string one = text_of(*tool.run({{"pattern", "x"}}));
    for (std::size_t threads : {2u, 8u}) {
        tool.set_search_threads(threads);
        EXPECT_EQ(text_of(*tool.run({{"pattern", "x"}})), one);
    }
}

TEST_F(GrepToolTest, PathsOutsideAndFailures) {
    write(home_ / "other/n.txt", "z\n");
    GrepTool tool(cwd_.string());
    auto r = tool.run({{"pattern", "z"}, {"path", (home_ / "other").string()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "Found 1 matches\n" + (home_ / "other/n.txt").string() + ":\n  Line 1: z");
    EXPECT_EQ(tool.run({{"path", "."}}).error().to_string(), "pattern must be a string");
    auto missing = tool.run({{"pattern", "z"}, {"path", "nope"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), (cwd_ / "nope").string() + ": No such file or directory (os error 2)");
    // A single file as root.
    auto file = tool.run({{"pattern", "z"}, {"path", (home_ / "other/n.txt").string()}});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->details["matches_found"], 1);
}

TEST_F(GrepToolTest, RunawayPatternSkipsTheFileInsteadOfHanging) {
    // The pattern can split a run of letters in a great many ways, 8 for a run of five, and the
    // count grows exponentially with length. The b at the end makes each split fail at $, so a
    // backtracking engine would try them all.
    write(cwd_ / "aaa.txt", std::string(5000, 'a') + "b\n");
    write(cwd_ / "ok.txt", "aaaa\n");
    GrepTool tool(cwd_.string());
    auto r = tool.run({{"pattern", "(a|aa)+$"}});
    ASSERT_TRUE(r);
    // Asks just that the call returns and that the other file is still listed; what is said about
    // aaa.txt is left open.
    EXPECT_NE(text_of(*r).find("ok.txt"), std::string::npos);
}

TEST_F(GrepToolTest, ALineThatHitTheMatchLimitIsReportedNotHidden) {
    // The line matches ("!"), but the first alternative backtracks past the
    // match limit before the engine gets there.
    write(cwd_ / "hard.txt", std::string(40, 'a') + "!\n");
    GrepTool tool(cwd_.string());
    // A run of n letters can be split by (a+)+ in 2^(n-1) ways: 8 for four letters, 2^39 for the
    // 40 here. Each fails at $ because "!" follows, and the search goes from left to right, so the
    // limit is met before "!" is tried.
    auto r = tool.run({{"pattern", "(a+)+$|!"}});
    ASSERT_TRUE(r) << r.error().to_string();
    // The opening words differ from a plain "No files found": a reader must not take a line that
    // could not be tested for one without a match.
    EXPECT_EQ(text_of(*r),
              "No matches found for '(a+)+$|!' in the lines searched, but not every line could be searched\n\n"
              "(Search incomplete in 1 file; unsearched lines may hold matches:\n"
              "  hard.txt: line 1 could not be matched: the pattern hit the regular-expression match limit there)");
    // The lines around it are still searched and listed.
    write(cwd_ / "hard.txt", "b!\n" + std::string(40, 'a') + "!\n" + std::string(40, 'a') + "!\nc!\n");
    auto more = tool.run({{"pattern", "(a+)+$|!"}});
    ASSERT_TRUE(more);
    EXPECT_EQ(text_of(*more),
              "Found 2 matches\nhard.txt:\n  Line 1: b!\n  Line 4: c!\n\n"
              "(Search incomplete in 1 file; unsearched lines may hold matches:\n"
              "  hard.txt: 2 lines (the first is line 2) could not be matched: the pattern hit the "
              "regular-expression match limit there)");
    // Each such line costs the whole limit: a file stops being searched at
    // the third, and says so.
    std::string many = "b!\n";
    for (int i = 0; i < 5; ++i) many += std::string(40, 'a') + "!\n";
    write(cwd_ / "hard.txt", many + "c!\n");
    auto stopped = tool.run({{"pattern", "(a+)+$|!"}});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(text_of(*stopped),
              "Found 1 matches\nhard.txt:\n  Line 1: b!\n\n"
              "(Search incomplete in 1 file; unsearched lines may hold matches:\n"
              "  hard.txt: 3 lines (the first is line 2) could not be matched: the pattern hit the "
              "regular-expression match limit there; the search of this file stopped at line 4)");
}

TEST_F(GrepToolTest, SpecialFilesAreSkippedWithoutWaiting) {
    write(cwd_ / "a.txt", "needle\n");
    // Opening a FIFO for reading normally waits until some writer opens it, so a search that
    // opened this one would hang the test.
    ASSERT_EQ(::mkfifo((cwd_ / "pipe").c_str(), 0600), 0);
    GrepTool tool(cwd_.string());
    auto r = tool.run({{"pattern", "needle"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r), "Found 1 matches\na.txt:\n  Line 1: needle");
    // A single special file as the root is refused, saying why.
    auto fifo = tool.run({{"pattern", "needle"}, {"path", (cwd_ / "pipe").string()}});
    ASSERT_FALSE(fifo);
    // In a walk the pipe is passed over without a word, but as the root it is what the caller
    // asked for, so the call fails and names the kind of file.
    EXPECT_EQ(fifo.error().to_string(), "Not a regular file: " + (cwd_ / "pipe").string() + " is a named pipe (FIFO)");
    // Kernel files that claim to be regular but wait for data (the kernel
    // log) report no size and are not read.
    if (::access("/proc/kmsg", R_OK) == 0) {
        // Runs just where this process may read the kernel log. The call succeeds with 0 matches
        // instead of failing as it does for the pipe.
        auto kmsg = tool.run({{"pattern", "x"}, {"path", "/proc/kmsg"}});
        ASSERT_TRUE(kmsg);
        EXPECT_EQ(kmsg->details["matches_found"], 0);
    }
}

TEST_F(GrepToolTest, LargeFilesAreStreamedInBoundedMemory) {
    // Matches on both sides of the reader's piece boundaries keep their
    // line numbers.
    std::string big;
    std::size_t line = 0;
    std::vector<std::size_t> marked;
    while (big.size() < 3 * mavo_ai_core::tools::kGrepReadBytes) {
        ++line;
        // Each marked line carries its own number, so a line miscounted at a boundary shows as a
        // mismatch between "Line N" and the text. The marks must stay below the cap of 100, as the
        // expected text has no truncation note.
        if (line % 50000 == 0) {
            big += "needle " + std::to_string(line) + "\n";
            marked.push_back(line);
        } else {
            big += "hay hay hay hay hay hay hay\n";
        }
    }
    write(cwd_ / "big.txt", big);
    // A sparse file of 2 GiB: one line of NULs, far too long to search.
    const auto sparse = cwd_ / "sparse.bin";
    { std::ofstream(sparse).put('\n'); }
    ASSERT_EQ(::truncate(sparse.c_str(), 2ll << 30), 0);

    GrepTool tool(cwd_.string());
    // Taken after big has been built, so the memory this test itself holds is part of the base
    // that is subtracted.
    const long before = own_peak_rss_kib();
    const long peak = peak_rss_kib_in_child([&] {
        auto r = tool.run({{"pattern", "needle|zzz"}});
        if (!r) return false;
        std::string expected = "Found " + std::to_string(marked.size()) + " matches\nbig.txt:";
        for (auto n : marked) expected += "\n  Line " + std::to_string(n) + ": needle " + std::to_string(n);
        expected += "\n\n(Search incomplete in 1 file; unsearched lines may hold matches:\n"
                    "  sparse.bin: searched only up to line 2, which is longer than 16777216 bytes)";
        return text_of(*r) == expected;
    });
    ASSERT_GT(peak, 0) << "the search failed in the child";
    // 300 * 1024 KiB is 300 MiB, far below the 2 GiB file: reading that file whole would break the
    // limit.
    EXPECT_LT(peak - before, 300 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    // Searches again for the plain word, with include leaving the sparse file out.
    auto r = tool.run({{"pattern", "needle"}, {"include", "big.txt"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->details["matches_found"], marked.size());
    EXPECT_NE(text_of(*r).find("  Line " + std::to_string(marked.back()) + ": needle " +
                               std::to_string(marked.back())),
              std::string::npos);
}

TEST_F(GrepToolTest, ThreadsAndRequiredTextGiveTheOneThreadLineByLineResult) {
    // 10,000 small files over nested folders with equal and distinct times,
    // ignore files, a repository, a link loop, a FIFO, empty, binary and
    // unreadable files; some files hold more hits than the cap.
    ASSERT_EQ(std::system(("git init -q '" + (cwd_ / "repo").string() + "'").c_str()), 0);
    write(cwd_ / ".ignore", "*.skip\n");
    write(cwd_ / "repo/.gitignore", "gen/\n");
    const char* lines[] = {"alpha beta", "fn handle_needle12(x) { return NEEDLE_7f3a; }", "#define ZZQ_ABC_NEVER 1",
                           "Needle in caps", "plain text ü 日本", "needle_7f3a lower", "x", ""};
    // The remainders mix the properties independently. For i = 143 the path is
    // repo/p8/q32/gen/f143.txt, inside a folder that repo/.gitignore names, with three lines and
    // time 1003.
    for (int i = 0; i < 10000; ++i) {
        const std::string d = (i % 11 == 0 ? "repo/" : "") + std::string("p") + std::to_string(i % 9) + "/q" +
                              std::to_string(i % 37) + (i % 13 == 0 ? "/gen" : "");
        std::string body;
        // Files with i % 5 == 0 stay empty. Odd k ends a line with CR LF, so most longer files mix
        // both line ends, and a pattern such as beta$ meets both.
        for (int k = 0; k < i % 5; ++k) body += std::string(lines[(i + k * 3) % 8]) + (k % 2 ? "\r\n" : "\n");
        const auto p = cwd_ / d / ("f" + std::to_string(i) + (i % 17 == 0 ? ".skip" : ".txt"));
        write(p, body);
        // Seven distinct times for 10,000 files leave many ties, so the order among files of equal
        // time has to be the same in all runs.
        set_mtime(p, 1000 + i % 7);
    }
    std::string many;
    // More hits than the cap in one file, so the point where the listing is cut falls inside a
    // file for the plain needle patterns.
    for (int i = 0; i < 150; ++i) many += "NEEDLE_7f3a " + std::to_string(i) + "\n";
    write(cwd_ / "p3/many.txt", many);
    // The explicit length keeps the bytes after the NUL, where a plain literal would end. It
    // counts 12 + 3 + 1 + 11 = 27 and leaves off the closing line feed, so the last line is
    // unterminated.
    write(cwd_ / "p4/binary.bin", std::string("NEEDLE_7f3a\n\xff\xfe\x00 NEEDLE_7f3a\n", 27));
    write(cwd_ / "p5/closed.txt", "NEEDLE_7f3a closed\n");
    // The mode stops ordinary users but not root, which is why the comparison below runs without
    // file privileges.
    fs::permissions(cwd_ / "p5/closed.txt", fs::perms::none);
    // The link leads back to cwd_, so a walk that followed it would enter the same tree over and
    // over.
    fs::create_directory_symlink(cwd_, cwd_ / "p6/loop");
    ASSERT_EQ(::mkfifo((cwd_ / "p7/fifo").c_str(), 0644), 0);

    // The rows mix literal text, classes, anchors, alternatives and non-ASCII text. alpha\s+gamma
    // has a first word that occurs and no match, zzz_absent occurs nowhere, and 1?[0-9]5$ hits 14
    // lines of many.txt (15 to 95 and 105 to 145), which stays below the cap.
    const std::vector<Value> cases = {
        {{"pattern", "NEEDLE_7f3a"}, {"exact_match", true}},
        {{"pattern", "NEEDLE_7f3a"}},
        {{"pattern", "needle"}, {"case_insensitive", true}},
        {{"pattern", R"(handle_needle[0-9]+\(x\))"}},
        {{"pattern", R"(define\s+ZZQ_[A-Z]+_NEVER)"}},
        {{"pattern", R"(beta$)"}},
        {{"pattern", R"(NEEDLE_7f3a 1?[0-9]5$)"}},
        {{"pattern", R"(alpha\s+gamma)"}},
        {{"pattern", R"(\d\d)"}},
        {{"pattern", "ü 日本"}},
        {{"pattern", "in caps|lower"}},
        {{"pattern", "zzz_absent"}},
        {{"pattern", "x"}, {"include", "f1*.txt"}},
    };
    // The listing and details of one call, the pattern text left out (the
    // reference spells the same pattern differently).
    auto outcome = [](const mavo_ai_core::tools::ToolResult& r, const std::string& pattern) {
        if (!r) return "error: " + r.error().to_string();
        std::string text = text_of(*r);
        // Repeats until no quoted pattern is left. A case whose pattern is the single letter P
        // would never end, because the replacement would match again.
        for (std::size_t at; (at = text.find("'" + pattern + "'")) != std::string::npos;)
            text.replace(at, pattern.size() + 2, "'P'");
        Value d = r->details;
        d.erase("pattern");
        return text + "\n" + d.dump();
    };
    // The verdict is carried back by the return value, so same is kept beside the recorded
    // failures.
    const bool ok = tarnel_testsupport::in_child_without_file_privileges([&] {
        bool same = true;
        for (const auto& args : cases) {
            const std::string pattern = args["pattern"];
            const bool exact = args.contains("exact_match");
            Value ref_args = args;
            // A non-capturing group changes the spelling and not the matches, so a shortcut the
            // tool takes from the pattern's text must not change the result. With exact_match the
            // brackets would be searched for literally, so there the text stays as it is.
            if (!exact) ref_args["pattern"] = "(?:" + pattern + ")";
            GrepTool tool(cwd_.string());
            tool.set_search_threads(1);
            const std::string want = outcome(tool.run(ref_args), ref_args["pattern"]);
            // One thread is compared as well, which tests the spelling by itself before threads
            // come into play.
            for (std::size_t threads : {1u, 3u, 8u}) {
                tool.set_search_threads(threads);
                const std::string got = outcome(tool.run(args), pattern);
                if (got != want) {
                    // The texts are cut to 2000 bytes to keep the log readable; the comparison
                    // itself uses them whole.
                    ADD_FAILURE() << pattern << " threads " << threads << "\n--- got\n"
                                  << got.substr(0, 2000) << "\n--- want\n"
                                  << want.substr(0, 2000);
                    same = false;
                }
            }
        }
        return same;
    });
    EXPECT_TRUE(ok);
}

// The secret files kept in a dotfiles folder, linked or hard-linked
// elsewhere, and the copies an editor or the user leaves in the agent folder,
// are passed over by what they are, wherever the search finds them.
TEST_F(GrepToolTest, EveryCopyAndLinkOfTheSecretsIsPassedOver) {
    const std::filesystem::path dotfiles = home_ / "dotfiles";
    write(dotfiles / "settings.json", "{\"proxy_password\":\"hunter2\"}\n");
    std::filesystem::create_directories(agent());
    // Makes the dotfiles copy the real settings file. It is then refused in its own folder too,
    // although that folder is not the agent folder.
    std::filesystem::create_symlink(dotfiles / "settings.json", agent() / "settings.json");
    // A hard link is a second name for the same file and nothing in "hard.txt" hints at it, so a
    // check of names or link targets would miss it.
    std::filesystem::create_hard_link(dotfiles / "settings.json", cwd_ / "hard.txt");
    // Holds the same word as ordinary text. This file must be listed, so the word alone cannot be
    // what decides a refusal.
    write(cwd_ / "plain.txt", "hunter2 is a word in a song\n");
    for (const char* copy : {"settings.json~", "#models.json#", "models.json-2026", "backup/settings.json"})
        write(agent() / copy, "{\"key\":\"hunter2\"}\n");
    write(agent() / "default" / "notes.md", "hunter2 is a word in a song\n");
    GrepTool tool(cwd_.string());
    struct Case {
        std::filesystem::path folder;
        std::vector<std::string> refused;  // shown, each with its refusal
        std::string searched;              // a file beside them, still searched
    };
    // The dotfiles folder holds nothing but the settings file, so its searched entry is empty and
    // the last check is skipped. In the agent folder, notes.md lies in default/ and shows that the
    // rest is still searched.
    const Case cases[] = {
        {cwd_, {"hard.txt"}, "plain.txt"},
        {dotfiles, {"settings.json"}, ""},
        {agent(), {"settings.json~", "#models.json#", "models.json-2026", "backup/settings.json"}, "notes.md"},
    };
    for (const auto& c : cases) {
        auto r = tool.run({{"pattern", "hunter2"}, {"path", c.folder.string()}});
        ASSERT_TRUE(r) << c.folder << ": " << r.error().to_string();
        const std::string text = text_of(*r);
        // The quotes matter: the settings files hold the word in quotes and the ordinary files do
        // not, so plain.txt and notes.md may be listed without failing this.
        EXPECT_EQ(text.find("\"hunter2\""), std::string::npos) << text;
        for (const auto& name : c.refused)
            EXPECT_NE(text.find(name + ": Refused: "), std::string::npos) << name << "\n" << text;
        if (!c.searched.empty()) EXPECT_NE(text.find(c.searched), std::string::npos) << text;
    }
}

TEST_F(GrepToolTest, TheProgramsSecretsAreNotSearchedAndSayWhy) {
    // The key itself contains "password", so the line would match the pattern below. Its value
    // must stay out of the reply, while the file's name appears with the reason.
    write(agent() / "settings.json", "{\"proxy_password\":\"hunter2\"}\n");
    write(agent() / "notes.md", "password: none here\n");
    fs::create_symlink(agent() / "settings.json", cwd_ / "cfg.txt");
    GrepTool tool(cwd_.string());
    auto r = tool.run({{"pattern", "password"}, {"path", agent().string()}});
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string text = text_of(*r);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("notes.md"), std::string::npos) << text;
    EXPECT_NE(text.find("settings.json: Refused: "), std::string::npos) << text;
    // Named directly, through a link or not, the root is refused by the path
    // check itself.
    for (const std::string path : {(agent() / "settings.json").string(), (cwd_ / "cfg.txt").string()}) {
        // A refused file met during a walk becomes a note in a successful reply; as the root it
        // makes the whole call fail.
        auto one = tool.run({{"pattern", "password"}, {"path", path}});
        ASSERT_FALSE(one) << path;
        EXPECT_TRUE(one.error().to_string().starts_with("Refused: ")) << one.error().to_string();
    }
    // The length 8 keeps the bytes behind the NUL. A C path call would stop at the NUL and see
    // just "proj", so the path checked and the path opened could differ.
    auto nul = tool.run({{"pattern", "x"}, {"path", std::string("proj\0/..", 8)}});
    ASSERT_FALSE(nul);
    EXPECT_TRUE(nul.error().to_string().starts_with("Path contains a NUL character")) << nul.error().to_string();
}
