#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavo_base::id {

using UuidBytes = std::array<std::uint8_t, 16>;

// A new random UUID, version 4 (RFC 4122 variant), from the system's
// cryptographic random source.
UuidBytes new_uuid_v4_bytes();
// Its 36-character text form: lower-case hexadecimal digits in groups of 8,
// 4, 4, 4 and 12 joined by "-".
std::string new_uuid_v4();

std::string uuid_to_string(const UuidBytes& u);

// Reads the hyphenated 36-character form (either case). Nothing else is
// accepted: no braces, no "urn:uuid:" prefix, no missing hyphens.
std::optional<UuidBytes> parse_uuid(std::string_view text) noexcept;

bool is_valid_uuid(std::string_view text) noexcept;

// The version digit of a UUID (4 for random ones).
inline int uuid_version(const UuidBytes& u) noexcept { return u[6] >> 4; }

}  // namespace mavo_base::id
