#include "vfs/sys_module.hpp"

#include "linux/system/dmesg.hpp"
#include "vfs/engine.hpp"
#include "vfs/report_files.hpp"

namespace orvik::vfs {

namespace {

// Cost classes of the directory.
constexpr FileCost kCheap{0, 0, 0};
constexpr FileCost kNormal{1, 0, 0};
constexpr FileCost kSystemInfo{2, 0, WarmCategory::SystemInfo};

// A file whose generator calls one report function with the Engine.
template <typename Fn>
void add_report(DirNode& dir, const char* name, FileCost cost, const Engine& engine, Fn fn)
{
    const Engine* e = &engine;
    dir.add(std::make_shared<LazyFileNode>(name, [e, fn] { return Bytes(fn(*e)); }, cost));
}

} // namespace

std::shared_ptr<DirNode> build_sys_tree(const Engine& engine)
{
    auto sys = std::make_shared<DirNode>("sys");
    add_report(*sys, "banner.txt", kCheap, engine, gen_banner_via_kernel_pt);
    add_report(*sys, "dtb.txt", kCheap, engine, gen_dtb_info);
    add_report(*sys, "mem_ranges.txt", kCheap, engine, gen_physical_ranges);
    add_report(*sys, "dmesg", kSystemInfo, engine, linux::format_dmesg);
    add_report(*sys, "kallsyms", kNormal, engine, gen_kallsyms_listing);
    add_report(*sys, "btf.txt", kNormal, engine, gen_btf_info);
    return sys;
}

} // namespace orvik::vfs
