// guest-c with terminal control bytes written into every string of the dump
// a report can show: a process's arguments, its environment and its name,
// a file name in the page cache, the host name, a kernel log line and a
// syslog line, the bash commands in memory and in the history file, a
// network interface's name, a module's name, a kprobe's requested symbol, the names a module's own
// symbol table gives its functions, an eBPF program's name, a tty driver's
// name and the names of two file-system types. Each string keeps its length; its tail
// becomes cursor movement, screen erasure, a title change, CR, LF, BS, DEL,
// a C1 control, a byte that is no UTF-8 and a right-to-left override.
//
// Every generated text file of the whole tree is then read: none holds a
// control byte but TAB and LF (and CR LF line ends in CSV), a DEL, a C1
// control or bytes that are no UTF-8. The planted bytes reach the reports
// escaped, and stay byte for byte where the tree gives the dump's own bytes
// back: recovered files, the physical memory window, a process's core, its
// argument and environment files, and the JSON lists (in JSON's own
// escapes).
#include "base/shown_name.hpp"
#include "base/utf8.hpp"
#include "linux/integrity/check_idt.hpp"
#include "linux/integrity/check_syscall.hpp"
#include "linux/integrity/indicator_reports.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/kprobes.hpp"
#include "linux/integrity/tracepoints.hpp"
#include "linux/integrity/tty_check.hpp"
#include "linux/process/pscallstack.hpp"
#include "linux/system/kernel_reports.hpp"
#include "linux/system/modules.hpp"
#include "linux/system/netstat_netfilter.hpp"
#include "linux/system/symbol_lookup.hpp"
#include "memory/kva_reader.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/json_bytes.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::Patch;

// What replaces the tail of each planted string, cycled as far as needed.
const std::string kHostile = "\x1b[2J\x1b[H\r\n\x08\x7f\xc2\x9b\xff\xe2\x80\xae\x1b]0;x\x07";

// `text` with everything after its first `keep` bytes replaced by kHostile.
std::string hostile(const std::string& text, std::size_t keep)
{
    std::string out = text.substr(0, keep);
    while (out.size() < text.size())
        out.push_back(kHostile[(out.size() - keep) % kHostile.size()]);
    return out;
}

// A string of the dump to plant bytes in: every copy of `text` in physical
// memory is replaced by `bytes`.
struct Planted {
    const char* where;
    std::string text;
    std::string bytes;     // as long as `text`
    std::size_t keep = 0;  // the bytes of `text` it keeps
};

// Every physical address of `text` in the raw dump at `raw`.
std::vector<std::uint64_t> occurrences(const fs::path& raw, const std::string& text)
{
    std::vector<std::uint64_t> out;
    std::ifstream in(raw, std::ios::binary);
    constexpr std::size_t kChunk = 16 << 20;
    std::string buffer;
    std::uint64_t base = 0; // the physical address of buffer[0]
    std::string chunk(kChunk, '\0');
    while (in) {
        in.read(chunk.data(), kChunk);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        buffer.append(chunk.data(), got);
        for (std::size_t at = buffer.find(text); at != std::string::npos; at = buffer.find(text, at + 1))
            out.push_back(base + at);
        // Keep the last bytes, so that a copy across two chunks is found once.
        const std::size_t keep = std::min(buffer.size(), text.size() - 1);
        base += buffer.size() - keep;
        buffer.erase(0, buffer.size() - keep);
    }
    return out;
}

const nlohmann::json& process_of(const nlohmann::json& processes, const std::string& comm)
{
    for (const nlohmann::json& p : processes["processes"])
        if (p["comm"] == comm)
            return p;
    static const nlohmann::json kNone;
    ADD_FAILURE() << "no process " << comm << " in the truth";
    return kNone;
}

std::string env_value(const nlohmann::json& process, const std::string& name)
{
    for (const nlohmann::json& e : process["envp"]) {
        const std::string entry = e.get<std::string>();
        if (entry.rfind(name + "=", 0) == 0)
            return entry.substr(name.size() + 1);
    }
    ADD_FAILURE() << "no " << name << " in the environment of " << process["comm"];
    return {};
}

std::string line_holding(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return line;
    ADD_FAILURE() << "no line holding " << part;
    return part;
}

std::string text_after(const std::string& line, char separator)
{
    const std::size_t at = line.find(separator);
    return at == std::string::npos ? line : line.substr(at + 1);
}

// The planted eBPF program of a tracing type: the indicators name it.
nlohmann::json tracing_bpf_program(const GuestParts& g)
{
    for (const nlohmann::json& program : g.planted("bpf_prog"))
        if (program["prog_type"] == "kprobe")
            return program;
    ADD_FAILURE() << "no kprobe eBPF program in the truth";
    return g.planted_item("bpf_prog");
}

// The strings planted, found through the guest's truth.
std::vector<Planted> planted_strings(const GuestParts& g)
{
    const fs::path truth = g.dir / "truth";
    const nlohmann::json processes = g.truth_json("processes.json");
    const nlohmann::json& capsvc = process_of(processes, "tv-capsvc");
    const nlohmann::json& dbserv = process_of(processes, "tv-dbserv");
    const std::vector<std::string> kmsg = tarvelin::test::read_lines(truth / "kmsg.txt");
    const std::vector<std::string> commands = tarvelin::test::read_lines(truth / "bash-commands.txt");
    const std::vector<std::string> syslog = tarvelin::test::read_lines(truth / "cmd" / "syslog.txt");
    std::string host = tarvelin::test::read_file(truth / "proc" / "sys" / "kernel" / "hostname");
    host.erase(host.find_last_not_of('\n') + 1);
    const std::string notes = fs::path(line_holding(tarvelin::test::read_lines(truth / "pagecache-files.tsv"),
                                                    "tarvelin-notes"))
                                  .filename()
                                  .string();
    const std::string syslog_line = line_holding(syslog, "TARVELIN-SYSLOG");
    std::string interface = line_holding(tarvelin::test::read_lines(truth / "proc" / "net" / "dev"), "tvdummy");
    interface = interface.substr(interface.find_first_not_of(' '));
    interface = interface.substr(0, interface.find(':'));

    std::vector<Planted> out = {
        // The capability finding and the process tables show these arguments.
        {"an argument of a non-root process with capabilities", capsvc["argv"].back().get<std::string>(), {}},
        {"an argument of a listening process", dbserv["argv"].back().get<std::string>(), {}},
        {"an environment value", env_value(dbserv, "TARVELIN_MARKER"), {}},
        {"a process name, its arguments and its file name", g.planted_item("shared_cred")["comm"], {}},
        {"a kernel log line", text_after(line_holding(kmsg, "TARVELIN-KMSG-MARKER-2"), ';'), {}},
        {"a syslog line", syslog_line.substr(syslog_line.find("TARVELIN-SYSLOG")), {}},
        {"the host name", host, {}},
        {"a file name", notes, {}},
        {"a network interface's name", interface, {}},
        {"a kprobe's requested symbol", g.planted_item("kprobe")["symbol"], {}},
        {"an eBPF program's name", tracing_bpf_program(g)["name"], {}},
        {"a module's function names", g.planted_item("tty_operations")["hook_sym"], {}},
        {"a module's function names", g.planted_item("kprobe")["hook_sym"], {}},
        {"a bash command in the history file", line_holding(commands, "TARVELIN-BASH-C-1"), {}},
        {"a bash command in memory only", commands.back(), {}},
    };
    for (Planted& p : out) {
        p.keep = std::min<std::size_t>(3, p.text.size() / 3);
        p.bytes = hostile(p.text, p.keep);
    }
    return out;
}

// Whether `text` is safe to show: valid UTF-8 without C0 controls but TAB
// and LF (and CR before LF when `crlf`), DEL or C1 controls. `problem`
// names the first fault.
bool safe_text(std::string_view text, bool crlf, std::string& problem)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            const bool allowed = b >= 0x20 ? b != 0x7f
                                           : b == '\t' || b == '\n' ||
                                                 (crlf && b == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
            if (!allowed) {
                problem = "byte " + std::to_string(b) + " at " + std::to_string(i);
                return false;
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t n = orvik::utf8_sequence_length(text, i, cp);
        if (n == 0) {
            problem = "no UTF-8 at " + std::to_string(i);
            return false;
        }
        if (cp <= 0x9f) {
            problem = "C1 control " + std::to_string(cp) + " at " + std::to_string(i);
            return false;
        }
        i += n;
    }
    return true;
}

// Every generated text file below `dir`, by its path: the dump's own bytes
// (recovered files, memory windows, a process's core, argument and
// environment files, which hold the process's bytes as /proc does) are
// left out.
void collect_text_files(const orvik::vfs::NodePtr& dir, const std::string& path,
                        std::map<std::string, orvik::vfs::NodePtr>& out)
{
    for (const orvik::vfs::DirEntry& e : dir->list()) {
        const std::string child = path + "/" + e.name;
        if (child == "/fs" || child == "/files" || child == "/mem")
            continue;
        if (e.node->kind == orvik::vfs::NodeKind::Directory) {
            collect_text_files(e.node, child, out);
            continue;
        }
        if (dynamic_cast<orvik::vfs::StreamFileNode*>(e.node.get()) != nullptr)
            continue;
        if (path.rfind("/proc/", 0) == 0 && (e.name == "cmdline" || e.name == "environ"))
            continue;
        out.emplace(child, e.node);
    }
}

// Whether the stream at `node` holds `bytes`, read in pieces.
bool stream_holds(const orvik::vfs::NodePtr& node, const std::string& bytes)
{
    const std::uint64_t size = node->size();
    constexpr std::uint64_t kPiece = 8 << 20;
    std::string piece;
    for (std::uint64_t at = 0; at < size; at += kPiece) {
        const std::uint64_t length = std::min(size - at, kPiece + bytes.size());
        piece.assign(length, '\0');
        piece.resize(node->read(at, piece.data(), length));
        if (piece.find(bytes) != std::string::npos)
            return true;
    }
    return false;
}

class DumpTextEscapingCorpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        guest_ = tarvelin::test::open_guest_parts("guest-c");
        if (guest_ == nullptr)
            return;
        planted_ = new std::vector<Planted>(planted_strings(*guest_));
        const fs::path raw = guest_->dir / "guest-c.raw";
        std::vector<Patch> patches;
        for (const Planted& p : *planted_) {
            const std::vector<std::uint64_t> at = occurrences(raw, p.text);
            EXPECT_FALSE(at.empty()) << p.where << ": " << p.text << " is nowhere in the dump";
            for (const std::uint64_t pa : at)
                patches.push_back({pa, p.bytes});
        }
        const orvik::linux::KernelView view = guest_->view();
        // Texts a kernel structure points to, each only there: the hooked tty
        // driver's name, and the names of the file-system types of the root
        // and of /run, which the cached files' rows give.
        const auto pointed = [&](std::uint64_t pointer_va, std::size_t keep) {
            const std::uint64_t text_va = tarvelin::test::u64_at(view, pointer_va);
            const std::string text = orvik::linux::kva_read_cstr(view, text_va, 64);
            EXPECT_FALSE(text.empty()) << std::hex << pointer_va;
            patches.push_back({tarvelin::test::pa_of(view, text_va), hostile(text, keep)});
        };
        pointed(hex_value(guest_->planted_item("tty_operations")["tty_driver"]) +
                    tarvelin::test::isf_offset(view, "tty_driver", "name"),
                1);
        for (const char* type : {"rootfs_fs_type", "shmem_fs_type"})
            pointed(orvik::linux::resolve_symbol_address(view, type) +
                        tarvelin::test::isf_offset(view, "file_system_type", "name"),
                    2);
        // A module's name (the hidden module's, and a listed one's).
        const std::uint64_t name_at = tarvelin::test::isf_offset(view, "module", "name");
        const std::string module_name = std::string("tv", 2) + kHostile + "hook";
        patches.push_back({hex_value(guest_->planted_item("module_hidden")["module_struct_phys"]) + name_at,
                           module_name});
        for (const orvik::linux::LoadedModule& m : orvik::linux::enumerate_modules(view))
            if (m.name == "nlmon")
                patches.push_back({tarvelin::test::pa_of(view, m.module_va + name_at), "nl" + kHostile.substr(0, 20)});
        // Written last, so that no other patch overlaps it.
        last_patch_ = new Patch(patches.back());
        scratch_ = new tarvelin::test::ScratchDir("text-escaping");
        const fs::path copy = tarvelin::test::write_patched_copy(raw, scratch_->path, "guest-c.raw", patches);
        engine_ = tarvelin::test::open_corpus_engine(copy).release();
    }

    static void TearDownTestSuite()
    {
        delete engine_;
        delete scratch_;
        delete last_patch_;
        delete planted_;
        engine_ = nullptr;
        scratch_ = nullptr;
        last_patch_ = nullptr;
        planted_ = nullptr;
    }

    void SetUp() override
    {
        if (guest_ == nullptr)
            GTEST_SKIP() << "guest-c (raw dump) not materialised";
        ASSERT_NE(engine_, nullptr);
    }

    static std::string file(const std::string& path)
    {
        return tarvelin::test::read_node(orvik::vfs::resolve(engine_->root, path));
    }

    static const Planted& planted(const std::string& text)
    {
        for (const Planted& p : *planted_)
            if (p.text == text)
                return p;
        ADD_FAILURE() << "nothing planted in " << text;
        return planted_->front();
    }

    static const Planted& planted_where(const std::string& where)
    {
        for (const Planted& p : *planted_)
            if (p.where == where)
                return p;
        ADD_FAILURE() << "nothing planted in " << where;
        return planted_->front();
    }

    static const GuestParts* guest_;
    static std::vector<Planted>* planted_;
    static Patch* last_patch_;
    static tarvelin::test::ScratchDir* scratch_;
    static orvik::Engine* engine_;
};

const GuestParts* DumpTextEscapingCorpus::guest_ = nullptr;
std::vector<Planted>* DumpTextEscapingCorpus::planted_ = nullptr;
Patch* DumpTextEscapingCorpus::last_patch_ = nullptr;
tarvelin::test::ScratchDir* DumpTextEscapingCorpus::scratch_ = nullptr;
orvik::Engine* DumpTextEscapingCorpus::engine_ = nullptr;

} // namespace

// No text file of the tree passes a planted byte on to a terminal, in any
// of its forms (text, CSV, JSON).
TEST_F(DumpTextEscapingCorpus, EveryTextFileOfTheTreeIsSafeToShow)
{
    std::map<std::string, orvik::vfs::NodePtr> files;
    collect_text_files(engine_->root, "", files);
    EXPECT_GT(files.size(), 300u);
    std::size_t checked = 0;
    for (const auto& [path, node] : files) {
        const std::string text = tarvelin::test::read_node(node);
        const bool csv = path.size() > 4 && path.compare(path.size() - 4, 4, ".csv") == 0;
        std::string problem;
        if (!safe_text(text, csv, problem)) {
            const std::size_t at = std::stoul(problem.substr(problem.rfind(' ') + 1));
            const std::size_t from = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
            ADD_FAILURE() << path << ": " << problem << " in line: " << text.substr(from, std::min<std::size_t>(200, at - from + 40));
        }
        ++checked;
    }
    EXPECT_EQ(checked, files.size());
}

// The planted bytes are in the reports, escaped as names are: the test
// above looked at them, not past them.
TEST_F(DumpTextEscapingCorpus, ThePlantedBytesAreShownEscaped)
{
    const nlohmann::json processes = guest_->truth_json("processes.json");
    const auto escaped_head = [](const Planted& p) {
        // The kept bytes, then ESC "[2J" as the one escaping rule shows it.
        return p.text.substr(0, p.keep) + "\\x1b[2J";
    };
    const std::string capsvc_arg = process_of(processes, "tv-capsvc")["argv"].back().get<std::string>();
    const std::string dbserv_arg = process_of(processes, "tv-dbserv")["argv"].back().get<std::string>();
    const std::string kprobe_symbol = guest_->planted_item("kprobe")["symbol"].get<std::string>();
    struct Case {
        const char* file;
        std::string text; // the planted string
    };
    const Case cases[] = {
        {"/sys/vavuvero/indicators.txt", capsvc_arg},
        {"/sys/vavuvero/triage.txt", capsvc_arg},
        {"/sys/vavuvero/indicators.csv", capsvc_arg},
        {"/sys/processes/psaux.txt", dbserv_arg},
        {"/sys/processes/pslist.csv", dbserv_arg},
        {"/sys/vavuvero/kprobes.txt", kprobe_symbol},
        {"/sys/vavuvero/indicators.txt", kprobe_symbol},
        {"/sys/net/interfaces", planted_where("a network interface's name").text},
        {"/sys/vavuvero/ebpf.txt", planted_where("an eBPF program's name").text},
        {"/sys/vavuvero/indicators.txt", planted_where("an eBPF program's name").text},
        {"/forensic/timeline.csv", planted_where("an eBPF program's name").text},
    };
    for (const Case& c : cases)
        EXPECT_NE(file(c.file).find(escaped_head(planted(c.text))), std::string::npos)
            << c.file << " lacks " << escaped_head(planted(c.text));

    std::string host = tarvelin::test::read_file(guest_->dir / "truth" / "proc" / "sys" / "kernel" / "hostname");
    host.erase(host.find_last_not_of('\n') + 1);
    const std::string hostname = file("/sys/hostname");
    EXPECT_EQ(hostname.rfind(escaped_head(planted(host)), 0), 0u) << hostname;
    EXPECT_NE(file("/sys/journal/text_logs.txt").find(escaped_head(planted(host))), std::string::npos);
    // The names a kernel structure points to, each escaped once: the tty
    // driver's in the hook's indicator, the file-system types' in the rows
    // of cached files.
    const struct {
        const char* file;
        const char* shown;
    } pointed[] = {
        {"/sys/vavuvero/tty_check.txt", "=== p\\x1b[ (driver_name="},
        {"/sys/vavuvero/indicators.txt", "tty driver p\\x1b[ operation ioctl"},
        {"/sys/journal/index.txt", " ro\\x1b[2J "},
        {"/forensic/timeline.csv", ",tm\\x1b[2 ino="},
    };
    for (const auto& p : pointed)
        EXPECT_NE(file(p.file).find(p.shown), std::string::npos) << p.file << " lacks " << p.shown;
    // The module's name as the hook files give it.
    EXPECT_NE(file("/sys/vavuvero/hidden_modules.txt").find("tv\\x1b[2J\\x1b[H\\x0d\\x0a\\x08\\x7f\\u009b\\xff\\u202e"),
              std::string::npos);
}

// Where the tree gives the dump's own bytes back, they are the planted
// bytes, not their escapes.
TEST_F(DumpTextEscapingCorpus, TheDumpsOwnBytesStayByteForByte)
{
    // The physical window.
    const orvik::vfs::NodePtr phys = orvik::vfs::resolve(engine_->root, "/mem/phys.raw");
    ASSERT_NE(phys, nullptr);
    std::string bytes(last_patch_->bytes.size(), '\0');
    ASSERT_EQ(phys->read(last_patch_->pa, bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(bytes, last_patch_->bytes);

    // The bash history file recovered from the page cache.
    const std::vector<std::string> commands =
        tarvelin::test::read_lines(guest_->dir / "truth" / "bash-commands.txt");
    const Planted& command = planted(line_holding(commands, "TARVELIN-BASH-C-1"));
    const std::string history = guest_->planted_item("bash_history")["history_file"].get<std::string>();
    EXPECT_NE(file("/fs" + history).find(command.bytes), std::string::npos) << history;

    // The process's own argument bytes, in its argument file and its core.
    const nlohmann::json processes = guest_->truth_json("processes.json");
    const nlohmann::json& capsvc = process_of(processes, "tv-capsvc");
    const Planted& arg = planted(capsvc["argv"].back().get<std::string>());
    const std::string dir = "/proc/" + std::to_string(capsvc["pid"].get<int>()) + "-tv-capsvc";
    EXPECT_NE(file(dir + "/cmdline").find(arg.bytes), std::string::npos);
    const orvik::vfs::NodePtr core = orvik::vfs::resolve(engine_->root, dir + "/proc.dmp");
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(stream_holds(core, arg.bytes));
}

// The JSON lists carry the planted name's bytes, not their escapes: decoded
// by a JSON reader (the "_base64" sibling where the bytes are no UTF-8) they
// are the bytes of the task's name.
TEST_F(DumpTextEscapingCorpus, TheJsonListsGiveBackThePlantedBytes)
{
    const nlohmann::json item = guest_->planted_item("shared_cred");
    const Planted& name = planted(item["comm"].get<std::string>());
    const auto pid = item["pid"].get<std::uint32_t>();
    // Every row of the process in either list (the indicator list may have none).
    std::size_t rows = 0;
    for (const char* path : {"/json/pslist.json", "/sys/vavuvero/indicators.json"}) {
        SCOPED_TRACE(path);
        for (const nlohmann::json& row : nlohmann::json::parse(file(path)))
            if (row["pid"] == pid) {
                EXPECT_EQ(tarvelin::test::json_bytes_of(row, "comm"), name.bytes.substr(0, 15)) << row.dump();
                ++rows;
            }
    }
    EXPECT_GE(rows, 1u);
}

// guest-c's kallsyms table with a hostile tail on the names the reports
// give: a tracepoint's, the handlers of the system-call table, the IDT, a
// tty driver and netfilter, a probed function, the symbol the hooks lie far
// above, a function on a kernel stack; and a hostile type letter. Every
// report that names them shows them escaped, once, and is safe to show.
TEST(DumpSymbolNamesCorpus, KallsymsNamesAreShownEscapedOnce)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    // An ESC sequence, a line feed, a byte that is no UTF-8 and a
    // right-to-left override.
    const std::string tail = "\x1b[2J\n\xff\xe2\x80\xae";
    const orvik::linux::KernelView clean = g->view();
    const orvik::linux::Process* sleeper = nullptr;
    std::string on_stack;
    for (const orvik::linux::Process& p : g->processes) {
        const orvik::linux::KStackWalk walk = orvik::linux::walk_kernel_stack(clean, p);
        if (!walk.frames.empty()) {
            sleeper = &p;
            on_stack = walk.frames.front().symbol;
            break;
        }
    }
    ASSERT_NE(sleeper, nullptr) << "no kernel stack names a symbol";
    const std::string tracepoint = g->planted_item("tracepoint")["name"].get<std::string>();
    const std::string probed = g->planted_item("kprobe")["symbol"].get<std::string>();
    const std::set<std::string> renamed = {"__tracepoint_" + tracepoint, "__init_scratch_end", probed,
                                           "__x64_sys_read", "asm_exc_divide_error", "uart_open",
                                           "apparmor_ip_postroute", on_stack};
    orvik::linux::KallsymsResult hostile = g->kallsyms;
    hostile.by_name.clear();
    std::size_t found = 0;
    for (std::size_t i = 0; i < hostile.entries.size(); ++i) {
        orvik::linux::KallsymsEntry& e = hostile.entries[i];
        if (renamed.count(e.name) != 0) {
            ++found;
            if (e.name.starts_with("__tracepoint_"))
                e.type = '\x1b';
            e.name += tail;
        }
        hostile.by_name.emplace(e.name, i);
    }
    ASSERT_GE(found, renamed.size());
    orvik::linux::KernelView view = clean;
    view.kallsyms = &hostile;
    const auto shown = [&](const std::string& name) { return orvik::shown_name(name + tail); };

    using Generate = std::function<std::string(const orvik::linux::KernelView&)>;
    const orvik::linux::IndicatorCollection indicators = orvik::linux::collect_indicators(view);
    const struct {
        const char* file;
        Generate generate;
        std::vector<std::string> names; // as they are shown
    } cases[] = {
        {"tracepoints.txt", orvik::linux::format_tracepoints, {shown(tracepoint), shown("__init_scratch_end")}},
        {"kprobes.txt", orvik::linux::format_kprobes, {shown(probed), shown("__init_scratch_end")}},
        {"check_syscall.txt", orvik::linux::format_check_syscall, {shown("__x64_sys_read"), shown("__init_scratch_end")}},
        {"check_idt.txt", orvik::linux::format_check_idt, {shown("asm_exc_divide_error")}},
        {"tty_check.txt", orvik::linux::format_tty_check, {shown("uart_open")}},
        {"keyboard_notifiers.txt", orvik::linux::format_keyboard_notifiers, {shown("__init_scratch_end")}},
        {"netfilter", orvik::linux::format_netfilter, {shown("apparmor_ip_postroute")}},
        {"kallsyms", orvik::linux::gen_kallsyms_listing,
         {"\\x1b " + shown("__tracepoint_" + tracepoint), shown(probed), shown(on_stack)}},
        {"kstack.txt", [&](const orvik::linux::KernelView& v) { return orvik::linux::format_kstack(v, *sleeper); },
         {shown(on_stack)}},
        {"indicators.txt", [&](const orvik::linux::KernelView&) { return orvik::linux::render_indicators_txt(indicators); },
         {"tracepoint " + shown(tracepoint) + " handler", shown("__init_scratch_end")}},
        {"indicators.csv",
         [&](const orvik::linux::KernelView&) { return orvik::linux::render_indicators_csv(indicators.findings); },
         {"tracepoint " + shown(tracepoint) + " handler", shown("__init_scratch_end")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string text = c.generate(view);
        std::string problem;
        EXPECT_TRUE(safe_text(text, std::string_view(c.file).ends_with(".csv"), problem)) << problem;
        for (const std::string& name : c.names)
            EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text.substr(0, 3000);
        // Escaped once: no escape of an escape.
        EXPECT_EQ(text.find("\\\\x1b[2J"), std::string::npos) << text.substr(0, 3000);
    }
}
