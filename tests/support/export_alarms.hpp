#pragma once
// What in an exported tree says that the machine did not read clean: a
// finding, a hidden or hooked object, damage, a partial or incomplete check,
// an altered banner, a caveat on the dump. Matched as the reports print
// these (status words, counts, verdicts, named CSV and JSON fields), so that
// the explanations in report headers and zero counts do not count.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin::test {

// Whether one line of a text report raises an alarm.
bool report_line_alarms(std::string_view line);

// The header fields of a CSV line (quotes as the CSV exports write them).
std::vector<std::string> csv_fields(std::string_view line);

// Whether a CSV or JSON field of this name states an alarm when it holds a
// value (a count other than 0, a non-empty list, object or text, true).
bool alarm_field_name(std::string_view name);

struct ExportAlarm {
    std::filesystem::path file; // relative to the exported tree
    std::size_t line = 0;       // 1-based
    std::string text;
};

// Every alarm in the exported tree at `root`. Files that hold the dump's
// own bytes and names rather than the program's judgement are not read: the
// file systems (fs/, files/), the memory views (mem/), a process's strings,
// the kernel's symbol table, and binary files.
std::vector<ExportAlarm> export_alarms(const std::filesystem::path& root);

// "file:line: text", one a line, for the first alarms of each file; the
// others of the file as "file: N more, at lines 12-40, 45".
std::string describe_alarms(const std::vector<ExportAlarm>& alarms, std::size_t shown_per_file = 4);

} // namespace tarvelin::test
