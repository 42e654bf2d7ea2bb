// ScanScript.h — whether a picture's scans code every coefficient in full.
//
// A progressive picture may end after any of its scans: the stream decodes,
// and only the detail its missing scans held is gone. A path through foreign
// clusters that happens to end a scan at its last MCU and then meets an end
// marker is such a picture; the stored photo it was taken for is not (every
// encoder writes a whole script). The scan headers say which coefficients
// each scan codes and to which bit: every component's coefficients 0 to 63
// must have been coded down to their last bit when the end marker comes.
#pragma once

#include <vector>

#include "karvex/Extraction.h"
#include "reassembly/ByteSource.h"

namespace karvex {

// Reads the stream through `fragments`, in order, from its start marker.
// False only when its headers read cleanly and a component's coefficient is
// left uncoded or unrefined at the end marker; true otherwise (a stream it
// cannot follow is left to the check that decoded it).
bool CodesEveryCoefficient(ByteSource& source, const std::vector<Fragment>& fragments);

}  // namespace karvex
