// Files of an overlay mount over a synthetic kernel: an overlay inode keeps
// no pages, and its /fs entry names the layer file that holds its bytes
// (upper once copied up with its data, else the lower file that holds the
// data) and where the tree shows it; where no layer file can be read, it
// says that the bytes belong to a layer that was not read. Symbolic links
// read their target from the layer. The overlay's structure comes from the
// ISF when it has it, else from the layout around the kernel's inode.

#include "base/shown_name.hpp"
#include "linux/logs/shell_history_reports.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "linux/search/pagecache_overlay.hpp"
#include "linux/search/pagecache_reports.hpp"
#include "linux/system/users.hpp"
#include "tests/support/pagecache_kernel.hpp"
#include "vfs/engine.hpp"
#include "vfs/page_cache_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace tarvelin::test;
using orvik::linux::CachedInode;
using orvik::vfs::NodePtr;

namespace {

constexpr std::uint64_t kUpperData = 1ULL << 3;

std::string read_all(const NodePtr& node)
{
    if (!node)
        return "(no such entry)";
    std::string out(node->size() + 100, '\0');
    out.resize(node->read(0, out.data(), out.size()));
    return out;
}

// Where struct ovl_inode keeps its members.
struct OvlLayout {
    std::uint64_t inode_at = 32;
    std::uint64_t lowerdata = 0;
    std::uint64_t flags = 24;
    std::uint64_t upper = 32 + PageCacheKernel::kInodeSize;
    std::uint64_t lower_dentry = 32 + PageCacheKernel::kInodeSize + 16;
    std::uint64_t size = 32 + PageCacheKernel::kInodeSize + 0x40;
};

// A root file system holding a container's layers below /srv/ctr, and an
// overlay mounted in no mount of the initial namespace.
struct OverlayKernel {
    PageCacheKernel pk;
    OvlLayout ovl;
    std::uint64_t disk = 0;
    std::uint64_t overlay = 0;
    std::uint64_t app = 0;       // the overlay's /var/lib/app dentry
    std::uint64_t next_ino = 100;

    // With `overlay_root`, the overlay is the machine's root file system
    // (a live system's), mounted first.
    explicit OverlayKernel(OvlLayout layout = {}, bool overlay_root = false) : ovl(layout)
    {
        if (overlay_root)
            overlay = pk.add_super_block("overlay", "ctr");
        disk = pk.add_super_block("ext4", "vda");
        if (!overlay_root)
            overlay = pk.add_super_block("overlay", "ctr");
        app = dirs(overlay, pk.root_dentry(overlay), {"var", "lib", "app"});
    }

    // The dentries of nested folders `names` below `parent`; the last one's.
    std::uint64_t dirs(std::uint64_t sb, std::uint64_t parent, const std::vector<std::string>& names)
    {
        for (const std::string& name : names)
            parent = pk.add_dentry(pk.add_inode(sb, next_ino++, 040755, 4096), parent, name);
        return parent;
    }

    // A file of the root file system at /srv/ctr/<layer>/var/lib/app/<name>
    // with `content` cached; its dentry.
    std::uint64_t layer_file(const std::string& layer, const std::string& name, const std::string& content)
    {
        const auto it = layer_dirs.find(layer);
        const std::uint64_t dir = it != layer_dirs.end()
                                      ? it->second
                                      : layer_dirs[layer] = dirs(disk, pk.root_dentry(disk),
                                                                 {"srv", "ctr", layer, "var", "lib", "app"});
        const std::uint64_t inode = pk.add_inode(disk, next_ino++, 0100644, content.size());
        pk.set_pages(inode, {{0, content}});
        return pk.add_dentry(inode, dir, name);
    }

    // A file of the overlay at /var/lib/app/<name>, `size` bytes, no pages:
    // the inode inside its struct ovl_inode.
    std::uint64_t overlay_file(const std::string& name, std::uint16_t mode = 0100644, std::uint64_t size = 12)
    {
        const std::uint64_t container = pk.kernel().alloc(ovl.size);
        const std::uint64_t inode = pk.add_inode(overlay, next_ino++, mode, size, container + ovl.inode_at);
        pk.add_dentry(inode, app, name);
        return inode;
    }

    void set(std::uint64_t inode, std::uint64_t member, std::uint64_t value)
    {
        pk.kernel().write_u64(inode - ovl.inode_at + member, value);
    }
    void set_layers(std::uint64_t inode, std::uint64_t upper, std::uint64_t flags, std::uint64_t lower,
                    std::uint64_t lowerdata = 0)
    {
        set(inode, ovl.upper, upper);
        set(inode, ovl.flags, flags);
        set(inode, ovl.lower_dentry, lower);
        set(inode, ovl.lowerdata, lowerdata);
    }
    std::uint64_t inode_of(std::uint64_t dentry) { return pk.kernel().read_u64(dentry + pk.off("dentry", "d_inode")); }

    std::map<std::string, std::uint64_t> layer_dirs;
};

TEST(PageCacheOverlay, TheEntryNamesTheLayerFileThatHoldsTheBytes)
{
    OverlayKernel k;
    const std::uint64_t lower = k.layer_file("lower", "image.txt", "lower bytes\n");
    const std::uint64_t middle = k.layer_file("middle", "image.txt", "");
    const std::uint64_t upper = k.layer_file("upper", "image.txt", "upper bytes\n");
    const std::uint64_t lower_dir = k.layer_dirs.at("lower");
    const std::uint64_t unlisted = k.pk.kernel().alloc(PageCacheKernel::kInodeSize);
    {
        const std::uint16_t mode = 0100644;
        k.pk.kernel().write(unlisted + k.pk.off("inode", "i_mode"), &mode, 2);
        k.pk.kernel().write_u64(unlisted + k.pk.off("inode", "i_sb"), k.disk);
        k.pk.kernel().write_u64(unlisted + k.pk.off("inode", "i_ino"), 4242);
    }
    const std::uint64_t unlisted_dentry = k.pk.add_dentry(unlisted, lower_dir, "unlisted.txt");
    const std::uint64_t deleted = k.layer_file("lower", "deleted.txt", "gone but open\n");
    k.pk.set_nlink(k.inode_of(deleted), 0);
    const std::uint64_t unmapped = 0xffffc90000000000ULL;

    struct Case {
        const char* name;
        std::uint64_t upper, flags, lower, lowerdata;
        const char* layer;     // "upper", "lower", or null: not read
        std::uint64_t file;    // the layer file's dentry (found)
        std::string expected;  // the shown_at line (found) or a part of the reason (not read)
    };
    const std::string at = "/fs/srv/ctr/";
    const std::vector<Case> cases = {
        {"lower.txt", 0, 0, lower, 0, "lower", lower, at + "lower/var/lib/app/image.txt"},
        {"copied-up.txt", upper, kUpperData, lower, 0, "upper", upper, at + "upper/var/lib/app/image.txt"},
        {"copied-up-alone.txt", upper, kUpperData, 0, 0, "upper", upper, at + "upper/var/lib/app/image.txt"},
        // A metadata-only copy: the data stays in the lower file.
        {"metacopy.txt", upper, 0, lower, 0, "lower", lower, at + "lower/var/lib/app/image.txt"},
        // The lower file holding the data below a metadata-only lower one.
        {"lowerdata.txt", 0, 0, middle, k.inode_of(lower), "lower", lower, at + "lower/var/lib/app/image.txt"},
        {"deleted.txt", 0, 0, deleted, 0, "lower", deleted,
         fmt::format("/files/by-ino/deleted-ext4-{}.bin", k.pk.kernel().read_u64(k.inode_of(deleted) + k.pk.off("inode", "i_ino")))},
        {"unlisted.txt", 0, 0, unlisted_dentry, 0, "lower", unlisted_dentry, "not under /fs"},
        {"unreadable.txt", 0, 0, unmapped, 0, nullptr, 0, fmt::format("lower layer: its dentry at {:#x} is unreadable", unmapped)},
        {"a-folder.txt", 0, 0, lower_dir, 0, nullptr, 0, "is of another file type (mode 40755)"},
        {"no-layer.txt", 0, 0, 0, 0, nullptr, 0, "names no file of it, nor of the upper one"},
        {"copied-up-unreadable.txt", unmapped, kUpperData, lower, 0, nullptr, 0, "upper layer: its dentry at"},
    };
    std::map<std::string, std::uint64_t> files;
    for (const Case& c : cases)
        files[c.name] = k.overlay_file(c.name);
    // A layer dentry that leads back into the overlay is no layer.
    const std::uint64_t self = k.overlay_file("self.txt");
    const std::uint64_t self_dentry =
        k.pk.kernel().read_u64(self + k.pk.off("inode", "i_dentry")) - k.pk.off("dentry", "d_u");
    k.set_layers(self, 0, 0, self_dentry);
    const std::uint64_t sibling = k.overlay_file("sibling.txt");
    k.set_layers(sibling, 0, 0, self_dentry);
    for (const Case& c : cases)
        k.set_layers(files[c.name], c.upper, c.flags, c.lower, c.lowerdata);

    auto engine = k.pk.make_engine();
    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string note = read_all(orvik::vfs::resolve(dirs.fs, std::string("overlay-ctr/var/lib/app/") + c.name));
        EXPECT_NE(note.find(fmt::format("\nfilesystem: overlay\ninode: {}\nlogical_size: 12 bytes\n",
                                        k.pk.kernel().read_u64(files[c.name] + k.pk.off("inode", "i_ino")))),
                  std::string::npos)
            << note;
        EXPECT_NE(note.find(std::string("\npath: ") + "(not mounted in the initial namespace) /var/lib/app/" + c.name + "\n"), std::string::npos) << note;
        if (c.layer == nullptr) {
            EXPECT_EQ(note.rfind("unavailable: this file of an overlay mount keeps no page cache of its own, and its "
                                 "bytes belong to a layer of the overlay that was not read (",
                                 0),
                      0U)
                << note;
            EXPECT_NE(note.find(c.expected), std::string::npos) << note;
            continue;
        }
        // Named, with where the tree shows it; nothing said of bytes being absent.
        EXPECT_EQ(note.find("not present"), std::string::npos) << note;
        EXPECT_EQ(note.find("unavailable"), std::string::npos) << note;
        EXPECT_EQ(note.rfind(fmt::format("overlay: this file of an overlay mount keeps no page cache of its own; its "
                                         "bytes are those of the file of its {} layer below.\n",
                                         c.layer),
                             0),
                  0U)
            << note;
        EXPECT_NE(note.find(fmt::format("\nlayer: {}\n", c.layer)), std::string::npos) << note;
        EXPECT_NE(note.find(fmt::format(" at {:#x}", k.inode_of(c.file))), std::string::npos) << note;
        EXPECT_TRUE(note.ends_with("\nshown_at: " + c.expected + "\n")) << note;
        if (c.expected.starts_with("/fs/")) {
            EXPECT_NE(note.find("\nlayer_file: " + c.expected.substr(3) + "\nlayer_filesystem: ext4\n"),
                      std::string::npos)
                << note;
            // What the tree serves there are the layer file's bytes.
            const std::string bytes = read_all(orvik::vfs::resolve(dirs.fs, c.expected.substr(4)));
            EXPECT_TRUE(bytes == "lower bytes\n" || bytes == "upper bytes\n") << bytes;
        }
    }
    for (const char* name : {"self.txt", "sibling.txt"}) {
        SCOPED_TRACE(name);
        const std::string note = read_all(orvik::vfs::resolve(dirs.fs, std::string("overlay-ctr/var/lib/app/") + name));
        EXPECT_EQ(note.rfind("unavailable: this file of an overlay mount", 0), 0U) << note;
        EXPECT_NE(note.find(std::string(name) == "self.txt" ? "names no inode of its own"
                                                             : "is on no super block of a layer"),
                  std::string::npos)
            << note;
    }
    // The recovery report names the layer file in the same way, its state
    // within the state column: why a layer was not read is on the line
    // below the row.
    const std::string recovery = orvik::linux::format_pagecache_recovery(engine->view());
    const auto row_of = [&](const std::string& name) {
        const std::size_t end = recovery.find("(not mounted in the initial namespace) /var/lib/app/" + name + "\n");
        if (end == std::string::npos)
            return std::string();
        const std::size_t start = recovery.rfind('\n', end) + 1;
        return recovery.substr(start, recovery.find('\n', end) + 1 - start);
    };
    const auto line_after = [&](const std::string& row) {
        const std::size_t at = recovery.find(row);
        if (row.empty() || at == std::string::npos)
            return std::string();
        const std::size_t start = at + row.size();
        return recovery.substr(start, recovery.find('\n', start) + 1 - start);
    };
    constexpr std::size_t kWidth = orvik::linux::kRecoveryStateWidth;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string row = row_of(c.name);
        ASSERT_GT(row.size(), kWidth) << recovery;
        // The state, padded to the column, and the file system next.
        EXPECT_TRUE(row.substr(kWidth).starts_with(" overlay ")) << row;
        if (c.layer == nullptr) {
            EXPECT_TRUE(row.starts_with("unavailable: overlay file; its bytes belong to a layer that was not read "))
                << row;
            const std::string below = line_after(row);
            EXPECT_TRUE(below.starts_with("  └── ") && below.ends_with("\n")) << below;
            EXPECT_NE(below.find(c.expected), std::string::npos) << below;
            continue;
        }
        EXPECT_TRUE(row.starts_with(fmt::format("overlay: no pages of its own; its bytes are its {} layer's file, "
                                                "inode {:#x} ",
                                                c.layer, k.inode_of(c.file))))
            << row;
        EXPECT_FALSE(line_after(row).starts_with("  └── ")) << line_after(row);
    }
    EXPECT_EQ(line_after(row_of("no-layer.txt")),
              "  └── lower layer: the overlay inode names no file of it, nor of the upper one\n");
    // The longest state a found layer file gives fits the column too.
    orvik::linux::OverlayLayerFile widest;
    widest.found = true;
    widest.layer = orvik::linux::OverlayLayer::Upper;
    widest.inode_va = ~0ULL;
    EXPECT_LE(orvik::linux::overlay_file_state(widest).size(), kWidth) << orvik::linux::overlay_file_state(widest);
    // The index still lists the overlay's files with their own (empty) cache.
    const std::string index = orvik::linux::format_pagecache_index(engine->view());
    EXPECT_NE(index.find("(not mounted in the initial namespace) /var/lib/app/lower.txt"), std::string::npos) << index;
}

// The overlay is the root directory of a container's tasks (entered by
// pivot_root): its files' paths are absolute to them, and the catalogue
// names one. A task whose root is a folder of the overlay names nothing.
TEST(PageCacheOverlay, PathsOfAContainersRootNameATaskThatSeesThem)
{
    for (const bool from_root : {true, false}) {
        SCOPED_TRACE(from_root ? "the task's root is the overlay's root" : "it is a folder of the overlay");
        OverlayKernel k;
        SyntheticIsf& isf = k.pk.isf();
        isf.set_type("path", 0x10);
        isf.set_field("path", "mnt", 0, SyntheticIsf::pointer_to("vfsmount"));
        isf.set_field("path", "dentry", 8, SyntheticIsf::pointer_to("dentry"));
        isf.set_type("fs_struct", 0x38);
        isf.set_field("fs_struct", "root", 0x18, SyntheticIsf::struct_type("path"));
        isf.set_field("task_struct", "fs", 0x308, SyntheticIsf::pointer_to("fs_struct"));
        const std::uint64_t file = k.overlay_file("image.txt");
        // A container's mount of the overlay, and the root directory of
        // its tasks (two threads sharing one fs_struct, and a host task).
        const std::uint64_t mount = k.pk.kernel().alloc(0x140);
        const std::uint64_t vfs = mount + k.pk.off("mount", "mnt");
        k.pk.kernel().write_u64(vfs + k.pk.off("vfsmount", "mnt_root"), k.pk.root_dentry(k.overlay));
        k.pk.kernel().write_u64(vfs + k.pk.off("vfsmount", "mnt_sb"), k.overlay);
        const auto task_with_root = [&](std::uint32_t pid, std::uint64_t mnt, std::uint64_t dentry) {
            const std::uint64_t fs = k.pk.kernel().alloc(0x38);
            k.pk.kernel().write_u64(fs + 0x18, mnt);
            k.pk.kernel().write_u64(fs + 0x20, dentry);
            orvik::linux::Process p;
            p.pid = pid;
            p.task_va = k.pk.kernel().add_task({.pid = pid, .comm = "t"});
            k.pk.kernel().write_u64(p.task_va + 0x308, fs);
            return p;
        };
        const orvik::linux::Process host =
            task_with_root(1, k.pk.root_mount() + k.pk.off("mount", "mnt"), k.pk.root_dentry(k.disk));
        const orvik::linux::Process app = task_with_root(4242, vfs, from_root ? k.pk.root_dentry(k.overlay) : k.app);
        orvik::linux::Process thread = app;
        thread.pid = 4243;

        auto engine = k.pk.make_engine();
        const std::vector<orvik::linux::Process> processes = {host, app, thread};
        orvik::linux::KernelView view = engine->view();
        view.processes = &processes;
        bool seen = false;
        for (const CachedInode& c : orvik::linux::enumerate_cached_inodes(view))
            if (c.inode_va == file) {
                seen = true;
                EXPECT_EQ(c.path, "");
                EXPECT_EQ(c.path_in_fs, "/var/lib/app/image.txt");
                EXPECT_EQ(orvik::linux::shown_inode_path(c, "-"),
                          from_root ? "(as pid 4242 sees it) /var/lib/app/image.txt"
                                    : "(not mounted in the initial namespace) /var/lib/app/image.txt");
            }
        EXPECT_TRUE(seen);
    }
}

// An overlay mounted in the initial namespace (as a container engine on
// the host mounts one): a history file of it is read from its layer's file,
// once, and one whose layer cannot be read is named with why.
TEST(PageCacheOverlay, HistoryFilesOfAnOverlayAreReadFromTheirLayer)
{
    OverlayKernel k;
    const std::uint64_t merged = k.dirs(k.disk, k.pk.root_dentry(k.disk), {"var", "lib", "ctr", "merged"});
    k.pk.add_mount(k.overlay, k.pk.root_dentry(k.overlay), k.pk.root_mount(), merged);
    const std::uint64_t upper_root = k.dirs(k.disk, k.pk.root_dentry(k.disk), {"srv", "ctr", "upper", "root"});
    const std::uint64_t history = k.pk.add_inode(k.disk, 77, 0100600, 23);
    k.pk.set_pages(history, {{0, "echo from-the-layer-01\n"}});
    const std::uint64_t history_dentry = k.pk.add_dentry(history, upper_root, ".bash_history");

    const auto overlay_history = [&](std::uint64_t dir) {
        const std::uint64_t container = k.pk.kernel().alloc(k.ovl.size);
        const std::uint64_t inode =
            k.pk.add_inode(k.overlay, k.next_ino++, 0100600, 23, container + k.ovl.inode_at);
        k.pk.add_dentry(inode, dir, ".bash_history");
        return inode;
    };
    const std::uint64_t copied_up = overlay_history(k.dirs(k.overlay, k.pk.root_dentry(k.overlay), {"root"}));
    k.set_layers(copied_up, history_dentry, kUpperData, 0);
    const std::uint64_t lost = overlay_history(k.dirs(k.overlay, k.pk.root_dentry(k.overlay), {"home", "u"}));
    k.set_layers(lost, 0, 0, 0);

    auto engine = k.pk.make_engine();
    const std::string report = orvik::linux::format_global_shell_history(engine->view());
    const std::size_t unavailable = report.find("# === History Files Found But Content Unavailable ===");
    ASSERT_NE(unavailable, std::string::npos) << report;
    const std::string rows = report.substr(unavailable);
    EXPECT_EQ(rows.find("/var/lib/ctr/merged/root/.bash_history"), std::string::npos) << rows;
    EXPECT_NE(rows.find("/var/lib/ctr/merged/home/u/.bash_history - unavailable: overlay file; its bytes belong to a "
                        "layer that was not read (lower layer: the overlay inode names no file of it, nor of the "
                        "upper one)\n"),
              std::string::npos)
        << rows;
    // The layer's commands, from the layer's own file, once.
    const std::size_t first = report.find("echo from-the-layer-01");
    EXPECT_NE(first, std::string::npos) << report;
    EXPECT_EQ(report.find("echo from-the-layer-01", first + 1), std::string::npos) << report;
}

// A machine whose root is an overlay (a live system): the readers that look
// files up by path read /etc/passwd from its layer's file.
TEST(PageCacheOverlay, ReadersByPathReadAnOverlayRootsFilesFromTheirLayers)
{
    OverlayKernel k({}, true);
    const std::uint64_t base = k.dirs(k.overlay, k.pk.root_dentry(k.overlay), {"run", "rootfsbase"});
    k.pk.add_mount(k.disk, k.pk.root_dentry(k.disk), k.pk.root_mount(), base);
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n";
    const std::uint64_t etc = k.dirs(k.disk, k.pk.root_dentry(k.disk), {"etc"});
    const std::uint64_t layer = k.pk.add_inode(k.disk, 80, 0100644, passwd.size());
    k.pk.set_pages(layer, {{0, passwd}});
    const std::uint64_t layer_dentry = k.pk.add_dentry(layer, etc, "passwd");
    const std::uint64_t container = k.pk.kernel().alloc(k.ovl.size);
    const std::uint64_t file =
        k.pk.add_inode(k.overlay, 81, 0100644, passwd.size(), container + k.ovl.inode_at);
    k.pk.add_dentry(file, k.dirs(k.overlay, k.pk.root_dentry(k.overlay), {"etc"}), "passwd");
    k.set_layers(file, 0, 0, layer_dentry);

    auto engine = k.pk.make_engine();
    engine->processes = {orvik::linux::Process{1, 1, 0, 1000, 1000, "sh", 0, 0, 0}};
    const std::string users = orvik::linux::format_users(engine->view());
    EXPECT_NE(users.find("# /etc/passwd source: /etc/passwd (inode 81, complete;"), std::string::npos) << users;
    EXPECT_NE(users.find("  1000  alice "), std::string::npos) << users;
    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
    const std::string note = read_all(orvik::vfs::resolve(dirs.fs, "etc/passwd"));
    EXPECT_NE(note.find("\npath: /etc/passwd\n"), std::string::npos) << note;
    EXPECT_TRUE(note.ends_with("\nlayer_file: /run/rootfsbase/etc/passwd\nlayer_filesystem: ext4\nlayer_inode: 80 at " +
                               fmt::format("{:#x}", layer) + "\nlayer_cached_pages: 1\nshown_at: "
                                                              "/fs/run/rootfsbase/etc/passwd\n"))
        << note;
}

TEST(PageCacheOverlay, SymbolicLinksReadTheirTargetFromTheLayer)
{
    OverlayKernel k;
    const std::uint64_t dir = k.dirs(k.disk, k.pk.root_dentry(k.disk), {"srv", "ctr", "lower", "var", "lib", "app"});
    const std::uint64_t target = k.pk.add_inode(k.disk, 90, 0120777, 6);
    k.pk.set_i_link(target, "../lib");
    const std::uint64_t link_dentry = k.pk.add_dentry(target, dir, "link");

    const std::uint64_t link = k.overlay_file("link", 0120777, 6);
    k.set_layers(link, 0, 0, link_dentry);
    const std::uint64_t broken = k.overlay_file("broken", 0120777, 6);
    k.set_layers(broken, 0, 0, 0);
    auto engine = k.pk.make_engine();
    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
    EXPECT_EQ(read_all(orvik::vfs::resolve(dirs.fs, "overlay-ctr/var/lib/app/link")), "../lib\n");
    const std::string none = read_all(orvik::vfs::resolve(dirs.fs, "overlay-ctr/var/lib/app/broken"));
    EXPECT_EQ(none.rfind("unavailable: symlink target could not be recovered.", 0), 0U) << none;
    EXPECT_NE(none.find("; lower layer: the overlay inode names no file of it, nor of the upper one\n"),
              std::string::npos)
        << none;
}

TEST(PageCacheOverlay, TheIsfsOwnOverlayLayoutIsTakenWhenItHasOne)
{
    // Members in another order than 6.1's.
    OvlLayout layout;
    layout.upper = 0;
    layout.lower_dentry = 0x10 + 8;
    layout.lowerdata = 0x20;
    layout.flags = 0x28;
    layout.inode_at = 0x40;
    layout.size = 0x40 + PageCacheKernel::kInodeSize;
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the ISF has the layout" : "the ISF's layout lacks __upperdentry");
        OverlayKernel k(layout);
        SyntheticIsf& isf = k.pk.isf();
        isf.set_type("ovl_path", 0x10);
        isf.set_field("ovl_path", "layer", 0, SyntheticIsf::kPointer);
        isf.set_field("ovl_path", "dentry", 8, SyntheticIsf::pointer_to("dentry"));
        isf.set_type("ovl_inode", layout.size);
        if (whole)
            isf.set_field("ovl_inode", "__upperdentry", layout.upper, SyntheticIsf::pointer_to("dentry"));
        isf.set_field("ovl_inode", "lowerpath", 0x10, SyntheticIsf::struct_type("ovl_path"));
        isf.set_field("ovl_inode", "lowerdata", layout.lowerdata, SyntheticIsf::pointer_to("inode"));
        isf.set_field("ovl_inode", "flags", layout.flags, SyntheticIsf::kU64);
        isf.set_field("ovl_inode", "vfs_inode", layout.inode_at, SyntheticIsf::struct_type("inode"));
        const std::uint64_t lower = k.layer_file("lower", "image.txt", "lower bytes\n");
        const std::uint64_t file = k.overlay_file("image.txt");
        k.set_layers(file, 0, 0, lower);
        auto engine = k.pk.make_engine();
        const auto dirs = orvik::vfs::build_page_cache_dirs(*engine);
        const std::string note = read_all(orvik::vfs::resolve(dirs.fs, "overlay-ctr/var/lib/app/image.txt"));
        if (whole) {
            EXPECT_TRUE(note.ends_with("\nshown_at: /fs/srv/ctr/lower/var/lib/app/image.txt\n")) << note;
        } else {
            EXPECT_NE(note.find("that was not read (the ISF's overlay layout lacks ovl_inode.__upperdentry)"),
                      std::string::npos)
                << note;
        }
    }
}

// The file-system names in an overlay file's note are the dump's bytes:
// shown by the one escaping rule, in the note and in what it says of the
// layer file, whether or not the layer was found.
TEST(PageCacheOverlay, TheNoteShowsFileSystemNamesEscaped)
{
    CachedInode file;
    file.fs = "overlay\x1b[2J";
    file.ino = 7;
    file.size = 12;
    CachedInode layer_record;
    layer_record.fs = "ext4\n\xff";
    layer_record.ino = 8;
    orvik::linux::OverlayLayerFile found;
    found.found = true;
    found.inode_va = 0xffff888000001000;
    orvik::linux::OverlayLayerFile missed;
    missed.why = "lower layer: its dentry at 0x1 is unreadable";
    for (const auto* layer : {&found, &missed}) {
        const std::string note =
            orvik::linux::render_overlay_file_note(file, "/x", *layer, layer->found ? &layer_record : nullptr, "");
        SCOPED_TRACE(note);
        EXPECT_EQ(note.find('\x1b'), std::string::npos);
        EXPECT_NE(note.find("\nfilesystem: " + orvik::shown_name(file.fs) + "\n"), std::string::npos);
        if (layer->found) {
            EXPECT_EQ(note.find("ext4\n"), std::string::npos);
            EXPECT_NE(note.find("\nlayer_filesystem: " + orvik::shown_name(layer_record.fs) + "\n"),
                      std::string::npos);
        }
    }
}

} // namespace
