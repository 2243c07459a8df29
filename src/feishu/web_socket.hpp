#pragma once
// The Feishu connection's WebSocket over its byte stream, and the opening of
// it (resolve, connect, TLS, WebSocket handshake), compiled apart from the
// reading loop: Beast's handshake and its reads and writes are each heavy
// to compile.

#include "src/feishu/byte_stream.hpp"

#include "mavo_base/runtime/cancel.hpp"

#include <boost/beast/websocket/stream.hpp>

#include <expected>
#include <string>

namespace mavo_agent_lib::feishu {

using WebSocket = beast::websocket::stream<ByteStream>;

// Where a connection goes, taken from its URL.
struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string host_header;
    std::string path;  // path and query as received
};

// The target of a ws, wss, http or https URL; an error text for others.
std::expected<Target, std::string> parse_target(const std::string& url);

// Resolves, connects (within 30 s), does the TLS handshake for TLS and the
// WebSocket handshake; an error text when any of them fails or `cancel`
// fired meanwhile.
mavo_base::runtime::Task<std::expected<void, std::string>> open_websocket(WebSocket& ws, const Target& target,
                                                                          const mavo_base::runtime::CancelToken& cancel);

}  // namespace mavo_agent_lib::feishu
