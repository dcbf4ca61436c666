// The ISF loader on one document (plain JSON text).
#include "base/error.hpp"
#include "symbols/isf_symbols.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const auto isf = orvik::IsfSymbols::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                                                  "fuzz-input");
        // Lookups on whatever was accepted.
        isf->find_type("task_struct");
        isf->find_symbol("init_task");
        (void)isf->field_offset_opt("task_struct", "tasks");
    } catch (const orvik::Error&) {
    }
    return 0;
}
