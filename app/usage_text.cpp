#include "app/usage_text.hpp"

#include "symbols/symbol_resolver.hpp"

namespace orvik::cli {

namespace {

// Printed as it stands (the braces are literal), except the default symbol
// cache folder, which is filled in when the text is asked for.
constexpr std::string_view kUsage = R"USAGE(Tarvelin 1.2
Usage:
  tarvelin --dump <file> [--symbols <path>] [--auto-fetch] [command]

Primary command (the whole point of this project):
  mount <pt>          Mount as a read-only FUSE filesystem.
                      <pt> is an existing empty directory. Browse it
                      with ls/cat/find like any mounted filesystem:
                        <pt>/fs      reconstructed root filesystem
                        <pt>/proc    per-process analysis dirs
                        <pt>/sys     kernel diagnostics
                        <pt>/files   page-cache file recovery
                        <pt>/mem     phys.raw + helpers

Other commands (CLI smoke tests over the same VFS):
  (no command)        Short overview + suggested next commands
  list                List processes (full table)
  tree                Print the VFS tree
  cat <vfs-path>      Dump a single VFS file to stdout. Pair with
                      --offset OFF --length LEN to window into huge
                      streams (e.g. /mem/kern_va.raw, /mem/phys.raw).
                      OFF/LEN accept 0x... hex, decimal, or K/M/G/T
                      suffix (e.g. --offset 0x80000000 --length 64K).
  export [PATH] DIR   Write the VFS or PATH to a real folder; what the
                      dump does not hold stays a hole (sparse files), and
                      anything not written (a full disk, a file-size
                      limit) is named, with exit status 1. A view larger
                      than the dump holds, such as /mem/kern_va.raw, is
                      left out of a folder's export and named apart
                      (status 0), and refused when named on its own
                      (status 1): read it with cat --offset/--length.
  kallsyms [name]     Extract kernel symbols straight from the dump
                      (no ISF needed). With [name], print just that symbol.
  dmesg               Print the kernel's printk ring buffer
                      (/var/log/kern.log-style timestamped messages).

Symbol resolution (each step tried in turn):
  --symbols PATH      Explicit ISF .json[.xz] file OR a directory to
                      search (an error when no file in it loads and
                      fits the dump); omit to auto-discover from caches.
  --vmlinux PATH      Generate ISF from this user-supplied vmlinux
                      (offline; runs dwarf2json via WSL on Windows).
                      Highest-leverage escape hatch for custom kernels.
  --symbol-cache DIR  Directory where auto-downloaded / generated ISFs
                      are SAVED (and searched first on the next run).
                      Overrides $ORVIK_SYMBOL_CACHE and the default
                      @SYMBOL_CACHE@. Created if absent.
  --auto-fetch        Run tools/fetch_symbols.sh to download the
                      matching kernel-debug package (Ubuntu/Debian/
                      Fedora/RHEL/Arch/openSUSE).
  --no-http-cache     Disable the community symbol-mirror lookup
                      (HTTP). Useful for air-gapped / offline runs.
  --forensic[=MODE]   Pre-warm expensive-but-small files in the
                      background so browsing/opening them is instant.
                      MODE = quick | smart (default) | full:
                        quick = system-wide only (vavuvero, dmesg)
                        smart = quick + per-process analytics (no yara)
                        full  = smart + per-process yara + every light
                                system-wide file (i.e. also does what
                                --precompute does). The maximal mode.
                      Mount stays responsive; memory-heavy files (e.g.
                      strings.txt) stay lazy.
  --forensic-include CATS   Add categories (comma list).
  --forensic-exclude CATS   Drop categories, e.g. --forensic=full
                      --forensic-exclude yara. Categories: system-info,
                      threat-hunt, per-process, yara.
  --precompute        Background-warm the system-wide analysis files so
                      the tree shows real sizes and opens instantly
                      (/sys, /sys/net, modules). Cheapest-first; mount
                      stays responsive. Heavy corpus/per-process scans
                      (vavuvero, /search yara+iocs, /forensic aggregates,
                      /proc per-process, /files,/fs content) stay
                      on-demand -- add --forensic to also warm those.
  --warm-jobs N       Worker threads for --precompute/--forensic warming
                      (0 = auto, most cores). Raise to finish warming
                      sooner; lower to leave more CPU for other work.
  --yara-rules PATH   Add a YARA rule file (.yar/.yara), folder, or
                      wildcard path (e.g. C:\Rules\*.yar) to /search/yara.
                      Repeatable. See also $ORVIK_YARA_RULES below.
Environment:
  ORVIK_SYMBOL_CACHE  Override the symbol cache dir (saving + searching).
                      --symbol-cache takes precedence.
  ORVIK_YARA_RULES    Extra YARA rule files/dirs (';'-separated on Windows,
                      ':' on Linux), compiled into /search/yara alongside
                      the built-in rules and the per-user yara/ drop-in dir.
  ORVIK_ISF_MIRRORS   Semicolon-separated list of mirror URL templates,
                      each containing {KEY} (banner sha256) and/or
                      {KEY:0:2} (first 2 chars).
Other:
  -v, --verbose       Verbose: show the diagnostic pipeline logging
                      (symbol resolution, page-table/DTB scans, etc.).
  -vv                 Even more verbose (trace).
  -q, --quiet         Quiet: print critical errors only.
)USAGE";

} // namespace

std::string usage_text()
{
    static constexpr std::string_view kSlot = "@SYMBOL_CACHE@";
    std::string text(kUsage);
    const std::size_t at = text.find(kSlot);
    if (at != std::string::npos)
        text.replace(at, kSlot.size(), default_symbol_save_dir().string());
    return text;
}

} // namespace orvik::cli
