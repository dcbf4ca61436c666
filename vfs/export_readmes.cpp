#include "vfs/export_readmes.hpp"

#include <fmt/format.h>

namespace orvik::vfs {

std::string csv_readme()
{
    return "/csv/ — all machine-readable CSV exports in one flat folder\n"
           "\n"
           "A convenience aggregate for integrations (Splunk, pandas, SIEM file\n"
           "inputs): every CSV Tarvelin produces, under stable names, so you can\n"
           "ingest a single directory instead of walking the tree. The same data\n"
           "is also exposed co-located (e.g. /sys/net/tcp.csv,\n"
           "/sys/processes/pslist.csv, /forensic/timeline.csv). Generated on read.\n"
           "\n"
           "  pslist.csv                 processes\n"
           "  net_tcp.csv / net_udp.csv  sockets\n"
           "  vavuvero.csv               threat-hunt findings\n"
           "  vavuvero_indicators.csv    per-indicator rows\n"
           "  malfind.csv                injected / anomalous memory regions\n"
           "  yara.csv                   YARA rule hits across process memory\n"
           "  iocs.csv                   extracted IOCs (URL/IPv4/email/JWT/AWS)\n"
           "  timeline.csv               merged forensic timeline\n"
           "  timeline_<domain>.csv      per-domain timeline splits\n";
}

std::string json_readme()
{
    return "/json/ — all machine-readable JSON exports in one flat folder\n"
           "\n"
           "The JSON counterpart of /csv, for tools that prefer JSON. Same data\n"
           "as the co-located files; generated on read.\n"
           "\n"
           "  pslist.json                  processes\n"
           "  net_tcp.json / net_udp.json  sockets\n"
           "  vavuvero.json                threat-hunt findings\n"
           "  vavuvero_indicators.json     per-indicator rows\n"
           "  malfind.json                 injected / anomalous memory regions\n"
           "  yara.json / iocs.json        YARA hits + extracted IOCs\n"
           "\n"
           "Each list is one array of records. Beside each, <name>.coverage.json\n"
           "says how much of what it covers was read, as its CSV twin's\n"
           "'# partial' lines do: {\"status\": \"checked\" | \"partial\" |\n"
           "\"not checked\", \"why\": [...]}. An empty array is no all-clear\n"
           "unless its status is \"checked\".\n"
           "\n"
           "Strings carry the dump's bytes (JSON's own escapes, not the text\n"
           "reports'). A string that is not valid UTF-8 holds U+FFFD for each\n"
           "invalid sequence, and a sibling member <key>_base64 holds its exact\n"
           "bytes (for an array of strings: an array, null where valid).\n"
           "\n"
           "(timeline is CSV/text only for now -- see /forensic and /csv.)\n";
}

std::string search_readme(std::string_view yara_dir_hint)
{
    return fmt::format("/search/ — corpus-wide scanners\n"
                       "\n"
                       "iocs.txt   URLs, IPv4 addresses, emails, JWT tokens,\n"
                       "           AWS access-key IDs extracted from every user\n"
                       "           process's readable VMAs. Each section reports\n"
                       "           up to 500 hits with PID + comm attribution.\n"
                       "\n"
                       "yara.txt   YARA rule scan across every user task's\n"
                       "           readable VMAs. Built-in ruleset covers EICAR,\n"
                       "           Mimikatz, Cobalt Strike, Meterpreter, common\n"
                       "           shellcode markers, UPX, reverse-shell strings\n"
                       "           + crypto-wallet keywords. Add your own with\n"
                       "           --yara-rules <path>, $ORVIK_YARA_RULES, or the\n"
                       "           per-user drop-in dir:\n"
                       "             {}\n"
                       "\n"
                       "Per-process scopes: /proc/<pid>/strings.txt and\n"
                       "                    /proc/<pid>/yara.txt.\n",
                       yara_dir_hint);
}

} // namespace orvik::vfs
