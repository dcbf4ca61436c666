#pragma once
// The ISF of another build of the guests' kernel, made from the corpus ISF
// as a different build would differ: its banner and release, its symbol
// addresses, some structure offsets.

#include "symbols/isf_symbols.hpp"

namespace tarvelin::test {

// How an ISF of another build differs from the guest's.
struct OtherBuild {
    const char* what;
    bool keep_release;    // the same release (a rebuild), else the cloud flavour
    bool without_banner;  // the ISF carries no banner of its own
    const char* reason;   // a part of the mismatch reason
};

orvik::IsfSymbols other_build_of(const orvik::IsfSymbols& isf, const OtherBuild& how);

} // namespace tarvelin::test
