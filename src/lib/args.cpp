/*
 * Builds the texts that tell the page why a command argument was refused.
 */
#include "src/lib/args.hpp"

namespace mavo_agent_lib {

// For key limit, command demo and reason R this gives: invalid args `limit` for command `demo`: R.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    std::string s = "invalid args `";
    s += key;
    s += "` for command `";
    s += command;
    s += "`: ";
    s += reason;
    return s;
}

namespace detail {

// Scalars are named with their value, arrays and objects by kind only, so a large argument does
// not fill the message.
std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() adds the quotes and escapes, so the text 5 reads as string "5" and differs from
    // integer `5`.
    case Value::value_t::string: return "string " + v.dump();
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    // Left for the library's remaining kinds, binary and discarded.
    default: return "value";
    }
}

}  // namespace detail

}  // namespace mavo_agent_lib
