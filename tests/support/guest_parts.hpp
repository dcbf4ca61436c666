#pragma once
// A real guest opened as the parts of a kernel view (dump layer, ISF,
// identified kernel, task list, kallsyms), without an Engine or its file
// tree: for tests that call producers directly. Each guest is opened once
// per test process.

#include "memory/kernel_view.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "symbols/process_list.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvelin::test {

struct GuestParts {
    std::filesystem::path dir; // the materialised guest (dumps, truth/)
    std::unique_ptr<orvik::PhysicalLayer> layer;
    std::unique_ptr<orvik::IsfSymbols> isf;
    orvik::linux::KernelContext kctx;
    std::vector<orvik::linux::Process> processes;
    orvik::linux::KallsymsResult kallsyms;

    // The view over these parts, with the task list and kallsyms.
    orvik::linux::KernelView view() const;
    // A JSON file of truth/.
    nlohmann::json truth_json(const std::string& name) const;
    // The items of truth/planted.json of one kind, in file order.
    std::vector<nlohmann::json> planted(const std::string& kind) const;
    // The first planted item of one kind; a test failure and null when none.
    nlohmann::json planted_item(const std::string& kind) const;
};

// A truth file's address or number written as hexadecimal text ("0x...").
std::uint64_t hex_value(const nlohmann::json& value);

// The guest's raw dump with the corpus ISF, opened once; null when the
// corpus lacks it.
const GuestParts* open_guest_parts(const std::string& name);

} // namespace tarvelin::test
