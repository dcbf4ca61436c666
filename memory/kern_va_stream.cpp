#include "memory/kern_va_stream.hpp"

#include "memory/kva_reader.hpp"

#include <algorithm>
#include <cstring>

namespace orvik::linux {

std::uint64_t KernVaRawStream::read(std::uint64_t offset, void* buffer, std::uint64_t length)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (length != 0)
        std::memset(out, 0, length);
    if (offset >= kSize)
        return 0;
    const std::uint64_t n = std::min(length, kSize - offset);
    constexpr std::uint64_t kPage = 4096;
    std::uint64_t done = 0;
    while (done < n) {
        const std::uint64_t va = kKvaKernelHalfStart + offset + done;
        const std::uint64_t piece = std::min(n - done, kPage - (va & (kPage - 1)));
        // A piece no strategy reads whole keeps what was found (zeros elsewhere).
        kva_read(view_, va, out + done, piece);
        done += piece;
    }
    return n;
}

} // namespace orvik::linux
