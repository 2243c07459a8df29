#pragma once

// The one error type of the core library. Every fallible core operation
// returns `CoreResult<T>`; callers read an error only through its display text
// (`to_string`, or fmt's "{}").

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mavo_base/error/os_error.hpp"
#if __has_include("mavo_base/json/value.hpp")
#include "mavo_base/json/value.hpp"
#endif

namespace mavo_ai_core {

// An I/O failure: the system's text for an OS error code followed by
// " (os error N)", or the program's own message.
using IoError = mavo_base::error::IoError;

// A JSON reading or writing failure; its message already carries
// " at line L column C" when it has a position.
#if __has_include("mavo_base/json/value.hpp")
using JsonError = mavo_base::json::Error;
#else
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};
#endif

// A general error: the outermost message and the chain of causes under it.
// Only the outermost message is ever shown.
struct OtherError {
    std::string message;
    std::vector<std::string> causes;
    friend bool operator==(const OtherError&, const OtherError&) = default;
};

class CoreError {
public:
    enum class Kind {
        Io,
        Serialization,
        Configuration,
        Session,
        Tool,
        Extension,
        Skill,
        Agent,
        Network,
        FileWalk,
        Other,
    };

    // I/O and JSON failures convert implicitly, as core operations pass them up.
    CoreError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}  // NOLINT
    CoreError(JsonError e) : kind_(Kind::Serialization), payload_(std::move(e)) {}  // NOLINT

    static CoreError io(const std::error_code& ec) { return CoreError(IoError::from_error_code(ec)); }
    static CoreError configuration(std::string message) { return {Kind::Configuration, std::move(message)}; }
    static CoreError session(std::string message) { return {Kind::Session, std::move(message)}; }
    static CoreError tool(std::string message) { return {Kind::Tool, std::move(message)}; }
    static CoreError extension(std::string message) { return {Kind::Extension, std::move(message)}; }
    static CoreError skill(std::string message) { return {Kind::Skill, std::move(message)}; }
    static CoreError agent(std::string message) { return {Kind::Agent, std::move(message)}; }
    // The HTTP client's error text, e.g. "error sending request for url (...)".
    static CoreError network(std::string text) { return {Kind::Network, std::move(text)}; }
    // The directory walker's error text.
    static CoreError file_walk(std::string text) { return {Kind::FileWalk, std::move(text)}; }
    static CoreError other(OtherError e) { return CoreError(Kind::Other, std::move(e)); }
    static CoreError other(std::string message) { return other(OtherError{std::move(message), {}}); }

    Kind kind() const noexcept { return kind_; }

    // The payload's own text, without the kind's prefix.
    std::string payload_text() const;
    // The display text: the kind's prefix and the payload's text, e.g.
    // "IO error: Permission denied (os error 13)".
    std::string to_string() const;

    const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
    const JsonError* json_error() const noexcept { return std::get_if<JsonError>(&payload_); }
    const OtherError* other_error() const noexcept { return std::get_if<OtherError>(&payload_); }

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    using Payload = std::variant<IoError, JsonError, OtherError, std::string>;
    CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    CoreError(Kind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

    Kind kind_;
    Payload payload_;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace mavo_ai_core

template <>
struct fmt::formatter<mavo_ai_core::CoreError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mavo_ai_core::CoreError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
