#include "app/stdout_writer.hpp"

#include "base/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvik::cli {

void write_stdout(const void* data, std::size_t size)
{
    if (size != 0 && std::fwrite(data, 1, size, stdout) != size)
        throw_error("cannot write to standard output: {}", std::strerror(errno));
}

void flush_stdout()
{
    if (std::fflush(stdout) != 0)
        throw_error("cannot write to standard output: {}", std::strerror(errno));
}

} // namespace orvik::cli
