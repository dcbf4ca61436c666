// Times the kernel hook checks and the reports that aggregate them on one
// dump:
//   bench_hooks [dump] [isf] [repeats]
// (default: the corpus guest-c raw image and ISF, 5 repeats). Prints the
// start-up parts the checks need (kernel identification, task list,
// kallsyms), then for each report (system-call table, interrupt gates,
// kprobes, tracepoints, eBPF, security products, tty operations, keyboard
// notifiers, /proc/net operations, vavuvero.txt, the forensic snapshot) its
// best time and size, and for the whole set run once in a row its wall time
// and the peak resident set it reached.

#include "linux/integrity/av_edr.hpp"
#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/pointer_audit.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/integrity/vavuvero_summary.hpp"
#include "linux/report/forensic_snapshot.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    using namespace orvik::linux;
    try {
        const std::string dump =
            argc > 1 ? argv[1] : (bench::corpus_guest_dir().parent_path() / "guest-c" / "guest-c.raw").string();
        const std::string isf_path = argc > 2 ? argv[2] : bench::corpus_isf();
        const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

        bench::Stopwatch watch;
        auto layer = orvik::open_dump(dump);
        auto isf = orvik::IsfSymbols::load(isf_path);
        const KernelContext kctx = resolve_kernel(*layer, *isf);
        auto view = kernel_view_of(*layer, *isf, kctx);
        const auto processes = list_processes(view);
        view.processes = &processes;
        fmt::print("{}: dump, ISF, kernel and {} tasks {:.1f} ms\n", dump, processes.size(), watch.seconds() * 1000);
        watch.restart();
        const KallsymsResult kallsyms = extract_kallsyms(*layer);
        fmt::print("kallsyms: {} symbols in {:.1f} ms\n", kallsyms.entries.size(), watch.seconds() * 1000);
        view.kallsyms = &kallsyms;

        watch.restart();
        const PointerAuditCtx ctx = build_ptr_audit_ctx(view);
        fmt::print("{:<38} {:8.2f} ms  ({} module regions)\n", "pointer audit context", watch.seconds() * 1000,
                   ctx.modules.size());

        struct Check {
            const char* name;
            std::string (*generate)(const KernelView&);
        };
        const Check checks[] = {
            {"sys/vavuvero/check_syscall.txt", format_check_syscall},
            {"sys/vavuvero/check_idt.txt", format_check_idt},
            {"sys/vavuvero/kprobes.txt", format_kprobes},
            {"sys/vavuvero/tracepoints.txt", format_tracepoints},
            {"sys/vavuvero/ebpf.txt", format_ebpf_programs},
            {"sys/vavuvero/av_edr.txt", format_av_edr},
            {"sys/vavuvero/tty_check.txt", format_tty_check},
            {"sys/vavuvero/keyboard_notifiers.txt", format_keyboard_notifiers},
            {"sys/vavuvero/check_afinfo.txt", format_check_afinfo},
            {"sys/vavuvero/vavuvero.txt", format_vavuvero_summary},
            {"forensic/snapshot.json", format_forensic_snapshot_json},
        };
        for (const Check& c : checks) {
            double best = 0;
            std::size_t size = 0;
            for (int i = 0; i < repeats; ++i) {
                const bench::Stopwatch one;
                size = c.generate(view).size();
                best = i == 0 ? one.seconds() : std::min(best, one.seconds());
            }
            fmt::print("{:<38} {:8.2f} ms  {:>8} bytes\n", c.name, best * 1000, size);
        }

        bench::PhasePeak peak;
        std::size_t total = 0;
        const double all = bench::measure_phase(
            [&] {
                for (const Check& c : checks)
                    total += c.generate(view).size();
            },
            peak);
        fmt::print("{:<38} {:8.2f} ms  {:>8} bytes\n", "all of them in a row", all * 1000, total);
        fmt::print("peak RSS during the checks {:.1f} MiB (start {:.1f} MiB, +{:.1f} MiB{})\n", peak.peak_mib(),
                   bench::kib_to_mib(peak.start_kib), peak.growth_mib(), peak.isolated ? "" : ", peak not isolated");
        fmt::print("peak RSS of the process {:.1f} MiB\n", bench::kib_to_mib(bench::rusage_maxrss_kib()));
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_hooks: {}\n", e.what());
        return 1;
    }
    return 0;
}
