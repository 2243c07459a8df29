#include "mavo_ai_core/tools/read.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/hash/base64.hpp"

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

ToolResult ReadTool::run(const Value& args) const {
    const auto path_arg = detail::string_arg(args, "path");
    if (!path_arg) return fail("path must be a string");
    const std::filesystem::path target = path_utils::resolve_path(*path_arg, cwd_);
    const std::string shown = detail::path_text(target);

    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail(fmt::format("File not found: {}", shown));

    const std::string file_name = target.filename().string();
    std::optional<std::string_view> mime;
    if (const auto dot = file_name.rfind('.'); dot != std::string::npos && dot > 0) {
        mime = image_mime_type(std::string_view(file_name).substr(dot + 1));
    }

    if (mime) {
        auto bytes = mavo_base::error::read_file_bytes(target);
        if (!bytes) return fail(bytes.error().text());
        ToolOutput out;
        out.content.push_back(mavo_ai_llm::ContentBlock(
            mavo_ai_llm::ImageContent{mavo_base::hash::base64_encode(*bytes), std::string(*mime), std::nullopt}));
        out.details = Value{{"kind", "image"}, {"path", shown}, {"size_bytes", bytes->size()}};
        return out;
    }

    auto text = mavo_base::error::read_text_file(target);
    if (!text) return fail(text.error().text());
    std::vector<std::string_view> lines;
    {
        std::string_view s = *text;
        std::size_t start = 0;
        while (start < s.size()) {
            auto nl = s.find('\n', start);
            if (nl == std::string_view::npos) {
                lines.push_back(s.substr(start));
                break;
            }
            std::size_t end = nl;
            if (end > start && s[end - 1] == '\r') --end;
            lines.push_back(s.substr(start, end - start));
            start = nl + 1;
        }
    }
    const std::uint64_t total = lines.size();
    const std::uint64_t offset = whole_number(args, "offset").value_or(1);
    std::uint64_t limit = whole_number(args, "limit").value_or(max_lines_);
    if (limit > max_lines_) limit = max_lines_;
    const std::uint64_t start = std::min(offset == 0 ? 0 : offset - 1, total);
    const std::uint64_t end = std::min(start + limit, total);
    std::string body;
    for (std::uint64_t i = start; i < end; ++i) {
        if (i > start) body += '\n';
        body += lines[i];
    }
    Value details = Value::object();
    details["end_line"] = end;
    details["kind"] = "text";
    details["limit"] = limit;
    details["offset"] = offset;
    details["path"] = shown;
    details["read_lines"] = end - start;
    details["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    details["start_line"] = start == end ? 0 : start + 1;
    details["total_lines"] = total;
    details["truncated"] = start + limit < total;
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
