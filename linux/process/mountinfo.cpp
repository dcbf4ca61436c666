#include "linux/process/mountinfo.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/process/dentry_path.hpp"
#include "linux/process/mount_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

namespace orvik::linux {

namespace {

struct MountWalk {
    const KernelView& view;
    DentryOffsets dentry_offsets;
    std::uint64_t mnt_offset = 0;
    std::unordered_set<std::uint64_t> visited;
    std::vector<MountInfo>& out;
    std::string problem;
};

// Names the mount holds (its source is any string mount(2) was given),
// made safe to show.
std::string text_of(const KRead<std::string>& read) { return shown_name(read.value_or("")); }

MountInfo read_mount(MountWalk& walk, std::uint64_t m, std::uint64_t parent)
{
    const KernelView& view = walk.view;
    const KernelObject mount(view, "mount", m);
    MountInfo info;
    info.mount = m;
    info.vfsmount = m + walk.mnt_offset;
    info.parent = parent;
    info.is_root = parent == 0 || parent == m;

    const KernelObject vfs(view, "vfsmount", info.vfsmount);
    info.sb = vfs.u64("mnt_sb").value_or(0);
    info.root = vfs.u64("mnt_root").value_or(0);
    info.mnt_flags = vfs.i32("mnt_flags").value_or(0);
    if (info.sb != 0) {
        const KernelObject sb(view, "super_block", info.sb);
        // The type and its name usually sit in the kernel image or a module;
        // the reader takes running addresses of both.
        if (const auto type = sb.deref("s_type", "file_system_type"))
            info.fstype = text_of(type->c_string("name", 32));
        if (info.fstype.empty())
            info.fstype = text_of(sb.chars("s_id", 32));
        info.dev = sb.u32("s_dev").value_or(0);
        info.sb_flags = sb.u64("s_flags").value_or(0) & 0xffffffffULL;
    }
    if (mount.offset("mnt_devname"))
        info.device = text_of(mount.c_string("mnt_devname", 64));
    if (mount.offset("mnt_id"))
        info.mnt_id = mount.u32("mnt_id").value_or(0);

    if (info.is_root) {
        info.path = "/";
    } else {
        info.mountpoint = mount.u64("mnt_mountpoint").value_or(0);
        info.path = dentry_to_path(view, info.mountpoint, parent + walk.mnt_offset, walk.dentry_offsets);
        if (info.path == "(null)" || info.path.empty())
            info.path = fmt::format("(unknown mount @ {:#x})", m);
    }
    return info;
}

void walk_mount(MountWalk& walk, std::uint64_t m, std::uint64_t parent, int depth)
{
    if (m == 0)
        return;
    if (depth > kMaxMountDepth) {
        if (walk.problem.empty())
            walk.problem = fmt::format("mount tree deeper than {} mounts; cut there", kMaxMountDepth);
        return;
    }
    if (walk.out.size() >= kMaxMounts) {
        if (walk.problem.empty())
            walk.problem = fmt::format("mount list cut at {} mounts", kMaxMounts);
        return;
    }
    if (!walk.visited.insert(m).second) {
        if (walk.problem.empty())
            walk.problem = fmt::format("mount {:#x} reached twice (damaged mount tree); listed once", m);
        return;
    }
    walk.out.push_back(read_mount(walk, m, parent));

    const KernelObject mount(walk.view, "mount", m);
    const auto head = mount.member_address("mnt_mounts");
    if (!head)
        return;
    // A child is taken only when its own link can be read and it names this
    // mount as its parent: anything else is no mount of this list (a cut or
    // overwritten link), and the list ends there.
    std::string cut;
    const auto children = walk_kernel_list(
        walk.view, *head, "mount", "mnt_child",
        [&](const KernelObject& child) {
            const auto link = child.member_address("mnt_child");
            const auto parent = child.u64("mnt_parent");
            if (!link || !kva_read_u64(walk.view, *link) || !parent) {
                cut = fmt::format("child list of mount {:#x} cut: link to {:#x} cannot be read", m,
                                  link ? *link : child.address());
                return WalkStep::Stop;
            }
            if (*parent != m) {
                cut = fmt::format("child list of mount {:#x} cut: {:#x} names mount {:#x} as its parent", m,
                                  child.address(), *parent);
                return WalkStep::Stop;
            }
            walk_mount(walk, child.address(), m, depth + 1);
            return walk.out.size() >= kMaxMounts ? WalkStep::Stop : WalkStep::Continue;
        },
        kMaxMounts);
    if (cut.empty()) {
        switch (children.walk.end) {
        case WalkEnd::Revisited: cut = fmt::format("child list of mount {:#x} loops; ended at the repeat", m); break;
        case WalkEnd::Unreadable:
            cut = fmt::format("child list of mount {:#x} cut: link at {:#x} cannot be read", m, children.walk.last);
            break;
        case WalkEnd::Null: cut = fmt::format("child list of mount {:#x} cut: a NULL link", m); break;
        default: break;
        }
    }
    if (!cut.empty() && walk.problem.empty())
        walk.problem = std::move(cut);
}

// At most this many super blocks are looked at for hidden mounts.
constexpr std::uint64_t kMaxSuperBlocks = 4096;
// Every mount is on its super block's list of mounts once: an honest
// kernel's lists hold its mounts, of every namespace. The look reads at most
// this many super blocks and list entries between them, beyond one per
// mount of the table, however many lists a damaged or crafted dump lays and
// however long; what it leaves unread makes it partial.
constexpr std::uint64_t kHiddenMountEntriesBudget = 0x80000;

// At most this many listed mounts are looked up to learn whether the dump's
// mount hash can be read.
constexpr std::size_t kLookupSamples = 64;

// Whether the mount hash, as read, leads to the mounts the walk reached:
// only then does a mount it does not lead to say anything. True when most
// of the (first kLookupSamples) listed mounts other than the root are
// reached.
bool lookup_reaches_listed_mounts(const KernelView& view, const std::vector<MountInfo>& mounts)
{
    std::size_t asked = 0, reached = 0;
    for (const MountInfo& m : mounts) {
        if (m.is_root)
            continue;
        if (asked++ == kLookupSamples)
            break;
        const std::optional<MountLookup> lookup = mount_lookup(view, m.mount);
        reached += lookup && lookup->reached ? 1 : 0;
    }
    return asked != 0 && reached * 2 > std::min(asked, kLookupSamples);
}

// The mounts of the namespace `ns` on the lists of mounts of the super
// blocks (super_block.s_mounts, by mount.mnt_instance) that the walk did
// not reach.
void find_unlinked_mounts(MountWalk& walk, std::uint64_t ns, MountList& result)
{
    const std::string missing = missing_members(walk.view, {{"super_block", "s_mounts"},
                                                            {"super_block", "s_list"},
                                                            {"mount", "mnt_instance"},
                                                            {"mount", "mnt_ns"}});
    if (!missing.empty()) {
        result.unlinked_unchecked = "not checked: ISF missing field — " + missing;
        return;
    }
    if (!walk.problem.empty()) {
        result.unlinked_unchecked = "not checked: the mount tree was read in part";
        return;
    }
    // Every super block of the kernel (super_blocks, by super_block.s_list):
    // a hidden mount may be the only mount of its file system.
    std::unordered_set<std::uint64_t> sbs;
    std::vector<std::uint64_t> order;
    WalkBudget budget(kHiddenMountEntriesBudget + result.mounts.size());
    const auto all = symbol_address(walk.view, "super_blocks");
    if (all) {
        const auto list = walk_kernel_list(
            walk.view, *all, "super_block", "s_list",
            [&](const KernelObject& sb) {
                if (sbs.insert(sb.address()).second)
                    order.push_back(sb.address());
                return WalkStep::Continue;
            },
            kMaxSuperBlocks, &budget);
        if (list.walk.end != WalkEnd::Head && !budget.spent())
            result.unlinked_unchecked = fmt::format("partial: the list of super blocks ended early ({})",
                                                    walk_end_name(list.walk.end));
    } else {
        result.unlinked_unchecked = "partial: no super_blocks symbol: only the file systems of listed mounts were read";
    }
    for (const MountInfo& m : result.mounts)
        if (m.sb != 0 && sbs.insert(m.sb).second)
            order.push_back(m.sb);
    std::vector<std::uint64_t> found;
    std::uint64_t unread = 0; // hidden mounts beyond those read
    std::uint64_t lists_read = 0;
    for (const std::uint64_t sb : order) {
        if (budget.spent())
            break;
        ++lists_read;
        const KernelObject super(walk.view, "super_block", sb);
        const auto head = super.member_address("s_mounts");
        if (!head)
            continue;
        const auto list = walk_kernel_list(
            walk.view, *head, "mount", "mnt_instance",
            [&](const KernelObject& mount) {
                if (!walk.visited.contains(mount.address()) && mount.u64("mnt_ns").value_or(0) == ns) {
                    walk.visited.insert(mount.address());
                    if (found.size() < kMaxHiddenMountsRead)
                        found.push_back(mount.address());
                    else
                        ++unread;
                }
                return WalkStep::Continue;
            },
            kMaxMounts, &budget);
        if (list.walk.end != WalkEnd::Head && !budget.spent() && result.unlinked_unchecked.empty())
            result.unlinked_unchecked =
                fmt::format("partial: mount list of super block {:#x} ended early ({})", sb, walk_end_name(list.walk.end));
    }
    // Said first: a spent budget or hidden mounts left unread outweigh a
    // list that ended early.
    if (unread != 0)
        result.unlinked_unchecked = fmt::format("partial: {} more mount(s) of the namespace on their super blocks' "
                                                "lists but not in the mount tree were not read",
                                                unread);
    if (budget.spent())
        result.unlinked_unchecked = fmt::format(
            "partial: the super blocks' lists of mounts were read in part: more than {} super blocks and list "
            "entries were read over all of them, and the look stopped there ({} of the {} super block(s) found "
            "were looked at)",
            budget.total(), lists_read, order.size());
    const bool lookup_told = !found.empty() && lookup_reaches_listed_mounts(walk.view, result.mounts);
    for (const std::uint64_t m : found) {
        const std::uint64_t parent = KernelObject(walk.view, "mount", m).u64("mnt_parent").value_or(0);
        MountInfo info = read_mount(walk, m, parent == m ? 0 : parent);
        // Off its parent's list: hidden while the kernel's lookup still
        // crosses into it; a mount caught being added or dropped when the
        // lookup does not reach it either.
        const std::optional<MountLookup> lookup = lookup_told ? mount_lookup(walk.view, m) : std::nullopt;
        if (lookup && !lookup->reached)
            result.moving.push_back({std::move(info), lookup->why_not});
        else
            result.unlinked.push_back(std::move(info));
    }
}

std::uint64_t init_task_address(const KernelView& view)
{
    if (view.kernel != nullptr && view.kernel->init_task_va != 0)
        return view.kernel->init_task_va;
    return symbol_address(view, "init_task").value_or(0);
}

} // namespace

namespace {

MountList walk_namespace_mounts(const KernelView& view)
{
    MountList result;
    const std::string missing = missing_members(view, {{"task_struct", "nsproxy"},
                                                       {"nsproxy", "mnt_ns"},
                                                       {"mnt_namespace", "root"},
                                                       {"mount", "mnt_parent"},
                                                       {"mount", "mnt_mountpoint"},
                                                       {"mount", "mnt"},
                                                       {"mount", "mnt_mounts"},
                                                       {"mount", "mnt_child"},
                                                       {"vfsmount", "mnt_root"},
                                                       {"vfsmount", "mnt_sb"},
                                                       {"super_block", "s_type"},
                                                       {"super_block", "s_id"},
                                                       {"file_system_type", "name"}});
    if (!missing.empty()) {
        result.problem = "ISF missing field — " + missing;
        log::warn("mountinfo: {}", result.problem);
        return result;
    }
    const std::uint64_t init_task = init_task_address(view);
    if (init_task == 0) {
        result.problem = "no init_task address: cannot find the mount namespace";
        log::debug("mountinfo: {}", result.problem);
        return result;
    }
    const KernelObject task(view, "task_struct", init_task);
    const auto nsproxy = task.deref("nsproxy", "nsproxy");
    if (!nsproxy) {
        result.problem = fmt::format("cannot read init_task.nsproxy @ {:#x}", *task.member_address("nsproxy"));
        log::warn("mountinfo: {}", result.problem);
        return result;
    }
    const auto ns = nsproxy->deref("mnt_ns", "mnt_namespace");
    if (!ns) {
        result.problem = "cannot read nsproxy.mnt_ns";
        log::warn("mountinfo: {}", result.problem);
        return result;
    }
    const std::uint64_t root = ns->u64("root").value_or(0);
    if (root == 0) {
        result.problem = "cannot read mnt_namespace.root";
        log::warn("mountinfo: {}", result.problem);
        return result;
    }
    log::debug("mountinfo: root mount = {:#x}", root);
    const KernelObject probe(view, "mount", 0);
    MountWalk walk{view, resolve_dentry_offsets(view), probe.offset("mnt").value_or(0), {}, result.mounts, {}};
    walk_mount(walk, root, 0, 0);
    result.problem = walk.problem;
    find_unlinked_mounts(walk, ns->address(), result);
    for (const MountInfo& m : result.unlinked)
        log::warn("mountinfo: mount {:#x} ({} at {}) is on its super block's mount list but not in the mount tree",
                  m.mount, m.fstype, m.path);
    if (!result.problem.empty())
        log::warn("mountinfo: {}", result.problem);
    log::info("mountinfo: enumerated {} mount(s) in init namespace", result.mounts.size());
    return result;
}

} // namespace

MountList collect_mounts(const KernelView& view)
{
    MountList result = walk_namespace_mounts(view);
    if (result.mounts.empty() && result.unlinked_unchecked.empty())
        result.unlinked_unchecked = "not checked: the mount table was not read";
    return result;
}

std::vector<MountInfo> enumerate_mounts(const KernelView& view) { return collect_mounts(view).mounts; }

std::string mount_table_gap_of(const MountList& list)
{
    if (list.mounts.empty())
        return "mount table not read: " + (list.problem.empty() ? std::string("no mounts found") : list.problem);
    if (!list.problem.empty())
        return std::string(kMountTableReadInPart) + list.problem;
    return {};
}

std::string mount_table_mark(const MountList& list)
{
    const std::string gap = mount_table_gap_of(list);
    return gap.empty() ? std::string() : "PARTIAL: " + gap + "\n";
}

std::string unlinked_mount_finding(const MountInfo& m)
{
    return fmt::format("FINDING: mount {:#x} ({} {} at {}) is on its super block's list of mounts but unlinked "
                       "from its parent's mounts: hidden from the mount table\n",
                       m.mount, m.fstype.empty() ? "?" : m.fstype, m.device.empty() ? "-" : m.device, m.path);
}

namespace {

std::string after_prefix(const std::string& text, std::string_view prefix)
{
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::string();
}

} // namespace

std::string unlinked_mounts_not_checked(const MountList& list)
{
    return after_prefix(list.unlinked_unchecked, "not checked: ");
}

std::string unlinked_mounts_partial(const MountList& list)
{
    return after_prefix(list.unlinked_unchecked, "partial: ");
}

std::string unlinked_mounts_motion(const MountList& list)
{
    if (list.moving.empty())
        return {};
    const MountList::Moving& first = list.moving.front();
    return fmt::format("{} mount(s) on their super block's list of mounts, naming the namespace, are off their "
                       "parent's mounts while the kernel's path lookup does not reach them either: mounts being "
                       "added or dropped as the copy was taken, not judged (first: mount {:#x}, {} at {}: {})",
                       list.moving.size(), first.mount.mount, first.mount.fstype.empty() ? "?" : first.mount.fstype,
                       first.mount.path, first.why);
}

std::string unlinked_mounts_note(const MountList& list)
{
    std::string out;
    for (const MountInfo& m : list.unlinked)
        out += unlinked_mount_finding(m);
    for (const MountList::Moving& m : list.moving)
        fmt::format_to(std::back_inserter(out),
                       "MOTION: mount {:#x} ({} {} at {}) is off its parent's mounts and {}: being added or dropped "
                       "as the copy was taken, not judged\n",
                       m.mount.mount, m.mount.fstype.empty() ? "?" : m.mount.fstype,
                       m.mount.device.empty() ? "-" : m.mount.device, m.mount.path, m.why);
    if (!list.unlinked_unchecked.empty())
        fmt::format_to(std::back_inserter(out), "{} (mounts hidden from the mount table)\n", list.unlinked_unchecked);
    return out;
}

std::string format_mountinfo(const KernelView& view)
{
    const MountList list = collect_mounts(view);
    if (list.mounts.empty())
        return fmt::format("; could not enumerate mounts — {}\n{}",
                           list.problem.empty() ? "no mounts found" : list.problem, mount_table_mark(list));
    std::string out;
    out.reserve(8192);
    out += mount_table_mark(list);
    fmt::format_to(std::back_inserter(out),
                   "# {} mounts in init mount namespace\n"
                   "# id  fs           device                global-path\n"
                   "#----+------------+--------------------+-------------------------------\n",
                   list.mounts.size());
    for (const MountInfo& m : list.mounts)
        fmt::format_to(std::back_inserter(out), "{:>4}  {:<12} {:<20}  {}\n", m.mnt_id,
                       m.fstype.empty() ? "?" : m.fstype, m.device.empty() ? "-" : m.device, m.path);
    out += unlinked_mounts_note(list);
    return out;
}

std::unordered_map<std::uint64_t, MountInfo> build_sb_to_mount_map(const std::vector<MountInfo>& mounts)
{
    std::unordered_map<std::uint64_t, MountInfo> map;
    map.reserve(mounts.size());
    for (const MountInfo& m : mounts)
        if (m.sb != 0)
            map.emplace(m.sb, m);
    return map;
}

} // namespace orvik::linux
