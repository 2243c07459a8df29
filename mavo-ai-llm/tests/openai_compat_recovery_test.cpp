// Chunk salvage and the settling of tool-call arguments.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "openai_test_support.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace mavo_ai_llm {
namespace openai_compat_recovery_test {

using namespace test;
namespace oc = openai_compat;

// Text that parses as JSON is walked member by member. Only text that does not parse is searched
// with expressions, which take each field wherever it stands.
TEST(ChunkRecovery, ToolCallSalvage) {
    // Cut inside the arguments: the expression needs the closing quote.
    EXPECT_TRUE(oc::recover_tool_calls(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":"{\"a)").empty());
    // Pieces from two calls mix.
    auto mixed = oc::recover_tool_calls(R"(x "name":"first" y "arguments":"{}" "index": 7 "id":"q" "name":"second")");
    // Each expression takes its first match in the whole text, whatever call it belonged to. The
    // one result therefore has the name "first", although "second" stands closer to the id.
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].function.name, "first");
    EXPECT_EQ(mixed[0].function.arguments, "{}");
    EXPECT_EQ(mixed[0].index, 7u);
    EXPECT_EQ(mixed[0].id, "q");
    // The text holds no type; the expression path fills in "function" itself. The JSON path below
    // leaves a missing type as nullopt.
    EXPECT_EQ(mixed[0].type, "function");
    auto big = oc::recover_tool_calls(R"(broken "index":99999999999 "name":"n" "arguments":"a\"b")");
    ASSERT_EQ(big.size(), 1u);
    // 99999999999 does not fit into 32 bits. The index falls back to 0 and the call is kept.
    EXPECT_EQ(big[0].index, 0u);
    EXPECT_EQ(big[0].function.arguments, R"(a\"b)");
    // JSON path with an empty list: the expressions are not tried.
    EXPECT_TRUE(oc::recover_tool_calls(R"({"choices":[{"delta":{"tool_calls":[]}}],"x":"\"name\":\"n\",\"arguments\":\"\""})").empty());
    // Field by field.
    auto fields = oc::recover_tool_calls(
        R"({"choices":[{"delta":{"tool_calls":[{"index":"bad"},{"index":-1,"type":"","function":{"name":"","arguments":5}},{"index":3,"id":"","function":{}}]}}]})");
    // Three elements give two calls. The first has nothing usable beside its bad index and is
    // dropped. In the second, -1 becomes index 0, the empty type and name become nullopt, and the
    // number 5 given as arguments becomes an empty text.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].index, 0u);
    EXPECT_EQ(fields[0].type, std::nullopt);
    EXPECT_EQ(fields[0].function.name, std::nullopt);
    EXPECT_EQ(fields[0].function.arguments, "");
    // An element that reads as a fragment is taken as read.
    EXPECT_EQ(fields[1].index, 3u);
    // An empty id survives here because this element was read whole, while the field-by-field
    // reading above turns an empty name into nullopt.
    EXPECT_EQ(fields[1].id, "");
    EXPECT_EQ(fields[1].type, std::nullopt);
}

TEST(ChunkRecovery, ArgumentSalvageAndRecords) {
    EXPECT_EQ(oc::recover_args_regex(R"("arguments" : "x\"y")"), R"(x\"y)");
    // The closing quote may be missing, and then everything up to the end is taken. The tool-call
    // expressions above return nothing for such a cut text. The opening quote is required, as the
    // next check shows.
    EXPECT_EQ(oc::recover_args_regex(R"({"arguments":"{\"a\":)"), R"({\"a\":)");
    EXPECT_EQ(oc::recover_args_regex(R"({"arguments":)"), std::nullopt);
    EXPECT_EQ(oc::recover_args_regex("no args"), std::nullopt);

    // A member of the wrong kind falls back to its default and does not spoil the others: the id 5
    // becomes empty, the created value -1 becomes 0, and the model name is kept.
    auto lenient = oc::lenient_stream_response(Value::parse(R"({"id":5,"created":-1,"usage":null,"model":"m"})"), {});
    EXPECT_EQ(lenient.id, "");
    EXPECT_EQ(lenient.created, 0u);
    EXPECT_EQ(lenient.usage, std::nullopt);
    EXPECT_EQ(lenient.model, "m");
    // Nothing can be read from this payload, so the record carries only the model name handed in
    // by the caller.
    auto fallback = oc::fallback_stream_response("{not json", "model-x", {});
    EXPECT_EQ(fallback.model, "model-x");
    EXPECT_EQ(fallback.id, "");
    EXPECT_EQ(fallback.object, "");
}

struct ArgsCase {
    std::string name;
    std::string args;
    std::string expected;  // JSON text
    // Parts of log lines, each of which must appear exactly once. Further log lines do not fail
    // the case.
    std::vector<std::string> log_lines;
};

class ArgumentResolution : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ArgumentResolution, Table) {
    const auto& c = GetParam();
    LogCapture log;
    // Without a path there is no raw file to read back, so the result depends on the text alone.
    // Values are compared, not their spelling.
    EXPECT_EQ(oc::resolve_tool_arguments(c.args, 0, false, std::nullopt), Value::parse(c.expected));
    for (const auto& line : c.log_lines) EXPECT_EQ(log.count(line), 1u) << line;
}

// The brace count also sees braces inside strings, so {"a":"}"} is reported as 1 open and 2 close
// but still reads as it stands. {"a":{"b":1} has 2 open and 1 close and gets one brace added. With
// trailing text, the first complete object is cut out, 7 of 13 characters. A leading word is
// skipped up to the first brace. Valid JSON that is no object, such as 42, is returned unchanged,
// and what cannot be repaired becomes {}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentResolution,
    ::testing::Values(
        ArgsCase{"complete", R"({"a":1})", R"({"a":1})", {}},
        ArgsCase{"brace_in_string", R"({"a":"}"})", R"({"a":"}"})", {"Tool args has mismatched braces: 1 open, 2 close"}},
        ArgsCase{"missing_final_brace", R"({"a":{"b":1})", R"({"a":{"b":1}})",
                 {"[OPENAI_COMPAT] Tool args[0] is incomplete", "Full args preview",
                  "[OPENAI_COMPAT] Fixed args by adding 1 closing braces"}},
        ArgsCase{"trailing_text", R"({"a":1} extra)", R"({"a":1})", {"Extracted complete JSON[0] (len: 7 from 13)"}},
        ArgsCase{"leading_word", R"(call {"a":2})", R"({"a":2})", {"Tool args does NOT start with '{'"}},
        ArgsCase{"escaped_quote", R"({"a":"x\"}"} tail)", R"({"a":"x\"}"})", {}},
        ArgsCase{"no_brace", "plain", "{}", {"[OPENAI_COMPAT] Tool args[0] does NOT start with '{': 'plain'"}},
        ArgsCase{"more_closing", R"({"a":[}})", "{}", {"Tool args has mismatched braces: 1 open, 2 close"}},
        ArgsCase{"number", "42", "42", {}},
        ArgsCase{"empty_no_file", "", "{}", {}}),
    [](const auto& info) { return info.param.name; });

TEST(ArgumentResolution, EmptyArgumentsReadBackFromFile) {
    const tarnel_testsupport::ScratchFolder scratch("openai_compat_readback_");
    const auto path = scratch.path() / "stream.txt";
    {
        // The inner scope closes the file, so all of it is on disk before it is read back.
        std::ofstream out(path);
        // Of these lines the first and the last count for index 0. The read-back wants "data: "
        // with the space, unlike the stream reader, so the second line is passed over. The third
        // belongs to index 1. The done marker does not stop the search, and the last line counts
        // without a line feed.
        out << "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"k\\\":\"}}]}}]}\r\n"
            << "data:{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"skipped\"}}]}}]}\n"
            << "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"other\"}}]}}]}\n"
            << "data: [DONE]\n"
            << "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"3}\"}}]}}]}";
    }
    LogCapture log;
    EXPECT_EQ(oc::resolve_tool_arguments("", 0, false, path), Value::parse(R"({"k":3})"));
    EXPECT_EQ(log.count("Tool args[0] is empty, attempting recovery"), 1u);
    // {"k": has 5 characters and 3} has 2, which makes the 7.
    EXPECT_EQ(log.count("Recovered 7 chars for tool args[0]"), 1u);
    // Index 1 recovers the text "other", which is not JSON, so the arguments end up as an empty
    // object.
    EXPECT_EQ(oc::resolve_tool_arguments("", 1, false, path), Value::object());
    EXPECT_EQ(log.count("Recovered args still invalid"), 1u);
    // With the file gone, the same call that worked above logs the failure and gives an empty
    // object; it does not throw.
    std::filesystem::remove(path);
    EXPECT_EQ(oc::resolve_tool_arguments("", 0, false, path), Value::object());
    EXPECT_EQ(log.count("Failed to read raw SSE"), 1u);
}

}  // namespace openai_compat_recovery_test
}  // namespace mavo_ai_llm
