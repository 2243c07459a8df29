/*
 * Pins down the exact wording and codes of operating system errors, then checks that reading files
 * reports the same texts. The first test needs no files; the others use a fixture that gives each
 * test its own temporary folder. The numbers and messages expected are those of Linux.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "mavo_base/error/os_error.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace error_os_error_test {

using namespace mavo_base::error;

TEST(OsError, TextsCarryTheSystemMessageAndNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    // This code is in the generic category and the next one in the system category; both must give
    // the same form of text.
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory)),
              "Is a directory (os error 21)");
    EXPECT_EQ(os_error_text(std::error_code(ENOTDIR, std::system_category())),
              "Not a directory (os error 20)");

    const IoError e = IoError::from_errno(ENOENT);
    EXPECT_TRUE(e.is_os_error());
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::permission_denied)).code,
              EACCES);
    EXPECT_EQ(IoError::invalid_utf8().message, "stream did not contain valid UTF-8");
    EXPECT_FALSE(IoError::invalid_utf8().is_os_error());
    EXPECT_EQ(IoError::other("custom").message, "custom");
}

class ReadText : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name goes into the folder's name, so leftovers can be traced to their test.
        dir_ = tarnel_testsupport::temp_folder("mavo_os_error_" + std::string(info->name()) + "_");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        // The unnamed stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned. Binary mode keeps them unchanged.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::filesystem::path dir_;
};

TEST_F(ReadText, ReadsUtf8Text) {
    // Holds a two-byte and a four-byte sequence beside plain ASCII.
    const std::string text = "caf\xC3\xA9\n\xF0\x9F\x98\x80";
    EXPECT_EQ(read_text_file(write("ok.txt", text)).value(), text);
    EXPECT_EQ(read_text_file(write("empty.txt", "")).value(), "");
    const std::string big(200'000, 'z');
    EXPECT_EQ(read_text_file(write("big.txt", big)).value(), big);
}

TEST_F(ReadText, InvalidUtf8AndOsFailuresGiveTheirTexts) {
    // The byte 0xFF cannot occur anywhere in valid UTF-8.
    auto bad = read_text_file(write("bad.txt", "abc\xFF"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
    // The bytes themselves are still readable.
    EXPECT_EQ(read_file_bytes(dir_ / "bad.txt").value(), "abc\xFF");

    auto missing = read_text_file(dir_ / "missing.txt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // Linux lets a folder be opened for reading and fails only at the read, so this covers an
    // error after a successful open.
    auto folder = read_text_file(dir_);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
}

}  // namespace error_os_error_test
