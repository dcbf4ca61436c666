// A task taken off the task list without the exit that alone takes one off:
// list_del_rcu's poison in its prev, its exit state (read after that prev)
// 0 and PF_EXITING clear.

#include "linux/process/task_unlink.hpp"

#include <gtest/gtest.h>

namespace {

using orvik::linux::unlinked_without_exit;

TEST(TaskUnlink, OnlyThePoisonBesideNoExitReadAfterItIsAnUnlinkWithoutExit)
{
    constexpr std::uint64_t kPoison2 = 0xdead000000000122ULL;
    constexpr std::uint64_t kTasks = 0x890, kExitState = 0x904; // Debian 6.1's layout
    struct Case {
        const char* what;
        std::uint64_t prev;
        std::uint32_t exit_state, flags;
        std::uint64_t exit_state_at;
        bool marked;
    };
    const Case cases[] = {
        {"the poison, no exit", kPoison2, 0, 0x400100, kExitState, true},
        {"the poison without x86-64's offset", 0x122, 0, 0, kExitState, true},
        {"a zombie's unlink", kPoison2, 0x20, 0x40400104, kExitState, false},
        {"an autoreaped task's unlink", kPoison2, 0x10, 0x40400104, kExitState, false},
        // Read before the exit set its exit state, after do_exit began (a
        // fork copying over a freed task as the copy read it leaves such
        // words below).
        {"PF_EXITING set", kPoison2, 0, 0x4, kExitState, false},
        {"list_del's first poison in prev", 0xdead000000000100ULL, 0, 0, kExitState, false},
        {"a live link", 0xffff888001234890ULL, 0, 0, kExitState, false},
        // A layout that puts the exit state below the prev: the copy may
        // have read it before the exit that wrote the poison.
        {"the exit state below the prev", kPoison2, 0, 0, 0x40, false},
        {"the exit state inside the links", kPoison2, 0, 0, kTasks + 8, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unlinked_without_exit(c.prev, c.exit_state, c.flags, kTasks, c.exit_state_at), c.marked) << c.what;
}

} // namespace
