#include "src/platform/ipc.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace mavo_agent_lib::platform {

bool is_app_origin(std::string_view uri) {
    // "tarnel://localhost" followed by the end, a path, a query or a fragment.
    if (!uri.starts_with(kAppOrigin)) return false;
    auto rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::optional<std::string> check_access(std::string_view command, const CallerInfo& caller) {
    bool allowed = false;
    if (caller.view_label == kMainViewLabel)
        allowed = is_app_origin(caller.uri);
    else if (caller.view_label == kBrowserViewLabel)
        allowed = command == kBrowserResultCommand;
    if (allowed) return std::nullopt;
    return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

constexpr std::uint64_t kRawJsonSubtype = 0x4a;

bool is_raw(const Value& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJsonSubtype;
}

bool holds_raw(const Value& v) {
    if (is_raw(v)) return true;
    if (v.is_array() || v.is_object())
        for (const auto& e : v)
            if (holds_raw(e)) return true;
    return false;
}

void encode_into(std::string& out, const Value& v) {
    if (is_raw(v)) {
        const auto& bytes = v.get_binary();
        out.append(bytes.begin(), bytes.end());
    } else if (v.is_array() && holds_raw(v)) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            encode_into(out, e);
        }
        out += ']';
    } else if (v.is_object() && holds_raw(v)) {
        out += '{';
        bool first = true;
        for (const auto& [key, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            out += Value(key).dump(-1, ' ', false, Value::error_handler_t::replace);
            out += ':';
            encode_into(out, e);
        }
        out += '}';
    } else {
        out += v.dump(-1, ' ', false, Value::error_handler_t::replace);
    }
}

}  // namespace

Value raw_json(std::string text) {
    return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

std::string encode_ok(const Value& value) {
    std::string out = R"({"ok":true,"value":)";
    encode_into(out, value);
    out += '}';
    return out;
}

std::string encode_error(std::string_view error) {
    Value v = Value::object();
    v["ok"] = false;
    v["error"] = std::string(error);
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

namespace {

class ChannelInvocation final : public Invocation {
public:
    ChannelInvocation(std::string command, Value args, CallerInfo caller, AppHandle app,
                      std::function<void(std::string)> reply)
        : command_(std::move(command)), args_(std::move(args)), caller_(std::move(caller)), app_(std::move(app)),
          reply_(std::move(reply)) {}

    ~ChannelInvocation() override {
        // A call dropped unanswered must not leave the page waiting forever.
        if (!answered_.exchange(true)) reply_(encode_error("Command " + command_ + " was dropped"));
    }

    const std::string& command() const override { return command_; }
    const Value& args() const override { return args_; }
    const CallerInfo& caller() const override { return caller_; }
    const AppHandle& app() const override { return app_; }
    void resolve(Value value) override {
        if (!answered_.exchange(true)) reply_(encode_ok(value));
    }
    void reject(std::string error) override {
        if (!answered_.exchange(true)) reply_(encode_error(error));
    }

private:
    std::string command_;
    Value args_;
    CallerInfo caller_;
    AppHandle app_;
    std::function<void(std::string)> reply_;
    std::atomic<bool> answered_{false};
};

}  // namespace

void deliver_message(const Value& message, CallerInfo caller, AppHandle app, const CommandHandler& handler,
                     std::function<void(std::string)> reply) {
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply(encode_error("invalid IPC message: expected {cmd, args}"));
        return;
    }
    std::string command = message["cmd"].get<std::string>();
    if (auto refusal = check_access(command, caller)) {
        reply(encode_error(*refusal));
        return;
    }
    Value args = Value::object();
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = *it;

    auto call = std::make_shared<ChannelInvocation>(command, std::move(args), std::move(caller), std::move(app),
                                                    reply);
    if (!handler || !handler(call)) {
        call->reject("Command " + command + " not found");
    }
}

}  // namespace mavo_agent_lib::platform
