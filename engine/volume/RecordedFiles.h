// RecordedFiles.h — the files a volume's file systems record whose content
// starts as a JPEG stream, and where in the input that content lies.
//
// The Sleuth Kit's library lists every file of each file system, live or
// deleted (including the records no folder names any more), and says where
// each one's content lies: its runs of clusters (NTFS keeps a deleted file's
// runs; ext2 keeps a deleted file's block numbers; for a deleted FAT or exFAT
// file whose chain is gone, the library takes its first cluster and the free
// clusters after it, as the file system would have allocated them). A file
// is listed when its content is stored plainly (not resident in its record,
// compressed, encrypted or sparse), at least its first cluster is located
// inside the input, and it claims to be a JPEG: its first bytes are FF D8 FF,
// or its name ends in .jpg, .jpeg, .jpe or .jfif (any case). A deleted file
// some of whose clusters the file system has since allocated again holds
// another file's bytes there: its bytes are no claim then, only its name,
// and it is listed as reused. A file whose later clusters the library cannot
// locate (a file running past the end of a cut-short image, a deleted FAT
// file whose first cluster was reused) is listed with the part it locates.
// Nothing is checked beyond that.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "input/StopRequest.h"
#include "karvex/Extraction.h"
#include "volume/TskImage.h"

namespace karvex {

struct RecordedContent {
  RecordedFile record;
  // The file's bytes that are located, in order from its first, runs
  // adjacent in the input joined: their lengths add up to record.size, or to
  // less when only part of it is located.
  std::vector<Fragment> fragments;
  // A deleted file some of whose clusters now belong to another file.
  bool reused = false;
  std::int64_t Located() const {
    std::int64_t total = 0;
    for (const Fragment& fragment : fragments) total += fragment.length;
    return total;
  }
};

// Hands `listed` the files of every file system of `volume` (as ReadVolume
// read it from the first `data_size` bytes of `input`) that start as a JPEG
// stream, one by one as the library comes to them, in the order it lists
// them, partition by partition: a folder's files, then its subfolders',
// deleted ones among them; then the records that no folder names. A file
// reached under several names (hard links) is listed once; a deleted name
// whose record now serves another file is not listed. Ends early when `stop`
// is requested, also inside the library's long reads (a search of a FAT
// volume's free clusters for lost folders reads them all): its reads of the
// input fail from then on. Throws ExtractionError when the input cannot be
// read, after what was listed before.
// `folders_walked`, when given, is called with each partition's index once
// its folders are walked, before its records no folder names are searched
// for.
void ListRecordedPictures(const InputFile& input, std::int64_t data_size, const Volume& volume,
                          StopRequest& stop, const std::function<void(RecordedContent&)>& listed,
                          const std::function<void(std::size_t)>& folders_walked = {});
// The same through `image` (made with `stop`), which read `volume`
// (ReadVolume(TskImage&)): what the library read for the layout is found
// in its read cache.
void ListRecordedPictures(TskImage& image, const Volume& volume, StopRequest& stop,
                          const std::function<void(RecordedContent&)>& listed,
                          const std::function<void(std::size_t)>& folders_walked = {});

}  // namespace karvex
