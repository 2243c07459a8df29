/*
 * Turns text into token ids, or just their number, by byte-pair merging against a rank table.
 * from_blob reads the table, builds a hash index over it and compiles the word pattern; the
 * encoding methods are const and read that state. run repairs the text and cuts it at special
 * tokens, encode_ordinary splits the stretches between them into words, and encode_piece merges
 * each word and hands the result to a Sink. Match scratch is kept per thread.
 */
#include "mavo_base/tokenizer/cl100k.hpp"

// Must come before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>

#include "mavo_base/text/utf8.hpp"

// The two symbols mark the start and end of the embedded table; shared() takes its size from their
// difference.
extern "C" const unsigned char tarnel_cl100k_blob[];
extern "C" const unsigned char tarnel_cl100k_blob_end[];

namespace mavo_base::tokenizer {
namespace {

// The largest value, so a search for the lowest rank passes over it without a separate test.
constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

// The word-splitting expression says "\s" meaning Unicode White_Space; the
// engine's "\s" also takes U+180E, so the class is spelled out.
constexpr std::string_view kWhiteSpace =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

// Outside a set "\s" becomes a bracketed set, so "\s+" turns into "[...]+"; inside one the bare
// list is inserted, since the brackets are already there. "\S" inside a set is copied unchanged.
std::string spell_out_white_space(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            char n = pattern[i + 1];
            // Consumes the escaped character together with its backslash, so "\[" and "\]" do not
            // switch in_class.
            ++i;
            if (n == 's') {
                out += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
            } else if (n == 'S' && !in_class) {
                out += "[^" + std::string(kWhiteSpace) + "]";
            } else {
                out += '\\';
                out += n;
            }
            continue;
        }
        if (c == '[' && !in_class) in_class = true;
        else if (c == ']' && in_class) in_class = false;
        out += c;
    }
    return out;
}

// n must be at most 8. Bytes beyond n stay zero.
inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

// A quick mixing hash for short byte strings.
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
    // The length goes into the seed because the tail is padded with zeros; without it "a" and "a"
    // followed by a zero byte would load the same word and collide.
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL);
    while (n >= 8) {
        h = (h ^ load_le(p, 8)) * 0xC4CEB9FE1A85EC53ULL;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n) {
        h = (h ^ load_le(p, n)) * 0xC4CEB9FE1A85EC53ULL;
        h ^= h >> 29;
    }
    h *= 0xFF51AFD7ED558CCDULL;
    return h ^ (h >> 32);
}

// Cursor with a sticky error: after a failed read, ok stays false and the position sits at the
// end, so number reads that follow give 0. Callers can therefore make several reads and test ok
// once.
struct Reader {
    std::string_view blob;
    std::size_t pos = 0;
    bool ok = true;
    std::uint32_t u32() {
        if (pos + 4 > blob.size()) return fail();
        std::uint32_t v = 0;
        std::memcpy(&v, blob.data() + pos, 4);
        pos += 4;
        return v;
    }
    std::uint16_t u16() {
        if (pos + 2 > blob.size()) return static_cast<std::uint16_t>(fail());
        std::uint16_t v = 0;
        std::memcpy(&v, blob.data() + pos, 2);
        pos += 2;
        return v;
    }
    std::string_view bytes(std::size_t n) {
        if (pos + n > blob.size()) {
            fail();
            return {};
        }
        std::string_view v = blob.substr(pos, n);
        pos += n;
        return v;
    }
    std::uint32_t fail() {
        ok = false;
        pos = blob.size();
        return 0;
    }
};

}  // namespace

// Owns the compiled pattern and frees it together with the encoder.
struct Cl100k::Regex {
    pcre2_code* code = nullptr;
    ~Regex() {
        if (code) pcre2_code_free(code);
    }
};

// Receives tokens: counts them, or keeps their ids too.
class Cl100k::Sink {
public:
    // A null pointer means counting without ids. The vector is borrowed and must outlive the sink.
    explicit Sink(std::vector<std::uint32_t>* ids) : ids_(ids) {}
    void add(std::uint32_t rank) {
        ++count_;
        if (ids_) ids_->push_back(rank);
    }
    bool wants_ids() const { return ids_ != nullptr; }
    // Leaves ids_ untouched, so callers check wants_ids() first; otherwise the count and the id
    // list would drift apart.
    void add_count(std::size_t n) { count_ += n; }
    std::size_t count() const { return count_; }

private:
    std::vector<std::uint32_t>* ids_;
    std::size_t count_ = 0;
};

Cl100k::~Cl100k() = default;

// Layout: the mark "TKR1", pattern length and pattern, entry count, entries, special count,
// specials. An entry or special is a 32-bit rank, a 16-bit length and that many bytes.
std::expected<std::unique_ptr<Cl100k>, std::string> Cl100k::from_blob(std::string_view blob) {
    Reader r{blob};
    if (r.bytes(4) != "TKR1") return std::unexpected("rank table: not a cl100k rank blob");
    std::unique_ptr<Cl100k> enc(new Cl100k());
    std::string pattern(r.bytes(r.u32()));
    std::uint32_t n = r.u32();
    // The count is checked before it sizes the reserve, so a damaged header cannot ask for a huge
    // allocation.
    if (!r.ok || n == 0 || n > 10'000'000) return std::unexpected("rank table: damaged header");
    enc->entries_.reserve(n);
    enc->bytes_.reserve(blob.size());
    for (std::uint32_t i = 0; i < n && r.ok; ++i) {
        std::uint32_t rank = r.u32();
        std::uint16_t len = r.u16();
        std::string_view tok = r.bytes(len);
        if (!r.ok || len == 0) return std::unexpected("rank table: damaged entry");
        // Keeps an offset and not a pointer, so bytes_ may grow. It has to be taken before the
        // append, while the size is still the start of this token.
        enc->entries_.push_back(Entry{static_cast<std::uint32_t>(enc->bytes_.size()), rank, len});
        enc->bytes_.append(tok);
    }
    std::uint32_t ns = r.u32();
    for (std::uint32_t i = 0; i < ns && r.ok; ++i) {
        std::uint32_t rank = r.u32();
        std::uint16_t len = r.u16();
        std::string_view text = r.bytes(len);
        // Empty texts are left out: one would match at the first "<|", and run would then advance
        // by zero and loop forever. The list keeps the table's order, which decides between
        // specials starting at the same place.
        if (r.ok && len > 0) enc->specials_.push_back(Special{std::string(text), rank});
    }
    if (!r.ok) return std::unexpected("rank table: cut short");

    // A power of two lets the mask replace a modulo. At least half the slots stay empty, which
    // ends every failed probe in lookup. Three entries need 6 slots and get 8, with mask 7.
    std::size_t cap = 1;
    while (cap < enc->entries_.size() * 2) cap <<= 1;
    enc->slots_.assign(cap, 0);
    enc->mask_ = cap - 1;
    const auto* base = reinterpret_cast<const unsigned char*>(enc->bytes_.data());
    for (std::uint32_t i = 0; i < enc->entries_.size(); ++i) {
        const Entry& e = enc->entries_[i];
        std::uint64_t h = hash_bytes(base + e.offset, e.length) & enc->mask_;
        while (enc->slots_[h]) h = (h + 1) & enc->mask_;
        // Stores the index plus one, as 0 marks a free slot.
        enc->slots_[h] = i + 1;
    }

    std::string spelled = spell_out_white_space(pattern);
    int err = 0;
    PCRE2_SIZE err_off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(spelled.data()), spelled.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        return std::unexpected("rank table: word pattern does not compile: " +
                               std::string(reinterpret_cast<const char*>(buf)));
    }
    enc->regex_ = std::make_unique<Regex>();
    // From here on Regex owns the code. The failure return above has nothing to free, because the
    // pointer is null there.
    enc->regex_->code = code;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
    return enc;
}

// The static is built once, on the first call, even with several threads. A failure is kept as
// well, so later calls return the same error without a retry.
const std::expected<const Cl100k*, std::string>& Cl100k::shared() {
    static const std::expected<const Cl100k*, std::string> instance =
        []() -> std::expected<const Cl100k*, std::string> {
        std::string_view blob(reinterpret_cast<const char*>(tarnel_cl100k_blob),
                              static_cast<std::size_t>(tarnel_cl100k_blob_end - tarnel_cl100k_blob));
        auto enc = from_blob(blob);
        if (!enc) return std::unexpected(enc.error());
        return enc->release();  // lives to the end of the process
    }();
    return instance;
}

// Probes in the same order as the insertion in from_blob, so hash and step must match there. Bytes
// are compared in full, since different tokens can share a slot.
std::uint32_t Cl100k::lookup(const unsigned char* p, std::size_t n) const {
    const auto* base = reinterpret_cast<const unsigned char*>(bytes_.data());
    std::uint64_t h = hash_bytes(p, n) & mask_;
    for (;;) {
        std::uint32_t s = slots_[h];
        if (!s) return kNoRank;
        const Entry& e = entries_[s - 1];
        if (e.length == n && std::memcmp(base + e.offset, p, n) == 0) return e.rank;
        h = (h + 1) & mask_;
    }
}

// Expects at least one byte; encode_ordinary passes no empty pieces. Pieces that are tokens as a
// whole skip the merging.
void Cl100k::encode_piece(const unsigned char* p, std::size_t n, Sink& sink) const {
    if (std::uint32_t whole = lookup(p, n); whole != kNoRank) {
        sink.add(whole);
        return;
    }
    if (n == 1) {  // every single byte has a rank; kept for a damaged table
        sink.add(kNoRank);
        return;
    }
    // Merge the adjacent pair of lowest rank, the leftmost one on ties, until
    // no pair has a rank. Short pieces rescan a small array; long ones keep a
    // heap of candidate pairs over a linked list of parts.
    if (n <= 128) {
        struct Part {
            std::uint32_t start;
            std::uint32_t rank;
        };
        // Holds one entry per byte plus an end marker, at most 129. A part runs from its start to
        // the next entry's start, and its rank is that of the pair it forms with the next part.
        // The last two entries have no such pair.
        Part parts[130];
        std::size_t m = 0;
        for (std::size_t i = 0; i + 1 < n; ++i)
            parts[m++] = Part{static_cast<std::uint32_t>(i), lookup(p + i, 2)};
        parts[m++] = Part{static_cast<std::uint32_t>(n - 1), kNoRank};
        parts[m++] = Part{static_cast<std::uint32_t>(n), kNoRank};
        auto rank_at = [&](std::size_t i) {
            // Called before the merged boundary is removed, hence i + 3 and not i + 2. When "bc"
            // merges in "abcd", at is 1: rank_at(0) looks up "abc" and rank_at(1) looks up "bcd".
            if (i + 3 < m) return lookup(p + parts[i].start, parts[i + 3].start - parts[i].start);
            return kNoRank;
        };
        for (;;) {
            std::uint32_t best = kNoRank;
            std::size_t at = 0;
            for (std::size_t i = 0; i + 1 < m; ++i)
                if (parts[i].rank < best) {
                    best = parts[i].rank;
                    at = i;
                }
            // The strict comparison above keeps the leftmost pair when ranks are equal.
            if (best == kNoRank) break;
            if (at > 0) parts[at - 1].rank = rank_at(at - 1);
            parts[at].rank = rank_at(at);
            // Drops the boundary between the two merged parts; "abcd" goes from starts 0 1 2 3 4
            // to 0 1 3 4.
            std::memmove(&parts[at + 1], &parts[at + 2], (m - at - 2) * sizeof(Part));
            --m;
        }
        if (!sink.wants_ids()) {
            // m includes the end marker, so the number of tokens is one less.
            sink.add_count(m - 1);
            return;
        }
        for (std::size_t i = 0; i + 1 < m; ++i) sink.add(lookup(p + parts[i].start, parts[i + 1].start - parts[i].start));
        return;
    }

    // Long pieces (long runs of one script without spaces, long digit-free
    // symbol runs): the same merges in O(n log n).
    std::vector<std::uint32_t> next(n + 1), prev(n + 1);
    std::vector<std::uint32_t> rank(n + 1, kNoRank);
    std::vector<bool> alive(n + 1, true);
    // The lists are indexed by start byte, and index n is the end marker.
    for (std::size_t i = 0; i <= n; ++i) {
        next[i] = static_cast<std::uint32_t>(i + 1);
        prev[i] = i == 0 ? 0 : static_cast<std::uint32_t>(i - 1);
    }
    using Cand = std::pair<std::uint32_t, std::uint32_t>;  // (rank, start)
    // Ordered by rank, then start, which gives the same lowest-rank, leftmost-first choice as the
    // short path.
    std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
    // The rank of merging part `i` with the part after it.
    auto pair_rank = [&](std::uint32_t i) -> std::uint32_t {
        // The end marker and the last part have nothing after them to merge with.
        if (i >= n) return kNoRank;
        std::uint32_t j = next[i];
        if (j >= n) return kNoRank;
        std::uint32_t k = next[j];
        return lookup(p + i, k - i);
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        rank[i] = lookup(p + i, 2);
        if (rank[i] != kNoRank) heap.push({rank[i], i});
    }
    while (!heap.empty()) {
        auto [r, i] = heap.top();
        heap.pop();
        // Heap entries are not updated in place. One whose part was swallowed, or whose pair has
        // changed rank since, is stale and skipped here.
        if (!alive[i] || rank[i] != r) continue;
        std::uint32_t j = next[i];
        // Part j is a real part and not the end marker, because pair_rank gives no rank to a pair
        // without a second part.
        alive[j] = false;
        next[i] = next[j];
        if (next[j] <= n) prev[next[j]] = i;
        rank[i] = pair_rank(i);
        if (rank[i] != kNoRank) heap.push({rank[i], i});
        // The part before i now borders a longer neighbour, so its pair needs a fresh rank too.
        if (i > 0) {
            std::uint32_t q = prev[i];
            rank[q] = pair_rank(q);
            if (rank[q] != kNoRank) heap.push({rank[q], q});
        }
    }
    for (std::uint32_t i = 0; i < n; i = next[i]) {
        if (sink.wants_ids()) sink.add(lookup(p + i, next[i] - i));
        else sink.add_count(1);
    }
}

void Cl100k::encode_ordinary(std::string_view text, Sink& sink) const {
    if (text.empty()) return;
    // Match data is written during a match and cannot be shared by concurrent calls, while the
    // compiled pattern can. One offset pair is enough, as just the whole match is used.
    thread_local struct Scratch {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        pcre2_match_context* mc = pcre2_match_context_create(nullptr);
        pcre2_jit_stack* js = pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr);
        Scratch() { pcre2_jit_stack_assign(mc, nullptr, js); }
        ~Scratch() {
            pcre2_match_data_free(md);
            pcre2_match_context_free(mc);
            pcre2_jit_stack_free(js);
        }
    } scratch;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE pos = 0;
    while (pos < text.size()) {
        // Skipping the UTF check is allowed because run has already replaced invalid input; PCRE2
        // leaves the behaviour undefined for invalid text under this flag.
        int rc = pcre2_match(regex_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, scratch.md, scratch.mc);
        if (rc < 0) {
            // No further word (cannot happen with this pattern) or an engine
            // limit: count the rest byte-pair-wise as one piece.
            if (rc != PCRE2_ERROR_NOMATCH)
                encode_piece(reinterpret_cast<const unsigned char*>(text.data()) + pos, text.size() - pos, sink);
            return;
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch.md);
        PCRE2_SIZE s = ov[0], e = ov[1];
        if (e <= s) {  // an empty match never happens; step on to stay safe
            pos = s + 1;
            continue;
        }
        encode_piece(reinterpret_cast<const unsigned char*>(text.data()) + s, e - s, sink);
        pos = e;
    }
}

void Cl100k::run(std::string_view text, Sink& sink) const {
    // Declared at function level because text may be pointed at it and must stay valid through the
    // loop.
    std::string repaired;
    if (!text::is_valid_utf8(text)) {
        repaired = text::decode_utf8_lossy(text);
        text = repaired;
    }
    std::size_t start = 0;
    for (;;) {
        // The earliest special token from `start`; among those starting at
        // the same place, the first listed.
        std::size_t best = std::string_view::npos;
        const Special* hit = nullptr;
        for (std::size_t from = start; from < text.size();) {
            // Candidates are found by their opening "<|", so a special must begin with these two
            // characters to be recognised. A "<|" that starts no special remains ordinary text.
            std::size_t at = text.find("<|", from);
            if (at == std::string_view::npos) break;
            for (const auto& sp : specials_)
                if (text.compare(at, sp.text.size(), sp.text) == 0) {
                    hit = &sp;
                    break;
                }
            if (hit) {
                best = at;
                break;
            }
            from = at + 1;
        }
        // In "hi<|endoftext|>yo", if that token is listed, the hit is at 2: "hi" is encoded, the
        // special's rank added, and the search resumes at 2 + 13 = 15.
        std::size_t end = hit ? best : text.size();
        encode_ordinary(text.substr(start, end - start), sink);
        if (!hit) break;
        sink.add(hit->rank);
        start = best + hit->text.size();
    }
}

// Takes the same path as encode, so the result equals the number of ids encode returns, without
// storing them.
std::size_t Cl100k::count(std::string_view text) const {
    Sink sink(nullptr);
    run(text, sink);
    return sink.count();
}

std::vector<std::uint32_t> Cl100k::encode(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    Sink sink(&ids);
    run(text, sink);
    return ids;
}

}  // namespace mavo_base::tokenizer
