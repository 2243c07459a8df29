/*
 * Creates private folders and new files for the configuration code, reporting failures as
 * std::expected errors. A copy is a full read of the source followed by the same exclusive create
 * that plain new files use.
 */
#include "config/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"

namespace mavo_ai_core::config::detail {

namespace fs = std::filesystem;

bool anything_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, IoError> create_private_dirs(const fs::path& dir) { return mavo_base::fs::create_private_dirs(dir); }

std::expected<void, IoError> create_file_exclusive(const fs::path& path, std::string_view bytes,
                                                   mode_t mode) {
    // The helper answers with an errno value, where 0 means success.
    if (const int e = mavo_base::fs::create_file_exclusive(path, bytes, mode)) return std::unexpected(IoError::from_errno(e));
    return {};
}

std::expected<void, IoError> copy_file_exclusive(const fs::path& source, const fs::path& target,
                                                 mode_t mode) {
    auto bytes = mavo_base::error::read_file_bytes(source);
    // The target is created after the read, so a source that cannot be read leaves no empty target
    // behind.
    if (!bytes) return std::unexpected(bytes.error());
    return create_file_exclusive(target, *bytes, mode);
}

}  // namespace mavo_ai_core::config::detail
