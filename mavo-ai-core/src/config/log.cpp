/*
 * Passes the configuration code's messages to the base log at three fixed levels, and quotes paths
 * so that a file name stays on one readable log line.
 */
#include "config/log.hpp"

#include <fmt/format.h>

#include "mavo_base/log/log.hpp"

namespace mavo_ai_core::config::detail {

void log_info(std::string_view target, std::string_view message) {
    mavo_base::log::write(mavo_base::log::Level::info, target, message);
}
void log_warn(std::string_view target, std::string_view message) {
    mavo_base::log::write(mavo_base::log::Level::warn, target, message);
}
void log_error(std::string_view target, std::string_view message) {
    mavo_base::log::write(mavo_base::log::Level::error, target, message);
}

std::string quoted(const std::filesystem::path& path) {
    std::string out = "\"";
    // The bytes are taken as unsigned: as signed chars, UTF-8 bytes from 0x80 up would be negative
    // and fall into the control-character test below.
    for (unsigned char c : path.native()) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace mavo_ai_core::config::detail
