#include "src/shell_session/shaping.hpp"
#include "src/support/free_memory.hpp"

#include "tarnel_testsupport/test_helpers.hpp"

#include <gtest/gtest.h>

namespace mavo_agent_lib::shell_session {
namespace shell_shaping_test {

TEST(PromptLine, Table) {
    const std::vector<std::pair<std::string, bool>> table = {
        // prompts
        {"PS C:\\Users\\me>", true}, {"user@host:~$", true}, {"root@server:/etc#", true},
        {"[user@host dir]$", true}, {"bash-5.2$", true}, {"sh-5.1$", true}, {"zsh%", true},
        {"host%", true}, {"mysql>", true}, {"sftp>", true}, {"sqlite>", true}, {"postgres=#", true},
        {"postgres=>", true}, {">", true}, {">>>", true}, {"C:\\Windows>", true}, {"$", true}, {"#", true},
        {"%", true}, {"anything at all $", true}, {"  user@host:~$  ", true}, {"~$", true},
        {"me@box:/tmp/a dir$", true}, {"用户@主机:~/文档$", true}, {"a:b$$", true},
        // not prompts
        {"", false}, {"   \t ", false}, {"Password:", false}, {"Total: 5$", false}, {"PS C:\\Users\\me", false},
        {"a b=>", false}, {"hello", false}, {"... ", false}, {"...", false}, {"=>", true}, {"100%", false},
        {"x:>", true}, {"sqlite", false}, {"ab$", false},
        {std::string(70, 'a') + "%", false},
        {std::string(64, 'a') + "%", true},
    };
    for (const auto& [line, want] : table) EXPECT_EQ(is_prompt_line(line), want) << "[" << line << "]";
}

TEST(PromptLine, LongWordWithAtIsStillAPrompt) {
    EXPECT_TRUE(is_prompt_line(std::string(70, 'a') + "@h%"));
}

TEST(DetectPrompt, GluedPrompts) {
    EXPECT_EQ(detect_prompt("hello PS C:\\>"), std::optional<std::string>("hello "));
    EXPECT_EQ(detect_prompt("PS C:\\>"), std::nullopt);
    EXPECT_EQ(detect_prompt("no prompt here"), std::nullopt);
    EXPECT_EQ(detect_prompt("aPS C:\\> PS D:\\>"), std::optional<std::string>("aPS C:\\> "));
    EXPECT_EQ(detect_prompt("x PS C:\\ nope"), std::nullopt);
}

TEST(EndsAtPrompt, Table) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"a\nuser@host:~$ ", true},
        {"a\nuser@host:~$ \n\n", true},
        {"a\r\nuser@host:~$ \r\n  \r\n", true},
        // a prompt repainted with escape sequences and carriage returns
        {"out\r\n\x1b[?2004h\x1b]0;title\x07\x1b[01;32muser@host\x1b[00m:\x1b[01;34m~\x1b[00m$ ", true},
        {"\r\x1b[Kuser@host:~$ ", true},
        {"done PS C:\\>", true},
        {"user@host:~$ \nstill running", false},
        {"", false},
        {"\n\n  \n", false},
        {"Password: ", false},
        {"... ", false},
    };
    for (const auto& [out, want] : table) EXPECT_EQ(ends_at_prompt(out), want) << "[" << out << "]";
}

TEST(PasswordPrompt, Table) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"Enter passphrase for key '/home/u/.ssh/id_ed25519'", true},
        {"[sudo] password for user", true},
        {"Name:", true},
        {"Name:  \n", true},
        {"PASSWORD:", true},
        {"\x1b[1mPassword:\x1b[0m ", true},
        {"Password accepted", false},
        {"hello", false},
        {"", false},
    };
    for (const auto& [out, want] : table) EXPECT_EQ(detect_password_prompt(out), want) << "[" << out << "]";
}

TEST(StripEscapes, KeepsPrintableAndLineFeeds) {
    EXPECT_EQ(strip_escape_sequences("a\tb\r\nc\x08\x07" "d\x1b[31me\x1b[0m"), "ab\ncde");
    EXPECT_EQ(strip_escape_sequences("\x1b]0;window title\x07x"), "x");
    EXPECT_EQ(strip_escape_sequences("\x1bP1$r0m\x1b\\y"), "y");
    EXPECT_EQ(strip_escape_sequences("中文 ─│┌ 😀"), "中文 ─│┌ 😀");
    EXPECT_EQ(strip_escape_sequences("<b>&lt;</b>"), "<b>&lt;</b>");
}

TEST(CleanOutput, Table) {
    struct Case {
        std::string output, command, want;
    };
    const std::vector<Case> table = {
        {"dir\r\na.txt\r\nPS C:\\work>", "dir", "a.txt"},
        {"echo hi\r\nhi\r\nuser@host:~$ ", "echo hi", "hi"},
        {"  echo hi \r\nhi\r\nuser@host:~$ ", "echo hi", "hi"},
        {"echo hi\r\nuser@host:~$ ", "echo hi", ""},
        {"echo hi\r\nhi\r\nuser@host:~$ \r\nuser@host:~$ \r\n", "echo hi", "hi"},
        {"ls\r\nresult PS C:\\>", "ls", "result"},
        {"other\r\nline\r\n$ ", "echo hi", "other\nline"},
        {"x\r\necho hi\r\n$ ", "echo hi", "x\necho hi"},
        {"u@h:~$ echo hi\r\nhi\r\nu@h:~$ ", "echo hi", "hi"},
        {"\r\n\x1b[?2004hu@h:~$ echo hi\r\n\x1b[?2004lhi\r\nu@h:~$ ", "echo hi", "hi"},
        {"\x1b[?2004l\r^Cecho hi\r\n\r\nu@h:~$ echo hi\r\nhi\r\nu@h:~$ ", "echo hi", "hi"},
        {"^Cecho hi\r\nhi\r\n$ ", "echo hi", "^Cecho hi\nhi"},
        {"echo hi\r\n\r\nu@h:~$ echo hi\r\nhi\r\nu@h:~$ ", "echo hi", "hi"},
        {"echo hi\r\nhi\r\necho hi\r\n$ ", "echo hi", "hi\necho hi"},
        {"not a prompt echo hi\r\nhi\r\n$ ", "echo hi", "not a prompt echo hi\nhi"},
        // Tabs are output (a Makefile, a table); the first line's indentation too.
        {"cmd\r\na\tb\r\nc\r\n\r\n\r\n$ ", "cmd", "a\tb\nc"},
        {"cmd\r\n\r\n    indented first\r\n\tx\r\n$ ", "cmd", "    indented first\n\tx"},
        {"cat <<EOF\r\n...     tabbed\r\n... EOF\r\n\ttabbed\r\n$ ", "cat <<EOF\n\ttabbed\nEOF", "\ttabbed"},
        {"printf 'a\\tb'      x\r\na\tb\r\n$ ", "printf 'a\\tb'\tx", "a\tb"},
        {"echo a^Db | od -c\r\n0000000   a 004   b  \\n\r\n$ ", "echo a\x04" "b | od -c", "0000000   a 004   b  \\n"},
        {"", "cmd", ""},
        {"cmd\r\n\x1b[1;31m红色\x1b[0m ─┼─\r\n$ ", "cmd", "红色 ─┼─"},
    };
    for (const auto& c : table) EXPECT_EQ(clean_command_output(c.output, c.command), c.want) << "[" << c.output << "]";
}

TEST(CleanOutput, OutputWithoutAFinalLineFeedKeepsItsTextBeforeTheSessionsOwnPrompt) {
    struct Case {
        std::string output, command, want;
    };
    const std::vector<Case> table = {
        {"printf abc\r\nabcann@box:~$ ", "printf abc", "abc"},
        {"cmd\r\nfirst\r\nlast lineann@box:/tmp/x# ", "cmd", "first\nlast line"},
        // The prompt's own text inside the output is left alone; only the
        // glued prompt at the end goes.
        {"cmd\r\nsee ann@box:/a$ here ann@box:~$ ", "cmd", "see ann@box:/a$ here"},
        {"cmd\r\n" + std::string(5000, 'y') + "ann@box:~$ ", "cmd", std::string(5000, 'y')},
        // A prompt line of its own is still removed whole.
        {"echo hi\r\nhi\r\nann@box:~$ ", "echo hi", "hi"},
        {"echo hi\r\nann@box:~$ ", "echo hi", ""},
        // Another user's prompt glued on is no prompt of this session's.
        {"cmd\r\nabcbob@box:~$ ", "cmd", ""},
    };
    for (const auto& c : table)
        EXPECT_EQ(clean_command_output(c.output, c.command, {}, "ann@box:"), c.want) << "[" << c.output << "]";
    // The session's own prompt begins with this process's user and host.
    EXPECT_TRUE(own_prompt_head().ends_with(":")) << own_prompt_head();
    EXPECT_NE(own_prompt_head().find('@'), std::string::npos) << own_prompt_head();
}

TEST(RenderTerminal, Table) {
    struct Case {
        std::string text;
        TerminalGeometry geometry;
        std::string want;
    };
    std::string forty(40, 'a');
    std::string cuf79;
    for (int i = 0; i < 79; ++i) cuf79 += "\x1b[C";
    const std::vector<Case> table = {
        {"abc\rxy", {}, "xyc"},
        {"progress 10%\rprogress 100%\r\ndone", {}, "progress 100%\ndone"},
        {"abc\x08\x08X", {}, "aXc"},
        {"abcdef\x1b[3D\x1b[K!", {}, "abc!"},
        {"abcdef\x1b[3D\x1b[1K", {}, "    ef"},
        {"abcdef\x1b[2KZ", {}, "      Z"},
        {"abc\x1b[10GZ", {}, "abc      Z"},
        {"one\r\ntwo\x1b[Aback", {}, "oneback\ntwo"},
        {"a\x1b[2Bb", {}, "ab"},
        {"a\r\nb\x1b[Ac\x1b[Bd", {}, "ac\nb d"},
        // Lines that only wrapped are one line again; a line feed starts a new one.
        {forty + forty + "bb\r\nnext", {40, 0}, forty + forty + "bb\nnext"},
        {forty + "\r\nnext", {40, 0}, forty + "\nnext"},
        // The line editor's redraw when a typed line ends exactly at the edge.
        {"echo " + std::string(62, 'a') + " \r\x1b[A" + cuf79 + "\x1b[Ka\r\n\x1b[?2004l\r" + std::string(62, 'a') +
             "\r\n",
         {80, 13}, "echo " + std::string(62, 'a') + "\n" + std::string(62, 'a') + "\n"},
        // The text began after a prompt: the cells before it are not the text's.
        {"echo hi\r\nhi", {80, 13}, "echo hi\nhi"},
        // Wide characters take two cells and wrap whole.
        {"中文中\x08\x08\x08\x08X", {}, "中X中"},
        {"aaa中", {4, 0}, "aaa中"},
        {"e\u0301x\rE", {}, "Ex"},
        {"e\u0301x", {}, "e\u0301x"},
        // A tab over blank cells is kept; over drawn text it only moves the
        // cursor; text drawn over a tab leaves spaces.
        {"a\tb\tc", {}, "a\tb\tc"},
        {"\t\t", {}, "\t\t"},
        {"abcdefghij\r\tX", {}, "abcdefghXj"},
        {"\tX\rab", {}, "ab      X"},
        {"a\t", {10, 0}, "a\t"},
        {"abcdefgh\tX", {10, 0}, "abcdefgh\tX"},
        {"\x1b]0;title\x07\x1b[1;31mred\x1b[0m\x1b[?25l", {}, "red"},
        // Characters deleted, inserted and blanked in the line: a history
        // search given up, a word deleted in the middle, a redraw.
        {"root@vm:/# \r(reverse-i-search)`': \r\x1b[11Proot@vm:/#\x1b[C", {}, "root@vm:/# "},
        {"echo one two\x1b[7D\x1b[4P", {}, "echo two"},
        {"e\u0301xyz\x1b[3D\x1b[P", {}, "e\u0301yz"},
        {"abcd\x1b[3D\x1b[2@XY", {}, "aXYbcd"},
        {"abcd\x1b[3D\x1b[2@", {6, 0}, "a  bcd"},
        {"abcdef\x1b[4D\x1b[2@", {6, 0}, "a  bcd"},
        {"abcdef\x1b[5D\x1b[2X", {}, "a  def"},
        {"ab\x1b[9P\x1b[9X\x1b[1048576@c", {}, "abc"},
        {"", {80, 20}, ""},
    };
    for (const auto& c : table)
        EXPECT_EQ(render_terminal_text(c.text, c.geometry), c.want) << "[" << c.text << "]";
    EXPECT_EQ(cursor_column_after("\x1b[?2004hroot@vm:/# ", 80), 11);
    EXPECT_EQ(cursor_column_after(std::string(85, 'x'), 80), 5);
    EXPECT_EQ(cursor_column_after("中文", 80), 4);
}

TEST(RenderTerminal, HostileMovesStayBounded) {
    // Huge counts, moves above the first line and far right, many lines.
    std::string text = "\x1b[999999999A\x1b[999999999Cx\x1b[999999999D\x1b[99999999999999999999Gy";
    EXPECT_EQ(render_terminal_text(text, {80, 0}).size(), 80u);
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\r\n";
    auto shown = render_terminal_text(many, {80, 0});
    EXPECT_TRUE(shown.ends_with("line 19999\n"));
    EXPECT_EQ(render_terminal_text("\x1b[1048576Bq", {}), "q");
    std::string far;
    for (int i = 0; i < 2000; ++i) far += "x\x1b[999999999C\x1b[99999999999G" + std::to_string(i) + "\r\n";
    EXPECT_LT(render_terminal_text(far, {}).size(), 2000u * 1100u);
}

// A long output reads the same however many lines it has; lines far above
// the cursor are out of a move's reach, as on a real terminal's screen.
TEST(RenderTerminal, LongOutputKeepsEveryLineAndLateMovesStayNearTheEnd) {
    std::string many, want;
    for (int i = 0; i < 5000; ++i) {
        many += "row " + std::to_string(i) + (i % 7 == 0 ? "\t\xe4\xb8\xad" : "") + "\r\n";
        want += "row " + std::to_string(i) + (i % 7 == 0 ? "\t\xe4\xb8\xad" : "") + "\n";
    }
    EXPECT_EQ(render_terminal_text(many, {80, 0}), want);
    // Overwriting a few lines up still works at the end of a long output.
    auto shown = render_terminal_text(many + "\x1b[3AXX", {80, 0});
    EXPECT_TRUE(shown.ends_with("row 4996\nXXw 4997\nrow 4998\t\xe4\xb8\xad\nrow 4999\n")) << shown.substr(shown.size() - 40);
    // A move up past the reach stops inside it and changes no early line.
    shown = render_terminal_text(many + "\x1b[4000AYY", {80, 0});
    EXPECT_TRUE(shown.starts_with("row 0\t\xe4\xb8\xad\nrow 1\n")) << shown.substr(0, 40);
    EXPECT_EQ(shown.find("YY"), shown.find("YYw "));
    EXPECT_GT(shown.find("YY"), shown.find("row 2000\n"));
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "out " + std::to_string(i) + "\r\n";
    EXPECT_EQ(clean_command_output("seq\r\n" + lines + "user@host:~$ ", "seq", {80, 0}).size(),
              lines.size() - 3000 - 1);
}

// A terminal resized while a command ran: what came before is drawn at the
// old width, what came after at the new one, so the wrapped echo still reads
// as one line and is removed.
TEST(CleanOutput, OutputAcrossAResizeIsDrawnAtTheWidthOfItsTime) {
    const std::string command = "echo STARTED; sleep 2; echo " + std::string(40, 'x');
    const std::string before = command + "\r\nSTARTED\r\n";
    const std::string after = std::string(40, 'x') + "\r\nu@h:~$ ";
    TerminalGeometry g{30, 0, {{before.size(), 100}}};
    EXPECT_EQ(clean_command_output(before + after, command, g), "STARTED\n" + std::string(40, 'x'));
    // Narrower after the resize: the later line wraps at the new width.
    TerminalGeometry narrower{100, 0, {{command.size() + 2, 30}}};
    EXPECT_EQ(render_terminal_text(command + "\r\n" + std::string(40, 'y'), narrower),
              command + "\n" + std::string(40, 'y'));
    // The line editor's redraw of a line that ended exactly at the old edge
    // (two rows of 40 here) moves the cursor up a row and along: drawn at the
    // new width, where the line holds one row, it would erase the line.
    std::string cuf39;
    for (int i = 0; i < 39; ++i) cuf39 += "\x1b[C";
    const std::string typed = "echo " + std::string(75, 'x');
    const std::string edge = typed + " \r\x1b[A" + cuf39 + "\x1b[Kx\r\n\x1b[?2004l\rSTARTED\r\n";
    const std::string resized = edge + std::string(75, 'x') + "\r\nu@h:~$ ";
    EXPECT_EQ(clean_command_output(resized, typed, {40, 0, {{edge.size(), 120}}}), "STARTED\n" + std::string(75, 'x'));
    // A change inside an escape sequence or a character splits nothing.
    EXPECT_EQ(render_terminal_text("a\x1b[1mb\xe4\xb8\xad", {80, 0, {{3, 40}, {7, 50}, {8, 60}}}), "ab\xe4\xb8\xad");
}

// A long output kept as its head and tail: each is drawn on its own, so what
// the head left open (a cursor moved up, an escape sequence cut short) does
// not reach into the tail, and the tail is drawn at the width of its time;
// the note says how much was left out between them.
TEST(CleanOutput, AHeadAndATailAroundALeftOutMiddle) {
    const std::string command = "make all";
    const std::string head = command + "\r\nstep 1\r\nstep 2\r\n\x1b[1A\x1b[3";
    const std::string tail = "step 9 " + std::string(50, 'w') + "\r\nBUILT\r\nu@h:~$ ";
    TerminalGeometry g{80, 0, {{4, 70}, {head.size() - 2, 30}, {head.size() + 3, 40}}};
    const std::string want = "step 1\nstep 2\n" + omitted_output_note(123456) + "\nstep 9 " + std::string(50, 'w') + "\nBUILT";
    EXPECT_EQ(clean_command_output(head + tail, command, g, {}, true, OmittedOutput{head.size(), 123456}), want);
    EXPECT_EQ(omitted_output_note(123456), "[... 123456 bytes of output omitted ...]");
    // Cut off by a stop, the tail's last line stays whatever it looks like;
    // a head that holds only the echo gives the note first.
    EXPECT_EQ(clean_command_output(command + "\r\n" + "y\r\nuser@host:~$", command, {80, 0}, {}, false,
                                   OmittedOutput{command.size() + 2, 9}),
              omitted_output_note(9) + "\ny\nuser@host:~$");
}

TEST(CleanOutput, EchoOfACommandThatWrapsExactlyIsRemoved) {
    std::string cuf79;
    for (int i = 0; i < 79; ++i) cuf79 += "\x1b[C";
    std::string word(62, 'a');
    std::string raw = "echo " + word + " \r\x1b[A" + cuf79 + "\x1b[Ka\r\n\x1b[?2004l\r" + word + "\r\n\x1b[?2004hroot@vm:/# ";
    EXPECT_EQ(clean_command_output(raw, "echo " + word, {80, 13}), word);
}

TEST(LastNonBlankLine, SkipsBlankAndStrips) {
    EXPECT_EQ(last_non_blank_line("a\r\n\x1b[1mName: \x1b[0m\r\n  \r\n"), "Name:");
    EXPECT_EQ(last_non_blank_line(""), "");
}

// Cleaning a flood's output holds about one copy of it at a time, not one
// per step (rendering, cutting the echo and the prompt, trimming).
TEST(ShellMemory, CleaningALongOutputHoldsAboutOneCopyOfIt) {
    constexpr std::size_t kLines = 10'000'000;
    std::string raw = "yes | head\r\n";
    raw.reserve(raw.size() + kLines * 3 + 64);
    for (std::size_t i = 0; i < kLines; ++i) raw += "y\r\n";
    raw += "user@host:/$ ";
    mavo_agent_lib::hand_back_free_memory();
    if (!tarnel_testsupport::reset_peak_resident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const long before = tarnel_testsupport::resident_bytes();
    std::string out = clean_command_output(raw, "yes | head", TerminalGeometry{80, 0});
    const long held = tarnel_testsupport::peak_resident_bytes() - before;
    ASSERT_EQ(out.size(), kLines * 2 - 1);
    EXPECT_TRUE(out.starts_with("y\ny\n"));
    EXPECT_TRUE(out.ends_with("\ny"));
    // The result alone is two thirds of the input.
    EXPECT_LT(held, static_cast<long>(raw.size())) << "held " << held / 1000000 << " MB for " << raw.size() / 1000000
                                                    << " MB of output";
}

}  // namespace shell_shaping_test
}  // namespace mavo_agent_lib::shell_session
