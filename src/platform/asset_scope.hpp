#pragma once
// Which local files the page may load through the tarnel-asset scheme.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/path_utils.hpp"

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

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
};

// The agent folder's own JSON files, which may hold secrets: the one list the
// model's file tools refuse too.
using mavo_ai_core::path_utils::is_private_config_file;

}  // namespace mavo_agent_lib::platform
