#include "symbols/fetch_script.hpp"

#include "base/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace orvik {
namespace {

constexpr int kProgramDirEntries = 6;

// The release names a file in the save directory; it must be one plain
// path component.
bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Directory of the running program, or empty when /proc/self/exe cannot be read.
fs::path program_dir()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    return fs::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
}

fs::path script_in(const fs::path& root) { return root / "tools" / "fetch_symbols.sh"; }

// Exit code of a status returned by system(); a signal counts as 128 + signo
// like the shell reports it, a shell that did not start as -1.
int exit_code_of(int status)
{
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::string shell_quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::vector<fs::path> fetch_script_roots()
{
    std::vector<fs::path> roots;
    if (const char* tools = std::getenv("ORVIK_TOOLS_DIR"); tools && *tools)
        roots.emplace_back(tools);

    fs::path dir = program_dir();
    if (!dir.empty()) {
        roots.push_back(dir);
        // The ancestors, nearest first; "/" is its own parent and repeats.
        for (int i = 1; i < kProgramDirEntries; ++i) {
            if (!dir.has_parent_path())
                break;
            dir = dir.parent_path();
            roots.push_back(dir);
        }
    }

    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec)
        roots.push_back(cwd);
    return roots;
}

fs::path find_fetch_script()
{
    for (const fs::path& root : fetch_script_roots()) {
        fs::path candidate = script_in(root);
        std::error_code ec;
        if (fs::exists(candidate, ec))
            return candidate;
    }
    return {};
}

fs::path try_fetch(const std::string& release, const fs::path& save_dir, const fs::path& vmlinux)
{
    const fs::path script = find_fetch_script();
    if (script.empty()) {
        log::warn("auto-fetch: tools/fetch_symbols.sh not found (set ORVIK_TOOLS_DIR or run "
                  "from project root)");
        return {};
    }
    if (!is_plain_file_name(release)) {
        log::error("auto-fetch: kernel release '{}' is not a plain file name; not running {}",
                   release, script.string());
        return {};
    }
    // An outside script is about to run: say which one, visibly.
    log::status("auto-fetch: using script {}", script.string());
    if (!vmlinux.empty())
        log::debug("auto-fetch: with user-supplied vmlinux {}", vmlinux.string());

    fs::create_directories(save_dir);
    const fs::path output = save_dir / (release + ".json.xz");

    std::string command = shell_quote(script.string());
    command += ' ';
    command += shell_quote(release);
    command += ' ';
    command += shell_quote(output.string());
    if (!vmlinux.empty()) {
        command += ' ';
        command += shell_quote(vmlinux.string());
    }
    log::debug("auto-fetch: {}", command);

    const int code = exit_code_of(std::system(command.c_str()));
    if (code != 0) {
        log::error("auto-fetch: script exited with code {}", code);
        return {};
    }
    std::error_code ec;
    if (fs::exists(output, ec))
        return output;
    log::error("auto-fetch: script succeeded but no output at {}", output.string());
    return {};
}

} // namespace orvik
