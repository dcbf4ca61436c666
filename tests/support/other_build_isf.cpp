#include "tests/support/other_build_isf.hpp"

#include <cstdint>
#include <string>

namespace tarvelin::test {

namespace {

constexpr std::uint64_t kImageBase = 0xffffffff80000000ULL;

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

orvik::IsfSymbols other_build_of(const orvik::IsfSymbols& isf, const OtherBuild& how)
{
    orvik::IsfSymbols other = isf;
    const std::string release = isf.kernel_release;
    const std::string flavour = replaced(release, "-amd64", "-cloud-amd64");
    if (!how.keep_release)
        other.kernel_release = flavour;
    std::string& banner = other.constant_data["linux_banner"];
    banner = how.keep_release ? replaced(banner, "(2026-", "(2027-") : replaced(banner, release, flavour);
    if (how.without_banner)
        other.constant_data.erase("linux_banner");
    // Another build lays its image out otherwise, and its configuration
    // moves members of the structures the hook checks read.
    for (auto& [name, symbol] : other.symbols)
        if (symbol.address >= kImageBase)
            symbol.address += 0x3000;
    for (const char* type : {"kprobe", "notifier_block", "bpf_prog", "bpf_prog_aux"})
        if (auto it = other.types.find(type); it != other.types.end())
            for (auto& [member, field] : it->second.fields)
                if (field.offset != 0)
                    field.offset += 8;
    return other;
}

} // namespace tarvelin::test
