/*
 * Turns one inbound Feishu frame into an acknowledgement and, for a listed sender, into work for
 * the agent. handle_frame filters by frame method, header type and event type, drops repeats,
 * checks the sender against the settings, shows the message to the page, and then either queues
 * the text while the agent is streaming or spawns forward_to_agent. Notices to senders take a
 * separate path: a bounded queue drained by a single background task. The remembered ids and the
 * notice queue are process-wide, each behind its own mutex, while settings, streaming flag,
 * message queue and agent come from app_state() and are locked one at a time.
 */
#include "src/feishu/handler.hpp"

#include "src/state/app_state.hpp"
#include "src/feishu/agent_link.hpp"

#include "mavo_base/json/json.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "mavo_base/text/utf8.hpp"
#include "mavo_base/time/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace mavo_agent_lib::feishu {

namespace json = mavo_base::json;
namespace rt = mavo_base::runtime;

namespace {

constexpr std::string_view kFeishuHandlerLog = kHandlerLogTarget;

// json_fields ties each JSON key to the member that receives it, here and in the structs below.
// The members are optional, and handle_frame substitutes an empty string where it reads an absent
// one.
struct EventHeader {
    // Goes into the remembered ids as it is, without a prefix, unlike the message id.
    std::optional<std::string> event_id;
    std::optional<std::string> event_type;
    std::optional<std::string> create_time;
    static constexpr std::string_view json_name = "EventHeader";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = EventHeader;
        return std::tuple{field("event_id", &T::event_id), field("event_type", &T::event_type),
                          field("create_time", &T::create_time)};
    }
};

// Only open_id counts when a sender is checked against the allowed list. The other two merely
// stand in for it in the log and in what the page is shown.
struct SenderId {
    std::optional<std::string> open_id;
    std::optional<std::string> user_id;
    std::optional<std::string> union_id;
    static constexpr std::string_view json_name = "SenderId";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = SenderId;
        return std::tuple{field("open_id", &T::open_id), field("user_id", &T::user_id),
                          field("union_id", &T::union_id)};
    }
};

struct Sender {
    std::optional<SenderId> sender_id;
    // Must be exactly "user" for a message to reach the agent; an absent type reads as empty and
    // is refused.
    std::optional<std::string> sender_type;
    static constexpr std::string_view json_name = "Sender";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = Sender;
        return std::tuple{field("sender_id", &T::sender_id), field("sender_type", &T::sender_type)};
    }
};

// One message as the event carries it. An event without a message is handled as if this struct had
// arrived with every field absent.
struct MessageContent {
    std::optional<std::string> message_id;
    std::optional<std::string> chat_id;
    // An absent chat type is taken as "p2p", a one-to-one chat.
    std::optional<std::string> chat_type;
    std::optional<std::string> message_type;
    // A string that normally holds JSON of its own, so it is parsed a second time, by
    // parse_text_content, after the event itself was parsed.
    std::optional<std::string> content;
    std::optional<std::string> create_time;
    std::optional<std::string> update_time;
    static constexpr std::string_view json_name = "MessageContent";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = MessageContent;
        return std::tuple{field("message_id", &T::message_id),     field("chat_id", &T::chat_id),
                          field("chat_type", &T::chat_type),       field("message_type", &T::message_type),
                          field("content", &T::content),           field("create_time", &T::create_time),
                          field("update_time", &T::update_time)};
    }
};

struct EventBody {
    std::optional<Sender> sender;
    std::optional<MessageContent> message;
    static constexpr std::string_view json_name = "EventBody";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = EventBody;
        return std::tuple{field("sender", &T::sender), field("message", &T::message)};
    }
};

// The root of the event payload. Without a header the event type reads as empty and the event is
// ignored; without a body it is acknowledged and dropped.
struct FeishuEvent {
    std::optional<EventHeader> header;
    std::optional<EventBody> event;
    static constexpr std::string_view json_name = "FeishuEvent";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = FeishuEvent;
        return std::tuple{field("header", &T::header), field("event", &T::event)};
    }
};

// Swallows whatever the emit throws, so a failure to reach the page does not keep the message from
// going on to the agent.
void emit(const platform::AppHandle& app, const std::string& name, const Value& payload) {
    try {
        app.emit(name, payload);
    } catch (...) {
    }
}

// The ids of the last events handled, oldest first.
struct RecentEvents {
    // Guards both containers below; forget_events_for_testing takes it as well.
    std::mutex mutex;
    std::deque<std::string> order;
    // Holds the same ids as the deque, for a quick lookup. The two must change together, or an id
    // would be evicted from one and stay in the other.
    std::unordered_set<std::string> ids;

    // False when the id was seen already; remembers it otherwise.
    bool remember(const std::string& id) {
        // Lookup and insertion share one lock, so of two concurrent calls with the same id only
        // one gets true.
        std::lock_guard lk(mutex);
        if (ids.contains(id)) return false;
        ids.insert(id);
        order.push_back(id);
        // Each call adds at most one id, so dropping one is enough to keep the limit: with 1000
        // remembered, the next new id pushes out the oldest. A message event that has both an
        // event id and a message id takes two places, so 1000 places cover 500 such events.
        if (order.size() > kRememberedEvents) {
            // The set entry has to go first, because front() refers to the string that pop_front
            // destroys.
            ids.erase(order.front());
            order.pop_front();
        }
        return true;
    }
};

// Created on first use and never deleted, so tasks still running while the process exits do not
// meet a destroyed object.
RecentEvents& recent_events() {
    static auto* r = new RecentEvents();
    return *r;
}

// The open ids of the "feishu" channel of the settings; none without one.
Task<std::vector<std::string>> allowed_senders() {
    // The lock is held until the list has been copied into the result, so the caller works on its
    // own copy.
    auto settings = co_await app_state().settings->lock();
    if (!settings->has_value()) co_return std::vector<std::string>{};
    // The first channel with this name decides, and later ones are not looked at. A channel
    // without a list gives an empty one, which allows nobody rather than everybody.
    for (const auto& c : (**settings).channels)
        if (c.name == "feishu") co_return c.allowed_senders.value_or(std::vector<std::string>{});
    co_return std::vector<std::string>{};
}

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(mavo_base::text::truncate_chars(s, n)); }

// Notices to senders go out off the read loop, one after the other in the
// order they were made: the frame is acknowledged at once, whatever the
// platform's send takes (a sender can make the bridge send, so a slow send
// must not hold the connection). Past kPendingNoticeLimit waiting notices,
// new ones are dropped.
constexpr std::size_t kPendingNoticeLimit = 100;

// The waiting notices as pairs of chat id and text, and whether a task is already sending them.
struct NoticeQueue {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::string>> pending;
    // True from the moment a sender task is about to be spawned until that task finds the queue
    // empty. It is read and written under the mutex, which keeps it to one sender at a time and so
    // keeps the notices in order.
    bool sending = false;
};

NoticeQueue& notices() {
    static auto* q = new NoticeQueue();
    return *q;
}

// Takes one notice per round and awaits its sending before taking the next. The lock covers only
// the taking: held across the co_await it would block reply_in_background for the whole send.
Task<void> send_notices() {
    auto& q = notices();
    for (;;) {
        std::pair<std::string, std::string> next;
        {
            std::lock_guard lk(q.mutex);
            if (q.pending.empty()) {
                // Cleared under the same lock that found the queue empty. Were the lock released
                // in between, a notice added at that moment would see a sender still marked as
                // running and would wait until some later notice started a new one.
                q.sending = false;
                co_return;
            }
            next = std::move(q.pending.front());
            q.pending.pop_front();
        }
        (void)co_await send_reply(std::move(next.first), std::move(next.second));
    }
}

// Queues the notice and starts a sender if none is running; returns without waiting for the send.
void reply_in_background(std::string chat_id, std::string text) {
    auto& q = notices();
    {
        std::lock_guard lk(q.mutex);
        // Counts only waiting notices. The one being sent has already left the queue, so 100 may
        // wait while another is on its way.
        if (q.pending.size() >= kPendingNoticeLimit) {
            MAVO_LOG_WARN(kFeishuHandlerLog, "Too many Feishu notices waiting, dropping one to chat {}", chat_id);
            return;
        }
        q.pending.emplace_back(std::move(chat_id), std::move(text));
        // A running sender cannot have passed its empty check without clearing the flag, so it
        // will still find the notice just added.
        if (q.sending) return;
        q.sending = true;
    }
    // Spawned after the lock is released, since send_notices takes the same mutex first thing.
    rt::spawn(send_notices());
}

}  // namespace

// Accepts content in several shapes. An object {"text":"hi"} gives hi, and
// {"content":[{"text":"a"},{"text":"b"}]} gives ab, joined without a separator. Whatever fits
// neither shape comes back unchanged, so only empty content or an empty "text" gives an empty
// result.
std::string parse_text_content(std::string_view content) {
    if (content.empty()) return "";
    auto doc = json::parse(content);
    // Content that is not JSON is taken as the message itself, as with a bare hello.
    if (!doc) return std::string(content);
    if (doc->is_object()) {
        auto t = doc->find("text");
        // A string "text" wins even when it is empty; the "content" array is then not consulted,
        // and handle_frame stops at the empty text.
        if (t != doc->end() && t->is_string()) return t->get<std::string>();
        auto c = doc->find("content");
        if (c != doc->end() && c->is_array()) {
            std::string joined;
            for (const auto& el : *c) {
                // Elements that are not objects, or whose "text" is not a string, add nothing and
                // do not fail the rest.
                if (!el.is_object()) continue;
                auto et = el.find("text");
                if (et != el.end() && et->is_string()) joined += et->get<std::string>();
            }
            // An array that gave no text falls through to the raw content instead of returning an
            // empty string.
            if (!joined.empty()) return joined;
        }
    }
    return std::string(content);
}

// The open id is passed twice, once for the Chinese sentence and once for the English one.
std::string not_allowed_reply(std::string_view open_id) {
    return fmt::format(
        "你不在此机器人允许的发送者中。请让机器人的所有者在飞书设置中加入你的 open id：{}\n"
        "You are not an allowed sender of this bot. Ask its owner to add your open id in the Feishu settings: {}",
        open_id, open_id);
}

// Clears both containers under one lock so that they keep matching. Senders already told that they
// are not allowed live in the ConnectionContext and are not affected.
void forget_events_for_testing() {
    auto& r = recent_events();
    std::lock_guard lk(r.mutex);
    r.order.clear();
    r.ids.clear();
}

// handle_frame spawns this and does not wait for it, so the outcome can only go to the log. By
// then the frame may already have been acknowledged.
Task<void> forward_to_agent(platform::AppHandle app, std::string text, std::string chat_id) {
    auto result = co_await hand_to_chat_driver(app, std::move(text), std::move(chat_id));
    if (result) MAVO_LOG_INFO(kFeishuHandlerLog, "Message forwarded to agent successfully");
    else MAVO_LOG_ERROR(kFeishuHandlerLog, "Failed to forward message to agent: {}", result.error());
}

// Gives an error only for bytes that do not decode, an empty optional for control frames and
// unknown methods, and otherwise a response frame. Its code is 500 for a missing payload or
// unreadable event JSON and 200 for everything else, ignored messages included. app and data are
// taken by value and live in the coroutine; connection is a reference and must outlive it.
Task<HandleResult> handle_frame(platform::AppHandle app, std::string data, ConnectionContext& connection) {
    MAVO_LOG_INFO(kFeishuHandlerLog, "Received WebSocket binary message: {} bytes", data.size());
    auto decoded = Frame::decode(data);
    if (!decoded) {
        MAVO_LOG_ERROR(kFeishuHandlerLog, "Failed to decode Protobuf frame: {}", decoded.error());
        co_return std::unexpected(fmt::format("Failed to decode Protobuf frame: {}", decoded.error()));
    }
    // Refers into decoded, which stays alive until the coroutine ends; the ack lambda below relies
    // on that too.
    const Frame& frame = *decoded;
    MAVO_LOG_INFO(kFeishuHandlerLog, "Frame: method={}, service={}, headers={}", frame.method, frame.service,
                  frame.headers.size());
    // A frame without this header gets an empty type and, if it is a data frame, is acknowledged
    // as a non-event.
    const std::string type = header_value(frame, "type").value_or("");
    MAVO_LOG_INFO(kFeishuHandlerLog, "Message type: {}", type);
    // Control frames are not answered from here: the empty optional tells the caller that there is
    // nothing to send.
    if (frame.method == 0) {
        MAVO_LOG_DEBUG(kFeishuHandlerLog, "Received control message: type={}", type);
        co_return std::optional<Frame>{};
    }
    if (frame.method != 1) {
        MAVO_LOG_WARN(kFeishuHandlerLog, "Unknown frame method: {}", frame.method);
        co_return std::optional<Frame>{};
    }
    // Builds the response from the frame being answered, so each later exit only has to choose the
    // code.
    auto ack = [&](std::int32_t code) { return HandleResult(response_frame(frame, code)); };
    // Data of other types is acknowledged with 200 although nothing is done with it.
    if (type != "event") {
        MAVO_LOG_DEBUG(kFeishuHandlerLog, "Ignoring non-event message: type={}", type);
        co_return ack(200);
    }
    if (!frame.payload) {
        MAVO_LOG_ERROR(kFeishuHandlerLog, "Frame has no payload");
        co_return ack(500);
    }
    // Bytes that are not valid UTF-8 are replaced rather than refused, so they alone do not end
    // the handling before the JSON is parsed.
    const std::string payload = mavo_base::text::decode_utf8_lossy(*frame.payload);
    MAVO_LOG_INFO(kFeishuHandlerLog, "Event payload: {}", cut_chars(payload, 500));
    auto event = json::from_text<FeishuEvent>(payload);
    if (!event) {
        MAVO_LOG_ERROR(kFeishuHandlerLog, "Failed to parse event JSON: {}", event.error().message);
        co_return ack(500);
    }
    const std::string event_type = event->header ? event->header->event_type.value_or("") : "";
    MAVO_LOG_INFO(kFeishuHandlerLog, "Received Feishu event type: {}", event_type);
    // A prefix match, so the versioned name im.message.receive_v1 passes. An absent event type is
    // empty and does not.
    if (!event_type.starts_with("im.message.receive")) {
        MAVO_LOG_DEBUG(kFeishuHandlerLog, "Ignoring non-message event: {}", event_type);
        co_return ack(200);
    }
    if (!event->event) {
        MAVO_LOG_ERROR(kFeishuHandlerLog, "Event body or message is missing");
        co_return ack(200);
    }
    const EventBody& body = *event->event;
    // A missing message becomes one with all fields absent, which spares the code below a separate
    // check; its empty content ends the handling further down.
    const MessageContent message = body.message.value_or(MessageContent{});

    // The platform redelivers an event it thinks was missed, sometimes under
    // a new event id: a message is handled once, whatever event carries it.
    const std::string event_key = event->header ? event->header->event_id.value_or("") : "";
    // The prefix keeps message ids apart from event ids, as both go into the same set.
    const std::string message_key = message.message_id ? "message:" + *message.message_id : std::string();
    // An event without an id counts as new here, and the message id below decides. With neither id
    // a repeat cannot be recognised.
    const bool new_event = event_key.empty() || recent_events().remember(event_key);
    // Kept as a separate statement so that both ids are remembered even when the first was a
    // repeat. If message M arrives under event A and again under event B, B is new but M is not,
    // so the second delivery is dropped.
    const bool new_message = message_key.empty() || recent_events().remember(message_key);
    if (!new_event || !new_message) {
        MAVO_LOG_INFO(kFeishuHandlerLog, "Ignoring repeated Feishu event: {}",
                      event_key.empty() ? message.message_id.value_or("") : event_key);
        co_return ack(200);
    }

    // Kept apart from sender_id, which may hold a user id or union id instead and therefore must
    // not be used for the allowed check.
    std::optional<std::string> open_id;
    std::string sender_id;
    std::string sender_type;
    if (body.sender) {
        sender_type = body.sender->sender_type.value_or("");
        if (const auto& ids = body.sender->sender_id) {
            open_id = ids->open_id;
            // First id present wins, in the order open id, user id, union id; with none of them
            // sender_id stays empty.
            if (ids->open_id) sender_id = *ids->open_id;
            else if (ids->user_id) sender_id = *ids->user_id;
            else if (ids->union_id) sender_id = *ids->union_id;
        }
    }
    const std::string chat_id = message.chat_id.value_or("");
    const std::string message_id = message.message_id.value_or("");
    const std::string content = message.content.value_or("");
    const std::string chat_type = message.chat_type.value_or("p2p");

    // Only listed people drive the agent (and its shell and write tools).
    const auto allowed = co_await allowed_senders();
    // A sender without an open id is never listed, even if its user id or union id happens to
    // stand in the list.
    const bool listed = open_id && std::find(allowed.begin(), allowed.end(), *open_id) != allowed.end();
    if (sender_type != "user" || !listed) {
        MAVO_LOG_WARN(kFeishuHandlerLog, "Ignoring Feishu message from a sender not allowed: open_id={}, sender_type={}",
                      open_id.value_or(""), sender_type);
        // The insertion comes last in the chain, so a sender is marked as told only when the other
        // conditions hold. Someone who first writes in a group gets no notice there and can still
        // get it later in a one-to-one chat; a second message there finds the id already in the
        // set and stays unanswered.
        if (sender_type == "user" && open_id && !open_id->empty() && chat_type == "p2p" && !chat_id.empty() &&
            connection.told_senders.insert(*open_id).second) {
            reply_in_background(chat_id, not_allowed_reply(*open_id));
        }
        // Acknowledged with 200 like a handled message, since the refusal is final for this event.
        co_return ack(200);
    }

    MAVO_LOG_INFO(kFeishuHandlerLog, "Raw message content: {}", content);
    const std::string text = parse_text_content(content);
    // Reached for an empty "text" or for absent content; nothing is shown to the page and nothing
    // is queued.
    if (text.empty()) {
        MAVO_LOG_WARN(kFeishuHandlerLog, "Parsed message content is empty");
        co_return ack(200);
    }
    MAVO_LOG_INFO(kFeishuHandlerLog, "Feishu message from {} in {}: {}", sender_id, chat_type, cut_chars(text, 50));
    // Built and emitted before the agent's state is looked at, so the page also shows messages
    // that are then queued or turned away because the queue is full.
    Value shown = Value::object();
    shown["message_id"] = message_id;
    shown["chat_id"] = chat_id;
    shown["sender_id"] = sender_id;
    // The event structs above carry no name for the sender, so the page gets null.
    shown["sender_name"] = nullptr;
    shown["content"] = text;
    shown["chat_type"] = chat_type;
    // The time of handling in seconds, not the create_time the event carries.
    shown["timestamp"] = mavo_base::time::unix_seconds(mavo_base::time::now());
    emit(app, "feishu_message", shown);
    MAVO_LOG_INFO(kFeishuHandlerLog, "Emitted feishu_message event to frontend");

    const AppState& st = app_state();
    // Copied out in a scope of its own so that the streaming lock is released before the queue is
    // locked.
    bool busy;
    {
        auto flag = co_await st.is_streaming->lock();
        busy = *flag;
    }
    if (busy) {
        MAVO_LOG_INFO(kFeishuHandlerLog, "Agent is busy, checking queue...");
        bool full;
        {
            auto queue = co_await st.message_queue->lock();
            // The size check and the push share one lock, so two messages cannot both take the
            // last free place.
            full = queue->size() >= kMessageQueueLimit;
            if (full) {
                MAVO_LOG_WARN(kFeishuHandlerLog, "Message queue is full, rejecting message");
            } else {
                // Carries the chat id along with the text, so the message's origin is not lost
                // while it waits.
                queue->push_back(QueuedMessage{"feishu", text, chat_id});
                MAVO_LOG_INFO(kFeishuHandlerLog, "Feishu message queued, queue length: {}", queue->size());
            }
        }
        // Sent after the queue lock is released, and through the notice queue, so neither the
        // message queue nor the acknowledgement waits for the send.
        reply_in_background(chat_id, std::string(full ? kQueueFullReply : kQueuedReply));
        co_return ack(200);
    }
    bool have_agent;
    {
        // Only asks whether an agent exists; the lock is released again before the message is
        // handed over.
        auto agent = co_await st.agent->lock();
        have_agent = static_cast<bool>(*agent);
    }
    if (!have_agent) {
        MAVO_LOG_WARN(kFeishuHandlerLog, "Agent not initialized, cannot forward message");
        co_return ack(200);
    }
    MAVO_LOG_INFO(kFeishuHandlerLog, "Forwarding message to agent...");
    // Spawned rather than awaited, so the acknowledgement does not wait for the chat driver. The
    // coroutine takes text and chat id by value and does not depend on this one's locals.
    rt::spawn(forward_to_agent(app, text, chat_id));
    co_return ack(200);
}

}  // namespace mavo_agent_lib::feishu
