#include "linux/process/process_dir_name.hpp"

#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <string_view>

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

} // namespace orvik::linux
