#include "linux/process/process_files.hpp"

#include "linux/process/cmdline_environ.hpp"
#include "linux/process/process_views.hpp"
#include "linux/process/task_files.hpp"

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
};

} // namespace

std::span<const ProcessFile> process_files() { return kFiles; }

} // namespace orvik::linux
