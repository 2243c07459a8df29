#pragma once
// The frames of the Feishu long connection: one `Frame` per binary WebSocket
// message, in both directions, in the binary Protocol Buffers wire format,
// encoded and decoded by hand (two small messages), and the bridge status the
// page is shown.

#include "mavo_base/json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::feishu {

using Value = mavo_base::json::Value;

// One key/value pair of a frame.
struct Header {
    std::string key;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct Frame {
    std::uint64_t seq_id = 0;                     // 1
    std::uint64_t log_id = 0;                     // 2
    std::int32_t service = 0;                     // 3
    std::int32_t method = 0;                      // 4: 0 control, 1 data
    std::vector<Header> headers;                  // 5, order of arrival kept
    std::optional<std::string> payload_encoding;  // 6
    std::optional<std::string> payload_type;      // 7
    std::optional<std::string> payload;           // 8, bytes
    std::optional<std::string> log_id_new;        // 9
    bool operator==(const Frame&) const = default;

    // Reads one whole message; the error names the message and field.
    static std::expected<Frame, std::string> decode(std::string_view bytes);
    // The number of bytes `encode` appends.
    std::size_t encoded_length() const;
    // Appends the encoding to `out`; fails (writing nothing) when `out` cannot
    // grow by the encoded length within `limit` bytes in total.
    std::expected<void, std::string> encode(std::string& out, std::size_t limit) const;
    std::expected<void, std::string> encode(std::string& out) const { return encode(out, out.max_size()); }
};

// The value of the first header with exactly this key, if any.
std::optional<std::string> header_value(const Frame& frame, std::string_view key);

// The acknowledgement of a received frame: its ids, service, method and
// headers (but "sum" and "seq"), with the payload {"code":N,"data":null,"headers":{}}.
Frame response_frame(const Frame& received, std::int32_t code);

// The bridge status as the page sees it.
struct FeishuStatus {
    bool connected = false;
    std::optional<std::string> bot_name;
    std::optional<std::string> bot_open_id;
    std::optional<std::string> error;
    bool operator==(const FeishuStatus&) const = default;

    Value to_value() const;
    // Compact, members in the order connected, bot_name, bot_open_id, error.
    std::string to_text() const;
};

}  // namespace mavo_agent_lib::feishu
