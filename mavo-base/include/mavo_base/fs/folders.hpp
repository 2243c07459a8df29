#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mavo_base/error/os_error.hpp"

namespace mavo_base::fs {

// The user's home folder: $HOME when set and not empty, else the password
// database entry of the current user; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// Local application data: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share.
std::optional<std::filesystem::path> local_data_dir();

// The temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// A file created exclusively with mode 0600 under a fresh name. The owner
// closes `fd`.
struct TempFile {
    int fd = -1;
    std::filesystem::path path;
};

// Creates "<dir>/<prefix><random><suffix>" with O_CREAT|O_EXCL, mode 0600.
std::expected<TempFile, error::IoError> create_temp_file_in(const std::filesystem::path& dir,
                                                            std::string_view prefix = "tmp",
                                                            std::string_view suffix = "");
// The same in temp_dir().
std::expected<TempFile, error::IoError> create_temp_file(std::string_view prefix = "tmp",
                                                         std::string_view suffix = "");

// A private temporary folder (mode 0700) in temp_dir(); the caller removes it.
std::expected<std::filesystem::path, error::IoError> create_temp_dir(std::string_view prefix = "tmp");

struct AtomicWriteOptions {
    // Mode of a new file. An existing file keeps its own mode.
    unsigned mode = 0644;
    // For files holding secrets: a new file gets 0600 whatever `mode` says,
    // and an existing file loses group and other access.
    bool secret = false;
};

// Replaces `path` with `contents` so readers see the old file or the new one,
// never a mix: writes a temporary file in the same folder, flushes it to
// disk, renames it into place and flushes the folder.
std::expected<void, error::IoError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view contents,
                                                      const AtomicWriteOptions& options = {});

}  // namespace mavo_base::fs
