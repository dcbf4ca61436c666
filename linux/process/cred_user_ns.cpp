#include "linux/process/cred_user_ns.hpp"

#include "symbols/kernel_object.hpp"

#include <fmt/format.h>

namespace orvik::linux {

namespace {

CredUserNs unknown(std::uint64_t address, std::string why)
{
    CredUserNs out;
    out.address = address;
    out.why = std::move(why);
    return out;
}

} // namespace

CredUserNs read_cred_user_ns(const KernelView& view, std::uint64_t cred_va)
{
    const KRead<std::uint64_t> init = symbol_address(view, "init_user_ns");
    if (!init)
        return unknown(0, "the ISF lacks init_user_ns");
    const KRead<std::uint64_t> ns = KernelObject(view, "cred", cred_va).pointer("user_ns");
    if (ns.layout_missing())
        return unknown(0, "the ISF lacks " + ns.missing());
    if (!ns)
        return unknown(0, fmt::format("cred.user_ns of the credentials at {:#x} is unreadable", cred_va));
    if (*ns == *init) {
        CredUserNs out;
        out.kind = CredNamespace::Initial;
        out.address = *ns;
        return out;
    }
    if (*ns == 0)
        return unknown(0, "cred.user_ns is null");

    // Each namespace is one level below its parent, and the chain of
    // parents ends at the initial namespace after as many steps as the
    // level says: the kernel's own capability check walks it so.
    const KernelObject first(view, "user_namespace", *ns);
    const KRead<std::int32_t> level = first.i32("level");
    if (level.layout_missing())
        return unknown(*ns, "the ISF lacks " + level.missing());
    if (!level)
        return unknown(*ns, fmt::format("the user namespace at {:#x} is unreadable", *ns));
    if (*level < 1 || static_cast<std::uint32_t>(*level) > kMaxUserNsLevel)
        return unknown(*ns, fmt::format("the user namespace at {:#x} has level {}, not 1 to {}", *ns, *level,
                                        kMaxUserNsLevel));
    std::uint64_t current = *ns;
    for (std::int32_t expected = *level; expected >= 1; --expected) {
        const KernelObject here(view, "user_namespace", current);
        const KRead<std::int32_t> here_level = here.i32("level");
        const KRead<std::uint64_t> parent = here.pointer("parent");
        if (parent.layout_missing())
            return unknown(*ns, "the ISF lacks " + parent.missing());
        if (!here_level || !parent)
            return unknown(*ns, fmt::format("the user namespace at {:#x} (a parent of {:#x}) is unreadable",
                                            current, *ns));
        if (*here_level != expected)
            return unknown(*ns, fmt::format("the user namespace at {:#x} has level {} where {} was due on the "
                                            "way to the initial one",
                                            current, *here_level, expected));
        const bool last = expected == 1;
        if (last != (*parent == *init))
            return unknown(*ns, fmt::format("the parents of the user namespace at {:#x} do not lead to the initial "
                                            "one at level 0",
                                            *ns));
        current = *parent;
    }
    CredUserNs out;
    out.kind = CredNamespace::Other;
    out.address = *ns;
    out.level = static_cast<std::uint32_t>(*level);
    if (const KRead<KernelObject> common = first.embedded("ns", "ns_common"))
        out.inum = common->u32("inum").value_or(0);
    return out;
}

std::string describe_user_ns(const CredUserNs& ns)
{
    const std::string where = fmt::format("at {:#x}, level {}", ns.address, ns.level);
    return ns.inum != 0 ? fmt::format("user:[{}] {}", ns.inum, where) : where;
}

} // namespace orvik::linux
