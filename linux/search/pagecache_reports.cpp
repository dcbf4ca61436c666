#include "linux/search/pagecache_reports.hpp"

#include "base/shown_name.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/search/pagecache_fs_names.hpp"
#include "linux/search/pagecache_mount_paths.hpp"
#include "linux/search/pagecache_overlay.hpp"
#include "linux/search/pagecache_path_validation.hpp"
#include "linux/search/pagecache_pseudo_fs.hpp"
#include "linux/search/pagecache_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace orvik::linux {

namespace {

// tmpfs is not among them: /tmp, /run and /dev/shm hold real files.
constexpr std::array<std::string_view, 24> kPseudo = {
    "sysfs",    "proc",    "procfs",    "cgroup",     "cgroup2", "securityfs", "debugfs",   "tracefs",
    "configfs", "bpf",     "pstore",    "efivarfs",   "devtmpfs", "devpts",    "mqueue",    "hugetlbfs",
    "autofs",   "rpc_pipefs", "fusectl", "fuse",      "selinuxfs", "nsfs",     "binfmt_misc", "apparmorfs"};

void sort_records(std::vector<CachedInode>& v)
{
    std::sort(v.begin(), v.end(), [](const CachedInode& a, const CachedInode& b) {
        if (a.fs != b.fs)
            return a.fs < b.fs;
        return a.path < b.path;
    });
}

const char* type_word(std::uint16_t mode)
{
    switch (mode & 0xF000) {
    case 0x8000: return "REG";
    case 0x4000: return "DIR";
    case 0xA000: return "LNK";
    case 0x2000: return "CHR";
    case 0x6000: return "BLK";
    case 0x1000: return "FIFO";
    case 0xC000: return "SOCK";
    default: return "?";
    }
}

std::string permissions(std::uint16_t mode)
{
    static constexpr char kLetters[] = "rwxrwxrwx";
    std::string out(9, '-');
    for (int i = 0; i < 9; ++i)
        if ((mode & (0400 >> i)) != 0)
            out[static_cast<std::size_t>(i)] = kLetters[i];
    return out;
}

// A file-system name read from the dump (a type's name, a super block's
// id), shown with shown_name; `fallback` when it is empty.
std::string or_default(const std::string& s, std::string_view fallback)
{
    return s.empty() ? std::string(fallback) : shown_name(s);
}

std::string escape_path(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7E)
            out += c;
        else
            out += fmt::format("\\x{:02x}", b);
    }
    return out;
}

} // namespace

bool pagecache_path_is_pseudo_fs(std::string_view fs)
{
    return std::find(kPseudo.begin(), kPseudo.end(), fs) != kPseudo.end();
}

std::string render_pagecache_index(std::vector<CachedInode> inodes)
{
    if (inodes.empty())
        return "; no cached inodes recovered. Either super_blocks symbol is\n; missing from the ISF, or the kernel "
               "page cache is empty\n; (very unlikely on any running system).\n";
    sort_records(inodes);
    std::string out;
    out.reserve(256 * 1024);
    out += fmt::format("# Linux page cache — {} inodes across all mounted filesystems\n"
                       "# fs           type  perms      ino  cached size           path\n"
                       "#-------------+-----+----------+----+------+--------------+----\n",
                       inodes.size());
    for (const CachedInode& r : inodes)
        out += fmt::format("{:<13} {:<5} {} {:>10} {:>6} {:>14}  {}\n", or_default(r.fs, "?"), type_word(r.mode),
                           permissions(r.mode), r.ino, r.nrpages, r.size, shown_inode_path(r, "(anon)"));
    return out;
}

std::string render_pagecache_recovery(const KernelView& view, std::vector<CachedInode> inodes)
{
    std::string out;
    out.reserve(256 * 1024);
    out += "# /sys/pagecache/recovery.txt - recovered-file coverage\n"
           "# Exact catalog: validates cached folios against physical memory without materialising file buffers.\n"
           "# Zero-filled gaps are synthetic unless copied_pages covers the whole logical file.\n"
           "# state fs ino size expected cached seen copied nonzero_bytes dropped missing vmemmap path\n"
           "#-----+--+---+----+--------+------+----+------+-------+-------------+-------+-------+-------+----\n";
    if (inodes.empty()) {
        out += "unavailable: no cached inodes recovered\n";
        return out;
    }
    sort_records(inodes);
    for (const CachedInode& r : inodes) {
        if (r.nrpages == 0 && r.size == 0)
            continue;
        RecoveredFileStats st;
        std::string state;
        std::string below; // what the state column cannot hold
        if (r.size == 0) {
            state = "unavailable: zero-length inode size; exact xarray walk required for pseudo-file size";
        } else if (r.nrpages != 0) {
            st = recover_file_stats(view, r, true);
            state = describe_recovered_file_state(st);
        } else {
            st.logical_size = r.size;
            st.expected_pages = (r.size + 4095) / 4096;
            // An overlay file's bytes are cached by its layer's file.
            if (is_regular(r) && is_overlay_inode(r)) {
                const OverlayLayerFile layer = find_overlay_layer_file(view, r);
                state = overlay_file_state(layer);
                if (!layer.found)
                    below = layer.why;
            } else {
                state = describe_recovered_file_state(st);
            }
        }
        out += fmt::format("{:<{}} {:<8} {:>10} {:>12} {:>8} {:>6} {:>6} {:>7} {:>13} {:>7} {:>7} {:#x} {}\n", state,
                           kRecoveryStateWidth, or_default(r.fs, "?"), r.ino, r.size, st.expected_pages, r.nrpages,
                           st.seen_pages, st.copied_pages, st.nonzero_bytes, st.dropped_pages, st.missing_pages,
                           st.vmemmap_base, shown_inode_path(r, "(anon)"));
        if (!below.empty())
            out += fmt::format("  └── {}\n", below);
    }
    return out;
}

std::string render_fs_folders_note(std::string_view mount_gap, std::span<const FsFolder> folders,
                                   std::span<const MountInfo> unlinked)
{
    std::string out;
    if (mount_gap.starts_with(kMountTableReadInPart))
        out += fmt::format("PARTIAL: {}\n"
                           "  The files of a file system whose mount was not read are under a folder of its own in "
                           "/fs, at their paths inside it: they may well be mounted.\n",
                           mount_gap);
    else if (!mount_gap.empty())
        out += fmt::format("PARTIAL: {}\n"
                           "  No file is shown at an absolute path: each file system's files are under a folder of "
                           "its own in /fs, at their paths inside it.\n",
                           mount_gap);
    else if (!folders.empty())
        out += "note: file systems not mounted in the initial mount namespace, and the files of a mounted one that "
               "lie outside the folder each of its mounts shows or that another mount covers, have a folder of their "
               "own in /fs, holding their files at their paths inside them.\n";
    for (const MountInfo& m : unlinked)
        out += unlinked_mount_finding(m);
    for (const FsFolder& f : folders) {
        out += fmt::format("  /fs/{:<24} {}, device {} ({}:{}), super block {:#x}", f.name, or_default(f.fs, "?"),
                           or_default(f.sb_id, "?"), f.dev >> 20, f.dev & 0xfffff, f.sb_va);
        const auto hidden = std::find_if(unlinked.begin(), unlinked.end(),
                                         [&](const MountInfo& m) { return m.sb == f.sb_va; });
        if (hidden != unlinked.end())
            out += fmt::format(": mounted at {} by the hidden mount {:#x}", hidden->path, hidden->mount);
        else if (f.mounted && f.covered)
            out += ": mounted; these files lie outside the folder each of its mounts shows, or are covered by other "
                   "mounts at their paths";
        else if (f.mounted)
            out += ": mounted; these files lie outside the folder each of its mounts shows";
        else if (f.covered)
            out += ": mounted; these files are covered by other mounts at their paths (the machine serves the files "
                   "of those mounts there)";
        out += "\n";
    }
    return out;
}

std::string render_pagecache_path_quality(std::vector<CachedInode> inodes,
                                          const std::unordered_map<std::uint64_t, std::string>* fs_paths,
                                          std::string_view folders_note)
{
    std::string out;
    out.reserve(128 * 1024);
    out += "# /sys/pagecache/path_quality.txt - recovered path trust diagnostics\n"
           "# Paths that fail the checks below are still under /fs: a name this host can hold as it is, an "
           "unsafe one escaped.\n"
           "# reason fs ino inode_va path\n"
           "#------+--+---+--------+----\n";
    out += folders_note;
    sort_records(inodes);
    bool any = false;
    for (const CachedInode& r : inodes) {
        if (pagecache_path_is_pseudo_fs(r.fs))
            continue;
        // A damaged dentry chain gives no path at all: named with why, and
        // where the file can be read instead.
        if (!r.path_damage.empty()) {
            any = true;
            out += fmt::format("{:<38} {:<12} {:>10} {:#018x} (none)\n", r.path_damage, or_default(r.fs, "?"), r.ino,
                               r.inode_va);
            if (fs_paths == nullptr)
                continue;
            out += is_regular(r) && r.nrpages >= 1
                       ? fmt::format("{:<38} shown as /files/by-ino/{}\n", "", by_ino_name(r))
                       : fmt::format("{:<38} not under /fs\n", "");
            continue;
        }
        const std::string& path = r.path.empty() ? r.path_in_fs : r.path;
        if (path.empty() || path == "/" || path == "(null)")
            continue;
        const PathValidation v = validate_recovered_fs_path(path);
        if (v.ok)
            continue;
        any = true;
        out += fmt::format("{:<38} {:<12} {:>10} {:#018x} {}\n", v.reason, or_default(r.fs, "?"), r.ino, r.inode_va,
                           escape_path(shown_inode_path(r, {})));
        if (fs_paths == nullptr)
            continue;
        const auto placed = fs_paths->find(r.inode_va);
        out += placed != fs_paths->end() ? fmt::format("{:<38} shown as {}\n", "", placed->second)
                                         : fmt::format("{:<38} not under /fs\n", "");
    }
    if (!any)
        out += "checked: no malformed recovered paths were found\n";
    return out;
}

std::string format_pagecache_index(const KernelView& view)
{
    return render_pagecache_index(enumerate_cached_inodes(view));
}

std::string format_pagecache_recovery(const KernelView& view)
{
    return render_pagecache_recovery(view, enumerate_cached_inodes(view));
}

std::string format_pagecache_path_quality(const KernelView& view)
{
    std::vector<CachedInode> inodes = enumerate_cached_inodes(view);
    const FsPlan plan = plan_fs_places(&view, inodes, find_pseudo_superblocks(view, inodes));
    const std::unordered_map<std::uint64_t, std::string> fs_paths = fs_paths_of(inodes, plan);
    const MountList mounts = collect_mounts(view);
    return render_pagecache_path_quality(
        std::move(inodes), &fs_paths,
        render_fs_folders_note(mount_table_gap_of(mounts), plan.fs_folders, mounts.unlinked));
}

} // namespace orvik::linux
