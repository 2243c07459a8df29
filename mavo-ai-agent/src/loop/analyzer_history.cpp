/*
 * Turns the JSON result of a code analysis call into one compact paragraph for the model's
 * history, and adds wording that ties an answer to the symbol that was asked for. The parsed
 * object goes through a chain of shape tests that look at which keys it carries; the first match
 * picks a template, whose lists are filled by small item functions under a cap. Missing or
 * mistyped fields turn into empty text or zero instead of an error. The scope wording works on a
 * whole batch of calls: collect the requested symbols first, then pass that set with each result,
 * along with a scope slot the caller keeps between results.
 */
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include <mavo_base/json/json.hpp>
#include <mavo_base/text/ascii.hpp>
#include <mavo_base/text/join.hpp>
#include <mavo_base/text/utf8.hpp>

#include "mavo_ai_agent/loop/tool_history.hpp"

namespace mavo_ai_agent {

using mavo_ai_llm::Value;

namespace {

// A member, or null when the value is no object or lacks it.
const Value& member(const Value& v, std::string_view key) {
    // Static, because the function returns a reference and a local null would dangle. In the other
    // case the reference points into `v`, so it must not be held longer than `v` lives.
    static const Value null;
    if (!v.is_object()) return null;
    auto it = v.find(std::string(key));
    return it == v.end() ? null : *it;
}
// True also for a key whose value is null, which `member` cannot tell from a missing key. The
// shape tests below rely on this: {"modules": null} still counts as having modules.
bool has(const Value& v, std::string_view key) { return v.is_object() && v.contains(std::string(key)); }

// Gives "" for a missing key and for a value of another type, which suits templates where a blank
// field is acceptable. Use `string_member` where absence has to be noticed.
std::string text_member(const Value& v, std::string_view key) {
    const Value& m = member(v, key);
    return m.is_string() ? m.get<std::string>() : std::string();
}
// Keeps "no string here" apart from an empty string. The item functions use this to drop an
// element that lacks a required name, while one whose name is "" is kept.
std::optional<std::string> string_member(const Value& v, std::string_view key) {
    const Value& m = member(v, key);
    if (!m.is_string()) return std::nullopt;
    return m.get<std::string>();
}
// The fallback replaces a missing or non-string value; a string that is present but empty is kept
// as it is.
std::string text_or(const Value& v, std::string_view key, std::string_view fallback) {
    const Value& m = member(v, key);
    return m.is_string() ? m.get<std::string>() : std::string(fallback);
}
std::optional<std::uint64_t> non_negative(const Value& m) {
    // The unsigned test comes first because `is_number_integer` is also true for unsigned values:
    // one above the int64 range, read as signed, would come out negative and be refused. A
    // floating-point number such as 3.0 passes neither test and counts as no number.
    if (m.is_number_unsigned()) return m.get<std::uint64_t>();
    if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m.get<std::int64_t>());
    return std::nullopt;
}
// Missing, negative and non-integer values all read as 0, so a printed 0 can also mean that the
// result did not report the count.
std::uint64_t count_member(const Value& v, std::string_view key) { return non_negative(member(v, key)).value_or(0); }
bool flag_member(const Value& v, std::string_view key) {
    const Value& m = member(v, key);
    return m.is_boolean() && m.get<bool>();
}
std::size_t array_len(const Value& v, std::string_view key) {
    const Value& m = member(v, key);
    return m.is_array() ? m.size() : 0;
}
// The reported count wins because the array may hold just one page: total_matches=120 with 40
// elements gives 120, and without the count gives 40. A reported 0 also wins over a non-empty
// array.
std::uint64_t count_or_length(const Value& v, std::string_view count_key, std::string_view array_key) {
    if (auto n = non_negative(member(v, count_key))) return *n;
    return array_len(v, array_key);
}
// The space is part of the note so that it can be glued to the word before it: "[call{}]" becomes
// "[call line=12]", or "[call]" without a line.
std::string line_note(const Value& e) {
    auto line = non_negative(member(e, "line"));
    return line ? fmt::format(" line={}", *line) : std::string();
}
std::string bool_text(bool b) { return b ? "true" : "false"; }

using ItemFn = std::function<std::optional<std::string>(const Value&)>;

// Formats the leading elements of an array and joins them with ", ". The cap `n` counts elements
// looked at, not texts produced, so elements refused by `item` use up places: with n=2, [bad,
// good, good] yields one text. A value that is no array gives "", which the templates show as an
// empty pair of brackets.
std::string item_list(const Value& v, std::string_view key, std::size_t n, const ItemFn& item) {
    const Value& arr = member(v, key);
    if (!arr.is_array()) return {};
    std::vector<std::string> texts;
    std::size_t taken = 0;
    for (const auto& e : arr) {
        // Compares the old count and then raises it: with n=2 the first two elements see 0 and 1
        // and pass, and the third sees 2 and ends the loop.
        if (taken++ == n) break;
        if (auto t = item(e)) texts.push_back(std::move(*t));
    }
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += texts[i];
    }
    return out;
}

// The first `n` string elements (others skipped, not counted).
std::vector<std::string> strings_of(const Value& arr, std::size_t n = SIZE_MAX) {
    std::vector<std::string> out;
    if (!arr.is_array()) return out;
    for (const auto& e : arr) {
        if (out.size() == n) break;
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}
// The string elements among the first `n` elements.
std::vector<std::string> strings_among(const Value& arr, std::size_t n) {
    std::vector<std::string> out;
    if (!arr.is_array()) return out;
    std::size_t seen = 0;
    for (const auto& e : arr) {
        // Counts non-strings too, unlike `strings_of`: for [1, "a", "b"] and n=2 this returns "a",
        // while `strings_of` returns "a" and "b".
        if (seen++ == n) break;
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// Item texts.
std::optional<std::string> symbol_item(const Value& e) {
    // A symbol without a name is left out of the list, although a total printed beside the list
    // may still include it. {"name":"parse","file":"a.cpp","line":7} becomes "parse symbol
    // a.cpp:7", as a missing kind reads "symbol".
    auto name = string_member(e, "name");
    if (!name) return std::nullopt;
    return fmt::format("{} {} {}:{}", *name, text_or(e, "kind", "symbol"), text_member(e, "file"),
                       count_member(e, "line"));
}
// Yields a text for every element, since no field is required here; an empty object gives
// "reference :0 ->". Code that wants incomplete elements dropped must use an item function with
// required fields.
std::optional<std::string> reference_item(const Value& e) {
    return fmt::format("{} {}:{} {}->{}", text_or(e, "kind", "reference"), text_member(e, "file"),
                       count_member(e, "line"), text_member(e, "from"), text_member(e, "to"));
}
// Both ends are required, because an arrow with a blank side would state no relation.
// {"from":"a","to":"b","line":12} becomes "[call line=12] a->b".
std::optional<std::string> edge_item(const Value& e) {
    auto from = string_member(e, "from");
    auto to = string_member(e, "to");
    if (!from || !to) return std::nullopt;
    return fmt::format("[{}{}] {}->{}", text_or(e, "type", "call"), line_note(e), *from, *to);
}
std::optional<std::string> graph_node_item(const Value& e) {
    // The label falls back to the name and then to the id. The fallback depends on a string being
    // present, not on its text, so an empty label is used and stops the search.
    std::string label = string_member(e, "label").value_or(
        string_member(e, "name").value_or(string_member(e, "id").value_or("")));
    std::string kind = text_or(e, "kind", "node");
    std::string id = text_member(e, "id");
    std::string file = text_member(e, "file");
    // The file gets its own template so that a node without one does not leave a gap of two
    // spaces. The id is printed in both forms, even when the label was taken from it.
    if (!file.empty()) return fmt::format("{} {} {} id={}", label, kind, file, id);
    return fmt::format("{} {} id={}", label, kind, id);
}
std::optional<std::string> graph_edge_item(const Value& e) {
    auto from = string_member(e, "from");
    auto to = string_member(e, "to");
    if (!from || !to) return std::nullopt;
    // `kind` has priority over `type` when an edge carries both; "edge" is the last resort.
    std::string kind = string_member(e, "kind").value_or(string_member(e, "type").value_or("edge"));
    return fmt::format("[{}] {}->{}", kind, *from, *to);
}
std::optional<std::string> module_item(const Value& e) {
    auto path = string_member(e, "path");
    if (!path) return std::nullopt;
    return fmt::format("{} files={} functions={} calls={}", *path, count_member(e, "files"),
                       count_member(e, "functions"), count_member(e, "calls"));
}
std::optional<std::string> core_symbol_item(const Value& e) {
    auto name = string_member(e, "name");
    if (!name) return std::nullopt;
    // The total is read from its own field and not added up from incoming and outgoing, so it
    // shows 0 if the result leaves it out.
    return fmt::format("{} {} incoming={} outgoing={} total={}", *name, text_member(e, "file"),
                       count_member(e, "incoming"), count_member(e, "outgoing"), count_member(e, "total"));
}
std::optional<std::string> hotspot_item(const Value& e) {
    auto file = string_member(e, "file");
    if (!file) return std::nullopt;
    // The printed score comes from the field `total`; a field called `score` on the element would
    // not be read.
    return fmt::format("{} score={} functions={}", *file, count_member(e, "total"), count_member(e, "functions"));
}
// Requires nothing: a root without a name is shown by its id, and the id part is appended only
// when there is one. So a root is kept in the list even when few of its fields are filled.
std::optional<std::string> impact_root_item(const Value& e) {
    std::string name = string_member(e, "name").value_or(string_member(e, "id").value_or(""));
    std::string kind = text_or(e, "kind", "symbol");
    std::string id = text_member(e, "id");
    std::string base = fmt::format("{} {} {}:{}", name, kind, text_member(e, "file"), count_member(e, "line"));
    if (!id.empty()) return fmt::format("{} id={}", base, id);
    return base;
}
std::optional<std::string> resolved_edge_item(const Value& e) {
    auto from = string_member(e, "from");
    auto orig = string_member(e, "original_to");
    auto resolved = string_member(e, "resolved_to");
    if (!from || !orig || !resolved) return std::nullopt;
    return fmt::format("[{}/{}{}] {}->{} => {}", text_member(e, "resolution"), text_member(e, "confidence"),
                       line_note(e), *from, *orig, *resolved);
}
std::optional<std::string> ambiguous_edge_item(const Value& e) {
    auto from = string_member(e, "from");
    auto orig = string_member(e, "original_to");
    if (!from || !orig) return std::nullopt;
    // The candidates are joined with "|" because `item_list` already separates whole items with ",
    // "; using the same mark would blur where one edge ends. Their number is not capped here.
    return fmt::format("[ambiguous{}] {}->{} candidates=[{}]", line_note(e), *from, *orig,
                       mavo_base::text::join(strings_of(member(e, "candidates")), "|"));
}
std::optional<std::string> unresolved_edge_item(const Value& e) {
    auto from = string_member(e, "from");
    auto orig = string_member(e, "original_to");
    if (!from || !orig) return std::nullopt;
    return fmt::format("[unresolved{}] {}->{}", line_note(e), *from, *orig);
}
std::optional<std::string> recommended_file_item(const Value& e) {
    auto file = string_member(e, "file");
    if (!file) return std::nullopt;
    // Not read through `count_member`, which would turn a negative score into 0: here -3 stays
    // "-3". A fractional or missing score prints as "0".
    const Value& s = member(e, "score");
    std::string score = "0";
    if (s.is_number_unsigned()) score = std::to_string(s.get<std::uint64_t>());
    else if (s.is_number_integer()) score = std::to_string(s.get<std::int64_t>());
    std::string reasons = mavo_base::text::join(strings_of(member(e, "reasons")), "|");
    if (!reasons.empty()) return fmt::format("{} score={} reasons={}", *file, score, reasons);
    return fmt::format("{} score={}", *file, score);
}
std::optional<std::string> sample_file_item(const Value& e) {
    auto path = string_member(e, "path");
    if (!path) return std::nullopt;
    return fmt::format("{}:{}L", *path, count_member(e, "lines"));
}

std::string pagination_note(const Value& r) {
    const Value& p = member(r, "pagination");
    if (!p.is_object()) return {};
    // Kept optional so that a missing next offset prints "none" and is not mistaken for a real
    // offset of 0.
    auto next = non_negative(member(p, "next_offset"));
    return fmt::format(" pagination(offset={}, limit={}, has_more={}, next_offset={})", count_member(p, "offset"),
                       count_member(p, "limit"), bool_text(flag_member(p, "has_more")),
                       next ? std::to_string(*next) : std::string("none"));
}

// Reached from `render` when there is no summary, and from `render_summary` when the summary has
// none of the shapes known there. `note` is either empty or starts with its own space, so it can
// follow the period directly.
std::string review_summary(const Value& r, const std::string& note) {
    const Value& risk = member(r, "risk");
    return fmt::format(
        "code_analyzer review summary: risk={}; score={}; reasons=[{}]; changed_files=[{}]; affected_files=[{}]; "
        "suggested_tests=[{}]; notes=[{}].{} For risk and test-focus questions, combine this review summary with any "
        "adjacent impact summary and answer directly; do not read source files unless the user asks for source code "
        "evidence.",
        text_member(risk, "level"), count_member(risk, "score"), mavo_base::text::join(strings_of(member(risk, "reasons"), 12), ", "),
        mavo_base::text::join(strings_among(member(r, "changed_files"), 20), ", "),
        mavo_base::text::join(strings_among(member(r, "affected_files"), 20), ", "), item_list(r, "suggested_tests", 20, symbol_item),
        mavo_base::text::join(strings_of(member(r, "notes"), 12), ", "), note);
}

// Tells the kinds of summary apart by the keys inside `summary`. The order matters: a map summary
// also reads total_calls, so total_files is tested before the resolver's keys. The numbers come
// from the summary object, while the lists come from arrays at the top level of `r`.
std::string render_summary(const Value& r, const std::string& note) {
    const Value& s = member(r, "summary");
    if (has(s, "total_files")) {
        std::string path = text_member(s, "path");
        std::string languages = mavo_base::text::join(strings_of(member(s, "languages")), ",");
        auto files = count_member(s, "total_files");
        auto functions = count_member(s, "total_functions");
        auto classes = count_member(s, "total_classes");
        auto calls = count_member(s, "total_calls");
        // One of the four keys is enough to choose the longer map text; the lists that are absent
        // then show as empty brackets.
        if (has(r, "modules") || has(r, "entrypoints") || has(r, "core_symbols") || has(r, "hotspot_files")) {
            return fmt::format(
                "code_analyzer map summary: path={}; languages=[{}]; files={}; functions={}; classes={}; calls={}; "
                "modules=[{}]; entrypoints=[{}]; core_symbols=[{}]; hotspot_files=[{}].{} This map result already "
                "includes modules, entrypoints, core_symbols, and hotspot_files; summarize it directly for compact "
                "overview requests instead of calling symbols/analyze/glob unless the user asks for deeper detail. If "
                "the user asked for call relationships, call chains, dependency relationships, or Chinese "
                "调用关系/调用链/依赖关系, map is only an overview; call code_analyzer graph with format=json and small "
                "max_nodes/max_edges before answering concrete edges or chains. When writing a codebase report, "
                "preserve all listed entrypoints instead of dropping low-score entries, and if you state an entrypoint "
                "count, count the listed entrypoints exactly. For named-symbol questions, do not broaden from the "
                "exact requested symbol to sibling or helper-like functions.",
                path, languages, files, functions, classes, calls, item_list(r, "modules", 8, module_item),
                item_list(r, "entrypoints", 12, symbol_item), item_list(r, "core_symbols", 10, core_symbol_item),
                item_list(r, "hotspot_files", 10, hotspot_item), note);
        }
        return fmt::format(
            "code_analyzer map/report summary: path={}; languages=[{}]; files={}; functions={}; classes={}; calls={}.{}",
            path, languages, files, functions, classes, calls, note);
    }
    // total_calls alone is not a sign of a resolver result, as the file totals above carry it too;
    // the presence of `resolved` makes the difference.
    if (has(s, "total_calls") && has(s, "resolved")) {
        return fmt::format(
            "code_analyzer resolve summary: total_calls={}; resolved={}; ambiguous={}; unresolved={}; "
            "resolved_edges=[{}]; ambiguous_edges=[{}]; unresolved_edges=[{}].{} This is the resolver result for real "
            "definitions; answer directly from these edges instead of reading source files or running shell commands "
            "unless the user asks for source text.",
            count_member(s, "total_calls"), count_member(s, "resolved"), count_member(s, "ambiguous"),
            count_member(s, "unresolved"), item_list(r, "resolved_edges", 40, resolved_edge_item),
            item_list(r, "ambiguous_edges", 20, ambiguous_edge_item),
            item_list(r, "unresolved_edges", 20, unresolved_edge_item), note);
    }
    // The counts are the full figures and the lists are capped, so direct_callers=50 can stand
    // beside 20 listed edges.
    if (has(s, "root_count")) {
        return fmt::format(
            "code_analyzer impact summary: roots={}; direct_callers={}; transitive_callers={}; callees={}; "
            "affected_files={}; root_items=[{}]; direct_edges=[{}]; transitive_edges=[{}]; affected_files_list=[{}]; "
            "suggested_tests=[{}].{} Answer from these impact fields directly. Do not invent callers, tests, or sibling "
            "symbols that are not listed.",
            count_member(s, "root_count"), count_member(s, "direct_caller_count"),
            count_member(s, "transitive_caller_count"), count_member(s, "callee_count"),
            count_member(s, "affected_file_count"), item_list(r, "roots", 10, impact_root_item),
            item_list(r, "direct_callers", 20, edge_item), item_list(r, "transitive_callers", 20, edge_item),
            mavo_base::text::join(strings_among(member(r, "affected_files"), 20), ", "),
            item_list(r, "suggested_tests", 20, symbol_item), note);
    }
    if (member(r, "risk").is_object()) return review_summary(r, note);
    // A summary of unknown shape is still shown, as a preview of the `summary` value alone; other
    // keys of `r` do not appear.
    return fmt::format("code_analyzer summary result: {}.{}", json_preview(s, 2000), note);
}

// Starts with a space because the templates put it straight after a period or after the note, with
// no separator of their own.
constexpr std::string_view kExactSymbolClose =
    " If the user asked for one exact symbol name, use only exact name matches from this list; do not broaden to "
    "sibling or helper-like functions.";
constexpr std::string_view kReferencesClose =
    " These are the matching references only; if the user asked for a specific language, answer from that "
    "language's files only, and do not add sibling functions or calls that are not listed here.";

// Picks the template by shape, and the first match wins, so a new shape must be placed before any
// looser test that would also accept it. For example, nodes together with edges is tested before
// edges alone; the other way round, a graph would be printed as a call graph. What matches nothing
// falls through to the analysis summary at the end.
std::string render(const Value& r, const std::string& note) {
    // `ambiguous` must be the boolean true; a number under that key does not count. This test
    // comes first so that a list of candidates is not presented as an answer.
    if (flag_member(r, "ambiguous") && has(r, "candidates")) {
        return fmt::format(
            "code_analyzer ambiguous symbol: symbol={}; candidate_count={}; candidates=[{}].{} Do not answer from only "
            "one candidate. If the user already mentioned a file, language, or root in the request, retry the same "
            "analyzer action with that file/lang/root. Otherwise ask the user to specify language/file/root, or "
            "analyze each candidate explicitly if the user asked for all matches.",
            text_member(r, "symbol"), count_or_length(r, "candidate_count", "candidates"),
            mavo_base::text::join(strings_of(member(r, "candidates"), 40), ", "), note);
    }
    if (has(r, "recommended_files") || has(r, "recommended_symbols") || has(r, "call_edges")) {
        return fmt::format(
            "code_analyzer context: query={}; recommended_symbols=[{}]; recommended_files=[{}]; call_edges=[{}].{} Use "
            "recommended_files and recommended_symbols directly before broad search, repeated context calls, or "
            "reading unrelated files.",
            text_member(r, "query"), item_list(r, "recommended_symbols", 20, symbol_item),
            item_list(r, "recommended_files", 10, recommended_file_item), item_list(r, "call_edges", 30, edge_item),
            note);
    }
    if (member(r, "items").is_array()) {
        const Value& items = member(r, "items");
        // A single element with `from` or `to` turns the whole list into references, which decides
        // the title, the item format and the closing sentence together. An empty list has no such
        // element and is titled "items".
        bool refs = std::any_of(items.begin(), items.end(), [](const Value& e) { return has(e, "from") || has(e, "to"); });
        return fmt::format("code_analyzer {}: total_matches={}; returned={}; items=[{}];{}.{}{}",
                           refs ? "references" : "items", count_or_length(r, "total_matches", "items"),
                           count_or_length(r, "returned", "items"),
                           refs ? item_list(r, "items", 40, reference_item) : item_list(r, "items", 40, symbol_item),
                           pagination_note(r), note, refs ? kReferencesClose : kExactSymbolClose);
    }
    // Needs a real array, not just the key, so {"symbols": null} goes on to the later tests.
    if (member(r, "symbols").is_array()) {
        return fmt::format("code_analyzer symbols: total_matches={}; symbols=[{}].{}{}",
                           count_or_length(r, "total_matches", "symbols"), item_list(r, "symbols", 40, symbol_item),
                           note, kExactSymbolClose);
    }
    if (member(r, "definitions").is_array()) {
        return fmt::format("code_analyzer definitions: total_matches={}; definitions=[{}].{}",
                           count_or_length(r, "total_matches", "definitions"),
                           item_list(r, "definitions", 40, symbol_item), note);
    }
    if (member(r, "references").is_array()) {
        return fmt::format("code_analyzer references: symbol={}; total_matches={}; references=[{}].{}{}",
                           text_member(r, "symbol"), count_or_length(r, "total_matches", "references"),
                           item_list(r, "references", 40, reference_item), note, kReferencesClose);
    }
    // The counts are the array lengths before the caps of 40 nodes and 60 edges apply, so
    // nodes=200 can stand beside 40 key nodes.
    if (has(r, "nodes") && has(r, "edges")) {
        return fmt::format(
            "code_analyzer graph summary: nodes={}; edges={}; truncated={}; key_nodes=[{}]; key_edges=[{}].{} This is a "
            "compact graph result; summarize key nodes and edges directly, and do not print raw JSON, DOT, or Mermaid "
            "unless the user explicitly asks for graph source.",
            array_len(r, "nodes"), array_len(r, "edges"), bool_text(flag_member(r, "truncated")),
            item_list(r, "nodes", 40, graph_node_item), item_list(r, "edges", 60, graph_edge_item), note);
    }
    if (member(r, "edges").is_array()) {
        std::vector<std::string> parts;
        if (auto root = text_member(r, "root"); !root.empty()) parts.push_back("root=" + root);
        if (auto dir = text_member(r, "direction"); !dir.empty()) parts.push_back("direction=" + dir);
        // A depth of 0 is left out just like a missing one.
        if (auto depth = non_negative(member(r, "depth")); depth && *depth != 0)
            parts.push_back(fmt::format("depth={}", *depth));
        // The extra "; " sets the prefix off from total_edges: root "main" and depth 2 give
        // "root=main; depth=2; total_edges=...". With no parts the prefix is empty, so no stray
        // separator appears.
        std::string prefix = parts.empty() ? std::string() : mavo_base::text::join(parts, "; ") + "; ";
        return fmt::format("code_analyzer call_graph: {}total_edges={}; edges=[{}].{}", prefix,
                           count_or_length(r, "total_edges", "edges"), item_list(r, "edges", 60, edge_item), note);
    }
    // Comes after the tests for lists, so a result that has both a `symbols` array and a summary
    // is shown as its symbols.
    if (has(r, "summary")) return render_summary(r, note);
    if (member(r, "risk").is_object()) return review_summary(r, note);
    if (member(r, "format").is_string() && member(r, "content").is_string()) {
        std::string format = member(r, "format").get<std::string>();
        if (mavo_base::text::ascii_iequals(format, "html")) {
            return fmt::format(
                "code_analyzer formatted result: format=html; content omitted from LLM history because HTML is "
                "token-heavy.{}",
                note);
        }
        // The content starts on a new line, apart from the one-line header, and is passed through
        // the compaction with a limit of 8000, since a formatted report can be long.
        return fmt::format("code_analyzer formatted result: format={};{}\n{}", format, note,
                           compact_bytes_for_history(member(r, "content").get<std::string>(), 8000,
                                                     "code_analyzer formatted content"));
    }
    // The analysis may be wrapped in `output` or stand at the top level, and both are read alike
    // from here on. A result that is no object also ends here and prints blank fields and zeros.
    const Value& o = has(r, "output") ? member(r, "output") : r;
    const Value& m = member(o, "meta");
    const Value& s = member(o, "stats");
    const Value& t = member(o, "structure");
    // A `truncated` key on the wrapper has priority over one inside the analysis. The text below
    // prints it only when it is an object; a plain true adds nothing.
    const Value& truncation = has(r, "truncated") ? member(r, "truncated") : member(o, "truncated");
    // Kept optional so that a reported 0 stays 0; the length of the `files` array stands in only
    // when no usable count is given.
    auto files = non_negative(member(s, "total_files"));
    return fmt::format(
        "code_analyzer analyze summary: path={}; languages=[{}]; files={}; functions={}; classes={}; loc={}; "
        "sample_files=[{}];{}.{} Use targeted actions such as symbols, definitions, call_graph, resolve, impact, map, "
        "context, or report with limit/offset when more detail is needed.",
        text_member(m, "path"), mavo_base::text::join(strings_of(member(m, "languages")), ","),
        files ? *files : array_len(t, "files"), count_member(s, "total_functions"), count_member(s, "total_classes"),
        count_member(s, "lines_of_code"), item_list(t, "files", 12, sample_file_item),
        truncation.is_object() ? " truncated=" + mavo_base::json::write_compact(truncation) : std::string(), note);
}

// Passes the exact-symbol test: the trimmed symbol.
std::optional<std::string> exact_symbol(const Value& args) {
    std::string action = text_member(args, "action");
    if (action != "references" && action != "call_graph" && action != "definitions") return std::nullopt;
    const Value& exact = member(args, "exact");
    // Exact matching is the default: a missing `exact` or one of another type, even the string
    // "false", leaves it on. Only the boolean false makes the call a broad one without scope
    // wording.
    if (exact.is_boolean() && !exact.get<bool>()) return std::nullopt;
    // `symbol` wins over `root` by being present, even if its value is unusable: {"symbol": null,
    // "root": "main"} yields no symbol.
    const Value& symbol = has(args, "symbol") ? member(args, "symbol") : member(args, "root");
    if (!symbol.is_string()) return std::nullopt;
    // Trimming makes " run " and "run" the same name, both in the set of requested symbols and in
    // the comparison with the scope. A name of blanks alone counts as none.
    std::string trimmed(mavo_base::text::trim(symbol.get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::string render_code_analyzer_for_history(std::string_view result_text, bool details_is_null) {
    auto parsed = mavo_base::json::parse(result_text);
    // A result that is not JSON is kept as text, compacted with a limit of 4000, so an unexpected
    // answer still reaches the history.
    if (!parsed) return compact_bytes_for_history(result_text, 4000, "code_analyzer");
    // The details themselves are not used here; this sentence merely tells the model that they
    // were left out. Its leading space lets the templates place it right after a period.
    std::string note = details_is_null ? std::string() : std::string(" details omitted from LLM history.");
    return render(*parsed, note);
}

// Being a set, it counts a symbol once however many calls name it: definitions and references of
// `run` in one batch give one entry, which keeps `answer_scope_hint` on its single-symbol path.
std::set<std::string> requested_exact_symbols(const std::vector<mavo_ai_llm::ToolCall>& calls) {
    std::set<std::string> out;
    for (const auto& call : calls) {
        if (call.name != "code_analyzer") continue;
        if (auto symbol = exact_symbol(call.arguments)) out.insert(std::move(*symbol));
    }
    return out;
}

// Returns the text unchanged for a call without an exact symbol. Otherwise it appends one of two
// kinds of wording, depending on whether the batch named one symbol or several. `scope` is read
// and written, so the caller must pass the same slot for results that are to share a scope.
std::string answer_scope_hint(std::string text, const Value& arguments, std::optional<std::string>& scope,
                              const std::set<std::string>& requested) {
    auto symbol = exact_symbol(arguments);
    if (!symbol) return text;
    if (requested.size() <= 1) {
        // The first symbol to arrive claims the slot, and later results are measured against it:
        // after `run`, a result for `run` is returned as is, since the scope has already been
        // stated, and a result for `parse` gets the out-of-scope text.
        if (!scope) {
            scope = *symbol;
            return fmt::format(
                "{} Final answer scope: exact symbol `{}` only. Do not include sibling or helper-like symbols unless "
                "the user explicitly asks for related symbols.",
                text, *symbol);
        }
        if (*scope == *symbol) return text;
        return fmt::format(
            "{} OUT_OF_SCOPE_SYMBOL: this tool result is for `{}`, but the current exact answer scope is `{}`. Do not "
            "include `{}` in the final `{}` answer unless the user explicitly asked for related symbols.",
            text, *symbol, *scope, *symbol, *scope);
    }
    // A batch with several symbols neither reads nor sets the slot, so an earlier scope stays in
    // force for later batches. The set is already ordered, so each result of the batch lists the
    // names in the same order.
    std::vector<std::string> sorted(requested.begin(), requested.end());
    return fmt::format(
        "{} Multi-symbol answer scope: this batch explicitly requested exact symbols [{}]. Include only these "
        "requested symbols, and do not add unrequested sibling or helper-like symbols.",
        text, mavo_base::text::join(sorted, ", "));
}

}  // namespace mavo_ai_agent
