#include "tests/test_formats_support.hpp"

#include "base/crc32c.hpp"

#include <snappy.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tarvelin::test {

std::uint8_t pattern(std::uint64_t a)
{
    // Varies within a page and from page to page, never constant over a frame.
    return static_cast<std::uint8_t>((a * 131) ^ (a >> 9) ^ (a >> 17) ^ 0x5a);
}

std::string pattern_bytes(std::uint64_t start, std::uint64_t length)
{
    std::string out(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(pattern(start + i));
    return out;
}

std::string le16(std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }
std::string le64(std::uint64_t v) { return le32(std::uint32_t(v)) + le32(std::uint32_t(v >> 32)); }

std::string lime_header(std::uint64_t start, std::uint64_t end, std::uint32_t version, std::uint32_t magic)
{
    return le32(magic) + le32(version) + le64(start) + le64(end) + le64(0);
}

std::string lime_segment(std::uint64_t start, std::uint64_t end)
{
    return lime_header(start, end) + pattern_bytes(start, end - start + 1);
}

std::string avml_header(std::uint64_t start, std::uint64_t end, std::uint32_t version, std::uint32_t magic)
{
    return le32(magic) + le32(version) + le64(start) + le64(end) + le64(0);
}

std::string snappy_frame(std::uint8_t type, const std::string& payload)
{
    if (payload.size() >= (1u << 24))
        throw std::logic_error("snappy frame payload too large");
    return le32(type | std::uint32_t(payload.size()) << 8) + payload;
}

std::string stream_identifier() { return snappy_frame(0xff, "sNaPpY"); }

std::string data_frame(const std::string& bytes, bool compressed)
{
    const std::string checksum = le32(orvik::mask_snappy_crc(orvik::crc32c(bytes.data(), bytes.size())));
    if (!compressed)
        return snappy_frame(0x01, checksum + bytes);
    std::string block;
    snappy::Compress(bytes.data(), bytes.size(), &block);
    return snappy_frame(0x00, checksum + block);
}

std::string avml_chunk(std::uint64_t start, std::uint64_t end_field, const std::string& frames)
{
    return avml_header(start, end_field) + frames + le64(frames.size());
}

std::string avml_range(std::uint64_t start, std::uint64_t length, bool inclusive_end, std::uint64_t frame_size,
                       bool mixed)
{
    std::string frames = stream_identifier();
    bool compressed = true;
    for (std::uint64_t at = 0; at < length; at += frame_size) {
        frames += data_frame(pattern_bytes(start + at, std::min(frame_size, length - at)), compressed);
        if (mixed)
            compressed = !compressed;
    }
    return avml_chunk(start, inclusive_end ? start + length - 1 : start + length, frames);
}

std::string elf_header(const ElfHeader& h)
{
    std::string out(64, '\0');
    out[0] = 0x7f;
    out[1] = 'E';
    out[2] = 'L';
    out[3] = 'F';
    out[4] = static_cast<char>(h.elf_class);
    out[5] = static_cast<char>(h.data);
    out[6] = 1;
    out.replace(16, 2, le16(h.type));
    out.replace(18, 2, le16(h.machine));
    out.replace(20, 4, le32(1));
    out.replace(32, 8, le64(h.phoff));
    out.replace(52, 2, le16(64));
    out.replace(54, 2, le16(h.phentsize));
    out.replace(56, 2, le16(h.phnum));
    return out;
}

std::string program_header(const ProgramHeader& p)
{
    // p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align
    return le32(p.type) + le32(7) + le64(p.offset) + le64(0) + le64(p.paddr) + le64(p.filesz) +
           le64(p.filesz) + le64(0);
}

std::string elf_note(const std::string& name, std::uint32_t type, const std::string& desc)
{
    auto padded = [](std::string s) {
        s.resize((s.size() + 3) & ~std::size_t(3), '\0');
        return s;
    };
    return le32(std::uint32_t(name.size() + 1)) + le32(std::uint32_t(desc.size())) + le32(type) +
           padded(name + '\0') + padded(desc);
}

std::string elf_core(const std::vector<ElfLoad>& loads, const std::string& notes, std::uint16_t machine)
{
    const std::uint16_t phnum = static_cast<std::uint16_t>(loads.size() + (notes.empty() ? 0 : 1));
    ElfHeader h;
    h.machine = machine;
    h.phnum = phnum;
    std::string headers;
    std::string body;
    std::uint64_t data = 64 + std::uint64_t(phnum) * 56;
    if (!notes.empty()) {
        headers += program_header({4, data, 0, notes.size()});
        body += notes;
        data += notes.size();
    }
    for (const auto& l : loads) {
        headers += program_header({1, data, l.paddr, l.length});
        body += pattern_bytes(l.paddr, l.length);
        data += l.length;
    }
    return elf_header(h) + headers + body;
}

MemSource::MemSource(std::string bytes, std::string name)
    : bytes_(std::make_shared<std::string>(std::move(bytes))), name_(std::move(name)), size_(bytes_->size())
{
}

MemSource::MemSource(std::shared_ptr<std::string> bytes, std::string name, std::uint64_t forced_size)
    : bytes_(std::move(bytes)), name_(std::move(name)), size_(forced_size)
{
}

std::uint64_t MemSource::read(std::uint64_t offset, void* buffer, std::uint64_t length) const
{
    {
        std::lock_guard lock(log_->mutex);
        log_->reads.emplace_back(offset, length);
    }
    const std::uint64_t have = std::min<std::uint64_t>(bytes_->size(), size_);
    if (offset >= have)
        return 0;
    const std::uint64_t n = std::min(length, have - offset);
    std::memcpy(buffer, bytes_->data() + offset, n);
    return n;
}

std::uint64_t MemSource::Log::count_at(std::uint64_t offset)
{
    std::lock_guard lock(mutex);
    std::uint64_t n = 0;
    for (const auto& r : reads)
        n += r.first == offset;
    return n;
}

void MemSource::Log::clear()
{
    std::lock_guard lock(mutex);
    reads.clear();
}

TempDir::TempDir()
{
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tarvelin-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const
{
    const auto p = path_ / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
    return p;
}

} // namespace tarvelin::test
