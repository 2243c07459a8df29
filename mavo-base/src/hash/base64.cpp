/*
 * Converts bytes to padded Base64 text and back. Encoding maps three bytes at a time to four
 * symbols and pads the tail; decoding checks the symbols and the length first, then rebuilds the
 * bytes through a reverse table derived from the same alphabet. Decoding is strict: whitespace,
 * missing padding and nonzero leftover bits are rejected with a kind and a byte offset.
 */
#include "mavo_base/hash/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace mavo_base::hash {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    // Stops at 64 so the terminating null of the literal is not entered. The padding sign also
    // stays at -1, which lets the decoder spot it in the data.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

// The byte is formatted as a number: '!' at offset 2 gives "Invalid symbol 33, offset 2."
Base64Error error(Base64Error::Kind kind, std::size_t offset, unsigned char byte = 0) {
    switch (kind) {
        case Base64Error::Kind::InvalidByte:
            return {kind, offset, fmt::format("Invalid symbol {}, offset {}.", byte, offset)};
        case Base64Error::Kind::InvalidLength:
            return {kind, offset, "Invalid input length"};
        case Base64Error::Kind::InvalidLastSymbol:
            return {kind, offset, fmt::format("Invalid last symbol {}, offset {}.", byte, offset)};
        case Base64Error::Kind::InvalidPadding:
            return {kind, offset, "Invalid padding"};
    }
    return {kind, offset, "Invalid Base64"};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // The exact output size: 4 input bytes give (4 + 2) / 3 * 4 = 8 symbols.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu". The value stays
        // below 2^24, so the top symbol needs no mask.
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills 8 of the 12 bits in two symbols; the other four are zero, as the decoder
        // demands.
        const std::uint32_t v = p[i] << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Padding is only ever the last one or two symbols.
    std::size_t pad = 0;
    if (n >= 1 && p[n - 1] == '=') ++pad;
    // Tested independently of the last symbol. For "AB=C" pad is 1 and data_len is 3, so the scan
    // below still meets the '=' at index 2 and rejects the text.
    if (n >= 2 && p[n - 2] == '=') ++pad;
    const std::size_t data_len = n - pad;
    for (std::size_t i = 0; i < data_len; ++i) {
        // This scan comes before the length check, so a bad symbol is reported even when the
        // length is wrong too. After it, table lookups within data_len are nonnegative and can be
        // shifted and combined freely.
        if (kTable[p[i]] < 0) {
            if (p[i] == '=') return std::unexpected(error(Base64Error::Kind::InvalidPadding, i));
            return std::unexpected(error(Base64Error::Kind::InvalidByte, i, p[i]));
        }
    }
    // Unpadded input is refused here. Past this point a tail of two symbols goes with two padding
    // signs, and a tail of three with one.
    if (n % 4 != 0) return std::unexpected(error(Base64Error::Kind::InvalidLength, n));
    if (pad > 0 && data_len % 4 < 2)
        return std::unexpected(error(Base64Error::Kind::InvalidPadding, data_len));

    std::string out;
    // The extra 2 covers the longest tail.
    out.reserve(data_len / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        const std::uint32_t v = (kTable[p[i]] << 18) | (kTable[p[i + 1]] << 12) |
                                (kTable[p[i + 2]] << 6) | kTable[p[i + 3]];
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    const std::size_t rest = data_len - i;
    if (rest == 2) {
        const std::uint32_t v = (kTable[p[i]] << 18) | (kTable[p[i + 1]] << 12);
        // Only the top 8 of the 12 bits form a byte. "QQ==" gives 0x410000 and decodes to "A";
        // "QR==" gives 0x411000 and is rejected, so one byte has a single accepted spelling.
        if (v & 0xFFFF)
            return std::unexpected(error(Base64Error::Kind::InvalidLastSymbol, i + 1, p[i + 1]));
        out.push_back(static_cast<char>(v >> 16));
    } else if (rest == 3) {
        const std::uint32_t v =
            (kTable[p[i]] << 18) | (kTable[p[i + 1]] << 12) | (kTable[p[i + 2]] << 6);
        // The same rule for two bytes: "QUI=" gives 0x414200, or "AB", while "QUJ=" leaves 0x40 in
        // the low bits and fails.
        if (v & 0xFF)
            return std::unexpected(error(Base64Error::Kind::InvalidLastSymbol, i + 2, p[i + 2]));
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return out;
}

}  // namespace mavo_base::hash
