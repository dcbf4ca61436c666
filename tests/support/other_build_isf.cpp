#include "tests/support/other_build_isf.hpp"

#include "tests/support/vfs_read.hpp"
#include "vfs/top_level_tree.hpp"
#include "vfs/vfs.hpp"

#include <cstdint>
#include <string>

namespace tarvelin::test {

namespace {

constexpr std::uint64_t kImageBase = 0xffffffff80000000ULL;

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

orvik::IsfSymbols other_build_of(const orvik::IsfSymbols& isf, const OtherBuild& how)
{
    orvik::IsfSymbols other = isf;
    const std::string release = isf.kernel_release;
    const std::string flavour = replaced(release, "-amd64", "-cloud-amd64");
    if (!how.keep_release)
        other.kernel_release = flavour;
    std::string& banner = other.constant_data["linux_banner"];
    banner = how.keep_release ? replaced(banner, "(2026-", "(2027-") : replaced(banner, release, flavour);
    if (how.without_banner)
        other.constant_data.erase("linux_banner");
    // Another build lays its image out otherwise, and its configuration
    // moves members of the structures the hook checks read.
    const auto kept = [&](const std::string& name) {
        return (how.same_init_task && name == "init_task") ||
               (how.same_name_data && (name == "linux_banner" || name == "init_uts_ns"));
    };
    for (auto& [name, symbol] : other.symbols)
        if (symbol.address >= kImageBase && !kept(name))
            symbol.address += 0x3000;
    for (const char* type : {"kprobe", "notifier_block", "bpf_prog", "bpf_prog_aux"})
        if (auto it = other.types.find(type); it != other.types.end())
            for (auto& [member, field] : it->second.fields)
                if (field.offset != 0)
                    field.offset += 8;
    return other;
}

std::unique_ptr<orvik::Engine> engine_with(const GuestParts& g, const orvik::IsfSymbols& isf,
                                           const orvik::linux::KernelContext& kernel,
                                           std::unique_ptr<orvik::PhysicalLayer> layer)
{
    orvik::Engine::Parts parts;
    parts.layer = layer ? std::move(layer) : orvik::open_dump((g.dir / (g.dir.filename().string() + ".raw")).string());
    parts.symbols = std::make_unique<orvik::IsfSymbols>(isf);
    parts.kernel = kernel;
    parts.processes = g.processes;
    parts.kallsyms = g.kallsyms;
    auto engine = orvik::Engine::from_parts(std::move(parts));
    engine->root = orvik::vfs::build_top_level_tree(*engine);
    return engine;
}

std::string file_of(const orvik::Engine& engine, const std::string& path)
{
    return read_node(orvik::vfs::resolve(engine.root, path));
}

} // namespace tarvelin::test
