/*
 * Makes random UUIDs and converts between their 16 bytes and the 36-character hyphenated text. New
 * text is made from fresh bytes, and a text counts as valid exactly when it parses, so the layout
 * rules sit in one writer and one reader. Output is lower case; input may mix cases.
 */
#include "mavo_base/id/uuid.hpp"

#include <uuid/uuid.h>

namespace mavo_base::id {

UuidBytes new_uuid_v4_bytes() {
    uuid_t raw;
    // libuuid reads the kernel's random source (getrandom) for this.
    ::uuid_generate_random(raw);
    UuidBytes u;
    for (std::size_t i = 0; i < 16; ++i) u[i] = raw[i];
    // libuuid already sets these; set them here too so the result never
    // depends on its build.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
    // Forces the top two bits to 10 and keeps the other six, so 0xFF becomes 0xBF.
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
    return u;
}

std::string new_uuid_v4() { return uuid_to_string(new_uuid_v4_bytes()); }

std::string uuid_to_string(const UuidBytes& u) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kDigits[u[i] >> 4]);
        s.push_back(kDigits[u[i] & 0xF]);
    }
    return s;
}

namespace {
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<UuidBytes> parse_uuid(std::string_view text) noexcept {
    // Bounds the reads below: 32 digits and 4 hyphens use exactly 36 characters, so pos + 1 stays
    // inside the text.
    if (text.size() != 36) return std::nullopt;
    UuidBytes u{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_value(text[pos]);
        const int lo = hex_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return u;
}

bool is_valid_uuid(std::string_view text) noexcept { return parse_uuid(text).has_value(); }

}  // namespace mavo_base::id
