/*
 * Finds the wiki's root folder and creates the fixed set of subfolders under it. The root is
 * looked up afresh on each call, so ensure_wiki_dirs asks once and builds all its paths on that
 * one answer.
 */
#include "mavo_ai_core/wiki/dirs.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki {

std::filesystem::path wiki_root() {
    if (const char* env = std::getenv("MAVO_WIKI_ROOT")) {
        std::string_view root = mavo_base::text::trim(env);
        // A variable that is set but blank counts as unset and falls through to the home folder.
        if (!root.empty()) return std::filesystem::path(std::string(root));
    }
    auto home = config::paths::home_dir();
    if (!home) config::paths::fail_no_home();
    return *home / ".tarnel" / "wiki";
}

std::expected<void, IoError> ensure_wiki_dirs() {
    const auto root = wiki_root();
    for (const char* name : {"daily", "concepts", "sources", "pages", "raw"}) {
        std::error_code ec;
        std::filesystem::create_directories(root / name, ec);
        if (ec) return std::unexpected(IoError::from_error_code(ec));
    }
    return {};
}

}  // namespace mavo_ai_core::wiki
