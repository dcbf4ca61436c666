#include "linux/search/yara_scan.hpp"

#include "base/log.hpp"
#include "linux/process/vma.hpp"
#include "linux/search/yara_rules.hpp"
#include "linux/shared_lists.hpp"
#include "memory/paging.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>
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

namespace {

struct ScanState {
    std::uint32_t pid = 0;
    std::string comm;
    std::uint64_t vma_start = 0;
    std::uint64_t chunk_offset = 0;
    std::vector<std::uint8_t> chunk;
    std::vector<YaraHit>* hits = nullptr;

    bool full() const { return hits->size() >= kYaraHitCap; }

    void append(const char* rule, const char* string, std::uint64_t position, std::uint32_t length)
    {
        const std::uint8_t* from = chunk.data() + position;
        const std::size_t left = chunk.size() - position;
        hits->push_back(YaraHit{rule, string, pid, comm, vma_start, vma_start + chunk_offset + position, length,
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
            if (state->full())
                return CALLBACK_ABORT;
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
        if (state->full())
            return CALLBACK_ABORT;
        if (state->chunk.empty())
            state->hits->push_back(YaraHit{rule_name, "(condition)", state->pid, state->comm, state->vma_start,
                                           state->vma_start + state->chunk_offset, 0, "", ""});
        else
            state->append(rule_name, "(condition)", 0, 0);
    }
    return state->full() ? CALLBACK_ABORT : CALLBACK_CONTINUE;
}

} // namespace

void scan_process(const KernelView& view, const Process& process, YR_RULES* rules, std::vector<YaraHit>& hits)
{
    if (process.mm == 0 || rules == nullptr || view.layer == nullptr)
        return;
    log::info("yara scan_process pid={} ({})", process.pid, process.comm);
    std::vector<Vma> areas;
    try {
        areas = enumerate_vmas(view, process);
    } catch (const std::exception&) {
        return;
    }
    log::info("yara: {} VMAs to scan", areas.size());
    const std::uint64_t root = resolve_user_pgd(view, process);
    if (root == 0) {
        log::warn("yara: pgd=0");
        return;
    }
    const x86_64::PageTable table{view.layer, root};
    std::vector<std::uint8_t> buffer(kYaraChunk, 0);
    ScanState state;
    state.pid = process.pid;
    state.comm = process.comm;
    state.hits = &hits;

    for (const Vma& area : areas) {
        if ((area.flags & kVmaRead) == 0 || area.end <= area.start || area.end - area.start > kYaraMaxArea)
            continue;
        state.vma_start = area.start;
        std::uint64_t offset = 0;
        std::uint64_t remaining = area.end - area.start;
        while (remaining > 0) {
            if (state.full())
                break;
            const std::uint64_t want = std::min(remaining, kYaraChunk);
            const std::uint64_t len = std::min(table.read(area.start + offset, buffer.data(), want), want);
            if (len == 0) {
                const std::uint64_t step = std::min(remaining, kYaraSkipStep);
                offset += step;
                remaining -= step;
                continue;
            }
            state.chunk_offset = offset;
            state.chunk.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len));
            const int rc = yr_rules_scan_mem(rules, buffer.data(), len, SCAN_FLAGS_FAST_MODE, yara_match_callback,
                                             &state, kYaraChunkTimeoutSeconds);
            if (rc == ERROR_INSUFFICIENT_MEMORY || state.full())
                return;
            offset += len;
            remaining -= len;
        }
    }
    log::info("yara: scan_process done, {} hits so far", hits.size());
}

std::vector<YaraHit> collect_yara_hits(const KernelView& view, const CompiledRules& rules)
{
    std::vector<YaraHit> hits;
    if (rules.rules == nullptr || view.processes == nullptr)
        return hits;
    for (const Process& process : *view.processes) {
        scan_process(view, process, rules.rules, hits);
        if (hits.size() >= kYaraHitCap)
            break;
    }
    return hits;
}

std::vector<YaraHit> collect_global_yara_hits(const KernelView& view)
{
    return collect_yara_hits(view, get_compiled_rules());
}

const std::vector<YaraHit>& global_yara(const KernelView& view)
{
    if (view.shared == nullptr) {
        thread_local std::vector<YaraHit> scratch;
        scratch = collect_global_yara_hits(view);
        return scratch;
    }
    return view.shared->yara_hits.get([&] { return collect_global_yara_hits(view); });
}

} // namespace orvik::linux
