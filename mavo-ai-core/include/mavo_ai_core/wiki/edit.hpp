/*
 * Carries data only: plain aggregates that a caller fills for a request or reads back as an
 * answer, with no checks of their own. Each struct pairs its members with a static json_fields()
 * that ties JSON keys to member pointers, and a json_name, so a new member reaches the JSON form
 * only once it is listed there too. The four requests share an optional expected_hash and a
 * dry_run flag that starts false. The block results answer with a diff and a committed flag, the
 * page results with what happened to assets and references.
 */
#pragma once

// The block edit requests (write, update, move, delete) and the results of
// edits and page operations, with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mavo_ai_core/wiki/model.hpp"

namespace mavo_ai_core::wiki {

struct WriteBlockOp {
    std::string page;
    std::optional<std::string> expected_hash;
    std::optional<std::string> parent;
    // This initializer and the one on kind serve requests built in C++. Neither field carries
    // Read::Defaulted below, unlike kind in UpdateBlockOp.
    InsertPos position = InsertLast{};
    BlockKind kind = BlockKind::Paragraph;
    std::string content;
    std::optional<std::uint8_t> heading_level;
    std::optional<std::string> code_lang;
    std::optional<std::string> media_path;
    // A vector may hold the still incomplete WriteBlockOp here, which lets one request describe a
    // whole tree. Each child is a full request with its own page, position and dry_run, and
    // nothing here copies them down: under a parent with dry_run true, a default-built child still
    // says false.
    std::vector<WriteBlockOp> children;
    std::vector<Property> properties;
    std::optional<BlockMetaUpdate> meta;
    bool dry_run = false;

    // Compares member by member and so descends through children. A new member whose type has no
    // usable == would leave this operator deleted.
    friend bool operator==(const WriteBlockOp&, const WriteBlockOp&) = default;
    static constexpr std::string_view json_name = "WriteBlockOp";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WriteBlockOp;
        // The keys are separate strings, so renaming a C++ member leaves the JSON unchanged, while
        // editing a key changes the format.
        return std::tuple{
            field("page", &T::page),
            field("expected_hash", &T::expected_hash, Read::Defaulted),
            field("parent", &T::parent),
            field("position", &T::position),
            field("kind", &T::kind),
            field("content", &T::content),
            field("heading_level", &T::heading_level, Read::Defaulted),
            field("code_lang", &T::code_lang, Read::Defaulted),
            field("media_path", &T::media_path, Read::Defaulted),
            field("children", &T::children, Read::Defaulted),
            field("properties", &T::properties, Read::Defaulted),
            field("meta", &T::meta, Read::Defaulted),
            field("dry_run", &T::dry_run, Read::Defaulted),
        };
    }
};

// A partial change: every member but block_id and dry_run is optional, so an unset one can be told
// from a value. It has no children, position or meta, so those can't be expressed here.
struct UpdateBlockOp {
    std::string block_id;
    std::optional<std::string> expected_hash;
    std::optional<BlockKind> kind;
    std::optional<std::string> content;
    std::optional<std::uint8_t> heading_level;
    std::optional<std::string> code_lang;
    std::optional<std::string> media_path;
    // Three states: nullopt, an empty list and a filled list. Code that reads this must test the
    // optional before the vector, or the first two look alike.
    std::optional<std::vector<Property>> properties;
    bool dry_run = false;

    static constexpr std::string_view json_name = "UpdateBlockOp";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = UpdateBlockOp;
        return std::tuple{
            field("block_id", &T::block_id),
            field("expected_hash", &T::expected_hash, Read::Defaulted),
            field("kind", &T::kind, Read::Defaulted),
            field("content", &T::content, Read::Defaulted),
            field("heading_level", &T::heading_level, Read::Defaulted),
            field("code_lang", &T::code_lang, Read::Defaulted),
            field("media_path", &T::media_path, Read::Defaulted),
            field("properties", &T::properties, Read::Defaulted),
            field("dry_run", &T::dry_run, Read::Defaulted),
        };
    }
};

// Has no page or parent member, unlike WriteBlockOp, so position alone describes the destination.
struct MoveBlockOp {
    std::string block_id;
    std::optional<std::string> expected_hash;
    InsertPos position = InsertLast{};
    bool include_children = true;
    bool dry_run = false;

    static constexpr std::string_view json_name = "MoveBlockOp";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MoveBlockOp;
        return std::tuple{
            field("block_id", &T::block_id),
            field("expected_hash", &T::expected_hash, Read::Defaulted),
            field("position", &T::position),
            field("include_children", &T::include_children, Read::Defaulted),
            field("dry_run", &T::dry_run, Read::Defaulted),
        };
    }
};

struct DeleteBlockOp {
    std::string block_id;
    std::optional<std::string> expected_hash;
    // Starts true, as in MoveBlockOp: a caller who wants the block alone must say so.
    bool include_children = true;
    bool dry_run = false;

    static constexpr std::string_view json_name = "DeleteBlockOp";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = DeleteBlockOp;
        return std::tuple{
            field("block_id", &T::block_id),
            field("expected_hash", &T::expected_hash, Read::Defaulted),
            field("include_children", &T::include_children, Read::Defaulted),
            field("dry_run", &T::dry_run, Read::Defaulted),
        };
    }
};

// Holds no page, so positional initialization starts with block_id here but with page in
// BlockChangeResult.
struct WriteBlockResult {
    std::string block_id;
    std::string diff;
    bool committed = false;

    static constexpr std::string_view json_name = "WriteBlockResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = WriteBlockResult;
        return std::tuple{field("block_id", &T::block_id), field("diff", &T::diff), field("committed", &T::committed)};
    }
};

struct BlockChangeResult {
    std::string page;
    std::string block_id;
    std::string diff;
    bool committed = false;
    // Kept apart from committed, so a reader can tell the two answers from each other. Both start
    // false, so a result filled only in part claims neither.
    bool changed = false;

    static constexpr std::string_view json_name = "BlockChangeResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BlockChangeResult;
        return std::tuple{field("page", &T::page), field("block_id", &T::block_id), field("diff", &T::diff),
                          field("committed", &T::committed), field("changed", &T::changed)};
    }
};

struct DeletePageResult {
    std::string page;
    bool deleted_assets = false;
    // A count, where deleted_assets is only yes or no: {"a", true, 3} reads as page "a", assets
    // deleted, 3 inbound references.
    std::uint64_t inbound_refs = 0;

    static constexpr std::string_view json_name = "DeletePageResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = DeletePageResult;
        return std::tuple{field("page", &T::page), field("deleted_assets", &T::deleted_assets),
                          field("inbound_refs", &T::inbound_refs)};
    }
};

// from and to have the same type and stand side by side, so swapping them in a positional
// initializer still compiles.
struct RenamePageResult {
    std::string from;
    std::string to;
    bool moved_assets = false;
    std::uint64_t rewritten_refs = 0;

    static constexpr std::string_view json_name = "RenamePageResult";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = RenamePageResult;
        return std::tuple{field("from", &T::from), field("to", &T::to), field("moved_assets", &T::moved_assets),
                          field("rewritten_refs", &T::rewritten_refs)};
    }
};

}  // namespace mavo_ai_core::wiki
