// The agent, given the file tools through their adapters, works on a small
// repository while the stand-in model server on 127.0.0.1 plays the model:
// each scripted reply asks for one tool, and the next request must carry the
// tool's real result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <mavo_base/json/json.hpp>
#include <mavo_base/runtime/runtime.hpp>
#include <tarnel_testsupport/stand_in_model_server.hpp>

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/tools/edit.hpp"
#include "mavo_ai_core/tools/glob.hpp"
#include "mavo_ai_core/tools/grep.hpp"
#include "mavo_ai_core/tools/read.hpp"
#include "mavo_ai_core/tools/write.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "src/tools/tool_adapter.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace agent_file_tools_test {

namespace fs = std::filesystem;
namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
namespace tools = mavo_ai_core::tools;
using namespace mavo_ai_llm;
using mavo_ai_agent::Agent;
using mavo_ai_agent::AgentState;
using mavo_base::json::Value;

// The replies are queued under this path, so the model's base address plus what the client appends
// must come to the same path.
constexpr const char* kPath = "/v1/chat/completions";

std::string slurp(const fs::path& p) {
    // Binary mode keeps line endings as written, so the comparisons are byte for byte.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // tool reads it.
    std::ofstream(p, std::ios::binary) << text;
}

// The text of the tool message answering `call_id` in a request body.
std::string tool_answer(const Value& body, std::string_view call_id) {
    for (const auto& m : body["messages"]) {
        if (m.value("role", "") != "tool" || m.value("tool_call_id", "") != call_id) continue;
        const Value& c = m["content"];
        // Message content may be one string or a list of parts; the parts' texts are joined so
        // that the checks need not care which form was sent.
        if (c.is_string()) return c.get<std::string>();
        std::string out;
        for (const auto& part : c)
            if (part.contains("text")) out += part["text"].get<std::string>();
        return out;
    }
    // A marker instead of a failure here: the caller's search for expected text then fails and
    // prints which call went unanswered.
    return "<no answer for " + std::string(call_id) + ">";
}

class AgentFileTools : public ::testing::Test {
protected:
    void SetUp() override {
        repo = tarnel_testsupport::temp_folder("tarnel-agent-tools-");
        put(repo / "README.md", "# Demo\nA tiny project.\n");
        put(repo / "src/main.c", "int main(void) {\n    return answer();\n}\n");
        put(repo / "src/answer.c", "int answer(void) {\n    return 41;\n}\n");
        put(repo / "build/out.c", "int generated;\n");
        // Makes build/ an ignored folder, so build/out.c matches a search for C files by name yet
        // must not be listed.
        put(repo / ".ignore", "build/\n");

        register_providers();
        AgentState state;
        state.system_prompt = "You work on files.";
        state.model = Model::default_model();
        state.model.id = "stand-in-model";
        state.model.api = Api::OpenAiCompletions;
        state.model.base_url = server.base_url() + "/v1";
        state.thinking_level.reset();
        agent = std::make_shared<Agent>(state);
        // Supplies a made-up key, so the test does not depend on a key in the environment.
        agent->set_get_api_key([](std::string) -> rt::Task<std::optional<std::string>> {
            co_return std::optional<std::string>("test-key-0123456789");
        });
        // All five tools get the repository as their folder, which is why the scripted calls can
        // use relative paths such as src/answer.c.
        const std::string cwd = repo.string();
        agent->set_tools(mavo_agent_lib::tool_adapter::wrap_tools({
            std::make_shared<tools::ReadTool>(cwd),
            std::make_shared<tools::WriteTool>(cwd),
            std::make_shared<tools::EditTool>(cwd),
            std::make_shared<tools::GrepTool>(cwd),
            std::make_shared<tools::GlobTool>(cwd),
        }));
    }
    void TearDown() override { fs::remove_all(repo); }

    // One scripted reply that calls `tool` with `args`, as call `id`.
    void call(std::string_view id, std::string_view tool, const Value& args) {
        ts::ChatCompletionsSse sse;
        // The arguments travel as JSON text inside the reply, as the chat completions format has
        // it. Finishing with "tool_calls" makes the agent run the tool and send another request.
        sse.role().tool_call_start(0, id, tool, mavo_base::json::write_compact(args)).finish("tool_calls").usage(10, 5).done();
        server.enqueue(kPath, sse.response());
    }

    fs::path repo;
    // Declared before the agent and so destroyed after it: the server outlives the client that
    // talks to it.
    ts::StandInModelServer server;
    std::shared_ptr<Agent> agent;
};

TEST_F(AgentFileTools, ReadsWritesEditsGrepsAndGlobsARepository) {
    // Replies are used in the order queued, one per request, so the whole conversation is scripted
    // before the agent starts.
    call("c1", "glob", Value{{"pattern", "**/*.c"}});
    // Matches "return 41" in answer.c but not "return answer()" in main.c, since a digit must
    // follow the space.
    call("c2", "grep", Value{{"pattern", "return \\d+"}});
    call("c3", "read", Value{{"path", "src/answer.c"}});
    // Value::array makes the list explicit; nested braces alone could be taken for the single
    // object inside.
    call("c4", "edit", Value{{"path", "src/answer.c"}, {"edits", Value::array({Value{{"old", "41"}, {"new", "42"}}})}});
    call("c5", "write", Value{{"path", "NOTES.md"}, {"content", "The answer is now 42.\n"}});
    // Leaves out "old" on purpose. The run must carry on after the failed call, as the final reply
    // is still to come.
    call("c6", "edit", Value{{"path", "src/answer.c"}, {"edits", Value::array({Value{{"new", "oops"}}})}});
    ts::ChatCompletionsSse done;
    // Finishing with "stop" and no tool call ends the agent's loop.
    done.role().text("Fixed the answer and wrote a note.").finish("stop").usage(50, 8).done();
    server.enqueue(kPath, done.response());

    mavo_ai_llm::LlmMessage prompt;
    prompt.role = LlmRole::User;
    prompt.content = {ContentBlock::text("Make the answer 42 and leave a note.")};
    prompt.timestamp = now_utc();
    // Blocks until the agent has gone through all the scripted replies, so the files and requests
    // can be examined without waiting.
    auto result = rt::block_on(agent->prompt_with_cancel(prompt, std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    // What the tools did on disk.
    EXPECT_EQ(slurp(repo / "src/answer.c"), "int answer(void) {\n    return 42;\n}\n");
    EXPECT_EQ(slurp(repo / "NOTES.md"), "The answer is now 42.\n");

    // What the model was told, request by request.
    const auto requests = server.requests();
    // Six tool replies and the closing text make seven requests. An assertion that stops the test
    // is needed, as the code below indexes bodies up to 6.
    ASSERT_EQ(requests.size(), 7u);
    std::vector<Value> bodies;
    for (const auto& r : requests) bodies.push_back(*mavo_base::json::parse(r.body));
    // The first request holds the prompt and no tool answers, but it already offers all five
    // tools.
    EXPECT_EQ(bodies[0]["tools"].size(), 5u);

    // Request n, counted from zero, is the first to carry the answer to call n: c1 is looked up in
    // bodies[1], c2 in bodies[2], and so on to c6 in bodies[6].
    const std::string globbed = tool_answer(bodies[1], "c1");
    EXPECT_NE(globbed.find("src/main.c"), std::string::npos) << globbed;
    EXPECT_NE(globbed.find("src/answer.c"), std::string::npos) << globbed;
    EXPECT_EQ(globbed.find("build/out.c"), std::string::npos) << "ignored folder listed: " << globbed;

    const std::string grepped = tool_answer(bodies[2], "c2");
    // The search ran before the edit, so the old value 41 is expected here although the file now
    // holds 42.
    EXPECT_NE(grepped.find("return 41"), std::string::npos) << grepped;
    EXPECT_EQ(grepped.find("generated"), std::string::npos) << grepped;

    EXPECT_NE(tool_answer(bodies[3], "c3").find("return 41;"), std::string::npos) << tool_answer(bodies[3], "c3");

    const std::string edited = tool_answer(bodies[4], "c4");
    // The count shows that the one replacement in the list was made.
    EXPECT_NE(edited.find("1 edit(s) applied"), std::string::npos) << edited;

    EXPECT_NE(tool_answer(bodies[5], "c5").find("NOTES.md"), std::string::npos) << tool_answer(bodies[5], "c5");

    // An edit without its "old" text is refused, and the file stays as it was.
    const std::string refused = tool_answer(bodies[6], "c6");
    // The refusal has to name the absent field, so that the model can tell what to correct.
    EXPECT_NE(refused.find("old"), std::string::npos) << refused;
    EXPECT_EQ(slurp(repo / "src/answer.c"), "int answer(void) {\n    return 42;\n}\n");
}

}  // namespace agent_file_tools_test
