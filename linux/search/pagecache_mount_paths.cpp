#include "linux/search/pagecache_mount_paths.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/process/dentry_path.hpp"
#include "linux/process/mountinfo.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr int kClimbBudget = 256;

ComposedPath damaged(std::string why) { return {PathAnchor::Damaged, {}, std::move(why), 0, {}}; }

// The dcache's flag of a dentry that is the top of a tree of its own, cut
// off from its file system's root (a file opened by handle, an export).
constexpr std::uint32_t kDentryDisconnected = 0x20;

// Why dentry `d`, which is its own parent, can be no top of a dentry tree;
// empty when it is its file system's root (super_block.s_root), one of its
// super block's anonymous roots (the root of a mount made from a file
// handle, as NFS and ceph mount), the top of a tree of its own (an unhashed
// dentry of an anonymous file such as a memfd, or a disconnected one), or
// when the ISF cannot tell.
std::string own_parent_problem(const KernelView& view, const DentryPathLayout& layout, std::uint64_t d)
{
    if (!layout.root_check)
        return {};
    const auto sb = kva_read_u64(view, d + layout.d_sb);
    const auto root = sb && *sb != 0 ? kva_read_u64(view, *sb + layout.s_root) : std::nullopt;
    if (!root)
        return fmt::format("dentry {:#x}: its super block's root unreadable", d);
    if (*root == d)
        return {};
    if (!layout.top_check)
        return {};
    const auto pprev = kva_read_u64(view, d + layout.d_hash_pprev);
    const auto flags = kva_read_u32(view, d + layout.d_flags);
    if (!pprev || !flags)
        return fmt::format("dentry {:#x}: unreadable", d);
    if (*pprev == 0 || (*flags & kDentryDisconnected) != 0)
        return {};
    const std::optional<bool> anonymous_root = is_super_block_anonymous_root(view, d);
    if (anonymous_root == true)
        return {};
    if (!anonymous_root)
        return fmt::format("dentry {:#x}: its own parent, not the root of its file system, and its super block's "
                           "list of anonymous roots cannot be read",
                           d);
    return fmt::format("dentry {:#x}: its own parent but not the root of its file system", d);
}

// The name of one dentry, from its qstr, else from the inline array when
// the qstr's pointer is not set; empty with `damage` set when the name
// cannot be had; `too_long` when its length is past NAME_MAX.
std::string dentry_name(const KernelView& view, const DentryPathLayout& layout, std::uint64_t d,
                        std::string& damage, bool& too_long)
{
    const std::uint32_t len = kva_read_u32(view, d + layout.d_name + layout.qstr_len).value_or(0);
    const std::uint64_t ptr = kva_read_u64(view, d + layout.d_name + layout.qstr_name).value_or(0);
    too_long = len > kMaxDentryName;
    if (too_long) {
        damage = fmt::format("dentry {:#x}: name length {} exceeds NAME_MAX ({})", d, len, kMaxDentryName);
        return {};
    }
    std::string name;
    if (len >= 1 && ptr != 0) {
        name.assign(len, '\0');
        if (kva_read(view, ptr, name.data(), len))
            return name;
        name.clear();
    }
    if (layout.d_iname != 0) {
        char inline_name[40] = {};
        if (kva_read(view, d + layout.d_iname, inline_name, sizeof inline_name))
            name.assign(inline_name, strnlen(inline_name, sizeof inline_name));
    }
    // The inline array holds the name only when the lengths agree.
    if (name.empty() || (len != 0 && name.size() != len)) {
        damage = fmt::format("dentry {:#x}: name unreadable", d);
        return {};
    }
    return name;
}

// The name a dentry whose qstr length is damaged holds in its own inline
// array: only when its qstr points there (a short name lives there, and a
// rename to a long name moves the pointer away, leaving a stale array),
// and the array holds a NUL-terminated name. Empty otherwise.
std::string name_held_inline(const KernelView& view, const DentryPathLayout& layout, std::uint64_t d)
{
    if (layout.d_iname == 0)
        return {};
    const auto ptr = kva_read_u64(view, d + layout.d_name + layout.qstr_name);
    if (!ptr || *ptr != d + layout.d_iname)
        return {};
    char inline_name[40] = {};
    if (!kva_read(view, d + layout.d_iname, inline_name, sizeof inline_name))
        return {};
    const std::size_t len = strnlen(inline_name, sizeof inline_name);
    if (len == sizeof inline_name)
        return {};
    return std::string(inline_name, len);
}

// Super block -> the first task of the list whose root directory is the
// root of that file system (a container's root entered by pivot_root or
// chroot).
std::unordered_map<std::uint64_t, std::uint32_t> task_roots_of(const KernelView& view)
{
    std::unordered_map<std::uint64_t, std::uint32_t> out;
    const KRead<std::uint64_t> mnt = offset_of(view, "path", "mnt");
    const KRead<std::uint64_t> dentry = offset_of(view, "path", "dentry");
    const KRead<std::uint64_t> root = offset_of(view, "fs_struct", "root");
    if (view.processes == nullptr || !mnt || !dentry || !root)
        return out;
    std::unordered_set<std::uint64_t> seen; // fs_structs, shared by threads
    for (const Process& process : *view.processes) {
        if (process.task_va == 0)
            continue;
        const std::uint64_t fs = KernelObject(view, "task_struct", process.task_va).u64("fs").value_or(0);
        if (fs == 0 || !seen.insert(fs).second)
            continue;
        const std::uint64_t vfsmount = kva_read_u64(view, fs + *root + *mnt).value_or(0);
        const std::uint64_t top = kva_read_u64(view, fs + *root + *dentry).value_or(0);
        if (vfsmount == 0 || top == 0)
            continue;
        const std::uint64_t sb = KernelObject(view, "vfsmount", vfsmount).u64("mnt_sb").value_or(0);
        if (sb != 0 && KernelObject(view, "super_block", sb).u64("s_root").value_or(0) == top)
            out.try_emplace(sb, process.pid);
    }
    return out;
}

} // namespace

DentryPathLayout resolve_dentry_path_layout(const KernelView& view)
{
    DentryPathLayout out;
    const auto d_parent = offset_of(view, "dentry", "d_parent");
    const auto d_name = offset_of(view, "dentry", "d_name");
    const auto d_inode = offset_of(view, "dentry", "d_inode");
    const auto qstr_len = offset_of(view, "qstr", "len");
    const auto qstr_name = offset_of(view, "qstr", "name");
    if (!d_parent || !d_name || !d_inode || !qstr_len || !qstr_name) {
        // The members resolved before the first miss keep their values.
        out.d_parent = d_parent.value_or(0);
        if (d_parent)
            out.d_name = d_name.value_or(0);
        if (d_parent && d_name)
            out.d_inode = d_inode.value_or(0);
        if (d_parent && d_name && d_inode)
            out.qstr_len = qstr_len.value_or(0);
        out.d_u = 0;
        log::debug("dentry_path: required field missing — {}",
                   !d_parent ? "dentry.d_parent"
                   : !d_name ? "dentry.d_name"
                   : !d_inode ? "dentry.d_inode"
                   : !qstr_len ? "qstr.len"
                               : "qstr.name");
        return out;
    }
    out.d_parent = *d_parent;
    out.d_name = *d_name;
    out.d_inode = *d_inode;
    out.qstr_len = *qstr_len;
    out.qstr_name = *qstr_name;
    KRead<std::uint64_t> iname = offset_of(view, "dentry", "d_shortname");
    if (!iname)
        iname = offset_of(view, "dentry", "d_iname");
    out.d_iname = iname.value_or(0);

    const auto mnt = offset_of(view, "mount", "mnt");
    const auto mnt_parent = offset_of(view, "mount", "mnt_parent");
    const auto mnt_mountpoint = offset_of(view, "mount", "mnt_mountpoint");
    const auto mnt_root = offset_of(view, "vfsmount", "mnt_root");
    if (mnt)
        out.mnt = *mnt;
    if (mnt && mnt_parent)
        out.mnt_parent = *mnt_parent;
    if (mnt && mnt_parent && mnt_mountpoint && mnt_root) {
        out.mnt_mountpoint = *mnt_mountpoint;
        out.mnt_root = *mnt_root;
        out.mount_ok = true;
    } else {
        log::debug("dentry_path: mount fields missing — {}",
                   !mnt ? "mount.mnt"
                   : !mnt_parent ? "mount.mnt_parent"
                   : !mnt_mountpoint ? "mount.mnt_mountpoint"
                                     : "vfsmount.mnt_root");
    }
    const auto d_sb = offset_of(view, "dentry", "d_sb");
    const auto s_root = offset_of(view, "super_block", "s_root");
    if (d_sb && s_root) {
        out.d_sb = *d_sb;
        out.s_root = *s_root;
        out.root_check = true;
        const auto d_flags = offset_of(view, "dentry", "d_flags");
        const auto d_hash = offset_of(view, "dentry", "d_hash");
        const auto pprev = offset_of(view, "hlist_bl_node", "pprev");
        if (d_flags && d_hash && pprev) {
            out.d_flags = *d_flags;
            out.d_hash_pprev = *d_hash + *pprev;
            out.top_check = true;
        }
    }
    const auto i_dentry = offset_of(view, "inode", "i_dentry");
    const auto d_u = offset_of(view, "dentry", "d_u");
    out.d_u = (i_dentry && d_u) ? *d_u : 176;
    return out;
}

void MountCover::add(std::uint64_t parent, std::uint64_t mountpoint, std::uint64_t mount)
{
    top_[{parent, mountpoint}] = mount;
}

std::uint64_t MountCover::top_at(std::uint64_t mount, std::uint64_t dentry) const
{
    const auto it = top_.find({mount, dentry});
    return it == top_.end() ? 0 : it->second;
}

ComposedPath compose_dentry_path(const KernelView& view, const DentryPathLayout& layout, std::uint64_t dentry,
                                 std::uint64_t vfsmount, const MountCover* cover)
{
    if (dentry == 0)
        return damaged("no dentry");
    if (layout.d_parent == 0)
        return damaged("ISF lacks the dentry members");
    std::vector<std::string> parts;
    std::uint64_t d = dentry;
    std::uint64_t v = layout.mount_ok ? vfsmount : 0;
    bool crossed = false;
    PathAnchor anchor = PathAnchor::FileSystem;
    std::uint64_t covered_by = 0;
    std::uint64_t came_from = 0; // the mount just left at its mount point
    std::string inline_damage;   // the first name read from an inline array
    // Damage met above a name read from an inline array: the chain is said
    // damaged for that name, as it was met first.
    const auto fail = [&](std::string why) {
        return damaged(inline_damage.empty() ? std::move(why) : std::move(inline_damage));
    };
    for (int budget = kClimbBudget;; --budget) {
        if (budget <= 0)
            return fail(fmt::format("dentry chain longer than {} entries", kClimbBudget));
        if (v != 0 && cover != nullptr && covered_by == 0) {
            // Another mount on this place (or one stacked on the mount it
            // was reached by) is what the machine shows here.
            const std::uint64_t top = cover->top_at(v - layout.mnt, d);
            if (top != 0 && top != came_from)
                covered_by = top;
        }
        came_from = 0;
        if (v != 0) {
            // The root of the mount (its file system's root, or a folder
            // inside it for a bind mount): go on where it is mounted, up to
            // the root mount of the namespace (its own parent).
            const std::uint64_t m = v - layout.mnt;
            const auto root = kva_read_u64(view, v + layout.mnt_root);
            if (!root || *root == 0)
                return fail(fmt::format("mount {:#x}: root dentry unreadable", m));
            if (*root == d) {
                const auto pm = kva_read_u64(view, m + layout.mnt_parent);
                if (pm && *pm == m) {
                    anchor = PathAnchor::Namespace;
                    break;
                }
                const auto mp = kva_read_u64(view, m + layout.mnt_mountpoint);
                if (!pm || !mp || *pm == 0 || *mp == 0)
                    return fail(fmt::format("mount {:#x}: parent mount or mount point unreadable", m));
                d = *mp;
                v = *pm + layout.mnt;
                came_from = m;
                crossed = true;
                continue;
            }
        }
        const std::optional<std::uint64_t> parent = kva_read_u64(view, d + layout.d_parent);
        if (!parent || *parent == 0)
            return fail(fmt::format("dentry {:#x}: parent unreadable", d));
        if (*parent == d) {
            // The top of a dentry tree: the root of a file system, or
            // damage.
            if (std::string why = own_parent_problem(view, layout, d); !why.empty())
                return fail(std::move(why));
            if (v == 0)
                break;
            if (crossed)
                return fail(fmt::format("mount {:#x}: its mount point lies outside the root of its parent mount",
                                           v - layout.mnt));
            anchor = PathAnchor::OutsideMount;
            break;
        }
        std::string damage;
        bool too_long = false;
        std::string name = dentry_name(view, layout, d, damage, too_long);
        if (!damage.empty()) {
            // A length past NAME_MAX over a name the dentry holds inline:
            // no path, but the one the array gives is kept for the readers
            // that look a file up by its path.
            name = too_long ? name_held_inline(view, layout, d) : std::string();
            if (name.empty())
                return fail(std::move(damage));
            if (inline_damage.empty())
                inline_damage = std::move(damage);
        }
        // A "/" inside a name is part of it: escaped, so the name stays one
        // entry of the path and of the tree built from it.
        parts.push_back(shown_path_component(name));
        d = *parent;
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        path += '/';
        path += *it;
    }
    if (path.empty())
        path = "/";
    if (!inline_damage.empty()) {
        ComposedPath out = damaged(std::move(inline_damage));
        if (anchor == PathAnchor::Namespace && covered_by == 0)
            out.inline_named_path = std::move(path);
        return out;
    }
    return {anchor, std::move(path), {}, anchor == PathAnchor::Namespace ? covered_by : 0, {}};
}

InodePathContext resolve_inode_path_context(const KernelView& view)
{
    InodePathContext ctx;
    ctx.dentry = resolve_dentry_path_layout(view);
    const MountList list = collect_mounts(view);
    ctx.mounts.reserve(list.mounts.size());
    for (const MountInfo& m : list.mounts) {
        ctx.mounts.push_back({m.vfsmount, m.sb, m.root});
        if (m.sb != 0)
            ctx.sb_vfsmounts[m.sb].push_back(m.vfsmount);
        if (!m.is_root && m.parent != 0 && m.mountpoint != 0)
            ctx.cover.add(m.parent, m.mountpoint, m.mount);
    }
    // A mount hidden from the table (unlinked from its parent's children)
    // still covers its place for the kernel's lookup, which goes by the
    // mount hash: what lies beneath is not what the machine serves there.
    for (const MountInfo& m : list.unlinked) {
        if (m.parent != 0 && m.mountpoint != 0)
            ctx.cover.add(m.parent, m.mountpoint, m.mount);
        ctx.hidden_mount_sbs.insert(m.sb);
    }
    ctx.mount_problem = mount_table_gap_of(list);
    if (ctx.mount_problem.empty())
        ctx.task_roots = task_roots_of(view);
    if (!ctx.mount_problem.empty())
        log::warn("pagecache: {}: the files of a file system whose mount was not read have paths only inside it",
                  ctx.mount_problem);
    return ctx;
}

std::string mount_table_gap(const KernelView& view) { return mount_table_gap_of(collect_mounts(view)); }

} // namespace orvik::linux
