#pragma once
// The bytes a JSON reader gets back from a string member of the exports:
// its "<key>_base64" sibling decoded when there is one (the bytes were no
// UTF-8), else the string's own text.

#include "base/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tarvelin::test {

inline std::string json_bytes_of(const nlohmann::json& object, const std::string& key)
{
    if (const auto raw = object.find(key + "_base64"); raw != object.end()) {
        const std::optional<std::string> bytes = orvik::decode_base64(raw->get<std::string>());
        EXPECT_TRUE(bytes.has_value()) << raw->dump();
        return bytes.value_or("");
    }
    return object.at(key).get<std::string>();
}

} // namespace tarvelin::test
