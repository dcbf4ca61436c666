// Times the path views over every process of one dump:
//   bench_paths [dump] [isf]   (default: the corpus guest-a raw image)
// and prints, for maps, fd_table.txt, libs.txt and cwd/root/exe, the total
// time over all processes and the time per process, then the mount tree
// and the iomem walk.

#include "base/log.hpp"
#include "linux/process/fdtable.hpp"
#include "linux/process/libs.hpp"
#include "linux/process/mountinfo.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/task_paths.hpp"
#include "linux/system/iomem.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace orvik::linux;
    try {
        const std::string dump = argc > 1 ? argv[1] : (bench::corpus_guest_dir() / "guest-a.raw").string();
#ifdef TARVELIN_SOURCE_DIR
        const std::string default_isf = TARVELIN_SOURCE_DIR "/../shared/corpus/isf/6.1.0-58-amd64.json.xz";
#else
        const std::string default_isf = bench::corpus_isf();
#endif
        const std::string isf_path = argc > 2 ? argv[2] : default_isf;
        const auto layer = orvik::open_dump(dump);
        const auto isf = orvik::IsfSymbols::load(isf_path);
        const KernelContext kernel = resolve_kernel(*layer, *isf);
        const orvik::x86_64::PageTable table{layer.get(), kernel.dtb_pa};
        std::atomic<std::uint64_t> init_mm_pgd{~0ULL};
        KernelView view = kernel_view_of(*layer, *isf, kernel, kernel.dtb_pa != 0 ? &table : nullptr);
        view.init_mm_pgd_cache = &init_mm_pgd;
        const std::vector<Process> processes = list_processes(view);
        fmt::print("dump {}: {} processes\n", dump, processes.size());

        const auto per_process = [&](const char* name, auto&& generate) {
            const bench::Stopwatch watch;
            std::size_t bytes = 0;
            for (const Process& p : processes)
                bytes += generate(p).size();
            const double seconds = watch.seconds();
            fmt::print("{:<14} {:8.1f} ms total  {:7.3f} ms/process  {:8} bytes\n", name, seconds * 1e3,
                       seconds * 1e3 / static_cast<double>(std::max<std::size_t>(processes.size(), 1)), bytes);
        };
        per_process("maps", [&](const Process& p) { return gen_maps(view, p); });
        per_process("fd_table.txt", [&](const Process& p) { return format_fd_table(view, p); });
        per_process("libs.txt", [&](const Process& p) { return gen_libs(view, p); });
        per_process("cwd/root/exe",
                    [&](const Process& p) { return gen_cwd(view, p) + gen_root(view, p) + gen_exe(view, p); });

        const bench::Stopwatch mounts_watch;
        const auto mounts = enumerate_mounts(view);
        fmt::print("{:<14} {:8.3f} ms  {} mounts\n", "mount tree", mounts_watch.seconds() * 1e3, mounts.size());
        const bench::Stopwatch iomem_watch;
        const auto tree = collect_iomem(view);
        fmt::print("{:<14} {:8.3f} ms  {} resources\n", "iomem", iomem_watch.seconds() * 1e3, tree.resources.size());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_paths: {}\n", e.what());
        return 1;
    }
    return 0;
}
