// Writes the starting inputs of the fuzz targets, made by the tests' own
// fixture builders, into one folder per target:
//
//   make_fuzz_seeds OUT_DIR
//
// Each seed is small and well formed, so that the fuzzer starts from inputs
// that reach deep into each reader and mutates them from there.
#include "fuzz/printk_image.hpp"
#include "tests/support/btf_builder.hpp"
#include "tests/support/scans_kallsyms_fixture.hpp"
#include "symbols/isf_writer.hpp"
#include "tests/test_formats_support.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvelin::test;

namespace {

fs::path g_out;

void seed(const std::string& target, const std::string& name, const std::string& bytes)
{
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                      static_cast<std::streamsize>(bytes.size()));
}

void seed(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    seed(target, name, std::string(bytes.begin(), bytes.end()));
}

// A raw image of `size` zero bytes with `bytes` placed at `at`.
std::string raw_image(std::size_t size, std::size_t at, const std::string& bytes)
{
    std::string image(std::max(size, at + bytes.size()), '\0');
    image.replace(at, bytes.size(), bytes);
    return image;
}

const std::string kDebianBanner =
    "Linux version 6.1.0-58-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) "
    "12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian 6.1.194-1";

// A small ISF document with the shapes the loader reads.
std::string isf_text(bool with_symbols)
{
    nlohmann::json doc;
    doc["metadata"]["linux"]["symbols"] =
        nlohmann::json::array({{{"kind", "dwarf"}, {"name", "vmlinux-6.1.0-58-amd64"}}});
    doc["base_types"]["int"] = {{"size", 4}, {"signed", true}, {"kind", "int"}, {"endian", "little"}};
    doc["base_types"]["pointer"] = {{"size", 8}, {"signed", false}, {"kind", "int"}, {"endian", "little"}};
    const nlohmann::json int_type = {{"kind", "base"}, {"name", "int"}};
    const nlohmann::json list_ptr = {{"kind", "pointer"}, {"subtype", {{"kind", "struct"}, {"name", "list_head"}}}};
    doc["user_types"]["list_head"]["kind"] = "struct";
    doc["user_types"]["list_head"]["size"] = 16;
    doc["user_types"]["list_head"]["fields"]["next"] = {{"offset", 0}, {"type", list_ptr}};
    doc["user_types"]["list_head"]["fields"]["prev"] = {{"offset", 8}, {"type", list_ptr}};
    doc["user_types"]["task_struct"] = {
        {"kind", "struct"},
        {"size", 64},
        {"fields",
         {{"pid", {{"offset", 8}, {"type", int_type}}},
          {"tasks", {{"offset", 16}, {"type", {{"kind", "struct"}, {"name", "list_head"}}}}},
          {"comm", {{"offset", 32}, {"type", {{"kind", "array"}, {"count", 16}, {"subtype", int_type}}}}}}}};
    doc["enums"]["state"] = {{"size", 4}, {"base", "int"}, {"constants", {{"RUNNING", 0}, {"DEAD", 16}}}};
    doc["symbols"] = nlohmann::json::object();
    if (with_symbols) {
        doc["symbols"]["init_task"] = {{"address", 0xffffffff82a0c940ULL}};
        doc["symbols"]["linux_banner"] = {{"address", 0xffffffff82200100ULL}};
    }
    return orvik::serialize_isf_json(doc);
}

std::vector<std::uint8_t> small_btf()
{
    BtfBuilder b;
    const auto i = b.integer("int", 4, 1);
    const auto c = b.integer("char", 1, 3);
    b.floating("double", 8);
    const auto list = b.structure("list_head", 16, {{"next", 0, 0}, {"prev", 0, 64}});
    const auto inner = b.union_("", 8, {{"a", i, 0}, {"b", c, 0}});
    b.structure("task_struct", 64,
                {{"pid", i, 0}, {"", inner, 32}, {"tasks", list, 128}, {"flags", i, 256, 3}, {"comm", b.array(c, 16), 384}});
    b.enumeration("state", 4, {{"RUNNING", 0}, {"SLEEPING", 1}});
    b.pad_for_gate();
    return b.blob();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR\n");
        return 2;
    }
    g_out = argv[1];

    // Dump formats.
    const std::string lime = lime_segment(0x1000, 0x2fff) + lime_segment(0x10000, 0x10fff);
    const std::string avml = avml_range(0, 0x4000, false, 0x1000) + avml_range(0x100000, 0x2000, true, 0x1000);
    const std::string elf = elf_core({{0x1000, 0x2000}, {0x8000, 0x1000}}, elf_note("VMCOREINFO", 0, "OSRELEASE=6.1.0\n"));
    seed("fuzz_lime", "two-segments.lime", lime);
    seed("fuzz_avml", "two-chunks.avml", avml);
    seed("fuzz_elf_core", "two-loads.elf", elf);
    seed("fuzz_open_dump", "two-segments.lime", lime);
    seed("fuzz_open_dump", "two-chunks.avml", avml);
    seed("fuzz_open_dump", "two-loads.elf", elf);
    seed("fuzz_open_dump", "raw.bin", pattern_bytes(0, 0x2000));

    // ISF documents.
    seed("fuzz_isf_load", "types-and-symbols.json", isf_text(true));
    seed("fuzz_isf_load", "types-only.json", isf_text(false));

    // BTF: the blob alone, and the blob inside a raw dump for the probe.
    const auto btf = small_btf();
    seed("fuzz_btf_to_isf", "small.btf", btf);
    seed("fuzz_btf_probe", "blob-at-64k.raw", raw_image(0x20000, 0x10000, std::string(btf.begin(), btf.end())));

    // Kallsyms tables, in the kernel's layouts, inside a raw dump.
    KallsymsFixtureOptions plain;
    plain.symbols = 5000;
    KallsymsFixtureOptions newest = plain;
    newest.offsets_after_index = true;
    newest.seqs_table = true;
    for (const auto& [name, options] : {std::pair{"plain.raw", plain}, std::pair{"newest.raw", newest}}) {
        const auto fixture = build_kallsyms_fixture(options, 0x1008);
        seed("fuzz_kallsyms", name,
             raw_image(0, fixture.pa, std::string(fixture.bytes.begin(), fixture.bytes.end())));
    }

    // Banners.
    seed("fuzz_banner_scan", "debian.raw", raw_image(0x2000, 0x1040, kDebianBanner + '\0'));
    seed("fuzz_banner_scan", "ubuntu.raw",
         raw_image(0x4000, 0x3000, std::string("Linux version 5.15.0-91-generic (buildd@lcy02) #101-Ubuntu SMP") + '\0'));

    // The kernel log ring.
    seed("fuzz_dmesg_ring", "three-records.bin",
         tarvelin::fuzz::printk_seed({"Linux version 6.1.0", "Command line: quiet", "\x01" "weird\xff text"}));
    seed("fuzz_dmesg_ring", "empty-ring.bin", tarvelin::fuzz::printk_seed({}));
    return 0;
}
