#pragma once
// The commands of the command line. Each returns the program's exit status;
// output goes to standard output, command errors to standard error, and
// exceptions pass to the driver (which reports "Error: {}" with status 1).

#include <cstdint>
#include <string>

namespace orvik {
class Engine;
}

namespace orvik::cli {

struct Settings;

// The command named in the settings, on a ready Engine.
int run_engine_command(const Engine& engine, const Settings& settings);

// Title, process count and a few suggested commands.
int run_overview(const Engine& engine);
// The process table.
int run_list(const Engine& engine);
// Every node of the tree, depth-first, one line each.
int run_tree(const Engine& engine);
// One file, or a window of it ("--offset", "--length"; length 0 = to the end).
int run_cat(const Engine& engine, const std::string& path, std::uint64_t offset, std::uint64_t length);
// A subtree (the whole tree when `export_path` is empty) into a real folder.
int run_export(const Engine& engine, const std::string& export_path, const std::string& destination);
// The kernel log.
int run_dmesg(const Engine& engine);
// Serves the tree through FUSE until unmounted; the FUSE loop's result.
int run_mount(const Engine& engine, const std::string& mount_point);

// Kernel symbols straight from the dump, without an Engine: the well-known
// symbols, or the one named (status 1 when it is missing). With an ISF file
// (`isf`, may be empty) the table is also held against the ISF's addresses
// plus the KASLR shift, and a disagreement is warned of like a damaged table.
int run_kallsyms(const std::string& dump, const std::string& name, const std::string& isf = {});

} // namespace orvik::cli
