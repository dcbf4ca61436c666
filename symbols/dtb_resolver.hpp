#pragma once
// Finding the kernel's top-level page table (the DTB) in a physical dump.
//
// Candidates come from the ISF's page-table root symbol placed by the
// physical KASLR shifts observed (banner hits, init_task) and from a brute
// force over every page of the dump; a candidate is accepted when
// linux_banner, moved by the virtual KASLR shift, translates through it to
// a text beginning "Linux version ". KASLR moves the kernel's physical and
// virtual addresses independently, so every candidate carries both shifts.

#include <cstdint>
#include <optional>
#include <vector>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

// One plausible "Linux version " occurrence: its physical address and the
// physical shift it implies (pa minus the image offset of linux_banner; 0
// when the ISF has no linux_banner).
struct BannerHit {
    std::uint64_t pa = 0;
    std::int64_t shift = 0;
};

struct DtbCandidate {
    std::uint64_t dtb = 0;        // physical address of a proposed top-level table
    std::int64_t shift_phys = 0;  // physical KASLR shift that goes with it
    std::int64_t shift_virt = 0;  // virtual KASLR shift that goes with it
    const char* strategy = "?";   // "banner-anchored", "init_task-anchored", "brute-force"
};

struct DtbResult {
    std::uint64_t dtb = 0;
    std::int64_t kaslr_phys = 0;
    std::int64_t kaslr_virt = 0;
    const char* strategy = "none";
    bool validated = false;
};

// Highest virtual KASLR shift tried by the page-table search (the kernel
// image mapping is 1 GiB); shifts are multiples of 2 MiB.
inline constexpr std::int64_t kKaslrVirtRange = 1LL << 30;
inline constexpr std::int64_t kKaslrAlign = 2LL << 20;

// True when `shift` can be a virtual KASLR shift: a multiple of 2 MiB in
// [0, 1 GiB).
bool is_plausible_virt_shift(std::int64_t shift);

// What kernel identification already knows when it asks for the root.
struct DtbHints {
    // The virtual shift measured from a running pointer; when empty, each
    // candidate's virtual shift is searched for through its own page table
    // (find_virt_shift_via_dtb).
    std::optional<std::int64_t> kaslr_virt;
    // The direct-map base (0: unknown). A page found by the brute force must
    // map itself through the direct map, which tells a full kernel page
    // table from tables that map only the kernel image slot (the real-mode
    // trampoline's).
    std::uint64_t direct_map_base = 0;
};

// Candidates anchored on the ISF's root symbol (banner hits with 2 MiB
// aligned shifts, then init_task) are validated in address order and the
// first that passes wins. Only when none passes does the brute force run:
// the lowest page that looks like a top-level table and validates. When
// nothing validates, the lowest anchored candidate is returned unvalidated.
// Throws orvik::Error "DTB resolution: no candidates (ISF missing
// init_top_pgt + no init_task + no banner)" when nothing can be proposed.
DtbResult resolve_dtb(const PhysicalLayer& layer, const IsfSymbols& isf, std::uint64_t init_task_pa,
                      const std::vector<BannerHit>& hits, const DtbHints& hints = {});

// Whether linux_banner + `shift_virt` reads "Linux version " through the
// page table rooted at `dtb`. False without linux_banner, or when `dtb` is
// 0, not page aligned or beyond the dump.
bool validate_dtb_via_banner(const PhysicalLayer& layer, const IsfSymbols& isf, std::uint64_t dtb,
                             std::int64_t shift_virt);

// The lowest plausible virtual shift under which the page table at `dtb`
// validates; empty when none does.
std::optional<std::int64_t> find_virt_shift_via_dtb(const PhysicalLayer& layer, const IsfSymbols& isf,
                                                    std::uint64_t dtb);

} // namespace orvik::linux
