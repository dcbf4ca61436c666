// Format detection and every dump format: the input is a whole dump file.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const auto layer = orvik::open_physical_layer(tarvelin::fuzz::source_of(data, size));
        tarvelin::fuzz::read_ranges(*layer);
    } catch (const orvik::Error&) {
        // A clear error is a fine answer to a broken file.
    }
    return 0;
}
