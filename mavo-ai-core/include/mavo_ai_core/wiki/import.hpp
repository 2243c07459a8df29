#pragma once
// Bringing outside things into the wiki: documents into `raw/` with an
// extracted page beside them, page attachments and media, and the metadata
// backup file (export and import).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mavo_ai_core/wiki/index/db.hpp"
#include "mavo_ai_core/wiki/index/index.hpp"
#include "mavo_base/json/json.hpp"

namespace mavo_ai_core::wiki::imports {

struct WikiImportResult {
    std::string raw_path;
    std::optional<std::string> extracted_path;
    std::optional<std::string> page_id;
    bool duplicate = false;
    std::uint64_t blocks = 0;
    std::string title_guess;
    // What a folder's import left out, each "relative/path: why": links that
    // lead outside the folder (their targets are not the folder's to copy),
    // the program's own secret files, pipes and devices. Absent when none.
    std::optional<std::vector<std::string>> skipped;

    static constexpr std::string_view json_name = "WikiImportResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiImportResult;
        return std::tuple{field("raw_path", &T::raw_path),     field("extracted_path", &T::extracted_path),
                          field("page_id", &T::page_id),       field("duplicate", &T::duplicate),
                          field("blocks", &T::blocks),         field("title_guess", &T::title_guess),
                          field("skipped", &T::skipped).omit_when_none()};
    }
};

struct MediaAttachResult {
    std::string media_path;
    std::string relative_path;
    std::string content_hash;

    static constexpr std::string_view json_name = "MediaAttachResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MediaAttachResult;
        return std::tuple{field("media_path", &T::media_path), field("relative_path", &T::relative_path),
                          field("content_hash", &T::content_hash)};
    }
};

struct MediaDataUrl {
    std::string path;
    std::string data_url;

    static constexpr std::string_view json_name = "MediaDataUrl";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MediaDataUrl;
        return std::tuple{field("path", &T::path), field("data_url", &T::data_url)};
    }
};

struct ResolvedMedia {
    std::filesystem::path absolute_path;
    std::string relative_path;
};

// Import step.
std::optional<std::string> find_raw_import_by_hash(mavo_ai_core::wiki::index::Connection& c, const std::string& hash);
std::expected<void, std::string> record_raw_import(mavo_ai_core::wiki::index::Connection& c,
                                                   const std::string& raw_path, const std::string& source_path,
                                                   const std::string& content_hash, std::int64_t imported_at);
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);
std::expected<std::uint64_t, mavo_ai_core::wiki::WikiError> page_block_provenance(
    mavo_ai_core::wiki::WikiIndex& ix, const std::string& page, std::string_view label);
std::pair<std::uint64_t, std::string> page_block_count_and_title(const std::optional<std::string>& page);
// A file or a folder copied into raw/ (a document with the page extracted
// from it and its pictures), indexed, and recorded so that the same source
// again is a duplicate. Whole or not at all: it is put together aside and
// moved into raw/ once recorded.
std::expected<WikiImportResult, std::string> import_source_file(mavo_ai_core::wiki::WikiIndex& ix,
                                                                const std::string& source);
// At start-up: finishes the imports and attachment renames that a kill or a
// power cut left on record, sweeps away what imports left half made, and
// the document converter's private folders whose process has ended. The
// number of imports and renames finished.
std::expected<std::uint64_t, std::string> resume_imports(mavo_ai_core::wiki::WikiIndex& ix);

// Media helpers.
std::optional<std::string> media_mime_type(const std::filesystem::path& path);
std::string unique_media_path(const std::filesystem::path& folder, const std::string& file_name,
                              std::string_view hash_prefix);
std::expected<ResolvedMedia, std::string> resolve_media_path(const std::string& page, const std::string& media);
// Replaces `from` by `to` where `from` is not followed by more of a file name.
std::string replace_path_occurrences(std::string_view text, std::string_view from, std::string_view to);
// A file copied into the page's attachments folder under a free name.
std::expected<MediaAttachResult, std::string> attach_media(mavo_ai_core::wiki::WikiIndex& ix, const std::string& page,
                                                           const std::string& source_path);
// Bytes (a pasted or dropped file) stored the same way under the last
// component of `file_name`.
std::expected<MediaAttachResult, std::string> attach_media_bytes(mavo_ai_core::wiki::WikiIndex& ix,
                                                                 const std::string& page,
                                                                 const std::string& file_name,
                                                                 std::string_view bytes);
// A page-local attachment renamed, and its whole-name references rewritten
// in that page only.
std::expected<mavo_ai_core::wiki::AttachmentInfo, std::string> rename_attachment(mavo_ai_core::wiki::WikiIndex& ix,
                                                                                const std::string& page,
                                                                                const std::string& relative_path,
                                                                                const std::string& new_name);

namespace detail {
// A test's seam: when set, called at each step of an import or an
// attachment rename past its record ("moved <name>", "indexed",
// "renamed <path>"), so that a test can stop the process there.
std::function<void(const std::string&)>& import_step_hook();
}  // namespace detail

}  // namespace mavo_ai_core::wiki::imports
