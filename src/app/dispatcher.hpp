#pragma once
// The one handler of every command the page invokes: finds the command by
// its exact name, reads its arguments and runs it as a task of its own.
//
// Adding a command is one line in the table (src/app/command_table.cpp) plus
// its function, written in its family's file under src/commands/ (see
// src/commands/command.hpp for how a command's arguments and result are read).

#include "src/commands/command.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace mavo_agent_lib {

class Dispatcher {
public:
    Dispatcher(std::vector<CommandEntry> table, boost::asio::any_io_executor executor);

    // True when a command has this exact name and its task has been started;
    // false otherwise (the channel then answers "Command {name} not found").
    // Never waits.
    bool invoke_handler(std::shared_ptr<platform::Invocation> call) const;

    platform::CommandHandler handler() const;

private:
    std::unordered_map<std::string, CommandBody> table_;
    boost::asio::any_io_executor executor_;
};

// Every command of the program, grouped by family.
std::vector<CommandEntry> command_table();

}  // namespace mavo_agent_lib
