/*
 * Turns a set of starting symbols into a picture of what a change reaches, and packs it as
 * JSON-ready records. Data flows in one direction: changed paths and symbol names become
 * ImpactRoot records, walk_edges follows call edges from them up to a depth, affected_files merges
 * the roots with the edges found, and suggested_tests works from that file list. The two top-level
 * functions differ in input: impact reads the tool's raw arguments and can fail, while review is
 * handed a list of changed paths and returns its answer directly. ImpactRoot and ImpactSummary are
 * shared by both answers, so changing either alters both JSON shapes.
 */
#pragma once
// What a change touches: roots from named symbols and changed files (a file
// list, the work tree's diff or a git revision), their callers and callees
// over the resolved edges, the files involved, related tests, and the risk
// review of a change set.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"
#include "code_analyzer/analyzer/query.hpp"
#include "code_analyzer/analyzer/resolve.hpp"

namespace code_analyzer::analyzer {

// A symbol the walk starts from. It has room for one source, so a symbol reached both through a
// changed file and by its name cannot show both origins in a single record.
struct ImpactRoot {
    std::string id, name, kind, file;
    std::uint64_t line = 0;
    std::string source;  // "file" or "symbol"
    static constexpr std::string_view json_name = "ImpactRoot";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ImpactRoot;
        return std::tuple{field("id", &T::id),     field("name", &T::name), field("kind", &T::kind),
                          field("file", &T::file), field("line", &T::line), field("source", &T::source)};
    }
};

// Plain counters that start at zero, so a change with no roots still serialises with every key
// present. They are kept apart from the lists because a count can then stay meaningful when its
// list is shortened.
struct ImpactSummary {
    std::uint64_t root_count = 0, direct_caller_count = 0, transitive_caller_count = 0, callee_count = 0,
                  affected_file_count = 0, suggested_test_count = 0;
    static constexpr std::string_view json_name = "ImpactSummary";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ImpactSummary;
        return std::tuple{field("root_count", &T::root_count),
                          field("direct_caller_count", &T::direct_caller_count),
                          field("transitive_caller_count", &T::transitive_caller_count),
                          field("callee_count", &T::callee_count),
                          field("affected_file_count", &T::affected_file_count),
                          field("suggested_test_count", &T::suggested_test_count)};
    }
};

// One optional text for each list in ImpactResult that can be cut, under the same name as the
// list. An unset entry means there is nothing to report for that list.
struct ImpactTruncation {
    std::optional<std::string> roots, direct_callers, transitive_callers, callees, affected_files, suggested_tests;
    static constexpr std::string_view json_name = "ImpactTruncation";
    // With omit_when_none an unset entry leaves no key at all, so readers must test for the key's
    // presence and not compare it with null.
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ImpactTruncation;
        return std::tuple{field("roots", &T::roots).omit_when_none(),
                          field("direct_callers", &T::direct_callers).omit_when_none(),
                          field("transitive_callers", &T::transitive_callers).omit_when_none(),
                          field("callees", &T::callees).omit_when_none(),
                          field("affected_files", &T::affected_files).omit_when_none(),
                          field("suggested_tests", &T::suggested_tests).omit_when_none()};
    }
};

// The answer of impact. The edges are split into three lists, so direct callers can be read
// without filtering them out of the deeper ones.
struct ImpactResult {
    std::string schema_version{kSchemaVersion};
    std::vector<ImpactRoot> roots;
    ImpactSummary summary;
    std::vector<CallEdge> direct_callers, transitive_callers, callees;
    std::vector<std::string> affected_files;
    std::vector<SymbolInfo> suggested_tests;
    ImpactTruncation truncated;
    static constexpr std::string_view json_name = "ImpactResult";
    // The truncated field carries no omit_when_none itself, unlike the entries inside it, so the
    // key is listed even when nothing was cut.
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ImpactResult;
        return std::tuple{field("schema_version", &T::schema_version),
                          field("roots", &T::roots),
                          field("summary", &T::summary),
                          field("direct_callers", &T::direct_callers),
                          field("transitive_callers", &T::transitive_callers),
                          field("callees", &T::callees),
                          field("affected_files", &T::affected_files),
                          field("suggested_tests", &T::suggested_tests),
                          field("truncated", &T::truncated)};
    }
};

// A level in words beside the number and the reasons behind it. The level is a free string and not
// an enum, so the type does not stop an unexpected value.
struct ReviewRisk {
    std::string level;
    std::uint64_t score = 0;
    std::vector<std::string> reasons;
    static constexpr std::string_view json_name = "ReviewRisk";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ReviewRisk;
        return std::tuple{field("level", &T::level), field("score", &T::score), field("reasons", &T::reasons)};
    }
};

// Narrower than ImpactTruncation: changed_files and notes of ReviewOutput have no entry here, so
// shortening those lists could not be reported through this record.
struct ReviewTruncation {
    std::optional<std::string> changed_roots, affected_files, suggested_tests;
    static constexpr std::string_view json_name = "ReviewTruncation";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ReviewTruncation;
        return std::tuple{field("changed_roots", &T::changed_roots).omit_when_none(),
                          field("affected_files", &T::affected_files).omit_when_none(),
                          field("suggested_tests", &T::suggested_tests).omit_when_none()};
    }
};

// The answer of review. It holds no call edges: callers and callees appear just as counts in
// impact_summary, and resolver_summary sits beside them as a separate record about call
// resolution.
struct ReviewOutput {
    std::string schema_version{kSchemaVersion};
    std::vector<std::string> changed_files;
    std::vector<ImpactRoot> changed_roots;
    ImpactSummary impact_summary;
    std::vector<std::string> affected_files;
    std::vector<SymbolInfo> suggested_tests;
    ResolveSummary resolver_summary;
    ReviewRisk risk;
    std::vector<std::string> notes;
    ReviewTruncation truncated;
    static constexpr std::string_view json_name = "ReviewOutput";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ReviewOutput;
        return std::tuple{field("schema_version", &T::schema_version),
                          field("changed_files", &T::changed_files),
                          field("changed_roots", &T::changed_roots),
                          field("impact_summary", &T::impact_summary),
                          field("affected_files", &T::affected_files),
                          field("suggested_tests", &T::suggested_tests),
                          field("resolver_summary", &T::resolver_summary),
                          field("risk", &T::risk),
                          field("notes", &T::notes),
                          field("truncated", &T::truncated)};
    }
};

// The changed paths git lists for the work tree, or against a revision.
// `cancelled` ends a git that waits (see run_git).
std::expected<std::vector<std::string>, AnalyzerError> git_changed_files(std::string_view project,
                                                                         const std::optional<std::string>& revision,
                                                                         const std::function<bool()>& cancelled = {});
// files, file, diff (true) and git_ref, appended in that order.
std::expected<std::vector<std::string>, AnalyzerError> changed_files(std::string_view project, const Value& args,
                                                                     const std::function<bool()>& cancelled = {});
// Takes views but returns an owned string, so the result may outlive the buffers passed in.
std::string normalize_changed_path(std::string_view changed, std::string_view project);

// The source text is supplied by the caller, since a SymbolInfo does not tell by which route it
// was chosen; pass one of the two values named at ImpactRoot::source.
ImpactRoot impact_root(const SymbolInfo& s, std::string_view source);
// Needs the project path besides the changed paths, because the two sides may spell the same file
// differently, for example relative in one and absolute in the other.
std::vector<ImpactRoot> file_roots(const std::vector<SymbolInfo>& symbols, const std::vector<std::string>& changed,
                                   std::string_view project);
// Starts from names instead of paths. The exact switch decides how strictly a name has to match,
// and so how wide the later walk begins.
std::vector<ImpactRoot> symbol_roots(const std::vector<SymbolInfo>& symbols, const std::vector<std::string>& names,
                                     bool exact);
// The start set removes duplicates, so two roots with the same id seed the walk once. The span
// does not own its edges: their storage must stay alive during the call, while the result is a
// vector of its own.
std::vector<CallEdge> walk_edges(std::span<const EdgeView> edges, const std::set<std::string>& start,
                                 CallDirection direction, std::uint64_t max_depth);
// The same walk for callers that hold full CallEdge records and not views.
std::vector<CallEdge> walk_edges(const std::vector<CallEdge>& edges, const std::set<std::string>& start,
                                 CallDirection direction, std::uint64_t max_depth);
// Takes the roots as well as the three edge lists, so a changed file can be counted even when no
// call edge touches it.
std::vector<std::string> affected_files(const std::vector<ImpactRoot>& roots, const std::vector<CallEdge>& direct,
                                        const std::vector<CallEdge>& transitive, const std::vector<CallEdge>& callees);
// Depends on the output of affected_files, so that list has to be complete before this is called.
std::vector<SymbolInfo> suggested_tests(const std::vector<SymbolInfo>& symbols, const std::vector<std::string>& affected);
// Shortens the result in place, so it belongs last: deriving affected files or tests from lists
// already cut would miss whatever was dropped.
void truncate_impact(ImpactResult& result, std::uint64_t limit);

// Returns an expected because the arguments may ask for changed paths from git, which can fail or
// be stopped; cancelled is there for that wait.
std::expected<ImpactResult, AnalyzerError> impact(const AnalysisOutput& analysis, std::string_view project,
                                                  const Value& args, const std::function<bool()>& cancelled = {});
// Has no error path and no stop check, so the caller must first obtain the changed paths, for
// instance from changed_files, and deal with a failure there. The depth bounds the walk and the
// limit bounds the lists; they are neighbouring integers of the same type, so swapping them
// compiles silently.
ReviewOutput review(const AnalysisOutput& analysis, const std::vector<std::string>& changed, std::string_view project,
                    std::uint64_t depth, std::uint64_t limit);

}  // namespace code_analyzer::analyzer
