#pragma once

// The JSON answers of the wiki's two model planners: the ingest plan (which
// concepts, claims and tags an imported document adds) and the maintenance
// plan (recommendations for the health findings). They are only read, from
// the text of the one JSON object a planner cut out of the model's reply.
// Nearly every field has a default; the value rules are strict, so one bad
// value anywhere loses the whole answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_base/json/json.hpp"

namespace mavo_ai_core::wiki {

struct LlmIngestClaim {
    std::string text;
    std::string source_locator;
    std::optional<float> confidence;

    friend bool operator==(const LlmIngestClaim&, const LlmIngestClaim&) = default;
    static constexpr std::string_view json_name = "LlmIngestClaim";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = LlmIngestClaim;
        return std::tuple{field("text", &T::text),
                          field("source_locator", &T::source_locator, Read::Defaulted),
                          field("confidence", &T::confidence, Read::Defaulted)};
    }
};

struct LlmIngestConcept {
    std::string title;
    std::string summary;
    std::vector<LlmIngestClaim> claims;
    std::vector<std::string> tags;
    std::optional<float> confidence;
    // Free text; the prompt asks for "create", "link_existing" or
    // "extend_existing".
    std::optional<std::string> action;
    std::optional<std::string> existing_page;

    friend bool operator==(const LlmIngestConcept&, const LlmIngestConcept&) = default;
    static constexpr std::string_view json_name = "LlmIngestConcept";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = LlmIngestConcept;
        return std::tuple{field("title", &T::title),
                          field("summary", &T::summary, Read::Defaulted),
                          field("claims", &T::claims, Read::Defaulted),
                          field("tags", &T::tags, Read::Defaulted),
                          field("confidence", &T::confidence, Read::Defaulted),
                          field("action", &T::action, Read::Defaulted),
                          field("existing_page", &T::existing_page, Read::Defaulted)};
    }
};

struct LlmIngestPlan {
    std::string source_title;
    std::string source_summary;
    std::vector<std::string> tags;
    std::vector<LlmIngestConcept> concepts;

    friend bool operator==(const LlmIngestPlan&, const LlmIngestPlan&) = default;
    static constexpr std::string_view json_name = "LlmIngestPlan";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = LlmIngestPlan;
        return std::tuple{field("source_title", &T::source_title, Read::Defaulted),
                          field("source_summary", &T::source_summary, Read::Defaulted),
                          field("tags", &T::tags, Read::Defaulted),
                          field("concepts", &T::concepts, Read::Defaulted)};
    }
};

struct LlmMaintenanceRecommendation {
    // Free text; the prompt offers "dead_ref", "ambiguous_link", "orphan",
    // "flagged_block", "rejected_block", "organization", "tag_cleanup",
    // "other".
    std::string issue_type;
    std::string title;
    std::string rationale;
    std::optional<std::string> source_page;
    std::optional<std::uint32_t> source_line;
    std::optional<std::string> target;
    std::optional<std::string> suggested_target;
    std::optional<std::string> action;
    std::optional<float> confidence;

    friend bool operator==(const LlmMaintenanceRecommendation&, const LlmMaintenanceRecommendation&) = default;
    static constexpr std::string_view json_name = "LlmMaintenanceRecommendation";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = LlmMaintenanceRecommendation;
        return std::tuple{field("issue_type", &T::issue_type),
                          field("title", &T::title),
                          field("rationale", &T::rationale),
                          field("source_page", &T::source_page, Read::Defaulted),
                          field("source_line", &T::source_line, Read::Defaulted),
                          field("target", &T::target, Read::Defaulted),
                          field("suggested_target", &T::suggested_target, Read::Defaulted),
                          field("action", &T::action, Read::Defaulted),
                          field("confidence", &T::confidence, Read::Defaulted)};
    }
};

struct LlmMaintenancePlan {
    std::string summary;
    std::vector<LlmMaintenanceRecommendation> recommendations;

    friend bool operator==(const LlmMaintenancePlan&, const LlmMaintenancePlan&) = default;
    static constexpr std::string_view json_name = "LlmMaintenancePlan";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = LlmMaintenancePlan;
        return std::tuple{field("summary", &T::summary, Read::Defaulted),
                          field("recommendations", &T::recommendations, Read::Defaulted)};
    }
};

// The answers read from the text of one JSON object; an error carries the
// reader's text with " at line L column C" counted in that object text.
inline mavo_base::json::Result<LlmIngestPlan> read_llm_ingest_plan(std::string_view object_text) {
    return mavo_base::json::from_text<LlmIngestPlan>(object_text);
}
inline mavo_base::json::Result<LlmMaintenancePlan> read_llm_maintenance_plan(std::string_view object_text) {
    return mavo_base::json::from_text<LlmMaintenancePlan>(object_text);
}

}  // namespace mavo_ai_core::wiki
