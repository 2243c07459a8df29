/*
 * Turns a call from the page into a coroutine and sends its outcome back through the same call
 * object. The table is filled once in the constructor and only read afterwards, so lookups need no
 * lock. An unknown name is left to the channel to answer.
 */
#include "src/app/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>

namespace mavo_agent_lib {

Dispatcher::Dispatcher(std::vector<CommandEntry> table, boost::asio::any_io_executor executor)
    : executor_(std::move(executor)) {
    // emplace leaves an existing key alone, so of two entries with the same name the earlier one
    // stays.
    for (auto& e : table) table_.emplace(std::move(e.name), std::move(e.body));
}

bool Dispatcher::invoke_handler(std::shared_ptr<platform::Invocation> call) const {
    // Exact byte-for-byte match: no case folding, trimming or prefixes.
    auto it = table_.find(call->command());
    if (it == table_.end()) return false;
    CommandContext ctx{call->app(), call->caller()};
    // Each command runs as a task of its own; calls are not serialised.
    boost::asio::co_spawn(boost::asio::make_strand(executor_), it->second(std::move(ctx), call->args()),
                          [call](std::exception_ptr e, CommandOutcome outcome) {
                              // The exception is tested first, because the outcome carries no
                              // result when the body threw.
                              if (e) {
                                  std::string what = "command failed";
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      what = std::string("command failed: ") + ex.what();
                                  } catch (...) {
                                  }
                                  call->reject(what);
                              } else if (outcome) {
                                  call->resolve(std::move(*outcome));
                              } else {
                                  call->reject(std::move(outcome.error()));
                              }
                          });
    return true;
}

platform::CommandHandler Dispatcher::handler() const {
    // The lambda holds a bare this, so the Dispatcher must outlive the handler; run() keeps it on
    // its stack throughout the event loop.
    return [this](std::shared_ptr<platform::Invocation> call) { return invoke_handler(std::move(call)); };
}

}  // namespace mavo_agent_lib
