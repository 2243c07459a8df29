/*
 * Defines the plain value types the wiki passes around and ties each to its JSON form through
 * static hooks that the JSON library can find from the type alone. Kinds use a free json_enum,
 * records use json_name with json_fields, and the insert position uses json_union. Records refer
 * to each other by string id, not by pointer, while a Block also nests its references, properties,
 * metadata and child blocks by value. The metadata backup collects the records that are kept apart
 * from page text into flat lists. Nothing here validates a value, so ranges and matching ids are
 * up to the code that fills the records.
 */
#pragma once

// The wiki's records and kinds with their JSON forms: pages, blocks,
// references, block metadata, review history, raw imports, the metadata
// backup and its reports, outline nodes and the insert position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mavo_base/json/json.hpp"

namespace mavo_ai_core::wiki {

using Json = mavo_base::json::Value;

enum class PageKind { Daily, Concept, Source, Page, Raw };
// The parameter has no name because only its type matters: it selects the overload for this enum.
// The enumerators are not passed along, so texts can be matched to them by position alone. A kind
// added or moved in the enum needs its text at the same place here, or the kinds after it take the
// wrong text.
constexpr auto json_enum(PageKind) {
    return mavo_base::json::enum_texts("PageKind", "daily", "concept", "source", "page", "raw");
}

enum class BlockKind { Heading, Paragraph, ListItem, Code, Quote, Table, Image, Math };
// Same pairing by position: ListItem is the third enumerator (value 2) and "list_item" the third
// text. Adding a kind at the end leaves the existing pairs as they are.
constexpr auto json_enum(BlockKind) {
    return mavo_base::json::enum_texts("BlockKind", "heading", "paragraph", "list_item", "code", "quote", "table",
                                       "image", "math");
}

enum class RefKind { BlockRef, PageLink, Embed, Tag, Heading, Media };
// Texts need to be unique within one enum but not across enums: "heading" is a text here and in
// BlockKind as well, so a stored text means nothing without knowing which kind it belongs to.
constexpr auto json_enum(RefKind) {
    return mavo_base::json::enum_texts("RefKind", "block_ref", "page_link", "embed", "tag", "heading", "media");
}

enum class Provenance { DirectExtract, LlmGenerated, UserCreated };
// These texts end up in exported JSON, so changing one changes the format that earlier backups
// were written in, even though the C++ names stay the same.
constexpr auto json_enum(Provenance) {
    return mavo_base::json::enum_texts("Provenance", "direct_extract", "llm_generated", "user_created");
}

enum class VerificationStatus { Unreviewed, Approved, Rejected, Flagged };
constexpr auto json_enum(VerificationStatus) {
    return mavo_base::json::enum_texts("VerificationStatus", "unreviewed", "approved", "rejected", "flagged");
}

// The text of a kind ("list_item", "concept", ...).
std::string_view text_of(PageKind k);
// The overloads differ by enum type, so BlockKind::Heading and RefKind::Heading are told apart
// until they become text; after that both read "heading".
std::string_view text_of(BlockKind k);
std::string_view text_of(RefKind k);
std::string_view text_of(Provenance k);
std::string_view text_of(VerificationStatus k);

// Exact, case-sensitive matches of the texts; none for any other text.
std::optional<PageKind> parse_page_kind(std::string_view s);
// Functions cannot be overloaded on return type, hence one name per kind. Choosing the wrong one
// may not fail: "heading" is accepted as a block kind and as a reference kind.
std::optional<BlockKind> parse_block_kind(std::string_view s);
std::optional<RefKind> parse_ref_kind(std::string_view s);
std::optional<Provenance> parse_provenance(std::string_view s);
std::optional<VerificationStatus> parse_verification(std::string_view s);

// The kind of the page's first folder (before the first "/" or "\"), ASCII
// letters folded: daily, concepts, sources, pages, raw; none otherwise.
std::optional<PageKind> page_kind_from_folder(std::string_view page_id);

using Property = std::pair<std::string, std::string>;

// Where a block came from and how its review stands. The origin and the review status always have
// a value, starting as UserCreated and Unreviewed; the optional members separate "not known" from
// an empty text or a zero.
struct BlockMeta {
    std::string block_id;
    Provenance source = Provenance::UserCreated;
    std::optional<std::string> source_doc;
    std::optional<std::string> source_locator;
    std::optional<std::string> model_id;
    // Testing the optional asks whether a score exists, not whether it is above zero: a stored 0.0
    // still counts as present. No range is enforced here.
    std::optional<float> confidence;
    VerificationStatus verification = VerificationStatus::Unreviewed;
    std::optional<std::string> agent_session_id;
    std::optional<std::string> reviewed_by;
    std::optional<std::int64_t> reviewed_at;
    std::int64_t created_at = 0;

    // Compares each member, times included, so two records that differ only in created_at are
    // unequal. A NaN confidence makes a record unequal even to its own copy.
    friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
    static constexpr std::string_view json_name = "BlockMeta";
    // Lists the members by pointer with their JSON keys spelled out, so renaming a C++ member
    // leaves the key unchanged. A new member has to be added here too: it compiles without an
    // entry but would not be part of the JSON form.
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BlockMeta;
        return std::tuple{
            field("block_id", &T::block_id),
            field("source", &T::source),
            field("source_doc", &T::source_doc),
            field("source_locator", &T::source_locator),
            field("model_id", &T::model_id),
            field("confidence", &T::confidence),
            field("verification", &T::verification),
            field("agent_session_id", &T::agent_session_id),
            field("reviewed_by", &T::reviewed_by),
            field("reviewed_at", &T::reviewed_at),
            field("created_at", &T::created_at),
        };
    }
};

// A partial change to a BlockMeta: members that always have a value there are optional here, so a
// caller can leave them unset. The block id is absent because set_block_meta takes it as its own
// argument, and created_at is absent, so an update cannot carry a new creation time.
struct BlockMetaUpdate {
    std::optional<Provenance> source;
    std::optional<std::string> source_doc;
    std::optional<std::string> source_locator;
    std::optional<std::string> model_id;
    std::optional<float> confidence;
    std::optional<VerificationStatus> verification;
    std::optional<std::string> agent_session_id;
    std::optional<std::string> reviewed_by;
    std::optional<std::int64_t> reviewed_at;
    // Has no counterpart in BlockMeta; a note is found in ReviewHistoryEntry instead.
    std::optional<std::string> review_note;
    // An unset review_note cannot say both "no change" and "remove it", so removal has its own
    // flag. The type does not stop a caller from setting both.
    bool clear_review_note = false;

    friend bool operator==(const BlockMetaUpdate&, const BlockMetaUpdate&) = default;
    static constexpr std::string_view json_name = "BlockMetaUpdate";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BlockMetaUpdate;
        return std::tuple{
            field("source", &T::source),
            field("source_doc", &T::source_doc),
            field("source_locator", &T::source_locator),
            field("model_id", &T::model_id),
            field("confidence", &T::confidence),
            field("verification", &T::verification),
            field("agent_session_id", &T::agent_session_id),
            field("reviewed_by", &T::reviewed_by),
            field("reviewed_at", &T::reviewed_at),
            field("review_note", &T::review_note, Read::Defaulted),
            field("clear_review_note", &T::clear_review_note, Read::Defaulted),
        };
    }
};

// The target is held as text, so a reference can be recorded even when nothing matches it;
// resolved starts false and has to be set explicitly.
struct Ref {
    std::string src_block;
    std::string target;
    RefKind kind = RefKind::BlockRef;
    std::string raw_text;
    // Holds at most 4294967295, so an offset computed as a 64-bit size is cut when narrowed beyond
    // that.
    std::uint32_t src_offset = 0;
    bool resolved = false;

    friend bool operator==(const Ref&, const Ref&) = default;
    static constexpr std::string_view json_name = "Ref";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Ref;
        return std::tuple{
            field("src_block", &T::src_block), field("target", &T::target),
            field("kind", &T::kind),           field("raw_text", &T::raw_text),
            field("src_offset", &T::src_offset), field("resolved", &T::resolved),
        };
    }
};

struct Page {
    std::string id;
    std::string title;
    std::optional<PageKind> kind;
    Json frontmatter;
    // Nanoseconds need the 64 bits: the range covers about 292 years either side of zero, while an
    // unsigned 32-bit count would run out after about 4.3 seconds.
    std::int64_t mtime_ns = 0;
    std::uint64_t size_bytes = 0;
    std::string content_hash;
    bool has_unanchored_blocks = false;
    // Being part of the page record, an error can be kept beside the page's other data instead of
    // replacing it.
    std::optional<std::string> parse_error;
    std::int64_t indexed_at = 0;

    friend bool operator==(const Page&, const Page&) = default;
    static constexpr std::string_view json_name = "Page";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Page;
        // The front matter is the one field marked Read::Required. Its type is a free-form JSON
        // value, unlike the typed members around it.
        return std::tuple{
            field("id", &T::id),
            field("title", &T::title),
            field("kind", &T::kind),
            field("frontmatter", &T::frontmatter, Read::Required),
            field("mtime_ns", &T::mtime_ns),
            field("size_bytes", &T::size_bytes),
            field("content_hash", &T::content_hash),
            field("has_unanchored_blocks", &T::has_unanchored_blocks),
            field("parse_error", &T::parse_error),
            field("indexed_at", &T::indexed_at),
        };
    }
};

// One block of a page, able to hold its whole sub-tree. Children are stored by value, so copying a
// block copies everything below it; pass by reference or move when the tree may be large.
struct Block {
    std::string id;
    std::string page_id;
    std::optional<std::string> parent_id;
    std::uint32_t position = 0;
    // Unsigned, like position: subtracting 1 at depth 0 wraps to 4294967295, so check for zero
    // before stepping up a level.
    std::uint32_t depth = 0;
    BlockKind kind = BlockKind::Paragraph;
    // This, code_lang and media_path are independent of kind as far as the type goes. Code that
    // changes a block's kind must also clear the ones that no longer apply.
    std::optional<std::uint8_t> heading_level;
    std::optional<std::string> code_lang;
    std::optional<std::string> media_path;
    std::string content;
    std::uint32_t src_line = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<Block> children;
    // A list of pairs rather than a map: it keeps the order and can hold the same key twice, so a
    // lookup has to decide which entry wins.
    std::vector<Property> properties;
    std::vector<Ref> refs;
    // None differs from a default BlockMeta, which would claim the block is user-created and
    // unreviewed.
    std::optional<BlockMeta> meta;
    // Set when the answer leaves part of the block out (a sub-tree cut at
    // its depth bound); the key is absent otherwise.
    std::optional<std::string> note;

    // Recurses through children and compares times and source line too, so the same content
    // indexed at different moments can compare unequal.
    friend bool operator==(const Block&, const Block&) = default;
    static constexpr std::string_view json_name = "Block";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Block;
        // Of the optional members, note alone has omit_when_none; the others do not ask for their
        // key to be dropped when unset.
        return std::tuple{
            field("id", &T::id),
            field("page_id", &T::page_id),
            field("parent_id", &T::parent_id),
            field("position", &T::position),
            field("depth", &T::depth),
            field("kind", &T::kind),
            field("heading_level", &T::heading_level),
            field("code_lang", &T::code_lang),
            field("media_path", &T::media_path),
            field("content", &T::content),
            field("src_line", &T::src_line),
            field("created_at", &T::created_at),
            field("updated_at", &T::updated_at),
            field("children", &T::children, Read::Defaulted),
            field("properties", &T::properties, Read::Defaulted),
            field("refs", &T::refs, Read::Defaulted),
            field("meta", &T::meta, Read::Defaulted),
            field("note", &T::note, Read::Defaulted).omit_when_none(),
        };
    }
};

// A block with its sub-tree: the shape of a page outline. Only written.
struct BlockTreeNode {
    // The block has a children list of its own, so "children" appears in the JSON both inside
    // "block" and beside it. Code walking the outline should follow the node's list.
    Block block;
    std::vector<BlockTreeNode> children;

    static constexpr std::string_view json_name = "BlockTreeNode";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BlockTreeNode;
        return std::tuple{field("block", &T::block), field("children", &T::children, Read::Defaulted)};
    }
};

// One change of a block's review status. The statuses are kept as text, not as VerificationStatus,
// so an entry can carry a text the enum does not know; parse_verification then returns none and
// callers must handle that. An unset from_verification leaves room for a change with no earlier
// status.
struct ReviewHistoryEntry {
    std::int64_t id = 0;
    std::string block_id;
    std::optional<std::string> from_verification;
    std::string to_verification;
    std::optional<std::string> reviewed_by;
    std::int64_t reviewed_at = 0;
    std::optional<std::string> note;
    std::int64_t created_at = 0;

    friend bool operator==(const ReviewHistoryEntry&, const ReviewHistoryEntry&) = default;
    static constexpr std::string_view json_name = "ReviewHistoryEntry";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ReviewHistoryEntry;
        return std::tuple{
            field("id", &T::id),
            field("block_id", &T::block_id),
            field("from_verification", &T::from_verification),
            field("to_verification", &T::to_verification),
            field("reviewed_by", &T::reviewed_by),
            field("reviewed_at", &T::reviewed_at),
            field("note", &T::note),
            field("created_at", &T::created_at),
        };
    }
};

struct RawImportRecord {
    std::string raw_path;
    std::string source_path;
    std::string content_hash;
    std::int64_t imported_at = 0;

    // Includes imported_at, so importing the same file with the same hash at two times gives
    // unequal records. Compare content_hash to ask whether the content is the same.
    friend bool operator==(const RawImportRecord&, const RawImportRecord&) = default;
    static constexpr std::string_view json_name = "RawImportRecord";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = RawImportRecord;
        return std::tuple{field("raw_path", &T::raw_path), field("source_path", &T::source_path),
                          field("content_hash", &T::content_hash), field("imported_at", &T::imported_at)};
    }
};

// Carries metadata without the blocks themselves: block_meta and review_history point to blocks by
// id, so restoring them relies on those blocks existing in the target wiki.
struct WikiMetadataBackup {
    // Starts at 1, so a backup built without setting it is marked as version 1.
    std::uint32_t version = 1;
    std::int64_t exported_at = 0;
    std::string wiki_root;
    std::vector<BlockMeta> block_meta;
    std::vector<ReviewHistoryEntry> review_history;
    std::vector<RawImportRecord> raw_imports;

    friend bool operator==(const WikiMetadataBackup&, const WikiMetadataBackup&) = default;
    static constexpr std::string_view json_name = "WikiMetadataBackup";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WikiMetadataBackup;
        return std::tuple{
            field("version", &T::version),         field("exported_at", &T::exported_at),
            field("wiki_root", &T::wiki_root),     field("block_meta", &T::block_meta),
            field("review_history", &T::review_history), field("raw_imports", &T::raw_imports),
        };
    }
};

// The members share their names with the lists in WikiMetadataBackup but are counts here, next to
// the path of the export.
struct MetadataExportResult {
    std::string path;
    std::uint64_t block_meta = 0;
    std::uint64_t review_history = 0;
    std::uint64_t raw_imports = 0;

    static constexpr std::string_view json_name = "MetadataExportResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MetadataExportResult;
        return std::tuple{field("path", &T::path), field("block_meta", &T::block_meta),
                          field("review_history", &T::review_history), field("raw_imports", &T::raw_imports)};
    }
};

// Tallies of an import, beside the two mode flags that import_backup is called with, so the
// numbers can be read in the right light. Raw imports have no counter for missing blocks because a
// RawImportRecord names no block.
struct MetadataImportReport {
    bool dry_run = false;
    bool replace = false;
    std::uint64_t block_meta_input = 0;
    std::uint64_t block_meta_imported = 0;
    std::uint64_t block_meta_skipped_missing_block = 0;
    std::uint64_t review_history_input = 0;
    std::uint64_t review_history_imported = 0;
    std::uint64_t review_history_skipped_missing_block = 0;
    std::uint64_t raw_imports_input = 0;
    std::uint64_t raw_imports_imported = 0;

    static constexpr std::string_view json_name = "MetadataImportReport";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MetadataImportReport;
        return std::tuple{
            field("dry_run", &T::dry_run),
            field("replace", &T::replace),
            field("block_meta_input", &T::block_meta_input),
            field("block_meta_imported", &T::block_meta_imported),
            field("block_meta_skipped_missing_block", &T::block_meta_skipped_missing_block),
            field("review_history_input", &T::review_history_input),
            field("review_history_imported", &T::review_history_imported),
            field("review_history_skipped_missing_block", &T::review_history_skipped_missing_block),
            field("raw_imports_input", &T::raw_imports_input),
            field("raw_imports_imported", &T::raw_imports_imported),
        };
    }
};

// Where a written or moved block goes among its siblings.
struct InsertFirst {};
// Empty on purpose: the type itself is the whole choice, and there is no sibling to name.
struct InsertLast {};
// Names the sibling by id, which may have gone by the time the position is used; the type cannot
// check that it exists.
struct InsertAfter {
    std::string id;
    static constexpr std::string_view json_name = "After";
    static auto json_fields() { return std::tuple{mavo_base::json::field("id", &InsertAfter::id)}; }
    friend bool operator==(const InsertAfter&, const InsertAfter&) = default;
};
struct InsertBefore {
    std::string id;
    static constexpr std::string_view json_name = "Before";
    static auto json_fields() { return std::tuple{mavo_base::json::field("id", &InsertBefore::id)}; }
    friend bool operator==(const InsertBefore&, const InsertBefore&) = default;
};
// With no members, two values of this type are always equal. The operator is still needed, since
// comparing two std::variant values requires one for each alternative.
inline bool operator==(const InsertFirst&, const InsertFirst&) { return true; }
inline bool operator==(const InsertLast&, const InsertLast&) { return true; }

// A class of its own rather than an alias, so that it can carry json_union. The inherited
// constructors let an alternative convert directly, as in InsertPos p = InsertAfter{"b7"}. A
// default-made position holds the first alternative, InsertFirst, so reordering the list changes
// that default.
struct InsertPos : std::variant<InsertFirst, InsertLast, InsertAfter, InsertBefore> {
    using variant::variant;
    static mavo_base::json::TaggedSpec json_union() {
        using namespace mavo_base::json;
        // Tags are matched to the alternatives by position, so both lists must keep the same
        // order: the third alternative, InsertAfter, gets "after". The empty types use
        // unit_variant, those with an id use inline_variant, and "type" is the key of the tag.
        return tagged_union("InsertPos", "type", NumericTag::Never, unit_variant("first"), unit_variant("last"),
                            inline_variant("after"), inline_variant("before"));
    }
};

}  // namespace mavo_ai_core::wiki
