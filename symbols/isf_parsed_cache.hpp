#pragma once
// A parsed ISF kept beside the user's caches in a compact binary form, so
// that the next start-up with the same ISF file skips the xz decode and the
// JSON parse (most of a start-up on a small dump).
//
// The binary file is named after the source file's identity (device, inode,
// size, modification and change times, CRC-32C of the bytes): replacing or
// editing the ISF makes a new name, and the old entry is never read again
// (the folder keeps the most recently written entries only). Its body is
// checked by a CRC-32C and every count and length is bounded by the bytes
// that remain, so a damaged cache entry is a miss, never a wrong answer.

#include "symbols/isf_symbols.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The binary form of a loaded ISF (header, CRC-32C and body).
std::vector<std::uint8_t> encode_parsed_isf(const IsfSymbols& isf, std::string_view source_key);

// The ISF encoded by encode_parsed_isf for the same `source_key`; empty when
// the bytes are damaged, of another format version or of another source.
std::unique_ptr<IsfSymbols> decode_parsed_isf(const std::uint8_t* data, std::size_t size,
                                              std::string_view source_key);

// The identity of an ISF file as the cache names it; empty when the file
// cannot be examined.
std::optional<std::string> parsed_isf_source_key(const std::filesystem::path& isf_path);

// IsfSymbols::load(isf_path) through the cache folder `cache_dir`: a valid
// entry is read instead of the document; otherwise the document is loaded
// (same errors as IsfSymbols::load) and an entry is written for the next
// time. An empty `cache_dir` loads the document directly. Failing to read
// or write the cache is never an error.
std::unique_ptr<IsfSymbols> load_isf_with_parsed_cache(const std::filesystem::path& isf_path,
                                                       const std::filesystem::path& cache_dir);

// The per-user folder of parsed ISF files ($XDG_CACHE_HOME/orvik/isf-parsed
// or its HOME fallback); empty when neither is set or
// $ORVIK_NO_PARSED_ISF_CACHE is set to a non-empty value.
std::filesystem::path default_parsed_isf_cache_dir();

} // namespace orvik
