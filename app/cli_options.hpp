#pragma once
// Reading the command line into settings, and turning them into the Engine's
// options.

#include "vfs/engine.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::cli {

struct Settings {
    std::string command = "overview";
    // The VFS path for cat, the mount point for mount, the destination folder
    // for export, the symbol name for kallsyms.
    std::string command_arg;
    std::string export_path; // empty: the whole tree
    std::string dump;
    std::string symbols;
    std::string vmlinux;
    std::string symbol_cache;
    bool auto_fetch = false;
    bool no_http_cache = false;
    bool forensic = false;
    bool precompute = false;
    std::string forensic_mode = "smart";
    std::string forensic_include;
    std::string forensic_exclude;
    std::uint32_t warm_jobs = 0;
    std::vector<std::string> yara_rules;
    std::uint64_t offset = 0;
    std::uint64_t length = 0; // 0: to the end
};

struct ParsedCommandLine {
    enum class Outcome {
        Run,        // settings are complete
        Help,       // "-h" or "--help": usage, status 0
        UsageError, // `message` (may be empty), then usage, status 2
    };
    Outcome outcome = Outcome::Run;
    std::string message;
    Settings settings;
};

// Reads the arguments left to right. "-v", "-vv" and "-q" set the log level
// at once. Stops at "-h"/"--help" and at the first unusable argument: an
// unknown one, a missing value, a number that cannot be read, or a
// "--forensic=" mode other than quick, smart and full.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// A number value: decimal, or hexadecimal after "0x"/"0X", optionally
// followed by K, M, G or T (either case) for a power of 1024, after
// optional leading blanks. Empty unless the whole rest is such a number (no
// sign, no other character) and the value fits in 64 bits.
std::optional<std::uint64_t> parse_number_value(std::string_view text);

// The warm-up category mask of the settings: 0 without forensic; else the
// mode's mask ("quick" 6, "full" 30, "smart" 14) with the include list's
// bits set and then the exclude list's cleared.
std::uint32_t forensic_mask(const Settings& settings);

// The Engine's options from the settings.
Engine::Options engine_options(const Settings& settings);

} // namespace orvik::cli
