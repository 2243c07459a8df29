#include "mavo_ai_core/path_utils.hpp"

#include <system_error>
#include <vector>

#include "mavo_ai_core/config/paths.hpp"

namespace mavo_ai_core::path_utils {

namespace fs = std::filesystem;

std::filesystem::path expand_tilde(std::string_view text) {
    if (!text.starts_with('~')) return fs::path(std::string(text));
    auto home = config::paths::home_dir();
    if (!home) return fs::path(std::string(text));
    if (text.size() == 1) return *home;
    if (text[1] != '/') return fs::path(std::string(text));
    std::string_view rest = text.substr(1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return *home;
    return *home / fs::path(std::string(rest));
}

namespace {

// Splits the text at "/" into its non-empty components.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto next = text.find('/', pos);
        if (next == std::string_view::npos) next = text.size();
        if (next > pos) parts.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return parts;
}

std::string clean_text(std::string_view text) {
    const bool absolute = text.starts_with('/');
    std::vector<std::string_view> kept;
    for (auto part : components(text)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(part);
            }
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0 || absolute) out.push_back('/');
        out.append(kept[i]);
    }
    if (out.empty() && absolute) out.push_back('/');
    if (out.empty()) out.push_back('.');
    return out;
}

}  // namespace

std::filesystem::path clean(const std::filesystem::path& path) {
    return fs::path(clean_text(path.native()));
}

std::filesystem::path resolve_path(std::string_view text, const std::filesystem::path& base) {
    fs::path p = expand_tilde(text);
    if (p.is_absolute()) return clean(p);
    fs::path joined = base / p;
    if (!joined.is_absolute()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        // Without a working folder the joined path is the best answer left.
        if (ec) return joined;
        joined = cwd / joined;
    }
    return clean(joined);
}

std::string normalize_for_compare(std::string_view text) {
    return clean_text(expand_tilde(text).native());
}

bool starts_with_normalized(std::string_view root, std::string_view path) {
    const std::string r = normalize_for_compare(root);
    const std::string p = normalize_for_compare(path);
    if (r.starts_with('/') != p.starts_with('/')) return false;
    if (r == "/") return true;
    if (r == ".") return p != ".." && !p.starts_with("../");
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
    return p.size() == r.size() || p[r.size()] == '/';
}

bool is_within_roots(std::string_view path, const std::filesystem::path& working_dir,
                     const std::optional<std::filesystem::path>& second_root) {
    const std::string expanded = expand_tilde(path).native();
    if (second_root && starts_with_normalized(second_root->native(), expanded)) return true;
    fs::path wd = clean(working_dir);
    fs::path parent = wd.has_relative_path() ? wd.parent_path() : wd;
    if (parent.empty()) parent = wd;
    return starts_with_normalized(parent.native(), expanded);
}

}  // namespace mavo_ai_core::path_utils
