/*
 * Checks the process-wide user agent text, which is handed out as copies and may be replaced while
 * other threads read it, and truncate_chars, which cuts UTF-8 text by characters. Tests that set
 * the user agent restore the default, because the first one expects to find it.
 */
#include "mavo_ai_llm/lib/user_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mavo_ai_llm {
namespace user_agent_test {

TEST(UserAgent, DefaultThenSetAndEmptyKept) {
    EXPECT_EQ(user_agent(), "verurive/local");
    EXPECT_EQ(user_agent().size(), 14u);
    std::string copy = user_agent();
    set_user_agent("tarnel-test/1.0");
    EXPECT_EQ(user_agent(), "tarnel-test/1.0");
    EXPECT_EQ(copy, "verurive/local");  // an earlier copy is unaffected
    set_user_agent("");
    EXPECT_EQ(user_agent(), "");
    set_user_agent(default_user_agent);
}

TEST(UserAgent, ReadersSeeWholeValuesWhileWriting) {
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto v = user_agent();
                // The default is allowed too, since a reader may run before the first write. The
                // two values differ in letter and length, so a mixture matches none of the three.
                if (v != a && v != b && v != default_user_agent) torn.fetch_add(1);
            }
        });
    for (int i = 0; i < 5000; ++i) set_user_agent(i % 2 ? a : b);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    set_user_agent(default_user_agent);
}

TEST(TruncateChars, CountsCharactersNotBytes) {
    // The literal is split because a hex escape would otherwise swallow the "c" that follows.
    // Keeping 2 characters here means keeping 3 bytes.
    const std::string text = "a\xC3\xA9" "cde";  // "aécde": second char is two bytes
    struct Case {
        std::size_t n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, ""},
        {1, "a"},
        {2, "a\xC3\xA9"},
        {3, "a\xC3\xA9" "c"},
        {5, text},
        {10, text},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_chars(text, c.n), c.expected) << c.n;
    EXPECT_EQ(truncate_chars("", 3), "");
    // A four-byte character is kept whole.
    EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_chars("550e8400-e29b-41d4-a716-446655440000", 8), "550e8400");
}

}  // namespace user_agent_test
}  // namespace mavo_ai_llm
