// Prompt recognition and output cleaning for the shared shell.

#include "src/shell_session/shaping.hpp"

#include "mavo_base/text/utf8.hpp"

#include <vterm.h>

#include <memory>
#include <vector>

namespace mavo_agent_lib::shell_session {

namespace text = mavo_base::text;

namespace {

bool has_white_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = text::next_char(s, pos);
        if (c && text::is_white_space(*c)) return true;
    }
    return false;
}

bool ends_with_white_space(std::string_view s) {
    if (s.empty()) return false;
    // The last character starts at the last byte that is not a continuation.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    auto c = text::next_char(s, pos);
    return c && pos == s.size() && text::is_white_space(*c);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// zsh's "host%" style: a short word of letters, digits, ".", "-" and "_".
bool is_host_word(std::string_view p) {
    if (p.empty() || p.size() > 64) return false;
    bool letter = false;
    for (char c : p) {
        if (is_ascii_letter(c)) {
            letter = true;
        } else if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) {
            return false;
        }
    }
    return letter;
}

// Lines of an already stripped text; a final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        lines.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Stripped, with every line end made a single line feed.
std::string normalised(std::string_view output) {
    std::string s = strip_escape_sequences(output);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The parser hands over the rest of its input from the first printable byte;
// the callback takes the printable run and says how much it took, so the
// parser goes on with the control or escape that ends the run.
int on_text(const char* bytes, size_t len, void* user) {
    size_t n = 0;
    while (n < len) {
        auto b = static_cast<unsigned char>(bytes[n]);
        if (b < 0x20 || b == 0x7f) break;
        ++n;
    }
    static_cast<std::string*>(user)->append(bytes, n);
    return static_cast<int>(n);
}

int on_control(unsigned char control, void* user) {
    if (control == '\n') static_cast<std::string*>(user)->push_back('\n');
    return 1;
}

int on_sequence(const char*, size_t, void*) { return 1; }
int on_csi(const char*, const long[], int, const char*, char, void*) { return 1; }

// The shell's echo of the command: the command itself, or the command typed
// after a prompt that was still being drawn when it was written (as after an
// interrupt).
bool is_echo_line(std::string_view line, std::string_view command) {
    std::string_view l = text::trim(line);
    std::string_view c = text::trim(command);
    if (l == c) return true;
    if (c.empty() || !l.ends_with(c)) return false;
    return is_prompt_line(l.substr(0, l.size() - c.size()));
}

}  // namespace

std::string strip_escape_sequences(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    std::unique_ptr<VTerm, void (*)(VTerm*)> vt(vterm_new(25, 80), vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermParserCallbacks cbs{};
    cbs.text = on_text;
    cbs.control = on_control;
    cbs.escape = on_sequence;
    cbs.csi = on_csi;
    cbs.osc = on_sequence;
    cbs.dcs = on_sequence;
    vterm_parser_set_callbacks(vt.get(), &cbs, &out);
    vterm_input_write(vt.get(), input.data(), input.size());
    return out;
}

bool is_prompt_line(std::string_view line) {
    std::string_view t = text::trim(line);
    if (t.empty()) return false;
    if (t.starts_with("PS ") && t.ends_with(">")) return true;
    if (t.starts_with("mysql>") || t.starts_with("sftp>") || t.starts_with("sqlite>")) return true;
    if (!has_white_space(t) && t.size() > 1 && (t.ends_with("=>") || t.ends_with("=#"))) return true;
    if (t == ">" || t == ">>>") return true;
    if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && t.ends_with(">")) return true;
    char last = t.back();
    if (last != '#' && last != '$' && last != '%') return false;
    if (t.size() == 1) return true;
    std::string_view head = t;
    while (!head.empty() && (head.back() == '#' || head.back() == '$' || head.back() == '%')) head.remove_suffix(1);
    std::string_view p = text::trim_end(head);
    if (ends_with_white_space(head)) return true;
    if (auto colon = p.rfind(':'); colon != std::string_view::npos) {
        std::string_view after = p.substr(colon + 1);
        if (!after.empty() && !has_white_space(after)) return true;
    }
    if (p.find('@') != std::string_view::npos) return true;
    if (p.ends_with("~")) return true;
    if (p.starts_with("[")) return true;
    if (last == '%' && is_host_word(p)) return true;
    if (p.size() >= 4 && p.starts_with("bash")) return true;
    if (p.size() >= 3 && (p.starts_with("sh-") || p.starts_with("zsh"))) return true;
    return false;
}

std::optional<std::string> detect_prompt(std::string_view line) {
    std::optional<std::size_t> found;
    for (std::size_t pos = line.find("PS ", 1); pos != std::string_view::npos; pos = line.find("PS ", pos + 1)) {
        if (is_prompt_line(line.substr(pos))) found = pos;
    }
    if (!found) return std::nullopt;
    return std::string(line.substr(0, *found));
}

bool ends_at_prompt(std::string_view output) {
    std::string s = normalised(output);
    auto lines = split_lines(s);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view t = text::trim(*it);
        if (t.empty()) continue;
        return is_prompt_line(t) || detect_prompt(t).has_value();
    }
    return false;
}

bool detect_password_prompt(std::string_view output) {
    std::string s = text::to_lower(strip_escape_sequences(output));
    for (std::string_view needle : {"password:", "passphrase", "enter password", "[sudo] password"})
        if (s.find(needle) != std::string::npos) return true;
    return text::trim_end(s).ends_with(":");
}

std::string last_non_blank_line(std::string_view output) {
    std::string s = normalised(output);
    auto lines = split_lines(s);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view t = text::trim(*it);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

std::string clean_command_output(std::string_view output, std::string_view command) {
    std::string s = normalised(output);
    std::vector<std::string> lines;
    for (auto l : split_lines(s)) lines.emplace_back(l);
    // The echo is the first line, unless the command was typed ahead while
    // the previous one was being interrupted: then the terminal echoed it on
    // the "^C" line and the shell echoes it again after its next prompt.
    // Only blank lines, prompts and such early echoes may stand before it.
    std::string_view c = text::trim(command);
    std::optional<std::size_t> last_echo;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_echo_line(lines[i], command)) {
            last_echo = i;
            continue;
        }
        std::string_view t = text::trim(lines[i]);
        if (t.empty() || is_prompt_line(t) || (!c.empty() && t.ends_with(c))) continue;
        break;
    }
    if (last_echo) lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(*last_echo) + 1);
    while (!lines.empty()) {
        while (auto before = detect_prompt(lines.back())) lines.back() = std::string(text::trim_end(*before));
        if (!is_prompt_line(lines.back())) break;
        lines.pop_back();
    }
    while (!lines.empty() && text::trim(lines.back()).empty()) lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return std::string(text::trim(joined));
}

}  // namespace mavo_agent_lib::shell_session
