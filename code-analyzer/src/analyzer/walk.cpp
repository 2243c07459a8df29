#include "code_analyzer/analyzer/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/glob/glob.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/walk/walk.hpp"

namespace code_analyzer::analyzer {

namespace {

using mavo_base::text::ascii_iequals;

// The text after the last "." of a name; none without one or when the only
// "." is the first character.
std::optional<std::string> extension_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

// Line feeds + 1, read in pieces so a huge file costs no memory.
std::expected<std::uint64_t, std::string> count_file_lines(const std::filesystem::path& path) {
    auto file = mavo_base::error::RegularFile::open(path);
    if (!file) return std::unexpected(file.error().text());
    std::uint64_t lines = 1;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file->fd(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(mavo_base::error::os_error_text(errno));
        }
        if (n == 0) break;
        lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
    }
    return lines;
}

namespace {

// Whether the file can be opened for reading, without reading it.
bool readable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

std::string path_text(const std::filesystem::path& p) {
    const std::string& raw = p.native();
    if (mavo_base::text::is_valid_utf8(raw)) return raw;
    // Names from archives made under other code pages: each byte that is not
    // part of a UTF-8 character is shown as "\xHH", and a backslash of such a
    // name as "\x5C", so two names that differ in their bytes never show the
    // same text (a replacement character would merge them).
    std::string out;
    std::string_view rest(raw);
    while (!rest.empty()) {
        const std::size_t good = mavo_base::text::valid_utf8_prefix(rest);
        for (const char c : rest.substr(0, good)) {
            if (c == '\\') out += "\\x5C";
            else out += c;
        }
        rest.remove_prefix(good);
        if (rest.empty()) break;
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(rest.front()));
        rest.remove_prefix(1);
    }
    return out;
}

std::map<std::string, std::string> extension_languages() {
    return {{"py", "python"},   {"js", "javascript"}, {"jsx", "javascript"}, {"ts", "typescript"},
            {"tsx", "typescript"}, {"java", "java"},  {"c", "c"},            {"h", "c"},
            {"cpp", "cpp"},     {"cc", "cpp"},        {"cxx", "cpp"},        {"hpp", "cpp"},
            {"go", "go"},       {"rs", "rust"},       {"rb", "ruby"},        {"php", "php"},
            {"kt", "kotlin"},   {"kts", "kotlin"},    {"scala", "scala"},    {"swift", "swift"},
            {"cs", "csharp"},   {"fsx", "fsharp"},    {"lua", "lua"},        {"pl", "perl"},
            {"pm", "perl"},     {"r", "r"},           {"jl", "julia"},       {"ex", "elixir"},
            {"exs", "elixir"},  {"erl", "erlang"},    {"hs", "haskell"},     {"lhs", "haskell"},
            {"ml", "ocaml"},    {"fs", "ocaml"},      {"ps1", "powershell"}, {"psm1", "powershell"},
            {"sh", "bash"},     {"bash", "bash"},     {"zsh", "bash"},       {"fish", "fish"},
            {"zig", "zig"},     {"v", "verilog"},     {"sv", "systemverilog"}};
}

bool language_selected(std::string_view extension, const std::vector<std::string>& languages) {
    if (languages.empty()) return true;
    const auto table = extension_languages();
    const auto it = table.find(std::string(extension));
    if (it == table.end()) return false;
    for (const auto& l : languages)
        if (ascii_iequals(l, it->second)) return true;
    return false;
}

std::expected<std::vector<SourceFile>, std::string> detect_files(const std::filesystem::path& project,
                                                                 const std::vector<std::string>& languages,
                                                                 const std::vector<std::string>& ignore,
                                                                 std::map<std::string, std::uint64_t>* left_out,
                                                                 const std::function<bool()>& cancelled,
                                                                 bool with_lines,
                                                                 std::vector<std::string>* unreadable) {
    const auto table = extension_languages();
    std::vector<mavo_base::glob::Glob> globs;
    for (const auto& pattern : ignore) {
        auto g = mavo_base::glob::Glob::compile(pattern, {.alternatives = true});
        if (!g) return std::unexpected(g.error().to_string());
        globs.push_back(std::move(*g));
    }

    mavo_base::walk::WalkOptions options;
    options.jj_marks_repo = true;
    options.strict_parent_rules = true;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) options.extra_ignore_file = cwd / ".code_analyzerignore";
    mavo_base::walk::Walker walker(project, options);

    std::vector<SourceFile> out;
    std::uint64_t seen = 0;
    while (auto item = walker.next()) {
        if (cancelled && (++seen % 16) == 0 && cancelled()) return out;
        if (!*item) {
            // A folder below the root that cannot be listed (a database's
            // private folder, say) costs only itself; the root's own
            // failure, or a bad rule above it, ends the walk.
            const auto& err = item->error();
            if (!unreadable || err.code == 0 || err.path == project) return std::unexpected(err.to_string());
            unreadable->push_back(err.to_string());
            continue;
        }
        const auto& entry = **item;
        // Regular files only, links followed.
        struct stat st {};
        if (entry.is_dir() || ::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

        std::filesystem::path rel;
        {
            auto pi = entry.path.begin();
            auto qi = project.begin();
            while (qi != project.end() && pi != entry.path.end() && *qi == *pi) {
                ++qi;
                ++pi;
            }
            // A trailing separator of the project path leaves an empty last
            // component behind.
            if (qi != project.end() && qi->empty() && std::next(qi) == project.end()) ++qi;
            if (qi == project.end()) {
                for (; pi != entry.path.end(); ++pi) rel /= *pi;
            } else {
                rel = entry.path;
            }
        }
        const std::string rel_text = path_text(rel);
        bool skipped = false;
        for (const auto& g : globs)
            if (g.matches(rel_text)) {
                skipped = true;
                break;
            }
        if (skipped) continue;

        auto ext = extension_of(path_text(entry.path.filename()));
        if (!ext) continue;
        const std::string lower = mavo_base::text::to_lower(*ext);
        const auto lang = table.find(lower);
        if (lang == table.end()) continue;
        if (!languages.empty() &&
            std::none_of(languages.begin(), languages.end(), [&](const std::string& l) { return ascii_iequals(l, lang->second); })) {
            if (left_out) ++(*left_out)[lang->second];
            continue;
        }

        // A file that cannot be read (no permission, gone since the
        // listing) is passed over rather than failing the whole walk.
        std::uint64_t lines = 0;
        if (with_lines) {
            auto counted = count_file_lines(entry.path);
            if (!counted) continue;
            lines = *counted;
        } else if (!readable(entry.path)) {
            continue;
        }
        SourceFile f;
        f.path = entry.path;
        f.relative_path = std::move(rel);
        f.language = lang->second;
        f.extension = lower;
        f.size = static_cast<std::uint64_t>(st.st_size);
        f.lines = lines;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace code_analyzer::analyzer
