// FileSystemPass.h — the pictures the input's file systems record, each
// checked, before the walk carves the rest (WalkOptions::file_systems).
//
// The layout is read (ReadVolume), every file of every file system that
// starts as a JPEG stream is listed with where its bytes lie
// (ListRecordedPictures), and each one's bytes are read through the run's
// input and fed to the validator: intact when they decode as a stream from
// their first byte through an end marker, whatever the file holds after it;
// not checked (with the reason) when coded in a way the validator does not
// read (arithmetic, lossless, hierarchical, …); otherwise damaged, with
// the validator's problem and the offset in the input where the stream broke
// ("the file ends before the end marker" at the file's end when it runs out
// first). A deleted file whose clusters were
// allocated again is damaged whatever its bytes read as ("its clusters now
// belong to another file", at its first byte), and so is a file of which only
// a part is located ("its file system locates only … bytes", at the end of
// the located part).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "input/StopRequest.h"
#include "karvex/Extraction.h"

namespace karvex {

// Reads the layout of the first `data_size` bytes of `input` into `volume`,
// then hands each recorded picture, checked, to `found` in the order listed
// (see ListRecordedPictures), until `stop` is requested. Throws
// ExtractionError when the input cannot be read.
void ForEachRecordedPicture(const InputFile& input, std::int64_t data_size, StopRequest& stop,
                            Volume& volume, const std::function<void(Picture&)>& found);

// Sets the verdict of `picture` (whose bytes are start … end + 1, or its
// fragments) from its bytes in `input`, read from the first until the
// verdict is known. Leaves it unchanged when `stop` is requested first.
void CheckRecordedPicture(const InputFile& input, Picture& picture, StopRequest& stop);

}  // namespace karvex
