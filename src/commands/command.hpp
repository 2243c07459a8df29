#pragma once
// What every command is: a coroutine that takes the call's context and its
// argument object and answers a JSON value or the error text the page shows,
// and the entries of the command table that read a command's arguments.
//
// A command is written in its family's file under src/commands/:
//
//     Task<std::expected<R, std::string>> my_command(CommandContext ctx, A1 a1, A2 a2);
//     command("my_command", commands::my_command, "keyOne", "keyTwo"),
//
// Each argument is read from the page's object under its camel-case key and
// converted to its parameter type (std::optional<T> for an optional one); a
// result R becomes the call's JSON value (void gives null), an error text the
// call's rejection. Events go out through ctx.app.emit(name, payload).

#include "src/support/args.hpp"
#include "src/support/runtime.hpp"
#include "src/platform/ipc.hpp"

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace mavo_agent_lib {

using runtime::Task;

struct CommandContext {
    platform::AppHandle app;
    platform::CallerInfo caller;
};

using CommandOutcome = std::expected<Value, std::string>;
using CommandBody = std::function<Task<CommandOutcome>(CommandContext, Value)>;

struct CommandEntry {
    std::string name;
    CommandBody body;
};

namespace detail {

template <class R>
Value result_to_value(R&& r) {
    return Value(std::forward<R>(r));
}

template <class... A, std::size_t N, std::size_t... I>
std::expected<std::tuple<A...>, std::string> read_all(const Value& args, const std::array<std::string_view, N>& keys,
                                                      [[maybe_unused]] std::string_view command,
                                                      std::index_sequence<I...>) {
    std::tuple<std::optional<A>...> slots;
    std::string error;
    // Arguments are taken in order; the first that cannot be taken decides.
    bool ok = ([&] {
        auto r = read_arg<A>(args, keys[I], command);
        if (!r) {
            error = std::move(r.error());
            return false;
        }
        std::get<I>(slots).emplace(std::move(*r));
        return true;
    }() && ...);
    if (!ok) return std::unexpected(std::move(error));
    return std::tuple<A...>(std::move(*std::get<I>(slots))...);
}

template <class R, class... A, std::size_t N>
Task<CommandOutcome> run_typed(Task<std::expected<R, std::string>> (*fn)(CommandContext, A...),
                               std::array<std::string_view, N> keys, std::string name, CommandContext ctx,
                               Value args) {
    auto read = read_all<std::decay_t<A>...>(args, keys, name, std::index_sequence_for<A...>{});
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto result = co_await std::apply(
        [&](auto&&... a) { return fn(std::move(ctx), std::forward<decltype(a)>(a)...); }, std::move(*read));
    if (!result) co_return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<R>)
        co_return Value(nullptr);
    else
        co_return result_to_value(std::move(*result));
}

}  // namespace detail

template <class R, class... A, class... K>
CommandEntry command(std::string name, Task<std::expected<R, std::string>> (*fn)(CommandContext, A...), K... keys) {
    static_assert(sizeof...(A) == sizeof...(K), "one argument key per command parameter");
    std::array<std::string_view, sizeof...(K)> ks{std::string_view(keys)...};
    CommandBody body = [fn, ks, name](CommandContext ctx, Value args) {
        return detail::run_typed(fn, ks, name, std::move(ctx), std::move(args));
    };
    return CommandEntry{std::move(name), std::move(body)};
}

// A command that reads its argument object itself.
inline CommandEntry raw_command(std::string name, Task<CommandOutcome> (*fn)(CommandContext, Value)) {
    CommandBody body = [fn](CommandContext ctx, Value args) { return fn(std::move(ctx), std::move(args)); };
    return CommandEntry{std::move(name), std::move(body)};
}

}  // namespace mavo_agent_lib
