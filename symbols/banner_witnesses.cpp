#include "symbols/banner_witnesses.hpp"

#include "base/log.hpp"
#include "base/shown_name.hpp"
#include "memory/kernel_address_space.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/banner_scan.hpp"
#include "symbols/isf_symbols.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvik::linux {

namespace {

constexpr std::size_t kUtsFieldBytes = 65; // __NEW_UTS_LEN + 1
constexpr std::size_t kBannerBytes = 512;  // as much of a banner as identification reads

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view first_line(std::string_view text) { return text.substr(0, text.find_first_of("\n\r")); }

// A text split into the white space at its start, the rest, and the white
// space at its end.
struct Ends {
    std::string_view lead, core, trail;
};

Ends ends_of(std::string_view text)
{
    std::size_t from = 0;
    while (from < text.size() && is_space(text[from]))
        ++from;
    std::size_t to = text.size();
    while (to > from && is_space(text[to - 1]))
        --to;
    return {text.substr(0, from), text.substr(from, to - from), text.substr(to)};
}

// Whether `part` is `whole` with some of its bytes left out.
bool is_subsequence(std::string_view part, std::string_view whole)
{
    std::size_t at = 0;
    for (const char c : whole)
        if (at < part.size() && part[at] == c)
            ++at;
    return at == part.size();
}

std::string byte_text(std::string_view text, std::size_t at)
{
    return at < text.size() ? fmt::format("{:#04x}", static_cast<unsigned char>(text[at])) : std::string("its end");
}

} // namespace

UtsName read_init_uts(const PhysicalLayer& layer, const IsfSymbols& isf, std::int64_t kaslr_phys)
{
    UtsName uts;
    const SymbolInfo* symbol = isf.find_symbol("init_uts_ns");
    const auto name = isf.field_offset_opt("uts_namespace", "name");
    const auto sysname = isf.field_offset_opt("new_utsname", "sysname");
    const auto release = isf.field_offset_opt("new_utsname", "release");
    const auto version = isf.field_offset_opt("new_utsname", "version");
    if (symbol == nullptr || symbol->address < kKernelImageBase || !name || !sysname || !release || !version)
        return uts;
    const std::uint64_t base =
        symbol->address - kKernelImageBase + static_cast<std::uint64_t>(kaslr_phys) + *name;
    const auto field = [&](std::uint64_t offset) -> std::optional<std::string> {
        char bytes[kUtsFieldBytes];
        if (offset > kUtsFieldBytes * 8 || layer.read(base + offset, bytes, sizeof bytes) != sizeof bytes)
            return std::nullopt;
        const void* nul = std::memchr(bytes, 0, sizeof bytes);
        if (nul == nullptr)
            return std::nullopt;
        return std::string(bytes, static_cast<std::size_t>(static_cast<const char*>(nul) - bytes));
    };
    const auto sys = field(*sysname);
    const auto rel = field(*release);
    const auto ver = field(*version);
    if (!sys || *sys != "Linux" || !rel || rel->empty() || !ver)
        return uts;
    uts.read = true;
    uts.release = *rel;
    uts.version = *ver;
    log::debug("init_uts_ns: release '{}', version '{}'", shown_name(uts.release), shown_name(uts.version));
    return uts;
}

bool is_banner_signature(std::string_view tail)
{
    if (tail.size() < 4 || !tail.starts_with(" (") || tail.back() != ')')
        return false;
    const std::string_view text = tail.substr(2, tail.size() - 3);
    if (text.front() == ' ' || text.back() == ' ')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7e && c != '(' && c != ')';
    });
}

namespace {

// How a line stands to the uts name: whether it names it, and the
// signature after the version (empty when none).
struct UtsNaming {
    bool names = false;
    std::string_view signature;
};

UtsNaming naming_of(std::string_view text, const UtsName& uts)
{
    if (!text.starts_with(std::string(kBannerPrefix) + uts.release + " "))
        return {};
    const std::string version = " " + uts.version;
    if (uts.version.empty() || text.ends_with(version))
        return {true, {}};
    // A signature holds no parenthesis: its "(" is the line's last.
    const std::size_t open = text.rfind(" (");
    if (open == std::string_view::npos || !is_banner_signature(text.substr(open)) ||
        !text.substr(0, open).ends_with(version))
        return {};
    return {true, text.substr(open)};
}

std::string_view without_trailing_space(std::string_view text)
{
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool banner_line_names_uts(std::string_view line, const UtsName& uts)
{
    return naming_of(without_trailing_space(line), uts).names;
}

std::string_view banner_signature(std::string_view line, const UtsName& uts)
{
    return naming_of(without_trailing_space(line), uts).signature;
}

bool banner_composed_from_uts(std::string_view banner, const UtsName& uts)
{
    const std::string_view line = first_line(banner);
    if (banner.size() != line.size() + 1 || banner.back() != '\n')
        return false;
    return naming_of(line, uts).names;
}

std::string build_banner(const IsfSymbols& isf)
{
    const auto it = isf.constant_data.find("linux_banner");
    if (it == isf.constant_data.end())
        return {};
    const std::string& bytes = it->second;
    return bytes.substr(0, std::min(bytes.find('\0'), kBannerBytes));
}

bool banner_is_builds(std::string_view banner, std::string_view build)
{
    if (banner == build)
        return true;
    const std::string_view line = first_line(banner);
    if (banner.size() != line.size() + 1 || banner.back() != '\n')
        return false;
    const Ends kernel = ends_of(line);
    const Ends built = ends_of(first_line(build));
    return kernel.core == built.core && is_subsequence(kernel.lead, built.lead) &&
           is_subsequence(kernel.trail, built.trail);
}

std::string_view without_banner_written_conclusion(std::string_view finding)
{
    while (finding.ends_with(kBannerWrittenConclusion))
        finding.remove_suffix(kBannerWrittenConclusion.size());
    return finding;
}

std::string banner_written_finding(std::string_view finding)
{
    return std::string(without_banner_written_conclusion(finding)) + std::string(kBannerWrittenConclusion);
}

std::string banner_departure_text(std::string_view banner, std::string_view expected, std::string_view whose)
{
    std::size_t at = 0;
    while (at < banner.size() && at < expected.size() && banner[at] == expected[at])
        ++at;
    return fmt::format("byte {} is {} where {} has {}", at, byte_text(banner, at), whose, byte_text(expected, at));
}

} // namespace orvik::linux
