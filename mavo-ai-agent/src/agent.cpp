#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_agent/agent.hpp"

#include <deque>
#include <mutex>
#include <shared_mutex>

#include <mavo_base/log/log.hpp>
#include <mavo_base/runtime/runtime.hpp>

namespace mavo_ai_agent {

namespace rt = mavo_base::runtime;

namespace {

struct StateBox {
    mutable std::shared_mutex mu;
    AgentState state;
};

struct QueueBox {
    std::mutex mu;
    std::deque<LlmMessage> items;

    std::vector<LlmMessage> take(bool all) {
        std::lock_guard lk(mu);
        std::vector<LlmMessage> out;
        if (all) {
            out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
            items.clear();
        } else if (!items.empty()) {
            out.push_back(std::move(items.front()));
            items.pop_front();
        }
        return out;
    }
};

// The running slot: the token of the run in progress and that run's number,
// so that the end of a stopped run never frees the slot of a later one.
struct RunSlot {
    std::uint64_t run = 0;
    CancelToken token;
};

struct RunOutcome {
    std::vector<LlmMessage> messages;
    std::optional<std::string> error;
};

}  // namespace

struct Agent::Inner {
    std::shared_ptr<StateBox> state = std::make_shared<StateBox>();
    EventStream stream;
    std::shared_ptr<QueueBox> steering = std::make_shared<QueueBox>();
    std::shared_ptr<QueueBox> follow_up = std::make_shared<QueueBox>();

    std::mutex slot_mu;
    std::optional<RunSlot> slot;
    std::uint64_t next_run = 1;

    std::mutex hooks_mu;
    ConvertToLlmFn convert_to_llm = default_convert_to_llm();
    std::optional<TransformContextFn> transform_context;
    std::optional<GetApiKeyFn> get_api_key;
    std::optional<StreamFn> stream_fn;
    RetryPolicy retry;
    SteeringMode steering_mode = SteeringMode::OneAtATime;
    FollowUpMode follow_up_mode = FollowUpMode::OneAtATime;
};

namespace {

// Whether a later run than `run` holds the agent (the run was stopped and
// another started meanwhile).
bool superseded(Agent::Inner& inner, std::uint64_t run);

// Copies every event of the run into the agent's stream, recording the error
// text of a failed turn first, and hands the run's end to the prompt run.
// Cancellation does not stop it: the cancelled run's last events, its
// AgentEnd included, are forwarded too, until a later run holds the agent.
// From then on they are dropped: a stopped tool that answers late would
// otherwise show its result, and its run's end, as the later run's.
Task<void> relay(EventReceiver run_events, std::shared_ptr<Agent::Inner> inner, std::uint64_t run,
                 rt::OneShotSender<RunOutcome> done) {
    const std::shared_ptr<StateBox> state = inner->state;
    while (true) {
        auto receiving = run_events.recv();
        std::optional<AgentEvent> event = co_await std::move(receiving);
        if (!event) break;
        const bool later = superseded(*inner, run);
        if (auto* turn_end = event->get_if<events::TurnEnd>();
            !later && turn_end && turn_end->message.error_message) {
            std::unique_lock lk(state->mu);
            state->state.error = *turn_end->message.error_message;
        }
        if (auto* end = event->get_if<events::AgentEnd>()) {
            RunOutcome outcome{end->messages, end->error};
            if (!later) inner->stream.push(std::move(*event));
            done.send(std::move(outcome));
            co_return;
        }
        if (!later) inner->stream.push(std::move(*event));
    }
    // Dropping `done` unsent tells the prompt run that the stream ended early.
}

}  // namespace

Agent::Agent(AgentState state) : inner_(std::make_shared<Inner>()) { inner_->state->state = std::move(state); }

Agent::~Agent() = default;

AgentState Agent::state() const {
    std::shared_lock lk(inner_->state->mu);
    return inner_->state->state;
}

void Agent::update_state(const std::function<void(AgentState&)>& change) {
    std::unique_lock lk(inner_->state->mu);
    change(inner_->state->state);
}

void Agent::set_tools(std::vector<AgentToolPtr> tools) {
    update_state([&](AgentState& s) { s.tools = std::move(tools); });
}
void Agent::replace_messages(std::vector<LlmMessage> messages) {
    update_state([&](AgentState& s) { s.messages = std::move(messages); });
}
void Agent::clear_messages() {
    update_state([](AgentState& s) { s.messages.clear(); });
}
void Agent::set_model(mavo_ai_llm::Model model) {
    update_state([&](AgentState& s) { s.model = std::move(model); });
}
void Agent::set_system_prompt(std::string prompt) {
    update_state([&](AgentState& s) { s.system_prompt = std::move(prompt); });
}
void Agent::set_thinking_level(std::optional<mavo_ai_llm::ThinkingLevel> level) {
    update_state([&](AgentState& s) { s.thinking_level = level; });
}

EventStream Agent::event_stream() const { return inner_->stream; }
EventReceiver Agent::subscribe() const { return inner_->stream.subscribe(); }

void Agent::abort() {
    std::optional<RunSlot> taken;
    {
        std::lock_guard lk(inner_->slot_mu);
        taken.swap(inner_->slot);
    }
    if (taken) taken->token.cancel();
}

bool Agent::is_running() const {
    std::lock_guard lk(inner_->slot_mu);
    return inner_->slot.has_value();
}

void Agent::queue_steering(LlmMessage message) {
    std::lock_guard lk(inner_->steering->mu);
    inner_->steering->items.push_back(std::move(message));
}
void Agent::queue_follow_up(LlmMessage message) {
    std::lock_guard lk(inner_->follow_up->mu);
    inner_->follow_up->items.push_back(std::move(message));
}
void Agent::set_steering_mode(SteeringMode mode) {
    std::lock_guard lk(inner_->hooks_mu);
    inner_->steering_mode = mode;
}
void Agent::set_follow_up_mode(FollowUpMode mode) {
    std::lock_guard lk(inner_->hooks_mu);
    inner_->follow_up_mode = mode;
}
void Agent::set_convert_to_llm(ConvertToLlmFn fn) {
    std::lock_guard lk(inner_->hooks_mu);
    inner_->convert_to_llm = std::move(fn);
}
void Agent::set_transform_context(std::optional<TransformContextFn> fn) {
    std::lock_guard lk(inner_->hooks_mu);
    inner_->transform_context = std::move(fn);
}
void Agent::set_get_api_key(std::optional<GetApiKeyFn> fn) {
    std::lock_guard lk(inner_->hooks_mu);
    inner_->get_api_key = std::move(fn);
}
void Agent::set_stream_fn(std::optional<StreamFn> fn) {
    std::lock_guard lk(inner_->hooks_mu);
    inner_->stream_fn = std::move(fn);
}
void Agent::set_retry_policy(RetryPolicy policy) {
    std::lock_guard lk(inner_->hooks_mu);
    inner_->retry = policy;
}

AgentLoopContext Agent::build_context() const {
    std::shared_lock lk(inner_->state->mu);
    const AgentState& s = inner_->state->state;
    return AgentLoopContext{s.system_prompt, s.messages, s.tools};
}

AgentLoopConfig Agent::build_loop_config() const {
    AgentLoopConfig config;
    {
        std::shared_lock lk(inner_->state->mu);
        config.model = inner_->state->state.model;
        config.thinking_level = inner_->state->state.thinking_level;
    }
    std::lock_guard lk(inner_->hooks_mu);
    config.convert_to_llm = inner_->convert_to_llm;
    config.transform_context = inner_->transform_context;
    config.get_api_key = inner_->get_api_key;
    config.stream_fn = inner_->stream_fn;
    config.retry = inner_->retry;
    const bool steer_all = inner_->steering_mode == SteeringMode::All;
    const bool follow_all = inner_->follow_up_mode == FollowUpMode::All;
    auto steering = inner_->steering;
    auto follow_up = inner_->follow_up;
    config.get_steering_messages = [steering, steer_all]() -> Task<std::vector<LlmMessage>> {
        co_return steering->take(steer_all);
    };
    config.get_follow_up_messages = [follow_up, follow_all]() -> Task<std::vector<LlmMessage>> {
        co_return follow_up->take(follow_all);
    };
    return config;
}

Task<std::expected<std::vector<LlmMessage>, AgentError>> Agent::prompt(LlmMessage message) {
    co_return co_await prompt_with_cancel(std::move(message), std::nullopt);
}

Task<std::expected<std::vector<LlmMessage>, AgentError>> Agent::prompt_with_cancel(LlmMessage message,
                                                                                 std::optional<CancelToken> cancel) {
    using Result = std::expected<std::vector<LlmMessage>, AgentError>;
    // Keeps the agent's parts alive for the whole run, whoever drops the agent.
    std::shared_ptr<Inner> inner = inner_;
    const CancelToken token = cancel ? *cancel : CancelToken{};

    // Checking and claiming the slot is one critical section, so two prompts
    // started together cannot both run.
    std::uint64_t run;
    {
        std::lock_guard lk(inner->slot_mu);
        if (inner->slot) co_return Result(std::unexpected(AgentError::already_running()));
        run = inner->next_run++;
        inner->slot = RunSlot{run, token};
    }
    {
        std::unique_lock lk(inner->state->mu);
        inner->state->state.is_streaming = true;
        inner->state->state.error.reset();
        inner->state->state.messages.push_back(message);
    }
    AgentLoopContext context = build_context();
    AgentLoopConfig config = build_loop_config();

    // Both subscriptions exist before the run's task and the relay start.
    auto [run_stream, run_events] = agent_loop_subscribed({message}, std::move(context), std::move(config), token);
    (void)run_stream;
    auto [done_tx, done_rx] = rt::oneshot<RunOutcome>();
    rt::spawn(relay(std::move(run_events), inner, run, std::move(done_tx)));

    auto waiting = done_rx.recv();
    auto outcome = co_await std::move(waiting);

    Result result = std::unexpected(AgentError::event_stream_ended());
    if (outcome) {
        {
            // The prompt message is already in the conversation: append only
            // what the run added after it. A stopped run that ends after a
            // later one started adds nothing: that run's messages follow the
            // prompt by now. (Checked under the state's lock, which a later
            // run takes to add its prompt after claiming the agent.)
            std::unique_lock lk(inner->state->mu);
            auto& messages = inner->state->state.messages;
            if (outcome->messages.size() > 1 && !superseded(*inner, run)) {
                messages.insert(messages.end(), outcome->messages.begin() + 1, outcome->messages.end());
            }
        }
        if (outcome->error) {
            result = std::unexpected(AgentError::llm_request_failed(*outcome->error));
        } else {
            result = std::move(outcome->messages);
        }
    }

    // The end of the run: not streaming any more, and the slot freed if it is
    // still this run's (after an abort a later run may hold it).
    {
        std::unique_lock lk(inner->state->mu);
        std::lock_guard slot_lk(inner->slot_mu);
        const bool later_run_holds_slot = inner->slot && inner->slot->run != run;
        if (!later_run_holds_slot) {
            inner->state->state.is_streaming = false;
            inner->state->state.stream_message.reset();
            inner->slot.reset();
        }
    }
    co_return result;
}

namespace {

bool superseded(Agent::Inner& inner, std::uint64_t run) {
    std::lock_guard lk(inner.slot_mu);
    return inner.slot && inner.slot->run != run;
}

}  // namespace

}  // namespace mavo_ai_agent
