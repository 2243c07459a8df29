#pragma once
// A user's file written in place: for a writable file in a folder the user
// may not write, where no temporary file can be made beside it (see
// user_file.hpp for every other save).

#include <expected>
#include <filesystem>
#include <string_view>

#include "mavo_base/fs/user_file.hpp"

namespace mavo_base::fs {

// Whether a failed guarded write failed because the file's folder refuses a
// new file (no write permission there), not because of the file system.
bool folder_refuses_new_file(const UserFileFailure& failure);

// Replaces the bytes of `path` itself with `text` (after the byte-order mark
// it had when read) while it still holds `as_read` (Changed when not). The
// space the new text needs is taken first, so a full disk refuses before any
// byte changes. The caller holds the folder's lock.
std::expected<void, UserFileFailure> write_user_file_in_place(const std::filesystem::path& path,
                                                              const UserFileText& as_read, std::string_view text);

}  // namespace mavo_base::fs
