#pragma once
// Helpers for the process-memory checks on the synthetic process kernel:
// a kernel view that lists given processes, and a physical layer whose reads
// of one range fail as a damaged dump region does.

#include "base/error.hpp"
#include "memory/kernel_view.hpp"
#include "memory/physical_layer.hpp"
#include "symbols/isf_symbols.hpp"
#include "symbols/process_list.hpp"
#include "tests/support/procviews_kernel.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvelin::test {

// Owns the parsed ISF, the context and the process list a view points to.
struct IntegrityWorld {
    explicit IntegrityWorld(ProcViewsKernel& pk) : isf(pk.symbols()), context(pk.context()), layer(&pk.layer()) {}

    orvik::linux::KernelView view() const
    {
        auto v = orvik::linux::kernel_view_of(*layer, *isf, context);
        v.processes = &processes;
        return v;
    }

    std::unique_ptr<orvik::IsfSymbols> isf;
    orvik::linux::KernelContext context;
    const orvik::PhysicalLayer* layer;
    std::vector<orvik::linux::Process> processes;
};

// Reads touching [start, start + length) throw orvik::Error.
class FailingRangeLayer : public orvik::PhysicalLayer {
public:
    FailingRangeLayer(const orvik::PhysicalLayer& inner, std::uint64_t start, std::uint64_t length)
        : inner_(inner), start_(start), end_(start + length)
    {
    }
    std::uint64_t max_address() const override { return inner_.max_address(); }
    std::uint64_t read(std::uint64_t address, void* buffer, std::uint64_t length) const override
    {
        if (address < end_ && address + length > start_)
            orvik::throw_error("damaged frame holding {:#x}", address);
        return inner_.read(address, buffer, length);
    }
    const std::string& format_name() const override { return inner_.format_name(); }
    const std::string& source_name() const override { return inner_.source_name(); }
    std::vector<Range> ranges() const override { return inner_.ranges(); }

private:
    const orvik::PhysicalLayer& inner_;
    std::uint64_t start_;
    std::uint64_t end_;
};

} // namespace tarvelin::test
