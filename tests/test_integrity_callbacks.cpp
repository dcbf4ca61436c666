// The tty operations, keyboard notifier and /proc/net seq_operations checks
// on a synthetic kernel with a hand-made kallsyms table: the walks (and how
// damaged lists end), the slots read, the rows of each report, a pointer
// into a listed module named by that module, and the checks that cannot
// run saying so instead of reporting a clean kernel.

#include "linux/integrity/check_afinfo.hpp"
#include "linux/integrity/keyboard_notifiers.hpp"
#include "linux/integrity/tty_check.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/kallsyms.hpp"
#include "symbols/kernel_resolver.hpp"
#include "tests/support/synthetic_kernel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

constexpr std::uint64_t kDriverSize = 184;
constexpr std::uint64_t kOpsSize = 0x140;
// Where the module-area code of these tests lives.
constexpr std::uint64_t kForeign = 0xffffffffc0746050ULL;

// A synthetic kernel whose kallsyms names the image's bounds and a few
// functions, with the tty, notifier and module layouts in its ISF.
struct HookWorld {
    SyntheticKernel k;
    std::unique_ptr<orvik::IsfSymbols> isf;
    KernelContext context = k.context();
    KallsymsResult kallsyms;
    std::uint64_t text = 0; // running _text

    std::uint64_t tty_head = 0;
    std::vector<std::uint64_t> tty_links;
    std::uint64_t modules_head = 0;
    std::vector<std::uint64_t> module_links;

    HookWorld()
    {
        text = k.running(SyntheticKernel::kLinkText);
        auto& t = k.isf();
        t.set_type("tty_driver", kDriverSize);
        t.set_field("tty_driver", "driver_name", 24, SyntheticIsf::kPointer);
        t.set_field("tty_driver", "name", 32, SyntheticIsf::kPointer);
        t.set_field("tty_driver", "ops", 160, SyntheticIsf::kPointer);
        t.set_field("tty_driver", "tty_drivers", 168, SyntheticIsf::struct_type("list_head"));
        t.set_type("tty_operations", kOpsSize);
        // The members of a kernel without CONFIG_CONSOLE_POLL (no poll_*),
        // 8 bytes apart in table order.
        std::uint64_t at = 0;
        for (const TtyOpsSlot& s : tty_ops_slots()) {
            if (s.member.starts_with("poll_"))
                continue;
            t.set_field("tty_operations", std::string(s.member), at, SyntheticIsf::kPointer);
            at += 8;
        }
        t.set_type("atomic_notifier_head", 16);
        t.set_field("atomic_notifier_head", "head", 8, SyntheticIsf::kPointer);
        t.set_type("notifier_block", 24);
        t.set_field("notifier_block", "notifier_call", 0, SyntheticIsf::kPointer);
        t.set_field("notifier_block", "next", 8, SyntheticIsf::kPointer);
        t.set_field("notifier_block", "priority", 16, SyntheticIsf::kI32);
        t.set_type("module", 0x200);
        t.set_field("module", "state", 0, SyntheticIsf::kI32);
        t.set_field("module", "list", 8, SyntheticIsf::struct_type("list_head"));
        t.set_field("module", "name", 24, SyntheticIsf::char_array(56));
        t.set_field("module", "version", 80, SyntheticIsf::kPointer);
        t.set_field("module", "srcversion", 88, SyntheticIsf::kPointer);
        t.set_field("module", "args", 96, SyntheticIsf::kPointer);
        t.set_type("module_layout", 80);
        t.set_field("module_layout", "base", 0, SyntheticIsf::kPointer);
        t.set_field("module_layout", "size", 8, SyntheticIsf::kU32);
        t.set_field("module", "core_layout", 0x100, SyntheticIsf::struct_type("module_layout"));
        t.set_field("module", "init_layout", 0x150, SyntheticIsf::struct_type("module_layout"));
        modules_head = k.add_image_symbol("modules", 16);
        k.init_list_head(modules_head);
        tty_head = k.add_image_symbol("tty_drivers", 16);
        k.init_list_head(tty_head);

        kallsyms.ok = true;
        kallsyms.relative_base = text;
        symbol("_text", 0);
        symbol("tty_open", 0x1000);
        symbol("pty_unix98_ioctl", 0x2000);
        symbol("kbd_notify", 0x3000);
        symbol("tcp4_seq_show", 0x4000);
        symbol("seq_start", 0x5000);
        symbol("_end", SyntheticKernel::kImageSize);
    }

    // A kallsyms entry at _text + offset (a data symbol when `data`).
    void symbol(const std::string& name, std::uint64_t offset, char type = 'T')
    {
        kallsyms.by_name.emplace(name, kallsyms.entries.size());
        kallsyms.entries.push_back({text + offset, type, name});
    }
    std::uint64_t fn(const std::string& name) const { return find_symbol(kallsyms, name)->address; }

    std::uint64_t text_va(const std::string& s)
    {
        const std::uint64_t va = k.alloc(s.size() + 1);
        k.write_str(va, s, s.size() + 1);
        return va;
    }
    // An operations table in the image, named in kallsyms; `slots` by member.
    std::uint64_t ops(const std::string& name, const std::vector<std::pair<std::string, std::uint64_t>>& slots)
    {
        const std::uint64_t table = k.add_image_symbol(name, kOpsSize);
        symbol(name, table - text, 'd');
        for (const auto& [member, value] : slots)
            k.write_u64(table + k.off("tty_operations", member), value);
        return table;
    }
    std::uint64_t driver(const std::string& name, const std::string& driver_name, std::uint64_t ops_table)
    {
        const std::uint64_t d = k.alloc(kDriverSize);
        k.write_u64(d + 24, driver_name.empty() ? 0 : text_va(driver_name));
        k.write_u64(d + 32, name.empty() ? 0 : text_va(name));
        k.write_u64(d + 160, ops_table);
        tty_links.push_back(d + 168);
        k.link_list(tty_head, tty_links);
        return d;
    }
    // A listed module whose core spans [base, base + size).
    void module(const std::string& name, std::uint64_t base, std::uint32_t size)
    {
        const std::uint64_t m = k.alloc_vmalloc(0x200);
        k.write_str(m + 24, name, 56);
        k.write_u64(m + 0x100, base);
        k.write_u32(m + 0x108, size);
        module_links.push_back(m + 8);
        k.link_list(modules_head, module_links);
    }

    KernelView view()
    {
        isf = k.symbols();
        auto v = kernel_view_of(k.memory(), *isf, context);
        v.kallsyms = &kallsyms;
        return v;
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(IntegrityCallbacks, TtyDriversAndTheirSlots)
{
    HookWorld w;
    const std::uint64_t ptm = w.ops("ptm_unix98_ops", {{"open", w.fn("tty_open")},
                                                      {"ioctl", kForeign},
                                                      {"write", w.fn("seq_start") + 0x10040},
                                                      {"close", w.fn("tty_open") + 0x10}});
    const std::uint64_t d1 = w.driver("ptm", "pty_master", ptm);
    const std::uint64_t d2 = w.driver("", "unnamed\x01", 0);
    const TtyCheck check = check_tty_drivers(w.view());
    ASSERT_TRUE(check.checked()) << check.unavailable;
    ASSERT_EQ(check.drivers.size(), 2u);
    EXPECT_EQ(check.drivers[0].driver, d1);
    EXPECT_EQ(check.drivers[0].name, "ptm");
    EXPECT_EQ(check.drivers[0].driver_name, "pty_master");
    EXPECT_EQ(check.drivers[0].ops, ptm);
    ASSERT_EQ(check.drivers[0].slots.size(), 34u); // the members this ISF has
    EXPECT_EQ(check.drivers[1].driver, d2);
    // A registered driver without an operations table: one damaged slot.
    ASSERT_EQ(check.drivers[1].slots.size(), 1u);
    EXPECT_EQ(check.drivers[1].slots[0].slot, "ops");
    EXPECT_EQ(check.drivers[1].slots[0].status, kPtrSuspicious);
    EXPECT_TRUE(check.drivers[1].slots[0].damaged);

    const std::string text = render_tty_check(check);
    EXPECT_TRUE(text.starts_with("# tty_check — every tty_driver's tty_operations vtable\n"
                                 "# 2 driver(s) walked, 35 slots audited: 1 ★ HOOKED, 2 SUSPICIOUS\n"))
        << text;
    EXPECT_TRUE(has(text, fmt::format("\n=== ptm (driver_name=\"pty_master\" @ {:#x}, ops @ {:#x}) ===\n", d1, ptm)));
    EXPECT_TRUE(has(text, fmt::format("\n  open                OK           {:#016x}  tty_open\n", w.fn("tty_open"))));
    EXPECT_TRUE(
        has(text, fmt::format("\n  close               OK           {:#016x}  tty_open\n", w.fn("tty_open") + 0x10)));
    EXPECT_TRUE(has(text, "\n  lookup              (null)\n"));
    // Outside the kernel the nearest kernel symbol names nothing: the
    // module memory comes first, the symbol only as far below.
    EXPECT_TRUE(has(text, fmt::format("\n  ioctl               ★ HOOKED     {:#016x}  [module area, no listed module] "
                                      "(nearest kernel symbol far below: _end +{:#x})\n"
                                      "                      └── entry @ {:#x} is OUTSIDE kernel text",
                                      kForeign, kForeign - w.fn("_end"), kForeign)))
        << text;
    EXPECT_TRUE(has(text, "in module memory that no listed module owns\n")) << text;
    EXPECT_TRUE(has(text, "\n  write               SUSPICIOUS   ")) << text;
    EXPECT_TRUE(has(text, std::string(22, ' ') + "└── 0x10040 bytes past nearest symbol — outside any known function\n"));
    EXPECT_TRUE(has(text, fmt::format("\n=== ? (driver_name=\"unnamed\\x01\" @ {:#x}, ops @ 0x0) ===\n"
                                      "  ops                 SUSPICIOUS   0x00000000000000  <unknown>\n"
                                      "                      └── NULL in a slot the kernel always fills",
                                      d2)))
        << text;
}

// Drivers leave the operations they lack NULL; open, close and write every
// driver has, so only those are damaged when NULL; a slot that cannot be
// read is damaged whatever it is.
TEST(IntegrityCallbacks, TtyNullSlotsAreDamagedOnlyWhereEveryDriverHasOne)
{
    HookWorld w;
    const std::uint64_t ops = w.ops("odd_ops", {{"close", w.fn("tty_open")}, {"write", w.fn("tty_open") + 8}});
    w.driver("ttyX", "odd", ops);
    const std::uint64_t page = w.k.alloc_vmalloc(0x1000);
    w.driver("ttyY", "cut", page + 0x1000 - 8 * 3); // the table runs into the guard page
    for (int i = 0; i < 3; ++i)
        w.k.write_u64(page + 0x1000 - 8 * (3 - i), w.fn("tty_open"));
    const TtyCheck check = check_tty_drivers(w.view());
    ASSERT_TRUE(check.checked()) << check.unavailable;
    ASSERT_EQ(check.drivers.size(), 2u);
    for (const PtrAudit& a : check.drivers[0].slots) {
        SCOPED_TRACE(a.slot);
        if (a.slot == "open") {
            EXPECT_EQ(a.status, kPtrSuspicious);
            EXPECT_TRUE(a.damaged);
            EXPECT_TRUE(has(a.note, "every tty driver opens, closes and writes")) << a.note;
        } else if (a.slot == "close" || a.slot == "write") {
            EXPECT_EQ(a.status, kPtrOk);
        } else {
            EXPECT_EQ(a.status, kPtrNull);
            EXPECT_FALSE(a.damaged);
        }
    }
    std::size_t unreadable = 0;
    for (const PtrAudit& a : check.drivers[1].slots) {
        SCOPED_TRACE(a.slot);
        if (a.status == kPtrOk)
            continue;
        ++unreadable;
        EXPECT_EQ(a.status, kPtrSuspicious);
        EXPECT_TRUE(a.damaged);
        EXPECT_TRUE(has(a.note, "could not be read")) << a.note;
    }
    EXPECT_EQ(unreadable, check.drivers[1].slots.size() - 3);
}

TEST(IntegrityCallbacks, PointerIntoAListedModuleNamesIt)
{
    HookWorld w;
    w.module("virtio_console", kForeign & ~0xfffULL, 0x3000);
    w.driver("hvc", "virtio_console", w.ops("hvc_ops", {{"write", kForeign}}));
    const TtyCheck check = check_tty_drivers(w.view());
    ASSERT_EQ(check.drivers.size(), 1u);
    const PtrAudit* write = nullptr;
    for (const PtrAudit& a : check.drivers[0].slots)
        if (a.slot == "write")
            write = &a;
    ASSERT_NE(write, nullptr);
    // Still outside kernel text, but said to be the listed driver module's.
    EXPECT_EQ(write->status, kPtrHooked);
    EXPECT_EQ(write->module, "virtio_console");
    EXPECT_TRUE(has(render_tty_check(check), "inside module `virtio_console`")) << render_tty_check(check);
}

// A driver list damaged before it comes back to its head keeps every
// driver read before the damage, hooked ones included, and says PARTIAL in
// one note that names the damage once, at the driver its header names (not
// at the list link inside it); one damaged at its very first link is not
// audited at all.
TEST(IntegrityCallbacks, DamagedDriverListsKeepTheDriversRead)
{
    struct Case {
        const char* what;
        std::size_t link;   // the driver whose link is written (3: the head)
        int target;         // the driver it is made to name (-1: `value`)
        std::uint64_t value;
        std::size_t kept;   // drivers read; 0: not audited
        const char* damage; // how the note says the list ends; "{}": the driver `target`, or `value`
    };
    const Case cases[] = {
        {"the hooked driver points to itself", 1, 1, 0, 2, "points to itself at the driver {:#x}"},
        {"the first driver points to itself", 0, 0, 0, 1, "points to itself at the driver {:#x}"},
        {"the last driver loops back to the first", 2, 0, 0, 3, "loops back to the driver {:#x}"},
        {"the last driver loops back to the hooked one", 2, 1, 0, 3, "loops back to the driver {:#x}"},
        {"a null link after the hooked driver", 1, -1, 0, 2, "ends at a null link"},
        {"a user-space link after the hooked driver", 1, -1, 0x4141414141414141ULL, 2,
         "links to {:#x}, which is no tty driver (not readable kernel memory)"},
        {"an unmapped kernel link after the hooked driver", 1, -1, 0xffff800000001000ULL, 2,
         "links to {:#x}, which is no tty driver (not readable kernel memory)"},
        {"the head links to user space", 3, -1, 0x4141414141414141ULL, 0,
         "links to {:#x}, which is no tty driver (not readable kernel memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HookWorld w;
        const std::uint64_t ok = w.ops("uart_ops", {{"open", w.fn("tty_open")}});
        const std::uint64_t hooked = w.ops("ptm_unix98_ops", {{"open", w.fn("tty_open")}, {"ioctl", kForeign}});
        const std::uint64_t d[] = {w.driver("ttyS", "serial", ok), w.driver("ptm", "pty_master", hooked),
                                   w.driver("pts", "pty_slave", ok)};
        const std::uint64_t at = c.link == 3 ? w.tty_head : d[c.link] + 168;
        w.k.write_u64(at, c.target >= 0 ? d[c.target] + 168 : c.value);
        const std::string damage =
            fmt::format(fmt::runtime(c.damage), c.target >= 0 ? d[c.target] : c.value);
        const TtyCheck check = check_tty_drivers(w.view());
        const std::string text = render_tty_check(check);
        if (c.kept == 0) {
            EXPECT_FALSE(check.checked());
            EXPECT_TRUE(check.drivers.empty());
            EXPECT_EQ(check.unavailable,
                      fmt::format("unavailable: the `tty_drivers` list @ {:#x} {} at its first driver; tty "
                                  "operations were not audited",
                                  w.tty_head, damage));
            EXPECT_TRUE(has(text, "\n; unavailable: the `tty_drivers` list")) << text;
            continue;
        }
        ASSERT_TRUE(check.checked()) << check.unavailable;
        ASSERT_EQ(check.drivers.size(), c.kept);
        for (std::size_t i = 0; i < c.kept; ++i)
            EXPECT_EQ(check.drivers[i].driver, d[i]);
        EXPECT_FALSE(check.walk_cut);
        const std::string note = fmt::format("the `tty_drivers` list @ {:#x} is damaged: it {} after {} driver(s) "
                                             "instead of coming back to its head; the drivers before were audited, "
                                             "any after were not read",
                                             w.tty_head, damage, c.kept);
        EXPECT_EQ(check.damaged, note);
        EXPECT_EQ(check.partial(), check.damaged);
        EXPECT_TRUE(has(text, "\n; partial: " + note + ".\n")) << text;
        // The driver the note names is the one a header shows.
        if (c.target >= 0) {
            EXPECT_TRUE(has(text, fmt::format("\" @ {:#x}, ops @ ", d[c.target]))) << text;
        }
        // The hooked driver read before the damage is kept, and shown.
        EXPECT_EQ(has(text, ": 1 ★ HOOKED"), c.kept >= 2) << text;
    }
}

TEST(IntegrityCallbacks, DamagedDriverListsEnd)
{
    {
        // A list that never comes back to its head: cut at the cap, said so.
        HookWorld w;
        const std::uint64_t ops = w.ops("uart_ops", {{"open", w.fn("tty_open")}});
        std::vector<std::uint64_t> links;
        for (int i = 0; i < 300; ++i) {
            links.push_back(w.k.alloc(kDriverSize) + 168);
            w.k.write_u64(links.back() - 168 + 160, ops);
        }
        for (std::size_t i = 0; i + 1 < links.size(); ++i)
            w.k.write_u64(links[i], links[i + 1]);
        w.k.write_u64(links.back(), links[0] + 0x1000); // on into zeroed memory
        w.k.write_u64(w.tty_head, links[0]);
        const TtyCheck check = check_tty_drivers(w.view());
        EXPECT_EQ(check.drivers.size(), kTtyDriverCap);
        EXPECT_TRUE(check.walk_cut);
        EXPECT_TRUE(has(render_tty_check(check), "; partial: the driver list was cut after 256 drivers\n"));
        EXPECT_EQ(check.partial(), "the driver list was cut after 256 drivers");

        // The same drivers without a single kernel function in their
        // operations: not the drivers, not audited.
        for (int i = 0; i < 4; ++i)
            w.k.write_u64(ops + 8 * i, 0);
        const TtyCheck none = check_tty_drivers(w.view());
        EXPECT_FALSE(none.checked());
        EXPECT_TRUE(none.drivers.empty());
        EXPECT_TRUE(has(none.unavailable, "none of the 256 driver(s) on the `tty_drivers` list")) << none.unavailable;
    }
    {
        // An empty list, and an ISF without tty_operations.
        HookWorld w;
        const std::string text = render_tty_check(check_tty_drivers(w.view()));
        EXPECT_TRUE(has(text, "# 0 driver(s) walked, 0 slots audited: 0 ★ HOOKED, 0 SUSPICIOUS\n"));
        EXPECT_TRUE(has(text, "\n; (tty_drivers list empty or unreadable)\n"));
        w.driver("pts", "pty_slave", w.ops("pty_unix98_ops", {{"open", w.fn("tty_open")}}));
        w.k.isf().remove_type("tty_operations");
        const TtyCheck check = check_tty_drivers(w.view());
        ASSERT_EQ(check.drivers.size(), 1u);
        EXPECT_TRUE(check.drivers[0].slots.empty());
        EXPECT_TRUE(has(render_tty_check(check), "# 1 driver(s) walked, 0 slots audited"));
    }
}

TEST(IntegrityCallbacks, KeyboardNotifierChain)
{
    HookWorld w;
    const std::uint64_t list = w.k.add_image_symbol("keyboard_notifier_list", 16);
    const std::uint64_t b0 = w.k.alloc(24);
    const std::uint64_t b1 = w.k.alloc(24);
    w.k.write_u64(list + 8, b0);
    w.k.write_u64(b0, w.fn("kbd_notify"));
    w.k.write_u64(b0 + 8, b1);
    w.k.write_u32(b0 + 16, static_cast<std::uint32_t>(-5));
    w.k.write_u64(b1, kForeign);
    w.k.write_u32(b1 + 16, 7);

    const KbdNotifierCheck check = check_keyboard_notifiers(w.view());
    ASSERT_TRUE(check.checked()) << check.unavailable;
    ASSERT_EQ(check.notifiers.size(), 2u);
    EXPECT_EQ(check.notifiers[0].audit.slot, "notifier #0");
    EXPECT_EQ(check.notifiers[1].audit.slot, "notifier #1");
    const std::string text = render_keyboard_notifiers(check);
    EXPECT_TRUE(has(text, "# 2 entries in keyboard_notifier_list: 1 ★ HOOKED, 0 SUSPICIOUS\n"));
    EXPECT_TRUE(has(text, fmt::format("\n  {:#018x}        -5   OK           {:#016x}  kbd_notify\n", b0,
                                      w.fn("kbd_notify"))))
        << text;
    EXPECT_TRUE(has(text, fmt::format("\n  {:#018x}         7   ★ HOOKED     {:#016x}  [module area, no listed module] "
                                      "(nearest kernel symbol far below: _end +{:#x})\n"
                                      "                                          └── entry @ {:#x} is OUTSIDE",
                                      b1, kForeign, kForeign - w.fn("_end"), kForeign)))
        << text;

    // Built-in offsets when the ISF lacks notifier_block; the symbol from
    // kallsyms when the ISF lacks it.
    w.k.isf().remove_type("notifier_block");
    w.k.isf().remove_symbol("keyboard_notifier_list");
    w.symbol("keyboard_notifier_list", list - w.text, 'b');
    EXPECT_EQ(check_keyboard_notifiers(w.view()).notifiers.size(), 2u);

    // A chain damaged after a block keeps the blocks read, the hooked one
    // included, and says PARTIAL; one whose very first link leads to no
    // block is not audited.
    struct Broken {
        const char* what;
        std::uint64_t at;
        std::uint64_t value;
        std::size_t kept; // 0: not audited
        const char* reason;
    };
    for (const Broken& c : {Broken{"the hooked block points to itself", b1 + 8, b1, 2, "points to itself at the block"},
                            Broken{"the first block points to itself", b0 + 8, b0, 1, "points to itself at the block"},
                            Broken{"a loop back to the first block", b1 + 8, b0, 2, "loops back to the block"},
                            Broken{"a user-space link", b0 + 8, 0x41414141, 1, "which is no notifier block"},
                            Broken{"a user-space link after the hooked block", b1 + 8, 0x41414141, 2,
                                   "which is no notifier block"},
                            Broken{"an unmapped kernel link", b1 + 8, 0xffff800000001000ULL, 2,
                                   "which is no notifier block"},
                            Broken{"a head leading to user space", list + 8, 0x41414141, 0,
                                   "which is no notifier block"}}) {
        SCOPED_TRACE(c.what);
        const std::uint64_t was = w.k.read_u64(c.at);
        w.k.write_u64(c.at, c.value);
        const KbdNotifierCheck broken = check_keyboard_notifiers(w.view());
        const std::string text = render_keyboard_notifiers(broken);
        if (c.kept == 0) {
            EXPECT_TRUE(broken.notifiers.empty());
            EXPECT_TRUE(has(broken.unavailable, c.reason)) << broken.unavailable;
            EXPECT_TRUE(has(text, "\n; unavailable: the chain of")) << text;
        } else {
            ASSERT_TRUE(broken.checked()) << broken.unavailable;
            ASSERT_EQ(broken.notifiers.size(), c.kept);
            EXPECT_EQ(broken.notifiers[0].block, b0);
            EXPECT_TRUE(has(broken.damaged, c.reason)) << broken.damaged;
            EXPECT_EQ(broken.partial(), broken.damaged);
            EXPECT_TRUE(has(text, "\n; partial: the chain of `keyboard_notifier_list` @ ")) << text;
            EXPECT_EQ(has(text, "1 ★ HOOKED"), c.kept == 2) << text;
        }
        w.k.write_u64(c.at, was);
    }

    // A block without a callback is a damaged slot of a chain that was read.
    {
        const std::uint64_t was = w.k.read_u64(b1);
        w.k.write_u64(b1, 0);
        const KbdNotifierCheck damaged = check_keyboard_notifiers(w.view());
        ASSERT_TRUE(damaged.checked()) << damaged.unavailable;
        ASSERT_EQ(damaged.notifiers.size(), 2u);
        EXPECT_EQ(damaged.notifiers[1].audit.status, kPtrSuspicious);
        EXPECT_TRUE(damaged.notifiers[1].audit.damaged);
        EXPECT_TRUE(has(render_keyboard_notifiers(damaged), "# 2 entries in keyboard_notifier_list: 0 ★ HOOKED, 1 "
                                                            "SUSPICIOUS\n"));
        EXPECT_TRUE(has(render_keyboard_notifiers(damaged), "└── NULL in a slot the kernel always fills (the chain "
                                                            "calls the callback of every block on it)"));
        w.k.write_u64(b1, was);
    }

    // A chain longer than the cap: cut at 64, said so.
    std::vector<std::uint64_t> ring;
    for (int i = 0; i < 70; ++i) {
        ring.push_back(w.k.alloc(24));
        w.k.write_u64(ring.back(), w.fn("kbd_notify"));
    }
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        w.k.write_u64(ring[i] + 8, ring[i + 1]);
    w.k.write_u64(list + 8, ring[0]);
    const KbdNotifierCheck cut = check_keyboard_notifiers(w.view());
    EXPECT_EQ(cut.notifiers.size(), kKbdNotifierCap);
    EXPECT_TRUE(cut.walk_cut);
    EXPECT_TRUE(has(render_keyboard_notifiers(cut), "; partial: the chain was cut after 64 entries\n"));
    EXPECT_EQ(cut.partial(), "the chain was cut after 64 entries");

    // A null callback in a record is shown as such.
    KbdNotifierCheck nulled = cut;
    nulled.notifiers[0].audit.status = kPtrNull;
    nulled.notifiers[0].audit.value = 0;
    nulled.notifiers[0].audit.symbol.clear();
    nulled.notifiers[0].audit.note = "NULL — handler not implemented";
    EXPECT_TRUE(has(render_keyboard_notifiers(nulled), "  (null)       0x00000000000000  <unknown>\n"
                                                       "                                          └── NULL — "
                                                       "handler not implemented\n"));

    // An empty chain: the header alone.
    w.k.write_u64(list + 8, 0);
    const std::string empty = render_keyboard_notifiers(check_keyboard_notifiers(w.view()));
    EXPECT_TRUE(empty.ends_with("# -------------------- --------- ------------ -------------\n")) << empty;
}

TEST(IntegrityCallbacks, ProcNetSeqOperations)
{
    HookWorld w;
    auto table = [&](const std::string& name, std::uint64_t show, std::uint64_t stop) {
        const std::uint64_t t = w.k.add_image_symbol(name, 32);
        w.symbol(name, t - w.text, 'd');
        w.k.write_u64(t, w.fn("seq_start"));
        w.k.write_u64(t + 8, stop);
        w.k.write_u64(t + 16, w.fn("seq_start") + 0x40);
        w.k.write_u64(t + 24, show);
        return t;
    };
    const std::uint64_t unix_ops = table("unix_seq_ops", w.fn("tcp4_seq_show"), 0);
    const std::uint64_t tcp4 = table("tcp4_seq_ops", kForeign, w.fn("seq_start"));
    table("udplite6_seq_ops", w.fn("tcp4_seq_show"), w.fn("seq_start"));

    const AfinfoCheck check = check_afinfo(w.view());
    ASSERT_TRUE(check.checked()) << check.unavailable;
    ASSERT_EQ(check.tables.size(), 3u);
    EXPECT_EQ(check.tables[0].name, "tcp4"); // in the fixed order, not kallsyms order
    EXPECT_EQ(check.tables[0].table, tcp4);
    EXPECT_EQ(check.tables[1].name, "udplite6");
    EXPECT_EQ(check.tables[2].name, "unix");
    const std::string text = render_check_afinfo(check);
    EXPECT_TRUE(has(text, "# 3 protocols audited, 1 ★ HOOKED, 1 SUSPICIOUS\n"));
    EXPECT_TRUE(has(text, fmt::format("\n=== tcp4 seq_ops @ {:#x} ===\n"
                                      "  start     OK          {:#018x}  seq_start\n",
                                      tcp4, w.fn("seq_start"))))
        << text;
    EXPECT_TRUE(
        has(text, fmt::format("  next      OK          {:#018x}  seq_start +0x40\n", w.fn("seq_start") + 0x40)));
    EXPECT_TRUE(has(text, fmt::format("  show    ★ HOOKED     {:#018x}  [module area, no listed module] (nearest kernel symbol far below: _end +{:#x})\n"
                                      "                                              └── entry @ {:#x} is OUTSIDE",
                                      kForeign, kForeign - w.fn("_end"), kForeign)))
        << text;
    EXPECT_TRUE(has(text, fmt::format("\n=== unix seq_ops @ {:#x} ===\n", unix_ops)));
    // seq_file calls every routine: a NULL one is a damaged slot.
    EXPECT_TRUE(check.tables[2].slots[1].damaged);
    EXPECT_TRUE(has(text, "  stop      SUSPICIOUS  0x0000000000000000  <unknown>\n"
                          "                                              └── NULL in a slot the kernel always fills "
                          "(seq_file calls start, stop, next and show of every table)"))
        << text;

    // One table zeroed among sound ones: its four slots are damaged.
    for (int i = 0; i < 4; ++i)
        w.k.write_u64(tcp4 + 8 * i, 0);
    const AfinfoCheck zeroed = check_afinfo(w.view());
    ASSERT_TRUE(zeroed.checked()) << zeroed.unavailable;
    for (const PtrAudit& a : zeroed.tables[0].slots)
        EXPECT_TRUE(a.damaged) << a.slot;
    // Every table without one kernel function: not the tables, not checked.
    for (const std::uint64_t t : {unix_ops, find_symbol(w.kallsyms, "udplite6_seq_ops")->address})
        for (int i = 0; i < 4; ++i)
            w.k.write_u64(t + 8 * i, i == 3 ? 0x41414141 : 0);
    const AfinfoCheck none_sound = check_afinfo(w.view());
    EXPECT_FALSE(none_sound.checked());
    EXPECT_TRUE(none_sound.tables.empty());
    EXPECT_TRUE(has(none_sound.unavailable, "none of the 3 /proc/net seq_operations table(s) read holds a kernel "
                                            "function"))
        << none_sound.unavailable;

    // No table named at all: not checked either, never "0 protocols".
    HookWorld none;
    const AfinfoCheck nothing = check_afinfo(none.view());
    EXPECT_FALSE(nothing.checked());
    const std::string empty = render_check_afinfo(nothing);
    EXPECT_TRUE(has(empty, "\n; unavailable: neither kallsyms nor the ISF names any /proc/net seq_operations "
                           "table"))
        << empty;
}

// Every way a check can fail to run: the report says "unavailable" and no
// clean result is claimed.
TEST(IntegrityCallbacks, ChecksThatCannotRunSaySo)
{
    struct Case {
        const char* what;
        void (*damage)(HookWorld&);
        const char* reason;
    };
    const Case cases[] = {
        {"no kallsyms", [](HookWorld& w) { w.kallsyms = KallsymsResult{}; }, "kallsyms were not extracted"},
        {"kallsyms without addresses",
         [](HookWorld& w) {
             for (KallsymsEntry& e : w.kallsyms.entries)
                 e.address = 0;
             w.kallsyms.relative_base = 0;
         },
         "without addresses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HookWorld w;
        w.k.add_image_symbol("keyboard_notifier_list", 16);
        w.driver("ptm", "pty_master", w.ops("ptm_unix98_ops", {{"ioctl", kForeign}}));
        c.damage(w);
        const KernelView view = w.view();
        const TtyCheck tty = check_tty_drivers(view);
        const KbdNotifierCheck kbd = check_keyboard_notifiers(view);
        const AfinfoCheck afinfo = check_afinfo(view);
        EXPECT_FALSE(tty.checked());
        EXPECT_FALSE(kbd.checked());
        EXPECT_FALSE(afinfo.checked());
        for (const std::string& text :
             {render_tty_check(tty), render_keyboard_notifiers(kbd), render_check_afinfo(afinfo)}) {
            EXPECT_TRUE(has(text, "\n; unavailable: ")) << text;
            EXPECT_TRUE(has(text, c.reason)) << text;
            EXPECT_FALSE(has(text, "list empty")) << text;
        }
    }
    // Missing kernel symbols and layouts.
    {
        HookWorld w;
        w.k.isf().remove_symbol("tty_drivers");
        EXPECT_TRUE(has(render_tty_check(check_tty_drivers(w.view())), "; unavailable: neither the ISF nor kallsyms "
                                                                       "names `tty_drivers`"));
        EXPECT_TRUE(has(render_keyboard_notifiers(check_keyboard_notifiers(w.view())),
                        "; unavailable: neither the ISF nor kallsyms names `keyboard_notifier_list`"));
    }
    {
        HookWorld w;
        w.k.isf().remove_field("tty_driver", "ops");
        EXPECT_TRUE(has(render_tty_check(check_tty_drivers(w.view())), "; unavailable: the ISF lacks tty_driver.ops"));
    }
}

} // namespace
