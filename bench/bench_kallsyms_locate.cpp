// Start-up on a dump of several GiB with the ISF the program converts from
// the dump's own BTF (which lists no kallsyms_token_index) against the same
// start-up with a full ISF, in each of the four dump formats.
//
//   bench_kallsyms_locate [--guest RAW] [--isf FULL_ISF] [--gib N] [--runs N] [--dir SCRATCH]
//
//   RAW       a corpus guest's raw dump; default
//             ${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/guest-a.raw
//   FULL_ISF  the guest kernel's full ISF; default $TARVELIN_ISF, else
//             ../shared/corpus/isf/6.1.0-58-amd64.json.xz beside the source tree
//   N (gib)   size of the dump built, GiB (default 3)
//   SCRATCH   where the dump is built (default $TMPDIR, else /var/tmp); one
//             format at a time, each removed once measured
//
// The dump is the guest's memory at its own addresses, then filler pages
// (pseudo-random bytes, partly zero, no kernel) up to the size asked for:
// the kernel sits in the first few hundred MiB, as on a real machine, and a
// scan of the whole dump has gigabytes to read (and, for AVML, decompress).
// The converted ISF is made once by the symbol chain from the raw form's
// BTF, in an isolated cache. Each figure is Engine start-up (open, resolve
// the symbols, identify the kernel, kallsyms, task list, tree), best and
// median of N runs after one warm-up run, with the time of the kallsyms step
// beside it. The last column compares the converted ISF's best run with
// 1.5 x the full ISF's best plus 0.3 s. It prints figures and checks nothing.

#include "base/crc32c.hpp"
#include "base/log.hpp"
#include "bench_support.hpp"
#include "symbols/symbol_resolver.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlock = 64 * 1024; // one AVML frame's decoded bytes
constexpr std::uint64_t kPage = 4096;

void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

void put64(std::string& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// The physical memory of the dump built: the guest's bytes, then filler.
class BigMemory {
public:
    BigMemory(const fs::path& guest, std::uint64_t size) : guest_(guest, std::ios::binary), size_(size)
    {
        guest_bytes_ = fs::file_size(guest);
        if (!guest_)
            throw std::runtime_error("cannot read " + guest.string());
    }

    std::uint64_t size() const { return size_; }

    // The 64 KiB block at `offset` (a multiple of 64 KiB), cut at the end.
    void block(std::uint64_t offset, std::string& out)
    {
        const std::uint64_t n = std::min(kBlock, size_ - offset);
        out.assign(n, '\0');
        std::uint64_t done = 0;
        if (offset < guest_bytes_) {
            const std::uint64_t from_guest = std::min(n, guest_bytes_ - offset);
            guest_.seekg(static_cast<std::streamoff>(offset));
            guest_.read(out.data(), static_cast<std::streamsize>(from_guest));
            done = from_guest;
        }
        // Filler: each page holds 512 to 2048 pseudo-random bytes, then zeros.
        for (std::uint64_t at = done; at < n; at += kPage) {
            const std::uint64_t page = (offset + at) / kPage;
            std::uint64_t state = page * 0x9E3779B97F4A7C15ULL + 1;
            const std::uint64_t fill = std::min<std::uint64_t>(512 * (1 + page % 4), n - at);
            for (std::uint64_t i = 0; i + 8 <= fill; i += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(out.data() + at + i, &state, 8);
            }
        }
    }

private:
    std::ifstream guest_;
    std::uint64_t guest_bytes_ = 0;
    std::uint64_t size_ = 0;
};

// Writes the memory as one format; `head` and `tail` wrap the blocks, and
// `frame` turns a block into its stored form.
void write_dump(BigMemory& memory, const fs::path& path, const std::string& head,
                const std::function<void(const std::string&, std::string&)>& frame, const std::string& tail)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    std::string block;
    std::string stored;
    for (std::uint64_t offset = 0; offset < memory.size(); offset += kBlock) {
        memory.block(offset, block);
        frame(block, stored);
        out.write(stored.data(), static_cast<std::streamsize>(stored.size()));
    }
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void as_is(const std::string& block, std::string& stored)
{
    stored = block;
}

// One snappy-framed data chunk: compressed when that is smaller.
void snappy_frame(const std::string& block, std::string& stored)
{
    std::string compressed;
    snappy::Compress(block.data(), block.size(), &compressed);
    const std::uint32_t crc = orvik::mask_snappy_crc(orvik::crc32c(block.data(), block.size()));
    const bool keep = compressed.size() < block.size();
    const std::string& payload = keep ? compressed : block;
    stored.clear();
    put32(stored, static_cast<std::uint32_t>((payload.size() + 4) << 8 | (keep ? 0x00 : 0x01)));
    put32(stored, crc);
    stored += payload;
}

void write_format(const std::string& format, BigMemory& memory, const fs::path& path)
{
    const std::uint64_t size = memory.size();
    if (format == "raw") {
        write_dump(memory, path, {}, as_is, {});
    } else if (format == "lime") {
        std::string head;
        put32(head, 0x4C694D45);
        put32(head, 1);
        put64(head, 0);
        put64(head, size - 1);
        put64(head, 0);
        write_dump(memory, path, head, as_is, {});
    } else if (format == "elf") {
        std::string head(64, '\0');
        std::memcpy(head.data(), "\x7f" "ELF", 4);
        head[4] = 2;   // ELF64
        head[5] = 1;   // little-endian
        head[6] = 1;   // version
        head[16] = 4;  // ET_CORE
        head[18] = 62; // x86-64
        head[32] = 64; // e_phoff
        head[52] = 64; // e_ehsize
        head[54] = 56; // e_phentsize
        head[56] = 1;  // e_phnum
        put32(head, 1); // PT_LOAD
        put32(head, 4); // readable
        put64(head, kPage);
        put64(head, 0); // p_vaddr
        put64(head, 0); // p_paddr
        put64(head, size);
        put64(head, size);
        put64(head, kPage);
        head.resize(kPage, '\0');
        write_dump(memory, path, head, as_is, {});
    } else {
        std::string head;
        put32(head, 0x4C4D5641);
        put32(head, 2);
        put64(head, 0);
        put64(head, size);
        put64(head, 0);
        head += std::string("\xff\x06\x00\x00sNaPpY", 10);
        std::string tail;
        put64(tail, size);
        write_dump(memory, path, head, snappy_frame, tail);
    }
}

struct Timing {
    double best = 0;
    double median = 0;
    double kallsyms = 0; // of the best run
    std::size_t symbols = 0;
    std::size_t processes = 0;
};

Timing time_startup(const fs::path& dump, const fs::path& isf, int runs)
{
    orvik::Engine::Options options;
    options.dump = dump;
    options.symbols = isf;
    options.http_cache = false;
    std::vector<std::pair<double, double>> seen;
    Timing t;
    for (int run = 0; run <= runs; ++run) {
        std::vector<orvik::Engine::StartupStage> stages;
        bench::Stopwatch clock;
        auto engine = orvik::Engine::create(options, &stages);
        const double total = clock.seconds();
        double kallsyms = 0;
        for (const auto& stage : stages)
            if (stage.name == "kallsyms")
                kallsyms = stage.seconds;
        t.symbols = engine->kallsyms.entries.size();
        t.processes = engine->processes.size();
        engine.reset();
        if (run > 0) // the first run warms the page cache
            seen.emplace_back(total, kallsyms);
    }
    std::sort(seen.begin(), seen.end());
    t.best = seen.front().first;
    t.kallsyms = seen.front().second;
    t.median = seen[seen.size() / 2].first;
    return t;
}

// The ISF the symbol chain converts from the dump's BTF, made in an isolated
// cache (no earlier cache, no mirror, no --symbols).
fs::path converted_isf(const fs::path& dump, const fs::path& scratch)
{
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::unsetenv("ORVIK_SYMBOL_CACHE");
    ::setenv("ORVIK_ISF_MIRRORS", "", 1);
    const auto layer = orvik::open_dump(dump.string());
    orvik::SymbolResolveOptions options;
    options.symbol_cache = scratch / "symbols";
    options.http_cache = false;
    const orvik::SymbolResolveResult result = orvik::resolve_symbols(*layer, options);
    if (result.source != "btf+kallsyms-from-dump")
        throw std::runtime_error("the dump's BTF did not convert (source: " + result.source + ")");
    return result.isf_path;
}

} // namespace

int main(int argc, char** argv)
{
    const char* corpus = std::getenv("TARVELIN_CORPUS_DIR");
    fs::path guest = fs::path(corpus != nullptr ? corpus : "/var/tmp/tarvelin-corpus") / "guest-a" / "guest-a.raw";
    const char* isf_env = std::getenv("TARVELIN_ISF");
    fs::path full_isf = isf_env != nullptr ? fs::path(isf_env)
                                           : fs::path(TARVELIN_SOURCE_DIR) / "../shared/corpus/isf/6.1.0-58-amd64.json.xz";
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = tmp != nullptr ? fs::path(tmp) : fs::path("/var/tmp");
    std::uint64_t gib = 3;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--guest")
            guest = argv[i + 1];
        else if (flag == "--isf")
            full_isf = argv[i + 1];
        else if (flag == "--gib")
            gib = std::max<std::uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
        else if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--dir")
            dir = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    orvik::log::set_level(orvik::log::Error);
    std::error_code ec;
    if (!fs::is_regular_file(guest, ec) || !fs::is_regular_file(full_isf, ec)) {
        std::fprintf(stderr, "need the guest's raw dump (%s) and its full ISF (%s)\n", guest.c_str(),
                     full_isf.c_str());
        return 2;
    }
    full_isf = fs::absolute(full_isf);
    const fs::path scratch = dir / fmt::format("tarvelin-kallsyms-bench.{}", ::getpid());
    fs::create_directories(scratch);
    int status = 0;
    try {
        BigMemory memory(guest, gib << 30);
        fmt::print("dump: {} at its own addresses, filler up to {} GiB; {} timed run(s) after one warm-up\n",
                   guest.filename().string(), gib, runs);
        fs::path converted;
        fmt::print("{:<6} {:>10} {:>9} {:>9} {:>10} | {:>9} {:>9} {:>10} | {:>6} {}\n", "format", "file GiB",
                   "full best", "median", "kallsyms", "conv best", "median", "kallsyms", "ratio",
                   "within 1.5x+0.3s");
        for (const std::string format : {"raw", "lime", "elf", "avml"}) {
            const fs::path path = scratch / ("big." + format);
            write_format(format, memory, path);
            if (converted.empty())
                converted = converted_isf(path, scratch);
            const Timing full = time_startup(path, full_isf, runs);
            const Timing conv = time_startup(path, converted, runs);
            const double file_gib = static_cast<double>(fs::file_size(path)) / double(1ULL << 30);
            fs::remove(path);
            fmt::print("{:<6} {:>10.2f} {:>9.3f} {:>9.3f} {:>10.3f} | {:>9.3f} {:>9.3f} {:>10.3f} | {:>6.2f} {}\n",
                       format, file_gib, full.best, full.median, full.kallsyms, conv.best, conv.median,
                       conv.kallsyms, conv.best / full.best,
                       conv.best <= 1.5 * full.best + 0.3 ? "yes" : "NO");
            if (conv.symbols != full.symbols || conv.processes != full.processes)
                fmt::print("       (kallsyms symbols {} vs {}, processes {} vs {})\n", conv.symbols, full.symbols,
                           conv.processes, full.processes);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_kallsyms_locate: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(scratch, ec);
    return status;
}
