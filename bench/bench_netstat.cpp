// Socket naming for open-file tables: the cost of building the Engine's
// socket index, of naming every socket descriptor of every process through
// it, and of an index lookup against a linear scan on a large index.
//
//   bench_netstat [<dump> [--symbols <path>]]
//
// Without arguments it runs on the corpus guest-a dump and its ISF.

#include "base/log.hpp"
#include "bench/bench_support.hpp"
#include "linux/system/netstat_fd_socket.hpp"
#include "linux/system/netstat_sockets.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;

// The inode of every open file of a process (fd array of the task).
std::vector<std::uint64_t> open_file_inodes(const KernelView& view, const Process& process)
{
    std::vector<std::uint64_t> out;
    const KernelObject task(view, "task_struct", process.task_va);
    const KRead<KernelObject> files = task.deref("files", "files_struct");
    if (!files)
        return out;
    const KRead<KernelObject> fdt = files->deref("fdt", "fdtable");
    if (!fdt)
        return out;
    const std::uint32_t max = fdt->u32("max_fds").value_or(0);
    const std::uint64_t array = fdt->pointer("fd").value_or(0);
    if (max == 0 || max > 65536 || array == 0)
        return out;
    std::vector<std::uint64_t> slots(max, 0);
    if (!kva_read(view, array, slots.data(), slots.size() * 8))
        return out;
    for (std::uint64_t file : slots)
        if (file != 0)
            out.push_back(KernelObject(view, "file", file).pointer("f_inode").value_or(0));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const char* env = std::getenv("TARVELIN_CORPUS_DIR");
    const fs::path corpus = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/var/tmp/tarvelin-corpus");
    orvik::Engine::Options options;
    options.dump = argc > 1 ? fs::path(argv[1]) : corpus / "guest-a" / "guest-a.raw";
    options.symbols = argc > 3 && std::string(argv[2]) == "--symbols"
                          ? fs::path(argv[3])
                          : fs::path(bench::corpus_isf());
    options.http_cache = false;
    orvik::log::set_level(orvik::log::Error);
    auto engine = orvik::Engine::create(options);
    const KernelView view = engine->view();

    bench::Stopwatch watch;
    const auto index = socket_index(view);
    fmt::print("socket index: {} sockets built in {:.2f} ms\n", index->sockets().size(), watch.seconds() * 1e3);

    // Name every socket descriptor of every process (what the open-file
    // tables of all processes do for their sockets).
    std::vector<std::uint64_t> socket_inodes;
    std::size_t descriptors = 0;
    for (const Process& process : *view.processes) {
        for (std::uint64_t inode : open_file_inodes(view, process)) {
            ++descriptors;
            if (is_socket_inode(view, inode))
                socket_inodes.push_back(inode);
        }
    }
    watch.restart();
    std::size_t named = 0;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round)
        for (std::uint64_t inode : socket_inodes)
            named += describe_socket_for_fd(view, inode, *index).size() > 0 ? 1 : 0;
    const double per = watch.seconds() / std::max<std::size_t>(1, named);
    fmt::print("{} processes, {} descriptors, {} sockets: {:.1f} us per socket description ({} rounds)\n",
               view.processes->size(), descriptors, socket_inodes.size(), per * 1e6, kRounds);

    // Lookup cost on a large index: hash lookup against a linear scan.
    for (std::size_t size : {1000UL, 100000UL}) {
        SocketList list;
        list.sockets.resize(size);
        for (std::size_t i = 0; i < size; ++i)
            list.sockets[i].sock_va = 0xffff888000000000ULL + i * 0x800;
        const SocketIndex big(std::move(list));
        std::mt19937_64 random(1);
        std::vector<std::uint64_t> keys(100000);
        for (auto& k : keys)
            k = big.sockets()[random() % size].sock_va;
        watch.restart();
        std::size_t found = 0;
        for (std::uint64_t k : keys)
            found += find_socket(big, k) != nullptr ? 1 : 0;
        const double hashed = watch.seconds() / keys.size();
        watch.restart();
        constexpr std::size_t kLinear = 2000;
        for (std::size_t i = 0; i < kLinear; ++i)
            for (const SocketInfo& s : big.sockets())
                if (s.sock_va == keys[i]) {
                    ++found;
                    break;
                }
        const double linear = watch.seconds() / kLinear;
        fmt::print("index of {:>6} sockets: lookup {:.3f} us, linear scan {:.3f} us ({} found)\n", size,
                   hashed * 1e6, linear * 1e6, found);
    }
    return 0;
}
