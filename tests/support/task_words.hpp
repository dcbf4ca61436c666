#pragma once
// Words the corpus kernel writes in its tasks, for tests that dress a task
// as the kernel or a rootkit leaves it.

#include <cstdint>

namespace tarvelin::test::task_words {

// Task states (task_struct.__state).
inline constexpr std::uint32_t kRunning = 0;
inline constexpr std::uint32_t kInterruptible = 0x1;
inline constexpr std::uint32_t kUninterruptible = 0x2;
inline constexpr std::uint32_t kTraced = 0x8;
inline constexpr std::uint32_t kParked = 0x40;
inline constexpr std::uint32_t kTaskDead = 0x80;
inline constexpr std::uint32_t kKillable = 0x102;
inline constexpr std::uint32_t kStopped = 0x104;
inline constexpr std::uint32_t kWaking = 0x200;
inline constexpr std::uint32_t kIdle = 0x402;
inline constexpr std::uint32_t kTaskNew = 0x800;
// Exit states and task flag.
inline constexpr std::uint32_t kExitDead = 0x10;
inline constexpr std::uint32_t kExitZombie = 0x20;
inline constexpr std::uint32_t kPfExiting = 0x4;
// What list_del and hlist_del leave in the links of the entry they take
// off (LIST_POISON1, LIST_POISON2 with the x86-64 poison offset).
inline constexpr std::uint64_t kListPoison1 = 0xdead000000000100ULL;
inline constexpr std::uint64_t kListPoison2 = 0xdead000000000122ULL;
// The mark of a task whose prev holds kListPoison2 beside an exit state of 0.
inline constexpr const char* kUnlinkWithoutExitMark =
    "tasks.prev 0xdead000000000122, the poison of an unlink, while exit_state, which an exit sets before the kernel "
    "unlinks a task and which was read after that prev, is 0 (PF_EXITING clear): no exit took it off the list";
// THREAD_SIZE of the corpus kernel.
inline constexpr std::uint64_t kStackSize = 16 * 1024;

} // namespace tarvelin::test::task_words
