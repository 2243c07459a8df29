#include "src/state/app_state.hpp"

namespace mavo_agent_lib {

const AppState& app_state() {
    // Never destroyed: tasks may still touch it while the process ends.
    static const AppState* state = new AppState();
    return *state;
}

}  // namespace mavo_agent_lib
