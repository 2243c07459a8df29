// The page text of an imported document: a fixed header, then the
// converter's Markdown with stray JSON (bare paragraphs, pretty-printed
// blocks, code blocks without a language) put into fenced json blocks.

#include <fmt/format.h>

#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_ai_core::wiki::document_extractor {

namespace text = mavo_base::text;

namespace {

constexpr std::string_view kBackticks = "```";
constexpr std::string_view kTildes = "~~~";

bool begins_with_fence(std::string_view t) { return t.starts_with(kBackticks) || t.starts_with(kTildes); }

bool is_bracket(char c) { return c == '[' || c == ']' || c == '{' || c == '}'; }

// A trimmed line with a fence marker as its first three characters (which
// are then at least three characters).
bool opens_fence(std::string_view t) { return begins_with_fence(t); }

// The first two double quotes of the trimmed line, followed (after white
// space) by a colon.
bool has_quoted_key(std::string_view t) {
    const auto first = t.find('"');
    if (first == std::string_view::npos) return false;
    const auto second = t.find('"', first + 1);
    if (second == std::string_view::npos) return false;
    // In "a" : 1 a colon follows the second quote, so there is a key. In ["x", "y": 2] the first
    // pair encloses x and a comma follows, so there is none.
    return text::trim_start(t.substr(second + 1)).starts_with(':');
}

using mavo_base::text::ascii_iequals;

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const auto c = text::next_char(s, pos);
        const bool space = c && text::is_white_space(*c);
        if (space) {
            if (word_start != std::string_view::npos) words.emplace_back(s.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) words.emplace_back(s.substr(word_start));
    return words;
}

// The incremental form of the JSON block scan: feeding the block's lines one
// by one gives the same state as reading them all from the first each time.
struct JsonScan {
    bool key_seen = false;
    bool later_non_blank = false;
    bool in_string = false;
    bool escape = false;
    // A closing bracket met an empty stack or the wrong opening bracket.
    bool broken = false;
    std::string stack;
    std::size_t lines = 0;

    // Brackets count only outside strings, and an open string or bracket carries over to the next
    // line. Once broken is set the state is final and further lines are ignored.
    void feed(std::string_view line) {
        if (broken) return;
        const std::string_view t = text::trim(line);
        if (lines > 0 && !t.empty()) later_non_blank = true;
        ++lines;
        if (has_quoted_key(t)) key_seen = true;
        for (const char c : line) {
            if (escape) {
                escape = false;
                continue;
            }
            if (in_string) {
                if (c == '\\') escape = true;
                else if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                stack.push_back(c);
            } else if (c == ']' || c == '}') {
                const char want = c == ']' ? '[' : '{';
                if (stack.empty() || stack.back() != want) {
                    broken = true;
                    return;
                }
                stack.pop_back();
            }
        }
    }
    // Fed {, then "a": 1, then }, the key shows on the second line and the stack empties on the
    // third, so the block completes there. { "a": 1 } by itself is not complete, because no later
    // non-blank line has come.
    bool complete() const { return key_seen && later_non_blank && stack.empty() && !in_string; }
};

struct Fence {
    std::string opening;
    std::vector<std::string> body;
};

// A state machine over the lines: inside a fence, inside a JSON block, or gathering a paragraph.
// The paragraph is flushed before either of the others opens, so at most one of fence_, json_ and
// pending_ holds lines, and output_ keeps the input's order. finish must come last, since it hands
// output_ away.
class Pass {
public:
    void line(std::string line) {
        // t points into line, so it has to be tested before line is moved.
        const std::string_view t = text::trim(line);
        if (fence_) {
            if (opens_fence(t)) close_fence(std::move(line));
            else fence_->body.push_back(std::move(line));
            return;
        }
        if (json_) {
            json_->push_back(line);
            scan_.feed(line);
            if (scan_.broken || scan_.complete()) flush_json_block();
            return;
        }
        if (t.empty()) {
            flush_paragraph();
            output_.push_back(std::move(line));
            return;
        }
        // Only a bracket standing alone or followed by a space opens a block here. A line such as
        // {"a": 1} joins the paragraph and is judged when that is flushed.
        if (t == "{" || t == "[" || t.starts_with("{ ") || t.starts_with("[ ")) {
            flush_paragraph();
            open_json(std::move(line));
            return;
        }
        if (opens_fence(t)) {
            flush_paragraph();
            fence_ = Fence{std::move(line), {}};
            return;
        }
        pending_.push_back(std::move(line));
    }

    // A fence that was never closed goes out as it was read, without being judged; a JSON block
    // cut short is still judged by looks_like_json.
    std::vector<std::string> finish() {
        flush_paragraph();
        if (json_) flush_json_block();
        if (fence_) {
            output_.push_back(std::move(fence_->opening));
            for (auto& l : fence_->body) output_.push_back(std::move(l));
            fence_.reset();
        }
        return std::move(output_);
    }

private:
    // The block is judged only when a further line joins it; its first line
    // is scanned now so that judging never reads the block again.
    void open_json(std::string line) {
        scan_ = JsonScan{};
        scan_.feed(line);
        json_.emplace();
        json_->push_back(std::move(line));
    }

    // Judges the lines as a whole and fences all or none of them. It leaves lines empty, so
    // pending_ can be used again at once; an empty list writes nothing.
    void emit(std::vector<std::string>& lines) {
        const bool fenced = !lines.empty() && looks_like_json(lines);
        if (fenced) output_.push_back("```json");
        for (auto& l : lines) output_.push_back(std::move(l));
        if (fenced) output_.push_back("```");
        lines.clear();
    }

    void flush_paragraph() { emit(pending_); }

    void flush_json_block() {
        emit(*json_);
        json_.reset();
    }

    // Rewrites the opening line only when the body looks like JSON and the text after the marker
    // is empty or its first word is plain, text or begins with ^. The body and the closing line
    // pass through unchanged.
    void close_fence(std::string closing) {
        Fence f = std::move(*fence_);
        fence_.reset();
        const std::string_view o = f.opening;
        const std::string_view s = text::trim_start(o);
        const std::string_view indent = o.substr(0, o.size() - s.size());
        std::string opening = f.opening;
        std::string_view marker;
        if (s.starts_with(kTildes)) marker = kTildes;
        else if (s.starts_with(kBackticks)) marker = kBackticks;
        if (!marker.empty()) {
            // Only three marker characters are cut off. With four backticks the fourth remains as
            // the first word, so the fence is no candidate and its opening stays as it was.
            auto words = split_words(text::trim(s.substr(3)));
            const bool plain = !words.empty() && (ascii_iequals(words[0], "plain") || ascii_iequals(words[0], "text"));
            const bool candidate = words.empty() || words[0].starts_with("^") || plain;
            if (candidate && looks_like_json(f.body)) {
                // The old language word goes and the rest stays: "~~~ text ^id1" becomes "~~~json
                // ^id1".
                if (plain) words.erase(words.begin());
                opening = fmt::format("{}{}json", indent, marker);
                for (std::size_t i = 0; i < words.size(); ++i) opening += " " + words[i];
            }
        }
        output_.push_back(std::move(opening));
        for (auto& l : f.body) output_.push_back(std::move(l));
        output_.push_back(std::move(closing));
    }

    std::vector<std::string> output_;
    std::vector<std::string> pending_;
    std::optional<std::vector<std::string>> json_;
    JsonScan scan_;
    std::optional<Fence> fence_;
};

}  // namespace

// A test of shape, not a parse: each non-blank line must look like JSON, the first must start with
// { or [, and some line must have a quoted key. [1, 2] fails for want of a key.
bool looks_like_json(const std::vector<std::string>& lines) {
    if (lines.empty()) return false;
    std::vector<std::string_view> v;
    for (const auto& l : lines) {
        const std::string_view t = text::trim(l);
        if (!t.empty()) v.push_back(t);
    }
    if (v.empty()) return false;
    bool key = false;
    for (const auto t : v) {
        if (t.starts_with('#') || t.starts_with('|') || t.find("::") != std::string_view::npos) return false;
        if (has_quoted_key(t)) key = true;
        // "a": 1 passes by its leading quote and 12, by its trailing comma, while a bare word such
        // as hello rejects the whole block.
        const bool shaped = is_bracket(t.front()) || t.front() == '"' || is_bracket(t.back()) ||
                            t.back() == ',' || t.find("//") != std::string_view::npos;
        if (!shaped) return false;
    }
    if (v.front().front() != '{' && v.front().front() != '[') return false;
    if (!key) return false;
    // Standing alone, { "a": 1, has one bracket and is refused; { "a": 1 } has two and passes.
    if (lines.size() == 1) {
        std::size_t brackets = 0;
        for (const auto t : v)
            for (const char c : t) brackets += is_bracket(c);
        if (brackets < 2) return false;
    }
    return true;
}

std::string extracted_markdown(std::string_view document_name, std::string_view source,
                               std::string_view method, std::string_view format,
                               std::string_view markdown) {
    std::string out = fmt::format(
        "# Extracted from {}\n\nsource:: {}\nmethod:: {}\nformat:: {}\n\n## Extracted Content\n\n",
        document_name, source, method, format);
    Pass pass;
    std::size_t pos = 0;
    while (pos < markdown.size()) {
        const auto nl = markdown.find('\n', pos);
        std::string_view line = markdown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl == std::string_view::npos) {
            pos = markdown.size();
        } else {
            // The carriage return goes only where a line feed followed it, so CRLF input comes out
            // with LF.
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos = nl + 1;
        }
        pass.line(std::string(line));
    }
    const auto output = pass.finish();
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += output[i];
    }
    // The join puts newlines only between lines, so a final newline in the input has to be added
    // back; input without one gets none.
    if (!markdown.empty() && markdown.back() == '\n') out.push_back('\n');
    return out;
}

}  // namespace mavo_ai_core::wiki::document_extractor
