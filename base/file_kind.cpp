#include "base/file_kind.hpp"

#include <sys/stat.h>

namespace orvik {

FileKind file_kind(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FileKind::Missing;
    if (S_ISREG(st.st_mode))
        return FileKind::Regular;
    if (S_ISDIR(st.st_mode))
        return FileKind::Directory;
    if (S_ISBLK(st.st_mode))
        return FileKind::BlockDevice;
    if (S_ISCHR(st.st_mode))
        return FileKind::CharDevice;
    if (S_ISFIFO(st.st_mode))
        return FileKind::Fifo;
    if (S_ISSOCK(st.st_mode))
        return FileKind::Socket;
    return FileKind::Other;
}

std::string_view file_kind_name(FileKind kind)
{
    switch (kind) {
    case FileKind::Missing: return "missing";
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a directory";
    case FileKind::BlockDevice: return "a block device";
    case FileKind::CharDevice: return "a character device";
    case FileKind::Fifo: return "a FIFO";
    case FileKind::Socket: return "a socket";
    case FileKind::Other: return "not a regular file";
    }
    return "not a regular file";
}

} // namespace orvik
