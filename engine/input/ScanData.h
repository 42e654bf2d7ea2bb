// ScanData.h — the walk's read-only view of the data being scanned.
//
// ScanData is either bytes already in memory or a file read through a bounded
// window, so that files of any size are scanned in bounded memory. Either way
// the caller sees absolute offsets from 0 to Limit(): the smaller of the size
// it was given and the bytes that are really there. No byte at or beyond
// Limit() is ever returned.
//
// A file is read through three windows: the main one follows the walk's anchor
// (the candidate being examined, so that every probe a layout makes near it is
// served from memory), the far one serves views elsewhere, such as long
// forward searches, and a small one serves single bytes elsewhere, such as the
// steps of a run of segments far ahead: a run that leaps 64 KiB a step costs a
// few KiB of reading per step, not a refill of the far window.
//
// The main window of a regular file may be mapped into memory instead of read
// (FileMapping), which spares the copy of every byte. A file that shrinks under
// a mapped window shows up as pages of zeros, not as a short read; the Check
// calls below turn that into the error a short read gives, and the walk makes
// them before it reports what it read.
//
// A sparse file's holes (stretches the file system keeps no blocks for) read
// as zeros, and no FF stands in them: searches for an FF (a marker, the end of
// entropy-coded data, a start marker) go through SearchView, which leaps over
// them without reading them, so that a disk image that is mostly empty is
// searched through what it stores. Anything that reads the bytes themselves
// still reads a hole's zeros, as before.
//
// ScanData also hands out the pacer of the loops that read it (Pace), which
// every long loop over the data calls (see Pacer).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "input/FileMapping.h"
#include "input/Pacer.h"
#include "karvex/Extraction.h"

namespace karvex {

class StartMarkerScout;

class ScanData {
 public:
  // Bytes in memory; Limit() is bytes.size(). The bytes must outlive this.
  explicit ScanData(std::span<const std::uint8_t> bytes);

  // The first `data_size` bytes of `input`, read through windows of
  // `window_bytes` (at least 1), the main one mapped into memory when
  // `map_main_window` is true and the system allows it; then, with
  // `scout_start_markers`, a StartMarkerScout runs ahead of the walk on a
  // file of more than two windows (see SkipToStartMarker). Throws
  // ExtractionError when the file cannot be read or ends before `data_size`
  // bytes. `input` must outlive this.
  ScanData(const InputFile& input, std::int64_t data_size, std::int64_t window_bytes,
           bool map_main_window, bool scout_start_markers = false);
  ~ScanData();

  ScanData(const ScanData&) = delete;
  ScanData& operator=(const ScanData&) = delete;

  // The size the data was announced with (DataSize).
  std::int64_t DataSize() const { return data_size_; }
  // Offsets below Limit() hold bytes.
  std::int64_t Limit() const { return limit_; }

  // Contiguous bytes starting at `offset`: at least one when
  // 0 <= offset < Limit(), none otherwise. The span stays valid until the
  // next call on this object.
  std::span<const std::uint8_t> View(std::int64_t offset) {
    if (offset >= main_.start && offset < main_.end) {
      return {main_.bytes + (offset - main_.start), static_cast<std::size_t>(main_.end - offset)};
    }
    return ViewSlow(offset);
  }

  // The byte at `offset`, or -1 when there is none.
  int ByteAt(std::int64_t offset) {
    if (offset >= main_.start && offset < main_.end) {
      return main_.bytes[offset - main_.start];
    }
    return ByteSlow(offset);
  }

  // Copies the bytes [from, to), all below Limit(), into `into`, through as
  // many views as it takes.
  void CopyOut(std::int64_t from, std::int64_t to, std::uint8_t* into);

  // Tells the file reader where the walk stands: bytes before `offset` will
  // not be asked for through the main window again.
  void Anchor(std::int64_t offset) { anchor_ = offset; }

  // An offset at or after `offset` and at or before the first start marker
  // (FF D8) that starts there or later, as far as the scout knows (which is
  // at most a chunk ahead: see StartMarkerScout::NextStart), and the first
  // offset the file stores from there (NextStored). Offsets asked about must
  // not decrease.
  std::int64_t SkipToStartMarker(std::int64_t offset);

  // The first offset at or after `offset` that is not in a hole of the file;
  // at least Limit() when only holes are left before it. `offset` itself for
  // bytes in memory, and wherever the file system cannot tell its holes, or
  // the file has lost bytes since it was sized (reading then reports it).
  std::int64_t NextStored(std::int64_t offset) {
    if (offset >= stored_.first && offset < stored_.second) return offset;
    return FindStored(offset);
  }

  // Bytes for a search for something no hole holds (an FF): moves `offset`
  // past the holes from it on, up to `end` at most, and returns the bytes
  // from there that precede `end`, the next hole and kSearchViewBytes; none
  // when nothing is stored before `end` (`offset` is then `end`). The span
  // stays valid until the next call on this object. The search counts the
  // bytes it gets through for the pacer itself.
  std::span<const std::uint8_t> SearchView(std::int64_t& offset, std::int64_t end) {
    // Most searches start in the walk's window, where the file is known to
    // store its bytes.
    if (offset >= main_.start && offset < main_.end && offset >= stored_.first &&
        offset < stored_.second && offset < end && offset < limit_) {
      const std::int64_t stop =
          std::min({end, limit_, stored_.second, main_.end, offset + kSearchViewBytes});
      return {main_.bytes + (offset - main_.start), static_cast<std::size_t>(stop - offset)};
    }
    return SearchViewSlow(offset, end);
  }
  static constexpr std::int64_t kSearchViewBytes = std::int64_t{1} << 20;

  // The pacer of the loops that read this data: the one set by SetPacer, or
  // else one that never stops.
  Pacer& Pace() { return *pacer_; }
  // Makes `pacer` the one Pace() hands out (null: the idle one again); it must
  // outlive its use here.
  void SetPacer(Pacer* pacer) { pacer_ = pacer != nullptr ? pacer : &idle_pacer_; }

  // Whether the main window is mapped rather than read.
  bool Mapped() const { return mapping_ != nullptr; }
  // With the main window mapped (no-ops otherwise), each throws the error a
  // short read gives once the file is seen to have lost bytes:
  // CheckNothingMissing, a page found missing so far; CheckWindowWhole, that
  // or any byte of the main window gone (zeros from a new end to the end of
  // its page fault nowhere, so a page beyond the window is looked at, or the
  // file's size when the window ends the data); CheckSize, the file's size
  // below the size announced.
  void CheckNothingMissing() const;
  void CheckWindowWhole() const;
  void CheckSize() const;
  // For data in a file, read or mapped: throws that error too when the file
  // no longer holds the last byte announced. A walk need not have read so
  // far: a segment's length can carry a stream to the end of the data, which
  // then ends the walk, without the segment's bytes being read.
  void CheckEnd();

 private:
  struct Window {
    const std::uint8_t* bytes = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;  // exclusive
  };

  std::span<const std::uint8_t> ViewSlow(std::int64_t offset);
  int ByteSlow(std::int64_t offset);
  void FillProbe(std::int64_t offset);
  void FillMain(std::int64_t offset);
  bool MapMain(std::int64_t start, std::int64_t offset);
  void StartReadingMain();
  void FillFar(std::int64_t offset);
  std::int64_t ReadAt(std::uint8_t* into, std::int64_t count, std::int64_t offset);
  [[noreturn]] void ThrowEndedAt(std::int64_t offset) const;
  // SearchView, where it does not start in the walk's window.
  std::span<const std::uint8_t> SearchViewSlow(std::int64_t& offset, std::int64_t end);
  // NextStored, when `offset` lies beyond the stretch known to be stored.
  std::int64_t FindStored(std::int64_t offset);

  std::int64_t data_size_ = 0;
  std::int64_t limit_ = 0;
  std::int64_t anchor_ = 0;
  Window main_;
  Window far_;
  Window probe_;
  // The stretch [first, second) known to be stored, as the file system told
  // it last: all the bytes of data in memory.
  std::pair<std::int64_t, std::int64_t> stored_{0, 0};
  // Whether the file system is asked about holes: a regular file whose
  // file system has answered so far.
  bool asks_for_holes_ = false;
  Pacer idle_pacer_;
  Pacer* pacer_ = &idle_pacer_;

  // File mode only.
  const InputFile* input_ = nullptr;
  std::int64_t window_bytes_ = 0;
  // Left uninitialised, and the far one made only when first needed: every
  // page touched is a page fault that a plain read of the file does not pay.
  std::unique_ptr<std::uint8_t[]> main_buffer_;
  std::int64_t main_capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> far_buffer_;
  std::int64_t far_capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> probe_buffer_;
  std::int64_t probe_capacity_ = 0;
  // The main window's mapping, null when it is read.
  std::unique_ptr<FileMapping> mapping_;
  // Finds start markers ahead of the walk; null when there is none.
  std::unique_ptr<StartMarkerScout> scout_;
  // A page of the mapping wholly beyond the main window, looked at by
  // CheckWindowWhole; -1 when the window reaches the data's last page.
  std::int64_t beyond_window_ = -1;
};

}  // namespace karvex
