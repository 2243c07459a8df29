#pragma once
// One analysis of a project: path check, configuration, walk, cache lookup,
// extraction, call graph, clusters, output and cache store.

#include <cstdint>
#include <expected>
#include <functional>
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
    // The run was stopped by its caller: no answer, nothing stored.
    bool cancelled = false;
    const std::string& to_string() const noexcept { return message; }
};

inline constexpr std::uint64_t kDefaultMaxFileBytes = 4ull * 1024 * 1024;

// The file a cache folder made by the analyzer carries; a folder without it
// is the user's and is never written.
inline constexpr std::string_view kCacheFolderMark = ".tarnel-code-analyzer-cache";

struct AnalyzeOptions {
    std::filesystem::path path;
    std::vector<std::string> languages;
    std::vector<std::string> ignore;
    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> cache_dir;
    bool no_cache = false;
    bool verbose = false;
    // Writes nothing at all: no cache folder, no cache file.
    bool read_only = false;
    // The cache folder when no cache_dir is named: a folder of the program's
    // own data. None: nothing is cached unless cache_dir names a folder.
    std::optional<std::filesystem::path> default_cache_dir;
    // Folders a named cache_dir must lie in to be written (none: anywhere).
    std::vector<std::filesystem::path> writable_roots;
    // Files larger than this are left out with a note.
    std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
    // Asked between files; true ends the run with a cancelled error.
    std::function<bool()> cancelled;
    // Told (files done, files in all) as the extraction goes on.
    std::function<void(std::size_t, std::size_t)> progress;
};

struct FileExtraction {
    SourceFile file;
    std::vector<FunctionDef> functions;
    std::vector<ClassDef> classes;
    std::vector<CallEdge> calls;
    std::vector<ImportEdge> imports;
};

// How an extraction runs: the size bound, the stop check and the progress
// report (both called from the worker threads).
struct ExtractControl {
    std::size_t threads = 0;  // 0: extraction_threads()
    std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
    std::function<bool()> cancelled;
    std::function<void(std::size_t, std::size_t)> progress;
};

// What an extraction gives beside the records: the files it left out, by
// reason, and the line count of every file it read (indexed as the input).
struct ExtractRun {
    std::vector<FileExtraction> results;
    std::vector<std::string> binary;      // binary data (NUL bytes in pairs or many)
    std::vector<std::string> too_large;   // over the size bound
    std::vector<std::string> not_utf8;
    std::vector<std::string> failed;      // "file: reason"
    std::vector<std::string> tree_too_large;  // syntax tree over its memory bound
    std::vector<std::uint64_t> lines;     // 0 for a file not read
    bool cancelled = false;
};

// Every readable UTF-8 file of a known language, in walk order; a later
// file with the same relative path text replaces the earlier result. Each
// worker holds one file's text and tree at a time; a file holding NUL
// bytes or over the size bound is not parsed. A failure inside one file's
// extraction is that file's note, never the run's end. The result is the
// same whatever the number of threads.
ExtractRun extract_files(const std::vector<SourceFile>& files, const ExtractControl& control);
std::vector<FileExtraction> extract_files(const std::vector<SourceFile>& files, std::size_t threads = 0);

// The hardware's thread count (at least one).
std::size_t extraction_threads();

struct ProjectState {
    std::vector<SourceFile> files;
    graph::CodeGraph graph;
    std::vector<FileExtraction> results;
    std::vector<std::string> notes;
};

ProjectState new_project_state(std::vector<SourceFile> files);
void build_graph(ProjectState& state);
// false when the control's stop check ended the extraction.
bool build_graph(ProjectState& state, const ExtractControl& control);
// Moves the records out of the state; its file list is released once the
// answer's structure is made, its graph once the clusters are found.
AnalysisOutput build_output(ProjectState& state, const std::filesystem::path& project, bool incremental);

// Path bytes, size, modification and change times in nanoseconds, inode.
using Fingerprint = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
std::vector<Fingerprint> cache_fingerprints(const std::vector<SourceFile>& files);
// The analysis a cache file holds, read one member at a time (the whole
// text is never in memory at once); none when the strict reader of the
// whole text would refuse it.
std::optional<AnalysisOutput> read_cache_file(const std::filesystem::path& path);

// SipHash-1-3 with the two 64-bit keys.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The cache key of one run (fingerprints sorted here).
std::uint64_t cache_key(const std::filesystem::path& project, const std::vector<std::string>& languages,
                        const std::vector<std::string>& ignore, std::vector<Fingerprint> fingerprints);

std::expected<AnalysisOutput, AnalyzerError> analyze(const AnalyzeOptions& options);

}  // namespace code_analyzer::analyzer
