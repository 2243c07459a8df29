// Random mutations of real Markdown fed to the page parser, built under
// AddressSanitizer and UBSan so that a memory or arithmetic fault stops the
// run with its report. A fixed seed repeats a run exactly.
//
//   wiki_parser_mutation [--seed N] [--rounds N] [--seconds N] PATH...
//
// Each PATH is a Markdown file or a folder searched for "*.md" files; the
// built-in wiki snippets are always part of the corpus.

#include "mavo_ai_core/wiki/ast.hpp"
#include "mavo_ai_core/wiki/syntax.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/text/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
namespace ast = mavo_ai_core::wiki::ast;
namespace syntax = mavo_ai_core::wiki::syntax;

namespace {

// Pieces of the wiki's own markup and of Markdown's block structure, spliced
// in by the mutations.
const std::vector<std::string> kTokens = {
    "---\n", "---", "\n", "\r\n", "\r", "# ", "###### ", "####### ", "```", "```python\n", "~~~", "    ",
    "\t", "> ", ">>", "- ", "* ", "1. ", "- [ ] ", "- [x] ", "| a | b |\n|---|---|\n", "|", ":--:", "[^1]",
    "[^1]: note\n", "[[", "]]", "[[Page#Head]]", "[[Page#^b-abcdefgh]]", "((b-abcdefgh))", "((", "))",
    "![[embed.png]]", "![alt](img.png)", "^b-abcdefgh", " ^b-ABCDEFGH", "key:: value", "::", "tags:: a, b",
    "#tag", "$$", "$$\nx^2\n$$", "$", "\\", "<!--", "-->", "<div>", "</div>", "<script>", "&amp;", "&#0;",
    "title: T\n", "a: &x [1]\nb: *x\n", "*x", "&x", "{", "}", "[", "]", "'", "\"", "\xef\xbb\xbf", "\xe4\xb8\xad",
    "\xf0\x9f\x98\x80", "\xcc\x81", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x00", "\x7f",
    "\xe2\x80\xae", "==", "~~", "**", "__", "`", "<http://x>", "www.example.com", "[x]: http://y\n",
};

const std::vector<std::string> kSnippets = {
    "---\ntitle: Page\ntags: [a, b]\n---\n# Heading ^b-abcdefgh\n\nText with [[Other]] and ((b-abcdefgh)).\n",
    "- item ^b-aaaaaaaa\n  - child key:: value\n    - deeper #tag\n- [ ] task\n- [x] done\n",
    "$$\n\\frac{a}{b}\n$$\n\n```rust\nfn main() {}\n```\n\n> quote\n> more\n",
    "| a | b |\n|:--|--:|\n| 1 | [[P#^b-12345678]] |\n\nFootnote[^n].\n\n[^n]: The note.\n",
    "---\na: &a [*a, *a]\nb: &b [*b]\n---\n![[pic.png]]\n\n![alt](x.png) ^b-zzzzzzzz\n",
    "# T\n\n<details><summary>s</summary>\n\nbody\n</details>\n\n***\n\nSetext\n===\n\nTwo\n---\n",
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void collect(const fs::path& p, std::vector<std::string>& corpus) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
        corpus.push_back(read_file(p));
        return;
    }
    if (!fs::is_directory(p, ec)) return;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".md" && it->is_regular_file(ec) && it->file_size(ec) < (4u << 20))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());  // the same corpus order for the same seed
    for (const auto& f : files) corpus.push_back(read_file(f));
}

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string mutate(std::string s, const std::vector<std::string>& corpus) {
        int steps = 1 + static_cast<int>(below(8));
        for (int i = 0; i < steps; ++i) {
            std::size_t at = below(s.size() + 1);
            switch (below(9)) {
                case 0:  // flip a byte
                    if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
                    break;
                case 1:  // random byte
                    s.insert(at, 1, static_cast<char>(below(256)));
                    break;
                case 2:  // markup token
                case 3:
                    s.insert(at, kTokens[below(kTokens.size())]);
                    break;
                case 4:  // delete a span
                    if (!s.empty()) s.erase(at > 0 ? at - 1 : 0, 1 + below(64));
                    break;
                case 5: {  // duplicate a span, sometimes many times
                    if (s.empty()) break;
                    std::size_t from = below(s.size());
                    std::string span = s.substr(from, 1 + below(128));
                    std::size_t times = below(4) == 0 ? 1 + below(200) : 1;
                    std::string rep;
                    for (std::size_t k = 0; k < times; ++k) rep += span;
                    s.insert(std::min(at, s.size()), rep);
                    break;
                }
                case 6: {  // splice in a piece of another document
                    const std::string& other = corpus[below(corpus.size())];
                    if (other.empty()) break;
                    std::size_t from = below(other.size());
                    s.insert(at, other.substr(from, 1 + below(2048)));
                    break;
                }
                case 7:  // cut the end
                    s.resize(below(s.size() + 1));
                    break;
                case 8: {  // deep nesting
                    std::string unit = kTokens[below(6) + 13];  // quotes, lists, indents
                    std::string deep;
                    for (std::size_t k = 0, n = 1 + below(300); k < n; ++k) deep += unit;
                    s.insert(at, deep + "x\n");
                    break;
                }
            }
            if (s.size() > (8u << 20)) s.resize(8u << 20);
        }
        return s;
    }

private:
    std::mt19937_64 rng_;
};

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 300)),
                 detail.data());
    std::abort();
}

void check_text(const char* what, std::string_view s) {
    if (!mavo_base::text::is_valid_utf8(s)) fail(what, s);
}

// Touches everything the parser returned, so a bad string or index shows.
// With `strict` (the input was UTF-8, as the index gives it) every text
// must be UTF-8 too and the front matter must write as JSON.
std::size_t consume(const ast::ParsedPage& page, bool strict) {
    std::size_t n = page.title.size() + page.blocks.size();
    if (strict) {
        check_text("title is not UTF-8", page.title);
        n += mavo_base::json::to_text(page.frontmatter).size();
    }
    for (const auto& b : page.blocks) {
        n += b.id.size() + b.content.size() + b.refs.size() + b.properties.size();
        if (b.parent && *b.parent >= page.blocks.size()) fail("block parent out of range", b.content);
        if (strict) {
            check_text("block content is not UTF-8", b.content);
            for (const auto& p : b.properties) check_text("property is not UTF-8", p.first + p.second);
            for (const auto& r : b.refs) check_text("reference is not UTF-8", r.raw_text);
        }
        for (const auto& m : syntax::scan_refs(b.content)) {
            if (m.offset > b.content.size()) fail("reference offset beyond the text", b.content);
            n += m.raw_text.size() + m.offset;
        }
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    long rounds = 1000;
    long seconds = 0;
    std::vector<std::string> corpus = kSnippets;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::strtol(argv[++i], nullptr, 10);
        } else {
            collect(argv[i], corpus);
        }
    }
    std::printf("corpus: %zu documents, seed %llu\n", corpus.size(), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    Mutator m(seed);
    auto start = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    // Every document once as it is, then mutations.
    for (const auto& doc : corpus) sink += consume(ast::parse_page(mavo_base::text::decode_utf8_lossy(doc)), true);
    long done = 0;
    double slowest_per_mb = 0, slowest_secs = 0;
    std::size_t slowest_size = 0;
    for (;; ++done) {
        if (seconds > 0) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) break;
        } else if (done >= rounds) {
            break;
        }
        std::string input = m.mutate(corpus[m.below(corpus.size())], corpus);
        // The input of the round goes to a file first, so a crash can be replayed.
        if (const char* last = std::getenv("WIKI_MUTATION_LAST")) {
            std::ofstream(last, std::ios::binary | std::ios::trunc) << input;
        }
        // The raw bytes must not break the parser; text as the index reads
        // it must come back as text.
        auto round_start = std::chrono::steady_clock::now();
        sink += consume(ast::parse_page(input), false);
        std::string text = mavo_base::text::decode_utf8_lossy(input);
        sink += consume(ast::parse_page(text), true);
        sink += mavo_base::json::to_text(ast::yaml_to_json(text.substr(0, 4096))).size();
        // The slowest round for its size: a parse that grows faster than its
        // input shows here first.
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - round_start).count();
        double per_mb = secs / (static_cast<double>(input.size() + 1024) / (1 << 20));
        if (per_mb > slowest_per_mb) {
            slowest_per_mb = per_mb;
            slowest_size = input.size();
            slowest_secs = secs;
            if (const char* keep = std::getenv("WIKI_MUTATION_SLOWEST")) {
                std::ofstream(keep, std::ios::binary | std::ios::trunc) << input;
            }
        }
    }
    std::printf("slowest round: %.3f s for %zu bytes (%.1f s per MB)\n", slowest_secs, slowest_size, slowest_per_mb);
    std::printf("rounds: %ld, %.1f s (checksum %zu)\n", done,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), sink % 1000);
    return 0;
}
