/*
 * Turns the text of a TOML configuration into an AnalyzerConfig, or into one line of error text.
 * The parser's exception is caught here, so a syntax error reaches the caller as a returned value
 * with its line and column. The first bad value ends the read, and no partly filled config is
 * returned.
 */
#include "code_analyzer/analyzer/config.hpp"

#include <sstream>

#include <toml++/toml.h>

namespace code_analyzer::analyzer {

namespace {

// One element that is not a string makes the whole list fail. An empty array is valid and gives an
// empty list.
std::expected<std::vector<std::string>, std::string> string_list(const toml::node& n, std::string_view key) {
    const auto* arr = n.as_array();
    if (!arr) return std::unexpected("invalid type for `" + std::string(key) + "`, expected a sequence of strings");
    std::vector<std::string> out;
    for (const auto& e : *arr) {
        const auto* s = e.as_string();
        if (!s) return std::unexpected("invalid element in `" + std::string(key) + "`, expected a string");
        out.push_back(s->get());
    }
    return out;
}

}  // namespace

std::expected<AnalyzerConfig, std::string> parse_config(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::ostringstream s;
        s << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
        return std::unexpected(s.str());
    }
    AnalyzerConfig c;
    for (const auto& [k, v] : table) {
        const std::string_view key = k.str();
        // Stays null for a key that is not a list key. A key that no branch below knows is passed
        // over without an error.
        std::optional<std::vector<std::string>>* list = nullptr;
        if (key == "languages") list = &c.languages;
        else if (key == "ignore") list = &c.ignore;
        else if (key == "sensitive_paths") list = &c.sensitive_paths;
        else if (key == "test_patterns") list = &c.test_patterns;
        if (list) {
            auto r = string_list(v, key);
            if (!r) return std::unexpected(r.error());
            *list = std::move(*r);
        } else if (key == "default_limit") {
            const auto* i = v.as_integer();
            // TOML integers are signed, so the sign is tested before the cast: -1 would otherwise
            // become a huge unsigned number. Zero is accepted here, but not for `max_file_bytes`.
            if (!i || i->get() < 0) return std::unexpected("invalid value for `default_limit`, expected u64");
            c.default_limit = static_cast<std::uint64_t>(i->get());
        } else if (key == "max_file_bytes") {
            const auto* i = v.as_integer();
            if (!i || i->get() <= 0) return std::unexpected("invalid value for `max_file_bytes`, expected a positive integer");
            c.max_file_bytes = static_cast<std::uint64_t>(i->get());
        }
    }
    return c;
}

}  // namespace code_analyzer::analyzer
