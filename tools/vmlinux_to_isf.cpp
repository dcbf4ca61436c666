// tarvelin-vmlinux-isf: converts a kernel image file (vmlinux) into an ISF
// symbol file, from the types of its .BTF section and the link-time
// addresses of its symbol table. Used by tools/fetch_symbols.sh when no
// DWARF converter is installed.
//
//   tarvelin-vmlinux-isf <vmlinux> <kernel-release> <output.json[.xz]>
//
// Exit status 0 with the file written; 1 with one line saying why not.

#include "symbols/btf_to_isf.hpp"
#include "symbols/kernel_image.hpp"
#include "symbols/vmlinux_debug_parts.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: tarvelin-vmlinux-isf <vmlinux> <kernel-release> <output.json[.xz]>\n", stderr);
        return 2;
    }
    try {
        const orvik::VmlinuxDebugParts parts = orvik::read_vmlinux_debug_parts(argv[1]);
        if (!parts.ok) {
            fmt::print(stderr, "tarvelin-vmlinux-isf: {}: {}\n", argv[1], parts.error);
            return 1;
        }
        // The symbols are at their link-time addresses already.
        orvik::linux::RunningKernelImage image;
        image.virt_shift = 0;
        image.banner = parts.banner;
        const orvik::BtfToIsfResult result = orvik::btf_to_isf(parts.btf, argv[2], argv[3], &parts.symbols, &image);
        if (!result.ok) {
            fmt::print(stderr, "tarvelin-vmlinux-isf: {}: {}\n", argv[1], result.error);
            return 1;
        }
        fmt::print(stderr, "tarvelin-vmlinux-isf: wrote {} ({} types, {} symbols{})\n", result.path.string(),
                   result.types, result.symbols, parts.banner.empty() ? ", no linux_banner" : "");
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "tarvelin-vmlinux-isf: {}\n", e.what());
        return 1;
    }
}
