#pragma once
// Conversion of the kernel's own BPF Type Format blob into an ISF document
// (types from the BTF, symbols from a kallsyms table recovered from the dump).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::linux {
struct KallsymsResult;
struct RunningKernelImage;
} // namespace orvik::linux

namespace orvik {

struct BtfToIsfResult {
    bool ok = false;               // the file was converted and written
    std::filesystem::path path;    // the output path, set on success
    std::uint64_t types = 0;       // decoded type records, VOID at id 0 included
    std::uint64_t symbols = 0;     // entries written to the symbols section
    std::uint64_t string_bytes = 0; // size of the BTF string section
    std::string error;             // why the conversion failed; empty on success
};

// Converts one BTF blob into an ISF file at `out_path` (".xz": xz-compressed,
// else plain JSON), replacing any earlier file only once the new one is
// complete. `kallsyms` may be null; without a successful table with addresses
// the symbols section is empty. `image` (may be null) is what the dump says
// about its running kernel image: with its virtual shift the symbols are
// written at link-time addresses, as in an ISF made from debug information,
// else at kallsyms' running addresses; its banner becomes linux_banner's
// "constant_data".
//
// The blob is untrusted: a malformed, truncated, degenerate or crafted blob
// comes back with `ok` false and the reason in `error`. Failures while
// writing the file (creating its folder, compressing, writing, renaming) are
// thrown.
BtfToIsfResult btf_to_isf(const std::vector<std::uint8_t>& blob, const std::string& release,
                          const std::filesystem::path& out_path,
                          const linux::KallsymsResult* kallsyms,
                          const linux::RunningKernelImage* image = nullptr);

} // namespace orvik
