#include "linux/process/pscallstack.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "linux/shared_lists.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_set>

namespace orvik::linux {

namespace {

// The kernel image's text when kallsyms does not bound it.
constexpr std::uint64_t kFallbackTextStart = 0xffffffff80000000ULL;
constexpr std::uint64_t kFallbackTextEnd = 0xffffffffa0000000ULL;

} // namespace

KallsymsAddressIndex build_kallsyms_address_index(const KallsymsResult& kallsyms)
{
    KallsymsAddressIndex index;
    const std::size_t count = std::min<std::size_t>(kallsyms.entries.size(), UINT32_MAX);
    index.by_address.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        index.by_address[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(index.by_address.begin(), index.by_address.end(), [&](std::uint32_t a, std::uint32_t b) {
        return kallsyms.entries[a].address < kallsyms.entries[b].address;
    });

    index.text_start = kFallbackTextStart;
    index.text_end = kFallbackTextEnd;
    const auto stext = kallsyms.by_name.find("_stext");
    const auto etext = kallsyms.by_name.find("_etext");
    if (stext != kallsyms.by_name.end() && etext != kallsyms.by_name.end() &&
        stext->second < kallsyms.entries.size() && etext->second < kallsyms.entries.size()) {
        const std::uint64_t start = kallsyms.entries[stext->second].address;
        const std::uint64_t end = kallsyms.entries[etext->second].address;
        if (start < end) {
            index.text_start = start;
            index.text_end = end;
        }
    }
    return index;
}

const KallsymsAddressIndex* kallsyms_address_index(const KernelView& view, KallsymsAddressIndex& scratch)
{
    if (view.kallsyms == nullptr || !view.kallsyms->ok)
        return nullptr;
    if (view.shared != nullptr)
        return &view.shared->get<KallsymsAddressIndex>([&] { return build_kallsyms_address_index(*view.kallsyms); });
    scratch = build_kallsyms_address_index(*view.kallsyms);
    return &scratch;
}

std::vector<KStackFrame> scan_stack_words(const std::vector<std::uint8_t>& stack, const KallsymsResult& kallsyms,
                                          const KallsymsAddressIndex& index)
{
    std::vector<KStackFrame> frames;
    if (index.by_address.empty())
        return frames;
    const auto address_of = [&](std::uint32_t position) { return kallsyms.entries[position].address; };
    std::unordered_set<std::string_view> reported;
    for (std::uint64_t offset = 0; offset + 8 <= stack.size(); offset += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, stack.data() + offset, 8);
        if (word < index.text_start || word >= index.text_end)
            continue;
        auto above = std::upper_bound(index.by_address.begin(), index.by_address.end(), word,
                                      [&](std::uint64_t value, std::uint32_t position) {
                                          return value < address_of(position);
                                      });
        if (above == index.by_address.begin())
            continue;
        auto at = std::prev(above);
        // Of several names for one address, the first in table order.
        const std::uint64_t symbol_address = address_of(*at);
        while (at != index.by_address.begin() && address_of(*std::prev(at)) == symbol_address)
            --at;
        const std::uint64_t delta = word - symbol_address;
        if (delta > kMaxSymbolOffset)
            continue;
        const std::string& name = kallsyms.entries[*at].name;
        if (!reported.insert(name).second)
            continue;
        frames.push_back(KStackFrame{offset, word, name, delta});
    }
    return frames;
}

KStackWalk walk_kernel_stack(const KernelView& view, const Process& process)
{
    KStackWalk walk;
    KallsymsAddressIndex scratch;
    if (process.task_va == 0)
        return walk;
    const KallsymsAddressIndex* index = kallsyms_address_index(view, scratch);
    if (index == nullptr)
        return walk;
    const std::string missing =
        missing_members(view, {{"task_struct", "stack"}, {"task_struct", "thread"}, {"thread_struct", "sp"}});
    if (!missing.empty()) {
        log::debug("kstack: ISF lacks field — {}", missing);
        return walk;
    }
    const KernelObject task(view, "task_struct", process.task_va);
    const KRead<std::uint64_t> stack = task.u64("stack");
    if (!stack || *stack == 0)
        return walk;
    walk.stack_base = *stack;
    if (const KRead<KernelObject> thread = task.embedded("thread", "thread_struct"))
        walk.thread_sp = thread->u64("sp").value_or(0);

    std::vector<std::uint8_t> bytes(kKernelStackSize, 0);
    if (!kva_read(view, walk.stack_base, bytes.data(), bytes.size())) {
        log::debug("kstack: pid {} stack @ {:#x} unreadable", process.pid, walk.stack_base);
        return walk;
    }
    walk.frames = scan_stack_words(bytes, *view.kallsyms, *index);
    walk.ok = true;
    return walk;
}

std::string format_kstack(const KernelView& view, const Process& process)
{
    const KStackWalk walk = walk_kernel_stack(view, process);
    if (!walk.ok)
        return fmt::format("; pid {} ({}) — no kernel stack readable\n"
                           "; (kernel task with no `stack` pointer, or direct-map unreadable)\n",
                           process.pid, process.comm);
    fmt::memory_buffer out;
    out.reserve(4096);
    auto to = std::back_inserter(out);
    fmt::format_to(to,
                   "# /proc/{}/kstack.txt — kernel-stack walk for pid {} ({})\n"
                   "# stack base = {:#018x}, thread.sp = {:#018x}\n"
                   "# {} unique kernel-text return addresses found on the stack\n"
                   "# (lower offset = closer to currently-executing frame)\n"
                   "#\n"
                   "# offset  return_addr           symbol (+offset)\n"
                   "# ------ -------------------- -------------------------\n",
                   process.pid, process.pid, process.comm, walk.stack_base, walk.thread_sp, walk.frames.size());
    for (const KStackFrame& frame : walk.frames) {
        // kallsyms names are the dump's bytes.
        const std::string symbol = frame.symbol_offset != 0
                                       ? fmt::format("{} +{:#x}", shown_name(frame.symbol), frame.symbol_offset)
                                       : shown_name(frame.symbol);
        fmt::format_to(to, "  {:#06x}  {:#018x}  {}\n", frame.stack_offset, frame.return_addr, symbol);
    }
    return fmt::to_string(out);
}

} // namespace orvik::linux
