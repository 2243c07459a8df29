#pragma once

// The error of every wiki operation, with the texts the user sees.

#include <string>
#include <vector>

namespace mavo_ai_core::wiki {

struct WikiError {
    enum class Kind {
        Io,
        Sqlite,
        Pool,
        Parse,
        OutsideRoot,
        BlockNotFound,
        PageNotFound,
        AmbiguousPage,
        RefCycle,
        Migration,
        Other,
    };
    Kind kind = Kind::Other;
    // Io, Sqlite, Pool, OutsideRoot, BlockNotFound, PageNotFound,
    // Migration, Other: the one text; Parse: the message; AmbiguousPage: the
    // target.
    std::string text;
    // Parse: the file.
    std::string file;
    // AmbiguousPage: the candidates; RefCycle: the ids.
    std::vector<std::string> list;

    static WikiError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
    static WikiError sqlite(std::string t) { return {Kind::Sqlite, std::move(t), {}, {}}; }
    static WikiError pool(std::string t) { return {Kind::Pool, std::move(t), {}, {}}; }
    static WikiError parse(std::string file, std::string msg) { return {Kind::Parse, std::move(msg), std::move(file), {}}; }
    static WikiError outside_root(std::string p) { return {Kind::OutsideRoot, std::move(p), {}, {}}; }
    static WikiError block_not_found(std::string id) { return {Kind::BlockNotFound, std::move(id), {}, {}}; }
    static WikiError page_not_found(std::string id) { return {Kind::PageNotFound, std::move(id), {}, {}}; }
    static WikiError ambiguous_page(std::string target, std::vector<std::string> candidates) {
        return {Kind::AmbiguousPage, std::move(target), {}, std::move(candidates)};
    }
    static WikiError ref_cycle(std::vector<std::string> ids) { return {Kind::RefCycle, {}, {}, std::move(ids)}; }
    static WikiError migration(std::string t) { return {Kind::Migration, std::move(t), {}, {}}; }
    static WikiError other(std::string t) { return {Kind::Other, std::move(t), {}, {}}; }

    // "io error: {}", "sqlite error: {}", ... as the user sees them.
    std::string display() const;
};

// ["a", "b"]: each item quoted, quotes, backslashes and control characters
// escaped.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace mavo_ai_core::wiki
