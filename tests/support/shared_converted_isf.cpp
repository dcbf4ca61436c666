#include "tests/support/shared_converted_isf.hpp"

#include "base/sha256.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_writer.hpp"
#include "symbols/symbol_resolver.hpp"
#include "tests/support/symbol_resolver_fixture.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

namespace tarvelin::test {

namespace fs = std::filesystem;

namespace {

// What tells one file from another and one version of a file from the
// next: its path, device, inode, size and modification time.
std::string file_identity(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return fmt::format("{}\n{}:{}\n{}\n{}.{:09}", path.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
}

std::string short_hash(std::string_view text)
{
    return orvik::sha256_hex(text).substr(0, 16);
}

// An exclusive flock on a file, held for the life of the object.
class FileLock {
public:
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// The one ISF file of a finished entry, if there is one.
std::optional<fs::path> isf_in(const fs::path& entry)
{
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(entry, ec))
        if (file.path().string().ends_with(".json.xz"))
            return file.path();
    return std::nullopt;
}

// Converts into `save` as a user's first run would: no other ISF anywhere
// the chain looks (a private HOME, working folder and symbol cache), no
// mirrors. The empty string, or what went wrong.
std::string convert(const fs::path& dump, const fs::path& save)
{
    try {
        const IsolatedSymbolWorld world;
        const auto layer = orvik::open_dump(dump.string());
        orvik::SymbolResolveOptions options;
        options.symbol_cache = save;
        options.http_cache = false;
        const orvik::SymbolResolveResult result = orvik::resolve_symbols(*layer, options);
        if (result.source != "btf+kallsyms-from-dump")
            return "the symbol chain gave " + result.isf_path.string() + " (" + result.source +
                   "), not a conversion of the dump's BTF with its kallsyms";
        if (result.isf_path.parent_path() != save)
            return "the conversion was saved as " + result.isf_path.string() + ", outside " + save.string();
        return {};
    } catch (const std::exception& e) {
        return std::string("the conversion failed: ") + e.what();
    }
}

} // namespace

SharedConvertedIsf shared_converted_isf(const fs::path& dump, const fs::path& cache_root)
{
    SharedConvertedIsf out;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    const fs::path real_dump = fs::canonical(dump, ec);
    const std::string dump_identity = ec ? std::string() : file_identity(real_dump);
    if (program.empty() || dump_identity.empty()) {
        out.error = "cannot identify " + dump.string() + " or this test program";
        return out;
    }
    // One entry per dump at a time: "<dump file>-<its path>-<this build>".
    const std::string prefix = real_dump.filename().string() + "-" + short_hash(real_dump.string()) + "-";
    const std::string key =
        prefix + short_hash(dump_identity + "\n" + file_identity(program) + "\n" +
                            std::string(orvik::kBtfConverterVersion));
    const fs::path root = cache_root.empty() ? program.parent_path() / "converted-isf" : cache_root;
    fs::create_directories(root, ec);
    const FileLock lock(root / (key + ".lock"));
    if (!lock.held()) {
        out.error = "cannot lock " + (root / (key + ".lock")).string();
        return out;
    }
    const fs::path entry = root / key;
    if (const auto found = isf_in(entry)) {
        out.path = *found;
        return out;
    }
    // Made aside and renamed into place whole: an entry is complete or absent.
    const fs::path work = root / (key + ".making");
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    out.error = convert(real_dump, work);
    if (out.error.empty()) {
        fs::remove_all(entry, ec);
        fs::rename(work, entry, ec);
        if (ec)
            out.error = "cannot move " + work.string() + " to " + entry.string() + ": " + ec.message();
    }
    fs::remove_all(work, ec);
    if (!out.error.empty())
        return out;
    // What earlier builds converted from the same dump is of no more use.
    for (const auto& other : fs::directory_iterator(root, ec)) {
        const std::string name = other.path().filename().string();
        if (name.starts_with(prefix) && name != key && name != key + ".lock")
            fs::remove_all(other.path(), ec);
    }
    out.path = isf_in(entry).value_or(fs::path());
    if (out.path.empty())
        out.error = "no ISF file in " + entry.string();
    return out;
}

} // namespace tarvelin::test
