// The banner scan and the release and distribution parsers: the input is a
// raw dump.
#include "fuzz_support.hpp"
#include "symbols/banner_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto layer = orvik::open_raw_physical(tarvelin::fuzz::source_of(data, size));
    const auto candidates = orvik::linux::scan_banner_candidates(*layer);
    if (const auto* best = orvik::linux::select_best_banner(candidates)) {
        (void)orvik::linux::parse_kernel_release(best->text);
        (void)orvik::linux::parse_distro(best->text);
    }
    return 0;
}
