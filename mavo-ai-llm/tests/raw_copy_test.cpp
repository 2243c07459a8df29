// The raw copy of an answer body: written as it arrives, named only when
// saved, with the request's key redacted however the text is cut.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <tarnel_testsupport/test_helpers.hpp>

#include <mavo_base/fs/folders.hpp>
#include <mavo_base/runtime/runtime.hpp>

#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "providers/raw_copy.hpp"

namespace mavo_ai_llm {
namespace raw_copy_test {

namespace oc = openai_compat;
namespace fs = std::filesystem;

const std::string kKey = "sk-abcdefgh12345678";

// Texts where the key sits at the edges, twice in a row, overlapping a
// near-copy of itself, and cut short at the end.
std::vector<std::string> texts() {
    return {
        "",
        "plain text without the key",
        kKey,
        "data: " + kKey + "\n\n",
        kKey + kKey + "x" + kKey,
        "sk-abcdefgh1234567" + kKey + "sk-abcdefgh1234567",
        "ss" + std::string("sk-abcdefgh12345678sk-abcdefgh12345678").substr(0, 30) + kKey.substr(0, 10),
        std::string(3000, 'a') + kKey + std::string(5, 'b') + kKey + "中文 😀 <tag>",
    };
}

TEST(RawCopy, RedactingInPartsGivesTheWholeRedaction) {
    for (const std::string& secret : {kKey, std::string("short")}) {
        for (const auto& text : texts()) {
            for (const auto& parts : tarnel_testsupport::cuts(text, 3, 23)) {
                std::string out, tail;
                for (const auto& part : parts) {
                    std::string joined = tail + part;
                    oc::redact_part(joined, secret, out, tail);
                }
                out += tail;
                EXPECT_EQ(out, oc::redact_secret(text, secret)) << text;
            }
        }
    }
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::optional<fs::path> save(oc::RawCopy& copy, fs::path path) {
    return mavo_base::runtime::block_on(copy.save(std::move(path)));
}

TEST(RawCopy, SavedFileHoldsEveryByteRedactedAndNothingShowsBefore) {
    auto dir = mavo_base::fs::create_temp_dir("rawcopy");
    ASSERT_TRUE(dir);
    int n = 0;
    for (const auto& text : texts()) {
        if (text.empty()) continue;
        for (const auto& parts : tarnel_testsupport::cuts(text, 3, 23)) {
            // Small batches: many hand-overs to the writer, some while it
            // is still writing the one before.
            oc::RawCopy copy(*dir, kKey, 7);
            bool moved = false;
            for (const auto& part : parts) {
                if ((moved = !moved)) copy.append(std::string(part));
                else copy.append(std::string_view(part));
            }
            EXPECT_EQ(copy.size(), text.size());
            EXPECT_EQ(entries(*dir), 0u);  // unnamed until saved
            const fs::path path = *dir / ("copy" + std::to_string(++n) + ".txt");
            auto saved = save(copy, path);
            ASSERT_EQ(saved, path);
            EXPECT_EQ(read_file(path), oc::redact_secret(text, kKey));
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            fs::remove(path);
        }
    }
    fs::remove_all(*dir);
}

TEST(RawCopy, ManyCopiesSavedAtOnceEachHoldTheirOwnText) {
    auto dir = mavo_base::fs::create_temp_dir("rawcopy");
    ASSERT_TRUE(dir);
    // More copies than the blocking pool has threads, all saved while
    // their writers may still be queued.
    constexpr int kCopies = 64;
    std::vector<std::unique_ptr<oc::RawCopy>> copies;
    std::vector<std::string> expected(kCopies);
    for (int i = 0; i < kCopies; ++i) {
        copies.push_back(std::make_unique<oc::RawCopy>(*dir, "", 32));
        for (int j = 0; j < 200; ++j) {
            std::string piece = "copy " + std::to_string(i) + " piece " + std::to_string(j) + "\n";
            expected[i] += piece;
            copies.back()->append(std::move(piece));
        }
    }
    using Handle = decltype(mavo_base::runtime::spawn_with_handle(copies[0]->save({})));
    std::vector<Handle> saves;
    for (int i = 0; i < kCopies; ++i)
        saves.push_back(mavo_base::runtime::spawn_with_handle(copies[i]->save(*dir / (std::to_string(i) + ".txt"))));
    for (int i = 0; i < kCopies; ++i) {
        const fs::path path = *dir / (std::to_string(i) + ".txt");
        EXPECT_EQ(saves[i].wait(), path);
        EXPECT_EQ(read_file(path), expected[i]);
    }
    copies.clear();
    fs::remove_all(*dir);
}

TEST(RawCopy, DroppedCopyLeavesNothing) {
    auto dir = mavo_base::fs::create_temp_dir("rawcopy");
    ASSERT_TRUE(dir);
    {
        oc::RawCopy copy(*dir, "", 16);
        for (int i = 0; i < 2000; ++i) copy.append(std::string(100, 'x'));
    }
    EXPECT_EQ(entries(*dir), 0u);
    fs::remove_all(*dir);
}

TEST(RawCopy, ExistingNameOrMissingFolderGivesNothing) {
    auto dir = mavo_base::fs::create_temp_dir("rawcopy");
    ASSERT_TRUE(dir);
    // A name that exists already (here a link planted by someone else) is
    // neither replaced nor followed.
    const fs::path target = *dir / "target";
    { std::ofstream(target) << "keep"; }
    const fs::path planted = *dir / "planted.txt";
    fs::create_symlink(target, planted);
    {
        oc::RawCopy copy(*dir, "", 4);
        copy.append(std::string("some body text"));
        EXPECT_FALSE(save(copy, planted));
    }
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(entries(*dir), 2u);
    {
        // Where no unnamed file can be made, the copy stays in memory and
        // fails only when its file cannot be written either.
        oc::RawCopy copy(*dir / "missing", "", 4);
        copy.append(std::string("some body text"));
        EXPECT_FALSE(save(copy, *dir / "missing" / "x.txt"));
    }
    {
        oc::RawCopy copy(*dir / "missing", kKey, 4);
        copy.append(std::string_view("a " + kKey));
        copy.append(std::string(" b"));
        EXPECT_EQ(save(copy, *dir / "kept.txt"), *dir / "kept.txt");
        EXPECT_EQ(read_file(*dir / "kept.txt"), "a [REDACTED] b");
    }
    fs::remove_all(*dir);
}

}  // namespace raw_copy_test
}  // namespace mavo_ai_llm
