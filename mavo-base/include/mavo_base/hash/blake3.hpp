#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "mavo_base/error/os_error.hpp"

namespace mavo_base::hash {

// A BLAKE3 hasher (default hash mode, 32-byte output). Feed it with update()
// as often as needed; finalize() does not change the state, so more input may
// follow and finalize() may be called again.
class Blake3 {
public:
    static constexpr std::size_t kOutLen = 32;
    using Digest = std::array<std::uint8_t, kOutLen>;

    Blake3() noexcept;

    void update(const void* data, std::size_t len) noexcept;
    void update(std::string_view data) noexcept { update(data.data(), data.size()); }
    void update(std::span<const std::uint8_t> data) noexcept { update(data.data(), data.size()); }

    Digest finalize() const noexcept;
    // 64 lower-case hexadecimal digits.
    std::string finalize_hex() const;

    void reset() noexcept;

private:
    // State of the chunk being filled.
    struct ChunkState {
        std::uint32_t cv[8];
        std::uint64_t chunk_counter;
        std::uint8_t buf[64];
        std::uint8_t buf_len;
        std::uint8_t blocks_compressed;
    };
    void chunk_reset(std::uint64_t counter) noexcept;
    void chunk_update(const std::uint8_t* in, std::size_t len) noexcept;
    std::size_t chunk_len() const noexcept;
    void push_chunk_cv(const std::uint32_t cv[8], std::uint64_t total_chunks) noexcept;

    ChunkState chunk_;
    // Chaining values of complete subtrees; at most 54 for 2^64 bytes.
    std::uint32_t cv_stack_[54][8];
    std::uint8_t cv_stack_len_ = 0;
};

// One-shot hashing.
Blake3::Digest blake3(std::string_view data) noexcept;
std::string blake3_hex(std::string_view data);

// Hashes a whole file, reading it in large blocks.
std::expected<std::string, error::IoError> blake3_file_hex(const std::filesystem::path& path);

// Name of the compression back-end picked for this processor ("avx2" or
// "portable"); for diagnostics and benchmarks.
std::string_view blake3_backend() noexcept;

namespace detail {
// For tests: use the portable compression even where a faster one exists.
void blake3_force_portable(bool on) noexcept;
}  // namespace detail

// Lower-case hexadecimal text of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace mavo_base::hash
