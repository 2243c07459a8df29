#pragma once
// One analysis of a project: path check, configuration, walk, cache lookup,
// extraction, call graph, clusters, output and cache store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"
#include "code_analyzer/analyzer/walk.hpp"
#include "code_analyzer/graph/cluster.hpp"

namespace code_analyzer::analyzer {

// An error of the analyzer: a fixed message and, where one underlies it, a
// cause (the walk's, the reader's or the system's text).
struct AnalyzerError {
    std::string message;
    std::optional<std::string> cause;
    const std::string& to_string() const noexcept { return message; }
};

struct AnalyzeOptions {
    std::filesystem::path path;
    std::vector<std::string> languages;
    std::vector<std::string> ignore;
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> cache_dir;
    bool no_cache = false;
    bool verbose = false;
};

struct FileExtraction {
    SourceFile file;
    std::vector<FunctionDef> functions;
    std::vector<ClassDef> classes;
    std::vector<CallEdge> calls;
    std::vector<ImportEdge> imports;
};

// Every readable UTF-8 file of a known language, in walk order; a later
// file with the same relative path text replaces the earlier result. The
// files are shared out over `threads` threads (0: extraction_threads());
// the result is the same whatever the number.
std::vector<FileExtraction> extract_files(const std::vector<SourceFile>& files, std::size_t threads = 0);

// The hardware's thread count (at least one).
std::size_t extraction_threads();

struct ProjectState {
    std::vector<SourceFile> files;
    graph::CodeGraph graph;
    std::vector<FileExtraction> results;
};

ProjectState new_project_state(std::vector<SourceFile> files);
void build_graph(ProjectState& state);
AnalysisOutput build_output(const ProjectState& state, const std::filesystem::path& project, bool incremental);

using Fingerprint = std::tuple<std::string, std::uint64_t, std::uint64_t>;  // path text, size, mtime seconds
std::vector<Fingerprint> cache_fingerprints(const std::vector<SourceFile>& files);

// SipHash-1-3 with the two 64-bit keys.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The cache key of one run (fingerprints sorted here).
std::uint64_t cache_key(const std::filesystem::path& project, const std::vector<std::string>& languages,
                        const std::vector<std::string>& ignore, std::vector<Fingerprint> fingerprints);

std::expected<AnalysisOutput, AnalyzerError> analyze(const AnalyzeOptions& options);

}  // namespace code_analyzer::analyzer
