#pragma once
// Access to the real guest dumps and their ground truth for integration tests.
//
// The dumps live outside the source tree: the corpus scripts beside the
// project (../shared/corpus) materialise them into a cache folder on first
// use. Tests call TARVELIN_REQUIRE_CORPUS() and are skipped, with a visible
// message, when the corpus is not available.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin::test {

// Folder of the materialised guest-a dumps (holding guest-a.raw, truth/ ...),
// or empty with the reason in `why` when the corpus cannot be had: the
// dumps are neither materialised nor fetchable, or the corpus ISF is absent.
std::optional<std::filesystem::path> corpus_dir(std::string* why = nullptr);

// Folder of another materialised guest ("guest-c": holding guest-c.raw,
// truth/ ...), fetched on first use like guest-a; empty with the reason in
// `why` when it cannot be had.
std::optional<std::filesystem::path> corpus_guest_dir(const std::string& guest, std::string* why = nullptr);

// The dump of a kernel before its first user process
// (early-boot/before-init.elf in the corpus cache, which scripts/test.sh
// unpacks), or empty with the reason in `why` when it or the corpus ISF is
// absent.
std::optional<std::filesystem::path> early_boot_dump(std::string* why = nullptr);

// An honest dump of the sample machine at an awkward moment
// (moments/<name> in the corpus cache, e.g. "live-32-pieces.raw", which
// scripts/test.sh unpacks), or empty with the reason in `why`.
std::optional<std::filesystem::path> moment_dump(const std::string& name, std::string* why = nullptr);

// The project's shared inputs beside the source tree (TARVELIN_SHARED_DIR
// when set), and the crafted hostile inputs kept there.
std::filesystem::path shared_dir();
std::filesystem::path hostile_dir();

// The ISF of the guest kernel shipped with the corpus.
std::filesystem::path corpus_isf();

// The raw dump of the stopped sample machine that scripts/make-sample-dump.sh
// made in its default folder (the one its --print-dir names: 256 MiB, 2
// vCPUs), when that machine ran the corpus ISF's kernel; empty with the
// reason in `why` when it is not made (scripts/test.sh makes it before the
// tests where QEMU is installed) or ran another kernel.
std::optional<std::filesystem::path> made_sample_dump(std::string* why = nullptr);

// The four formats of one snapshot, in the order raw, elf, lime, avml.
std::vector<std::filesystem::path> corpus_dumps();

std::string read_file(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);

// truth/proc/kallsyms as name -> address (first occurrence of each name).
std::map<std::string, std::uint64_t> truth_kallsyms();
// A "key value" text file (truth/kaslr.txt style) or a TSV as key -> rest.
std::map<std::string, std::string> truth_kv(const std::filesystem::path& path);

} // namespace tarvelin::test

#define TARVELIN_REQUIRE_CORPUS()                                                        \
    do {                                                                                 \
        std::string why_;                                                                \
        if (!::tarvelin::test::corpus_dir(&why_))                                        \
            GTEST_SKIP() << "corpus not available: " << why_;                            \
    } while (0)
