/*
 * Turns the raw text captured by the language patterns into parameter names, docstrings and call
 * edges, and picks the extractor for a language name. Extractors pass a captured parameter list to
 * params_of together with a splitter, which cuts it at commas and reduces the pieces to names by
 * its language's rule. call_edges needs the function list first, since it matches call sites
 * against those names and finds callers by line. Nothing is kept between calls.
 */
#include "code_analyzer/extract/extract.hpp"

#include <algorithm>
#include <unordered_set>

#include "extract/extractors.hpp"
#include "extract/patterns.hpp"
#include "mavo_base/text/utf8.hpp"

namespace code_analyzer::extract {

namespace text = mavo_base::text;

namespace {

// Every piece between commas, the last one included even when empty.
std::vector<std::string_view> split_commas(std::string_view s) {
    std::vector<std::string_view> out;
    // Empty input still gives one empty piece, and "a,b," gives "a", "b" and "". The pieces are
    // views into s, so the text behind s must outlive them.
    for (std::size_t start = 0;;) {
        const auto comma = s.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
}

// The last maximal run of characters that are not white space (empty when
// there is none).
std::string_view last_word(std::string_view s) {
    // Without this trim, trailing white space would move word_start to the end and the result
    // would be empty.
    s = text::trim_end(s);
    std::size_t word_start = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::next_char(s, pos);
        // next_char has already moved pos past the character, so word_start lands on the one after
        // the white space. For "const char *p" it ends at the star, giving "*p".
        if (c && text::is_white_space(*c)) word_start = pos;
    }
    return s.substr(word_start);
}

std::string_view before(std::string_view s, std::string_view sep) {
    const auto at = s.find(sep);
    return at == std::string_view::npos ? s : s.substr(0, at);
}

}  // namespace

std::vector<std::string> param_names(std::string_view params) {
    std::vector<std::string> out;
    // "x: int = 3" becomes "x", while "n=1" has no colon and stays whole.
    for (auto piece : split_commas(params)) out.emplace_back(before(text::trim(piece), ":"));
    return out;
}

namespace c {
std::vector<std::string> collect_params(std::string_view params) {
    std::vector<std::string> out;
    for (auto piece : split_commas(params)) {
        const std::string_view word = last_word(text::trim(piece));
        // Searching from the right drops all leading stars: "char **argv" has the last word
        // "**argv" and yields "argv".
        const auto star = word.rfind('*');
        out.emplace_back(star == std::string_view::npos ? word : word.substr(star + 1));
    }
    return out;
}
}  // namespace c

namespace go {
std::vector<std::string> collect_params(std::string_view params) {
    std::vector<std::string> out;
    for (auto piece : split_commas(params)) out.emplace_back(last_word(text::trim(piece)));
    return out;
}
}  // namespace go

namespace java {
std::vector<std::string> collect_params(std::string_view params) {
    std::vector<std::string> out;
    // The cut at "[" handles brackets written after the name: "String args[]" gives "args".
    for (auto piece : split_commas(params)) out.emplace_back(before(last_word(text::trim(piece)), "["));
    return out;
}
}  // namespace java

namespace rust {
std::vector<std::string> collect_params(std::string_view params) {
    std::vector<std::string> out;
    // The outer trim removes a space left before the colon, so "x : i32" gives "x". "&self" has no
    // colon and is kept as it is.
    for (auto piece : split_commas(params)) out.emplace_back(text::trim(before(text::trim(piece), ":")));
    return out;
}
}  // namespace rust

namespace python {
std::vector<std::string> collect_params(std::string_view params) { return param_names(params); }

std::optional<std::string> docstring(std::string_view content, std::size_t pos) {
    if (pos > content.size()) return std::nullopt;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so pos would be inside one and no
    // docstring is read from there.
    if (pos < content.size() && (static_cast<unsigned char>(content[pos]) & 0xC0) == 0x80) return std::nullopt;
    const std::string_view rest = text::trim_start(content.substr(pos));
    std::string_view quote;
    if (rest.starts_with(R"(""")"))
        quote = R"(""")";
    else if (rest.starts_with("'''"))
        quote = "'''";
    else
        return std::nullopt;
    // The search starts after the three opening quote characters, otherwise it would find the
    // opening quote itself.
    const auto close = rest.find(quote, 3);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view body = text::trim(rest.substr(3, close - 3));
    if (body.empty()) return std::nullopt;
    return std::string(body);
}
}  // namespace python

// Case is ignored, and C++ and TypeScript share the extractors of C and JavaScript. Other
// languages, such as ruby, get a null pointer, which the caller has to check for.
std::unique_ptr<LanguageExtractor> extractor_for(std::string_view language) {
    const std::string l = text::to_lower(language);
    if (l == "c" || l == "cpp") return std::make_unique<CExtractor>();
    if (l == "go") return std::make_unique<GoExtractor>();
    if (l == "java") return std::make_unique<JavaExtractor>();
    if (l == "rust") return std::make_unique<RustExtractor>();
    if (l == "python") return std::make_unique<PythonExtractor>();
    if (l == "javascript" || l == "typescript") return std::make_unique<JavaScriptExtractor>();
    return nullptr;
}

std::vector<CallEdge> call_edges(std::string_view content, const std::string& file,
                                 const std::vector<FunctionDef>& functions, std::string_view call_pattern,
                                 CallerRule rule) {
    std::vector<CallEdge> out;
    // The set holds views of the names inside functions, so that list must stay unchanged while
    // the set is in use.
    std::unordered_set<std::string_view> names;
    for (const auto& f : functions) names.insert(f.name);
    if (names.empty()) return out;
    // First above: the first index whose running minimum of lines is below
    // the call's line (the running minima never grow, so a binary search).
    std::vector<std::uint64_t> running_min;
    running_min.reserve(functions.size());
    for (const auto& f : functions)
        running_min.push_back(running_min.empty() ? f.line : std::min(running_min.back(), f.line));
    // Nearest above over a list in strictly ascending line order (what the
    // extractors make) is the last function above the call; any other list
    // takes the rule as written.
    const bool ascending = std::adjacent_find(functions.begin(), functions.end(), [](const auto& a, const auto& b) {
                               return a.line >= b.line;
                           }) == functions.end();
    auto caller_of = [&](std::uint64_t line) -> const FunctionDef* {
        if (rule == CallerRule::FirstAbove) {
            const auto it = std::partition_point(running_min.begin(), running_min.end(),
                                                 [&](std::uint64_t m) { return m >= line; });
            return it == running_min.end() ? nullptr : &functions[static_cast<std::size_t>(it - running_min.begin())];
        }
        if (ascending) {
            const auto it = std::partition_point(functions.begin(), functions.end(),
                                                 [&](const FunctionDef& f) { return f.line < line; });
            return it == functions.begin() ? nullptr : &*(it - 1);
        }
        for (const auto& f : functions) {
            if (f.line >= line) continue;
            const FunctionDef* between = nullptr;
            // The first g in list order decides, even if a later one is closer to f or to the
            // call.
            for (const auto& g : functions)
                if (f.line < g.line && g.line <= line) {
                    between = &g;
                    break;
                }
            if (!between || between->line == line) return &f;
        }
        return nullptr;
    };
    std::unordered_set<std::string> seen;
    patterns::LineCounter lines(content);
    const auto re = patterns::compile(call_pattern);
    patterns::for_each(re, content, [&](const patterns::Groups& g) {
        const std::string_view callee = patterns::group(g, content, 1);
        // The pattern also matches text such as "if (", and calls to functions defined elsewhere;
        // both drop out here unless the list holds that name.
        if (!names.contains(callee)) return;
        const std::uint64_t line = lines.at(g[0]->start);
        const FunctionDef* caller = caller_of(line);
        // A match on or above the line of the earliest function has no caller and makes no edge.
        if (!caller) return;
        std::string from = file + ":" + caller->name;
        std::string to = file + ":" + std::string(callee);
        // The key is built from copies before from and to are moved into the edge below. A
        // repeated pair stops here, so the edge keeps the line of the first match.
        if (!seen.insert(from + "->" + to).second) return;
        out.push_back(CallEdge{std::move(from), std::move(to), "direct", line, std::nullopt});
    });
    return out;
}

std::optional<std::vector<std::string>> params_of(std::string_view captured,
                                                  std::vector<std::string> (*splitter)(std::string_view)) {
    // The splitters return one empty name for blank text, so "f( )" would appear to have a
    // parameter without this test.
    if (text::trim(captured).empty()) return std::nullopt;
    return splitter(captured);
}

std::string after_last(std::string_view s, std::string_view sep) {
    const auto at = s.rfind(sep);
    // "a::b::C" with "::" gives "C"; a separator at the very end gives an empty string.
    return std::string(at == std::string_view::npos ? s : s.substr(at + sep.size()));
}

}  // namespace code_analyzer::extract
