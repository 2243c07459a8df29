#include "code_analyzer/analyzer/model.hpp"

namespace code_analyzer {

std::string AnalysisOutput::to_pretty_json() const { return mavo_base::json::to_text_pretty(*this); }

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
