#pragma once
// Reading a node of the file tree whole, for tests that compare a file's
// text with the guests' truth.

#include "vfs/vfs.hpp"

#include <string>

namespace tarvelin::test {

// The whole content of `node`; "<missing>" when there is no node.
std::string read_node(const orvik::vfs::NodePtr& node);

} // namespace tarvelin::test
