#include "base/error.hpp"
#include "base/file_kind.hpp"
#include "base/log.hpp"
#include "memory/physical_layer.hpp"

#include <cstring>

namespace orvik {

std::unique_ptr<PhysicalLayer> open_physical_layer(std::unique_ptr<MemorySource> source)
{
    std::uint8_t head[4] = {0, 0, 0, 0};
    source->read(0, head, sizeof head);
    const std::uint32_t magic = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 |
                                std::uint32_t(head[2]) << 16 | std::uint32_t(head[3]) << 24;
    switch (magic) {
    case 0x4C4D5641:
        log::status("Format: AVML (Microsoft Azure Memory Loader)");
        return open_avml_physical(std::move(source));
    case 0x4C694D45:
        log::status("Format: LiME");
        return open_lime_physical(std::move(source));
    case 0x464C457F:
        log::status("Format: ELF (probable kdump ET_CORE)");
        return open_kdump_physical(std::move(source));
    default:
        log::status("Format: raw (no recognized header at offset 0)");
        return open_raw_physical(std::move(source));
    }
}

std::unique_ptr<PhysicalLayer> open_dump(const std::string& path)
{
    // Judged before it is opened: opening a FIFO would wait for a writer,
    // and a character device such as /dev/zero has no end. A block device
    // holding an image is read like a file.
    const FileKind kind = file_kind(path);
    if (kind == FileKind::Missing)
        throw_error("Cannot open dump file: {}", path);
    if (kind != FileKind::Regular && kind != FileKind::BlockDevice)
        throw_error("Cannot open dump file: {} is {}, not a regular file", path, file_kind_name(kind));
    auto source = try_open_block_cached_source(path);
    if (!source)
        source = open_file_memory_source(path);
    return open_physical_layer(std::move(source));
}

} // namespace orvik
