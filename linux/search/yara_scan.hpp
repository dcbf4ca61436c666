#pragma once
// YARA scanning of process memory: each readable area of a task (at most
// 256 MiB) is read through the task's own page table in 64 KiB chunks and
// every chunk is scanned on its own (chunks do not overlap; a string across
// a chunk border is not found). Hit lists stop at 5,000 hits.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <string>
#include <vector>

// libyara's header defines macros that clash with other libraries; only
// the .cpp files include it.
struct YR_RULES;

namespace orvik::linux {

struct Process;
struct CompiledRules;

// One hit. A rule that matched without a visible string match gets one
// rule-level hit with string "(condition)" at the chunk's first byte.
struct YaraHit {
    std::string rule;
    std::string string;
    std::uint32_t pid = 0;
    std::string comm;
    std::uint64_t vma_start = 0;
    std::uint64_t hit_va = 0;
    std::uint32_t match_length = 0;
    std::string preview;     // at most 64 bytes from hit_va, escaped
    std::string preview_hex; // at most 32 bytes from hit_va, in hex
};

inline constexpr std::size_t kYaraHitCap = 5'000;
inline constexpr std::uint64_t kYaraChunk = 0x10000;
inline constexpr std::uint64_t kYaraMaxArea = 1ULL << 28;
inline constexpr std::uint64_t kYaraSkipStep = 4096;
inline constexpr int kYaraChunkTimeoutSeconds = 30;

// Scans one task with `rules` (not null) and appends to `hits` up to the
// cap. A kernel thread, a task whose areas cannot be listed or whose page
// table is not found adds nothing.
void scan_process(const KernelView& view, const Process& process, YR_RULES* rules, std::vector<YaraHit>& hits);

// Every task of the task list into one capped list, with `rules`; the tasks
// after the one that reached the cap are not scanned. Empty for no rule set.
std::vector<YaraHit> collect_yara_hits(const KernelView& view, const CompiledRules& rules);

// The same with the process-wide rule set.
std::vector<YaraHit> collect_global_yara_hits(const KernelView& view);

// The global list, built once per Engine (through view.shared) on first demand.
const std::vector<YaraHit>& global_yara(const KernelView& view);

namespace detail {
std::string yara_text_preview(const std::uint8_t* bytes, std::size_t length);
std::string yara_hex_preview(const std::uint8_t* bytes, std::size_t length);
} // namespace detail

} // namespace orvik::linux
