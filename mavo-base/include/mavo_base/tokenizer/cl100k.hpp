#pragma once

// The cl100k_base byte-pair encoding: token counts (and ids) of UTF-8 text,
// with every special token of the encoding allowed. The rank table is linked
// in at build time from the npm package that ships it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_base::tokenizer {

class Cl100k {
public:
    // The process-wide encoder, built on first use. The error text says why
    // it could not be built (a damaged table); asking again gives the same.
    static const std::expected<const Cl100k*, std::string>& shared();

    // Reads an encoder from a rank blob (the build's layout).
    static std::expected<std::unique_ptr<Cl100k>, std::string> from_blob(std::string_view blob);

    // The number of tokens of `text`. Invalid UTF-8 is read with each bad
    // sequence as U+FFFD, the way a text decoder hands it to the model.
    std::size_t count(std::string_view text) const;
    // The token ids of `text`, in order.
    std::vector<std::uint32_t> encode(std::string_view text) const;

    std::size_t rank_count() const { return entries_.size(); }

    ~Cl100k();
    Cl100k(const Cl100k&) = delete;
    Cl100k& operator=(const Cl100k&) = delete;

private:
    Cl100k() = default;
    struct Entry {
        std::uint32_t offset;
        std::uint32_t rank;
        std::uint16_t length;
    };
    struct Special {
        std::string text;
        std::uint32_t rank;
    };
    struct Regex;
    class Sink;

    std::uint32_t lookup(const unsigned char* p, std::size_t n) const;
    void encode_ordinary(std::string_view text, Sink& sink) const;
    void encode_piece(const unsigned char* p, std::size_t n, Sink& sink) const;
    void run(std::string_view text, Sink& sink) const;

    std::string bytes_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // entry index + 1, 0 = empty
    std::uint64_t mask_ = 0;
    std::vector<Special> specials_;
    std::unique_ptr<Regex> regex_;
};

}  // namespace mavo_base::tokenizer
