/*
 * Turns a CoreError into text by putting a prefix chosen by its kind before the message taken from
 * its payload.
 */
#include "mavo_ai_core/error.hpp"

#include <fmt/format.h>

namespace mavo_ai_core {

// The three struct types give their message member. The last branch returns the payload itself, so
// a new alternative that does not convert to std::string needs its own branch to compile.
std::string CoreError::payload_text() const {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, IoError>) {
                return p.message;
            } else if constexpr (std::is_same_v<P, JsonError>) {
                return p.message;
            } else if constexpr (std::is_same_v<P, OtherError>) {
                return p.message;
            } else {
                return p;
            }
        },
        payload_);
}

// An Io error with the message "disk full" gives "IO error: disk full". A kind without a case
// would leave the prefix empty.
std::string CoreError::to_string() const {
    std::string_view prefix;
    switch (kind_) {
        case Kind::Io: prefix = "IO error: "; break;
        case Kind::Serialization: prefix = "Serialization error: "; break;
        case Kind::Configuration: prefix = "Configuration error: "; break;
        case Kind::Session: prefix = "Session error: "; break;
        case Kind::Tool: prefix = "Tool error: "; break;
        case Kind::Extension: prefix = "Extension error: "; break;
        case Kind::Skill: prefix = "Skill error: "; break;
        case Kind::Agent: prefix = "Agent error: "; break;
        case Kind::Network: prefix = "Network error: "; break;
        case Kind::FileWalk: prefix = "File walk error: "; break;
        case Kind::Other: prefix = "Other error: "; break;
    }
    std::string out(prefix);
    out += payload_text();
    return out;
}

}  // namespace mavo_ai_core
