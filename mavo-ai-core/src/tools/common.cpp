/*
 * Turns raw paths and tool arguments into text that tools can match and show. The working folder
 * is cleaned first and found paths are shortened against it, still as raw bytes; making them valid
 * UTF-8 is a separate last step for display.
 */
#include "common.hpp"

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::tools::detail {

std::string path_text(const std::filesystem::path& p) {
    const std::string& s = p.native();
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Sequence length told by the lead byte: 0xC3 gives 2, a stray 0x80 gives 0 and is
        // replaced.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && n > 1) {
            // Overlong forms, surrogates and values above U+10FFFF.
            char32_t cp = b & (0x7F >> n);
            for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            ok = !(n == 2 && cp < 0x80) && !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) &&
                 !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(s, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte keeps a valid character right behind a bad one; the surrogate
            // ED A0 80 thus becomes three U+FFFD.
            ++i;
        }
    }
    return out;
}

std::optional<std::string> string_arg(const Value& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string shown_path(std::string_view path, std::string_view cwd_clean) {
    if (cwd_clean.empty()) return std::string(path);
    // "/" already ends in the separator that the general test below expects after the folder.
    if (cwd_clean == "/") {
        if (path.size() > 1 && path[0] == '/') return std::string(path.substr(1));
        return std::string(path);
    }
    // Below "/a", "/a/b" gives "b", while "/ab/c" and "/a" itself stay whole.
    if (path.size() > cwd_clean.size() + 1 && path.compare(0, cwd_clean.size(), cwd_clean) == 0 &&
        path[cwd_clean.size()] == '/') {
        return std::string(path.substr(cwd_clean.size() + 1));
    }
    return std::string(path);
}

std::string clean_cwd(const std::string& cwd) {
    // shown_path relies on there being no trailing "/", except for the root itself.
    std::string s = path_utils::clean(std::filesystem::path(cwd).is_absolute()
                                          ? std::filesystem::path(cwd)
                                          : std::filesystem::current_path() / cwd)
                        .string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace mavo_ai_core::tools::detail
