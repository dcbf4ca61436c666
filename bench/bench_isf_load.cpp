// Measures how long loading an ISF file takes: decoding, parsing and
// building the lookup maps.
//
//   bench_isf_load [path] [repeats]
//
// The default path is the guest kernel's ISF shipped with the corpus.

#include "base/error.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/xz_decompress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "/work/shared/corpus/isf/6.1.0-58-amd64.json.xz";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        std::vector<double> decode_times, load_times;
        std::size_t decoded_bytes = 0, types = 0, symbols = 0;
        for (int i = 0; i < repeats; ++i) {
            if (path.size() > 3 && path.compare(path.size() - 3, 3, ".xz") == 0) {
                const auto start = std::chrono::steady_clock::now();
                decoded_bytes = orvik::xz_decompress_file(path).size();
                decode_times.push_back(seconds_since(start));
            }
            const auto start = std::chrono::steady_clock::now();
            const auto isf = orvik::IsfSymbols::load(path);
            load_times.push_back(seconds_since(start));
            types = isf->types.size();
            symbols = isf->symbols.size();
        }
        std::sort(load_times.begin(), load_times.end());
        fmt::print("ISF: {}\n", path);
        fmt::print("types: {}, symbols: {}\n", types, symbols);
        if (!decode_times.empty()) {
            std::sort(decode_times.begin(), decode_times.end());
            fmt::print("xz decode only: {:.3f} s best of {} ({} bytes)\n", decode_times.front(),
                       repeats, decoded_bytes);
        }
        fmt::print("IsfSymbols::load: {:.3f} s best, {:.3f} s worst of {}\n", load_times.front(),
                   load_times.back(), repeats);
    } catch (const std::exception& error) {
        fmt::print(stderr, "Error: {}\n", error.what());
        return 1;
    }
    return 0;
}
