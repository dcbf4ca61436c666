#pragma once
// The kernel modules the dumped kernel had loaded, from its module list (the
// symbol `modules`), and the two reports made of them: /sys/modules/
// modules.txt and one /sys/modules/<name>/info.txt per module.
//
// A module's memory is described as the seven regions of the kernel's
// `module.mem[]` (kernels 6.4 and later). Older kernels keep it in two
// layouts, `core_layout` and `init_layout`; their base and size become the
// TEXT and INIT_TEXT regions, so that the total is what /proc/modules shows
// and the TEXT base is the address it prints.

#include "base/list_walk.hpp"
#include "memory/kernel_view.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::linux {

// Longest module name the kernel stores (MODULE_NAME_LEN).
inline constexpr std::size_t kModuleNameMax = 56;
// At most this many list entries are visited.
inline constexpr std::uint64_t kModuleWalkCap = 4096;

inline constexpr std::size_t kModuleRegionCount = 7;
// Region names, indexed like the kernel's module.mem[].
inline constexpr std::array<std::string_view, kModuleRegionCount> mem_names = {
    "TEXT", "DATA", "RODATA", "RO_AFTER_INIT", "INIT_TEXT", "INIT_DATA", "INIT_RODATA",
};
inline constexpr std::size_t kModuleTextRegion = 0;
inline constexpr std::size_t kModuleInitTextRegion = 4;

struct LoadedModule {
    struct Region {
        std::uint64_t base = 0;
        std::uint32_t size = 0;
    };

    // The bytes of `module.name` before its first NUL (all 56 when there is
    // none), as the kernel holds them: any bytes, possibly none. Shown with
    // shown_name; a module is never judged by its name.
    std::string name;
    std::string version;    // empty when the kernel has none; raw bytes like the name
    std::string srcversion; // empty when the kernel has none; raw bytes like the name
    std::string args;       // empty when the kernel has none; raw bytes like the name
    std::int32_t state = 0; // 0 live, 1 coming, 2 going, 3 unformed
    std::uint64_t module_va = 0;
    std::array<Region, kModuleRegionCount> mem{};

    // Sum of the region sizes in bytes.
    std::uint64_t total_size() const;
};

// "LIVE", "COMING", "GOING"; every other value "UNFORMED".
std::string_view module_state_name(std::int32_t state);

// True for a module state the kernel sets (LIVE, COMING, GOING, UNFORMED).
bool is_known_module_state(std::int32_t state);

// The loaded modules in list order (at most kModuleWalkCap entries visited).
// Every entry the list links is a module, whatever its name holds (a name
// with a blank, a letter beyond ASCII, a control byte or none at all); an
// unreadable state ends the walk, which is then walked back from the head
// (walk_module_list). Never throws for missing ISF data or
// unreadable memory: it logs why and returns what it found.
std::vector<LoadedModule> enumerate_modules(const KernelView& view);

// How much of the module list a walk read.
enum class ModuleListCoverage {
    Whole,    // the walk along next came back to the head
    Partial,  // it broke, and the walk back along prev met it: all but the break is listed
    Unusable, // the modules found may not be all the list holds
};

// An entry the walk forward reached at the break of a partial list: past
// the last entry both walks reach, or that entry itself when its own words
// do not read as a list entry's (its prev does not name the entry before
// it). Never listed.
struct ModuleAtBreak {
    std::uint64_t module_va = 0;
    std::uint64_t link = 0;            // its list_head's address
    bool readable = false;           // its state could be read
    std::optional<std::uint64_t> next; // its list words, when they can be read
    std::optional<std::uint64_t> prev;
    std::string name;                // as read (raw bytes), empty when unreadable
};

// Where the walk forward broke, as the walk back met it.
struct ModuleListBreak {
    // How the walk forward ended: Null, Unreadable, Revisited or Stopped
    // (an entry whose state cannot be read).
    WalkEnd forward_end = WalkEnd::Null;
    // The last entry both walks reach (its list_head address): the one whose
    // next link is lost. The list's head when the walk back came round to it.
    std::uint64_t met_link = 0;
    bool met_head = false;
    std::uint64_t met_module = 0; // 0 at the head
    std::string met_name;         // the met module's name as read, empty at the head
    // The met entry is the first (the head's next names it), or is the head.
    bool first = false;
    // The met entry's list words (its next is the lost link); none when
    // they cannot be read. At the head, its next.
    std::optional<std::uint64_t> lost_next;
    std::optional<std::uint64_t> met_prev;
    // The lost link names the met entry itself, or another entry the walk
    // forward reached before it (a loop).
    bool self_link = false;
    bool loops_back = false;
    std::vector<ModuleAtBreak> at_break;
};

// The list walk with its verdict: `unusable` says why the modules found may
// not be all the list holds (the ISF lacks the list, its head points
// nowhere, it loops before coming back to its head, a link or a module's
// state cannot be read, or the cap cut it, and the walk back from the head
// along the prev links did not meet the walk forward); empty when the walk
// came back to the head, or when it broke and the walk back met it. Then
// `partial` says what the break lost (every module but the entries at the
// break is listed) and `gap` holds where it lies. A check that compares the
// list with another view must not judge from an unusable list, and judges a
// partial one but for the entries at the break.
struct ModuleListWalk {
    std::vector<LoadedModule> modules;
    std::string unusable;
    std::string partial;
    std::optional<ModuleListBreak> gap;

    ModuleListCoverage coverage() const
    {
        return !unusable.empty() ? ModuleListCoverage::Unusable
               : gap              ? ModuleListCoverage::Partial
                                  : ModuleListCoverage::Whole;
    }
    // The entry at the break at `module_va`; null when none is.
    const ModuleAtBreak* at_break(std::uint64_t module_va) const;
};
ModuleListWalk walk_module_list(const KernelView& view);

// The `module` structure at `module_va` (found elsewhere than on the list,
// e.g. in the module address tree); empty when the ISF lacks the members or
// its state cannot be read or is none the kernel sets. Its name is not
// judged.
std::optional<LoadedModule> read_module_at(const KernelView& view, std::uint64_t module_va);

// The name of a module's folder under /sys/modules: shown_path_component
// of its name. A name that is empty, or that an earlier module's folder
// already has, is followed by "@" and the module's address in hex
// ("ext4@ffffffffc0a01040"), so no module loses its folder.
std::vector<std::string> module_dir_names(const std::vector<LoadedModule>& modules);

// modules.txt: a count line, a format line and one row per module (its
// texts shown with shown_name), or three "; " lines when no module was
// found. Walks the list again on every call.
std::string format_modules_summary(const KernelView& view);

// One module's info.txt, from its record alone (reads no kernel memory).
std::string format_module_info(const LoadedModule& module);

} // namespace orvik::linux
