#pragma once
// Small synthetic inputs for the symbol-resolution tests: BTF blobs the
// converter accepts or rejects, ISF documents naming a release, and an
// isolated environment (working folder, per-user folders, mirrors, tools)
// so that the chain sees only what a test puts in front of it.

#include "symbols/isf_writer.hpp"
#include "tests/support/fake_physical.hpp"
#include "tests/support/fetch_test_env.hpp"
#include "tests/support/scans_kallsyms_fixture.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::test {

// A BTF blob: `ints` named INT types, then `structs` named structs with one
// int member each. With the defaults the converter accepts it; with fewer
// than 5 ints or 100 structs it rejects it as degenerate. `pad` extra bytes
// at the end of the string section set the blob's size (the dump scan only
// accepts blobs of 1 KiB and more).
inline std::vector<std::uint8_t> make_btf_blob(std::uint32_t ints = 6, std::uint32_t structs = 120,
                                               std::uint32_t pad = 0)
{
    std::vector<std::uint8_t> types;
    std::string strings(1, '\0');
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            types.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto add_string = [&](const std::string& s) {
        const auto at = static_cast<std::uint32_t>(strings.size());
        strings += s;
        strings.push_back('\0');
        return at;
    };
    static const char* const kIntNames[] = {"int", "char", "long int", "short int",
                                            "long long int", "unsigned int", "_Bool", "u8"};
    for (std::uint32_t i = 0; i < ints; ++i) {
        const std::string name = i < 8 ? kIntNames[i] : "int_" + std::to_string(i);
        put32(add_string(name));
        put32(1u << 24); // INT, no members
        put32(4);        // size
        put32(i == 0 ? (1u << 24) | 32 : 32); // the first is signed, 32 bits
    }
    for (std::uint32_t i = 0; i < structs; ++i) {
        put32(add_string("resolver_struct_" + std::to_string(i)));
        put32((4u << 24) | 1); // STRUCT with one member
        put32(8);              // size
        put32(add_string("value"));
        put32(1); // type id 1: the first int
        put32(0); // bit offset
    }
    strings.append(pad, '\0');

    std::vector<std::uint8_t> blob(24 + types.size() + strings.size(), 0);
    auto set32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(blob.data() + at, &v, 4); };
    blob[0] = 0x9F;
    blob[1] = 0xEB;
    blob[2] = 1;
    set32(4, 24);
    set32(8, 0);
    set32(12, static_cast<std::uint32_t>(types.size()));
    set32(16, static_cast<std::uint32_t>(types.size()));
    set32(20, static_cast<std::uint32_t>(strings.size()));
    std::memcpy(blob.data() + 24, types.data(), types.size());
    std::memcpy(blob.data() + 24 + types.size(), strings.data(), strings.size());
    return blob;
}

// An ISF document naming `release` ("vmlinux-" prepended in the metadata),
// with one struct and, when `with_symbols`, two symbols. `filler` extra
// struct types with noisy names make the text larger, also once compressed
// (mirrors ignore bodies under 1 KiB).
inline std::string make_isf_text(const std::string& release, bool with_symbols,
                                 std::uint32_t filler = 0)
{
    nlohmann::json doc;
    doc["metadata"]["linux"]["symbols"] =
        nlohmann::json::array({{{"kind", "dwarf"}, {"name", "vmlinux-" + release}}});
    doc["base_types"]["int"] = {{"size", 4}, {"signed", true}, {"kind", "int"}, {"endian", "little"}};
    doc["user_types"]["task_struct"] = {
        {"kind", "struct"},
        {"size", 64},
        {"fields", {{"pid", {{"offset", 8}, {"type", {{"kind", "base"}, {"name", "int"}}}}}}}};
    std::uint64_t noise = 0x9e3779b97f4a7c15ULL; // names that do not compress away
    for (std::uint32_t i = 0; i < filler; ++i) {
        noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
        doc["user_types"][fmt::format("filler_{:016x}", noise)] = {
            {"kind", "struct"}, {"size", 8}, {"fields", nlohmann::json::object()}};
    }
    doc["enums"] = nlohmann::json::object();
    doc["symbols"] = nlohmann::json::object();
    if (with_symbols) {
        doc["symbols"]["init_task"] = {{"address", 0xffffffff82a0c940ULL}};
        doc["symbols"]["linux_banner"] = {{"address", 0xffffffff82200100ULL}};
    }
    return orvik::serialize_isf_json(doc);
}

// Writes an ISF document to `path` (xz-compressed when it ends in ".xz").
inline void write_isf(const std::filesystem::path& path, const std::string& release,
                      bool with_symbols)
{
    orvik::write_isf_text(path, make_isf_text(release, with_symbols));
}

inline const std::string kDebianBanner =
    "Linux version 6.1.0-58-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian 12.2.0-14) "
    "12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC Debian 6.1.194-1";

// An 8 MiB dump with a banner, BTF blobs placed 512 KiB apart from 2 MiB
// and, when asked, a kallsyms table at 5 MiB.
inline std::unique_ptr<FakePhysical>
make_dump(const std::string& banner = kDebianBanner,
          const std::vector<std::vector<std::uint8_t>>& btf_blobs = {}, bool kallsyms = false)
{
    constexpr std::uint64_t MiB = 1ULL << 20;
    auto dump = std::make_unique<FakePhysical>(8 * MiB);
    if (!banner.empty())
        dump->write(0x100040, banner.data(), banner.size() + 1);
    std::uint64_t at = 2 * MiB;
    for (const auto& blob : btf_blobs) {
        dump->write(at, blob.data(), blob.size());
        at += 512 * 1024;
    }
    if (kallsyms) {
        const auto fixture = build_kallsyms_fixture(KallsymsFixtureOptions{}, 5 * MiB + 8);
        dump->write(fixture.pa, fixture.bytes.data(), fixture.bytes.size());
    }
    return dump;
}

// The bytes of a synthetic dump as a raw dump file.
inline void write_raw_dump(const std::filesystem::path& path, const FakePhysical& dump)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(dump.data()),
              static_cast<std::streamsize>(dump.max_address()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Runs a test in a world of its own: a fresh working folder, per-user
// folders under a private HOME, no $ORVIK_SYMBOL_CACHE, no mirrors (empty
// $ORVIK_ISF_MIRRORS) and $ORVIK_TOOLS_DIR pointing at `tools_root()`, which
// holds no fetch script until a test writes one.
class IsolatedSymbolWorld {
public:
    IsolatedSymbolWorld()
        : home_("HOME", (dir_ / "home").string()),
          xdg_cache_("XDG_CACHE_HOME", (dir_ / "xdg-cache").string()),
          xdg_data_("XDG_DATA_HOME", (dir_ / "xdg-data").string()),
          symbol_cache_("ORVIK_SYMBOL_CACHE", std::nullopt),
          mirrors_("ORVIK_ISF_MIRRORS", std::string()),
          tools_("ORVIK_TOOLS_DIR", (dir_ / "tools-root").string()),
          cwd_((std::filesystem::create_directories(dir_ / "work"), dir_ / "work"))
    {
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "tools-root" / "tools");
    }

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path work() const { return dir_ / "work"; }
    // Where the chain saves by default: $XDG_CACHE_HOME/orvik/symbols.
    std::filesystem::path user_cache() const { return dir_ / "xdg-cache" / "orvik" / "symbols"; }
    std::filesystem::path user_data() const { return dir_ / "xdg-data" / "tarvelin" / "symbols"; }
    std::filesystem::path tools_root() const { return dir_ / "tools-root"; }

    // Installs a fetch script (a bash body) under tools_root().
    void install_fetch_script(const std::string& body) const
    {
        write_executable(tools_root() / "tools" / "fetch_symbols.sh", "#!/bin/bash\n" + body);
    }

private:
    TempDir dir_;
    ScopedEnv home_;
    ScopedEnv xdg_cache_;
    ScopedEnv xdg_data_;
    ScopedEnv symbol_cache_;
    ScopedEnv mirrors_;
    ScopedEnv tools_;
    ScopedCwd cwd_;
};

} // namespace tarvelin::test
