#pragma once

// A session as one self-contained HTML page: the rows of its active branch
// and a description travel inside the page as JSON that its script draws.
// ("export" is a keyword, hence the namespace name.)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mavo_ai_agent/types.hpp"

namespace mavo_ai_core::session_export {

struct SessionExport {
    std::string id;
    std::optional<std::string> name;
    std::string exported_at;
    std::uint64_t message_count = 0;
};

struct SessionExportMessage {
    std::string role;
    std::string content;
    std::string timestamp;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_args;
    bool operator==(const SessionExportMessage&) const = default;
};

// Compact JSON with the keys in declared order, absent values as null.
std::string to_json(const SessionExport& header);
std::string to_json(const std::vector<SessionExportMessage>& rows);

// The rows one stored message gives (none for an assistant message holding
// only images).
std::vector<SessionExportMessage> message_to_export(const mavo_ai_agent::AgentMessage& message);

// The whole page. The JSON goes into a script element with every "<"
// written as its JSON escape and the title is HTML-escaped, so no text of
// the session can end an element early or become markup.
std::string build_session_export(const SessionExport& header, const std::vector<SessionExportMessage>& rows);

}  // namespace mavo_ai_core::session_export
