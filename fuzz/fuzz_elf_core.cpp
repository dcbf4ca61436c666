// The ELF core format opener on its own (no detection): the input is the file.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const auto layer = orvik::open_kdump_physical(tarvelin::fuzz::source_of(data, size));
        tarvelin::fuzz::read_ranges(*layer);
    } catch (const orvik::Error&) {
    }
    return 0;
}
