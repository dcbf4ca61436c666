// Dentry paths across mounts, the names of pseudo files, the mount tree, the
// I/O memory tree and the open-file table on a synthetic kernel: normal
// paths and the damaged structures a dump can hold (loops, chains that never
// reach a root, names without NUL, cycling mount and resource trees).

#include "linux/integrity/indicators.hpp"
#include "linux/process/dentry_path.hpp"
#include "linux/process/fdtable.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/search/pagecache_mount_paths.hpp"
#include "linux/system/iomem.hpp"
#include "linux/system/mounts.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

// A synthetic kernel with the dentry, mount, file and resource layout of a
// 6.1 kernel.
class PathKernel {
public:
    PathKernel()
    {
        auto& isf = k.isf();
        isf.set_type("hlist_bl_node", 16);
        isf.set_field("hlist_bl_node", "next", 0, SyntheticIsf::kPointer);
        isf.set_field("hlist_bl_node", "pprev", 8, SyntheticIsf::kPointer);
        isf.set_type("qstr", 16);
        isf.set_field("qstr", "len", 4, SyntheticIsf::kU32);
        isf.set_field("qstr", "name", 8, SyntheticIsf::kPointer);
        isf.set_type("dentry", 192);
        isf.set_field("dentry", "d_hash", 8, SyntheticIsf::struct_type("hlist_bl_node"));
        isf.set_field("dentry", "d_parent", 24, SyntheticIsf::pointer_to("dentry"));
        isf.set_field("dentry", "d_name", 32, SyntheticIsf::struct_type("qstr"));
        isf.set_field("dentry", "d_inode", 48, SyntheticIsf::pointer_to("inode"));
        isf.set_field("dentry", "d_iname", 56, SyntheticIsf::char_array(32));
        isf.set_field("dentry", "d_op", 96, SyntheticIsf::pointer_to("dentry_operations"));
        isf.set_field("dentry", "d_sb", 104, SyntheticIsf::pointer_to("super_block"));
        isf.set_field("dentry", "d_fsdata", 120, SyntheticIsf::kPointer);
        isf.set_type("dentry_operations", 128);
        isf.set_field("dentry_operations", "d_dname", 72, SyntheticIsf::kPointer);
        isf.set_type("inode", 632);
        isf.set_field("inode", "i_mode", 0, R"({"kind": "base", "name": "short unsigned int"})");
        isf.set_field("inode", "i_sb", 40, SyntheticIsf::pointer_to("super_block"));
        isf.set_field("inode", "i_ino", 64, SyntheticIsf::kU64);
        isf.set_type("super_block", 1472);
        isf.set_field("super_block", "s_dev", 16, SyntheticIsf::kU32);
        isf.set_field("super_block", "s_type", 40, SyntheticIsf::pointer_to("file_system_type"));
        isf.set_field("super_block", "s_id", 968, SyntheticIsf::char_array(32));
        isf.set_type("file_system_type", 64);
        isf.set_field("file_system_type", "name", 0, SyntheticIsf::kPointer);
        isf.set_type("vfsmount", 32);
        isf.set_field("vfsmount", "mnt_root", 0, SyntheticIsf::pointer_to("dentry"));
        isf.set_field("vfsmount", "mnt_sb", 8, SyntheticIsf::pointer_to("super_block"));
        isf.set_field("vfsmount", "mnt_flags", 16, SyntheticIsf::kI32);
        isf.set_type("mount", 320);
        isf.set_field("mount", "mnt_parent", 16, SyntheticIsf::pointer_to("mount"));
        isf.set_field("mount", "mnt_mountpoint", 24, SyntheticIsf::pointer_to("dentry"));
        isf.set_field("mount", "mnt", 32, SyntheticIsf::struct_type("vfsmount"));
        isf.set_field("mount", "mnt_mounts", 88, SyntheticIsf::struct_type("list_head"));
        isf.set_field("mount", "mnt_child", 104, SyntheticIsf::struct_type("list_head"));
        isf.set_field("mount", "mnt_devname", 136, SyntheticIsf::kPointer);
        isf.set_field("mount", "mnt_id", 292, SyntheticIsf::kI32);
        isf.set_field("task_struct", "nsproxy", 0x300, SyntheticIsf::pointer_to("nsproxy"));
        isf.set_field("task_struct", "files", 0x308, SyntheticIsf::pointer_to("files_struct"));
        isf.set_type("nsproxy", 64);
        isf.set_field("nsproxy", "mnt_ns", 24, SyntheticIsf::pointer_to("mnt_namespace"));
        isf.set_type("mnt_namespace", 128);
        isf.set_field("mnt_namespace", "root", 16, SyntheticIsf::pointer_to("mount"));
        isf.set_type("path", 16);
        isf.set_field("path", "mnt", 0, SyntheticIsf::pointer_to("vfsmount"));
        isf.set_field("path", "dentry", 8, SyntheticIsf::pointer_to("dentry"));
        isf.set_type("file", 232);
        isf.set_field("file", "f_path", 16, SyntheticIsf::struct_type("path"));
        isf.set_field("file", "f_inode", 32, SyntheticIsf::pointer_to("inode"));
        isf.set_field("file", "f_flags", 64, SyntheticIsf::kU32);
        isf.set_field("file", "f_mode", 68, SyntheticIsf::kU32);
        isf.set_field("file", "f_pos", 104, SyntheticIsf::kU64);
        isf.set_type("files_struct", 704);
        isf.set_field("files_struct", "fdt", 32, SyntheticIsf::pointer_to("fdtable"));
        isf.set_type("fdtable", 56);
        isf.set_field("fdtable", "max_fds", 0, SyntheticIsf::kU32);
        isf.set_field("fdtable", "fd", 8, SyntheticIsf::kPointer);
        isf.set_type("resource", 64);
        for (const auto& [member, offset] :
             {std::pair{"start", 0}, {"end", 8}, {"name", 16}, {"parent", 40}, {"sibling", 48}, {"child", 56}})
            isf.set_field("resource", member, offset, SyntheticIsf::kU64);
    }

    std::uint64_t text(const std::string& s)
    {
        const std::uint64_t at = k.alloc(s.size() + 1, 8);
        k.write(at, s.data(), s.size());
        return at;
    }

    // A hashed dentry named `name` under `parent` (0: a root, its own parent).
    std::uint64_t dentry(const std::string& name, std::uint64_t parent, bool hashed = true)
    {
        const std::uint64_t d = k.alloc(192, 64);
        k.write_u64(d + 24, parent == 0 ? d : parent);
        k.write_u32(d + 32 + 4, static_cast<std::uint32_t>(name.size()));
        k.write_u64(d + 32 + 8, name.empty() ? 0 : text(name));
        k.write_u64(d + 8 + 8, hashed ? d + 0x100000 : 0);
        return d;
    }

    std::uint64_t super_block(const std::string& fs, std::uint32_t dev = 0)
    {
        const std::uint64_t type = k.alloc(64, 8);
        k.write_u64(type, text(fs));
        const std::uint64_t sb = k.alloc(1472, 64);
        k.write_u64(sb + 40, type);
        k.write_u32(sb + 16, dev);
        return sb;
    }

    // A struct mount with `root` mounted on `mountpoint` of `parent` (0: the
    // namespace root); returns the mount address.
    std::uint64_t mount(std::uint64_t root, std::uint64_t parent, std::uint64_t mountpoint, const std::string& fs,
                        const std::string& device, std::uint32_t id)
    {
        const std::uint64_t m = k.alloc(320, 64);
        k.write_u64(m + 16, parent == 0 ? m : parent);
        k.write_u64(m + 24, mountpoint == 0 ? root : mountpoint);
        k.write_u64(m + 32, root);
        k.write_u64(m + 40, super_block(fs));
        k.init_list_head(m + 88);
        k.write_u64(m + 136, text(device));
        k.write_u32(m + 292, id);
        if (parent != 0)
            k.list_add_tail(parent + 88, m + 104);
        return m;
    }

    // Makes `m` the root of init's mount namespace.
    void set_namespace_root(std::uint64_t m)
    {
        const std::uint64_t ns = k.alloc(128, 8);
        k.write_u64(ns + 16, m);
        const std::uint64_t proxy = k.alloc(64, 8);
        k.write_u64(proxy + 24, ns);
        k.write_u64(k.init_task_va() + 0x300, proxy);
    }

    const KernelView& view()
    {
        engine_ = k.make_engine();
        view_ = engine_->view();
        return view_;
    }

    SyntheticKernel k;

private:
    std::unique_ptr<orvik::Engine> engine_;
    KernelView view_;
};

TEST(Paths, DentryPathsClimbAcrossMounts)
{
    PathKernel pk;
    const std::uint64_t root = pk.dentry("/", 0);
    const std::uint64_t mnt_dir = pk.dentry("mnt", root);
    const std::uint64_t data = pk.dentry("data", mnt_dir);
    const std::uint64_t fs_root = pk.dentry("/", 0);
    const std::uint64_t u = pk.dentry("u", fs_root);
    const std::uint64_t f = pk.dentry("f", u);
    const std::uint64_t gone = pk.dentry("gone.txt", u, false);
    const std::uint64_t top = pk.mount(root, 0, 0, "rootfs", "rootfs", 1);
    const std::uint64_t sub = pk.mount(fs_root, top, data, "ext4", "/dev/vda", 30);
    // The directory u bound again on /bind.
    const std::uint64_t bind_dir = pk.dentry("bind", root);
    const std::uint64_t bind = pk.mount(u, top, bind_dir, "ext4", "/dev/vda", 31);
    const KernelView& view = pk.view();
    const DentryOffsets off = resolve_dentry_offsets(view);
    ASSERT_TRUE(off.mount_ok);
    const std::uint64_t sub_vfs = sub + 32;
    EXPECT_EQ(dentry_to_path(view, f, bind + 32, off), "/bind/f");

    EXPECT_EQ(dentry_to_path(view, f, sub_vfs, off), "/mnt/data/u/f");
    EXPECT_EQ(dentry_to_path(view, f, 0, off), "/u/f");
    EXPECT_EQ(dentry_to_path(view, fs_root, sub_vfs, off), "/mnt/data");
    EXPECT_EQ(dentry_to_path(view, root, top + 32, off), "/");
    EXPECT_EQ(dentry_to_path(view, 0, sub_vfs, off), "(null)");
    EXPECT_EQ(dentry_to_path(view, gone, sub_vfs, off), "/mnt/data/u/gone.txt (deleted)");
    EXPECT_EQ(name_path(view, gone, sub_vfs, off), "/mnt/data/u/gone.txt (deleted)");
    EXPECT_FALSE(is_unlinked_dentry(view, fs_root, off)); // a root is never "deleted"

    pk.k.isf().remove_field("dentry", "d_parent");
    const KernelView& bare = pk.view();
    EXPECT_EQ(dentry_to_path(bare, f, sub_vfs, resolve_dentry_offsets(bare)), "(no-dentry-offsets)");
}

TEST(Paths, DamagedDentryChainsAreBounded)
{
    PathKernel pk;
    // a -> b -> a: never reaches a root.
    const std::uint64_t a = pk.dentry("a", 0);
    const std::uint64_t b = pk.dentry("b", a);
    pk.k.write_u64(a + 24, b);
    // A chain of 300 dentries below a root: only the lowest 256 levels.
    std::uint64_t deep = pk.dentry("/", 0);
    for (int i = 0; i < 300; ++i)
        deep = pk.dentry("d" + std::to_string(i), deep);
    // A name without NUL in the inline array and no qstr name; a qstr too long.
    const std::uint64_t root = pk.dentry("/", 0);
    const std::uint64_t inline_only = pk.dentry("", root);
    pk.k.write(inline_only + 56, std::string(32, 'x').data(), 32);
    pk.k.write(inline_only + 88, std::string(16, 'y').data(), 16); // the bytes after the array
    const std::uint64_t too_long = pk.dentry(std::string(300, 'z'), root);
    pk.k.write_str(too_long + 56, "short", 32);
    // A parent link that leaves the dump.
    const std::uint64_t lost = pk.dentry("lost", 0xffff800000000000ULL);

    const KernelView& view = pk.view();
    const DentryOffsets off = resolve_dentry_offsets(view);
    const std::string loop = dentry_to_path(view, a, 0, off);
    EXPECT_LE(loop.size(), 2u * 256);
    EXPECT_EQ(loop.substr(loop.size() - 4), "/b/a");
    const std::string deep_path = dentry_to_path(view, deep, 0, off);
    EXPECT_EQ(deep_path.rfind("/d44/d45/", 0), 0u) << deep_path.substr(0, 40);
    EXPECT_EQ(deep_path.substr(deep_path.size() - 5), "/d299");
    EXPECT_EQ(dentry_to_path(view, inline_only, 0, off), "/" + std::string(32, 'x'));
    EXPECT_EQ(dentry_to_path(view, too_long, 0, off), "(damaged dentry: name length 300 exceeds NAME_MAX 255)");
    EXPECT_EQ(dentry_to_path(view, lost, 0, off), "/lost");
}

// A name is one component whatever it holds: a "/" inside it is no
// separator, and what cannot be shown as it is (controls, bidirectional
// overrides, bytes that are no UTF-8) is escaped.
TEST(Paths, NamesAreOneEscapedComponent)
{
    struct Case {
        std::string name;
        std::string path;
    };
    const Case cases[] = {
        {"a/b", "/etc/a\\x2fb"},
        {"..", "/etc/\\x2e\\x2e"},
        {".", "/etc/\\x2e"},
        {"\xe2\x80\xaetxt.exe", "/etc/\\u202etxt.exe"},
        {"line\nfeed", "/etc/line\\x0afeed"},
        {"\xff", "/etc/\\xff"},
        {"caf\xc3\xa9", "/etc/caf\xc3\xa9"},
        {"plain name", "/etc/plain name"},
    };
    PathKernel pk;
    const std::uint64_t root = pk.dentry("/", 0);
    const std::uint64_t etc = pk.dentry("etc", root);
    std::vector<std::uint64_t> dentries;
    for (const Case& c : cases)
        dentries.push_back(pk.dentry(c.name, etc));
    const KernelView& view = pk.view();
    const DentryOffsets off = resolve_dentry_offsets(view);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(dentry_to_path(view, dentries[i], 0, off), cases[i].path) << cases[i].name;
        EXPECT_EQ(name_path(view, dentries[i], 0, off), cases[i].path) << cases[i].name;
    }
}

TEST(Paths, PseudoFilesAreNamedAsTheKernelNamesThem)
{
    PathKernel pk;
    const std::uint64_t ops = pk.k.alloc(128, 8);
    pk.k.write_u64(ops + 72, 0xffffffff81234560ULL); // some d_dname function
    struct Case {
        const char* fs;
        const char* name;
        std::uint64_t ino;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"pipefs", "", 4711, "pipe:[4711]"},
        {"sockfs", "", 10807, "socket:[10807]"},
        {"anon_inodefs", "[eventpoll]", 9, "anon_inode:[eventpoll]"},
        {"anon_inodefs", "bpf-prog", 9, "anon_inode:bpf-prog"},
    };
    std::vector<std::uint64_t> dentries;
    for (const Case& c : cases) {
        const std::uint64_t sb = pk.super_block(c.fs);
        const std::uint64_t fs_root = pk.dentry("/", 0);
        const std::uint64_t d = pk.dentry(c.name, fs_root, false);
        const std::uint64_t inode = pk.k.alloc(632, 64);
        pk.k.write_u64(inode + 64, c.ino);
        pk.k.write_u64(d + 48, inode);
        pk.k.write_u64(d + 96, ops);
        pk.k.write_u64(d + 104, sb);
        dentries.push_back(d);
    }
    const KernelView& view = pk.view();
    const DentryOffsets off = resolve_dentry_offsets(view);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(name_path(view, dentries[i], 0, off), cases[i].expected) << cases[i].fs;
}

// An open file is deleted by the kernel's own mark alone, judged from its
// dentry: unlinked (out of the dentry hash, no root), or a file no
// directory holds (named by simple_dname, as a memfd is). A path that holds
// the word, even a file named "x (deleted)", is not; the same names
// unlinked are. The indicator list counts the descriptors so marked.
TEST(Paths, OnlyTheKernelsMarkMakesAnOpenFileDeleted)
{
    PathKernel pk;
    const std::uint64_t simple_dname = pk.k.add_image_symbol("simple_dname", 16);
    const std::uint64_t root = pk.dentry("/", 0);
    const std::uint64_t mail = pk.dentry("mail", pk.dentry("log", pk.dentry("var", root)));
    const std::uint64_t tmp = pk.dentry("tmp", root);
    const std::uint64_t top = pk.mount(root, 0, 0, "rootfs", "rootfs", 1);
    // A memfd's dentry: on the shmem mount, named by simple_dname.
    const std::uint64_t memfd = pk.dentry("memfd:payload", pk.dentry("/", 0), false);
    const std::uint64_t ops = pk.k.alloc(128, 8);
    pk.k.write_u64(ops + 72, simple_dname);
    pk.k.write_u64(memfd + 96, ops);
    struct Case {
        const char* what;
        std::uint64_t dentry;
        const char* target;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"a log named for deleted items", pk.dentry("deleted-items.log", mail), "/var/log/mail/deleted-items.log",
         false},
        {"that log unlinked", pk.dentry("deleted-items.log", mail, false),
         "/var/log/mail/deleted-items.log (deleted)", true},
        {"a file named deleted", pk.dentry("deleted", root), "/deleted", false},
        {"a file named with the mark", pk.dentry("x (deleted)", tmp), "/tmp/x (deleted)", false},
        {"that file unlinked", pk.dentry("x (deleted)", tmp, false), "/tmp/x (deleted) (deleted)", true},
        {"an unlinked file", pk.dentry("x", tmp, false), "/tmp/x (deleted)", true},
        {"a path through anon/no-name", pk.dentry("no-name", pk.dentry("anon", tmp)), "/tmp/anon/no-name", false},
        {"a memfd", memfd, "/memfd:payload (deleted)", true},
    };
    const std::uint64_t array = pk.k.alloc(8 * cases.size(), 64);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::uint64_t f = pk.k.alloc(232, 64);
        pk.k.write_u64(f + 16, top + 32);
        pk.k.write_u64(f + 24, cases[i].dentry);
        pk.k.write_u64(array + 8 * i, f);
    }
    const std::uint64_t table = pk.k.alloc(56, 8);
    pk.k.write_u32(table, static_cast<std::uint32_t>(cases.size()));
    pk.k.write_u64(table + 8, array);
    const std::uint64_t files = pk.k.alloc(704, 64);
    pk.k.write_u64(files + 32, table);
    const std::uint64_t task = pk.k.add_task({.pid = 100, .comm = "svc"});
    pk.k.write_u64(task + 0x308, files);
    Process p;
    p.pid = 100;
    p.comm = "svc";
    p.task_va = task;

    const std::vector<OpenFd> fds = enumerate_fds(pk.view(), p);
    ASSERT_EQ(fds.size(), cases.size());
    std::uint64_t marked = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fds[i].target, c.target);
        EXPECT_EQ(fds[i].deleted, c.deleted);
        marked += c.deleted ? 1 : 0;
        const std::vector<Finding> findings = findings_from_fds(p, "100-svc", {fds[i]}, "-");
        if (!c.deleted) {
            EXPECT_TRUE(findings.empty()) << findings.front().evidence;
            continue;
        }
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].type, "PROC_DELETED_OR_ORPHAN_FD");
        EXPECT_EQ(findings[0].severity, "MEDIUM");
        EXPECT_EQ(findings[0].evidence, fmt::format("socket_fds=0 network_socket_fds=0 deleted_or_orphan_fds=1 "
                                                    "sample={} cmdline=-",
                                                    c.target));
    }
    const std::vector<Finding> all = findings_from_fds(p, "100-svc", fds, "-");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(all[0].evidence.find(fmt::format("deleted_or_orphan_fds={} sample=", marked)), std::string::npos)
        << all[0].evidence;
}

TEST(Paths, MountTreeListsEachMountOnceEvenWhenItCycles)
{
    PathKernel pk;
    const std::uint64_t root = pk.dentry("/", 0);
    const std::uint64_t proc_dir = pk.dentry("proc", root);
    const std::uint64_t tmp_dir = pk.dentry("tmp x", root);
    const std::uint64_t top = pk.mount(root, 0, 0, "rootfs", "rootfs", 1);
    const std::uint64_t proc = pk.mount(pk.dentry("/", 0), top, proc_dir, "proc", "proc", 22);
    pk.mount(pk.dentry("/", 0), top, tmp_dir, "tmpfs", "tmp", 29);
    pk.set_namespace_root(top);
    {
        const KernelView& view = pk.view();
        const auto mounts = enumerate_mounts(view);
        ASSERT_EQ(mounts.size(), 3u);
        EXPECT_EQ(mounts[0].path, "/");
        EXPECT_TRUE(mounts[0].is_root);
        EXPECT_EQ(mounts[1].path, "/proc");
        EXPECT_EQ(mounts[1].fstype, "proc");
        EXPECT_EQ(mounts[2].mnt_id, 29u);
        EXPECT_EQ(format_mounts(view), "rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\n"
                                       "tmp /tmp\\040x tmpfs rw 0 0\n");
        const std::string info = format_mountinfo(view);
        EXPECT_EQ(info.rfind("# 3 mounts in init mount namespace\n", 0), 0u) << info;
        EXPECT_NE(info.find("  22  proc         proc                  /proc\n"), std::string::npos) << info;
    }
    // The proc mount lists the namespace root as its child: a cycle through
    // an ancestor.
    pk.k.write_u64(proc + 88, top + 104);
    pk.k.write_u64(top + 104, proc + 88);
    {
        const KernelView& view = pk.view();
        const MountList list = collect_mounts(view);
        EXPECT_LE(list.mounts.size(), 3u);
        EXPECT_FALSE(list.problem.empty());
        EXPECT_EQ(format_mountinfo(view).rfind("PARTIAL: mount table read in part: " + list.problem + "\n", 0), 0u)
            << format_mountinfo(view);
        EXPECT_EQ(format_mounts(view).rfind("PARTIAL: mount table read in part: ", 0), 0u) << format_mounts(view);
    }
}

// A mount whose root is a folder inside its file system (a bind mount of a
// sub-folder) is entered only at that folder, on both the page-cache and
// the process side; a hashed dentry that is its own parent but no root of
// its file system is damage, an anonymous file's unhashed one is not.
TEST(Paths, MountRootsAndTopsOfDentryTrees)
{
    PathKernel pk;
    pk.k.isf().set_field("dentry", "d_flags", 0, SyntheticIsf::kU32);
    pk.k.isf().set_field("super_block", "s_root", 200, SyntheticIsf::pointer_to("dentry"));
    const std::uint64_t sb = pk.super_block("ext4");
    const auto on_sb = [&](std::uint64_t d) {
        pk.k.write_u64(d + 104, sb);
        return d;
    };
    const std::uint64_t root = on_sb(pk.dentry("/", 0));
    pk.k.write_u64(sb + 200, root);
    const std::uint64_t mnt = on_sb(pk.dentry("mnt", root));
    const std::uint64_t docs = on_sb(pk.dentry("docs", root));
    const std::uint64_t inside = on_sb(pk.dentry("inside.txt", docs));
    const std::uint64_t outside = on_sb(pk.dentry("outside.txt", root));
    const std::uint64_t own = on_sb(pk.dentry("own.txt", root));
    pk.k.write_u64(own + 24, own);
    const std::uint64_t memfd = on_sb(pk.dentry("memfd:x", 0, false));
    const std::uint64_t top = pk.mount(root, 0, 0, "ext4", "/dev/vda", 1);
    const std::uint64_t bind = pk.mount(docs, top, mnt, "ext4", "/dev/vda", 2);
    pk.set_namespace_root(top);
    const KernelView& view = pk.view();
    const DentryPathLayout layout = resolve_dentry_path_layout(view);
    const DentryOffsets off = resolve_dentry_offsets(view);
    struct Case {
        const char* what;
        std::uint64_t dentry, mount;
        PathAnchor anchor;
        std::string path;    // compose_dentry_path
        std::string process; // dentry_to_path; "" when damaged
    };
    const std::vector<Case> cases = {
        {"below the bound folder", inside, bind, PathAnchor::Namespace, "/mnt/inside.txt", "/mnt/inside.txt"},
        {"the same by the root mount", inside, top, PathAnchor::Namespace, "/docs/inside.txt", "/docs/inside.txt"},
        {"outside the bound folder", outside, bind, PathAnchor::OutsideMount, "/outside.txt", "/outside.txt"},
        {"the bound folder itself", docs, bind, PathAnchor::Namespace, "/mnt", "/mnt"},
        {"a file its own parent", own, top, PathAnchor::Damaged, "", ""},
        {"an anonymous file", memfd, top, PathAnchor::OutsideMount, "/", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComposedPath composed = compose_dentry_path(view, layout, c.dentry, c.mount + 32);
        EXPECT_EQ(composed.anchor, c.anchor) << composed.path << composed.damage;
        EXPECT_EQ(composed.path, c.path);
        const std::string process = dentry_to_path(view, c.dentry, c.mount + 32, off);
        if (c.process.empty())
            EXPECT_TRUE(process.starts_with("(damaged dentry: ")) << process;
        else
            EXPECT_EQ(process, c.process);
    }
    EXPECT_NE(compose_dentry_path(view, layout, own, top + 32).damage.find("its own parent but not the root"),
              std::string::npos);
}

// A super block mounted from file handles (NFS, ceph) has a dummy s_root;
// each mount's root comes from d_obtain_root: its own parent, hashed on the
// super block's list of anonymous roots (s_roots). Such a dentry is a
// legitimate top of its tree on the page-cache and the process side, with
// its mount or after the mount is gone; a hashed dentry that is its own
// parent but on no such list stays damage, and a list that cannot be read
// leaves the page-cache side unsure, never silent.
TEST(Paths, AnonymousRootsOfFileHandleMountsAreTops)
{
    PathKernel pk;
    pk.k.isf().set_field("dentry", "d_flags", 0, SyntheticIsf::kU32);
    pk.k.isf().set_field("super_block", "s_root", 200, SyntheticIsf::pointer_to("dentry"));
    pk.k.isf().set_type("hlist_bl_head", 8);
    pk.k.isf().set_field("hlist_bl_head", "first", 0, SyntheticIsf::pointer_to("hlist_bl_node"));
    pk.k.isf().set_field("super_block", "s_roots", 216, SyntheticIsf::struct_type("hlist_bl_head"));
    const std::uint64_t sb = pk.super_block("nfs4");
    const auto on_sb = [&](std::uint64_t d) {
        pk.k.write_u64(d + 104, sb);
        return d;
    };
    // The dummy s_root, unhashed; two export roots on s_roots (the list
    // head's bit 0 is its lock) and one hashed elsewhere.
    const std::uint64_t dummy = on_sb(pk.dentry("/", 0, false));
    pk.k.write_u64(sb + 200, dummy);
    const std::uint64_t first_root = on_sb(pk.dentry("/", 0));
    const std::uint64_t export_root = on_sb(pk.dentry("/", 0));
    const std::uint64_t stray = on_sb(pk.dentry("/", 0));
    pk.k.write_u64(sb + 216, (first_root + 8) | 1);
    pk.k.write_u64(first_root + 8, export_root + 8);
    pk.k.write_u64(export_root + 8, 0);
    const std::uint64_t dir = on_sb(pk.dentry("home", export_root));
    const std::uint64_t file = on_sb(pk.dentry("notes.txt", dir));
    const std::uint64_t stray_file = on_sb(pk.dentry("lost.txt", stray));

    const std::uint64_t root_sb = pk.super_block("ext4");
    const std::uint64_t root = pk.dentry("/", 0);
    pk.k.write_u64(root + 104, root_sb);
    pk.k.write_u64(root_sb + 200, root);
    const std::uint64_t mnt = pk.dentry("mnt", root);
    const std::uint64_t top = pk.mount(root, 0, 0, "ext4", "/dev/vda", 1);
    const std::uint64_t nfs = pk.mount(export_root, top, mnt, "nfs4", "server:/export", 2);
    pk.k.write_u64(nfs + 40, sb);
    pk.set_namespace_root(top);

    struct Case {
        const char* what;
        std::uint64_t dentry, vfsmount;
        PathAnchor anchor;
        std::string path;    // compose_dentry_path; the damage's words when damaged
        std::string process; // dentry_to_path; "" when damaged
    };
    const std::vector<Case> cases = {
        {"through its mount", file, nfs + 32, PathAnchor::Namespace, "/mnt/home/notes.txt", "/mnt/home/notes.txt"},
        {"the mount gone", file, 0, PathAnchor::FileSystem, "/home/notes.txt", "/home/notes.txt"},
        {"a stray top", stray_file, 0, PathAnchor::Damaged, "its own parent but not the root of its file system", ""},
    };
    for (const bool cut_list : {false, true}) {
        if (cut_list) // the list's second link leaves the dump
            pk.k.write_u64(first_root + 8, 0xffff800000000000ULL);
        const KernelView& view = pk.view();
        const DentryPathLayout layout = resolve_dentry_path_layout(view);
        const DentryOffsets off = resolve_dentry_offsets(view);
        EXPECT_EQ(is_super_block_anonymous_root(view, first_root), true);
        EXPECT_EQ(is_super_block_anonymous_root(view, export_root), cut_list ? std::nullopt : std::optional(true));
        EXPECT_EQ(is_super_block_anonymous_root(view, stray), cut_list ? std::nullopt : std::optional(false));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cut_list ? ", list cut" : ""));
            const ComposedPath composed = compose_dentry_path(view, layout, c.dentry, c.vfsmount);
            const std::string process = dentry_to_path(view, c.dentry, c.vfsmount, off);
            if (cut_list && c.vfsmount == 0) {
                // Unsure: no path on the page-cache side, saying why; the
                // process side names what the kernel would.
                EXPECT_EQ(composed.anchor, PathAnchor::Damaged);
                EXPECT_NE(composed.damage.find("list of anonymous roots cannot be read"), std::string::npos)
                    << composed.damage;
                EXPECT_EQ(process, c.vfsmount == 0 && c.dentry == file ? "/home/notes.txt" : "/lost.txt");
                continue;
            }
            EXPECT_EQ(composed.anchor, c.anchor) << composed.path << composed.damage;
            if (c.anchor == PathAnchor::Damaged) {
                EXPECT_NE(composed.damage.find(c.path), std::string::npos) << composed.damage;
                EXPECT_TRUE(process.starts_with("(damaged dentry: ")) << process;
            } else {
                EXPECT_EQ(composed.path, c.path);
                EXPECT_EQ(process, c.process);
            }
        }
    }
}

TEST(Paths, MountDiagnosticsNameWhatIsMissing)
{
    PathKernel pk;
    pk.k.isf().remove_field("mount", "mnt_parent");
    const KernelView& view = pk.view();
    EXPECT_TRUE(enumerate_mounts(view).empty());
    const std::string info = format_mountinfo(view);
    EXPECT_NE(info.find("mount.mnt_parent"), std::string::npos) << info;
    EXPECT_EQ(format_mounts(view), "(no mounts enumerated — see /sys/mountinfo for diagnostics)\n"
                                   "PARTIAL: mount table not read: ISF missing field — mount.mnt_parent\n");

    PathKernel empty_ns;
    const std::string no_ns = format_mountinfo(empty_ns.view());
    EXPECT_NE(no_ns.find("cannot read init_task.nsproxy"), std::string::npos) << no_ns;
}

TEST(Paths, IomemWalksTheResourceTreeAndEndsCycles)
{
    PathKernel pk;
    const std::uint64_t root = pk.k.add_image_symbol("iomem_resource", 64);
    pk.k.write_u64(root + 8, ~0ULL);
    const auto resource = [&](std::uint64_t start, std::uint64_t end, const std::string& name, std::uint64_t parent) {
        const std::uint64_t r = pk.k.alloc(64, 8);
        pk.k.write_u64(r, start);
        pk.k.write_u64(r + 8, end);
        pk.k.write_u64(r + 16, name.empty() ? 0 : pk.text(name));
        pk.k.write_u64(r + 40, parent);
        return r;
    };
    const std::uint64_t a = resource(0x1000, 0x9fbff, "System RAM", root);
    const std::uint64_t a1 = resource(0x2000, 0x2fff, "Kernel\tcode", a);
    const std::uint64_t a2 = resource(0x3000, 0x3fff, "", a);
    const std::uint64_t b = resource(0x100000000ULL, 0x8ffffffffULL, "PCI Bus 0000:00", root);
    pk.k.write_u64(root + 56, a);
    pk.k.write_u64(a + 56, a1);
    pk.k.write_u64(a1 + 48, a2);
    pk.k.write_u64(a + 48, b);
    {
        const std::string text = format_iomem(pk.view());
        EXPECT_EQ(text, "# /sys/iomem — iomem_resource tree walk\n#\n"
                        "00001000-0009fbff : System RAM\n"
                        "  00002000-00002fff : Kernel?code\n"
                        "  00003000-00003fff : <BAD>\n"
                        "100000000-8ffffffff : PCI Bus 0000:00\n");
    }
    pk.k.write_u64(a2 + 56, a); // a child that leads back to its grandparent
    pk.k.write_u64(b + 48, b);  // a sibling that is itself
    {
        const IomemTree tree = collect_iomem(pk.view());
        EXPECT_EQ(tree.resources.size(), 4u);
        EXPECT_EQ(tree.cuts.size(), 2u);
        EXPECT_NE(format_iomem(pk.view()).find("# PARTIAL: "), std::string::npos);
    }
    // Without the parent member in the ISF, a link back to a resource
    // already listed is still a cut.
    pk.k.isf().remove_field("resource", "parent");
    {
        const IomemTree tree = collect_iomem(pk.view());
        EXPECT_EQ(tree.resources.size(), 4u);
        ASSERT_EQ(tree.cuts.size(), 2u);
        EXPECT_NE(tree.cuts[0].find("already reached"), std::string::npos) << tree.cuts[0];
    }
}

TEST(Paths, FdTableNamesFilesAndSaysWhyItIsEmpty)
{
    PathKernel pk;
    const std::uint64_t root = pk.dentry("/", 0);
    const std::uint64_t dev = pk.dentry("dev", root);
    const std::uint64_t null = pk.dentry("null", dev);
    const std::uint64_t top = pk.mount(root, 0, 0, "rootfs", "rootfs", 1);
    const auto file = [&](std::uint64_t dentry, std::uint32_t mode, std::uint64_t pos) {
        const std::uint64_t f = pk.k.alloc(232, 64);
        pk.k.write_u64(f + 16, top + 32);
        pk.k.write_u64(f + 24, dentry);
        pk.k.write_u32(f + 68, mode);
        pk.k.write_u32(f + 64, 0x8002);
        pk.k.write_u64(f + 104, pos);
        return f;
    };
    const std::uint64_t array = pk.k.alloc(8 * 64, 64);
    pk.k.write_u64(array + 0 * 8, file(null, 3, 0));
    pk.k.write_u64(array + 5 * 8, file(null, 1, 42));
    pk.k.write_u64(array + 6 * 8, file(0, 1, 0));
    const std::uint64_t table = pk.k.alloc(56, 8);
    pk.k.write_u32(table, 64);
    pk.k.write_u64(table + 8, array);
    const std::uint64_t files = pk.k.alloc(704, 64);
    pk.k.write_u64(files + 32, table);
    const std::uint64_t task = pk.k.add_task({.pid = 100, .comm = "cat"});
    pk.k.write_u64(task + 0x308, files);
    Process p;
    p.pid = 100;
    p.comm = "cat";
    p.task_va = task;

    EXPECT_EQ(format_fd_table(pk.view(), p),
              "# /proc/100/fd — 3 open file descriptors\n"
              "# fd | mode  flags     pos  | target\n"
              "#----+--------------------- +--------------------------------------------\n"
              "   0  rw-   0x8002         0  /dev/null\n"
              "   5  r--   0x8002        42  /dev/null\n"
              "   6  r--   0x8002         0  anon:[0x0]\n");

    pk.k.isf().remove_field("file", "f_path");
    const std::string missing = format_fd_table(pk.view(), p);
    EXPECT_EQ(missing, "; pid 100 (cat) has no recoverable open fds.\n"
                       "; reason: 3 of 64 fd slots are in use, but the ISF lacks file.f_path\n");

    struct Case {
        std::uint32_t max_fds;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{{0, "fdtable.max_fds is zero"},
                                           {65537, "fdtable.max_fds is implausible: 65537"}}) {
        pk.k.write_u32(table, c.max_fds);
        EXPECT_NE(format_fd_table(pk.view(), p).find("; reason: " + c.reason + "\n"), std::string::npos) << c.reason;
    }
    pk.k.write_u32(table, 4);
    pk.k.write_u64(array, 0);
    EXPECT_NE(format_fd_table(pk.view(), p).find(fmt::format("but all 4 fd slots are NULL")), std::string::npos);
    pk.k.write_u64(task + 0x308, 0);
    EXPECT_NE(format_fd_table(pk.view(), p).find("task->files is NULL"), std::string::npos);
}

} // namespace
