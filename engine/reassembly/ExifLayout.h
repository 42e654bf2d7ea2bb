// ExifLayout.h — whether a picture's Exif segments hold together.
//
// The bytes of a header segment are not entropy-coded: any bytes decode, and
// a fragment that ends inside a long Exif segment (a maker note, comments, a
// thumbnail) shows only by the segment lengths where the next marker must
// stand, not which cluster boundary the fragment ended at, nor whether the
// clusters put in between are the segment's own. The segment's TIFF
// structure says more: the image file directories stand where the offsets
// before them point, each a count of twelve-byte entries of known types whose
// values lie inside the segment, and the thumbnail that the second directory
// points at is a picture of its own that decodes to its end marker. Bytes
// shifted by a cluster, or another file's, seldom keep that.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "karvex/Extraction.h"
#include "reassembly/ByteSource.h"

namespace karvex {

// Checks the Exif segments that lie wholly in `stream` (a picture's bytes
// from its start marker on, as far as they are known). False only when one
// of them is broken: a directory where no directory can stand, an entry of
// no known type or whose value lies outside the segment, or a thumbnail that
// does not decode. Segments of other kinds, and what cannot be read, pass.
bool ExifHolds(std::span<const std::uint8_t> stream);

// The same for the picture's headers read through `fragments`, in order.
bool ExifHolds(ByteSource& source, const std::vector<Fragment>& fragments);

}  // namespace karvex
