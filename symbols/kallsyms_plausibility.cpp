#include "symbols/kallsyms_plausibility.hpp"

#include "symbols/kallsyms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace orvik::linux {

namespace {

bool is_text_type(char type) { return type == 't' || type == 'T'; }

std::uint64_t address_of(const KallsymsResult& k, const char* name)
{
    const KallsymsEntry* e = find_symbol(k, name);
    return e != nullptr ? e->address : 0;
}

} // namespace

std::string judge_kallsyms_addresses(const KallsymsResult& kallsyms)
{
    if (kallsyms.relative_base == 0)
        return {};
    return judge_symbol_addresses(kallsyms);
}

std::string judge_symbol_addresses(const KallsymsResult& kallsyms)
{
    const auto& entries = kallsyms.entries;
    if (entries.size() < 2)
        return {};

    // Sorted by address, as the kernel stores it.
    std::uint64_t descents = 0;
    std::size_t first_descent = 0;
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].address < entries[i - 1].address) {
            if (descents++ == 0)
                first_descent = i;
        }
    if (descents != 0)
        return fmt::format("the recovered kallsyms table is damaged: {} symbol address(es) fall below the one "
                           "before them (the kernel keeps the table sorted), the first at symbol #{} `{}` "
                           "({:#x} after {:#x}); its addresses are not used for any verdict",
                           descents, first_descent, entries[first_descent].name, entries[first_descent].address,
                           entries[first_descent - 1].address);

    // No address holds more than a few dozen names (the list is sorted, so
    // names of one address are neighbours).
    std::size_t run = 1, longest = 1, longest_end = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        run = entries[i].address == entries[i - 1].address ? run + 1 : 1;
        if (run > longest) {
            longest = run;
            longest_end = i;
        }
    }
    if (longest > kKallsymsSharedAddressMin && longest * 1000 > entries.size() * kKallsymsSharedAddressPerMille)
        return fmt::format("the recovered kallsyms table is damaged: {} of its {} symbols share the address {:#x} "
                           "(from symbol #{} `{}`); its addresses are not used for any verdict",
                           longest, entries.size(), entries[longest_end].address, longest_end + 1 - longest,
                           entries[longest_end + 1 - longest].name);

    // The kernel image starts on a page: a table whose `_text` does not was
    // shifted as a whole (a moved relative base keeps the order).
    std::uint64_t lo = address_of(kallsyms, "_text");
    if (lo == 0)
        lo = address_of(kallsyms, "_stext");
    if (lo % kKernelTextAlignment != 0)
        return fmt::format("the recovered kallsyms table is damaged: the kernel text starts at {:#x}, not on a page "
                           "boundary; its addresses are not used for any verdict",
                           lo);

    // Text symbols inside the image the table itself names.
    const std::uint64_t hi = address_of(kallsyms, "_end");
    if (lo == 0 || hi <= lo)
        return {};
    std::uint64_t text = 0, stray = 0;
    for (const KallsymsEntry& e : entries) {
        if (!is_text_type(e.type))
            continue;
        ++text;
        stray += e.address < lo || e.address > hi ? 1 : 0;
    }
    if (text != 0 && stray * 1000 > text * kKallsymsStrayTextPerMille)
        return fmt::format("the recovered kallsyms table is damaged: {} of {} text symbols lie outside the kernel "
                           "image [{:#x}..{:#x}]; its addresses are not used for any verdict",
                           stray, text, lo, hi);
    return {};
}

} // namespace orvik::linux
