// Command-line driver: reads the arguments, creates the Engine (except for
// the kallsyms command, which needs only the dump), calls the plug-in
// library once and runs one command.
#include "app/cli_options.hpp"
#include "app/commands.hpp"
#include "app/input_paths.hpp"
#include "app/terminal_style.hpp"
#include "app/stdout_writer.hpp"
#include "app/usage_text.hpp"
#include "base/error.hpp"
#include "base/heap_tuning.hpp"
#include "base/log.hpp"
#include "plugin/scan_plugins.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

void print_usage()
{
    const std::string text = orvik::cli::usage_text();
    std::fwrite(text.data(), 1, text.size(), stderr);
}

int run(const orvik::cli::Settings& settings)
{
    using namespace orvik;
    if (const std::string problem = cli::input_path_problem(settings); !problem.empty())
        throw_error("{}", problem);
    if (settings.command == "kallsyms")
        return cli::run_kallsyms(settings.dump, settings.command_arg, settings.symbols);

    const Engine::Options options = cli::engine_options(settings);
    if (options.forensic)
        log::debug("forensic warm-up: mode '{}', category mask {:#x}, precompute {}", settings.forensic_mode,
                   options.forensic_mask, options.precompute ? "on" : "off");

    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<Engine> engine = Engine::create(options);
    orvik_internal_scan_plugins(engine.get());
    settle_main_heap_after_startup();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    log::status("Loaded in {:.1f}s", took.count());

    return cli::run_engine_command(*engine, settings);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace orvik;
    prefer_huge_pages_for_main_heap();
    cli::decide_colour();
    // A write past the file-size limit (ulimit -f) then fails with EFBIG,
    // which the command reports, instead of killing the program silently
    // with a truncated file left behind.
    std::signal(SIGXFSZ, SIG_IGN);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const cli::ParsedCommandLine parsed = cli::parse_command_line(args);
    switch (parsed.outcome) {
    case cli::ParsedCommandLine::Outcome::Help:
        print_usage();
        return 0;
    case cli::ParsedCommandLine::Outcome::UsageError:
        fmt::print(stderr, "{}", parsed.message);
        print_usage();
        return 2;
    case cli::ParsedCommandLine::Outcome::Run:
        break;
    }
    if (parsed.settings.dump.empty()) {
        print_usage();
        return 2;
    }

    try {
        // The Engine lives inside run(), so it is destroyed (its warm-up
        // workers joined) before an error is reported.
        const int status = run(parsed.settings);
        cli::flush_stdout();
        return status;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
}
