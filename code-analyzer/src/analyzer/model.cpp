#include "code_analyzer/analyzer/model.hpp"

namespace code_analyzer {

namespace {

// The text of to_text_pretty(analysis), given to `sink` in pieces of about
// `piece` bytes: the lists are written element by element, so no more than
// one piece is held at a time.
template <class Sink>
void write_pieces(const AnalysisOutput& a, std::size_t piece, Sink&& sink) {
    using namespace mavo_base::json;
    std::string buf;
    Writer w(buf, true);
    auto pass = [&](bool all) {
        if (!buf.empty() && (all || buf.size() >= piece)) {
            sink(std::string_view(buf));
            buf.clear();
        }
    };
    auto list = [&](std::string_view key, const auto& items) {
        using Item = typename std::decay_t<decltype(items)>::value_type;
        w.key(key);
        w.begin_array();
        for (const auto& item : items) {
            w.item();
            Codec<Item>::write(w, item);
            pass(false);
        }
        w.end_array();
    };
    auto whole = [&](std::string_view key, const auto& value) {
        w.key(key);
        Codec<std::decay_t<decltype(value)>>::write(w, value);
        pass(false);
    };
    w.begin_object();
    whole("schema_version", a.schema_version);
    whole("meta", a.meta);
    if (a.structure) {
        w.key("structure");
        w.begin_object();
        list("files", a.structure->files);
        list("directories", a.structure->directories);
        w.end_object();
    }
    if (a.definitions) {
        w.key("definitions");
        w.begin_object();
        list("functions", a.definitions->functions);
        list("classes", a.definitions->classes);
        w.end_object();
    }
    if (a.calls) {
        w.key("calls");
        w.begin_object();
        list("edges", a.calls->edges);
        w.end_object();
    }
    if (a.imports) {
        w.key("imports");
        w.begin_object();
        list("edges", a.imports->edges);
        w.end_object();
    }
    if (a.clusters) list("clusters", *a.clusters);
    if (a.stats) whole("stats", *a.stats);
    if (a.notes) list("notes", *a.notes);
    w.end_object();
    pass(true);
}

}  // namespace

// Written twice, the first time only counted: a string grown as it is
// written holds its old and its new storage at once when it doubles, which
// on a large tree (a cache text of 110 MB) costs more than the text.
std::string AnalysisOutput::to_pretty_json() const {
    constexpr std::size_t kPiece = 1 << 16;
    std::size_t size = 0;
    write_pieces(*this, kPiece, [&](std::string_view s) { size += s.size(); });
    std::string text;
    text.reserve(size);
    write_pieces(*this, kPiece, [&](std::string_view s) { text.append(s); });
    return text;
}

mavo_base::json::Result<AnalysisOutput> AnalysisOutput::from_json(std::string_view text) {
    return mavo_base::json::from_text<AnalysisOutput>(text);
}

std::string id_file(std::string_view id) {
    const auto sep = id.find("::");
    std::string out(sep == std::string_view::npos ? id : id.substr(0, sep));
    for (auto& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace code_analyzer
