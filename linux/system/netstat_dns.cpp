#include "linux/system/netstat_dns.hpp"

#include "base/shown_name.hpp"
#include "linux/search/pagecache_files.hpp"
#include "linux/search/pagecache_mount_paths.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>

namespace orvik::linux {

std::string render_dns(const TreeFileReader& read_file, const std::string& path_gap)
{
    std::string out = "# /sys/dns.txt — DNS resolver configuration\n"
                      "# Sourced from the reconstructed page-cache files; kernel has\n"
                      "# no DNS state of its own.\n";
    if (!path_gap.empty())
        out += "# PARTIAL: " + path_gap + "\n";
    out += "\n";
    for (std::string_view path : kResolverFiles) {
        out += fmt::format("[{}]\n", path);
        const std::optional<std::string> content = read_file(path, kMaxResolverFileSize);
        if (!content || content->empty() || content->size() > kMaxResolverFileSize) {
            out += path_gap.empty() ? "(file not in page cache or path unreachable)\n\n"
                                    : "(not found where cached files could be looked up by path)\n\n";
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

std::string format_dns(const KernelView& view, const TreeFileReader& tree_files)
{
    // Listed on first need only: a healthy tree answers every lookup.
    std::optional<CachedFileList> files;
    std::string gap;
    const TreeFileReader read = [&](std::string_view path, std::uint64_t max) -> std::optional<std::string> {
        if (tree_files)
            if (std::optional<std::string> content = tree_files(path, max))
                return content;
        if (!files) {
            files = list_cached_files(view);
            gap = path_lookup_gap(*files);
        }
        if (path.substr(0, 3) != "/fs")
            return std::nullopt;
        // The tree holds every file whose path was read through the whole
        // mount table: looked up here are the files of the root file system
        // when the table is lost, and the files whose path could not be
        // read but that their dentries' inline names name.
        const std::string_view wanted = path.substr(3);
        for (const CachedInode& file : *files) {
            if (file.path != wanted || !is_regular(file))
                continue;
            if (files->lookup != PathLookup::RootFileSystemOnly && file.path_damage.empty())
                continue;
            const RecoveredFile content = read_cached_file(view, file);
            if (content.data.empty() || content.data.size() > max)
                return std::nullopt;
            return std::string(content.data.begin(), content.data.end());
        }
        return std::nullopt;
    };
    // The gap is known once a file was missing from the tree: render twice
    // only then, the second time from what the first one read.
    std::map<std::string, std::optional<std::string>, std::less<>> seen;
    const TreeFileReader remembered = [&](std::string_view path, std::uint64_t max) {
        auto it = seen.find(path);
        if (it == seen.end())
            it = seen.emplace(std::string(path), read(path, max)).first;
        return it->second;
    };
    const std::string first = render_dns(remembered);
    return gap.empty() ? first : render_dns(remembered, gap);
}

} // namespace orvik::linux
