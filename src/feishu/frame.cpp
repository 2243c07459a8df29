/*
 * Converts frames between `Frame` objects and Protocol Buffers bytes, builds acknowledgements and
 * renders the bridge status as JSON. Decoding moves a `Reader` over the input: a key is read, its
 * field number picks the member and its wire type is checked, and fields with other numbers are
 * skipped. Encoding measures the frame first and then appends it, so the length helpers and the
 * writing code must agree byte for byte. Malformed input comes back as an error text that grows a
 * prefix on its way up to `Frame::decode`.
 */
#include "src/feishu/frame.hpp"

#include "mavo_base/json/writer.hpp"
#include "mavo_base/text/utf8.hpp"

#include <fmt/format.h>

namespace mavo_agent_lib::feishu {

namespace {

// Groups nested deeper than this (counted from the frame) are refused.
constexpr int kMaxDepth = 100;

// The values are those of the wire format, held in the low three bits of a key.
enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

std::string_view wire_name(std::uint32_t w) {
    switch (w) {
    case Varint: return "Varint";
    case Fixed64: return "SixtyFourBit";
    case Len: return "LengthDelimited";
    case StartGroup: return "StartGroup";
    case EndGroup: return "EndGroup";
    case Fixed32: return "ThirtyTwoBit";
    default: return "Invalid";
    }
}

// A cursor over borrowed bytes, which must outlive the reader and the views it returns. `pos`
// never passes the end, because each method checks before it advances; that is why `in.size() -
// pos` cannot wrap.
struct Reader {
    std::string_view in;
    std::size_t pos = 0;

    bool done() const { return pos >= in.size(); }

    // Seven bits per byte, lowest group first, with the top bit set while more follow. Bytes 0xAC
    // 0x02 give 44 + (2 << 7) = 300.
    std::expected<std::uint64_t, std::string> varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (pos >= in.size()) return std::unexpected(std::string("buffer underflow (truncated varint)"));
            auto b = static_cast<std::uint8_t>(in[pos++]);
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        return std::unexpected(std::string("invalid varint (longer than ten bytes)"));
    }

    std::expected<std::string_view, std::string> bytes() {
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        // Compared with what is left instead of adding `pos` and the length, since a huge length
        // from the input could wrap the sum and pass.
        if (*len > in.size() - pos) return std::unexpected(std::string("buffer underflow (length past the end)"));
        auto out = in.substr(pos, static_cast<std::size_t>(*len));
        pos += static_cast<std::size_t>(*len);
        return out;
    }

    std::expected<void, std::string> fixed(std::size_t n) {
        if (in.size() - pos < n) return std::unexpected(std::string("buffer underflow (fixed-width value)"));
        pos += n;
        return {};
    }
};

struct Key {
    std::uint32_t field;
    std::uint32_t wire;
};

// A key is the field number shifted left by three, plus the wire type: 0x2A (42) gives field 5,
// wire type 2. Keys are limited to 32 bits, so a field number is at most 536870911.
std::expected<Key, std::string> read_key(Reader& r) {
    auto k = r.varint();
    if (!k) return std::unexpected(k.error());
    if (*k > 0xFFFFFFFFull) return std::unexpected(fmt::format("invalid key value: {}", *k));
    auto wire = static_cast<std::uint32_t>(*k & 7);
    auto field = static_cast<std::uint32_t>(*k >> 3);
    if (wire > 5) return std::unexpected(fmt::format("invalid wire type value: {}", wire));
    if (field == 0) return std::unexpected(std::string("invalid field number: 0"));
    return Key{field, wire};
}

// Skips one unknown field whose key has been read; `depth` counts the groups
// (and messages) entered so far from the frame.
std::expected<void, std::string> skip(Reader& r, Key key, int depth) {
    switch (key.wire) {
    case Varint: {
        auto v = r.varint();
        if (!v) return std::unexpected(v.error());
        return {};
    }
    case Fixed64: return r.fixed(8);
    case Fixed32: return r.fixed(4);
    // The content is jumped over unread, so messages nested inside it do not count towards the
    // depth.
    case Len: {
        auto b = r.bytes();
        if (!b) return std::unexpected(b.error());
        return {};
    }
    case StartGroup: {
        // Nesting comes from the input, so this bounds the recursion. A group directly in the
        // frame arrives with depth 0, so 100 nested groups pass and the 101st is refused.
        if (depth >= kMaxDepth) return std::unexpected(std::string("recursion limit reached"));
        for (;;) {
            if (r.done()) return std::unexpected(std::string("unexpected end of group"));
            auto inner = read_key(r);
            if (!inner) return std::unexpected(inner.error());
            // A group ends only at an end key with its own field number; inner groups consume
            // their own end keys in the recursive call.
            if (inner->wire == EndGroup) {
                if (inner->field != key.field) return std::unexpected(std::string("unexpected end group tag"));
                return {};
            }
            auto s = skip(r, *inner, depth + 1);
            if (!s) return s;
        }
    }
    case EndGroup: return std::unexpected(std::string("unexpected end group tag"));
    default: return std::unexpected(fmt::format("invalid wire type value: {}", key.wire));
    }
}

std::string wire_mismatch(Key key, std::uint32_t expected) {
    return fmt::format("invalid wire type: {} (expected {})", wire_name(key.wire), wire_name(expected));
}

// Takes a length-delimited field and copies it, since the view points into the caller's input. The
// UTF-8 check is what separates this from reading plain bytes.
std::expected<std::string, std::string> text(Reader& r) {
    auto b = r.bytes();
    if (!b) return std::unexpected(b.error());
    if (!mavo_base::text::is_valid_utf8(*b))
        return std::unexpected(std::string("invalid string value: data is not UTF-8 encoded"));
    return std::string(*b);
}

// Works on the header's bytes alone, so a bad length inside cannot reach into the rest of the
// frame. A missing key or value stays empty, and if one is repeated the last wins.
std::expected<Header, std::string> decode_header(std::string_view body) {
    Reader r{body};
    Header h;
    while (!r.done()) {
        auto key = read_key(r);
        if (!key) return std::unexpected(key.error());
        if (key->field == 1 || key->field == 2) {
            const char* name = key->field == 1 ? "key" : "value";
            if (key->wire != Len) return std::unexpected(fmt::format("Header.{}: {}", name, wire_mismatch(*key, Len)));
            auto t = text(r);
            if (!t) return std::unexpected(fmt::format("Header.{}: {}", name, t.error()));
            (key->field == 1 ? h.key : h.value) = std::move(*t);
        } else {
            // A header's own unknown fields start one level below the frame.
            auto s = skip(r, *key, 1);
            if (!s) return std::unexpected(fmt::format("Header: {}", s.error()));
        }
    }
    return h;
}

// Indexed by field number, so the order matters. Entry 0 only fills the gap, as `read_key` refuses
// field 0.
constexpr std::string_view kFieldNames[] = {"",        "seq_id",           "log_id",       "service",
                                            "method",  "headers",          "payload_encoding",
                                            "payload_type", "payload",     "log_id_new"};

// Must agree with `put_varint`: 127 takes one byte, 300 takes two, and zero still takes one.
std::size_t varint_len(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The reverse of `Reader::varint`: 300 is written as 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Sign-extends to 64 bits, as the wire format requires for int32: -1 becomes ten bytes on the
// wire. `Frame::decode` keeps the low 32 bits, which gives -1 back.
std::uint64_t as_varint(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// One key byte, the length and the content: 200 bytes take 1 + 2 + 200 = 203. A single key byte is
// enough only for field numbers up to 15.
std::size_t len_field(std::size_t n) { return 1 + varint_len(n) + n; }

// Leaves out an empty key or value just as `encode` does. The result is also written as the
// header's length prefix, so a mismatch would corrupt the message.
std::size_t header_body_len(const Header& h) {
    std::size_t n = 0;
    if (!h.key.empty()) n += len_field(h.key.size());
    if (!h.value.empty()) n += len_field(h.value.size());
    return n;
}

// `key` is the finished key byte, with the wire type included, not the field number.
void put_len(std::string& out, char key, std::string_view bytes) {
    out.push_back(key);
    put_varint(out, bytes.size());
    out.append(bytes);
}

}  // namespace

std::expected<Frame, std::string> Frame::decode(std::string_view bytes) {
    Reader r{bytes};
    Frame f;
    // Indexes `kFieldNames`, so it may only be called for fields 1 to 9. A header sent as a varint
    // ends in "Frame.headers: invalid wire type: Varint (expected LengthDelimited)".
    auto fail = [](std::uint32_t field, const std::string& e) {
        return std::unexpected(fmt::format("failed to decode Protobuf message: Frame.{}: {}", kFieldNames[field], e));
    };
    while (!r.done()) {
        auto key = read_key(r);
        if (!key) return std::unexpected(fmt::format("failed to decode Protobuf message: Frame: {}", key.error()));
        const std::uint32_t fld = key->field;
        if (fld >= 1 && fld <= 4) {
            if (key->wire != Varint) return fail(fld, wire_mismatch(*key, Varint));
            auto v = r.varint();
            if (!v) return fail(fld, v.error());
            if (fld == 1) f.seq_id = *v;
            else if (fld == 2) f.log_id = *v;
            else if (fld == 3) f.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
            else f.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        } else if (fld >= 5 && fld <= 9) {
            if (key->wire != Len) return fail(fld, wire_mismatch(*key, Len));
            if (fld == 5) {
                auto body = r.bytes();
                if (!body) return fail(fld, body.error());
                auto h = decode_header(*body);
                if (!h) return fail(fld, h.error());
                // Headers add up, while any other field that is repeated keeps its last value.
                f.headers.push_back(std::move(*h));
            } else if (fld == 8) {
                // The payload is raw bytes, so it gets no UTF-8 check. One that is present but
                // empty is stored as an empty string, distinct from an absent one.
                auto b = r.bytes();
                if (!b) return fail(fld, b.error());
                f.payload = std::string(*b);
            } else {
                auto t = text(r);
                if (!t) return fail(fld, t.error());
                if (fld == 6) f.payload_encoding = std::move(*t);
                else if (fld == 7) f.payload_type = std::move(*t);
                else f.log_id_new = std::move(*t);
            }
        } else {
            // Unknown fields are checked for form and then dropped, so encoding the frame again
            // does not bring them back.
            auto s = skip(r, *key, 0);
            if (!s) return std::unexpected(fmt::format("failed to decode Protobuf message: Frame: {}", s.error()));
        }
    }
    return f;
}

// Mirrors `encode` condition by condition; a field added to one must be added to the other, or the
// capacity check and the reserve go wrong.
std::size_t Frame::encoded_length() const {
    std::size_t n = 0;
    if (seq_id) n += 1 + varint_len(seq_id);
    if (log_id) n += 1 + varint_len(log_id);
    if (service) n += 1 + varint_len(as_varint(service));
    if (method) n += 1 + varint_len(as_varint(method));
    // A header with both parts empty still takes two bytes, key and zero length, so the number of
    // headers survives a round trip.
    for (const auto& h : headers) n += len_field(header_body_len(h));
    // Tests presence, not content: an optional that holds an empty string is still written, unlike
    // a zero number.
    for (const auto* o : {&payload_encoding, &payload_type, &payload, &log_id_new})
        if (*o) n += len_field((*o)->size());
    return n;
}

std::expected<void, std::string> Frame::encode(std::string& out, std::size_t limit) const {
    const std::size_t need = encoded_length();
    // `limit` includes the bytes already in `out`. With 10 there and a limit of 100, 90 remain, so
    // a frame of 95 is refused. If `out` is already past the limit, the result is 0 instead of a
    // wrapped difference.
    const std::size_t remaining = limit > out.size() ? limit - out.size() : 0;
    if (need > remaining)
        return std::unexpected(fmt::format("insufficient buffer capacity (required: {}, remaining: {})", need, remaining));
    out.reserve(out.size() + need);
    // Fields go out in ascending order, each led by its key byte: 0x08 is field 1 as a varint (1
    // << 3 | 0), and 0x2A below is field 5 with a length (5 << 3 | 2). Zero numbers are left out
    // and decode back to the default.
    if (seq_id) {
        out.push_back(0x08);
        put_varint(out, seq_id);
    }
    if (log_id) {
        out.push_back(0x10);
        put_varint(out, log_id);
    }
    if (service) {
        out.push_back(0x18);
        put_varint(out, as_varint(service));
    }
    if (method) {
        out.push_back(0x20);
        put_varint(out, as_varint(method));
    }
    for (const auto& h : headers) {
        out.push_back(0x2A);
        put_varint(out, header_body_len(h));
        if (!h.key.empty()) put_len(out, 0x0A, h.key);
        if (!h.value.empty()) put_len(out, 0x12, h.value);
    }
    if (payload_encoding) put_len(out, 0x32, *payload_encoding);
    if (payload_type) put_len(out, 0x3A, *payload_type);
    if (payload) put_len(out, 0x42, *payload);
    if (log_id_new) put_len(out, 0x4A, *log_id_new);
    return {};
}

std::optional<std::string> header_value(const Frame& frame, std::string_view key) {
    for (const auto& h : frame.headers)
        if (h.key == key) return h.value;
    // No such header, which differs from a header whose value is empty.
    return std::nullopt;
}

// The payload encoding and type of the received frame are not carried over, so they stay unset and
// are not encoded.
Frame response_frame(const Frame& received, std::int32_t code) {
    Frame ack;
    ack.seq_id = received.seq_id;
    ack.log_id = received.log_id;
    ack.service = received.service;
    ack.method = received.method;
    ack.log_id_new = received.log_id_new;
    for (const auto& h : received.headers)
        if (h.key != "sum" && h.key != "seq") ack.headers.push_back(h);
    // The doubled braces are fmt's escapes for single ones: code 200 gives
    // {"code":200,"data":null,"headers":{}}.
    ack.payload = fmt::format(R"({{"code":{},"data":null,"headers":{{}}}})", code);
    return ack;
}

Value FeishuStatus::to_value() const {
    // An unset text becomes null, so all four members are present whatever the state.
    auto opt = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); };
    return Value{{"connected", connected}, {"bot_name", opt(bot_name)}, {"bot_open_id", opt(bot_open_id)},
                 {"error", opt(error)}};
}

std::string FeishuStatus::to_text() const {
    std::string out;
    mavo_base::json::Writer w(out, false);
    // Writes the key and its value together, with null for an unset text, to match what `to_value`
    // gives.
    auto opt = [&](std::string_view k, const std::optional<std::string>& s) {
        w.key(k);
        if (s) w.string(*s);
        else w.null();
    };
    w.begin_object();
    w.key("connected");
    w.boolean(connected);
    opt("bot_name", bot_name);
    opt("bot_open_id", bot_open_id);
    opt("error", error);
    w.end_object();
    return out;
}

}  // namespace mavo_agent_lib::feishu
