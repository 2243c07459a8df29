#include "mavo_ai_llm/lib/user_agent.hpp"

#include <mutex>
#include <shared_mutex>

namespace mavo_ai_llm {

namespace {

struct UserAgentHolder {
    std::shared_mutex mutex;
    std::string value{default_user_agent};
};

UserAgentHolder& holder() {
    static UserAgentHolder instance;
    return instance;
}

}  // namespace

std::string user_agent() {
    auto& h = holder();
    std::shared_lock lock(h.mutex);
    return h.value;
}

void set_user_agent(std::string_view value) {
    std::string copy(value);  // copied before the lock is taken
    auto& h = holder();
    {
        std::unique_lock lock(h.mutex);
        h.value.swap(copy);
    }
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    // Count lead bytes: every byte that is not a UTF-8 continuation byte
    // starts a character.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (chars == n) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

}  // namespace mavo_ai_llm
