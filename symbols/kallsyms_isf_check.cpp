#include "symbols/kallsyms_isf_check.hpp"

#include "base/log.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/kernel_context.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kallsyms_plausibility.hpp"
#include "symbols/kernel_resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvik::linux {

namespace {

// Symbols every x86-64 kernel has, each under one name only.
constexpr const char* kFixedSymbols[] = {"_text", "_stext", "_etext", "sys_call_table", "init_task"};

bool is_text_type(char type) { return type == 't' || type == 'T'; }

bool names_only(const KallsymsResult& k)
{
    return k.relative_base == 0 &&
           std::none_of(k.entries.begin(), k.entries.end(), [](const KallsymsEntry& e) { return e.address != 0; });
}

std::uint64_t image_address(const IsfSymbols& isf, const char* name)
{
    const SymbolInfo* s = isf.find_symbol(name);
    return s != nullptr && s->address >= kKernelImageBase ? s->address : 0;
}

std::uint64_t shift_of(const KernelContext& kernel) { return static_cast<std::uint64_t>(kernel.kaslr_virt); }

struct Mismatch {
    std::string name;
    std::uint64_t have = 0;
    std::uint64_t want = 0;
};

// Entries of text type whose name the table holds once and whose ISF
// address lies in the ISF's text, evenly spread over the table.
std::vector<std::size_t> text_sample(const KallsymsResult& k, const IsfSymbols& isf, const KernelContext& kernel)
{
    std::uint64_t lo = isf_running_address(isf, kernel, "_stext");
    if (lo == 0)
        lo = isf_running_address(isf, kernel, "_text");
    const std::uint64_t hi = isf_running_address(isf, kernel, "_etext");
    if (lo == 0 || hi <= lo)
        return {};
    std::unordered_map<std::string_view, std::uint32_t> count;
    count.reserve(k.entries.size());
    for (const KallsymsEntry& e : k.entries)
        ++count[e.name];
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < k.entries.size(); ++i) {
        const KallsymsEntry& e = k.entries[i];
        if (!is_text_type(e.type) || count[e.name] != 1)
            continue;
        const std::uint64_t want = isf_running_address(isf, kernel, e.name.c_str());
        if (want >= lo && want < hi)
            candidates.push_back(i);
    }
    const std::size_t n = std::min(kKallsymsIsfSample, candidates.size());
    std::vector<std::size_t> sample;
    sample.reserve(n);
    for (std::size_t j = 0; j < n; ++j)
        sample.push_back(candidates[j * candidates.size() / n]);
    return sample;
}

} // namespace

std::string isf_addresses_unusable(const IsfSymbols& isf, const KernelContext& kernel)
{
    if (image_address(isf, "_text") == 0 && image_address(isf, "_stext") == 0)
        return "the ISF has no kernel-image address for `_text` or `_stext`";
    const std::uint64_t init_task = image_address(isf, "init_task");
    if (init_task == 0)
        return "the ISF has no kernel-image address for `init_task`";
    if (kernel.init_task_pa == 0 || kernel.init_task_va != kernel.running_address(init_task))
        return "the KASLR shift was not measured (init_task was not found in the dump at its ISF address)";
    return {};
}

std::uint64_t isf_running_address(const IsfSymbols& isf, const KernelContext& kernel, const char* name)
{
    const SymbolInfo* s = isf.find_symbol(name);
    if (s == nullptr || s->address == 0)
        return 0;
    return s->address >= kKernelImageBase ? kernel.running_address(s->address) : s->address;
}

std::string cross_check_kallsyms(const KallsymsResult& kallsyms, const IsfSymbols& isf,
                                 const KernelContext& kernel)
{
    if (!kallsyms.ok || kallsyms.entries.empty() || names_only(kallsyms) ||
        !isf_addresses_unusable(isf, kernel).empty())
        return {};
    std::size_t compared = 0;
    std::vector<Mismatch> fixed, sampled;
    const auto compare = [&](const KallsymsEntry& e, std::uint64_t want, std::vector<Mismatch>& misses) {
        ++compared;
        if (e.address != want)
            misses.push_back({e.name, e.address, want});
    };
    for (const char* name : kFixedSymbols) {
        const KallsymsEntry* e = find_symbol(kallsyms, name);
        const std::uint64_t want = isf_running_address(isf, kernel, name);
        if (e != nullptr && want != 0)
            compare(*e, want, fixed);
    }
    const std::size_t fixed_compared = compared;
    for (const std::size_t i : text_sample(kallsyms, isf, kernel)) {
        const KallsymsEntry& e = kallsyms.entries[i];
        compare(e, isf_running_address(isf, kernel, e.name.c_str()), sampled);
    }
    const std::size_t sample_compared = compared - fixed_compared;
    const bool disagrees =
        !fixed.empty() || sampled.size() * 1000 > sample_compared * kKallsymsIsfMismatchPerMille;
    if (!disagrees)
        return {};
    const Mismatch& first = !fixed.empty() ? fixed.front() : sampled.front();
    return fmt::format("the recovered kallsyms table disagrees with the ISF: {} of {} symbols compared lie "
                       "elsewhere than the ISF's address plus the KASLR shift {:#x} (`{}` at {:#x}, the ISF "
                       "places it at {:#x}); its addresses are not used for any verdict",
                       fixed.size() + sampled.size(), compared, shift_of(kernel), first.name, first.have,
                       first.want);
}

void hold_other_build_to_kallsyms(KernelContext& kernel, const KallsymsResult& kallsyms, const IsfSymbols& isf)
{
    if (kernel.isf_other_build.empty() || !kallsyms.address_problem.empty())
        return;
    const std::string why = cross_check_kallsyms(kallsyms, isf, kernel);
    if (why.empty())
        return;
    kernel.isf_mismatch = fmt::format("{}; {}", kernel.isf_other_build, why);
    kernel.isf_other_build.clear();
    log::error("kernel: ISF/dump MISMATCH: {}", kernel.isf_mismatch);
}

void reconcile_kallsyms_with_isf(KallsymsResult& kallsyms, const IsfSymbols& isf, const KernelContext& kernel)
{
    if (!kallsyms.ok || kallsyms.entries.empty())
        return;
    const bool no_addresses = names_only(kallsyms);
    std::string why = kallsyms.address_problem;
    if (why.empty() && !no_addresses)
        why = cross_check_kallsyms(kallsyms, isf, kernel);
    if (why.empty() && !no_addresses)
        return;
    if (why.empty())
        why = "the recovered kallsyms table holds names without addresses (relative base 0)";

    const std::string unusable = isf_addresses_unusable(isf, kernel);
    if (!unusable.empty()) {
        // A names-only table keeps saying so through its relative base.
        if (!no_addresses)
            kallsyms.address_problem = fmt::format("{}; the ISF cannot stand in: {}", why, unusable);
        log::warn("kallsyms: {}; the ISF cannot stand in: {}", why, unusable);
        return;
    }

    // The table's names (the first of each), at the ISF's addresses, in
    // address order as the kernel keeps them.
    KallsymsResult trial;
    trial.entries.reserve(kallsyms.entries.size());
    std::unordered_set<std::string_view> seen;
    seen.reserve(kallsyms.entries.size());
    for (const KallsymsEntry& e : kallsyms.entries) {
        if (!seen.insert(e.name).second)
            continue;
        if (const std::uint64_t address = isf_running_address(isf, kernel, e.name.c_str()); address != 0)
            trial.entries.push_back({address, e.type, e.name});
    }
    std::stable_sort(trial.entries.begin(), trial.entries.end(),
                     [](const KallsymsEntry& a, const KallsymsEntry& b) { return a.address < b.address; });
    for (std::size_t i = 0; i < trial.entries.size(); ++i)
        trial.by_name.try_emplace(trial.entries[i].name, i);

    std::string refused;
    if (trial.entries.size() * 2 < seen.size())
        refused = fmt::format("the ISF names only {} of the table's {} symbols", trial.entries.size(), seen.size());
    else
        refused = judge_symbol_addresses(trial);
    if (!refused.empty()) {
        if (!no_addresses)
            kallsyms.address_problem = fmt::format("{}; the ISF's addresses cannot stand in: {}", why, refused);
        log::warn("kallsyms: {}; the ISF's addresses cannot stand in: {}", why, refused);
        return;
    }
    kallsyms.isf_note = fmt::format("{}; the ISF's addresses plus the KASLR shift {:#x} stand in for them ({} "
                                    "symbols)",
                                    why, shift_of(kernel), trial.entries.size());
    log::warn("kallsyms: {}", kallsyms.isf_note);
    kallsyms.entries = std::move(trial.entries);
    kallsyms.by_name = std::move(trial.by_name);
    kallsyms.address_problem.clear();
    kallsyms.addresses_from_isf = true;
}

} // namespace orvik::linux
