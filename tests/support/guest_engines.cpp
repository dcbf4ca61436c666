#include "tests/support/guest_engines.hpp"

#include "tests/support/corpus.hpp"
#include "tests/support/vfs_read.hpp"
#include "vfs/vfs.hpp"

namespace tarvelin::test {

std::string GuestEngine::file(const std::string& path) const
{
    return read_node(orvik::vfs::resolve(engine->root, path));
}

std::map<std::string, GuestEngine>& GuestEnginesTest::guests()
{
    static std::map<std::string, GuestEngine> opened;
    return opened;
}

void GuestEnginesTest::SetUpTestSuite()
{
    for (const char* name : {"guest-a", "guest-c"}) {
        const auto dir = name == std::string("guest-a") ? corpus_dir() : corpus_guest_dir(name);
        if (!dir)
            continue;
        orvik::Engine::Options options;
        options.dump = *dir / (std::string(name) + ".raw");
        options.symbols = corpus_isf();
        guests()[name] = GuestEngine{*dir, orvik::Engine::create(options)};
    }
}

void GuestEnginesTest::TearDownTestSuite() { guests().clear(); }

const GuestEngine* GuestEnginesTest::guest(const std::string& name)
{
    const auto it = guests().find(name);
    return it == guests().end() ? nullptr : &it->second;
}

} // namespace tarvelin::test
