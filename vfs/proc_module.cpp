#include "vfs/proc_module.hpp"

#include "base/log.hpp"
#include "linux/process/cmdline_environ.hpp"
#include "linux/process/elf_core_stream.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/vma.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <utility>

namespace orvik::vfs {

namespace {

// What every generator of one process directory works from. The pointers are
// the Engine's members, which outlive the tree; `process` is a copy taken at
// build time.
struct ProcCtx {
    const PhysicalLayer* layer = nullptr;
    const IsfSymbols* isf = nullptr;
    const linux::KernelContext* kctx = nullptr;
    const Engine* engine = nullptr;
    linux::Process process;
};
using ProcCtxPtr = std::shared_ptr<const ProcCtx>;

constexpr FileCost kNormal{1, 0, 0};

Bytes to_bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool is_unsafe_name_byte(unsigned char byte)
{
    switch (byte) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return byte < 0x20 || byte >= 0x80;
    }
}

std::string sanitize(std::string_view comm)
{
    std::string out;
    out.reserve(comm.size());
    for (const char c : comm)
        out.push_back(is_unsafe_name_byte(static_cast<unsigned char>(c)) ? '_' : c);
    if (out.empty())
        out.push_back('_');
    return out;
}

std::vector<linux::Vma> areas_of(const ProcCtx& ctx)
{
    return linux::enumerate_vmas(*ctx.layer, *ctx.isf, *ctx.kctx, ctx.process);
}

// info.txt: the process record and the size of its user memory.
Bytes make_info_txt(const ProcCtx& ctx)
{
    const linux::Process& p = ctx.process;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    if (p.mm != 0) {
        for (const linux::Vma& vma : areas_of(ctx)) {
            ++count;
            bytes += vma.end - vma.start;
        }
    }
    return to_bytes(fmt::format("PID:        {}\nTGID:       {}\nPPID:       {}\nCOMM:       {}\n"
                                "UID:        {}\nGID:        {}\nTASK_VA:    {:#x}\nMM:         {:#x}\n"
                                "VMA_COUNT:  {}\nUSERMEM_KB: {}\n",
                                p.pid, p.tgid, p.ppid, p.comm, p.uid, p.gid, p.task_va, p.mm, count,
                                bytes / 1024));
}

// memmap.txt: one aligned row per memory area; empty for a kernel thread.
Bytes make_memmap_txt(const ProcCtx& ctx)
{
    if (ctx.process.mm == 0)
        return {};
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{:>16}  {:>16}  {:>5}  {:>10}  {:>8}\n", "vm_start", "vm_end",
                   "perm", "size_kb", "file?");
    for (const linux::Vma& vma : areas_of(ctx)) {
        const char perm[4] = {
            (vma.flags & linux::kVmaRead) ? 'r' : '-',
            (vma.flags & linux::kVmaWrite) ? 'w' : '-',
            (vma.flags & linux::kVmaExec) ? 'x' : '-',
            '\0',
        };
        fmt::format_to(std::back_inserter(out), "{:>16x}  {:>16x}  {:>5}  {:>10}  {:>8}\n", vma.start,
                       vma.end, perm, (vma.end - vma.start) / 1024, vma.file != 0 ? "yes" : "no");
    }
    return Bytes(out.begin(), out.end());
}

Bytes make_maps(const ProcCtx& ctx)
{
    if (ctx.process.mm == 0)
        return {};
    return linux::gen_maps(areas_of(ctx));
}

// Binds one generator of the process to a file of the directory.
template <typename Fn>
void add_file(DirNode& dir, const char* name, const ProcCtxPtr& ctx, Fn fn)
{
    dir.add(std::make_shared<LazyFileNode>(name, [ctx, fn] { return Bytes(fn(*ctx)); }, kNormal));
}

// Generators of the process views that take (layer, isf, kctx, process).
template <auto Gen>
Bytes task_view(const ProcCtx& ctx)
{
    return Gen(*ctx.layer, *ctx.isf, *ctx.kctx, ctx.process);
}

// The stream behind proc.dmp. The core stream keeps a reference to the page
// table it reads through, so both live here together; the stream (declared
// last) goes first.
class CoreFileHolder : public StreamReader {
public:
    CoreFileHolder(std::shared_ptr<x86_64::PageTable> table, const PhysicalLayer& layer,
                   const linux::Process& process, std::vector<linux::Vma> areas)
        : table_(std::move(table)),
          stream_(std::make_shared<linux::ElfCoreStream>(layer, *table_, process, std::move(areas)))
    {
    }

    std::uint64_t size() const override { return stream_->size(); }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override
    {
        return stream_->read(offset, buffer, length);
    }

private:
    std::shared_ptr<x86_64::PageTable> table_;
    std::shared_ptr<linux::ElfCoreStream> stream_;
};

// The core file of a process with an mm, planned now; null when its page
// table or its memory areas are not to be had.
std::shared_ptr<StreamReader> plan_core_file(const ProcCtx& ctx)
{
    const std::uint64_t root = linux::resolve_user_pgd(*ctx.layer, *ctx.isf, *ctx.kctx, ctx.process);
    if (root == 0)
        return nullptr;
    std::vector<linux::Vma> areas = areas_of(ctx);
    if (areas.empty())
        return nullptr;
    auto table = std::make_shared<x86_64::PageTable>(x86_64::PageTable{ctx.layer, root});
    return std::make_shared<CoreFileHolder>(std::move(table), *ctx.layer, ctx.process, std::move(areas));
}

void add_core_file(DirNode& dir, const ProcCtx& ctx)
{
    const linux::Process& p = ctx.process;
    if (p.mm != 0) {
        // A damaged process must not end start-up: its memory set-up may
        // throw (a dump region that cannot be decoded, a record the readers
        // refuse), and then only its core file is unavailable.
        try {
            if (auto stream = plan_core_file(ctx)) {
                dir.add(std::make_shared<StreamFileNode>("proc.dmp", std::move(stream)));
                return;
            }
        } catch (const std::exception& e) {
            // The name goes to a terminal: only its safe form.
            log::warn("proc: PID {} ({}): memory set-up failed, core file unavailable: {}", p.pid,
                      sanitize(p.comm), e.what());
        }
    }
    const std::string text =
        p.mm != 0 ? fmt::format("; PID {} ({}): user PGD unavailable\n", p.pid, p.comm)
                  : fmt::format("; kernel thread PID {} ({}) has no user memory\n", p.pid, p.comm);
    dir.add(std::make_shared<LazyFileNode>("proc.dmp", [text] { return to_bytes(text); }, kNormal));
}

std::shared_ptr<DirNode> build_process_dir(ProcCtxPtr ctx)
{
    auto dir = std::make_shared<DirNode>(proc_dir_name(ctx->process));
    add_file(*dir, "info.txt", ctx, make_info_txt);
    add_file(*dir, "memmap.txt", ctx, make_memmap_txt);
    add_file(*dir, "cmdline", ctx, task_view<linux::gen_cmdline>);
    add_file(*dir, "environ", ctx, task_view<linux::gen_environ>);
    add_file(*dir, "comm", ctx, [](const ProcCtx& c) { return linux::gen_comm(c.process); });
    add_file(*dir, "maps", ctx, make_maps);
    add_file(*dir, "status", ctx, task_view<linux::gen_status>);
    add_file(*dir, "stat", ctx, task_view<linux::gen_stat>);
    add_file(*dir, "statm", ctx, task_view<linux::gen_statm>);
    add_core_file(*dir, *ctx);
    return dir;
}

} // namespace

std::string proc_dir_name(const linux::Process& process)
{
    return fmt::format("{}-{}", process.pid, sanitize(process.comm));
}

std::shared_ptr<DirNode> build_proc_tree(const std::vector<linux::Process>& processes,
                                         const PhysicalLayer& layer, const x86_64::PageTable&,
                                         const IsfSymbols& isf, const linux::KernelContext& kctx,
                                         const Engine& engine)
{
    auto proc = std::make_shared<DirNode>("proc");
    for (const linux::Process& process : processes) {
        auto ctx = std::make_shared<ProcCtx>(ProcCtx{&layer, &isf, &kctx, &engine, process});
        proc->add(build_process_dir(std::move(ctx)));
    }
    return proc;
}

} // namespace orvik::vfs
