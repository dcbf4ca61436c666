#include "linux/system/netstat_unix_owners.hpp"

#include "linux/process/fdtable.hpp"
#include "linux/process/process_dir_name.hpp"
#include "symbols/process_list.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <string_view>

namespace orvik::linux {

namespace {

constexpr std::string_view kUnixPrefix = "socket:UNIX";

} // namespace

UnixSocketOwners collect_unix_socket_owners(const KernelView& view)
{
    UnixSocketOwners owners;
    std::map<std::uint64_t, UnixSocketFile> by_file;
    if (view.processes != nullptr) {
        for (const Process& process : *view.processes) {
            std::vector<OpenFd> fds;
            try {
                fds = enumerate_fds(view, process);
            } catch (const std::exception&) {
                ++owners.processes_unreadable;
                continue;
            }
            ++owners.processes_scanned;
            for (const OpenFd& fd : fds) {
                if (std::string_view(fd.socket).substr(0, kUnixPrefix.size()) != kUnixPrefix)
                    continue;
                UnixSocketFile& entry = by_file[fd.file];
                entry.file = fd.file;
                if (entry.target.empty())
                    entry.target = fmt::format("{} ({})", fd.socket, fd.target);
                // The name stays on its line whatever bytes the dump gives it.
                if (entry.users.size() < kUnixUsersShown)
                    entry.users.push_back(fmt::format("{}/{}", process.pid, safe_process_name(process.comm)));
                ++entry.user_count;
            }
        }
    }
    owners.files.reserve(by_file.size());
    for (auto& [file, entry] : by_file)
        owners.files.push_back(std::move(entry));
    return owners;
}

std::string render_unix_socket_owners(const UnixSocketOwners& owners)
{
    std::string out = "# /sys/net/unix — UNIX-domain socket listing\n"
                      "# Aggregated from per-process fd_table walks (no global unix-table\n"
                      "# decode — the per-CPU init_net.unx.tables[] layout varies across\n"
                      "# 6.1+; fd-table aggregation gives equivalent coverage cleanly).\n";
    out += fmt::format("# {} processes scanned; {} distinct UNIX sockets seen.\n", owners.processes_scanned,
                       owners.files.size());
    if (owners.processes_unreadable != 0)
        out += fmt::format("# {} processes left out: their open files could not be read.\n",
                           owners.processes_unreadable);
    out += "#\n";
    out += fmt::format("{:<20}  {}\n", "FILE_VA", "TARGET (user pids)");
    out += std::string(72, '-') + "\n";
    std::size_t written = 0;
    for (const UnixSocketFile& entry : owners.files) {
        if (written == kUnixEntriesShown) {
            out += fmt::format("... ({} more truncated)\n", owners.files.size() - written);
            break;
        }
        out += fmt::format("{:#018x}  {}\n", entry.file, entry.target);
        out += "                      users: ";
        for (std::size_t i = 0; i < entry.users.size(); ++i) {
            if (i != 0)
                out += ", ";
            out += entry.users[i];
        }
        if (entry.user_count > entry.users.size())
            out += fmt::format(" (+{} more)", entry.user_count - entry.users.size());
        out += '\n';
        ++written;
    }
    return out;
}

std::string format_unix_sockets(const KernelView& view)
{
    return render_unix_socket_owners(collect_unix_socket_owners(view));
}

} // namespace orvik::linux
