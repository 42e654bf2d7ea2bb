// OutputFolder.h — what the engine adds to the output folder declared in the
// public header: a switch for the tests.
#pragma once

#include "karvex/Extraction.h"

namespace karvex {

// For tests: folders opened while this is on write every picture under a
// hidden temporary name, as they do on a system without /proc.
void ForceNamedTemporaryFiles(bool force);

}  // namespace karvex
