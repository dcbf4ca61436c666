#include "linux/search/pagecache_mount_paths.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace orvik::linux {

namespace {

constexpr std::size_t kMaxMounts = 65'536;
constexpr int kMaxMountDepth = 1024;
constexpr int kClimbBudget = 256;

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
    if (mnt)
        out.mnt = *mnt;
    if (mnt && mnt_parent)
        out.mnt_parent = *mnt_parent;
    if (mnt && mnt_parent && mnt_mountpoint) {
        out.mnt_mountpoint = *mnt_mountpoint;
        out.mount_ok = true;
    } else {
        log::debug("dentry_path: mount fields missing — {}",
                   !mnt ? "mount.mnt" : !mnt_parent ? "mount.mnt_parent" : "mount.mnt_mountpoint");
    }
    const auto i_dentry = offset_of(view, "inode", "i_dentry");
    const auto d_u = offset_of(view, "dentry", "d_u");
    out.d_u = (i_dentry && d_u) ? *d_u : 176;
    return out;
}

std::string compose_dentry_path(const KernelView& view, const DentryPathLayout& layout, std::uint64_t dentry,
                                std::uint64_t vfsmount)
{
    if (dentry == 0)
        return "(null)";
    if (layout.d_parent == 0)
        return "(no-dentry-offsets)";
    std::vector<std::string> parts;
    std::uint64_t d = dentry;
    std::uint64_t v = vfsmount;
    int budget = kClimbBudget;
    for (;;) {
        const std::optional<std::uint64_t> parent = kva_read_u64(view, d + layout.d_parent);
        if (!parent)
            break;
        if (*parent == d) {
            if (!layout.mount_ok || v == 0)
                break;
            const std::uint64_t m = v - layout.mnt;
            const auto pm = kva_read_u64(view, m + layout.mnt_parent);
            const auto mp = kva_read_u64(view, m + layout.mnt_mountpoint);
            if (!pm || !mp || *pm == 0 || *pm == m || *mp == 0)
                break;
            d = *mp;
            v = *pm + layout.mnt;
            if (--budget <= 0)
                break;
            continue;
        }
        std::string name;
        std::uint32_t len = kva_read_u32(view, d + layout.d_name + layout.qstr_len).value_or(0);
        const std::uint64_t ptr = kva_read_u64(view, d + layout.d_name + layout.qstr_name).value_or(0);
        bool have = false;
        if (len >= 1 && len <= 255 && ptr != 0) {
            name.assign(len, '\0');
            have = kva_read(view, ptr, name.data(), len);
        }
        if (!have) {
            name.clear();
            if (layout.d_iname != 0) {
                char inline_name[40] = {};
                if (kva_read(view, d + layout.d_iname, inline_name, sizeof inline_name))
                    name.assign(inline_name, strnlen(inline_name, sizeof inline_name));
            }
        }
        // A "/" inside a name is part of it: escaped, so the name stays one
        // entry of the path and of the tree built from it.
        if (!name.empty() && name != "/")
            parts.push_back(shown_path_component(name));
        if (*parent == 0)
            break;
        if (--budget <= 0)
            break;
        d = *parent;
    }
    if (parts.empty())
        return "/";
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        path += '/';
        path += *it;
    }
    return path;
}

InodePathContext resolve_inode_path_context(const KernelView& view)
{
    InodePathContext ctx;
    ctx.dentry = resolve_dentry_path_layout(view);

    const auto nsproxy_off = offset_of(view, "task_struct", "nsproxy");
    const auto mnt_ns_off = offset_of(view, "nsproxy", "mnt_ns");
    const auto ns_root_off = offset_of(view, "mnt_namespace", "root");
    const auto mnt_off = offset_of(view, "mount", "mnt");
    const auto mounts_off = offset_of(view, "mount", "mnt_mounts");
    const auto child_off = offset_of(view, "mount", "mnt_child");
    const auto root_off = offset_of(view, "vfsmount", "mnt_root");
    const auto sb_off = offset_of(view, "vfsmount", "mnt_sb");
    if (!nsproxy_off || !mnt_ns_off || !ns_root_off || !mnt_off || !mounts_off || !child_off || !root_off ||
        !sb_off) {
        log::warn("pagecache: ISF lacks the mount-tree fields; paths do not cross mounts");
        return ctx;
    }
    std::uint64_t init_task = symbol_address(view, "init_task").value_or(0);
    if (init_task == 0 && view.kernel != nullptr)
        init_task = view.kernel->init_task_va;
    if (init_task == 0)
        return ctx;
    const std::uint64_t nsproxy = kva_read_u64(view, init_task + *nsproxy_off).value_or(0);
    const std::uint64_t mnt_ns = nsproxy ? kva_read_u64(view, nsproxy + *mnt_ns_off).value_or(0) : 0;
    const std::uint64_t root = mnt_ns ? kva_read_u64(view, mnt_ns + *ns_root_off).value_or(0) : 0;
    if (root == 0) {
        log::warn("pagecache: cannot reach the initial mount namespace; paths do not cross mounts");
        return ctx;
    }

    // Depth-first, pre-order, each mount once.
    std::unordered_set<std::uint64_t> seen;
    struct Frame {
        std::uint64_t mount;
        int depth;
    };
    std::vector<Frame> stack{{root, 0}};
    std::vector<std::uint64_t> children;
    while (!stack.empty() && ctx.mounts.size() < kMaxMounts) {
        const Frame frame = stack.back();
        stack.pop_back();
        if (frame.mount == 0 || frame.depth > kMaxMountDepth || !seen.insert(frame.mount).second)
            continue;
        MountRef ref;
        ref.vfsmount = frame.mount + *mnt_off;
        ref.sb = kva_read_u64(view, ref.vfsmount + *sb_off).value_or(0);
        ref.root = kva_read_u64(view, ref.vfsmount + *root_off).value_or(0);
        ctx.mounts.push_back(ref);
        if (ref.sb != 0)
            ctx.sb_to_vfsmount.emplace(ref.sb, ref.vfsmount);

        children.clear();
        const std::uint64_t head = frame.mount + *mounts_off;
        std::uint64_t link = kva_read_u64(view, head).value_or(head);
        std::unordered_set<std::uint64_t> links;
        while (link != 0 && link != head && children.size() < kMaxMounts && links.insert(link).second) {
            children.push_back(link - *child_off);
            const auto next = kva_read_u64(view, link);
            if (!next)
                break;
            link = *next;
        }
        // Pushed in reverse so the first child is walked first.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({*it, frame.depth + 1});
    }
    return ctx;
}

} // namespace orvik::linux
