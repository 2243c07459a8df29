/*
 * Holds one analysis as a tree of plain value records, with AnalysisOutput at the root and its
 * parts (structure, definitions, calls, imports, clusters, stats) below it. Apart from EdgeView,
 * the records own their text and describe themselves to mavo_base::json through a json_name and a
 * tuple of member pointers from json_fields(). That one tuple serves both directions:
 * AnalysisOutput writes the cache text through it and is read back with from_json. Records point
 * at one another by id text, not by pointer, so parts can be moved or dropped on their own.
 */
#pragma once
// The analysis of one project and its records, with their JSON forms: the
// text form (cache file) keeps field order, the value form (action results)
// sorts members by key. Optional fields are left out when absent.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mavo_base/json/json.hpp"

namespace code_analyzer {

// A view of a literal, so it stays valid for the whole run. The result records copy it into their
// own std::string with braces, because the conversion from string_view is explicit and "=" would
// not compile.
inline constexpr std::string_view kSchemaVersion = "1.0";

// line and col are plain numbers and are written even when 0, while the optional members drop out
// when none. An empty params list is not the same as none: the two compare unequal.
struct FunctionDef {
    std::string name;
    std::string file;
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    std::optional<std::string> docstring;
    std::optional<std::vector<std::string>> params;
    // The class or receiver type a method belongs to, where the language
    // ties calls to it (Python, Go): a method is never called by bare name.
    std::optional<std::string> owner;
    // The defaulted comparison takes in new members by itself, but json_fields() does not. A
    // member added without a field there would still count for equality yet be lost on the way
    // through the cache file.
    bool operator==(const FunctionDef&) const = default;
    static constexpr std::string_view json_name = "FunctionDef";
    // The order of the tuple is the order of the members in the cache text, so moving a line here
    // changes that text. Being a function body, it sees the complete class, which lets it take
    // member pointers and deduce the return type.
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = FunctionDef;
        return std::tuple{field("name", &T::name),
                          field("file", &T::file),
                          field("line", &T::line),
                          field("col", &T::col),
                          field("docstring", &T::docstring).omit_when_none(),
                          field("params", &T::params).omit_when_none(),
                          field("owner", &T::owner).omit_when_none()};
    }
};

// methods holds bare names, not FunctionDef records, so getting from a class to the place of a
// method takes a lookup by name elsewhere.
struct ClassDef {
    std::string name;
    std::string file;
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    std::optional<std::string> docstring;
    std::optional<std::vector<std::string>> methods;
    std::optional<std::vector<std::string>> params;
    bool operator==(const ClassDef&) const = default;
    static constexpr std::string_view json_name = "ClassDef";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ClassDef;
        return std::tuple{field("name", &T::name),
                          field("file", &T::file),
                          field("line", &T::line),
                          field("col", &T::col),
                          field("docstring", &T::docstring).omit_when_none(),
                          field("methods", &T::methods).omit_when_none(),
                          field("params", &T::params).omit_when_none()};
    }
};

struct CallEdge {
    std::string from;
    std::string to;
    std::string type;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> col;
    bool operator==(const CallEdge&) const = default;
    static constexpr std::string_view json_name = "CallEdge";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = CallEdge;
        return std::tuple{field("from", &T::from), field("to", &T::to), field("type", &T::type),
                          field("line", &T::line).omit_when_none(), field("col", &T::col).omit_when_none()};
    }
};

// A call edge as views into texts that outlive it (an analysis's edge, or
// ids kept beside a list of them).
struct EdgeView {
    std::string_view from;
    std::string_view to;
    std::string_view type;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> col;
    // Has to be spelled out because the other constructors suppress the implicit one; it gives
    // empty views and no position.
    EdgeView() = default;
    // The first three parameters have the same type, so swapping two of them compiles without
    // complaint and turns the edge around.
    EdgeView(std::string_view f, std::string_view t, std::string_view ty, std::optional<std::uint64_t> l,
             std::optional<std::uint64_t> c)
        : from(f), to(t), type(ty), line(l), col(c) {}
    // Borrows the strings of e, so e must not be a temporary, and must not be changed or moved
    // while the view is in use. Short strings live inside the string object itself, so even a
    // vector of edges that reallocates can leave its views dangling. Being explicit keeps such a
    // borrow from happening in a silent conversion.
    explicit EdgeView(const CallEdge& e) : from(e.from), to(e.to), type(e.type), line(e.line), col(e.col) {}
    // The way back to an owning record: the three texts are copied, so the result may outlive what
    // the view points into.
    CallEdge copy() const { return CallEdge{std::string(from), std::string(to), std::string(type), line, col}; }
};

struct ImportEdge {
    std::string from;
    std::string to;
    std::string symbol;
    bool operator==(const ImportEdge&) const = default;
    static constexpr std::string_view json_name = "ImportEdge";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ImportEdge;
        return std::tuple{field("from", &T::from), field("to", &T::to), field("symbol", &T::symbol)};
    }
};

// timestamp takes part in equality as plain text, so two runs with the same findings but different
// timestamps do not compare equal.
struct Meta {
    std::string path;
    std::string timestamp;
    std::vector<std::string> languages;
    bool incremental = false;
    bool operator==(const Meta&) const = default;
    static constexpr std::string_view json_name = "Meta";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Meta;
        return std::tuple{field("path", &T::path), field("timestamp", &T::timestamp),
                          field("languages", &T::languages), field("incremental", &T::incremental)};
    }
};

struct FileInfo {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t lines = 0;
    std::string language;
    bool operator==(const FileInfo&) const = default;
    static constexpr std::string_view json_name = "FileInfo";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = FileInfo;
        return std::tuple{field("path", &T::path), field("size", &T::size), field("lines", &T::lines),
                          field("language", &T::language)};
    }
};

struct Structure {
    std::vector<FileInfo> files;
    std::vector<std::string> directories;
    bool operator==(const Structure&) const = default;
    static constexpr std::string_view json_name = "Structure";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Structure;
        return std::tuple{field("files", &T::files), field("directories", &T::directories)};
    }
};

// Both lists keep their stored order, and collect_symbols in query.hpp hands symbols out in that
// order, functions first, so reordering them shows in the answers.
struct Definitions {
    std::vector<FunctionDef> functions;
    std::vector<ClassDef> classes;
    bool operator==(const Definitions&) const = default;
    static constexpr std::string_view json_name = "Definitions";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Definitions;
        return std::tuple{field("functions", &T::functions), field("classes", &T::classes)};
    }
};

// The list is wrapped in a record so that its JSON form is an object, "calls": {"edges": [...]},
// and not a bare array; Imports has the same shape. Another member can then be added beside the
// edges.
struct Calls {
    std::vector<CallEdge> edges;
    bool operator==(const Calls&) const = default;
    static constexpr std::string_view json_name = "Calls";
    static auto json_fields() {
        using namespace mavo_base::json;
        return std::tuple{field("edges", &Calls::edges)};
    }
};

struct Imports {
    std::vector<ImportEdge> edges;
    bool operator==(const Imports&) const = default;
    static constexpr std::string_view json_name = "Imports";
    static auto json_fields() {
        using namespace mavo_base::json;
        return std::tuple{field("edges", &Imports::edges)};
    }
};

// Members are kept as id texts, so a cluster stays valid after the graph it came from has been
// released.
struct Cluster {
    std::uint64_t id = 0;
    std::vector<std::string> members;  // graph node ids
    // Compared exactly by the defaulted equality, with no tolerance; a NaN here would make a
    // cluster unequal to itself.
    double cohesion = 0.0;
    bool operator==(const Cluster&) const = default;
    static constexpr std::string_view json_name = "Cluster";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Cluster;
        return std::tuple{field("id", &T::id), field("members", &T::members), field("cohesion", &T::cohesion)};
    }
};

// Stored counters with no tie to the lists in Structure and Definitions: code that changes those
// lists has to set the totals again.
struct Stats {
    std::uint64_t total_files = 0;
    std::uint64_t total_functions = 0;
    std::uint64_t total_classes = 0;
    std::uint64_t lines_of_code = 0;
    bool operator==(const Stats&) const = default;
    static constexpr std::string_view json_name = "Stats";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Stats;
        return std::tuple{field("total_files", &T::total_files), field("total_functions", &T::total_functions),
                          field("total_classes", &T::total_classes), field("lines_of_code", &T::lines_of_code)};
    }
};

// Only the version and meta are present in every analysis. A part that is none differs from a part
// that is there but empty, so readers must test each optional before using it.
struct AnalysisOutput {
    std::string schema_version{kSchemaVersion};
    Meta meta;
    std::optional<Structure> structure;
    std::optional<Definitions> definitions;
    std::optional<Calls> calls;
    std::optional<Imports> imports;
    std::optional<std::vector<Cluster>> clusters;
    std::optional<Stats> stats;
    // What the reader should know the answer leaves out: files not read
    // (binary, too large, not UTF-8, failed) and languages not selected.
    std::optional<std::vector<std::string>> notes;
    bool operator==(const AnalysisOutput&) const = default;
    static constexpr std::string_view json_name = "AnalysisOutput";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = AnalysisOutput;
        // schema_version alone has a fallback: default_to takes a callable that builds a fresh
        // string from the constant. meta has neither a fallback nor omit_when_none, while the
        // other parts may be absent.
        return std::tuple{field("schema_version", &T::schema_version)
                              .default_to([] { return std::string(kSchemaVersion); }),
                          field("meta", &T::meta),
                          field("structure", &T::structure).omit_when_none(),
                          field("definitions", &T::definitions).omit_when_none(),
                          field("calls", &T::calls).omit_when_none(),
                          field("imports", &T::imports).omit_when_none(),
                          field("clusters", &T::clusters).omit_when_none(),
                          field("stats", &T::stats).omit_when_none(),
                          field("notes", &T::notes).omit_when_none()};
    }

    // The cache file's text: field order, two-space indent, no final line break.
    std::string to_pretty_json() const;
    // The same text handed to `put` a piece at a time, never whole in memory
    // (see mavo_base::json::write_text_in_pieces).
    int write_pretty_json(const std::function<int(std::string_view)>& put) const;
    // The strict reader of a cache file: a whole analysis or an error.
    static mavo_base::json::Result<AnalysisOutput> from_json(std::string_view text);
};

// The file part of an id: the text before its first "::" (the whole id when
// it has none), with every "\" replaced by "/".
std::string id_file(std::string_view id);

}  // namespace code_analyzer
