#include "mavo_ai_core/tools/read.hpp"

#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "common.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/hash/base64.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::tools {

std::optional<std::string_view> image_mime_type(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    return std::nullopt;
}

std::string ReadTool::description() const {
    return "Read a file from the local filesystem. Returns the file content as a string, optionally truncated. "
           "Can read images and return base64 encoded content.";
}

Value ReadTool::parameters() const {
    return Value{{"properties",
                  {{"limit", {{"description", "Max lines to read"}, {"type", "number"}}},
                   {"offset", {{"description", "Start line number"}, {"type", "number"}}},
                   {"path", {{"description", "Absolute or relative path to file"}, {"type", "string"}}}}},
                 {"required", Value::array({"path"})},
                 {"type", "object"}};
}

namespace {

// A non-negative whole number, or nullopt.
std::optional<std::uint64_t> whole_number(const Value& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
        return std::nullopt;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d >= 0 && d == static_cast<double>(static_cast<std::uint64_t>(d)) && d < 1.8e19)
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Checks that a text read in pieces is UTF-8, a character cut by a piece's
// end being completed by the next piece.
class Utf8Check {
public:
    bool feed(std::string_view piece) {
        if (!carry_.empty()) {
            const std::size_t need = sequence_length(static_cast<unsigned char>(carry_[0])) - carry_.size();
            if (piece.size() < need) {
                carry_.append(piece);
                return true;
            }
            carry_.append(piece.substr(0, need));
            if (!mavo_base::text::is_valid_utf8(carry_)) return false;
            carry_.clear();
            piece.remove_prefix(need);
        }
        const std::size_t valid = mavo_base::text::valid_utf8_prefix(piece);
        if (valid == piece.size()) return true;
        const std::string_view rest = piece.substr(valid);
        const std::size_t len = sequence_length(static_cast<unsigned char>(rest[0]));
        if (len == 0 || rest.size() >= len) return false;
        carry_.assign(rest);
        return true;
    }
    bool finish() const { return carry_.empty(); }

private:
    std::string carry_;
};

constexpr std::size_t kReadChunkBytes = 1 << 20;

}  // namespace

ToolResult ReadTool::run(const Value& args) const {
    const auto path_arg = detail::string_arg(args, "path");
    if (!path_arg) return fail("path must be a string");
    // The one path check: a NUL would cut the name short of what decides the
    // file's kind ("a.txt\0.png" read as an image), and the program's own
    // secrets are not the model's to read.
    auto checked = path_utils::check_path(*path_arg, cwd_, {.use = path_utils::PathUse::ModelRead});
    if (!checked) return fail(checked.error());
    const std::filesystem::path& target = checked->path;
    const std::string shown = detail::path_text(target);

    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail(fmt::format("File not found: {}", shown));

    const std::string file_name = target.filename().string();
    std::optional<std::string_view> mime;
    if (const auto dot = file_name.rfind('.'); dot != std::string::npos && dot > 0) {
        mime = image_mime_type(std::string_view(file_name).substr(dot + 1));
    }

    // Only a regular file is read: a named pipe or a device would wait or
    // never end.
    auto file = path_utils::open_checked(*checked, path_utils::PathUse::ModelRead);
    if (!file) return fail(file.error());

    if (mime) {
        auto bytes = file->read_all(kReadMaxImageBytes);
        if (!bytes) return fail(bytes.error().text());
        ToolOutput out;
        out.content.push_back(mavo_ai_llm::ContentBlock(
            mavo_ai_llm::ImageContent{mavo_base::hash::base64_encode(*bytes), std::string(*mime), std::nullopt}));
        out.details = Value{{"kind", "image"}, {"path", shown}, {"size_bytes", bytes->size()}};
        return out;
    }

    const std::uint64_t offset = whole_number(args, "offset").value_or(1);
    std::uint64_t limit = whole_number(args, "limit").value_or(max_lines_);
    if (limit > max_lines_) limit = max_lines_;
    const std::uint64_t first = offset == 0 ? 0 : offset - 1;

    // The file is streamed: only the lines of the window are kept, and only
    // up to `max_bytes_` of them, so neither a huge file nor a single huge
    // line is ever held whole. The rest is only counted and checked.
    std::string body;
    std::uint64_t returned = 0;
    bool window_closed = limit == 0;
    bool budget_stop = false;           // lines of the window left out for the byte budget
    std::optional<std::uint64_t> cut;   // the length of the one line cut to the budget
    std::uint64_t line_index = 0;       // the line being read, from 0
    std::uint64_t line_len = 0;         // its bytes so far
    char last_byte = 0;                 // its last byte so far
    std::string line;                   // its bytes so far, while it is in the window
    auto in_window = [&] { return !window_closed && line_index >= first && line_index - first < limit; };
    auto finish_line = [&](bool ended_by_newline) {
        if (in_window()) {
            std::uint64_t full = line_len;
            if (ended_by_newline && full > 0 && last_byte == '\r') --full;
            if (line.size() > full) line.resize(full);
            const std::uint64_t sep = returned > 0 ? 1 : 0;
            const std::uint64_t left = max_bytes_ > body.size() + sep ? max_bytes_ - body.size() - sep : 0;
            if (full <= left) {
                if (sep) body += '\n';
                body += line;
                ++returned;
            } else if (returned == 0) {
                body += mavo_base::text::truncate_bytes(line, left);
                ++returned;
                cut = full;
                window_closed = true;
            } else {
                budget_stop = true;
                window_closed = true;
            }
            if (returned == limit) window_closed = true;
        }
        ++line_index;
        line_len = 0;
        line.clear();
    };

    Utf8Check utf8;
    std::string buf(kReadChunkBytes, '\0');
    for (;;) {
        auto got = file->read_some(buf.data(), buf.size());
        if (!got) return fail(got.error().text());
        if (*got == 0) break;
        const std::string_view chunk(buf.data(), *got);
        if (!utf8.feed(chunk)) return fail(mavo_base::error::IoError::invalid_utf8().text());
        std::size_t p = 0;
        while (p < chunk.size()) {
            const void* nl = ::memchr(chunk.data() + p, '\n', chunk.size() - p);
            const std::size_t seg_end = nl ? static_cast<const char*>(nl) - chunk.data() : chunk.size();
            if (seg_end > p) {
                if (in_window()) {
                    // One byte more than fits tells a line that fits from one
                    // that does not; one more again for a "\r" to drop.
                    const std::size_t cap = max_bytes_ - std::min<std::uint64_t>(body.size(), max_bytes_) + 2;
                    if (line.size() < cap) line.append(chunk.substr(p, std::min(seg_end - p, cap - line.size())));
                }
                line_len += seg_end - p;
                last_byte = chunk[seg_end - 1];
            }
            if (!nl) break;
            finish_line(true);
            p = seg_end + 1;
        }
    }
    if (!utf8.finish()) return fail(mavo_base::error::IoError::invalid_utf8().text());
    if (line_len > 0) finish_line(false);

    const std::uint64_t total = line_index;
    const std::uint64_t start = std::min(first, total);
    const std::uint64_t end = start + returned;
    if (cut) {
        body += fmt::format("\n\n[Line {} is {} bytes long; only its first {} bytes are shown.]", start + 1, *cut,
                            body.size());
    } else if (budget_stop) {
        body += fmt::format(
            "\n\n[Output limited to {} bytes: lines {}-{} of {} shown. Read on with offset {}.]", max_bytes_,
            start + 1, end, total, end + 1);
    }
    Value details = Value::object();
    details["end_line"] = cut || budget_stop ? end : std::min(start + limit, total);
    details["kind"] = "text";
    details["limit"] = limit;
    details["offset"] = offset;
    details["path"] = shown;
    details["read_lines"] = returned;
    details["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    details["start_line"] = returned == 0 ? 0 : start + 1;
    details["total_lines"] = total;
    details["truncated"] = start + limit < total || budget_stop || cut.has_value();
    ToolOutput out;
    out.content.push_back(text_block(std::move(body)));
    out.details = std::move(details);
    return out;
}

mavo_base::runtime::Task<ToolResult> ReadTool::execute(Value arguments) const {
    auto self = *this;
    auto fn = [self, args = std::move(arguments)]() { return self.run(args); };
    ToolResult r = co_await run_tool_blocking(fn);
    co_return r;
}

}  // namespace mavo_ai_core::tools
