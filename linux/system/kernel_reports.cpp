#include "linux/system/kernel_reports.hpp"

#include "base/shown_name.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kBannerReadSize = 512;

// The banner kernel identification recorded, or a fresh physical scan's.
std::string recovered_banner(const KernelView& view)
{
    if (!view.kernel->banner.empty())
        return view.kernel->banner;
    if (!view.layer)
        return {};
    return find_banner_in_dump(*view.layer);
}

void end_line(std::string& text)
{
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
}

const char* strategy_of(const KernelContext& kernel)
{
    return kernel.dtb_strategy != nullptr ? kernel.dtb_strategy : "?";
}

} // namespace

std::string gen_banner_via_kernel_pt(const KernelView& view)
{
    const KernelContext& kernel = *view.kernel;
    const SymbolInfo* symbol = view.symbols ? view.symbols->find_symbol("linux_banner") : nullptr;

    if (symbol != nullptr && kernel.dtb_validated) {
        std::array<char, kBannerReadSize> buffer{};
        if (view.kernel_page_table)
            view.kernel_page_table->read(kernel.running_address(symbol->address), buffer.data(),
                                           buffer.size());
        const std::size_t length = strnlen(buffer.data(), buffer.size());
        // Whatever the kernel's banner holds is shown, never obeyed.
        std::string text = shown_lines(std::string_view(buffer.data(), length));
        if (text.empty())
            text = "(empty / unmapped)";
        text.push_back('\n');
        if (!kernel.banner_altered.empty())
            text += fmt::format("# ALTERED: {}.\n", kernel.banner_altered);
        return text;
    }

    std::string banner = shown_lines(recovered_banner(view));
    if (symbol != nullptr) {
        if (banner.empty())
            return fmt::format("unavailable: kernel-VA linux_banner read unavailable; DTB did not "
                                        "validate (strategy={}), and no physical banner was recovered.\n",
                                        strategy_of(kernel));
        end_line(banner);
        // An altered banner is the kernel's own, read physically at
        // linux_banner (a root validated through it cannot be had then).
        if (!kernel.banner_altered.empty())
            return banner + fmt::format("# note: DTB did not validate (strategy={}); the banner above was read "
                                        "physically at linux_banner.\n# ALTERED: {}.\n",
                                        strategy_of(kernel), kernel.banner_altered);
        banner += fmt::format("# note: kernel-VA linux_banner read unavailable; DTB did not validate "
                              "(strategy={}). Banner above was recovered by physical scan.\n",
                              strategy_of(kernel));
        return banner;
    }
    if (banner.empty())
        return "; no linux_banner symbol, and no 'Linux version' banner found by physical scan\n";
    end_line(banner);
    return banner;
}

std::string gen_dtb_info(const KernelView& view)
{
    const KernelContext& k = *view.kernel;
    std::string text = fmt::format("dtb_pa:        {:#018x}\nvalidated:     {}\nstrategy:      {}\n"
                                   "kaslr_phys:    {:#x}\nkaslr_virt:    {:#x}\ninit_task_pa:  {:#018x}\n"
                                   "init_task_va:  {:#018x}\ndirect_map_base:{:#018x}\n",
                                   k.dtb_pa, k.dtb_validated, strategy_of(k), k.kaslr_phys, k.kaslr_virt,
                                   k.init_task_pa, k.init_task_va, k.direct_map_base);
    // A base not measured from the task list's links says where it came
    // from, or why there is none.
    if (k.direct_map_base == 0)
        text += fmt::format("# direct_map_base unresolved: {}\n",
                            k.direct_map_note.empty() ? std::string("not identified") : k.direct_map_note);
    else if (!k.direct_map_note.empty())
        text += fmt::format("# direct_map_base read from the kernel's page_offset_base: {}\n", k.direct_map_note);
    return text;
}

namespace {

// One past a range's last byte, saturated at 2^64 − 1.
std::uint64_t end_of(const PhysicalLayer::Range& r)
{
    const std::uint64_t end = r.start + r.length;
    return end < r.start ? UINT64_MAX : end;
}

// The captured ranges in address order, with ranges that touch or overlap
// merged: formats that index small pieces (AVML lists every 64 KiB frame)
// then show the stretches of memory they capture.
std::vector<PhysicalLayer::Range> merge_ranges(std::vector<PhysicalLayer::Range> ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const PhysicalLayer::Range& a, const PhysicalLayer::Range& b) { return a.start < b.start; });
    std::vector<PhysicalLayer::Range> out;
    for (const auto& r : ranges) {
        if (r.length == 0)
            continue;
        if (!out.empty()) {
            auto& last = out.back();
            const std::uint64_t last_end = end_of(last);
            if (r.start <= last_end) {
                last.length = std::max(last_end, end_of(r)) - last.start;
                continue;
            }
        }
        out.push_back(r);
    }
    return out;
}

} // namespace

std::string gen_physical_ranges(const KernelView& view)
{
    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    fmt::format_to(it, "# /sys/mem_ranges.txt - captured physical dump ranges\n"
                       "# Bytes outside these ranges may be zero-filled by sparse stream views such as "
                       "/mem/phys.raw.\n");
    if (!view.layer) {
        fmt::format_to(it, "ranges: unavailable: no physical layer\n");
        return fmt::to_string(out);
    }
    const PhysicalLayer& layer = *view.layer;
    // The lost stretches first: a format that checks its bytes as they are
    // read checks the rest now, and leaves what it finds out of ranges().
    const PhysicalLayer::LostReport lost = layer.lost_ranges();
    const std::vector<PhysicalLayer::Range> ranges = merge_ranges(layer.ranges());
    fmt::format_to(it, "format: {}\nsource: {}\nmax_address: {:#x}\n", layer.format_name(), layer.source_name(),
                   layer.max_address());
    if (ranges.empty()) {
        fmt::format_to(it, "ranges: unavailable: this physical layer did not expose captured ranges\n");
        return fmt::to_string(out);
    }
    std::uint64_t captured = 0;
    for (const auto& range : ranges)
        captured += range.length;
    fmt::format_to(it, "ranges: {}\ncaptured_bytes: {}\n# start end_exclusive length\n", ranges.size(), captured);
    for (const auto& range : ranges)
        fmt::format_to(it, "{:#018x} {:#018x} {:#x}\n", range.start, range.start + range.length, range.length);
    // Stretches the dump names but cannot give: holes between the ranges above.
    if (!lost.lost.empty()) {
        std::uint64_t lost_bytes = 0;
        for (const auto& l : lost.lost)
            lost_bytes += l.range.length;
        fmt::format_to(it, "lost: {} stretch(es), {:#x} bytes the dump names as captured but cannot give (read as "
                           "zeros, left out of the ranges above)\n# lost_start lost_end_exclusive why\n",
                       lost.lost.size(), lost_bytes);
        for (const auto& l : lost.lost)
            fmt::format_to(it, "{:#018x} {:#018x} {}\n", l.range.start, l.range.start + l.range.length, l.why);
    }
    if (!lost.unchecked.empty())
        fmt::format_to(it, "lost_check: partial: {}\n", lost.unchecked);
    else if (!lost.checked.empty())
        fmt::format_to(it, "lost_check: complete: {}\n", lost.checked);
    const PhysicalLayer::OverlapReport overlaps = layer.overlaps();
    if (overlaps.total == 0)
        return fmt::to_string(out);
    std::uint64_t differing = 0;
    for (const auto& o : overlaps.overlaps)
        differing += o.differ ? 1 : 0;
    fmt::format_to(it, "overlaps: {}\noverlaps_differing: {}{}\noverlap_rule: {}\n", overlaps.total, differing,
                   overlaps.total > overlaps.overlaps.size()
                       ? fmt::format(" (of the first {} compared)", overlaps.overlaps.size())
                       : std::string(),
                   PhysicalLayer::kOverlapRule);
    fmt::format_to(it, "differing_pages: {}\n", overlaps.differing_pages);
    fmt::format_to(it, "# overlap_start overlap_end_exclusive read_from hidden bytes\n");
    for (const auto& o : overlaps.overlaps) {
        std::string verdict;
        if (o.differ)
            verdict = fmt::format("DIFFERENT (first at {:#x})", o.first_difference);
        else if (o.compared < o.length)
            verdict = fmt::format("not checked past {:#x} (same before)", o.start + o.compared);
        else
            verdict = "same";
        fmt::format_to(it, "{:#018x} {:#018x} {:#x}-{:#x} {:#x}-{:#x} {}\n", o.start, o.start + o.length,
                       o.chosen.start, o.chosen.start + o.chosen.length, o.hidden.start,
                       o.hidden.start + o.hidden.length, verdict);
    }
    return fmt::to_string(out);
}

std::string gen_kallsyms_listing(const KernelView& view)
{
    const KallsymsResult& result = *view.kallsyms;
    if (!result.ok)
        return fmt::format("; kallsyms extraction failed: {}.\n"
                           "; This file would normally be a /proc/kallsyms clone.\n",
                           result.error.empty() ? std::string("no reason recorded") : result.error);
    fmt::memory_buffer out;
    out.reserve(result.entries.size() * 48);
    // A table whose addresses were set aside says so before its rows.
    if (result.addresses_from_isf)
        fmt::format_to(std::back_inserter(out), "; {}.\n", result.isf_note);
    else if (!result.address_problem.empty())
        fmt::format_to(std::back_inserter(out), "; {}.\n", result.address_problem);
    if (!result.lost.empty())
        fmt::format_to(std::back_inserter(out), "; partial: {}.\n", result.lost);
    // A name and its type letter are the dump's bytes.
    for (const auto& entry : result.entries)
        fmt::format_to(std::back_inserter(out), "{:016x} {} {}\n", entry.address, shown_name(std::string_view(&entry.type, 1)),
                       shown_name(entry.name));
    return fmt::to_string(out);
}

std::string gen_btf_info(const KernelView& view)
{
    const auto blob = view.layer ? probe_btf(*view.layer) : std::nullopt;
    if (!blob)
        return "; no BTF detected in dump\n"
                        "; (kernel was likely built without CONFIG_DEBUG_INFO_BTF=y, OR\n"
                        ";  the BTF blob is past our scan range)\n";
    return fmt::format("available:   yes\noffset_pa:   {:#018x}\nsize_bytes:  {}\nversion:     {:#x}\n"
                                "; Offline symbol generation from this BTF is on the roadmap.\n"
                                "; Today this file is informational only.\n",
                                blob->pa, blob->size, blob->version);
}

} // namespace orvik::linux
