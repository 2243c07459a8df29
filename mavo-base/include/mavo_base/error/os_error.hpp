#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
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

// A file opened for reading that is known to be a regular file. Opening never
// waits: a named pipe, a device or a socket is refused from its metadata
// before it is opened (opening some devices acts on the device), and the
// opened file is checked again, so a path swapped in between is refused too.
// The descriptor stays non-blocking, which regular files ignore; the few
// pseudo files that claim to be regular but would wait for data (such as the
// kernel log) answer "Resource temporarily unavailable" instead of waiting.
class RegularFile {
public:
    static std::expected<RegularFile, IoError> open(const std::filesystem::path& path);
    // `open` for a path that a folder listing has just given as a regular
    // file: the look-up before opening is left out, the check of the opened
    // file is not (anything else is closed at once and refused).
    static std::expected<RegularFile, IoError> open_listed(const std::filesystem::path& path);

    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    int fd() const noexcept { return fd_; }
    // The metadata of the opened file.
    const struct stat& status() const noexcept { return st_; }
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(st_.st_size); }

    // Reads up to `n` bytes; 0 at the end of the file.
    std::expected<std::size_t, IoError> read_some(char* buf, std::size_t n);
    // Reads the rest of the file, failing when it holds more than `max_bytes`.
    std::expected<std::string, IoError> read_all(std::uint64_t max_bytes);

private:
    RegularFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    int fd_ = -1;
    struct stat st_{};
};

// "Not a regular file: {path} is a named pipe (FIFO)" and the like.
std::string not_regular_file_text(const std::filesystem::path& path, mode_t mode);

// "File too large: {size} bytes (at most {limit} bytes are read)".
std::string file_too_large_text(std::uint64_t size, std::uint64_t limit);

// A regular file of at most `max_bytes` bytes, read whole; anything else is
// refused without waiting (see RegularFile).
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes);
// The same for a file that must be UTF-8 text.
std::expected<std::string, IoError> read_regular_text_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes);

}  // namespace mavo_base::error
