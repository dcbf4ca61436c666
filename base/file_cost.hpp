#pragma once
// How expensive a generated file is, and when the warm-up may make it.

#include <cstdint>

namespace orvik {

// Values of FileCost::category; the warm-up mask has bit (1 << category).
struct WarmCategory {
    static constexpr std::int32_t None = 0;
    static constexpr std::int32_t SystemInfo = 1;
    static constexpr std::int32_t ThreatHunt = 2;
    static constexpr std::int32_t PerProcess = 3;
    static constexpr std::int32_t Yara = 4;
};

// How expensive a file is to produce and keep, and when it may be warmed.
struct FileCost {
    // 0 cheap (a listing may generate the file to show its true size),
    // 1 normal, 2 expensive.
    std::int32_t tier = 1;
    // 1 the result is large; 0 otherwise.
    std::int32_t memory = 0;
    // Warm-up category, see WarmCategory.
    std::int32_t category = 0;
};

} // namespace orvik
