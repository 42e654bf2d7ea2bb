// ImageFile.h — copying one picture out of the input into a picture file.
//
// The bytes are copied from the input file on disk (not from the walk's
// window) into a file of the output folder that gets its picture name only
// when complete: no file is ever replaced, a name taken meanwhile (even by a
// dangling symlink) moves the picture on to the next name, and on a failure
// or a stop nothing is left behind, neither under a picture's name nor under
// a temporary one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "input/Pacer.h"
#include "karvex/Extraction.h"
#include "output/OutputFolder.h"
#include "output/RecordedPath.h"

namespace karvex {

// The names a picture file may take, in the order they are tried: a picture
// is put in place under the first one no directory entry holds.
class PictureName {
 public:
  // Picture n of a run: image<n>.jpg, image-rename-pls-<n>.jpg,
  // image-rename-pls-<n>-2.jpg, -3, …
  static PictureName Numbered(std::int64_t n);
  // A file's own name (one component): DSC_0042.JPG,
  // DSC_0042-rename-pls.JPG, DSC_0042-rename-pls-2.JPG, … (the suffix goes
  // before the extension, or at the end of a name without one).
  static PictureName Recorded(std::string name);

  // The k-th name tried, k = 0, 1, …
  std::string Candidate(std::int64_t k) const;

 private:
  std::int64_t number_ = 0;
  std::string stem_;       // a recorded name: what comes before the suffix
  std::string extension_;  // and after it, with its dot
  bool recorded_ = false;
};

// Copies bytes start … end + 1 of `input` into `folder` as picture `n`, named
// as ChooseImageName says at the moment it is put in place, and returns the
// path written, telling `pacer` of every block copied. Returns nothing,
// having written nothing, when a stop is requested before the last block is
// copied. Throws ExtractionError, also when the input holds fewer bytes than
// asked.
std::optional<std::filesystem::path> CopyPicture(const InputFile& input, std::int64_t start,
                                                 std::int64_t end, OutputFolder& folder,
                                                 std::int64_t n, Pacer& pacer);

// The same for a picture stored in fragments: their bytes one after the other.
std::optional<std::filesystem::path> CopyPicture(const InputFile& input,
                                                 std::span<const Fragment> fragments,
                                                 OutputFolder& folder, std::int64_t n,
                                                 Pacer& pacer);

// The same under the first free one of `name`'s names.
std::optional<std::filesystem::path> CopyPicture(const InputFile& input,
                                                 std::span<const Fragment> fragments,
                                                 OutputFolder& folder, const PictureName& name,
                                                 Pacer& pacer);

// A picture's bytes copied ahead of their turn into a file of an output
// folder that has no name (an unnamed file), to be put in place later under
// the name its turn gives, or dropped. Destroyed unplaced, it leaves nothing.
class UnnamedCopy {
 public:
  UnnamedCopy(UnnamedCopy&& other) noexcept;
  UnnamedCopy& operator=(UnnamedCopy&& other) noexcept;
  UnnamedCopy(const UnnamedCopy&) = delete;
  UnnamedCopy& operator=(const UnnamedCopy&) = delete;
  ~UnnamedCopy();

 private:
  friend std::optional<UnnamedCopy> CopyUnnamed(const InputFile&, std::span<const Fragment>,
                                                OutputFolder&, Pacer&);
  friend std::optional<std::filesystem::path> PutInPlace(UnnamedCopy&, OutputFolder&,
                                                         const PictureName&);
  explicit UnnamedCopy(int fd) : fd_(fd) {}
  int fd_;
};

// Copies the bytes of the picture made of `fragments` into an unnamed file of
// `folder`. Returns nothing, leaving nothing, when the folder has no unnamed
// files, on a stop, and on any failure: copying it in its turn (CopyPicture)
// then meets and reports what there is to report.
std::optional<UnnamedCopy> CopyUnnamed(const InputFile& input, std::span<const Fragment> fragments,
                                       OutputFolder& folder, Pacer& pacer);

// Puts `copy` in place in `into` under the first free one of `names`, as
// CopyPicture would have at this moment, and returns the path. Returns
// nothing, having named nothing, when it cannot be put there (another file
// system, or any other failure but a name taken): the picture is then to be
// copied in its turn.
std::optional<std::filesystem::path> PutInPlace(UnnamedCopy& copy, OutputFolder& into,
                                                const PictureName& names);

// The picture a file system records (its bytes start … end + 1, or its
// fragments) copied under `path` inside `folder`: each of its folders made
// or opened within the one before, then the file put in place under the
// first free one of its name's names. The folders made stay on a stop or a
// failure; the picture file is there only when the copy is whole.
// With `ahead`, its bytes copied ahead are put in place instead, when they can be.
std::optional<std::filesystem::path> CopyRecordedPicture(const InputFile& input,
                                                         const Picture& picture,
                                                         OutputFolder& folder, const SafePath& path,
                                                         Pacer& pacer,
                                                         UnnamedCopy* ahead = nullptr);

}  // namespace karvex
