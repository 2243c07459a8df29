// The tool-mode block of the system prompt: the four mode texts between two
// marker lines, and the exchange of that block inside a prompt that may
// carry memory and skills sections behind it.

#include "src/commands/mod.hpp"

#include "mavo_ai_core/config/memory.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/text/utf8.hpp"

#include <algorithm>
#include <array>

namespace mavo_agent_lib::commands {

namespace {

// The path becomes prompt text, so its bytes go through a lossy UTF-8 decode; a path with
// undecodable bytes can read differently here than on disk.
std::string display_path(const std::filesystem::path& p) { return mavo_base::text::decode_utf8_lossy(p.string()); }

// Returns the bare text without marker lines; tool_mode_prompt adds those. It only tells the model
// about the limits and enforces none itself. The Chinese twin has the same sections in the same
// order, so a rule changed here needs the same change there.
std::string plan_text_en(const std::string& memory_file, const std::string& memory_dir) {
    std::string s;
    s += "You are now in PLAN mode - READ ONLY.\n\nYou CAN:\n- READ files\n- SEARCH for text (grep)\n- FIND files\n"
         "- LIST directories\n- ANALYZE code structure\n\n";
    s += "You CANNOT:\n- WRITE or MODIFY files\n- RUN shell commands\n- CREATE or DELETE files\n"
         "- Make any changes to the filesystem\n\n";
    s += "IMPORTANT RULES:\n- To read files or perform read-only operations, you MUST use the appropriate tools "
         "(read, grep, find, ls, etc.)\n";
    s += "- Do NOT just describe what you want to do in thinking - you must actually use the tools\n"
         "- Use thinking for planning, but make tool calls when exploring\n"
         "- Use your tools to EXPLAIN and ANALYZE, not to modify.\n\n";
    // The two paths are the only variable part. The text ends without a newline because
    // tool_mode_prompt puts one before the end marker.
    s += "Memory file paths:\n- Long-term memory MEMORY.md: " + memory_file;
    s += "\n- Short-term memory directory: " + memory_dir;
    return s;
}

std::string plan_text_zh(const std::string& memory_file, const std::string& memory_dir) {
    std::string s;
    s += "你现在处于计划模式 - 只读模式。\n\n你可以：\n- 读取文件\n- 搜索文本 (grep)\n- 查找文件\n- 列出目录\n"
         "- 分析代码结构\n\n";
    s += "你不能：\n- 写入或修改文件\n- 运行 shell 命令\n- 创建或删除文件\n- 对文件系统做任何更改\n\n";
    s += "重要规则：\n- 要读取文件或执行只读操作时，必须使用相应的工具（read、grep、find、ls 等）\n"
         "- 不要只在思考（thinking）阶段描述要做什么，要实际使用工具\n";
    s += "- 思考用于规划，真正探索时必须发起工具调用\n- 使用工具来解释和分析，而不是修改。\n\n";
    s += "记忆文件路径：\n- 长期记忆 MEMORY.md: " + memory_file;
    s += "\n- 短期记忆目录: " + memory_dir;
    return s;
}

// Also the fallback text: tool_mode_prompt picks it for a mode it does not know, whichever
// language was asked for.
std::string build_text_en(const std::string& memory_file, const std::string& memory_dir) {
    std::string s;
    s += "You are now in BUILD mode - FULL ACCESS.\n\nYou CAN:\n- READ files\n- WRITE and MODIFY files\n"
         "- RUN any shell commands (via tool calls)\n- CREATE or DELETE files\n"
         "- Make any changes to the filesystem\n\n";
    s += "IMPORTANT RULES:\n- When you want to execute a command, you MUST explicitly make a tool call (e.g., shell, "
         "read, write)\n- Do NOT write commands in thinking without making a tool call\n";
    s += "- Use thinking for planning, not for execution\n- Execute one clear operation at a time, avoid describing "
         "multiple commands in thinking\n";
    // One call at a time matters because the terminal keeps its state: a `cd` or `ssh` in one
    // command changes what the next one means.
    s += "- Use at most one shell tool call per assistant response. After each shell result, inspect the output "
         "before deciding whether to run another shell command.\n";
    s += "- The shell tool is a persistent shared terminal and keeps state such as `cd`, `ssh`, and environment "
         "variables. Use the syntax for the shell currently active in that terminal: local Windows starts in "
         "PowerShell, local Linux/macOS starts in bash; after `ssh` into a Linux/Unix host, subsequent commands "
         "must use the remote shell syntax, usually bash/sh.\n";
    s += "- In local Windows PowerShell, use PowerShell syntax directly; do not use bash heredocs or wrap commands "
         "in an extra `powershell -Command` unless there is a specific reason.\n\n";
    s += "Memory file paths:\n- Long-term memory MEMORY.md: " + memory_file;
    s += "\n- Short-term memory directory: " + memory_dir;
    s += "\n\nUse your tools responsibly.";
    return s;
}

// Reached only when the mode is exactly "build" and Chinese is asked for.
std::string build_text_zh(const std::string& memory_file, const std::string& memory_dir) {
    std::string s;
    s += "你现在处于构建模式 - 完全访问权限。\n\n你可以：\n- 读取文件\n- 写入和修改文件\n"
         "- 运行任何 shell 命令（通过工具调用）\n- 创建或删除文件\n- 对文件系统做任何更改\n\n";
    s += "重要规则：\n- 想要执行命令时，必须明确发起工具调用（如 shell、read、write 等）\n"
         "- 不要只在思考（thinking）阶段写入命令而不发起工具调用\n- 思考阶段用于规划，不是执行\n";
    s += "- 每次只执行一个明确的操作，避免在思考中描述多个命令\n"
         "- 每次 assistant 响应最多使用一次 shell 工具调用，看到结果后再决定是否继续调用\n";
    s += "- shell 工具是持久共享终端，会保留 `cd`、`ssh`、环境变量等状态。根据当前终端里实际活跃的 shell "
         "选择语法：本地 Windows 初始是 PowerShell，本地 Linux/macOS 初始是 bash；如果已经通过 `ssh` 登录到 "
         "Linux/Unix 远端，则后续命令使用远端 shell 语法，通常是 bash/sh\n";
    s += "- 在本地 Windows PowerShell 中，直接使用 PowerShell 语法；不要使用 bash heredoc，也不要额外包一层 "
         "`powershell -Command`，除非确有必要\n\n";
    s += "记忆文件路径：\n- 长期记忆 MEMORY.md: " + memory_file;
    s += "\n- 短期记忆目录: " + memory_dir;
    s += "\n\n负责任地使用你的工具。";
    return s;
}

std::string trimmed(std::string_view s) { return std::string(mavo_base::text::trim(s)); }

}  // namespace

// The paths are looked up on each call, so a block built earlier keeps its old paths until it is
// built again and inserted. With is_chinese true, "plan" gives the Chinese plan text, "build" the
// Chinese build text, and another mode the English build text.
std::string tool_mode_prompt(std::string_view mode, bool is_chinese) {
    std::string memory_file = display_path(mavo_ai_core::config::paths::memory_file());
    std::string memory_dir = display_path(mavo_ai_core::config::paths::memory_dir());
    std::string text;
    if (mode == "plan")
        text = is_chinese ? plan_text_zh(memory_file, memory_dir) : plan_text_en(memory_file, memory_dir);
    else if (mode == "build" && is_chinese)
        text = build_text_zh(memory_file, memory_dir);
    else
        text = build_text_en(memory_file, memory_dir);
    // Both markers must stay in the block exactly as the constants spell them:
    // insert_tool_mode_prompt finds the block by them at the next mode change.
    std::string block(kToolModeStart);
    block += "\n";
    block += text;
    block += "\n";
    block += kToolModeEnd;
    return block;
}

// Works in two ways: a marked block is cut out and replaced in place, keeping the text on both
// sides; without a complete pair of markers, everything before the first known section gives way
// to the new block.
std::string insert_tool_mode_prompt(std::string_view prompt, std::string_view block) {
    auto start = prompt.find(kToolModeStart);
    if (start != std::string_view::npos) {
        // The search begins at the start marker, so a stray end marker before it is ignored, and
        // `end` counts from `start`, not from the beginning of the prompt. If no end marker
        // follows, control falls through to the anchor search.
        auto end = prompt.substr(start).find(kToolModeEnd);
        if (end != std::string_view::npos) {
            std::string out(prompt.substr(0, start));
            out += trimmed(block);
            // With start 10, end 200 and the 34-byte end marker, the kept tail begins at byte 244.
            out += prompt.substr(start + end + kToolModeEnd.size());
            return out;
        }
    }
    // No marked block: the old tool-mode text runs up to the first section
    // that other code appends, or is the whole prompt.
    static constexpr std::array<std::string_view, 3> anchors = {
        "\n\n# Memory from Previous Sessions", "\nThe following skills provide specialized instructions",
        "\n<skills>"};
    // npos is the largest value of its type, so min replaces it with any real position: results of
    // npos, 120 and 90 leave 90, and no match leaves npos.
    auto first = std::string_view::npos;
    for (auto anchor : anchors) first = std::min(first, prompt.find(anchor));
    std::string out = trimmed(block);
    // The check is needed because substr throws for a position past the end. Each anchor starts
    // with a newline, which stays in the tail and separates it from the trimmed block. An empty
    // prompt yields the block alone.
    if (first != std::string_view::npos) out += prompt.substr(first);
    return out;
}

}  // namespace mavo_agent_lib::commands
