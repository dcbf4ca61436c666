#pragma once
// What an ISF needs from a kernel image file (vmlinux, ELF64 little-endian):
// the .BTF section (the types), the symbol table at link-time addresses and
// the linux_banner text. The file is untrusted: every header, offset and
// size is checked against the file before use.

#include "symbols/kallsyms.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

// Largest section read (.BTF, .symtab, .strtab).
inline constexpr std::uint64_t kMaxVmlinuxSectionSize = 512ULL << 20;
// Largest linux_banner read.
inline constexpr std::uint64_t kMaxVmlinuxBannerSize = 4096;

struct VmlinuxDebugParts {
    bool ok = false;
    std::string error;              // why the image cannot be used; empty when ok
    std::vector<std::uint8_t> btf;  // the .BTF section
    // The function and data symbols in table order, at their link-time
    // addresses; `ok` set and `relative_base` the lowest address, so the
    // table reads as an address-bearing kallsyms table.
    linux::KallsymsResult symbols;
    std::string banner;             // linux_banner up to and including its NUL; empty when absent
};

// Reads the parts from the file at `path`. Never throws for the file's
// content; an unopenable or malformed file comes back with `ok` false.
VmlinuxDebugParts read_vmlinux_debug_parts(const std::filesystem::path& path);

} // namespace orvik
