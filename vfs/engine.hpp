#pragma once
// The one analysis context of a run: it owns the dump, the symbols, the
// identified kernel, the task list, the recovered kallsyms and the file tree.
// Every generator receives it as a read-only reference.

#include "linux/report/timeline_event.hpp"
#include "linux/search/iocs.hpp"
#include "linux/search/yara_scan.hpp"
#include "linux/shared_lists.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "memory/kernel_view.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"
#include "vfs/forensic_warmer.hpp"
#include "vfs/vfs.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class Engine {
public:
    struct Options {
        std::filesystem::path dump;
        std::filesystem::path symbols;
        std::filesystem::path vmlinux;
        std::filesystem::path symbol_cache;
        bool auto_fetch = false;
        bool http_cache = true;
        bool forensic = false;
        std::uint32_t forensic_mask = 0;
        bool precompute = false;
        std::vector<std::string> yara_rules;
        std::uint32_t warm_jobs = 0;
    };

    // Opens the dump, resolves and loads the ISF, identifies the kernel,
    // recovers kallsyms, lists the tasks, builds the file tree and starts the
    // warm-up when asked. Throws whatever a step throws; a partly made
    // Engine is destroyed on the way out.
    static std::unique_ptr<Engine> create(const Options& options);

    // One timed step of create(), for the start-up benchmark.
    struct StartupStage {
        std::string name;
        double seconds = 0;
    };
    // As create(options), also appending each step's wall time to `trace`
    // (when not null).
    static std::unique_ptr<Engine> create(const Options& options, std::vector<StartupStage>* trace);

    // What an Engine is made of when it does not come from a dump file.
    struct Parts {
        std::unique_ptr<PhysicalLayer> layer; // required
        std::unique_ptr<IsfSymbols> symbols;  // required
        linux::KernelContext kernel;
        std::vector<linux::Process> processes;
        linux::KallsymsResult kallsyms;
    };
    // An Engine assembled from ready parts, for tests and tools: the kernel
    // page table is made from `layer` and `kernel.dtb_pa`; nothing is
    // scanned or resolved, no tree is built (`root` stays empty; call
    // vfs::build_top_level_tree to get one) and no warm-up is started.
    // Throws orvik::Error when `layer` or `symbols` is missing.
    //
    // A default-constructed Engine may also be filled field by field; then
    // `kernel_page_table` must be set to {layer.get(), kernel.dtb_pa} by the
    // caller, since kernel reads go through it.
    static std::unique_ptr<Engine> from_parts(Parts parts);

    // Re-reads the task list; the tree built at start-up is not rebuilt.
    void refresh();

    // The lists several files share, each built on its first call (once,
    // whichever thread asks first) and kept for the Engine's life. A build
    // that throws leaves the list unbuilt; the next call tries again.
    const linux::SocketIndex& socket_index() const;      // TCP and UDP sockets
    const linux::Timeline& timeline() const;             // the forensic timeline
    const std::vector<linux::IocHit>& global_iocs() const; // indicators in user memory
    const linux::YaraResult& global_yara() const; // YARA hits in user memory and what the pass left out

    // What the analyses read the kernel through: this Engine's members.
    linux::KernelView view() const;
    operator linux::KernelView() const { return view(); }

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::unique_ptr<PhysicalLayer> layer;
    std::unique_ptr<IsfSymbols> symbols;
    std::unique_ptr<x86_64::PageTable> kernel_page_table;
    linux::KernelContext kernel;
    std::vector<linux::Process> processes;
    // How the task-list walk went (empty or not closing: `problem` says why).
    linux::TaskListStatus task_list_status;
    linux::KallsymsResult kallsyms;
    vfs::NodePtr root;

    // The lists derived from the kernel that several files share (sockets,
    // timeline, indicator and YARA hits), each built once on first demand.
    mutable linux::SharedLists shared_lists;

    // Physical address of init_mm's top-level table for kernel reads that the
    // kernel page table cannot serve: all ones until looked up, 0 when
    // unavailable. Kept per Engine so that two Engines never share it.
    mutable std::atomic<std::uint64_t> init_mm_pgd_cache{~0ULL};

    // Destroyed first: joins the warm-up workers before anything they read goes.
    vfs::ForensicWarmer warmer;
};

} // namespace orvik
