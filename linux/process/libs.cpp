#include "linux/process/libs.hpp"

#include "linux/process/dentry_path.hpp"
#include "linux/process/vma.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>

namespace orvik::linux {

MappedFiles collect_mapped_files(const KernelView& view, const Process& process)
{
    MappedFiles result;
    const std::vector<Vma> areas = enumerate_vmas(view, process, &result.walk);
    const DentryOffsets offsets = resolve_dentry_offsets(view);
    std::map<std::string, MappedFile> groups;
    for (const Vma& vma : areas) {
        if (vma.file == 0)
            continue;
        const FileRef ref = read_file_ref(view, vma.file);
        std::string key;
        if (ref.dentry != 0)
            key = name_path(view, ref.dentry, ref.vfsmount, offsets);
        if (key.empty())
            key = fmt::format("(file@{:#x})", vma.file);
        auto [it, added] = groups.try_emplace(key);
        MappedFile& group = it->second;
        if (added)
            group.path = key;
        group.vma_first = std::min(group.vma_first, vma.start);
        group.vma_last = std::max(group.vma_last, vma.end);
        group.bytes += vma.end - vma.start;
        if (vma.flags & kVmaExec)
            ++group.rx;
        else if (vma.flags & kVmaWrite)
            ++group.rw;
        else
            ++group.ro;
    }
    for (auto& [key, group] : groups)
        (group.rx > 0 ? result.libraries : result.others).push_back(std::move(group));
    const auto by_start = [](const MappedFile& a, const MappedFile& b) { return a.vma_first < b.vma_first; };
    std::stable_sort(result.libraries.begin(), result.libraries.end(), by_start);
    std::stable_sort(result.others.begin(), result.others.end(), by_start);
    return result;
}

std::string gen_libs(const KernelView& view, const Process& process)
{
    if (process.mm == 0)
        return "(kernel thread — no user memory mappings)\n";
    if (const std::string missing = missing_members(view, {{"file", "f_path"}, {"path", "dentry"}, {"path", "mnt"}});
        !missing.empty())
        return fmt::format("(ISF missing file / path fields: {})\n", missing);
    MappedFiles files;
    try {
        files = collect_mapped_files(view, process);
    } catch (const std::exception&) {
        return "(failed to walk VMAs — see /proc/<pid>/maps)\n";
    }
    std::string out;
    out.reserve(8192);
    fmt::format_to(std::back_inserter(out),
                   "# /proc/{}/libs.txt — shared libraries + executables mapped into\n"
                   "# pid {} ({}). One row per unique file-backed mapping, deduped by\n"
                   "# resolved path. Total {} libraries with executable pages + {}\n"
                   "# other file-backed mappings (locales, fonts, …).\n"
                   "#\n"
                   "# vma_first         vma_last           bytes      vmas         path\n"
                   "# ----------------+----------------+-----------+------------+------\n",
                   process.pid, process.pid, process.comm, files.libraries.size(), files.others.size());
    // Counted over the areas that could be reached: say so before the rows.
    out += area_walk_line(process, files.walk);
    const auto row = [&](const MappedFile& f) {
        fmt::format_to(std::back_inserter(out), "{:#016x}  {:#016x}  {:>9}  rx={} r--={} rw={}  {}\n", f.vma_first,
                       f.vma_last, f.bytes, f.rx, f.ro, f.rw, f.path);
    };
    if (!files.libraries.empty()) {
        out += "# === libraries (has exec pages) ===\n";
        for (const MappedFile& f : files.libraries)
            row(f);
    }
    if (!files.others.empty()) {
        out += "\n# === other file-backed mappings (no exec pages) ===\n";
        for (const MappedFile& f : files.others)
            row(f);
    }
    return out;
}

} // namespace orvik::linux
