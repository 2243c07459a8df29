#pragma once

// Small pieces the file tools share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools::detail {

// A path as text for the model; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// A string member of an arguments object, or nullopt.
std::optional<std::string> string_arg(const Value& args, const char* key);

// The text a path is shown by: relative to `cwd` when it lies below it
// (compared by whole components), else the path itself.
std::string shown_path(std::string_view path, std::string_view cwd_clean);

// `cwd` cleaned lexically, without a trailing "/".
std::string clean_cwd(const std::string& cwd);

}  // namespace mavo_ai_core::tools::detail
