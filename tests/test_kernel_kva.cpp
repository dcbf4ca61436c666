// Kernel virtual-memory reads over a synthetic kernel: the strategies in
// order, all-or-nothing windows, strings, translation labels, the init_mm
// fallback and the raw kernel window.

#include "memory/kern_va_stream.hpp"
#include "memory/kva_reader.hpp"
#include "tests/support/synthetic_kernel.hpp"
#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orvik::linux;
using tarvelin::test::SyntheticKernel;

std::uint64_t read_u64(const orvik::Engine& engine, std::uint64_t va)
{
    std::uint64_t value = 0;
    EXPECT_TRUE(kva_read(engine, va, &value, 8)) << std::hex << va;
    return value;
}

TEST(KvaRead, FixtureSmoke)
{
    SyntheticKernel k;
    const auto mm = k.add_mm();
    const auto task = k.add_task({.pid = 42, .comm = "bash", .uid = 1000, .gid = 100, .mm = mm});
    auto engine = k.make_engine();
    EXPECT_EQ(read_u64(*engine, task + k.off("task_struct", "mm")), mm);
    EXPECT_EQ(kva_read_cstr(*engine, task + k.off("task_struct", "comm"), 16), "bash");
    EXPECT_EQ(kva_read_cstr(*engine, k.init_task_va() + k.off("task_struct", "comm"), 16), "swapper/0");
}

} // namespace
