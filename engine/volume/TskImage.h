// TskImage.h — the run's input as a disk image of The Sleuth Kit's library.
//
// The library reads partition tables and file systems; here it reads them
// from the run's one InputFile descriptor, never by opening the path again,
// and never past the first `data_size` bytes (what the run sized). Only the
// raw reading is set up: the library's readers of other image formats (and
// the shared libraries they need) are not linked in.
//
// The library is written in C and knows nothing of exceptions. A read of the
// input that fails is answered to the library as a failed read, and the
// ExtractionError it raised is kept; the caller throws it with
// ThrowReadFailure() once the library has returned, so that a file that
// cannot be read is reported as such rather than as a volume with nothing on
// it.
//
// A listing that may read for long (a search of every free cluster) is
// given the run's stop request: once it is requested, every read fails, so
// that the library gives up at once; that is no read failure.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "input/StopRequest.h"
#include "karvex/Extraction.h"

struct TSK_IMG_INFO;

namespace karvex {

class TskImage {
 public:
  // Reads fail once `stop` (when given) is requested; it must outlive the
  // image and be asked on the thread that uses the library.
  TskImage(const InputFile& input, std::int64_t data_size, StopRequest* stop = nullptr);
  ~TskImage();
  TskImage(const TskImage&) = delete;
  TskImage& operator=(const TskImage&) = delete;

  TSK_IMG_INFO* Info();
  const InputFile& Input() const { return input_; }
  // How far into the input the library reads.
  std::int64_t DataSize() const { return data_size_; }

  // Has the memory behind the library's whole read cache faulted in now,
  // rather than as the library first fills each entry: for a listing, which
  // comes to fill all of it.
  void Prefault();

  // Throws the first failure of a read of the input since the image was
  // opened, if any.
  void ThrowReadFailure() const;

 private:
  struct Image;
  static std::int64_t Read(TSK_IMG_INFO* info, std::int64_t offset, char* into, std::size_t count);

  const InputFile& input_;
  std::int64_t data_size_;
  StopRequest* stop_;
  std::exception_ptr read_failure_;
  std::unique_ptr<Image> image_;
};

// The partition table and file systems of `image`'s input, as ReadVolume
// reads them, through `image`: a listing that follows through the same image
// finds what the library read meanwhile in its read cache.
Volume ReadVolume(TskImage& image);

// The library's last error as text ("" when none), and cleared.
std::string TakeTskError();

}  // namespace karvex
