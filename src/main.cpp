/*
 * Hands the embedded page and parsed command line to run, whose result becomes the exit status.
 */
#include "src/app/startup.hpp"
#include "src/platform/embedded_assets.hpp"

int main(int argc, char** argv) {
    return mavo_agent_lib::run(mavo_agent_lib::platform::embedded_assets(),
                               mavo_agent_lib::parse_command_line(argc, argv));
}
