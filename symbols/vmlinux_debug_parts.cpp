#include "symbols/vmlinux_debug_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

namespace orvik {

namespace {

constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint64_t kShfWrite = 1;
constexpr std::uint64_t kShfExecinstr = 4;
constexpr std::uint16_t kShnUndef = 0;
constexpr std::uint16_t kShnLoreserve = 0xff00;
constexpr std::uint8_t kSttNotype = 0;
constexpr std::uint8_t kSttObject = 1;
constexpr std::uint8_t kSttFunc = 2;
constexpr std::uint8_t kStbLocal = 0;
constexpr std::size_t kSymSize = 24;
constexpr std::size_t kShdrSize = 64;
constexpr std::uint16_t kMaxSections = 4096;

struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t addr = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

template <typename T>
T get(const std::uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value; // the host is x86-64, as the image must be
}

class ImageFile {
public:
    explicit ImageFile(const std::filesystem::path& path) : in_(path, std::ios::binary)
    {
        if (in_) {
            in_.seekg(0, std::ios::end);
            const std::streamoff end = in_.tellg();
            size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        }
    }
    bool open() const { return static_cast<bool>(in_); }
    std::uint64_t size() const { return size_; }

    // `length` bytes at `offset`, or nothing when they are not all in the file.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t length)
    {
        if (offset > size_ || length > size_ - offset)
            return std::nullopt;
        std::vector<std::uint8_t> out(length);
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        if (length != 0 && !in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length)))
            return std::nullopt;
        return out;
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

std::string_view string_at(const std::vector<std::uint8_t>& table, std::uint64_t offset)
{
    if (offset >= table.size())
        return {};
    const auto* begin = reinterpret_cast<const char*>(table.data()) + offset;
    const std::size_t room = table.size() - offset;
    return std::string_view(begin, strnlen(begin, room));
}

// The type letter kallsyms would show for a symbol in `section`.
char type_letter(std::uint8_t type, bool global, const Section& section)
{
    char letter = 'r';
    if (type == kSttFunc || (section.flags & kShfExecinstr) != 0)
        letter = 't';
    else if (section.type == kShtNobits)
        letter = 'b';
    else if ((section.flags & kShfWrite) != 0)
        letter = 'd';
    return global ? static_cast<char>(letter - 'a' + 'A') : letter;
}

} // namespace

VmlinuxDebugParts read_vmlinux_debug_parts(const std::filesystem::path& path)
{
    VmlinuxDebugParts parts;
    auto fail = [&parts](std::string why) {
        parts.error = std::move(why);
        return std::move(parts);
    };
    ImageFile file(path);
    if (!file.open())
        return fail(fmt::format("cannot open {}", path.string()));
    const auto header = file.read(0, 64);
    if (!header || std::memcmp(header->data(), "\x7f" "ELF", 4) != 0)
        return fail("not an ELF file");
    if ((*header)[4] != 2 || (*header)[5] != 1)
        return fail("not a 64-bit little-endian ELF file");
    const auto shoff = get<std::uint64_t>(header->data() + 0x28);
    const auto shentsize = get<std::uint16_t>(header->data() + 0x3a);
    const auto shnum = get<std::uint16_t>(header->data() + 0x3c);
    const auto shstrndx = get<std::uint16_t>(header->data() + 0x3e);
    if (shentsize != kShdrSize || shnum == 0 || shnum > kMaxSections || shstrndx >= shnum)
        return fail(fmt::format("unusable section header table ({} entries of {} bytes)", shnum, shentsize));
    const auto table = file.read(shoff, std::uint64_t{shnum} * kShdrSize);
    if (!table)
        return fail("section header table lies outside the file");

    std::vector<Section> sections(shnum);
    for (std::uint16_t i = 0; i < shnum; ++i) {
        const std::uint8_t* p = table->data() + std::size_t{i} * kShdrSize;
        Section& s = sections[i];
        s.type = get<std::uint32_t>(p + 4);
        s.flags = get<std::uint64_t>(p + 8);
        s.addr = get<std::uint64_t>(p + 16);
        s.offset = get<std::uint64_t>(p + 24);
        s.size = get<std::uint64_t>(p + 32);
        s.link = get<std::uint32_t>(p + 40);
    }
    const Section& names_section = sections[shstrndx];
    if (names_section.size > kMaxVmlinuxSectionSize)
        return fail("section name table too large");
    const auto names = file.read(names_section.offset, names_section.size);
    if (!names)
        return fail("section name table lies outside the file");
    for (std::uint16_t i = 0; i < shnum; ++i)
        sections[i].name = std::string(string_at(*names, get<std::uint32_t>(table->data() + std::size_t{i} * kShdrSize)));

    auto find = [&sections](std::string_view name) -> const Section* {
        const auto it = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.name == name; });
        return it == sections.end() ? nullptr : &*it;
    };
    auto read_section = [&file](const Section& s) -> std::optional<std::vector<std::uint8_t>> {
        if (s.size > kMaxVmlinuxSectionSize || s.type == kShtNobits)
            return std::nullopt;
        return file.read(s.offset, s.size);
    };

    const Section* btf = find(".BTF");
    if (btf == nullptr)
        return fail("the image has no .BTF section (built without CONFIG_DEBUG_INFO_BTF)");
    auto btf_bytes = read_section(*btf);
    if (!btf_bytes || btf_bytes->empty())
        return fail("the .BTF section cannot be read");
    parts.btf = std::move(*btf_bytes);

    const Section* symtab = find(".symtab");
    if (symtab == nullptr)
        return fail("the image has no symbol table (.symtab): it was stripped");
    if (symtab->link >= shnum)
        return fail("the symbol table names no string table");
    auto symbols = read_section(*symtab);
    auto strings = read_section(sections[symtab->link]);
    if (!symbols || !strings)
        return fail("the symbol table cannot be read");

    linux::KallsymsResult& out = parts.symbols;
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::size_t> banner_symbol;
    for (std::size_t at = kSymSize; at + kSymSize <= symbols->size(); at += kSymSize) { // entry 0 is null
        const std::uint8_t* p = symbols->data() + at;
        const auto name_offset = get<std::uint32_t>(p);
        const std::uint8_t info = p[4];
        const auto shndx = get<std::uint16_t>(p + 6);
        const auto value = get<std::uint64_t>(p + 8);
        const std::uint8_t type = info & 0xf;
        if (shndx == kShnUndef || shndx >= kShnLoreserve || shndx >= shnum || value == 0)
            continue;
        if (type != kSttNotype && type != kSttObject && type != kSttFunc)
            continue;
        const std::string_view name = string_at(*strings, name_offset);
        if (name.empty())
            continue;
        const bool global = (info >> 4) != kStbLocal;
        out.entries.push_back({value, type_letter(type, global, sections[shndx]), std::string(name)});
        out.by_name.emplace(out.entries.back().name, out.entries.size() - 1);
        lowest = std::min(lowest, value);
        if (name == "linux_banner" && !banner_symbol)
            banner_symbol = at;
    }
    if (out.entries.empty())
        return fail("the symbol table holds no function or data symbol");
    out.ok = true;
    out.num_syms = static_cast<std::uint32_t>(std::min<std::size_t>(out.entries.size(), UINT32_MAX));
    out.relative_base = lowest;

    if (banner_symbol) {
        const std::uint8_t* p = symbols->data() + *banner_symbol;
        const Section& s = sections[get<std::uint16_t>(p + 6)];
        const auto value = get<std::uint64_t>(p + 8);
        const std::uint64_t length = std::min(get<std::uint64_t>(p + 16), kMaxVmlinuxBannerSize);
        if (s.type != kShtNobits && value >= s.addr && value - s.addr < s.size && length != 0 &&
            length <= s.size - (value - s.addr)) {
            if (auto bytes = file.read(s.offset + (value - s.addr), length)) {
                const auto* text = reinterpret_cast<const char*>(bytes->data());
                const std::size_t n = strnlen(text, bytes->size());
                if (n < bytes->size()) // up to and including the NUL
                    parts.banner.assign(text, n + 1);
            }
        }
    }
    parts.ok = true;
    return parts;
}

} // namespace orvik
