#pragma once
// Reading one command argument from the page's argument object, with the
// rejection texts the page sees (those of the JSON exchange layer).

#include "mavo_base/json/json.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace mavo_agent_lib {

using Value = nlohmann::json;

// An argument of optional type accepts an absent key or null as none.
template <class T>
std::expected<T, std::string> read_arg(const Value& args, std::string_view key, std::string_view command) {
    auto r = mavo_base::json::ipc_arg<T>(args, command, key);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

}  // namespace mavo_agent_lib
