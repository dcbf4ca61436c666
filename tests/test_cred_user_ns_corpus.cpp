// guest-c's planted service with a capability over the host (a non-root
// uid, its credentials in the initial user namespace), laid over the dump
// in memory with its credentials moved into a user namespace of its own (a
// user_namespace written into a free page, one level below init_user_ns):
// no finding, and the capability file names the namespace. The same pointer
// aimed at something that is no namespace below the initial one keeps the
// finding, which then says that the namespace could not be verified.
#include "linux/integrity/indicators.hpp"
#include "linux/process/task_extras.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::GuestParts;
using tarvelin::test::hex_value;
using tarvelin::test::isf_offset;
using tarvelin::test::isf_type_size;
using tarvelin::test::le64;
using tarvelin::test::pa_of;
using tarvelin::test::Patch;
using tarvelin::test::PatchedLayer;
using tarvelin::test::u64_at;

constexpr std::uint64_t kPage = 4096;

// The first page at or above 64 MiB that holds only zeros.
std::optional<std::uint64_t> zero_page(const GuestParts& g)
{
    std::string page(kPage, '\0');
    for (std::uint64_t pa = 64ULL << 20; pa + kPage <= g.layer->max_address(); pa += kPage)
        if (g.layer->read(pa, page.data(), kPage) == kPage &&
            std::all_of(page.begin(), page.end(), [](char c) { return c == 0; }))
            return pa;
    return std::nullopt;
}

const Finding* caps_finding(const IndicatorCollection& c, std::uint32_t pid)
{
    const auto it = std::find_if(c.findings.begin(), c.findings.end(),
                                 [&](const Finding& f) { return f.type == "PROC_NONROOT_CAPS" && f.pid == pid; });
    return it == c.findings.end() ? nullptr : &*it;
}

TEST(CredUserNsCorpus, CapabilitiesInAUserNamespaceOfTheirOwnAreNoFinding)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-c");
    if (g == nullptr)
        GTEST_SKIP() << "guest-c (raw dump) not materialised";
    const KernelView base = g->view();
    const nlohmann::json item = g->planted_item("capability");
    const auto pid = item["pid"].get<std::uint32_t>();
    const std::uint64_t cap_eff = hex_value(item["CapEff"]);
    const auto proc = std::find_if(g->processes.begin(), g->processes.end(),
                                   [&](const Process& p) { return p.pid == pid; });
    ASSERT_NE(proc, g->processes.end());

    const std::uint64_t cred = u64_at(base, proc->task_va + isf_offset(base, "task_struct", "cred"));
    const std::uint64_t real_cred = u64_at(base, proc->task_va + isf_offset(base, "task_struct", "real_cred"));
    const std::uint64_t user_ns_slot = cred + isf_offset(base, "cred", "user_ns");
    const std::uint64_t init = *symbol_address(base, "init_user_ns");
    ASSERT_EQ(u64_at(base, user_ns_slot), init); // the guest runs no container

    // A namespace one level below the initial one, in a page nobody uses.
    const std::optional<std::uint64_t> free_pa = zero_page(*g);
    ASSERT_TRUE(free_pa.has_value());
    const std::uint64_t fake = g->kctx.direct_map_base + *free_pa;
    const auto namespace_bytes = [&](std::uint64_t parent, std::uint32_t level) {
        std::string bytes(isf_type_size(base, "user_namespace"), '\0');
        const auto put = [&](std::uint64_t at, const std::string& v) { bytes.replace(at, v.size(), v); };
        put(isf_offset(base, "user_namespace", "parent"), le64(parent));
        put(isf_offset(base, "user_namespace", "level"), le64(level).substr(0, 4));
        put(isf_offset(base, "user_namespace", "ns") + isf_offset(base, "ns_common", "inum"),
            le64(4026532999u).substr(0, 4));
        return Patch{*free_pa, bytes};
    };
    const Patch pointed_at_fake{pa_of(base, user_ns_slot), le64(fake)};

    const std::string evidence = fmt::format("cap_effective={:#x} ", cap_eff);
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool flagged;
        std::string evidence_part; // in the finding's evidence
        std::string caps_line;     // the capability file's last line; empty: none
    };
    const std::vector<Case> cases = {
        {"its credentials in the initial namespace", {}, true, evidence + "cmdline=", ""},
        {"a namespace of its own",
         {namespace_bytes(init, 1), pointed_at_fake},
         false,
         "",
         fmt::format("UserNs:\tuser:[4026532999] at {:#x}, level 1 (not the initial one: these sets apply inside "
                     "it only)\n",
                     fake)},
        // What no running kernel holds: the finding stays.
        {"a namespace whose parent is no namespace",
         {namespace_bytes(fake + kPage / 2, 1), pointed_at_fake},
         true,
         fmt::format("{}user_ns={:#x}(unverified) ", evidence, fake),
         "not the initial one but not verified"},
        {"a second level-0 namespace",
         {namespace_bytes(0, 0), pointed_at_fake},
         true,
         fmt::format("{}user_ns={:#x}(unverified) ", evidence, fake),
         "has level 0, not 1 to 33"},
        {"its own task taken for a namespace",
         {Patch{pa_of(base, user_ns_slot), le64(proc->task_va)}},
         true,
         fmt::format("{}user_ns={:#x}(unverified) ", evidence, proc->task_va),
         "not the initial one but not verified"},
    };
    const std::size_t others = [&] {
        const IndicatorCollection c = collect_indicators(base);
        return c.findings.size() - (caps_finding(c, pid) != nullptr ? 1 : 0);
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchedLayer layer(*g->layer, c.patches);
        KernelView view = base;
        view.layer = &layer;
        const IndicatorCollection collection = collect_indicators(view);
        const Finding* f = caps_finding(collection, pid);
        EXPECT_EQ(f != nullptr, c.flagged);
        if (f != nullptr) {
            EXPECT_NE(f->evidence.find(c.evidence_part), std::string::npos) << f->evidence;
        }
        // Nothing else changes.
        EXPECT_EQ(collection.findings.size() - (f != nullptr ? 1 : 0), others);

        // The file shows the sets of the real credentials: the same object here.
        ASSERT_EQ(real_cred, cred);
        const std::string caps = gen_capabilities(view, *proc);
        EXPECT_NE(caps.find(fmt::format("CapEff:\t{:016x}\n", cap_eff)), std::string::npos) << caps;
        if (c.caps_line.empty()) {
            EXPECT_EQ(caps.find("UserNs:"), std::string::npos) << caps;
        } else {
            EXPECT_NE(caps.find(c.caps_line), std::string::npos) << caps;
        }
    }
}

} // namespace
