#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace mavo_base::error {

// Text of the I/O error raised when bytes read as text are not UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// "<system text> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// The same for a system or generic error code; other categories give their
// own message.
std::string os_error_text(const std::error_code& ec);

// An I/O failure as a value. `code` holds the OS error number when the failure
// came from the system, 0 otherwise; `message` is the full display text.
struct IoError {
    int code = 0;
    std::string message;

    static IoError from_errno(int errnum);
    static IoError from_error_code(const std::error_code& ec);
    static IoError invalid_utf8();
    // A failure the program raises itself, shown as its message alone.
    static IoError other(std::string message);

    bool is_os_error() const noexcept { return code != 0; }
    bool is_not_found() const noexcept;
    const std::string& text() const noexcept { return message; }

    friend bool operator==(const IoError&, const IoError&) = default;
};

// Reads a whole file. Errors carry the OS error text.
std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);
// Reads a whole file that must be UTF-8 text; invalid UTF-8 gives
// kInvalidUtf8Text.
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

}  // namespace mavo_base::error
