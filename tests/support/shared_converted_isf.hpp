#pragma once
// The ISF the program converts from a dump's own BTF and kallsyms when it
// has no other, made once per dump and per build of the tests and kept in
// the build folder. A conversion of a real kernel takes many seconds, and
// ctest runs every test in a process of its own: the tests that read a dump
// through the converted ISF, and are not about the conversion itself, take
// it from here. The first process that asks converts under a file lock;
// the others wait for it and read its file.

#include <filesystem>
#include <string>

namespace tarvelin::test {

struct SharedConvertedIsf {
    std::filesystem::path path; // empty when the conversion failed
    std::string error;          // why, when it failed
};

// The ISF converted from `dump` by the program's own symbol chain, in a
// world where no other ISF can be found (so the chain converts the BTF with
// the dump's kallsyms, as on a user's first run). Kept under `root`
// (default: <test program's folder>/converted-isf), keyed by the dump (path,
// size, modification time), this test program (a rebuilt one converts
// again) and the converter's version; what an earlier key of the same dump
// path left there is removed.
SharedConvertedIsf shared_converted_isf(const std::filesystem::path& dump, const std::filesystem::path& root = {});

} // namespace tarvelin::test
