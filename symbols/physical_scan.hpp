#pragma once
// One pass over the dump's physical address space in fixed steps, for the
// whole-dump scans (banner, BTF, kallsyms tables, swapper signature).
//
// The address space is cut at multiples of `kPhysicalScanStep`. Each step is
// read into one reused buffer together with up to `lookahead` bytes of the
// next step, so that a record starting near the end of a step is seen whole.
// Steps that no captured range of the layer touches are not read at all,
// nor are steps whose bytes (lookahead included) all lie in holes of a
// sparse dump file; a step is clipped to the captured bytes it touches.
// Windows are read (not mapped) into the buffer, so a scan's resident
// memory does not grow with the dump. Every scan reads the dump afresh:
// nothing is cached between scans.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace orvik {

class PhysicalLayer;

inline constexpr std::uint64_t kPhysicalScanStep = 4ULL << 20; // 4 MiB

// One buffered step of a scan.
struct PhysicalWindow {
    std::uint64_t pa = 0;                // physical address of bytes[0]
    std::span<const std::uint8_t> bytes; // the step's bytes, then the lookahead
    std::size_t owned = 0;               // records starting at [0, owned) belong to
                                         // this window; later ones to the next step
};

// The captured ranges of the layer, sorted, merged and clipped to
// [0, max_address()); the whole space when the layer lists no ranges.
std::vector<std::pair<std::uint64_t, std::uint64_t>> scan_ranges(const PhysicalLayer& layer);

// Visits every window in ascending address order. `lookahead` is the number
// of bytes read past the step (at most 1 MiB); records up to `lookahead` + 1
// bytes long are always seen whole in the window that owns their start.
// Exceptions thrown by `visit` propagate.
void scan_physical(const PhysicalLayer& layer, std::size_t lookahead,
                   const std::function<void(const PhysicalWindow&)>& visit);

// The stored ranges of the layer (captured ranges less the holes of a
// sparse dump file), sorted, merged and clipped like scan_ranges().
std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_scan_ranges(const PhysicalLayer& layer);

// The starts of the windows [start, start + span) at multiples of `step`
// (step > 0) that touch a captured range of the layer (scan_ranges), in
// ascending order: a scan reading fixed windows of its own visits these and
// passes over the address space between ranges without reading it.
std::vector<std::uint64_t> scan_window_starts(const PhysicalLayer& layer, std::uint64_t step, std::uint64_t span);

// The number of bytes in scan_ranges(layer).
std::uint64_t scanned_bytes(const PhysicalLayer& layer);

// One pattern of a multi-pattern scan and the bytes wanted from each hit.
struct PatternSpec {
    std::string_view pattern; // not empty
    std::size_t context = 0;  // raised to the pattern's length
};

// One pass over the dump for several patterns: `visit(which, pa, bytes)`
// for every occurrence of `patterns[which]`, each exactly once, in
// ascending address order within each pattern (and window by window
// across patterns). `bytes` as for scan_physical_pattern.
void scan_physical_patterns(const PhysicalLayer& layer, std::span<const PatternSpec> patterns,
                            const std::function<void(std::size_t which, std::uint64_t pa,
                                                     std::span<const std::uint8_t> bytes)>& visit);

// Calls `visit(pa, bytes)` for every occurrence of `pattern` in physical
// memory, exactly once each and in ascending order. `bytes` starts at the
// occurrence and holds at least `context` bytes (the pattern included) unless
// captured memory ends sooner. `pattern` must not be empty; `context` is
// raised to the pattern's length.
void scan_physical_pattern(
    const PhysicalLayer& layer, std::string_view pattern, std::size_t context,
    const std::function<void(std::uint64_t pa, std::span<const std::uint8_t> bytes)>& visit);

// The physical addresses of the occurrences of `pattern`, ascending, at most
// `limit` of them.
std::vector<std::uint64_t> collect_pattern_hits(const PhysicalLayer& layer, std::string_view pattern,
                                                std::size_t limit = SIZE_MAX);

} // namespace orvik
