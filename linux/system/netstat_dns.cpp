#include "linux/system/netstat_dns.hpp"

#include "base/shown_name.hpp"

#include <fmt/format.h>

namespace orvik::linux {

std::string render_dns(const TreeFileReader& read_file)
{
    std::string out = "# /sys/dns.txt — DNS resolver configuration\n"
                      "# Sourced from the reconstructed page-cache files; kernel has\n"
                      "# no DNS state of its own.\n"
                      "\n";
    for (std::string_view path : kResolverFiles) {
        out += fmt::format("[{}]\n", path);
        const std::optional<std::string> content = read_file(path, kMaxResolverFileSize);
        if (!content || content->empty() || content->size() > kMaxResolverFileSize) {
            out += "(file not in page cache or path unreachable)\n\n";
            continue;
        }
        // The file's lines are the dump's bytes: shown, never obeyed.
        out += shown_lines(*content);
        if (content->back() != '\n')
            out += '\n';
        out += '\n';
    }
    return out;
}

} // namespace orvik::linux
