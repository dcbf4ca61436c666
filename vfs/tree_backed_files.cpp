#include "vfs/tree_backed_files.hpp"

#include "base/bytes.hpp"
#include "linux/file_table.hpp"
#include "linux/system/netstat_dns.hpp"
#include "linux/system/users.hpp"
#include "vfs/engine.hpp"

#include <algorithm>

namespace orvik::vfs {

linux::TreeFileReader tree_file_reader(const Engine& engine)
{
    const Engine* e = &engine;
    return [e](std::string_view path, std::uint64_t max) -> std::optional<std::string> {
        if (!e->root)
            return std::nullopt;
        const NodePtr node = resolve(e->root, path);
        if (!node || node->kind != NodeKind::File)
            return std::nullopt;
        const std::uint64_t size = node->size();
        if (size < 1 || size > max)
            return std::nullopt;
        std::string content(size, '\0');
        const std::uint64_t got = node->read(0, content.data(), size);
        content.resize(std::min(got, size));
        if (content.empty())
            return std::nullopt;
        return content;
    };
}

std::vector<BoundSystemFile> tree_backed_system_files(const Engine& engine)
{
    const Engine* e = &engine;
    return {
        {"sys/users.txt", linux::kCheapFile,
         [e] { return to_bytes(linux::format_users(e->view(), tree_file_reader(*e))); }},
        {"sys/dns.txt", linux::kCheapFile, [e] { return to_bytes(linux::format_dns(e->view(), tree_file_reader(*e))); }},
    };
}

} // namespace orvik::vfs
