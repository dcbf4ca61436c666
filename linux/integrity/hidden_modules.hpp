#pragma once
// The module list against the module symbols the kernel still holds: a
// symbol in the module area that no listed module's memory covers belongs to
// a module the list does not show. Two sources hold module symbols: the
// in-memory kallsyms (on many kernels vmlinux symbols only) and each
// module's own symbol table (module.kallsyms), which stays with the module
// when it is unlinked from the list. Modules outside the list are reached
// through the module address tree (`mod_tree`) and /sys/module's kset. /sys/vavuvero/hidden_modules.txt.

#include "linux/system/modules.hpp"
#include "memory/kernel_view.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

struct KallsymsEntry;

struct HiddenModuleHit {
    std::uint64_t module_va = 0; // 0 for the orphan-symbol summary row
    std::string name;
    bool visible = false;
    // Off the list as the kernel's own load or unload leaves a module
    // (module_view_motion): shown as MOVING, not counted HIDDEN.
    bool moving = false;
    // At the break of a partial module list, where its next links reach it
    // (module_at_list_break): shown as UNKNOWN, not counted HIDDEN.
    bool at_break = false;

    bool hidden() const { return !visible && !moving && !at_break; }
};

// A module reached through the module tree but absent from the list, as
// read from its own `struct module`.
struct UnlistedModule {
    std::uint64_t module_va = 0;
    // Reached through the module tree; else through /sys/module's kset only.
    bool in_tree = true;
    std::optional<LoadedModule> module; // empty when its structure cannot be read
    bool symbols_read = false;          // its own symbol table could be read
    std::vector<std::uint64_t> symbols; // addresses of its defined symbols in the module area
    // Why it reads as a module being loaded or unloaded (module_view_motion);
    // empty when it does not.
    std::string motion;
    // Why it lies at the break of a partial list (module_at_list_break);
    // empty when it does not.
    std::string at_break;
};

// The scan and whether it could judge: `unusable` names why not (the module
// list cannot be trusted, or no source of module symbols can be used);
// empty when it could. `partial` names the module list's break when the
// list was read but for it (read_module_list_break), followed by
// `tree_partial`: the module tree's nodes caught mid-change
// (module_tree_changing), below which no module outside the list was
// reached.
struct HiddenModuleScan {
    std::vector<HiddenModuleHit> rows;
    std::string unusable;
    std::string partial;
    std::string tree_partial;
};

// The partial text of the MOVING rows ("N module(s) off the list are being
// loaded or unloaded ...: <first row>"); empty when there is none.
std::string hidden_modules_motion(std::span<const HiddenModuleHit> rows);

HiddenModuleScan scan_hidden_modules(const KernelView& view);

// One row per listed module (its name shown with shown_name), one HIDDEN
// row per unlisted module unless its own symbols (or, without them, its
// text) all lie in listed modules' memory, plus one HIDDEN summary row when
// kallsyms holds module-area symbols outside every listed and unlisted
// module: not visible first, then by name. An unlisted module without
// symbols, text or a readable structure is still a HIDDEN row. An unlisted
// module whose state and links read as the kernel's own load or unload is a
// MOVING row, its motion in the name column; one at the break of a
// partial list an UNKNOWN row.
std::vector<HiddenModuleHit> scan_for_modules(const KernelView& view);

// The scan over given parts (`symbols` null: no kallsyms).
std::vector<HiddenModuleHit> build_hidden_module_rows(std::span<const LoadedModule> modules,
                                                      const std::vector<KallsymsEntry>* symbols,
                                                      std::span<const UnlistedModule> unlisted = {});

// With `partial` (HiddenModuleScan::partial) a "# PARTIAL — ..." line
// follows the header.
std::string render_vavuvero_hidden_modules(std::span<const HiddenModuleHit> rows, std::string_view partial = {});
// The file of a scan that could not judge: the reason, no rows.
std::string render_hidden_modules_not_checked(std::string_view why);

// /sys/vavuvero/hidden_modules.txt.
std::string format_vavuvero_hidden_modules(const KernelView& view);

} // namespace orvik::linux
