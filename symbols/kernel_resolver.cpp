#include "symbols/kernel_resolver.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/paging.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/banner_witnesses.hpp"
#include "symbols/dtb_resolver.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_image_span.hpp"
#include "symbols/physical_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace orvik::linux {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint32_t kMaxScorePid = 999'999;
constexpr int kDirectMapProbes = 64;
constexpr int kDirectMapEnough = 10; // a score above this takes both link tests

std::uint64_t image_offset(std::uint64_t address) { return address - kKernelImageBase; }

struct TaskLayout {
    std::uint64_t size = 0, comm = 0, pid = 0, tgid = 0, tasks = 0;
};

// Reads exactly `length` bytes or reports failure.
bool read_exact(const PhysicalLayer& layer, std::uint64_t pa, void* buffer, std::uint64_t length)
{
    return layer.read(pa, buffer, length) == length;
}

template <typename T>
std::optional<T> read_value(const PhysicalLayer& layer, std::uint64_t pa)
{
    T value{};
    if (!read_exact(layer, pa, &value, sizeof value))
        return std::nullopt;
    return value;
}

std::string_view comm_text(const std::uint8_t (&comm)[16])
{
    const void* nul = std::memchr(comm, 0, sizeof comm);
    const std::size_t length =
        nul == nullptr ? sizeof comm : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - comm);
    return {reinterpret_cast<const char*>(comm), length};
}

// A readable name up to the first NUL (all 16 without one): not empty, and
// text shown as it is (printable ASCII or well-formed UTF-8 letters, as a
// process may name itself "café"). Random memory rarely passes; a task that
// gives itself control bytes only weakens this one clue of several.
bool comm_printable(const std::uint8_t (&comm)[16])
{
    const std::string_view text = comm_text(comm);
    return !text.empty() && is_shown_as_is(text);
}

bool plausible_pid(std::uint32_t value) { return value >= 1 && value <= kMaxScorePid; }

// "swapper" followed by "/0" and seven NULs, or by nine NULs.
bool swapper_signature(std::span<const std::uint8_t> bytes)
{
    static constexpr std::uint8_t kNumbered[9] = {'/', '0', 0, 0, 0, 0, 0, 0, 0};
    static constexpr std::uint8_t kPlain[9] = {};
    if (bytes.size() < 16)
        return false;
    return std::memcmp(bytes.data() + 7, kNumbered, 9) == 0 || std::memcmp(bytes.data() + 7, kPlain, 9) == 0;
}

struct InitTaskHit {
    std::uint64_t task = 0;
    std::uint64_t next = 0;
    std::uint64_t prev = 0;
    // Its task-list words are no list's (both zero, or one zero and the
    // other not coming back): init_task was placed by other words alone
    // (probe_kernel_image), and its list is a cut.
    bool links_damaged = false;
};

// Kernel image positions probed at most: 2 TiB of captured memory at 2 MiB.
constexpr std::uint64_t kMaxImagePositions = 1U << 20;

// Swapper signatures kept from one scan; a real dump holds a handful.
constexpr std::size_t kMaxSwapperSignatures = 1U << 16;

bool possible_direct_map_base(std::uint64_t base);

// Where a direct-map link of a task list would lead under each base the
// direct map may have (1 GiB-aligned, at most kDirectMapProbes steps below
// the link, never 0): the base, the link's physical address and that of the
// task holding it (`tasks_offset` before it), when both lie in the dump.
struct TaskBehindLink {
    std::uint64_t base = 0, link_pa = 0, task_pa = 0;
};
std::vector<TaskBehindLink> tasks_behind_link(std::uint64_t link, std::uint64_t tasks_offset, std::uint64_t max)
{
    std::vector<TaskBehindLink> found;
    const std::uint64_t base0 = link & ~(kGiB - 1);
    for (int k = 0; k < kDirectMapProbes && static_cast<std::uint64_t>(k) * kGiB < base0; ++k) {
        const std::uint64_t base = base0 - static_cast<std::uint64_t>(k) * kGiB;
        if (!possible_direct_map_base(base))
            continue;
        const std::uint64_t s = link - base;
        if (s >= max || s < tasks_offset)
            continue;
        found.push_back({base, s, s - tasks_offset});
    }
    return found;
}

// Whether init_task (at physical `task`) with one zero word in its task
// list link is still init_task: a kernel never leaves 0 in a link of its
// list, but one damaged word must not refuse the whole dump. The other word
// (`link`, at `link_word` 0 for next, 8 for prev) must lead, under a base
// the direct map can have, to a task (plausible pid, readable name) whose
// link back (the first task's prev, the last task's next) names
// init_task.tasks: in the kernel image at init_task.tasks' place within a
// 2 MiB page (the image moves by whole 2 MiB pages, physically and
// virtually) and, with the ISF's address for it (`expected`), at that
// address moved by a plausible virtual shift.
bool lone_link_comes_back(const PhysicalLayer& layer, const TaskLayout& l, std::uint64_t task, std::uint64_t link,
                          std::uint64_t link_word, std::optional<std::uint64_t> expected)
{
    constexpr auto align = static_cast<std::uint64_t>(kKaslrAlign);
    const std::uint64_t head_pa = task + l.tasks;
    const auto names_init_task = [&](std::uint64_t back) {
        if (back < kKernelImageBase || (back - kKernelImageBase) % align != head_pa % align)
            return false;
        return !expected || is_plausible_virt_shift(static_cast<std::int64_t>(back - *expected));
    };
    for (const auto& [base, s, t] : tasks_behind_link(link, l.tasks, layer.max_address())) {
        const auto pid = read_value<std::uint32_t>(layer, t + l.pid);
        const auto back = read_value<std::uint64_t>(layer, s + (link_word == 0 ? 8 : 0));
        std::uint8_t comm[16];
        if (pid && plausible_pid(*pid) && back && read_exact(layer, t + l.comm, comm, sizeof comm) &&
            comm_printable(comm) && names_init_task(*back))
            return true;
    }
    return false;
}

// A candidate's links as init_task's: both non-zero, or one zero and the
// other coming back (lone_link_comes_back; logged). Both zero: none.
std::optional<InitTaskHit> init_task_links(const PhysicalLayer& layer, const TaskLayout& l, std::uint64_t task,
                                           std::uint64_t next, std::uint64_t prev,
                                           std::optional<std::uint64_t> expected)
{
    if (next != 0 && prev != 0)
        return InitTaskHit{task, next, prev};
    if (next == prev)
        return std::nullopt;
    const bool next_zero = next == 0;
    if (!lone_link_comes_back(layer, l, task, next_zero ? prev : next, next_zero ? 8 : 0, expected))
        return std::nullopt;
    log::debug("kernel: the candidate at PA {:#x} has tasks.{} 0, and its tasks.{} ({:#x}) comes back", task,
               next_zero ? "next" : "prev", next_zero ? "prev" : "next", next_zero ? prev : next);
    return InitTaskHit{task, next, prev};
}

// Candidates with one zero link examined at most: each costs up to
// kDirectMapProbes probes, and a real dump holds one init_task.
constexpr std::size_t kMaxOneZeroLinkCandidates = 64;

// The first signature in `comm_addresses` whose task has pid 0 and two
// readable non-zero links; failing that, the first whose task has pid 0
// and one zero link, the other coming back (init_task_links).
std::optional<InitTaskHit> validate_swapper_hits(const PhysicalLayer& layer, const TaskLayout& l,
                                                 const std::vector<std::uint64_t>& comm_addresses,
                                                 std::optional<std::uint64_t> expected)
{
    std::vector<InitTaskHit> one_zero;
    for (const std::uint64_t comm_pa : comm_addresses) {
        const std::uint64_t task = comm_pa >= l.comm ? comm_pa - l.comm : 0;
        const auto pid = read_value<std::uint32_t>(layer, task + l.pid);
        const auto next = read_value<std::uint64_t>(layer, task + l.tasks);
        const auto prev = read_value<std::uint64_t>(layer, task + l.tasks + 8);
        std::uint8_t comm[16] = {};
        layer.read(comm_pa, comm, sizeof comm);
        log::debug("comm bytes @ {:#x}: '{}' (raw: {:02x} {:02x} {:02x} {:02x} {:02x} {:02x} {:02x} {:02x} {:02x})",
                   comm_pa, shown_name(comm_text(comm)), comm[0], comm[1], comm[2], comm[3], comm[4], comm[5], comm[6],
                   comm[7], comm[8]);
        log::debug("candidate: comm_pa={:#x} task_pa={:#x} pid={} (ok={}) next={:#x} prev={:#x} (ok={},{})",
                   comm_pa, task, pid.value_or(0), pid.has_value(), next.value_or(0), prev.value_or(0),
                   next.has_value(), prev.has_value());
        if (pid && *pid == 0 && next && *next != 0 && prev && *prev != 0)
            return InitTaskHit{task, *next, *prev};
        if (pid && *pid == 0 && next && prev && (*next != 0) != (*prev != 0) &&
            one_zero.size() < kMaxOneZeroLinkCandidates)
            one_zero.push_back(InitTaskHit{task, *next, *prev});
    }
    for (const InitTaskHit& hit : one_zero)
        if (auto taken = init_task_links(layer, l, hit.task, hit.next, hit.prev, expected))
            return taken;
    return std::nullopt;
}

// What a whole-dump scan found: the banner candidates (when asked for) and
// the swapper signatures, both in ascending address order.
struct DumpScan {
    std::vector<BannerCandidate> banners;
    std::vector<std::uint64_t> swapper_comms;
};

// One pass over the dump for the swapper signature and, when
// `with_banners`, the banner candidates.
DumpScan scan_dump_for_kernel(const PhysicalLayer& layer, bool with_banners)
{
    log::debug("Scanning {:.1f} MB for swapper signature...",
               static_cast<double>(layer.max_address()) / (1024.0 * 1024.0));
    DumpScan found;
    std::vector<PatternSpec> patterns{{"swapper", 16}};
    if (with_banners)
        patterns.push_back({kBannerPrefix, kBannerPrefix.size()});
    bool capped = false;
    scan_physical_patterns(layer, patterns, [&](std::size_t which, std::uint64_t pa, std::span<const std::uint8_t> bytes) {
        if (which == 1) {
            found.banners.push_back(read_banner_candidate(layer, pa));
            return;
        }
        if (!swapper_signature(bytes))
            return;
        if (found.swapper_comms.size() < kMaxSwapperSignatures)
            found.swapper_comms.push_back(pa);
        else
            capped = true;
    });
    if (capped)
        log::warn("kernel: more than {} swapper signatures in the dump; the later ones are not examined",
                  kMaxSwapperSignatures);
    if (with_banners)
        score_banner_candidates(found.banners);
    return found;
}

// Finds init_task among the swapper signatures of a whole-dump scan.
InitTaskHit find_init_task(const PhysicalLayer& layer, const TaskLayout& l,
                           const std::vector<std::uint64_t>& comm_addresses, std::optional<std::uint64_t> expected)
{
    const std::optional<InitTaskHit> found = validate_swapper_hits(layer, l, comm_addresses, expected);
    log::debug("Found {} swapper candidates", comm_addresses.size());
    if (comm_addresses.empty())
        throw_error("kernel: no swapper signature found");
    if (!found)
        throw_error("kernel: failed to validate init_task against any swapper hit");
    return *found;
}

struct DirectMapChoice {
    std::uint64_t base = 0;
    // The first task's tasks.prev under that base (the last task's tasks.next
    // when the base was found from init_task's prev link).
    std::uint64_t first_prev = 0;
    // How the base was had when not from the first task's links, or why it
    // is 0 (KernelContext::direct_map_note).
    std::string note;
    bool from_variable = false; // read from page_offset_base, to be held to the page table
};

// Where the kernel can start its direct map. PAGE_OFFSET is
// 0xffff888000000000 with 4-level paging (0xffff880000000000 on older
// kernels) and 0xff11000000000000 with 5-level paging; with KASLR the kernel
// moves it up in 1 GiB steps, below the CPU entry area at
// 0xfffffe0000000000, which lies below the kernel image.
constexpr std::uint64_t kLowestPageOffset = 0xff11000000000000ULL;
constexpr std::uint64_t kDirectMapCeiling = 0xfffffe0000000000ULL;

bool possible_direct_map_base(std::uint64_t base)
{
    return base % kGiB == 0 && base >= kLowestPageOffset && base < kDirectMapCeiling;
}

// Finds the direct-map base from init_task.tasks.next (`next`), which lies
// in the direct map. `expected_prev` is the link-time address of
// init_task.tasks when the ISF has init_task: the first task's tasks.prev
// must be that address moved by a plausible virtual KASLR shift. With
// `back_word` 0, `next` is init_task.tasks.prev instead (its next is 0):
// the last task's tasks.next links back, and the task before it onward.
DirectMapChoice find_direct_map_base(const PhysicalLayer& layer, const TaskLayout& l, std::uint64_t next,
                                     std::optional<std::uint64_t> expected_prev, std::uint64_t back_word = 8)
{
    const std::uint64_t onward_word = 8 - back_word;
    const std::uint64_t max = layer.max_address();
    if ((next & ~(kGiB - 1)) == 0)
        throw_error("kernel: failed to derive validated direct-map base");

    auto prev_matches = [&](std::uint64_t prev) {
        if (!expected_prev)
            return false;
        return prev == *expected_prev || is_plausible_virt_shift(static_cast<std::int64_t>(prev - *expected_prev));
    };

    int best_score = -1;
    DirectMapChoice best;
    for (const auto& [base, s, t] : tasks_behind_link(next, l.tasks, max)) {
        if (t + l.comm + 16 >= max)
            continue;
        const auto pid = read_value<std::uint32_t>(layer, t + l.pid);
        const auto tgid = read_value<std::uint32_t>(layer, t + l.tgid);
        const auto next2 = read_value<std::uint64_t>(layer, s + onward_word);
        const auto prev2 = read_value<std::uint64_t>(layer, s + back_word);
        std::uint8_t comm[16];
        if (!pid || !tgid || !next2 || !prev2 || !read_exact(layer, t + l.comm, comm, sizeof comm))
            continue;

        int score = 0;
        if (plausible_pid(*pid))
            score += 2;
        if (plausible_pid(*tgid))
            score += 1;
        if (comm_printable(comm))
            score += 3;
        if (prev_matches(*prev2))
            score += 4;
        // The second task links back to the first.
        if (*next2 > base) {
            const std::uint64_t s2 = *next2 - base;
            if (s2 >= l.tasks && s2 < max) {
                const std::uint64_t t2 = s2 - l.tasks;
                const auto pid_b = read_value<std::uint32_t>(layer, t2 + l.pid);
                const auto tgid_b = read_value<std::uint32_t>(layer, t2 + l.tgid);
                const auto prev_b = read_value<std::uint64_t>(layer, s2 + back_word);
                std::uint8_t comm_b[16];
                if (pid_b && tgid_b && prev_b && read_exact(layer, t2 + l.comm, comm_b, sizeof comm_b) &&
                    plausible_pid(*pid_b) && plausible_pid(*tgid_b) && comm_printable(comm_b) && *prev_b == next)
                    score += 4;
            }
        }
        log::debug("direct-map candidate base={:#x} first_task_pa={:#x} pid={} tgid={} comm='{}' prev={:#x} score={}",
                   base, t, *pid, *tgid, shown_name(comm_text(comm)), *prev2, score);
        if (score > best_score) {
            best_score = score;
            best.base = base;
            best.first_prev = *prev2;
        }
        if (score > kDirectMapEnough)
            break;
    }
    if (best.base != 0)
        log::debug("direct_map_base = {:#x} (sample PA = {:#x})", best.base, next - best.base);
    return best;
}

// The kernel's own page_offset_base (the start of its direct map, which
// every address translation of the kernel reads), read through the kernel
// image: at its ISF address moved by the physical shift. Empty with the
// reason in `why` when the ISF does not place it, it cannot be read, or it
// holds no base the direct map can have.
std::optional<std::uint64_t> read_page_offset_base(const PhysicalLayer& layer, const IsfSymbols& isf,
                                                   std::int64_t kaslr_phys, std::string& why)
{
    const SymbolInfo* symbol = isf.find_symbol("page_offset_base");
    if (symbol == nullptr) {
        why = "the ISF does not place page_offset_base";
        return std::nullopt;
    }
    const std::uint64_t pa = image_offset(symbol->address) + static_cast<std::uint64_t>(kaslr_phys);
    const auto value = read_value<std::uint64_t>(layer, pa);
    if (!value) {
        why = fmt::format("page_offset_base (PA {:#x}) cannot be read", pa);
        return std::nullopt;
    }
    if (!possible_direct_map_base(*value)) {
        why = fmt::format("page_offset_base (PA {:#x}) holds {:#x}, where no direct map can start (1 GiB "
                          "aligned, from {:#x} to below {:#x})",
                          pa, *value, kLowestPageOffset, kDirectMapCeiling);
        return std::nullopt;
    }
    return *value;
}

// The direct-map base of a kernel whose init_task links are damaged
// (InitTaskHit::links_damaged, the ISF's init_task known): no task gives it,
// so the kernel's own page_offset_base is read; failing that, it is left 0
// (unresolved) with the reason in the note. Never refused: the rest of the
// kernel is read through its page table.
DirectMapChoice direct_map_base_past_damaged_links(const PhysicalLayer& layer, const IsfSymbols& isf,
                                                   const InitTaskHit& hit,
                                                   std::optional<std::uint64_t> expected_prev,
                                                   std::int64_t kaslr_phys)
{
    DirectMapChoice choice;
    choice.note = fmt::format("init_task's task-list words are no list's (tasks.next {:#x}, tasks.prev {:#x})",
                              hit.next, hit.prev);
    std::string why = "the ISF has no init_task to place page_offset_base by";
    const std::optional<std::uint64_t> variable =
        expected_prev ? read_page_offset_base(layer, isf, kaslr_phys, why) : std::nullopt;
    if (variable) {
        choice.base = *variable;
        choice.from_variable = true;
        log::info("kernel: {}; the direct-map base {:#x} is read from the kernel's page_offset_base", choice.note,
                  *variable);
        return choice;
    }
    choice.note = fmt::format("{}, and {}", choice.note, why);
    log::warn("kernel: the direct-map base is unresolved: {}", choice.note);
    return choice;
}

// Stage 8: the direct-map base. init_task.tasks.next (`hit.next`) lies in
// the direct map when the list holds another task, and the base is found
// by testing it. Before the kernel's first fork the list holds init_task
// alone and links to itself, in the kernel image; a first link there, or
// one that leads to no task, gives no base: the kernel's own
// page_offset_base is read instead, when the ISF places it (`init_task` in
// the ISF: the physical shift is then known). Failing that, a first link
// into the kernel image leaves the base 0 (unresolved) with the reason in
// the note; a link in the direct map that leads to no task throws
// "kernel: failed to derive validated direct-map base". A base inside the
// kernel image or anywhere else the direct map cannot start is never given.
DirectMapChoice choose_direct_map_base(const PhysicalLayer& layer, const IsfSymbols& isf, const TaskLayout& l,
                                       const InitTaskHit& hit, std::optional<std::uint64_t> expected_prev,
                                       std::int64_t kaslr_phys)
{
    const bool in_image = hit.next >= kKernelImageBase;
    if (hit.links_damaged)
        return direct_map_base_past_damaged_links(layer, isf, hit, expected_prev, kaslr_phys);
    if (hit.next == 0) {
        // Taken by its prev link alone (init_task_links): the base is had
        // from the last task, and nothing else gives one.
        DirectMapChoice found = find_direct_map_base(layer, l, hit.prev, expected_prev, 0);
        if (found.base == 0)
            throw_error("kernel: failed to derive validated direct-map base");
        return found;
    }
    // A first link below any direct map (small garbage) leads to no task.
    if (!in_image && (hit.next & ~(kGiB - 1)) != 0) {
        DirectMapChoice found = find_direct_map_base(layer, l, hit.next, expected_prev);
        if (found.base != 0)
            return found;
    }
    const std::string link_why =
        !in_image ? fmt::format("init_task.tasks.next ({:#x}) leads to no task in the direct map", hit.next)
        : hit.next == hit.prev
            ? fmt::format("init_task's task list holds no other task (init_task.tasks links to itself at {:#x})",
                          hit.next)
            : fmt::format("init_task.tasks.next ({:#x}) points into the kernel image, at no task in the direct "
                          "map",
                          hit.next);
    DirectMapChoice choice;
    // Before the first fork, init_task's own link is its running address.
    if (in_image && hit.next == hit.prev)
        choice.first_prev = hit.prev;
    std::string variable_why = "the ISF has no init_task to place page_offset_base by";
    const std::optional<std::uint64_t> variable =
        expected_prev ? read_page_offset_base(layer, isf, kaslr_phys, variable_why) : std::nullopt;
    if (variable) {
        choice.base = *variable;
        choice.from_variable = true;
        choice.note = link_why;
        log::info("kernel: {}; the direct-map base {:#x} is read from the kernel's page_offset_base", link_why,
                  *variable);
        return choice;
    }
    if (!in_image)
        throw_error("kernel: failed to derive validated direct-map base");
    choice.note = fmt::format("{}, and {}", link_why, variable_why);
    log::warn("kernel: the direct-map base is unresolved: {}; reads through the direct map go through the "
              "kernel's page table alone",
              choice.note);
    return choice;
}

// A base read from page_offset_base is held to the kernel's page table when
// that validated: the direct map holds init_task at the base plus its
// physical address. One the table maps elsewhere is refused (0, with the
// reason in the note).
void hold_variable_base_to_page_table(KernelContext& ctx, const PhysicalLayer& layer)
{
    if (!ctx.dtb_validated || ctx.direct_map_base == 0)
        return;
    const auto mapped = x86_64::PageTable{&layer, ctx.dtb_pa}.translate(ctx.direct_map_base + ctx.init_task_pa);
    if (mapped && *mapped == ctx.init_task_pa)
        return;
    ctx.direct_map_note = fmt::format("{}, and page_offset_base holds {:#x}, at which the kernel's page table "
                                      "does not map init_task (PA {:#x})",
                                      ctx.direct_map_note, ctx.direct_map_base, ctx.init_task_pa);
    ctx.direct_map_base = 0;
    log::warn("kernel: the direct-map base is unresolved: {}", ctx.direct_map_note);
}

// The banner text at a physical address: up to 512 bytes, cut at the first NUL.
std::string read_banner_at(const PhysicalLayer& layer, std::uint64_t pa)
{
    char text[512];
    const std::uint64_t got = layer.read(pa, text, sizeof text);
    if (got == 0)
        return {};
    const void* nul = std::memchr(text, 0, sizeof text);
    const std::size_t length = nul == nullptr ? sizeof text : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    return std::string(text, length);
}

// ---- probing the kernel image's possible positions -------------------------

// The task layout when the ISF has all four members; the probe needs it
// before the throwing lookups run.
std::optional<TaskLayout> task_layout_opt(const IsfSymbols& isf)
{
    const auto comm = isf.field_offset_opt("task_struct", "comm");
    const auto pid = isf.field_offset_opt("task_struct", "pid");
    const auto tgid = isf.field_offset_opt("task_struct", "tgid");
    const auto tasks = isf.field_offset_opt("task_struct", "tasks");
    if (!comm || !pid || !tgid || !tasks)
        return std::nullopt;
    TaskLayout l;
    l.comm = *comm;
    l.pid = *pid;
    l.tgid = *tgid;
    l.tasks = *tasks;
    return l;
}

// init_task's name and pid 0 at `task`, with its two task-list words as
// they read (links_damaged not judged); empty when the name or the pid is
// not in place, or a word cannot be read.
std::optional<InitTaskHit> swapper_at(const PhysicalLayer& layer, const TaskLayout& l, std::uint64_t task)
{
    std::uint8_t comm[16];
    if (!read_exact(layer, task + l.comm, comm, sizeof comm) || std::memcmp(comm, "swapper", 7) != 0 ||
        !swapper_signature(std::span<const std::uint8_t>(comm, sizeof comm)))
        return std::nullopt;
    const auto pid = read_value<std::uint32_t>(layer, task + l.pid);
    const auto next = read_value<std::uint64_t>(layer, task + l.tasks);
    const auto prev = read_value<std::uint64_t>(layer, task + l.tasks + 8);
    if (!pid || *pid != 0 || !next || !prev)
        return std::nullopt;
    return InitTaskHit{task, *next, *prev};
}

// Whether init_task's name, pid and links (init_task_links) are in place
// for a task at `task`; `expected`: the ISF address of init_task.tasks.
std::optional<InitTaskHit> init_task_at(const PhysicalLayer& layer, const TaskLayout& l, std::uint64_t task,
                                        std::uint64_t expected)
{
    const std::optional<InitTaskHit> swapper = swapper_at(layer, l, task);
    if (!swapper)
        return std::nullopt;
    return init_task_links(layer, l, task, swapper->next, swapper->prev, expected);
}

// The addresses `offset` + a multiple of 2 MiB (modulo 2^64) that lie in
// captured memory, lowest first, at most kMaxImagePositions of them.
std::vector<std::uint64_t> image_positions(const PhysicalLayer& layer, std::uint64_t offset)
{
    constexpr auto align = static_cast<std::uint64_t>(kKaslrAlign);
    std::vector<std::uint64_t> out;
    for (const auto& [start, end] : scan_ranges(layer)) {
        const std::uint64_t first = start + (offset % align + align - start % align) % align;
        if (first < start) // past the top of the address space
            continue;
        for (std::uint64_t pa = first; pa < end; pa += align) {
            if (out.size() >= kMaxImagePositions) {
                log::debug("kernel probe: more than {} positions; the rest is left to the scans", kMaxImagePositions);
                return out;
            }
            out.push_back(pa);
            if (pa > UINT64_MAX - align)
                break;
        }
    }
    return out;
}

// What probing the kernel image's possible positions found.
struct ImageProbe {
    std::vector<BannerCandidate> banners; // banners at linux_banner, one per position, scored
    InitTaskHit init_task;                // at the lowest position holding both
};

// The kernel image is loaded at a 2 MiB-aligned physical address, so
// linux_banner and init_task lie at their image offsets moved by a
// multiple of 2 MiB. Each position is tried with a 14-byte read; where the
// banner is in place, init_task is checked too. A few thousand small reads
// for any dump size, against whole-dump scans. Empty when no position holds
// both (the ISF does not fit the dump, or the image was not captured).
// Where no position holds init_task with its links, the lowest position
// holding the banner and, at the same shift, init_task's name and pid 0 is
// taken with its links marked damaged: the banner, the name and the pid
// place the kernel, and two damaged words of one list refuse no dump (the
// list is then a cut).
std::optional<ImageProbe> probe_kernel_image(const PhysicalLayer& layer, const SymbolInfo& banner_symbol,
                                             const SymbolInfo& init_task, const TaskLayout& l)
{
    if (banner_symbol.address < kKernelImageBase || init_task.address < kKernelImageBase)
        return std::nullopt;
    std::optional<InitTaskHit> damaged; // the first position with init_task's links damaged
    std::optional<BannerCandidate> damaged_banner;
    const std::uint64_t banner_offset = image_offset(banner_symbol.address);
    const std::uint64_t task_offset = image_offset(init_task.address);
    const std::vector<std::uint64_t> positions = image_positions(layer, banner_offset);
    std::optional<ImageProbe> probe;
    for (const std::uint64_t pa : positions) {
        char head[kBannerPrefix.size()];
        if (!read_exact(layer, pa, head, sizeof head) || std::string_view(head, sizeof head) != kBannerPrefix)
            continue;
        const std::uint64_t shift = pa - banner_offset; // modulo 2^64
        const std::uint64_t task = task_offset + shift;
        const auto hit = init_task_at(layer, l, task, init_task.address + l.tasks);
        log::debug("kernel probe: banner @ PA {:#x}, init_task @ PA {:#x} {}", pa, task,
                   hit ? "in place" : "not in place");
        if (!hit) {
            if (!damaged && (damaged = swapper_at(layer, l, task))) {
                damaged->links_damaged = true;
                damaged_banner = read_banner_candidate(layer, pa);
            }
            continue;
        }
        if (!probe) {
            probe.emplace();
            probe->init_task = *hit;
        }
        probe->banners.push_back(read_banner_candidate(layer, pa));
    }
    if (!probe && damaged) {
        log::warn("kernel: init_task (PA {:#x}) is in place by the banner, its name and pid 0, but its task-list "
                  "words are no list's (tasks.next {:#x}, tasks.prev {:#x}): it is taken, and its task list read "
                  "as a cut",
                  damaged->task, damaged->next, damaged->prev);
        probe.emplace();
        probe->init_task = *damaged;
        probe->banners.push_back(*damaged_banner);
    }
    if (!probe) {
        log::debug("kernel probe: no kernel image at any of {} 2 MiB positions", positions.size());
        return std::nullopt;
    }
    score_banner_candidates(probe->banners);
    log::debug("kernel probe: {} position(s) of {} hold the kernel image; init_task @ PA {:#x}",
               probe->banners.size(), positions.size(), probe->init_task.task);
    return probe;
}

// ---- the steps of resolve_kernel --------------------------------------------

// The banner an ISF carries for the build it describes (linux_banner's
// constant data), cut as the banner scan cuts the dump's; empty when it has
// none.
std::string isf_banner(const IsfSymbols& isf)
{
    const auto it = isf.constant_data.find("linux_banner");
    if (it == isf.constant_data.end())
        return {};
    const std::string& bytes = it->second;
    return bytes.substr(0, std::min(bytes.find_first_of(std::string_view("\0\n\r", 3)), std::size_t{512}));
}

// The first line of a banner (the ISF's constant and the scan cut there).
std::string_view banner_line(std::string_view text)
{
    return text.substr(0, std::min(text.find_first_of(std::string_view("\0\n\r", 3)), text.size()));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where two texts that are the same but for white space first differ, or
// empty when they differ otherwise (or not at all).
std::string white_space_difference(std::string_view a, std::string_view b)
{
    if (a == b)
        return {};
    std::string squeezed_a, squeezed_b;
    for (const char c : a)
        if (!is_space(c))
            squeezed_a.push_back(c);
    for (const char c : b)
        if (!is_space(c))
            squeezed_b.push_back(c);
    if (squeezed_a != squeezed_b)
        return {};
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    const auto byte = [](std::string_view text, std::size_t i) {
        return i < text.size() ? fmt::format("{:#04x}", static_cast<unsigned char>(text[i])) : std::string("its end");
    };
    return fmt::format("; the two differ only in white space, first at byte {} (ISF {}, dump {})", at,
                       byte(a, at), byte(b, at));
}

// The banner the dump shows for its kernel when the ISF's is not found
// where the ISF puts it: the best-scoring candidate whose text is not the
// ISF's own (that text lies in ordinary memory), else the best one; null
// when there is none.
std::optional<BannerCandidate> dump_banner(const std::vector<BannerCandidate>& candidates, std::string_view own)
{
    const BannerCandidate* best = select_best_banner(candidates);
    if (best == nullptr)
        return std::nullopt;
    if (own.empty() || best->text != own)
        return *best;
    std::vector<BannerCandidate> others;
    for (const BannerCandidate& c : candidates)
        if (c.text != own)
            others.push_back(c);
    const BannerCandidate* other = select_best_banner(others);
    return other != nullptr ? *other : *best;
}

std::string dump_banner_text(const std::vector<BannerCandidate>& candidates, std::string_view own)
{
    const auto banner = dump_banner(candidates, own);
    return banner ? banner->text : std::string();
}

// Why an ISF that is checked by its text alone (it has no init_task to
// place) does not describe the dumped kernel, or empty. The ISF's own
// banner is compared whole with the dump's, so another build of the same
// release (another flavour, a rebuild) is seen too; an ISF without one is
// held to its release alone.
std::string isf_text_mismatch(const std::vector<BannerCandidate>& candidates, const IsfSymbols& isf)
{
    const BannerCandidate* best = select_best_banner(candidates);
    const std::string text = best != nullptr ? best->text : std::string();
    if (text.empty())
        return {};
    log::debug("Dump banner: {}", text);
    if (const std::string own = isf_banner(isf); !own.empty()) {
        if (!same_build_banner(own, text))
            return fmt::format("the ISF describes another kernel build ('{}') than the dump runs ('{}'){}", own,
                               text, white_space_difference(own, text));
        return {};
    }
    if (!isf.kernel_release.empty() && text.find(isf.kernel_release) == std::string::npos)
        return fmt::format("the ISF is for kernel {}, not the one the dump runs ('{}')", isf.kernel_release, text);
    return {};
}

// Which of the ISF's own addresses hold the kernel it describes. Where
// init_task lies is not enough: the flavours of one release (a generic and
// a cloud kernel) put it at the same address and little else there. The
// kernel is found when its data lies where the ISF puts it too: its banner
// at linux_banner, or its name in init_uts_ns.
struct IsfFit {
    bool banner = false;    // "Linux version " at linux_banner, at some 2 MiB-aligned image position
    bool init_task = false; // init_task found at its ISF offset moved by a 2 MiB-aligned shift
    bool root = false;      // the page-table root validated through linux_banner
    bool uts = false;       // a Linux uts name at init_uts_ns, moved by init_task's shift
    bool found() const { return banner || root || uts; }
    // Every address the ISF was held to holds what it says.
    bool proven() const { return init_task && root && uts; }
};

// Whether some 2 MiB-aligned position of the kernel image holds the banner
// prefix at linux_banner's offset.
bool banner_at_image_position(const PhysicalLayer& layer, const SymbolInfo& banner_symbol)
{
    if (banner_symbol.address < kKernelImageBase)
        return false;
    for (const std::uint64_t pa : image_positions(layer, image_offset(banner_symbol.address))) {
        char head[kBannerPrefix.size()];
        if (read_exact(layer, pa, head, sizeof head) && std::string_view(head, sizeof head) == kBannerPrefix)
            return true;
    }
    return false;
}

// Whether init_task was found at its ISF offset moved by a 2 MiB-aligned
// shift, a position the kernel image can be loaded at.
bool init_task_in_place(const KernelContext& ctx, const SymbolInfo& init_task)
{
    return init_task.address >= kKernelImageBase &&
           ((ctx.init_task_pa - image_offset(init_task.address)) & static_cast<std::uint64_t>(kKaslrAlign - 1)) == 0;
}

IsfFit isf_fit(const PhysicalLayer& layer, const KernelContext& ctx, const SymbolInfo& banner_symbol,
               const SymbolInfo& init_task, const UtsName& uts)
{
    IsfFit fit;
    fit.uts = uts.read;
    fit.init_task = init_task_in_place(ctx, init_task);
    fit.root = ctx.dtb_validated;
    fit.banner = banner_at_image_position(layer, banner_symbol);
    log::debug("ISF fit: banner at linux_banner {}, init_task in place {}, page-table root validated {}, "
               "init_uts_ns in place {}",
               fit.banner, fit.init_task, fit.root, fit.uts);
    return fit;
}

// Why the ISF's kernel is not the dump's: found at none of its own
// addresses, whatever banner text lies elsewhere in memory.
std::string isf_not_found_mismatch(const std::vector<BannerCandidate>& candidates, const IsfSymbols& isf,
                                   bool init_task_in_place)
{
    const std::string own = isf_banner(isf);
    const std::string text = dump_banner_text(candidates, own);
    const std::string kNotFound = fmt::format(
        "its kernel is not found at the ISF's own addresses (no banner at linux_banner, no uts name at "
        "init_uts_ns, page-table root not validated{})",
        init_task_in_place ? "; only init_task lies there, as it does in every flavour of a release" : "");
    if (!own.empty() && !text.empty() && own != text)
        return fmt::format("the ISF describes another kernel build ('{}') than the dump runs ('{}'){}; {}", own,
                           text, white_space_difference(own, text), kNotFound);
    if (!own.empty())
        return fmt::format("the ISF describes another kernel build ('{}') than the dump runs, though that banner "
                           "text lies in the dump's memory; {}",
                           own, kNotFound);
    if (!isf.kernel_release.empty() && !text.empty() && text.find(isf.kernel_release) == std::string::npos)
        return fmt::format("the ISF is for kernel {}, not the one the dump runs ('{}'); {}", isf.kernel_release,
                           text, kNotFound);
    return fmt::format("the ISF{} does not describe the dump's kernel{}: {}",
                       isf.kernel_release.empty() ? std::string() : " for kernel " + isf.kernel_release,
                       text.empty() ? std::string() : " ('" + text + "')", kNotFound);
}

// What the kernel's own copies of its name say against the ISF.
struct IsfJudgement {
    std::string mismatch;    // KernelContext::isf_mismatch
    std::string altered;     // KernelContext::banner_altered
    std::string other_build; // KernelContext::isf_other_build
};

// The kernel's own copies of its name are the banner at linux_banner and
// the release and version strings in init_uts_ns, from which the banner was
// composed when the kernel was built; both lie in the kernel image, each at
// its own ISF address. (The image mapping and the direct map show one
// physical copy, so they are one witness, not two; banner text elsewhere in
// memory, cached logs included, may be anyone's.) The ISF is held to them:
// - its kernel found at none of its own addresses: mismatch;
// - the banner contradicted by init_uts_ns: the banner was written after
//   boot (ALTERED), whatever bytes were changed, unless init_uts_ns names
//   another release than the ISF's (mismatch). The kernel composes its
//   banner from init_uts_ns's strings and ends it with one line feed, so a
//   banner that names them but not as composed (a blank for its line feed)
//   is contradicted too. A distribution's version signature after the
//   version is the one text the banner may hold that init_uts_ns does not;
//   where the ISF's banner is this build's (it names the release and
//   version init_uts_ns names) the signature must be that banner's (the
//   kernel's banner equal to it), else it was written. An ISF banner of
//   another build says nothing of this build's signature: the another-build
//   test below decides, as it does for a banner without one;
// - the banner and init_uts_ns agree (or the banner is the only copy the
//   ISF places): that is the running kernel. Another release than the
//   ISF's is a mismatch; the same release but another build (the ISF's own
//   banner differs, beyond white space at its ends) is a caveat when
//   init_task, init_uts_ns and the page-table root all lie where the ISF
//   puts them, else a mismatch. White space the ISF's banner carries at its
//   ends and the kernel's lacks lies in the ISF alone and says nothing of
//   the dump; any other byte of the kernel's banner that is not its build's
//   was written (ALTERED).
// The texts are shown escaped: a banner that was written may hold any
// bytes, and the verdict reaches text reports and the terminal.
IsfJudgement judge_isf(const IsfFit& fit, const UtsName& uts, const std::string& at_symbol, const IsfSymbols& isf,
                       const std::vector<BannerCandidate>& candidates)
{
    IsfJudgement j;
    if (!fit.found()) {
        j.mismatch = isf_not_found_mismatch(candidates, isf, fit.init_task);
        return j;
    }
    const std::string line(banner_line(at_symbol));
    const std::string own = isf_banner(isf);
    const std::string built = build_banner(isf);
    const bool composed = uts.read && banner_composed_from_uts(at_symbol, uts);
    // init_uts_ns holds no signature: one after the version is held to the
    // ISF's banner when that banner is this build's, and then must be it.
    // The ISF of another build of the release (a rebuild "#2" read against
    // "#1") holds no signature of this build: its banner differs from the
    // kernel's whatever the signature, and the another-build test below
    // decides, signed or not (another build, INCOMPLETE; never clean).
    // What is then told of a signature written after boot: the boot log's
    // first record is the one witness of this build that holds it
    // (weigh_boot_log_banner: a signature written at linux_banner alone is
    // ALTERED there). What is not told: a signature written at linux_banner
    // and in that record alike, or after the ring wrapped past it; nothing
    // read then holds this build's signature, and the dump reads as
    // another build's, INCOMPLETE, until it is read with its own build's
    // ISF. A release or a version written in the banner, or any text after
    // it that is no one signature, is still contradicted by init_uts_ns
    // (ALTERED below, whatever the ISF).
    const std::string_view signature = composed ? banner_signature(line, uts) : std::string_view();
    const bool isf_banner_of_this_build = banner_line_names_uts(own, uts);
    const bool foreign_signature =
        !signature.empty() && isf_banner_of_this_build && !banner_is_builds(at_symbol, built);
    if (uts.read && (!composed || foreign_signature)) {
        if (!isf.kernel_release.empty() && uts.release != isf.kernel_release) {
            j.mismatch = fmt::format("the ISF is for kernel {}, but the kernel names itself {} in init_uts_ns",
                                     shown_name(isf.kernel_release), shown_name(uts.release));
            return j;
        }
        if (foreign_signature) {
            j.altered = banner_written_finding(
                fmt::format("the kernel's banner at linux_banner names release {} and version '{}' as its "
                            "init_uts_ns does, then the signature '{}', but is not the banner of its build that "
                            "the ISF carries ({})",
                            shown_name(uts.release), shown_name(uts.version), shown_name(signature.substr(1)),
                            banner_departure_text(at_symbol, built, "the build's banner")));
            return j;
        }
        if (banner_line_names_uts(line, uts)) {
            std::string_view named = line;
            while (!named.empty() && is_space(named.back()))
                named.remove_suffix(1);
            j.altered = banner_written_finding(
                fmt::format("the kernel's banner at linux_banner names release {} and version '{}' as its "
                            "init_uts_ns does, but is not the text the kernel composes from them ({})",
                            shown_name(uts.release), shown_name(uts.version),
                            banner_departure_text(at_symbol, std::string(named) + "\n",
                                                  "the banner the kernel composes")));
            return j;
        }
        j.altered = banner_written_finding(fmt::format(
            "the kernel's banner at linux_banner reads '{}', but the kernel's init_uts_ns names release {} and "
            "version '{}'{}",
            shown_name(line), shown_name(uts.release), shown_name(uts.version),
            isf_banner_of_this_build ? ", as the ISF's banner does" : ""));
        return j;
    }
    if (!line.starts_with(kBannerPrefix))
        return j; // placed by a banner elsewhere or the root alone: no copy to weigh
    const std::string running_release = uts.read ? uts.release : parse_kernel_release(line);
    const std::string_view agree = uts.read ? "; its banner and init_uts_ns agree" : "";
    if (!isf.kernel_release.empty() && running_release != isf.kernel_release) {
        j.mismatch = fmt::format("the ISF is for kernel {}, but the dump runs {} ('{}'{})",
                                 shown_name(isf.kernel_release), shown_name(running_release), shown_name(line),
                                 agree);
        return j;
    }
    if (!own.empty() && !same_build_banner(own, line)) {
        const std::string why =
            fmt::format("the ISF describes another build ('{}') of the release than the dump runs ('{}'{})",
                        shown_name(own), shown_name(line), agree);
        if (fit.proven())
            j.other_build = why + "; init_task, init_uts_ns and the page-table root lie where the ISF puts them, "
                                  "but its structure layouts are not proven to be this build's";
        else
            j.mismatch = why + "; not every address the ISF was held to holds what it says";
        return j;
    }
    if (!built.empty() && !banner_is_builds(at_symbol, built)) {
        j.altered = banner_written_finding(
            fmt::format("the kernel's banner at linux_banner is its build's but for white space that the build's "
                        "banner does not hold there ({})",
                        banner_departure_text(at_symbol, built, "the build's banner")));
        return j;
    }
    if (!own.empty() && own != line)
        log::info("kernel: the ISF's banner differs from the kernel's only in white space at its ends{}; "
                  "taken as the same build",
                  white_space_difference(own, line));
    return j;
}

// Six Error lines when the ISF does not describe the dumped kernel.
void report_mismatch(const IsfSymbols& isf, const std::string& mismatch)
{
    if (mismatch.empty())
        return;
    log::error("===========================================================");
    log::error("  ISF/dump MISMATCH! ISF is for kernel '{}' but the dump's", isf.kernel_release);
    log::error("  banner reports a different kernel. Struct field offsets");
    log::error("  WILL be wrong (silently — many bugs look like this).");
    log::error("  Pick the matching .json.xz from the symbols directory.");
    log::error("===========================================================");
}

TaskLayout read_task_layout(const IsfSymbols& isf, const SymbolInfo* init_task)
{
    TaskLayout l;
    l.size = isf.type_size("task_struct");
    l.comm = isf.field_offset("task_struct", "comm");
    l.pid = isf.field_offset("task_struct", "pid");
    l.tgid = isf.field_offset("task_struct", "tgid");
    l.tasks = isf.field_offset("task_struct", "tasks");
    if (init_task != nullptr)
        log::debug("init_task VA (pre-KASLR) = {:#x}", init_task->address);
    log::debug("task_struct: size={:#x} pid@{:#x} comm@{:#x} tasks@{:#x}", l.size, l.pid, l.comm, l.tasks);
    return l;
}

// The accepted candidates with the physical shift each implies.
std::vector<BannerHit> collect_banner_hits(const std::vector<BannerCandidate>& candidates,
                                           const SymbolInfo* banner_symbol)
{
    std::vector<BannerHit> hits;
    for (const BannerCandidate& c : candidates) {
        if (c.score < 0)
            continue;
        const std::int64_t shift =
            banner_symbol != nullptr ? static_cast<std::int64_t>(c.pa - image_offset(banner_symbol->address)) : 0;
        hits.push_back({c.pa, shift});
    }
    log::debug("Banner string found at {} location(s)", hits.size());
    for (const BannerHit& h : hits)
        log::debug("  banner @ PA {:#x} shift={:#x} 2MB-aligned={}", h.pa, h.shift,
                   (static_cast<std::uint64_t>(h.shift) & 0x1FFFFF) == 0);
    return hits;
}

// The anchors kernel identification rests on: the banner candidates and
// init_task, from the probe when it finds the image, else from one
// whole-dump pass (which skips the banners already given).
struct Anchors {
    std::vector<BannerCandidate> banners;
    std::optional<InitTaskHit> init_task; // empty: the pass found no valid signature
    std::vector<std::uint64_t> swapper_comms;
};

Anchors find_anchors(const PhysicalLayer& layer, const IsfSymbols& isf, const std::vector<BannerCandidate>* given,
                     KernelSearch search)
{
    const SymbolInfo* init_task = isf.find_symbol("init_task");
    const SymbolInfo* banner_symbol = isf.find_symbol("linux_banner");
    Anchors anchors;
    if (search == KernelSearch::probe_first && init_task != nullptr && banner_symbol != nullptr) {
        if (const auto l = task_layout_opt(isf)) {
            if (auto probe = probe_kernel_image(layer, *banner_symbol, *init_task, *l)) {
                anchors.banners = given != nullptr ? *given : std::move(probe->banners);
                anchors.init_task = probe->init_task;
                return anchors;
            }
        }
    }
    DumpScan scan = scan_dump_for_kernel(layer, given == nullptr);
    anchors.banners = given != nullptr ? *given : std::move(scan.banners);
    anchors.swapper_comms = std::move(scan.swapper_comms);
    return anchors;
}

// Stage 9: the page-table root, which may also correct both shifts.
void resolve_page_table(KernelContext& ctx, const PhysicalLayer& layer, const IsfSymbols& isf,
                        const SymbolInfo* init_task, const std::vector<BannerHit>& hits,
                        std::optional<std::int64_t> measured_virt, std::uint64_t proven_direct_map_base)
{
    if (init_task == nullptr) {
        log::debug("BTF-only ISF: skipping symbolic DTB resolution");
        ctx.dtb_pa = 0;
        ctx.dtb_validated = false;
        ctx.dtb_strategy = "btf-types-only";
        return;
    }
    try {
        DtbHints hints;
        hints.kaslr_virt = measured_virt;
        hints.direct_map_base = proven_direct_map_base;
        const DtbResult dtb = resolve_dtb(layer, isf, ctx.init_task_pa, hits, hints);
        ctx.dtb_pa = dtb.dtb;
        ctx.dtb_strategy = dtb.strategy;
        ctx.dtb_validated = dtb.validated;
        if (dtb.validated) {
            ctx.kaslr_phys = dtb.kaslr_phys;
            ctx.kaslr_virt = dtb.kaslr_virt;
            log::debug("DTB walks to banner OK — kernel-VA reads enabled");
        }
        ctx.init_task_va = init_task->address + static_cast<std::uint64_t>(ctx.kaslr_virt);
    } catch (const std::exception& e) {
        log::warn("DTB resolution failed: {} — kernel-VA reads disabled", e.what());
        ctx.dtb_pa = 0;
        ctx.dtb_validated = false;
        ctx.dtb_strategy = "none";
    }
}

// Stage 10: the text at linux_banner when the physical shift is known (a
// types-only ISF leaves it 0) and it reads as a banner, else the first hit
// that reads as one.
// Bytes at linux_banner that are not a banner (an ISF of another build puts
// the symbol elsewhere) are never shown as one.
// With the ISF's symbols, the fallback is the dump's own banner as the
// mismatch names it.
std::string read_kernel_banner(const PhysicalLayer& layer, const std::string& at_symbol, bool with_symbols,
                               const std::vector<BannerCandidate>& candidates, const IsfSymbols& isf,
                               const std::vector<BannerHit>& hits)
{
    if (std::string_view(at_symbol).substr(0, kBannerPrefix.size()) == kBannerPrefix)
        return at_symbol;
    if (with_symbols) {
        const auto banner = dump_banner(candidates, isf_banner(isf));
        return banner ? read_banner_at(layer, banner->pa) : std::string();
    }
    for (const BannerHit& h : hits) {
        std::string text = read_banner_at(layer, h.pa);
        if (std::string_view(text).substr(0, kBannerPrefix.size()) == kBannerPrefix)
            return text;
    }
    return {};
}

} // namespace

bool isf_kernel_in_place(const PhysicalLayer& layer, const IsfSymbols& isf)
{
    const SymbolInfo* init_task = isf.find_symbol("init_task");
    const SymbolInfo* banner_symbol = isf.find_symbol("linux_banner");
    const auto l = task_layout_opt(isf);
    if (init_task == nullptr || banner_symbol == nullptr || !l)
        return false;
    const auto probe = probe_kernel_image(layer, *banner_symbol, *init_task, *l);
    if (!probe)
        return false;
    // The kernel's name where the ISF puts init_uts_ns, when it is there,
    // names the ISF's release: another flavour may share the two addresses
    // above.
    const auto shift = static_cast<std::int64_t>(probe->init_task.task - image_offset(init_task->address));
    const UtsName uts = read_init_uts(layer, isf, shift);
    return !uts.read || isf.kernel_release.empty() || uts.release == isf.kernel_release;
}

std::uint64_t init_mm_pgd_isf_address(const IsfSymbols& isf)
{
    const SymbolInfo* init_mm = isf.find_symbol("init_mm");
    const std::optional<std::uint64_t> pgd = isf.field_offset_opt("mm_struct", "pgd");
    if (init_mm == nullptr || !pgd)
        return 0;
    return init_mm->address + *pgd;
}

KernelContext resolve_kernel(const PhysicalLayer& layer, const IsfSymbols& isf,
                             const std::vector<BannerCandidate>* banners, KernelSearch search)
{
    KernelContext ctx;
    ctx.init_mm_pgd_isf = init_mm_pgd_isf_address(isf);

    // 1. Symbols.
    const SymbolInfo* init_task = isf.find_symbol("init_task");
    if (init_task == nullptr)
        log::warn("ISF has no `init_task` symbol — running in BTF/types-only mode. Process listing will work via "
                  "direct-map; kernel-VA reads (kallsyms, modules, dmesg, DTB walks) will be limited.");
    const SymbolInfo* banner_symbol = isf.find_symbol("linux_banner");

    // 2. Where the kernel's banner and init_task lie; then the release check.
    Anchors anchors = find_anchors(layer, isf, banners, search);
    if (banner_symbol != nullptr && init_task == nullptr) {
        ctx.isf_mismatch = isf_text_mismatch(anchors.banners, isf);
        report_mismatch(isf, ctx.isf_mismatch);
    }

    // 3-4. Layout and banner hits.
    const TaskLayout l = read_task_layout(isf, init_task);
    const std::vector<BannerHit> hits = collect_banner_hits(anchors.banners, banner_symbol);

    // 5-6. init_task by its name, pid 0 and its links.
    const InitTaskHit hit =
        anchors.init_task ? *anchors.init_task
                          : find_init_task(layer, l, anchors.swapper_comms,
                                           init_task != nullptr ? std::optional(init_task->address + l.tasks)
                                                                : std::nullopt);

    // 7. Physical shift: where init_task lies against its link-time offset.
    if (init_task != nullptr) {
        ctx.kaslr_phys = static_cast<std::int64_t>(hit.task - image_offset(init_task->address));
        log::debug("phys_shift candidate = {:#x} (low bits {:#x})", ctx.kaslr_phys,
                   static_cast<std::uint64_t>(ctx.kaslr_phys) & 0x1FFFFF);
    }
    ctx.init_task_pa = hit.task;
    log::debug("init_task @ PA {:#x} (KASLR shift = {:#x})", ctx.init_task_pa, ctx.kaslr_phys);
    if (!hit.links_damaged && (hit.next == 0 || hit.prev == 0))
        log::warn("kernel: init_task (PA {:#x}) has tasks.{} 0; its tasks.{} ({:#x}) leads to a task that links back "
                  "to it, so it is taken, and its task list is walked from that side",
                  hit.task, hit.next == 0 ? "next" : "prev", hit.next == 0 ? "prev" : "next",
                  hit.next == 0 ? hit.prev : hit.next);

    // 8. Direct-map base; the first task's tasks.prev is the running address
    // of init_task.tasks, which gives the virtual shift.
    std::optional<std::uint64_t> expected_prev;
    if (init_task != nullptr)
        expected_prev = init_task->address + l.tasks;
    const DirectMapChoice dm = choose_direct_map_base(layer, isf, l, hit, expected_prev, ctx.kaslr_phys);
    ctx.direct_map_base = dm.base;
    ctx.direct_map_note = dm.note;

    std::optional<std::int64_t> measured_virt;
    if (expected_prev) {
        const auto shift = static_cast<std::int64_t>(dm.first_prev - *expected_prev);
        if (is_plausible_virt_shift(shift)) {
            measured_virt = shift;
            log::debug("virt_shift = {:#x} (first task's tasks.prev {:#x})", shift, dm.first_prev);
        } else {
            log::debug("first task's tasks.prev {:#x} gives no plausible virtual shift; searching through the "
                       "page table",
                       dm.first_prev);
        }
    }
    // Until the page table says otherwise, the measured shift or, failing
    // that, the physical one.
    ctx.kaslr_virt = measured_virt.value_or(ctx.kaslr_phys);
    ctx.init_task_va = init_task != nullptr   ? init_task->address + static_cast<std::uint64_t>(ctx.kaslr_virt)
                       : ctx.direct_map_base != 0 ? ctx.direct_map_base + ctx.init_task_pa
                                                  : 0;

    // 9-10. Page-table root (told the base only when the task links proved
    // it), then the banner.
    resolve_page_table(ctx, layer, isf, init_task, hits, measured_virt, dm.from_variable ? 0 : dm.base);
    if (dm.from_variable)
        hold_variable_base_to_page_table(ctx, layer);
    std::string at_symbol;
    if (banner_symbol != nullptr && init_task != nullptr)
        at_symbol = read_banner_at(layer, image_offset(banner_symbol->address) +
                                              static_cast<std::uint64_t>(ctx.kaslr_phys));
    ctx.banner = read_kernel_banner(layer, at_symbol, banner_symbol != nullptr && init_task != nullptr,
                                    anchors.banners, isf, hits);

    // 11. Whether the ISF describes this kernel: held to the kernel the dump
    // holds at the ISF's own addresses, not to banner text anywhere in memory.
    if (banner_symbol != nullptr && init_task != nullptr) {
        // The ISF's data is read where init_task puts the image only when
        // that is a position the image can have (2 MiB-aligned): an ISF
        // whose every address is a few bytes off would read the kernel's
        // own data at an impossible shift.
        const bool image_placed = init_task_in_place(ctx, *init_task);
        const UtsName uts = image_placed ? read_init_uts(layer, isf, ctx.kaslr_phys) : UtsName{};
        const IsfFit fit = isf_fit(layer, ctx, *banner_symbol, *init_task, uts);
        if (!fit.found() && !anchors.banners.empty())
            log::debug("Dump banner: {}", dump_banner_text(anchors.banners, isf_banner(isf)));
        IsfJudgement judged =
            judge_isf(fit, uts, image_placed || fit.root ? at_symbol : std::string(), isf, anchors.banners);
        ctx.isf_mismatch = std::move(judged.mismatch);
        ctx.banner_altered = std::move(judged.altered);
        ctx.isf_other_build = std::move(judged.other_build);
        report_mismatch(isf, ctx.isf_mismatch);
        if (!ctx.banner_altered.empty()) {
            log::warn("kernel: {}", ctx.banner_altered);
            // The banner as the kernel holds it now, whatever its first bytes.
            if (!at_symbol.empty())
                ctx.banner = at_symbol;
        }
        if (!ctx.isf_other_build.empty())
            log::error("kernel: {}", ctx.isf_other_build);
    }
    place_kernel_image_span(ctx, isf);
    return ctx;
}

} // namespace orvik::linux
