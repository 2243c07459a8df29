/*
 * Checks the folder walker and its ignore rules, with git itself as the reference in the larger
 * cases. A TempTree gives a test its own folder and HOME; the test fills it with files, runs git
 * init where a repository is needed, then drains a Walker through next() until it gives nothing
 * more. What comes out is compared with a fixed list, with git ls-files, or with another walk of
 * the same tree under other options. HOME belongs to the whole process, so it must be set before
 * git or a Walker starts.
 */
#include <gtest/gtest.h>
#include <tarnel_testsupport/test_helpers.hpp>
#include <tarnel_testsupport/unprivileged.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mavo_base/walk/ignore.hpp"
#include "mavo_base/walk/walk.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace fs = std::filesystem;
using mavo_base::walk::IgnoreRules;
using mavo_base::walk::Verdict;
using mavo_base::walk::Walker;
using mavo_base::walk::wildmatch;

namespace walk_test {

// Owns a temporary folder for the life of one test, with a private HOME inside it. Paths given to
// write() are relative to root(), so "home/.config/git/ignore" lands in the HOME that git and the
// walker see.
class TempTree {
public:
    // The old HOME is saved before it is overwritten. Child processes started with popen or
    // std::system inherit the environment, so each git command run afterwards sees the new value
    // too.
    TempTree() {
        root_ = tarnel_testsupport::temp_folder("walk-test-");
        home_ = root_ / "home";
        fs::create_directories(home_);
        // git and the walker both find the global excludes through HOME.
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // HOME is put back before the folder it points into is removed.
    ~TempTree() {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        // (with the folders the tests lock)
        tarnel_testsupport::remove_folder(root_);
    }
    const fs::path& root() const { return root_; }
    const fs::path& home() const { return home_; }

    // Creates missing parent folders first, because ofstream creates only the file itself. The
    // stream is a temporary, so it is flushed and closed at the end of its statement and the text
    // can be read as soon as write() returns. An existing file is truncated, not appended to.
    void write(const fs::path& rel, const std::string& text = "x\n") const {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    // Runs cmd through the shell and returns its standard output as raw bytes. The exit status is
    // dropped, so a caller that needs it must have the command print it, as the check-ignore test
    // does with echo. If popen fails the result is an empty string.
    std::string run(const std::string& cmd) const {
        std::string out;
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
        return out;
    }

private:
    fs::path root_;
    fs::path home_;
    std::optional<std::string> old_home_;
};

// Splits at newlines and drops empty lines; a last line without a newline is kept. For example
// "a\n\nb" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto nl = s.find('\n', pos);
        // Without a further newline the end of the string stands in for it; pos then becomes size
        // + 1 and the loop ends.
        if (nl == std::string::npos) nl = s.size();
        if (nl > pos) out.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// True when a component of the path starts with a dot, so "sub/.gitignore" counts as hidden. It
// removes from git's lists what a walk with default options leaves out, so that the two can be
// compared.
bool has_hidden_component(const std::string& rel) {
    for (const auto& part : fs::path(rel)) {
        const auto s = part.string();
        if (!s.empty() && s[0] == '.') return true;
    }
    return false;
}

// Files the walker lists, relative to `base`.
std::set<std::string> walked_files(const fs::path& root, const fs::path& base) {
    // A set, since these comparisons are about which files are listed and not about their order.
    std::set<std::string> out;
    Walker w(root);
    while (auto item = w.next()) {
        // The error text is evaluated only if the expectation fails, so error() is not called on
        // an item that holds a value. An error fails the test, but the walk is still drained.
        EXPECT_TRUE(item->has_value()) << item->error().to_string();
        if (item->has_value() && (*item)->is_file()) out.insert((*item)->path.lexically_relative(base).string());
    }
    return out;
}

TEST(Wildmatch, GitPatternTable) {
    struct Case {
        const char* pattern;
        const char* text;
        bool expected;
    };
    // The backslashes are doubled for C++: "\\*" is the pattern \*, which matches a literal star
    // only. In "[]a]" the first "]" comes right after the opening bracket and so is a member of
    // the set, not its end.
    const std::vector<Case> cases = {
        {"*.o", "a.o", true},
        {"*.o", "dir/a.o", false},  // "*" stops at "/"
        {"a/*/c", "a/b/c", true},
        {"a/*/c", "a/b/x/c", false},
        {"a/**/c", "a/c", true},
        {"a/**/c", "a/b/x/c", true},
        {"**/c", "c", true},
        {"**/c", "x/y/c", true},
        {"a/**", "a/b/c", true},
        {"a**", "abc", true},  // not a whole component: an ordinary star
        {"a**", "a/b", false},
        {"?", "/", false},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},
        {"[[:digit:]]*", "7up", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"[]a]", "]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.expected) << c.pattern << " " << c.text;
}

TEST(IgnoreRules, ParsingAndPrecedence) {
    auto r = IgnoreRules::parse("# comment\n\n*.log\n!keep.log\nbuild/\n/top.txt\n\\#hash\ntrail \\ \n");
    EXPECT_EQ(r.match("x.log", false), Verdict::Ignore);
    EXPECT_EQ(r.match("deep/keep.log", false), Verdict::Include);
    EXPECT_EQ(r.match("build", true), Verdict::Ignore);
    // The second argument of match() tells whether the path is a folder; a pattern ending in a
    // slash gives no verdict for a file of that name.
    EXPECT_EQ(r.match("build", false), Verdict::None);  // folders only
    EXPECT_EQ(r.match("top.txt", false), Verdict::Ignore);
    EXPECT_EQ(r.match("sub/top.txt", false), Verdict::None);  // anchored
    EXPECT_EQ(r.match("#hash", false), Verdict::Ignore);
    EXPECT_EQ(r.match("trail  ", false), Verdict::Ignore);  // escaped trailing space kept
}

TEST(Walker, OrderIsDepthFirstWithRootFirst) {
    TempTree t;
    t.write("a/b/c.txt");
    t.write("a/d.txt");
    t.write("e.txt");
    // The walk starts at a, not at the top of the tree, so e.txt lies outside it and depth is
    // counted from a.
    Walker w(t.root() / "a");
    std::vector<std::pair<std::string, std::size_t>> seen;
    while (auto item = w.next()) {
        ASSERT_TRUE(item->has_value());
        seen.emplace_back((*item)->path.lexically_relative(t.root()).string(), (*item)->depth);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].first, "a");
    EXPECT_EQ(seen[0].second, 0u);
    // The contents of a/b come right after a/b.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].first == "a/b") {
            ASSERT_LT(i + 1, seen.size());
            EXPECT_EQ(seen[i + 1].first, "a/b/c.txt");
            EXPECT_EQ(seen[i + 1].second, 2u);
        }
    }
    // The four are a, a/b, a/b/c.txt and a/d.txt.
    EXPECT_EQ(seen.size(), 4u);
}

TEST(Walker, SortByNameListsEachFolderInByteOrderWithHelperThreadsToo) {
    TempTree t;
    // Created out of order, so the file system's own order is unlikely to
    // be the sorted one by chance.
    for (const char* rel : {"r/zeta.md", "r/B/x.md", "r/alpha.md", "r/B/a.md", "r/.hidden.md", "r/a b.md", "r/Z.md"})
        t.write(rel);
    // Byte order puts "." (0x2E) before "B" (0x42), "Z" (0x5A) and "a" (0x61), so capitals precede
    // small letters; "a b.md" precedes "alpha.md" because a space is less than "l". The contents
    // of r/B follow it directly, before its sibling r/Z.md.
    const std::vector<std::string> want = {"r",       "r/.hidden.md", "r/B",       "r/B/a.md",
                                           "r/B/x.md", "r/Z.md",       "r/a b.md", "r/alpha.md", "r/zeta.md"};
    for (std::size_t threads : {1u, 4u}) {
        mavo_base::walk::WalkOptions options;
        // Needed for .hidden.md to appear at all, as hidden names are skipped by default.
        options.skip_hidden = false;
        options.sort_by_name = true;
        options.threads = threads;
        Walker w(t.root() / "r", options);
        std::vector<std::string> seen;
        while (auto item = w.next()) {
            ASSERT_TRUE(item->has_value());
            seen.push_back((*item)->path.lexically_relative(t.root()).string());
        }
        EXPECT_EQ(seen, want) << threads << " threads";
    }
}

TEST(Walker, HiddenNamesSkippedAndLinksNotFollowed) {
    TempTree t;
    t.write("p/.env");
    t.write("p/.vscode/settings.json");
    t.write("p/real/file.txt");
    t.write("outside/secret.txt");
    // One link leads to a folder outside the walked root and one to a file inside it. Both must be
    // reported as links themselves: linkdir without its secret.txt, and linkfile not as a regular
    // file.
    fs::create_directory_symlink(t.root() / "outside", t.root() / "p/linkdir");
    fs::create_symlink(t.root() / "p/real/file.txt", t.root() / "p/linkfile");
    Walker w(t.root() / "p");
    std::set<std::string> files, links;
    while (auto item = w.next()) {
        ASSERT_TRUE(item->has_value());
        const auto rel = (*item)->path.lexically_relative(t.root() / "p").string();
        if ((*item)->is_file()) files.insert(rel);
        if ((*item)->is_symlink()) links.insert(rel);
    }
    EXPECT_EQ(files, (std::set<std::string>{"real/file.txt"}));
    EXPECT_EQ(links, (std::set<std::string>{"linkdir", "linkfile"}));
}

TEST(Walker, MissingRootIsAnError) {
    TempTree t;
    Walker missing(t.root() / "nope");
    // A root that does not exist shows up as the first item, not when the Walker is constructed.
    // The walk then ends, so the second next() gives nothing.
    auto first = missing.next();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(first->error().to_string(), (t.root() / "nope").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(missing.next());
}

TEST(Walker, UnreadableFolderIsAnErrorAndTheWalkGoesOn) {
    // Root reads every folder: the test runs as another user instead.
    if (tarnel_testsupport::running_as_root()) return tarnel_testsupport::run_current_test_unprivileged();
    TempTree t;
    t.write("r/locked/x.txt");
    // With no permission bits the folder can still be seen in its parent, but opening it to list
    // it fails with EACCES.
    fs::permissions(t.root() / "r/locked", fs::perms::none);
    Walker w(t.root() / "r");
    bool saw_error = false;
    while (auto item = w.next()) {
        // Each error overwrites the flag, so the last error of the walk has to be the EACCES one.
        if (!item->has_value()) saw_error = item->error().code == EACCES;
    }
    fs::permissions(t.root() / "r/locked", fs::perms::owner_all);
    EXPECT_TRUE(saw_error);
}

TEST(Walker, GitignoreOutsideAWorkTreeHasNoEffectButDotIgnoreDoes) {
    TempTree t;
    t.write("plain/.gitignore", "*.log\n");
    t.write("plain/.ignore", "*.tmp\n");
    t.write("plain/a.log");
    t.write("plain/b.tmp");
    t.write("plain/c.txt");
    // There is no git init here, so *.log from .gitignore does not apply and a.log stays, while
    // *.tmp from .ignore removes b.tmp. The two ignore files are hidden names and so are not
    // listed themselves.
    EXPECT_EQ(walked_files(t.root() / "plain", t.root() / "plain"), (std::set<std::string>{"a.log", "c.txt"}));
}

// A walked repository's own small files (its ignore files, info/exclude, a
// ".git" file) are as untrusted as the rest of it: a named pipe or a link to
// a device without end in their place is passed over at once, never waited
// on or read without bound, and the walk lists the files as before. The
// pipes get a writer after a while, so a walker that waits on them fails
// rather than hangs.
TEST(Walker, IgnoreFilesThatAreNoRegularFilesAreNotRead) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::function<void(const fs::path& repo)> make;
    };
    // ASSERT_EQ returns from this lambda only: a failed mkfifo marks the test as failed, but the
    // case carries on.
    auto pipe_at = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const std::vector<Case> cases = {
        {".gitignore a named pipe", [&](const fs::path& r) { pipe_at(r / ".gitignore"); }},
        {".ignore a named pipe", [&](const fs::path& r) { pipe_at(r / ".ignore"); }},
        {"info/exclude a named pipe", [&](const fs::path& r) {
             // git init normally puts a regular file here, and mkfifo fails on a name that already
             // exists.
             fs::remove(r / ".git/info/exclude");
             pipe_at(r / ".git/info/exclude");
         }},
        {"a sub-folder's .git a named pipe", [&](const fs::path& r) { pipe_at(r / "sub/.git"); }},
        {".gitignore a link to /dev/zero", [&](const fs::path& r) { fs::create_symlink("/dev/zero", r / ".gitignore"); }},
        {".ignore a link to /dev/urandom", [&](const fs::path& r) { fs::create_symlink("/dev/urandom", r / ".ignore"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree t;
        const fs::path repo = t.root() / "repo";
        ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
        t.write("repo/a.txt");
        t.write("repo/sub/b.txt");
        c.make(repo);
        // Shared by both threads: the test sets it once the walk is over, and the helper polls it.
        std::atomic<bool> done{false};
        // Waits up to 5 s for the walk to finish and acts only if it has not. The limit is longer
        // than the 4 s allowed below, so a walk that had to be released this way fails on time.
        std::thread unblock([&] {
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
            if (done) return;
            for (auto p : {repo / ".gitignore", repo / ".ignore", repo / ".git/info/exclude", repo / "sub/.git"}) {
                // Opening a pipe for writing with O_NONBLOCK fails at once when nobody is reading,
                // so the helper cannot get stuck itself. If the walker is waiting on the pipe, the
                // open succeeds and the close gives it end of file.
                const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        });
        const auto started = std::chrono::steady_clock::now();
        const auto files = walked_files(repo, repo);
        done = true;
        // Joined before the time is checked, as the thread uses done, repo and other locals of
        // this loop round by reference.
        unblock.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        EXPECT_TRUE(files.count("a.txt"));
        EXPECT_TRUE(files.count("sub/b.txt"));
    }
}

TEST(Walker, DotIgnoreOverridesGitignore) {
    TempTree t;
    ASSERT_EQ(std::system(("git init -q " + (t.root() / "repo").string()).c_str()), 0);
    t.write("repo/.gitignore", "*.gen\n");
    t.write("repo/.ignore", "!keep.gen\n");
    t.write("repo/keep.gen");
    t.write("repo/drop.gen");
    // .gitignore drops both .gen files and the negation in .ignore brings back keep.gen alone.
    EXPECT_EQ(walked_files(t.root() / "repo", t.root() / "repo"), (std::set<std::string>{"keep.gen"}));
}

// The walker's idea of what is ignored must be git's: a repository with
// nested .gitignore files, negations, anchored and folder-only patterns,
// info/exclude, the global excludes file and rules from above the root.
TEST(Walker, AgreesWithGitOnARealRepository) {
    TempTree t;
    const fs::path repo = t.root() / "repo";
    ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
    // The place git looks for global excludes when XDG_CONFIG_HOME is unset, as TempTree leaves
    // it.
    t.write("home/.config/git/ignore", "*.globalign\n");
    t.write("repo/.git/info/exclude", "excluded_by_info/\n*.infoex\n");
    t.write("repo/.gitignore",
            "*.log\n!important.log\nbuild/\n/rootonly.txt\ndocs/**/draft-*.md\n**/cache\nnode_modules\n"
            "*.o\n!keep/*.o\n");
    // These rules count from sub: "/anchored.txt" hits sub/anchored.txt but not
    // sub/q/anchored.txt, and "!*.log" undoes the *.log of the folder above for sub/x.log.
    t.write("repo/sub/.gitignore", "local.txt\n!*.log\n/anchored.txt\nnested/deeper/\n");
    t.write("repo/sub/nested/.gitignore", "*.dat\n!wanted.dat\n");
    const std::vector<std::string> files = {
        "a.txt", "x.log", "important.log", "build/out.bin", "src/build/o.bin", "rootonly.txt",
        "sub/rootonly.txt", "docs/a/b/draft-1.md", "docs/final.md", "docs/draft-2.md", "x/cache/c.bin",
        "cache", "node_modules/m/index.js", "lib/node_modules", "a.o", "keep/b.o", "keep/deep/c.o",
        "sub/local.txt", "sub/x.log", "sub/y/z.log", "sub/anchored.txt", "sub/q/anchored.txt",
        "sub/nested/deeper/f.txt", "sub/nested/deeper", "sub/nested/a.dat", "sub/nested/wanted.dat",
        "sub/nested/keep.txt", "excluded_by_info/e.txt", "f.infoex", "g.globalign", "sub/h.globalign",
        "space name.txt", "[brackets].txt",
    };
    for (const auto& f : files) {
        if (f == "sub/nested/deeper") continue;  // a folder in the list above
        t.write("repo/" + f);
    }

    // Nothing is added to the index, so --others covers every file that is not ignored. With -z
    // git prints names without quoting them; tr then turns the zero bytes into newlines for
    // lines_of().
    const std::string git_list =
        t.run("cd '" + repo.string() + "' && git ls-files --others --exclude-standard -z | tr '\\0' '\\n'");
    std::set<std::string> expected;
    for (const auto& l : lines_of(git_list))
        if (!has_hidden_component(l)) expected.insert(l);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(walked_files(repo, repo), expected);

    // The same files one by one through check-ignore, as a table.
    for (const auto& f : files) {
        if (f == "sub/nested/deeper") continue;
        // check-ignore tells its verdict by exit status, which run() drops, so the shell turns it
        // into a word.
        const std::string out = t.run("cd '" + repo.string() + "' && git check-ignore --no-index -q '" + f +
                                      "' && echo ignored || echo kept");
        const bool git_ignored = out.rfind("ignored", 0) == 0;
        const bool listed = expected.count(f) > 0;
        // check-ignore looks at the path alone; a file inside an ignored
        // folder is never listed, whatever its own verdict.
        if (git_ignored) {
            EXPECT_FALSE(listed) << f;
        }
    }

    // Walking from below the repository root still applies the rules of the
    // folders above it.
    std::set<std::string> below;
    // Paths stay relative to the repository, so the entries can be taken from the earlier list by
    // their "sub/" prefix.
    for (const auto& f : expected)
        if (f.rfind("sub/", 0) == 0) below.insert(f);
    EXPECT_EQ(walked_files(repo / "sub", repo), below);
}

TEST(Walker, NestedRepositoryStartsItsOwnRules) {
    TempTree t;
    const fs::path outer = t.root() / "outer";
    ASSERT_EQ(std::system(("git init -q " + outer.string() + " && git init -q " + (outer / "inner").string()).c_str()),
              0);
    t.write("outer/.gitignore", "*.skip\n");
    t.write("outer/a.skip");
    t.write("outer/inner/.gitignore", "*.other\n");
    t.write("outer/inner/b.skip");
    t.write("outer/inner/c.other");
    const std::string inner_list = t.run("cd '" + (outer / "inner").string() +
                                         "' && git ls-files --others --exclude-standard");
    std::set<std::string> expected;
    for (const auto& l : lines_of(inner_list))
        if (!has_hidden_component(l)) expected.insert("inner/" + l);
    // Pins git's own answer first: the outer *.skip does not reach into inner, so b.skip is kept,
    // while c.other falls to the inner rule.
    EXPECT_EQ(expected, (std::set<std::string>{"inner/b.skip"}));
    EXPECT_EQ(walked_files(outer, outer), expected);
}

// Everything a walk gives, in order: entries with their depth and type, and
// errors with their text. Folders for which `skip` says yes are not entered.
std::vector<std::string> walk_record(const fs::path& root, mavo_base::walk::WalkOptions options,
                                     bool (*skip)(const fs::path&) = nullptr) {
    std::vector<std::string> out;
    Walker w(root, options);
    while (auto item = w.next()) {
        if (!item->has_value()) {
            out.push_back("error " + item->error().to_string());
            continue;
        }
        const auto& e = **item;
        // Path, depth and type go into one string, so comparing two records covers all three as
        // well as the order.
        out.push_back(e.path.string() + " " + std::to_string(e.depth) + " " + std::to_string(static_cast<int>(e.type)));
        // Called before the following next(), while the folder is still the entry last returned.
        if (skip && e.is_dir() && skip(e.path)) w.skip_current_dir();
    }
    return out;
}

// A tree with what walks meet: nested folders, ignore files at several
// levels, a repository, hidden names, links that loop, special and empty
// files, and (when `locked` is set) folders and files nobody may read.
void build_mixed_tree(const TempTree& t, const fs::path& rel, bool locked) {
    const fs::path base = t.root() / rel;
    fs::create_directories(base);
    // The ASSERT macros need a function that returns void, and they leave only this function, not
    // the test that called it.
    ASSERT_EQ(std::system(("git init -q '" + (base / "repo").string() + "'").c_str()), 0);
    t.write(rel / ".ignore", "*.ign\nskipdir/\n");
    t.write(rel / "repo/.gitignore", "build/\n*.o\n!keep.o\n");
    t.write(rel / "repo/sub/.gitignore", "local.txt\n");
    t.write(rel / "repo/sub/.ignore", "!*.ign\n");
    for (int i = 0; i < 40; ++i) {
        // Remainders spread the files over folders: i = 7 gives d1/e3/f7.txt, repo/d1/e3/g7.c and,
        // as 7 divides by 7, the ignored d1/e3/h7.ign.
        const std::string d = "d" + std::to_string(i % 6) + "/e" + std::to_string(i % 4);
        t.write(rel / d / ("f" + std::to_string(i) + ".txt"), "line " + std::to_string(i) + "\n");
        t.write(rel / "repo" / d / ("g" + std::to_string(i) + (i % 5 == 0 ? ".o" : ".c")), "x\n");
        if (i % 7 == 0) t.write(rel / d / ("h" + std::to_string(i) + ".ign"));
    }
    t.write(rel / "repo/keep.o");
    t.write(rel / "repo/build/out.c");
    t.write(rel / "repo/sub/local.txt");
    t.write(rel / "repo/sub/x.ign");
    t.write(rel / "skipdir/never.txt");
    t.write(rel / ".hidden/h.txt");
    t.write(rel / "empty.txt", "");
    fs::create_directory_symlink(base, base / "d0/loop");
    // A relative target is resolved from the folder holding the link, so ".." in d1 is the base
    // again. Following either link would never end.
    fs::create_directory_symlink("..", base / "d1/up");
    ASSERT_EQ(::mkfifo((base / "d2/fifo").c_str(), 0644), 0);
    if (locked) {
        t.write(rel / "d3/closed/inside.txt");
        t.write(rel / "d4/unreadable.txt");
        // Locked last, since nothing could be written into the folder afterwards.
        fs::permissions(base / "d3/closed", fs::perms::none);
        fs::permissions(base / "d4/unreadable.txt", fs::perms::none);
    }
}

TEST(Walker, HelperThreadsGiveTheSameEntriesErrorsAndOrder) {
    TempTree t;
    build_mixed_tree(t, "tree", true);
    const fs::path root = t.root() / "tree";
    // Captures nothing, so it converts to the plain function pointer that walk_record() takes.
    auto skip = [](const fs::path& p) { return p.filename() == "e2" || p.filename() == "sub"; };
    // Root could list d3/closed and the expected error would be missing. The lambda gives its
    // verdict as its return value, which the EXPECT below checks.
    const bool ok = tarnel_testsupport::in_child_without_file_privileges([&] {
        mavo_base::walk::WalkOptions one;
        const auto plain = walk_record(root, one);
        const auto skipped = walk_record(root, one, skip);
        auto depth2 = one;
        depth2.max_depth = 2;
        const auto shallow = walk_record(root, depth2);
        // The locked folder is one error, in its place; the walk went on.
        std::size_t errors = 0;
        for (const auto& l : plain) errors += l.rfind("error ", 0) == 0;
        // Guards against comparing walks that agree only because they found little: exactly one
        // error, a good number of entries, and a skip that really left something out.
        // d4/unreadable.txt adds no error, as listing a name does not open the file.
        if (errors != 1 || plain.size() < 100 || skipped.size() >= plain.size()) {
            ADD_FAILURE() << "unexpected walk: " << plain.size() << " entries, " << errors << " errors";
            return false;
        }
        bool same = true;
        for (std::size_t threads : {2u, 3u, 8u, 0u}) {
            // Thread timing changes from run to run, so each thread count is tried several times
            // against the same records.
            for (int round = 0; round < 5; ++round) {
                auto many = one;
                many.threads = threads;
                auto many_depth = depth2;
                many_depth.threads = threads;
                if (walk_record(root, many) != plain || walk_record(root, many, skip) != skipped ||
                    walk_record(root, many_depth) != shallow) {
                    ADD_FAILURE() << "threads " << threads << " round " << round << " differ";
                    same = false;
                }
            }
        }
        return same;
    });
    EXPECT_TRUE(ok);
}

TEST(Walker, HelperThreadsOnManyFoldersAndAnEarlyStop) {
    TempTree t;
    // 10,000 small files in 500 folders three levels deep, some empty.
    for (int i = 0; i < 10000; ++i) {
        // 10 divides 50 and 50 divides 500, so each c folder has a single parent chain: i = 1234
        // goes to a4/b34/c234/f1234. Each c folder gets 20 files.
        const std::string d = "a" + std::to_string(i % 10) + "/b" + std::to_string(i % 50) + "/c" + std::to_string(i % 500);
        t.write(fs::path("big") / d / ("f" + std::to_string(i)), i % 3 ? "x\n" : "");
    }
    const fs::path root = t.root() / "big";
    mavo_base::walk::WalkOptions one;
    const auto plain = walk_record(root, one);
    // The root, three levels of folders, then the files: 10561 entries.
    EXPECT_EQ(plain.size(), 1u + 10 + 50 + 500 + 10000);
    mavo_base::walk::WalkOptions many;
    many.threads = 8;
    EXPECT_EQ(walk_record(root, many), plain);
    // A walk left early stops its helpers and frees what they listed.
    for (int n : {0, 1, 5, 700}) {
        // With n = 0 the Walker is destroyed before its first next(); with 700 it is left in the
        // middle of the tree.
        Walker w(root, many);
        for (int i = 0; i < n; ++i) ASSERT_TRUE(w.next());
    }
}

}  // namespace walk_test
