#include "linux/integrity/kprobes.hpp"

#include "base/list_walk.hpp"
#include "base/log.hpp"
#include "base/partial_line.hpp"
#include "base/shown_name.hpp"
#include "linux/integrity/hook_walk.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <optional>

namespace orvik::linux {

namespace {

// Lowest address of the kernel half of the address space.
constexpr std::uint64_t kKernelHalfLow = 0xffff800000000000ULL;

constexpr std::array<std::string_view, 5> kFlagNames = {"GONE", "DISABLED", "OPTIMIZED", "FTRACE", "ON_FUNC_ENTRY"};

struct KprobeOffsets {
    std::uint64_t hlist, addr, symbol_name, pre_handler, post_handler, flags;
};

std::optional<KprobeOffsets> kprobe_offsets(const KernelView& view, std::string& missing)
{
    missing = missing_members(view, {{"kprobe", "hlist"},
                                     {"kprobe", "addr"},
                                     {"kprobe", "symbol_name"},
                                     {"kprobe", "offset"},
                                     {"kprobe", "pre_handler"},
                                     {"kprobe", "post_handler"},
                                     {"kprobe", "flags"}});
    if (!missing.empty())
        return std::nullopt;
    const auto off = [&](std::string_view m) { return offset_of(view, "kprobe", m).value_or(0); };
    return KprobeOffsets{off("hlist"), off("addr"), off("symbol_name"), off("pre_handler"), off("post_handler"),
                         off("flags")};
}

const char* verdict(std::uint32_t status)
{
    return status == kPtrHooked ? "★ HOOKED   " : status == kPtrSuspicious ? "  SUSPICIOUS" : "  OK        ";
}

// The first few shortfalls of the table, and how many more there are: a
// table damaged in every bucket still gives one line.
std::string join_shortfalls(const std::vector<std::string>& shortfalls)
{
    constexpr std::size_t kShown = 4;
    std::string out;
    for (std::size_t i = 0; i < shortfalls.size() && i < kShown; ++i)
        out += (i == 0 ? "" : "; ") + shortfalls[i];
    if (shortfalls.size() > kShown)
        out += fmt::format("; and {} more bucket(s) so", shortfalls.size() - kShown);
    return out;
}

std::string probed_text(const std::string& symbol, std::uint64_t offset)
{
    if (symbol.empty())
        return "<unknown>";
    return offset != 0 ? fmt::format("{} +{:#x}", symbol, offset) : symbol;
}

} // namespace

std::string kprobe_flag_str(std::uint32_t flags)
{
    std::string out;
    for (std::size_t bit = 0; bit < kFlagNames.size(); ++bit)
        if ((flags & (1U << bit)) != 0) {
            if (!out.empty())
                out += '|';
            out += kFlagNames[bit];
        }
    return out;
}

KprobeScan scan_kprobes(const KernelView& view)
{
    KprobeScan scan;
    if (std::string why = kallsyms_unavailable_reason(view.kallsyms); !why.empty()) {
        log::warn("tracing: {}; kprobes audit disabled", why);
        scan.unavailable = std::move(why);
        return scan;
    }
    // The ISF's address moved by the KASLR shift, else kallsyms' running one.
    const std::uint64_t table = resolve_symbol_address(view, "kprobe_table");
    if (table == 0) {
        log::warn("tracing: kprobe_table symbol absent");
        scan.unavailable = "neither the ISF nor kallsyms name kprobe_table";
        return scan;
    }
    std::string missing;
    const std::optional<KprobeOffsets> off = kprobe_offsets(view, missing);
    if (!off) {
        log::warn("tracing: kprobe field offsets missing — {}", missing);
        scan.unavailable = fmt::format("the ISF lacks {}", missing);
        return scan;
    }
    const auto shared_ctx = pointer_audit_ctx(view);
    const PointerAuditCtx& ctx = *shared_ctx;
    log::info("tracing: kprobe_table @ {:#x}", table);

    const auto read_next = [&](std::uint64_t node) { return kva_read_u64(view, node); };
    std::vector<KprobeInfo>& out = scan.kprobes;
    // What kept a bucket from being read to its end, bucket by bucket. The
    // kprobes read before a cut or a damaged link are kept: one overwritten
    // link must not take a hooked probe out of the verdict, nor the probes
    // of the other buckets.
    std::vector<std::string> shortfalls;
    std::uint32_t unreadable_buckets = 0;
    // A bucket whose very first node is no kprobe.
    std::string stray_head;
    for (std::uint32_t bucket = 0; bucket < kKprobeBuckets; ++bucket) {
        const std::optional<std::uint64_t> head = kva_read_u64(view, table + 8ULL * bucket);
        if (!head) {
            ++unreadable_buckets;
            shortfalls.push_back(fmt::format("bucket {} cannot be read", bucket));
            continue;
        }
        if (*head == 0)
            continue;
        const std::size_t before = out.size();
        std::uint64_t stray = 0;
        std::uint64_t probed_by_stray = 0;
        const WalkResult walk = walk_chain(
            *head, read_next,
            [&](std::uint64_t node) {
                // A registered kprobe lies in kernel memory and probes a
                // kernel or module address; anything else is not a kprobe.
                const std::uint64_t probed =
                    node >= kKernelHalfLow ? kva_read_u64(view, node - off->hlist + off->addr).value_or(0) : 0;
                if (probed < kPtrCanonicalLow) {
                    stray = node;
                    probed_by_stray = probed;
                    return WalkStep::Stop;
                }
                KprobeInfo k;
                k.bucket = bucket;
                k.kprobe_va = node - off->hlist;
                k.addr = kva_read_u64(view, k.kprobe_va + off->addr).value_or(0);
                k.pre_handler = kva_read_u64(view, k.kprobe_va + off->pre_handler).value_or(0);
                k.post_handler = kva_read_u64(view, k.kprobe_va + off->post_handler).value_or(0);
                k.flags = kva_read_u32(view, k.kprobe_va + off->flags).value_or(0);
                if (const std::uint64_t name = kva_read_u64(view, k.kprobe_va + off->symbol_name).value_or(0))
                    k.symbol_name = shown_name(kva_read_cstr(view, name, kKprobeSymbolNameMax));
                if (const KallsymsEntry* s = find_sym_below(*view.kallsyms, ctx.by_addr, k.addr)) {
                    k.probed_symbol = shown_name(s->name);
                    k.probed_offset = k.addr - s->address;
                }
                k.pre_audit = classify_kernel_ptr(view, ctx, "pre_handler", k.pre_handler);
                k.post_audit = classify_kernel_ptr(view, ctx, "post_handler", k.post_handler);
                // Either handler may be left NULL, not both: a probe that
                // calls nothing is no probe the kernel registers (kretprobes
                // and perf probes set pre_handler, aggregated probes too).
                if (k.pre_handler == 0 && k.post_handler == 0)
                    require_filled(k.pre_audit, "a registered kprobe calls a pre_handler or a post_handler");
                out.push_back(std::move(k));
                return WalkStep::Continue;
            },
            WalkOptions{kKprobesPerBucket, 0});
        if (walk.end == WalkEnd::Cap) {
            log::warn("tracing: kprobe bucket {} cut at {} entries", bucket, walk.visited);
            shortfalls.push_back(fmt::format("bucket {} was cut after {} kprobes", bucket, kKprobesPerBucket));
        }
        const std::string damage =
            stray != 0 ? fmt::format("links to {:#x}, which is no kprobe (not readable kernel memory, or probing no "
                                     "kernel address but {:#x})",
                                     stray, probed_by_stray)
                       : walk_damage(walk, WalkEnd::Null, "kprobe", off->hlist);
        if (damage.empty())
            continue;
        if (stray != 0 && stray == *head && stray_head.empty())
            stray_head = fmt::format("bucket {} of kprobe_table @ {:#x} {}", bucket, table, damage);
        shortfalls.push_back(fmt::format("the chain of bucket {} is damaged: it {} after {} kprobe(s)", bucket,
                                         damage, out.size() - before));
    }
    // A table none of whose buckets can be read, or that leads to no kprobe
    // at all but to something else, is not the kprobe table.
    if (unreadable_buckets == kKprobeBuckets) {
        scan.unavailable = fmt::format("kprobe_table @ {:#x} cannot be read", table);
        log::warn("tracing: {}", scan.unavailable);
        return scan;
    }
    if (out.empty() && !stray_head.empty()) {
        scan.unavailable = fmt::format("kprobe_table does not look like a kprobe hash table: {}", stray_head);
        log::warn("tracing: {}", scan.unavailable);
        return scan;
    }
    if (!shortfalls.empty()) {
        scan.partial = fmt::format("kprobe_table @ {:#x} was read in part: {}; the kprobes read are listed", table,
                                   join_shortfalls(shortfalls));
        log::warn("tracing: {}", scan.partial);
    }
    log::info("tracing: enumerated {} kprobes", out.size());
    return scan;
}

std::vector<KprobeInfo> enumerate_kprobes(const KernelView& view, std::string* unavailable)
{
    KprobeScan scan = scan_kprobes(view);
    if (unavailable != nullptr)
        *unavailable = std::move(scan.unavailable);
    return std::move(scan.kprobes);
}

std::string render_kprobes(std::span<const KprobeInfo> kprobes, std::string_view unavailable, std::string_view partial)
{
    std::size_t pre_hooked = 0;
    std::size_t post_hooked = 0;
    std::size_t suspicious = 0;
    for (const KprobeInfo& k : kprobes) {
        pre_hooked += k.pre_audit.status == kPtrHooked;
        post_hooked += k.post_audit.status == kPtrHooked;
        suspicious += k.pre_audit.status == kPtrSuspicious || k.post_audit.status == kPtrSuspicious;
    }
    std::string out;
    out.reserve(8 * 1024);
    auto it = std::back_inserter(out);
    fmt::format_to(it,
                   "# /sys/vavuvero/kprobes.txt — every registered kernel kprobe\n"
                   "# Walks kprobe_table[64]. Each kprobe instruments a kernel address\n"
                   "# with a pre_handler / post_handler. Rootkits register kprobes at\n"
                   "# syscall entries to filter results (hide files / processes / sockets).\n"
                   "#\n"
                   "# {} kprobe(s) registered. Handler audit: {} pre_handler ★ HOOKED, {} post_handler ★ HOOKED.\n"
                   "#\n"
                   "# Note: eBPF KPROBE programs that attach a kprobe also show up here\n"
                   "# AND in /sys/vavuvero/ebpf.txt — cross-referencing the two sets\n"
                   "# is how to spot eBPF kprobe rootkits.\n"
                   "#\n"
                   "# bucket  kprobe_va             addr                  flags         probed_symbol (requested "
                   "name)\n"
                   "# ------+---------------------+---------------------+-------------+---------------------------\n",
                   kprobes.size(), pre_hooked, post_hooked);
    if (suspicious != 0)
        fmt::format_to(it, "# {} kprobe(s) with a SUSPICIOUS handler (damaged or not kernel code; notes below).\n",
                       suspicious);
    if (!unavailable.empty()) {
        fmt::format_to(it, "; kprobes: unavailable: {}.\n; No kprobe conclusion was made from this source.\n",
                       unavailable);
        return out;
    }
    out += partial_line(partial);
    if (kprobes.empty()) {
        out += "; no kprobes registered (or `kprobe_table` symbol missing).\n";
        return out;
    }
    for (const KprobeInfo& k : kprobes) {
        fmt::format_to(it, "  {:>4}    {:#018x}  {:#018x}  {:<13}  {}{}\n", k.bucket, k.kprobe_va, k.addr,
                       kprobe_flag_str(k.flags), probed_text(k.probed_symbol, k.probed_offset),
                       k.symbol_name.empty() ? std::string() : fmt::format(" (req={})", k.symbol_name));
        for (const auto& [label, audit] : {std::pair{"pre_handler:", &k.pre_audit},
                                           std::pair{"post_handler:", &k.post_audit}}) {
            if (audit->status == kPtrNull)
                continue;
            fmt::format_to(it, "            {:<14} {:#018x}  {}  {}\n", label, audit->value, verdict(audit->status),
                           format_ptr_symbol(*audit));
            if (audit->status == kPtrSuspicious && !audit->note.empty())
                fmt::format_to(it, "                           └── {}\n", audit->note);
        }
    }
    return out;
}

std::string format_kprobes(const KernelView& view)
{
    const KprobeScan scan = scan_kprobes(view);
    return render_kprobes(scan.kprobes, scan.unavailable, scan.partial);
}

} // namespace orvik::linux
