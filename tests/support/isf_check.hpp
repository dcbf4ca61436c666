#pragma once
// Running the shared ISF consistency checker (isf_check.py in the shared
// folder's tools: $TARVELIN_SHARED_DIR, else ../shared beside the project)
// on a written ISF file, as other ISF readers would judge it.

#include <filesystem>
#include <string>

namespace tarvelin::test {

struct IsfCheckRun {
    bool ran = false;       // false: python3 or the script is absent (`skip` says which)
    std::string skip;       // why the checker could not run
    bool ok = false;        // the checker printed "isf_check: ok" and exited 0
    std::string output;     // everything it printed
};

// `typed`: symbols that must exist and carry a whole type (the checker's
// --typed list), comma-separated; empty for none.
IsfCheckRun run_isf_check(const std::filesystem::path& isf, const std::string& typed = {});

} // namespace tarvelin::test
