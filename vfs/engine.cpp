#include "vfs/engine.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "linux/report/timeline.hpp"
#include "linux/search/iocs.hpp"
#include "linux/search/yara_rules.hpp"
#include "linux/search/yara_scan.hpp"
#include "linux/system/boot_log_banner.hpp"
#include "linux/system/lone_init_task.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "symbols/isf_parsed_cache.hpp"
#include "symbols/kallsyms_isf_check.hpp"
#include "symbols/kallsyms_locate.hpp"
#include "symbols/kernel_image_span.hpp"
#include "symbols/symbol_resolver.hpp"
#include "vfs/top_level_tree.hpp"

#include <chrono>
#include <utility>

namespace orvik {

namespace {

// Wall time of each start-up step, appended to an optional trace.
class StageClock {
public:
    explicit StageClock(std::vector<Engine::StartupStage>* trace)
        : trace_(trace), last_(std::chrono::steady_clock::now())
    {
    }

    // Closes the step that began at the previous lap.
    void lap(const char* name)
    {
        const auto now = std::chrono::steady_clock::now();
        if (trace_ != nullptr)
            trace_->push_back({name, std::chrono::duration<double>(now - last_).count()});
        last_ = now;
    }

private:
    std::vector<Engine::StartupStage>* trace_;
    std::chrono::steady_clock::time_point last_;
};

SymbolResolveOptions symbol_options(const Engine::Options& options)
{
    SymbolResolveOptions out;
    out.symbols = options.symbols;
    out.vmlinux = options.vmlinux;
    out.symbol_cache = options.symbol_cache;
    out.auto_fetch = options.auto_fetch;
    out.http_cache = options.http_cache;
    return out;
}

std::unique_ptr<x86_64::PageTable> make_kernel_page_table(const PhysicalLayer& layer,
                                                          const linux::KernelContext& kernel)
{
    return std::make_unique<x86_64::PageTable>(x86_64::PageTable{&layer, kernel.dtb_pa});
}

} // namespace

std::unique_ptr<Engine> Engine::create(const Options& options)
{
    return create(options, nullptr);
}

std::unique_ptr<Engine> Engine::create(const Options& options, std::vector<StartupStage>* trace)
{
    // The user's YARA rule paths are in place before anything can compile
    // the rule set (the /search builder lists the rule names below).
    linux::set_user_yara_paths(options.yara_rules);
    auto engine = std::make_unique<Engine>();
    StageClock clock(trace);

    log::status("Opening dump: {}", options.dump.string());
    engine->layer = open_dump(options.dump.string());
    clock.lap("open dump");

    // The chain hands back what it already computed from the dump (the ISF
    // it loaded to check, the kallsyms it extracted for a conversion), so
    // that no step below repeats that work.
    SymbolResolveByproducts byproducts;
    const SymbolResolveResult resolved =
        resolve_symbols(*engine->layer, symbol_options(options), byproducts);
    clock.lap("resolve symbols");

    log::status("Loading symbols: {} ({})", resolved.isf_path.string(), resolved.source);
    if (byproducts.isf)
        engine->symbols = std::move(byproducts.isf);
    else
        engine->symbols = load_isf_with_parsed_cache(resolved.isf_path, default_parsed_isf_cache_dir());
    clock.lap("load ISF");

    engine->kernel = linux::resolve_kernel(*engine->layer, *engine->symbols,
                                           byproducts.banners_scanned ? &byproducts.banners : nullptr);
    linux::weigh_boot_log_banner(engine->kernel, *engine->layer, *engine->symbols);
    engine->kernel_page_table = make_kernel_page_table(*engine->layer, engine->kernel);
    clock.lap("identify kernel");

    if (byproducts.kallsyms)
        engine->kallsyms = std::move(*byproducts.kallsyms);
    else
        engine->kallsyms = linux::extract_kallsyms_for_kernel(*engine->layer, *engine->symbols, engine->kernel);
    // An ISF of another build is believed only where the table agrees with
    // its addresses.
    linux::hold_other_build_to_kallsyms(engine->kernel, engine->kallsyms, *engine->symbols);
    // Addresses that disagree with the ISF are not believed; the ISF's stand
    // in for them where it has them.
    linux::reconcile_kallsyms_with_isf(engine->kallsyms, *engine->symbols, engine->kernel);
    // Where the ISF does not say where the image ends, the table may.
    linux::place_kernel_image_span(engine->kernel, *engine->symbols, &engine->kallsyms);
    clock.lap("kallsyms");

    engine->processes = linux::list_processes(engine->view(), &engine->task_list_status);
    // A list that holds init_task alone is read against the kernel's other
    // views of its tasks.
    linux::amend_lone_init_task_status(engine->view(), engine->task_list_status);
    clock.lap("task list");

    // Nothing above reads the tree; generators that look files up from the
    // root run only once it is stored.
    engine->root = vfs::build_top_level_tree(*engine);
    clock.lap("file tree");

    if (options.precompute)
        engine->warmer.start_precompute(engine->root, options.forensic_mask, options.warm_jobs,
                                        options.forensic ? "forensic=full" : "precompute");
    else if (options.forensic)
        engine->warmer.start(engine->root, options.forensic_mask, options.warm_jobs);
    clock.lap("start warm-up");

    return engine;
}

std::unique_ptr<Engine> Engine::from_parts(Parts parts)
{
    if (!parts.layer)
        throw_error("Engine::from_parts: no physical layer");
    if (!parts.symbols)
        throw_error("Engine::from_parts: no ISF");
    auto engine = std::make_unique<Engine>();
    engine->layer = std::move(parts.layer);
    engine->symbols = std::move(parts.symbols);
    engine->kernel = std::move(parts.kernel);
    engine->kernel_page_table = make_kernel_page_table(*engine->layer, engine->kernel);
    engine->processes = std::move(parts.processes);
    engine->kallsyms = std::move(parts.kallsyms);
    return engine;
}

linux::KernelView Engine::view() const
{
    linux::KernelView v;
    v.layer = layer.get();
    v.symbols = symbols.get();
    v.kernel = &kernel;
    v.kernel_page_table = kernel_page_table.get();
    v.init_mm_pgd_cache = &init_mm_pgd_cache;
    v.processes = &processes;
    v.task_list = &task_list_status;
    v.kallsyms = &kallsyms;
    v.shared = &shared_lists;
    return v;
}

// The area accessors keep each list in shared_lists, which this Engine's
// view always carries: the pointers they return refer into the Engine.
const linux::SocketIndex& Engine::socket_index() const { return *linux::socket_index(view()); }

const linux::Timeline& Engine::timeline() const { return *linux::timeline(view()); }

const std::vector<linux::IocHit>& Engine::global_iocs() const { return linux::global_iocs(view()); }

const linux::YaraResult& Engine::global_yara() const { return linux::global_yara(view()); }

void Engine::refresh()
{
    if (!layer || !kernel_page_table || !symbols)
        throw_error("Engine::refresh: the Engine holds no dump");
    // Replaced only once the new list is complete.
    linux::TaskListStatus status;
    std::vector<linux::Process> fresh = linux::list_processes(view(), &status);
    processes = std::move(fresh);
    task_list_status = std::move(status);
    linux::amend_lone_init_task_status(view(), task_list_status);
}

} // namespace orvik
