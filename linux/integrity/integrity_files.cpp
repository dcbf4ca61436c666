#include "linux/integrity/integrity_files.hpp"

#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/malfind_report.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kSystemFiles[] = {
    {"sys/vavuvero/malfind.txt", kThreatHuntFile, format_vavuvero_malfind},
    {"sys/vavuvero/entropy.txt", kThreatHuntFile, format_vavuvero_entropy},
};

constexpr ProcessFile kProcessFiles[] = {
    {"malfind.txt", kUserMemoryReport, format_proc_malfind, true},
    {"entropy.txt", kUserMemoryReport, format_proc_entropy, true},
};

} // namespace

std::span<const SystemFile> integrity_system_files() { return kSystemFiles; }
std::span<const ProcessFile> integrity_process_files() { return kProcessFiles; }

} // namespace orvik::linux
