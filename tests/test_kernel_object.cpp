// The typed layer over the kernel reader: members read by name, pointers
// followed, container_of and kernel lists, and the two ways a read fails
// (the ISF lacks the type or member; the memory cannot be read) kept apart.

#include "base/list_walk.hpp"
#include "symbols/kernel_object.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticIsf;
using tarvelin::test::SyntheticKernel;

// A "widget" with a value, a name, a pointer to another widget and a list
// link; three widgets on a list anchored in the kernel image.
struct WidgetKernel {
    SyntheticKernel k;
    std::uint64_t head = 0;
    std::vector<std::uint64_t> widgets;

    WidgetKernel()
    {
        auto& isf = k.isf();
        isf.set_type("widget", 64);
        isf.set_field("widget", "value", 0, SyntheticIsf::kU32);
        isf.set_field("widget", "name", 8, SyntheticIsf::char_array(16));
        isf.set_field("widget", "peer", 24, SyntheticIsf::pointer_to("widget"));
        isf.set_field("widget", "link", 32, SyntheticIsf::struct_type("list_head"));
        head = k.add_image_symbol("widget_list", 16);
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint64_t w = k.alloc(64);
            k.write_u64(w, 100 + i);
            k.write_str(w + 8, "widget-" + std::to_string(i), 16);
            widgets.push_back(w);
        }
        k.write_u64(widgets[0] + 24, widgets[1]);
        std::vector<std::uint64_t> links;
        for (const std::uint64_t w : widgets)
            links.push_back(w + 32);
        k.link_list(head, links);
    }
};

TEST(KernelObject, ReadsMembersFollowsPointersAndWalksLists)
{
    WidgetKernel t;
    auto engine = t.k.make_engine();
    const KernelView view = engine->view();

    const KernelObject first(view, "widget", t.widgets[0]);
    EXPECT_EQ(first.u32("value").value_or(0), 100u);
    EXPECT_EQ(first.chars("name", 16).value_or(""), "widget-0");
    const auto peer = first.deref("peer", "widget");
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer->address(), t.widgets[1]);
    EXPECT_EQ(peer->u32("value").value_or(0), 101u);

    const auto back = container_of(view, t.widgets[2] + 32, "widget", "link");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->address(), t.widgets[2]);

    std::vector<std::string> names;
    const KernelListResult walked = walk_kernel_list(view, *symbol_address(view, "widget_list"), "widget", "link",
                                                     [&](const KernelObject& w) {
                                                         names.push_back(w.chars("name", 16).value_or("?"));
                                                         return orvik::WalkStep::Continue;
                                                     });
    EXPECT_EQ(walked.walk.end, orvik::WalkEnd::Head);
    EXPECT_EQ(names, (std::vector<std::string>{"widget-0", "widget-1", "widget-2"}));
}

// What the ISF lacks is told apart from what the dump cannot give: the
// first gets a diagnostic naming the member, the second default values.
TEST(KernelObject, MissingLayoutAndUnreadableMemoryAreDifferentOutcomes)
{
    WidgetKernel t;
    auto engine = t.k.make_engine();
    const KernelView view = engine->view();
    const KernelObject widget(view, "widget", t.widgets[0]);
    // An address nothing maps: in the direct map, past the dump's end.
    const KernelObject lost(view, "widget", t.k.dm(t.k.memory().max_address() + 0x100000));
    const KernelObject stranger(view, "gadget", t.widgets[0]);

    struct Case {
        const char* what;
        KRead<std::uint64_t> read;
        KReadError error;
        std::string missing;
    };
    const Case cases[] = {
        {"member the type lacks", widget.u64("colour"), KReadError::MissingField, "widget.colour"},
        {"type the ISF lacks", stranger.u64("value"), KReadError::MissingType, "gadget"},
        {"unreadable address", lost.u64("peer"), KReadError::Unreadable, ""},
        {"symbol the ISF lacks", symbol_address(view, "no_such_symbol"), KReadError::MissingType, "no_such_symbol"},
        {"offset of a member the type lacks", offset_of(view, "widget", "colour"), KReadError::MissingField,
         "widget.colour"},
        {"offset in a type the ISF lacks", offset_of(view, "gadget", "value"), KReadError::MissingType, "gadget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.read.ok());
        EXPECT_EQ(c.read.error(), c.error);
        EXPECT_EQ(c.read.layout_missing(), c.error != KReadError::Unreadable);
        EXPECT_EQ(c.read.unreadable(), c.error == KReadError::Unreadable);
        if (!c.missing.empty()) {
            EXPECT_EQ(c.read.missing(), c.missing);
        }
        EXPECT_EQ(c.read.value_or(7), 7u);
    }

    // A null pointer is unreadable, not a layout fault; a pointer member
    // whose target type is unknown is a layout fault.
    const auto null_peer = KernelObject(view, "widget", t.widgets[2]).deref("peer", "widget");
    EXPECT_TRUE(null_peer.unreadable());
    EXPECT_TRUE(widget.deref("peer", "gadget").layout_missing());

    EXPECT_EQ(offset_of(view, "widget", "link").value_or(0), 32u);
    EXPECT_EQ(missing_members(view, {{"widget", "value"}, {"widget", "colour"}, {"gadget", "x"}}),
              "widget.colour, gadget.x");
    const KernelListResult walked =
        walk_kernel_list(view, t.widgets[0] + 32, "widget", "chain", [](const KernelObject&) {
            return orvik::WalkStep::Continue;
        });
    EXPECT_EQ(walked.missing, "widget.chain");
    EXPECT_EQ(walked.walk.visited, 0u);
}

// A list that loops back into itself without reaching its head ends as a
// revisit, and one that runs into unreadable memory ends there.
TEST(KernelObject, ListWalksEndOnLoopsAndHoles)
{
    WidgetKernel t;
    // widget-1's next points back to widget-0: a loop that skips the head.
    t.k.write_u64(t.widgets[1] + 32, t.widgets[0] + 32);
    auto engine = t.k.make_engine();
    const KernelView view = engine->view();
    const std::uint64_t head = *symbol_address(view, "widget_list");
    std::uint64_t seen = 0;
    auto count = [&](const KernelObject&) {
        ++seen;
        return orvik::WalkStep::Continue;
    };
    EXPECT_EQ(walk_kernel_list(view, head, "widget", "link", count).walk.end, orvik::WalkEnd::Revisited);
    EXPECT_EQ(seen, 2u);

    WidgetKernel u;
    u.k.write_u64(u.widgets[0] + 32, u.k.dm(u.k.memory().max_address() + 0x100000));
    auto engine2 = u.k.make_engine();
    const KernelView view2 = engine2->view();
    EXPECT_EQ(walk_kernel_list(view2, *symbol_address(view2, "widget_list"), "widget", "link",
                               [](const KernelObject&) { return orvik::WalkStep::Continue; })
                  .walk.end,
              orvik::WalkEnd::Unreadable);
}

} // namespace
