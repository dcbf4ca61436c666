#include "tests/support/isf_check.hpp"

#include <fmt/format.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace tarvelin::test {

namespace {

// The shared folder as the corpus helpers find it.
fs::path checker_script()
{
    const char* env = std::getenv("TARVELIN_SHARED_DIR");
    const fs::path shared = env && *env ? fs::path(env) : fs::path(TARVELIN_SOURCE_DIR) / ".." / "shared";
    return shared / "tools" / "isf_check.py";
}

bool python_available()
{
    return std::system("command -v python3 >/dev/null 2>&1") == 0;
}

// The text quoted for the shell.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace

IsfCheckRun run_isf_check(const fs::path& isf, const std::string& typed)
{
    IsfCheckRun run;
    const fs::path script = checker_script();
    if (!fs::exists(script)) {
        run.skip = "the ISF checker is absent: " + script.string();
        return run;
    }
    if (!python_available()) {
        run.skip = "python3 is absent (needed for " + script.string() + ")";
        return run;
    }
    const std::string option = typed.empty() ? std::string() : "--typed " + quoted(typed) + " ";
    const std::string command =
        fmt::format("python3 {} {}{} 2>&1", quoted(script.string()), option, quoted(isf.string()));
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        run.skip = "could not start python3";
        return run;
    }
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    run.ran = true;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             run.output.find("isf_check: ok\n") != std::string::npos;
    return run;
}

} // namespace tarvelin::test
