// The cost of looking for mounts hidden from the mount table when a dump
// holds many fake super blocks and mounts, laid in memory past the end of
// the dump:
//   bench_hidden_mounts [S M] [dump] [isf]
// (default: the shapes below, on the corpus guest-a raw image and ISF). S
// fake super blocks are put on the kernel's list of super blocks, each one's
// list of mounts the same looping chain of M fake mounts: mounts of another
// namespace (4,096 x 65,536), or of the initial one (1 x 65,536, every one
// hidden from the mount table). A walk of every list whole would read S x M
// mounts; the look's budget bounds it, and the look says it was made in
// part ("partial").

#include "linux/process/mountinfo.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"

#include "bench_support.hpp"
#include "word_layer.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

using orvik::linux::KernelObject;
using orvik::linux::KernelView;

std::uint64_t member(const KernelView& view, std::string_view type, std::string_view name)
{
    return *orvik::linux::offset_of(view, type, name);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> shapes = {{0, 0}, {4096, 65536}, {1, 65536}};
        int next = 1;
        if (argc > 2 && std::isdigit(static_cast<unsigned char>(argv[1][0])) != 0) {
            shapes = {{std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10)}};
            next = 3;
        }
        const std::string dump = argc > next ? argv[next] : (bench::corpus_guest_dir() / "guest-a.raw").string();
        const std::string isf_path = argc > next + 1 ? argv[next + 1] : bench::corpus_isf();
        auto layer = orvik::open_dump(dump);
        auto isf = orvik::IsfSymbols::load(isf_path);
        const auto kctx = orvik::linux::resolve_kernel(*layer, *isf);
        const KernelView clean = orvik::linux::kernel_view_of(*layer, *isf, kctx);
        const std::uint64_t base = kctx.direct_map_base;
        const auto va = [&](std::uint64_t pa) { return base + pa; };

        const std::uint64_t super_blocks = orvik::linux::symbol_address(clean, "super_blocks").value_or(0);
        if (super_blocks == 0)
            throw std::runtime_error("the ISF lacks super_blocks");
        const auto ns = KernelObject(clean, "task_struct", kctx.init_task_va)
                            .deref("nsproxy", "nsproxy")
                            ->deref("mnt_ns", "mnt_namespace");
        if (!ns)
            throw std::runtime_error("init_task's mount namespace cannot be read");
        const std::uint64_t s_list = member(clean, "super_block", "s_list");
        const std::uint64_t s_mounts = member(clean, "super_block", "s_mounts");
        const std::uint64_t mnt_instance = member(clean, "mount", "mnt_instance");
        const std::uint64_t mnt_ns = member(clean, "mount", "mnt_ns");
        const std::uint64_t sb_size = (isf->type_size("super_block") + 63) & ~std::uint64_t{63};
        const std::uint64_t mount_size = (isf->type_size("mount") + 63) & ~std::uint64_t{63};
        const std::uint64_t head_pa = orvik::linux::kva_translate(clean, super_blocks).pa;
        const std::uint64_t first_sb = orvik::linux::kva_read_u64(clean, super_blocks).value_or(0);

        fmt::print("{}\n{:>6} {:>8} {:>10} {:>10} {:>8}  {}\n", dump, "S", "M", "seconds", "mounts", "hidden",
                   "look for hidden mounts");
        for (const auto& [s, m] : shapes) {
            const bool in_namespace = s == 1;
            const std::uint64_t region = bench::past_end(*layer);
            const auto sb_pa = [&](std::uint64_t i) { return region + sb_size * i; };
            const std::uint64_t mounts_at = region + sb_size * s;
            const auto mount_pa = [&](std::uint64_t k) { return mounts_at + mount_size * k; };
            bench::WordLayer fake(*layer, mounts_at + mount_size * m + 4096);
            if (s != 0) {
                // Ahead of the real super blocks on the kernel's list.
                for (std::uint64_t i = 0; i < s; ++i) {
                    fake.set(sb_pa(i) + s_list, i + 1 < s ? va(sb_pa(i + 1) + s_list) : first_sb);
                    fake.set(sb_pa(i) + s_mounts, va(mount_pa(0) + mnt_instance));
                }
                fake.set(head_pa, va(sb_pa(0) + s_list));
                for (std::uint64_t k = 0; k < m; ++k) {
                    fake.set(mount_pa(k) + mnt_instance, va(mount_pa((k + 1) % m) + mnt_instance));
                    fake.set(mount_pa(k) + mnt_ns, in_namespace ? ns->address() : 0);
                }
            }
            KernelView view = clean;
            view.layer = &fake;
            const bench::Stopwatch watch;
            const orvik::linux::MountList list = orvik::linux::collect_mounts(view);
            const double seconds = watch.seconds();
            fmt::print("{:>6} {:>8} {:>10.3f} {:>10} {:>8}  {}\n", s, m, seconds, list.mounts.size(),
                       list.unlinked.size(), list.unlinked_unchecked.empty() ? "whole" : list.unlinked_unchecked);
            std::fflush(stdout);
        }
        fmt::print("peak RSS {} KiB\n", bench::peak_rss_kib());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_hidden_mounts: {}\n", e.what());
        return 1;
    }
    return 0;
}
