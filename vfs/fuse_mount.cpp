#include "vfs/fuse_mount.hpp"

#include "base/heap_tuning.hpp"
#include "base/log.hpp"
#include "vfs/engine.hpp"
#include "vfs/vfs.hpp"

#include <fuse.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <string>

namespace orvik::mount {

namespace {

// Private data of the mount: what the callbacks reach through
// fuse_get_context().
// The largest read one request carries (libfuse buffers at most 1 MiB of
// data per request).
constexpr unsigned kMaxRead = 1024 * 1024;

struct MountContext {
    const Engine* engine = nullptr;
};

const Engine* current_engine()
{
    const fuse_context* ctx = fuse_get_context();
    if (ctx == nullptr || ctx->private_data == nullptr)
        return nullptr;
    return static_cast<const MountContext*>(ctx->private_data)->engine;
}

// Looks a FUSE path up from the root: backslashes become slashes, trailing
// slashes go, an empty path is the root.
vfs::NodePtr resolve_node(const char* path)
{
    const Engine* engine = current_engine();
    if (engine == nullptr || !engine->root)
        return nullptr;
    if (path == nullptr || *path == '\0')
        return engine->root;
    std::string p(path);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/")
        return engine->root;
    return vfs::resolve(engine->root, p);
}

// The attributes of a node; `for_listing` sizes files with size_hint().
void fill_stat(struct stat* st, vfs::Node& node, bool for_listing)
{
    std::memset(st, 0, sizeof(*st));
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_ino = static_cast<ino_t>(reinterpret_cast<std::uintptr_t>(&node) >> 4);
    st->st_blksize = 4096;
    if (node.kind == vfs::NodeKind::Directory) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return;
    }
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    std::uint64_t size = 0;
    try {
        size = for_listing ? node.size_hint() : node.size();
    } catch (const std::exception& e) {
        log::warn("[FUSE] size() threw for '{}': {}", node.name, e.what());
        size = 0;
    } catch (...) {
        log::warn("[FUSE] size() threw for '{}': {}", node.name, "unknown exception");
        size = 0;
    }
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
}

int orvik_getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/)
{
    try {
        const vfs::NodePtr node = resolve_node(path);
        if (!node)
            return -ENOENT;
        fill_stat(st, *node, false);
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

int orvik_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t /*offset*/,
                  fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/)
{
    try {
        const vfs::NodePtr node = resolve_node(path);
        if (!node)
            return -ENOENT;
        if (node->kind != vfs::NodeKind::Directory)
            return -ENOTDIR;
        filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        for (const vfs::DirEntry& entry : node->list()) {
            struct stat st;
            fill_stat(&st, *entry.node, true);
            if (filler(buffer, entry.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
                break;
        }
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

// Reads of a stream file (physical memory, the kernel's address space, a
// process core) skip the kernel's page cache: the request comes with the
// reader's own size, up to kMaxRead, instead of read-ahead windows of
// 128 KiB, and the bytes are copied once into the reader's buffer.
bool direct_io_node(vfs::Node& node) { return dynamic_cast<vfs::StreamFileNode*>(&node) != nullptr; }

int orvik_open(const char* path, fuse_file_info* fi)
{
    try {
        vfs::NodePtr node = resolve_node(path);
        if (!node)
            return -ENOENT;
        if (node->kind != vfs::NodeKind::File)
            return -EISDIR;
        if ((fi->flags & O_ACCMODE) != O_RDONLY)
            return -EROFS;
        fi->direct_io = direct_io_node(*node) ? 1 : 0;
        // The handle owns a reference until release.
        fi->fh = reinterpret_cast<std::uint64_t>(new vfs::NodePtr(std::move(node)));
        return 0;
    } catch (...) {
        return -ENOENT;
    }
}

int orvik_read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    const auto* handle = fi != nullptr ? reinterpret_cast<const vfs::NodePtr*>(fi->fh) : nullptr;
    if (handle == nullptr || !*handle || (*handle)->kind != vfs::NodeKind::File || offset < 0)
        return -EINVAL;
    vfs::Node& node = **handle;
    try {
        const std::uint64_t total = node.size();
        const auto start = static_cast<std::uint64_t>(offset);
        if (start >= total)
            return 0;
        const std::uint64_t n = std::min<std::uint64_t>(size, total - start);
        const std::uint64_t got = node.read(start, buffer, n);
        if (got < n) {
            std::memset(buffer + got, 0, n - got);
            return static_cast<int>(n);
        }
        return static_cast<int>(got);
    } catch (const std::exception& e) {
        log::warn("[FUSE] read threw for '{}': {}", node.name, e.what());
        return -EIO;
    } catch (...) {
        log::warn("[FUSE] read threw for '{}': {}", node.name, "unknown exception");
        return -EIO;
    }
}

void* orvik_init(fuse_conn_info* conn, fuse_config* /*cfg*/)
{
    conn->max_readahead = kMaxRead;
    // libfuse sizes each request from max_write (max_pages); a read-only
    // mount takes the largest reads libfuse can buffer.
    conn->max_write = kMaxRead;
    const fuse_context* ctx = fuse_get_context();
    return ctx != nullptr ? ctx->private_data : nullptr;
}

int orvik_release(const char* /*path*/, fuse_file_info* fi)
{
    if (fi != nullptr) {
        delete reinterpret_cast<vfs::NodePtr*>(fi->fh);
        fi->fh = 0;
    }
    return 0;
}

int orvik_statfs(const char* /*path*/, struct statvfs* st)
{
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = 4194304;
    st->f_files = 1048576;
    st->f_namemax = 255;
    return 0;
}

} // namespace

std::vector<std::string> build_fuse_argv(const std::string& mount_point)
{
    return {"tarvelin", "-f", "-s", "-o", "ro,default_permissions", mount_point};
}

int run_fuse_mount(const Engine& engine, const std::string& mount_point)
{
    fuse_operations ops;
    std::memset(&ops, 0, sizeof(ops));
    ops.getattr = orvik_getattr;
    ops.readdir = orvik_readdir;
    ops.open = orvik_open;
    ops.read = orvik_read;
    ops.release = orvik_release;
    ops.statfs = orvik_statfs;
    ops.init = orvik_init;

    const std::vector<std::string> args = build_fuse_argv(mount_point);
    // libfuse may permute its argument vector; it gets copies it can own.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(::strdup(a.c_str()));
    argv.push_back(nullptr);

    MountContext context;
    context.engine = &engine;

    // libfuse allocates and frees a buffer of the request's size for every
    // read: keep those in the heap rather than mapping each one afresh.
    reuse_request_buffers(kMaxRead + 4096);
    log::status("Mounted at {}; press Ctrl+C to unmount.", mount_point);
    const int result =
        fuse_main_real(static_cast<int>(args.size()), argv.data(), &ops, sizeof(ops), &context);
    for (char* a : argv)
        std::free(a);
    return result;
}

} // namespace orvik::mount
