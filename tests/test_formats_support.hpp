#pragma once
// Synthetic dump files for the format tests: LiME, AVML and ELF core images
// built byte by byte in memory, an in-memory MemorySource that counts its
// reads and can be changed after opening, and a temporary folder.
//
// Physical memory in these fixtures is `pattern(address)` wherever a range
// backs it, so any window's expected bytes can be computed.

#include "memory/memory_source.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvelin::test {

std::uint8_t pattern(std::uint64_t address);
std::string pattern_bytes(std::uint64_t start, std::uint64_t length);

std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);

// ---- LiME: 32-byte header + data
std::string lime_header(std::uint64_t start, std::uint64_t end_inclusive, std::uint32_t version = 1,
                        std::uint32_t magic = 0x4C694D45);
// Header + pattern bytes of [start, end_inclusive].
std::string lime_segment(std::uint64_t start, std::uint64_t end_inclusive);

// ---- AVML v2: 32-byte header, snappy framed stream, 8-byte trailer
std::string avml_header(std::uint64_t start, std::uint64_t end, std::uint32_t version = 2,
                        std::uint32_t magic = 0x4C4D5641);
std::string snappy_frame(std::uint8_t type, const std::string& payload);
std::string stream_identifier();
// A data frame of `bytes`: type 0x00 (snappy block) or 0x01 (stored), with a
// checksum: the masked CRC-32C of `bytes`, as the format layer verifies it.
std::string data_frame(const std::string& bytes, bool compressed);
// Header + frames + trailer (the frames' byte count).
std::string avml_chunk(std::uint64_t start, std::uint64_t end_field, const std::string& frames);
// A chunk of pattern bytes [start, start + length) cut into frames of
// `frame_size` bytes, alternately compressed and stored when `mixed`.
std::string avml_range(std::uint64_t start, std::uint64_t length, bool inclusive_end,
                       std::uint64_t frame_size = 65536, bool mixed = true);

// ---- ELF64 core
struct ElfHeader {
    std::uint8_t elf_class = 2;
    std::uint8_t data = 1;
    std::uint16_t type = 4;
    std::uint16_t machine = 62;
    std::uint64_t phoff = 64;
    std::uint16_t phentsize = 56;
    std::uint16_t phnum = 0;
};
struct ProgramHeader {
    std::uint32_t type = 1;
    std::uint64_t offset = 0;
    std::uint64_t paddr = 0;
    std::uint64_t filesz = 0;
};
std::string elf_header(const ElfHeader& h);
std::string program_header(const ProgramHeader& p);
std::string elf_note(const std::string& name, std::uint32_t type, const std::string& desc);

struct ElfLoad {
    std::uint64_t paddr = 0;
    std::uint64_t length = 0;
};
// A well-formed core: header, program headers (the PT_NOTE first when
// `notes` is not empty, then the loads in the given order), the note area and
// the pattern bytes of each load.
std::string elf_core(const std::vector<ElfLoad>& loads, const std::string& notes = {},
                     std::uint16_t machine = 62);

// In-memory source. The bytes are shared with the test, which may change or
// cut them after opening; size() stays what it was at construction unless a
// size is forced. Every read is recorded.
class MemSource final : public orvik::MemorySource {
public:
    explicit MemSource(std::string bytes, std::string name = "mem");
    MemSource(std::shared_ptr<std::string> bytes, std::string name, std::uint64_t forced_size);

    std::uint64_t size() const override { return size_; }
    const std::string& name() const override { return name_; }
    std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) const override;

    std::shared_ptr<std::string> bytes() const { return bytes_; }

    struct Log {
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reads; // offset, length
        std::uint64_t count_at(std::uint64_t offset);
        void clear();
    };
    std::shared_ptr<Log> log() const { return log_; }

private:
    std::shared_ptr<std::string> bytes_;
    std::string name_;
    std::uint64_t size_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// A folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

} // namespace tarvelin::test
