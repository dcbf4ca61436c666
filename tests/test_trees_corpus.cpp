// The /proc and /sys trees of real guest dumps, built by Engine::create and
// compared with what the guest reported about itself (truth/).

#include "base/error.hpp"
#include "linux/system/dmesg.hpp"
#include "vfs/engine.hpp"
#include "vfs/proc_module.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/vfs_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;
using orvik::vfs::NodePtr;

namespace {

constexpr std::uint64_t kImageBase = 0xffffffff80000000ULL;

std::unique_ptr<orvik::Engine> open_engine(const fs::path& dump)
{
    orvik::Engine::Options options;
    options.dump = dump;
    options.symbols = corpus_isf();
    return orvik::Engine::create(options);
}

NodePtr at(const orvik::Engine& engine, const std::string& path)
{
    return orvik::vfs::resolve(engine.root, path);
}

std::uint64_t hex(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string current;
    std::istringstream in(text);
    while (std::getline(in, current, separator))
        parts.push_back(current);
    return parts;
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The guest's kaslr.txt as numbers.
std::map<std::string, std::uint64_t> truth_kaslr()
{
    std::map<std::string, std::uint64_t> out;
    for (const auto& line : read_lines(*corpus_dir() / "truth" / "kaslr.txt")) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.compare(eq + 1, 2, "0x") == 0 && line.find('-', eq) == std::string::npos)
            out[line.substr(0, eq)] = hex(line.substr(eq + 1));
    }
    return out;
}

// The name rule of process directories, written independently.
std::string safe_name(const std::string& comm)
{
    std::string out;
    for (unsigned char c : comm)
        out.push_back(c < 0x20 || c >= 0x80 || std::strchr("\"*/:<>?\\|", c) != nullptr ? '_' : char(c));
    return out.empty() ? "_" : out;
}

// "start-end perms" of every line of a maps text.
std::vector<std::string> area_keys(const std::vector<std::string>& lines)
{
    std::vector<std::string> keys;
    for (const auto& line : lines) {
        const auto w = words(line);
        if (w.size() < 2)
            continue;
        const auto dash = w[0].find('-');
        keys.push_back(fmt::format("{:x}-{:x} {}", hex(w[0].substr(0, dash)), hex(w[0].substr(dash + 1)), w[1]));
    }
    return keys;
}

// Captured ranges [start, end) merged where they touch.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
Ranges merged(Ranges ranges)
{
    std::sort(ranges.begin(), ranges.end());
    Ranges out;
    for (const auto& r : ranges) {
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

// The PT_LOAD ranges (physical address, file size) of an ELF64 core.
Ranges elf_load_ranges(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char ehdr[64] = {};
    in.read(reinterpret_cast<char*>(ehdr), sizeof ehdr);
    std::uint64_t phoff = 0;
    std::uint16_t phentsize = 0;
    std::uint16_t phnum = 0;
    std::memcpy(&phoff, ehdr + 32, 8);
    std::memcpy(&phentsize, ehdr + 54, 2);
    std::memcpy(&phnum, ehdr + 56, 2);
    Ranges out;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        unsigned char phdr[56] = {};
        in.seekg(static_cast<std::streamoff>(phoff + std::uint64_t(i) * phentsize));
        in.read(reinterpret_cast<char*>(phdr), sizeof phdr);
        std::uint32_t type = 0;
        std::uint64_t paddr = 0;
        std::uint64_t filesz = 0;
        std::memcpy(&type, phdr, 4);
        std::memcpy(&paddr, phdr + 24, 8);
        std::memcpy(&filesz, phdr + 32, 8);
        if (type == 1 && filesz != 0)
            out.push_back({paddr, paddr + filesz});
    }
    return out;
}

// The top-level "System RAM" ranges of the guest's /proc/iomem.
Ranges system_ram()
{
    Ranges out;
    for (const auto& line : read_lines(*corpus_dir() / "truth" / "proc" / "iomem")) {
        if (line.empty() || line[0] == ' ' || line.find(": System RAM") == std::string::npos)
            continue;
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        out.push_back({hex(line.substr(0, dash)), hex(line.substr(dash + 1, space - dash - 1)) + 1});
    }
    return out;
}

Ranges expected_ranges(const fs::path& dump)
{
    const std::string ext = dump.extension().string();
    if (ext == ".raw")
        return {{0, fs::file_size(dump)}};
    if (ext == ".elf")
        return merged(elf_load_ranges(dump));
    return merged(system_ram());
}

std::map<std::string, std::string> status_fields(const std::string& text)
{
    std::map<std::string, std::string> out;
    for (const auto& line : split(text, '\n')) {
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
}

class TreesCorpusProc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!corpus_dir())
            return;
        engine_ = open_engine(*corpus_dir() / "guest-a.raw");
        const auto doc = nlohmann::json::parse(read_file(*corpus_dir() / "truth" / "processes.json"));
        collector_ = doc.at("collector_pid").get<std::uint32_t>();
        processes_ = doc.at("processes");
    }
    static void TearDownTestSuite() { engine_.reset(); }

    void SetUp() override
    {
        TARVELIN_REQUIRE_CORPUS();
        ASSERT_TRUE(engine_);
    }

    // The directory of a truth process, found by its pid.
    static NodePtr dir_of(std::uint32_t pid)
    {
        const std::string prefix = std::to_string(pid) + "-";
        NodePtr found;
        for (const auto& entry : at(*engine_, "/proc")->list())
            if (entry.name.rfind(prefix, 0) == 0)
                found = entry.node;
        return found;
    }
    static const nlohmann::json& truth_of(const std::string& comm)
    {
        for (const auto& p : processes_)
            if (p.at("comm") == comm)
                return p;
        throw orvik::Error("no truth process " + comm);
    }
    static std::string truth_file(std::uint32_t pid, const char* name)
    {
        return read_file(*corpus_dir() / "truth" / "processes" / std::to_string(pid) / name);
    }

    static std::unique_ptr<orvik::Engine> engine_;
    static nlohmann::json processes_;
    static std::uint32_t collector_;
};
std::unique_ptr<orvik::Engine> TreesCorpusProc::engine_;
nlohmann::json TreesCorpusProc::processes_;
std::uint32_t TreesCorpusProc::collector_ = 0;

} // namespace

TEST_F(TreesCorpusProc, OneDirectoryPerGuestProcessNamedByPidAndComm)
{
    const auto listing = at(*engine_, "/proc")->list();
    std::set<std::uint32_t> truth_pids;
    for (const auto& p : processes_)
        truth_pids.insert(p.at("pid").get<std::uint32_t>());
    std::set<std::uint32_t> dir_pids;
    for (const auto& entry : listing)
        dir_pids.insert(static_cast<std::uint32_t>(std::stoul(entry.name)));
    EXPECT_EQ(listing.size(), truth_pids.size());
    EXPECT_EQ(dir_pids, truth_pids);

    for (const auto& p : processes_) {
        const auto pid = p.at("pid").get<std::uint32_t>();
        const std::string truth_comm = p.at("comm");
        SCOPED_TRACE(fmt::format("{} {}", pid, truth_comm));
        const NodePtr dir = dir_of(pid);
        ASSERT_TRUE(dir);
        // The directory name is made from the comm in the dump (at most 15
        // bytes), which the comm file shows; the guest's own view gives a
        // kernel thread its full name and appends a workqueue worker's
        // current work ("kworker/0:0-events").
        std::string comm = read_node(dir->find("comm"));
        ASSERT_GT(comm.size(), 1u);
        comm.pop_back();
        EXPECT_EQ(dir->name, fmt::format("{}-{}", pid, safe_name(comm)));
        EXPECT_EQ(truth_comm.rfind(comm, 0), 0u);
        if (truth_comm != comm) {
            EXPECT_TRUE(comm.size() == 15 || truth_comm[comm.size()] == '-') << comm;
        }
        EXPECT_EQ(dir->name.find('/'), std::string::npos);
    }
}

TEST_F(TreesCorpusProc, MapsListTheGuestsAreasForEveryProcess)
{
    for (const auto& p : processes_) {
        const auto pid = p.at("pid").get<std::uint32_t>();
        SCOPED_TRACE(fmt::format("{} {}", pid, p.at("comm").get<std::string>()));
        // The collector kept working on its own memory after it wrote the truth.
        if (pid == collector_)
            continue;
        const NodePtr dir = dir_of(pid);
        ASSERT_TRUE(dir);
        const auto ours = area_keys(split(read_node(dir->find("maps")), '\n'));
        const auto truth = area_keys(p.at("maps").get<std::vector<std::string>>());
        EXPECT_EQ(ours, truth);
        if (p.at("kernel_thread").get<bool>())
            EXPECT_EQ(read_node(dir->find("memmap.txt")), "");
        else
            EXPECT_EQ(split(read_node(dir->find("memmap.txt")), '\n').size(), truth.size() + 1);
    }
}

TEST_F(TreesCorpusProc, StatusStatAndStatmAgreeWithTheGuest)
{
    for (const char* comm : {"init", "kthreadd", "tv-dbserv", "tv-agent", "httpd"}) {
        const auto& p = truth_of(comm);
        const auto pid = p.at("pid").get<std::uint32_t>();
        SCOPED_TRACE(fmt::format("{} {}", pid, comm));
        const NodePtr dir = dir_of(pid);
        ASSERT_TRUE(dir);

        const auto ours = status_fields(read_node(dir->find("status")));
        const auto truth = status_fields(truth_file(pid, "status"));
        for (const char* key : {"Name", "State", "Tgid", "Pid", "PPid", "Uid", "Gid"}) {
            ASSERT_TRUE(ours.count(key)) << key;
            EXPECT_EQ(ours.at(key), truth.at(key)) << key;
        }

        // pid, comm, state, ppid, threads, start time and size.
        const auto stat = words(read_node(dir->find("stat")));
        const auto truth_stat = words(truth_file(pid, "stat"));
        ASSERT_EQ(stat.size(), 52u);
        for (std::size_t field : {0, 1, 2, 3, 19, 21, 22})
            EXPECT_EQ(stat[field], truth_stat[field]) << "stat field " << field + 1;

        EXPECT_EQ(read_node(dir->find("statm")), truth_file(pid, "statm"));
    }
}

TEST_F(TreesCorpusProc, CmdlineAndEnvironAreTheGuestsBytes)
{
    for (const auto& p : processes_) {
        const auto pid = p.at("pid").get<std::uint32_t>();
        SCOPED_TRACE(fmt::format("{} {}", pid, p.at("comm").get<std::string>()));
        const NodePtr dir = dir_of(pid);
        ASSERT_TRUE(dir);
        EXPECT_EQ(read_node(dir->find("cmdline")), truth_file(pid, "cmdline"));
        if (p.at("kernel_thread").get<bool>())
            EXPECT_EQ(read_node(dir->find("environ")).rfind("; ", 0), 0u);
        else
            EXPECT_EQ(read_node(dir->find("environ")), truth_file(pid, "environ"));
    }
}

TEST_F(TreesCorpusProc, CoreFilesOfUserProcessesAreElfCoresAndKernelThreadsHaveNone)
{
    const auto& p = truth_of("tv-dbserv");
    const auto pid = p.at("pid").get<std::uint32_t>();
    const NodePtr dmp = dir_of(pid)->find("proc.dmp");
    ASSERT_TRUE(dmp);
    const std::string core = read_node(dmp);
    ASSERT_EQ(core.size(), dmp->size());

    const fs::path file = fs::temp_directory_path() / fmt::format("trees-core-{}.dmp", ::getpid());
    std::ofstream(file, std::ios::binary).write(core.data(), static_cast<std::streamsize>(core.size()));
    const std::string command = fmt::format("readelf -lW '{}' 2>&1", file.string());
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    fs::remove(file);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Elf file type is CORE"), std::string::npos) << output;
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;

    // One segment per readable area; the first maps the program's own ELF header.
    std::size_t readable = 0;
    for (const auto& line : p.at("maps"))
        readable += words(line.get<std::string>()).at(1)[0] == 'r' ? 1 : 0;
    std::size_t loads = 0;
    for (const auto& line : split(output, '\n'))
        loads += line.find("  LOAD ") == 0 ? 1 : 0;
    EXPECT_EQ(loads, readable);
    std::uint64_t first_offset = 0;
    std::memcpy(&first_offset, core.data() + 64 + 8, 8);
    ASSERT_LT(first_offset + 4, core.size());
    EXPECT_EQ(core.substr(first_offset, 4), "\x7f" "ELF");

    for (const auto& k : processes_) {
        if (!k.at("kernel_thread").get<bool>())
            continue;
        const auto kpid = k.at("pid").get<std::uint32_t>();
        std::string comm = read_node(dir_of(kpid)->find("comm"));
        comm.pop_back();
        EXPECT_EQ(read_node(dir_of(kpid)->find("proc.dmp")),
                  fmt::format("; kernel thread PID {} ({}) has no user memory\n", kpid, comm));
    }
}

TEST(TreesCorpusSys, ReportsAreRightOnEveryFormat)
{
    TARVELIN_REQUIRE_CORPUS();
    const fs::path truth = *corpus_dir() / "truth";
    const auto kaslr = truth_kaslr();
    const std::uint64_t phys_base = kaslr.at("phys_base");
    const std::string version = read_file(truth / "proc" / "version");

    std::string kallsyms;
    for (const auto& line : read_lines(truth / "proc" / "kallsyms"))
        if (line.find('[') == std::string::npos)
            kallsyms += line + "\n";
    std::uint64_t start_btf = 0;
    std::uint64_t stop_btf = 0;
    for (const auto& line : read_lines(truth / "proc" / "kallsyms")) {
        const auto w = words(line);
        if (w.size() == 3 && w[2] == "__start_BTF")
            start_btf = hex(w[0]);
        if (w.size() == 3 && w[2] == "__stop_BTF")
            stop_btf = hex(w[0]);
    }
    ASSERT_NE(start_btf, 0u);

    std::vector<std::string> first_proc_names;
    for (const auto& dump : corpus_dumps()) {
        SCOPED_TRACE(dump.filename().string());
        auto engine = open_engine(dump);
        const auto sys = at(*engine, "/sys");
        ASSERT_TRUE(sys);

        // The kernel's own banner ends with a line feed; the file adds one.
        EXPECT_EQ(read_node(sys->find("banner.txt")), version + "\n");

        const auto dtb = status_fields(read_node(sys->find("dtb.txt")));
        const auto num = [&](const char* key) { return hex(words(dtb.at(key)).at(0)); };
        EXPECT_EQ(words(dtb.at("validated")).at(0), "true");
        EXPECT_EQ(num("dtb_pa"), kaslr.at("init_top_pgt_physical"));
        EXPECT_EQ(num("kaslr_virt"), kaslr.at("kaslr_virtual_shift"));
        EXPECT_EQ(num("kaslr_phys") - num("kaslr_virt"), phys_base);
        EXPECT_EQ(num("init_task_va"), kaslr.at("init_task"));
        EXPECT_EQ(num("init_task_pa"), kaslr.at("init_task_physical"));
        EXPECT_EQ(num("direct_map_base"), kaslr.at("page_offset_base"));

        const std::string ranges_text = read_node(sys->find("mem_ranges.txt"));
        const auto lines = split(ranges_text, '\n');
        Ranges listed;
        std::uint64_t captured = 0;
        std::size_t count = 0;
        for (const auto& line : lines) {
            const auto w = words(line);
            if (line.rfind("ranges: ", 0) == 0)
                count = std::stoul(w.at(1));
            else if (line.rfind("captured_bytes: ", 0) == 0)
                captured = std::stoull(w.at(1));
            else if (line.rfind("0x", 0) == 0) {
                ASSERT_EQ(w.size(), 3u) << line;
                EXPECT_EQ(hex(w[1]) - hex(w[0]), hex(w[2])) << line;
                listed.push_back({hex(w[0]), hex(w[1])});
            }
        }
        EXPECT_EQ(listed.size(), count);
        std::uint64_t sum = 0;
        for (const auto& r : listed)
            sum += r.second - r.first;
        EXPECT_EQ(captured, sum);
        EXPECT_EQ(merged(listed), expected_ranges(dump)) << ranges_text;

        EXPECT_TRUE(read_node(sys->find("kallsyms")) == kallsyms) << "kallsyms differs from the guest's";

        const auto btf = status_fields(read_node(sys->find("btf.txt")));
        EXPECT_EQ(words(btf.at("available")).at(0), "yes");
        EXPECT_EQ(hex(words(btf.at("offset_pa")).at(0)), start_btf - kImageBase + phys_base);
        EXPECT_EQ(std::stoull(words(btf.at("size_bytes")).at(0)), stop_btf - start_btf);

        const std::string dmesg = read_node(sys->find("dmesg"));
        const auto direct = orvik::linux::format_dmesg(*engine);
        EXPECT_TRUE(dmesg == std::string(direct.begin(), direct.end()));
        EXPECT_EQ(dmesg.rfind("[", 0), 0u);
        EXPECT_NE(dmesg.find("TARVELIN-KMSG-MARKER-1 scenario guest-a starting"), std::string::npos);
        EXPECT_NE(dmesg.find("TARVELIN-KMSG-MARKER-2 guest-a ready for acquisition"), std::string::npos);

        // Every format shows the same processes.
        std::vector<std::string> names;
        for (const auto& entry : at(*engine, "/proc")->list())
            names.push_back(entry.name);
        if (first_proc_names.empty())
            first_proc_names = names;
        else
            EXPECT_EQ(names, first_proc_names);
    }
}
