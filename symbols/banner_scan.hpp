#pragma once
// Finding the kernel's version banner ("Linux version ...") anywhere in the
// dump's physical memory, scoring each occurrence and choosing the best.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {
class PhysicalLayer;
}

namespace orvik::linux {

// One occurrence of "Linux version " in physical memory.
struct BannerCandidate {
    std::uint64_t pa = 0;  // physical address of the "L"
    std::string text;      // up to 512 bytes, cut at the first NUL, LF or CR
    std::string release;   // parse_kernel_release(text); may be empty
    std::int32_t score = 0; // plausibility; negative (-1000) means rejected
};

// Every occurrence in ascending physical order, already scored. Empty when
// there is none or the layer is empty.
std::vector<BannerCandidate> scan_banner_candidates(const PhysicalLayer& layer);

// The prefix every candidate starts with.
inline constexpr std::string_view kBannerPrefix = "Linux version ";

// The unscored candidate at `pa`: its text (up to 512 bytes, cut at the
// first NUL, LF or CR) and release.
BannerCandidate read_banner_candidate(const PhysicalLayer& layer, std::uint64_t pa);

// The banner text at `pa`, cut as read_banner_candidate cuts it.
std::string banner_text_at(const PhysicalLayer& layer, std::uint64_t pa);

// Scores every candidate, counting the candidates that share its release.
void score_banner_candidates(std::vector<BannerCandidate>& candidates);

// The text of the best candidate of a fresh scan, or an empty string.
std::string find_banner_in_dump(const PhysicalLayer& layer);

// The best of `candidates`: highest score, then the text with the most
// identical copies among the accepted candidates, then the longest text,
// then the earliest; null when every one is rejected.
const BannerCandidate* select_best_banner(const std::vector<BannerCandidate>& candidates);

// The word after the first "Linux version ", up to the next blank; empty
// when either is missing.
std::string parse_kernel_release(std::string_view text);

// Whether two banner texts name one build: equal but for white space at
// their ends (where an ISF's maker or the kernel log may add or drop some).
bool same_build_banner(std::string_view a, std::string_view b);

// "ubuntu", "debian", "rhel", "arch" or "unknown".
std::string parse_distro(std::string_view text);

// The scoring and choice of the scan applied to caller-given texts; empty
// when the list is empty or every text is rejected.
std::string select_canonical_banner(const std::vector<std::string>& texts);

} // namespace orvik::linux
