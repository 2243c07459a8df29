#include "src/commands/mod.hpp"
#include "src/tests/app_test_support.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::commands {
namespace prompt_test {

using testing::TempHome;

const std::string kStart = "<!-- MAVO_TOOL_MODE_PROMPT_START -->";
const std::string kEnd = "<!-- MAVO_TOOL_MODE_PROMPT_END -->";

struct Paths {
    std::string file, dir;
};

Paths memory_paths(const TempHome& home) {
    return {(home.identity_dir() / "MEMORY.md").string(), (home.identity_dir() / "memory").string()};
}

std::string block(const std::string& text) { return kStart + "\n" + text + "\n" + kEnd; }

TEST(ToolModePrompt, MarkersHaveTheirFixedLengths) {
    EXPECT_EQ(kToolModeStart.size(), 36u);
    EXPECT_EQ(kToolModeEnd.size(), 34u);
}

// Each mode's text in each language, byte for byte: the text up to the
// memory file's path, the label before the memory folder's path, and what
// follows that path.
struct PromptCase {
    const char* name;
    std::string mode;
    bool chinese;
    std::string head, dir_label, tail;
};

const PromptCase kPromptCases[] = {
    {"EnglishPlan", "plan", false,
         "You are now in PLAN mode - READ ONLY.\n\nYou CAN:\n- READ files\n- SEARCH for text (grep)\n- FIND files\n"
         "- LIST directories\n- ANALYZE code structure\n\nYou CANNOT:\n- WRITE or MODIFY files\n- RUN shell commands\n"
         "- CREATE or DELETE files\n- Make any changes to the filesystem\n\nIMPORTANT RULES:\n- To read files or "
         "perform read-only operations, you MUST use the appropriate tools (read, grep, find, ls, etc.)\n- Do NOT just "
         "describe what you want to do in thinking - you must actually use the tools\n- Use thinking for planning, but "
         "make tool calls when exploring\n- Use your tools to EXPLAIN and ANALYZE, not to modify.\n\nMemory file "
         "paths:\n- Long-term memory MEMORY.md: ",
     "\n- Short-term memory directory: ", ""},
    {"EnglishBuild", "build", false,
         "You are now in BUILD mode - FULL ACCESS.\n\nYou CAN:\n- READ files\n- WRITE and MODIFY files\n- RUN any "
         "shell commands (via tool calls)\n- CREATE or DELETE files\n- Make any changes to the filesystem\n\nIMPORTANT "
         "RULES:\n- When you want to execute a command, you MUST explicitly make a tool call (e.g., shell, read, "
         "write)\n- Do NOT write commands in thinking without making a tool call\n- Use thinking for planning, not for "
         "execution\n- Execute one clear operation at a time, avoid describing multiple commands in thinking\n- Use at "
         "most one shell tool call per assistant response. After each shell result, inspect the output before "
         "deciding whether to run another shell command.\n- The shell tool is a persistent shared terminal and keeps "
         "state such as `cd`, `ssh`, and environment variables. Use the syntax for the shell currently active in that "
         "terminal: local Windows starts in PowerShell, local Linux/macOS starts in bash; after `ssh` into a "
         "Linux/Unix host, subsequent commands must use the remote shell syntax, usually bash/sh.\n- In local Windows "
         "PowerShell, use PowerShell syntax directly; do not use bash heredocs or wrap commands in an extra "
         "`powershell -Command` unless there is a specific reason.\n\nMemory file paths:\n- Long-term memory "
         "MEMORY.md: ",
     "\n- Short-term memory directory: ", "\n\nUse your tools responsibly."},
    {"ChinesePlan", "plan", true,
         "你现在处于计划模式 - 只读模式。\n\n你可以：\n- 读取文件\n- 搜索文本 (grep)\n- 查找文件\n- 列出目录\n- "
         "分析代码结构\n\n你不能：\n- 写入或修改文件\n- 运行 shell 命令\n- 创建或删除文件\n- 对文件系统做任何更改\n\n"
         "重要规则：\n- 要读取文件或执行只读操作时，必须使用相应的工具（read、grep、find、ls 等）\n- "
         "不要只在思考（thinking）阶段描述要做什么，要实际使用工具\n- 思考用于规划，真正探索时必须发起工具调用\n- "
         "使用工具来解释和分析，而不是修改。\n\n记忆文件路径：\n- 长期记忆 MEMORY.md: ",
     "\n- 短期记忆目录: ", ""},
    {"ChineseBuild", "build", true,
         "你现在处于构建模式 - 完全访问权限。\n\n你可以：\n- 读取文件\n- 写入和修改文件\n- 运行任何 shell "
         "命令（通过工具调用）\n- 创建或删除文件\n- 对文件系统做任何更改\n\n重要规则：\n- "
         "想要执行命令时，必须明确发起工具调用（如 shell、read、write 等）\n- "
         "不要只在思考（thinking）阶段写入命令而不发起工具调用\n- 思考阶段用于规划，不是执行\n- "
         "每次只执行一个明确的操作，避免在思考中描述多个命令\n- 每次 assistant 响应最多使用一次 shell "
         "工具调用，看到结果后再决定是否继续调用\n- shell 工具是持久共享终端，会保留 `cd`、`ssh`、环境变量等状态。"
         "根据当前终端里实际活跃的 shell 选择语法：本地 Windows 初始是 PowerShell，本地 Linux/macOS 初始是 "
         "bash；如果已经通过 `ssh` 登录到 Linux/Unix 远端，则后续命令使用远端 shell 语法，通常是 bash/sh\n- "
         "在本地 Windows PowerShell 中，直接使用 PowerShell 语法；不要使用 bash heredoc，也不要额外包一层 "
         "`powershell -Command`，除非确有必要\n\n记忆文件路径：\n- 长期记忆 MEMORY.md: ",
     "\n- 短期记忆目录: ", "\n\n负责任地使用你的工具。"},
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

std::string expected_text(const PromptCase& c, const TempHome& home) {
    auto p = memory_paths(home);
    return block(c.head + p.file + c.dir_label + p.dir + c.tail);
}

class ToolModePromptText : public ::testing::TestWithParam<PromptCase> {};

TEST_P(ToolModePromptText, IsByteExact) {
    const PromptCase& c = GetParam();
    TempHome home;
    EXPECT_EQ(tool_mode_prompt(c.mode, c.chinese), expected_text(c, home));
}

INSTANTIATE_TEST_SUITE_P(ToolModePrompt, ToolModePromptText, ::testing::ValuesIn(kPromptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolModePrompt, EveryModeTextButPlanBuilds) {
    TempHome home;
    const std::string english_build = expected_text(kPromptCases[1], home);
    // In either language, a mode text other than the exact "build" gives the English text.
    for (std::string mode : {"", "Build", "BUILD", "plan ", "anything"}) {
        EXPECT_EQ(tool_mode_prompt(mode, false), english_build) << mode;
        EXPECT_EQ(tool_mode_prompt(mode, true), english_build) << mode;
    }
}

TEST(ToolModePrompt, AnotherIdentityMovesThePaths) {
    TempHome home;
    testing::write_file(home.path() / ".tarnel/agent/settings.json", R"({"current_identity": "work"})");
    std::string b = tool_mode_prompt("plan", false);
    std::string dir = (home.path() / ".tarnel/agent/work/memory").string();
    EXPECT_TRUE(b.ends_with("\n- Short-term memory directory: " + dir + "\n" + kEnd)) << b;
}

TEST(InsertToolModePrompt, ReplacesOnlyTheMarkedBlock) {
    const std::string memory = "\n\n# Memory from Previous Sessions\n\nremember this\n\n---\n";
    const std::string skills = "\nThe following skills provide specialized instructions\n<skills>\nx\n</skills>";
    const std::string old_block = block("old mode text");
    const std::string new_block = block("new mode text");
    EXPECT_EQ(insert_tool_mode_prompt(old_block + memory + skills, new_block), new_block + memory + skills);
    // The new block is trimmed before it goes in.
    EXPECT_EQ(insert_tool_mode_prompt(old_block + memory, "  \n" + new_block + "\n "), new_block + memory);
    // Only the first of two marked blocks is replaced.
    EXPECT_EQ(insert_tool_mode_prompt(old_block + "\nmid\n" + old_block, new_block), new_block + "\nmid\n" + old_block);
}

TEST(InsertToolModePrompt, FallsBackToTheSectionAnchors) {
    const std::string nb = block("N");
    struct Case {
        std::string prompt;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // A start marker without an end marker behind it.
        {kStart + "\nold text\n\n# Memory from Previous Sessions\n\nm", nb + "\n\n# Memory from Previous Sessions\n\nm"},
        // End marker before the start marker.
        {kEnd + " x " + kStart + "\nold\n<skills>\ns", nb + "\n<skills>\ns"},
        // The earliest anchor wins.
        {"old\nThe following skills provide specialized instructions\n\n\n# Memory from Previous Sessions",
         nb + "\nThe following skills provide specialized instructions\n\n\n# Memory from Previous Sessions"},
        // No marker and no anchor: the whole prompt was tool-mode text.
        {"You are a helpful assistant.", nb},
        {"", nb},
    };
    for (const auto& c : cases) EXPECT_EQ(insert_tool_mode_prompt(c.prompt, nb), c.expected) << c.prompt;
}

}  // namespace prompt_test
}  // namespace mavo_agent_lib::commands
