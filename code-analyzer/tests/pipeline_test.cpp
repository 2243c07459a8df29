// The analysis of small projects made on disk: the walk and its ignore
// rules (checked against git), the configuration file (checked against
// tomllib), the model's text form and strict reader (checked against
// Python's json), the cache key (SipHash-1-3 as Python hashes bytes) and
// the cache itself, the graph joins and the analyze action's limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "code_analyzer/analyzer/config.hpp"
#include "code_analyzer/analyzer/entry.hpp"
#include "code_analyzer/analyzer/pipeline.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/json/json.hpp"
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace code_analyzer::analyzer {
namespace pipeline_test {

namespace fs = std::filesystem;
using mavo_base::json::Value;
using Strings = std::vector<std::string>;

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
    return out;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Project : public ::testing::Test {
protected:
    void SetUp() override {
        root = tarnel_testsupport::temp_folder("tarnel-ca-");
    }
    void TearDown() override { fs::remove_all(root); }
    Strings walked(const fs::path& p, const Strings& langs = {}, const Strings& ignore = {}) {
        auto r = detect_files(p, langs, ignore);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        Strings out;
        if (r)
            for (const auto& f : *r) out.push_back(f.relative_path.string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root;
};

TEST_F(Project, ExtensionsLanguagesAndGlobs) {
    for (auto f : {"a.FS", "b.fs", "c.fsx", "d.h", "Makefile", "archive.tar.gz", "notes.", ".eslintrc.js", "x.py",
                   "lib/y.PY", "node_modules/m.js", "deep/node_modules/n.js", "w.min.js", ".git/config.py",
                   ".code-analyzer-cache/k.py"})
        put(root / f, "x\n");
    EXPECT_EQ(walked(root), (Strings{"a.FS", "b.fs", "c.fsx", "d.h", "deep/node_modules/n.js", "lib/y.PY",
                                     "node_modules/m.js", "w.min.js", "x.py"}));
    EXPECT_EQ(walked(root, {"PYTHON"}), (Strings{"lib/y.PY", "x.py"}));
    EXPECT_TRUE(walked(root, {"py"}).empty());
    EXPECT_EQ(walked(root, {"javascript"}, {"node_modules"}), (Strings{"deep/node_modules/n.js", "node_modules/m.js", "w.min.js"}));
    EXPECT_EQ(walked(root, {"javascript"}, {"node_modules/**"}), (Strings{"deep/node_modules/n.js", "w.min.js"}));
    EXPECT_EQ(walked(root, {"javascript"}, {"**/node_modules/**", "*.min.js"}), Strings{});
    EXPECT_FALSE(detect_files(root, {}, {"[abc"}));
    EXPECT_FALSE(detect_files(root, {}, {"src**"}));
}

TEST_F(Project, SizesLinesLinksAndSingleFiles) {
    put(root / "empty.py", "");
    put(root / "crlf.py", "a\r\nb");
    put(root / "nl.py", "a\n");
    fs::create_symlink(root / "nl.py", root / "link.py");
    fs::create_directories(root / "real");
    put(root / "real/in.py", "x\n");
    fs::create_directory_symlink(root / "real", root / "dirlink");
    auto files = detect_files(root, {}, {});
    ASSERT_TRUE(files);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& f : *files) got[f.relative_path.string()] = {f.size, f.lines};
    EXPECT_EQ(got["empty.py"], (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
    EXPECT_EQ(got["crlf.py"], (std::pair<std::uint64_t, std::uint64_t>{4, 2}));
    EXPECT_EQ(got["nl.py"], (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
    EXPECT_EQ(got["link.py"], (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
    EXPECT_FALSE(got.contains("dirlink/in.py"));
    auto single = detect_files(root / "nl.py", {}, {});
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ((*single)[0].relative_path, fs::path());
}

// Against git check-ignore in repositories made here: what git ignores is not
// walked, everything else is.
TEST_F(Project, IgnoreRulesAgreeWithGit) {
    ASSERT_FALSE(sh("command -v git").empty()) << "git is missing: scripts/setup.sh installs it";
    const fs::path repo = root / "repo";
    fs::create_directories(repo);
    sh("git init -q " + quote(repo.string()));
    put(repo / ".gitignore", "build/\n*.gen.py\n!keep.gen.py\n/top.py\nsub/**/deep.py\n");
    put(repo / "sub/.gitignore", "local.py\n");
    put(repo / ".git/info/exclude", "excluded.py\n");
    Strings all = {"a.py", "build/b.py", "x.gen.py", "keep.gen.py", "top.py", "sub/top.py", "sub/local.py",
                   "sub/a/b/deep.py", "excluded.py", "sub/ok.py"};
    for (const auto& f : all) put(repo / f, "x\n");
    Strings expected;
    for (const auto& f : all) {
        const std::string r = sh("cd " + quote(repo.string()) + " && git check-ignore -q " + quote(f) + " && echo yes");
        if (r.empty()) expected.push_back(f);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(walked(repo), expected);
    EXPECT_THAT(expected, ::testing::Not(::testing::Contains("build/b.py")));

    // Outside a repository ".gitignore" does nothing, ".ignore" does; ".jj"
    // marks a repository too.
    const fs::path plain = root / "plain";
    put(plain / ".gitignore", "a.py\n");
    put(plain / ".ignore", "b.py\n");
    put(plain / "a.py", "");
    put(plain / "b.py", "");
    EXPECT_EQ(walked(plain), (Strings{"a.py"}));
    fs::create_directories(plain / ".jj");
    EXPECT_TRUE(walked(plain).empty());
}

TEST_F(Project, ParentRulesAndTheWorkingFolderIgnoreFile) {
    put(root / ".ignore", "[bad\n");
    put(root / "proj/inner/.ignore", "[bad\nskip.py\n");
    put(root / "proj/inner/a.py", "");
    put(root / "proj/inner/skip.py", "");
    // Inside the project a bad line is dropped; above it, it fails the walk.
    EXPECT_FALSE(detect_files(root / "proj", {}, {}));
    fs::remove(root / ".ignore");
    EXPECT_EQ(walked(root / "proj"), (Strings{"inner/a.py"}));

    const auto cwd = fs::current_path();
    put(root / "proj/.code_analyzerignore", "inner/a.py\n");
    put(root / "proj/inner/.ignore", "[bad\nskip.py\n!b.py\n");
    put(root / "proj/inner/b.py", "");
    fs::current_path(root / "proj");
    put(root / "proj/.code_analyzerignore", "inner/a.py\ninner/b.py\n");
    const auto with_extra = walked(root / "proj");
    fs::current_path(cwd);
    // The working folder's file applies with the lowest rank: a.py goes, the
    // project's own "!b.py" keeps b.py.
    EXPECT_EQ(with_extra, (Strings{"inner/b.py"}));
    EXPECT_EQ(walked(root / "proj"), (Strings{"inner/a.py", "inner/b.py"}));
}

TEST(Config, KeysTypesAndTomllib) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"languages = [\"go\", \"java\"]\n", true},
        {"languages = []\n", true},
        {"languages = \"go\"\n", false},
        {"ignore = [\"a\", 3]\n", false},
        {"default_limit = -1\n", false},
        {"default_limit = 0\n", true},
        {"default_limit = 1.5\n", false},
        {"Languages = [1]\n", true},
        {"[analyzer]\nlanguages = [\"go\"]\n", true},
        {"ignore = []\nignore = []\n", false},
        {"not toml at all =\n", false},
        {"other = { a = 1 }\ntest_patterns = [\"t\"]\nsensitive_paths = []\n", true},
    };
    const bool have_python = !sh("python3 -c 'import tomllib' 2>/dev/null && echo ok").empty();
    for (const auto& c : cases) {
        auto r = parse_config(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (have_python && c.ok) {
            // Everything we accept is TOML.
            const std::string py = "import sys,tomllib; tomllib.loads(sys.stdin.read()); print('ok')";
            EXPECT_EQ(sh("printf %s " + quote(c.text) + " | python3 -c " + quote(py)), "ok\n") << c.text;
        }
    }
    auto go = parse_config("languages = [\"go\", \"java\"]\n");
    EXPECT_EQ(go->languages, (Strings{"go", "java"}));
    EXPECT_EQ(go->ignore, std::nullopt);
    EXPECT_EQ(parse_config("Languages = [\"x\"]")->languages, std::nullopt);
    EXPECT_EQ(parse_config("[analyzer]\nlanguages = [\"go\"]\n")->languages, std::nullopt);
}

TEST(SipHash, MatchesPythonHashOfBytes) {
    ASSERT_FALSE(sh("command -v python3").empty()) << "python3 is missing: scripts/setup.sh installs it";
    std::mt19937 rng(7);
    std::vector<std::string> inputs = {"a", "abcdefg", "abcdefgh", "abcdefghi", "8\xff" "1.0\xff"};
    for (int i = 0; i < 20; ++i) {
        std::string s(1 + rng() % 40, '\0');
        for (auto& c : s) c = static_cast<char>(rng() % 256);
        inputs.push_back(s);
    }
    std::string hex_list;
    for (const auto& s : inputs) {
        std::string hex;
        for (unsigned char c : s) hex += fmt::format("{:02x}", c);
        hex_list += "'" + hex + "',";
    }
    const std::string py = "import sys\nfor h in [" + hex_list + "]: print(hash(bytes.fromhex(h)) & 0xffffffffffffffff)";
    std::istringstream lines(sh("PYTHONHASHSEED=0 python3 -c " + quote(py)));
    for (const auto& s : inputs) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::uint64_t want = std::stoull(line);
        std::uint64_t got = siphash13(s);
        // Python turns a hash of -1 into -2.
        if (got == UINT64_MAX) got -= 1;
        EXPECT_EQ(got, want) << s.size();
    }
}

AnalysisOutput sample() {
    AnalysisOutput a;
    a.meta = Meta{"/p/é<\"q\"", "123", {"rust", "python"}, false};
    a.structure = Structure{{FileInfo{"src/a.rs", 10, 2, "rust"}}, {"src"}};
    a.definitions = Definitions{{FunctionDef{"f", "src/a.rs", 1, 0, std::nullopt, std::nullopt},
                                 FunctionDef{"g", "src/a.rs", 2, 4, "doc\n\t\x01", Strings{"a", "b"}}},
                                {ClassDef{"C", "src/a.rs", 3, 0, std::nullopt, Strings{}, std::nullopt}}};
    a.calls = Calls{{CallEdge{"src/a.rs::f", "src/a.rs::g", "direct", 1, 2}, CallEdge{"a", "b", "macro", {}, {}}}};
    a.imports = Imports{{ImportEdge{"src/a.rs", "std::io", "io"}}};
    a.clusters = std::vector<Cluster>{Cluster{0, {"src/a.rs:f"}, 1.0}, Cluster{1, {"x", "y"}, 0.25}};
    a.stats = Stats{1, 2, 1, 2};
    return a;
}

TEST(Model, TextFormMatchesPythonJsonAndReadsBack) {
    const auto a = sample();
    const std::string text = a.to_pretty_json();
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": \"1.0\",\n  \"meta\"", 0), 0u);
    EXPECT_NE(text.find("\"cohesion\": 1.0"), std::string::npos);
    EXPECT_NE(text.find("\"methods\": []"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    if (!sh("command -v python3").empty()) {
        const std::string py =
            "import sys,json; t=sys.stdin.read(); sys.stdout.write(json.dumps(json.loads(t), indent=2, ensure_ascii=False))";
        const tarnel_testsupport::ScratchFolder scratch("tarnel-ca-model-");
        const fs::path tmp = scratch.path() / "model.json";
        std::ofstream(tmp, std::ios::binary) << text;
        EXPECT_EQ(sh("python3 -c " + quote(py) + " < " + quote(tmp.string())), text);
        fs::remove(tmp);
    }
    auto back = AnalysisOutput::from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, a);

    const Value v = mavo_base::json::to_value(a);
    EXPECT_EQ(v.begin().key(), "calls");
    EXPECT_EQ((--v.end()).key(), "structure");
    EXPECT_FALSE(v["definitions"]["functions"][0].contains("params"));
}

TEST(Model, TextInPiecesIsTheTextForm) {
    AnalysisOutput a = sample();
    // Large enough for several pieces.
    for (int i = 0; i < 4000; ++i)
        a.definitions->functions.push_back(FunctionDef{"f" + std::to_string(i), "src/b.rs", static_cast<std::uint64_t>(i), 0, std::nullopt, Strings{"x"}});
    std::string joined;
    int pieces = 0;
    EXPECT_EQ(a.write_pretty_json([&](std::string_view s) {
        joined += s;
        ++pieces;
        return 0;
    }), 0);
    EXPECT_EQ(joined, a.to_pretty_json());
    EXPECT_GT(pieces, 1);
}

TEST(Model, StrictReader) {
    const std::string meta = R"("meta": {"path": "p", "timestamp": "1", "languages": [], "incremental": false})";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {"{" + meta + "}", ""},
        {"{" + meta + ", \"structure\": null, \"stats\": null, \"x\": [1, {\"y\": 2}]}", ""},
        {R"({"schema_version": "1.0", "stats": {"total_files": 1, "total_functions": 1, "total_classes": 1, "lines_of_code": 1}})", "missing field `meta`"},
        {"{" + meta + ", " + meta + "}", "duplicate field `meta`"},
        {R"({"meta": {"path": "p", "timestamp": 1, "languages": [], "incremental": false}})", "invalid type"},
        {"{" + meta + R"(, "definitions": {"functions": [["f", "a.rs", 1, 0, null, null, null]], "classes": []}})", ""},
        {"{" + meta + R"(, "definitions": {"functions": [["f", "a.rs", 1, 0, null]], "classes": []}})", "invalid length 5, expected struct FunctionDef with 7 elements"},
        {"{" + meta + R"(, "definitions": {"functions": [{"name": "f", "file": "a", "line": 3.0, "col": 0}], "classes": []}})", "invalid type"},
        {"{" + meta + R"(, "definitions": {"functions": [{"name": "f", "file": "a", "line": -1, "col": 0}], "classes": []}})", "invalid"},
        {"{" + meta + R"(, "imports": {"edges": [{"from": "a", "to": "b"}]}})", "missing field `symbol`"},
        {"{" + meta + R"(, "clusters": [{"id": 0, "members": [], "cohesion": 1}]})", ""},
        {"{" + meta + "} x", "trailing"},
        {"", "EOF"},
        {"\xEF\xBB\xBF{" + meta + "}", "expected"},
    };
    for (const auto& c : cases) {
        auto r = AnalysisOutput::from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().message);
        } else {
            ASSERT_FALSE(r) << c.text;
        }
    }
    auto fi = mavo_base::json::from_text<FileInfo>(R"(["a.py", 1, 2])");
    ASSERT_FALSE(fi);
    EXPECT_NE(fi.error().message.find("invalid length 3, expected struct FileInfo with 4 elements"), std::string::npos)
        << fi.error().message;
    EXPECT_EQ(AnalysisOutput::from_json("{" + meta + "}")->schema_version, "1.0");
}

// A cache file read a member at a time reads as the whole text does: the
// same analysis, or none where the strict reader refuses the text, whatever
// the layout, the strings inside the values and the damage.
TEST(Model, CacheFileReadInPartsReadsAsTheWholeText) {
    const std::string meta = R"("meta": {"path": "p", "timestamp": "1", "languages": [], "incremental": false})";
    AnalysisOutput odd = sample();
    odd.meta.path = "{[\"]}\\\"";
    odd.definitions->functions[0].name = "}],\"x\": [{";
    odd.notes = Strings{"a \"quoted\" note", "]}"};
    const std::string pretty = sample().to_pretty_json();
    const std::vector<std::string> texts = {
        pretty,
        mavo_base::json::to_text(sample()),
        odd.to_pretty_json(),
        "\t\r\n " + pretty + "\n\n",
        "{" + meta + "}",
        "{" + meta + ", \"structure\": null, \"stats\": null, \"x\": [1, {\"y\": 2}]}",
        "{" + meta + ", \"schema_version\" :\"2.0\" , \"notes\":[]}",
        "{" + meta + ", " + meta + "}",
        "{\"me\\u0074a\": {\"path\": \"p\", \"timestamp\": \"1\", \"languages\": [], \"incremental\": false}}",
        R"({"schema_version": "1.0", "stats": {"total_files": 1, "total_functions": 1, "total_classes": 1, "lines_of_code": 1}})",
        R"({"meta": {"path": "p", "timestamp": 1, "languages": [], "incremental": false}})",
        "{" + meta + R"(, "definitions": {"functions": [["f", "a.rs", 1, 0, null, null, null]], "classes": []}})",
        "{" + meta + R"(, "definitions": {"functions": [["f", "a.rs", 1, 0, null]], "classes": []}})",
        "{" + meta + R"(, "stats": 12})",
        "{" + meta + R"(, "stats": nul})",
        "{" + meta + R"(, "notes": ["a"]])",
        "{" + meta + ", \"notes\": [\"\\xff \xff\"]}",
        "{" + meta + "} x",
        "{" + meta + ",}",
        pretty.substr(0, pretty.size() / 2),
        pretty.substr(0, pretty.size() - 1),
        "{}",
        "[]",
        "",
        "\xEF\xBB\xBF{" + meta + "}",
    };
    const tarnel_testsupport::ScratchFolder scratch("tarnel-ca-cache-");
    const fs::path file = scratch.path() / "cache.json";
    for (const auto& text : texts) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const auto whole = AnalysisOutput::from_json(text);
        const auto parts = read_cache_file(file);
        ASSERT_EQ(parts.has_value(), whole.has_value()) << text;
        if (whole) {
            EXPECT_EQ(*parts, *whole) << text;
        }
    }
    // A link to a cache file reads as the file; a pipe in the file's place
    // is no cache (reading it would wait for a writer that never comes).
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pretty;
    const fs::path link = file.string() + ".link";
    fs::create_symlink(file, link);
    EXPECT_EQ(read_cache_file(link), std::optional<AnalysisOutput>(sample()));
    fs::remove(file);
    EXPECT_FALSE(read_cache_file(file));
    EXPECT_FALSE(read_cache_file(link));
    fs::remove(link);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(read_cache_file(file));
    fs::remove(file);
}

class Analysis : public Project {
protected:
    void SetUp() override {
        Project::SetUp();
        put(root / "src/util.c", "int helper(int x) { return x; }\nint api(void) { return helper(1) + helper(2); }\n");
        put(root / "src/main.c", "#include \"util.h\"\nint main(void) { return api(); }\n");
        put(root / "app/m.py", "def a():\n    b()\n\ndef b():\n    b()\n");
        put(root / "top.go", "package main\nfunc main() { run() }\nfunc run() {}\n");
        put(root / "R.java", "class R { void go() { go(); } }\n");
        put(root / "lib.rs", "fn f() { f(); g(); }\nfn g() {}\nstruct S;\n");
        put(root / "w.js", "function j() { k(); }\nfunction k() {}\n");
        put(root / "t.ts", "function u(): void { v(); }\nfunction v() {}\ninterface I {}\n");
        put(root / "bad.py", std::string("def x():\n    pass\n") + "\xff\xfe");
        put(root / "notes.rb", "def ruby; end\n");
    }
    AnalyzeOptions opts(bool no_cache = true) {
        AnalyzeOptions o;
        o.path = root;
        o.no_cache = no_cache;
        return o;
    }
};

TEST_F(Analysis, AllSevenLanguagesGraphAndClusters) {
    auto r = analyze(opts());
    ASSERT_TRUE(r) << r.error().message;
    const auto& a = *r;
    EXPECT_EQ(a.stats->total_files, 10u);
    Strings names;
    for (const auto& f : a.definitions->functions) names.push_back(f.file + ":" + f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Strings{"R.java:go", "app/m.py:a", "app/m.py:b", "lib.rs:f", "lib.rs:g", "src/main.c:main",
                              "src/util.c:api", "src/util.c:helper", "t.ts:u", "t.ts:v", "top.go:main", "top.go:run",
                              "w.js:j", "w.js:k"}));
    // The bad UTF-8 file and the Ruby file leave no definitions, yet are walked.
    EXPECT_EQ(a.stats->total_classes, 3u);  // R, S and I
    // Every same-file call joins the graph: a self-call attracts its caller,
    // so a and b share a cluster; the C helper pair too.
    ASSERT_TRUE(a.clusters);
    bool py_pair = false, c_pair = false;
    for (const auto& c : *a.clusters) {
        if (c.members == Strings{"app/m.py:a", "app/m.py:b"}) py_pair = true;
        if (std::find(c.members.begin(), c.members.end(), "src/util.c:helper") != c.members.end() && c.members.size() == 2) c_pair = true;
    }
    EXPECT_TRUE(py_pair);
    EXPECT_FALSE(c_pair);  // helper has no self-loop: api stays apart
    for (std::size_t i = 0; i < a.clusters->size(); ++i) EXPECT_EQ((*a.clusters)[i].id, i);
    EXPECT_THAT(a.structure->directories, ::testing::UnorderedElementsAre("src", "app"));
    EXPECT_EQ(a.meta.path, root.string());
}

TEST_F(Analysis, CacheHitsMissesAndBadFiles) {
    const fs::path cache = root.parent_path() / (root.filename().string() + "-cache");
    fs::remove_all(cache);
    auto cached_opts = [&] {
        AnalyzeOptions o = opts(false);
        o.default_cache_dir = cache;
        return o;
    };
    auto first = analyze(cached_opts());
    ASSERT_TRUE(first);
    EXPECT_FALSE(fs::exists(root / ".code-analyzer-cache"));  // never inside the project
    Strings cached;
    for (const auto& e : fs::directory_iterator(cache))
        if (e.path().extension() == ".json") cached.push_back(e.path().string());
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(fs::path(cached[0]).filename().string().size(), 16u + 5u);
    // Written a piece at a time, the file holds the analysis's text exactly.
    EXPECT_EQ(mavo_base::error::read_text_file(cached[0]).value(), first->to_pretty_json());
    AnalysisOutput stamped = *first;
    stamped.meta.timestamp = "42";
    put(cached[0], stamped.to_pretty_json());
    auto second = analyze(cached_opts());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->meta.timestamp, "42");
    // A file that does not read back is replaced by the fresh analysis.
    put(cached[0], "{ not json");
    auto third = analyze(cached_opts());
    ASSERT_TRUE(third);
    EXPECT_NE(third->meta.timestamp, "42");
    EXPECT_TRUE(AnalysisOutput::from_json(sh("cat " + quote(cached[0]))));
    // A changed file gives a new key; the old file stays.
    put(root / "w.js", "function j() { k(); }\nfunction k() { j(); }\n");
    ASSERT_TRUE(analyze(cached_opts()));
    EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 3);  // two and the mark
    // no_cache touches nothing; a cache folder blocked by a file is no error.
    fs::remove_all(cache);
    ASSERT_TRUE(analyze(opts(true)));
    AnalyzeOptions unset = cached_opts();
    unset.no_cache = true;
    ASSERT_TRUE(analyze(unset));
    EXPECT_FALSE(fs::exists(cache));
    AnalyzeOptions blocked = opts(false);
    put(root / "blocker", "x");
    blocked.cache_dir = root / "blocker/sub";
    auto b = analyze(blocked);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->notes);
    EXPECT_NE(b->notes->back().find("Not cached"), std::string::npos);
    // Read only: nothing is made, not even the folder.
    AnalyzeOptions ro = cached_opts();
    ro.read_only = true;
    ASSERT_TRUE(analyze(ro));
    EXPECT_FALSE(fs::exists(cache));
}

// A C file of about `bytes` bytes: a function that calls its neighbour
// every 20 lines, comments between them (quick to parse).
std::string large_c_file(std::size_t bytes, const std::string& prefix) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += i % 20 == 0 ? fmt::format("static int {0}_{1}(int x) {{ if (x > 3) return {0}_{2}(x - 1) * 2; return x; }}\n",
                                          prefix, i, i == 0 ? 0 : i - 20)
                            : fmt::format("/* line {} of a large generated source file */\n", i);
    return text;
}

// The files are shared out over threads; whatever their number the result
// is the one-thread result, record for record and in the same order. Real
// sources give files of very different sizes (so threads finish out of
// order), and large generated files are parsed beside the small ones, one
// of them over the bytes of source parsed at once; the fixture adds an
// unreadable file and a relative path given twice (the later file wins).
TEST_F(Analysis, ParallelExtractionIsTheSequentialOne) {
    put(root / "other/w2.js", "function late() { late(); }\n");
    put(root / "big/one.c", large_c_file(700 << 10, "one"));
    put(root / "big/two.c", large_c_file(1300 << 10, "two"));
    put(root / "big/three.c", large_c_file(2400 << 10, "three"));
    auto files = detect_files(root, {}, {});
    ASSERT_TRUE(files);
    for (const char* dir : {"code-analyzer/src", "mavo-base/src", "ui/src/store", "ui/src/chat", "src/tests/e2e"}) {
        auto more = detect_files(fs::path(TARNEL_SOURCE_DIR) / dir, {}, {});
        ASSERT_TRUE(more) << dir;
        files->insert(files->end(), more->begin(), more->end());
    }
    SourceFile again = files->front();
    again.path = root / "other/w2.js";
    again.relative_path = "w.js";
    again.language = "javascript";
    files->push_back(again);
    ASSERT_GT(files->size(), 80u);

    const auto one = extract_files(*files, 1);
    auto same = [](const FileExtraction& a, const FileExtraction& b) {
        return a.file.path == b.file.path && a.file.relative_path == b.file.relative_path &&
               a.functions == b.functions && a.classes == b.classes && a.calls == b.calls && a.imports == b.imports;
    };
    std::size_t functions = 0;
    for (const auto& r : one) functions += r.functions.size();
    EXPECT_GT(functions, 250u);
    const auto w = std::find_if(one.begin(), one.end(), [](const auto& r) { return r.file.relative_path == "w.js"; });
    ASSERT_NE(w, one.end());
    ASSERT_EQ(w->functions.size(), 1u);
    EXPECT_EQ(w->functions[0].name, "late");
    EXPECT_TRUE(std::none_of(one.begin(), one.end(), [](const auto& r) { return r.file.relative_path == "bad.py"; }));
    for (std::size_t threads : {std::size_t{3}, std::size_t{0}, files->size() + 5}) {
        const auto many = extract_files(*files, threads);
        ASSERT_EQ(many.size(), one.size()) << threads;
        for (std::size_t i = 0; i < one.size(); ++i)
            ASSERT_TRUE(same(one[i], many[i])) << threads << " threads, " << one[i].file.path;
    }
    const auto three = std::find_if(one.begin(), one.end(), [](const auto& r) { return r.file.relative_path == "big/three.c"; });
    ASSERT_NE(three, one.end());
    EXPECT_GT(three->functions.size(), 2000u);
    EXPECT_GT(three->calls.size(), 2000u);
    EXPECT_TRUE(extract_files({}, 4).empty());
}

// The answer builds its graph from the records once they are gathered;
// the graph build_graph makes beside the files' records gives the same
// clusters, records and counts.
TEST_F(Analysis, GraphOfGatheredRecordsIsTheGraphOfTheFiles) {
    put(root / "src/more.c", "int twice(int x) { return helper(x) + helper(x); }\nint more(void) { return twice(2) + api(); }\n");
    put(root / "app/n.py", "def c():\n    d()\n\ndef d():\n    c()\n    d()\n\nclass K:\n    def m(self):\n        c()\n");
    auto answer = analyze(opts());
    ASSERT_TRUE(answer) << answer.error().message;
    auto files = detect_files(root, {}, {});
    ASSERT_TRUE(files);
    ProjectState state = new_project_state(std::move(*files));
    build_graph(state);
    EXPECT_GT(state.graph.edges().size(), 5u);
    const AnalysisOutput built = build_output(state, root, false);
    ASSERT_TRUE(answer->clusters && built.clusters);
    EXPECT_GT(answer->clusters->size(), 1u);
    EXPECT_EQ(*answer->clusters, *built.clusters);
    EXPECT_EQ(answer->definitions, built.definitions);
    EXPECT_EQ(answer->calls, built.calls);
    EXPECT_EQ(answer->imports, built.imports);
    EXPECT_EQ(answer->stats, built.stats);
}

// A writer killed between writing its temporary file and renaming it
// leaves the file behind; a later store removes such files of its own
// marked folder once they are an hour old, and nothing else: the user's
// "*.json.tmp" files in a folder the analyzer did not make stay, and that
// folder gets no cache file.
TEST_F(Analysis, CacheStoreRemovesOnlyItsOwnTemporaries) {
    const fs::path cache = root.parent_path() / (root.filename().string() + "-own");
    fs::remove_all(cache);
    AnalyzeOptions o = opts(false);
    o.cache_dir = cache;
    ASSERT_TRUE(analyze(o));  // made and marked
    ASSERT_TRUE(fs::exists(cache / ".tarnel-code-analyzer-cache"));
    const Strings stale{".0123456789abcdef.json.Ab12Cd.tmp"};
    const Strings kept{".0123456789abcdef.json.Zz99Yy.tmp", "thesis.json.tmp", "0123456789abcdef.json.tmp",
                       "notes.txt", "fedcba9876543210.json.tmp-1-1"};
    for (const auto& n : stale) put(cache / n, "{ half written");
    for (const auto& n : kept) put(cache / n, "keep");
    for (const auto& n : {stale[0], kept[1], kept[2], kept[4]})
        fs::last_write_time(cache / n, fs::file_time_type::clock::now() - std::chrono::hours(2));
    put(root / "w.js", "function j() { k(); k(); }\nfunction k() {}\n");  // a miss: a store
    ASSERT_TRUE(analyze(o));
    Strings left;
    for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
    const auto written = std::erase_if(left, [](const std::string& n) { return n.size() == 21 && n.ends_with(".json"); });
    EXPECT_EQ(written, 2u);
    Strings expected = kept;
    expected.push_back(".tarnel-code-analyzer-cache");
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);

    // The user's own folder: read, never written or cleaned.
    const fs::path user = root.parent_path() / (root.filename().string() + "-user");
    fs::remove_all(user);
    put(user / "thesis.json.tmp", "draft");
    fs::last_write_time(user / "thesis.json.tmp", fs::file_time_type::clock::now() - std::chrono::hours(2));
    put(user / ".0123456789abcdef.json.Ab12Cd.tmp", "looks like ours");
    fs::last_write_time(user / ".0123456789abcdef.json.Ab12Cd.tmp", fs::file_time_type::clock::now() - std::chrono::hours(2));
    o.cache_dir = user;
    auto r = analyze(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 2);
    ASSERT_TRUE(r->notes);
    EXPECT_NE(r->notes->back().find("was not made by the analyzer"), std::string::npos);
    fs::remove_all(cache);
    fs::remove_all(user);
}

TEST_F(Analysis, ErrorsAndConfiguration) {
    AnalyzeOptions o = opts();
    o.path = root / "missing";
    EXPECT_EQ(analyze(o).error().message, "Path does not exist: " + (root / "missing").string());
    o = opts();
    o.config = root / "nope.toml";
    EXPECT_EQ(analyze(o).error().message, "Failed to read config " + (root / "nope.toml").string());
    put(root / "code-analyzer.toml", "languages = \"go\"\n");
    auto bad = analyze(opts());
    EXPECT_EQ(bad.error().message, "Failed to parse config " + (root / "code-analyzer.toml").string());
    EXPECT_TRUE(bad.error().cause);
    put(root / "code-analyzer.toml", "languages = [\"go\"]\nignore = [\"skip/**\"]\n");
    put(root / "skip/x.go", "package x\nfunc hidden() {}\n");
    auto go = analyze(opts());
    ASSERT_TRUE(go);
    EXPECT_EQ(go->stats->total_files, 1u);
    o = opts();
    o.languages = {"rust"};
    EXPECT_EQ(analyze(o)->meta.languages, (Strings{"rust"}));
    o.ignore = {"[oops"};
    // The walk's own reason follows the message.
    const std::string message = analyze(o).error().message;
    EXPECT_TRUE(message.starts_with("Failed to detect files under " + root.string() + ": ")) << message;
    EXPECT_GT(message.size(), ("Failed to detect files under " + root.string() + ": ").size());
}

// A repository's own configuration file is as untrusted as its sources: a
// named pipe in its place, or a link to a device without end, is refused at
// once, never waited on or read without bound. The pipe gets a writer after
// a while, so a build that waits on it fails rather than hangs.
TEST_F(Analysis, AConfigurationThatIsNoRegularFileIsRefusedAtOnce) {
    using namespace std::chrono_literals;
    const fs::path config = root / "code-analyzer.toml";
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); }},
        {"larger than a configuration", [&] { put(config, "# " + std::string(2 << 20, 'x') + "\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(config);
        c.make();
        std::atomic<bool> done{false};
        std::thread unblock([&] {
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
            if (done) return;
            // Still waiting: give the pipe a writer that ends at once.
            const int fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        const auto started = std::chrono::steady_clock::now();
        auto r = analyze(opts());
        done = true;
        unblock.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Failed to read config " + config.string());
    }
    fs::remove(config);
}

// Files the analysis does not read are named in its notes: binary files
// (a Go file of zero bytes is neither parsed nor kept in memory), files over
// the size bound, files that are not UTF-8, and the files of languages the
// filter leaves out. The stop check ends the run between files.
TEST_F(Analysis, FilesLeftOutAreNamedAndStopEndsTheRun) {
    put(root / "zeros.go", std::string(1 << 16, '\0'));
    put(root / "big.py", "def big():\n    pass\n" + std::string(80000, '#') + "\n");
    put(root / "code-analyzer.toml", "max_file_bytes = 70000\n");
    AnalyzeOptions o = opts();
    o.languages = {"go", "python"};
    auto r = analyze(o);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->notes);
    const std::string notes = ::testing::PrintToString(*r->notes);
    EXPECT_NE(notes.find("holding NUL bytes (binary): zeros.go"), std::string::npos) << notes;
    EXPECT_NE(notes.find("over 70000 bytes: big.py"), std::string::npos) << notes;
    EXPECT_NE(notes.find("Left out 1 file that is not UTF-8 text: bad.py"), std::string::npos) << notes;
    EXPECT_NE(notes.find("Left out by the language filter: c 2 files"), std::string::npos) << notes;
    EXPECT_NE(notes.find("java 1 file,"), std::string::npos) << notes;
    for (const auto& f : r->definitions->functions) EXPECT_NE(f.file, "zeros.go");
    // The files are read once, by the workers, and every file's lines are
    // counted there, those left out too.
    std::map<std::string, std::uint64_t> lines;
    ASSERT_TRUE(r->structure);
    for (const auto& f : r->structure->files) lines[f.path] = f.lines;
    EXPECT_EQ(lines["big.py"], 4u);
    EXPECT_EQ(lines["zeros.go"], 1u);
    EXPECT_EQ(lines["bad.py"], 3u);

    std::atomic<int> asked{0};
    o.cancelled = [&] { return ++asked > 3; };
    auto stopped = analyze(o);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().cancelled);
    EXPECT_LT(asked.load(), 20);
}

TEST_F(Analysis, AnalyzeActionLimitsAndArguments) {
    auto run = [&](Value args) { return run_action(args); };
    const std::string p = root.string();
    EXPECT_EQ(run(Value::array()).error().message, "path is required");
    EXPECT_EQ(run(Value{{"path", p}, {"action", "Map"}}).error().message, "Unsupported analyzer action: Map");
    auto out = run(Value{{"path", p}, {"action", 5}, {"no_cache", true}, {"max_files", 3}, {"max_calls", 0},
                         {"max_functions", 5.0}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["schema_version"], "1.0");
    EXPECT_EQ((*out)["output"]["structure"]["files"].size(), 3u);
    EXPECT_EQ((*out)["truncated"]["files"], "returned 3 of 10");
    EXPECT_EQ((*out)["output"]["calls"]["edges"].size(), 0u);
    EXPECT_FALSE((*out)["truncated"].contains("functions"));  // 5.0 is no count: default 60
    EXPECT_EQ((*out)["output"]["stats"]["total_files"], 10u);
    auto full = run(Value{{"path", p}, {"full", true}, {"no_cache", true}});
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->contains("truncated"));
    EXPECT_EQ((*full)["structure"]["files"].size(), 10u);
    auto langs = read_options(Value{{"path", p}, {"langs", Value::array()}, {"languages", Value::array({"go"})}});
    EXPECT_TRUE(langs->languages.empty());
}


TEST_F(Project, NamesOutsideUtf8AreKeptApartAndShownEscaped) {
    // Latin-1 and GBK names, as unpacked from archives of other systems.
    put(root / "caf\xE9.py", "def acute():\n    pass\n");
    put(root / "caf\xE8.py", "def grave():\n    pass\n");
    put(root / "\xC4\xA3\xBF\xE9.py", "def module_one():\n    pass\n");
    put(root / "\xB9\xA4\xBE\xDF.py", "def module_two():\n    pass\n");
    AnalyzeOptions o;
    o.path = root;
    o.no_cache = true;
    auto r = analyze(o);
    ASSERT_TRUE(r) << r.error().message;
    std::map<std::string, std::string> where;
    for (const auto& f : r->definitions->functions) where[f.name] = f.file;
    EXPECT_EQ(where["acute"], "caf\\xE9.py");
    EXPECT_EQ(where["grave"], "caf\\xE8.py");
    EXPECT_EQ(where["module_two"], "\\xB9\\xA4\\xBE\\xDF.py");
    EXPECT_EQ(where.size(), 4u);
    EXPECT_EQ(r->structure->files.size(), 4u);
    EXPECT_EQ(path_text("a\\b\xFF"), "a\\x5Cb\\xFF");
    EXPECT_EQ(path_text("模块/a\\b.py"), "模块/a\\b.py");
}

TEST_F(Project, AnUnreadableFolderCostsOnlyItself) {
    put(root / "app/a.py", "def kept():\n    pass\n");
    put(root / "pgdata/secret.py", "def hidden():\n    pass\n");
    fs::permissions(root / "pgdata", fs::perms::none);
    // The child drops the capabilities that let the superuser read any
    // folder, so the folder's mode counts for it as for anyone.
    const pid_t pid = ::fork();
    if (pid == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(10);
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            data[0].effective &= ~(1u << cap);
            data[0].permitted &= ~(1u << cap);
        }
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(11);
        AnalyzeOptions o;
        o.path = root;
        o.no_cache = true;
        auto r = analyze(o);
        if (!r) ::_exit(1);
        if (r->definitions->functions.size() != 1 || r->definitions->functions[0].name != "kept") ::_exit(2);
        if (!r->notes) ::_exit(3);
        const std::string notes = ::testing::PrintToString(*r->notes);
        if (notes.find("Skipped 1 folder that could not be read: ") == std::string::npos) ::_exit(4);
        if (notes.find("pgdata: Permission denied") == std::string::npos) ::_exit(5);
        // The root itself unreadable is still the run's failure.
        o.path = root / "pgdata";
        if (analyze(o)) ::_exit(6);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    fs::permissions(root / "pgdata", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Project, CacheSeesSameSizeEditsWithinOneSecond) {
    const fs::path cache = root.parent_path() / (root.filename().string() + "-cache");
    fs::remove_all(cache);
    const fs::path file = root / "m.py";
    put(file, "def betaa():\n    pass\n");
    AnalyzeOptions o;
    o.path = root;
    o.default_cache_dir = cache;
    auto first = analyze(o);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->definitions->functions.at(0).name, "betaa");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The same size, and the modification time set back to the old one, as
    // when two edits fall within one tick of a coarse clock; only the change
    // time tells.
    struct stat after {};
    for (int i = 0; i < 10000; ++i) {
        put(file, "def gamma():\n    pass\n");
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto second = analyze(o);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->definitions->functions.at(0).name, "gamma");
    fs::remove_all(cache);
}

TEST_F(Project, BoundsAndSourceWithANul) {
    // The project's own configuration lowers the size bound, never raises it.
    put(root / "code-analyzer.toml", "max_file_bytes = 100000000\n");
    put(root / "big.py", "def big():\n    pass\n" + std::string(2000, '#') + "\n");
    // One NUL inside a string literal leaves a file source.
    put(root / "nul.py", std::string("s = \"a") + '\0' + "b\"\n\ndef after_nul():\n    pass\n");
    AnalyzeOptions o;
    o.path = root;
    o.no_cache = true;
    o.max_file_bytes = 1000;
    auto r = analyze(o);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->notes);
    const std::string notes = ::testing::PrintToString(*r->notes);
    EXPECT_NE(notes.find("over 1000 bytes: big.py"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("binary"), std::string::npos) << notes;
    ASSERT_EQ(r->definitions->functions.size(), 1u);
    EXPECT_EQ(r->definitions->functions[0].name, "after_nul");
}

TEST(AnalyzeLimits, CompactAnswerBoundsFoldersAndClusters) {
    AnalysisOutput a;
    a.structure.emplace();
    for (int i = 0; i < 50; ++i) a.structure->directories.push_back(fmt::format("d{}", i));
    a.clusters.emplace();
    for (std::uint64_t i = 0; i < 40; ++i) {
        Cluster c;
        c.id = i;
        for (int m = 0; m < 30; ++m) c.members.push_back(fmt::format("f{}:n{}", i, m));
        a.clusters->push_back(std::move(c));
    }
    auto cut = limited_output(a, AnalyzeLimits{});
    EXPECT_EQ(cut.output.structure->directories.size(), 30u);
    EXPECT_EQ(cut.truncated.directories, "returned 30 of 50");
    ASSERT_EQ(cut.output.clusters->size(), 20u);
    EXPECT_EQ(cut.truncated.clusters, "returned 20 of 40");
    EXPECT_EQ(cut.output.clusters->front().members.size(), 20u);
    EXPECT_EQ(cut.truncated.cluster_members, "returned at most 20 members of each cluster (the largest has 30)");
}

}  // namespace pipeline_test
}  // namespace code_analyzer::analyzer
