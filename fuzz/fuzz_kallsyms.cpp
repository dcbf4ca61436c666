// Kallsyms extraction: the input is a raw dump.
#include "fuzz_support.hpp"
#include "symbols/kallsyms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto layer = orvik::open_raw_physical(tarvelin::fuzz::source_of(data, size));
    const auto result = orvik::linux::extract_kallsyms(*layer);
    if (result.ok == !result.error.empty() || result.entries.size() > result.num_syms)
        __builtin_trap();
    return 0;
}
