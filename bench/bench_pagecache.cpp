// The page cache on a real dump: the cost of the cached-inode walk, of the
// /fs and /files pass, of sizing every /fs file (what `ls -lR /fs` asks),
// and of reading and hashing every /fs file (MB/s), with the peak resident
// set of each phase.
//
//   build/bench_pagecache [DUMP [ISF]]     (default: the corpus guest-a raw)
//   e.g. build/bench_pagecache /var/tmp/tarvelin-corpus/guest-a/guest-a.raw ../shared/corpus/isf/6.1.0-58-amd64.json.xz

#include "base/sha256.hpp"
#include "bench/bench_support.hpp"
#include "linux/search/pagecache_inodes.hpp"
#include "vfs/engine.hpp"
#include "vfs/page_cache_tree.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Totals {
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t bytes = 0;
};

void size_all(const orvik::vfs::NodePtr& dir, Totals& t)
{
    for (const auto& e : dir->list()) {
        if (e.node->kind == orvik::vfs::NodeKind::Directory) {
            ++t.dirs;
            size_all(e.node, t);
        } else {
            ++t.files;
            t.bytes += e.node->size_hint();
        }
    }
}

void hash_all(const orvik::vfs::NodePtr& dir, Totals& t, std::vector<char>& buffer)
{
    for (const auto& e : dir->list()) {
        if (e.node->kind == orvik::vfs::NodeKind::Directory) {
            hash_all(e.node, t, buffer);
            continue;
        }
        orvik::Sha256 h;
        std::uint64_t off = 0;
        for (;;) {
            const std::uint64_t got = e.node->read(off, buffer.data(), buffer.size());
            if (got == 0)
                break;
            h.update(buffer.data(), got);
            off += got;
        }
        (void)h.digest();
        ++t.files;
        t.bytes += off;
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path dump = argc > 1 ? argv[1] : "";
    std::filesystem::path isf = argc > 2 ? argv[2] : "";
    if (dump.empty())
        dump = bench::corpus_guest_dir() / "guest-a.raw";
    // Without an ISF the symbol chain runs as usual (BTF of the dump).
    if (!std::filesystem::exists(dump)) {
        fmt::print("bench_pagecache: no dump at {} (skipped)\n", dump.string());
        return 0;
    }
    orvik::Engine::Options options;
    options.dump = dump;
    options.symbols = isf;
    bench::Stopwatch clock;
    auto engine = orvik::Engine::create(options);
    fmt::print("dump: {}\nstart-up (whole tree): {:.3f} s\n", dump.string(), clock.seconds());

    bench::reset_peak_rss();
    clock.restart();
    const auto inodes = orvik::linux::enumerate_cached_inodes(engine->view());
    fmt::print("inode walk: {} inodes in {:.3f} s (peak RSS {} MiB)\n", inodes.size(), clock.seconds(),
               bench::peak_rss_kib() / 1024);

    bench::reset_peak_rss();
    clock.restart();
    const auto dirs = orvik::vfs::build_page_cache_dirs(*engine, inodes);
    fmt::print("/fs and /files pass: {:.3f} s (peak RSS {} MiB)\n", clock.seconds(), bench::peak_rss_kib() / 1024);

    bench::reset_peak_rss();
    clock.restart();
    Totals sized;
    size_all(dirs.fs, sized);
    fmt::print("sizing every /fs file (ls -lR): {} files, {} dirs, {} bytes in {:.3f} s (peak RSS {} MiB)\n",
               sized.files, sized.dirs, sized.bytes, clock.seconds(), bench::peak_rss_kib() / 1024);

    bench::reset_peak_rss();
    clock.restart();
    Totals hashed;
    std::vector<char> buffer(128 * 1024);
    hash_all(dirs.fs, hashed, buffer);
    const double s = clock.seconds();
    fmt::print("sha256 of every /fs file: {} files, {} bytes in {:.3f} s = {:.1f} MB/s (peak RSS {} MiB)\n",
               hashed.files, hashed.bytes, s, s > 0 ? hashed.bytes / 1e6 / s : 0.0, bench::peak_rss_kib() / 1024);
    return 0;
}
