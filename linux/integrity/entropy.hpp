#pragma once
// Byte entropy of the start of each executable memory area of a process:
// packed, encrypted or injected code is close to uniform (near 8 bits per
// byte), ordinary machine code is not. One record per sampled area; the
// reports render these records.

#include "linux/process/vma.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::linux {

struct Process;

struct EntropyHit {
    std::uint64_t vm_start = 0; // the area's first address
    std::uint64_t vm_end = 0;   // the area's end, exclusive
    std::uint64_t vm_flags = 0; // the area's vm_flags unchanged
    bool anon = false;          // no file backs the area
    double entropy = 0.0;       // Shannon entropy of the sample, 0 to 8 bits per byte
    std::uint64_t bytes = 0;    // how many bytes the entropy was computed over
};

// At most this much of each area's start is sampled (8 pages).
inline constexpr std::uint64_t kEntropySampleBytes = 32 * 1024;
// Entropy at or above this many bits per byte is high.
inline constexpr double kHighEntropyBits = 7.0;

inline bool is_high_entropy(const EntropyHit& hit) { return hit.entropy >= kHighEntropyBits; }

// Shannon entropy of `bytes` in bits per byte; 0 for no bytes.
double shannon_entropy(std::span<const std::uint8_t> bytes);

// One record per executable area of `process` whose sample held mapped
// bytes, in the order of its area list. Nothing for a kernel thread, for a
// process whose areas cannot be walked or whose user page table is not
// found. An error resolving the page table or of the dump while reading is
// thrown.
// `walk` (when given) receives how the walk of the areas went.
std::vector<EntropyHit> scan_entropy(const KernelView& view, const Process& process, VmaWalk* walk = nullptr);

} // namespace orvik::linux
