#include "linux/process/dentry_path.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace orvik::linux {

namespace {

// Dentries one climb may visit, mount crossings included.
constexpr int kClimbBudget = 256;
// Longest name taken from a qstr; longer ones are taken for damage.
constexpr std::uint32_t kMaxNameLength = 255;

// The element count of a char array member ("char[32]"), or 0 when unknown.
std::uint64_t array_count(const KernelView& view, std::string_view type, std::string_view member)
{
    const auto layout = find_layout(view, type);
    if (!layout)
        return 0;
    const FieldInfo* field = layout->field(member);
    if (field == nullptr)
        return 0;
    const auto open = field->type.find('[');
    const auto close = field->type.find(']');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1)
        return 0;
    std::uint64_t count = 0;
    for (std::size_t i = open + 1; i < close; ++i) {
        const char c = field->type[i];
        if (c < '0' || c > '9')
            return 0;
        count = count * 10 + static_cast<std::uint64_t>(c - '0');
        if (count > 4096)
            return 0;
    }
    return count;
}

std::uint64_t read_u64_or0(const KernelView& view, std::uint64_t va) { return kva_read_u64(view, va).value_or(0); }

// The name of one dentry: from its qstr when that reads, else the inline
// array. A length above NAME_MAX is damage: `too_long` is set and no name
// (the inline array then holds a stale one) is given.
std::string dentry_name(const KernelView& view, std::uint64_t dentry, const DentryOffsets& off,
                        std::uint32_t* too_long = nullptr)
{
    const std::uint32_t length = kva_read_u32(view, dentry + off.d_name + off.qstr_len).value_or(0);
    const std::uint64_t pointer = read_u64_or0(view, dentry + off.d_name + off.qstr_name);
    if (length > kMaxNameLength) {
        if (too_long != nullptr)
            *too_long = length;
        return {};
    }
    if (length >= 1 && pointer != 0) {
        std::string name(length, '\0');
        if (kva_read(view, pointer, name.data(), length))
            return name;
    }
    if (off.d_iname == 0)
        return {};
    std::string inline_name(off.d_iname_size, '\0');
    if (!kva_read(view, dentry + off.d_iname, inline_name.data(), inline_name.size()))
        return {};
    if (const auto nul = inline_name.find('\0'); nul != std::string::npos)
        inline_name.resize(nul);
    return inline_name;
}

enum class DnameKind { None, Pipe, Socket, AnonInode, Simple, Namespace };

std::uint64_t running_symbol(const KernelView& view, std::string_view name)
{
    return symbol_address(view, name).value_or(0);
}

// Which of the kernel's d_dname functions `function` is: by the function's
// symbol, else by the name of the dentry's file-system type.
DnameKind classify_dname(const KernelView& view, std::uint64_t function, std::uint64_t dentry,
                         const DentryOffsets& off)
{
    static constexpr std::pair<std::string_view, DnameKind> kFunctions[] = {
        {"pipefs_dname", DnameKind::Pipe},        {"sockfs_dname", DnameKind::Socket},
        {"anon_inodefs_dname", DnameKind::AnonInode}, {"simple_dname", DnameKind::Simple},
        {"ns_dname", DnameKind::Namespace},
    };
    for (const auto& [symbol, kind] : kFunctions) {
        const std::uint64_t address = running_symbol(view, symbol);
        if (address != 0 && address == function)
            return kind;
    }
    if (!off.d_sb_ok)
        return DnameKind::None;
    const KernelObject sb(view, "super_block", read_u64_or0(view, dentry + off.d_sb));
    if (sb.address() == 0)
        return DnameKind::None;
    const auto type = sb.deref("s_type", "file_system_type");
    if (!type)
        return DnameKind::None;
    const std::string fs = type->c_string("name", 32).value_or("");
    if (fs == "pipefs")
        return DnameKind::Pipe;
    if (fs == "sockfs")
        return DnameKind::Socket;
    if (fs == "anon_inodefs")
        return DnameKind::AnonInode;
    if (fs == "nsfs")
        return DnameKind::Namespace;
    return DnameKind::None;
}

std::uint64_t inode_number(const KernelView& view, std::uint64_t inode)
{
    if (inode == 0)
        return 0;
    const KernelObject object(view, "inode", inode);
    return object.u64("i_ino").value_or(0);
}

} // namespace

DentryOffsets resolve_dentry_offsets(const KernelView& view)
{
    DentryOffsets off;
    const std::pair<std::string_view, std::string_view> required[] = {
        {"dentry", "d_parent"}, {"dentry", "d_name"}, {"dentry", "d_inode"}, {"qstr", "len"}, {"qstr", "name"},
    };
    std::uint64_t* targets[] = {&off.d_parent, &off.d_name, &off.d_inode, &off.qstr_len, &off.qstr_name};
    for (std::size_t i = 0; i < std::size(required); ++i) {
        const auto value = offset_of(view, required[i].first, required[i].second);
        if (!value) {
            log::debug("dentry_path: required field missing — {}.{}", required[i].first, required[i].second);
            return off;
        }
        *targets[i] = *value;
    }

    for (const char* inline_member : {"d_shortname", "d_iname"}) {
        if (const auto value = offset_of(view, "dentry", inline_member)) {
            off.d_iname = *value;
            if (const std::uint64_t count = array_count(view, "dentry", inline_member); count != 0)
                off.d_iname_size = count;
            break;
        }
    }

    const std::pair<std::string_view, std::uint64_t*> mount_members[] = {
        {"mnt", &off.mnt}, {"mnt_parent", &off.mnt_parent}, {"mnt_mountpoint", &off.mnt_mountpoint}};
    off.mount_ok = true;
    for (const auto& [member, target] : mount_members) {
        const auto value = offset_of(view, "mount", member);
        if (!value) {
            log::debug("dentry_path: mount fields missing — mount.{}", member);
            off.mount_ok = false;
            break;
        }
        *target = *value;
    }

    const auto mnt_root = offset_of(view, "vfsmount", "mnt_root");
    off.mnt_root = mnt_root.value_or(0);
    off.mnt_root_ok = mnt_root.ok();

    if (offset_of(view, "inode", "i_dentry")) {
        if (const auto value = offset_of(view, "dentry", "d_u"))
            off.d_u = *value;
    }

    if (const auto hash = offset_of(view, "dentry", "d_hash")) {
        if (const auto pprev = offset_of(view, "hlist_bl_node", "pprev")) {
            off.d_hash_pprev = *hash + *pprev;
            off.hash_ok = true;
        }
    }
    const auto d_op = offset_of(view, "dentry", "d_op");
    const auto d_dname = offset_of(view, "dentry_operations", "d_dname");
    if (d_op && d_dname) {
        off.d_op = *d_op;
        off.d_dname = *d_dname;
        off.dname_ok = true;
    }
    if (const auto d_flags = offset_of(view, "dentry", "d_flags")) {
        off.d_flags = *d_flags;
        off.d_flags_ok = true;
    }
    const auto s_root = offset_of(view, "super_block", "s_root");
    off.s_root = s_root.value_or(0);
    off.s_root_ok = s_root.ok();
    if (const auto d_sb = offset_of(view, "dentry", "d_sb")) {
        off.d_sb = *d_sb;
        off.d_sb_ok = true;
    }
    if (const auto d_fsdata = offset_of(view, "dentry", "d_fsdata")) {
        off.d_fsdata = *d_fsdata;
        off.d_fsdata_ok = true;
    }
    return off;
}

namespace {

// The dcache's flag of a dentry cut off from its file system's root.
constexpr std::uint32_t kDentryDisconnected = 0x20;

// Anonymous roots looked through on one super block's list.
constexpr std::uint64_t kMaxAnonymousRoots = 4096;

// Whether `d`, its own parent, is a hashed and connected dentry that is not
// its file system's root: damage, since only a file system's root, an
// anonymous root of a mount made from a file handle, an anonymous file's
// unhashed dentry (a memfd) or a disconnected one tops a dentry tree. False
// when the ISF or the memory cannot tell.
bool is_misplaced_top(const KernelView& view, std::uint64_t d, const DentryOffsets& off)
{
    if (!off.d_sb_ok || !off.s_root_ok || !off.hash_ok || !off.d_flags_ok)
        return false;
    const auto sb = kva_read_u64(view, d + off.d_sb);
    const auto root = sb && *sb != 0 ? kva_read_u64(view, *sb + off.s_root) : std::nullopt;
    const auto pprev = kva_read_u64(view, d + off.d_hash_pprev);
    const auto flags = kva_read_u32(view, d + off.d_flags);
    if (!root || !pprev || !flags)
        return false;
    if (*root == d || *pprev == 0 || (*flags & kDentryDisconnected) != 0)
        return false;
    return is_super_block_anonymous_root(view, d) == false;
}

} // namespace

std::optional<bool> is_super_block_anonymous_root(const KernelView& view, std::uint64_t dentry)
{
    const auto d_sb = offset_of(view, "dentry", "d_sb");
    const auto d_hash = offset_of(view, "dentry", "d_hash");
    KRead<std::uint64_t> roots = offset_of(view, "super_block", "s_roots");
    if (!roots)
        roots = offset_of(view, "super_block", "s_anon");
    if (dentry == 0 || !d_sb || !d_hash)
        return std::nullopt;
    if (!roots)
        return false; // a kernel without such a list
    const auto sb = kva_read_u64(view, dentry + *d_sb);
    const auto first = sb && *sb != 0 ? kva_read_u64(view, *sb + *roots) : std::nullopt;
    if (!first)
        return std::nullopt;
    // An hlist_bl: bit 0 of the head's pointer is its lock; each node's
    // `next` is its first word.
    const std::uint64_t node = dentry + *d_hash;
    bool found = false;
    WalkOptions options;
    options.cap = kMaxAnonymousRoots;
    const WalkResult walk = walk_chain(
        *first & ~std::uint64_t{1}, [&](std::uint64_t n) { return kva_read_u64(view, n); },
        [&](std::uint64_t n) {
            found = n == node;
            return found ? WalkStep::Stop : WalkStep::Continue;
        },
        options);
    if (found)
        return true;
    if (walk.end == WalkEnd::Null)
        return false;
    return std::nullopt;
}

bool is_unlinked_dentry(const KernelView& view, std::uint64_t dentry, const DentryOffsets& off)
{
    if (dentry == 0 || !off.hash_ok || off.d_parent == 0)
        return false;
    const auto parent = kva_read_u64(view, dentry + off.d_parent);
    const auto pprev = kva_read_u64(view, dentry + off.d_hash_pprev);
    if (!parent || !pprev)
        return false;
    return *pprev == 0 && *parent != dentry;
}

namespace {

// dentry_to_path, with whether it wrote the deleted mark.
KernelFileName marked_dentry_path(const KernelView& view, std::uint64_t dentry, std::uint64_t vfsmount,
                                  const DentryOffsets& off)
{
    if (dentry == 0)
        return {"(null)"};
    if (off.d_parent == 0)
        return {"(no-dentry-offsets)"};

    std::vector<std::string> components;
    std::uint64_t d = dentry;
    std::uint64_t v = vfsmount;
    int budget = kClimbBudget;
    for (;;) {
        const auto parent = kva_read_u64(view, d + off.d_parent);
        if (!parent)
            break;
        // The root of the mount (for a bind mount of a directory that is no
        // file-system root) or of a file system: go on where it is mounted.
        const bool root_known = off.mount_ok && v != 0 && off.mnt_root_ok;
        const bool mount_root = root_known && kva_read_u64(view, v + off.mnt_root) == d;
        if (*parent == d && !mount_root && is_misplaced_top(view, d, off))
            return {fmt::format("(damaged dentry: {:#x} is its own parent but not the root of its file system)", d)};
        if (*parent == d || mount_root) {
            // The top of a dentry tree that is not the mount's root lies
            // outside what the mount shows: the kernel's path ends there.
            if (!off.mount_ok || v == 0 || (!mount_root && root_known))
                break;
            const std::uint64_t m = v - off.mnt;
            const auto parent_mount = kva_read_u64(view, m + off.mnt_parent);
            const auto mountpoint = kva_read_u64(view, m + off.mnt_mountpoint);
            if (!parent_mount || !mountpoint || *parent_mount == 0 || *parent_mount == m || *mountpoint == 0)
                break;
            d = *mountpoint;
            v = *parent_mount + off.mnt;
            if (--budget <= 0)
                break;
            continue;
        }
        // The root dentry's own name is "/"; a "/" in any other name is part
        // of that one name, and is escaped with the rest of what cannot be
        // shown as it is.
        std::uint32_t too_long = 0;
        std::string name = dentry_name(view, d, off, &too_long);
        if (too_long != 0)
            return {fmt::format("(damaged dentry: name length {} exceeds NAME_MAX {})", too_long, kMaxNameLength)};
        if (!name.empty() && name != "/")
            components.push_back(shown_path_component(name));
        if (*parent == 0)
            break;
        if (--budget <= 0)
            break;
        d = *parent;
    }

    std::string path;
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        path += '/';
        path += *it;
    }
    if (path.empty())
        path = "/";
    KernelFileName out{std::move(path)};
    out.deleted = is_unlinked_dentry(view, dentry, off);
    if (out.deleted)
        out.text += kDeletedMark;
    return out;
}

} // namespace

std::string dentry_to_path(const KernelView& view, std::uint64_t dentry, std::uint64_t vfsmount,
                           const DentryOffsets& off)
{
    return marked_dentry_path(view, dentry, vfsmount, off).text;
}

KernelFileName kernel_file_name(const KernelView& view, std::uint64_t dentry, std::uint64_t vfsmount,
                                const DentryOffsets& off)
{
    if (dentry != 0 && off.dname_ok && off.d_parent != 0) {
        const std::uint64_t ops = read_u64_or0(view, dentry + off.d_op);
        const std::uint64_t function = ops != 0 ? read_u64_or0(view, ops + off.d_dname) : 0;
        const std::uint64_t parent = read_u64_or0(view, dentry + off.d_parent);
        // The kernel asks d_dname except for the root dentry of the mount.
        const std::uint64_t mount_root = vfsmount != 0 ? read_u64_or0(view, vfsmount + off.mnt_root) : 0;
        const bool mount_root_dentry = parent == dentry && mount_root == dentry;
        if (function != 0 && !mount_root_dentry) {
            const std::uint64_t inode = read_u64_or0(view, dentry + off.d_inode);
            switch (classify_dname(view, function, dentry, off)) {
            case DnameKind::Pipe: return {fmt::format("pipe:[{}]", inode_number(view, inode))};
            case DnameKind::Socket: return {fmt::format("socket:[{}]", inode_number(view, inode))};
            case DnameKind::AnonInode: return {"anon_inode:" + shown_name(dentry_name(view, dentry, off))};
            // A file no directory holds (a memfd, a shared anonymous
            // mapping): the kernel marks it so whatever its dentry says.
            case DnameKind::Simple:
                return {"/" + shown_path_component(dentry_name(view, dentry, off)) + std::string(kDeletedMark), true};
            case DnameKind::Namespace: {
                std::string ns = "?";
                if (off.d_fsdata_ok) {
                    const KernelObject ops_object(view, "proc_ns_operations",
                                                  read_u64_or0(view, dentry + off.d_fsdata));
                    if (ops_object.address() != 0)
                        ns = shown_name(ops_object.c_string("name", 32).value_or("?"));
                }
                return {fmt::format("{}:[{}]", ns, inode_number(view, inode))};
            }
            case DnameKind::None: break;
            }
        }
    }
    return marked_dentry_path(view, dentry, vfsmount, off);
}

std::string name_path(const KernelView& view, std::uint64_t dentry, std::uint64_t vfsmount,
                      const DentryOffsets& off)
{
    return kernel_file_name(view, dentry, vfsmount, off).text;
}

FileRef read_file_ref(const KernelView& view, std::uint64_t file)
{
    FileRef ref;
    ref.missing = missing_members(view, {{"file", "f_path"}, {"path", "dentry"}, {"path", "mnt"}});
    if (!ref.missing.empty() || file == 0)
        return ref;
    ref.layout_ok = true;
    const KernelObject object(view, "file", file);
    const auto f_path = object.embedded("f_path", "path");
    if (f_path) {
        ref.dentry = f_path->u64("dentry").value_or(0);
        ref.vfsmount = f_path->u64("mnt").value_or(0);
    }
    ref.inode = object.u64("f_inode").value_or(0);
    return ref;
}

std::string name_file(const KernelView& view, std::uint64_t file, const DentryOffsets& offsets)
{
    if (file == 0)
        return {};
    const FileRef ref = read_file_ref(view, file);
    if (!ref.layout_ok || ref.dentry == 0)
        return {};
    return name_path(view, ref.dentry, ref.vfsmount, offsets);
}

InodeId read_inode_id(const KernelView& view, std::uint64_t inode)
{
    InodeId id;
    if (inode == 0)
        return id;
    const KernelObject object(view, "inode", inode);
    id.ino = object.u64("i_ino").value_or(0);
    if (const auto sb = object.deref("i_sb", "super_block")) {
        const std::uint32_t dev = sb->u32("s_dev").value_or(0);
        id.major = dev >> 20;
        id.minor = dev & 0xfffff;
    }
    return id;
}

} // namespace orvik::linux
