// Damaged copies of the guest-a dumps (cut short, headers and range tables
// bit-flipped or off by one, pages overwritten inside the kernel image, a
// frame whose bytes no longer match its checksum) run through `list`,
// `kallsyms init_task` and `dmesg`: no crash, no hang, bounded memory, and
// for each run either the clean dump's answer or a clear message.
#include "memory/physical_layer.hpp"
#include "symbols/kallsyms.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarvelin::test;

// Address space a run may take: several times what a clean run of these
// 256 MiB dumps needs (about 350 MB resident).
constexpr std::uint64_t kAddressSpaceKiB = 3ull << 20;

struct Patch {
    std::uint64_t offset = 0;
    std::string bytes;
};

// What to do to one dump: which file, how much of it to keep, what to write
// over it (computed from the file's first bytes).
struct Damage {
    std::string name;
    std::string file; // guest-a.<ext>
    double keep = 1.0;
    std::function<std::vector<Patch>(const fs::path& original)> patches;
};

std::uint64_t le(const std::string& bytes, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

std::string to_le(std::uint64_t v, int width)
{
    std::string out(width, '\0');
    for (int i = 0; i < width; ++i)
        out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

std::string head_of(const fs::path& path, std::size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// Copies the first `keep` of `from` to `to`, then applies the patches.
void write_damaged(const fs::path& from, const fs::path& to, double keep, const std::vector<Patch>& patches)
{
    const auto size = static_cast<std::uint64_t>(fs::file_size(from) * keep);
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), size - done);
        in.read(buffer.data(), static_cast<std::streamsize>(n));
        out.write(buffer.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    for (const Patch& p : patches) {
        if (p.offset + p.bytes.size() > size)
            continue;
        out.seekp(static_cast<std::streamoff>(p.offset));
        out.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
    }
    if (!out)
        throw std::runtime_error("cannot write " + to.string());
}

// ELF: the program-header table and the PT_LOAD with the most bytes.
struct ElfTable {
    std::uint64_t phoff = 0;
    std::uint16_t phnum = 0;
    std::uint64_t largest = 0; // offset of its program header
};

ElfTable elf_table(const fs::path& path)
{
    const std::string eh = head_of(path, 64);
    ElfTable t;
    t.phoff = le(eh, 32, 8);
    t.phnum = static_cast<std::uint16_t>(le(eh, 56, 2));
    const std::string table = head_of(path, t.phoff + t.phnum * 56ull).substr(t.phoff);
    std::uint64_t best = 0;
    for (std::uint16_t i = 0; i < t.phnum; ++i) {
        const std::uint64_t filesz = le(table, i * 56ull + 32, 8);
        if (le(table, i * 56ull, 4) == 1 && filesz > best) {
            best = filesz;
            t.largest = t.phoff + i * 56ull;
        }
    }
    return t;
}

std::map<std::string, std::string> kaslr() { return truth_kv(*corpus_dir() / "truth" / "kaslr.txt"); }

std::uint64_t hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Pages inside the kernel image of the raw dump: spread over its code and
// data, and one in the middle of the kallsyms names table.
std::vector<Patch> kernel_image_pages(const fs::path& raw)
{
    const auto k = kaslr();
    const std::string range = k.at("iomem_kernel_code");
    const std::uint64_t begin = hex(range.substr(0, range.find('-')));
    const std::uint64_t end = hex(range.substr(range.find('-') + 1));
    std::vector<Patch> out;
    for (int i = 1; i <= 8; ++i)
        out.push_back({(begin + (end - begin) * i / 9) & ~0xfffull, std::string(4096, '\xa5')});
    const auto layer = orvik::open_dump(raw.string());
    const auto symbols = orvik::linux::extract_kallsyms(*layer);
    if (symbols.ok)
        out.push_back({(symbols.names_pa + symbols.names_size / 3) & ~0xfffull, std::string(4096, '\0')});
    return out;
}

std::vector<Damage> damages()
{
    return {
        {"elf_cut_short", "guest-a.elf", 0.6, nullptr},
        {"lime_cut_short", "guest-a.lime", 0.5, nullptr},
        {"avml_cut_short", "guest-a.avml", 0.7, nullptr},
        {"raw_cut_before_the_kernel", "guest-a.raw", 0.0, nullptr}, // keep set below
        {"lime_magic_damaged", "guest-a.lime", 1.0, [](const fs::path&) { return std::vector<Patch>{{0, "X"}}; }},
        {"lime_range_off_by_one", "guest-a.lime", 1.0,
         [](const fs::path& f) {
             const std::string h = head_of(f, 32);
             return std::vector<Patch>{{8, to_le(le(h, 8, 8) + 1, 8)}};
         }},
        {"elf_paddr_off_by_one", "guest-a.elf", 1.0,
         [](const fs::path& f) {
             const ElfTable t = elf_table(f);
             const std::string ph = head_of(f, t.largest + 56).substr(t.largest);
             return std::vector<Patch>{{t.largest + 24, to_le(le(ph, 24, 8) + 1, 8)}};
         }},
        {"elf_program_headers_bit_flipped", "guest-a.elf", 1.0,
         [](const fs::path& f) {
             const ElfTable t = elf_table(f);
             const std::string table = head_of(f, t.phoff + t.phnum * 56ull);
             std::mt19937_64 rng(13);
             std::vector<Patch> out;
             for (int i = 0; i < 24; ++i) {
                 const std::uint64_t at = t.phoff + rng() % (t.phnum * 56ull);
                 out.push_back({at, std::string(1, static_cast<char>(table[at] ^ (1 << (rng() % 8))))});
             }
             return out;
         }},
        {"avml_frames_bit_flipped", "guest-a.avml", 1.0,
         [](const fs::path& f) {
             const std::uint64_t size = fs::file_size(f);
             std::vector<Patch> out;
             for (int i = 1; i <= 16; ++i)
                 out.push_back({size * i / 17, "\x5a"});
             return out;
         }},
        {"raw_kernel_image_pages_overwritten", "guest-a.raw", 1.0, kernel_image_pages},
    };
}

struct Reference {
    std::string list;
    std::string dmesg;
};

// The clean raw dump's answers, computed once per build of the program and
// shared by the test processes (ctest runs each case in a process of its
// own) through files in the temporary folder.
const Reference& reference()
{
    static std::once_flag once;
    static Reference ref;
    std::call_once(once, [] {
        const fs::path binary = tarvelin_binary();
        const auto stamp = fs::last_write_time(binary).time_since_epoch().count();
        const fs::path dir = fs::temp_directory_path() /
                             fmt::format("tarvelin-hostile-reference-{}-{:x}", ::getuid(), stamp);
        fs::create_directories(dir);
        auto answer = [&](const char* name, const std::vector<std::string>& args) {
            const fs::path file = dir / name;
            if (fs::exists(file))
                return read_file(file);
            const std::string out = run_tarvelin(corpus_args(args)).out;
            const fs::path part = dir / fmt::format("{}.{}", name, ::getpid());
            std::ofstream(part, std::ios::binary) << out;
            fs::rename(part, file); // whole or not at all for the other processes
            return out;
        };
        ref.list = answer("list", {"list"});
        ref.dmesg = answer("dmesg", {"dmesg"});
    });
    return ref;
}

// Runs the program on `dump` with a cap on its address space and a hang
// guard.
CliResult run_bounded(const fs::path& dump, const std::vector<std::string>& args, const fs::path& cache)
{
    std::vector<std::string> all{"-q", "--dump", dump.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_tarvelin_capped(fmt::format("ORVIK_SYMBOL_CACHE={} ORVIK_ISF_MIRRORS= ", shell_word(cache.string())),
                               all, kAddressSpaceKiB, std::chrono::seconds(180));
}

std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

class HostileCorpus : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileCorpus, RightAnswerOrClearMessage)
{
    TARVELIN_REQUIRE_CORPUS();
    Damage d = damages().at(GetParam());
    SCOPED_TRACE(d.name);
    const fs::path original = *corpus_dir() / d.file;
    if (d.name == "raw_cut_before_the_kernel")
        d.keep = static_cast<double>(hex(kaslr().at("kernel_text_physical"))) / fs::file_size(original);

    std::string dir_pattern = (fs::temp_directory_path() / "tarvelin-hostile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_pattern.data()), nullptr);
    const fs::path dir = dir_pattern;
    const fs::path dump = dir / (d.name + fs::path(d.file).extension().string());
    write_damaged(original, dump, d.keep, d.patches ? d.patches(original) : std::vector<Patch>{});

    const std::string isf = corpus_isf().string();
    const std::string init_task = kaslr().at("init_task");

    struct Run {
        const char* what;
        std::vector<std::string> args;
    };
    for (const Run& run : {Run{"list", {"--symbols", isf, "list"}}, Run{"kallsyms", {"kallsyms", "init_task"}},
                           Run{"dmesg", {"--symbols", isf, "dmesg"}}}) {
        SCOPED_TRACE(run.what);
        const CliResult r = run_bounded(dump, run.args, dir / "cache");
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
        if (r.status == 1) {
            EXPECT_FALSE(r.err.empty()) << "a failure must say why";
            continue;
        }
        const bool said_so = r.err.find("[ERR]") != std::string::npos;
        if (std::string(run.what) == "list") {
            EXPECT_TRUE(r.out == reference().list || said_so) << "a different process list without a word:\n"
                                                       << r.out << "\nstderr:\n"
                                                       << r.err;
        } else if (std::string(run.what) == "kallsyms") {
            // Never another symbol's address under this name.
            EXPECT_EQ(r.out.substr(0, r.out.find(' ')), init_task) << r.out;
        } else {
            // The clean log, a log whose records are all clean ones (damaged
            // records passed over), or diagnostics.
            const auto clean = lines_of(reference().dmesg);
            bool subset = !r.out.empty();
            for (const auto& line : lines_of(r.out))
                subset = subset && clean.count(line) != 0;
            EXPECT_TRUE(subset || r.out.rfind("; ", 0) == 0 || said_so)
                << "dmesg differs without a word:\n"
                << r.out.substr(0, 2000) << "\nstderr:\n"
                << r.err;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Damaged, HostileCorpus, ::testing::Range<std::size_t>(0, damages().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return damages().at(info.param).name;
                         });

// The small crafted files kept with the project's shared inputs end quickly
// with a clear message.
TEST(HostileInputs, ClaimedTerabyteSegmentEndsWithAClearMessage)
{
    const fs::path file = tarvelin::test::hostile_dir() / "ptload-filesz-1tib.elf";
    if (!fs::exists(file))
        GTEST_SKIP() << "hostile inputs not available: " << file;
    std::string dir_pattern = (fs::temp_directory_path() / "tarvelin-hostile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_pattern.data()), nullptr);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"kallsyms", "init_task"}, std::vector<std::string>{"list"}}) {
        const CliResult r = run_bounded(file, args, fs::path(dir_pattern) / "cache");
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
    }
    fs::remove_all(dir_pattern);
}

} // namespace
