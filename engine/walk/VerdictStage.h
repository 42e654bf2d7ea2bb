// VerdictStage.h — each picture's verdict, worked out behind the walk and
// handed on in order of offset.
//
// The walk reports a picture with the verdict of its structure: Intact when
// its markers and segments read as a stream that ends at its end marker,
// Damaged where they break (see StreamReader::ReadPicture). The stage stands
// between the walk and the caller's sink and gives every picture the verdict
// the run asked for (WalkOptions::check):
//   * Decode: the picture's bytes are fed to a ScanValidator. Complete at
//     the picture's last byte is Intact; a stream that breaks, ends before the
//     picture's last byte or goes on past it is Damaged, with the validator's
//     problem and its offset in the input; a coding the validator does not
//     read is NotChecked with its reason.
//   * Structure: the walk's verdict, an Intact one made NotChecked ("not
//     checked: entropy-coded data").
//   * None: NotChecked, with no text.
//
// Checking costs about what reading the bytes does, so the pictures are
// checked on threads of their own (one fewer than the hardware has, at least
// one) while the walk goes on; pictures of at most kCheckedInPlace bytes are
// checked on the walk's thread, from the walk's own window, which costs less
// than handing them over, by one validator reset between them, and one that
// repeats the bytes of one of the last tiny pictures checked gets its
// verdict without a check. When too much is waiting, the
// walk's thread checks pictures too rather than wait.
//
// Everything reaches `next` on the walk's thread, from PictureFound,
// BrokenStream, Progress or Finish, in the order the walk reported it (broken
// streams too, for reassembly behind the stage). The percentage is passed on
// at once.
//
// Stops and failures are handled as the copies behind the walk handle them:
// each check looks at the stop request between the pieces of a picture it
// reads (every kPieceBytes), and a stop drops every picture not yet handed
// on, so nothing is reported half-checked; a failure to read a picture (a file
// cut short: ExtractionError) is thrown on the walk's thread when that
// picture's turn comes, after every picture before it has been handed on, and
// the pictures after it are dropped. With no thread to be had, every picture
// is checked on the walk's thread. Repeats (PicturesRepeated) are handed on
// together, the stop request looked at once before them: they were judged
// when the picture they repeat was, so a stop that comes while `next` takes
// them lets the rest of them through.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "input/Pacer.h"
#include "input/ScanData.h"
#include "input/StopRequest.h"
#include "jpeg/ScanValidator.h"
#include "karvex/Extraction.h"
#include "walk/Walk.h"

namespace karvex {

// Where the checks read pictures: bytes in memory, or a file read through
// its descriptor. Safe to use from several threads at once.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // The bytes [offset, offset + length) when they are in memory; empty
  // otherwise.
  virtual std::span<const std::uint8_t> InMemory(std::int64_t /*offset*/,
                                                 std::int64_t /*length*/) const {
    return {};
  }
  // Reads out.size() bytes at `offset`. Throws ExtractionError when they
  // cannot all be read (the file was cut short).
  virtual void ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const = 0;
};

class MemoryPictureSource : public PictureSource {
 public:
  explicit MemoryPictureSource(std::span<const std::uint8_t> data) : data_(data) {}
  std::span<const std::uint8_t> InMemory(std::int64_t offset, std::int64_t length) const override;
  void ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> data_;
};

class FilePictureSource : public PictureSource {
 public:
  explicit FilePictureSource(const InputFile& input) : input_(input) {}
  void ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const override;

 private:
  const InputFile& input_;
};

class VerdictStage final : public WalkSink, public BrokenStreamSink {
 public:
  static constexpr std::int64_t kCheckedInPlace = std::int64_t{64} << 10;
  // A checking thread reads a picture this much at a time: small enough that
  // what was read is still in the core's own cache when it is checked.
  static constexpr std::int64_t kPieceBytes = std::int64_t{256} << 10;
  // Tiny pictures: of at most kTinyBytes, the last kTinyRemembered checked
  // in place are remembered with their verdicts.
  static constexpr std::int64_t kTinyBytes = 64;
  static constexpr std::size_t kTinyRemembered = 16;

  // Checks as `check` says, reading large pictures from `source` and small
  // ones from `data` (the walk's, on the walk's thread); `pacer` is the
  // walk's, over its view of the stop request `token`, which the checking
  // threads look at through pacers of their own. Broken streams go to
  // `broken_next` when it is not null.
  VerdictStage(PictureCheck check, const PictureSource& source, ScanData& data, Pacer& pacer,
               std::stop_token token, WalkSink& next, BrokenStreamSink* broken_next = nullptr);
  // Drops what has not been handed on and waits for the threads.
  ~VerdictStage() override;
  VerdictStage(const VerdictStage&) = delete;
  VerdictStage& operator=(const VerdictStage&) = delete;

  void PictureFound(const Picture& picture) override;
  // Repeats of a tiny picture handed on at once, with its verdict, as
  // repeats: their bytes are its own.
  void PicturesRepeated(const Picture& told, std::span<const std::int64_t> later) override;
  void BrokenStream(std::int64_t start) override;
  void Progress(int percent) override;
  void Walked(std::int64_t bytes) override;

  // Waits until everything reported is checked and handed on (or a stop
  // drops it), checking on this thread too. Throws the first failure.
  void Finish();
  // Pictures handed on so far.
  std::int64_t PassedOn() const { return passed_on_; }

 private:
  struct Item {
    explicit Item(const Picture& found) : picture(found) {}
    explicit Item(std::int64_t broken_start) : broken(true) { picture.start = broken_start; }
    Picture picture;
    bool broken = false;  // a broken stream, not a picture
    std::atomic<bool> done{false};
    bool stopped = false;  // its check saw the stop request
    std::exception_ptr failure;
    std::int64_t queued_bytes = 0;  // counted in bytes_waiting_ until handed on
  };

  // Starts the checking threads the first time; whether there are any.
  bool StartThreads();
  void Work();
  // Checks `item` on this thread, reading it from `source_` into `buffer`
  // and telling `pacer` of every piece (it is stopped when the pacer says
  // so), with `validator` reset: each thread keeps one, and with it the
  // memory the pictures before needed.
  void CheckFromSource(Item& item, Pacer& pacer, std::vector<std::uint8_t>& buffer,
                       ScanValidator& validator);
  // Checks a small picture from the walk's window.
  void CheckInPlace(Picture& picture);
  // The bytes of a small picture, from memory or the walk's window.
  std::span<const std::uint8_t> BytesInPlace(const Picture& picture);
  // One of the last few tiny pictures checked in place: its bytes, and the
  // picture with its verdict, moved to the last copy handed on.
  struct TinyVerdict {
    std::array<std::uint8_t, kTinyBytes> bytes{};
    std::int64_t length = 0;  // 0: none here
    Picture picture;
  };
  // The tiny picture remembered that holds `bytes`, or null.
  TinyVerdict* FindTiny(std::span<const std::uint8_t> bytes);
  // Remembers `judged`, whose bytes are `bytes`, in place of the one
  // remembered longest ago.
  void RememberTiny(std::span<const std::uint8_t> bytes, const Picture& judged);
  // When `found` repeats the bytes of a tiny picture remembered, moves that
  // one to it, verdict and all, as handed_, and returns true.
  bool HandOnRepeatedTiny(const Picture& found);
  // `picture` given `kept`'s verdict, moved to its start.
  static void SetTinyVerdict(Picture& picture, const TinyVerdict& kept);
  // Judges `found`, with nothing waiting before it, into direct_; false
  // when a stop dropped it.
  bool JudgeDirect(const Picture& found);
  // Gives a picture judged on this thread its verdict: any but one to check
  // from the source.
  void JudgeHere(Picture& judged);
  // Hands on the items at the front that are done.
  void HandOnDone();
  // Checks a waiting item on this thread, or waits for the front one.
  void HelpOrWait();
  // Whether the items waiting are too many to add another without help.
  bool Crowded() const;
  // Drops everything not handed on.
  void Drop();

  const PictureCheck check_;
  const PictureSource& source_;
  ScanData& data_;
  Pacer& pacer_;
  const std::stop_token token_;
  WalkSink& next_;
  BrokenStreamSink* const broken_next_;
  std::int64_t passed_on_ = 0;
  bool dropped_ = false;  // a stop or a failure ended the handing on

  // In the walk's order; the front is the next to be handed on. A deque keeps
  // the items where they are while the threads check them.
  std::deque<Item> items_;
  std::int64_t bytes_waiting_ = 0;  // of the pictures handed to the threads, not yet on

  // The tiny pictures checked in place last: a new one takes the place of
  // the one checked longest ago.
  std::array<TinyVerdict, kTinyRemembered> tiny_{};
  std::array<std::uint64_t, kTinyRemembered> tiny_heads_{};  // the first bytes of each
  // The picture being judged as it was handed on was looked for among them
  // in vain.
  bool tiny_missed_ = false;
  std::size_t tiny_next_ = 0;   // the entry the next tiny picture checked takes
  std::size_t tiny_found_ = 0;  // the entry last found or written
  Picture direct_;              // a picture judged as soon as it was found
  // The picture handed on as soon as it was found: direct_, or a tiny one
  // remembered that it repeats.
  Picture* handed_ = &direct_;
  bool direct_last_ = false;  // handed_ was the last picture handed on
  // Checks the pictures checked in place, and those the walk's thread helps
  // with, reset between them: building one for each of millions of tiny
  // pictures would cost more than checking it.
  ScanValidator validator_;
  std::vector<std::uint8_t> in_place_;  // the bytes of a picture checked in place
  std::vector<std::uint8_t> buffer_;    // the walk's thread's buffer for pictures it helps with

  std::mutex mutex_;
  std::condition_variable work_;  // work to do, or closing
  std::condition_variable done_;  // an item is done
  std::deque<Item*> queue_;       // handed to the threads, not begun
  bool closing_ = false;
  bool threads_started_ = false;
  // Ends the checks in hand: asked for by the run's stop request, or on
  // destruction.
  std::stop_source abandon_;
  std::stop_callback<std::function<void()>> forward_stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace karvex
