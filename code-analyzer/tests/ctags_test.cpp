// Definitions on real files against universal-ctags: the grammar packages'
// C sources, Python's standard library, and TypeScript and JavaScript from
// the page's node_modules. A bounded sample, taken from the sorted file list,
// keeps it fast and the same from run to run.
//
// Both ways:
// - every function or class we report is a ctags definition of that name
//   whose line lies within the first lines of our node;
// - every top-level ctags function or class is one of ours, unless a rule of
//   the walkers leaves it out.
// A mismatch is excused only by a named reason, read from the syntax tree at
// the place in question: a walker rule, or a known blind spot of ctags
// (a place where it tags nothing, or something that is not a definition).
// Files ctags itself warns about (it lost its place in them) are not compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "code_analyzer/ts/ts.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/process/process.hpp"
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace code_analyzer {
namespace ctags_test {

namespace fs = std::filesystem;

struct Tag {
    std::string name;
    std::string kind;
    std::uint64_t line = 0;
    bool top = false;
    std::string scope;  // the enclosing definition's name, dotted
};

struct Def {
    std::string name;
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    bool is_class = false;
};

// How many lines below the start of our node ctags may put the name: a
// return type, attributes or modifiers on lines of their own.
constexpr std::uint64_t kFirstLines = 4;

// Every `stride`-th file under root whose path ends with one of the
// suffixes and holds none of the `skip` texts, in sorted order, at most
// `limit` of them, none above max_bytes.
std::vector<fs::path> sample(const fs::path& root, const std::vector<std::string>& suffixes,
                             const std::vector<std::string>& skip, std::size_t limit, std::size_t stride,
                             std::uintmax_t max_bytes = 200'000) {
    std::vector<fs::path> all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        const std::string p = it->path().string();
        const bool wanted =
            std::any_of(suffixes.begin(), suffixes.end(), [&](const auto& s) { return p.ends_with(s); }) &&
            std::none_of(skip.begin(), skip.end(), [&](const auto& s) { return p.find(s) != std::string::npos; });
        if (wanted && it->file_size(ec) <= max_bytes) all.push_back(it->path());
    }
    std::sort(all.begin(), all.end());
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < all.size() && out.size() < limit; i += stride) out.push_back(all[i]);
    return out;
}

struct CtagsRun {
    std::map<std::string, std::vector<Tag>> tags;  // per file
    std::set<std::string> lost;                    // files ctags warned about
};

CtagsRun run_ctags(const std::vector<fs::path>& files, const std::string& language) {
    CtagsRun out;
    const tarnel_testsupport::ScratchFolder scratch("ctags-list-");
    const fs::path list = scratch.path() / language;
    {
        std::ofstream f(list);
        for (const auto& p : files) f << p.string() << "\n";
    }
    auto r = mavo_base::process::run({.argv = {"ctags", "--output-format=json", "--sort=no", "--fields=+nKZ",
                                               "--language-force=" + language, "-f", "-", "-L", list.string()}});
    fs::remove(list);
    EXPECT_TRUE(r && r->status.success())
        << "ctags (universal-ctags) must be installed: " << (r ? r->err : r.error().text());
    if (!r) return out;
    std::istringstream warnings(r->err);
    for (std::string l; std::getline(warnings, l);) {
        const auto in = l.find(" in ");
        const auto at = l.rfind("(line");
        if (l.starts_with("ctags: Warning:") && in != std::string::npos && at != std::string::npos && at > in)
            out.lost.insert(l.substr(in + 4, at - in - 4));
    }
    std::istringstream lines(r->out);
    for (std::string l; std::getline(lines, l);) {
        const auto j = nlohmann::json::parse(l, nullptr, false);
        if (!j.is_object() || j.value("_type", "") != "tag") continue;
        out.tags[j.value("path", "")].push_back(Tag{j.value("name", ""), j.value("kind", ""),
                                                    j.value("line", std::uint64_t{0}), !j.contains("scope"),
                                                    j.value("scope", "")});
    }
    return out;
}

// One file, parsed once: our records and the tree the reasons are read from.
struct Parsed {
    std::string content;
    ts::Tree tree;
    std::vector<Def> defs;
    std::vector<std::size_t> line_starts;

    std::string_view line_text(std::uint64_t line) const {
        if (line == 0 || line > line_starts.size()) return {};
        const std::size_t s = line_starts[line - 1];
        const std::size_t e = line < line_starts.size() ? line_starts[line] : content.size();
        return std::string_view(content).substr(s, e - s);
    }

    // The named nodes at the whole-word occurrences of name on a line.
    std::vector<TSNode> at(std::uint64_t line, std::string_view name) const {
        std::vector<TSNode> out;
        const std::string_view text = line_text(line);
        auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
        for (std::size_t i = text.find(name); !name.empty() && i != std::string_view::npos;
             i = text.find(name, i + 1)) {
            if ((i > 0 && word(text[i - 1])) || (i + name.size() < text.size() && word(text[i + name.size()])))
                continue;
            const auto start = static_cast<uint32_t>(line_starts[line - 1] + i);
            out.push_back(ts_node_named_descendant_for_byte_range(tree.root(), start,
                                                                  start + static_cast<uint32_t>(name.size())));
        }
        return out;
    }

    std::string_view text_of(TSNode n) const {
        return std::string_view(content).substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n));
    }

    // The top-level statement (a child of the root) holding a node.
    TSNode top_level(TSNode n) const {
        while (!ts_node_is_null(ts_node_parent(n)) && !ts_node_is_null(ts_node_parent(ts_node_parent(n))))
            n = ts_node_parent(n);
        return n;
    }

    // The outermost node that starts at a definition's line and column.
    TSNode node_of(const Def& d) const {
        const TSPoint p{static_cast<uint32_t>(d.line - 1), static_cast<uint32_t>(d.col)};
        TSNode n = ts_node_named_descendant_for_point_range(tree.root(), p, p);
        while (!ts_node_is_null(ts_node_parent(n)) && ts_node_start_point(ts_node_parent(n)).row == p.row &&
               ts_node_start_point(ts_node_parent(n)).column == p.column)
            n = ts_node_parent(n);
        return n;
    }
};

Parsed parse(const fs::path& file, const std::string& language) {
    Parsed p;
    auto content = mavo_base::error::read_text_file(file);
    EXPECT_TRUE(content) << file;
    if (!content) return p;
    p.content = std::move(*content);
    auto a = ts::analyzer_for(language);
    p.tree = a->parse(p.content);
    for (const auto& f : a->extract_functions(p.tree, p.content, "f"))
        p.defs.push_back(Def{f.name, f.line, f.col, false});
    for (const auto& c : a->extract_classes(p.tree, p.content, "f")) p.defs.push_back(Def{c.name, c.line, c.col, true});
    p.line_starts.push_back(0);
    for (std::size_t i = 0; i < p.content.size(); ++i)
        if (p.content[i] == '\n') p.line_starts.push_back(i + 1);
    return p;
}

bool is_kind(TSNode n, const char* kind) { return !ts_node_is_null(n) && std::string_view(ts_node_type(n)) == kind; }
bool within(TSNode n, const char* kind) {
    for (TSNode a = n; !ts_node_is_null(a); a = ts_node_parent(a))
        if (is_kind(a, kind)) return true;
    return false;
}

// Why a top-level ctags definition is not ours (empty: no reason, a miss).
using TheirsReason = std::function<std::string(const Parsed&, const Tag&)>;
// Why a definition of ours has no ctags definition (empty: a fault).
using OursReason = std::function<std::string(const Parsed&, const Def&, const std::vector<Tag>&)>;

struct Group {
    std::string language;        // ours
    std::string ctags_language;  // ctags'
    std::vector<fs::path> files;
    std::set<std::string> function_kinds, class_kinds;
    // Kinds that may stand for one of ours but need not be ours (a constant
    // holding an arrow function).
    std::set<std::string> other_kinds;
    // ctags' parser for the language loses its place without a warning:
    // where it tags nothing at all, there is nothing to compare with.
    bool lost_places = false;
    TheirsReason theirs_reason;
    OursReason ours_reason;
};

// Where ctags' parser lost its place (without a warning) around one of our
// definitions, with the sign of it; empty when it did not.
std::string lost_place(const Parsed& p, const Def& d, const std::vector<Tag>& tags) {
    auto tagged = [&](std::uint64_t from, std::uint64_t to) {
        return std::any_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.line >= from && t.line <= to; });
    };
    if (!tagged(d.line, d.line + kFirstLines)) return "ctags lost its place: it tags nothing on these lines";
    const TSNode n = p.node_of(d);
    const TSNode top = p.top_level(n);
    if (!tagged(d.line, ts_node_end_point(top).row + 1ull))
        return "ctags lost its place: it tags nothing from here to the end of the declaration";
    for (const auto& t : tags)
        if (t.name == d.name && t.line == d.line && !t.scope.empty() && t.kind == "property")
            return "ctags lost its place: it tags the name as a member of an earlier type";
    // ctags puts these lines inside a type that does not hold them.
    std::set<std::string> enclosing = {d.name};
    for (TSNode a = ts_node_parent(n); !ts_node_is_null(a); a = ts_node_parent(a))
        if (TSNode name = ts_node_child_by_field_name(a, "name", 4); !ts_node_is_null(name))
            enclosing.emplace(p.text_of(name));
    bool near = false, all_elsewhere = true;
    for (const auto& t : tags) {
        if (t.line < d.line || t.line > d.line + kFirstLines) continue;
        near = true;
        const auto dot = t.scope.rfind('.');
        const std::string last = dot == std::string::npos ? t.scope : t.scope.substr(dot + 1);
        if (t.scope.empty() || enclosing.contains(last)) all_elsewhere = false;
    }
    if (near && all_elsewhere) return "ctags lost its place: it puts these lines inside a type that does not hold them";
    // ctags tags what lies inside the definition under another scope (or
    // none): it never saw the definition.
    const std::uint64_t first = d.line, last = ts_node_end_point(n).row + 1ull;
    const bool inside_seen =
        std::any_of(tags.begin(), tags.end(), [&](const Tag& t) { return t.line > first && t.line <= last; });
    const bool inside_elsewhere = std::all_of(tags.begin(), tags.end(), [&](const Tag& t) {
        return t.line <= first || t.line > last || t.scope.find(d.name) == std::string::npos;
    });
    if (inside_seen && inside_elsewhere)
        return "ctags lost its place: it puts what lies inside the definition elsewhere";
    // A method: ctags tags no member of its class from here on.
    const TSNode body = ts_node_parent(n);
    const TSNode cls = ts_node_parent(body);
    if (is_kind(body, "class_body")) {
        const TSNode name = ts_node_child_by_field_name(cls, "name", 4);
        const std::string cname = ts_node_is_null(name) ? std::string() : std::string(p.text_of(name));
        const bool member_later = std::any_of(tags.begin(), tags.end(), [&](const Tag& t) {
            return t.line >= d.line && !cname.empty() && (t.scope == cname || t.scope.ends_with("." + cname));
        });
        if (!member_later) return "ctags lost its place: it tags no member of the class from here on";
    }
    return "";
}

void compare(const Group& g) {
    ASSERT_FALSE(g.files.empty()) << "no " << g.language << " files to compare; run scripts/setup.sh";
    const auto run = run_ctags(g.files, g.ctags_language);
    std::map<std::string, int> excused;
    std::size_t compared = 0, ours_total = 0, theirs_total = 0;
    for (const auto& file : g.files) {
        if (run.lost.contains(file.string())) continue;
        ++compared;
        const Parsed p = parse(file, g.language);
        const auto it = run.tags.find(file.string());
        const std::vector<Tag> none;
        const auto& tags = it == run.tags.end() ? none : it->second;
        auto definition_kind = [&](const Tag& t) {
            return g.function_kinds.contains(t.kind) || g.class_kinds.contains(t.kind);
        };

        for (const auto& d : p.defs) {
            ++ours_total;
            const bool found = std::any_of(tags.begin(), tags.end(), [&](const Tag& t) {
                return t.name == d.name && (definition_kind(t) || g.other_kinds.contains(t.kind)) && t.line >= d.line &&
                       t.line <= d.line + kFirstLines;
            });
            if (found) continue;
            std::string why = g.ours_reason(p, d, tags);
            if (why.empty() && g.lost_places) why = lost_place(p, d, tags);
            if (why.empty())
                ADD_FAILURE() << file.string() << ":" << d.line << ": our " << (d.is_class ? "class " : "function ")
                              << d.name << " (" << ts_node_type(p.node_of(d)) << ") is no ctags definition";
            else
                ++excused["ours, " + why];
        }
        for (const auto& t : tags) {
            if (!t.top || !definition_kind(t)) continue;
            ++theirs_total;
            const bool found = std::any_of(p.defs.begin(), p.defs.end(), [&](const Def& d) {
                return t.name == d.name && t.line >= d.line && t.line <= d.line + kFirstLines;
            });
            if (found) continue;
            const std::string why = g.theirs_reason(p, t);
            if (why.empty())
                ADD_FAILURE() << file.string() << ":" << t.line << ": ctags " << t.kind << " " << t.name
                              << " is not ours";
            else
                ++excused["ctags', " + why];
        }
    }
    std::cout << g.language << ": " << compared << " of " << g.files.size()
              << " files compared (ctags warned about the rest), " << ours_total << " of our definitions, "
              << theirs_total << " top-level ctags definitions\n";
    for (const auto& [why, n] : excused) std::cout << "  " << n << " excused: " << why << "\n";
}

fs::path source_dir() { return fs::path(TARNEL_SOURCE_DIR); }

// The standard library of the system's python3 (Debian's, not one a user
// put first on PATH, so the sample stays the same).
fs::path python_stdlib() {
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    auto r = mavo_base::process::run(
        {.argv = {python, "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'], end='')"}});
    EXPECT_TRUE(r && r->status.success()) << "python3 must be installed";
    return r && r->status.success() ? fs::path(r->out) : fs::path("/usr/lib/python3");
}

// ctags' made-up names for what has none.
bool anonymous(std::string_view name) { return name.starts_with("__anon") || name.starts_with("Anonymous"); }

// ---- C --------------------------------------------------------------------

TEST(CtagsCheck, GrammarPackagesC) {
    Group g;
    g.language = "c";
    g.ctags_language = "C";
    g.files = sample(source_dir() / ".cache/grammars", {".c", ".h"}, {}, 60, 1);
    g.function_kinds = {"function"};
    g.class_kinds = {"struct"};
    g.theirs_reason = [](const Parsed& p, const Tag& t) -> std::string {
        if (anonymous(t.name)) return "a struct without a name is no type";
        if (t.kind == "struct") {
            for (TSNode n : p.at(t.line, t.name))
                if (is_kind(ts_node_parent(n), "struct_specifier") && within(ts_node_parent(n), "function_definition"))
                    return "a struct local to a function is no type of the file";
        }
        return "";
    };
    g.ours_reason = [](const Parsed&, const Def&, const std::vector<Tag>&) { return std::string(); };
    compare(g);
}

// ---- Python ----------------------------------------------------------------

TEST(CtagsCheck, PythonStandardLibrary) {
    Group g;
    g.language = "python";
    g.ctags_language = "Python";
    g.files = sample(python_stdlib(), {".py"}, {"/test/", "/site-packages/", "/dist-packages/"}, 300, 5);
    g.function_kinds = {"function", "member"};
    g.class_kinds = {"class"};
    g.theirs_reason = [](const Parsed& p, const Tag& t) -> std::string {
        for (TSNode n : p.at(t.line, t.name))
            if (is_kind(ts_node_parent(n), "assignment") &&
                is_kind(ts_node_child_by_field_name(ts_node_parent(n), "right", 5), "lambda"))
                return "a lambda bound to a name is not recorded";
        return "";
    };
    g.ours_reason = [](const Parsed&, const Def&, const std::vector<Tag>&) { return std::string(); };
    compare(g);
}

// ---- JavaScript and TypeScript --------------------------------------------

// Reasons shared by both: what the walkers leave out, and where ctags tags
// what is no declaration.
// Why ctags' definition at one occurrence of its name is not ours.
std::string script_reason_at(const Parsed& p, TSNode node, const Tag& t, bool typescript) {
    if (within(node, "import_statement") || within(node, "export_clause"))
        return "ctags takes a type import or export for a type alias";
    if (p.text_of(node) != t.name) return "ctags takes a keyword or a literal for a name";
    const TSNode parent = ts_node_parent(node);
    // const x = <value>: the value decides.
    if (is_kind(parent, "variable_declarator")) {
        TSNode value = ts_node_child_by_field_name(parent, "value", 5);
        // const x = /* note */ (value)
        while (is_kind(value, "parenthesized_expression")) {
            TSNode inner = ts_node_named_child(value, 0);
            for (uint32_t i = 0; is_kind(inner, "comment") && i + 1 < ts_node_named_child_count(value);)
                inner = ts_node_named_child(value, ++i);
            value = inner;
        }
        if (is_kind(value, "object")) return "an object literal is no class";
        if (is_kind(value, "function_expression") || is_kind(value, "function"))
            return "a function expression is not recorded";
        if (is_kind(value, "generator_function")) return "a generator function is not recorded";
        if (is_kind(value, "class")) return "a class expression is not recorded";
        if (is_kind(value, "call_expression")) return "a call's result is no definition";
        if (!typescript && is_kind(value, "arrow_function")) return "an arrow function is not recorded in JavaScript";
    }
    // A named function or class expression.
    if (is_kind(parent, "function_expression") || is_kind(parent, "function"))
        return "a function expression is not recorded";
    if (is_kind(parent, "generator_function") || is_kind(parent, "generator_function_declaration"))
        return "a generator function is not recorded";
    if (is_kind(parent, "class")) return "a class expression is not recorded";
    if (is_kind(parent, "abstract_class_declaration")) return "an abstract class gives no class record";
    // x = function, a.b = function, a[b] = function.
    TSNode target = node;
    while (is_kind(ts_node_parent(target), "member_expression") ||
           is_kind(ts_node_parent(target), "subscript_expression"))
        target = ts_node_parent(target);
    if (is_kind(ts_node_parent(target), "assignment_expression"))
        return "a function assigned to a name is not recorded";
    // Not the name of a declaration at all: a use of it.
    const TSNode name = ts_node_child_by_field_name(parent, "name", 4);
    if (ts_node_is_null(name) || !ts_node_eq(name, node)) return "ctags takes a use of the name for a definition";
    return "";
}

std::string script_theirs_reason(const Parsed& p, const Tag& t, bool typescript) {
    if (anonymous(t.name)) return "a function or class without a name is not recorded";
    // ctags takes an object that is given a prototype for a class.
    if (p.line_text(t.line).find(t.name + ".prototype") != std::string_view::npos)
        return "ctags takes an object given a prototype for a class";
    static const std::set<std::string> keywords = {"true",   "false", "null", "undefined", "extends", "infer", "keyof",
                                                   "typeof", "from",  "as",   "is",        "in",      "of",    "new"};
    if (keywords.contains(t.name)) return "ctags takes a keyword for a name";
    // "type A = keyof B": ctags tags B, which is only used there (at the
    // line after it when the line ends there).
    for (const char* op : {"keyof ", "typeof "})
        for (std::uint64_t line : {t.line, t.line > 1 ? t.line - 1 : t.line})
            if (p.line_text(line).find(op + t.name) != std::string_view::npos)
                return "ctags takes a use of the name for a definition";
    const auto nodes = p.at(t.line, t.name);
    if (nodes.empty()) return "ctags tags a line that does not hold the name";
    for (TSNode node : nodes)
        if (auto why = script_reason_at(p, node, t, typescript); !why.empty()) return why;
    return "";
}

std::string script_ours_reason(const Parsed& p, const Def& d, const std::vector<Tag>& tags) {
    const TSNode n = p.node_of(d);
    if (is_kind(n, "method_definition") && is_kind(ts_node_parent(n), "object"))
        return "ctags tags no method of an object literal";
    if (is_kind(n, "method_definition") && is_kind(ts_node_parent(ts_node_parent(n)), "class"))
        return "ctags tags no method of a class expression";
    if (is_kind(n, "function_signature")) return "ctags tags no function signature (overloads, declare function)";
    if (d.name == "get" || d.name == "set" || d.name == "static" || d.name == "async")
        return "ctags reads the name as a keyword";
    // ctags skips the declaration that follows a function signature.
    TSNode stmt = is_kind(ts_node_parent(n), "export_statement") ? ts_node_parent(n) : n;
    TSNode prev = ts_node_prev_named_sibling(stmt);
    while (is_kind(prev, "comment")) prev = ts_node_prev_named_sibling(prev);
    if (is_kind(prev, "export_statement")) prev = ts_node_named_child(prev, 0);
    if (is_kind(prev, "function_signature") || is_kind(prev, "abstract_method_signature") ||
        is_kind(prev, "method_signature"))
        return "ctags skips the declaration after a function signature";
    for (const auto& t : tags) {
        if (anonymous(t.name) && t.line == d.line) return "ctags takes no keyword (Function) for a class name";
        if (t.name != d.name) continue;
        // const X and interface X in a row: ctags tags the name once.
        if (t.line < d.line && t.line + kFirstLines >= d.line) return "ctags tags a name declared twice in a row once";
        // An overloaded function: ctags tags its first signature only.
        if (t.line < d.line)
            for (TSNode at : p.at(t.line, t.name))
                if (is_kind(ts_node_parent(at), "function_signature")) return "ctags tags an overloaded function once";
        // A constructor function: ctags tags it at a later prototype assignment.
        if (p.line_text(t.line).find(d.name + ".prototype") != std::string_view::npos)
            return "ctags tags a constructor function at its prototype assignment";
    }
    return "";
}

TEST(CtagsCheck, JavaScriptFromNodeModules) {
    Group g;
    g.language = "javascript";
    g.ctags_language = "JavaScript";
    g.files = sample(source_dir() / "ui/node_modules", {".js"}, {".min.js", "/min/"}, 300, 17);
    g.function_kinds = {"function", "method", "generator", "getter", "setter"};
    g.class_kinds = {"class"};
    g.lost_places = true;
    g.theirs_reason = [](const Parsed& p, const Tag& t) { return script_theirs_reason(p, t, false); };
    g.ours_reason = script_ours_reason;
    compare(g);
}

TEST(CtagsCheck, TypeScriptFromNodeModules) {
    Group g;
    g.language = "typescript";
    g.ctags_language = "TypeScript";
    g.files = sample(source_dir() / "ui/node_modules", {".ts"}, {}, 300, 3);
    g.function_kinds = {"function", "method", "getter", "setter"};
    g.other_kinds = {"constant", "variable"};
    g.class_kinds = {"class", "interface", "enum", "alias"};
    g.lost_places = true;
    g.theirs_reason = [](const Parsed& p, const Tag& t) { return script_theirs_reason(p, t, true); };
    g.ours_reason = script_ours_reason;
    compare(g);
}

}  // namespace ctags_test
}  // namespace code_analyzer
