#include "linux/system/module_kset.hpp"

#include "base/list_walk.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

ModuleKsetWalk walk_module_kset(const KernelView& view)
{
    ModuleKsetWalk out;
    const KRead<std::uint64_t> symbol = symbol_address(view, "module_kset");
    const KRead<std::uint64_t> list = offset_of(view, "kset", "list");
    const KRead<std::uint64_t> mod = offset_of(view, "module_kobject", "mod");
    const KRead<std::uint64_t> kobj = offset_of(view, "module_kobject", "kobj");
    const KRead<std::uint64_t> mkobj = offset_of(view, "module", "mkobj");
    if (!symbol || !list || !mod || !kobj || !mkobj) {
        out.partial = "the ISF lacks module_kset or the types of its entries";
        return out;
    }
    out.present = true;
    const std::optional<std::uint64_t> kset = kva_read_u64(view, *symbol);
    if (!kset || *kset == 0) {
        out.partial = fmt::format("module_kset at {:#x} names no kset", *symbol);
        return out;
    }
    KernelListOptions options;
    options.cap = kModuleKsetWalkCap;
    const KernelListResult walked = walk_kernel_list(
        view, *kset + *list, "kobject", "entry",
        [&](const KernelObject& entry) {
            const std::uint64_t holder = entry.address() - *kobj;
            const std::optional<std::uint64_t> owner = kva_read_u64(view, holder + *mod);
            // A built-in module's kobject names no module; one that names a
            // module must be that module's own.
            if (owner && *owner != 0 && *owner + *mkobj == holder)
                out.modules.insert(*owner);
            return WalkStep::Continue;
        },
        options);
    if (!walked.missing.empty())
        out.partial = fmt::format("the ISF lacks {}", walked.missing);
    else if (walked.walk.end != WalkEnd::Head)
        out.partial = fmt::format("the list of /sys/module's kset ends ({} link) after {} entries without coming back "
                                  "to its head",
                                  walk_end_name(walked.walk.end), walked.walk.visited);
    return out;
}

} // namespace orvik::linux
