// The flat exports and the ranked indicator list on the real guests,
// against the guests' own truth: the process export against the guest's
// process table and command lines, the socket exports against its
// /proc/net tables, the indicator list against what guest-a runs and what
// guest-c planted; every CSV and JSON file of /csv and /json parses with
// Python's csv and json modules and with jq; a task's name reaches the JSON
// lists as its bytes.

#include "base/shown_name.hpp"
#include "base/utf8.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/indicators.hpp"
#include "linux/report/csv_export.hpp"
#include "linux/report/export_fields.hpp"
#include "linux/report/json_export.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_engines.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/json_bytes.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;
using nlohmann::json;
using Row = std::vector<std::string>;

// CSV as written by the exports: CRLF lines, quoted fields with doubled
// quotes (which may hold CR and LF).
std::vector<Row> parse_csv(const std::string& text)
{
    std::vector<Row> rows;
    Row row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            ++i;
        } else {
            field.push_back(c);
        }
    }
    EXPECT_TRUE(field.empty() && row.empty()) << "CSV does not end with CRLF";
    return rows;
}

class ExportsCorpus : public GuestEnginesTest {};

json truth_processes(const GuestEngine& g)
{
    return json::parse(read_file(g.dir / "truth" / "processes.json"))["processes"];
}

TEST(ExportsCorpusSetup, CsvParserReadsQuotedFields)
{
    EXPECT_EQ(parse_csv("a,\"b,\"\"c\"\"\",\r\n\"x\r\ny\",z,\r\n"),
              (std::vector<Row>{{"a", "b,\"c\"", ""}, {"x\r\ny", "z", ""}}));
}

TEST_F(ExportsCorpus, ProcessExportsMatchTheGuestProcessTable)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        REQUIRE_GUEST(g, name);
        SCOPED_TRACE(name);
        const std::vector<Row> rows = parse_csv(g->file("/csv/pslist.csv"));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], (Row{"pid", "ppid", "tgid", "uid", "comm", "cmdline"}));
        std::map<std::uint32_t, Row> by_pid;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i].size(), 6u);
            by_pid[static_cast<std::uint32_t>(std::stoul(rows[i][0]))] = rows[i];
        }
        const json pslist = json::parse(g->file("/json/pslist.json"));
        ASSERT_EQ(pslist.size(), rows.size() - 1);

        std::size_t compared = 0;
        for (const json& p : truth_processes(*g)) {
            const auto pid = p["pid"].get<std::uint32_t>();
            const auto row = by_pid.find(pid);
            if (p["is_collector"].get<bool>() || row == by_pid.end())
                continue; // the collector changed meanwhile; a task unlinked from the list is not listed
            // /proc/<pid>/comm of a kernel thread shows its full name (a
            // kworker's with its work queue) where the task holds 15 bytes.
            std::string comm = p["comm"].get<std::string>();
            if (p["kernel_thread"].get<bool>() && row->second[4].size() >= 11 && comm.starts_with(row->second[4]))
                comm = row->second[4];
            std::string cmdline = fmt::format("[{}]", comm);
            if (!p["kernel_thread"].get<bool>())
                cmdline = orvik::linux::export_cmdline_text(
                    read_file(g->dir / "truth" / "processes" / std::to_string(pid) / "cmdline"));
            EXPECT_EQ(row->second, (Row{std::to_string(pid), std::to_string(p["ppid"].get<std::uint32_t>()),
                                        std::to_string(p["tgid"].get<std::uint32_t>()),
                                        std::to_string(p["uid"][0].get<std::uint32_t>()), comm, cmdline}));
            ++compared;
        }
        EXPECT_GE(compared + 2, truth_processes(*g).size());

        // The JSON carries the same rows, typed.
        for (const json& o : pslist) {
            const Row& row = by_pid.at(o["pid"].get<std::uint32_t>());
            // The JSON holds the bytes, the CSV the text reports' form.
            EXPECT_EQ(o["comm"].get<std::string>(), orvik::raw_name_of_shown(row[4]));
            EXPECT_EQ(o["cmdline"].get<std::string>(), orvik::raw_name_of_shown(row[5]));
            EXPECT_EQ(std::to_string(o["uid"].get<std::uint32_t>()), row[3]);
        }
        EXPECT_EQ(g->file("/sys/processes/pslist.csv"), g->file("/csv/pslist.csv"));
    }
}

// The rows of the guest's /proc/net table as "state,local,lport,remote,rport"
// in the exports' address text.
std::multiset<std::string> truth_sockets(const fs::path& table, bool v6)
{
    static const char* const kStates[] = {"UNKNOWN",   "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1",
                                          "FIN_WAIT2", "TIME_WAIT",   "CLOSE",    "CLOSE_WAIT", "LAST_ACK",
                                          "LISTEN",    "CLOSING",     "NEW_SYN_RECV"};
    const auto address = [v6](const std::string& hex) {
        std::string out;
        if (!v6) {
            const std::uint32_t a = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
            return fmt::format("{}.{}.{}.{}", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24);
        }
        // Four words, each printed as the host's (little-endian) u32.
        std::array<std::uint8_t, 16> bytes{};
        for (int w = 0; w < 4; ++w) {
            const std::uint32_t word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
            for (int b = 0; b < 4; ++b)
                bytes[w * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        orvik::linux::SocketInfo s;
        s.family = 10;
        return orvik::linux::fmt_addr(s, bytes);
    };
    std::multiset<std::string> out;
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state;
        if (!(fields >> sl >> local >> remote >> state))
            continue;
        const std::size_t lc = local.find(':'), rc = remote.find(':');
        out.insert(fmt::format("{},{},{},{},{}", kStates[std::stoul(state, nullptr, 16)], address(local.substr(0, lc)),
                               std::stoul(local.substr(lc + 1), nullptr, 16), address(remote.substr(0, rc)),
                               std::stoul(remote.substr(rc + 1), nullptr, 16)));
    }
    return out;
}

TEST_F(ExportsCorpus, SocketExportsMatchTheGuestNetTables)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        REQUIRE_GUEST(g, name);
        for (const char* proto : {"tcp", "udp"}) {
            SCOPED_TRACE(fmt::format("{} {}", name, proto));
            std::multiset<std::string> expected = truth_sockets(g->dir / "truth" / "proc" / "net" / proto, false);
            for (const std::string& row :
                 truth_sockets(g->dir / "truth" / "proc" / "net" / (std::string(proto) + "6"), true))
                expected.insert(row);

            const std::string csv = g->file(fmt::format("/csv/net_{}.csv", proto));
            const std::vector<Row> rows = parse_csv(csv);
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows[0], (Row{"proto", "state", "family", "local_ip", "local_port", "remote_ip", "remote_port",
                                    "sock_va"}));
            std::multiset<std::string> from_csv;
            for (std::size_t i = 1; i < rows.size(); ++i) {
                ASSERT_EQ(rows[i].size(), 8u);
                EXPECT_EQ(rows[i][0], proto == std::string("tcp") ? "TCP" : "UDP");
                EXPECT_EQ(rows[i][2], rows[i][3].find(':') == std::string::npos ? "INET" : "INET6");
                from_csv.insert(fmt::format("{},{},{},{},{}", rows[i][1], rows[i][3], rows[i][4], rows[i][5],
                                            rows[i][6]));
            }
            EXPECT_EQ(from_csv, expected);

            std::multiset<std::string> from_json;
            for (const json& o : json::parse(g->file(fmt::format("/json/net_{}.json", proto))))
                from_json.insert(fmt::format("{},{},{},{},{}", o["state"].get<std::string>(),
                                             o["local_ip"].get<std::string>(), o["local_port"].get<unsigned>(),
                                             o["remote_ip"].get<std::string>(), o["remote_port"].get<unsigned>()));
            EXPECT_EQ(from_json, expected);
            EXPECT_EQ(g->file(fmt::format("/sys/net/{}.json", proto)), g->file(fmt::format("/json/net_{}.json", proto)));
        }
    }
}

std::vector<json> findings_of(const GuestEngine& g)
{
    const json list = json::parse(g.file("/json/vavuvero_indicators.json"));
    return {list.begin(), list.end()};
}

std::uint32_t truth_pid(const GuestEngine& g, const std::string& comm)
{
    for (const json& p : truth_processes(g))
        if (p["comm"] == comm && !p["is_collector"].get<bool>())
            return p["pid"].get<std::uint32_t>();
    return 0;
}

// Processes whose status shows a uid other than 0 with effective capabilities.
std::map<std::uint32_t, std::uint64_t> truth_nonroot_caps(const GuestEngine& g)
{
    std::map<std::uint32_t, std::uint64_t> out;
    for (const json& p : truth_processes(g)) {
        const auto pid = p["pid"].get<std::uint32_t>();
        std::istringstream status(read_file(g.dir / "truth" / "processes" / std::to_string(pid) / "status"));
        std::uint32_t uid = 0;
        std::uint64_t caps = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Uid:"))
                uid = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
            if (line.starts_with("CapEff:"))
                caps = std::stoull(line.substr(7), nullptr, 16);
        }
        if (uid != 0 && caps != 0)
            out[pid] = caps;
    }
    return out;
}

TEST_F(ExportsCorpus, GuestAIndicatorsNameTheInjectedRegionTheShellAndCapabilities)
{
    REQUIRE_GUEST(g, "guest-a");
    const std::vector<json> findings = findings_of(*g);
    const std::uint32_t inject = truth_pid(*g, "tv-inject");
    ASSERT_NE(inject, 0u);

    // The region from malfind.csv, which the guest's maps show rwxp.
    std::string range;
    for (const Row& row : parse_csv(g->file("/csv/malfind.csv")))
        if (row[0] == std::to_string(inject) && row[6] == "HIGH")
            range = row[2] + "-" + row[3];
    ASSERT_FALSE(range.empty());
    bool in_maps = false;
    for (const json& p : truth_processes(*g))
        if (p["pid"] == inject)
            for (const json& line : p["maps"])
                in_maps |= line.get<std::string>().starts_with(
                               fmt::format("{:x}-{:x} rwxp", std::stoull(range.substr(2), nullptr, 16),
                                           std::stoull(range.substr(range.find('-') + 3), nullptr, 16)));
    EXPECT_TRUE(in_maps) << range;

    bool rwx = false, shell = false;
    const std::uint32_t bash = truth_pid(*g, "bash");
    std::map<std::uint32_t, std::uint64_t> caps;
    for (const json& f : findings) {
        if (f["type"] == "PROC_PRIVATE_RWX" && f["pid"] == inject) {
            EXPECT_EQ(f["severity"], "HIGH");
            EXPECT_EQ(f["comm"], "tv-inject");
            EXPECT_TRUE(f["evidence"].get<std::string>().starts_with("range=" + range + " perms=rwx "));
            rwx = true;
        }
        shell |= f["type"] == "PROC_SHELL_ACTIVITY" && f["pid"] == bash;
        if (f["type"] == "PROC_NONROOT_CAPS")
            caps[f["pid"].get<std::uint32_t>()] = std::stoull(f["evidence"].get<std::string>().substr(14), nullptr, 16);
    }
    EXPECT_TRUE(rwx);
    EXPECT_TRUE(shell);
    EXPECT_EQ(caps, truth_nonroot_caps(*g));
}

TEST_F(ExportsCorpus, GuestCIndicatorsNameThePlantedItems)
{
    REQUIRE_GUEST(g, "guest-c");
    const json planted = json::parse(read_file(g->dir / "truth" / "planted.json"));
    const std::vector<json> findings = findings_of(*g);
    const std::string txt = g->file("/sys/vavuvero/indicators.txt");
    const auto has = [&](const std::string& type, auto&& match) {
        for (const json& f : findings)
            if (f["type"] == type && match(f))
                return true;
        return false;
    };
    // Each planted kernel item is reported by the check that looks for it,
    // naming the planted pointer; no source is left unchecked here.
    EXPECT_EQ(txt.find("# unavailable:"), std::string::npos);
    const std::map<std::string, std::string> source_of = {
        {"sys_call_table", "check_syscall"}, {"idt_gate", "check_idt"},        {"kprobe", "kprobes"},
        {"bpf_prog", "ebpf"},                {"tty_operations", "tty_check"},  {"keyboard_notifier", "keyboard_notifiers"},
        {"seq_operations", "check_afinfo"},  {"tracepoint", "tracepoints"},    {"hidden_task", "psscan"},
        {"shared_cred", "check_creds"},      {"module_hidden", "check_modules"}};
    for (const json& item : planted["items"]) {
        if (item["category"] != "kernel")
            continue;
        const std::string kind = item["kind"].get<std::string>();
        SCOPED_TRACE(kind);
        ASSERT_TRUE(source_of.count(kind));
        const std::string& source = source_of.at(kind);
        const auto from_source = [&](auto&& match) {
            for (const json& f : findings)
                if (f["source"] == source && match(f))
                    return true;
            return false;
        };
        if (item.contains("hook")) {
            const std::string hook = item["hook"].get<std::string>();
            EXPECT_TRUE(from_source([&](const json& f) {
                const std::string evidence = f["evidence"].get<std::string>();
                return f["severity"] == "HIGH" && (evidence.find("=" + hook + " ") != std::string::npos ||
                                                   evidence.ends_with("=" + hook));
            })) << hook;
        }
        if (kind == "kprobe") {
            EXPECT_TRUE(from_source([&](const json& f) {
                return f["type"] == "KERNEL_KPROBE_HOOK" &&
                       f["evidence"].get<std::string>().find(" pre=" + item["pre_handler"].get<std::string>() + " ") !=
                           std::string::npos;
            }));
        }
        if (kind == "bpf_prog") {
            // Only programs that can trace the kernel are indicators.
            const bool tracing = item["prog_type"] != "socket_filter";
            EXPECT_EQ(from_source([&](const json& f) {
                          return f["summary"].get<std::string>().ends_with(": " + item["name"].get<std::string>());
                      }),
                      tracing);
        }
        if (kind == "hidden_task") {
            EXPECT_TRUE(has("PROC_HIDDEN", [&](const json& f) { return f["pid"] == item["pid"] && f["comm"] == item["comm"]; }));
        }
        if (kind == "shared_cred") {
            EXPECT_TRUE(has("KERNEL_CRED_SHARING", [&](const json& f) {
                return f["summary"].get<std::string>().find(std::to_string(item["pid"].get<int>())) != std::string::npos;
            }));
        }
        if (kind == "module_hidden") {
            EXPECT_TRUE(has("KMOD_CROSSVIEW_ASYMMETRIC", [&](const json& f) {
                return f["evidence"].get<std::string>().starts_with(
                    "module_va=" + item["module_struct"].get<std::string>() + " in_list=0 in_tree=1");
            }));
        }
    }
    for (const json& item : planted["items"]) {
        if (item["kind"] == "anon_exec_region" && item["prot"] == "rwx") {
            EXPECT_TRUE(has("PROC_PRIVATE_RWX", [&](const json& f) {
                return f["pid"] == item["pid"] &&
                       f["evidence"].get<std::string>().starts_with(fmt::format(
                           "range={}-{} ", item["start"].get<std::string>(), item["end"].get<std::string>()));
            }));
        }
        if (item["kind"] == "capability") {
            EXPECT_TRUE(has("PROC_NONROOT_CAPS", [&](const json& f) {
                return f["pid"] == item["pid"] &&
                       f["evidence"].get<std::string>().starts_with(fmt::format(
                           "cap_effective={:#x} ", std::stoull(item["CapEff"].get<std::string>(), nullptr, 16)));
            }));
        }
        if (item["kind"] == "odd_comm") {
            const std::string pid = std::to_string(item["pid"].get<int>());
            bool seen = false;
            for (const Row& row : parse_csv(g->file("/csv/pslist.csv")))
                if (row[0] == pid) {
                    EXPECT_EQ(row[4], item["comm"].get<std::string>());
                    seen = true;
                }
            EXPECT_TRUE(seen);
            EXPECT_NE(g->file("/csv/pslist.csv").find("," + pid + ",0,\"tv,odd\"\"name\","), std::string::npos);
            EXPECT_NE(g->file("/json/pslist.json").find(R"("comm": "tv,odd\"name",)"), std::string::npos);
        }
    }
    std::map<std::uint32_t, std::uint64_t> caps;
    for (const json& f : findings)
        if (f["type"] == "PROC_NONROOT_CAPS")
            caps[f["pid"].get<std::uint32_t>()] = std::stoull(f["evidence"].get<std::string>().substr(14), nullptr, 16);
    EXPECT_EQ(caps, truth_nonroot_caps(*g));
}

TEST_F(ExportsCorpus, EveryNextStepOpensAndTheReportsAgree)
{
    for (const char* name : {"guest-a", "guest-c"}) {
        REQUIRE_GUEST(g, name);
        SCOPED_TRACE(name);
        const std::vector<json> findings = findings_of(*g);
        ASSERT_FALSE(findings.empty());
        for (const json& f : findings) {
            const std::string path = f["next_step"].get<std::string>();
            const auto node = orvik::vfs::resolve(g->engine->root, path);
            EXPECT_TRUE(node && node->kind == orvik::vfs::NodeKind::File) << path;
        }
        const std::vector<Row> rows = parse_csv(g->file("/sys/vavuvero/indicators.csv"));
        ASSERT_EQ(rows.size(), findings.size() + 1);
        for (std::size_t i = 0; i < findings.size(); ++i) {
            EXPECT_EQ(rows[i + 1][2], findings[i]["type"]);
            EXPECT_EQ(rows[i + 1][4], std::to_string(findings[i]["pid"].get<std::uint32_t>()));
            EXPECT_EQ(rows[i + 1][9], findings[i]["evidence"]);
        }
        const std::string txt = g->file("/sys/vavuvero/indicators.txt");
        EXPECT_NE(txt.find(fmt::format("\ntotal indicators: {}\n", findings.size())), std::string::npos);
        EXPECT_NE(g->file("/sys/vavuvero/triage.txt").find(fmt::format("[summary]\ntotal indicators: {}\n", findings.size())),
                  std::string::npos);
    }
}

TEST_F(ExportsCorpus, EveryExportParsesWithPythonAndJq)
{
    REQUIRE_GUEST(g, "guest-c");
    if (std::system("python3 -c 'import csv, json' >/dev/null 2>&1") != 0 ||
        std::system("jq --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 or jq missing";
    const fs::path out = fs::temp_directory_path() / fmt::format("tarvelin-exports-{}", ::getpid());
    fs::create_directories(out);
    for (const char* top : {"csv", "json"}) {
        const auto dir = orvik::vfs::resolve(g->engine->root, std::string("/") + top);
        ASSERT_TRUE(dir);
        for (const auto& entry : dir->list())
            std::ofstream(out / entry.name, std::ios::binary) << read_node(entry.node);
    }
    const std::string script = R"PY(
import csv, json, os, sys
d = sys.argv[1]
heads = {
 "pslist.csv": "pid,ppid,tgid,uid,comm,cmdline",
 "net_tcp.csv": "proto,state,family,local_ip,local_port,remote_ip,remote_port,sock_va",
 "net_udp.csv": "proto,state,family,local_ip,local_port,remote_ip,remote_port,sock_va",
 "malfind.csv": "pid,comm,vm_start,vm_end,size,perms,severity,reason",
 "vavuvero.csv": "malfind_total,malfind_high,psscan_hidden,syscall_hooked,idt_hooked,modules_asymmetric,damaged_slots,partial,not_checked,verdict,isf_mismatch,dump_caveats,banner_altered,kernel_not_started",
 "vavuvero_indicators.csv": "severity,confidence,type,source,pid,tgid,uid,comm,summary,evidence,false_positive_note,next_step",
}
for name in sorted(os.listdir(d)):
    p = os.path.join(d, name)
    if name.endswith(".csv"):
        with open(p, newline="", encoding="utf-8", errors="surrogateescape") as f:
            rows = list(csv.reader(f, strict=True))
        if name in heads and ",".join(rows[0]) != heads[name]:
            sys.exit("bad header " + name)
        if any(len(r) != len(rows[0]) for r in rows[1:]) and name != "net_tcp.csv":
            sys.exit("ragged " + name)
    elif name.endswith(".json"):
        text = open(p, "rb").read().decode("utf-8")
        doc = json.loads(text)
        for o in (doc if isinstance(doc, list) else [doc]):
            # The IOC and YARA exports keep their own fixed key order.
            if isinstance(o, dict) and list(o) != sorted(o) and name not in ("iocs.json", "yara.json"):
                sys.exit("unsorted keys " + name)
        if os.system("jq -e . '%s' >/dev/null" % p) != 0:
            sys.exit("jq " + name)
print("ok")
)PY";
    std::ofstream(out / "check.py") << script;
    const fs::path data = out / "data";
    fs::create_directories(data);
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.is_regular_file() && entry.path().filename() != "check.py")
            fs::rename(entry.path(), data / entry.path().filename());
    EXPECT_EQ(std::system(fmt::format("python3 '{}' '{}' >/dev/null", (out / "check.py").string(), data.string()).c_str()),
              0);
    fs::remove_all(out);
}

} // namespace

// vavuvero.csv and vavuvero.json count the modules in only one of the module
// list and the module tree: the planted unlinked module on guest-c, none on
// the clean guest (whose modules have no built-in kallsyms symbols).
TEST_F(ExportsCorpus, ModulesAsymmetricCountsListTreeAsymmetryOnly)
{
    if (!guest("guest-a") && !guest("guest-c"))
        GTEST_SKIP() << "neither guest-a nor guest-c is available";
    for (const char* name : {"guest-a", "guest-c"}) {
        SCOPED_TRACE(name);
        const tarvelin::test::GuestEngine* g = guest(name);
        if (!g)
            continue; // not materialised: nothing to compare

        std::size_t expected = 0;
        const fs::path planted_file = g->dir / "truth" / "planted.json";
        const json planted = fs::exists(planted_file) ? json::parse(read_file(planted_file)) : json::object();
        for (const json& item : planted.value("items", json::array()))
            expected += item["kind"] == "module_hidden" ? 1 : 0;
        const std::vector<Row> csv = parse_csv(g->file("/csv/vavuvero.csv"));
        ASSERT_EQ(csv.size(), 2u);
        ASSERT_EQ(csv[0].size(), 14u);
        ASSERT_EQ(csv[0][5], "modules_asymmetric");
        EXPECT_EQ(csv[1][5], std::to_string(expected));
        // The clean guests' checks all ran whole, with no damaged slot.
        EXPECT_EQ(csv[1][6], "0");
        EXPECT_EQ(csv[1][7], "");
        EXPECT_EQ(csv[1][8], "");
        EXPECT_EQ(csv[1][10], "");
        EXPECT_EQ(csv[1][11], "");
        EXPECT_EQ(csv[1][12], "");
        EXPECT_EQ(csv[1][13], "");
        const json summary = json::parse(g->file("/json/vavuvero.json"));
        ASSERT_TRUE(summary.is_array() && summary.size() == 1) << summary.dump();
        EXPECT_EQ(summary[0]["modules_asymmetric"], expected) << summary.dump();
    }
}

// Copies of guest-a whose tv-inject task is renamed, each name a case: the
// JSON lists that name the process (pslist, malfind, indicators) give a
// JSON reader the bytes the task holds, not the text reports' escapes; the
// CSV keeps the text reports' rule.
TEST(ExportsCorpusNames, JsonListsGiveBackTheBytesOfATasksName)
{
    const GuestParts* g = open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const orvik::linux::KernelView clean = g->view();
    const auto inject = std::find_if(g->processes.begin(), g->processes.end(),
                                     [](const orvik::linux::Process& p) { return p.comm == "tv-inject"; });
    ASSERT_NE(inject, g->processes.end());
    const std::uint64_t comm_pa = pa_of(clean, inject->task_va + isf_offset(clean, "task_struct", "comm"));
    const std::string names[] = {
        "tv\\odd\tx",                  // a backslash and a TAB
        "x\xff\xfey\\x41",             // no UTF-8, and the text of an escape
        "\xe2\x80\xae" "gpj.exe\x1b",  // a right-to-left override and ESC
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(orvik::shown_name(name));
        std::string bytes = name;
        bytes.resize(16, '\0');
        const PatchedLayer patched(*g->layer, {{comm_pa, bytes}});
        orvik::linux::KernelView view = g->view();
        view.layer = &patched;
        const std::vector<orvik::linux::Process> processes = orvik::linux::list_processes(view);
        view.processes = &processes;

        std::size_t rows = 0;
        for (const std::string& text :
             {orvik::linux::format_pslist_json(view), orvik::linux::format_malfind_json(view),
              orvik::linux::render_indicators_json(orvik::linux::collect_vavuvero_indicators(view))}) {
            EXPECT_TRUE(orvik::is_utf8(text));
            for (const json& row : json::parse(text))
                if (row["pid"] == inject->pid) {
                    EXPECT_EQ(json_bytes_of(row, "comm"), name) << row.dump();
                    ++rows;
                }
        }
        EXPECT_GE(rows, 3u); // the process, its injected region, its indicator
        // The CSV is a text export: the name as the text reports show it.
        EXPECT_NE(orvik::linux::format_pslist_csv(view).find(
                      fmt::format("{},{},", inject->tgid, inject->uid) + orvik::shown_name(name) + ","),
                  std::string::npos);
    }
}
