// The user namespace of a task's credentials on a synthetic kernel: the
// initial one, a namespace below it (one level down, up to the 33 levels the
// kernel nests), and what is no evidence of another namespace (a damaged
// chain, one level deeper than the kernel nests, an unreadable or null
// pointer, a layout the ISF lacks); then the capability file's namespace
// line and the indicator list, which flags non-root capabilities over the
// host only.

#include "linux/integrity/indicators.hpp"
#include "linux/process/cred_user_ns.hpp"
#include "linux/process/task_extras.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::ProcViewsKernel;
using tarvelin::test::SyntheticIsf;

constexpr std::uint64_t kNsSize = 0x270;

// A kernel whose ISF describes user namespaces, with init_user_ns in its image.
struct NsKernel {
    ProcViewsKernel pk;
    std::uint64_t init = 0;

    NsKernel()
    {
        SyntheticIsf& isf = pk.isf();
        isf.set_field("cred", "user_ns", 0x88, SyntheticIsf::pointer_to("user_namespace"));
        isf.set_type("user_namespace", kNsSize);
        isf.set_field("user_namespace", "parent", 0xd8, SyntheticIsf::pointer_to("user_namespace"));
        isf.set_field("user_namespace", "level", 0xe0, SyntheticIsf::kI32);
        isf.set_field("user_namespace", "ns", 0xf0, SyntheticIsf::struct_type("ns_common"));
        isf.set_type("ns_common", 0x18);
        isf.set_field("ns_common", "inum", 0x10, SyntheticIsf::kU32);
        init = pk.kernel().add_image_symbol("init_user_ns", kNsSize, SyntheticIsf::struct_type("user_namespace"));
        pk.set64(init, "user_namespace", "parent", 0);
        pk.set32(init, "user_namespace", "level", 0);
    }

    // A namespace below `parent` at `level`, numbered `inum`.
    std::uint64_t add_ns(std::uint64_t parent, std::int32_t level, std::uint32_t inum = 4026532181u)
    {
        const std::uint64_t ns = pk.alloc(kNsSize);
        pk.set64(ns, "user_namespace", "parent", parent);
        pk.set32(ns, "user_namespace", "level", static_cast<std::uint32_t>(level));
        pk.put32(ns + pk.isf().offset("user_namespace", "ns") + pk.isf().offset("ns_common", "inum"), inum);
        return ns;
    }

    // Credentials of `uid` with `caps` in every set but the bounding one, in `ns`.
    std::uint64_t add_cred(std::uint32_t uid, std::uint64_t caps, std::uint64_t ns)
    {
        const std::uint64_t cred = pk.kernel().add_cred(uid, uid);
        for (const char* set : {"cap_inheritable", "cap_permitted", "cap_effective", "cap_ambient"})
            pk.set64(cred, "cred", set, caps);
        pk.set64(cred, "cred", "cap_bset", 0x1ffffffffffULL);
        pk.set64(cred, "cred", "user_ns", ns);
        return cred;
    }
};

TEST(CredUserNs, OnlyAChainOfParentsToTheInitialNamespaceMakesAnother)
{
    NsKernel k;
    const std::uint64_t child = k.add_ns(k.init, 1);
    const std::uint64_t grandchild = k.add_ns(child, 2, 4026532300u);
    const std::uint64_t orphan = k.add_ns(0, 1);                 // its parent is no namespace
    const std::uint64_t skipping = k.add_ns(k.init, 2);         // level 2 right below the initial one
    const std::uint64_t flat = k.add_ns(k.init, 0);             // a second "initial" namespace
    // The deepest chain the kernel makes (a parent of level 32 still gets a
    // child), and one level more.
    std::vector<std::uint64_t> chain{k.init};
    for (std::int32_t level = 1; level <= 34; ++level)
        chain.push_back(k.add_ns(chain.back(), level, 4026532400u + static_cast<std::uint32_t>(level)));
    const std::uint64_t deepest = chain[33];
    const std::uint64_t too_deep = chain[34];                   // deeper than namespaces nest
    const std::uint64_t skipping_deep = k.add_ns(k.init, 33);   // level 33 right below the initial one
    const std::uint64_t self = k.pk.alloc(kNsSize);             // its own parent
    k.pk.set64(self, "user_namespace", "parent", self);
    k.pk.set32(self, "user_namespace", "level", 1);
    const std::uint64_t via_orphan = k.add_ns(orphan, 2);       // a level-2 chain that misses the initial one
    const std::uint64_t via_flat = k.add_ns(flat, 2);           // a level-2 chain through a level-0 stranger
    const std::uint64_t unmapped = 0xffffc90000000000ULL;       // vmalloc space the kernel table does not map
    const std::uint64_t broken_parent = k.add_ns(unmapped, 2);  // its parent cannot be read

    struct Case {
        const char* what;
        std::uint64_t ns;
        CredNamespace kind;
        std::uint32_t level;
        std::uint32_t inum;
        const char* why; // Unknown: a part of the reason
    };
    const Case cases[] = {
        {"the initial namespace", k.init, CredNamespace::Initial, 0, 0, ""},
        {"a container's namespace", child, CredNamespace::Other, 1, 4026532181u, ""},
        {"a namespace inside it", grandchild, CredNamespace::Other, 2, 4026532300u, ""},
        {"parent no namespace", orphan, CredNamespace::Unknown, 0, 0, "do not lead to the initial one"},
        {"a level skipped", skipping, CredNamespace::Unknown, 0, 0, "do not lead to the initial one"},
        {"level 0 elsewhere", flat, CredNamespace::Unknown, 0, 0, "has level 0, not 1 to 33"},
        {"33 levels deep", deepest, CredNamespace::Other, 33, 4026532433u, ""},
        {"34 levels deep", too_deep, CredNamespace::Unknown, 0, 0, "has level 34, not 1 to 33"},
        {"level 33 with no chain below it", skipping_deep, CredNamespace::Unknown, 0, 0,
         "do not lead to the initial one"},
        {"its own parent", self, CredNamespace::Unknown, 0, 0, "do not lead to the initial one"},
        {"a chain missing the initial one", via_orphan, CredNamespace::Unknown, 0, 0, "do not lead to the initial one"},
        {"a chain through a stranger", via_flat, CredNamespace::Unknown, 0, 0, "has level 0 where 1 was due"},
        {"an unreadable parent", broken_parent, CredNamespace::Unknown, 0, 0, "is unreadable"},
        {"an unreadable namespace", unmapped, CredNamespace::Unknown, 0, 0, "is unreadable"},
        {"a null pointer", 0, CredNamespace::Unknown, 0, 0, "cred.user_ns is null"},
    };
    const auto isf = k.pk.symbols();
    const auto ctx = k.pk.context();
    const KernelView view = kernel_view_of(k.pk.layer(), *isf, ctx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t cred = k.add_cred(1000, 0x400, c.ns);
        const CredUserNs ns = read_cred_user_ns(view, cred);
        EXPECT_EQ(ns.kind, c.kind);
        EXPECT_EQ(ns.level, c.level);
        EXPECT_EQ(ns.inum, c.inum);
        if (c.kind == CredNamespace::Unknown)
            EXPECT_NE(ns.why.find(c.why), std::string::npos) << ns.why;
        else
            EXPECT_EQ(ns.address, c.ns);
    }
    CredUserNs named;
    named.kind = CredNamespace::Other;
    named.address = child;
    named.level = 1;
    named.inum = 4026532181u;
    EXPECT_EQ(describe_user_ns(named), fmt::format("user:[4026532181] at {:#x}, level 1", child));
    named.inum = 0;
    EXPECT_EQ(describe_user_ns(named), fmt::format("at {:#x}, level 1", child));
}

TEST(CredUserNs, WithoutTheLayoutOrTheInitialNamespaceNothingIsTold)
{
    const std::pair<const char*, const char*> cases[] = {
        {"cred.user_ns", "the ISF lacks cred.user_ns"},
        {"init_user_ns", "the ISF lacks init_user_ns"},
        {"user_namespace.level", "the ISF lacks user_namespace.level"},
    };
    for (const auto& [removed, why] : cases) {
        SCOPED_TRACE(removed);
        NsKernel k;
        const std::uint64_t cred = k.add_cred(1000, 0x400, k.add_ns(k.init, 1));
        if (std::string(removed) == "cred.user_ns")
            k.pk.isf().remove_field("cred", "user_ns");
        else if (std::string(removed) == "init_user_ns")
            k.pk.isf().remove_symbol("init_user_ns");
        else
            k.pk.isf().remove_field("user_namespace", "level");
        const auto isf = k.pk.symbols();
        const auto ctx = k.pk.context();
        const CredUserNs ns = read_cred_user_ns(kernel_view_of(k.pk.layer(), *isf, ctx), cred);
        EXPECT_EQ(ns.kind, CredNamespace::Unknown);
        EXPECT_EQ(ns.why, why);
    }
}

TEST(CredUserNs, CapabilityFileNamesANamespaceOtherThanTheInitialOne)
{
    NsKernel k;
    const std::uint64_t child = k.add_ns(k.init, 1);
    const std::uint64_t orphan = k.add_ns(0, 1);
    auto proc = k.pk.add_process({.pid = 300, .comm = "app", .uid = 200000, .gid = 200000});
    const std::string sets = "CapInh:\t000001ffffffffff\nCapPrm:\t000001ffffffffff\nCapEff:\t000001ffffffffff\n"
                             "CapBnd:\t000001ffffffffff\nCapAmb:\t000001ffffffffff\n";
    const std::pair<std::uint64_t, std::string> cases[] = {
        {k.init, sets},
        {child, sets + fmt::format("UserNs:\tuser:[4026532181] at {:#x}, level 1 (not the initial one: these sets "
                                   "apply inside it only)\n",
                                   child)},
        {orphan, sets + fmt::format("UserNs:\t{:#x}, not the initial one but not verified (the parents of the user "
                                    "namespace at {:#x} do not lead to the initial one at level 0): the sets are "
                                    "judged as the host's\n",
                                    orphan, orphan)},
    };
    for (const auto& [ns, text] : cases) {
        k.pk.set_task64(proc, "real_cred", k.add_cred(200000, 0x1ffffffffffULL, ns));
        const auto isf = k.pk.symbols();
        const auto ctx = k.pk.context();
        EXPECT_EQ(gen_capabilities(kernel_view_of(k.pk.layer(), *isf, ctx), proc.record), text);
    }
}

TEST(CredUserNs, IndicatorsFlagNonRootCapabilitiesOverTheHostOnly)
{
    NsKernel k;
    const std::uint64_t child = k.add_ns(k.init, 1);
    std::vector<std::uint64_t> chain{k.init};
    for (std::int32_t level = 1; level <= 34; ++level)
        chain.push_back(k.add_ns(chain.back(), level));
    struct Spec {
        std::uint32_t pid;
        const char* comm;
        std::uint32_t uid;
        std::uint64_t ns;
        bool flagged;
    };
    const Spec specs[] = {
        {149, "tv-capsvc", 1000, k.init, true},            // a service holding a set over the host
        {300, "app", 200000, child, false},                // a rootless container's root
        {301, "sandbox", 1000, child, false},              // a sandboxed helper
        {302, "dressed", 1000, k.add_ns(0, 1), true},      // a pointer that is no namespace of the chain
        {303, "nested", 1000, chain[33], false},           // the deepest namespace the kernel makes
        {304, "deeper", 1000, chain[34], true},            // one level deeper than it makes
    };
    std::vector<Process> processes;
    for (const Spec& s : specs) {
        auto proc = k.pk.add_process({.pid = s.pid, .comm = s.comm, .uid = s.uid, .gid = s.uid, .user = false});
        k.pk.set_task64(proc, "cred", k.add_cred(s.uid, 0x400, s.ns));
        processes.push_back(proc.record);
    }
    const auto isf = k.pk.symbols();
    const auto ctx = k.pk.context();
    KernelView view = kernel_view_of(k.pk.layer(), *isf, ctx);
    view.processes = &processes;
    const IndicatorCollection collection = collect_indicators(view);
    std::vector<std::uint32_t> flagged;
    for (const Finding& f : collection.findings)
        if (f.type == "PROC_NONROOT_CAPS")
            flagged.push_back(f.pid);
    std::sort(flagged.begin(), flagged.end());
    EXPECT_EQ(flagged, (std::vector<std::uint32_t>{149, 302, 304}));
    for (const Finding& f : collection.findings) {
        if (f.type != "PROC_NONROOT_CAPS")
            continue;
        if (f.pid == 149) {
            EXPECT_EQ(f.evidence, "cap_effective=0x400 cmdline=-");
        } else {
            EXPECT_NE(f.evidence.find(" user_ns=0x"), std::string::npos) << f.evidence;
        }
    }
    const auto credentials = std::find_if(collection.sources.begin(), collection.sources.end(),
                                          [](const IndicatorSourceStatus& s) { return s.name == "credentials"; });
    ASSERT_NE(credentials, collection.sources.end());
    EXPECT_EQ(credentials->outcome.state, SourceState::Checked) << credentials->outcome.note;
}

} // namespace
