// The tests' side of fault injection: the environment that preloads the
// layer (fault_shim.cpp, which documents the rules) into a program under
// test. Expected error texts come from testsupport::error_text.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

namespace faultinjection {

// Path of the layer, from FAULT_SHIM; empty where it was not built.
inline std::string library()
{
    const char *path = getenv("FAULT_SHIM");
    return path ? path : "";
}

// Preloading works only on programs that run natively, on this host's
// dynamically linked C library, not behind an emulator.
inline bool available() { return !library().empty() && testsupport::launcher().empty(); }

// Environment entries for the program under test: it loads the layer and
// fails as the rules say.
inline std::vector<std::string> environment(const std::string &rules)
{
    return {"LD_PRELOAD=" + library(), "FAULTS=" + rules};
}

}  // namespace faultinjection
