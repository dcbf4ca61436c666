// Finding BTF blobs in physical memory: the input is a raw dump.
#include "fuzz_support.hpp"
#include "symbols/btf_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const auto layer = orvik::open_raw_physical(tarvelin::fuzz::source_of(data, size));
        for (const auto& blob : orvik::linux::probe_btf_all(*layer))
            (void)orvik::linux::read_btf(*layer, blob);
    } catch (const orvik::Error&) {
    }
    return 0;
}
