// PictureCopyQueue.h — copies the pictures a walk reports into picture files
// on a thread of its own, while the walk goes on.
//
// Writing a picture costs about what walking its bytes does; done on the
// walk's thread it holds the walk back. Here the walk only hands the picture
// over and moves on. The pictures are copied one at a time in the order
// handed over and numbered 1, 2, … in that order, exactly as a run that
// copies them itself would number them. A picture handed over with its
// recorded path (SubmitRecorded) keeps it instead of a number: it is copied
// in its turn among the others, so that its folders are made and its name
// chosen against the same entries as a run that copies them one by one
// meets.
//
// A few helper threads copy the bytes of the pictures waiting behind the one
// in hand into unnamed files meanwhile; each is still put in place only in
// its turn, under the name that turn gives it (a copy made ahead that cannot
// be put there, or that failed, is made again in its turn, which then meets
// and reports whatever there is to report).
//
// Submit(), Finish() and the destructor are called on one thread (the
// walk's), and `written` is called only on that thread, from Submit() or
// Finish(), once per picture file made, in order. The first failure of a copy
// (ExtractionError, or any other exception) is thrown from the next Submit()
// or from Finish(), after every picture copied before it has been handed
// on; the pictures handed over after the failed one are dropped, never
// begun. A stop request drops the picture being copied and those waiting, as
// a run that copies them itself drops what it has not yet named. When
// `written` throws, nothing more is begun and the copy under way is dropped,
// but every picture already copied is still handed on (a throw for one of
// them changes nothing more); then the first exception of `written` leaves
// Submit() or Finish(). So every picture file made is handed on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "karvex/Extraction.h"
#include "output/ImageFile.h"
#include "output/OutputFolder.h"
#include "output/RecordedPath.h"

namespace karvex {

class PictureCopyQueue {
 public:
  using Written = std::function<void(const Picture&, const std::filesystem::path&)>;

  // Copies from `input` into `folder`, honouring `stop`. Throws
  // std::system_error when no thread can be started.
  PictureCopyQueue(const InputFile& input, OutputFolder& folder, std::stop_token stop,
                   Written written);
  // Drops what has not been copied yet (the picture being copied leaves
  // nothing behind) and waits for the thread.
  ~PictureCopyQueue();
  PictureCopyQueue(const PictureCopyQueue&) = delete;
  PictureCopyQueue& operator=(const PictureCopyQueue&) = delete;

  // Hands `picture` over to be copied. Waits while many are waiting.
  void Submit(const Picture& picture);
  // Hands `picture` over to be copied under `path` inside `root`
  // (CopyRecordedPicture), which outlives the queue.
  void SubmitRecorded(const Picture& picture, OutputFolder& root, SafePath path);
  // Waits until every picture handed over is copied, dropped or failed, and
  // hands the copied ones on.
  void Finish();

  // Whether a copy was dropped because a stop was requested.
  bool Stopped() const;

 private:
  struct Waiting {
    Picture picture;
    OutputFolder* root = nullptr;  // with `path`, for a picture keeping its recorded path
    SafePath path;
    // Guarded by `mutex_`: whether a helper took it, and what it made.
    enum class Ahead { kNone, kTaken, kDone } ahead = Ahead::kNone;
    std::optional<UnnamedCopy> copied_ahead;
  };
  static constexpr unsigned kMostHelpers = 2;
  struct Copied {
    Picture picture;
    std::filesystem::path file;
  };
  static constexpr std::size_t kMostWaiting = 16;

  void Hand(Waiting waiting);
  void Run();
  // A helper's thread: copies ahead the first waiting picture none has taken.
  void Help();
  // Hands on what has been copied, then throws the failure if there was one.
  // Called with `lock` held; releases it around each call of `written_`.
  void HandOn(std::unique_lock<std::mutex>& lock);

  const InputFile& input_;
  OutputFolder& folder_;
  const Written written_;
  // Stops the copy in hand: requested by the caller's stop, or on destruction.
  std::stop_source abandon_;
  std::stop_callback<std::function<void()>> forward_stop_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Waiting>> waiting_;  // handed over, not begun
  std::deque<Copied> copied_;                     // copied, not handed on
  bool copying_ = false;                          // the thread holds a picture
  bool closing_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;    // of a copy
  std::exception_ptr refusal_;    // of `written_`
  std::int64_t next_number_ = 1;  // the number the next numbered picture gets
  std::jthread thread_;
  std::vector<std::jthread> helpers_;
};

}  // namespace karvex
