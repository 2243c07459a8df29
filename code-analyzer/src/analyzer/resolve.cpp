/*
 * Decides which definition in the project a call refers to, from the callee's text, the caller's
 * file and that file's imports. Symbols and import edges are first filed in a ResolverIndex whose
 * tables hold views, so the text it was built from must outlive it. resolve_edge then tries one
 * rule after another and the first one with an answer ends the search, which makes the order of
 * the rules part of the result. A step returning nullopt passes the call on, while Unresolved is a
 * final answer. The batch functions at the end build one index per analysis, sort edges by the
 * kind of answer and produce counts, records or a flat edge list.
 */
#include "code_analyzer/analyzer/resolve.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::analyzer {

namespace {

// The owner is not part of the id: a function `run` in "src/a.rs" and a method `run` of some type
// there both give "src/a.rs::run".
std::string symbol_id(const IndexedSymbol& s) {
    std::string id;
    id.reserve(s.file.size() + 2 + s.name.size());
    id.append(s.file).append("::").append(s.name);
    return id;
}

// Pieces of `s` between separators, empty ones included.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    // The pieces are views into `s`, so its text must outlive them. `sep` must not be empty, since
    // `start` would then stay put and the loop would not end. "a//b" split at "/" gives "a", ""
    // and "b"; an empty `s` gives one empty piece.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string_view directory_of(std::string_view path) {
    const auto at = path.rfind('/');
    // A bare file name has no folder and gives an empty view, which callers read as the project's
    // root.
    return at == std::string_view::npos ? std::string_view() : path.substr(0, at);
}

std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

template <class S>
void sort_unique(std::vector<S>& v) {
    // Equal elements must be neighbours for std::unique to drop them, so the sort has to come
    // first.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// One symbol filed under (p, name) over the whole list, or none.
const IndexedSymbol* lookup_paths(const ResolverIndex& index, const std::vector<std::string>& paths,
                                  const std::string& name) {
    const IndexedSymbol* hit = nullptr;
    // Counts the paths that hit, not distinct symbols: a path listed twice would count twice and
    // turn a good match into none. The functions that build path lists therefore must not repeat
    // an entry.
    int hits = 0;
    for (const auto& p : paths) {
        auto it = index.by_file_name.find({p, name});
        if (it == index.by_file_name.end()) continue;
        hit = &index.symbols[it->second];
        ++hits;
    }
    // Two files that both define the name leave no way to prefer one, so the caller gets nullptr,
    // the same as for no hit.
    return hits == 1 ? hit : nullptr;
}

// Several definitions reached: their ids, or none when the caller only
// needs to know that the call is ambiguous (a C name defined in a thousand
// headers would give each of its calls a thousand ids).
CallResolution ambiguous_of(const ResolverIndex& index, const std::vector<std::uint32_t>& hits, bool with_candidates) {
    Ambiguous a;
    // Still an Ambiguous, only with an empty list, so the kind of the answer does not depend on
    // `with_candidates`. The batch functions rely on that when they resolve an edge a second time.
    if (!with_candidates) return a;
    a.candidates.reserve(hits.size());
    for (std::size_t i : hits) a.candidates.push_back(symbol_id(index.symbols[i]));
    return a;
}

CallResolution from_candidates(std::vector<std::string> candidates, std::string_view kind) {
    // Two imports may lead to the same symbol. Without removing the repeat, one id found twice
    // would be reported as ambiguous instead of resolved. Callers pass at least one candidate; an
    // empty list would come back as Ambiguous.
    sort_unique(candidates);
    if (candidates.size() == 1) return Resolved{std::move(candidates.front()), std::string(kind), "high"};
    return Ambiguous{std::move(candidates)};
}

// Reads the qualifier `q` as a name the file imports. Python modules are turned into file paths
// and looked up there; for other languages the last "/" element of the module is compared with the
// paths of the files that define `name`. Returns nullopt when `q` is no import or no module yields
// a single definition, so that the caller can try other rules.
std::optional<CallResolution> alias_step(const ResolverIndex& index, const std::string& file, const std::string& q,
                                         const std::string& name) {
    auto entry = index.imports_by_file_name.find({file, q});
    if (entry == index.imports_by_file_name.end()) return std::nullopt;
    auto defs = index.by_name.find(name);
    std::vector<std::string> candidates;
    if (file.ends_with(".py")) {
        // "import m" then "m.f()": f defined in m's own file.
        for (const auto& m : entry->second)
            if (const IndexedSymbol* hit = lookup_paths(index, dotted_module_paths(file, m), name))
                candidates.push_back(symbol_id(*hit));
        if (candidates.empty()) return std::nullopt;
        return from_candidates(std::move(candidates), "imported_symbol");
    }
    for (const auto& m : entry->second) {
        std::string_view c;
        const std::string slashed = slash_form(m);
        for (auto piece : split(slashed, "/"))
            if (!piece.empty()) c = piece;
        // `c` stays empty for a module text that is empty or holds only slashes; there is then
        // nothing to compare paths with.
        if (c.empty() || defs == index.by_name.end()) continue;
        const IndexedSymbol* only = nullptr;
        int count = 0;
        for (std::uint32_t i : defs->second) {
            const IndexedSymbol& s = index.symbols[i];
            if (module_file_matches(slash_form(s.file), c)) {
                only = &s;
                ++count;
            }
        }
        // Each imported module must settle on one definition by itself. With "github.com/x/util"
        // `c` is "util", and a lone match in "pkg/util/str.go" becomes a candidate; two matching
        // definitions add nothing for this module.
        if (count == 1) candidates.push_back(symbol_id(*only));
    }
    if (candidates.empty()) return std::nullopt;
    return from_candidates(std::move(candidates), "imported_symbol");
}

// Looks for `name` in each module the file imports. For one module the readings of its text are
// tried in turn and the first hit stops the search, so each module gives at most one candidate;
// different symbols from different modules make the call ambiguous.
std::optional<CallResolution> imports_step(const ResolverIndex& index, const std::string& file,
                                           const std::string& name) {
    auto entry = index.imports_by_file.find(file);
    if (entry == index.imports_by_file.end()) return std::nullopt;
    std::vector<std::string_view> modules = entry->second;
    // A file importing several names from one module has one entry per import edge here. Dropping
    // the repeats saves lookups and does not change the answer.
    sort_unique(modules);
    std::vector<std::string> candidates;
    for (const auto& m : modules) {
        auto [nm, qm] = split_callee(m, "");
        const IndexedSymbol* hit = nullptr;
        // A leading dot may start a script path ("./util") or a Python module (".util"). Both
        // readings are tried, this one first; the one that does not fit names files that are not
        // in the index.
        if (!m.empty() && m.front() == '.') hit = lookup_paths(index, relative_script_paths(file, m), name);
        if (!hit) hit = lookup_paths(index, dotted_module_paths(file, m), name);
        // The import may name the symbol itself. For "crate::util::run", `nm` is "run" and `qm` is
        // {crate, util}, so `run` is looked up in "src/util.rs" and "src/util/mod.rs". This holds
        // only when the last part is the name being called.
        if (!hit && nm == name) hit = lookup_paths(index, module_source_paths(file, qm), name);
        if (!hit) {
            std::vector<std::string> segments;
            for (auto piece : split(slash_form(m), "::")) {
                auto t = mavo_base::text::trim(piece);
                if (!t.empty() && t != "*") segments.emplace_back(t);
            }
            hit = lookup_paths(index, module_source_paths(file, segments), name);
        }
        // Last resort for an import that names the symbol: the module path may match a
        // definition's file anywhere in the tree, provided just one does.
        if (!hit && nm == name) hit = match_path_suffix(index, qm, nm);
        if (hit) candidates.push_back(symbol_id(*hit));
    }
    if (candidates.empty()) return std::nullopt;
    return from_candidates(std::move(candidates), "imported_symbol");
}

// Files whose functions can call each other by name.
std::string_view family(std::string_view file) {
    // The extension is compared in lower case, so "A.CPP" and "a.cpp" share a family, and headers
    // fall in with C and C++ sources. An unknown or absent extension gives an empty view, which
    // resolve_edge takes as "no language known".
    const auto dot = file.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string ext = mavo_base::text::to_lower(file.substr(dot + 1));
    static const std::unordered_map<std::string, std::string_view> table = {
        {"c", "c"},   {"h", "c"},    {"cc", "c"},   {"cpp", "c"},  {"cxx", "c"},  {"hpp", "c"},   {"hh", "c"},
        {"hxx", "c"}, {"py", "py"},  {"go", "go"},  {"rs", "rs"},  {"java", "java"}, {"js", "js"}, {"jsx", "js"},
        {"ts", "js"}, {"tsx", "js"}, {"mjs", "js"}, {"cjs", "js"}};
    auto it = table.find(ext);
    return it == table.end() ? std::string_view() : it->second;
}

// A Go call "x.M" where x is no import of the file: through the receiver
// type when the extractor knew it ("T.M"), else by a method name unique in
// the project.
std::optional<CallResolution> method_step(const ResolverIndex& index, const std::string& file,
                                          const std::string& qualifier, const std::string& name, bool with_candidates) {
    // An imported qualifier is a package, not a value, so it has no receiver. nullopt then sends
    // the call on to the path match in resolve_edge.
    if (index.imports_by_file_name.contains({file, qualifier})) return std::nullopt;
    auto in_family = [&](const std::vector<std::uint32_t>& list) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i : list)
            if (family(index.symbols[i].file) == family(file)) out.push_back(i);
        return out;
    };
    if (auto it = index.methods_by_owner_name.find({qualifier, name}); it != index.methods_by_owner_name.end()) {
        // Methods in files of another language are dropped before counting, so a type of the same
        // name elsewhere neither answers the call nor makes it ambiguous. If none is left, the
        // search goes on by method name alone.
        const auto hits = in_family(it->second);
        if (hits.size() == 1) return Resolved{symbol_id(index.symbols[hits.front()]), "receiver_type", "high"};
        if (hits.size() > 1) return ambiguous_of(index, hits, with_candidates);
    }
    // A value of unknown type: "Error" is the method of the language's own
    // error interface, which every error value has; a project's type with a
    // method of that name is not what err.Error() reaches.
    if (name == "Error") return Unresolved{};
    auto it = index.methods_by_name.find(name);
    if (it == index.methods_by_name.end()) return std::nullopt;
    const auto hits = in_family(it->second);
    // Only the method's name speaks for this match, not the type of the value, hence "medium"
    // where the owner match above gives "high".
    if (hits.size() == 1) return Resolved{symbol_id(index.symbols[hits.front()]), "unique_method_name", "medium"};
    if (hits.empty()) return std::nullopt;
    return ambiguous_of(index, hits, with_candidates);
}

// A Go import path of the standard library: its first element names no
// host ("fmt", "net/http"), where a module's path starts with one
// ("github.com/x/y") or is the project's own module.
bool go_standard_import(std::string_view path) {
    // With no "/" in the path find gives npos and the whole path is the first element: "fmt"
    // passes, "github.com/x/y" fails on its dot, and an empty path is no standard import.
    const std::string_view first = path.substr(0, path.find('/'));
    return !first.empty() && first.find('.') == std::string_view::npos;
}

// A Go call on a value of another package's type, "pkg.T.M": none of the
// project's when pkg is a standard package; else T's method M.
std::optional<CallResolution> go_package_type_step(const ResolverIndex& index, const std::string& file,
                                                   const std::vector<std::string>& q, const std::string& name,
                                                   bool with_candidates) {
    // `q` must hold the package and the type, in that order: "http.Request.Write" arrives as q =
    // {http, Request} and name = Write. nullopt is returned only when the package is not imported
    // by the file.
    auto entry = index.imports_by_file_name.find({file, q[0]});
    if (entry == index.imports_by_file_name.end()) return std::nullopt;
    // An entry is created together with its first module, so the list is not empty here and all_of
    // cannot hold for want of elements.
    if (std::all_of(entry->second.begin(), entry->second.end(), [](std::string_view m) { return go_standard_import(m); }))
        return Unresolved{};
    if (auto it = index.methods_by_owner_name.find({q[1], name}); it != index.methods_by_owner_name.end()) {
        std::vector<std::uint32_t> hits;
        for (std::uint32_t i : it->second)
            if (family(index.symbols[i].file) == "go") hits.push_back(i);
        if (hits.size() == 1) return Resolved{symbol_id(index.symbols[hits.front()]), "receiver_type", "high"};
        if (hits.size() > 1) return ambiguous_of(index, hits, with_candidates);
    }
    // The package is imported but the project has no such method. Ending here keeps the type from
    // being taken for a folder by the path match that would follow.
    return Unresolved{};
}

// Names every module of a language has without an import: its prelude's
// types, constructors and functions. A bare call of one (Rust's Ok(..),
// Some(..)) or a call on one (Vec::new, Integer.valueOf) is the language's,
// unless the calling file defines or imports the name itself.
bool prelude_name(std::string_view lang, std::string_view name) {
    static const std::unordered_set<std::string_view> rust = {
        "Ok", "Err", "Some", "None", "Box", "Vec", "String", "Option", "Result", "drop", "Default", "From", "Into",
        "ToString", "ToOwned", "Clone", "Iterator", "IntoIterator", "Fn", "FnMut", "FnOnce", "Send", "Sync", "Sized"};
    static const std::unordered_set<std::string_view> java = {
        "Object", "String", "StringBuilder", "StringBuffer", "Integer", "Long", "Short", "Byte", "Character",
        "Boolean", "Double", "Float", "Number", "Math", "StrictMath", "System", "Thread", "Runtime", "Class",
        "Enum", "Character", "CharSequence", "Iterable", "Comparable", "Exception", "RuntimeException", "Error",
        "Throwable", "Void", "Record", "ClassLoader", "Process", "ProcessBuilder", "ThreadLocal"};
    static const std::unordered_set<std::string_view> go = {"error", "string", "len", "cap", "append", "make", "new",
                                                            "panic", "recover", "print", "println", "copy", "delete",
                                                            "close", "min", "max", "clear", "complex", "real", "imag"};
    // `lang` is a value of family(), not an extension. Languages without a table here have no
    // prelude and go on to the ordinary rules.
    if (lang == "rs") return rust.contains(name);
    if (lang == "java") return java.contains(name);
    if (lang == "go") return go.contains(name);
    return false;
}

// A Java call "Type.m": m of the project's class Type (in the file that
// defines it); none of the project's when no class Type is defined here.
CallResolution java_class_step(const ResolverIndex& index, const std::string& type, const std::string& name,
                               bool with_candidates) {
    // Works by file: first the Java files that define a class `type`, then the functions named
    // `name` in those files. With class Util and function run both in "a/Util.java", "Util.run"
    // gives "a/Util.java::run".
    auto classes = index.by_name.find(type);
    std::vector<std::string> files;
    if (classes != index.by_name.end())
        for (std::uint32_t i : classes->second)
            if (index.symbols[i].kind == "class" && family(index.symbols[i].file) == "java")
                files.push_back(slash_form(index.symbols[i].file));
    // Stopping here keeps a call on an outside class from being matched to some function of the
    // same name in the project.
    if (files.empty()) return Unresolved{};
    auto defs = index.by_name.find(name);
    if (defs == index.by_name.end()) return Unresolved{};
    std::vector<std::uint32_t> hits;
    for (std::uint32_t i : defs->second)
        if (index.symbols[i].kind != "class" &&
            std::find(files.begin(), files.end(), slash_form(index.symbols[i].file)) != files.end())
            hits.push_back(i);
    // A shared file is weaker proof than a shared class, as a file can hold several classes, so
    // the confidence is "medium".
    if (hits.size() == 1) return Resolved{symbol_id(index.symbols[hits.front()]), "class_member", "medium"};
    if (hits.empty()) return Unresolved{};
    return ambiguous_of(index, hits, with_candidates);
}

CallResolution path_suffix_step(const ResolverIndex& index, const std::vector<std::string>& q,
                                const std::string& name) {
    // match_path_suffix gives nullptr for several matches as well as for none, so this step does
    // not report ambiguity: both cases end as Unresolved.
    if (const IndexedSymbol* s = match_path_suffix(index, q, name)) return Resolved{symbol_id(*s), "path_suffix", "medium"};
    return Unresolved{};
}

}  // namespace

std::size_t PairHash::operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(p.first);
    const std::size_t b = std::hash<std::string_view>{}(p.second);
    // The shifts make the order of the two parts count. With a plain xor, (a, b) and (b, a) would
    // collide, and each pair of two equal texts would hash to 0.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// The path tables are keyed by this form, so a path has to pass through here, or through
// slashed_view, before it is compared with them.
std::string slash_form(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string simple_name(std::string_view text) {
    // The dot is cut before the parenthesis: "pkg.run(x)" becomes "run(x)" and then "run".
    // simple_name_view follows the same steps for imported names; the two must stay alike, or a
    // qualifier would no longer match its import.
    if (auto dot = text.rfind('.'); dot != std::string_view::npos) text = text.substr(dot + 1);
    if (auto paren = text.find('('); paren != std::string_view::npos) text = text.substr(0, paren);
    return std::string(mavo_base::text::trim(text));
}

// Splits a callee into its simple name and the qualifiers before it, outermost first. The caller's
// own file is removed from the front: "src/a.rs::util::run" called from "src/a.rs" gives run with
// {util}. An empty `file` makes the prefix "::", so just a leading "::" goes.
std::pair<std::string, std::vector<std::string>> split_callee(std::string_view to, std::string_view file) {
    const std::string t = slash_form(to);
    const std::string prefix = slash_form(file) + "::";
    std::string_view r = t;
    if (r.starts_with(prefix)) r.remove_prefix(prefix.size());
    std::vector<std::string> pieces;
    for (auto p : split(r, "::"))
        if (!p.empty()) pieces.emplace_back(p);
    // Reached when the text is empty or consists of separators only; there is no qualifier to
    // return.
    if (pieces.empty()) return {simple_name(r), {}};
    std::string last = std::move(pieces.back());
    pieces.pop_back();
    std::vector<std::string> dots;
    for (auto p : split(last, "."))
        if (!p.empty()) dots.emplace_back(p);
    // Only the last "::" piece is split at dots, and its front parts join the qualifiers:
    // "pkg.T.M" gives M with {pkg, T}, and "a::b.c" gives c with {a, b}. A single part, as in
    // ".f", leaves the qualifiers alone and simple_name drops the dot.
    if (dots.size() >= 2) {
        for (std::size_t i = 0; i + 1 < dots.size(); ++i) pieces.push_back(dots[i]);
        return {simple_name(dots.back()), std::move(pieces)};
    }
    return {simple_name(last), std::move(pieces)};
}

bool module_file_matches(std::string_view file, std::string_view c) {
    const std::string s(c);
    // `file` must be in slash form. The folder tests need a whole folder name: "util" matches
    // "util/x.go" and "a/util/b/x.go" but not the folder "myutil". The starts_with case is for a
    // top folder, which has no slash before it.
    return file.ends_with(s + ".go") || file.ends_with(s + "/mod.go") || file.starts_with(s + "/") ||
           file.find("/" + s + "/") != std::string_view::npos;
}

bool path_suffix_matches(std::string_view file, std::string_view p) {
    const std::string s(p);
    // `p` may span several folders: "net/http" matches "src/net/http.rs", "src/net/http/mod.rs"
    // and a file anywhere under a folder "net/http".
    return file.ends_with(s + ".rs") || file.ends_with(s + ".go") || file.ends_with(s + ".java") ||
           file.ends_with(s + "/mod.rs") || file.starts_with(s + "/") ||
           file.find("/" + s + "/") != std::string_view::npos;
}

const IndexedSymbol* match_path_suffix(const ResolverIndex& index, const std::vector<std::string>& qualifier,
                                       std::string_view name) {
    std::vector<std::string> rest;
    for (const auto& seg : qualifier)
        if (seg != "self" && seg != "Self" && seg != "crate" && seg != "super" && seg != "extern") rest.push_back(seg);
    // An empty path would match each file ending in ".rs", ".go" or ".java", so a qualifier made
    // only of such words finds nothing here.
    if (rest.empty()) return nullptr;
    const std::string j = join(rest, "/");
    auto defs = index.by_name.find(name);
    if (defs == index.by_name.end()) return nullptr;
    const IndexedSymbol* only = nullptr;
    int count = 0;
    for (std::uint32_t i : defs->second)
        if (path_suffix_matches(slash_form(index.symbols[i].file), j)) {
            only = &index.symbols[i];
            ++count;
        }
    // Definitions are counted, not files: two of the same name in one matching file are already
    // too many.
    return count == 1 ? only : nullptr;
}

// Lists the Rust files in which a module path could be defined, both as "m.rs" and as "m/mod.rs".
// From any file, {crate, util} gives "src/util.rs" and "src/util/mod.rs". No segments give no
// paths.
std::vector<std::string> module_source_paths(std::string_view file, const std::vector<std::string>& segments) {
    std::vector<std::string> out;
    if (segments.empty()) return out;
    const std::string f = slash_form(file);
    const std::string dir(directory_of(f));
    std::vector<std::string> bases;
    // One leading keyword is replaced by its base folder and must not show up in the path as well;
    // an ordinary first segment resets this to 0 because it is a folder or file name itself.
    std::size_t skip = 1;
    const std::string& first = segments.front();
    if (first == "crate") bases = {"src"};
    else if (first == "super") bases = {std::string(directory_of(dir))};
    else if (first == "self" || first == "Self") bases = {dir};
    else {
        // A plain first segment does not tell where it is rooted, so three places are tried: for
        // {util} in "src/net/a.rs" these are "src/util", "src/net/util" and "util".
        bases = {"src", dir, ""};
        skip = 0;
    }
    const std::string joined = join(std::vector<std::string>(segments.begin() + static_cast<std::ptrdiff_t>(skip),
                                                             segments.end()),
                                    "/");
    const std::string_view t = strip_slashes(joined);
    for (const auto& base : bases) {
        const std::string_view b = strip_slashes(base);
        std::string p;
        if (!b.empty() && !t.empty()) p = fmt::format("{}/{}", b, t);
        else if (!b.empty()) p = std::string(b);
        else if (!t.empty()) p = std::string(t);
        else continue;
        out.push_back(p + ".rs");
        out.push_back(p + "/mod.rs");
    }
    // Needed for the result, not just for tidiness: for a file directly in "src", the bases "src"
    // and `dir` are the same, and lookup_paths would count the repeated path as two hits and give
    // up.
    sort_unique(out);
    return out;
}

std::vector<std::string> relative_script_paths(std::string_view file, std::string_view module) {
    std::vector<std::string> stack;
    for (auto p : split(directory_of(file), "/"))
        if (!p.empty()) stack.emplace_back(p);
    for (auto p : split(slash_form(module), "/")) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            // A ".." beyond the top folder is dropped, so the path stays within the project's
            // tree.
            if (!stack.empty()) stack.pop_back();
            continue;
        }
        stack.emplace_back(p);
    }
    const std::string j = join(stack, "/");
    static constexpr std::array<std::string_view, 4> kExt = {".ts", ".tsx", ".js", ".jsx"};
    // A path that already carries one of the extensions is taken as it is; no second extension or
    // index file is tried.
    for (auto e : kExt)
        if (j.ends_with(e)) return {j};
    std::vector<std::string> out;
    for (auto e : kExt) out.push_back(j + std::string(e));
    // A folder import stands for its index file. For "web/util" this gives eight paths, from
    // "web/util.ts" to "web/util/index.jsx". lookup_paths wants one hit among them, so their order
    // does not matter.
    for (auto e : kExt) out.push_back(j + "/index" + std::string(e));
    return out;
}

// `top` is the first part of a module's name only, "os" for "os.path", and the comparison is
// case-sensitive.
bool python_standard_module(std::string_view top) {
    static const std::unordered_set<std::string_view> names = {
        "abc", "aifc", "argparse", "array", "ast", "asynchat", "asyncio", "asyncore", "atexit", "audioop", "base64",
        "bdb", "binascii", "bisect", "builtins", "bz2", "cProfile", "calendar", "cgi", "cgitb", "chunk", "cmath",
        "cmd", "code", "codecs", "codeop", "collections", "colorsys", "compileall", "concurrent", "configparser",
        "contextlib", "contextvars", "copy", "copyreg", "crypt", "csv", "ctypes", "curses", "dataclasses",
        "datetime", "dbm", "decimal", "difflib", "dis", "distutils", "doctest", "email", "encodings", "ensurepip",
        "enum", "errno", "faulthandler", "fcntl", "filecmp", "fileinput", "fnmatch", "fractions", "ftplib",
        "functools", "gc", "genericpath", "getopt", "getpass", "gettext", "glob", "graphlib", "grp", "gzip",
        "hashlib", "heapq", "hmac", "html", "http", "idlelib", "imaplib", "imghdr", "imp", "importlib", "inspect",
        "io", "ipaddress", "itertools", "json", "keyword", "lib2to3", "linecache", "locale", "logging", "lzma",
        "mailbox", "mailcap", "marshal", "math", "mimetypes", "mmap", "modulefinder", "msilib", "msvcrt",
        "multiprocessing", "netrc", "nis", "nntplib", "nt", "ntpath", "nturl2path", "numbers", "opcode", "operator",
        "optparse", "os", "ossaudiodev", "pathlib", "pdb", "pickle", "pickletools", "pipes", "pkgutil", "platform",
        "plistlib", "poplib", "posix", "posixpath", "pprint", "profile", "pstats", "pty", "pwd", "py_compile",
        "pyclbr", "pydoc", "pydoc_data", "pyexpat", "queue", "quopri", "random", "re", "readline", "reprlib",
        "resource", "rlcompleter", "runpy", "sched", "secrets", "select", "selectors", "shelve", "shlex", "shutil",
        "signal", "site", "smtpd", "smtplib", "sndhdr", "socket", "socketserver", "spwd", "sqlite3", "sre_compile",
        "sre_constants", "sre_parse", "ssl", "stat", "statistics", "string", "stringprep", "struct", "subprocess",
        "sunau", "symtable", "sys", "sysconfig", "syslog", "tabnanny", "tarfile", "telnetlib", "tempfile",
        "termios", "textwrap", "threading", "time", "timeit", "tkinter", "token", "tokenize", "tomllib", "trace",
        "traceback", "tracemalloc", "tty", "turtle", "turtledemo", "types", "typing", "unicodedata", "unittest",
        "urllib", "uu", "uuid", "venv", "warnings", "wave", "weakref", "webbrowser", "winreg", "winsound",
        "wsgiref", "xdrlib", "xml", "xmlrpc", "zipapp", "zipfile", "zipimport", "zlib", "zoneinfo", "__future__"};
    return names.contains(top);
}

// Turns a Python module into the files that could hold it, a plain module or a package's
// "__init__.py". In "a/b/c.py", ".m" gives "a/b/m.py" and "a/b/m/__init__.py", and "..m" gives the
// same pair under "a".
std::vector<std::string> dotted_module_paths(std::string_view file, std::string_view module) {
    std::size_t dots = 0;
    while (dots < module.size() && module[dots] == '.') ++dots;
    std::string d(module.substr(dots));
    std::replace(d.begin(), d.end(), '.', '/');
    if (dots > 0) {
        // "from .m import x": m beside the file; each further dot one folder up.
        std::string_view base = directory_of(file);
        // Starts at 1 because the first dot stands for the file's own folder; only the further
        // dots climb.
        for (std::size_t i = 1; i < dots; ++i) base = directory_of(base);
        std::string p = base.empty() ? d : d.empty() ? std::string(base) : fmt::format("{}/{}", base, d);
        if (p.empty()) return {};
        // Dots alone, as in "from . import x", name the package itself, whose names live in its
        // "__init__.py".
        if (d.empty()) return {p + "/__init__.py"};
        return {p + ".py", p + "/__init__.py"};
    }
    // The standard library is never a project path, whatever the project's
    // folders are called ("import json" beside a package "json").
    const std::string top = d.substr(0, d.find('/'));
    // Relative imports have returned above, so the standard names are excluded only for absolute
    // ones: ".json" still reaches a json.py beside the file.
    if (d.empty() || python_standard_module(top)) return {};
    std::vector<std::string> out;
    const std::string_view dir = directory_of(file);
    // An absolute module may sit beside the importing file or at the root. For a file at the root
    // the two are the same, and listing them twice would make lookup_paths see two hits.
    if (!dir.empty()) {
        out.push_back(fmt::format("{}/{}.py", dir, d));
        out.push_back(fmt::format("{}/{}/__init__.py", dir, d));
    }
    out.push_back(d + ".py");
    out.push_back(d + "/__init__.py");
    return out;
}

namespace {

// `s` with its backslashes as "/": itself when it has none, else a copy
// kept by the index.
std::string_view slashed_view(ResolverIndex& index, std::string_view s) {
    // Most of the time nothing is copied. The returned view of a copy stays good only as long as
    // the elements of `slashed` keep their place while more are added.
    if (s.find('\\') == std::string_view::npos) return s;
    return index.slashed.emplace_back(slash_form(s));
}

// simple_name as a view into `text`.
std::string_view simple_name_view(std::string_view text) {
    if (auto dot = text.rfind('.'); dot != std::string_view::npos) text = text.substr(dot + 1);
    if (auto paren = text.find('('); paren != std::string_view::npos) text = text.substr(0, paren);
    return mavo_base::text::trim(text);
}

// Files the index's tables over `index.symbols`, whose views stay where
// they are.
void file_symbols(ResolverIndex& index, const std::vector<ImportEdge>& imports) {
    // Positions in index.symbols serve as handles in all the tables, so the symbol list must not
    // be reordered or shortened after this.
    for (std::uint32_t i = 0; i < index.symbols.size(); ++i) {
        const IndexedSymbol& s = index.symbols[i];
        const std::string_view file = slashed_view(index, s.file);
        if (s.owner) {
            // A method's id reads like a bare call of its name in the same
            // file; it is reached through its owner or its object only.
            index.methods_by_file_name.insert_or_assign({file, s.name}, i);
            // These lists keep all methods under a key so that a clash can be seen as ambiguous,
            // while the table by file and name above keeps just the last one filed.
            index.methods_by_owner_name[{*s.owner, s.name}].push_back(i);
            index.methods_by_name[s.name].push_back(i);
            continue;
        }
        // The id and its slash form, once when they are the same.
        index.by_id.insert({s.file, s.name});
        // slashed_view hands back the same view when there is no backslash, so a different address
        // means that a copy was made, and the id then has a second spelling to file.
        if (file.data() != s.file.data() || s.name.find('\\') != std::string_view::npos)
            index.by_id.insert({file, slashed_view(index, s.name)});
        index.by_name[s.name].push_back(i);
        // When a file defines a name twice the later symbol wins here, though by_name still lists
        // both. The id is the same either way, as it holds just the file and the name.
        index.by_file_name.insert_or_assign({file, s.name}, i);
    }
    for (const auto& imp : imports) {
        const std::string_view f = slashed_view(index, imp.from);
        // Filed under the name the import brings in, without its path, as that is what a callee's
        // qualifier looks like: the symbol "a.b.util" is found as "util".
        index.imports_by_file_name[{f, simple_name_view(imp.symbol)}].push_back(imp.to);
        index.imports_by_file[f].push_back(imp.to);
    }
}

}  // namespace

ResolverIndex build_resolver_index(std::vector<SymbolInfo> symbols, const std::vector<ImportEdge>& imports) {
    ResolverIndex index;
    // The symbols are moved in before any view is taken, so the views point into the index's own
    // strings. Moving the index keeps them good, but a copy's tables would still point into the
    // original. The text of `imports` is not taken over and must outlive the index.
    index.owned = std::move(symbols);
    index.symbols.reserve(index.owned.size());
    for (const auto& s : index.owned) {
        IndexedSymbol v{s.name, s.kind, s.file, std::nullopt};
        if (s.owner) v.owner = *s.owner;
        index.symbols.push_back(v);
    }
    file_symbols(index, imports);
    return index;
}

ResolverIndex build_resolver_index(const AnalysisOutput& analysis) {
    // A named empty list keeps the choice at the end of this function a reference. With a
    // temporary in its place the edges would be copied, and the index would be left with views
    // into a copy that is gone after the call.
    static const std::vector<ImportEdge> kNoImports;
    ResolverIndex index;
    if (analysis.definitions) {
        const auto& d = *analysis.definitions;
        index.symbols.reserve(d.functions.size() + d.classes.size());
        for (const auto& f : d.functions) {
            IndexedSymbol v{f.name, "function", f.file, std::nullopt};
            if (f.owner) v.owner = *f.owner;
            index.symbols.push_back(v);
        }
        // Names starting with "impl@" are left out, so no call can resolve to such an entry as if
        // it were a class.
        for (const auto& c : d.classes)
            if (!(c.name.size() >= 5 && c.name.starts_with("impl@")))
                index.symbols.push_back(IndexedSymbol{c.name, "class", c.file, std::nullopt});
    }
    file_symbols(index, analysis.imports ? analysis.imports->edges : kNoImports);
    return index;
}

namespace {

// Whether `text` is the id (file "::" name) of a symbol without an owner:
// the index files ids as (file, name), so every "::" of the text is tried
// as the one between them.
bool is_id(const ResolverIndex& index, std::string_view text) {
    // A name or a path may contain "::" itself. "src/a.rs::A::b" is tried as ("src/a.rs", "A::b")
    // and then as ("src/a.rs::A", "b"). Advancing by one character also finds overlapping
    // separators, as in ":::".
    for (auto at = text.find("::"); at != std::string_view::npos; at = text.find("::", at + 1))
        if (index.by_id.contains({text.substr(0, at), text.substr(at + 2)})) return true;
    return false;
}

// Holds the order of the rules for one call: exact id, Go package type, prelude name, qualified
// call, the caller's own file, its imports, and at last a name unique in the project.
// `with_candidates` only decides whether an ambiguous answer lists its ids; the kind of the answer
// is the same with it or without.
CallResolution resolve_edge(const ResolverIndex& index, const CallEdge& edge, bool with_candidates) {
    // The text is tried in slash form and as written, because ids may be filed in both spellings.
    // The answer keeps the caller's spelling.
    if (!index.by_id.empty() && (is_id(index, slash_form(edge.to)) || is_id(index, edge.to)))
        return Resolved{edge.to, "exact_id", "high"};
    const std::string file = id_file(edge.from);
    auto [name, q] = split_callee(edge.to, file);
    const std::string_view lang = family(file);
    if (q.size() == 2 && lang == "go")
        if (auto r = go_package_type_step(index, file, q, name, with_candidates)) return std::move(*r);
    // "Vec::new", "Integer.valueOf": a prelude type the project does not
    // define itself.
    if (!q.empty() && prelude_name(lang, q.back()) && !index.by_name.contains(q.back()) &&
        !index.imports_by_file_name.contains({file, q.back()}))
        return Unresolved{};
    // With two or more qualifiers the path match has the last word; the rules below only see none
    // or one.
    if (q.size() >= 2) return path_suffix_step(index, q, name);
    // These refer to the caller's own surroundings, not to an import or folder, so they skip the
    // qualified rules and are looked up in the caller's file first.
    const bool qualified_self = q.size() == 1 && (q[0] == "self" || q[0] == "Self" || q[0] == "super");
    if (q.size() == 1 && !qualified_self) {
        if (auto r = alias_step(index, file, q[0], name)) return std::move(*r);
        if (lang == "go")
            if (auto r = method_step(index, file, q[0], name, with_candidates)) return std::move(*r);
        // In Python "x.f()" with x no import is an object's attribute.
        if (lang == "py") return Unresolved{};
        if (lang == "java") return java_class_step(index, q[0], name, with_candidates);
        // For the remaining languages a single qualifier may be a module or folder, as in
        // "util::run" matching "src/util.rs".
        return path_suffix_step(index, q, name);
    }
    if (qualified_self) {
        // Methods are reachable this way only through self, Self or super; a bare call of the same
        // name goes past them to the functions below.
        if (auto it = index.methods_by_file_name.find({file, name}); it != index.methods_by_file_name.end())
            return Resolved{symbol_id(index.symbols[it->second]), "same_file_name", "high"};
    }
    // A definition in the caller's own file comes before imports: if the file both defines and
    // imports `run`, its own one is taken.
    if (auto it = index.by_file_name.find({file, name}); it != index.by_file_name.end())
        return Resolved{symbol_id(index.symbols[it->second]), "same_file_name", "high"};
    if (auto r = imports_step(index, file, name)) return std::move(*r);
    // Other qualifiers have returned above, so this is only reached with self, Self or super, in
    // case the file imports something under that name.
    if (q.size() == 1)
        if (auto r = alias_step(index, file, q[0], name)) return std::move(*r);
    // A Python module reaches another module's names only through an
    // import; a bare name found neither here nor in an import is a builtin
    // or comes from outside the project.
    if (lang == "py") return Unresolved{};
    // The language's own names, not defined here nor imported: a
    // same-named definition elsewhere in the project is not what is called.
    if (prelude_name(lang, name)) return Unresolved{};
    auto defs = index.by_name.find(name);
    if (defs == index.by_name.end()) return Unresolved{};
    std::vector<std::uint32_t> hits;
    // Definitions in another language are no targets: a Go call to `run` ignores a `run` in a Java
    // file. With an unknown caller language nothing is filtered out.
    for (std::uint32_t i : defs->second)
        if (lang.empty() || family(index.symbols[i].file) == lang) hits.push_back(i);
    if (hits.empty()) return Unresolved{};
    if (hits.size() == 1) return Resolved{symbol_id(index.symbols[hits.front()]), "unique_name", "medium"};
    return ambiguous_of(index, hits, with_candidates);
}

// Each call edge's index, by kind (resolved, ambiguous, unresolved), each
// list ordered by (from, to) and stable: the resolution is a function of
// the caller's file and the callee text, so edges equal in both resolve
// alike and no further key is needed. Only the kinds are kept here.
std::array<std::vector<std::uint32_t>, 3> edges_by_kind(const ResolverIndex& index, const std::vector<CallEdge>& edges) {
    std::array<std::vector<std::uint32_t>, 3> kinds;
    for (std::size_t i = 0; i < edges.size(); ++i)
        kinds[resolve_edge(index, edges[i], false).index()].push_back(static_cast<std::uint32_t>(i));
    for (auto& list : kinds)
        std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
            return std::tie(edges[a].from, edges[a].to) < std::tie(edges[b].from, edges[b].to);
        });
    return kinds;
}

}  // namespace

CallResolution resolve_call(const ResolverIndex& index, const CallEdge& edge) { return resolve_edge(index, edge, true); }

ResolveOutput resolve_calls(const AnalysisOutput& analysis, std::uint64_t limit, bool full) {
    ResolveOutput out;
    if (!analysis.calls) return out;
    const auto& edges = analysis.calls->edges;
    const ResolverIndex index = build_resolver_index(analysis);
    // The kinds of all edges first; the records (with the ambiguous edges'
    // candidates) only for the edges the answer keeps.
    const auto kinds = edges_by_kind(index, edges);
    // The counts cover all calls, including those the limit keeps out of the lists below.
    out.summary.total_calls = edges.size();
    out.summary.resolved = kinds[0].size();
    out.summary.ambiguous = kinds[1].size();
    out.summary.unresolved = kinds[2].size();
    // Applies the limit to each kind separately and leaves a note only when something is cut: with
    // a limit of 100 and 250 edges the result is 100 and "returned 100 of 250". `full` turns the
    // limit off.
    auto kept = [&](const std::vector<std::uint32_t>& list, std::optional<std::string>& note) {
        if (full || list.size() <= limit) return list.size();
        note = fmt::format("returned {} of {}", limit, list.size());
        return static_cast<std::size_t>(limit);
    };
    const std::size_t n_resolved = kept(kinds[0], out.truncated.resolved_edges);
    const std::size_t n_ambiguous = kept(kinds[1], out.truncated.ambiguous_edges);
    const std::size_t n_unresolved = kept(kinds[2], out.truncated.unresolved_edges);
    out.resolved_edges.reserve(n_resolved);
    for (std::size_t k = 0; k < n_resolved; ++k) {
        const CallEdge& e = edges[kinds[0][k]];
        // std::get throws on another kind. It fits here because resolving the same edge against
        // the same index again gives the same kind.
        auto r = std::get<Resolved>(resolve_edge(index, e, true));
        out.resolved_edges.push_back(ResolvedCallEdge{e.from, e.to, std::move(r.resolved_to), e.type,
                                                      std::move(r.resolution), std::move(r.confidence), e.line, e.col});
    }
    out.ambiguous_edges.reserve(n_ambiguous);
    for (std::size_t k = 0; k < n_ambiguous; ++k) {
        const CallEdge& e = edges[kinds[1][k]];
        // The first pass left the candidate lists empty; asking for them here limits that work to
        // the edges that are returned.
        auto r = std::get<Ambiguous>(resolve_edge(index, e, true));
        out.ambiguous_edges.push_back(AmbiguousCallEdge{e.from, e.to, std::move(r.candidates), e.type, e.line, e.col});
    }
    out.unresolved_edges.reserve(n_unresolved);
    for (std::size_t k = 0; k < n_unresolved; ++k) {
        const CallEdge& e = edges[kinds[2][k]];
        out.unresolved_edges.push_back(UnresolvedCallEdge{e.from, e.to, e.type, e.line, e.col});
    }
    return out;
}

ResolveSummary resolve_summary(const AnalysisOutput& analysis) {
    ResolveSummary sum;
    if (!analysis.calls) return sum;
    const ResolverIndex index = build_resolver_index(analysis);
    sum.total_calls = analysis.calls->edges.size();
    for (const auto& e : analysis.calls->edges) {
        // Uses the same positions as edges_by_kind. Only the counters are needed, so nothing is
        // sorted and no candidates are collected.
        const auto kind = resolve_edge(index, e, false).index();
        ++(kind == 0 ? sum.resolved : kind == 1 ? sum.ambiguous : sum.unresolved);
    }
    return sum;
}

// Returns the edges with resolved callees replaced by their target's id. The rows refer to text in
// `analysis` and in out.targets, so both must live as long as the rows are used.
ResolvedEdges resolved_edges(const AnalysisOutput& analysis) {
    ResolvedEdges out;
    if (!analysis.calls) return out;
    const auto& edges = analysis.calls->edges;
    auto& list = out.edges;
    {
        // The index and the lookup tables are only needed inside this block and are released
        // before the sort.
        const ResolverIndex index = build_resolver_index(analysis);
        const auto kinds = edges_by_kind(index, edges);
        list.reserve(edges.size());
        // Resolved edges take their target's id (each id written once);
        // the others keep their callee text. Kinds in that order before the
        // sort below, as ties in (from, to, type) keep it.
        std::unordered_map<std::string_view, std::string_view> targets;
        for (const std::uint32_t i : kinds[0]) {
            const CallEdge& e = edges[i];
            std::string to = std::move(std::get<Resolved>(resolve_edge(index, e, false)).resolved_to);
            std::string_view at = e.to;
            // When the call already spells out the id, the edge's own text serves and nothing is
            // stored.
            if (to != e.to) {
                auto it = targets.find(to);
                if (it == targets.end()) {
                    // `to` is moved into out.targets first, and the map is then keyed by a view of
                    // the stored string. A key viewing `to` would be left without its text at the
                    // end of this round.
                    const std::string_view kept = out.targets.emplace_back(std::move(to));
                    it = targets.emplace(kept, kept).first;
                }
                at = it->second;
            }
            list.emplace_back(e.from, at, e.type, e.line, e.col);
        }
        // std::cref keeps the two lists from being copied into the initializer list.
        for (const auto& kind : {std::cref(kinds[1]), std::cref(kinds[2])})
            for (const std::uint32_t i : kind.get()) list.emplace_back(edges[i]);
    }
    std::stable_sort(list.begin(), list.end(), [](const EdgeView& a, const EdgeView& b) {
        return std::tie(a.from, a.to, a.type) < std::tie(b.from, b.to, b.type);
    });
    // Neighbours equal up to the column are one call.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (kept > 0) {
            const EdgeView& p = list[kept - 1];
            const EdgeView& e = list[i];
            if (p.from == e.from && p.to == e.to && p.type == e.type && p.line == e.line) continue;
        }
        if (kept != i) list[kept] = list[i];
        ++kept;
    }
    list.resize(kept);
    return out;
}

}  // namespace code_analyzer::analyzer
