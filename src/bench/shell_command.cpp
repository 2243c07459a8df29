// Runs one command through the shared shell session, as the agent's shell
// tool does, and ends: timed from outside against the same command in a
// plain pseudo-terminal. Prints the outcome's size and verdict to stderr.
//
//   bench_shell_command 'seq 1 300000'

#include "src/shell_session/session.hpp"
#include "src/shell_session/shaping.hpp"

#include "mavo_base/runtime/runtime.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
    namespace ss = mavo_agent_lib::shell_session;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s COMMAND\n", argv[0]);
        return 2;
    }
    auto created = ss::create(std::filesystem::current_path());
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        return 1;
    }
    auto session = *created;
    // The tool finds a shell that is already at its prompt.
    for (int i = 0; i < 500 && !ss::ends_at_prompt(session->output_snapshot()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto outcome = mavo_base::runtime::block_on(session->execute(argv[1]));
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "output %zu bytes, verdict %d%s\n", outcome->output.size(), outcome->exit_code,
                 outcome->timed_out ? " (timed out)" : "");
    (void)mavo_base::runtime::block_on(session->terminate());
    return outcome->exit_code == 0 ? 0 : 1;
}
