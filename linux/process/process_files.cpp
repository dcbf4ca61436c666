#include "linux/process/process_files.hpp"

#include "linux/process/cmdline_environ.hpp"
#include "linux/process/fdtable.hpp"
#include "linux/process/libs.hpp"
#include "linux/process/process_tables.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/pscallstack.hpp"
#include "linux/process/ptrace.hpp"
#include "linux/process/task_extras.hpp"
#include "linux/process/task_files.hpp"
#include "linux/process/task_paths.hpp"
#include "linux/process/threads.hpp"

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
    {"limits", kNormalFile, gen_limits},
    {"loginuid", kNormalFile, gen_loginuid},
    {"oom_score_adj", kNormalFile, gen_oom_score_adj},
    {"capabilities", kNormalFile, gen_capabilities},
    {"fd_table.txt", kPerProcessScanFile, format_fd_table, false, kNormalFile},
    // The shared objects of the user memory map: kernel threads have none.
    {"libs.txt", kPerProcessScanFile, gen_libs, true},
    {"ptrace.txt", kPerProcessScanFile, gen_ptrace, false, kNormalFile},
    {"kstack.txt", kPerProcessScanFile, format_kstack, false, kNormalFile},
    {"threads.txt", kPerProcessScanFile, format_proc_threads, false, kNormalFile},
};

constexpr SystemFile kSystemFiles[] = {
    {"sys/processes/pslist.txt", kSystemInfoFile, format_pslist},
    {"sys/processes/psaux.txt", kSystemInfoFile, format_psaux},
    {"sys/processes/pstree.txt", kSystemInfoFile, format_pstree},
    {"sys/processes/threads.txt", kSystemInfoFile, format_global_threads},
};

} // namespace

std::span<const ProcessFile> process_files() { return kFiles; }

std::span<const SystemFile> process_system_files() { return kSystemFiles; }

} // namespace orvik::linux
