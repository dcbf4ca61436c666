#pragma once
// The module list against kallsyms: kernel symbols in the module area that
// no listed module's memory covers belong to a module the list does not
// show. /sys/vavuvero/hidden_modules.txt.

#include "memory/kernel_view.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvik::linux {

struct LoadedModule;
struct KallsymsEntry;

struct HiddenModuleHit {
    std::uint64_t module_va = 0; // 0 for the orphan-symbol summary row
    std::string name;
    bool visible = false;
};

// One row per listed module, plus one HIDDEN summary row when kallsyms
// holds module-area symbols outside every listed module: not visible first,
// then by name.
std::vector<HiddenModuleHit> scan_for_modules(const KernelView& view);

// The scan over given parts (`symbols` null: no kallsyms).
std::vector<HiddenModuleHit> build_hidden_module_rows(std::span<const LoadedModule> modules,
                                                      const std::vector<KallsymsEntry>* symbols);

std::string render_vavuvero_hidden_modules(std::span<const HiddenModuleHit> rows);

// /sys/vavuvero/hidden_modules.txt.
std::string format_vavuvero_hidden_modules(const KernelView& view);

} // namespace orvik::linux
