// Prompt recognition and output cleaning for the shared shell.

#include "src/shell_session/shaping.hpp"

#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

#include <unicode/uchar.h>
#include <vterm.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace mavo_agent_lib::shell_session {

namespace text = mavo_base::text;

namespace {

int on_sequence_ignored(const char*, size_t, void*) { return 1; }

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

// The output as the terminal shows it, one line feed per line.
std::string normalised(std::string_view output, TerminalGeometry geometry = {}) {
    return render_terminal_text(output, geometry);
}

// Columns a character takes: wide and emoji characters two, combining marks
// and format characters none.
int char_width(char32_t c) {
    if (c < 0x300) return 1;
    int8_t type = u_charType(static_cast<UChar32>(c));
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
    int ea = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION)) return 2;
    return 1;
}

// A screen without a bottom: rows of cells, a cursor, and the pending wrap
// of a cursor that has just filled the last column.
class Screen {
public:
    explicit Screen(TerminalGeometry g) : width_(g.width > 0 ? g.width : 0) {
        int start = std::max(0, g.start_column);
        if (width_ > 0) start = std::min(start, width_ - 1);
        rows_.emplace_back();
        rows_[0].first = start;
        col_ = start;
    }

    void print(std::string_view bytes) {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            std::size_t before = pos;
            auto c = mavo_base::text::next_char(bytes, pos);
            if (pos == before) ++pos;
            put(c.value_or(U'\uFFFD'));
        }
    }

    void control(unsigned char c) {
        switch (c) {
            case '\n':
                // A line feed into a row starts a line of its own there: the
                // row no longer continues the one above.
                move_row(row_ + 1);
                rows_[row_].continued = false;
                col_ = 0;
                break;
            case '\r': col_ = 0; break;
            case '\b':
                if (col_ > 0) --col_;
                break;
            case '\t': tab(); break;
            default: return;
        }
        pending_ = false;
    }

    void csi(const char* leader, const long args[], int argc, char command) {
        if (leader && *leader) return;  // private modes move nothing
        long first = argc > 0 ? CSI_ARG(args[0]) : CSI_ARG_MISSING;
        int n = static_cast<int>(std::min<long>(argc > 0 ? CSI_ARG_COUNT(args[0]) : 1, 1 << 20));
        switch (command) {
            case 'A': move_row(std::max(0, row_ - n)); break;
            // Like a terminal's bottom line, the last row stops moves down.
            case 'B': row_ = std::min(row_ + n, static_cast<int>(rows_.size()) - 1); break;
            case 'C': col_ = clamp_col(col_ + n); break;
            case 'D': col_ = std::max(0, col_ - n); break;
            case 'E': row_ = std::min(row_ + n, static_cast<int>(rows_.size()) - 1), col_ = 0; break;
            case 'F': move_row(std::max(0, row_ - n)), col_ = 0; break;
            case 'G':
            case '`': col_ = clamp_col(n - 1); break;
            case 'K': erase_in_line(first == CSI_ARG_MISSING ? 0 : first); break;
            // A line editor's redraw deletes, inserts and blanks characters
            // in the line (the rest of it moves): the line is what is left.
            case 'P': delete_chars(n); break;
            case '@': insert_blanks(n); break;
            case 'X': blank_chars(n); break;
            default: return;
        }
        pending_ = false;
    }

    int column() const { return col_; }

    // The terminal was resized: what follows is drawn at the new width (the
    // cursor stays in the line, as on a terminal).
    void set_width(int width) {
        width_ = width > 0 ? width : 0;
        if (width_ > 0 && col_ >= width_) col_ = width_ - 1;
        pending_ = false;
    }

    void reserve(std::size_t bytes) { done_.reserve(bytes); }

    // The whole text; the screen is used up (the rows let go are most of a
    // long output's text and are handed over, not copied).
    std::string take_lines() {
        std::string out = std::move(done_);
        done_.clear();
        for (std::size_t i = 0; i < rows_.size(); ++i) append_row(out, rows_[i], done_rows_ + i > 0);
        return out;
    }

private:
    static constexpr char32_t kUnwritten = 0xFFFFFFFF;
    static constexpr char32_t kWideTail = 0;
    // The cells a tab stepped over: the tab stands in the cell before them.
    static constexpr char32_t kTabTail = 0xFFFFFFFE;
    static constexpr int kTabWidth = 8;

    struct Row {
        std::u32string cells;
        std::map<int, std::u32string> marks;  // combining marks by cell
        int first = 0;                        // cells before it were drawn before the text began
        bool continued = false;               // wrapped on from the row above
    };

    // Rows this far above the cursor are out of any cursor move's reach (a
    // real terminal's screen is far shorter), so their text is final: it is
    // kept as text and the rows are let go, and a long output costs the same
    // per line as a short one.
    static constexpr int kLiveRows = 1000;

    static void append_row(std::string& out, const Row& r, bool after_another) {
        if (after_another && !r.continued) out += '\n';
        std::size_t end = r.cells.size();
        while (end > static_cast<std::size_t>(r.first) && r.cells[end - 1] == kUnwritten) --end;
        for (std::size_t c = static_cast<std::size_t>(r.first); c < end; ++c) {
            char32_t cell = r.cells[c];
            if (cell == kWideTail || cell == kTabTail) continue;
            mavo_base::text::append_utf8(out, cell == kUnwritten ? U' ' : cell);
            if (auto m = r.marks.find(static_cast<int>(c)); m != r.marks.end())
                for (char32_t mark : m->second) mavo_base::text::append_utf8(out, mark);
        }
    }

    void freeze(int count) {
        for (int i = 0; i < count; ++i) append_row(done_, rows_[i], done_rows_ + i > 0);
        rows_.erase(rows_.begin(), rows_.begin() + count);
        row_ -= count;
        done_rows_ += static_cast<std::size_t>(count);
    }

    // Without a width, moves still stop at a column no real line needs, so
    // hostile counts cannot make rows of gigabytes.
    static constexpr int kMaxMoveColumn = 1024;
    int clamp_col(int c) const { return std::max(0, std::min(c, width_ > 0 ? width_ - 1 : kMaxMoveColumn)); }

    void move_row(int row) {
        while (static_cast<int>(rows_.size()) <= row) rows_.emplace_back();
        row_ = row;
        if (row_ >= 2 * kLiveRows) freeze(row_ - kLiveRows);
    }

    void wrap() {
        move_row(row_ + 1);
        rows_[row_].continued = true;
        col_ = 0;
        pending_ = false;
    }

    void set(int col, char32_t c) {
        Row& r = rows_[row_];
        if (r.cells.size() <= static_cast<std::size_t>(col)) r.cells.resize(col + 1, kUnwritten);
        // Text drawn over a tab leaves the rest of its stretch as spaces.
        if (c != kTabTail && (r.cells[col] == U'\t' || r.cells[col] == kTabTail)) {
            int at = col;
            while (at > 0 && r.cells[at] == kTabTail) --at;
            if (r.cells[at] == U'\t') r.cells[at] = kUnwritten;
            for (int i = at + 1; static_cast<std::size_t>(i) < r.cells.size() && r.cells[i] == kTabTail; ++i)
                r.cells[i] = kUnwritten;
        }
        r.cells[col] = c;
        r.marks.erase(col);
        r.first = std::min(r.first, col);
    }

    // A tab moves the cursor to the next tab stop. Over cells nothing was
    // drawn in yet it is kept as the tab it was (the text is read as text,
    // and a tab in a Makefile or a table is not the same as spaces); over
    // drawn text it only moves the cursor, as on the screen.
    void tab() {
        int stop = (col_ / kTabWidth + 1) * kTabWidth;
        if (width_ > 0) stop = std::min(stop, width_ - 1);
        if (stop <= col_) return;
        Row& r = rows_[row_];
        bool blank = true;
        for (int c = col_; c < stop && static_cast<std::size_t>(c) < r.cells.size(); ++c)
            if (r.cells[c] != kUnwritten) blank = false;
        if (blank) {
            set(col_, U'\t');
            for (int c = col_ + 1; c < stop; ++c) set(c, kTabTail);
        }
        col_ = stop;
    }

    void put(char32_t c) {
        int w = char_width(c);
        if (w == 0) {
            // On the character just drawn.
            int at = pending_ ? col_ : col_ - 1;
            Row& r = rows_[row_];
            if (at >= 0 && static_cast<std::size_t>(at) < r.cells.size()) {
                while (at > 0 && r.cells[at] == kWideTail) --at;
                r.marks[at].push_back(c);
            }
            return;
        }
        if (pending_) wrap();
        if (width_ > 0 && w == 2 && col_ + 2 > width_) wrap();
        set(col_, c);
        if (w == 2) set(col_ + 1, kWideTail);
        col_ += w;
        if (width_ > 0 && col_ >= width_) {
            col_ = width_ - 1;
            pending_ = true;
        }
    }

    void erase_in_line(long mode) {
        Row& r = rows_[row_];
        if (mode == 0) {
            if (r.cells.size() > static_cast<std::size_t>(col_)) r.cells.resize(col_);
            r.marks.erase(r.marks.lower_bound(col_), r.marks.end());
        } else if (mode == 1 || mode == 2) {
            std::size_t end = mode == 2 ? r.cells.size() : std::min(r.cells.size(), static_cast<std::size_t>(col_) + 1);
            for (std::size_t i = 0; i < end; ++i) r.cells[i] = kUnwritten;
            r.marks.erase(r.marks.begin(), r.marks.lower_bound(static_cast<int>(end)));
        }
    }

    // Moves the row's cells from the cursor on by `by` columns (left when
    // negative), with their marks; what passes the cursor or the row's width
    // is gone.
    void shift_from_cursor(int by) {
        Row& r = rows_[row_];
        if (static_cast<std::size_t>(col_) >= r.cells.size()) return;
        if (by < 0) {
            const std::size_t gone = std::min(r.cells.size() - col_, static_cast<std::size_t>(-by));
            r.cells.erase(static_cast<std::size_t>(col_), gone);
        } else {
            r.cells.insert(static_cast<std::size_t>(col_), static_cast<std::size_t>(by), kUnwritten);
            if (width_ > 0 && r.cells.size() > static_cast<std::size_t>(width_)) r.cells.resize(width_);
        }
        std::map<int, std::u32string> marks;
        for (auto& [c, m] : r.marks) {
            const int to = c < col_ ? c : c + by;
            if (to >= col_ || c < col_)
                if (static_cast<std::size_t>(to) < r.cells.size()) marks.emplace(to, std::move(m));
        }
        r.marks = std::move(marks);
    }

    int line_limit() const { return width_ > 0 ? width_ : kMaxMoveColumn; }
    void delete_chars(int n) { shift_from_cursor(-std::min(n, line_limit())); }
    void insert_blanks(int n) { shift_from_cursor(std::min(n, line_limit())); }
    void blank_chars(int n) {
        Row& r = rows_[row_];
        const std::size_t end = std::min(r.cells.size(), static_cast<std::size_t>(col_) + std::min(n, line_limit()));
        for (std::size_t i = static_cast<std::size_t>(col_); i < end; ++i) r.cells[i] = kUnwritten;
        r.marks.erase(r.marks.lower_bound(col_), r.marks.lower_bound(static_cast<int>(end)));
    }

    int width_;
    std::string done_;           // the text of the rows let go
    std::size_t done_rows_ = 0;  // and their number
    std::vector<Row> rows_;
    int row_ = 0;
    int col_ = 0;
    bool pending_ = false;
};

int screen_text(const char* bytes, size_t len, void* user) {
    size_t n = 0;
    while (n < len) {
        auto b = static_cast<unsigned char>(bytes[n]);
        if (b < 0x20 || b == 0x7f) break;
        ++n;
    }
    static_cast<Screen*>(user)->print(std::string_view(bytes, n));
    return static_cast<int>(n);
}

int screen_control(unsigned char control, void* user) {
    static_cast<Screen*>(user)->control(control);
    return 1;
}

int screen_csi(const char* leader, const long args[], int argc, const char*, char command, void* user) {
    static_cast<Screen*>(user)->csi(leader, args, argc, command);
    return 1;
}

// A line feed ends whatever escape sequence is still open: one cut off (a
// flood of random bytes, a program killed mid-sequence) would otherwise take
// the next line's first characters with it, or, a string sequence, all that
// follows. A CAN before each line feed cancels such a sequence and is nothing
// otherwise.
void write_ending_sequences_at_line_feeds(VTerm* vt, std::string_view input) {
    static constexpr char kCancel = '\x18';
    std::size_t from = 0;
    for (std::size_t lf = input.find('\n'); lf != std::string_view::npos; lf = input.find('\n', lf + 1)) {
        vterm_input_write(vt, input.data() + from, lf - from);
        vterm_input_write(vt, &kCancel, 1);
        from = lf;
    }
    vterm_input_write(vt, input.data() + from, input.size() - from);
}

void draw(Screen& screen, std::string_view input, const std::vector<TerminalGeometry::WidthChange>& changes = {}) {
    std::unique_ptr<VTerm, void (*)(VTerm*)> vt(vterm_new(25, 80), vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermParserCallbacks cbs{};
    cbs.text = screen_text;
    cbs.control = screen_control;
    cbs.escape = on_sequence_ignored;
    cbs.csi = screen_csi;
    cbs.osc = on_sequence_ignored;
    cbs.dcs = on_sequence_ignored;
    vterm_parser_set_callbacks(vt.get(), &cbs, &screen);
    // The parser keeps a sequence cut between two writes, so the text is fed
    // in the stretches drawn at one width.
    std::size_t done = 0;
    for (const auto& change : changes) {
        std::size_t at = std::min(std::max(change.at, done), input.size());
        // Never inside a character: its bytes go to the screen together.
        while (at < input.size() && (static_cast<unsigned char>(input[at]) & 0xC0) == 0x80) ++at;
        write_ending_sequences_at_line_feeds(vt.get(), input.substr(done, at - done));
        done = at;
        screen.set_width(change.width);
    }
    write_ending_sequences_at_line_feeds(vt.get(), input.substr(done));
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

// White space runs as one space.
std::string squeezed(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const bool space = c == ' ' || c == '\t';
        if (space && !out.empty() && out.back() == ' ') continue;
        out += space ? ' ' : c;
    }
    return out;
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The text before `typed` when the line as shown ends with it. The line
// editor shows a typed tab as the spaces up to the next tab stop and another
// control character as a caret pair ("^D"), so a line typed with them is
// matched in that form, its white space runs taken as one.
std::optional<std::string> before_typed(std::string_view shown, std::string_view typed) {
    if (std::none_of(typed.begin(), typed.end(), is_control)) {
        if (!shown.ends_with(typed)) return std::nullopt;
        return std::string(shown.substr(0, shown.size() - typed.size()));
    }
    std::string as_shown;
    for (char ch : typed) {
        if (ch == '\t' || !is_control(ch)) {
            as_shown += ch;
        } else {
            as_shown += '^';
            as_shown += ch == 0x7f ? '?' : static_cast<char>(ch + 0x40);
        }
    }
    std::string l = squeezed(shown), c = squeezed(as_shown);
    if (!l.ends_with(c)) return std::nullopt;
    l.resize(l.size() - c.size());
    return l;
}

// Whether the line is a prompt: by the prompt rules, or the one the shell was
// seen to draw.
bool is_any_prompt(std::string_view line, std::optional<std::string_view> shell_prompt) {
    return is_prompt_line(line) || (shell_prompt && !shell_prompt->empty() && text::trim(line) == *shell_prompt);
}

// The shell's echo of the command: the command itself, or the command typed
// after a prompt that was still being drawn when it was written (as after an
// interrupt).
bool is_echo_line(std::string_view line, std::string_view command, std::optional<std::string_view> shell_prompt) {
    std::string_view l = text::trim(line);
    std::string_view c = text::trim(command);
    if (c.empty()) return l.empty();
    auto before = before_typed(l, c);
    if (!before) return false;
    return text::trim(*before).empty() || is_any_prompt(*before, shell_prompt);
}

}  // namespace

std::string render_terminal_text(std::string_view text, TerminalGeometry geometry) {
    Screen screen(geometry);
    // The text comes out about as long as it went in: room for it at once
    // spares a long output the copies of a growing string.
    screen.reserve(text.size());
    draw(screen, text, geometry.width_changes);
    return screen.take_lines();
}

int cursor_column_after(std::string_view text, int width) {
    Screen screen(TerminalGeometry{width, 0});
    draw(screen, text);
    return screen.column();
}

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
    write_ending_sequences_at_line_feeds(vt.get(), input);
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
    auto lines = text::split_lines(s, text::CarriageReturn::Keep);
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
    auto lines = text::split_lines(s, text::CarriageReturn::Keep);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view t = text::trim(*it);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

const std::string& own_prompt_head() {
    static const std::string head = [] {
        std::string user;
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) user = pw->pw_name;
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        std::string_view h(host);
        h = h.substr(0, h.find('.'));
        if (user.empty() || h.empty()) return std::string();
        return user + "@" + std::string(h) + ":";
    }();
    return head;
}

namespace {

// The text before the session's own prompt glued after it at the end of
// `line` (output that ended without a line feed), or nothing.
std::optional<std::string_view> before_own_prompt(std::string_view line, std::string_view own_prompt) {
    if (own_prompt.empty()) return std::nullopt;
    for (std::size_t pos = line.rfind(own_prompt); pos != std::string_view::npos && pos > 0;
         pos = line.rfind(own_prompt, pos - 1)) {
        if (is_prompt_line(line.substr(pos))) return line.substr(0, pos);
    }
    return std::nullopt;
}

// The text without blank lines at its start and white space at its end: the
// first line's indentation is output like any other line's.
std::string_view trim_keeping_indent(std::string_view s) {
    std::string_view t = text::trim_end(s);
    const std::size_t first = t.size() - text::trim_start(t).size();
    if (first == t.size()) return {};
    const std::size_t lf = first == 0 ? std::string_view::npos : t.rfind('\n', first - 1);
    return lf == std::string_view::npos ? t : t.substr(lf + 1);
}

// The head, the note and the tail, each drawn on its own: the terminal's
// state where the head was cut (a cursor moved up, an escape sequence cut
// short) is not the tail's, whose first line is a line of its own. Each
// stretch keeps the widths of its time.
std::string render_around(std::string_view output, const TerminalGeometry& geometry, OmittedOutput omitted) {
    const std::size_t at = std::min(omitted.at, output.size());
    TerminalGeometry head{geometry.width, geometry.start_column, {}};
    TerminalGeometry tail{geometry.width, 0, {}};
    for (const auto& change : geometry.width_changes) {
        if (change.at < at) head.width_changes.push_back(change);
        if (change.at <= at)
            tail.width = change.width;
        else
            tail.width_changes.push_back({change.at - at, change.width});
    }
    std::string s = render_terminal_text(output.substr(0, at), head);
    if (!s.empty() && s.back() != '\n') s += '\n';
    s += omitted_output_note(omitted.bytes);
    s += '\n';
    s += render_terminal_text(output.substr(at), tail);
    return s;
}

// Removes, in order, the echoes of a command's second and later lines: a
// line that is a prompt (or the continuation prompt) followed by that line.
// The prompts the shell drew for the command's blank lines (the closing
// prompt again) go too, as many as it has: a line of the output that only
// looks like that prompt stays.
void drop_later_line_echoes(std::string& s, const std::vector<std::string_view>& command_lines,
                            std::size_t blank_lines, const std::optional<std::string>& prompt,
                            std::optional<std::string_view> shell_prompt) {
    std::string out;
    out.reserve(s.size());
    std::size_t next = 1;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t nl = s.find('\n', pos);
        std::size_t stop = nl == std::string::npos ? s.size() : nl;
        std::string_view line = std::string_view(s).substr(pos, stop - pos);
        const bool blank_prompt = blank_lines > 0 && prompt && text::trim(line) == *prompt;
        bool echo = blank_prompt;
        if (!echo && next < command_lines.size()) {
            std::string_view t = text::trim(line);
            std::string_view want = command_lines[next];
            // After an empty prompt the echo is the line alone.
            const bool empty_prompt = shell_prompt && shell_prompt->empty();
            if (auto shown = before_typed(t, want); shown && (!shown->empty() || empty_prompt)) {
                std::string_view before = text::trim(*shown);
                echo = before == "..." || before == ">" || is_any_prompt(before, shell_prompt) ||
                       (empty_prompt && before.empty());
            }
        }
        if (echo) {
            if (blank_prompt) {
                --blank_lines;
            } else {
                ++next;
            }
        } else {
            out.append(line);
            if (nl != std::string::npos) out += '\n';
        }
        pos = nl == std::string::npos ? s.size() : nl + 1;
    }
    std::string_view kept = trim_keeping_indent(out);
    s.assign(kept);
}

}  // namespace

std::string omitted_output_note(std::uint64_t bytes) {
    return "[... " + std::to_string(bytes) + " bytes of output omitted ...]";
}

std::string clean_command_output(std::string_view output, std::string_view command, TerminalGeometry geometry,
                                 std::string_view own_prompt, bool closing_prompt,
                                 std::optional<OmittedOutput> omitted, std::optional<std::string_view> shell_prompt) {
    std::string s = omitted ? render_around(output, geometry, *omitted) : normalised(output, geometry);
    const std::string_view all = s;
    // The text is walked line by line from its front (only past the echo)
    // and from its back (only past the closing prompt); the lines between
    // are taken as they stand. An output of millions of lines is neither
    // listed nor copied line by line.
    struct Line {
        std::size_t begin = 0, end = 0;  // `end` is at the line feed or the text's end
    };
    auto text_of = [&](Line l) { return all.substr(l.begin, l.end - l.begin); };
    // The line whose line feed stands just before `begin` (> 0).
    auto line_before = [&](std::size_t begin) {
        Line l{0, begin - 1};
        if (l.end > 0) {
            std::size_t lf = all.rfind('\n', l.end - 1);
            l.begin = lf == std::string_view::npos ? 0 : lf + 1;
        }
        return l;
    };
    const std::size_t count =
        all.empty() ? 0 : static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + (all.back() != '\n');
    // The echo is the first line, unless the command was typed ahead while
    // the previous one was being interrupted: then the terminal echoed it on
    // the "^C" line and the shell echoes it again after its next prompt.
    // Only blank lines, prompts and such early echoes may stand before it.
    // A command of several lines is echoed line by line, each after a
    // prompt (or the continuation prompt) of its own.
    std::vector<std::string_view> command_lines;
    // Blank lines after the first that is not: each gets a prompt of its own.
    std::size_t blank_lines = 0;
    // The line breaks at its end are its Enter, no blank line.
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.remove_suffix(1);
    for (std::size_t pos = 0; pos <= command.size();) {
        std::size_t nl = command.find('\n', pos);
        std::string_view raw = command.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string_view l = text::trim(raw);
        if (!l.empty()) command_lines.push_back(l);
        else if (!command_lines.empty()) ++blank_lines;
        // A carriage return before the line feed is an Enter of its own.
        if (raw.ends_with('\r') && nl != std::string_view::npos) ++blank_lines;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (command_lines.size() > 1) command = command_lines.front();
    std::string_view c = text::trim(command);
    std::size_t first = 0, first_at = 0;
    for (std::size_t i = 0, pos = 0; i < count; ++i) {
        std::size_t lf = all.find('\n', pos);
        Line l{pos, lf == std::string_view::npos ? all.size() : lf};
        std::string_view line = text_of(l);
        pos = l.end + 1;
        if (is_echo_line(line, command, shell_prompt)) {
            first = i + 1;
            first_at = std::min(pos, all.size());
            continue;
        }
        std::string_view t = text::trim(line);
        if (t.empty() || is_any_prompt(t, shell_prompt) || (!c.empty() && before_typed(t, c))) continue;
        break;
    }
    // A last line cut short at a prompt is kept in `cut`.
    std::deque<std::string> cut;
    std::size_t end = count;
    Line last = count == 0 ? Line{} : line_before(all.back() == '\n' ? all.size() : all.size() + 1);
    std::string_view last_text = text_of(last);
    auto step_back = [&] {
        --end;
        if (end > 0) {
            last = line_before(last.begin);
            last_text = text_of(last);
        }
    };
    // Only the closing prompt goes (and the same prompt drawn again before
    // it): a line of the command's own output that looks like a prompt is
    // output.
    std::optional<std::string> closing;
    while (closing_prompt && end > first) {
        if (closing) {
            if (text::trim(last_text) != *closing) break;
            step_back();
            continue;
        }
        while (auto before = detect_prompt(last_text)) {
            cut.emplace_back(text::trim_end(*before));
            last_text = cut.back();
        }
        // Output without a final line feed: the prompt follows its last text
        // on the same line, which is output, not a prompt line.
        if (auto before = before_own_prompt(last_text, own_prompt)) {
            cut.emplace_back(text::trim_end(*before));
            last_text = cut.back();
            break;
        }
        if (!is_prompt_line(last_text)) break;
        closing = std::string(text::trim(last_text));
        step_back();
        while (end > first && text::trim(last_text).empty()) step_back();
    }
    while (end > first && text::trim(last_text).empty()) step_back();
    if (end <= first) return {};
    // The kept lines are cut out of the rendered text in place: the output
    // of a flood is not copied again on its way out.
    std::string kept(last_text);
    s.resize(last.begin);
    s.erase(0, first_at);
    s += kept;
    std::string_view trimmed = trim_keeping_indent(s);
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - s.data());
    s.resize(lead + trimmed.size());
    s.erase(0, lead);
    if (!closing && shell_prompt) closing = std::string(*shell_prompt);
    if (command_lines.size() > 1) drop_later_line_echoes(s, command_lines, blank_lines, closing, shell_prompt);
    return s;
}

}  // namespace mavo_agent_lib::shell_session
