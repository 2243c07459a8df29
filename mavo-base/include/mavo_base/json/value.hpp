#pragma once
// The JSON value container and the error type of the JSON exchange layer.

#include <cstddef>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace mavo_base::json {

// Objects keep each key once, in ascending byte order; integers stay apart
// from floats (int64 / uint64 / double).
using Value = nlohmann::json;

// One reading failure. `line` and `column` are 1-based and set only for
// failures of a reading from JSON text (0 otherwise); the message already
// ends with " at line L column C" in that case.
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    const std::string& what() const noexcept { return message; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace mavo_base::json
