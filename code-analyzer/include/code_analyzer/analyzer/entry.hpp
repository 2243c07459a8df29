#pragma once
// The analyzer's one entry: the tool's argument object in, the action's
// answer (a JSON value, every record with "schema_version" "1.0") out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_analyzer/analyzer/pipeline.hpp"
#include "mavo_base/json/value.hpp"

namespace code_analyzer::analyzer {

using mavo_base::json::Value;

struct TruncationInfo {
    std::optional<std::string> files;
    std::optional<std::string> functions;
    std::optional<std::string> classes;
    std::optional<std::string> calls;
    std::optional<std::string> imports;
    std::optional<std::string> directories;
    std::optional<std::string> clusters;
    std::optional<std::string> cluster_members;
    static constexpr std::string_view json_name = "TruncationInfo";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = TruncationInfo;
        return std::tuple{field("files", &T::files).omit_when_none(), field("functions", &T::functions).omit_when_none(),
                          field("classes", &T::classes).omit_when_none(), field("calls", &T::calls).omit_when_none(),
                          field("imports", &T::imports).omit_when_none(),
                          field("directories", &T::directories).omit_when_none(),
                          field("clusters", &T::clusters).omit_when_none(),
                          field("cluster_members", &T::cluster_members).omit_when_none()};
    }
};

struct LimitedOutput {
    std::string schema_version{kSchemaVersion};
    AnalysisOutput output;
    TruncationInfo truncated;
    static constexpr std::string_view json_name = "LimitedOutput";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = LimitedOutput;
        return std::tuple{field("schema_version", &T::schema_version), field("output", &T::output),
                          field("truncated", &T::truncated)};
    }
};

struct AnalyzeLimits {
    std::uint64_t max_files = 30, max_functions = 60, max_classes = 30, max_calls = 100, max_imports = 100;
    // A large tree has tens of thousands of folders and clusters: the
    // compact answer keeps the largest clusters, each with its first members.
    std::uint64_t max_directories = 30, max_clusters = 20, max_cluster_members = 20;
};

LimitedOutput limited_output(AnalysisOutput analysis, const AnalyzeLimits& limits);

// Argument readers: numbers count only as non-negative integers, switches
// only as the literal true; anything else takes the default.
std::uint64_t uint_arg(const Value& args, std::string_view name, std::uint64_t def);
std::uint64_t limit_arg(const Value& args, std::uint64_t def);
std::uint64_t offset_arg(const Value& args);
bool flag_arg(const Value& args, std::string_view name);
std::expected<std::string, AnalyzerError> required_str(const Value& args, std::string_view name);
std::vector<std::string> split_list_arg(const Value& array);
// The common arguments; "path is required" when path is not a string.
std::expected<AnalyzeOptions, AnalyzerError> read_options(const Value& args);

// What the caller, not the model, decides about a run: whether it may
// write, where its own cache lives, where a named cache may go, how large a
// file may be, and its stop check and progress report.
struct RunEnvironment {
    bool read_only = false;
    std::optional<std::filesystem::path> default_cache_dir;
    std::vector<std::filesystem::path> writable_roots;
    std::optional<std::uint64_t> max_file_bytes;
    std::function<bool()> cancelled;
    std::function<void(std::size_t, std::size_t)> progress;
};

// The answer carries the analysis's notes as "notes" when it has any.
std::expected<Value, AnalyzerError> run_action(const Value& args);
std::expected<Value, AnalyzerError> run_action(const Value& args, const RunEnvironment& env);

}  // namespace code_analyzer::analyzer
