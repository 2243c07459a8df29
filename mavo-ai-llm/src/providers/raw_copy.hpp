// The raw copy of an answer body, kept on disk as it arrives.
//
// A long answer is tens of megabytes. Holding it in memory and writing it
// whole when the body ends stalls the stream's thread on the disk for a good
// part of the reading time. Instead the decoded pieces are handed over here
// as they come; about a megabyte at a time they are written, on the blocking
// pool and in one large write, to an unnamed private file in the temporary
// folder. Only `save` gives that file its name, so a stream that fails or is
// dropped leaves nothing behind. Where the folder cannot hold unnamed files
// the pieces are kept in memory and written when `save` names the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mavo_ai_llm::openai_compat {

class RawCopy {
public:
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

    // Occurrences of `secret` become "[REDACTED]" in the file (as
    // redact_secret does on the whole text). The file is made in `folder`.
    RawCopy(std::filesystem::path folder, std::string secret, std::size_t batch_bytes = kBatchBytes);
    ~RawCopy();
    RawCopy(const RawCopy&) = delete;
    RawCopy& operator=(const RawCopy&) = delete;

    void append(std::string_view piece);
    void append(std::string&& piece);
    // Bytes appended so far.
    std::size_t size() const { return size_; }

    // Writes what is left and gives the file the name `path` (a new file,
    // never through an existing name or link); nothing on any failure.
    // Call once, at the end.
    boost::asio::awaitable<std::optional<std::filesystem::path>> save(std::filesystem::path path);

    struct State;

private:
    void hand_over();

    std::shared_ptr<State> state_;
    std::vector<std::string> batch_;
    std::size_t batch_size_ = 0;
    std::size_t size_ = 0;
    std::size_t batch_bytes_;
};

// Redaction of a text that arrives in parts: `text` is the held-back tail of
// the parts before followed by the next part. Appends to `out` what is final
// (with every occurrence of `secret` that starts there replaced) and leaves
// in `tail` the end that a later part could still complete into an
// occurrence. Fed the parts one after the other, with the last tail appended
// as it is, gives what redact_secret gives on the whole text.
void redact_part(std::string_view text, std::string_view secret, std::string& out, std::string& tail);

}  // namespace mavo_ai_llm::openai_compat
