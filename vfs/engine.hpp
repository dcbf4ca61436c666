#pragma once
// The one analysis context of a run: it owns the dump, the symbols, the
// identified kernel, the task list, the recovered kallsyms and the file tree.
// Every generator receives it as a read-only reference.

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

    static std::unique_ptr<Engine> create(const Options& options);

    // Re-reads the task list; the tree built at start-up is not rebuilt.
    void refresh();

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::unique_ptr<PhysicalLayer> layer;
    std::unique_ptr<IsfSymbols> symbols;
    std::unique_ptr<x86_64::PageTable> kernel_page_table;
    linux::KernelContext kernel;
    std::vector<linux::Process> processes;
    linux::KallsymsResult kallsyms;
    vfs::NodePtr root;

    // Physical address of init_mm's top-level table for kernel reads that the
    // kernel page table cannot serve: all ones until looked up, 0 when
    // unavailable. Kept per Engine so that two Engines never share it.
    mutable std::atomic<std::uint64_t> init_mm_pgd_cache{~0ULL};

    // Destroyed first: joins the warm-up workers before anything they read goes.
    vfs::ForensicWarmer warmer;
};

} // namespace orvik
