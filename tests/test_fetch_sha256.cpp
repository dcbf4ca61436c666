#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256, StandardExampleVectors)
{
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvik::sha256_hex(c.input), c.hex) << "input length " << c.input.size();
}

// Lengths around the padding boundaries: 55 bytes still fit the length in the
// last block, 56 and 63 need an extra block, 64 and 119 cross a block.
TEST(Sha256, PaddingBoundaries)
{
    struct Case {
        std::size_t length;
        const char* hex;
    };
    const Case cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvik::sha256_hex(std::string(c.length, 'a')), c.hex) << c.length;
}

TEST(Sha256, IncrementalUpdatesMatchOneShot)
{
    std::string data;
    for (int i = 0; i < 1000; ++i)
        data.push_back(static_cast<char>(i * 37 + 11));
    const std::string expected = orvik::sha256_hex(data);
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        orvik::Sha256 hasher;
        for (std::size_t at = 0; at < data.size(); at += piece)
            hasher.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(orvik::to_hex(hasher.digest()), expected) << "pieces of " << piece;
    }
}

} // namespace
