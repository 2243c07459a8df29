#pragma once
// "code-analyzer.toml": default languages and ignore globs of a project.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace code_analyzer::analyzer {

struct AnalyzerConfig {
    std::optional<std::vector<std::string>> languages;
    std::optional<std::vector<std::string>> ignore;
    std::optional<std::uint64_t> default_limit;
    // Files over this many bytes are left out of the analysis.
    std::optional<std::uint64_t> max_file_bytes;
    std::optional<std::vector<std::string>> sensitive_paths;
    std::optional<std::vector<std::string>> test_patterns;
    bool operator==(const AnalyzerConfig&) const = default;
};

// Reads the top-level table; other keys (sections included) are skipped. A
// known key of the wrong type, or text that is not TOML, is an error whose
// text says why.
std::expected<AnalyzerConfig, std::string> parse_config(std::string_view text);

}  // namespace code_analyzer::analyzer
