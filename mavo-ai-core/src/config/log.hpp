#pragma once

// Log calls of the configuration code, under the module-path targets.

#include <filesystem>
#include <string>
#include <string_view>

namespace mavo_ai_core::config::detail {

void log_info(std::string_view target, std::string_view message);
void log_warn(std::string_view target, std::string_view message);
void log_error(std::string_view target, std::string_view message);

// A path in quoted, escaped form: "/home/a \"b\"".
std::string quoted(const std::filesystem::path& path);

}  // namespace mavo_ai_core::config::detail
