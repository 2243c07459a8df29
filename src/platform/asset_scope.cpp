/*
 * Decides which local files may be served, by comparing canonical paths with a list of canonical
 * root folders. An encoded address is first resolved to a canonical path or a refusal; the path is
 * then opened, and the descriptor shows whether it still leads to the same file. The two steps
 * must run in that order, since opening does not look at the roots again.
 */
#include "src/platform/asset_scope.hpp"

#include "src/platform/assets.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>

namespace mavo_agent_lib::platform {

namespace fs = std::filesystem;

namespace {

// Compares whole components, not characters: "/tmp/a" is within "/tmp", "/tmpfoo" is not. A path
// is within itself.
bool is_within(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

fs::path env_or(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    // A relative value would depend on the working directory, so it gives the fallback, as an
    // unset or empty one does.
    if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
    return fallback;
}

}  // namespace

AssetScope::AssetScope(const std::vector<fs::path>& roots) {
    for (const auto& r : roots) {
        std::error_code ec;
        auto c = fs::canonical(r, ec);
        if (!ec) roots_.push_back(c);
    }
}

AssetScope AssetScope::standard() {
    fs::path home = env_or("HOME", g_get_home_dir());
    std::vector<fs::path> roots{
        home / ".tarnel",
        env_or("XDG_CONFIG_HOME", home / ".config") / ".tarnel",
        env_or("XDG_DATA_HOME", home / ".local" / "share") / ".tarnel",
        env_or("TMPDIR", "/tmp"),
    };
    // A user folder that is not configured may resolve to the home folder
    // itself; granting that would open the whole home (keys, shell history),
    // so such entries are left out.
    std::error_code ec;
    auto home_c = fs::canonical(home, ec);
    for (auto d : {G_USER_DIRECTORY_DESKTOP, G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_DOWNLOAD,
                   G_USER_DIRECTORY_PICTURES}) {
        const char* p = g_get_user_special_dir(d);
        if (!p) continue;
        auto c = fs::canonical(p, ec);
        if (ec) continue;
        // Asks whether home lies in the folder, not the reverse: "/home" is left out as well as
        // home itself, while a folder below home passes.
        if (!home_c.empty() && is_within(home_c, c)) continue;
        roots.push_back(c);
    }
    return AssetScope(roots);
}

std::expected<fs::path, std::string> AssetScope::resolve(std::string_view encoded_path) const {
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
    auto cut = encoded_path.find_first_of("?#");
    if (cut != std::string_view::npos) encoded_path = encoded_path.substr(0, cut);
    fs::path requested(percent_decode(encoded_path));
    if (!requested.is_absolute()) return std::unexpected("asset path is not absolute");
    // Canonical form first, so ".." and symbolic links cannot step outside a
    // root or reach a private file under another name.
    std::error_code ec;
    fs::path c = fs::canonical(requested, ec);
    if (ec) return std::unexpected("asset not found");
    if (!fs::is_regular_file(c, ec)) return std::unexpected("asset is not a file");
    // Must come before the loop over the roots, which returns at the first match.
    if (is_private_config_file(c)) return std::unexpected("asset not allowed by scope");
    for (const auto& root : roots_)
        if (is_within(c, root)) return c;
    return std::unexpected("asset not allowed by scope");
}

std::expected<mavo_base::error::RegularFile, std::string> AssetScope::open_resolved(const fs::path& file) const {
    auto opened = mavo_base::error::RegularFile::open(file);
    if (!opened) return std::unexpected("asset not found");
    std::error_code ec;
    // This link names the file really open. A file deleted meanwhile reads with " (deleted)"
    // appended, so it is refused too.
    const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", opened->fd()), ec);
    if (ec || real != file) return std::unexpected("asset not allowed by scope");
    return std::move(*opened);
}

}  // namespace mavo_agent_lib::platform
