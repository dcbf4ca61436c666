#include "linux/logs/bash_history.hpp"

#include "base/log.hpp"
#include "linux/logs/shell_history_parse.hpp"
#include "memory/paging.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/kernel_object.hpp"

#include <algorithm>
#include <cstring>
#include <set>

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

std::vector<BashCmd> scan_history_entries(const x86_64::PageTable& table, std::uint64_t start, std::uint64_t end)
{
    std::vector<BashCmd> rows;
    if (end <= start || end - start < kRecord)
        return rows;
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
            if (!looks_like_command(text) || is_env_assignment(text))
                continue;
            taken.insert(line);
            rows.push_back(BashCmd{std::move(text), digits.empty() ? std::string() : iso_from_epoch_string(digits),
                                   start + at + o});
        }
    }
    return rows;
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
