#include "volume/TskImage.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// The library's own lock set-up, which it exports but does not declare in its
// public headers; the image's read cache is guarded by it.
extern "C" void tsk_init_lock(tsk_lock_t* lock);
extern "C" void tsk_deinit_lock(tsk_lock_t* lock);

namespace karvex {

// The library's image description comes first, so that the library's
// pointer to it is a pointer to the whole.
struct TskImage::Image {
  TSK_IMG_INFO info;
  TskImage* owner;
};

namespace {

void CloseNothing(TSK_IMG_INFO* /*info*/) {}
void StatNothing(TSK_IMG_INFO* /*info*/, FILE* /*out*/) {}

}  // namespace

TskImage::TskImage(const InputFile& input, std::int64_t data_size, StopRequest* stop)
    : input_(input), data_size_(data_size), stop_(stop) {
  // What tsk_img_open_external does; calling it would link every image
  // format reader of the library.
  // Its read cache (2 MiB) is left as allocated: the library reads an entry
  // only once it has filled it and set its length. Writing zeros over all of
  // it cost more than a layout's reads (every page faulted in, and unmapped
  // again at the close), where a layout uses an entry or two.
  image_.reset(new Image);  // NOLINT(cppcoreguidelines-owning-memory): not zeroed
  TSK_IMG_INFO& info = image_->info;
  std::memset(&info, 0, offsetof(TSK_IMG_INFO, cache));
  std::memset(&info.cache_off, 0, sizeof(TSK_IMG_INFO) - offsetof(TSK_IMG_INFO, cache_off));
  info.tag = TSK_IMG_INFO_TAG;
  info.itype = TSK_IMG_TYPE_EXTERNAL;
  info.size = data_size;
  info.sector_size = 512;
  info.page_size = 2048;
  info.spare_size = 64;
  info.read = [](TSK_IMG_INFO* image, TSK_OFF_T offset, char* into, size_t count) -> ssize_t {
    return TskImage::Read(image, offset, into, count);
  };
  info.close = CloseNothing;
  info.imgstat = StatNothing;
  image_->owner = this;
  tsk_init_lock(&info.cache_lock);
}

TskImage::~TskImage() { tsk_deinit_lock(&image_->info.cache_lock); }

TSK_IMG_INFO* TskImage::Info() { return &image_->info; }

void TskImage::Prefault() {
  // Written page by page: a single request to the system to populate it all
  // (madvise) was faster alone but held back the walk's mappings meanwhile.
  std::memset(&image_->info.cache[0][0], 0, sizeof(image_->info.cache));
}

std::int64_t TskImage::Read(TSK_IMG_INFO* info, std::int64_t offset, char* into,
                            std::size_t count) {
  TskImage& self = *reinterpret_cast<Image*>(info)->owner;
  if (offset < 0) return -1;
  if (self.stop_ != nullptr && self.stop_->Requested()) return -1;
  if (offset >= self.data_size_) return 0;
  const std::int64_t wanted = std::min(static_cast<std::int64_t>(count), self.data_size_ - offset);
  try {
    return self.input_.ReadAt(reinterpret_cast<std::uint8_t*>(into), wanted, offset);
  } catch (...) {
    if (!self.read_failure_) self.read_failure_ = std::current_exception();
    return -1;
  }
}

void TskImage::ThrowReadFailure() const {
  if (read_failure_) std::rethrow_exception(read_failure_);
}

std::string TakeTskError() {
  std::string text;
  if (tsk_error_get_errno() != 0) {
    const char* message = tsk_error_get();
    if (message != nullptr) text = message;
  }
  tsk_error_reset();
  return text;
}

}  // namespace karvex
