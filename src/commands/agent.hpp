#pragma once
// The chat driver: intake and queue of user messages, one run of the agent
// per message, the agent's events turned into the page's chat events, the
// session saved as each message ends, the end of a run, stop, tool-mode and
// model switching, progress notes and error summaries.
//
// Every run, also one taken from the queue, goes through
// start_message_processing and carries its own reply target, so an answer
// always goes back to where its message came from.

#include "src/state/app_state.hpp"
#include "src/commands/command.hpp"
#include "src/feishu/agent_link.hpp"

#include "mavo_base/json/json.hpp"
#include "mavo_ai_llm/lib/types.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::commands {

inline constexpr std::string_view kAgentLogTarget = "mavo_agent_lib::commands::agent";

// One attached image: Base64 bytes and the MIME type, passed on unchecked.
struct ImageInput {
    std::string data;
    std::string mime_type;
    bool operator==(const ImageInput&) const = default;

    static constexpr std::string_view json_name = "ImageInput";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ImageInput;
        return std::tuple{field("data", &T::data), field("mime_type", &T::mime_type)};
    }
};

// One user message on its way to the agent, with the Feishu chat its answer
// goes back to (none: the window only). `from_queue`: taken from the message
// queue, so no caller waits for its outcome.
struct ChatRequest {
    std::string text;
    std::vector<ImageInput> images;
    std::optional<std::string> reply_chat_id;
    bool from_queue = false;
};

// --- commands ---------------------------------------------------------------

// send_gui_message { message, images? }: runs the message, or queues it while
// another runs. Resolves when the run is over (at once when queued).
Task<std::expected<void, std::string>> send_gui_message(CommandContext ctx, std::string message,
                                                        std::optional<std::vector<ImageInput>> images);
// stop_streaming: interrupts the terminal, cancels the run, empties the queue.
Task<std::expected<void, std::string>> stop_streaming(CommandContext ctx);
// Ends every branch summary being asked for (part of Stop): its navigation
// answers with an error and changes nothing. Defined with the session
// commands.
void stop_branch_summaries();
// set_tool_mode { mode }: "plan" or "build".
Task<std::expected<void, std::string>> set_tool_mode(CommandContext ctx, std::string mode);
// set_model { provider, modelId, apiType? }.
Task<std::expected<void, std::string>> set_model(CommandContext ctx, std::string provider, std::string model_id,
                                                 std::optional<std::string> api_type);

// --- the driver ---------------------------------------------------------------

// Runs the request at once when idle (the result is the run's), else queues
// its text ("Message queue is full, please try again later" at 10 waiting).
// The Feishu bridge calls it with the chat id as the reply target.
Task<std::expected<void, std::string>> enqueue_or_start(platform::AppHandle app, ChatRequest request);

// One run: subscribe, save the user message, mark busy, start the event loop
// and the prompt, wait for the outcome or a stop, finish the run (context
// check, next queued message or "agent_ready"). The caller has found the
// driver idle, or is the driver itself serving the queue.
Task<std::expected<void, std::string>> start_message_processing(platform::AppHandle app, ChatRequest request);

// The one rule for every command that changes which session, or which path
// of it, the chat writes to (load, resume, new, new with options, fork, fork
// at an entry, navigation, compaction): while an answer is being written, or
// messages wait in the queue, the change is refused with a text that says
// why and what to do, so the answer and the queued messages stay in the
// session they belong to. Otherwise the change holds the run gate until the
// hold is dropped: a run stopped a moment ago finishes saving first, and a
// message sent meanwhile waits and then runs in the changed session.
class SessionChangeHold {
public:
    explicit SessionChangeHold(runtime::AsyncMutex::Guard gate) : gate_(std::move(gate)) {}

private:
    runtime::AsyncMutex::Guard gate_;
};
// What the refusal says, for the change `action` names ("loading another
// session").
std::string session_change_refusal(std::string_view action);
Task<std::expected<SessionChangeHold, std::string>> hold_runs_for_session_change(std::string_view action);

// Sends an assistant answer back to a Feishu chat (see feishu/agent_link.hpp).
using mavo_agent_lib::feishu::FeishuReplySender;
using mavo_agent_lib::feishu::set_feishu_reply_sender;

// --- helpers (pure) -----------------------------------------------------------

// Drops control characters below U+0020 but tab, line feed and carriage
// return, and U+007F to U+009F.
std::string filter_control_chars(std::string_view text);
// How the agent's answer of a turn whose request failed begins ("[Error] "
// and the error); a conversation read back shows such a turn as failed.
inline constexpr std::string_view kFailedTurnPrefix = "[Error] ";
// An assistant message with nothing worth saving: no tool-call id, name or
// error flag, and only blank text or thinking blocks (or none).
bool is_empty_assistant_message(const mavo_ai_llm::LlmMessage& message);
// The short text `get_status` shows for an agent error's full text.
std::string summarize_agent_error(std::string_view error);

// The last automatic compaction's failure ("Compaction failed: {reason}"),
// shown in the status at the end of every run until a compaction succeeds:
// otherwise the end of the run replaces it at once while the context stays
// over its limit and the failure repeats unseen.
std::optional<std::string> compaction_failure();
void set_compaction_failure(std::optional<std::string> text);

// The progress note of a step code in English or Chinese.
std::string_view progress_note(std::string_view step, bool is_zh, bool long_term = false);

// Sends the note as "debug_info" and keeps its text in the state's debug_info.
Task<void> emit_debug_info(const platform::AppHandle& app, const Field<std::string>& debug_info,
                           std::string_view step, std::string message);

// The quick token estimate of the path from the root to the current leaf.
std::uint64_t rough_context_tokens(const mavo_ai_core::session::SessionTree& tree);

}  // namespace mavo_agent_lib::commands
