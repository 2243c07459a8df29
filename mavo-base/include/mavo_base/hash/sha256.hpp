#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mavo_base::hash {

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t len);
    void update(std::string_view data) { update(data.data(), data.size()); }

    // Ends the hash; the hasher starts afresh afterwards.
    Digest finalize();
    std::string finalize_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Sha256::Digest sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace mavo_base::hash
