#pragma once
// A test suite over Engines of the real guests: guest-a and guest-c, each
// opened once per suite from its raw dump with the corpus ISF. A guest that
// cannot be had is left out and its tests skip.

#include "vfs/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace tarvelin::test {

struct GuestEngine {
    std::filesystem::path dir; // the materialised guest (dumps, truth/)
    std::unique_ptr<orvik::Engine> engine;

    // The whole content of a file of the tree; "<missing>" when absent.
    std::string file(const std::string& path) const;
};

class GuestEnginesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // Null when the guest is not available.
    static const GuestEngine* guest(const std::string& name);

private:
    static std::map<std::string, GuestEngine>& guests();
};

} // namespace tarvelin::test

#define REQUIRE_GUEST(var, name)                                                                                     \
    const ::tarvelin::test::GuestEngine* var = guest(name);                                                          \
    if (!var)                                                                                                        \
    GTEST_SKIP() << name << " not available"
