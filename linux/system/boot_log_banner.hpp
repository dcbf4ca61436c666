#pragma once
// The kernel's boot log as a witness of its banner. The first thing the
// kernel prints at boot is linux_banner ("Linux version ..."), so the
// printk ring keeps a copy written before anything else ran; identification
// (symbols/kernel_resolver.hpp) weighs the banner against init_uts_ns, and
// this weighs it against that copy once the kernel can be read.

#include "memory/kernel_context.hpp"

#include <optional>
#include <string>

namespace orvik {
class PhysicalLayer;
class IsfSymbols;
} // namespace orvik

namespace orvik::linux {

// The text of the boot log's "Linux version " record, when the ring still
// holds it; empty when the log cannot be read or has wrapped past it.
std::optional<std::string> boot_log_banner(const PhysicalLayer& layer, const IsfSymbols& isf,
                                           const KernelContext& kernel);

// Holds the banner at linux_banner (kernel.banner) to the boot log's copy,
// when the ISF was placed (no mismatch). The record is the weakest witness:
// it never outweighs init_uts_ns and the ISF's build together. A banner
// init_uts_ns contradicted but the boot log confirms: the uts name was
// written, not the banner, unless the ISF's build is init_uts_ns's (then the
// banner and the record were both written). A banner that init_uts_ns
// confirmed as another build of the ISF's release but the boot log
// contradicts: both were written (banner_altered, and no other build when
// the log names the ISF's). A banner that init_uts_ns and the ISF's build
// both confirm outweighs the log's one record (a log line is what rootkits
// edit). Changes nothing when the ring holds no copy.
void weigh_boot_log_banner(KernelContext& kernel, const PhysicalLayer& layer, const IsfSymbols& isf);

} // namespace orvik::linux
