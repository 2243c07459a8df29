/*
 * Computes SHA-256 through OpenSSL's EVP interface, in steps with Sha256 or in one call with
 * sha256. Impl holds one digest context that takes input from construction on, and finalize leaves
 * it ready for the next message. The hex forms pass the raw digest to to_hex.
 */
#include "mavo_base/hash/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "mavo_base/hash/blake3.hpp"

namespace mavo_base::hash {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    Impl() : ctx(EVP_MD_CTX_new()) {
        // Out of memory or a broken OpenSSL: nothing sensible to go on with.
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t len) {
    // An empty piece leaves the hash unchanged, so data is not looked at when len is 0.
    if (len > 0) EVP_DigestUpdate(impl_->ctx, data, len);
}

Sha256::Digest Sha256::finalize() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(impl_->ctx, d.data(), &n);
    // Starts a new hash, since a finished context takes no more input.
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
    return d;
}

std::string Sha256::finalize_hex() { return to_hex(finalize()); }

Sha256::Digest sha256(std::string_view data) {
    Sha256::Digest d{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

}  // namespace mavo_base::hash
