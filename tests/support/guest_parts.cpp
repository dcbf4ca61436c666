#include "tests/support/guest_parts.hpp"

#include "tests/support/corpus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace tarvelin::test {

namespace fs = std::filesystem;

orvik::linux::KernelView GuestParts::view() const
{
    auto v = orvik::linux::kernel_view_of(*layer, *isf, kctx);
    v.processes = &processes;
    v.kallsyms = &kallsyms;
    return v;
}

nlohmann::json GuestParts::truth_json(const std::string& name) const
{
    std::ifstream in(dir / "truth" / name);
    return nlohmann::json::parse(in);
}

std::vector<nlohmann::json> GuestParts::planted(const std::string& kind) const
{
    std::vector<nlohmann::json> items;
    const nlohmann::json planted = truth_json("planted.json"); // kept alive for the loop
    for (const auto& item : planted["items"])
        if (item.value("kind", "") == kind)
            items.push_back(item);
    return items;
}

nlohmann::json GuestParts::planted_item(const std::string& kind) const
{
    const std::vector<nlohmann::json> items = planted(kind);
    if (items.empty()) {
        ADD_FAILURE() << "no planted " << kind;
        return {};
    }
    return items.front();
}

const GuestParts* open_guest_parts(const std::string& name)
{
    static std::map<std::string, std::unique_ptr<GuestParts>> opened;
    if (auto it = opened.find(name); it != opened.end())
        return it->second.get();
    std::unique_ptr<GuestParts> g;
    const auto dir = name == "guest-a" ? corpus_dir() : corpus_guest_dir(name);
    if (dir && fs::exists(*dir / (name + ".raw"))) {
        g = std::make_unique<GuestParts>();
        g->dir = *dir;
        g->layer = orvik::open_dump((*dir / (name + ".raw")).string());
        g->isf = orvik::IsfSymbols::load(corpus_isf().string());
        g->kctx = orvik::linux::resolve_kernel(*g->layer, *g->isf);
        g->processes = orvik::linux::list_processes(orvik::linux::kernel_view_of(*g->layer, *g->isf, g->kctx));
        g->kallsyms = orvik::linux::extract_kallsyms(*g->layer);
    }
    return (opened[name] = std::move(g)).get();
}

std::uint64_t hex_value(const nlohmann::json& value) { return std::stoull(value.get<std::string>(), nullptr, 16); }

} // namespace tarvelin::test
