#pragma once

// Ignore files in the syntax of ".gitignore" (also used by ".ignore" files):
// one pattern a line, "#" comments, "!" to take a path back in, a trailing
// "/" for folders only, a "/" at the start or inside to anchor the pattern at
// the file's folder, "*", "?", "[...]" within one component and "**" across
// components. The last pattern that matches decides.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_base::walk {

enum class Verdict { None, Ignore, Include };

// The most an ignore file, a ".git" file or a repository's small files are
// read to.
inline constexpr std::uint64_t kMaxSmallFileBytes = 8 * 1024 * 1024;

// A small file of the walked tree (an ignore file, a ".git" file): a named
// pipe, a device or a file larger than kMaxSmallFileBytes, or a link to one,
// is refused without waiting, as a file that cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& file);

class IgnoreRules {
public:
    // Lines that do not parse as a pattern (an unclosed "[") are dropped and,
    // when `bad` is given, listed there.
    static IgnoreRules parse(std::string_view text, std::vector<std::string>* bad = nullptr);
    // The rules of one file; nullopt when it is missing or cannot be read.
    // The walked tree's own files are as untrusted as the rest of it: only
    // a regular file of at most kMaxFileBytes is read (see read_small_file).
    static std::optional<IgnoreRules> load(const std::filesystem::path& file, std::vector<std::string>* bad = nullptr);

    // `rel` is the path relative to the folder of the ignore file, with "/"
    // between components and no leading "/".
    Verdict match(std::string_view rel, bool is_dir) const;
    bool empty() const noexcept { return rules_.empty(); }

private:
    enum class Kind { Literal, Suffix, Wild };
    struct Rule {
        std::string pattern;
        Kind kind = Kind::Wild;
        bool negated = false;
        bool dir_only = false;
        bool anchored = false;
    };
    std::vector<Rule> rules_;
};

// Git's pattern match of a path: "*" and "?" stop at "/", "**" as a whole
// component crosses folders, "[...]" sets with ranges, "!"/"^" negation and
// "[:class:]" names, "\" escapes the next character.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace mavo_base::walk
