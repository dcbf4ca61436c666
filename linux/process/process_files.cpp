#include "linux/process/process_files.hpp"

#include "linux/process/cmdline_environ.hpp"
#include "linux/process/fdtable.hpp"
#include "linux/process/libs.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/ptrace.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/task_paths.hpp"

namespace orvik::linux {

namespace {

constexpr ProcessFile kFiles[] = {
    {"info.txt", kNormalFile, gen_info_txt},
    {"memmap.txt", kNormalFile, gen_memmap_txt},
    {"cmdline", kNormalFile, gen_cmdline},
    {"environ", kNormalFile, gen_environ},
    {"comm", kNormalFile, gen_comm},
    {"maps", kNormalFile, gen_maps},
    {"status", kNormalFile, gen_status},
    {"stat", kNormalFile, gen_stat},
    {"statm", kNormalFile, gen_statm},
    {"cwd", kNormalFile, gen_cwd},
    {"root", kNormalFile, gen_root},
    {"exe", kNormalFile, gen_exe},
    {"fd_table.txt", kPerProcessFile, format_fd_table},
    {"libs.txt", kPerProcessFile, gen_libs},
    {"ptrace.txt", kPerProcessFile, gen_ptrace},
};

} // namespace

std::span<const ProcessFile> process_files() { return kFiles; }

} // namespace orvik::linux
