// Shell history files: the grammars of the shells' history files, the row
// rule, the file-name recognition and the shared text rules.

#include "linux/logs/shell_history_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvik::linux;

namespace {

constexpr const char* kT = "2023-11-14 22:13:20 UTC";

std::vector<ShellCmd> parse(const std::string& path, const std::string& bytes)
{
    return parse_history_bytes(path, bytes);
}

} // namespace

TEST(ShellHistoryParse, BashTimestampsAttachToTheNextCommandOnly)
{
    const auto rows = parse("/root/.bash_history", "#1700000000\n\nls -la\npwd\n#+1700000000\n12345\ncd /tmp\n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].source, "bash/.bash_history");
    EXPECT_EQ(rows[0].timestamp, kT);
    EXPECT_EQ(rows[0].command, "ls -la");
    EXPECT_EQ(rows[0].note, "high: .bash_history (timestamped)");
    EXPECT_EQ(rows[1].command, "pwd");
    EXPECT_EQ(rows[1].timestamp, "");
    EXPECT_EQ(rows[1].note, "high: .bash_history");
    // The rejected 12345 consumed the pending timestamp.
    EXPECT_EQ(rows[2].command, "cd /tmp");
    EXPECT_EQ(rows[2].timestamp, "");
    EXPECT_EQ(rows[2].pid, 0u);
}

TEST(ShellHistoryParse, EpochLinesNeedEightToTwelveDigits)
{
    const auto rows = parse("/root/.bash_history", "#1234567\nls -l\n#1234567890123\nmake all\n# set up the build\n");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].timestamp, "");
    EXPECT_EQ(rows[1].timestamp, "");
    EXPECT_EQ(rows[2].command, "# set up the build");
}

TEST(ShellHistoryParse, CrLfAndByteOrderMarkChangeNothing)
{
    const auto plain = parse("/root/.bash_history", "#1700000000\nls -la\npwd\n");
    const auto crlf = parse("/root/.bash_history", "\xEF\xBB\xBF#1700000000\r\nls -la\r\npwd\r\n");
    ASSERT_EQ(plain.size(), crlf.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].command, crlf[i].command);
        EXPECT_EQ(plain[i].timestamp, crlf[i].timestamp);
    }
}

TEST(ShellHistoryParse, LongAndNonAsciiCommandsAreDropped)
{
    const std::string long_cmd = "a" + std::string(1024, 'b');
    const auto rows = parse("/root/.bash_history", long_cmd + "\necho caf\xC3\xA9\n" + std::string(3 << 20, 'x'));
    EXPECT_TRUE(rows.empty());
}

TEST(ShellHistoryParse, ZshExtendedFormOnlyInZshAndGenericFiles)
{
    const auto zsh = parse("/home/u/.zsh_history", ": 1700000000:0;git status\n: 1700000000:0;\n:1700000000:0;ls\n");
    ASSERT_EQ(zsh.size(), 2u);
    EXPECT_EQ(zsh[0].source, "zsh/.zsh_history");
    EXPECT_EQ(zsh[0].command, "git status");
    EXPECT_EQ(zsh[0].timestamp, kT);
    EXPECT_EQ(zsh[0].note, "high: zsh extended-history (timestamped)");
    EXPECT_EQ(zsh[1].command, ":1700000000:0;ls");
    EXPECT_EQ(zsh[1].note, "high: .zsh_history");

    const auto bash = parse("/root/.bash_history", ": 1700000000:0;git status\n");
    ASSERT_EQ(bash.size(), 1u);
    EXPECT_EQ(bash[0].command, ": 1700000000:0;git status");
    EXPECT_EQ(bash[0].timestamp, "");
}

TEST(ShellHistoryParse, FishEntries)
{
    const auto rows = parse("/root/.local/share/fish/fish_history",
                            "  when: 1600000000\n- cmd: echo a\\nb\n  when: 1700000000\n  paths:\n    - /tmp\n"
                            "- cmd: ls c:\\\\x\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].source, "fish/fish_history");
    EXPECT_EQ(rows[0].command, "echo a b");
    EXPECT_EQ(rows[0].timestamp, kT);
    EXPECT_EQ(rows[0].note, "high: fish_history (when: timestamped)");
    EXPECT_EQ(rows[1].command, "ls c:\\x");
    EXPECT_EQ(rows[1].note, "high: fish_history");
}

TEST(ShellHistoryParse, KshBinaryFile)
{
    const auto rows = parse("/root/.mksh_history", std::string("ls\0cd /tmp\0", 11));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].command, "cd /tmp");
    EXPECT_EQ(rows[0].source, "ksh/.mksh_history");
}

TEST(ShellHistoryParse, RowCapTakesTheFirstRows)
{
    std::string bytes;
    for (int i = 0; i < 6000; ++i)
        bytes += "echo " + std::to_string(i) + "\n";
    const auto rows = parse("/root/.bash_history", bytes);
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows.back().command, "echo 4999");
}

TEST(ShellHistoryParse, KindsFromFileNames)
{
    const std::vector<std::pair<std::string, ShellKind>> cases = {
        {"/home/u/.BASH_HISTORY", ShellKind::Bash},       {"/home/u/bash_history", ShellKind::Unknown},
        {"/home/u/.zhistory", ShellKind::Zsh},            {"x/fish_history", ShellKind::Fish},
        {"/r/history.csh", ShellKind::Csh},               {"/r/.sh_history", ShellKind::Ksh},
        {"/r/ConsoleHost_history.txt", ShellKind::PowerShell}, {"/r/.ash_history", ShellKind::PosixSh},
        {"/r/.histfile", ShellKind::Generic},             {"/r/", ShellKind::Unknown},
    };
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(shell_kind_from_filename(path), kind) << path;
}

TEST(ShellHistoryParse, TextRules)
{
    EXPECT_TRUE(looks_like_command("ls"));
    EXPECT_FALSE(looks_like_command("l"));
    EXPECT_FALSE(looks_like_command("12 34"));
    EXPECT_TRUE(looks_like_command("./"));
    EXPECT_FALSE(looks_like_command(std::string("a\0b", 3)));
    EXPECT_EQ(trim(" \t\r\nx y\v\f "), "x y");
    EXPECT_EQ(path_basename("/a/b"), "b");
    EXPECT_EQ(path_basename("b"), "b");
    EXPECT_EQ(path_basename("/a/"), "");
    EXPECT_TRUE(contains_icase("xBaShy", "bash"));
    EXPECT_TRUE(contains_icase("x", ""));
    EXPECT_FALSE(contains_icase("", ""));
    EXPECT_EQ(split_lines("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string>{"a"}));
    const auto pieces = extract_printable_strings(std::string(5000, 'a') + "\x01" + "ab", 3);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 4097u);
    EXPECT_EQ(pieces[1].size(), 903u);
    EXPECT_EQ(iso_from_epoch_string("1700000000"), kT);
    EXPECT_EQ(iso_from_epoch_string("  1700000000xyz"), kT);
    EXPECT_EQ(iso_from_epoch_string("x"), "");
    EXPECT_EQ(iso_from_epoch_string("99999999999999999999"), "");
    EXPECT_EQ(iso_from_epoch_string("-9223372036854775808"), "");
}
