// Time of the BTF to ISF conversion on a real kernel.
//
//   bench_btf_to_isf [--no-kallsyms] [--runs N] [DUMP]
//
// Opens the dump (default: the corpus snapshot guest-a.raw in
// ${TARVELIN_CORPUS_DIR:-/var/tmp/tarvelin-corpus}/guest-a/), finds the
// largest BTF blob, extracts kallsyms once (unless --no-kallsyms), then
// converts the blob N times (default 3) into a plain ".json" and an
// xz-compressed ".json.xz" file in a temporary folder and prints, per run,
// the conversion time of each and the output sizes. The scans themselves
// are not timed (bench_scans does that).
#include "base/error.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/btf_probe.hpp"
#include "symbols/btf_to_isf.hpp"
#include "symbols/kallsyms.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string default_dump()
{
    const char* env = std::getenv("TARVELIN_CORPUS_DIR");
    return (fs::path(env && *env ? env : "/var/tmp/tarvelin-corpus") / "guest-a" /
            "guest-a.raw")
        .string();
}

} // namespace

int main(int argc, char** argv)
{
    bool with_kallsyms = true;
    int runs = 3;
    std::string dump;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-kallsyms")
            with_kallsyms = false;
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "-h" || arg == "--help") {
            fmt::print("usage: bench_btf_to_isf [--no-kallsyms] [--runs N] [DUMP]\n");
            return 0;
        } else
            dump = arg;
    }
    if (dump.empty())
        dump = default_dump();

    try {
        const auto layer = orvik::open_dump(dump);
        const auto blobs = orvik::linux::probe_btf_all(*layer);
        if (blobs.empty()) {
            fmt::print(stderr, "{}: no BTF blob found\n", dump);
            return 1;
        }
        const std::vector<std::uint8_t> blob = orvik::linux::read_btf(*layer, blobs.front());
        fmt::print("{}: BTF blob of {} bytes at PA {:#x}\n", dump, blob.size(), blobs.front().pa);

        orvik::linux::KallsymsResult kallsyms;
        if (with_kallsyms) {
            kallsyms = orvik::linux::extract_kallsyms(*layer);
            fmt::print("kallsyms: {}\n", kallsyms.ok ? fmt::format("{} entries", kallsyms.entries.size())
                                                     : "failed: " + kallsyms.error);
        }
        const orvik::linux::KallsymsResult* symbols = kallsyms.ok ? &kallsyms : nullptr;

        const fs::path folder =
            fs::temp_directory_path() / fmt::format("bench-btf-to-isf-{}", ::getpid());
        for (int run = 1; run <= runs; ++run) {
            for (const char* name : {"kernel.json", "kernel.json.xz"}) {
                const fs::path out = folder / name;
                const auto t0 = Clock::now();
                const orvik::BtfToIsfResult result =
                    orvik::btf_to_isf(blob, "bench", out, symbols);
                const double seconds = seconds_since(t0);
                if (!result.ok) {
                    fmt::print(stderr, "conversion failed: {}\n", result.error);
                    fs::remove_all(folder);
                    return 1;
                }
                fmt::print("run {} {:<15} {:8.3f} s  {:>10} bytes  {} types, {} symbols\n", run,
                           name, seconds, fs::file_size(out), result.types, result.symbols);
            }
        }
        fs::remove_all(folder);
    } catch (const std::exception& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        return 1;
    }
    return 0;
}
