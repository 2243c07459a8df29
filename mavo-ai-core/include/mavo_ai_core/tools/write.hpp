#pragma once

// The write tool, and the procedures it shares with the edit tool: hashing,
// the line listing of a change and the verified replacement of a file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools {

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// The whole-file line listing from `old_text` to `new_text`: each line with
// its own ending, prefixed " " (unchanged), "-" (only old) or "+" (only new);
// in a replaced run all "-" lines come before the "+" lines. A minimal
// listing (Myers' algorithm over whole lines, compared byte for byte) while
// the comparison stays within its work budget; past it, the part not yet
// compared is listed as its old lines removed and its new lines added.
std::string format_line_diff(std::string_view old_text, std::string_view new_text);

// Lines separated by "\n"; a final line ending starts no further line; an
// empty text has none.
std::size_t count_lines(std::string_view text);

// Replaces the file `name` in the checked `folder` with `bytes` through a
// temporary file beside it, flushed to disk, given the file's mode and renamed
// into place, every step through the folder's handle (`shown` names the file
// in messages). Then reads the file
// back and checks that it begins with what was written (`expected_hash` is
// the hash of `bytes`); a program appending to it meanwhile is no failure.
// With `previous`, the file is replaced only while it still holds that text
// (`placed` false otherwise, nothing written), and text another program only
// added at its end stays after the new text (`appended`). Fails with the
// error text for the model.
struct VerifiedWrite {
    bool placed = true;
    std::string appended;
};
std::expected<VerifiedWrite, std::string> write_atomic_verified(
    const path_utils::CheckedFolder& folder, const std::filesystem::path& name, const std::filesystem::path& shown,
    std::string_view bytes, std::string_view expected_hash, const std::optional<std::string>* previous = nullptr);

// The largest previous content the write tool reads to list the change, and
// the largest file the edit tool changes: both are held in memory whole.
inline constexpr std::uint64_t kWriteMaxPreviousBytes = 64ull * 1024 * 1024;

class WriteTool final : public Tool {
public:
    WriteTool(std::string cwd, bool config_flag = false) : cwd_(std::move(cwd)), config_flag_(config_flag) {}

    std::string name() const override { return "write"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<ToolResult> execute(Value arguments) const override;

    // The execution itself, blocking.
    ToolResult run(const Value& arguments) const;

private:
    std::string cwd_;
    bool config_flag_;
};

}  // namespace mavo_ai_core::tools
