#include "linux/process/fdtable.hpp"

#include "base/log.hpp"
#include "linux/process/dentry_path.hpp"
#include "linux/process/fd_socket_text.hpp"
#include "memory/kva_reader.hpp"
#include "symbols/kernel_object.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

namespace orvik::linux {

namespace {

constexpr std::uint16_t kModeTypeMask = 0xF000;
constexpr std::uint16_t kModeSocket = 0xC000;

std::uint64_t offset_or(const KernelView& view, std::string_view type, std::string_view member,
                        std::uint64_t fallback)
{
    const auto layout = find_layout(view, type);
    if (!layout)
        return fallback;
    return layout->offset(member).value_or(fallback);
}

// The socket text of a descriptor whose inode is a socket's.
std::string socket_of_inode(const KernelView& view, std::uint64_t inode, std::uint64_t& sock)
{
    const std::uint64_t socket = inode - offset_or(view, "socket_alloc", "vfs_inode", 128);
    if (const auto sk = kva_read_u64(view, socket + offset_or(view, "socket", "sk", 24)); sk && *sk != 0)
        sock = *sk;
    return fd_socket_text(view, inode);
}

std::string fd_target(const KernelView& view, OpenFd& record, std::uint64_t dentry, std::uint64_t vfsmount,
                      const DentryOffsets& offsets)
{
    bool is_socket = false;
    if (record.inode != 0) {
        const KernelObject inode(view, "inode", record.inode);
        if (const auto mode = inode.u16("i_mode"); mode && (*mode & kModeTypeMask) == kModeSocket)
            is_socket = true;
    }
    std::string target;
    if (dentry != 0) {
        KernelFileName name = kernel_file_name(view, dentry, vfsmount, offsets);
        target = std::move(name.text);
        record.deleted = name.deleted;
    }
    if (is_socket) {
        if (target.rfind("socket:", 0) != 0) {
            target = fmt::format("socket:[{}]", read_inode_id(view, record.inode).ino);
            record.deleted = false;
        }
        record.socket = socket_of_inode(view, record.inode, record.sock);
    }
    if (target.empty())
        target = fmt::format("anon:[{:#x}]", record.inode);
    return target;
}

} // namespace

FdList collect_fds(const KernelView& view, const Process& process)
{
    FdList list;
    if (process.task_va == 0) {
        list.reason = "task_struct address is zero";
        return list;
    }
    const std::string table_missing = missing_members(
        view, {{"task_struct", "files"}, {"files_struct", "fdt"}, {"fdtable", "max_fds"}, {"fdtable", "fd"}});
    if (!table_missing.empty()) {
        log::debug("fds: ISF missing field — {}", table_missing);
        list.reason = "ISF missing fdtable field offsets: " + table_missing;
        return list;
    }
    const KernelObject task(view, "task_struct", process.task_va);
    const auto files = task.u64("files");
    if (!files) {
        list.reason = fmt::format("cannot read task->files at {:#x}", *task.member_address("files"));
        return list;
    }
    if (*files == 0) {
        list.reason = "task->files is NULL (common for kernel threads and zombies)";
        return list;
    }
    const KernelObject files_struct(view, "files_struct", *files);
    const auto fdt = files_struct.u64("fdt");
    if (!fdt) {
        list.reason = fmt::format("cannot read files_struct.fdt at {:#x}", *files_struct.member_address("fdt"));
        return list;
    }
    if (*fdt == 0) {
        list.reason = "files_struct.fdt is NULL";
        return list;
    }
    const KernelObject table(view, "fdtable", *fdt);
    const auto max_fds = table.u32("max_fds");
    if (!max_fds) {
        list.reason = fmt::format("cannot read fdtable.max_fds at {:#x}", *table.member_address("max_fds"));
        return list;
    }
    const auto array = table.u64("fd");
    if (!array) {
        list.reason = fmt::format("cannot read fdtable.fd at {:#x}", *table.member_address("fd"));
        return list;
    }
    if (*max_fds == 0) {
        list.reason = "fdtable.max_fds is zero";
        return list;
    }
    if (*max_fds > kMaxFdSlots) {
        list.reason = fmt::format("fdtable.max_fds is implausible: {}", *max_fds);
        return list;
    }
    if (*array == 0) {
        list.reason = "fdtable.fd pointer array is NULL";
        return list;
    }
    std::vector<std::uint64_t> slots(*max_fds, 0);
    if (!kva_read(view, *array, slots.data(), slots.size() * 8)) {
        list.reason = fmt::format("cannot read fd pointer array at {:#x} ({} fds)", *array, *max_fds);
        return list;
    }
    std::size_t used = 0;
    for (const std::uint64_t slot : slots)
        used += slot != 0 ? 1 : 0;
    if (used == 0) {
        list.reason = fmt::format("fdtable is readable at {:#x} but all {} fd slots are NULL", *fdt, *max_fds);
        return list;
    }
    const std::string file_missing = missing_members(view, {{"file", "f_mode"},
                                                            {"file", "f_flags"},
                                                            {"file", "f_path"},
                                                            {"file", "f_pos"},
                                                            {"file", "f_inode"},
                                                            {"path", "dentry"},
                                                            {"path", "mnt"}});
    if (!file_missing.empty()) {
        log::debug("fds: ISF missing field — {}", file_missing);
        list.reason = fmt::format("{} of {} fd slots are in use, but the ISF lacks {}", used, *max_fds, file_missing);
        return list;
    }

    const DentryOffsets offsets = resolve_dentry_offsets(view);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] == 0)
            continue;
        OpenFd record;
        record.fd = static_cast<std::int32_t>(i);
        record.file = slots[i];
        const KernelObject file(view, "file", slots[i]);
        record.f_mode = file.u32("f_mode").value_or(0);
        record.f_flags = file.u32("f_flags").value_or(0);
        record.f_pos = file.u64("f_pos").value_or(0);
        const FileRef ref = read_file_ref(view, slots[i]);
        record.inode = ref.inode;
        record.target = fd_target(view, record, ref.dentry, ref.vfsmount, offsets);
        // One line per descriptor: a line feed in a name is escaped.
        for (std::size_t at = record.target.find('\n'); at != std::string::npos; at = record.target.find('\n', at))
            record.target.replace(at, 1, "\\012");
        list.fds.push_back(std::move(record));
    }
    return list;
}

std::vector<OpenFd> enumerate_fds(const KernelView& view, const Process& process)
{
    return collect_fds(view, process).fds;
}

std::string format_fd_table(const KernelView& view, const Process& process)
{
    const FdList list = collect_fds(view, process);
    if (list.fds.empty())
        return fmt::format("; pid {} ({}) has no recoverable open fds.\n; reason: {}\n", process.pid, process.comm,
                           list.reason);
    std::string out;
    out.reserve(8192);
    fmt::format_to(std::back_inserter(out),
                   "# /proc/{}/fd — {} open file descriptors\n"
                   "# fd | mode  flags     pos  | target\n"
                   "#----+--------------------- +--------------------------------------------\n",
                   process.pid, list.fds.size());
    for (const OpenFd& fd : list.fds) {
        fmt::format_to(std::back_inserter(out), "{:>4}  {}{}{}   {:#06x}  {:>8}  {}", fd.fd,
                       (fd.f_mode & 1) ? 'r' : '-', (fd.f_mode & 2) ? 'w' : '-', (fd.f_mode & 4) ? 'x' : '-',
                       fd.f_flags & 0xffff, fd.f_pos, fd.target);
        if (!fd.socket.empty())
            fmt::format_to(std::back_inserter(out), "  {}", fd.socket);
        out += '\n';
    }
    return out;
}

} // namespace orvik::linux
