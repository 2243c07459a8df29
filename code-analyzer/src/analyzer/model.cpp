/*
 * Turns an analysis into JSON text and back through mavo_base::json, and extracts the file part of
 * a symbol id.
 */
#include "code_analyzer/analyzer/model.hpp"

namespace code_analyzer {

std::string AnalysisOutput::to_pretty_json() const { return mavo_base::json::to_text_pretty(*this); }

int AnalysisOutput::write_pretty_json(const std::function<int(std::string_view)>& put) const {
    return mavo_base::json::write_text_in_pieces(*this, true, put);
}

mavo_base::json::Result<AnalysisOutput> AnalysisOutput::from_json(std::string_view text) {
    return mavo_base::json::from_text<AnalysisOutput>(text);
}

// Cuts at the first "::", so "a\b.c::N::f" gives "a/b.c"; an id without "::" is kept whole.
std::string id_file(std::string_view id) {
    const auto sep = id.find("::");
    std::string out(sep == std::string_view::npos ? id : id.substr(0, sep));
    for (auto& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace code_analyzer
