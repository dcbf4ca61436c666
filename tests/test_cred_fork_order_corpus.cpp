// The shared-credentials check against thieves that write words a running
// task pays nothing for: start times past the tasks forked after them, a
// place off the parent's children list, a word of live-copy evidence. The
// free-words cases (the hostile inputs' patch sets) on a copy of the raw
// image that keeps its holes and on a dense one: the stolen root cred is
// flagged and the verdict SUSPICIOUS in both; on guest-a, the same words
// without the theft flag no cred. And the start fork order allows, on guest-a with
// start times written: a start later than a task forked after it is a
// mark, bounded by that task's.

#include "linux/system/fork_order.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/guest_parts.hpp"
#include "tests/support/patched_dump.hpp"
#include "tests/support/task_dresser.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace orvik::linux;
using tarvelin::test::Dresser;
using tarvelin::test::GuestParts;
using tarvelin::test::Patch;
using tarvelin::test::PatchedGuest;

// Copies `raw` to `to`, its holes kept (only the data extents written) or
// written out as zeros, then writes `patches` (file offset = physical
// address).
void patched_copy(const fs::path& raw, const fs::path& to, bool dense, const std::vector<Patch>& patches)
{
    const int in = ::open(raw.c_str(), O_RDONLY);
    ASSERT_GE(in, 0) << raw;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0) << to;
    const off_t size = ::lseek(in, 0, SEEK_END);
    ASSERT_EQ(::ftruncate(out, size), 0);
    std::vector<char> buf(1 << 20);
    off_t at = 0;
    while (at < size) {
        off_t data = dense ? at : ::lseek(in, at, SEEK_DATA);
        if (data < 0)
            break; // nothing but a hole to the end
        const off_t hole = dense ? size : ::lseek(in, data, SEEK_HOLE);
        for (off_t pos = data; pos < hole;) {
            const auto n = ::pread(in, buf.data(), std::min<off_t>(static_cast<off_t>(buf.size()), hole - pos), pos);
            ASSERT_GT(n, 0);
            ASSERT_EQ(::pwrite(out, buf.data(), static_cast<std::size_t>(n), pos), n);
            pos += n;
        }
        at = hole;
    }
    ::close(in);
    ::close(out);
    std::fstream patch(to, std::ios::in | std::ios::out | std::ios::binary);
    for (const Patch& p : patches) {
        patch.seekp(static_cast<std::streamoff>(p.pa));
        patch.write(p.bytes.data(), static_cast<std::streamsize>(p.bytes.size()));
    }
    EXPECT_TRUE(patch.good()) << "patching " << to;
}

// The check_creds.txt row of a flagged root cred that the pid shares.
bool thief_flagged(const std::string& creds, std::uint32_t pid)
{
    std::size_t at = 0;
    while ((at = creds.find("★ SUSP", at)) != std::string::npos) {
        const std::size_t end = creds.find('\n', at);
        const std::string pids = creds.substr(at, end - at);
        for (std::size_t p = pids.find(std::to_string(pid)); p != std::string::npos;
             p = pids.find(std::to_string(pid), p + 1)) {
            const bool starts = p == 0 || pids[p - 1] == ' ' || pids[p - 1] == ',';
            const std::size_t after = p + std::to_string(pid).size();
            if (starts && (after == pids.size() || pids[after] == ',' || pids[after] == ' '))
                return true;
        }
        at = end;
    }
    return false;
}

// The thieves of the free-words cases, on sparse and dense copies: flagged,
// SUSPICIOUS; their words without the cred theft (every patch but the two
// cred pointers): no cred flagged.
TEST(CredForkOrderCorpus, FreeWordThievesAreFlaggedOnSparseAndDenseCopies)
{
    const fs::path cases_file = tarvelin::test::hostile_dir() / "free-words-cases.json";
    if (!fs::exists(cases_file))
        GTEST_SKIP() << "hostile inputs not available: " << cases_file;
    const nlohmann::json cases = nlohmann::json::parse(std::ifstream(cases_file));
    const char* ids[] = {"c-thief-late-offkids-ev", "a-thief124-starts-ev", "a-thief124-ev"};
    const tarvelin::test::ScratchDir dir("cred-fork-order");
    for (const char* id : ids) {
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const nlohmann::json& j) { return j["id"] == id; });
        ASSERT_NE(c, cases.end()) << id;
        const std::string guest = (*c)["guest"];
        const GuestParts* g = tarvelin::test::open_guest_parts(guest.c_str());
        if (g == nullptr)
            GTEST_SKIP() << guest << " (raw dump) not materialised";
        const Dresser d(g->view());
        const std::uint64_t cred = d.task("cred");
        const std::uint64_t real_cred = d.task("real_cred");
        const std::uint32_t pid = (*c)["target"]["pid"];
        const Process* thief = tarvelin::test::listed(*g, pid);
        ASSERT_NE(thief, nullptr) << id;
        const std::uint64_t thief_pa = tarvelin::test::pa_of(g->view(), thief->task_va);
        std::vector<Patch> theft, rest;
        for (const auto& p : (*c)["patches"]) {
            const std::uint64_t pa = p[0];
            std::string bytes;
            const std::string hex = p[1];
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            const bool stolen = pa == thief_pa + cred || pa == thief_pa + real_cred;
            (stolen ? theft : rest).push_back(Patch{pa, bytes});
        }
        // guest-c's thief holds init's cred as the guest left it: no twin.
        ASSERT_TRUE(theft.size() == 2U || guest == "guest-c") << id;
        for (const bool dense : {false, true}) {
            for (const bool stolen : {true, false}) {
                if (!stolen && theft.empty())
                    continue;
                SCOPED_TRACE(fmt::format("{} {} {}", id, dense ? "dense" : "sparse", stolen ? "theft" : "no theft"));
                std::vector<Patch> patches = rest;
                if (stolen)
                    patches.insert(patches.end(), theft.begin(), theft.end());
                const fs::path copy = dir.path / fmt::format("{}.raw", guest);
                patched_copy(g->dir / fmt::format("{}.raw", guest), copy, dense, patches);
                const auto engine = tarvelin::test::open_corpus_engine(copy);
                ASSERT_NE(engine, nullptr);
                const std::string creds =
                    tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/sys/vavuvero/check_creds.txt"));
                EXPECT_EQ(thief_flagged(creds, pid), stolen) << creds;
                if (stolen) {
                    const std::string summary =
                        tarvelin::test::read_node(orvik::vfs::resolve(engine->root, "/sys/vavuvero/vavuvero.txt"));
                    EXPECT_NE(summary.find("VERDICT: SUSPICIOUS"), std::string::npos) << summary;
                }
            }
        }
    }
}

// The start each task of guest-a is judged to have, with start times
// written: the honest list has no mark; a listed task started later than a
// task after it (beyond a race) is one, bounded by the earliest start after
// it; a task off the list by its own next; a task numbered below
// RESERVED_PIDS by the tasks numbered above it; the tail numbered above it
// by nothing.
TEST(CredForkOrderCorpus, AStartLaterThanATaskForkedAfterItIsAMark)
{
    const GuestParts* g = tarvelin::test::open_guest_parts("guest-a");
    if (g == nullptr)
        GTEST_SKIP() << "guest-a (raw dump) not materialised";
    const KernelView view = g->view();
    const Dresser d(view);
    const std::uint64_t start_time = d.task("start_time");
    const std::uint64_t tasks = d.task("tasks");
    const auto start = [&](std::uint64_t task) { return tarvelin::test::u64_at(view, task + start_time); };
    // The list in order, from init_task.
    std::vector<std::uint64_t> order;
    const std::uint64_t head = view.kernel->init_task_va + tasks;
    for (std::uint64_t link = tarvelin::test::u64_at(view, head); link != head && order.size() < 4096;
         link = tarvelin::test::u64_at(view, link))
        order.push_back(link - tasks);
    ASSERT_GT(order.size(), 10U);
    {
        const ForkOrder honest(view);
        for (const std::uint64_t task : order) {
            const std::optional<ForkOrderStart> s = honest.start_of(view, task);
            ASSERT_TRUE(s.has_value());
            EXPECT_FALSE(s->mark) << std::hex << task;
        }
    }
    // A task in the middle of the list (numbered below 300), and the
    // earliest start after it.
    const std::size_t mid = order.size() / 2;
    const std::uint64_t task = order[mid];
    std::uint64_t earliest_after = ~0ULL;
    for (std::size_t i = mid + 1; i < order.size(); ++i)
        earliest_after = std::min(earliest_after, start(order[i]));
    const std::uint64_t tail = order.back();
    const std::uint32_t tail_pid = orvik::linux::KernelObject(view, "task_struct", tail).u32("pid").value_or(0);
    const std::uint32_t pid = orvik::linux::KernelObject(view, "task_struct", task).u32("pid").value_or(0);
    ASSERT_LT(pid, kReservedPids);
    ASSERT_GE(tail_pid, kReservedPids) << "guest-a's tail is expected to be numbered above 300";
    const std::uint64_t newest = *std::max_element(order.begin(), order.end(), [&](auto a, auto b) {
        return start(a) < start(b);
    });
    const std::uint64_t late = start(newest) + 10'000'000'000ULL;
    struct Case {
        const char* what;
        std::uint64_t task;
        std::vector<Patch> patches;
        bool mark;
        std::uint64_t allowed; // 0: the start as written
    };
    const std::uint64_t within_race = earliest_after + kForkRaceSlack / 2;
    const Case cases[] = {
        {"listed, started after every task", task, {d.u64_to(task + start_time, late)}, true, earliest_after},
        {"listed, later than the next by less than a race", task, {d.u64_to(task + start_time, within_race)}, false,
         0},
        {"the tail, numbered above 300", tail, {d.u64_to(tail + start_time, late)}, false, 0},
        {"off the list, by its own next", task,
         [&] {
             std::vector<Patch> p = d.unlink(task + tasks);
             p.push_back(d.u64_to(task + start_time, late));
             return p;
         }(),
         true, earliest_after},
        {"off the list, its next at the head, by its number", task,
         [&] {
             std::vector<Patch> p = d.unlink(task + tasks);
             p.push_back(d.u64_to(task + tasks, head));
             p.push_back(d.u64_to(task + start_time, late));
             return p;
         }(),
         true, 0},
        {"off the list, its next at the head, numbered above 300: by its prev", task,
         [&] {
             std::vector<Patch> p = d.unlink(task + tasks);
             p.push_back(d.u64_to(task + tasks, head));
             p.push_back(d.u32_at(task + d.task("pid"), tail_pid + 1));
             p.push_back(d.u32_at(task + d.task("tgid"), tail_pid + 1));
             p.push_back(d.u64_to(task + start_time, late));
             return p;
         }(),
         true, earliest_after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchedGuest patched(*g, c.patches, true);
        const std::optional<ForkOrderStart> s = ForkOrder(patched.view).start_of(patched.view, c.task);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->mark, c.mark);
        if (c.allowed != 0) {
            EXPECT_EQ(s->allowed, c.allowed);
        }
        if (c.mark) {
            EXPECT_LT(s->allowed, s->written);
        } else {
            EXPECT_EQ(s->allowed, s->written);
        }
        EXPECT_EQ(start_bound_by_fork_order(patched.view, c.task), std::optional<std::uint64_t>(s->allowed));
    }
}

} // namespace
