#include "linux/search/pagecache_fs_names.hpp"

#include "base/shown_name.hpp"
#include "linux/search/pagecache_path_validation.hpp"
#include "linux/search/pagecache_pseudo_fs.hpp"
#include "linux/search/pagecache_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace orvik::linux {

namespace {

constexpr std::size_t kMaxPath = 4096;

constexpr std::array<std::string_view, 8> kRuntimeRoots = {"dev", "media", "mnt", "proc", "root", "run", "sys", "tmp"};
constexpr std::array<std::string_view, 11> kSystemRoots = {"bin", "boot", "etc", "home", "lib", "lib64",
                                                           "opt", "sbin", "srv", "usr", "var"};

bool contains(std::string_view name, const auto& list)
{
    for (const std::string_view item : list)
        if (item == name)
            return true;
    return false;
}

bool usable_path(const std::string& path) { return path.size() >= 2 && path.front() == '/'; }

// A name from the dump made safe for one file name.
std::string safe_name_part(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += (c == '/' || b < 0x20 || b == 0x7F) ? '_' : c;
    }
    return out;
}

// "<type>-<device>" of an inode's file system (FsFolder).
std::string fs_folder_base(const CachedInode& inode)
{
    const std::string type = inode.fs.empty() ? std::string("fs") : inode.fs;
    const std::string device = !inode.sb_id.empty() && inode.sb_id != inode.fs
                                   ? inode.sb_id
                                   : fmt::format("{}:{}", inode.dev >> 20, inode.dev & 0xfffff);
    return shown_path_component(type + "-" + device);
}

// Longest name of one entry that a host file system holds (NAME_MAX).
constexpr std::size_t kMaxFolderName = 255;

// A folder name for the file system at `sb_va` when `name` is taken or too
// long: the name, cut short enough at a character boundary, then "@" and
// the super block's address (unique for each file system).
std::string beside_folder(const std::string& name, std::uint64_t sb_va)
{
    const std::string suffix = fmt::format("@{:x}", sb_va);
    std::size_t keep = std::min(name.size(), kMaxFolderName - suffix.size());
    // Not inside a UTF-8 sequence (its continuation bytes are 10xxxxxx),
    // nor inside an escape ("\x.." or "\u....").
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    if (const std::size_t slash = name.rfind('\\', keep); slash != std::string::npos && keep - slash < 6 &&
                                                             keep < name.size())
        keep = slash;
    return name.substr(0, keep) + suffix;
}

// Whether a component must be escaped to be shown. The page-cache walk
// composes its paths from shown components already: their backslashes
// (escapes, or backslashes of the name) are kept as they are, so that a
// component is never escaped twice; anything else shown_name would escape
// (from a catalogue made elsewhere) is escaped here.
bool needs_escaping(std::string_view component)
{
    if (component == "." || component == "..")
        return true;
    std::string probe(component);
    std::replace(probe.begin(), probe.end(), '\\', '_');
    return !is_shown_as_is(probe);
}

// The names given in each folder of /fs, by shown folder path.
class FsNamer {
public:
    // The name the raw `component` has in the folder at `parent` (a shown
    // path, "" for /fs itself); `inode_va` tells it apart from another name
    // that shows the same (0: not known, then a count does).
    std::string name_in(const std::string& parent, std::string_view component, std::uint64_t inode_va)
    {
        std::string key = parent + "/" + std::string(component); // a component holds no "/"
        if (const auto it = given_.find(key); it != given_.end())
            return it->second;
        std::string name = needs_escaping(component) ? shown_path_component(component) : std::string(component);
        if (taken_.contains(parent + "/" + name))
            name = beside(parent, name, inode_va);
        else
            taken_.insert(parent + "/" + name);
        given_.emplace(std::move(key), name);
        return name;
    }

    // A new name beside `name` in `parent`: "@" and the inode address, and a
    // count should even that be taken.
    std::string beside(const std::string& parent, const std::string& name, std::uint64_t inode_va)
    {
        const std::string base = inode_va != 0 ? fmt::format("{}@{:x}", name, inode_va) : name + "@";
        std::string out = base;
        for (std::size_t n = 2; taken_.contains(parent + "/" + out); ++n)
            out = fmt::format("{}#{}", base, n);
        taken_.insert(parent + "/" + out);
        return out;
    }

private:
    std::unordered_set<std::string> taken_;              // parent + "/" + name given
    std::unordered_map<std::string, std::string> given_; // parent + "/" + raw -> name given
};

std::string folder_of(const FsPlace& place)
{
    std::string out;
    for (const std::string& dir : place.dirs)
        out += "/" + dir;
    return out;
}

} // namespace

std::string rewrite_fs_path(const std::string& path)
{
    const std::string_view p = path;
    if (p == "/systemd" || p.starts_with("/systemd/") || p == "/root")
        return {};
    if (p.starts_with("/root/")) {
        const std::string_view rest = p.substr(6);
        const std::string_view first = rest.substr(0, rest.find('/'));
        if (contains(first, kRuntimeRoots))
            return {};
        if (contains(first, kSystemRoots))
            return "/" + std::string(rest);
    }
    return path;
}

std::string FsPlace::shown_path() const
{
    std::string out;
    for (const std::string& dir : dirs)
        out += "/" + dir;
    return out + "/" + name;
}

bool has_fs_place(const CachedInode& inode)
{
    return (usable_path(inode.path) || usable_path(inode.path_in_fs)) && !inode.unlinked;
}

std::string by_ino_name(const CachedInode& inode)
{
    const bool deleted = (inode.state & kInodeFreeingBits) != 0 || inode.unlinked;
    return fmt::format("{}-{}-{}.bin", deleted ? "deleted" : "orphan",
                       inode.fs.empty() ? std::string("fs") : safe_name_part(inode.fs), inode.ino);
}

bool preferred_cached_file(const KernelView& view, const CachedInode& a, const CachedInode& b)
{
    struct Counts {
        std::uint64_t copied = 0, nonzero = 0, bytes = 0, dropped = 0;
    };
    const auto counts = [&](const CachedInode& inode) {
        Counts c;
        if (inode.nrpages != 0 && inode.size != 0) {
            const RecoveredFileStats st = recover_file_stats(view, inode, true);
            c = {st.copied_pages, st.nonzero_bytes, st.copied_bytes, st.dropped_pages};
        }
        return c;
    };
    const Counts ca = counts(a);
    const Counts cb = counts(b);
    if (ca.copied != cb.copied)
        return ca.copied > cb.copied;
    if (ca.nonzero != cb.nonzero)
        return ca.nonzero > cb.nonzero;
    if (ca.bytes != cb.bytes)
        return ca.bytes > cb.bytes;
    if (ca.dropped != cb.dropped)
        return ca.dropped < cb.dropped;
    const bool sa = a.size >= 1 && a.size <= kMaxRecoveredFileSize;
    const bool sb = b.size >= 1 && b.size <= kMaxRecoveredFileSize;
    if (sa != sb)
        return sa;
    return a.nrpages > b.nrpages;
}

FsPlan plan_fs_places(const KernelView* view, std::span<const CachedInode> inodes,
                      const std::unordered_set<std::uint64_t>& pseudo)
{
    FsPlan plan;
    // One entry per inode, then one per further path of an inode shown
    // under more than one mount.
    std::vector<const std::string*> entry_path;
    for (std::size_t i = 0; i < inodes.size(); ++i) {
        plan.inode_of.push_back(i);
        entry_path.push_back(&inodes[i].path);
    }
    for (std::size_t i = 0; i < inodes.size(); ++i)
        for (const std::string& more : inodes[i].more_paths) {
            plan.inode_of.push_back(i);
            entry_path.push_back(&more);
        }
    const std::size_t entries = plan.inode_of.size();
    const auto inode_at = [&](std::size_t k) -> const CachedInode& { return inodes[plan.inode_of[k]]; };
    plan.places.resize(entries);
    // The raw components of each placeable path.
    std::vector<std::vector<std::string_view>> parts(entries);
    // Folder inodes by rewritten path, to tell apart folders whose names show alike.
    std::unordered_map<std::string, std::uint64_t> folders;
    // The inodes whose path is known only inside their own file system.
    std::vector<std::size_t> local;
    // Splits the path of inode i into its components: Placed, or why not.
    const auto split = [&](std::size_t i) {
        FsPlace& place = plan.places[i];
        if (place.path.size() > kMaxPath) {
            place.kind = FsPlaceKind::Unplaceable;
            place.why = "path too long";
            return;
        }
        parts[i] = path_components(place.path);
        if (parts[i].empty()) {
            place.kind = FsPlaceKind::Unplaceable;
            place.why = "root path has no leaf component";
            return;
        }
        place.kind = FsPlaceKind::Placed;
        if (is_directory(inode_at(i))) {
            std::string key;
            for (const std::string_view part : parts[i])
                key += "/" + std::string(part);
            folders.try_emplace(std::move(key), inode_at(i).inode_va);
        }
    };
    for (std::size_t i = 0; i < entries; ++i) {
        const CachedInode& inode = inode_at(i);
        const std::string& path = *entry_path[i];
        FsPlace& place = plan.places[i];
        // The root of a file system is no entry of its own.
        const bool in_fs = path.empty() && usable_path(inode.path_in_fs);
        if (!in_fs && (path.empty() || path == "/" || path == "(null)"))
            continue;
        if (inode.unlinked)
            continue;
        if (is_pseudo_fs_inode(inode, pseudo)) {
            place.kind = FsPlaceKind::PseudoFs;
            continue;
        }
        if (in_fs) {
            // A covered folder (a mount point, as a rule) is made only on
            // the way to the covered files below it.
            if (!inode.covered_path.empty() && is_directory(inode))
                continue;
            // Its folder is named once the absolute paths are known.
            local.push_back(i);
            continue;
        }
        place.path = rewrite_fs_path(path);
        if (place.path.empty() || place.path.front() != '/') {
            place.kind = FsPlaceKind::Dropped;
            place.path.clear();
            continue;
        }
        split(i);
    }
    // The file systems without a known mount, each in a folder of its own
    // that no absolute path holds.
    std::unordered_set<std::string> top;
    for (std::size_t i = 0; i < entries; ++i)
        if (plan.places[i].kind == FsPlaceKind::Placed)
            top.insert(needs_escaping(parts[i].front()) ? shown_path_component(parts[i].front())
                                                        : std::string(parts[i].front()));
    std::unordered_map<std::uint64_t, std::string> folder_of_sb;
    for (const std::size_t i : local) {
        const CachedInode& inode = inodes[i];
        auto folder = folder_of_sb.find(inode.sb_va);
        if (folder == folder_of_sb.end()) {
            std::string name = fs_folder_base(inode);
            if (name.size() > kMaxFolderName || !top.insert(name).second) {
                name = beside_folder(name, inode.sb_va);
                top.insert(name);
            }
            plan.fs_folders.push_back({name, inode.sb_va, inode.fs, inode.sb_id, inode.dev, inode.outside_mounts,
                                       !inode.covered_path.empty()});
            folder = folder_of_sb.emplace(inode.sb_va, std::move(name)).first;
        } else if (inode.outside_mounts || !inode.covered_path.empty()) {
            for (FsFolder& f : plan.fs_folders)
                if (f.sb_va == inode.sb_va) {
                    f.mounted = f.mounted || inode.outside_mounts;
                    f.covered = f.covered || !inode.covered_path.empty();
                }
        }
        plan.places[i].path = "/" + folder->second + (inode.path_in_fs == "/" ? "" : inode.path_in_fs);
        split(i);
    }

    // Names, and the entries that come out with one /fs path.
    FsNamer namer;
    std::unordered_map<std::string, std::vector<std::size_t>> sharing;
    std::vector<std::string> first_met; // /fs paths holding a regular file, in the order first met
    std::unordered_set<std::string> with_regular; // the same paths, as a set
    std::unordered_set<std::string> made_folders; // /fs folders made on the way to an entry
    for (std::size_t i = 0; i < entries; ++i) {
        FsPlace& place = plan.places[i];
        if (place.kind != FsPlaceKind::Placed)
            continue;
        std::string raw_folder;
        std::string shown_folder;
        const std::vector<std::string_view>& path = parts[i];
        for (std::size_t k = 0; k + 1 < path.size(); ++k) {
            raw_folder += "/" + std::string(path[k]);
            const auto folder = folders.find(raw_folder);
            std::string name = namer.name_in(shown_folder, path[k], folder != folders.end() ? folder->second : 0);
            shown_folder += "/" + name;
            made_folders.insert(shown_folder);
            place.dirs.push_back(std::move(name));
        }
        place.name = namer.name_in(shown_folder, path.back(), inode_at(i).inode_va);
        const std::string shown = place.shown_path();
        if (is_regular(inode_at(i)) && with_regular.insert(shown).second)
            first_met.push_back(shown);
        sharing[shown].push_back(i);
        plan.order.push_back(i);
    }

    // Of the regular files of one path, one keeps it unless a folder (one
    // of the catalogue, or one made on the way to another entry) or a link
    // holds it; every other one with a cached page goes beside it.
    for (const std::string& shown : first_met) {
        const std::vector<std::size_t>& group = sharing.at(shown);
        const bool held = made_folders.contains(shown) || std::any_of(group.begin(), group.end(), [&](std::size_t j) {
                              return is_directory(inode_at(j)) || is_symlink(inode_at(j));
                          });
        std::optional<std::size_t> keeper;
        if (!held)
            for (const std::size_t j : group) {
                if (!is_regular(inode_at(j)))
                    continue;
                if (!keeper || (view != nullptr && preferred_cached_file(*view, inode_at(j), inode_at(*keeper))))
                    keeper = j;
            }
        if (keeper)
            plan.regular_order.push_back(*keeper);
        for (const std::size_t j : group) {
            if (!is_regular(inode_at(j)) || j == keeper)
                continue;
            FsPlace& place = plan.places[j];
            if (inode_at(j).nrpages == 0) {
                place.kind = FsPlaceKind::Shadowed;
                continue;
            }
            place.name = namer.beside(folder_of(place), place.name, inode_at(j).inode_va);
            plan.regular_order.push_back(j);
        }
    }
    return plan;
}

std::unordered_map<std::uint64_t, std::string> fs_paths_of(std::span<const CachedInode> inodes, const FsPlan& plan)
{
    std::unordered_map<std::uint64_t, std::string> out;
    for (const std::vector<std::size_t>* order : {&plan.order, &plan.regular_order})
        for (const std::size_t i : *order)
            if (i < plan.places.size() && i < plan.inode_of.size() && plan.inode_of[i] < inodes.size() &&
                plan.places[i].kind == FsPlaceKind::Placed &&
                (order == &plan.regular_order || !is_regular(inodes[plan.inode_of[i]])))
                out.try_emplace(inodes[plan.inode_of[i]].inode_va, "/fs" + plan.places[i].shown_path());
    return out;
}

bool belongs_in_by_ino(const CachedInode& inode, const FsPlace& place)
{
    if (!is_regular(inode) || inode.nrpages < 1)
        return false;
    return !has_fs_place(inode) || place.kind == FsPlaceKind::Dropped || place.kind == FsPlaceKind::Unplaceable;
}

} // namespace orvik::linux
