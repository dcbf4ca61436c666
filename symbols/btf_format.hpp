#pragma once
// Constants of the kernel's BTF type format (include/uapi/linux/btf.h),
// shared by the blob probe, the converter and their tests.

#include <cstdint>

namespace orvik::btf {

inline constexpr std::uint16_t kMagic = 0xEB9F;

// The kind of a type record: bits 24-28 of its info word.
enum Kind : std::uint32_t {
    kVoid = 0,
    kInt = 1,
    kPtr = 2,
    kArray = 3,
    kStruct = 4,
    kUnion = 5,
    kEnum = 6,
    kFwd = 7,
    kTypedef = 8,
    kVolatile = 9,
    kConst = 10,
    kRestrict = 11,
    kFunc = 12,
    kFuncProto = 13,
    kVar = 14,
    kDatasec = 15,
    kFloat = 16,
    kDeclTag = 17,
    kTypeTag = 18,
    kEnum64 = 19,
};

} // namespace orvik::btf
