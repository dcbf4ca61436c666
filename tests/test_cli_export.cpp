// Writing subtrees of the file tree into real folders: layout, content in
// pieces, names that must not escape the destination, oversized streams and
// failures, a file-size limit; the export command's summary and status.
#include "base/error.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/corpus.hpp"
#include "tests/support/pattern_stream.hpp"
#include "vfs/tree_export.hpp"
#include "vfs/vfs.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace vfs = orvik::vfs;
using vfs::Bytes;
using vfs::DirNode;
using vfs::LazyFileNode;
using vfs::StreamFileNode;

std::shared_ptr<LazyFileNode> text_file(std::string name, std::string text)
{
    return std::make_shared<LazyFileNode>(std::move(name), [text] { return Bytes(text.begin(), text.end()); });
}

// Byte i of the test streams: (i * 31 + 7) mod 256.
std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 31 + 7); }

struct PatternStream : tarvelin::test::PatternStream {
    explicit PatternStream(std::uint64_t size) : tarvelin::test::PatternStream(size, pattern_byte) {}
};

std::string pattern(std::uint64_t size)
{
    std::string s(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(pattern_byte(i));
    return s;
}

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every path below `dir`, relative, as text.
std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.insert(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    return out;
}

class TreeExport : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern_text = (fs::temp_directory_path() / "tarvelin-export-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern_text.data()), nullptr);
        base_ = pattern_text;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    fs::path base_;
};

TEST_F(TreeExport, DirectoriesBecomeFoldersAndFilesTheirBytes)
{
    auto root = std::make_shared<DirNode>("");
    auto csv = std::make_shared<DirNode>("csv");
    csv->add(text_file("pslist.csv", "PID,COMM\r\n1,init\r\n"));
    auto nested = std::make_shared<DirNode>("deep");
    nested->add(text_file("empty.txt", ""));
    csv->add(nested);
    root->add(csv);
    auto stream = std::make_shared<PatternStream>(3 * 65536 + 123);
    root->add(std::make_shared<StreamFileNode>("big.raw", stream));
    root->add(std::make_shared<StreamFileNode>("exact.raw", std::make_shared<PatternStream>(2 * 65536)));
    root->add(std::make_shared<DirNode>("empty"));

    const fs::path dest = base_ / "out" / "tree";
    fs::create_directories(dest);
    { std::ofstream(dest / "big.raw") << std::string(5 * 65536, 'x'); } // replaced, not appended
    vfs::export_node(root, dest, 1ULL << 40);

    EXPECT_EQ(listing(dest), (std::set<std::string>{"csv/", "csv/pslist.csv", "csv/deep/", "csv/deep/empty.txt",
                                                     "big.raw", "exact.raw", "empty/"}));
    EXPECT_EQ(file_text(dest / "csv" / "pslist.csv"), "PID,COMM\r\n1,init\r\n");
    EXPECT_EQ(file_text(dest / "csv" / "deep" / "empty.txt"), "");
    EXPECT_EQ(file_text(dest / "big.raw"), pattern(3 * 65536 + 123));
    EXPECT_EQ(stream->reads, 4u) << "read in 64 KiB pieces until a short one";
    EXPECT_EQ(file_text(dest / "exact.raw"), pattern(2 * 65536));
}

TEST_F(TreeExport, ASingleFileIsWrittenUnderItsNameInACreatedFolder)
{
    const fs::path dest = base_ / "a" / "b";
    vfs::export_node(text_file("README.txt", "hello\n"), dest, 0);
    EXPECT_EQ(listing(base_), (std::set<std::string>{"a/", "a/b/", "a/b/README.txt"}));
    EXPECT_EQ(file_text(dest / "README.txt"), "hello\n");
}

TEST_F(TreeExport, NamesThatAreNotOnePathComponentNeverLeaveTheDestination)
{
    // Names can come from the dump: none of these may be joined to a folder.
    auto root = std::make_shared<DirNode>("");
    root->add(text_file("..", "escaped-parent"));
    root->add(text_file(".", "dot"));
    root->add(text_file("", "empty-name"));
    root->add(text_file("../../outside.txt", "escaped-relative"));
    root->add(text_file("/tmp/absolute.txt", "escaped-absolute"));
    root->add(text_file(std::string("nul\0byte", 8), "nul"));
    auto evil_dir = std::make_shared<DirNode>("..");
    evil_dir->add(text_file("planted.txt", "planted"));
    root->add(evil_dir); // dropped by add(): ".." exists already
    auto sub = std::make_shared<DirNode>("sub");
    auto sub_evil = std::make_shared<DirNode>("..");
    sub_evil->add(text_file("planted.txt", "planted"));
    sub->add(sub_evil);
    sub->add(text_file("a/b", "slash"));
    sub->add(text_file("kept.txt", "kept"));
    root->add(sub);
    root->add(text_file("ok.txt", "ok"));

    const fs::path dest = base_ / "x" / "dest";
    vfs::export_node(root, dest, 1 << 20);
    EXPECT_EQ(listing(base_), (std::set<std::string>{"x/", "x/dest/", "x/dest/sub/", "x/dest/sub/kept.txt",
                                                      "x/dest/ok.txt"}));
    EXPECT_FALSE(fs::exists("/tmp/absolute.txt") && file_text("/tmp/absolute.txt") == "escaped-absolute");
    EXPECT_FALSE(fs::exists("/outside.txt"));

    for (const std::string& name : {std::string(".."), std::string("a/b"), std::string("."), std::string()}) {
        EXPECT_FALSE(vfs::is_safe_export_name(name)) << name;
        EXPECT_THROW(vfs::export_node(text_file(name, "x"), base_ / "single", 1 << 20), orvik::Error) << name;
    }
    EXPECT_FALSE(fs::exists(base_ / "single" / "x"));
    EXPECT_TRUE(vfs::is_safe_export_name("..."));
    EXPECT_TRUE(vfs::is_safe_export_name("a\\b"));
}

// A symbolic link already present in the destination is never followed
// (for a file or a folder, found inside or named by a single-file export),
// and a name longer than the file system allows cannot be written; each is
// a failure named with its path and reason, and the rest of the export
// goes on.
TEST_F(TreeExport, LinksInTheDestinationAndOverlongNamesAreFailures)
{
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside / "dir");
    { std::ofstream(outside / "victim.txt") << "original"; }
    const fs::path dest = base_ / "dest";
    fs::create_directories(dest / "sub");
    fs::create_symlink(outside / "victim.txt", dest / "linked.txt");
    fs::create_symlink(outside / "dir", dest / "linked-dir");
    fs::create_symlink(outside / "victim.txt", dest / "sub" / "single.txt");

    auto root = std::make_shared<DirNode>("");
    root->add(text_file("linked.txt", "overwritten"));
    auto linked_dir = std::make_shared<DirNode>("linked-dir");
    linked_dir->add(text_file("planted.txt", "planted"));
    root->add(linked_dir);
    root->add(text_file(std::string(300, 'n'), "too long"));
    auto long_dir = std::make_shared<DirNode>(std::string(256, 'd'));
    long_dir->add(text_file("inner.txt", "inner"));
    root->add(long_dir);
    root->add(text_file("after.txt", "after"));

    ::testing::internal::CaptureStderr();
    const vfs::ExportReport report = vfs::export_node(root, dest, 1 << 20);
    const vfs::ExportReport single = vfs::export_node(text_file("single.txt", "overwritten"), dest / "sub", 1 << 20);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_text(outside / "victim.txt"), "original");
    EXPECT_TRUE(fs::is_empty(outside / "dir"));
    EXPECT_EQ(file_text(dest / "after.txt"), "after");

    const std::string link_reason = "skipped: a symbolic link is already there and is not followed";
    const std::string long_reason = "skipped: the name is longer than the file system allows";
    EXPECT_EQ(report.files, 1U);
    EXPECT_EQ(report.failed, 4U);
    EXPECT_EQ(report.failures,
              (std::vector<std::pair<std::string, std::string>>{{(dest / "linked.txt").string(), link_reason},
                                                                {(dest / "linked-dir").string(), link_reason},
                                                                {(dest / std::string(300, 'n')).string(), long_reason},
                                                                {(dest / std::string(256, 'd')).string(), long_reason}}));
    EXPECT_EQ(single.files, 0U);
    EXPECT_EQ(single.failed, 1U);
    ASSERT_EQ(single.failures.size(), 1U);
    EXPECT_EQ(single.failures[0].first, (dest / "sub" / "single.txt").string());
    EXPECT_NE(err.find("export: failed '" + (dest / "linked.txt").string() + "': " + link_reason), std::string::npos)
        << err;
}

// Names that cannot be a file name are failures too, named by their folder
// and their escaped form.
TEST_F(TreeExport, UnsafeNamesAreCountedAsFailures)
{
    auto root = std::make_shared<DirNode>("");
    root->add(text_file("..", "escaped-parent"));
    root->add(text_file("a/b", "slash"));
    root->add(text_file("ok.txt", "ok"));
    const vfs::ExportReport report = vfs::export_node(root, base_ / "d", 1 << 20);
    EXPECT_EQ(report.files, 1U);
    EXPECT_EQ(report.failed, 2U);
    ASSERT_EQ(report.failures.size(), 2U);
    EXPECT_EQ(report.failures[0].first, (base_ / "d").string() + "/\"..\"");
    EXPECT_EQ(report.failures[1].first, (base_ / "d").string() + "/\"a/b\"");
    EXPECT_EQ(report.failures[1].second, "skipped: the name cannot be a file name");
}

TEST_F(TreeExport, StreamsLargerThanTheDumpAreLeftOutInsideAndRefusedByName)
{
    auto root = std::make_shared<DirNode>("");
    auto mem = std::make_shared<DirNode>("mem");
    auto huge = std::make_shared<PatternStream>(1ULL << 47);
    mem->add(std::make_shared<StreamFileNode>("phys.raw", std::make_shared<PatternStream>(100000)));
    mem->add(std::make_shared<StreamFileNode>("kern_va.raw", huge));
    mem->add(text_file("README.txt", "windows\n"));
    root->add(mem);

    const vfs::ExportReport report = vfs::export_node(root, base_ / "all", 100000);
    EXPECT_EQ(listing(base_ / "all"), (std::set<std::string>{"mem/", "mem/phys.raw", "mem/README.txt"}));
    EXPECT_EQ(file_text(base_ / "all" / "mem" / "phys.raw"), pattern(100000));
    EXPECT_EQ(huge->reads, 0u);
    EXPECT_EQ(report.failed, 0U);
    EXPECT_EQ(report.left_out, 1U);
    ASSERT_EQ(report.left_out_paths.size(), 1U);
    EXPECT_EQ(report.left_out_paths[0].first, (base_ / "all" / "mem" / "kern_va.raw").string());
    EXPECT_NE(report.left_out_paths[0].second.find("140737488355328 bytes, more than the 100000 bytes"),
              std::string::npos)
        << report.left_out_paths[0].second;

    try {
        vfs::export_node(vfs::resolve(root, "/mem/kern_va.raw"), base_ / "one", 100000);
        ADD_FAILURE() << "exporting the kernel window by name must be refused";
    } catch (const orvik::Error& e) {
        EXPECT_NE(std::string(e.what()).find("kern_va.raw"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("140737488355328"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(base_ / "one"));
    EXPECT_EQ(huge->reads, 0u);
}

// A stream that says which stretches hold data: it is written at its full
// size, only those stretches are read, and the disk holds only them. Pieces
// of a file that read as zeros become holes too.
TEST_F(TreeExport, FilesAreWrittenSparseAndTheReportCountsTheData)
{
    struct Sparse : orvik::StreamReader {
        std::uint64_t size() const override { return 64ULL << 30; } // 64 GiB
        orvik::DataExtents data_extents() const override
        {
            return std::vector<orvik::DataExtent>{{100, 5000}, {3ULL << 30, 70000}, {size() - 10, 10}};
        }
        std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override
        {
            std::lock_guard lock(mutex);
            reads.emplace_back(offset, length);
            const std::uint64_t n = std::min(length, size() - std::min(size(), offset));
            auto* out = static_cast<std::uint8_t*>(buffer);
            for (std::uint64_t i = 0; i < n; ++i)
                out[i] = static_cast<std::uint8_t>(pattern_byte(offset + i) | 1);
            return n;
        }
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    };
    auto sparse = std::make_shared<Sparse>();
    auto root = std::make_shared<DirNode>("");
    root->add(std::make_shared<StreamFileNode>("phys.raw", sparse));
    std::string mostly_zero(3 * 65536 + 5, '\0');
    mostly_zero[65536 + 7] = 'x';
    root->add(text_file("zeros.bin", mostly_zero));

    const vfs::ExportReport report = vfs::export_node(root, base_ / "out", 1ULL << 30);
    EXPECT_EQ(report.failed, 0U);
    EXPECT_EQ(report.files, 2U);
    EXPECT_EQ(report.bytes, (64ULL << 30) + mostly_zero.size());
    EXPECT_EQ(report.data_bytes, 5000U + 70000U + 10U + 65536U);
    for (const auto& [offset, length] : sparse->reads) {
        const bool inside = (offset >= 100 && offset + length <= 5100) ||
                            (offset >= (3ULL << 30) && offset + length <= (3ULL << 30) + 70000) ||
                            offset >= sparse->size() - 10;
        EXPECT_TRUE(inside) << offset << "+" << length;
    }

    const fs::path image = base_ / "out" / "phys.raw";
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 64ULL << 30);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ULL << 20);
    std::ifstream in(image, std::ios::binary);
    std::string got(5200, '\0');
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    for (std::uint64_t i = 0; i < got.size(); ++i) {
        const auto want = (i >= 100 && i < 5100) ? static_cast<std::uint8_t>(pattern_byte(i) | 1) : 0;
        ASSERT_EQ(static_cast<std::uint8_t>(got[i]), want) << i;
    }
    EXPECT_EQ(file_text(base_ / "out" / "zeros.bin"), mostly_zero);
    ASSERT_EQ(::stat((base_ / "out" / "zeros.bin").c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 2U * 65536U);
}

// Each file is exported on its own: a generator that throws (or runs out
// of memory) and a target that cannot be created are reported with their
// path and reason, nothing of them is left, and the rest is written.
TEST_F(TreeExport, AFailedFileIsReportedAndTheRestIsWritten)
{
    struct Case {
        const char* name;
        std::function<vfs::NodePtr()> bad; // the failing entry, named bad.txt
        std::function<void(const fs::path&)> prepare;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"generator throws", [] { return std::make_shared<LazyFileNode>("bad.txt", []() -> Bytes { throw std::runtime_error("boom"); }); },
         [](const fs::path&) {}, "boom"},
        {"generator runs out of memory",
         [] { return std::make_shared<LazyFileNode>("bad.txt", []() -> Bytes { throw std::bad_alloc(); }); },
         [](const fs::path&) {}, "out of memory while generating it"},
        {"target is a folder", [] { return text_file("bad.txt", "2"); },
         [](const fs::path& dest) { fs::create_directories(dest / "bad.txt"); }, "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = std::make_shared<DirNode>("");
        root->add(text_file("first.txt", "1"));
        root->add(c.bad());
        auto sub = std::make_shared<DirNode>("sub");
        sub->add(text_file("last.txt", "3"));
        root->add(sub);
        const fs::path dest = base_ / c.name;
        fs::create_directories(dest);
        c.prepare(dest);
        const vfs::ExportReport report = vfs::export_node(root, dest, 0);
        EXPECT_EQ(file_text(dest / "first.txt"), "1");
        EXPECT_EQ(file_text(dest / "sub" / "last.txt"), "3");
        EXPECT_EQ(report.files, 2U);
        EXPECT_EQ(report.failed, 1U);
        ASSERT_EQ(report.failures.size(), 1U);
        EXPECT_EQ(report.failures[0].first, (dest / "bad.txt").string());
        EXPECT_NE(report.failures[0].second.find(c.reason), std::string::npos) << report.failures[0].second;
    }

    // A destination below a regular file cannot be had at all.
    auto root = std::make_shared<DirNode>("");
    root->add(text_file("first.txt", "1"));
    { std::ofstream(base_ / "plain") << "file"; }
    EXPECT_THROW(vfs::export_node(root, base_ / "plain" / "sub", 0), fs::filesystem_error);
}

// Memory streams together take at most the budget: the one that would pass
// it is a failure, named; a single stream over it is refused by name.
TEST_F(TreeExport, StreamsPastTheBudgetAreLeftOutAndCounted)
{
    auto root = std::make_shared<DirNode>("");
    for (const char* name : {"a.dmp", "b.dmp", "c.dmp"})
        root->add(std::make_shared<StreamFileNode>(name, std::make_shared<PatternStream>(40000)));
    root->add(text_file("notes.txt", "n"));
    const vfs::ExportReport report = vfs::export_node(root, base_ / "all", 100000, 90000);
    EXPECT_EQ(listing(base_ / "all"), (std::set<std::string>{"a.dmp", "b.dmp", "notes.txt"}));
    EXPECT_EQ(report.files, 3U);
    EXPECT_EQ(report.bytes, 80001U);
    EXPECT_EQ(report.failed, 1U);
    ASSERT_EQ(report.failures.size(), 1U);
    EXPECT_EQ(report.failures[0].first, (base_ / "all" / "c.dmp").string());
    EXPECT_NE(report.failures[0].second.find("40000 bytes of data would pass"), std::string::npos)
        << report.failures[0].second;
    EXPECT_THROW(vfs::export_node(vfs::resolve(root, "/a.dmp"), base_ / "one", 100000, 1000), orvik::Error);
}

// The export of `root` into `dest` run in a child process whose files may
// not grow past `limit` bytes, with SIGXFSZ ignored as the program does:
// the report as text, "files N\nfailed N\n" then "path\treason\n" per
// failure; empty when the child did not end normally.
std::string export_under_file_size_limit(const vfs::NodePtr& root, const fs::path& dest, std::uint64_t limit)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{limit, limit};
        std::string text;
        if (::setrlimit(RLIMIT_FSIZE, &cap) == 0) {
            try {
                const vfs::ExportReport report = vfs::export_node(root, dest, 1ULL << 40);
                text = "files " + std::to_string(report.files) + "\nfailed " + std::to_string(report.failed) + "\n";
                for (const auto& [path, reason] : report.failures)
                    text += path + "\t" + reason + "\n";
            } catch (const std::exception& e) {
                text = std::string("threw ") + e.what() + "\n";
            }
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return text;
}

// Past a file-size limit a file fails on its own (EFBIG): named, nothing of
// it left, and the export goes on; files within the limit are written.
TEST_F(TreeExport, FilesPastAFileSizeLimitFailAndTheRestIsWritten)
{
    constexpr std::uint64_t kLimit = 100000;
    struct FarData : orvik::StreamReader {
        std::uint64_t size() const override { return 1ULL << 24; }
        orvik::DataExtents data_extents() const override
        {
            return std::vector<orvik::DataExtent>{{10, 100}, {1ULL << 23, 4096}};
        }
        std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override
        {
            std::memset(buffer, 0x5a, length);
            return std::min(length, size() - std::min(size(), offset));
        }
    };
    auto root = std::make_shared<DirNode>("");
    root->add(text_file("a-first.txt", "1"));
    root->add(text_file("b-big.txt", pattern(3 * kLimit)));
    root->add(std::make_shared<StreamFileNode>("c-stream.raw", std::make_shared<PatternStream>(2 * kLimit)));
    root->add(std::make_shared<StreamFileNode>("d-far.raw", std::make_shared<FarData>()));
    auto sub = std::make_shared<DirNode>("e-sub");
    sub->add(text_file("last.txt", pattern(kLimit)));
    root->add(sub);

    const fs::path dest = base_ / "out";
    const std::string text = export_under_file_size_limit(root, dest, kLimit);
    ASSERT_FALSE(text.empty()) << "the child was killed (SIGXFSZ?) or failed";
    EXPECT_EQ(text.rfind("files 2\nfailed 3\n", 0), 0u) << text;
    for (const char* name : {"b-big.txt", "c-stream.raw", "d-far.raw"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(text.find((dest / name).string() + "\t"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(dest / name));
    }
    EXPECT_NE(text.find(std::strerror(EFBIG)), std::string::npos) << text;
    EXPECT_EQ(listing(dest), (std::set<std::string>{"a-first.txt", "e-sub/", "e-sub/last.txt"}));
    EXPECT_EQ(file_text(dest / "e-sub" / "last.txt"), pattern(kLimit));
}

// The command on guest-a: a view left out means an export that is not
// whole (status 1), as does a file cut by the file-size limit, which is
// named and removed while the rest of the folder is written.
TEST(CliExport, AViewLeftOutKeepsStatusZeroAndAFileNotWrittenGivesOne)
{
    TARVELIN_REQUIRE_CORPUS();
    using tarvelin::test::CliOptions;
    using tarvelin::test::CliResult;
    using tarvelin::test::corpus_args;
    using tarvelin::test::run_tarvelin;
    std::string pattern_text = (fs::temp_directory_path() / "tarvelin-export-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern_text.data()), nullptr);
    const fs::path tmp = pattern_text;
    struct Remove {
        fs::path path;
        ~Remove()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove{tmp};
    const fs::path raw = *tarvelin::test::corpus_dir() / "guest-a.raw";

    const fs::path whole = tmp / "whole";
    const CliResult left = run_tarvelin(corpus_args({"export", "/mem", whole.string()}));
    EXPECT_EQ(left.status, 0) << left.out << left.err;
    EXPECT_EQ(left.out.rfind("Exported /mem to: " + whole.string() + "\n", 0), 0u) << left.out;
    EXPECT_NE(left.out.find("  1 view(s) left out, larger than the data the dump holds:\n    " +
                            (whole / "kern_va.raw").string() + ": "),
              std::string::npos)
        << left.out;
    EXPECT_EQ(left.out.find("SKIPPED or FAILED"), std::string::npos) << left.out;
    EXPECT_EQ(fs::file_size(whole / "phys.raw"), fs::file_size(raw));

    // Far below the dump's size: phys.raw fails, the rest is written.
    CliOptions capped;
    capped.file_size_limit = 16ULL << 20;
    ASSERT_GT(fs::file_size(raw), *capped.file_size_limit);
    const fs::path cut = tmp / "cut";
    const CliResult small = run_tarvelin(corpus_args({"export", "/mem", cut.string()}), capped);
    EXPECT_EQ(small.status, 1) << "killed by SIGXFSZ? " << small.out << small.err;
    EXPECT_EQ(small.out.rfind("Export of /mem to " + cut.string() + " is INCOMPLETE\n", 0), 0u) << small.out;
    EXPECT_NE(small.out.find("  1 file(s) or folder(s) SKIPPED or FAILED and are not in the export:\n    " +
                             (cut / "phys.raw").string() + ": "),
              std::string::npos)
        << small.out;
    EXPECT_NE(small.out.find(std::strerror(EFBIG)), std::string::npos) << small.out;
    EXPECT_FALSE(fs::exists(cut / "phys.raw"));
    EXPECT_EQ(file_text(cut / "README.txt"), file_text(whole / "README.txt"));
    EXPECT_FALSE(file_text(cut / "README.txt").empty());
}

} // namespace
