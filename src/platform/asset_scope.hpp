#pragma once
// Which local files the page may load through the tarnel-asset scheme.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/error/os_error.hpp"

namespace mavo_agent_lib::platform {

class AssetScope {
public:
    // Each root stands for itself and everything below it. Roots are
    // canonicalised here; ones that do not exist are dropped.
    explicit AssetScope(const std::vector<std::filesystem::path>& roots);

    // The home, roaming and local data folders' ".tarnel", the temporary
    // folder, and the desktop, documents, downloads and pictures folders.
    static AssetScope standard();

    // Takes the percent-encoded absolute path of a tarnel-asset address and
    // gives the canonical file to serve, or the reason it is refused.
    std::expected<std::filesystem::path, std::string> resolve(std::string_view encoded_path) const;

    // Opens the file `resolve` gave and keeps it only when the opened file is
    // that file: a folder on its path replaced by a link after the check
    // leads elsewhere, and is refused. The file is then served from this
    // descriptor, never opened by its path again.
    std::expected<mavo_base::error::RegularFile, std::string> open_resolved(const std::filesystem::path& file) const;

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
};

// The agent folder's own JSON files, which may hold secrets: the one list the
// model's file tools refuse too.
using mavo_ai_core::path_utils::is_private_config_file;

}  // namespace mavo_agent_lib::platform
