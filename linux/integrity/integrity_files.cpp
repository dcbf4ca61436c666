#include "linux/integrity/integrity_files.hpp"

#include "linux/integrity/av_edr.hpp"
#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/ebpf.hpp"
#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/psscan.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/integrity/vavuvero_summary.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kSystemFiles[] = {
    {"sys/vavuvero/malfind.txt", kThreatHuntFile, format_vavuvero_malfind},
    {"sys/vavuvero/entropy.txt", kThreatHuntFile, format_vavuvero_entropy},
    {"sys/vavuvero/psscan.txt", kThreatHuntFile, format_vavuvero_psscan},
    {"sys/vavuvero/hidden_modules.txt", kThreatHuntFile, format_vavuvero_hidden_modules},
    {"sys/vavuvero/check_creds.txt", kThreatHuntFile, format_check_creds},
    {"sys/vavuvero/modxview.txt", kThreatHuntFile, format_modxview},
    {"sys/vavuvero/check_modules.txt", kThreatHuntFile, format_check_modules},
    {"sys/vavuvero/check_syscall.txt", kThreatHuntFile, format_check_syscall},
    {"sys/vavuvero/check_idt.txt", kThreatHuntFile, format_check_idt},
    {"sys/vavuvero/kprobes.txt", kThreatHuntFile, format_kprobes},
    {"sys/vavuvero/tracepoints.txt", kThreatHuntFile, format_tracepoints},
    {"sys/vavuvero/ebpf.txt", kThreatHuntFile, format_ebpf_programs},
    {"sys/vavuvero/av_edr.txt", kThreatHuntFile, format_av_edr},
    {"sys/vavuvero/tty_check.txt", kThreatHuntFile, format_tty_check},
    {"sys/vavuvero/keyboard_notifiers.txt", kThreatHuntFile, format_keyboard_notifiers},
    {"sys/vavuvero/check_afinfo.txt", kThreatHuntFile, format_check_afinfo},
    {"sys/vavuvero/vavuvero.txt", kThreatHuntFile, format_vavuvero_summary, LayoutUse::names_own},
    {"sys/vavuvero/indicators.txt", kThreatHuntFile, format_vavuvero_indicators_txt},
    {"sys/vavuvero/indicators.csv", kThreatHuntFile, format_vavuvero_indicators_csv},
    {"sys/vavuvero/indicators.json", kThreatHuntFile, format_vavuvero_indicators_json},
    {"sys/vavuvero/indicators.coverage.json", kThreatHuntFile, format_vavuvero_indicators_coverage_json},
    {"sys/vavuvero/triage.txt", kThreatHuntFile, format_vavuvero_triage, LayoutUse::names_own},
    {"csv/vavuvero_indicators.csv", kExportFile, format_vavuvero_indicators_csv},
    {"json/vavuvero_indicators.json", kExportFile, format_vavuvero_indicators_json},
    {"json/vavuvero_indicators.coverage.json", kExportFile, format_vavuvero_indicators_coverage_json},
};

constexpr ProcessFile kProcessFiles[] = {
    {"malfind.txt", kUserMemoryReport, format_proc_malfind, true},
    {"entropy.txt", kUserMemoryReport, format_proc_entropy, true},
};

} // namespace

std::span<const SystemFile> integrity_system_files() { return kSystemFiles; }
std::span<const ProcessFile> integrity_process_files() { return kProcessFiles; }

} // namespace orvik::linux
