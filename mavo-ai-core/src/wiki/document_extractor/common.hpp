#pragma once

// What the document readers share inside the module.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "mavo_base/error/os_error.hpp"

namespace mavo_ai_core::wiki::document_extractor {

inline constexpr std::string_view kTarget = "mavo_ai_core::wiki::document_extractor";

// A whole regular file as UTF-8 text. Named pipes and devices are refused
// without waiting on them.
inline std::expected<std::string, mavo_base::error::IoError> read_whole_text(
    const std::filesystem::path& path) {
    return mavo_base::error::read_regular_text_file(path,
                                                    std::numeric_limits<std::uint64_t>::max());
}

inline std::expected<std::string, mavo_base::error::IoError> read_whole_bytes(
    const std::filesystem::path& path) {
    return mavo_base::error::read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
}

// The second PDF attempt on the file's bytes: per page a heading and the
// printable bytes of its decoded content streams (more than 10 of them).
std::expected<std::string, std::string> pdf_page_streams(const std::string& bytes, const std::string& name);

}  // namespace mavo_ai_core::wiki::document_extractor
