#include "mavo_ai_core/path_utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

std::optional<std::filesystem::path> resolve_links_fully(const std::filesystem::path& path) {
    fs::path start = path;
    if (!start.is_absolute()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        start = cwd / start;
    }
    // Components still to walk, the next one last.
    std::vector<std::string> todo;
    auto push_components = [&todo](std::string_view text) {
        auto parts = components(text);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
    };
    push_components(start.native());
    fs::path current = "/";
    bool missing = false;  // a component did not exist: the rest stands as written
    int hops = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            current = current.parent_path();
            continue;
        }
        fs::path next = current / part;
        if (missing) {
            current = std::move(next);
            continue;
        }
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            missing = true;
            current = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            current = std::move(next);
            continue;
        }
        // The system gives up after 40 links; so does this walk.
        if (++hops > 40) return std::nullopt;
        std::string target(4096, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) current = "/";
        push_components(target);
    }
    return current;
}

bool is_within_roots_on_disk(const std::filesystem::path& path, const std::filesystem::path& working_dir,
                             const std::optional<std::filesystem::path>& second_root) {
    if (!is_within_roots(path.native(), working_dir, second_root)) return false;
    const auto real = resolve_links_fully(path);
    if (!real) return false;
    auto inside = [&](const fs::path& root) {
        const auto real_root = resolve_links_fully(root);
        return real_root && starts_with_normalized(real_root->native(), real->native());
    };
    if (second_root && inside(*second_root)) return true;
    // The working folder's parent, both as written and as where the working
    // folder really is.
    fs::path wd = clean(working_dir);
    fs::path parent = wd.has_relative_path() ? wd.parent_path() : wd;
    if (parent.empty()) parent = wd;
    if (inside(parent)) return true;
    if (const auto real_wd = resolve_links_fully(wd)) {
        fs::path real_parent = real_wd->has_relative_path() ? real_wd->parent_path() : *real_wd;
        if (starts_with_normalized(real_parent.native(), real->native())) return true;
    }
    return false;
}

}  // namespace mavo_ai_core::path_utils
