// /sys/net/unix from gathered socket files: the header with the scan count,
// the users line and its cap, the entry cap and the empty listing.

#include "linux/system/netstat_unix_owners.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

using namespace orvik::linux;

namespace {

const std::string kHead = "# /sys/net/unix — UNIX-domain socket listing\n"
                          "# Aggregated from per-process fd_table walks (no global unix-table\n"
                          "# decode — the per-CPU init_net.unx.tables[] layout varies across\n"
                          "# 6.1+; fd-table aggregation gives equivalent coverage cleanly).\n";
const std::string kColumns = "FILE_VA               TARGET (user pids)\n" + std::string(72, '-') + "\n";

UnixSocketFile socket_file(std::uint64_t file, std::size_t holders)
{
    UnixSocketFile f;
    f.file = file;
    f.target = fmt::format("socket:UNIX path=/run/s{} (socket:[{}])", file, 1000 + file);
    for (std::size_t i = 0; i < holders; ++i)
        if (f.users.size() < kUnixUsersShown)
            f.users.push_back(fmt::format("{}/p{}", 100 + i, i));
    f.user_count = holders;
    return f;
}

} // namespace

TEST(NetstatUnixOwners, EmptyListingIsHeaderColumnsAndRule)
{
    UnixSocketOwners none;
    none.processes_scanned = 7;
    EXPECT_EQ(render_unix_socket_owners(none),
              kHead + "# 7 processes scanned; 0 distinct UNIX sockets seen.\n#\n" + kColumns);
    // Processes whose open files could not be read are counted apart.
    none.processes_unreadable = 2;
    EXPECT_EQ(render_unix_socket_owners(none),
              kHead + "# 7 processes scanned; 0 distinct UNIX sockets seen.\n"
                      "# 2 processes left out: their open files could not be read.\n#\n" +
                  kColumns);
}

TEST(NetstatUnixOwners, UsersLineShowsThreeAndCountsTheRest)
{
    struct Case {
        std::size_t holders;
        std::string users;
    };
    const std::vector<Case> cases = {
        {1, "100/p0"},
        {3, "100/p0, 101/p1, 102/p2"},
        {4, "100/p0, 101/p1, 102/p2 (+1 more)"},
        {5, "100/p0, 101/p1, 102/p2 (+2 more)"},
    };
    for (const Case& c : cases) {
        UnixSocketOwners owners;
        owners.processes_scanned = 3;
        owners.files.push_back(socket_file(0x4500, c.holders));
        EXPECT_EQ(render_unix_socket_owners(owners),
                  kHead + "# 3 processes scanned; 1 distinct UNIX sockets seen.\n#\n" + kColumns +
                      "0x0000000000004500  socket:UNIX path=/run/s17664 (socket:[18664])\n"
                      "                      users: " +
                      c.users + "\n")
            << c.holders;
    }
}

TEST(NetstatUnixOwners, ListingStopsAtFiveHundredEntries)
{
    for (const std::size_t count : {std::size_t{500}, std::size_t{501}, std::size_t{503}}) {
        UnixSocketOwners owners;
        for (std::size_t i = 0; i < count; ++i)
            owners.files.push_back(socket_file(0x1000 + i, 1));
        const std::string text = render_unix_socket_owners(owners);
        std::size_t entries = 0;
        for (std::size_t at = text.find("\n0x"); at != std::string::npos; at = text.find("\n0x", at + 1))
            ++entries;
        EXPECT_EQ(entries, kUnixEntriesShown) << count;
        const std::string tail = fmt::format("... ({} more truncated)\n", count - kUnixEntriesShown);
        if (count == kUnixEntriesShown)
            EXPECT_EQ(text.find("truncated"), std::string::npos);
        else
            EXPECT_TRUE(text.ends_with(tail)) << count;
        EXPECT_NE(text.find(fmt::format("; {} distinct UNIX sockets seen.", count)), std::string::npos);
    }
}
