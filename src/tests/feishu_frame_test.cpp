// The long connection's frames: byte vectors of the wire format, our
// encodings read back by protoc, protoc's encodings read by us, the
// acknowledgement and the status text.
#include "src/feishu/frame.hpp"
#include "src/tests/app_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace mavo_agent_lib::feishu {
namespace feishu_frame_test {

// Takes ints so that bytes above 0x7F can stand in a braced list without a narrowing error. Each
// is cut to one char and pushed singly, so a 0x00 in the middle is kept, where a plain string
// literal would end at it.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// A failed encode is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value. The buffer starts empty, so the result holds this frame's bytes alone.
std::string encode(const Frame& f) {
    std::string out;
    EXPECT_TRUE(f.encode(out).has_value());
    return out;
}

// Runs each case both ways: the frame must give exactly these bytes, and the bytes must give back
// an equal frame. A field that is lost in both directions would still fail on the bytes.
TEST(FeishuFrame, WireFormCases) {
    struct Case {
        const char* name;
        Frame frame;
        std::string wire;
    };
    Frame empty;
    Frame empty_payload;
    empty_payload.payload = "";
    Frame minus_one;
    // An int32 is sign-extended to 64 bits before it becomes a varint. -1 is then 64 one bits:
    // nine bytes of 0xFF carry 63 of them and the last 0x01 carries the 64th, after the tag 0x20
    // (field 4, varint).
    minus_one.method = -1;
    Frame blank_header;
    // The entry itself is still written, as a tag and length 0, so the number of headers survives
    // the round trip. Its empty key and value take no bytes.
    blank_header.headers.push_back({"", ""});
    Frame value_only;
    value_only.headers.push_back({"", "ab"});
    Frame full;
    // 300 needs two varint bytes: the low seven bits are 0x2C, which becomes 0xAC with the
    // continuation bit, and 300 >> 7 is 0x02.
    full.seq_id = 300;
    full.log_id = 1;
    full.service = 7;
    full.method = 1;
    // The header body is 13 bytes (0x0D): the key takes 1 + 1 + 4 and the value 1 + 1 + 5.
    full.headers = {{"type", "event"}};
    // Set but empty, so it is written as 0x3A 0x00, while the unset payload and payload_encoding
    // leave no bytes at all.
    full.payload_type = "";
    full.log_id_new = "x";
    const Case cases[] = {
        {"nothing set is zero bytes", empty, ""},
        {"present empty payload", empty_payload, bytes({0x42, 0x00})},
        {"negative method takes ten bytes", minus_one,
         bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"blank header", blank_header, bytes({0x2A, 0x00})},
        {"header with only a value", value_only, bytes({0x2A, 0x04, 0x12, 0x02, 'a', 'b'})},
        {"every kind of field", full,
         bytes({0x08, 0xAC, 0x02, 0x10, 0x01, 0x18, 0x07, 0x20, 0x01, 0x2A, 0x0D, 0x0A, 0x04, 't', 'y', 'p', 'e', 0x12,
                0x05, 'e', 'v', 'e', 'n', 't', 0x3A, 0x00, 0x4A, 0x01, 'x'})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.frame), c.wire) << c.name;
        auto back = Frame::decode(c.wire);
        ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error();
        EXPECT_EQ(*back, c.frame) << c.name;
    }
    // Absent and empty payloads stay apart.
    EXPECT_FALSE(Frame::decode("")->payload.has_value());
    EXPECT_EQ(Frame::decode(bytes({0x42, 0x00}))->payload, std::optional<std::string>(""));
}

// What a decoder must do with input that is valid but unexpected: pass over unknown fields of each
// wire type, let the last value of a repeated single field win, and collect repeated headers in
// order.
TEST(FeishuFrame, DecodingSkipsUnknownFieldsAndKeepsRepeats) {
    // method 1, field 10 varint, field 15 blob, method 2, three headers, a
    // group (field 11) holding a varint and a nested group, a fixed64 and a
    // fixed32 (fields 12, 13).
    std::string wire = bytes({0x20, 0x01, 0x50, 0x96, 0x01, 0x7A, 0x03, 'a', 'b', 'c', 0x20, 0x02});
    // None of the headers has a value, which decodes as an empty one. The third is five bytes long
    // because field 3 (0x18 0x05), unknown to a header, follows its key.
    wire += bytes({0x2A, 0x03, 0x0A, 0x01, 'a', 0x2A, 0x03, 0x0A, 0x01, 'b', 0x2A, 0x05, 0x0A, 0x01, 'c', 0x18, 0x05});
    // The end tags must match their start tags: 0x5B is closed by 0x5C (field 11) and 0x0B by 0x0C
    // (field 1).
    wire += bytes({0x5B, 0x08, 0x01, 0x0B, 0x0C, 0x5C});
    // Eight and four bytes follow the two tags. Skipping the wrong number would make the decoder
    // read data bytes as tags.
    wire += bytes({0x61, 1, 2, 3, 4, 5, 6, 7, 8, 0x6D, 1, 2, 3, 4});
    auto f = Frame::decode(wire);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->method, 2);
    ASSERT_EQ(f->headers.size(), 3u);
    EXPECT_EQ(f->headers[0].key, "a");
    EXPECT_EQ(f->headers[2].key, "c");
    EXPECT_EQ(f->headers[2].value, "");
}

TEST(FeishuFrame, DecodingErrorsNameTheField) {
    struct Case {
        const char* name;
        std::string wire;
        const char* expected;
    };
    // Inputs that differ in where they break. A 64-bit varint has at most ten bytes, so eleven are
    // refused even though they end properly. The header with length 2 announces a five-byte key;
    // those five bytes do exist in the buffer, but outside the header, so the limit has to be the
    // header's end and not the buffer's.
    const Case cases[] = {
        {"truncated varint", bytes({0x08, 0x80}), "Frame.seq_id"},
        {"varint of eleven bytes", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
         "Frame.seq_id"},
        {"wrong wire type", bytes({0x22, 0x00}), "Frame.method: invalid wire type: LengthDelimited (expected Varint)"},
        {"length past the end", bytes({0x42, 0x05, 'a'}), "Frame.payload"},
        {"bad header key text", bytes({0x2A, 0x03, 0x0A, 0x01, 0xFF}), "Frame.headers: Header.key"},
        {"header field past its body", bytes({0x2A, 0x02, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'}), "Frame.headers"},
        {"field number zero", bytes({0x00, 0x00}), "invalid field number"},
        {"wire type 7", bytes({0x0F}), "invalid wire type value: 7"},
        {"invalid text", bytes({0x32, 0x01, 0xC0}), "Frame.payload_encoding"},
        {"end group alone", bytes({0x5C}), "end group"},
    };
    for (const auto& c : cases) {
        auto r = Frame::decode(c.wire);
        ASSERT_FALSE(r.has_value()) << c.name;
        // The expected text is looked for anywhere in the error, so wording around the field's
        // name may change without breaking the cases.
        EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
    }
}

// Writes all start tags and then all end tags, which nests the groups inside each other. Each tag
// is one byte, so field must be at most 15: field 11 gives 0x5B and 0x5C.
std::string nested_groups(int depth, int field) {
    std::string s;
    for (int i = 0; i < depth; ++i) s.push_back(static_cast<char>((field << 3) | 3));
    for (int i = 0; i < depth; ++i) s.push_back(static_cast<char>((field << 3) | 4));
    return s;
}

TEST(FeishuFrame, GroupNestingStopsAtOneHundredLevels) {
    EXPECT_TRUE(Frame::decode(nested_groups(100, 11)).has_value());
    EXPECT_FALSE(Frame::decode(nested_groups(101, 11)).has_value());
    // A header's unknown fields start one level down.
    auto in_header = [](int depth) {
        // Field 3 is not part of a header, so the groups are skipped as unknown. For depth 99 the
        // body is 198 bytes and its length is written as 0xC6 0x01 (198 & 0x7F is 0x46, plus the
        // continuation bit, then 198 >> 7 is 1).
        std::string body = nested_groups(depth, 3);
        // Both lengths used here take two varint bytes.
        return bytes({0x2A, static_cast<int>(body.size() & 0x7F) | 0x80, static_cast<int>(body.size() >> 7)}) + body;
    };
    // The header counts as one level: 99 + 1 still meets the limit of 100, and 100 + 1 exceeds it.
    EXPECT_TRUE(Frame::decode(in_header(99)).has_value());
    EXPECT_FALSE(Frame::decode(in_header(100)).has_value());
}

TEST(FeishuFrame, EncodingRefusesABufferThatCannotGrow) {
    Frame f;
    f.payload = "hello";
    std::string out = "ab";
    // The limit covers the whole buffer, including the two bytes already in it, so three remain.
    // The payload needs seven: tag, length and five letters. The buffer must come back unchanged,
    // without half a frame at its end.
    auto r = f.encode(out, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("required: 7, remaining: 3"), std::string::npos) << r.error();
    EXPECT_EQ(out, "ab");
}

TEST(FeishuFrame, AcknowledgementKeepsIdsAndHeadersButSumAndSeq) {
    Frame in;
    in.seq_id = 9;
    in.log_id = 8;
    in.service = 3;
    in.method = 1;
    // The two headers to be dropped stand between two that stay, so the check also covers the
    // order of the rest.
    in.headers = {{"type", "event"}, {"sum", "2"}, {"seq", "0"}, {"trace_id", "t-1"}};
    in.payload_type = "json";
    in.payload_encoding = "none";
    in.payload = "{}";
    in.log_id_new = "new";
    Frame ack = response_frame(in, 200);
    EXPECT_EQ(ack.seq_id, 9u);
    EXPECT_EQ(ack.log_id, 8u);
    EXPECT_EQ(ack.service, 3);
    EXPECT_EQ(ack.method, 1);
    EXPECT_EQ(ack.log_id_new, std::optional<std::string>("new"));
    EXPECT_EQ(ack.headers, (std::vector<Header>{{"type", "event"}, {"trace_id", "t-1"}}));
    EXPECT_FALSE(ack.payload_type.has_value());
    EXPECT_FALSE(ack.payload_encoding.has_value());
    EXPECT_EQ(ack.payload, std::optional<std::string>(R"({"code":200,"data":null,"headers":{}})"));
    // Only the code follows the argument; data and headers keep the same fixed form.
    EXPECT_EQ(response_frame(in, 500).payload, std::optional<std::string>(R"({"code":500,"data":null,"headers":{}})"));
}

TEST(FeishuFrame, StatusTextKeepsItsMemberOrder) {
    // Unset members are written as null and not left out, so a reader finds all four in each
    // status.
    EXPECT_EQ(FeishuStatus{}.to_text(), R"({"connected":false,"bot_name":null,"bot_open_id":null,"error":null})");
    FeishuStatus s{true, "机器人 <b>", "ou_1", std::nullopt};
    EXPECT_EQ(s.to_text(), R"({"connected":true,"bot_name":"机器人 <b>","bot_open_id":"ou_1","error":null})");
}

// --- against protoc -----------------------------------------------------------------

class WithProtoc : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing protoc gives one clear
    // message and not a series of failed commands.
    void SetUp() override {
        ASSERT_EQ(std::system("command -v protoc >/dev/null 2>&1"), 0) << "protoc is missing: scripts/setup.sh installs it";
        dir = home.path() / "proto";
        std::filesystem::create_directories(dir);
        testing::write_file(dir / "frame.proto", R"(syntax = "proto2";
message Header { required string key = 1; required string value = 2; }
message Frame {
  required uint64 SeqID = 1; required uint64 LogID = 2; required int32 service = 3; required int32 method = 4;
  repeated Header headers = 5; optional string payload_encoding = 6; optional string payload_type = 7;
  optional bytes payload = 8; optional string LogIDNew = 9;
}
)");
    }
    // Runs protoc inside the temporary directory, so the schema can be named without a path. The
    // three work files are overwritten by each call, and protoc's own error text is shown when it
    // fails.
    std::string run(const std::string& args, const std::string& input) {
        testing::write_file(dir / "in.bin", input);
        std::string cmd = "cd '" + dir.string() + "' && protoc " + args + " < in.bin > out.bin 2> err.txt";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << testing::read_file(dir / "err.txt");
        return testing::read_file(dir / "out.bin");
    }
    testing::TempHome home;
    std::filesystem::path dir;
};

TEST_F(WithProtoc, OurEncodingReadsBackThroughDecodeRaw) {
    Frame f;
    f.seq_id = 5;
    f.method = -1;
    f.headers = {{"type", "event"}, {"k", "值"}};
    f.payload = "{\"a\":1}";
    f.log_id_new = "n";
    std::string raw = run("--decode_raw", encode(f));
    EXPECT_NE(raw.find("1: 5\n"), std::string::npos) << raw;
    // Without a schema protoc prints a varint as an unsigned 64-bit number, so -1 shows as 2^64 -
    // 1.
    EXPECT_NE(raw.find("4: 18446744073709551615\n"), std::string::npos) << raw;
    // (protoc guesses that "event" might be a nested message, so the header
    // holding the CJK value is the one compared as text.)
    EXPECT_NE(raw.find("5 {\n  1: \"type\"\n"), std::string::npos) << raw;
    // protoc prints bytes outside ASCII as octal escapes: the character is E5 80 BC in UTF-8,
    // which is 345 200 274.
    EXPECT_NE(raw.find("5 {\n  1: \"k\"\n  2: \"\\345\\200\\274\"\n}"), std::string::npos) << raw;
    EXPECT_NE(raw.find("8: \"{\\\"a\\\":1}\""), std::string::npos) << raw;
    EXPECT_NE(raw.find("9: \"n\""), std::string::npos) << raw;
}

TEST_F(WithProtoc, FramesMadeByProtocDecode) {
    // All four required fields are nonzero. Our encoder leaves zeros out, so a zero here would be
    // missing for protoc when it reads the acknowledgement below.
    std::string text = R"(SeqID: 77 LogID: 66 service: 2 method: 1
headers { key: "type" value: "event" } headers { key: "sum" value: "1" }
payload_type: "json" payload: "{\"x\":\"中\"}" LogIDNew: "ln")";
    std::string wire = run("--encode=Frame frame.proto", text);
    auto f = Frame::decode(wire);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->seq_id, 77u);
    EXPECT_EQ(f->log_id, 66u);
    EXPECT_EQ(f->service, 2);
    EXPECT_EQ(f->method, 1);
    EXPECT_EQ(f->headers, (std::vector<Header>{{"type", "event"}, {"sum", "1"}}));
    EXPECT_EQ(f->payload_type, std::optional<std::string>("json"));
    EXPECT_EQ(f->payload, std::optional<std::string>("{\"x\":\"中\"}"));
    EXPECT_EQ(f->log_id_new, std::optional<std::string>("ln"));
    // Our acknowledgement is read by protoc with the same schema.
    std::string back = run("--decode=Frame frame.proto", encode(response_frame(*f, 200)));
    EXPECT_NE(back.find("SeqID: 77"), std::string::npos) << back;
    // The header name is searched with its quotes, as protoc prints a header's key.
    EXPECT_EQ(back.find("\"sum\""), std::string::npos) << back;
    EXPECT_NE(back.find(R"(payload: "{\"code\":200,\"data\":null,\"headers\":{}}")"), std::string::npos) << back;
}

}  // namespace feishu_frame_test
}  // namespace mavo_agent_lib::feishu
