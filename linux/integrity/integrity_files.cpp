#include "linux/integrity/integrity_files.hpp"

#include "linux/integrity/check_creds.hpp"
#include "linux/integrity/entropy_report.hpp"
#include "linux/integrity/hidden_modules.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/malfind_report.hpp"
#include "linux/integrity/module_crossview.hpp"
#include "linux/integrity/psscan.hpp"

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
    {"sys/vavuvero/indicators.txt", kThreatHuntFile, format_vavuvero_indicators_txt},
    {"sys/vavuvero/indicators.csv", kThreatHuntFile, format_vavuvero_indicators_csv},
    {"sys/vavuvero/indicators.json", kThreatHuntFile, format_vavuvero_indicators_json},
    {"sys/vavuvero/triage.txt", kThreatHuntFile, format_vavuvero_triage},
    {"csv/vavuvero_indicators.csv", kExportFile, format_vavuvero_indicators_csv},
    {"json/vavuvero_indicators.json", kExportFile, format_vavuvero_indicators_json},
};

constexpr ProcessFile kProcessFiles[] = {
    {"malfind.txt", kUserMemoryReport, format_proc_malfind, true},
    {"entropy.txt", kUserMemoryReport, format_proc_entropy, true},
};

} // namespace

std::span<const SystemFile> integrity_system_files() { return kSystemFiles; }
std::span<const ProcessFile> integrity_process_files() { return kProcessFiles; }

} // namespace orvik::linux
