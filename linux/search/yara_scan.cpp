#include "linux/search/yara_scan.hpp"

#include "base/log.hpp"
#include "linux/process/vma.hpp"
#include "linux/search/yara_rules.hpp"
#include "linux/shared_lists.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yara.h>

#include <algorithm>
#include <exception>
#include <iterator>

namespace orvik::linux {

namespace detail {

std::string yara_text_preview(const std::uint8_t* bytes, std::size_t length)
{
    const std::size_t w = std::min<std::size_t>(length, 64);
    std::string out;
    auto is_text = [](std::uint8_t b) { return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7e); };
    for (std::size_t i = 0; i < w; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 0x20 && b <= 0x7e) {
            if (b == '"')
                out += "\\\"";
            else if (b == '\\')
                out += "\\\\";
            else
                out += static_cast<char>(b);
            continue;
        }
        std::size_t run = 0;
        while (i + run < w && !is_text(bytes[i + run]))
            ++run;
        if (run > 3) {
            out += out.empty() ? "<binary data>" : "...";
            return out;
        }
        if (b == '\t')
            out += "\\t";
        else if (b == '\n')
            out += "\\n";
        else if (b == '\r')
            out += "\\r";
        else
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    }
    return out;
}

std::string yara_hex_preview(const std::uint8_t* bytes, std::size_t length)
{
    const std::size_t w = std::min<std::size_t>(length, 32);
    std::string out;
    out.reserve(w * 3);
    for (std::size_t i = 0; i < w; ++i) {
        if (i != 0)
            out += ' ';
        fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    }
    return out;
}

} // namespace detail

bool yara_scans_area(const Vma& area)
{
    return (area.flags & kVmaRead) != 0 && area.end > area.start && area.end - area.start <= kYaraMaxArea;
}

YaraPass::YaraPass(const YaraLimits& limits, YaraClock clock)
    : limits_(limits), clock_(std::move(clock)), deadline_(now() + limits.budget), process_deadline_(deadline_)
{
    YaraCuts& cuts = result_.cuts;
    cuts.process_share = limits_.process_share;
    cuts.rule_share = limits_.rule_share;
    cuts.hit_cap = limits_.hit_cap;
    cuts.budget = limits_.budget;
    cuts.chunk_timeout_seconds = limits_.chunk_timeout_seconds;
}

bool YaraPass::running() const
{
    return !result_.cuts.budget_spent && !result_.cuts.timeouts_stopped_pass;
}

bool YaraPass::within_budget()
{
    if (!running())
        return false;
    const std::chrono::nanoseconds now = this->now();
    last_read_ = now;
    if (now >= deadline_) {
        result_.cuts.budget_spent = true;
        log::warn("yara: the scan's CPU-time budget ran out; the rest is not scanned");
        return false;
    }
    if (now >= process_deadline_) {
        log::warn("yara: pid {}: its share of the scan's CPU time ran out; the rest of it is not scanned", pid_);
        return false;
    }
    return true;
}

void YaraPass::start_process(std::uint32_t pid, YaraShare share)
{
    pid_ = pid;
    process_kept_ = 0;
    rule_kept_in_process_.clear();
    const std::chrono::nanoseconds now = this->now();
    const std::chrono::nanoseconds left = deadline_ > now ? deadline_ - now : std::chrono::nanoseconds::zero();
    // In floating point: the time left times a byte count overflows 64 bits.
    const long double part = share.left == 0 ? 1.0L
                                             : static_cast<long double>(std::min(share.own, share.left)) /
                                                   static_cast<long double>(share.left);
    process_deadline_ =
        now + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<long double>(left.count()) * part));
}

std::chrono::nanoseconds YaraPass::now() const { return clock_() + charged_; }

void YaraPass::note_timeout(std::uint32_t pid)
{
    // The chunk ran for libyara's timeout of wall-clock time: charged that
    // whole, however much CPU time a loaded host gave it meanwhile, the pass
    // goes on as it would on a quiet host.
    const std::chrono::nanoseconds spent = now() - last_read_;
    const std::chrono::nanoseconds whole = std::chrono::seconds(limits_.chunk_timeout_seconds);
    if (spent < whole)
        charged_ += whole - spent;
    result_.cuts.timed_out_pids.insert(pid);
    if (++timeouts_ >= limits_.max_timeouts) {
        result_.cuts.timeouts_stopped_pass = true;
        log::warn("yara: {} chunks timed out; the scan stops", timeouts_);
    }
}

bool YaraPass::full() const
{
    // The first hit of a new rule may still be kept up to twice the cap.
    return result_.hits.size() >= 2 * limits_.hit_cap;
}

bool YaraPass::admit(std::string_view rule)
{
    YaraCuts& cuts = result_.cuts;
    const std::size_t listed = result_.hits.size();
    // A rule's first hit is kept whatever the shares, so a rule that matches
    // only here is never lost to rules that match everywhere.
    const bool new_rule = rules_in_list_.find(rule) == rules_in_list_.end();
    auto kept_of_rule = rule_kept_in_process_.find(rule);
    const std::size_t rule_kept = kept_of_rule == rule_kept_in_process_.end() ? 0 : kept_of_rule->second;
    if (!(new_rule && !full())) {
        if (listed >= limits_.hit_cap) {
            ++cuts.over_cap;
            return false;
        }
        if (process_kept_ >= limits_.process_share) {
            ++cuts.over_process_share;
            return false;
        }
        if (rule_kept >= limits_.rule_share) {
            ++cuts.over_rule_share;
            return false;
        }
    }
    if (new_rule)
        rules_in_list_.emplace(rule);
    if (kept_of_rule == rule_kept_in_process_.end())
        rule_kept_in_process_.emplace(std::string(rule), 1);
    else
        ++kept_of_rule->second;
    ++process_kept_;
    return true;
}

void YaraPass::offer(YaraHit&& hit)
{
    if (admit(hit.rule))
        keep(std::move(hit));
}

YaraLimits YaraLimits::for_dump(std::uint64_t dump_bytes)
{
    YaraLimits limits;
    const std::uint64_t gib = (dump_bytes + (1ULL << 30) - 1) >> 30;
    limits.budget = kYaraPassBudget + kYaraPassBudgetPerGiB * static_cast<std::int64_t>(std::min<std::uint64_t>(gib, 1ULL << 20));
    return limits;
}

std::string yara_cuts_text(const YaraCuts& cuts)
{
    std::string out;
    auto line = std::back_inserter(out);
    if (cuts.hits_not_kept() != 0) {
        fmt::format_to(line, "# Not kept: {} more hit(s) (", cuts.hits_not_kept());
        const char* sep = "";
        if (cuts.over_process_share != 0) {
            fmt::format_to(line, "{} past a process's share of {}", cuts.over_process_share, cuts.process_share);
            sep = ", ";
        }
        if (cuts.over_rule_share != 0) {
            fmt::format_to(line, "{}{} past a rule's share of {} per process", sep, cuts.over_rule_share,
                           cuts.rule_share);
            sep = ", ";
        }
        if (cuts.over_cap != 0)
            fmt::format_to(line, "{}{} past the cap of {}", sep, cuts.over_cap, cuts.hit_cap);
        out += "); each rule's first hit is always kept.\n";
    }
    if (!cuts.partial())
        return out;
    out += "# PARTIAL: not all memory was scanned:\n";
    auto kib = [](std::uint64_t bytes) { return (bytes + 1023) / 1024; };
    for (const auto& [pid, unscanned] : cuts.out_of_time)
        fmt::format_to(line, "#   pid {}: its share of the CPU-time budget ran out with {} KiB of its {} KiB present not scanned\n",
                       pid, kib(unscanned.left), kib(unscanned.present));
    if (!cuts.timed_out_pids.empty())
        fmt::format_to(line, "#   the rules did not finish a chunk within {} s in pid(s) {} (the rest of each not scanned)\n",
                       cuts.chunk_timeout_seconds, fmt::join(cuts.timed_out_pids, ", "));
    if (cuts.timeouts_stopped_pass)
        out += "#   the scan stopped after repeated timeouts (the rules are too slow for this memory)\n";
    if (cuts.budget_spent)
        fmt::format_to(line, "#   the scan's CPU-time budget of {} s ran out\n",
                       std::chrono::duration_cast<std::chrono::seconds>(cuts.budget).count());
    if (!cuts.not_scanned_pids.empty())
        fmt::format_to(line, "#   {} process(es) not scanned: pid(s) {}\n", cuts.not_scanned_pids.size(),
                       fmt::join(cuts.not_scanned_pids, ", "));
    if (cuts.failed_chunks != 0)
        fmt::format_to(line, "#   {} chunk(s) libyara could not scan\n", cuts.failed_chunks);
    if (const std::string areas = cuts.areas.partial(); !areas.empty())
        fmt::format_to(line, "#   memory areas: {} (only the areas reached were scanned)\n", areas);
    if (!cuts.no_page_table_pids.empty())
        fmt::format_to(line, "#   the user page table of pid(s) {} was not found (not scanned)\n",
                       fmt::join(cuts.no_page_table_pids, ", "));
    return out;
}

namespace {

struct ScanState {
    std::uint32_t pid = 0;
    std::string comm;
    std::uint64_t vma_start = 0;
    std::uint64_t chunk_offset = 0;
    std::vector<std::uint8_t> chunk;
    YaraPass* pass = nullptr;

    void append(const char* rule, const char* string, std::uint64_t position, std::uint32_t length)
    {
        if (!pass->admit(rule))
            return; // counted; the previews are made only for hits kept
        const std::uint8_t* from = chunk.data() + position;
        const std::size_t left = chunk.size() - position;
        pass->keep(YaraHit{rule, string, pid, comm, vma_start, vma_start + chunk_offset + position, length,
                           detail::yara_text_preview(from, left), detail::yara_hex_preview(from, left)});
    }
};

int yara_match_callback(YR_SCAN_CONTEXT* context, int message, void* message_data, void* user_data)
{
    if (message != CALLBACK_MSG_RULE_MATCHING)
        return CALLBACK_CONTINUE;
    auto* state = static_cast<ScanState*>(user_data);
    const auto* rule = static_cast<const YR_RULE*>(message_data);
    const char* rule_name = rule->identifier != nullptr ? rule->identifier : "(anon)";
    bool appended = false;
    const YR_STRING* string = nullptr;
    yr_rule_strings_foreach(rule, string)
    {
        const YR_MATCH* match = nullptr;
        yr_string_matches_foreach(context, string, match)
        {
            const std::int64_t position = match->base + match->offset;
            if (position < 0 || static_cast<std::uint64_t>(position) >= state->chunk.size())
                continue;
            const char* string_name = string->identifier != nullptr ? string->identifier : "(anonymous)";
            const std::uint32_t length = match->match_length < 0 ? 0 : static_cast<std::uint32_t>(match->match_length);
            state->append(rule_name, string_name, static_cast<std::uint64_t>(position), length);
            appended = true;
        }
    }
    if (!appended) {
        if (state->chunk.empty())
            state->pass->offer(YaraHit{rule_name, "(condition)", state->pid, state->comm, state->vma_start,
                                       state->vma_start + state->chunk_offset, 0, "", ""});
        else
            state->append(rule_name, "(condition)", 0, 0);
    }
    return CALLBACK_CONTINUE;
}

} // namespace

namespace {

// Runs the page table may report for one area when counting: enough for
// any honest area; a damaged table that maps more is counted in part.
constexpr std::size_t kMaxCountedRuns = 1U << 16;

// What the chunk walk (YaraAreaChunks) costs over the area [start, end)
// whose present pages are `runs` (in address order, inside the area): each
// chunk it would make weighs its length plus the fixed cost of one call of
// the rules. The chunks are worked out from the runs alone, the way the
// walk makes them: a read reaching a present page after an absent stretch
// is a chunk as long as the bytes it holds, so an isolated page costs a
// chunk for each 4 KiB step of its lead-in.
std::uint64_t chunk_walk_weight(std::uint64_t start, std::uint64_t end, const std::vector<x86_64::PageTable::Run>& runs)
{
    std::uint64_t weight = 0;
    std::uint64_t va = start;
    std::size_t first = 0;
    while (va < end) {
        while (first < runs.size() && runs[first].start + runs[first].size <= va)
            ++first;
        if (first == runs.size())
            break;
        const std::uint64_t want = std::min(end - va, kYaraChunk);
        if (runs[first].start >= va + want) {
            // As the walk does: the least number of steps whose read reaches it.
            va += ((runs[first].start - va - kYaraChunk) / kYaraSkipStep + 1) * kYaraSkipStep;
            continue;
        }
        std::uint64_t len = 0;
        for (std::size_t i = first; i < runs.size() && runs[i].start < va + want; ++i) {
            const std::uint64_t lo = std::max(runs[i].start, va);
            const std::uint64_t hi = std::min(runs[i].start + runs[i].size, va + want);
            len += hi > lo ? hi - lo : 0;
        }
        weight += len + kYaraChunkCallBytes;
        va += len;
    }
    return weight;
}

// What `table` maps in the areas the scan reads, from `from` on: its bytes,
// and what the chunk walk over them weighs.
struct Presence {
    std::uint64_t bytes = 0;
    std::uint64_t weight = 0;
};
Presence presence(const x86_64::PageTable& table, const std::vector<Vma>& areas, std::uint64_t from = 0)
{
    Presence total;
    for (const Vma& area : areas) {
        if (!yara_scans_area(area) || area.end <= from)
            continue;
        const std::vector<x86_64::PageTable::Run> runs =
            table.mapped_runs(std::max(area.start, from), area.end, kMaxCountedRuns);
        for (const x86_64::PageTable::Run& run : runs)
            total.bytes += run.size;
        total.weight += chunk_walk_weight(area.start, area.end, runs);
    }
    return total;
}

std::uint64_t present_bytes(const x86_64::PageTable& table, const std::vector<Vma>& areas, std::uint64_t from = 0)
{
    return presence(table, areas, from).bytes;
}

// A process's presence, zero when its areas or page table cannot be read.
Presence process_presence(const KernelView& view, const Process& process)
{
    if (process.mm == 0 || view.layer == nullptr)
        return {};
    const AreaList list = list_areas(view, process);
    if (!list.walk.unlisted.empty())
        return {};
    const std::uint64_t root = resolve_user_pgd(view, process);
    if (root == 0)
        return {};
    return presence(x86_64::PageTable{view.layer, root}, list.areas);
}

} // namespace

std::uint64_t yara_present_bytes(const KernelView& view, const Process& process)
{
    return process_presence(view, process).bytes;
}

std::uint64_t yara_share_weight(const KernelView& view, const Process& process)
{
    // Bounded, so that the sum over a million tasks cannot overflow.
    return std::min<std::uint64_t>(process_presence(view, process).weight, 1ULL << 40) + kYaraShareFloorBytes;
}

void scan_process(const KernelView& view, const Process& process, YR_RULES* rules, YaraPass& pass, YaraShare share)
{
    if (process.mm == 0 || rules == nullptr || view.layer == nullptr)
        return;
    if (!pass.running()) {
        pass.note_not_scanned(process.pid);
        return;
    }
    pass.start_process(process.pid, share);
    if (!pass.within_budget()) {
        pass.note_not_scanned(process.pid);
        return;
    }
    log::info("yara scan_process pid={} ({})", process.pid, process.comm);
    const AreaList list = list_areas(view, process);
    pass.note_areas(process, list.walk);
    if (!list.walk.unlisted.empty())
        return;
    const std::vector<Vma>& areas = list.areas;
    log::info("yara: {} VMAs to scan", areas.size());
    // The areas were listed, so the ISF has what the page-table root needs.
    const std::uint64_t root = resolve_user_pgd(view, process);
    if (root == 0) {
        log::info("yara: pid {}: no user page table", process.pid);
        pass.note_no_page_table(process.pid);
        return;
    }
    const x86_64::PageTable table{view.layer, root};
    std::vector<std::uint8_t> buffer(kYaraChunk, 0);
    ScanState state;
    state.pid = process.pid;
    state.comm = process.comm;
    state.pass = &pass;

    for (const Vma& area : areas) {
        if (!yara_scans_area(area))
            continue;
        state.vma_start = area.start;
        YaraAreaChunks chunks(table, area.start, area.end);
        while (const std::optional<YaraChunk> chunk = chunks.next(buffer.data())) {
            if (!pass.within_budget()) {
                pass.note_out_of_time(process.pid, {present_bytes(table, areas, area.start + chunk->offset),
                                                    present_bytes(table, areas)});
                return;
            }
            state.chunk_offset = chunk->offset;
            state.chunk.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(chunk->length));
            const int rc = yr_rules_scan_mem(rules, buffer.data(), chunk->length, SCAN_FLAGS_FAST_MODE,
                                             yara_match_callback, &state, pass.limits().chunk_timeout_seconds);
            if (rc == ERROR_SCAN_TIMEOUT) {
                log::warn("yara: pid {}: a chunk at {:#x} timed out; the rest of the process is not scanned",
                          process.pid, area.start + chunk->offset);
                pass.note_timeout(process.pid);
                return;
            }
            if (rc == ERROR_INSUFFICIENT_MEMORY) {
                pass.note_failed_chunk();
                return;
            }
            if (rc != ERROR_SUCCESS)
                pass.note_failed_chunk();
        }
    }
    log::info("yara: scan_process done, {} hits so far", pass.result().hits.size());
}

void scan_process(const KernelView& view, const Process& process, YR_RULES* rules, std::vector<YaraHit>& hits)
{
    YaraPass pass;
    scan_process(view, process, rules, pass);
    YaraResult result = pass.take();
    for (YaraHit& hit : result.hits) {
        if (hits.size() >= kYaraHitCap)
            break;
        hits.push_back(std::move(hit));
    }
}

YaraResult scan_one_process(const KernelView& view, const Process& process, YR_RULES* rules,
                            const YaraLimits& limits)
{
    YaraPass pass(limits);
    scan_process(view, process, rules, pass);
    return pass.take();
}

YaraResult collect_yara_result(const KernelView& view, const CompiledRules& rules, YaraLimits limits, YaraClock clock)
{
    if (rules.rules == nullptr || view.processes == nullptr)
        return {};
    std::size_t user_processes = 0;
    for (const Process& process : *view.processes)
        user_processes += process.mm != 0 ? 1 : 0;
    if (user_processes != 0)
        limits.process_share =
            std::min(limits.process_share, std::max(limits.hit_cap / user_processes, kYaraMinProcessShare));
    YaraPass pass(limits, std::move(clock));
    // What each process has present, counted first (a page-table walk that
    // passes over absent tables) so that the time is shared by it. The
    // count is charged to the budget too; once that is spent, the rest
    // count as the floor alone and the scan below reaches none of them.
    std::vector<std::uint64_t> weights;
    std::uint64_t weight_left = 0;
    for (const Process& process : *view.processes) {
        if (process.mm == 0)
            continue;
        weights.push_back(pass.within_budget() ? yara_share_weight(view, process) : kYaraShareFloorBytes);
        weight_left += weights.back();
    }
    std::size_t next = 0;
    for (const Process& process : *view.processes) {
        if (process.mm == 0)
            continue;
        const std::uint64_t own = weights[next++];
        scan_process(view, process, rules.rules, pass, YaraShare{own, weight_left});
        weight_left -= own;
    }
    return pass.take();
}

std::vector<YaraHit> collect_yara_hits(const KernelView& view, const CompiledRules& rules)
{
    return collect_yara_result(view, rules).hits;
}

YaraResult collect_global_yara_hits(const KernelView& view)
{
    return collect_yara_result(view, get_compiled_rules(),
                               YaraLimits::for_dump(view.layer != nullptr ? view.layer->max_address() : 0));
}

const YaraResult& global_yara(const KernelView& view)
{
    if (view.shared == nullptr) {
        thread_local YaraResult scratch;
        scratch = collect_global_yara_hits(view);
        return scratch;
    }
    return view.shared->get<YaraResult>([&] { return collect_global_yara_hits(view); });
}

} // namespace orvik::linux
