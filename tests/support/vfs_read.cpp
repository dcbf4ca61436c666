#include "tests/support/vfs_read.hpp"

namespace tarvelin::test {

std::string read_node(const orvik::vfs::NodePtr& node)
{
    if (!node)
        return "<missing>";
    const std::uint64_t size = node->size();
    std::string out(size, '\0');
    out.resize(node->read(0, out.data(), size));
    return out;
}

} // namespace tarvelin::test
