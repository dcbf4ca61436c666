#pragma once
// Where the dump's running kernel image lies against the addresses it was
// linked at, and the bytes of its version banner: what an ISF converted from
// the dump's own BTF needs to carry link-time addresses and the banner, as an
// ISF made from a debug kernel does.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik {
class PhysicalLayer;
}

namespace orvik::linux {

struct BannerCandidate;
struct KallsymsResult;

struct RunningKernelImage {
    std::uint64_t running_text = 0; // _text as kallsyms gives it; 0 when unknown
    std::uint64_t text_pa = 0;      // physical address of _text; 0 when not found
    std::uint64_t link_text = 0;    // _text as linked; 0 when not found
    // Running minus link-time address of every kernel-image symbol; empty
    // when the dump does not tell where the kernel was linked.
    std::optional<std::int64_t> virt_shift;
    // linux_banner's bytes up to and including its NUL; empty when not read.
    std::string banner;
};

// The kernel's own record of its boot (boot_params, found through kallsyms
// and placed physically by the banner hits) holds the boot protocol's
// preferred load address: the physical address the kernel was linked for,
// so the link-time _text is the kernel image mapping's base plus it.
// Banner candidates with a negative score are not used. Never throws
// because of dump content; what cannot be established stays empty.
RunningKernelImage recover_running_kernel_image(const PhysicalLayer& layer,
                                                const KallsymsResult& kallsyms,
                                                const std::vector<BannerCandidate>& banners);

} // namespace orvik::linux
