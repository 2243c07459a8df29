/*
 * Ranks the files and symbols of an analysis against the words of a question. Symbols are scored
 * first, by name and path, and their points then flow into the files that hold them. The best
 * symbols pick out related call edges, and the files at the ends of those edges gain points as
 * well. Files and symbols are cut to the limit last, once the scores are final.
 */
#include "code_analyzer/analyzer/context.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "code_analyzer/analyzer/query.hpp"
#include "code_analyzer/analyzer/resolve.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::analyzer {

namespace {

// The file part of an id written with "::", in slash form; none when the id
// has no "::" or starts with it.
std::optional<std::string> caller_file(const std::string& id) {
    const auto at = id.find("::");
    if (at == std::string::npos || at == 0) return std::nullopt;
    return slash_form(std::string_view(id).substr(0, at));
}

// Words of a question that name nothing in code ("how are the calls made").
bool stop_word(std::string_view t) {
    static const std::unordered_set<std::string_view> words = {
        "a",     "an",    "and",   "are",  "as",   "at",    "be",    "by",    "can",  "do",    "does", "for",
        "from",  "how",   "in",    "is",   "it",   "its",   "me",    "of",    "on",   "or",    "show", "that",
        "the",   "this",  "to",    "was",  "what", "when",  "where", "which", "who",  "why",   "with", "get",
        "all",   "any",   "find",  "some", "there", "these", "those", "into",  "about", "code", "used", "my"};
    return words.contains(t);
}

}  // namespace

// Ids have the form "file::name", which is compared with the two ends of a call edge. The first
// `limit` entries are taken as they stand, so the list must already be sorted best first.
std::unordered_set<std::string> symbol_ids(const std::vector<ContextSymbol>& symbols, std::uint64_t limit) {
    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < symbols.size() && i < limit; ++i) ids.insert(symbols[i].file + "::" + symbols[i].name);
    return ids;
}

void add_context_reason(std::vector<ContextFile>& files, const std::string& file, std::string reason) {
    auto it = std::find_if(files.begin(), files.end(), [&](const ContextFile& f) { return f.file == file; });
    if (it == files.end()) {
        // A file that matched no term can still enter the ranking here, starting from zero.
        files.push_back(ContextFile{file, 0, {}});
        it = std::prev(files.end());
    }
    // Points are added on every call, while a repeated reason is stored once: two edges from the
    // same caller add 6 points but one reason.
    it->score += 3;
    if (std::find(it->reasons.begin(), it->reasons.end(), reason) == it->reasons.end())
        it->reasons.push_back(std::move(reason));
}

ContextOutput context(const AnalysisOutput& analysis, std::string_view query, std::uint64_t limit) {
    ContextOutput out;
    out.query = std::string(query);
    out.terms = collect_sorted_unique_terms(query);
    // A question's small words match everything; they stay only when the
    // query has nothing else.
    if (std::any_of(out.terms.begin(), out.terms.end(), [](const std::string& t) { return !stop_word(t); }))
        std::erase_if(out.terms, [](const std::string& t) { return stop_word(t); });
    // A query without terms is no error: the answer holds the query and empty lists.
    if (out.terms.empty()) return out;
    const auto& terms = out.terms;

    std::vector<ContextSymbol> scored;
    // Each definition as collect_symbols lists them, read in place: only
    // the matching ones are copied.
    auto score = [&](const std::string& s_name, std::string_view kind, const std::string& s_file, std::uint64_t line) {
        const std::string name = mavo_base::text::to_lower(s_name);
        const std::string file = mavo_base::text::to_lower(s_file);
        ContextSymbol c{{}, std::string(kind), {}, line, 0, {}};
        for (const auto& t : terms) {
            // An exact name and a contained name exclude each other, but the path test counts on
            // top. For the term `config` in "src/config.cpp", a symbol `parse_config` gets 5 + 3 =
            // 8 and a symbol `config` gets 8 + 3 = 11.
            if (name == t) {
                c.score += 8;
                c.reasons.push_back(fmt::format("symbol name exactly matches `{}`", t));
            } else if (name.find(t) != std::string::npos) {
                c.score += 5;
                c.reasons.push_back(fmt::format("symbol name contains `{}`", t));
            }
            if (file.find(t) != std::string::npos) {
                c.score += 3;
                c.reasons.push_back(fmt::format("file path contains `{}`", t));
            }
        }
        if (c.score == 0) return;
        c.name = s_name;
        c.file = s_file;
        scored.push_back(std::move(c));
    };
    if (analysis.definitions) {
        for (const auto& f : analysis.definitions->functions) score(f.name, "function", f.file, f.line);
        // Classes whose name starts with "impl@" are left out of the ranking.
        for (const auto& c : analysis.definitions->classes)
            if (!(c.name.size() >= 5 && c.name.starts_with("impl@"))) score(c.name, "class", c.file, c.line);
    }
    // When score, file and line are all equal, the stable sort keeps functions ahead of classes,
    // the order in which they were scored.
    std::stable_sort(scored.begin(), scored.end(), [](const ContextSymbol& a, const ContextSymbol& b) {
        if (a.score != b.score) return a.score > b.score;
        if (int c = a.file.compare(b.file); c != 0) return c < 0;
        return a.line < b.line;
    });

    std::unordered_map<std::string, ContextFile> by_file;
    if (analysis.structure)
        for (const auto& f : analysis.structure->files) {
            const std::string path = slash_form(f.path);
            const std::string lower = mavo_base::text::to_lower(path);
            ContextFile entry{path, 0, {}};
            for (const auto& t : terms)
                if (lower.find(t) != std::string::npos) {
                    entry.score += 4;
                    entry.reasons.push_back(fmt::format("file path contains `{}`", t));
                }
            // A file whose path matches nothing stays out for now; a matching symbol or a call
            // edge may still bring it in.
            if (entry.score > 0) by_file.insert_or_assign(path, std::move(entry));
        }
    for (const auto& s : scored) {
        const std::string key = slash_form(s.file);
        // Keeps the entry the path match may have made, so the points add up: 4 for the path
        // "src/config.cpp" and 8 for `parse_config` in it give 12.
        auto [it, fresh] = by_file.try_emplace(key, ContextFile{key, 0, {}});
        it->second.score += s.score;
        it->second.reasons.push_back(fmt::format("contains matching symbol `{}`", s.name));
    }
    std::vector<ContextFile> files;
    files.reserve(by_file.size());
    for (auto& [k, f] : by_file) files.push_back(std::move(f));

    // Must come after the sort and use the same limit as the final cut, so that the edges belong
    // to the symbols the answer shows.
    const auto best = symbol_ids(scored, limit);
    for (const auto& e : resolved_edges(analysis)) {
        if (out.call_edges.size() >= limit) break;
        if (best.contains(std::string(e.from)) || best.contains(std::string(e.to))) out.call_edges.push_back(e.copy());
    }
    // Runs before the files are sorted, because it changes their scores. An edge inside one file
    // gives that file 3 points as caller and 3 as callee.
    for (const auto& e : out.call_edges) {
        if (auto f = caller_file(e.from)) add_context_reason(files, *f, fmt::format("contains related caller `{}`", e.from));
        if (auto f = caller_file(e.to)) add_context_reason(files, *f, fmt::format("contains related callee `{}`", e.to));
    }
    // Paths are unique, so this order is total: the map's order never shows.
    std::sort(files.begin(), files.end(), [](const ContextFile& a, const ContextFile& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.file < b.file;
    });
    if (files.size() > limit) files.resize(static_cast<std::size_t>(limit));
    if (scored.size() > limit) scored.resize(static_cast<std::size_t>(limit));
    out.recommended_files = std::move(files);
    out.recommended_symbols = std::move(scored);
    return out;
}

}  // namespace code_analyzer::analyzer
