#pragma once

// Small file helpers of the configuration code.

#include <expected>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "mavo_ai_core/error.hpp"
#include "mavo_base/runtime/executor.hpp"

#include <boost/asio/awaitable.hpp>

namespace mavo_ai_core::config::detail {

// Everything under ~/.tarnel is private to the user: folders 0700, files
// 0600, whatever the umask.

// A user's file (settings, models, memory) is written through
// mavo_base/fs/user_file.hpp, never here.

// Creates `dir` and its missing ancestors as private folders.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

// Creates a new file holding `bytes` with exactly `mode`; fails with "File
// exists" when anything (a dangling link included) is already there.
std::expected<void, IoError> create_file_exclusive(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode);

// Copies the contents of `source` into a new file at `target` (see
// `create_file_exclusive`).
std::expected<void, IoError> copy_file_exclusive(const std::filesystem::path& source,
                                                 const std::filesystem::path& target, mode_t mode);

// True when anything, a dangling symbolic link included, exists at `path`.
bool anything_at(const std::filesystem::path& path);

// Runs a blocking file step on the blocking pool; a failure of the pool
// itself becomes an I/O error.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(F fn) {
    try {
        co_return co_await mavo_base::runtime::run_blocking(std::move(fn));
    } catch (...) {
        co_return std::unexpected(CoreError(IoError::other("background task failed")));
    }
}

inline constexpr mode_t kPrivateMode = 0600;

}  // namespace mavo_ai_core::config::detail
