#include "output/PictureCopyQueue.h"

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "input/Pacer.h"
#include "input/Processors.h"
#include "input/StopRequest.h"
#include "output/ImageFile.h"

namespace karvex {
namespace {

// The bytes of `picture`, one fragment after another; `whole` holds the one
// fragment of a picture in one piece.
std::span<const Fragment> FragmentsOf(const Picture& picture, Fragment& whole) {
  if (!picture.fragments.empty()) return picture.fragments;
  whole = {picture.start, picture.end - picture.start + 2};
  return {&whole, 1};
}

}  // namespace

PictureCopyQueue::PictureCopyQueue(const InputFile& input, OutputFolder& folder,
                                   std::stop_token stop, Written written)
    : input_(input),
      folder_(folder),
      written_(std::move(written)),
      forward_stop_(std::move(stop), [this] { abandon_.request_stop(); }),
      thread_([this] { Run(); }) {
  const unsigned processors = UsableProcessors();
  const unsigned helpers = std::min(processors > 1 ? processors - 1 : 0U, kMostHelpers);
  try {
    for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { Help(); });
  } catch (const std::system_error&) {
    // Fewer helpers, or none: the pictures are copied in their turn.
  }
}

PictureCopyQueue::~PictureCopyQueue() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    waiting_.clear();
  }
  abandon_.request_stop();
  changed_.notify_all();
  for (std::jthread& helper : helpers_) helper.join();
  thread_.join();
}

void PictureCopyQueue::Submit(const Picture& picture) { Hand({.picture = picture}); }

void PictureCopyQueue::SubmitRecorded(const Picture& picture, OutputFolder& root, SafePath path) {
  Hand({.picture = picture, .root = &root, .path = std::move(path)});
}

void PictureCopyQueue::Hand(Waiting waiting) {
  std::unique_lock lock(mutex_);
  for (;;) {
    HandOn(lock);
    if (stopped_) return;  // the walk meets the stop at its next candidate
    if (waiting_.size() < kMostWaiting) break;
    if (copied_.empty()) changed_.wait(lock);
  }
  waiting_.push_back(std::make_shared<Waiting>(std::move(waiting)));
  lock.unlock();
  changed_.notify_all();
}

void PictureCopyQueue::Finish() {
  std::unique_lock lock(mutex_);
  for (;;) {
    HandOn(lock);
    if (waiting_.empty() && !copying_ && copied_.empty()) return;
    if (copied_.empty()) changed_.wait(lock);
  }
}

bool PictureCopyQueue::Stopped() const {
  const std::lock_guard lock(mutex_);
  return stopped_;
}

void PictureCopyQueue::HandOn(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    while (!copied_.empty()) {
      // Moved out and popped before unlocking, because the worker may append to `copied_` while
      // `written_` runs.
      const Copied copied = std::move(copied_.front());
      copied_.pop_front();
      lock.unlock();
      std::exception_ptr refused;
      try {
        written_(copied.picture, copied.file);
      } catch (...) {
        refused = std::current_exception();
      }
      lock.lock();
      if (refused && !refusal_) {
        // Nothing more is begun, and the copy under way is dropped; what is
        // already copied is still handed on.
        refusal_ = refused;
        waiting_.clear();
        abandon_.request_stop();
      }
    }
    if (failure_) std::rethrow_exception(failure_);
    if (!refusal_) return;
    // A copy under way when `written_` failed may still be put in place.
    if (!copying_) std::rethrow_exception(refusal_);
    // The worker's last copy may have landed in `copied_`, so the loop drains that queue again
    // before throwing.
    changed_.wait(lock);
  }
}

void PictureCopyQueue::Run() {
  for (;;) {
    std::shared_ptr<Waiting> job;
    std::optional<UnnamedCopy> ahead;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
      copying_ = true;
      // A helper copying it ahead ends soon, also when the queue is closing.
      changed_.wait(lock, [&] { return job->ahead != Waiting::Ahead::kTaken; });
      ahead = std::move(job->copied_ahead);
    }
    std::optional<std::filesystem::path> file;
    std::exception_ptr failure;
    try {
      StopRequest stop(abandon_.get_token());
      Pacer pacer(stop);
      const Picture& picture = job->picture;
      if (stop.Requested()) {
        // Dropped as a copy under way is.
      } else if (job->root != nullptr) {
        file = CopyRecordedPicture(input_, picture, *job->root, job->path, pacer,
                                   ahead ? &*ahead : nullptr);
      } else {
        if (ahead) file = PutInPlace(*ahead, folder_, PictureName::Numbered(next_number_));
        if (!file) {
          file = picture.fragments.empty()
                     ? CopyPicture(input_, picture.start, picture.end, folder_, next_number_, pacer)
                     : CopyPicture(input_, picture.fragments, folder_, next_number_, pacer);
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      copying_ = false;
      if (file) {
        if (job->root == nullptr) ++next_number_;
        copied_.push_back({std::move(job->picture), std::move(*file)});
      } else {
        // Failed or stopped: nothing after this picture is begun.
        if (failure) {
          failure_ = failure;
        } else {
          stopped_ = true;
        }
        waiting_.clear();
      }
    }
    changed_.notify_all();
  }
}

void PictureCopyQueue::Help() {
  StopRequest stop(abandon_.get_token());
  for (;;) {
    std::shared_ptr<Waiting> job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        if (closing_) return true;
        const auto untaken = std::find_if(waiting_.begin(), waiting_.end(), [](const auto& w) {
          return w->ahead == Waiting::Ahead::kNone;
        });
        if (untaken != waiting_.end()) job = *untaken;
        return job != nullptr;
      });
      if (closing_) return;
      job->ahead = Waiting::Ahead::kTaken;
    }
    std::optional<UnnamedCopy> copy;
    try {
      Pacer pacer(stop);
      Fragment whole;
      copy = CopyUnnamed(input_, FragmentsOf(job->picture, whole),
                         job->root != nullptr ? *job->root : folder_, pacer);
    } catch (...) {
      // Copied in its turn instead, which meets the failure again and reports it.
    }
    {
      const std::lock_guard lock(mutex_);
      job->copied_ahead = std::move(copy);
      job->ahead = Waiting::Ahead::kDone;
    }
    changed_.notify_all();
  }
}

}  // namespace karvex
