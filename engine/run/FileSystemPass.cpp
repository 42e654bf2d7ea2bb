/*
 * Turns the files that a disk image's file systems record into checked pictures. The listing
 * supplies each file's stretches of the input, the check feeds those bytes in file order to one
 * validator, and the validator's verdict is then overruled where the file system shows that the
 * content is reused or incomplete. Positions counted along the joined stretches are mapped back to
 * input offsets before they are reported.
 */
#include "run/FileSystemPass.h"

#include <algorithm>
#include <span>
#include <string>

#include "jpeg/ScanValidator.h"
#include "volume/RecordedFiles.h"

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

void CheckRecordedPicture(const InputFile& input, Picture& picture, StopRequest& stop) {
  // `end` is the offset of the two-byte end marker, hence the 2: start 100 and end 598 give 500
  // bytes. The span below points at this local, so it must outlive the loop.
  const Fragment whole{picture.start, picture.end - picture.start + 2};
  const std::span<const Fragment> fragments = picture.fragments.empty()
                                                  ? std::span<const Fragment>(&whole, 1)
                                                  : std::span<const Fragment>(picture.fragments);
  ScanValidator validator;
  std::vector<std::uint8_t> block(kCheckBlockBytes);
  for (const Fragment& fragment : fragments) {
    // The validator keeps its state across fragments, so they decode as one stream; once it
    // reaches a verdict, the remaining fragments are passed over unread.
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

void ForEachRecordedPicture(const InputFile& input, std::int64_t data_size, StopRequest& stop,
                            Volume& volume, const std::function<void(Picture&)>& found) {
  volume = ReadVolume(input, data_size);
  for (RecordedContent& content : ListRecordedPictures(input, data_size, volume, stop)) {
    if (stop.Requested()) return;
    // Taken before the fragments are moved out of `content` below; `last` is a copy for the same
    // reason.
    const std::int64_t located = content.Located();
    Picture picture;
    picture.layout = Layout::Stream;
    picture.start = content.fragments.front().offset;
    const Fragment last = content.fragments.back();
    picture.end = last.offset + last.length - 2;
    // A single stretch leaves `fragments` empty, and start and end alone describe it.
    if (content.fragments.size() > 1) picture.fragments = std::move(content.fragments);
    picture.recorded = std::move(content.record);
    CheckRecordedPicture(input, picture, stop);
    // A stop during the check leaves the verdict unset, so the picture must not be handed on.
    if (stop.Requested()) return;
    // This overrules even an intact result, and reuse takes precedence over a partly located file.
    if (content.reused) {
      picture.verdict = Verdict::Damaged;
      picture.problem = "its clusters now belong to another file";
      picture.problem_offset = picture.start;
    } else if (located < picture.recorded->size) {
      picture.verdict = Verdict::Damaged;
      picture.problem = "its file system locates only " + std::to_string(located) + " of its " +
                        std::to_string(picture.recorded->size) + " bytes";
      picture.problem_offset = last.offset + last.length;
    }
    found(picture);
  }
}

}  // namespace karvex
