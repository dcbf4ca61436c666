// Command line and environment of synthetic processes: the kernel's byte
// ranges, the title rule, unreadable pages and the diagnostics of environ.

#include "base/error.hpp"
#include "linux/process/cmdline_environ.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using orvik::linux::gen_cmdline;
using orvik::linux::gen_environ;
using tarvelin::test::ProcViewsKernel;

const std::string& text(const std::string& s) { return s; }

struct Args {
    ProcViewsKernel pk;
    ProcViewsKernel::Proc proc;
    static constexpr std::uint64_t kStack = 0x7ffd00000000ULL;

    // Places argument and environment strings back to back, as exec does.
    void place(std::string_view args, std::string_view env, std::uint64_t at = kStack + 0x100)
    {
        pk.write_user(proc, at, args);
        pk.write_user(proc, at + args.size(), env);
        set_ranges(at, at + args.size(), at + args.size(), at + args.size() + env.size());
    }

    void set_ranges(std::uint64_t arg_start, std::uint64_t arg_end, std::uint64_t env_start, std::uint64_t env_end)
    {
        pk.set_mm(proc, "arg_start", arg_start);
        pk.set_mm(proc, "arg_end", arg_end);
        pk.set_mm(proc, "env_start", env_start);
        pk.set_mm(proc, "env_end", env_end);
    }

    Args() : proc(pk.add_process({.pid = 147, .comm = "tv-dbserv"})) { pk.map_user(proc, kStack, 0x4000); }

    std::string cmdline()
    {
        const auto isf = pk.symbols();
        return text(gen_cmdline(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record));
    }
    std::string environ()
    {
        const auto isf = pk.symbols();
        return text(gen_environ(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), proc.record));
    }
};

TEST(ProcviewsCmdline, BytesAreTheKernelsRanges)
{
    Args a;
    a.place("tv-dbserv\0" "127.0.0.1\0" "5433\0"sv, "TARVELIN_MARKER=x\0" "DB_PASSWORD=y\0"sv);
    EXPECT_EQ(a.cmdline(), "tv-dbserv\0" "127.0.0.1\0" "5433\0"sv);
    EXPECT_EQ(a.environ(), "TARVELIN_MARKER=x\0" "DB_PASSWORD=y\0"sv);

    // Trailing NULs inside the range stay, as /proc shows them.
    Args b;
    b.place("init\0\0\0\0\0\0\0"sv, "HOME=/\0"sv);
    EXPECT_EQ(b.cmdline(), "init\0\0\0\0\0\0\0"sv);
}

TEST(ProcviewsCmdline, OverwrittenArgumentEndGivesTheTitle)
{
    // The final NUL of the arguments was overwritten: the title runs to the
    // first NUL, here inside the environment area.
    Args a;
    a.place("new title that is long"sv, "er\0HOME=/\0"sv);
    EXPECT_EQ(a.cmdline(), "new title that is longer\0"sv);

    // Without an adjacent environment the title stops at the argument end.
    Args b;
    b.pk.write_user(b.proc, Args::kStack + 0x100, "abcdef"sv);
    b.set_ranges(Args::kStack + 0x100, Args::kStack + 0x104, Args::kStack + 0x2000, Args::kStack + 0x2010);
    EXPECT_EQ(b.cmdline(), "abcd"sv);
}

TEST(ProcviewsCmdline, EmptyAndUnreadableRanges)
{
    Args a;
    a.place("x\0"sv, "A=1\0"sv);
    const std::uint64_t s = Args::kStack + 0x100;
    a.set_ranges(s, s, s, s + 4); // arg_start == arg_end
    EXPECT_EQ(a.cmdline(), "");
    a.set_ranges(s + 2, s, s, s + 4); // arg_start > arg_end
    EXPECT_EQ(a.cmdline(), "");
    a.set_ranges(s, s + 2, s + 2, 0); // not yet exec'd far enough
    EXPECT_EQ(a.cmdline(), "");

    // A range whose second page is not mapped ends with the first page.
    Args b;
    const std::uint64_t start = Args::kStack + 0x4000 - 3;
    b.pk.write_user(b.proc, start, "ab\0"sv);
    b.set_ranges(start, start + 0x20, start + 0x20, start + 0x30);
    EXPECT_EQ(b.cmdline(), "ab\0"sv);
    EXPECT_EQ(b.environ(), "; environment range for pid 147 (tv-dbserv) is mapped as unreadable or non-resident: "
                           "start=0x7ffd0000401d end=0x7ffd0000402d.\n");

    // A page the dump did not capture reads as missing, not as zeros.
    Args c;
    c.place("arg\0"sv, "ENV=1\0"sv);
    const auto pa = orvik::x86_64::PageTable{&c.pk.layer(), c.proc.tables->root()}.translate(Args::kStack);
    ASSERT_TRUE(pa);
    c.pk.memory().add_gap(*pa, 4096);
    EXPECT_EQ(c.cmdline(), "");
}

TEST(ProcviewsCmdline, EnvironmentOfSixteenMebibytesAtMost)
{
    Args a;
    const std::uint64_t start = 0x7f0000000000ULL;
    a.pk.map_user(a.proc, start, 20ULL << 20);
    a.pk.write_user(a.proc, start, "A=1\0"sv);
    a.set_ranges(start - 4, start - 2, start, start + (20ULL << 20));
    EXPECT_EQ(a.environ().size(), orvik::linux::kMaxUserRange);
}

TEST(ProcviewsCmdline, EnvironDiagnostics)
{
    {
        ProcViewsKernel pk;
        auto kthread = pk.add_process({.pid = 2, .comm = "kthreadd", .user = false});
        const auto isf = pk.symbols();
        EXPECT_EQ(text(gen_environ(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), kthread.record)),
                  "; pid 2 (kthreadd) has no mm_struct; kernel threads do not have a user environment.\n");
        EXPECT_EQ(text(gen_cmdline(orvik::linux::kernel_view_of(pk.layer(), *isf, pk.context()), kthread.record)), "");
    }
    const std::uint64_t s = Args::kStack + 0x100;
    struct Case {
        std::uint64_t env_start, env_end;
        std::string expect;
    };
    const Case cases[] = {
        {0, s, "; cannot read environment for pid 147 (tv-dbserv): invalid env range start=0x0 end=0x7ffd00000100.\n"},
        {s + 8, s, "; cannot read environment for pid 147 (tv-dbserv): invalid env range start=0x7ffd00000108 "
                   "end=0x7ffd00000100.\n"},
        {s, s, "; pid 147 (tv-dbserv) has an empty environment range.\n"},
    };
    for (const Case& c : cases) {
        Args a;
        a.set_ranges(s, s, c.env_start, c.env_end);
        EXPECT_EQ(a.environ(), c.expect);
    }
    {
        Args a;
        a.place("x\0"sv, "A=1\0"sv);
        a.pk.set_mm(a.proc, "pgd", 0);
        EXPECT_EQ(a.environ(),
                  "; cannot read environment for pid 147 (tv-dbserv): user PGD could not be resolved from mm_struct.\n");
    }
    {
        Args a;
        a.place("x\0"sv, "A=1\0"sv);
        a.pk.isf().remove_field("mm_struct", "env_end");
        EXPECT_EQ(a.environ(), "; cannot read environment for pid 147 (tv-dbserv): ISF is missing mm_struct env "
                               "offsets: ISF: type 'mm_struct' has no field 'env_end'\n");
        // The command line does not need the environment fields.
        EXPECT_EQ(a.cmdline(), "x\0"sv);
        a.pk.isf().remove_field("mm_struct", "arg_end");
        const auto isf = a.pk.symbols();
        EXPECT_THROW(gen_cmdline(orvik::linux::kernel_view_of(a.pk.layer(), *isf, a.pk.context()), a.proc.record), orvik::Error);
    }
}

} // namespace
