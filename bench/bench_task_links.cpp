// The cost of walking the kernel's children and thread lists when a dump
// holds many fake tasks:
//   bench_task_links [dump] [isf] [largest N]
// (default: the corpus guest-a raw image and ISF, N up to 16000). N fake
// group leaders are put on a listed task's children list, all pointing at
// one fake signal_struct whose thread list holds M = N fake threads, laid
// in memory past the end of the dump. Each thread list is read once, so the
// time grows with N + M (printed per 1000 tasks), not with N x M.

#include "linux/process/task_links.hpp"
#include "memory/kva_reader.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include "bench_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>

namespace {

// The dump, with 8-byte words laid over it and past its end.
class WordLayer : public orvik::PhysicalLayer {
public:
    WordLayer(const orvik::PhysicalLayer& base, std::uint64_t end) : base_(base), end_(end) {}
    void set(std::uint64_t pa, std::uint64_t value) { words_[pa] = value; }
    void set32(std::uint64_t pa, std::uint32_t value)
    {
        std::uint64_t& word = words_[pa & ~std::uint64_t{7}];
        const unsigned shift = static_cast<unsigned>(pa & 7) * 8;
        word = (word & ~(std::uint64_t{0xffffffff} << shift)) | (std::uint64_t{value} << shift);
    }
    std::uint64_t max_address() const override { return end_; }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::memset(out, 0, length);
        if (address >= end_)
            return 0;
        length = std::min(length, end_ - address);
        if (address < base_.max_address())
            base_.read(address, out, std::min(length, base_.max_address() - address));
        for (std::uint64_t word = address & ~std::uint64_t{7}; word < address + length; word += 8) {
            const auto it = words_.find(word);
            if (it == words_.end())
                continue;
            for (std::uint64_t i = 0; i < 8; ++i)
                if (word + i >= address && word + i < address + length)
                    out[word + i - address] = static_cast<std::uint8_t>(it->second >> (8 * i));
        }
        return length;
    }
    const std::string& format_name() const override { return base_.format_name(); }
    const std::string& source_name() const override { return base_.source_name(); }
    std::vector<Range> ranges() const override
    {
        std::vector<Range> out = base_.ranges();
        out.push_back({base_.max_address(), end_ - base_.max_address()});
        return out;
    }

private:
    const orvik::PhysicalLayer& base_;
    std::uint64_t end_;
    std::unordered_map<std::uint64_t, std::uint64_t> words_;
};

std::uint64_t member(const orvik::linux::KernelView& view, std::string_view type, std::string_view name)
{
    return *orvik::linux::offset_of(view, type, name);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string dump = argc > 1 ? argv[1] : (bench::corpus_guest_dir() / "guest-a.raw").string();
        const std::string isf_path = argc > 2 ? argv[2] : bench::corpus_isf();
        const std::uint64_t largest = argc > 3 ? std::max(1000, std::atoi(argv[3])) : 16000;

        auto layer = orvik::open_dump(dump);
        auto isf = orvik::IsfSymbols::load(isf_path);
        const auto kctx = orvik::linux::resolve_kernel(*layer, *isf);
        const auto clean = orvik::linux::kernel_view_of(*layer, *isf, kctx);
        const auto processes = orvik::linux::list_processes(clean);
        fmt::print("{}: {} processes\n", dump, processes.size());
        // The parent: the first listed user process.
        const auto parent = std::find_if(processes.begin(), processes.end(),
                                         [](const orvik::linux::Process& p) { return p.mm != 0; });
        if (parent == processes.end())
            throw std::runtime_error("no user process to hang the fake tasks on");

        const std::uint64_t task_size = isf->type_size("task_struct");
        const std::uint64_t pid = member(clean, "task_struct", "pid");
        const std::uint64_t tgid = member(clean, "task_struct", "tgid");
        const std::uint64_t comm = member(clean, "task_struct", "comm");
        const std::uint64_t signal = member(clean, "task_struct", "signal");
        const std::uint64_t group_leader = member(clean, "task_struct", "group_leader");
        const std::uint64_t real_parent = member(clean, "task_struct", "real_parent");
        const std::uint64_t children = member(clean, "task_struct", "children");
        const std::uint64_t sibling = member(clean, "task_struct", "sibling");
        const std::uint64_t thread_node = member(clean, "task_struct", "thread_node");
        const std::uint64_t thread_head = member(clean, "signal_struct", "thread_head");
        const std::uint64_t base = kctx.direct_map_base;
        const std::uint64_t children_pa =
            orvik::linux::kva_translate(clean, parent->task_va + children).pa;
        const std::uint64_t first_child = orvik::linux::kva_read_u64(clean, parent->task_va + children).value_or(0);
        const std::uint64_t stride = (task_size + 63) & ~std::uint64_t{63};

        fmt::print("{:>8} {:>8} {:>10} {:>10} {:>16}\n", "N", "M", "seconds", "unlisted", "ms per 1000");
        for (std::uint64_t n = 1000; n <= largest; n *= 2) {
            const std::uint64_t m = n;
            const std::uint64_t region = (layer->max_address() + 0xfffff) & ~std::uint64_t{0xfffff};
            WordLayer fake(*layer, region + stride * (1 + n + m));
            const auto va = [&](std::uint64_t pa) { return base + pa; };
            const std::uint64_t signal_pa = region;
            const auto leader_pa = [&](std::uint64_t j) { return region + stride * (1 + j); };
            const auto thread_pa = [&](std::uint64_t k) { return region + stride * (1 + n + k); };
            const auto task = [&](std::uint64_t at, std::uint32_t id, std::uint32_t group, std::uint64_t leader,
                                  const char* name) {
                fake.set32(at + pid, id);
                fake.set32(at + tgid, group);
                char text[16] = {};
                std::snprintf(text, sizeof text, "%s%u", name, id);
                std::uint64_t words[2];
                std::memcpy(words, text, sizeof words);
                fake.set(at + comm, words[0]);
                fake.set(at + comm + 8, words[1]);
                fake.set(at + signal, va(signal_pa));
                fake.set(at + group_leader, va(leader));
                fake.set(at + real_parent, parent->task_va);
                for (const std::uint64_t link : {children, sibling, thread_node}) {
                    fake.set(at + link, va(at + link));
                    fake.set(at + link + 8, va(at + link));
                }
            };
            const std::uint32_t group = 1000000;
            for (std::uint64_t j = 0; j < n; ++j) {
                task(leader_pa(j), group + static_cast<std::uint32_t>(j), group, leader_pa(0), "fakelead");
                fake.set(leader_pa(j) + sibling, j + 1 < n ? va(leader_pa(j + 1) + sibling) : first_child);
            }
            fake.set(children_pa, va(leader_pa(0) + sibling));
            for (std::uint64_t k = 0; k < m; ++k) {
                task(thread_pa(k), 2000000 + static_cast<std::uint32_t>(k), group, leader_pa(0), "fakethr");
                fake.set(thread_pa(k) + thread_node,
                         k + 1 < m ? va(thread_pa(k + 1) + thread_node) : va(signal_pa + thread_head));
            }
            fake.set(signal_pa + thread_head, va(thread_pa(0) + thread_node));
            fake.set(signal_pa + thread_head + 8, va(thread_pa(m - 1) + thread_node));

            orvik::linux::KernelView view = clean;
            view.layer = &fake;
            view.processes = &processes;
            const bench::Stopwatch watch;
            const orvik::linux::TaskLinks links = orvik::linux::walk_task_links(view);
            const double seconds = watch.seconds();
            fmt::print("{:>8} {:>8} {:>10.3f} {:>10} {:>16.2f}\n", n, m, seconds, links.unlisted.size(),
                       seconds * 1000 * 1000 / double(n + m));
        }
        fmt::print("peak RSS {} KiB\n", bench::peak_rss_kib());
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_task_links: {}\n", e.what());
        return 1;
    }
    return 0;
}
