#pragma once
// When a copy of a running machine began, as the dump itself bounds it.
//
// A copy that reads RAM in ascending physical address reads every word
// after the words below it. A time the kernel wrote (a task's start_time,
// its clock's last update) was written before it was read, so the copy
// read its address no earlier than that time. The copy began earlier by
// at most the time it took to read the RAM below that address, which a copy
// that went no slower than kSlowestCopyPace on average took at most
// (stored bytes below) / kSlowestCopyPace. Each such time bounds when the
// copy began from below; the latest bound holds.
//
// The bytes a copy reads below an address are the machine's RAM below it,
// whatever container holds them: an acquisition tool writes every page it
// copies, a sparse raw file only leaves its zero pages out on the disk.
// So the RAM is what the kernel itself names: the System RAM of its iomem
// tree, which every format of one memory holds alike, cut to what the dump
// captured (a copy reads nothing it did not capture); the captured ranges
// themselves when the tree does not read soundly.
//
// The pace a copy showed over one stretch says nothing of another: a copy
// taken in pieces, or one that waited on its disk or network, reads some
// stretches at memory speed and stalls between them. Only the pace every
// copy keeps on average is assumed.

#include "memory/kernel_view.hpp"
#include "memory/physical_layer.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik::linux {

// A monotonic time (ns since boot) the kernel wrote, at the physical
// address the dump holds it.
struct WrittenTime {
    std::uint64_t pa = 0;
    std::uint64_t ns = 0;
};

// Bytes per second: slower than any acquisition tool copying RAM to a disk
// or a network share (a 100 Mbit/s link carries 11 MiB/s), and than a copy
// taken in many pieces with pauses between them.
inline constexpr std::uint64_t kSlowestCopyPace = 4ULL << 20;

// The memory a copy read, from address 0 up.
struct CopiedRam {
    std::vector<PhysicalLayer::Range> ranges; // ascending, disjoint; empty: every address counts
    // What they are, as the bound words them ("... the N MiB {named} below it").
    std::string named;
};

// The machine's RAM as the dump records it: the System RAM ranges of the
// kernel's iomem tree where they read soundly (system_ram.hpp), cut to the
// dump's captured ranges(); else those captured ranges. Never the
// container's stored extents.
CopiedRam ram_the_copy_read(const KernelView& view);

struct CopyStart {
    std::uint64_t not_before_ns = 0; // the copy began no earlier than this
    std::uint64_t clock_ns = 0;      // the kernel's clock as read
    std::uint64_t clock_pa = 0;
    std::uint64_t tick_ns = 0;       // the clock's tick: it was read no later than clock_ns + tick_ns
    WrittenTime bounded_by;          // the time that gives the bound (the clock's, or a start time below it)
    std::uint64_t bytes_below = 0;   // the bytes of RAM below it
    std::string ram_named;           // what those bytes are (CopiedRam::named)
};

// The bound, from the kernel's clock (read at `clock_pa`, `tick_ns` its
// tick) and the times written below it, over the RAM the copy read. A
// time later than the clock's tick is none the copy read before the clock,
// and is passed over.
CopyStart bound_copy_start(std::uint64_t clock_ns, std::uint64_t clock_pa, std::uint64_t tick_ns,
                           std::span<const WrittenTime> times, const CopiedRam& ram);

// The newest start time of the tasks read below each physical address.
// A task the copy read alive had been forked by then, so the copy read
// every word at or above its address after that task's start.
class StartsBelow {
public:
    StartsBelow() = default;
    explicit StartsBelow(std::vector<WrittenTime> written);
    // 0 when no task lies below `pa`.
    std::uint64_t newest_below(std::uint64_t pa) const;

private:
    std::vector<WrittenTime> written_; // by address, each holding the newest start at or below it
};

} // namespace orvik::linux
