/*
 * Declares the records that answer a free-text question about an analysed codebase, and the
 * functions that build them. The context function takes a finished AnalysisOutput plus the query
 * and returns one ContextOutput, which gathers scored files, scored symbols and call edges. Scores
 * travel with the reasons that earned them, so a reader can see why an entry ranks where it does.
 * The records describe themselves to the JSON layer through json_name and json_fields.
 */
#pragma once
// The files, symbols and call edges worth reading first for a free-text
// question, scored on names and paths only.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"

namespace code_analyzer::analyzer {

struct ContextSymbol {
    std::string name;
    std::string kind;
    std::string file;
    std::uint64_t line = 0;
    std::uint64_t score = 0;
    std::vector<std::string> reasons;
    static constexpr std::string_view json_name = "ContextSymbol";
    // The key strings are written by hand, separately from the members: renaming a member leaves
    // the JSON key unchanged, and a new member stays out of this list until it is added here.
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ContextSymbol;
        return std::tuple{field("name", &T::name), field("kind", &T::kind),   field("file", &T::file),
                          field("line", &T::line), field("score", &T::score), field("reasons", &T::reasons)};
    }
};

// Built up through add_context_reason, which may append to the vector, so a reference to an
// element must not be kept across that call.
struct ContextFile {
    std::string file;
    std::uint64_t score = 0;
    std::vector<std::string> reasons;
    static constexpr std::string_view json_name = "ContextFile";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ContextFile;
        return std::tuple{field("file", &T::file), field("score", &T::score), field("reasons", &T::reasons)};
    }
};

struct ContextOutput {
    std::string schema_version{kSchemaVersion};
    std::string query;
    std::vector<std::string> terms;
    std::vector<ContextFile> recommended_files;
    std::vector<ContextSymbol> recommended_symbols;
    std::vector<CallEdge> call_edges;
    static constexpr std::string_view json_name = "ContextOutput";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ContextOutput;
        return std::tuple{field("schema_version", &T::schema_version),
                          field("query", &T::query),
                          field("terms", &T::terms),
                          field("recommended_files", &T::recommended_files),
                          field("recommended_symbols", &T::recommended_symbols),
                          field("call_edges", &T::call_edges)};
    }
};

// "{file}::{name}" of the first `limit` scored symbols.
std::unordered_set<std::string> symbol_ids(const std::vector<ContextSymbol>& symbols, std::uint64_t limit);
// 3 points and the reason (once) for the file, its entry made when missing.
void add_context_reason(std::vector<ContextFile>& files, const std::string& file, std::string reason);

ContextOutput context(const AnalysisOutput& analysis, std::string_view query, std::uint64_t limit);

}  // namespace code_analyzer::analyzer
