#pragma once
// Running the outside script tools/fetch_symbols.sh that produces an ISF file
// (from a user's vmlinux, or by whatever means the script has), and the one
// quoting rule for arguments put on a shell command line.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The text as one shell word: wrapped in single quotes, each single quote
// inside written as '\''. An empty text gives ''.
std::string shell_quote(std::string_view text);

// Directories searched for tools/fetch_symbols.sh, in order: $ORVIK_TOOLS_DIR
// (when set and not empty), the program's own directory and its ancestors
// (six entries in all), then the current working directory — last, so that
// a script lying in an untrusted working folder never wins over the program's.
std::vector<std::filesystem::path> fetch_script_roots();

// The first existing <root>/tools/fetch_symbols.sh of fetch_script_roots(),
// or an empty path.
std::filesystem::path find_fetch_script();

// Runs the fetch script as: <script> <release> <save_dir>/<release>.json.xz
// [<vmlinux>], every argument shell-quoted. Returns the output path when the
// script exited 0 and left a file there, else an empty path (the reason is
// logged). Throws std::filesystem::filesystem_error when save_dir cannot be
// created.
std::filesystem::path try_fetch(const std::string& release,
                                const std::filesystem::path& save_dir,
                                const std::filesystem::path& vmlinux);

} // namespace orvik
