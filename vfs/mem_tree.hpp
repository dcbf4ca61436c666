#pragma once
// /mem: the raw memory windows (the physical address space and the kernel
// half of the virtual address space) and their README.

#include "vfs/vfs.hpp"

#include <memory>
#include <string>

namespace orvik {
class Engine;
class PhysicalLayer;
} // namespace orvik

namespace orvik::vfs {

// The "mem" directory: phys.raw (a PhysRawStream of the Engine's layer),
// kern_va.raw (a KernVaRawStream of the Engine) and README.txt. The Engine
// must outlive the directory's files.
std::shared_ptr<DirNode> build_mem_dir(const Engine& engine);

// The /mem README with the layer's format, source and size filled in.
std::string format_mem_readme(const PhysicalLayer& layer);

} // namespace orvik::vfs
