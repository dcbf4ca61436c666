#include "symbols/banner_scan.hpp"

#include "base/log.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/physical_scan.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace orvik::linux {
namespace {

constexpr std::size_t kBannerWindow = 512;
constexpr std::int32_t kRejected = -1000;

std::string lower_copy(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_release_char(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return std::isdigit(u) != 0 || c == '.' || (std::isalpha(u) != 0 && u < 0x80) || c == '~' ||
           c == '_' || c == '+' || c == '-';
}

bool release_acceptable(std::string_view release)
{
    if (release.size() <= 2 || std::isdigit(static_cast<unsigned char>(release[0])) == 0)
        return false;
    if (!std::all_of(release.begin(), release.end(), is_release_char))
        return false;
    const auto dot = release.find('.');
    if (dot == std::string_view::npos)
        return false;
    return std::any_of(release.begin() + static_cast<std::ptrdiff_t>(dot) + 1, release.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::int32_t score_banner(std::string_view text, std::string_view release, std::uint32_t same_release)
{
    if (!release_acceptable(release))
        return kRejected;
    if (text.find('%') != std::string_view::npos)
        return kRejected;
    const std::string lower = lower_copy(text);
    for (std::string_view phrase :
         {"linux version of ", "linux version wasn't tested", "linux version is unaffected"})
        if (lower.find(phrase) != std::string::npos)
            return kRejected;

    std::int32_t score = 100 + static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 220) / 8) +
                         20 * static_cast<std::int32_t>(std::min<std::uint32_t>(same_release, 8));
    if (text.find(" #") != std::string_view::npos)
        score += 20;
    const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (has("smp"))
        score += 10;
    if (has("preempt"))
        score += 10;
    if (has("gcc"))
        score += 8;
    if (has("gnu ld"))
        score += 4;
    for (std::string_view distro : {"kali", "ubuntu", "debian", "fedora", "red hat", "arch"}) {
        if (has(distro)) {
            score += 8;
            break;
        }
    }
    return score;
}

} // namespace

void score_banner_candidates(std::vector<BannerCandidate>& candidates)
{
    std::unordered_map<std::string, std::uint32_t> counts;
    for (const auto& c : candidates)
        if (!c.release.empty())
            ++counts[c.release];
    for (auto& c : candidates)
        c.score = score_banner(c.text, c.release, c.release.empty() ? 0 : counts[c.release]);
}

BannerCandidate read_banner_candidate(const PhysicalLayer& layer, std::uint64_t pa)
{
    BannerCandidate c;
    c.pa = pa;
    c.text = banner_text_at(layer, pa);
    c.release = parse_kernel_release(c.text);
    return c;
}

std::string banner_text_at(const PhysicalLayer& layer, std::uint64_t pa)
{
    char window[kBannerWindow] = {};
    const std::uint64_t got = layer.read(pa, window, sizeof window);
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(got, sizeof window));
    std::size_t len = 0;
    while (len < limit && window[len] != '\0' && window[len] != '\n' && window[len] != '\r')
        ++len;
    return std::string(window, len);
}

std::string parse_kernel_release(std::string_view text)
{
    const auto at = text.find(kBannerPrefix);
    if (at == std::string_view::npos)
        return {};
    const std::size_t from = at + kBannerPrefix.size();
    const auto blank = text.find(' ', from);
    if (blank == std::string_view::npos)
        return {};
    return std::string(text.substr(from, blank - from));
}

bool same_build_banner(std::string_view a, std::string_view b)
{
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    const auto trimmed = [&](std::string_view text) {
        while (!text.empty() && space(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && space(text.back()))
            text.remove_suffix(1);
        return text;
    };
    return trimmed(a) == trimmed(b);
}

std::string parse_distro(std::string_view text)
{
    const std::string lower = lower_copy(text);
    const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (has("ubuntu") || has("buildd@"))
        return "ubuntu";
    if (has("debian"))
        return "debian";
    if (has("red hat") || has("centos") || has("rocky") || has("alma"))
        return "rhel";
    if (has("arch"))
        return "arch";
    return "unknown";
}

std::vector<BannerCandidate> scan_banner_candidates(const PhysicalLayer& layer)
{
    std::vector<BannerCandidate> candidates;
    scan_physical_pattern(layer, kBannerPrefix, kBannerPrefix.size(),
                          [&](std::uint64_t pa, std::span<const std::uint8_t>) {
                              candidates.push_back(read_banner_candidate(layer, pa));
                          });
    score_banner_candidates(candidates);
    return candidates;
}

const BannerCandidate* select_best_banner(const std::vector<BannerCandidate>& candidates)
{
    // Stale, partly overwritten copies of the banner score as high as the
    // live one (the length term stops at 220 characters) and can be longer
    // ("...(2026-12-07)7)"). The running kernel's text is the one repeated
    // most, so among equal scores the text with more identical copies wins
    // before the longer one.
    std::unordered_map<std::string_view, std::uint32_t> copies;
    for (const auto& c : candidates)
        if (c.score >= 0)
            ++copies[c.text];
    const BannerCandidate* best = nullptr;
    std::uint32_t best_copies = 0;
    for (const auto& c : candidates) {
        if (c.score < 0)
            continue;
        const std::uint32_t n = copies[c.text];
        if (best == nullptr || c.score > best->score ||
            (c.score == best->score &&
             (n > best_copies || (n == best_copies && c.text.size() > best->text.size())))) {
            best = &c;
            best_copies = n;
        }
    }
    return best;
}

std::string find_banner_in_dump(const PhysicalLayer& layer)
{
    const auto candidates = scan_banner_candidates(layer);
    const BannerCandidate* best = select_best_banner(candidates);
    if (best == nullptr) {
        log::debug("banner_scan: no canonical banner among {} candidates", candidates.size());
        return {};
    }
    log::debug("banner_scan: selected '{}' (score={}, {} candidates)", best->text.substr(0, 80),
               best->score, candidates.size());
    return best->text;
}

std::string select_canonical_banner(const std::vector<std::string>& texts)
{
    std::vector<BannerCandidate> candidates;
    candidates.reserve(texts.size());
    for (const auto& t : texts) {
        BannerCandidate c;
        c.text = t;
        c.release = parse_kernel_release(t);
        candidates.push_back(std::move(c));
    }
    score_banner_candidates(candidates);
    const BannerCandidate* best = select_best_banner(candidates);
    return best == nullptr ? std::string() : best->text;
}

} // namespace orvik::linux
