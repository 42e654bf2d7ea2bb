#include "run/FileSystemPass.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "input/Processors.h"
#include "jpeg/ScanValidator.h"
#include "volume/RecordedFiles.h"
#include "volume/TskImage.h"

namespace karvex {
namespace {

constexpr std::size_t kCheckBlockBytes = std::size_t{64} << 10;

// The offset in the input of byte `at` of the picture made of `fragments`.
std::int64_t InputOffset(std::span<const Fragment> fragments, std::int64_t at) {
  // Needs at least one fragment. With fragments {1000, 10} and {5000, 20}, byte 12 becomes 2 in
  // the second and gives 5002; byte 30 lies past both and gives 5020, just after the last.
  for (const Fragment& fragment : fragments) {
    if (at < fragment.length) return fragment.offset + at;
    at -= fragment.length;
  }
  const Fragment& last = fragments.back();
  return last.offset + last.length;
}

}  // namespace

void CheckRecordedPicture(const InputFile& input, Picture& picture, StopRequest& stop,
                          std::vector<std::uint8_t>& block) {
  const Fragment whole{picture.start, picture.end - picture.start + 2};
  const std::span<const Fragment> fragments = picture.fragments.empty()
                                                  ? std::span<const Fragment>(&whole, 1)
                                                  : std::span<const Fragment>(picture.fragments);
  ScanValidator validator;
  block.resize(kCheckBlockBytes);
  for (const Fragment& fragment : fragments) {
    for (std::int64_t done = 0;
         done < fragment.length && validator.verdict() == ScanValidator::Verdict::Going;) {
      if (stop.Requested()) return;
      const std::int64_t want =
          std::min(fragment.length - done, static_cast<std::int64_t>(block.size()));
      const std::int64_t got = input.ReadAt(block.data(), want, fragment.offset + done);
      if (got < want) {
        throw ExtractionError(
            "read input file", input.Path(),
            input.EndedEarly(fragment.offset + done + got,
                             "the recorded file's end at byte " +
                                 std::to_string(fragment.offset + fragment.length)));
      }
      validator.Feed(std::span(block).first(static_cast<std::size_t>(got)));
      done += got;
    }
  }
  switch (validator.verdict()) {
    case ScanValidator::Verdict::Complete:
      picture.verdict = Verdict::Intact;
      picture.problem.clear();
      picture.problem_offset = -1;
      return;
    case ScanValidator::Verdict::Going:
      picture.verdict = Verdict::Damaged;
      picture.problem = "the file ends before the end marker";
      picture.problem_offset = InputOffset(fragments, picture.Length());
      return;
    case ScanValidator::Verdict::Invalid:
    case ScanValidator::Verdict::Unsupported:
      // A coding the validator does not read is not judged.
      picture.verdict = validator.verdict() == ScanValidator::Verdict::Invalid
                            ? Verdict::Damaged
                            : Verdict::NotChecked;
      picture.problem = validator.Problem();
      picture.problem_offset = InputOffset(fragments, validator.ProblemOffset());
      return;
  }
}

namespace {

// One recorded picture on its way: listed, checked, handed on.
struct RecordedCheck {
  Picture picture;
  std::int64_t located = 0;
  // Guarded by the pass's mutex until the listing is over: a deleted file
  // whose first cluster a deleted file written after it starts at holds that
  // file's bytes there, not its own.
  bool reused = false;
  bool done = false;  // guarded by the pass's mutex
  // Set by the thread that checked it, read by the caller's once it is done.
  bool stopped = false;  // its check saw the stop request
  std::exception_ptr failure;
};

// Whether the carving walk's intact picture of `length` bytes, in one piece
// from the first byte of `check`'s picture, makes that one intact: its one
// located stretch holds all of the carved picture's bytes.
bool Vouches(std::int64_t length, const RecordedCheck& check) {
  return check.picture.fragments.empty() && check.located >= length;
}

// Whether the deleted file of `record` was made before that of `other`,
// as far as their records tell: by their creation times (when their clusters
// were taken), then by their last modification; none when they do not tell.
std::optional<bool> MadeBefore(const RecordedFile& record, const RecordedFile& other) {
  if (record.created && other.created && *record.created != *other.created) {
    return *record.created < *other.created;
  }
  if (record.modified && other.modified && *record.modified != *other.modified) {
    return *record.modified < *other.modified;
  }
  return std::nullopt;
}

// What the check would have found: the validator complete within its bytes.
void MarkIntact(RecordedCheck& check) {
  check.picture.verdict = Verdict::Intact;
  check.picture.problem.clear();
  check.picture.problem_offset = -1;
  check.done = true;
}

}  // namespace

struct RecordedPass::State {
  State(const InputFile& file, std::int64_t size, std::stop_token token, bool vouches)
      : input(file),
        data_size(size),
        walk_vouches(vouches),
        forward_stop(std::move(token), [this] { abandon.request_stop(); }) {}

  // The lister's thread: the layout, then the files, then help with the
  // checks.
  void List();
  // A helper's thread.
  void Help();
  // The next picture no thread has taken, once one is listed; null when
  // the listing is over and every picture taken, or the pass is closing.
  RecordedCheck* Take();
  // Under `mutex`: whether a listed picture waits for a thread, and the one
  // to take. Those the walk cannot vouch for come first, in the order
  // listed; then those it could but did not: the walk has gone past their
  // first byte, or it is over (or waits for the pass).
  bool HasWork() const {
    return !unvouched.empty() || (!vouchable.empty() && (!walk_vouches || walk_over ||
                                                         vouchable.begin()->first < walk_through));
  }
  // Under `mutex`: whether `check` may be handed on as far as the files
  // listed after it go. A deleted file waits until the folders of its
  // partition are walked: a deleted file listed after it there may start at
  // the same cluster (TellApartDeletedAtTheSameStart). The records no folder
  // names, searched for after that, are not waited for: that search reads
  // every free cluster the input stores.
  bool Told(const RecordedCheck& check) const {
    return listing_over || !check.picture.recorded->deleted ||
           check.picture.recorded->partition < folders_walked;
  }
  // Whether no picture is listed and not taken, nor will be.
  bool AllTaken() const { return listing_over && unvouched.empty() && vouchable.empty(); }
  RecordedCheck* TakeLocked();
  // Under `mutex`: whether the next picture to hand on is listed, not
  // checked and taken by no thread; and taking it then (else null).
  bool NextUntaken() const;
  RecordedCheck* TakeNext();
  // Checks `check` and marks it done.
  void Check(RecordedCheck& check, StopRequest& stop, std::vector<std::uint8_t>& buffer);
  // Under `mutex`, for the deleted file `listed`: of it and each deleted
  // file listed before that starts at the same byte, the one made before the
  // other is reused (the other was written over its start). Two whose
  // records do not tell which came first are left as they are.
  void TellApartDeletedAtTheSameStart(RecordedCheck& listed);

  const InputFile& input;
  const std::int64_t data_size;
  const bool walk_vouches;  // a carving walk tells the pass of its pictures

  std::mutex mutex;
  std::condition_variable changed;  // read, listed, checked, over or closing
  // Guarded by `mutex`:
  Volume volume;
  bool volume_read = false;
  std::deque<RecordedCheck> checks;  // a deque keeps them where they are as it grows
  // The deleted files listed, by first byte: two that start at the same
  // cluster cannot both hold their own bytes there.
  std::multimap<std::int64_t, RecordedCheck*> deleted_starts;
  std::deque<RecordedCheck*> unvouched;                   // not taken, in the order listed
  std::multimap<std::int64_t, RecordedCheck*> vouchable;  // not taken, by first byte
  // The carving walk's intact pictures in one piece, by first byte, while
  // the listing goes on: their lengths.
  std::map<std::int64_t, std::int64_t> carved_intact;
  std::int64_t walk_through = 0;  // the walk has told of every picture starting before
  bool walk_over = false;         // it will tell of none, or the caller waits for the pass
  bool listing_over = false;
  // The partitions before this one have had their folders walked.
  std::size_t folders_walked = 0;
  std::exception_ptr listing_failure;
  bool closing = false;

  // The caller's thread's own.
  bool volume_given = false;
  std::size_t handed = 0;  // the first not handed on
  std::vector<std::uint8_t> buffer;

  std::stop_source abandon;
  std::stop_callback<std::function<void()>> forward_stop;
  std::vector<std::jthread> threads;  // last: joined before the rest goes
};

void RecordedPass::State::List() {
  StopRequest stop(abandon.get_token());
  try {
    // One image of the input for the layout and the listing: the library's
    // read cache keeps what the layout read, and no second cache is made.
    // The listing fills every entry of it: the memory behind it is faulted
    // in at once, not as the library first fills each entry (the faults then
    // fall in the listing's way).
    TskImage image(input, data_size, &stop);
    image.Prefault();
    Volume read = ReadVolume(image);
    {
      const std::lock_guard lock(mutex);
      volume = read;
      volume_read = true;
    }
    changed.notify_all();
    ListRecordedPictures(
        image, read, stop,
        [&](RecordedContent& content) {
          RecordedCheck check;
          check.located = content.Located();
          check.reused = content.reused;
          Picture& picture = check.picture;
          picture.layout = Layout::Stream;
          picture.start = content.fragments.front().offset;
          const Fragment last = content.fragments.back();
          picture.end = last.offset + last.length - 2;
          if (content.fragments.size() > 1) picture.fragments = std::move(content.fragments);
          picture.recorded = std::move(content.record);
          {
            const std::lock_guard lock(mutex);
            RecordedCheck& listed = checks.emplace_back(std::move(check));
            if (listed.picture.recorded->deleted) TellApartDeletedAtTheSameStart(listed);
            // A verdict that the reuse or the part located decide needs no check.
            const bool decided = listed.reused || listed.located < listed.picture.recorded->size;
            if (decided) {
              listed.done = true;
            } else if (const auto carved = carved_intact.find(listed.picture.start);
                       carved != carved_intact.end() && Vouches(carved->second, listed)) {
              MarkIntact(listed);
            } else if (listed.picture.fragments.empty()) {
              vouchable.emplace(listed.picture.start, &listed);
            } else {
              unvouched.push_back(&listed);
            }
          }
          changed.notify_all();
        },
        [&](std::size_t partition) {
          {
            const std::lock_guard lock(mutex);
            folders_walked = partition + 1;
          }
          changed.notify_all();
        });
  } catch (...) {
    const std::lock_guard lock(mutex);
    listing_failure = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex);
    listing_over = true;
    carved_intact.clear();
  }
  changed.notify_all();
  Help();
}

void RecordedPass::State::TellApartDeletedAtTheSameStart(RecordedCheck& listed) {
  const auto [first, end] = deleted_starts.equal_range(listed.picture.start);
  for (auto at = first; at != end; ++at) {
    RecordedCheck& other = *at->second;
    const std::optional<bool> before =
        MadeBefore(*other.picture.recorded, *listed.picture.recorded);
    if (before) (*before ? other : listed).reused = true;
  }
  deleted_starts.emplace(listed.picture.start, &listed);
}

void RecordedPass::State::Help() {
  StopRequest stop(abandon.get_token());
  std::vector<std::uint8_t> own;
  while (RecordedCheck* check = Take()) Check(*check, stop, own);
}

RecordedCheck* RecordedPass::State::Take() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return closing || HasWork() || AllTaken(); });
  if (closing) return nullptr;
  return TakeLocked();
}

RecordedCheck* RecordedPass::State::TakeLocked() {
  if (!unvouched.empty()) {
    RecordedCheck* check = unvouched.front();
    unvouched.pop_front();
    return check;
  }
  if (!HasWork()) return nullptr;
  const auto first = vouchable.begin();
  RecordedCheck* check = first->second;
  vouchable.erase(first);
  return check;
}

bool RecordedPass::State::NextUntaken() const {
  if (handed >= checks.size()) return false;
  const RecordedCheck* next = &checks[handed];
  if (next->done) return false;
  if (std::find(unvouched.begin(), unvouched.end(), next) != unvouched.end()) return true;
  const auto [first, end] = vouchable.equal_range(next->picture.start);
  return std::any_of(first, end, [next](const auto& entry) { return entry.second == next; });
}

RecordedCheck* RecordedPass::State::TakeNext() {
  if (!NextUntaken()) return nullptr;
  RecordedCheck* next = &checks[handed];
  if (const auto at = std::find(unvouched.begin(), unvouched.end(), next); at != unvouched.end()) {
    unvouched.erase(at);
    return next;
  }
  const auto [first, end] = vouchable.equal_range(next->picture.start);
  for (auto at = first; at != end; ++at) {
    if (at->second == next) {
      vouchable.erase(at);
      return next;
    }
  }
  return nullptr;
}

void RecordedPass::State::Check(RecordedCheck& check, StopRequest& stop,
                                std::vector<std::uint8_t>& own) {
  try {
    CheckRecordedPicture(input, check.picture, stop, own);
    check.stopped = stop.Requested();
  } catch (...) {
    check.failure = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex);
    check.done = true;
  }
  changed.notify_all();
}

RecordedPass::RecordedPass(const InputFile& input, std::int64_t data_size, std::stop_token token,
                           bool walk_vouches)
    : state_(std::make_unique<State>(input, data_size, std::move(token), walk_vouches)) {
  State& state = *state_;
  const unsigned hardware = UsableProcessors();
  const unsigned helpers = std::min(hardware > 2 ? hardware - 2 : 0U, kMostHelpers);
  try {
    state.threads.emplace_back([&state] { state.List(); });
    for (unsigned i = 0; i < helpers; ++i) state.threads.emplace_back([&state] { state.Help(); });
  } catch (const std::system_error&) {
    // The caller's thread does what no thread was had for; with no lister
    // at all it lists too.
  }
}

RecordedPass::~RecordedPass() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->abandon.request_stop();
  state_->changed.notify_all();
  state_->threads.clear();  // joins them
}

bool RecordedPass::HandOn(bool wait, StopRequest& stop, Volume& volume,
                          const std::function<void(Picture&)>& found) {
  State& state = *state_;
  if (state.threads.empty() && !state.listing_over) state.List();  // no thread to be had
  if (wait) {
    // The walk vouches for nothing more while its thread waits here.
    const std::lock_guard lock(state.mutex);
    state.walk_over = true;
  }
  for (;;) {
    if (stop.Requested()) return true;
    RecordedCheck* front = nullptr;
    RecordedCheck* mine = nullptr;
    {
      std::unique_lock lock(state.mutex);
      const auto ready = [&] {
        return (state.volume_read && !state.volume_given) ||
               (state.handed < state.checks.size() && state.checks[state.handed].done &&
                state.Told(state.checks[state.handed])) ||
               (state.listing_over && state.handed == state.checks.size());
      };
      if (!ready()) {
        if (!wait) return false;
        // Only the next to hand on, which this thread waits for anyway: a
        // check of a later one here would hold back handing on (and the
        // caller's writing) the ones done meanwhile.
        mine = state.TakeNext();
        if (mine == nullptr) {
          state.changed.wait(lock, [&] { return ready() || state.NextUntaken(); });
          continue;
        }
      } else if (state.volume_read && !state.volume_given) {
        volume = state.volume;
        state.volume_given = true;
        continue;
      } else if (state.handed < state.checks.size()) {
        front = &state.checks[state.handed];
      } else {
        if (state.listing_failure) std::rethrow_exception(state.listing_failure);
        return true;
      }
    }
    if (mine != nullptr) {
      state.Check(*mine, stop, state.buffer);
      continue;
    }
    if (front->failure) std::rethrow_exception(front->failure);
    if (front->stopped || stop.Requested()) return true;
    ++state.handed;
    Picture& picture = front->picture;
    if (front->reused) {
      picture.verdict = Verdict::Damaged;
      picture.problem = "its clusters now belong to another file";
      picture.problem_offset = picture.start;
    } else if (front->located < picture.recorded->size) {
      picture.verdict = Verdict::Damaged;
      picture.problem = "its file system locates only " + std::to_string(front->located) +
                        " of its " + std::to_string(picture.recorded->size) + " bytes";
      picture.problem_offset = picture.end + 2;
    }
    found(picture);
  }
}

void RecordedPass::Vouch(const Picture& carved) {
  State& state = *state_;
  bool changed = false;
  {
    const std::lock_guard lock(state.mutex);
    if (carved.Intact() && carved.fragments.empty()) {
      const auto [first, end] = state.vouchable.equal_range(carved.start);
      for (auto at = first; at != end;) {
        RecordedCheck& check = *at->second;
        if (!Vouches(carved.Length(), check)) {
          ++at;
          continue;
        }
        MarkIntact(check);
        at = state.vouchable.erase(at);
        changed = true;
      }
      // For what the listing has still to come to.
      if (!state.listing_over) state.carved_intact.emplace(carved.start, carved.Length());
    }
    // Every picture that starts at or before this one has been told of:
    // what is left there is the pass's to check.
    state.walk_through = std::max(state.walk_through, carved.start + 1);
    changed = changed || state.HasWork();
  }
  if (changed) state.changed.notify_all();
}

void ForEachRecordedPicture(const InputFile& input, std::int64_t data_size, StopRequest& stop,
                            const std::stop_token& token, Volume& volume,
                            const std::function<void(Picture&)>& found) {
  RecordedPass pass(input, data_size, token, false);
  pass.HandOn(true, stop, volume, found);
}

}  // namespace karvex
