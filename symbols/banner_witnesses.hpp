#pragma once
// The kernel's banner held to the other witnesses of its build. The kernel
// composes linux_banner at build time from the same strings it keeps in
// init_uts_ns: "Linux version <release> (<builder>) (<compiler>) <version>"
// and one line feed. Ubuntu's kernels (and those built from Ubuntu's tree)
// add their version signature to the banner alone, after the version and
// before the line feed: " (Ubuntu 5.15.0-91.101-generic 5.15.131)". An ISF
// made from the build carries the banner's bytes too (linux_banner's
// constant data). Neither is ever rewritten by the kernel, so a banner that
// is not what they say, by a single byte, was written after boot.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

// The kernel's name for itself in init_uts_ns. `read` is false when the ISF
// lacks the symbol or a member, or the bytes there are no Linux uts name
// (sysname "Linux", fields ended by NUL, a release).
struct UtsName {
    bool read = false;
    std::string release;
    std::string version;
};

// init_uts_ns read physically at its ISF address moved by the physical
// shift (the kernel image's data is not read through any page table).
UtsName read_init_uts(const PhysicalLayer& layer, const IsfSymbols& isf, std::int64_t kaslr_phys);

// Whether `tail` is a version signature as the kernel appends it to its
// banner: a blank, then "(", one or more bytes of printable ASCII that hold
// no parenthesis and neither start nor end with a blank, and ")". One
// group and no more: a signature names a distribution's package version and
// the release it follows ("Ubuntu 5.15.0-91.101-generic 5.15.131"), text
// with no parentheses, so a second group, a nested one or text after it is
// no signature; nor is a control byte, which a build's configuration never
// holds and a terminal would act on.
bool is_banner_signature(std::string_view tail);

// Whether a banner line names the uts name, white space at its end aside:
// "Linux version <release> (...) <version>", perhaps followed by one
// version signature. The test of which build a text names (the ISF's
// banner, a boot-log record).
bool banner_line_names_uts(std::string_view line, const UtsName& uts);

// The version signature (is_banner_signature, its blank included) that a
// banner line naming the uts name carries after the version, white space at
// the line's end aside; empty when it carries none or does not name it.
std::string_view banner_signature(std::string_view line, const UtsName& uts);

// Whether `banner` (the bytes at linux_banner up to their NUL) is exactly
// what the kernel composes from its uts name: the line above (with or
// without a signature) ended by one line feed and nothing else. Whether a
// signature is the build's is for its witnesses to say (the build's banner
// an ISF carries): init_uts_ns holds none.
bool banner_composed_from_uts(std::string_view banner, const UtsName& uts);

// The banner the ISF's build holds: linux_banner's constant data up to its
// NUL (at most 512 bytes); empty when the ISF carries none.
std::string build_banner(const IsfSymbols& isf);

// Whether `banner` (the bytes at linux_banner up to their NUL) is the one
// `build` (build_banner) describes. An ISF's maker may add or drop white
// space at the ends of the banner it stores, so white space the build's
// text carries at the ends of its line may be missing from the kernel's;
// nothing else is forgiven. The kernel's line is the build's and ends in
// the one line feed the kernel always writes, whether or not the ISF stored
// it: a blank or a NUL in its place, a blank added, any other byte that is
// not the build's, and the banner is not the build's.
bool banner_is_builds(std::string_view banner, std::string_view build);

// What a banner written after boot means, the end of every finding that
// says so (KernelContext::banner_altered).
inline constexpr std::string_view kBannerWrittenConclusion = ": kernel read-only data was written";

// `finding` without that conclusion at its end: an earlier finding as a
// later one that draws its own conclusion quotes it (the boot log's
// weighing of identification's).
std::string_view without_banner_written_conclusion(std::string_view finding);

// `finding` ended by that conclusion, once.
std::string banner_written_finding(std::string_view finding);

// "byte N is 0x20 where <whose> has 0x0a": the first byte where `banner`
// departs from `expected`, for a report line ("its end" past either text).
std::string banner_departure_text(std::string_view banner, std::string_view expected, std::string_view whose);

} // namespace orvik::linux
