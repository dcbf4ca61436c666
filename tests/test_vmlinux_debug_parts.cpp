// Reading a kernel image file for an ISF (its .BTF section, its symbol table
// at link-time addresses, linux_banner) and converting it with the
// tarvelin-vmlinux-isf tool; damaged images are refused with a reason.

#include "symbols/btf_to_isf.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/vmlinux_debug_parts.hpp"
#include "tests/support/btf_builder.hpp"
#include "tests/support/fetch_test_env.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

constexpr std::uint64_t kText = 0xffffffff81000000ULL;
constexpr std::uint64_t kRodata = 0xffffffff82000000ULL;
constexpr std::uint64_t kBss = 0xffffffff83000000ULL;
const std::string kBanner = "Linux version 6.1.0-vmlinux-test (t@example.invalid) #1 SMP\n";

struct ElfSection {
    std::string name;
    std::uint32_t type = 1; // PROGBITS
    std::uint64_t flags = 0;
    std::uint64_t addr = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t link = 0;
    std::uint64_t nobits_size = 0;
};

template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, T value)
{
    if (out.size() < at + sizeof(T))
        out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

// A small ELF64 kernel image: .text, .rodata (the banner), .bss, .BTF,
// .symtab, .strtab, .shstrtab.
struct ImageSpec {
    bool with_btf = true;
    bool with_symtab = true;
};

std::vector<std::uint8_t> make_image(const ImageSpec& spec)
{
    BtfBuilder btf;
    const std::uint32_t i32 = btf.integer("int", 4, 1);
    btf.structure("task_struct", 16, {{"pid", i32, 0}, {"tgid", i32, 32}});
    btf.pad_for_gate();

    std::vector<std::uint8_t> strtab{0};
    auto name = [&strtab](const std::string& n) {
        const auto at = static_cast<std::uint32_t>(strtab.size());
        strtab.insert(strtab.end(), n.begin(), n.end());
        strtab.push_back(0);
        return at;
    };
    std::vector<std::uint8_t> symtab(24, 0); // the null symbol
    auto symbol = [&](const std::string& n, std::uint8_t info, std::uint16_t shndx, std::uint64_t value,
                      std::uint64_t size) {
        const std::size_t at = symtab.size();
        put<std::uint32_t>(symtab, at, name(n));
        put<std::uint8_t>(symtab, at + 4, info);
        put<std::uint8_t>(symtab, at + 5, 0);
        put<std::uint16_t>(symtab, at + 6, shndx);
        put<std::uint64_t>(symtab, at + 8, value);
        put<std::uint64_t>(symtab, at + 16, size);
    };
    // Sections: 1 .text, 2 .rodata, 3 .bss, then .BTF, .symtab, .strtab, .shstrtab.
    symbol("_text", 0x10, 1, kText, 0);              // global NOTYPE in code
    symbol("start_kernel", 0x12, 1, kText + 0x40, 16); // global FUNC
    symbol("helper", 0x02, 1, kText + 0x80, 8);       // local FUNC
    symbol("linux_banner", 0x11, 2, kRodata + 0x10, kBanner.size() + 1);
    symbol("init_task", 0x11, 3, kBss, 64);           // global OBJECT in NOBITS
    symbol("vmlinux.c", 0x04, 0xfff1, 0, 0);          // FILE: left out
    symbol("undefined", 0x10, 0, 0, 0);               // UNDEF: left out

    std::vector<std::uint8_t> rodata(0x10, 0);
    rodata.insert(rodata.end(), kBanner.begin(), kBanner.end());
    rodata.push_back(0);

    std::vector<ElfSection> sections = {
        {"", 0, 0, 0, {}, 0, 0},
        {".text", 1, 6, kText, std::vector<std::uint8_t>(0x100, 0xcc), 0, 0},
        {".rodata", 1, 2, kRodata, rodata, 0, 0},
        {".bss", 8, 3, kBss, {}, 0, 0x1000},
    };
    if (spec.with_btf)
        sections.push_back({".BTF", 1, 2, kRodata + 0x1000, btf.blob(), 0, 0});
    if (spec.with_symtab) {
        const auto strtab_index = static_cast<std::uint32_t>(sections.size() + 1);
        sections.push_back({".symtab", 2, 0, 0, symtab, strtab_index, 0});
        sections.push_back({".strtab", 3, 0, 0, strtab, 0, 0});
    }
    std::vector<std::uint8_t> shstrtab{0};
    std::vector<std::uint32_t> name_offsets;
    for (ElfSection& s : sections) {
        name_offsets.push_back(static_cast<std::uint32_t>(shstrtab.size()));
        shstrtab.insert(shstrtab.end(), s.name.begin(), s.name.end());
        shstrtab.push_back(0);
    }
    name_offsets.push_back(static_cast<std::uint32_t>(shstrtab.size()));
    const std::string shstr_name = ".shstrtab";
    shstrtab.insert(shstrtab.end(), shstr_name.begin(), shstr_name.end());
    shstrtab.push_back(0);
    sections.push_back({shstr_name, 3, 0, 0, shstrtab, 0, 0});

    std::vector<std::uint8_t> image(64, 0);
    std::memcpy(image.data(), "\x7f" "ELF\x02\x01\x01", 7);
    std::vector<std::uint64_t> offsets;
    for (const ElfSection& s : sections) {
        offsets.push_back(image.size());
        image.insert(image.end(), s.data.begin(), s.data.end());
    }
    const std::uint64_t shoff = image.size();
    image.resize(shoff + sections.size() * 64, 0);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const ElfSection& s = sections[i];
        const std::size_t at = shoff + i * 64;
        put<std::uint32_t>(image, at, name_offsets[i]);
        put<std::uint32_t>(image, at + 4, s.type);
        put<std::uint64_t>(image, at + 8, s.flags);
        put<std::uint64_t>(image, at + 16, s.addr);
        put<std::uint64_t>(image, at + 24, offsets[i]);
        put<std::uint64_t>(image, at + 32, s.type == 8 ? s.nobits_size : s.data.size());
        put<std::uint32_t>(image, at + 40, s.link);
    }
    put<std::uint64_t>(image, 0x28, shoff);
    put<std::uint16_t>(image, 0x3a, 64);
    put<std::uint16_t>(image, 0x3c, static_cast<std::uint16_t>(sections.size()));
    put<std::uint16_t>(image, 0x3e, static_cast<std::uint16_t>(sections.size() - 1));
    return image;
}

void write_image(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

} // namespace

TEST(VmlinuxDebugParts, ReadsBtfSymbolsAndBanner)
{
    TempDir dir;
    write_image(dir / "vmlinux", make_image({}));
    const orvik::VmlinuxDebugParts parts = orvik::read_vmlinux_debug_parts(dir / "vmlinux");
    ASSERT_TRUE(parts.ok) << parts.error;
    EXPECT_EQ(parts.btf.size() > 24, true);
    EXPECT_EQ(parts.banner, kBanner + std::string(1, '\0'));
    ASSERT_TRUE(parts.symbols.ok);
    EXPECT_EQ(parts.symbols.relative_base, kText);
    std::vector<std::string> seen;
    for (const auto& e : parts.symbols.entries)
        seen.push_back(fmt::format("{} {} {:#x}", e.type, e.name, e.address));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        fmt::format("T _text {:#x}", kText), fmt::format("T start_kernel {:#x}", kText + 0x40),
                        fmt::format("t helper {:#x}", kText + 0x80),
                        fmt::format("R linux_banner {:#x}", kRodata + 0x10), fmt::format("B init_task {:#x}", kBss)}));
}

// Truncated, cut or inconsistent images come back refused, never read
// outside the file.
TEST(VmlinuxDebugParts, DamagedImagesAreRefusedWithAReason)
{
    const std::vector<std::uint8_t> good = make_image({});
    struct Case {
        const char* what;
        std::function<std::vector<std::uint8_t>()> bytes;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty", [] { return std::vector<std::uint8_t>(); }, "not an ELF file"},
        {"not ELF", [] { return std::vector<std::uint8_t>(200, 'x'); }, "not an ELF file"},
        {"32-bit",
         [&] {
             auto b = good;
             b[4] = 1;
             return b;
         },
         "not a 64-bit little-endian ELF file"},
        {"section table past the end",
         [&] {
             auto b = good;
             put<std::uint64_t>(b, 0x28, b.size() - 10);
             return b;
         },
         "section header table lies outside the file"},
        {"huge section count",
         [&] {
             auto b = good;
             put<std::uint16_t>(b, 0x3c, 0xffff);
             return b;
         },
         "unusable section header table"},
        {"cut short", [&] { return std::vector<std::uint8_t>(good.begin(), good.begin() + 200); },
         "section header table lies outside the file"},
        {"no BTF", [] { return make_image({.with_btf = false}); }, "no .BTF section"},
        {"stripped", [] { return make_image({.with_symtab = false}); }, "no symbol table"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_image(dir / "vmlinux", c.bytes());
        const orvik::VmlinuxDebugParts parts = orvik::read_vmlinux_debug_parts(dir / "vmlinux");
        EXPECT_FALSE(parts.ok);
        EXPECT_NE(parts.error.find(c.reason), std::string::npos) << parts.error;
    }
    EXPECT_FALSE(orvik::read_vmlinux_debug_parts(dir / "absent").ok);
}

// The built tool writes an ISF the loader reads: the image's types, its
// symbols at link-time addresses and the banner as linux_banner's data.
TEST(VmlinuxDebugParts, ToolConvertsAnImageIntoALoadableIsf)
{
    const fs::path tool = fs::path(TARVELIN_BINARY).parent_path() / "tarvelin-vmlinux-isf";
    if (!fs::exists(tool))
        GTEST_SKIP() << "tarvelin-vmlinux-isf not built at " << tool;
    TempDir dir;
    write_image(dir / "vmlinux", make_image({}));
    const fs::path out = dir / "6.1.0-vmlinux-test.json.xz";
    const std::string command = tool.string() + " " + (dir / "vmlinux").string() + " 6.1.0-vmlinux-test " +
                                out.string() + " 2>" + (dir / "err.txt").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << read_bytes(dir / "err.txt");
    const auto isf = orvik::IsfSymbols::load(out.string());
    EXPECT_EQ(isf->kernel_release, "6.1.0-vmlinux-test");
    EXPECT_EQ(isf->field_offset("task_struct", "tgid"), 4u);
    ASSERT_NE(isf->find_symbol("start_kernel"), nullptr);
    EXPECT_EQ(isf->find_symbol("start_kernel")->address, kText + 0x40);
    ASSERT_NE(isf->find_symbol("init_task"), nullptr);
    EXPECT_EQ(isf->find_symbol("init_task")->address, kBss);
    EXPECT_EQ(isf->constant_data.find("linux_banner")->second, kBanner + std::string(1, '\0'));

    // A damaged image: status 1 and one line naming why.
    write_file(dir / "broken", "not an image");
    const std::string broken = tool.string() + " " + (dir / "broken").string() + " 6.1.0-x " +
                               (dir / "x.json.xz").string() + " 2>" + (dir / "err.txt").string();
    const int status = std::system(broken.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_bytes(dir / "err.txt"), "tarvelin-vmlinux-isf: " + (dir / "broken").string() + ": not an ELF file\n");
    EXPECT_FALSE(fs::exists(dir / "x.json.xz"));
}
