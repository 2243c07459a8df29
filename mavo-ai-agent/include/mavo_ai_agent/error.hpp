// The agent runtime's error.
#pragma once

#include <string>
#include <utility>

namespace mavo_ai_agent {

class AgentError {
public:
    enum class Kind { AlreadyRunning, InvalidState, ToolExecutionFailed, LlmRequestFailed, Aborted, EventStreamEnded, Other };

    static AgentError already_running() { return {Kind::AlreadyRunning, {}}; }
    static AgentError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
    static AgentError tool_execution_failed(std::string text) { return {Kind::ToolExecutionFailed, std::move(text)}; }
    static AgentError llm_request_failed(std::string text) { return {Kind::LlmRequestFailed, std::move(text)}; }
    static AgentError aborted() { return {Kind::Aborted, {}}; }
    static AgentError event_stream_ended() { return {Kind::EventStreamEnded, {}}; }
    // A general error; only its message is shown.
    static AgentError other(std::string message) { return {Kind::Other, std::move(message)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

    // "Agent is already running", "Invalid state: {}", "Tool execution
    // failed: {}", "LLM request failed: {}", "Operation aborted", "Event
    // stream ended unexpectedly", "Other error: {}".
    std::string to_string() const;

    bool operator==(const AgentError&) const = default;

private:
    AgentError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace mavo_ai_agent
