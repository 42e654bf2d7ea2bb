#include "reassembly/ReassemblingSink.h"

#include <array>
#include <vector>

#include "jpeg/ScanValidator.h"
#include "reassembly/BootSector.h"

namespace karvex {

std::size_t InputFileByteSource::ReadAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (offset < 0 || offset >= size_) return 0;
  const std::int64_t want =
      std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size_ - offset);
  return static_cast<std::size_t>(input_.ReadAt(out.data(), want, offset));
}

std::int64_t ReassemblingSink::ChooseClusterBytes(ByteSource& source, std::int64_t asked) {
  if (asked > 0) return asked;
  std::array<std::uint8_t, 512> sector{};
  const std::size_t got = source.ReadAt(0, sector);
  const std::int64_t found = ClusterSizeFromBootSector(std::span(sector).first(got));
  return found > 0 ? found : kDefaultClusterBytes;
}

ReassemblingSink::ReassemblingSink(ByteSource& source, const WalkOptions& options, WalkSink& next)
    : source_(source),
      next_(next),
      cluster_bytes_(ChooseClusterBytes(source, options.cluster_bytes)),
      search_bytes_(options.search_bytes),
      reassembler_(source, {.cluster_bytes = cluster_bytes_, .search_bytes = search_bytes_}) {
  // Stretches already accounted for (a file system's intact recorded
  // pictures) offer no continuation.
  for (const Fragment& stretch : options.taken) {
    reassembler_.Take(stretch.offset, stretch.offset + stretch.length);
  }
}

bool ReassemblingSink::DecodesWhole(Held& held) {
  const Picture& picture = held.picture;
  ScanValidator validator;
  std::vector<std::uint8_t> block(std::size_t{1} << 16);
  const std::int64_t length = picture.Length();
  for (std::int64_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - done, static_cast<std::int64_t>(block.size())));
    const std::size_t got = source_.ReadAt(picture.start + done, std::span(block).first(want));
    if (got == 0) break;
    validator.Feed(std::span(block).first(got));
    if (validator.verdict() != ScanValidator::Verdict::Going) break;
    done += static_cast<std::int64_t>(got);
  }
  switch (validator.verdict()) {
    case ScanValidator::Verdict::Unsupported:
      return true;  // coding processes the validator does not check are taken as they are
    case ScanValidator::Verdict::Complete:
      if (validator.Consumed() == length) return true;
      held.problem = "end marker before the picture's end";
      held.problem_offset = picture.start + validator.Consumed() - 2;
      return false;
    case ScanValidator::Verdict::Invalid:
      held.problem = validator.Problem();
      held.problem_offset = picture.start + validator.ProblemOffset();
      return false;
    case ScanValidator::Verdict::Going:
      break;
  }
  held.problem = "picture ends before its stream does";
  held.problem_offset = picture.start + validator.Consumed();
  return false;
}

void ReassemblingSink::PictureFound(const Picture& picture) {
  latest_start_ = std::max(latest_start_, picture.start);
  Held held{picture};
  held.whole = picture.intact && DecodesWhole(held);
  if (held.whole) reassembler_.Take(picture.start, picture.end + 2);
  held_.push_back(std::move(held));
  Release(false);
}

void ReassemblingSink::BrokenStream(std::int64_t start) {
  latest_start_ = std::max(latest_start_, start);
  Held held;
  held.picture.start = start;
  held.reported = false;
  held_.push_back(std::move(held));
  Release(false);
}

// Puts the held picture back together, or leaves it as the walk gave it.
void ReassemblingSink::Settle(Held& held) {
  const auto fragments = reassembler_.Reassemble(held.picture.start);
  Picture& picture = held.picture;
  if (fragments.empty()) {
    // Not found: a picture whose data does not decode is damaged, whatever
    // its structure said.
    if (!held.problem.empty()) {
      picture.intact = false;
      picture.problem = held.problem;
      picture.problem_offset = held.problem_offset;
    }
    return;
  }
  const Fragment& last = fragments.back();
  picture.end = last.offset + last.length - 2;
  picture.fragments = fragments.size() > 1 ? fragments : std::vector<Fragment>{};
  picture.layout = Layout::Stream;
  picture.intact = true;
  picture.problem.clear();
  picture.problem_offset = -1;
  held.reported = true;
  held.whole = true;
  for (const Fragment& fragment : fragments) {
    reassembler_.Take(fragment.offset, fragment.offset + fragment.length);
  }
}

void ReassemblingSink::Release(bool all) {
  while (!held_.empty()) {
    Held& front = held_.front();
    if (!front.whole) {
      const bool in_reach = latest_start_ <= front.picture.start + search_bytes_ + cluster_bytes_;
      if (!all && in_reach) return;  // intact pictures in its reach may still come
      Settle(front);
    }
    if (front.reported) {
      next_.PictureFound(front.picture);
      ++passed_on_;
    }
    held_.pop_front();
  }
}

std::int64_t ReassemblingSink::Finish() {
  Release(true);
  return passed_on_;
}

}  // namespace karvex
