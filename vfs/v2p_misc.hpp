#pragma once
// /misc/virt2phys and /misc/phys2virt: address questions answered by file
// name. Each directory stores only its README; every other name that parses
// as a hexadecimal address is answered by a file made for that one lookup
// (never stored, so listings show the README alone).
//
//   cat /misc/virt2phys/0xffffffffa7fb3580     kernel VA -> PA and strategy
//   cat /misc/phys2virt/48bb3580.txt           PA -> direct-map and image VAs

#include "vfs/vfs.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {
class Engine;
}

namespace orvik::linux {

// The "virt2phys" directory. The Engine must outlive it and its answers.
std::shared_ptr<vfs::DirNode> build_virt2phys_dir(const Engine& engine);
// The "phys2virt" directory. The Engine must outlive it and its answers.
std::shared_ptr<vfs::DirNode> build_phys2virt_dir(const Engine& engine);

// The address a translator file name stands for: an optional ".txt" suffix
// (any case) and "0x"/"0X" prefix around 1 to 16 hexadecimal digits.
std::optional<std::uint64_t> parse_hex_name(std::string_view name);

// The answer of virt2phys/<va>: the physical address behind a kernel
// virtual address and the strategy that found it, or why none did.
std::string render_virt2phys(const Engine& engine, std::uint64_t va);
// The answer of phys2virt/<pa>: the direct-map and kernel-image addresses
// through which the kernel sees a physical address.
std::string render_phys2virt(const Engine& engine, std::uint64_t pa);

// The README of both directories.
std::string v2p_readme();

} // namespace orvik::linux
