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

// How far the streams of one PDF may inflate before the document is refused
// unread. Text content rarely passes a few megabytes a page; images, which no
// text reader decodes, are not counted.
struct PdfInflationLimits {
    std::uint64_t per_stream = 64ull * 1024 * 1024;
    std::uint64_t per_document = 256ull * 1024 * 1024;
};

// Every refusal for inflation begins with this, so the extraction chain can
// hand it to the user as it is instead of its general failure.
inline const std::string kPdfInflationRefusal = "PDF not read: ";

// Inflates each stream (images aside) once, counting and keeping nothing, and
// stops at the first bound passed. Unfiltered streams are as large as the
// file and are not counted. A file qpdf cannot load passes: the
// readers that follow say why.
std::expected<void, std::string> pdf_inflation_check(const std::string& bytes, const std::string& name,
                                                     const PdfInflationLimits& limits = {});

}  // namespace mavo_ai_core::wiki::document_extractor
