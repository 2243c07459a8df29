/*
 * Pins the text that CoreError shows for each way of making one: a prefix for the kind, then the
 * message. Kinds with a plain message are checked through a table, the I/O, JSON and nested errors
 * one by one. These strings are compared whole, so a change of wording fails here.
 */
#include "mavo_ai_core/error.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace error_test {

using mavo_ai_core::CoreError;
using mavo_ai_core::IoError;

TEST(CoreError, MessageKindsShowPrefixAndMessageOnly) {
    struct Case {
        CoreError error;
        std::string text;
    };
    const Case cases[] = {
        {CoreError::configuration("bad"), "Configuration error: bad"},
        {CoreError::session("No current leaf"), "Session error: No current leaf"},
        {CoreError::tool("t"), "Tool error: t"},
        {CoreError::extension("e"), "Extension error: e"},
        {CoreError::skill("s"), "Skill error: s"},
        {CoreError::agent("a"), "Agent error: a"},
        {CoreError::network("error sending request for url (https://x/)"),
         "Network error: error sending request for url (https://x/)"},
        {CoreError::file_walk("loop"), "File walk error: loop"},
        {CoreError::session(""), "Session error: "},
    };
    // Both ways of printing have to agree, to_string and the fmt formatter. The empty message
    // shows that the prefix and its trailing space stay.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

// Just the error made from an errno carries a code.
TEST(CoreError, IoErrorShowsSystemTextAndCode) {
    CoreError e = IoError::from_errno(EACCES);
    EXPECT_EQ(e.kind(), CoreError::Kind::Io);
    EXPECT_EQ(e.to_string(), "IO error: Permission denied (os error 13)");
    CoreError own = IoError::other("background task failed");
    EXPECT_EQ(own.to_string(), "IO error: background task failed");
}

TEST(CoreError, SerializationShowsReaderMessageWithPosition) {
    CoreError e = mavo_ai_core::JsonError{"expected value at line 1 column 1", 1, 1};
    EXPECT_EQ(e.kind(), CoreError::Kind::Serialization);
    // The position is already in the message and isn't added a second time.
    EXPECT_EQ(e.to_string(), "Serialization error: expected value at line 1 column 1");
}

TEST(CoreError, OtherShowsOutermostMessageOnly) {
    auto e = CoreError::other(mavo_ai_core::OtherError{"outer", {"middle", "root cause"}});
    EXPECT_EQ(e.to_string(), "Other error: outer");
}

}  // namespace error_test
