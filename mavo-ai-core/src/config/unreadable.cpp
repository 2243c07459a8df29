#include "mavo_ai_core/config/unreadable.hpp"

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "config/log.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/hash/sha256.hpp"

namespace mavo_ai_core::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigUnreadableLog = "mavo_ai_core::config";

// The digest of the bytes last kept for each file, so that one bad file is
// kept once however many saves meet it.
struct KeptFiles {
    std::mutex mutex;
    std::map<fs::path, std::string> digests;
};

KeptFiles& kept_files() {
    static auto* kept = new KeptFiles();
    return *kept;
}

// The failure says what was at stake, not only the system's words.
IoError keep_failure(const fs::path& file, const IoError& e) {
    return IoError{e.code, fmt::format("could not keep the unreadable {} before replacing it: {}",
                                       file.filename().string(), e.text())};
}

}  // namespace

std::expected<std::optional<fs::path>, IoError> keep_unreadable_file(const fs::path& file) {
    KeptFiles& kept = kept_files();
    std::lock_guard lock(kept.mutex);
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // Nothing there; or a folder, which no write replaces (the write fails).
    if (!fs::exists(status) || fs::is_directory(status)) return std::optional<fs::path>();
    auto bytes = mavo_base::error::read_file_bytes(file);
    if (!bytes) {
        // Unreadable (no permission, a link to nothing): the rename keeps it whole.
        auto moved = mavo_base::fs::keep_aside(file, kCorruptInfix);
        if (!moved) return std::unexpected(keep_failure(file, moved.error()));
        kept.digests.erase(file);
        detail::log_warn(kConfigUnreadableLog, fmt::format("Moved the unreadable {} aside to {}", detail::quoted(file),
                                              detail::quoted(*moved)));
        return std::optional<fs::path>(*moved);
    }
    std::string digest = mavo_base::hash::sha256_hex(*bytes);
    if (auto it = kept.digests.find(file); it != kept.digests.end() && it->second == digest)
        return std::optional<fs::path>();
    auto copied = mavo_base::fs::keep_copy(file, kCorruptInfix);
    if (!copied) return std::unexpected(keep_failure(file, copied.error()));
    kept.digests[file] = std::move(digest);
    detail::log_warn(kConfigUnreadableLog, fmt::format("Kept a copy of the unreadable {} as {}", detail::quoted(file),
                                          detail::quoted(*copied)));
    return std::optional<fs::path>(*copied);
}

}  // namespace mavo_ai_core::config
