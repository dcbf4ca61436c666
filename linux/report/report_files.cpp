#include "linux/report/report_files.hpp"

#include "linux/report/csv_export.hpp"
#include "linux/report/forensic_snapshot.hpp"
#include "linux/report/json_export.hpp"

namespace orvik::linux {

namespace {

constexpr SystemFile kFiles[] = {
    {"sys/processes/pslist.csv", kSystemInfoFile, format_pslist_csv},
    {"sys/processes/pslist.json", kSystemInfoFile, format_pslist_json},
    {"sys/processes/pslist.coverage.json", kSystemInfoFile, format_pslist_coverage_json},
    {"sys/net/tcp.csv", kNormalFile, format_tcp_csv},
    {"sys/net/tcp.json", kNormalFile, format_tcp_json},
    {"sys/net/tcp.coverage.json", kNormalFile, format_tcp_coverage_json},
    {"sys/net/udp.csv", kNormalFile, format_udp_csv},
    {"sys/net/udp.json", kNormalFile, format_udp_json},
    {"sys/net/udp.coverage.json", kNormalFile, format_udp_coverage_json},
    {"sys/vavuvero/malfind.csv", kThreatHuntFile, format_malfind_csv},
    {"sys/vavuvero/malfind.json", kThreatHuntFile, format_malfind_json},
    {"sys/vavuvero/malfind.coverage.json", kThreatHuntFile, format_malfind_coverage_json},
    {"sys/vavuvero/vavuvero.csv", kThreatHuntFile, format_vavuvero_csv, LayoutUse::names_own},
    {"sys/vavuvero/vavuvero.json", kThreatHuntFile, format_vavuvero_json, LayoutUse::names_own},
    {"csv/pslist.csv", kExportFile, format_pslist_csv},
    {"csv/net_tcp.csv", kExportFile, format_tcp_csv},
    {"csv/net_udp.csv", kExportFile, format_udp_csv},
    {"csv/malfind.csv", kExportFile, format_malfind_csv},
    {"csv/vavuvero.csv", kExportFile, format_vavuvero_csv, LayoutUse::names_own},
    {"json/pslist.json", kExportFile, format_pslist_json},
    {"json/pslist.coverage.json", kExportFile, format_pslist_coverage_json},
    {"json/net_tcp.json", kExportFile, format_tcp_json},
    {"json/net_tcp.coverage.json", kExportFile, format_tcp_coverage_json},
    {"json/net_udp.json", kExportFile, format_udp_json},
    {"json/net_udp.coverage.json", kExportFile, format_udp_coverage_json},
    {"json/malfind.json", kExportFile, format_malfind_json},
    {"json/malfind.coverage.json", kExportFile, format_malfind_coverage_json},
    {"json/vavuvero.json", kExportFile, format_vavuvero_json, LayoutUse::names_own},
    {"forensic/snapshot.txt", kThreatHuntFile, format_forensic_snapshot_txt, LayoutUse::names_own},
    {"forensic/snapshot.json", kThreatHuntFile, format_forensic_snapshot_json, LayoutUse::names_own},
};

} // namespace

std::span<const SystemFile> report_files() { return kFiles; }

} // namespace orvik::linux
