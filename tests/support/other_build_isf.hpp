#pragma once
// The ISF of another build of the guests' kernel, made from the corpus ISF
// as a different build would differ: its banner and release, its symbol
// addresses, some structure offsets.

#include "memory/kernel_context.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "tests/support/guest_parts.hpp"
#include "vfs/engine.hpp"

#include <memory>
#include <string>

namespace tarvelin::test {

// How an ISF of another build differs from the guest's.
struct OtherBuild {
    const char* what;
    bool keep_release;    // the same release (a rebuild), else the cloud flavour
    bool without_banner;  // the ISF carries no banner of its own
    const char* reason;   // a part of the mismatch reason
    // The flavours of one release share init_task's address (and may share
    // more): these symbols keep the guest's addresses.
    bool same_init_task = false;
    bool same_name_data = false; // linux_banner and init_uts_ns too
};

orvik::IsfSymbols other_build_of(const orvik::IsfSymbols& isf, const OtherBuild& how);

// An Engine over the guest's dump (or over `layer`, when given) with `isf`
// and `kernel` in place of the guest's, its tree built.
std::unique_ptr<orvik::Engine> engine_with(const GuestParts& g, const orvik::IsfSymbols& isf,
                                           const orvik::linux::KernelContext& kernel,
                                           std::unique_ptr<orvik::PhysicalLayer> layer = nullptr);

// The bytes of the file at `path` in an Engine's tree.
std::string file_of(const orvik::Engine& engine, const std::string& path);

} // namespace tarvelin::test
