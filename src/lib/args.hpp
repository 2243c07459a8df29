/*
 * Reads a single typed argument out of the page's JSON arguments, without converting between JSON
 * kinds. read_arg looks up the key and settles absent and null values, from_value checks kind and
 * range, and invalid_args_text wraps any reason with the key and command. The target type is
 * chosen at compile time, so an unsupported argument type stops the build instead of failing at
 * run time.
 */
#pragma once
// Reading one command argument from the page's argument object, with the
// rejection texts the page sees.

#include "src/platform/ipc.hpp"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace mavo_agent_lib {

using Value = nlohmann::json;

namespace detail {

// Tells read_arg whether an argument may be left out; the specialisation below also exposes the
// wrapped type, which is what from_value is then asked for.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
    using type = T;
};

// How a JSON value that did not fit is named in the reason text.
std::string describe_unexpected(const Value& v);

// The type name used in the reason text. A type without a branch here falls back to "a value",
// even if from_value can read it.
template <class T>
constexpr const char* expected_name() {
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) return "f64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else return "a value";
}

// Returns the value as T or the reason it does not fit. Kinds must match: the string "5" is not
// accepted as a number, nor 1 as a boolean.
template <class T>
std::expected<T, std::string> from_value(const Value& v) {
    auto mismatch = [&] {
        return std::unexpected("invalid type: " + describe_unexpected(v) + ", expected " + expected_name<T>());
    };
    // Raw JSON is passed on unchecked, null included. Among the branches that follow, bool must
    // stay ahead of the integral one, because std::is_integral_v<bool> is true.
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return mismatch();
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return mismatch();
        return v.get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
        // Integers are accepted as well, so 3 is a valid floating point argument.
        if (!v.is_number()) return mismatch();
        return v.get<T>();
    } else if constexpr (std::is_integral_v<T>) {
        // Goes by how the number is stored, so 5.0 is refused for an integer although it has no
        // fraction.
        if (!v.is_number_integer()) return mismatch();
        // Unsigned and signed storage are compared separately to avoid mixed-sign comparisons. For
        // u8, 300 is above 255 and fails; -1 is below the minimum 0 and fails. For i32, -1 passes
        // at the "< 0" test, which must come before the cast, as -1 cast to 64 unsigned bits would
        // exceed every maximum.
        bool fits = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                        : (v.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                           (v.get<std::int64_t>() < 0 ||
                            static_cast<std::uint64_t>(v.get<std::int64_t>()) <=
                                static_cast<std::uint64_t>(std::numeric_limits<T>::max())));
        // The right kind but out of range reads "invalid value" instead of "invalid type", as in:
        // invalid value: integer `300`, expected u8.
        if (!fits)
            return std::unexpected("invalid value: " + describe_unexpected(v) + ", expected " + expected_name<T>());
        return v.get<T>();
    } else {
        // The condition depends on T, so it fails only when this branch is instantiated, not
        // whenever the header is included.
        static_assert(sizeof(T) == 0, "no reader for this argument type");
    }
}

}  // namespace detail

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// An argument of optional type accepts an absent key or null as none.
template <class T>
std::expected<T, std::string> read_arg(const Value& args, std::string_view key, std::string_view command) {
    // Points into args without copying; null means that the key was not found.
    const Value* v = nullptr;
    // Arguments that are not an object count as having no keys: optional arguments come out as
    // none and required ones are reported missing.
    if (args.is_object())
        if (auto it = args.find(std::string(key)); it != args.end()) v = &*it;
    if constexpr (detail::is_optional<T>::value) {
        // Checked before from_value, so even an optional raw JSON argument turns null into none.
        if (!v || v->is_null()) return T{};
        auto inner = detail::from_value<typename detail::is_optional<T>::type>(*v);
        if (!inner) return std::unexpected(invalid_args_text(key, command, inner.error()));
        return T{std::move(*inner)};
    } else {
        // Only an absent key is reported as missing. An explicit null goes on to from_value, which
        // refuses it for a string with "invalid type: null, expected a string" but accepts it for
        // raw JSON.
        if (!v)
            return std::unexpected(invalid_args_text(
                key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
        auto r = detail::from_value<T>(*v);
        if (!r) return std::unexpected(invalid_args_text(key, command, r.error()));
        return r;
    }
}

}  // namespace mavo_agent_lib
