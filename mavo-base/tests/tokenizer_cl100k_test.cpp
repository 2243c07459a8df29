// Token ids and counts of our cl100k_base encoder against the reference
// encoder of the npm package the rank table comes from, run by node on the
// same texts.

#include "mavo_base/tokenizer/cl100k.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mavo_base/process/process.hpp"
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace fs = std::filesystem;
using mavo_base::tokenizer::Cl100k;

namespace tokenizer_cl100k_test {

// Gives the shared encoder, or throws the load error so that the test fails with its message. The
// first star opens the result, the second follows the pointer it holds.
const Cl100k& encoder() {
    const auto& enc = Cl100k::shared();
    if (!enc) throw std::runtime_error(enc.error());
    return **enc;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Hand-picked texts: the places where word splitting and merging go wrong.
std::vector<std::string> fixed_texts() {
    // Special markers appear whole, cut short, nested and in the wrong case, because only the
    // exact spelling may be taken as a marker. The long runs of one character or pair give the
    // merging step many equal candidates.
    return {
        "",
        "a",
        "hello world",
        "Hello, World! How's it going? I'LL see, we'Re done, they'VE left.",
        "The quick brown fox jumps over the lazy dog.\n\nSecond paragraph.\r\nThird line\r\n",
        "日本語のテキストと中文文本，还有한국어 텍스트。",
        "混合 mixed 文本 text 123 四五六",
        "👍🏽 family: 👨‍👩‍👧‍👦 flags 🇯🇵🇫🇷 ok 🙂🙂🙂",
        "1234567890 3.14159 1e10 000123 ١٢٣ ½ ⅔",
        "<|endoftext|>",
        "before<|endoftext|>after",
        "<|endoftext|><|endoftext|><|fim_prefix|>a<|fim_middle|>b<|fim_suffix|>c<|endofprompt|>",
        "<|endoftext", "endoftext|>", "<|im_start|>user<|im_end|>", "<||>", "<|<|endoftext|>|>",
        "<|ENDOFTEXT|>", "< |endoftext| >",
        repeat(" ", 5000),
        repeat("\n", 300),
        "a" + repeat(" ", 40) + "b" + repeat("\t", 17) + "c   \n   d",
        "trailing spaces   ",
        "  leading spaces",
        "\r\n\r\n  \r\n",
        repeat("a", 3000),
        repeat("ab", 900),
        repeat("的", 700),
        repeat("!", 400),
        repeat("=-", 333),
        repeat("9", 1001),
        "x\u180Ey \u00A0z\u3000w\u2028v\u2029u\u0085t",
        "ſ 'ſ 'ſt 'K 'k \u212A",
        "function foo(bar) {\n    return bar * 2; // double\n}\n",
        "def f(x):\n\tif x < 3:\n\t\treturn \"<tag>\" + x\n",
        "Ünïcödé àccénts naïve café résumé Ångström",
        "Привет, мир! Здравствуйте.",
        "مرحبا بالعالم",
        "שלום עולם",
        "नमस्ते दुनिया",
        "combining: e\u0301 a\u0308 n\u0303 \u0301\u0301\u0301",
        "zero width: a\u200Bb\u200Cc\u200Dd\uFEFFe",
        "math: ∑∫∂√∞ ≤≥≠ α β γ",
        "mixed'quotes\"and`backticks'",
        "tab\there\vvertical\fformfeed",
    };
}

// Random texts drawn from many scripts, spaces, digits and marks, with a
// fixed seed so every run compares the same corpus.
std::vector<std::string> random_texts(std::size_t count) {
    // Pieces can join into something new: "<|", "endoftext" and "|>" in a row spell a marker, and
    // a combining mark attaches to whatever precedes it. The single space is listed twice and so
    // is drawn twice as often.
    const std::vector<std::string> pool = {
        "a", "b", "Z", "q", "e", "the", "ing", " ", " ", "  ", "\t", "\n", "\r\n", "\n\n", "0", "7", "42", "123456",
        ".", ",", "!", "?", "'", "'s", "'ll", "'D", "\"", "(", ")", "{", "}", "<", ">", "<|", "|>", "endoftext",
        "<|endoftext|>", "/", "\\", "#", "@", "_", "-", "—", "…", "·", "中", "文", "日本", "語", "の", "テ", "キ",
        "한", "국", "Ж", "д", "я", "ع", "ب", "α", "Ω", "é", "ü", "ß", "ſ", "\u0301", "\u00A0", "\u3000", "\u180E",
        "\u2028", "\u200B", "🙂", "👍", "🏽", "\u200D", "🇯", "🇵", "🎉", "✓", "™", "½", "٣", "४", "\u0085", "\v",
    };
    std::mt19937 rng(20240611);
    // Both ends of the range are included, hence the - 1.
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    // Counts pieces, not bytes; starting at 1 means no text is empty.
    std::uniform_int_distribution<int> len(1, 300);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string t;
        int n = len(rng);
        for (int k = 0; k < n; ++k) t += pool[pick(rng)];
        out.push_back(std::move(t));
    }
    return out;
}

// Runs the reference encoder over the texts; one id list per text.
std::vector<std::vector<std::uint32_t>> reference_ids(const std::vector<std::string>& texts) {
    // All texts go through one file and one node process, so a large corpus costs a single start.
    const tarnel_testsupport::ScratchFolder scratch("cl100k_ref_");
    const fs::path& dir = scratch.path();
    fs::path in = dir / "texts.json";
    {
        // The inner block closes the stream, which flushes the file before node reads it.
        std::ofstream f(in, std::ios::binary);
        // dump() throws on ill-formed UTF-8, so the texts given here must be valid. Broken bytes
        // are covered by a separate test.
        f << nlohmann::json(texts).dump();
    }
    mavo_base::process::Command cmd;
    const fs::path tokenizer = fs::path(TARNEL_SOURCE_DIR) / "mavo-base" / "tokenizer";
    cmd.argv = {TARNEL_NODE, (tokenizer / "reference.cjs").string(), "ids", in.string()};
    cmd.cwd = tokenizer;
    cmd.timeout = std::chrono::seconds(120);
    auto out = mavo_base::process::run(cmd);
    // The output is already held in out, so the folder can go before the checks below throw.
    fs::remove_all(dir);
    // A process that could not be run and one that ran but failed are told apart; only the second
    // has error output to show.
    if (!out) throw std::runtime_error("node did not start: " + out.error().message);
    if (!out->status.success()) throw std::runtime_error("reference encoder failed: " + out->err);
    return nlohmann::json::parse(out->out).get<std::vector<std::vector<std::uint32_t>>>();
}

// Shortens a text for a failure message and escapes its control characters. The cut at 80 bytes
// can split a character: in a run of three-byte characters it leaves 26 whole ones and two stray
// bytes. The replace handler writes U+FFFD for these, where the default would throw.
std::string shown(const std::string& s) {
    std::string t = s.size() > 80 ? s.substr(0, 80) + "..." : s;
    return nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void compare_with_reference(const std::vector<std::string>& texts) {
    auto expected = reference_ids(texts);
    // Must stop on a mismatch, because the loop indexes expected by the position in texts.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(encoder().encode(texts[i]), expected[i]) << "text " << i << ": " << shown(texts[i]);
        // count() is compared with the reference too, so it cannot drift from encode() unnoticed.
        EXPECT_EQ(encoder().count(texts[i]), expected[i].size()) << "text " << i << ": " << shown(texts[i]);
    }
}

TEST(Cl100k, TableLoads) {
    const auto& enc = Cl100k::shared();
    // The streamed error() is evaluated only if the assertion fails, which is the only time there
    // is an error to read.
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_GE((*enc)->rank_count(), 100000u);
}

TEST(Cl100k, MatchesReferenceOnFixedTexts) { compare_with_reference(fixed_texts()); }

TEST(Cl100k, MatchesReferenceOnRandomMixedTexts) { compare_with_reference(random_texts(400)); }

TEST(Cl100k, EndOfTextMarkerIsOneToken) {
    EXPECT_EQ(encoder().encode("<|endoftext|>"), std::vector<std::uint32_t>{100257});
    // One token each for "a", the marker and "b".
    EXPECT_EQ(encoder().count("a<|endoftext|>b"), 3u);
}

TEST(Cl100k, InvalidUtf8CountsAsItsRepairedText) {
    std::string bad = "ab\xff\xfe cd \xe4\xb8";
    // The bytes FF and FE are replaced one by one, but E4 B8 is a single cut-off character and
    // becomes one U+FFFD.
    EXPECT_EQ(encoder().count(bad), encoder().count("ab\xEF\xBF\xBD\xEF\xBF\xBD cd \xEF\xBF\xBD"));
}

TEST(Cl100k, DamagedBlobIsAnErrorNotACrash) {
    EXPECT_FALSE(Cl100k::from_blob("").has_value());
    EXPECT_FALSE(Cl100k::from_blob("TKR1").has_value());
    // The length is given because the text holds zero bytes; without it the string would end after
    // "TKR1" and repeat the case above.
    EXPECT_FALSE(Cl100k::from_blob(std::string("TKR1\x00\x00\x00\x00\x05\x00\x00\x00", 12)).has_value());
    EXPECT_FALSE(Cl100k::from_blob("XXXXwhatever").has_value());
}

}  // namespace tokenizer_cl100k_test
