#include "walk/VerdictStage.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "input/Processors.h"
#include "jpeg/ScanValidator.h"

namespace karvex {

namespace {

// How much may wait to be handed on before the walk's thread helps.
constexpr std::size_t kMostWaiting = 256;
// Only pictures queued for the threads count towards this, so a single one above 256 MiB makes the
// stage crowded until it is handed on.
constexpr std::int64_t kMostBytesWaiting = std::int64_t{256} << 20;
constexpr unsigned kMostThreads = 4;

void JudgeData(Picture& picture, const ScanValidator& validator, std::int64_t length);

// Whether two tiny pictures hold the same bytes: eight at a time, then the
// rest, since a library call costs more than comparing them.
bool SameBytes(std::span<const std::uint8_t> given, const std::uint8_t* kept) {
  std::size_t at = 0;
  for (; at + 8 <= given.size(); at += 8) {
    std::uint64_t one = 0;
    std::uint64_t other = 0;
    std::memcpy(&one, given.data() + at, 8);
    std::memcpy(&other, kept + at, 8);
    if (one != other) return false;
  }
  for (; at < given.size(); ++at) {
    if (given[at] != kept[at]) return false;
  }
  return true;
}

// The first eight bytes of a tiny picture (fewer, zero-padded, when it is
// shorter), to tell most pictures apart with one comparison.
std::uint64_t HeadOf(std::span<const std::uint8_t> bytes) {
  std::uint64_t head = 0;
  if (bytes.size() >= 8) {
    std::memcpy(&head, bytes.data(), 8);
  } else {
    std::memcpy(&head, bytes.data(), bytes.size());
  }
  return head;
}

// The verdict of `validator`, fed the `length` bytes of `picture` or fewer
// when it stopped early. Where the walk found the markers and segments broken
// at an earlier byte, that stays the first problem.
void Judge(Picture& picture, const ScanValidator& validator, std::int64_t length) {
  // Saved first, because JudgeData overwrites all three.
  const Verdict walked = picture.verdict;
  std::string walked_problem = picture.problem;
  const std::int64_t walked_offset = picture.problem_offset;
  JudgeData(picture, validator, length);
  // With the walk's problem at 500, a validator problem at 700 gives way to it, and one at 300
  // replaces it. A tie, or a validator that found no damage, leaves the walk's.
  if (walked == Verdict::Damaged &&
      (picture.verdict != Verdict::Damaged || walked_offset <= picture.problem_offset)) {
    picture.verdict = Verdict::Damaged;
    picture.problem = std::move(walked_problem);
    picture.problem_offset = walked_offset;
  }
}

void JudgeData(Picture& picture, const ScanValidator& validator, std::int64_t length) {
  picture.problem.clear();
  picture.problem_offset = -1;
  switch (validator.verdict()) {
    case ScanValidator::Verdict::Complete:
      // The validator may finish before the picture does: a picture at 5000 of length 1000 with
      // 900 bytes consumed is Damaged, with its problem at 5900.
      if (validator.Consumed() == length) {
        picture.verdict = Verdict::Intact;
        return;
      }
      picture.verdict = Verdict::Damaged;
      picture.problem = "data after the end marker";
      picture.problem_offset = picture.start + validator.Consumed();
      return;
    case ScanValidator::Verdict::Invalid:
      picture.verdict = Verdict::Damaged;
      picture.problem = validator.Problem();
      picture.problem_offset = picture.start + validator.ProblemOffset();
      return;
    case ScanValidator::Verdict::Unsupported:
      picture.verdict = Verdict::NotChecked;
      picture.problem = validator.Problem();
      picture.problem_offset = picture.start + validator.ProblemOffset();
      return;
    case ScanValidator::Verdict::Going:
      break;
  }
  // The stream goes on where the picture ends: the end marker it was cut at
  // stood inside a segment.
  picture.verdict = Verdict::Damaged;
  picture.problem = "end marker inside a segment";
  picture.problem_offset = picture.end;
}

}  // namespace

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Intact:
      return "intact";
    case Verdict::Damaged:
      return "damaged";
    case Verdict::NotChecked:
      return "not checked";
  }
  return "";
}

std::span<const std::uint8_t> MemoryPictureSource::InMemory(std::int64_t offset,
                                                            std::int64_t length) const {
  // The range must lie within the data; subspan does not check it.
  return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

void MemoryPictureSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const {
  std::memcpy(out.data(), data_.data() + offset, out.size());
}

void FilePictureSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) const {
  const auto want = static_cast<std::int64_t>(out.size());
  const std::int64_t got = input_.ReadAt(out.data(), want, offset);
  // A short read is reported at the first byte not had: 30 of 50 bytes wanted at 100 gives 130,
  // through 149.
  if (got < want) {
    throw ExtractionError(ErrorOperation::kReadInput, input_.Path(),
                          input_.EndedEarly(offset + got, "the picture's bytes through " +
                                                              std::to_string(offset + want - 1)));
  }
}

// If a stop was already requested, the callback runs while forward_stop_ is being constructed, so
// abandon_ has to be declared before it.
VerdictStage::VerdictStage(PictureCheck check, const PictureSource& source, ScanData& data,
                           Pacer& pacer, std::stop_token token, WalkSink& next,
                           BrokenStreamSink* broken_next)
    : check_(check),
      source_(source),
      data_(data),
      pacer_(pacer),
      token_(std::move(token)),
      next_(next),
      broken_next_(broken_next),
      forward_stop_(token_, [this] { abandon_.request_stop(); }) {}

VerdictStage::~VerdictStage() {
  {
    // Set under the lock so that a thread between testing closing_ and going to sleep cannot miss
    // the wake-up.
    const std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  // Cuts short checks already begun, so that joining need not wait for whole pictures.
  abandon_.request_stop();
  work_.notify_all();
  threads_.clear();  // joins them
}

bool VerdictStage::StartThreads() {
  if (threads_started_) return !threads_.empty();
  threads_started_ = true;
  const unsigned hardware = UsableProcessors();
  const unsigned count = std::clamp(hardware > 1 ? hardware - 1 : 1U, 1U, kMostThreads);
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the walk's thread checks what the others cannot
    }
  }
  return !threads_.empty();
}

void VerdictStage::Work() {
  StopRequest stop(abandon_.get_token());
  Pacer pacer(stop);
  std::vector<std::uint8_t> buffer;
  ScanValidator validator;
  for (;;) {
    Item* item = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      item = queue_.front();
      queue_.pop_front();
    }
    try {
      CheckFromSource(*item, pacer, buffer, validator);
    } catch (...) {
      item->failure = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      item->done.store(true, std::memory_order_release);
    }
    done_.notify_all();
  }
}

void VerdictStage::CheckFromSource(Item& item, Pacer& pacer, std::vector<std::uint8_t>& buffer,
                                   ScanValidator& validator) {
  Picture& picture = item.picture;
  const std::int64_t length = picture.Length();
  const std::span<const std::uint8_t> memory = source_.InMemory(picture.start, length);
  validator.Reset();
  for (std::int64_t done = 0; done < length; done += kPieceBytes) {
    const std::int64_t count = std::min(kPieceBytes, length - done);
    if (!pacer.Continue(count)) {
      item.stopped = true;
      validator.Reset();
      return;
    }
    std::span<const std::uint8_t> piece;
    if (!memory.empty()) {
      piece = memory.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(count));
    } else {
      buffer.resize(static_cast<std::size_t>(count));
      source_.ReadAt(picture.start + done, buffer);
      piece = buffer;
    }
    if (validator.Feed(piece) != ScanValidator::Verdict::Going) break;
  }
  Judge(picture, validator, length);
  // What a large picture needed beyond what a reset keeps is given back now,
  // not when the next picture comes.
  validator.Reset();
}

std::span<const std::uint8_t> VerdictStage::BytesInPlace(const Picture& picture) {
  const std::int64_t length = picture.Length();
  std::span<const std::uint8_t> bytes = source_.InMemory(picture.start, length);
  if (!bytes.empty()) return bytes;
  // Read in place when the walk's window holds it whole.
  const auto view = data_.View(picture.start);
  if (static_cast<std::int64_t>(view.size()) >= length) {
    return view.first(static_cast<std::size_t>(length));
  }
  in_place_.resize(static_cast<std::size_t>(length));
  data_.CopyOut(picture.start, picture.start + length, in_place_.data());
  return in_place_;
}

VerdictStage::TinyVerdict* VerdictStage::FindTiny(std::span<const std::uint8_t> bytes) {
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length == 0 || length > kTinyBytes) return nullptr;
  // The one found last first: a run of copies of one picture finds it at
  // once. Then all of them, by their first bytes and length before the rest.
  if (tiny_[tiny_found_].length == length && SameBytes(bytes, tiny_[tiny_found_].bytes.data())) {
    return &tiny_[tiny_found_];
  }
  const std::uint64_t head = HeadOf(bytes);
  for (std::size_t at = 0; at < kTinyRemembered; ++at) {
    if (tiny_heads_[at] == head && tiny_[at].length == length &&
        SameBytes(bytes, tiny_[at].bytes.data())) {
      tiny_found_ = at;
      return &tiny_[at];
    }
  }
  return nullptr;
}

void VerdictStage::RememberTiny(std::span<const std::uint8_t> bytes, const Picture& judged) {
  tiny_found_ = tiny_next_;
  TinyVerdict& kept = tiny_[tiny_next_];
  tiny_heads_[tiny_next_] = HeadOf(bytes);
  tiny_next_ = (tiny_next_ + 1) % kTinyRemembered;
  if (handed_ == &kept.picture) handed_ = &direct_;
  std::memcpy(kept.bytes.data(), bytes.data(), bytes.size());
  kept.length = static_cast<std::int64_t>(bytes.size());
  kept.picture = judged;
  kept.picture.fragments.clear();
  kept.picture.recorded.reset();
}

bool VerdictStage::HandOnRepeatedTiny(const Picture& found) {
  if (check_ != PictureCheck::Decode || !found.fragments.empty() || found.recorded) return false;
  if (found.Length() > kTinyBytes) return false;
  TinyVerdict* kept = FindTiny(BytesInPlace(found));
  if (kept == nullptr) {
    tiny_missed_ = true;
    return false;
  }
  // As CheckInPlace would judge a copy of `found`: the picture remembered,
  // moved to it, is handed on itself, its text never copied.
  Picture& told = kept->picture;
  if (told.problem_offset >= 0) told.problem_offset += found.start - told.start;
  told.start = found.start;
  told.end = found.end;
  told.layout = found.layout;
  handed_ = &told;
  return true;
}

void VerdictStage::SetTinyVerdict(Picture& picture, const TinyVerdict& kept) {
  picture.verdict = kept.picture.verdict;
  picture.problem = kept.picture.problem;
  picture.problem_offset = kept.picture.problem_offset < 0
                               ? -1
                               : kept.picture.problem_offset - kept.picture.start + picture.start;
}

void VerdictStage::CheckInPlace(Picture& picture) {
  const std::int64_t length = picture.Length();
  const std::span<const std::uint8_t> bytes = BytesInPlace(picture);
  // A tiny picture that repeats one checked lately: its verdict, moved along.
  // (Unless it was just looked for in vain, as the walk handed it on.)
  if (const TinyVerdict* kept = tiny_missed_ ? nullptr : FindTiny(bytes); kept != nullptr) {
    SetTinyVerdict(picture, *kept);
    return;
  }
  validator_.Reset();
  validator_.Feed(bytes);
  Judge(picture, validator_, length);
  if (length <= kTinyBytes) RememberTiny(bytes, picture);
}

bool VerdictStage::JudgeDirect(const Picture& found) {
  // Through a picture kept for it, so that millions of tiny pictures
  // allocate nothing each; one that repeats a tiny picture remembered is
  // handed on as that one, moved, without even copying its problem text.
  if (!HandOnRepeatedTiny(found)) {
    direct_ = found;
    handed_ = &direct_;
    JudgeHere(direct_);
    tiny_missed_ = false;
  }
  if (pacer_.StopRequested()) {
    Drop();
    return false;
  }
  return true;
}

void VerdictStage::JudgeHere(Picture& judged) {
  switch (check_) {
    case PictureCheck::None:
      judged.verdict = Verdict::NotChecked;
      judged.problem.clear();
      judged.problem_offset = -1;
      break;
    case PictureCheck::Structure:
      // Markers and segments are all the walk has read.
      if (judged.verdict == Verdict::Intact) {
        judged.verdict = Verdict::NotChecked;
        judged.problem = "not checked: entropy-coded data";
        judged.problem_offset = -1;
      }
      break;
    case PictureCheck::Decode:
      CheckInPlace(judged);
      break;
  }
}

void VerdictStage::PictureFound(const Picture& picture) {
  if (dropped_) return;
  HandOnDone();
  if (dropped_) return;
  const bool judged_here = check_ != PictureCheck::Decode || picture.Length() <= kCheckedInPlace;
  if (judged_here && items_.empty()) {
    if (!JudgeDirect(picture)) return;
    ++passed_on_;
    direct_last_ = false;
    next_.PictureFound(*handed_);
    direct_last_ = true;
    return;
  }
  direct_last_ = false;
  Item& item = items_.emplace_back(picture);
  Picture& judged = item.picture;
  if (judged_here) {
    JudgeHere(judged);
    item.done = true;
  } else if (StartThreads()) {
    item.queued_bytes = judged.Length();
    bytes_waiting_ += item.queued_bytes;
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back(&item);
    }
    work_.notify_one();
  } else {
    try {
      CheckFromSource(item, pacer_, buffer_, validator_);
    } catch (...) {
      item.failure = std::current_exception();
    }
    item.done = true;
  }
  HandOnDone();
  while (!dropped_ && Crowded()) {
    HelpOrWait();
    HandOnDone();
  }
}

void VerdictStage::PicturesRepeated(const Picture& told, std::span<const std::int64_t> later) {
  if (dropped_) return;
  HandOnDone();
  if (dropped_) return;
  // Told was handed on at once, judged in handed_, and is the last picture
  // handed on: each repeat holds its bytes, so it gets the verdict it got (a
  // tiny picture judged in place leaves its bytes and verdict as the ones
  // the next tiny picture repeats), moved along.
  if (!direct_last_ || handed_->start != told.start || !items_.empty() ||
      told.Length() > kTinyBytes || !told.fragments.empty() || told.recorded) {
    WalkSink::PicturesRepeated(told, later);
    return;
  }
  if (pacer_.StopRequested()) {
    Drop();
    return;
  }
  passed_on_ += static_cast<std::int64_t>(later.size());
  next_.PicturesRepeated(*handed_, later);
}

void VerdictStage::BrokenStream(std::int64_t start) {
  if (dropped_) return;
  direct_last_ = false;
  Item& item = items_.emplace_back(start);
  item.done = true;
  HandOnDone();
}

void VerdictStage::Progress(int percent) {
  HandOnDone();
  next_.Progress(percent);
}

// The walk's beat comes from within its loops: passed on, nothing more.
void VerdictStage::Walked(std::int64_t bytes) { next_.Walked(bytes); }

bool VerdictStage::Crowded() const {
  return items_.size() > kMostWaiting || bytes_waiting_ > kMostBytesWaiting;
}

void VerdictStage::HandOnDone() {
  while (!dropped_ && !items_.empty()) {
    Item& front = items_.front();
    // Stops at the first unfinished item, even if later ones are done, which keeps the order.
    if (!front.done.load(std::memory_order_acquire)) return;
    if (front.failure) {
      const std::exception_ptr failure = front.failure;
      // Dropped before throwing, so that a later call or Finish hands on nothing more.
      Drop();
      std::rethrow_exception(failure);
    }
    if (front.stopped || pacer_.StopRequested()) {
      Drop();
      return;
    }
    bytes_waiting_ -= front.queued_bytes;
    // Taken out and removed before the sink is called, so a sink that throws does not leave the
    // item to be handed on twice.
    Picture picture = std::move(front.picture);
    const bool broken = front.broken;
    items_.pop_front();
    if (broken) {
      if (broken_next_ != nullptr) broken_next_->BrokenStream(picture.start);
    } else {
      ++passed_on_;
      next_.PictureFound(picture);
    }
  }
}

void VerdictStage::HelpOrWait() {
  std::unique_lock lock(mutex_);
  if (!queue_.empty()) {
    Item* item = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
      CheckFromSource(*item, pacer_, buffer_, validator_);
    } catch (...) {
      item->failure = std::current_exception();
    }
    item->done.store(true, std::memory_order_release);
    return;
  }
  if (items_.empty()) return;
  Item& front = items_.front();
  done_.wait(lock, [&] { return front.done.load(std::memory_order_acquire); });
}

void VerdictStage::Finish() {
  while (!dropped_ && !items_.empty()) {
    HandOnDone();
    if (dropped_ || items_.empty()) break;
    // Looked at before helping, so a stop does not begin another check.
    if (pacer_.StopRequested()) {
      Drop();
      break;
    }
    HelpOrWait();
  }
}

void VerdictStage::Drop() {
  dropped_ = true;
  // Only the queue is emptied: threads may still be writing to items they took, so items_ stays
  // until the threads are joined.
  const std::lock_guard lock(mutex_);
  queue_.clear();
}

}  // namespace karvex
