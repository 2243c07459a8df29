#pragma once
// The Feishu bridge's long connection: a WebSocket over plain TCP (ws) or TLS
// (wss, certificates and host name verified), protocol pings answered by
// Beast. It lives apart from the bridge's bookkeeping so the WebSocket code
// is compiled on its own.

#include "mavo_base/runtime/cancel.hpp"
#include "mavo_base/runtime/executor.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mavo_agent_lib::feishu {

// The log target of the connection's lines (the bridge's own).
inline constexpr std::string_view kConnectionLogTarget = "mavo_agent_lib::feishu::handler";

// Handles one binary message; what it returns is sent back as a binary
// message.
using MessageHandler = std::function<mavo_base::runtime::Task<std::optional<std::string>>(std::string)>;

// Connects to `url` and handles messages until the server closes, the stream
// ends, a read fails, `running` turns false or `cancel` fires (then at once:
// the socket is closed and nothing more is handled). An error when the
// connection could not be opened.
mavo_base::runtime::Task<std::expected<void, std::string>> run_websocket(std::string url,
                                                                       const mavo_base::runtime::CancelToken& cancel,
                                                                       const std::atomic<bool>& running,
                                                                       MessageHandler handle);

}  // namespace mavo_agent_lib::feishu
