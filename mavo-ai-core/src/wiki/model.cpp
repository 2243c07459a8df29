/*
 * Converts the wiki's enums to and from text through their JSON codecs, so both directions use one
 * table per enum, and separately derives a page kind from the first folder of a page id.
 */
#include "mavo_ai_core/wiki/model.hpp"

#include "mavo_base/text/ascii.hpp"

namespace mavo_ai_core::wiki {

namespace {

template <class E>
std::string_view text(E v) {
    return mavo_base::json::Codec<E>::text_of(v);
}

template <class E>
std::optional<E> parse(std::string_view s) {
    int i = mavo_base::json::Codec<E>::lookup(s);
    // A negative lookup means unknown text and must be caught before the cast, which takes the
    // number as the enumerator's own value.
    if (i < 0) return std::nullopt;
    return static_cast<E>(i);
}

}  // namespace

std::string_view text_of(PageKind k) { return text(k); }
std::string_view text_of(BlockKind k) { return text(k); }
std::string_view text_of(RefKind k) { return text(k); }
std::string_view text_of(Provenance k) { return text(k); }
std::string_view text_of(VerificationStatus k) { return text(k); }

std::optional<PageKind> parse_page_kind(std::string_view s) { return parse<PageKind>(s); }
std::optional<BlockKind> parse_block_kind(std::string_view s) { return parse<BlockKind>(s); }
std::optional<RefKind> parse_ref_kind(std::string_view s) { return parse<RefKind>(s); }
std::optional<Provenance> parse_provenance(std::string_view s) { return parse<Provenance>(s); }
std::optional<VerificationStatus> parse_verification(std::string_view s) { return parse<VerificationStatus>(s); }

std::optional<PageKind> page_kind_from_folder(std::string_view page_id) {
    // Either slash ends the folder name. With none, the whole id is compared, so "daily" alone
    // gives Daily; "/daily/a.md" yields an empty name and no kind.
    auto cut = page_id.find_first_of("/\\");
    // Lowercased so "Daily/a.md" matches too.
    const std::string first = mavo_base::text::ascii_lower(page_id.substr(0, cut));
    if (first == "daily") return PageKind::Daily;
    if (first == "concepts") return PageKind::Concept;
    if (first == "sources") return PageKind::Source;
    if (first == "pages") return PageKind::Page;
    if (first == "raw") return PageKind::Raw;
    return std::nullopt;
}

}  // namespace mavo_ai_core::wiki
