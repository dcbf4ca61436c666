#include "linux/process/process_dir_name.hpp"

#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

namespace orvik::linux {

namespace {

bool is_unsafe_name_byte(unsigned char byte)
{
    switch (byte) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return byte < 0x20 || byte >= 0x80;
    }
}

} // namespace

std::string safe_process_name(std::string_view comm)
{
    std::string out;
    out.reserve(comm.size());
    for (const char c : comm)
        out.push_back(is_unsafe_name_byte(static_cast<unsigned char>(c)) ? '_' : c);
    if (out.empty())
        out.push_back('_');
    return out;
}

std::string process_dir_name(const Process& process)
{
    return fmt::format("{}-{}", process.pid, safe_process_name(process.comm));
}

std::vector<std::string> process_dir_names(const std::vector<Process>& processes)
{
    std::vector<std::string> names;
    names.reserve(processes.size());
    std::unordered_set<std::string> taken;
    for (const Process& process : processes) {
        std::string name = process_dir_name(process);
        if (taken.count(name) != 0) {
            const std::string base = fmt::format("{}@{:x}", name, process.task_va);
            name = base;
            // One task_struct is listed once; a list handed in from elsewhere
            // may still repeat one, and gets a count.
            for (std::size_t n = 2; taken.count(name) != 0; ++n)
                name = fmt::format("{}#{}", base, n);
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace orvik::linux
