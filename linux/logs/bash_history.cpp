#include "linux/logs/bash_history.hpp"

#include "base/log.hpp"
#include "linux/logs/shell_history_parse.hpp"
#include "memory/paging.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/kernel_object.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

namespace orvik::linux {

namespace {

constexpr std::uint64_t kChunk = 1 << 20;
constexpr std::uint64_t kRecord = 24;
constexpr std::uint64_t kMaxLine = 1024;
constexpr std::uint64_t kMaxStamp = 32;

std::uint64_t word_at(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The text at `va` up to the first NUL, at most `max` bytes, never past `end`.
std::string text_at(const x86_64::PageTable& table, std::uint64_t va, std::uint64_t end, std::uint64_t max)
{
    const std::uint64_t n = std::min(max, end - va);
    std::string buffer(n, '\0');
    table.read(va, reinterpret_cast<std::uint8_t*>(buffer.data()), n);
    const std::size_t nul = buffer.find('\0');
    if (nul != std::string::npos)
        buffer.resize(nul);
    return buffer;
}

bool is_env_assignment(const std::string& text)
{
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq < 1 || eq > 32)
        return false;
    for (std::size_t i = 0; i < eq; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_'))
            return false;
    }
    return true;
}

// The timestamp text's digits, or false when the text is not '#' and 1 to
// 15 digits.
bool stamp_digits(const std::string& text, std::string& digits)
{
    if (text.size() < 2 || text.size() > 16 || text[0] != '#')
        return false;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    digits = text.substr(1);
    return true;
}

} // namespace

bool resolve_shell_heap(const KernelView& view, const Process& process, ShellHeap& heap, bool* oversized)
{
    if (oversized != nullptr)
        *oversized = false;
    if (process.mm == 0 || process.task_va == 0 || view.layer == nullptr || view.symbols == nullptr ||
        view.kernel == nullptr)
        return false;
    const KernelObject mm(view, "mm_struct", process.mm);
    const KRead<std::uint64_t> pgd = mm.u64("pgd");
    const KRead<std::uint64_t> start = mm.u64("start_brk");
    const KRead<std::uint64_t> end = mm.u64("brk");
    if (!pgd || !start || !end)
        return false;
    const std::uint64_t base = view.kernel->direct_map_base;
    if (base == 0 || *pgd < base || *start == 0 || *start >= *end)
        return false;
    if (*end - *start > kMaxShellHeapSize) {
        if (oversized != nullptr)
            *oversized = true;
        heap = ShellHeap{*start, *end, *pgd - base};
        return false;
    }
    heap = ShellHeap{*start, *end, *pgd - base};
    return true;
}

namespace {

// A record found by its shape, with what ordering and filtering need.
struct Candidate {
    BashCmd row;
    bool assignment = false;           // the text looks like NAME=value
    std::optional<std::uint64_t> epoch; // its timestamp, when it has one
};

// The records of a heap range in increasing address order.
std::vector<Candidate> scan_records(const x86_64::PageTable& table, std::uint64_t start, std::uint64_t end)
{
    std::vector<Candidate> rows;
    const std::uint64_t size = end - start;
    std::set<std::uint64_t> taken;
    // Each chunk carries the 16 bytes after it so a record never straddles.
    std::vector<std::uint8_t> chunk(kChunk + 16);
    for (std::uint64_t at = 0; at + kRecord <= size; at += kChunk) {
        const std::uint64_t span = std::min<std::uint64_t>(kChunk + 16, size - at);
        table.read(start + at, chunk.data(), span);
        for (std::uint64_t o = 0; o < kChunk && o + kRecord <= span; o += 8) {
            const std::uint64_t line = word_at(&chunk[o]);
            const std::uint64_t ts = word_at(&chunk[o + 8]);
            const std::uint64_t data = word_at(&chunk[o + 16]);
            if (line < start || line >= end || data != 0 || taken.count(line) != 0)
                continue;
            std::string digits;
            if (ts != 0) {
                if (ts < start || ts >= end)
                    continue;
                if (!stamp_digits(text_at(table, ts, end, kMaxStamp), digits))
                    continue;
            }
            std::string text = text_at(table, line, end, kMaxLine);
            if (!looks_like_command(text))
                continue;
            taken.insert(line);
            Candidate c;
            c.assignment = is_env_assignment(text);
            if (!digits.empty()) {
                c.row.timestamp = iso_from_epoch_string(digits);
                std::uint64_t value = 0;
                const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
                if (ec == std::errc() && p == digits.data() + digits.size())
                    c.epoch = value;
            }
            c.row.command = std::move(text);
            c.row.heap_address = start + at + o;
            rows.push_back(std::move(c));
        }
    }
    return rows;
}

// bash keeps its history as an array of HIST_ENTRY pointers in the order the
// commands were entered (the_history, allocated in the heap). The longest run
// of consecutive heap words that each point at a different record found
// above is taken as that array: the row indexes in the shell's order. A run
// of fewer than two words says nothing about order and is not used.
std::vector<std::size_t> find_history_list(const x86_64::PageTable& table, std::uint64_t start, std::uint64_t end,
                                           const std::vector<Candidate>& rows)
{
    if (rows.size() < 2)
        return {};
    std::unordered_map<std::uint64_t, std::size_t> index;
    index.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        index.emplace(rows[i].row.heap_address, i);
    // The run each row last joined, so that a pointer repeated within one
    // run ends it (an array names each entry once).
    std::vector<std::size_t> joined(rows.size(), 0);
    std::size_t run_id = 1;
    std::vector<std::size_t> run;
    std::vector<std::size_t> best;
    const auto close_run = [&] {
        if (run.size() > best.size())
            best = run;
        run.clear();
        ++run_id;
    };
    const std::uint64_t size = end - start;
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint64_t at = 0; at + 8 <= size; at += kChunk) {
        const std::uint64_t span = std::min<std::uint64_t>(kChunk, size - at) & ~std::uint64_t{7};
        table.read(start + at, chunk.data(), span);
        for (std::uint64_t o = 0; o < span; o += 8) {
            const auto it = index.find(word_at(&chunk[o]));
            if (it == index.end()) {
                if (!run.empty())
                    close_run();
                continue;
            }
            if (joined[it->second] == run_id)
                close_run();
            joined[it->second] = run_id;
            run.push_back(it->second);
        }
    }
    close_run();
    if (best.size() < 2)
        return {};
    return best;
}

} // namespace

std::vector<BashCmd> scan_history_entries(const x86_64::PageTable& table, std::uint64_t start, std::uint64_t end)
{
    if (end <= start || end - start < kRecord)
        return {};
    std::vector<Candidate> rows = scan_records(table, start, end);
    const std::vector<std::size_t> list = find_history_list(table, start, end, rows);
    if (list.empty()) {
        std::vector<BashCmd> out;
        for (Candidate& c : rows)
            if (!c.assignment)
                out.push_back(std::move(c.row));
        return out;
    }
    std::vector<bool> named(rows.size(), false);
    for (const std::size_t i : list)
        named[i] = true;

    // The named entries in the shell's order.
    std::vector<Candidate> ordered;
    ordered.reserve(rows.size());
    for (const std::size_t i : list) {
        rows[i].row.in_history_array = true;
        ordered.push_back(std::move(rows[i]));
    }
    // The others, less what only looks like an environment string: timed
    // ones by their timestamps (address order within one second), each just
    // before the first named entry later than it; then the untimed in
    // address order.
    std::vector<Candidate> timed;
    std::vector<Candidate> untimed;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (named[i] || rows[i].assignment)
            continue;
        (rows[i].epoch ? timed : untimed).push_back(std::move(rows[i]));
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Candidate& a, const Candidate& b) { return *a.epoch < *b.epoch; });
    std::vector<BashCmd> out;
    out.reserve(ordered.size() + timed.size() + untimed.size());
    std::size_t next = 0;
    for (Candidate& c : ordered) {
        while (c.epoch && next < timed.size() && *timed[next].epoch < *c.epoch)
            out.push_back(std::move(timed[next++].row));
        out.push_back(std::move(c.row));
    }
    for (; next < timed.size(); ++next)
        out.push_back(std::move(timed[next].row));
    for (Candidate& c : untimed)
        out.push_back(std::move(c.row));
    return out;
}

std::vector<BashCmd> scan_bash_history(const KernelView& view, const Process& process)
{
    if (process.comm != "bash")
        return {};
    ShellHeap heap;
    bool oversized = false;
    if (!resolve_shell_heap(view, process, heap, &oversized)) {
        if (oversized)
            log::warn("bash_history: pid {} heap too large ({} MB) — skipping", process.pid,
                      (heap.end - heap.start) >> 20);
        return {};
    }
    log::info("bash_history: pid {} scanning heap [{:#x}..{:#x}] ({} KB)", process.pid, heap.start, heap.end,
              (heap.end - heap.start) >> 10);
    const x86_64::PageTable table{view.layer, heap.root};
    std::vector<BashCmd> rows = scan_history_entries(table, heap.start, heap.end);
    log::info("bash_history: pid {} recovered {} candidate command(s)", process.pid, rows.size());
    return rows;
}

} // namespace orvik::linux
