#include "tests/support/corpus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace tarvelin::test {

fs::path shared_dir()
{
    if (const char* env = std::getenv("TARVELIN_SHARED_DIR"); env && *env)
        return env;
    return fs::path(TARVELIN_SOURCE_DIR) / ".." / "shared";
}

fs::path hostile_dir() { return shared_dir() / "hostile"; }

namespace {

fs::path cache_dir()
{
    if (const char* env = std::getenv("TARVELIN_CORPUS_DIR"); env && *env)
        return fs::path(env);
    return "/var/tmp/tarvelin-corpus";
}

bool materialised(const fs::path& dir)
{
    for (const char* name : {"guest-a.raw", "guest-a.elf", "guest-a.lime", "guest-a.avml"})
        if (!fs::exists(dir / name))
            return false;
    return fs::exists(dir / "truth" / "proc" / "kallsyms");
}

} // namespace

std::optional<fs::path> corpus_dir(std::string* why)
{
    static std::once_flag once;
    static std::optional<fs::path> result;
    static std::string reason;
    std::call_once(once, [] {
        const fs::path script = shared_dir() / "corpus" / "fetch.sh";
        const fs::path dir = cache_dir() / "guest-a";
        // Every corpus test reads the dumps with the corpus ISF.
        if (!fs::exists(corpus_isf())) {
            reason = "no corpus ISF at " + corpus_isf().string();
            return;
        }
        if (!materialised(dir) && !fs::exists(script)) {
            reason = "dumps not materialised in " + dir.string() + " and no corpus scripts at " + script.string();
            return;
        }
        if (!materialised(dir)) {
            const std::string cmd = "bash '" + script.string() + "' guest-a >&2";
            if (std::system(cmd.c_str()) != 0 || !materialised(dir)) {
                reason = "fetch.sh could not materialise the dumps into " + dir.string();
                return;
            }
        }
        result = dir;
    });
    if (!result && why)
        *why = reason;
    return result;
}

std::optional<fs::path> corpus_guest_dir(const std::string& guest, std::string* why)
{
    if (guest == "guest-a")
        return corpus_dir(why);
    static std::mutex mutex;
    static std::map<std::string, std::optional<fs::path>> results;
    static std::map<std::string, std::string> reasons;
    std::lock_guard<std::mutex> lock(mutex);
    if (results.count(guest) == 0) {
        const fs::path script = shared_dir() / "corpus" / "fetch.sh";
        const fs::path dir = cache_dir() / guest;
        auto ready = [&] {
            return fs::exists(dir / (guest + ".raw")) && fs::exists(dir / "truth" / "proc" / "kallsyms");
        };
        std::optional<fs::path> found;
        if (!fs::exists(corpus_isf())) {
            reasons[guest] = "no corpus ISF at " + corpus_isf().string();
        } else if (ready()) {
            found = dir;
        } else if (!fs::exists(script)) {
            reasons[guest] = "no corpus scripts at " + script.string();
        } else {
            const std::string cmd = "bash '" + script.string() + "' " + guest + " >&2";
            if (std::system(cmd.c_str()) == 0 && ready())
                found = dir;
            else
                reasons[guest] = "fetch.sh could not materialise " + guest + " into " + dir.string();
        }
        results[guest] = found;
    }
    if (!results[guest] && why)
        *why = reasons[guest];
    return results[guest];
}

namespace {

// A dump that scripts/test.sh unpacks into the corpus cache, with the corpus
// ISF beside it.
std::optional<fs::path> unpacked_dump(const fs::path& dump, const char* what, std::string* why)
{
    std::string reason;
    if (!fs::exists(corpus_isf()))
        reason = "no corpus ISF at " + corpus_isf().string();
    else if (!fs::exists(dump))
        reason = fmt::format("{} is not unpacked at {} (scripts/test.sh unpacks it)", what, dump.string());
    if (reason.empty())
        return dump;
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

std::optional<fs::path> early_boot_dump(std::string* why)
{
    return unpacked_dump(cache_dir() / "early-boot" / "before-init.elf", "the early-boot dump", why);
}

std::optional<fs::path> moment_dump(const std::string& name, std::string* why)
{
    return unpacked_dump(cache_dir() / "moments" / name, ("the moment dump " + name).c_str(), why);
}

fs::path corpus_isf() { return shared_dir() / "corpus" / "isf" / "6.1.0-58-amd64.json.xz"; }

std::optional<fs::path> made_sample_dump(std::string* why)
{
    const auto fail = [why](std::string reason) -> std::optional<fs::path> {
        if (why != nullptr)
            *why = std::move(reason);
        return std::nullopt;
    };
    const fs::path script = fs::path(TARVELIN_SOURCE_DIR) / "scripts" / "make-sample-dump.sh";
    std::string dir;
    if (FILE* out = ::popen(("bash '" + script.string() + "' --print-dir 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
            dir.append(buf, n);
        if (::pclose(out) != 0)
            dir.clear();
    }
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r'))
        dir.pop_back();
    if (dir.empty())
        return fail(script.string() + " --print-dir named no folder");
    // sample.info is written last, once the dumps are in place
    const fs::path info = fs::path(dir) / "sample.info";
    if (!fs::is_regular_file(info) || !fs::is_regular_file(fs::path(dir) / "sample.raw"))
        return fail("the sample machine is not made in " + dir + " (scripts/make-sample-dump.sh)");
    std::string kernel = corpus_isf().filename().string();
    kernel = "kernel_package=linux-image-" + kernel.substr(0, kernel.find(".json"));
    const std::vector<std::string> lines = read_lines(info);
    if (std::find(lines.begin(), lines.end(), kernel) == lines.end())
        return fail("the sample machine in " + dir + " ran another kernel than the corpus ISF's (" + kernel + ")");
    return fs::path(dir) / "sample.raw";
}

std::vector<fs::path> corpus_dumps()
{
    const auto dir = corpus_dir();
    if (!dir)
        return {};
    return {*dir / "guest-a.raw", *dir / "guest-a.elf", *dir / "guest-a.lime", *dir / "guest-a.avml"};
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> read_lines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::map<std::string, std::uint64_t> truth_kallsyms()
{
    std::map<std::string, std::uint64_t> out;
    const auto dir = corpus_dir();
    if (!dir)
        return out;
    for (const auto& line : read_lines(*dir / "truth" / "proc" / "kallsyms")) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (!(in >> addr >> type >> name))
            continue;
        out.emplace(name, std::stoull(addr, nullptr, 16));
    }
    return out;
}

std::map<std::string, std::string> truth_kv(const fs::path& path)
{
    std::map<std::string, std::string> out;
    for (const auto& line : read_lines(path)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto sep = line.find_first_of("=\t");
        if (sep == std::string::npos)
            continue;
        out.emplace(line.substr(0, sep), line.substr(sep + 1));
    }
    return out;
}

} // namespace tarvelin::test
