#include "memory/memory_source.hpp"

#include <unistd.h>

#include <cerrno>

namespace orvik {

std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_data_extents(int fd, std::uint64_t size,
                                                                           std::size_t max_extents)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    if (size == 0)
        return extents;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> whole{{0, size}};
    if (fd < 0 || max_extents == 0)
        return whole;
    std::uint64_t at = 0;
    while (at < size) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) // no data past `at`: the rest is a hole
                break;
            return whole; // the file system does not report holes
        }
        const auto start = static_cast<std::uint64_t>(data);
        if (start >= size)
            break;
        if (extents.size() + 1 >= max_extents) {
            extents.emplace_back(start, size);
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return whole;
        auto end = static_cast<std::uint64_t>(hole);
        if (end <= start || end > size)
            end = size;
        extents.emplace_back(start, end);
        at = end;
    }
    return extents;
}

} // namespace orvik
