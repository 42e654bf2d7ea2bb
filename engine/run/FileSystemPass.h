// FileSystemPass.h — the pictures the input's file systems record, each
// checked, before the walk carves the rest (WalkOptions::file_systems).
//
// The layout is read (ReadVolume), every file of every file system that
// starts as a JPEG stream is listed with where its bytes lie
// (ListRecordedPictures), and each one's bytes are read through the run's
// input and fed to the validator: intact when they decode as a stream from
// their first byte through an end marker, whatever the file holds after it;
// not checked (with the reason) when coded in a way the validator does not
// read (arithmetic, lossless, hierarchical, …); otherwise damaged, with
// the validator's problem and the offset in the input where the stream broke
// ("the file ends before the end marker" at the file's end when it runs out
// first). A deleted file whose clusters were
// allocated again is damaged whatever its bytes read as ("its clusters now
// belong to another file", at its first byte), and so is a file of which only
// a part is located ("its file system locates only … bytes", at the end of
// the located part).
//
// The pass runs behind its caller (RecordedPass): one thread reads the
// layout and lists the files, and up to kMostHelpers more check them, so
// that the library's reading, the checks and whatever the caller does
// meanwhile (the carving walk) overlap. The caller hands the pictures on
// from its own thread, in the order listed. What is checked, and when:
//   * a file whose verdict its reuse or its part located decide: nothing;
//   * a file in several stretches: as soon as it is listed;
//   * a file in one stretch: the carving walk checks the same bytes from the
//     same first byte when it finds a picture there, and its intact verdict
//     serves the file too (Vouch); the pass checks such a file once the walk
//     has gone past its first byte without vouching for it, or has ended,
//     so that every picture's bytes are checked once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "input/StopRequest.h"
#include "karvex/Extraction.h"

namespace karvex {

class RecordedPass {
 public:
  static constexpr unsigned kMostHelpers = 4;

  // Starts the pass over the first `data_size` bytes of `input`, its threads
  // ending early when `token` asks the run to stop. With `walk_vouches` a
  // carving walk tells the pass of its pictures (Vouch), and the files in one
  // stretch wait for it.
  RecordedPass(const InputFile& input, std::int64_t data_size, std::stop_token token,
               bool walk_vouches);
  // Ends the reads and checks in hand and waits for the threads.
  ~RecordedPass();
  RecordedPass(const RecordedPass&) = delete;
  RecordedPass& operator=(const RecordedPass&) = delete;

  // Hands each recorded picture whose turn has come and whose check is done
  // to `found`, checked, in the order listed, the input's layout stored in
  // `volume` before the first; with `wait`, waits for the pictures still to
  // come, until the last is handed on, checking on this thread the next one
  // to hand on when no other thread has taken it (never a later one, whose
  // check would hold back handing on those done meanwhile).
  // Returns whether nothing more will be handed on: every picture was, or
  // `stop` (the run's request as this thread sees it) was requested. Throws
  // ExtractionError when the input could not be read, once every picture
  // listed before the failure has been handed on.
  bool HandOn(bool wait, StopRequest& stop, Volume& volume,
              const std::function<void(Picture&)>& found);

  // Tells the pass of each picture the carving walk found, in order of
  // offset, with the verdict of the full check of its bytes
  // (PictureCheck::Decode). When it is intact and in one piece, every
  // recorded file not yet checked that starts at its first byte in one
  // located stretch holding all of its bytes is intact without a check of
  // its own, since the validator, fed the same bytes from the same first
  // byte, ends complete at the same end marker. The files in one stretch
  // that start at or before it and are still unchecked are the pass's to
  // check from then on. Any thread.
  void Vouch(const Picture& carved);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole pass on the caller's thread's turn: reads the layout into
// `volume`, then hands each recorded picture, checked, to `found` in the
// order listed, until `stop` (over `token`) is requested. Throws
// ExtractionError when the input cannot be read.
void ForEachRecordedPicture(const InputFile& input, std::int64_t data_size, StopRequest& stop,
                            const std::stop_token& token, Volume& volume,
                            const std::function<void(Picture&)>& found);

// Sets the verdict of `picture` (whose bytes are start … end + 1, or its
// fragments) from its bytes in `input`, read from the first until the
// verdict is known through `block` (a buffer it sizes). Leaves it unchanged
// when `stop` is requested first.
void CheckRecordedPicture(const InputFile& input, Picture& picture, StopRequest& stop,
                          std::vector<std::uint8_t>& block);

}  // namespace karvex
