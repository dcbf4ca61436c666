#pragma once
// YARA scanning of process memory: each readable area of a task (at most
// 256 MiB) is read through the task's own page table in 64 KiB chunks and
// every chunk is scanned on its own (chunks do not overlap; a string across
// a chunk border is not found; yara_chunks.hpp says where chunks lie).
//
// A pass is bounded twice. In time: the pass has a budget of CPU time, the
// scanning thread's own, so that a busy host does not cut what a quiet one
// scans; each process may use a share of what is left in proportion to
// what it costs to scan (the chunks its present memory makes, each weighed
// with the fixed cost of a call of the rules), and a chunk the rules cannot
// finish ends that process's scan (a few such chunks end the pass).
// Whatever was not scanned is named in YaraCuts, as are the processes whose
// memory areas could not be walked whole or whose page table was not found.
// In size: a list keeps at most 5,000 hits, shared out so that no process
// or rule crowds out the others: each process keeps at most its share of
// the list, each rule at most a few hits per process, and the first hit of
// a rule not yet in the list is always kept. Hits not kept are counted by
// reason.

#include "base/thread_cpu_time.hpp"
#include "linux/process/vma.hpp"
#include "linux/search/yara_chunks.hpp"
#include "memory/kernel_view.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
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
inline constexpr std::uint64_t kYaraMaxArea = 1ULL << 28;
// libyara's limit for one chunk. libyara counts it in wall-clock time, so
// it is set far above what any rule set that can finish needs (a 64 KiB
// chunk takes milliseconds): a loaded or stalled host never reaches it,
// only rules that would run on without end.
inline constexpr int kYaraChunkTimeoutSeconds = 30;
// Chunks timed out in one pass after which the pass stops: the rules cannot
// finish on this memory and every further chunk would cost the same.
inline constexpr std::uint32_t kYaraMaxTimeouts = 2;
// CPU time for one whole pass (every process, or one process's own scan):
// a base and a share per GiB of dump. Sane rules scan well over 100 MiB a
// second, so only rules far too slow for the memory reach it.
inline constexpr std::chrono::seconds kYaraPassBudget{30};
inline constexpr std::chrono::seconds kYaraPassBudgetPerGiB{10};
// In sharing the budget, each process counts as having at least this much
// present memory, for the fixed cost of its page table and areas.
inline constexpr std::uint64_t kYaraShareFloorBytes = 1ULL << 20;
// The fixed cost of one call of the rules on a chunk, counted as bytes
// scanned (the built-in rules cost about 20 µs a call, as much as scanning
// 3 KiB).
inline constexpr std::uint64_t kYaraChunkCallBytes = 4096;
// Hits one rule keeps in one process, and the least share of a process.
inline constexpr std::size_t kYaraRuleShare = 16;
inline constexpr std::size_t kYaraMinProcessShare = 32;

// The clock a pass charges its budget to; by default the scanning thread's
// own CPU time (what the scan itself spent, whatever else the host runs,
// other threads of this program included).
using YaraClock = std::function<std::chrono::nanoseconds()>;

// Whether the scan reads an area: readable, and of at most kYaraMaxArea.
bool yara_scans_area(const Vma& area);

// The bounds of one pass.
struct YaraLimits {
    std::size_t hit_cap = kYaraHitCap;       // hits the list keeps
    std::size_t process_share = kYaraHitCap; // hits one process keeps
    std::size_t rule_share = kYaraRuleShare; // hits one rule keeps in one process
    int chunk_timeout_seconds = kYaraChunkTimeoutSeconds;
    std::uint32_t max_timeouts = kYaraMaxTimeouts;
    std::chrono::nanoseconds budget = kYaraPassBudget; // of the pass's clock

    // The default limits with the time budget for a dump of `dump_bytes`.
    static YaraLimits for_dump(std::uint64_t dump_bytes);
};

// What a process left unscanned when its scan was cut: present bytes from
// where it stopped on, and all it had present.
struct YaraUnscanned {
    std::uint64_t left = 0;
    std::uint64_t present = 0;
};

// A process's part of the time left: `own` of `left`, the weights of this
// process and of every process not yet scanned (this one included). The
// default is all of it.
struct YaraShare {
    std::uint64_t own = 1;
    std::uint64_t left = 1;
};

// What a pass left out: hits not kept, and memory not scanned.
struct YaraCuts {
    std::uint64_t over_cap = 0;           // hits past the list's cap
    std::uint64_t over_process_share = 0; // hits past their process's share
    std::uint64_t over_rule_share = 0;    // hits past their rule's share in a process
    std::size_t process_share = 0;        // the shares in force
    std::size_t rule_share = 0;
    std::size_t hit_cap = 0;
    std::set<std::uint32_t> timed_out_pids;  // processes whose scan a timed-out chunk ended
    // Processes whose scan the budget (their share, or the pass's) cut, with what they left.
    std::map<std::uint32_t, YaraUnscanned> out_of_time;
    std::uint64_t failed_chunks = 0;         // chunks libyara refused for another reason
    bool budget_spent = false;               // the pass's time budget ran out
    bool timeouts_stopped_pass = false;      // too many timed-out chunks ended the pass
    std::set<std::uint32_t> not_scanned_pids; // user processes the pass never reached
    std::chrono::nanoseconds budget{};
    int chunk_timeout_seconds = 0;
    AreaCoverage areas;                        // how each process's areas were walked
    std::set<std::uint32_t> no_page_table_pids; // processes whose user page table was not found

    std::uint64_t hits_not_kept() const { return over_cap + over_process_share + over_rule_share; }
    // True when memory that should have been scanned was not.
    bool partial() const
    {
        return !timed_out_pids.empty() || !out_of_time.empty() || failed_chunks != 0 || budget_spent ||
               timeouts_stopped_pass || !not_scanned_pids.empty() || !areas.partial().empty() ||
               !no_page_table_pids.empty();
    }
};

// The hits of one pass and what it left out.
struct YaraResult {
    std::vector<YaraHit> hits;
    YaraCuts cuts;
};

// One pass in progress: the list, its cuts and its bounds, handed to
// scan_process for each task.
class YaraPass {
public:
    // The budget is charged to `clock`, read first here: a pass belongs to
    // the thread that makes it.
    explicit YaraPass(const YaraLimits& limits = {}, YaraClock clock = orvik::thread_cpu_time);

    const YaraLimits& limits() const { return limits_; }
    // False once the pass must stop (budget spent or too many timeouts).
    bool running() const;
    // Checks the clock; false (and the cut noted) when the budget, or the
    // current process's share of it, is spent.
    bool within_budget();
    // Whether a hit of `rule` in the current process is kept; a hit not
    // kept is counted by the share it would exceed, one kept is counted in
    // its shares and must then be handed to keep().
    bool admit(std::string_view rule);
    void keep(YaraHit&& hit) { result_.hits.push_back(std::move(hit)); }
    // admit() and keep() in one.
    void offer(YaraHit&& hit);
    // Starts a process, which may use its share of the time left; what one
    // leaves unused goes to the others.
    void start_process(std::uint32_t pid, YaraShare share = {});
    // A chunk, scanned right after within_budget() said yes, timed out: it
    // is charged the whole timeout.
    void note_timeout(std::uint32_t pid);
    void note_failed_chunk() { ++result_.cuts.failed_chunks; }
    void note_not_scanned(std::uint32_t pid) { result_.cuts.not_scanned_pids.insert(pid); }
    void note_out_of_time(std::uint32_t pid, YaraUnscanned unscanned) { result_.cuts.out_of_time[pid] = unscanned; }
    void note_areas(const Process& process, const VmaWalk& walk) { result_.cuts.areas.add(process, walk); }
    void note_no_page_table(std::uint32_t pid) { result_.cuts.no_page_table_pids.insert(pid); }
    // True when no further hit can be kept (only counted).
    bool full() const;
    YaraResult take() { return std::move(result_); }
    const YaraResult& result() const { return result_; }

private:
    YaraLimits limits_;
    YaraClock clock_;
    // The clock as the pass reads it: `clock_` plus what timed-out chunks
    // were charged beyond the CPU time they got.
    std::chrono::nanoseconds now() const;
    std::chrono::nanoseconds charged_{0};
    std::chrono::nanoseconds last_read_{0}; // the reading of the last within_budget()
    YaraResult result_;
    std::chrono::nanoseconds deadline_;
    std::chrono::nanoseconds process_deadline_;
    std::uint32_t pid_ = 0;
    std::uint32_t timeouts_ = 0;
    std::size_t process_kept_ = 0;
    std::map<std::string, std::size_t, std::less<>> rule_kept_in_process_;
    std::set<std::string, std::less<>> rules_in_list_;
};

// Scans one task with `rules` (not null) into `pass`. A kernel thread adds
// nothing; a task whose areas cannot be listed or whose page table is not
// found adds no hit and is noted in the pass's cuts, as is an area tree
// that could not be walked whole (the areas reached are scanned). `share`:
// the process's part of the pass's time left.
void scan_process(const KernelView& view, const Process& process, YR_RULES* rules, YaraPass& pass,
                  YaraShare share = {});
// One task alone into `hits` (which may hold hits already), with the
// default limits; the cuts are dropped.
void scan_process(const KernelView& view, const Process& process, YR_RULES* rules, std::vector<YaraHit>& hits);
// One task alone, with its cuts.
YaraResult scan_one_process(const KernelView& view, const Process& process, YR_RULES* rules,
                            const YaraLimits& limits = {});

// The bytes a task's page table maps in the areas the scan reads: what it
// has present to scan (0 when its areas or page table cannot be read).
std::uint64_t yara_present_bytes(const KernelView& view, const Process& process);
// What a task weighs in sharing the pass's time: the chunks its present
// pages make, each by its length plus kYaraChunkCallBytes, and the floor.
// A sparse address space (a page here and there in a large pool) costs the
// rules a call per chunk, many of them for few bytes: it is weighed by
// those calls, not by its bytes alone.
std::uint64_t yara_share_weight(const KernelView& view, const Process& process);

// Every user task of the task list into one list, each process with an
// equal share of the cap and a share of the time in proportion to what it
// has present. Empty for no rule set.
YaraResult collect_yara_result(const KernelView& view, const CompiledRules& rules, YaraLimits limits = {},
                               YaraClock clock = orvik::thread_cpu_time);
std::vector<YaraHit> collect_yara_hits(const KernelView& view, const CompiledRules& rules);

// The same with the process-wide rule set.
YaraResult collect_global_yara_hits(const KernelView& view);

// The global result, built once per Engine (through view.shared) on first demand.
const YaraResult& global_yara(const KernelView& view);

// "# ..." lines saying what a pass left out; empty when it left out nothing.
std::string yara_cuts_text(const YaraCuts& cuts);

namespace detail {
std::string yara_text_preview(const std::uint8_t* bytes, std::size_t length);
std::string yara_hex_preview(const std::uint8_t* bytes, std::size_t length);
} // namespace detail

} // namespace orvik::linux
