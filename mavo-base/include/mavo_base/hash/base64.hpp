#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mavo_base::hash {

// Why a Base64 text was refused; `message` says what and where, e.g.
// "Invalid symbol 42, offset 3." or "Invalid padding".
struct Base64Error {
    enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind;
    std::size_t offset;
    std::string message;
};

// Standard alphabet (RFC 4648) with "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict decoding of the standard alphabet: padding required and canonical,
// no white space, no stray bits in the last symbol.
std::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace mavo_base::hash
