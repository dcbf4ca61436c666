// The forensic timeline of the real guests against their truth: the boot
// epoch against the capture time minus the uptime, process start rows
// against the processes' start times, file-time rows against the guest's
// own listing, kernel-log rows against the records' stamps, and shell rows
// against the history file's recorded times.

#include "linux/report/timeline.hpp"
#include "linux/report/timeline_keys.hpp"
#include "tests/support/corpus.hpp"
#include "vfs/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tarvelin::test;
using namespace orvik::linux;
namespace fs = std::filesystem;

namespace {

struct Guest {
    std::unique_ptr<orvik::Engine> engine;
    std::shared_ptr<const Timeline> timeline;
    fs::path truth;
};

Guest* open_guest(const std::string& name)
{
    static std::map<std::string, std::unique_ptr<Guest>> guests;
    auto& slot = guests[name];
    if (slot)
        return slot->engine ? slot.get() : nullptr;
    slot = std::make_unique<Guest>();
    if (!corpus_dir())
        return nullptr;
    const auto dir = corpus_guest_dir(name);
    if (!dir || !fs::exists(*dir / (name + ".raw")))
        return nullptr;
    orvik::Engine::Options options;
    options.dump = *dir / (name + ".raw");
    options.symbols = corpus_isf();
    slot->engine = orvik::Engine::create(options);
    slot->timeline = timeline(slot->engine->view());
    slot->truth = *dir / "truth";
    return slot.get();
}

// "boot+S.FFFs)" at the end of a dated kernel row: the time since boot in
// units of the fraction's last digit (ms or µs).
std::optional<std::uint64_t> boot_suffix(const std::string& time, std::size_t digits)
{
    const std::size_t at = time.rfind("(boot+");
    const std::size_t point = time.find('.', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || point == std::string::npos || time.size() < point + digits + 3)
        return std::nullopt;
    const std::uint64_t seconds = std::stoull(time.substr(at + 6, point - at - 6));
    std::uint64_t scale = 1;
    for (std::size_t i = 0; i < digits; ++i)
        scale *= 10;
    return seconds * scale + std::stoull(time.substr(point + 1, digits));
}

class TimelineCorpus : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        guest_ = open_guest(GetParam());
        if (!guest_)
            GTEST_SKIP() << GetParam() << " is not materialised";
    }
    const Timeline& t() const { return *guest_->timeline; }
    std::vector<const TimelineEvent*> rows(const std::string& source) const
    {
        std::vector<const TimelineEvent*> out;
        for (const TimelineEvent& row : t().events)
            if (row.source == source)
                out.push_back(&row);
        return out;
    }
    Guest* guest_ = nullptr;
};

} // namespace

TEST_P(TimelineCorpus, BootEpochIsCaptureTimeMinusUptime)
{
    std::istringstream date(read_file(guest_->truth / "cmd/date.txt"));
    std::istringstream uptime(read_file(guest_->truth / "proc/uptime"));
    double captured = 0, up = 0;
    date >> captured;
    uptime >> up;
    ASSERT_GT(captured, 0);
    ASSERT_TRUE(t().boot_epoch.known) << t().boot_epoch_problem;
    const double epoch = static_cast<double>(t().boot_epoch.seconds) + t().boot_epoch.nanoseconds / 1e9;
    // The guest read its clock and, after some other commands, its uptime,
    // so capture time minus uptime comes out early by that delay (about
    // 1.5 s on these guests). The kernel's own boot time in /proc/stat
    // ("btime", whole seconds) is the same quantity without that delay.
    EXPECT_LE(std::fabs(epoch - (captured - up)), 2.0) << std::fixed << epoch << " vs " << captured - up;
    std::int64_t btime = 0;
    for (const std::string& line : read_lines(guest_->truth / "proc/stat"))
        if (line.rfind("btime ", 0) == 0)
            btime = std::stoll(line.substr(6));
    EXPECT_EQ(t().boot_epoch.seconds, btime);
    // Every kernel-clock row is dated: none is left on the boot-relative axis.
    for (const TimelineEvent& row : t().events)
        ASSERT_NE(row.key.rfind("0|", 0), 0u) << row.time << " " << row.summary;
}

TEST_P(TimelineCorpus, ProcessStartsMatchTheTruth)
{
    std::map<std::uint32_t, const TimelineEvent*> starts;
    for (const TimelineEvent* row : rows("proc"))
        starts[row->pid] = row;
    const auto truth = nlohmann::json::parse(read_file(guest_->truth / "processes.json"));
    std::size_t compared = 0;
    for (const orvik::linux::Process& process : guest_->engine->processes) {
        const nlohmann::json* entry = nullptr;
        for (const auto& p : truth["processes"])
            if (p["pid"] == process.pid)
                entry = &p;
        if (entry == nullptr)
            continue; // started after the truth was taken
        SCOPED_TRACE(process.comm);
        ASSERT_TRUE(starts.count(process.pid)) << process.pid;
        const TimelineEvent& row = *starts[process.pid];
        EXPECT_EQ(row.object, process.comm);
        // /proc's start time is in clock ticks of 10 ms.
        const auto ms = boot_suffix(row.time, 3);
        ASSERT_TRUE(ms) << row.time;
        EXPECT_EQ(*ms / 10, (*entry)["start_time_ticks"].get<std::uint64_t>()) << row.time;
        ++compared;
    }
    EXPECT_GT(compared, 50u);
}

TEST_P(TimelineCorpus, FileTimesMatchTheGuestListing)
{
    // ls -laR (where the guest made one): "path:" heads, then
    // "-rw-r--r-- links user group size Mon DD HH:MM name" (or the year
    // for the clock).
    std::map<std::string, std::string> listed; // path -> "Mon DD HH:MM"
    std::string dir;
    if (fs::exists(guest_->truth / "cmd/ls.txt")) {
        for (const std::string& line : read_lines(guest_->truth / "cmd/ls.txt")) {
            if (!line.empty() && line.back() == ':') {
                dir = line.substr(0, line.size() - 1);
                continue;
            }
            if (line.empty() || line[0] != '-')
                continue;
            std::istringstream in(line);
            std::string perms, links, user, group, size, month, day, clock, name;
            in >> perms >> links >> user >> group >> size >> month >> day >> clock;
            std::getline(in >> std::ws, name);
            listed[dir + "/" + name] = month + " " + day + " " + clock;
        }
    }
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::istringstream date(read_file(guest_->truth / "cmd/date.txt"));
    std::int64_t captured = 0;
    date >> captured;

    const auto files = rows("fs");
    std::size_t matched = 0;
    for (const TimelineEvent* row : files) {
        // "YYYY-MM-DD HH:MM:SS UTC": wall-clock time, never after the capture.
        ASSERT_EQ(row->time.size(), 23u) << row->time;
        std::tm tm{};
        ASSERT_TRUE(strptime(row->time.c_str(), "%Y-%m-%d %H:%M:%S UTC", &tm)) << row->time;
        EXPECT_LE(timegm(&tm), captured + 5) << row->summary;
        const auto it = listed.find(row->object);
        if (row->action != "MTIME" || it == listed.end())
            continue;
        // ls shows the year instead of the clock for times over half a year old.
        const bool clock = it->second.find(':') != std::string::npos;
        EXPECT_EQ(clock ? fmt::format("{} {} {:02}:{:02}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min)
                        : fmt::format("{} {} {}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900),
                  it->second)
            << row->object;
        ++matched;
    }
    if (!listed.empty()) {
        EXPECT_GE(matched, 5u);
    }
    // The files the scenario read into the page cache have both times.
    std::size_t expected = 0;
    for (const std::string& line : read_lines(guest_->truth / "pagecache-files.tsv")) {
        const std::string path = line.substr(line.rfind('\t') + 1);
        if (line[0] == '#' || path.rfind("/proc/", 0) == 0)
            continue;
        ++expected;
        for (const char* action : {"MTIME", "CTIME"})
            EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const TimelineEvent* e) {
                return e->object == path && e->action == action;
            })) << action << " " << path;
    }
    EXPECT_GT(expected, 0u);
}

TEST_P(TimelineCorpus, KernelLogRowsAreAnchoredToWallTime)
{
    // kmsg.txt: "prio,seq,usec,flags;text".
    std::size_t compared = 0;
    const auto kern = rows("dmesg");
    for (const std::string& line : read_lines(guest_->truth / "kmsg.txt")) {
        if (line.find("TARVELIN-KMSG-MARKER") == std::string::npos &&
            line.find("tvhook: planted") == std::string::npos)
            continue;
        const std::size_t semi = line.find(';');
        std::vector<std::string> head;
        std::istringstream in(line.substr(0, semi));
        for (std::string part; std::getline(in, part, ',');)
            head.push_back(part);
        ASSERT_GE(head.size(), 3u);
        const std::uint64_t usec = std::stoull(head[2]);
        const std::string text = line.substr(semi + 1);
        const auto row = std::find_if(kern.begin(), kern.end(), [&](const TimelineEvent* e) {
            return e->summary.size() >= text.size() && e->summary.compare(e->summary.size() - text.size(),
                                                                          text.size(), text) == 0;
        });
        ASSERT_NE(row, kern.end()) << text;
        EXPECT_EQ(boot_suffix((*row)->time, 6), usec) << (*row)->time;
        const BootEpoch& e = t().boot_epoch;
        const std::uint64_t ns = e.nanoseconds + (usec % 1'000'000) * 1000;
        EXPECT_EQ((*row)->time.substr(0, 23),
                  format_utc(e.seconds + static_cast<std::int64_t>(usec / 1'000'000 + ns / 1'000'000'000)))
            << text;
        ++compared;
    }
    EXPECT_GE(compared, 2u);
}

TEST_P(TimelineCorpus, ShellRowsCarryTheRecordedHistoryTimes)
{
    const auto shell = rows("shell");
    std::string when;
    std::size_t compared = 0;
    for (const std::string& line : read_lines(guest_->truth / "files/root/.bash_history")) {
        if (!line.empty() && line[0] == '#') {
            when = format_utc(std::stoll(line.substr(1)));
            continue;
        }
        if (when.empty())
            continue;
        EXPECT_TRUE(std::any_of(shell.begin(), shell.end(), [&](const TimelineEvent* e) {
            return e->summary == line && e->time == when && e->type == "SHELL";
        })) << when << " " << line;
        ++compared;
    }
    EXPECT_GE(compared, 5u);
    for (const TimelineEvent* row : shell)
        EXPECT_EQ(row->time.size() > 4 ? row->time.substr(row->time.size() - 4) : "", " UTC") << row->time;
}

TEST_P(TimelineCorpus, EbpfLoadsMatchTheLoadedPrograms)
{
    // userspace/bpf.txt (guest-c): "<role> fd=N id=N name=NAME ... load_time_ns=N".
    const fs::path bpf = guest_->truth / "userspace/bpf.txt";
    if (!fs::exists(bpf))
        GTEST_SKIP() << "no eBPF programs were loaded in " << GetParam();
    const auto loads = rows("ebpf");
    std::size_t compared = 0;
    for (const std::string& line : read_lines(bpf)) {
        std::map<std::string, std::string> fields;
        std::istringstream in(line);
        for (std::string word; in >> word;)
            if (const std::size_t eq = word.find('='); eq != std::string::npos)
                fields[word.substr(0, eq)] = word.substr(eq + 1);
        if (!fields.count("load_time_ns"))
            continue;
        SCOPED_TRACE(fields["name"]);
        const auto row = std::find_if(loads.begin(), loads.end(),
                                      [&](const TimelineEvent* e) { return e->object == fields["name"]; });
        ASSERT_NE(row, loads.end());
        EXPECT_EQ((*row)->actor.rfind("prog id=" + fields["id"] + " type=", 0), 0u) << (*row)->actor;
        EXPECT_EQ((*row)->summary, "loaded " + fields["name"] + " tag=" + fields["tag"]);
        EXPECT_EQ(boot_suffix((*row)->time, 3), std::stoull(fields["load_time_ns"]) / 1'000'000) << (*row)->time;
        EXPECT_EQ((*row)->key.rfind("1|", 0), 0u);
        ++compared;
    }
    EXPECT_GE(compared, 2u);
    EXPECT_TRUE(t().source("ebpf")->checked()) << t().source("ebpf")->state;
}

TEST_P(TimelineCorpus, SourcesThatRanAreChecked)
{
    for (const char* name : {"proc", "dmesg", "shell", "fs", "netstat"}) {
        const TimelineSourceState* s = t().source(name);
        ASSERT_TRUE(s) << name;
        EXPECT_TRUE(s->checked()) << name << ": " << s->state;
        EXPECT_GT(s->rows, 0u) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Guests, TimelineCorpus, ::testing::Values("guest-a", "guest-c"),
                         [](const auto& info) { return std::string(info.param).substr(6); });
