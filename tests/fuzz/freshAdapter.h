#pragma once

// An adapter object of its own for each input, for targets whose inputs
// change what the object keeps (its drive list) or whose property is the
// construction itself. The pause that the constructor makes after the reset
// gives a real adapter time to settle and would dominate every input; the
// binaries that link freshAdapter.cpp skip it (the linker's --wrap of
// nanosleep) while freshAdapter builds, and no other pause.

#include <memory>

#include "bus.h"
#include "skelda.h"

namespace fuzz_support {

// Final, so that it may be destroyed through its own type: the adapter
// object's destructor is not virtual.
class FreshAdapter final : public zelvik::Skelda {
public:
    using Skelda::Skelda;
};

// Throws what the constructor throws.
std::unique_ptr<FreshAdapter> freshAdapter(zelvik::SkeldaBaudrate_E rate, bool verbose,
                                           std::shared_ptr<zelvik::Bus> bus);

}  // namespace fuzz_support
