// Running the command word of the settings on the Engine.
#include "app/cli_options.hpp"
#include "app/commands.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "vfs/engine.hpp"
#include "vfs/fuse_mount.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvik::cli {

// Serves the mount until it ends. Warm-up still running then is not waited
// for: nobody will read what it makes, and the Engine's destruction would
// wait for every file left on the workers' list. The process leaves at
// once instead; a read-only mount leaves nothing half written.
int run_mount(const Engine& engine, const std::string& mount_point)
{
    const int status = mount::run_fuse_mount(engine, mount_point);
    if (engine.warmer.done_count() < engine.warmer.items().size()) {
        log::info("Warm-up still running at the unmount ({} of {} files done); not waiting for it",
                  engine.warmer.done_count(), engine.warmer.items().size());
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

int run_engine_command(const Engine& engine, const Settings& settings)
{
    const std::string& c = settings.command;
    if (c == "overview")
        return run_overview(engine);
    if (c == "list")
        return run_list(engine);
    if (c == "tree")
        return run_tree(engine);
    if (c == "cat")
        return run_cat(engine, settings.command_arg, settings.offset, settings.length);
    if (c == "export")
        return run_export(engine, settings.export_path, settings.command_arg);
    if (c == "dmesg")
        return run_dmesg(engine);
    if (c == "mount")
        return run_mount(engine, settings.command_arg);
    throw_error("unknown command '{}'", c);
}

} // namespace orvik::cli
