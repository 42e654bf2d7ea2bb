#include "input/ScanData.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "input/Processors.h"
#include "input/StartMarkerScout.h"
#include "karvex/Extraction.h"

namespace karvex {
namespace {

// Look-ups away from the walk need little context; long searches refill the
// far window as they go.
constexpr std::int64_t kFarWindowBytes = std::int64_t{1} << 20;
// Single bytes away from the walk are read with their aligned neighbourhood.
constexpr std::int64_t kProbeWindowBytes = 4096;
// A main window that is read, not mapped, is kept to this: its bytes are read
// once into the cache and once from it, and a larger one no longer fits.
constexpr std::int64_t kMostReadWindowBytes = std::int64_t{1} << 20;
// The scouts map the file in chunks of the window's size up to this: larger
// ones are no faster, and every page of a chunk stays mapped (and counted in
// the process's memory) until the chunk is done.
constexpr std::int64_t kMostScoutedChunkBytes = std::int64_t{4} << 20;

}  // namespace

ScanData::ScanData(std::span<const std::uint8_t> bytes)
    : data_size_(static_cast<std::int64_t>(bytes.size())), limit_(data_size_) {
  main_ = {bytes.data(), 0, data_size_};
  stored_ = {0, data_size_};
}

ScanData::ScanData(const InputFile& input, std::int64_t data_size, std::int64_t window_bytes,
                   bool map_main_window, bool scout_start_markers)
    : data_size_(std::max<std::int64_t>(data_size, 0)),
      limit_(data_size_),
      input_(&input),
      window_bytes_(std::max<std::int64_t>(window_bytes, 1)) {
  asks_for_holes_ = !input.block_device_ && !input.generated_;
  main_capacity_ = std::min(window_bytes_, data_size_ + 1);
  far_capacity_ = std::min({window_bytes_, kFarWindowBytes, data_size_ + 1});
  probe_capacity_ = std::min({window_bytes_, kProbeWindowBytes, data_size_ + 1});
  // Only a regular file that holds all the bytes announced is mapped: one
  // that is already short is read, and reported as reads report it.
  if (map_main_window && data_size_ > 0 && !input.block_device_ && !input.generated_ &&
      input.Size() >= data_size_) {
    mapping_ = std::make_unique<FileMapping>();
  } else {
    StartReadingMain();
  }
  const std::int64_t page = FileMapping::PageBytes();
  const std::int64_t chunk =
      std::min((window_bytes_ + page - 1) / page * page, kMostScoutedChunkBytes);
  if (mapping_ && scout_start_markers && data_size_ > 2 * chunk && UsableProcessors() >= 2) {
    try {
      scout_ = std::make_unique<StartMarkerScout>(input.fd_, data_size_, chunk);
    } catch (const std::system_error&) {
      // No thread to spare: the walk searches on its own.
    }
  }
}

std::int64_t ScanData::SkipToStartMarker(std::int64_t offset) {
  return NextStored(scout_ ? scout_->NextStart(offset) : offset);
}

std::int64_t ScanData::FindStored(std::int64_t offset) {
  if (!asks_for_holes_ || offset < 0 || offset >= limit_) return offset;
  const int fd = input_->fd_;
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (errno != ENXIO) {
      asks_for_holes_ = false;  // the file system cannot tell
      return offset;
    }
    // Nothing stored from `offset` to the file's end: holes up to the size
    // announced, unless the file has lost bytes, which reading reports.
    return input_->Size() >= limit_ ? limit_ : offset;
  }
  if (data >= limit_) return limit_;
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  stored_ = {data, hole > data ? std::min<std::int64_t>(hole, limit_) : limit_};
  return data;
}

std::span<const std::uint8_t> ScanData::SearchViewSlow(std::int64_t& offset, std::int64_t end) {
  end = std::min(end, limit_);
  offset = std::min(NextStored(offset), std::max(offset, end));
  if (offset >= end) return {};
  std::int64_t most = std::min(end - offset, kSearchViewBytes);
  if (offset >= stored_.first && offset < stored_.second) {
    most = std::min(most, stored_.second - offset);
  }
  const auto view = View(offset);
  return view.first(std::min(view.size(), static_cast<std::size_t>(most)));
}

void ScanData::StartReadingMain() {
  mapping_.reset();
  beyond_window_ = -1;
  main_capacity_ = std::min(main_capacity_, kMostReadWindowBytes);
  main_buffer_.reset(new std::uint8_t[static_cast<std::size_t>(main_capacity_)]);
  main_ = {main_buffer_.get(), 0, 0};
}

ScanData::~ScanData() = default;

void ScanData::CopyOut(std::int64_t from, std::int64_t to, std::uint8_t* into) {
  for (std::int64_t at = from; at < to;) {
    const auto view = View(at);
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(view.size()), to - at);
    std::memcpy(into + (at - from), view.data(), static_cast<std::size_t>(count));
    at += count;
  }
}

std::span<const std::uint8_t> ScanData::ViewSlow(std::int64_t offset) {
  if (offset < 0 || offset >= limit_ || input_ == nullptr) return {};
  if (offset < far_.start || offset >= far_.end) {
    if (offset >= anchor_ && offset - anchor_ < main_capacity_) {
      FillMain(offset);
      return {main_.bytes + (offset - main_.start), static_cast<std::size_t>(main_.end - offset)};
    }
    FillFar(offset);
  }
  return {far_.bytes + (offset - far_.start), static_cast<std::size_t>(far_.end - offset)};
}

int ScanData::ByteSlow(std::int64_t offset) {
  if (offset < 0 || offset >= limit_ || input_ == nullptr) return -1;
  if (offset >= far_.start && offset < far_.end) return far_.bytes[offset - far_.start];
  if (offset < probe_.start || offset >= probe_.end) {
    if (offset >= anchor_ && offset - anchor_ < main_capacity_) {
      FillMain(offset);
      return main_.bytes[offset - main_.start];
    }
    FillProbe(offset);
  }
  return probe_.bytes[offset - probe_.start];
}

void ScanData::FillProbe(std::int64_t offset) {
  if (!probe_buffer_) {
    probe_buffer_.reset(new std::uint8_t[static_cast<std::size_t>(probe_capacity_)]);
  }
  const std::int64_t start = offset - offset % probe_capacity_;
  const std::int64_t end = std::min(start + probe_capacity_, limit_);
  const std::int64_t got = ReadAt(probe_buffer_.get(), end - start, start);
  probe_ = {probe_buffer_.get(), start, start + got};
}

// Makes the main window start at the anchor and reach as far as it can, keeping
// the bytes it already holds from the anchor on.
void ScanData::FillMain(std::int64_t offset) {
  const std::int64_t start = anchor_;
  if (mapping_ && MapMain(start, offset)) {
    assert(offset >= main_.start && offset < main_.end);  // the caller's test
    return;
  }
  std::int64_t kept = 0;
  if (start >= main_.start && start < main_.end) {
    kept = main_.end - start;
    std::memmove(main_buffer_.get(), main_buffer_.get() + (start - main_.start),
                 static_cast<std::size_t>(kept));
  }
  const std::int64_t end = std::min(start + main_capacity_, limit_);
  const std::int64_t got = ReadAt(main_buffer_.get() + kept, end - start - kept, start + kept);
  main_ = {main_buffer_.get(), start, start + kept + got};
  assert(offset >= start && offset < end);  // the caller's test
}

// Maps the main window from `start` on to hold `offset`, with one page more
// beyond it when the data goes on (see CheckWindowWhole): a window ends
// before the data's last page unless `offset` lies in that page, so that
// only pictures read there need the file's size looked at. False, and
// reading from then on, when the system refuses the mapping.
bool ScanData::MapMain(std::int64_t start, std::int64_t offset) {
  CheckNothingMissing();
  const std::int64_t page = FileMapping::PageBytes();
  const std::int64_t last_page = (limit_ - 1) / page * page;
  std::int64_t end = std::min(start + main_capacity_, limit_);
  if (end > last_page && offset < last_page) end = last_page;
  const std::int64_t first = start - start % page;
  const std::int64_t beyond = (end + page - 1) / page * page;
  const bool page_beyond = beyond < limit_;
  const std::int64_t mapped_end = page_beyond ? beyond + page : end;
  if (!mapping_->Map(input_->fd_, first, mapped_end - first)) {
    StartReadingMain();
    return false;
  }
  beyond_window_ = page_beyond ? beyond : -1;
  main_ = {mapping_->At(start), start, end};
  return true;
}

void ScanData::CheckNothingMissing() const {
  if (mapping_ && mapping_->MissingFrom() >= 0) ThrowEndedAt(mapping_->MissingFrom());
  if (scout_ && scout_->MissingFrom() >= 0) ThrowEndedAt(scout_->MissingFrom());
}

void ScanData::CheckWindowWhole() const {
  if (!mapping_) return;
  if (beyond_window_ >= 0) {
    mapping_->Touch(beyond_window_);
  } else {
    CheckSize();
  }
  CheckNothingMissing();
}

void ScanData::CheckSize() const {
  if (!mapping_) return;
  const std::int64_t size = input_->Size();
  if (size < data_size_) ThrowEndedAt(size);
}

void ScanData::CheckEnd() {
  if (input_ == nullptr || data_size_ == 0) return;
  if (mapping_) {
    CheckSize();
    CheckNothingMissing();
    return;
  }
  std::uint8_t last = 0;
  if (input_->ReadAt(&last, 1, data_size_ - 1) == 1) return;
  throw ExtractionError(ErrorOperation::kReadInput, input_->Path(),
                        input_->EndedEarly(std::min(data_size_ - 1, input_->Size()),
                                           "its size of " + std::to_string(data_size_) + " bytes"));
}

// A mapped page that faulted lies past the file's end, or could not be read
// (an I/O error faults alike); the file's size tells which.
void ScanData::ThrowEndedAt(std::int64_t offset) const {
  const std::int64_t size = input_->Size();
  if (size >= data_size_) {
    throw ExtractionError(ErrorOperation::kReadInput, input_->Path(),
                          "the bytes at offset " + std::to_string(offset) + " could not be read");
  }
  throw ExtractionError(ErrorOperation::kReadInput, input_->Path(),
                        input_->EndedEarly(std::min(offset, size),
                                           "its size of " + std::to_string(data_size_) + " bytes"));
}

void ScanData::FillFar(std::int64_t offset) {
  if (!far_buffer_) far_buffer_.reset(new std::uint8_t[static_cast<std::size_t>(far_capacity_)]);
  const std::int64_t end = std::min(offset + far_capacity_, limit_);
  const std::int64_t got = ReadAt(far_buffer_.get(), end - offset, offset);
  far_ = {far_buffer_.get(), offset, offset + got};
}

// Reads exactly `count` bytes at `offset`; a file that ends sooner has changed
// since it was sized, which the scan reports rather than guess around.
std::int64_t ScanData::ReadAt(std::uint8_t* into, std::int64_t count, std::int64_t offset) {
  const std::int64_t got = input_->ReadAt(into, count, offset);
  if (got < count) {
    limit_ = offset + got;
    throw ExtractionError(
        ErrorOperation::kReadInput, input_->Path(),
        input_->EndedEarly(offset + got, "its size of " + std::to_string(data_size_) + " bytes"));
  }
  return got;
}

}  // namespace karvex
