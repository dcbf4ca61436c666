#include "linux/search/pagecache_inodes.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/search/pagecache_layout.hpp"
#include "linux/search/pagecache_mount_paths.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kHashMaxInodes = 500'000;
constexpr std::uint64_t kHashMaxChainLinks = 1'000'000;
constexpr std::uint64_t kHashChunkBuckets = 8'192;
constexpr std::uint64_t kSbMaxInodes = 200'000;
constexpr std::uint64_t kSbMaxSuperBlocks = 256;
constexpr std::uint32_t kFdMaxSlots = 65'536;
constexpr std::uint64_t kDcacheMaxDentries = 2'000'000;
constexpr std::uint64_t kDcacheMaxChildren = 1'000'000;
constexpr std::uint64_t kNoOffset = ~std::uint64_t{0};

std::string text_before_nul(const char* bytes, std::size_t max)
{
    return std::string(bytes, std::find(bytes, bytes + max, '\0'));
}

// One enumeration: the layouts, the mount context and the per-call cache of
// file-system names.
class InodeWalk {
public:
    InodeWalk(const KernelView& view, const PageCacheLayout& layout, InodePathContext ctx)
        : view_(view), layout_(layout), ctx_(std::move(ctx)),
          sb_dev_(offset_of(view, "super_block", "s_dev").value_or(kNoOffset))
    {
    }

    std::vector<CachedInode> run();

private:
    // The text behind the char pointer stored at `address`.
    std::string read_kstr(std::uint64_t address) const
    {
        if (address == 0)
            return {};
        const std::uint64_t ptr = kva_read_u64(view_, address).value_or(0);
        return ptr == 0 ? std::string() : kva_read_cstr(view_, ptr, 32);
    }

    // What names a super block: its type's name (else its s_id), its s_id
    // and its device number.
    struct SbIdentity {
        std::string name;
        std::string id;
        std::uint32_t dev = 0;
    };

    SbIdentity read_identity(std::uint64_t sb) const
    {
        SbIdentity out;
        char id[32] = {};
        kva_read(view_, sb + layout_.sb_id, id, sizeof id);
        out.id = text_before_nul(id, sizeof id);
        const std::optional<std::uint64_t> type = kva_read_u64(view_, sb + layout_.sb_type);
        if (type && *type != 0)
            out.name = read_kstr(*type + layout_.fst_name);
        if (out.name.empty())
            out.name = out.id;
        if (sb_dev_ != kNoOffset)
            out.dev = kva_read_u32(view_, sb + sb_dev_).value_or(0);
        return out;
    }

    const SbIdentity& identity(std::uint64_t sb)
    {
        auto it = identities_.find(sb);
        if (it == identities_.end())
            it = identities_.emplace(sb, read_identity(sb)).first;
        return it->second;
    }

    void set_identity(CachedInode& rec, std::uint64_t sb)
    {
        const SbIdentity& id = identity(sb);
        rec.fs = id.name;
        rec.sb_id = id.id;
        rec.dev = id.dev;
    }

    // The path fields of `rec` from its first alias dentry: its path under
    // every mount of its file system that shows it, else its path inside
    // the file system.
    void set_path(CachedInode& rec, const std::vector<std::uint64_t>& vfsmounts) const
    {
        const std::uint64_t first = kva_read_u64(view_, rec.inode_va + layout_.i_dentry).value_or(0);
        if (first == 0 || ctx_.dentry.d_inode == 0)
            return;
        const std::uint64_t dentry = first - ctx_.dentry.d_u;
        const std::optional<std::uint64_t> back = kva_read_u64(view_, dentry + ctx_.dentry.d_inode);
        if (!back || *back != rec.inode_va)
            return;
        if (vfsmounts.empty()) {
            ComposedPath composed = compose_dentry_path(view_, ctx_.dentry, dentry, 0);
            if (composed.anchor == PathAnchor::Damaged) {
                rec.path_damage = std::move(composed.damage);
                return;
            }
            rec.path_in_fs = std::move(composed.path);
            // With the whole table read, no mount of the initial namespace
            // shows it: a container's root, say, mounted in its own.
            if (ctx_.mount_problem.empty() && !ctx_.hidden_mount_sbs.contains(rec.sb_va)) {
                rec.outside_initial_namespace = true;
                if (const auto root = ctx_.task_roots.find(rec.sb_va); root != ctx_.task_roots.end())
                    rec.root_of_pid = root->second;
            }
            return;
        }
        std::vector<std::string> paths;
        std::string covered;
        std::string inside;
        std::string damage;
        std::string named;
        for (const std::uint64_t vfsmount : vfsmounts) {
            ComposedPath composed = compose_dentry_path(view_, ctx_.dentry, dentry, vfsmount, &ctx_.cover);
            switch (composed.anchor) {
            case PathAnchor::Namespace:
                if (composed.covered_by != 0) {
                    if (covered.empty())
                        covered = std::move(composed.path);
                } else if (std::find(paths.begin(), paths.end(), composed.path) == paths.end()) {
                    paths.push_back(std::move(composed.path));
                }
                break;
            case PathAnchor::FileSystem:
            case PathAnchor::OutsideMount: inside = std::move(composed.path); break;
            case PathAnchor::Damaged:
                if (damage.empty()) {
                    damage = std::move(composed.damage);
                    named = std::move(composed.inline_named_path);
                }
                break;
            }
        }
        if (!paths.empty()) {
            rec.path = std::move(paths.front());
            rec.more_paths.assign(std::make_move_iterator(paths.begin() + 1), std::make_move_iterator(paths.end()));
        } else if (!damage.empty()) {
            rec.path_damage = std::move(damage);
            rec.inline_named_path = std::move(named);
        } else if (!covered.empty()) {
            // Its place is in its file system, where no mount covers it.
            ComposedPath own = compose_dentry_path(view_, ctx_.dentry, dentry, 0);
            if (own.anchor == PathAnchor::Damaged) {
                rec.path_damage = std::move(own.damage);
            } else {
                rec.covered_path = std::move(covered);
                rec.path_in_fs = std::move(own.path);
            }
        } else {
            rec.path_in_fs = std::move(inside);
            rec.outside_mounts = true;
        }
    }

    // Fills the fields read from the inode itself.
    void read_inode_fields(CachedInode& rec) const
    {
        const std::uint64_t a = rec.inode_va;
        rec.ino = kva_read_u64(view_, a + layout_.i_ino).value_or(0);
        rec.size = kva_read_u64(view_, a + layout_.i_size).value_or(0);
        std::uint16_t mode = 0;
        if (kva_read(view_, a + layout_.i_mode, &mode, sizeof mode))
            rec.mode = mode;
        rec.state = kva_read_u32(view_, a + layout_.i_state).value_or(0);
        if (layout_.has_nlink && rec.mode != 0) {
            const std::optional<std::uint32_t> nlink = kva_read_u32(view_, a + layout_.i_nlink);
            rec.unlinked = nlink && *nlink == 0;
        }
    }

    const std::vector<std::uint64_t>& vfsmounts_of(std::uint64_t sb) const
    {
        static const std::vector<std::uint64_t> none;
        const auto it = ctx_.sb_vfsmounts.find(sb);
        return it == ctx_.sb_vfsmounts.end() ? none : it->second;
    }

    void finish_record(CachedInode& rec) const
    {
        rec.nrpages = kva_read_u64(view_, rec.inode_va + layout_.i_data + layout_.as_nrpages).value_or(0);
        set_path(rec, vfsmounts_of(rec.sb_va));
    }

    // A record from an inode address (hash table and symbol-free walks).
    std::optional<CachedInode> build_record(std::uint64_t inode)
    {
        const std::optional<std::uint64_t> sb = kva_read_u64(view_, inode + layout_.i_sb);
        if (!sb || *sb == 0)
            return std::nullopt;
        CachedInode rec;
        rec.inode_va = inode;
        rec.sb_va = *sb;
        set_identity(rec, *sb);
        read_inode_fields(rec);
        if (rec.mode == 0 && rec.ino == 0 && rec.size == 0)
            return std::nullopt;
        finish_record(rec);
        return rec;
    }

    std::vector<std::uint64_t> walk_hash_table();
    // Appends to `out` the inodes of every super block not in `skip`;
    // false when the list head could not be read.
    bool walk_super_blocks(std::vector<CachedInode>& out, const std::unordered_set<std::uint64_t>& skip,
                           bool& symbol_missing);
    std::vector<std::uint64_t> walk_fdtables_for_inodes(std::vector<std::uint64_t>& roots);
    std::vector<std::uint64_t> walk_dentry_tree_for_inodes(const std::vector<std::uint64_t>& roots);
    std::vector<CachedInode> symbol_free(bool after_empty_sb_walk);

    const KernelView& view_;
    const PageCacheLayout& layout_;
    InodePathContext ctx_;
    const std::uint64_t sb_dev_; // super_block.s_dev, or kNoOffset
    std::unordered_map<std::uint64_t, SbIdentity> identities_;
};

std::vector<std::uint64_t> InodeWalk::walk_hash_table()
{
    std::vector<std::uint64_t> found;
    if (layout_.i_hash == 0) {
        log::warn("inode_hashtable: ISF has no inode.i_hash field");
        return found;
    }
    const KRead<std::uint64_t> table_sym = symbol_address(view_, "inode_hashtable");
    const KRead<std::uint64_t> shift_sym = symbol_address(view_, "i_hash_shift");
    if (!table_sym || !shift_sym) {
        log::warn("inode_hashtable: missing inode_hashtable / i_hash_shift symbols");
        return found;
    }
    const std::uint64_t table = kva_read_u64(view_, *table_sym).value_or(0);
    if (table == 0) {
        log::warn("inode_hashtable: cannot read table pointer");
        return found;
    }
    const std::uint32_t shift = kva_read_u32(view_, *shift_sym).value_or(0);
    if (shift < 1 || shift > 30) {
        log::warn("inode_hashtable: bad hash_shift = {}", shift);
        return found;
    }
    const std::uint64_t buckets = std::uint64_t{1} << shift;
    log::debug("inode_hashtable @ {:#x} ({} buckets)", table, buckets);

    std::uint64_t empty = 0;
    std::vector<std::uint64_t> heads(kHashChunkBuckets);
    bool full = false;
    for (std::uint64_t start = 0; start < buckets && !full; start += kHashChunkBuckets) {
        const std::uint64_t count = std::min(kHashChunkBuckets, buckets - start);
        std::fill(heads.begin(), heads.end(), 0);
        kva_read(view_, table + start * 8, heads.data(), count * 8);
        for (std::uint64_t b = 0; b < count && !full; ++b) {
            const std::uint64_t m = heads[b];
            if (m == 0) {
                ++empty;
                continue;
            }
            // One chain: ends at null, an unreadable or revisited link, or
            // its cap.
            WalkOptions options;
            options.cap = kHashMaxChainLinks;
            walk_chain(
                m, [&](std::uint64_t node) { return kva_read_u64(view_, node); },
                [&](std::uint64_t node) {
                    if (found.size() >= kHashMaxInodes) {
                        full = true;
                        return WalkStep::Stop;
                    }
                    found.push_back(node - layout_.i_hash);
                    return WalkStep::Continue;
                },
                options);
        }
    }
    log::debug("inode_hashtable: walked {} inodes ({} empty buckets)", found.size(), empty);
    return found;
}

bool InodeWalk::walk_super_blocks(std::vector<CachedInode>& out, const std::unordered_set<std::uint64_t>& skip,
                                  bool& symbol_missing)
{
    symbol_missing = false;
    const KRead<std::uint64_t> head = symbol_address(view_, "super_blocks");
    if (!head) {
        symbol_missing = true;
        return true;
    }
    const std::optional<std::uint64_t> first = kva_read_u64(view_, *head);
    if (!first) {
        log::warn("pagecache: cannot read super_blocks @ {:#x}", *head);
        return false;
    }
    std::uint64_t taken = 0;
    std::uint64_t sbs = 0;
    auto read_ptr = [&](std::uint64_t va) { return kva_read_u64(view_, va); };
    WalkOptions sb_options;
    sb_options.cap = kSbMaxSuperBlocks;
    walk_list_from(
        *first, *head, read_ptr,
        [&](std::uint64_t entry) {
            if (taken >= kSbMaxInodes)
                return WalkStep::Stop;
            ++sbs;
            const std::uint64_t sb = entry - layout_.sb_list;
            const std::string name = identity(sb).name;
            const std::vector<std::uint64_t>& vfsmounts = vfsmounts_of(sb);
            const std::uint64_t ihead = sb + layout_.sb_inodes;
            std::uint64_t here = 0;
            WalkOptions inode_options;
            inode_options.cap = kSbMaxInodes - taken;
            const std::uint64_t node = kva_read_u64(view_, ihead).value_or(0);
            walk_list_from(
                node, ihead, read_ptr,
                [&](std::uint64_t link) {
                    ++taken;
                    ++here;
                    const std::uint64_t inode = link - layout_.i_sb_list;
                    if (skip.count(inode) != 0)
                        return WalkStep::Continue;
                    CachedInode rec;
                    rec.inode_va = inode;
                    rec.sb_va = sb;
                    set_identity(rec, sb);
                    read_inode_fields(rec);
                    rec.nrpages = kva_read_u64(view_, inode + layout_.i_data + layout_.as_nrpages).value_or(0);
                    set_path(rec, vfsmounts);
                    out.push_back(std::move(rec));
                    return WalkStep::Continue;
                },
                inode_options);
            log::debug("pagecache: sb {:#x} '{}' ({}) → {} inodes", sb, identity(sb).id, name, here);
            return WalkStep::Continue;
        },
        sb_options);
    log::debug("pagecache: {} super_blocks, {} cached inodes", sbs, out.size());
    return true;
}

std::vector<std::uint64_t> InodeWalk::walk_fdtables_for_inodes(std::vector<std::uint64_t>& roots)
{
    std::vector<std::uint64_t> found;
    const auto files_off = offset_of(view_, "task_struct", "files");
    const auto fdt_off = offset_of(view_, "files_struct", "fdt");
    const auto max_off = offset_of(view_, "fdtable", "max_fds");
    const auto fd_off = offset_of(view_, "fdtable", "fd");
    const auto f_inode_off = offset_of(view_, "file", "f_inode");
    if (!files_off || !fdt_off || !max_off || !fd_off || !f_inode_off) {
        log::warn("pagecache.fdtable: BTF lacks required field — {}",
                  missing_members(view_, {{"task_struct", "files"},
                                          {"files_struct", "fdt"},
                                          {"fdtable", "max_fds"},
                                          {"fdtable", "fd"},
                                          {"file", "f_inode"}}));
        return found;
    }
    const auto f_path_off = offset_of(view_, "file", "f_path");
    const auto p_mnt_off = offset_of(view_, "path", "mnt");
    const auto mnt_root_off = offset_of(view_, "vfsmount", "mnt_root");
    const bool collect_roots = f_path_off && p_mnt_off && mnt_root_off;

    std::unordered_set<std::uint64_t> seen;
    std::unordered_set<std::uint64_t> seen_mnt;
    std::unordered_set<std::uint64_t> root_set(roots.begin(), roots.end());
    seen.reserve(8192);
    found.reserve(8192);
    std::uint64_t tasks = 0, with_files = 0, fds = 0;
    std::vector<std::uint64_t> slots;
    if (view_.processes != nullptr) {
        for (const Process& p : *view_.processes) {
            if (p.task_va == 0)
                continue;
            ++tasks;
            const std::uint64_t files = kva_read_u64(view_, p.task_va + *files_off).value_or(0);
            const std::uint64_t fdt = files ? kva_read_u64(view_, files + *fdt_off).value_or(0) : 0;
            const std::uint32_t max = fdt ? kva_read_u32(view_, fdt + *max_off).value_or(0) : 0;
            const std::uint64_t fdarr = fdt ? kva_read_u64(view_, fdt + *fd_off).value_or(0) : 0;
            if (files == 0 || fdt == 0 || fdarr == 0 || max < 1 || max > kFdMaxSlots)
                continue;
            ++with_files;
            slots.assign(max, 0);
            kva_read(view_, fdarr, slots.data(), std::uint64_t{max} * 8);
            for (const std::uint64_t file : slots) {
                if (file == 0)
                    continue;
                ++fds;
                const std::optional<std::uint64_t> inode = kva_read_u64(view_, file + *f_inode_off);
                if (inode && *inode != 0 && seen.insert(*inode).second)
                    found.push_back(*inode);
                if (collect_roots) {
                    const std::optional<std::uint64_t> mnt = kva_read_u64(view_, file + *f_path_off + *p_mnt_off);
                    if (mnt && *mnt != 0 && seen_mnt.insert(*mnt).second) {
                        const std::optional<std::uint64_t> root = kva_read_u64(view_, *mnt + *mnt_root_off);
                        if (root && *root != 0 && root_set.insert(*root).second)
                            roots.push_back(*root);
                    }
                }
            }
        }
    }
    log::debug("pagecache.fdtable: {} tasks scanned, {} with files, {} fds visited → {} unique inodes{}", tasks,
               with_files, fds, found.size(),
               collect_roots ? fmt::format(", {} fs-root dentries", roots.size()) : std::string());
    return found;
}

std::vector<std::uint64_t> InodeWalk::walk_dentry_tree_for_inodes(const std::vector<std::uint64_t>& roots)
{
    std::vector<std::uint64_t> found;
    if (roots.empty()) {
        log::warn("pagecache.dcache: no seed root dentries — skipping tree walk");
        return found;
    }
    const auto d_inode = offset_of(view_, "dentry", "d_inode");
    if (!d_inode) {
        log::warn("pagecache.dcache: BTF lacks dentry.d_inode — dentry.d_inode");
        return found;
    }
    KRead<std::uint64_t> children = offset_of(view_, "dentry", "d_children");
    KRead<std::uint64_t> sibling = offset_of(view_, "dentry", "d_sib");
    bool hlist = children && sibling;
    const char* label = "hlist d_children";
    if (!hlist) {
        children = offset_of(view_, "dentry", "d_subdirs");
        sibling = offset_of(view_, "dentry", "d_child");
        label = "list d_subdirs";
        if (!children || !sibling) {
            log::warn("pagecache.dcache: dentry has neither d_children/d_sib nor d_subdirs/d_child — {}",
                      missing_members(view_, {{"dentry", "d_subdirs"}, {"dentry", "d_child"}}));
            return found;
        }
    }
    std::unordered_set<std::uint64_t> visited;
    std::unordered_set<std::uint64_t> seen;
    visited.reserve(65536);
    seen.reserve(65536);
    found.reserve(65536);
    std::vector<std::uint64_t> stack;
    for (const std::uint64_t r : roots)
        if (r != 0)
            stack.push_back(r);
    std::uint64_t count = 0;
    while (!stack.empty() && count < kDcacheMaxDentries) {
        const std::uint64_t d = stack.back();
        stack.pop_back();
        if (d == 0 || !visited.insert(d).second)
            continue;
        ++count;
        const std::optional<std::uint64_t> inode = kva_read_u64(view_, d + *d_inode);
        if (inode && *inode != 0 && seen.insert(*inode).second)
            found.push_back(*inode);
        // Children; the stack holds at most what the visit cap allows.
        const std::uint64_t lhead = d + *children;
        std::uint64_t child = kva_read_u64(view_, lhead).value_or(0);
        for (std::uint64_t n = 0; child != 0 && n < kDcacheMaxChildren; ++n) {
            if (!hlist && child == lhead)
                break;
            const std::uint64_t c = child - *sibling;
            if (visited.count(c) == 0 && stack.size() < kDcacheMaxDentries)
                stack.push_back(c);
            const std::optional<std::uint64_t> next = kva_read_u64(view_, child);
            if (!next || *next == child)
                break;
            child = *next;
        }
    }
    log::debug("pagecache.dcache: {} root(s) seeded, {} dentries visited ({} layout) → {} unique inodes",
               roots.size(), count, label, found.size());
    return found;
}

std::vector<CachedInode> InodeWalk::symbol_free(bool after_empty_sb_walk)
{
    std::vector<std::uint64_t> roots;
    const std::vector<std::uint64_t> fd = walk_fdtables_for_inodes(roots);
    {
        std::unordered_set<std::uint64_t> have(roots.begin(), roots.end());
        for (const MountRef& m : ctx_.mounts)
            if (m.root != 0 && have.insert(m.root).second)
                roots.push_back(m.root);
    }
    const std::vector<std::uint64_t> dc = walk_dentry_tree_for_inodes(roots);
    std::unordered_set<std::uint64_t> taken(dc.begin(), dc.end());
    std::vector<std::uint64_t> all = dc;
    std::uint64_t fd_unique = 0;
    for (const std::uint64_t a : fd)
        if (taken.insert(a).second) {
            all.push_back(a);
            ++fd_unique;
        }
    std::vector<CachedInode> out;
    if (!after_empty_sb_walk && all.empty()) {
        log::warn("pagecache: symbol-free enumeration produced 0 inodes (fd-table chain unreadable — kernel-VA "
                  "reads are likely failing for an unrelated reason)");
        return out;
    }
    std::uint64_t from_dc = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (std::optional<CachedInode> rec = build_record(all[i])) {
            out.push_back(std::move(*rec));
            if (i < dc.size())
                ++from_dc;
        }
    if (after_empty_sb_walk)
        log::debug("pagecache: {} inodes via symbol-free fallback ({} from dcache tree + {} unique from fd tables)",
                   out.size(), from_dc, out.size() - from_dc);
    else
        log::debug("pagecache: {} inodes via symbol-free enumeration ({} from dcache tree + {} unique from fd "
                   "tables)",
                   out.size(), dc.size(), fd_unique);
    return out;
}

std::vector<CachedInode> InodeWalk::run()
{
    std::vector<CachedInode> out;
    const std::vector<std::uint64_t> hashed = walk_hash_table();
    if (!hashed.empty()) {
        out.reserve(hashed.size());
        for (const std::uint64_t a : hashed)
            if (std::optional<CachedInode> rec = build_record(a))
                out.push_back(std::move(*rec));
        log::debug("pagecache: {} inodes via inode_hashtable (definitive view)", out.size());
        // Inodes that are never hashed (tmpfs, ramfs, the initramfs root)
        // are only on their super block's list.
        const std::unordered_set<std::uint64_t> skip(hashed.begin(), hashed.end());
        const std::size_t before = out.size();
        bool symbol_missing = false;
        walk_super_blocks(out, skip, symbol_missing);
        log::debug("pagecache: {} unhashed inodes added from super_blocks.s_inodes", out.size() - before);
        return out;
    }
    log::warn("pagecache: falling back to super_blocks.s_inodes walk (coverage will be sparse on modern kernels)");
    bool symbol_missing = false;
    if (!walk_super_blocks(out, {}, symbol_missing))
        return {};
    if (symbol_missing) {
        log::warn("pagecache: ISF lacks `super_blocks` symbol; switching to symbol-free enumeration (dcache tree + "
                  "fd tables)");
        return symbol_free(false);
    }
    if (!out.empty())
        return out;
    log::warn("pagecache: super_blocks walk yielded 0 inodes; falling back to symbol-free enumeration (fd tables + "
              "dcache tree)");
    return symbol_free(true);
}

} // namespace

std::string shown_inode_path(const CachedInode& inode, std::string_view none)
{
    if (!inode.path.empty()) {
        std::string out = inode.path;
        for (const std::string& more : inode.more_paths)
            out += " (also " + more + ")";
        return out;
    }
    if (!inode.covered_path.empty())
        return "(covered) " + inode.covered_path;
    if (!inode.path_in_fs.empty()) {
        if (inode.root_of_pid != 0)
            return fmt::format("(as pid {} sees it) {}", inode.root_of_pid, inode.path_in_fs);
        if (inode.outside_initial_namespace)
            return "(not mounted in the initial namespace) " + inode.path_in_fs;
        return (inode.outside_mounts ? "(outside its mounts) " : "(mount unknown) ") + inode.path_in_fs;
    }
    if (!inode.path_damage.empty())
        return "(no path: " + inode.path_damage + ")";
    return std::string(none);
}

std::string shown_inode_fs(const CachedInode& inode, std::string_view none)
{
    return inode.fs.empty() ? std::string(none) : shown_name(inode.fs);
}

std::vector<CachedInode> enumerate_cached_inodes(const KernelView& view)
{
    const PageCacheLayout layout = resolve_pagecache_layout(view);
    if (!layout.ok) {
        log::warn("pagecache: ISF lacks required field — {}", layout.missing);
        return {};
    }
    InodeWalk walk(view, layout, resolve_inode_path_context(view));
    return walk.run();
}

} // namespace orvik::linux
