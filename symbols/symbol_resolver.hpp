#pragma once
// Finding the ISF file that describes the dump's kernel: the user's file or
// folder, the symbol caches of earlier runs, a conversion of the BTF data in
// the dump, the outside fetch script, and the community HTTP mirrors, tried
// in that order.

#include "symbols/banner_scan.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

class PhysicalLayer;

struct SymbolResolveOptions {
    std::filesystem::path symbols;      // --symbols: an ISF file or a folder to search; may be empty
    std::filesystem::path vmlinux;      // --vmlinux, for the fetch script; may be empty
    std::filesystem::path symbol_cache; // --symbol-cache: searched first, written to; may be empty
    bool auto_fetch = false;            // the fetch script may download debug symbols
    bool http_cache = true;             // the community mirrors may be asked
};

struct SymbolResolveResult {
    std::filesystem::path isf_path;
    std::string kernel_release; // from the dump's banner; empty for "user-file"
    // "user-file", "auto-discover-user-dir", "auto-discover-cache",
    // "btf+kallsyms-from-dump", "from-vmlinux", "community-cache",
    // "auto-fetched", "auto-discover-cache (types-only)" or
    // "btf-from-dump (types-only)".
    std::string source;
};

// What the chain computed from the dump on its way, handed back so that the
// caller need not compute it again. Each member is empty when the chain did
// not get that far.
struct SymbolResolveByproducts {
    // Every banner candidate of the dump (the one banner scan of the chain);
    // empty when no scan ran (the "user-file" source) or nothing was found.
    bool banners_scanned = false;
    std::vector<linux::BannerCandidate> banners;
    // The kallsyms table extracted for a BTF conversion.
    std::optional<linux::KallsymsResult> kallsyms;
    // The complete load of the returned ISF file when the chain had to load
    // it anyway (a search hit or a conversion); null otherwise.
    std::unique_ptr<IsfSymbols> isf;
};

// Runs the chain. Throws orvik::Error when no ISF can be found, the dump
// shows no usable banner, or a --symbols folder holds no file that loads and
// names the dump's release (the error names each file refused and why; a
// broken file beside the one taken is a warning); file-system errors (an unreadable folder met while
// searching, a save folder that cannot be created) pass through unchanged.
SymbolResolveResult resolve_symbols(const PhysicalLayer& layer, const SymbolResolveOptions& options);

// The same, also filling `byproducts` (which it clears first).
SymbolResolveResult resolve_symbols(const PhysicalLayer& layer, const SymbolResolveOptions& options,
                                    SymbolResolveByproducts& byproducts);

// The folder where the chain saves the ISF files it produces: --symbol-cache,
// else $ORVIK_SYMBOL_CACHE (when set and not empty), else the per-user cache
// folder, else <working directory>/symbols/linux.
std::filesystem::path symbol_save_dir(const SymbolResolveOptions& options);

// The save folder when neither --symbol-cache nor $ORVIK_SYMBOL_CACHE is
// given: the per-user cache folder "symbols", else ./symbols/linux.
std::filesystem::path default_symbol_save_dir();

// The folders the cache step searches, in order (duplicates kept):
// --symbol-cache, ./symbols/linux, ./symbols, $ORVIK_SYMBOL_CACHE (when set
// and not empty), then the per-user data and cache folders.
std::vector<std::filesystem::path> symbol_search_dirs(const SymbolResolveOptions& options);

namespace detail {

// True when `release` lies below the supported floor (4.18); releases
// whose major and minor numbers cannot be read are never below it.
bool release_below_floor(const std::string& release);

// True when `path` is a regular file (links followed) named *.json or
// *.json.xz (exact, case-sensitive).
bool looks_like_isf(const std::filesystem::path& path);

// The BTF blobs a conversion is tried on, in the order found: each address
// once, at most three.
std::vector<linux::BtfInfo> btf_blobs_to_try(const std::vector<linux::BtfInfo>& found);

} // namespace detail

} // namespace orvik
