// BTF to ISF conversion of one blob; a converted document is written to a
// file of this process's own in the temporary folder.
#include "base/error.hpp"
#include "symbols/btf_to_isf.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path out =
        std::filesystem::temp_directory_path() / ("tarvelin-fuzz-btf-" + std::to_string(::getpid()) + ".json");
    const std::vector<std::uint8_t> blob(data, data + size);
    try {
        const auto result = orvik::btf_to_isf(blob, "fuzz", out, nullptr);
        if (result.ok != result.error.empty())
            __builtin_trap();
    } catch (const orvik::Error&) {
    }
    return 0;
}
