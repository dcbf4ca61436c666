#include "symbols/dtb_resolver.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/physical_scan.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace orvik::linux {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kEntryAddressMask = 0x000FFFFFFFFFF000ULL; // bits 12..51

const char* const kBannerAnchored = "banner-anchored";
const char* const kInitTaskAnchored = "init_task-anchored";
const char* const kBruteForce = "brute-force";

std::uint64_t image_offset(std::uint64_t address) { return address - kKernelImageBase; }

bool aligned_2m(std::int64_t shift) { return (static_cast<std::uint64_t>(shift) & 0x1FFFFF) == 0; }

const SymbolInfo* root_symbol(const IsfSymbols& isf)
{
    for (const char* name : {"init_top_pgt", "init_level4_pgt", "swapper_pg_dir"})
        if (const SymbolInfo* symbol = isf.find_symbol(name))
            return symbol;
    return nullptr;
}

// A candidate whose virtual shift may still have to be searched for.
struct Proposal {
    DtbCandidate candidate;
    bool virt_known = false;
};

// Physical address of the running linux_banner through `dtb`, when mapped.
std::optional<std::uint64_t> banner_pa_through(const PhysicalLayer& layer, const IsfSymbols& isf,
                                               std::uint64_t dtb, std::int64_t shift_virt)
{
    const SymbolInfo* banner = isf.find_symbol("linux_banner");
    if (banner == nullptr)
        return std::nullopt;
    const x86_64::PageTable table{&layer, dtb};
    return table.translate(banner->address + static_cast<std::uint64_t>(shift_virt));
}

struct BruteForceFound {};

} // namespace

bool is_plausible_virt_shift(std::int64_t shift)
{
    return shift >= 0 && shift < kKaslrVirtRange && shift % kKaslrAlign == 0;
}

bool validate_dtb_via_banner(const PhysicalLayer& layer, const IsfSymbols& isf, std::uint64_t dtb,
                             std::int64_t shift_virt)
{
    const SymbolInfo* banner = isf.find_symbol("linux_banner");
    if (banner == nullptr || dtb == 0 || dtb % kPage != 0 || dtb >= layer.max_address())
        return false;
    const x86_64::PageTable table{&layer, dtb};
    char text[32];
    table.read(banner->address + static_cast<std::uint64_t>(shift_virt), text, sizeof text);
    return std::string_view(text, kBannerPrefix.size()) == kBannerPrefix;
}

std::optional<std::int64_t> find_virt_shift_via_dtb(const PhysicalLayer& layer, const IsfSymbols& isf,
                                                    std::uint64_t dtb)
{
    const SymbolInfo* banner = isf.find_symbol("linux_banner");
    if (banner == nullptr || dtb == 0 || dtb % kPage != 0 || dtb >= layer.max_address())
        return std::nullopt;
    const x86_64::PageTable table{&layer, dtb};
    for (std::int64_t shift = 0; shift < kKaslrVirtRange; shift += kKaslrAlign) {
        const std::uint64_t va = banner->address + static_cast<std::uint64_t>(shift);
        if (va < banner->address || va >= kModulesStart)
            break;
        if (!table.translate(va))
            continue;
        if (validate_dtb_via_banner(layer, isf, dtb, shift))
            return shift;
    }
    return std::nullopt;
}

namespace {

// Steps 1-2: the root symbol placed by each aligned banner shift, then by
// init_task's shift.
std::vector<Proposal> propose_anchored(const IsfSymbols& isf, std::uint64_t init_task_pa,
                                       const std::vector<BannerHit>& hits, std::optional<std::int64_t> kaslr_virt)
{
    const SymbolInfo* init_task = isf.find_symbol("init_task");
    const SymbolInfo* root = root_symbol(isf);
    std::vector<Proposal> proposals;
    auto propose = [&](std::uint64_t dtb, std::int64_t shift_phys, const char* strategy) {
        Proposal p;
        p.candidate = {dtb, shift_phys, kaslr_virt.value_or(shift_phys), strategy};
        p.virt_known = kaslr_virt.has_value();
        proposals.push_back(p);
    };
    if (root != nullptr)
        for (const BannerHit& hit : hits)
            if (aligned_2m(hit.shift))
                propose(image_offset(root->address) + static_cast<std::uint64_t>(hit.shift), hit.shift,
                        kBannerAnchored);
    if (init_task != nullptr && root != nullptr) {
        const auto shift = static_cast<std::int64_t>(init_task_pa - image_offset(init_task->address));
        propose(image_offset(root->address) + static_cast<std::uint64_t>(shift), shift, kInitTaskAnchored);
    }
    return proposals;
}

// Step 3: the physical shift a brute-force find is given.
std::int64_t brute_force_shift(const std::vector<BannerHit>& hits, const std::vector<Proposal>& proposals)
{
    const auto first_aligned =
        std::find_if(hits.begin(), hits.end(), [](const BannerHit& h) { return aligned_2m(h.shift); });
    if (first_aligned != hits.end() && first_aligned->shift != 0)
        return first_aligned->shift;
    std::int64_t best_shift = hits.empty() ? 0 : hits.front().shift;
    if (!proposals.empty() && proposals.back().candidate.shift_phys != 0)
        best_shift = proposals.back().candidate.shift_phys;
    return best_shift;
}

// Step 4 (ordering): by address, the first of equal addresses kept.
void order_proposals(std::vector<Proposal>& proposals)
{
    std::stable_sort(proposals.begin(), proposals.end(),
                     [](const Proposal& a, const Proposal& b) { return a.candidate.dtb < b.candidate.dtb; });
    proposals.erase(std::unique(proposals.begin(), proposals.end(),
                                [](const Proposal& a, const Proposal& b) {
                                    return a.candidate.dtb == b.candidate.dtb;
                                }),
                    proposals.end());
    log::debug("DTB resolver: {} candidate(s)", proposals.size());
    for (const Proposal& p : proposals)
        log::debug("  candidate dtb={:#x} shift={:#x} strategy={}", p.candidate.dtb, p.candidate.shift_phys,
                   p.candidate.strategy);
}

// The validated result for `c`. The validated table says where
// linux_banner lies physically, which fixes the physical shift exactly (a
// brute-force candidate's shift is only a guess from the banner hits).
DtbResult accept_candidate(const PhysicalLayer& layer, const IsfSymbols& isf, const DtbCandidate& c)
{
    const SymbolInfo* banner = isf.find_symbol("linux_banner");
    std::int64_t shift_phys = c.shift_phys;
    if (const auto pa = banner_pa_through(layer, isf, c.dtb, c.shift_virt)) {
        const auto measured = static_cast<std::int64_t>(*pa - image_offset(banner->address));
        if (measured != shift_phys)
            log::debug("DTB {:#x}: physical shift {:#x} from the page table replaces {:#x}", c.dtb, measured,
                       shift_phys);
        shift_phys = measured;
    }
    log::debug("DTB validated via banner: dtb={:#x} shift={:#x} strategy={}", c.dtb, shift_phys, c.strategy);
    return DtbResult{c.dtb, shift_phys, c.shift_virt, c.strategy, true};
}

// Step 4 (validation): the first proposal whose table translates the banner.
std::optional<DtbCandidate> validate_in_order(const PhysicalLayer& layer, const IsfSymbols& isf,
                                              std::vector<Proposal>& proposals)
{
    for (Proposal& p : proposals) {
        DtbCandidate& c = p.candidate;
        bool ok = false;
        if (p.virt_known) {
            ok = validate_dtb_via_banner(layer, isf, c.dtb, c.shift_virt);
        } else if (const auto shift = find_virt_shift_via_dtb(layer, isf, c.dtb)) {
            c.shift_virt = *shift;
            ok = true;
        }
        if (ok)
            return c;
        log::debug("  candidate dtb={:#x} FAILED banner validation", c.dtb);
    }
    return std::nullopt;
}

// Step 5: every page of the dump, lowest first: the first that looks like a
// top-level table, maps itself through the direct map (when its base is
// known) and validates.
std::optional<DtbCandidate> brute_force_root(const PhysicalLayer& layer, const IsfSymbols& isf,
                                             std::int64_t best_shift, const DtbHints& hints)
{
    log::debug("Brute-force PGD scan (best_shift={:#x})...", best_shift);
    const std::uint64_t max = layer.max_address();
    std::uint64_t plausible = 0;
    std::optional<DtbCandidate> found;
    auto entry_at = [](const std::uint8_t* bytes) {
        std::uint64_t value = 0;
        std::memcpy(&value, bytes, 8);
        return value;
    };
    auto examine = [&](std::uint64_t page, std::uint64_t entry511, std::uint64_t entry0) {
        if ((entry511 & 1) == 0)
            return;
        const std::uint64_t target = entry511 & kEntryAddressMask;
        if (target == 0 || target >= max)
            return;
        if ((entry0 & 1) != 0 && (entry0 & kEntryAddressMask) >= max)
            return;
        ++plausible;
        if (hints.direct_map_base != 0) {
            const auto self = x86_64::PageTable{&layer, page}.translate(hints.direct_map_base + page);
            if (!self || *self != page)
                return;
        }
        std::optional<std::int64_t> shift_virt = hints.kaslr_virt;
        if (shift_virt ? !validate_dtb_via_banner(layer, isf, page, *shift_virt)
                       : !(shift_virt = find_virt_shift_via_dtb(layer, isf, page)))
            return;
        log::debug("Brute-force found DTB: {:#x} (after {} candidates, {} plausible)", page, page / kPage + 1,
                   plausible);
        found = DtbCandidate{page, best_shift, *shift_virt, kBruteForce};
        throw BruteForceFound{};
    };
    if (max >= kPage) {
        std::uint64_t next_gib = 1ULL << 30;
        try {
            scan_physical(layer, 0, [&](const PhysicalWindow& w) {
                const std::uint64_t end = w.pa + w.owned;
                // A page straddling the window's start: read it directly.
                const std::uint64_t first_page = w.pa / kPage * kPage;
                if (first_page != w.pa && first_page + kPage <= max && first_page + kPage <= end) {
                    std::uint64_t e511 = 0, e0 = 0;
                    if (layer.read(first_page + kPage - 8, &e511, 8) == 8) {
                        layer.read(first_page, &e0, 8);
                        examine(first_page, e511, e0);
                    }
                }
                for (std::uint64_t page = (w.pa + kPage - 1) / kPage * kPage; page + kPage <= end; page += kPage) {
                    if (page + kPage > max)
                        break;
                    const std::uint8_t* bytes = w.bytes.data() + (page - w.pa);
                    examine(page, entry_at(bytes + kPage - 8), entry_at(bytes));
                }
                if (end >= next_gib) {
                    log::debug("  scanned {} GiB...", end >> 30);
                    next_gib = (end >> 30 << 30) + (1ULL << 30);
                }
            });
        } catch (const BruteForceFound&) {
        }
    }
    if (!found)
        log::warn("Brute-force scan completed: {} pages, {} plausible, NO match", max >= kPage ? max / kPage : 0,
                  plausible);
    return found;
}

} // namespace

DtbResult resolve_dtb(const PhysicalLayer& layer, const IsfSymbols& isf, std::uint64_t init_task_pa,
                      const std::vector<BannerHit>& hits, const DtbHints& hints)
{
    std::vector<Proposal> proposals = propose_anchored(isf, init_task_pa, hits, hints.kaslr_virt);
    const std::int64_t best_shift = brute_force_shift(hits, proposals);
    order_proposals(proposals);
    if (const auto validated = validate_in_order(layer, isf, proposals))
        return accept_candidate(layer, isf, *validated);

    // Only when no anchored candidate validated: the brute force.
    if (isf.find_symbol("linux_banner") != nullptr)
        if (const auto found = brute_force_root(layer, isf, best_shift, hints))
            return accept_candidate(layer, isf, *found);

    if (proposals.empty())
        throw_error("DTB resolution: no candidates (ISF missing init_top_pgt + no init_task + no banner)");

    // Best guess: the lowest anchored candidate.
    const DtbCandidate& guess = proposals.front().candidate;
    log::warn("DTB unvalidated! Using best guess dtb={:#x} (strategy={}). Kernel-VA reads (kallsyms, modules, "
              "dmesg) may be wrong.",
              guess.dtb, guess.strategy);
    return DtbResult{guess.dtb, guess.shift_phys, guess.shift_virt, guess.strategy, false};
}

} // namespace orvik::linux
