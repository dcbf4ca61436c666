#pragma once
// The dump's physical address space, whatever its container format.

#include "memory/memory_source.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class PhysicalLayer {
public:
    struct Range {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
    };

    // Addresses two captured ranges both hold, and what a comparison of
    // their bytes found.
    struct Overlap {
        std::uint64_t start = 0;
        std::uint64_t length = 0;
        Range chosen;                       // the range reads take these bytes from
        Range hidden;                       // another range holding them
        std::uint64_t compared = 0;         // bytes compared from `start` (the check is bounded)
        bool differ = false;                // a compared byte differs
        std::uint64_t first_difference = 0; // its address, when differ
        std::uint64_t differing_pages = 0;  // 4 KiB pages of the compared bytes that differ
    };
    struct OverlapReport {
        std::vector<Overlap> overlaps; // the first ones, ascending
        std::uint64_t total = 0;       // all overlapping stretches, the ones not listed included
        // Distinct 4 KiB pages whose two copies differ, over all overlaps.
        std::uint64_t differing_pages = 0;
        // Overlapping stretches not compared to their end (the comparison's
        // bound, an unreadable copy, or past the listed ones).
        std::uint64_t not_compared() const
        {
            std::uint64_t open = total > overlaps.size() ? total - overlaps.size() : 0;
            for (const Overlap& o : overlaps)
                open += o.compared < o.length ? 1 : 0;
            return open;
        }
    };
    // How reads choose between overlapping ranges.
    static constexpr const char* kOverlapRule =
        "an address is read from the covering range that starts last (of two with the same start, the later "
        "one in the file); a shorter range never hides a longer one past its own end";

    virtual ~PhysicalLayer() = default;
    // One past the highest captured physical address.
    virtual std::uint64_t max_address() const = 0;
    // Always fills the whole buffer: bytes no captured range backs are zero.
    // Returns how many bytes came from the dump.
    virtual std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const = 0;
    virtual const std::string& format_name() const = 0;
    virtual const std::string& source_name() const = 0;
    virtual std::vector<Range> ranges() const { return {}; }
    // The parts of ranges() whose bytes the dump file actually stores: the
    // holes of a sparse dump file (bytes that read as zeros) left out.
    // Whole-dump scans read only these.
    virtual std::vector<Range> stored_ranges() const { return ranges(); }
    // Where captured ranges overlap (formats whose ranges cannot overlap
    // report none).
    virtual OverlapReport overlaps() const { return {}; }

    // A stretch the dump's own headers name as captured whose bytes it
    // cannot give: they read as zeros and are not counted, and ranges()
    // leaves them out.
    struct LostRange {
        Range range;
        std::string why;
    };
    struct LostReport {
        std::vector<LostRange> lost; // ascending by start
        // Empty when every stretch has been checked; otherwise what could
        // not be checked (only the losses among the rest are known).
        std::string unchecked;
        // What was checked, for a format whose bytes carry checksums (empty
        // for one that has nothing to check beyond its headers).
        std::string checked;
    };
    // Every stretch lost. A format that checks its bytes when they are first
    // read checks all it has not read yet on the first call (costly once:
    // call it for a report, not for a read).
    virtual LostReport lost_ranges() const { return {}; }
};

// Picks the layer by the first four bytes: AVML, LiME, ELF, else raw.
std::unique_ptr<PhysicalLayer> open_physical_layer(std::unique_ptr<MemorySource> source);

std::unique_ptr<PhysicalLayer> open_raw_physical(std::unique_ptr<MemorySource> source);
std::unique_ptr<PhysicalLayer> open_lime_physical(std::unique_ptr<MemorySource> source);
std::unique_ptr<PhysicalLayer> open_avml_physical(std::unique_ptr<MemorySource> source);
std::unique_ptr<PhysicalLayer> open_kdump_physical(std::unique_ptr<MemorySource> source);

// Opens a dump path: the mapped source when possible, else the stdio source,
// wrapped in the layer of its format.
std::unique_ptr<PhysicalLayer> open_dump(const std::string& path);

} // namespace orvik
