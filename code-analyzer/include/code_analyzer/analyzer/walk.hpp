#pragma once
// Finding the source files of a project: the walk under the ignore rules,
// the extension table and the language filter.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace code_analyzer::analyzer {

struct SourceFile {
    std::filesystem::path path;           // the project path joined with the entry's names
    std::filesystem::path relative_path;  // path without the project path in front
    std::string language;
    std::string extension;  // lower-cased
    std::uint64_t size = 0;
    std::uint64_t lines = 0;  // line feeds + 1
};

std::map<std::string, std::string> extension_languages();

// True when `languages` is empty, or the extension's language equals one of
// them ignoring ASCII case.
bool language_selected(std::string_view extension, const std::vector<std::string>& languages);

// The walked files in walk order. Fails with the text of the glob, walk or
// file error; the caller wraps it.
// Files of a known language that the language list leaves out are counted
// by language in `left_out`. A true `cancelled` ends the walk early with
// what it has. Without `with_lines` each file is only opened, not read,
// and its lines are left at 0: for a caller that reads every file anyway
// (a second read of a large tree costs as much as the first on a slow disk).
// With `unreadable`, a folder below the project that cannot be listed is
// passed over and its error text ("{path}: {reason}") added there.
std::expected<std::vector<SourceFile>, std::string> detect_files(const std::filesystem::path& project,
                                                                 const std::vector<std::string>& languages,
                                                                 const std::vector<std::string>& ignore,
                                                                 std::map<std::string, std::uint64_t>* left_out = nullptr,
                                                                 const std::function<bool()>& cancelled = {},
                                                                 bool with_lines = true,
                                                                 std::vector<std::string>* unreadable = nullptr);

// Line feeds + 1 of a file, read in pieces; the error text when it cannot
// be read.
std::expected<std::uint64_t, std::string> count_file_lines(const std::filesystem::path& path);

// The path as text: a UTF-8 name as it is; in any other name each byte
// outside a UTF-8 character, and each backslash, written "\\xHH".
std::string path_text(const std::filesystem::path& p);

}  // namespace code_analyzer::analyzer
