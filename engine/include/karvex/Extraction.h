// Extraction.h — the one public header of the Karvex extraction engine.
//
// The engine finds JPEG streams stored inside any file and writes each one
// into a picture file of its own. It knows nothing of windows or terminals:
// front ends talk to it through the sinks declared here.
//
// Two levels are offered:
//   * The walk (WalkFile, WalkBytes) examines every byte offset of the data as
//     a candidate start, tries the header layouts of the candidate's family and
//     reports each picture it confirms, plus the percentage walked. It writes
//     nothing, so a front end can list pictures, and tests and fuzzers can run
//     it on bytes in memory.
//   * AnalyseFile is the walk plus WriteImage for every confirmed picture,
//     numbered from 1, and the result text at the end.
//
// Every file failure throws ExtractionError; the run stops where it stands and
// the pictures already written stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvex {

// The eleven header layouts, numbered in the order they are tried.
// 1–6 follow a start marker with APP0, 7–10 with APP1, 11 with DQT.
// Stream is not a header layout: it names a picture that the extended
// recognition read whole as a well-formed stream, from SOI through EOI.
enum class Layout : std::uint8_t {
  App0Photoshop = 1,
  App0PhotoshopQuant = 2,
  App0Comment = 3,
  App0App12 = 4,
  App0Quant = 5,
  App0Any = 6,
  App1Quant = 7,
  App1CommentFrame = 8,
  App1App13 = 9,
  App1Frame = 10,
  BareQuant = 11,
  Stream = 12,
};

// "App0Photoshop", …, "BareQuant", "Stream".
std::string_view LayoutName(Layout layout);

// A run of bytes of the input that holds part of a picture.
struct Fragment {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// What a file system records of a file that holds a picture (see
// WalkOptions::file_systems).
struct RecordedFile {
  // From the file system's root, folders separated by '/', as recorded
  // ("DCIM/100CANON/DSC_0042.JPG"); a deleted file's name as the library
  // recovers it (FAT loses the first letter of a short name: "_SC_0042.JPG").
  // A file whose name is lost altogether (its record found, not its folder
  // entry) is named "$OrphanFiles/OrphanFile-<record number>".
  std::string path;
  // The partition it lies in: an index into ReadVolume(…).partitions.
  std::size_t partition = 0;
  bool deleted = false;
  // Its size in bytes, as recorded: the picture's length.
  std::int64_t size = 0;
  // Its times in seconds since 1970-01-01 00:00 UTC, when the file system
  // records them: last change of content, last access, creation, last change
  // of the record.
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> accessed;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> changed;
  // FAT and exFAT record the clock's reading with no time zone: the times
  // above are then those readings, counted as if they were UTC.
  bool local_times = false;
  friend bool operator==(const RecordedFile&, const RecordedFile&) = default;
};

// What the check of a picture's bytes found (see WalkOptions::check).
enum class Verdict : std::uint8_t {
  // Read from its start marker to its end marker and found to decode: every
  // Huffman code and coefficient of every scan, every MCU, restart markers in
  // order, nothing but fill bits and markers after a scan's last MCU, and the
  // end marker as its last two bytes. Only the full check says so, and never
  // of a picture that libjpeg decodes with a warning or an error.
  Intact,
  // It cannot be decoded: `problem` says what was found, and
  // `problem_offset` the first byte of the input at which the stream can no
  // longer be valid ("bad Huffman code", "data after the last MCU", "restart
  // marker 3 where 5 is due", …).
  Damaged,
  // Not judged: the run asked for no check, or for markers and segments
  // only and found them sound, or the picture is coded in a way the check
  // does not read; `problem` then says so ("not checked: arithmetic coding",
  // "not checked: entropy-coded data"), at `problem_offset`.
  NotChecked,
};

// "intact", "damaged", "not checked".
std::string_view VerdictName(Verdict verdict);

// A picture the walk confirmed: the bytes from `start` (the FF of FF D8)
// through `end + 1` (the D9 of FF D9).
struct Picture {
  std::int64_t start = 0;
  std::int64_t end = 0;  // offset of the FF of the end marker
  Layout layout = Layout::BareQuant;
  // The verdict on the bytes start … end + 1 (or the fragments), read as a
  // JPEG stream from their first byte.
  Verdict verdict = Verdict::NotChecked;
  // When damaged: what broke, and the offset in the input where it broke;
  // when not checked: why (empty when no check was asked for). Empty, and
  // -1, for an intact picture.
  std::string problem;
  std::int64_t problem_offset = -1;
  // When reassembly put the picture back together from runs of clusters: its
  // bytes are these fragments in order (start is the first one's offset, and
  // end the offset of the FF of the end marker in the last one). Empty for a
  // picture stored contiguously.
  std::vector<Fragment> fragments;
  // Set for a picture a file system records rather than one the walk carved:
  // its bytes are then the file's, start … end + 1 (or its fragments when the
  // file lies in several runs), whatever they hold after its end marker, and
  // the verdict says whether they read as a stream from the first byte
  // through an end marker. Its layout is Stream.
  std::optional<RecordedFile> recorded;

  bool Intact() const { return verdict == Verdict::Intact; }
  // The number of bytes of the picture.
  std::int64_t Length() const {
    if (fragments.empty()) return end - start + 2;
    std::int64_t total = 0;
    for (const Fragment& fragment : fragments) total += fragment.length;
    return total;
  }
  friend bool operator==(const Picture&, const Picture&) = default;
};

// What a run tells its front end: the percentage walked (0–100, never
// decreasing; a repeated value may or may not be reported again), the bytes
// walked beside it, and, when the run has ended without failure, the result
// text. A sink that has no use for the percentage or the bytes need not
// override Progress or Walked.
//
// Walked(bytes): the walk has got through the first `bytes` bytes of the data
// (never decreasing, at most its size). It is called at least every 100 ms
// while the run works, also while a long search, a sweep, a check or a copy
// holds the walk at one offset (the value then repeats), so that a front end
// can show bytes and speed between whole percentages and tell a long step
// from a hang.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void Progress(int /*percent*/) {}
  virtual void Walked(std::int64_t /*bytes*/) {}
  virtual void Result(const std::string& text) = 0;
};

// `repeat`, a copy of `first`, moved to `start`: its end and the offset of
// its problem move with it (for a picture stored contiguously).
inline void MoveRepeatTo(Picture& repeat, const Picture& first, std::int64_t start) {
  repeat.start = start;
  repeat.end = first.end - first.start + start;
  repeat.problem_offset =
      first.problem_offset < 0 ? -1 : first.problem_offset - first.start + start;
}

// What a walk tells its caller. PictureFound is called once per confirmed
// picture, in increasing order of offset; it may throw to stop the walk (or
// the caller stops it through WalkOptions::stop). Progress and Walked, as for
// ProgressSink, need not be overridden.
//
// Pictures that repeat the one before them may come together instead:
// PicturesRepeated tells of pictures with the same bytes, layout and verdict
// as `told`, the picture last passed to PictureFound, at the offsets `later`
// (increasing, after told.start and after every picture told of before;
// each `told` moved there with MoveRepeatTo). Unless overridden it calls
// PictureFound for each in turn, so a sink need not know of repeats; the
// fast walk hands on tiny pictures packed one after another this way, and
// sinks that pass pictures on hand repeats on as repeats.
class WalkSink {
 public:
  virtual ~WalkSink() = default;
  virtual void PictureFound(const Picture& picture) = 0;
  virtual void PicturesRepeated(const Picture& told, std::span<const std::int64_t> later) {
    Picture repeat = told;
    for (const std::int64_t start : later) {
      MoveRepeatTo(repeat, told, start);
      PictureFound(repeat);
    }
  }
  virtual void Progress(int /*percent*/) {}
  virtual void Walked(std::int64_t /*bytes*/) {}
};

// Optional observer of AnalyseFile: one call per picture written, with the
// path of the file that now holds it; it may also turn pictures away.
class ImageLog {
 public:
  virtual ~ImageLog() = default;
  virtual void ImageWritten(const Picture& picture, const std::filesystem::path& file) = 0;
  // Asked once per confirmed picture before it is written: false skips it,
  // so that it is neither written nor numbered. Every picture is wanted
  // unless a log says otherwise.
  virtual bool Wanted(const Picture& /*picture*/) { return true; }
};

// The one exception type of the engine. Its message names the operation, the
// path and the reason, e.g.
//   open input file '/data/a.bin': No such file or directory
// The operation an ExtractionError failed in, for front ends that word it in
// a language of their own; ExtractionError::Operation() gives the engine's
// English words for it (OperationName).
enum class ErrorOperation : std::uint8_t {
  // Keep kOpenInput … kNamePicture together: the constructor from words
  // looks them up in that range.
  kOther,             // a front end's own operation, named only by Operation()
  kOpenInput,         // "open input file"
  kSizeInput,         // "size input file"
  kReadInput,         // "read input file"
  kCopyPicture,       // "copy picture from" (the path is the input file's)
  kReadPicture,       // "read picture" (PictureChecks.h reading a picture's bytes)
  kOpenOutputFolder,  // "open output folder"
  kCreatePicture,     // "create picture file in" (the path is the folder's)
  kWritePicture,      // "write picture file" (the path is the picture's)
  kNamePicture,       // "name picture file" (the path is the picture's)
};

// The engine's English words for `operation`, as Operation() and what() give
// them; empty for kOther.
std::string_view OperationName(ErrorOperation operation);

class ExtractionError : public std::runtime_error {
 public:
  ExtractionError(ErrorOperation operation, std::filesystem::path path, std::string reason);
  // An operation in words: the engine's own words give their code, any
  // others (a front end's own operation) kOther.
  ExtractionError(std::string operation, std::filesystem::path path, std::string reason);
  // The reason is strerror(error).
  static ExtractionError FromErrno(ErrorOperation operation, std::filesystem::path path, int error);
  static ExtractionError FromErrno(std::string operation, std::filesystem::path path, int error);

  ErrorOperation Code() const { return code_; }
  const std::string& Operation() const { return operation_; }
  const std::filesystem::path& Path() const { return path_; }
  const std::string& Reason() const { return reason_; }

 private:
  ErrorOperation code_ = ErrorOperation::kOther;
  std::string operation_;
  std::filesystem::path path_;
  std::string reason_;
};

// Fast: candidates are found by a vectorised search and marker searches are
// answered from memos; Plain: every offset is probed and every search walks
// byte by byte. Both report the same pictures and the same distinct
// percentages in the same order; Plain exists to check Fast.
enum class WalkMode { Fast, Plain };

// Classic: the eleven header layouts, exactly. Extended: every well-formed
// JPEG stream, with the classic families as the fallback for broken ones.
enum class Recognition { Classic, Extended };

// How far each picture is checked before it is reported (Picture::verdict).
// The check never changes which pictures are found, where they end or how
// they are numbered.
enum class PictureCheck : std::uint8_t {
  // Its bytes decoded from the start marker to the end marker without
  // computing pixels: Intact, Damaged, or NotChecked for codings the check
  // does not read (arithmetic, lossless, hierarchical, 12-bit samples, a
  // height given by a DNL segment, more than four components, more than
  // 65500 pixels a side, sampling factors that are not whole multiples).
  // The pictures are checked on other cores while the walk goes on, and
  // reported in order of offset as their checks end.
  Decode,
  // Its markers and segments only, as the walk reads them anyway: Damaged
  // where they break, otherwise NotChecked ("not checked: entropy-coded
  // data"). Never Intact.
  Structure,
  // None: every picture NotChecked, with no problem text.
  None,
};

struct WalkOptions {
  WalkMode mode = WalkMode::Fast;
  // Size of the window through which a file is read (WalkFile only; a window
  // that is read rather than mapped is kept to 1 MiB). Any value of 1 or
  // more gives the same results; small ones are for tests.
  std::int64_t window_bytes = std::int64_t{4} << 20;
  Recognition recognition = Recognition::Classic;
  // A request to stop, which may come from any thread. It is honoured within
  // a few milliseconds of work wherever the run stands: between candidates,
  // in every long search, run of segments, sweep and check, and between the
  // blocks of a picture copy. The picture being copied is dropped, every
  // picture already named stays, and nothing
  // partial is left behind, neither under a picture's name nor under a
  // temporary one. A stopped walk or run returns the number of pictures
  // found or written so far; a stopped AnalyseFile reports no result text
  // (so a front end tells a stopped run by the missing Result call). A run
  // whose walk has reached the end of its data when the stop comes ends
  // normally.
  std::stop_token stop;
  // The check of each picture. Reassembly needs the full check and makes it
  // whatever is asked here.
  PictureCheck check = PictureCheck::Decode;
  // Reassembly (extended recognition only): a picture whose stream breaks,
  // or whose entropy-coded data does not decode to its end, is looked for in
  // further runs of clusters, and reported with its fragments when they are
  // found (see Picture::fragments). Pictures are then reported once the walk
  // has passed `search_bytes` beyond them, still in order of offset.
  bool reassemble = false;
  // The allocation unit in bytes; 0 reads it from a FAT12/16/32, exFAT or
  // NTFS boot sector at the start of the input, else takes 4096.
  std::int64_t cluster_bytes = 0;
  // How far after or before a fragment's end its continuation is looked for.
  std::int64_t search_bytes = std::int64_t{128} << 20;
  // Whether the fast walk maps a regular file into memory (sparing the copy
  // of every byte a read makes) and has two more threads look for pictures'
  // starts ahead of it, rather than reading the file through its windows
  // (WalkFile, AnalyseFile; not with reassembly). Either way gives the same
  // results, and a file cut short under the walk is the same error; mapping
  // installs a process-wide SIGBUS handler for that (see FileMapping), which
  // is why the caller chooses it.
  bool map_input = false;
  // Whether AnalyseFile copies the pictures on a thread of its own while the
  // walk goes on, rather than between its steps. The files, their numbers
  // and the ImageLog calls are the same and come in the same order on the
  // caller's thread, but later: a picture may be copied, or being copied,
  // before the log hears of the one before it. A stop drops the pictures
  // found but not yet copied; a failed copy drops those found after it.
  bool copy_behind = false;
  // Whether the run reads the input's file systems before it walks it
  // (WalkFile, AnalyseFile; see ReadVolume): every file, live or deleted,
  // whose content the file system's records still locate and whose bytes
  // start as a JPEG stream (FF D8 FF) is reported first, in the order the
  // file systems list them, with its record (Picture::recorded), its verdict
  // and its bytes where the records put them (for a deleted FAT or exFAT file
  // whose chain of clusters is gone: its first cluster and the free clusters
  // after it, as the file system would have allocated them). The pictures
  // whose verdict is intact take their bytes: the walk that follows reports
  // no picture that starts in them, and reassembly offers none of their
  // clusters. Damaged ones take nothing, so carving may still find what
  // their clusters hold now. The walk's pictures then follow in order of
  // offset.
  bool file_systems = false;
  // With file_systems, how AnalyseFile names the pictures: false numbers them
  // all, the recorded ones first (image1.jpg, …); true writes each recorded
  // picture under its recorded path inside the output folder (folders made
  // as needed, never outside it, never over anything: a name taken gets
  // "-rename-pls" before its extension, then "-rename-pls-2", …; unsafe names
  // made safe) and the carved ones as carved/image1.jpg, … When the input
  // holds more than one file system, each one's paths start with
  // "partition<N>/" (N counting ReadVolume's partitions from 1).
  bool original_names = false;
  // Stretches of the input already accounted for, in any order: the walk
  // reports no picture that starts in one, and reassembly offers none of
  // their clusters as a continuation. A run with file_systems adds its intact
  // recorded pictures to them.
  std::vector<Fragment> taken;
};

// Walks `data` (DataSize is data.size()). Returns the number of pictures.
std::int64_t WalkBytes(std::span<const std::uint8_t> data, WalkSink& sink,
                       const WalkOptions& options = {});

class ScanData;

// A file a run reads, opened once.
//
// Everything a run reads of its input, the walk and every picture copy, goes
// through the one descriptor opened here, so a file moved over the input or a
// symlink swapped in while the run lasts changes nothing. Opening checks, on
// that descriptor, that it is a regular file or a block device; anything else
// (a character device, a pipe, a socket, a folder) is refused with a message
// that says what the path is. Devices and pipes are never opened at all.
// A front end that sizes its input before walking it opens it here once and
// passes it to WalkFile or AnalyseFile, so that both see the same file.
class InputFile {
 public:
  // Throws ExtractionError("open input file", path, reason).
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The bytes it holds now. A file that the kernel makes up as it is read
  // (in /proc) and announces as empty is refused here, since its size says
  // nothing of its content. Throws ExtractionError("size input file", …).
  std::int64_t Size() const;

  // Reads up to `count` bytes at `offset` into `into`; fewer only where the
  // file ends. Throws ExtractionError("read input file", …) on a read error.
  // Safe to call from several threads at once.
  std::int64_t ReadAt(std::uint8_t* into, std::int64_t count, std::int64_t offset) const;

  // The reason to give when a read at `offset` met the file's end, before
  // `expected` ("its size of 100 bytes", "the picture's end at byte 80"). A
  // file cut shorter than `offset` is said to end at its size now.
  std::string EndedEarly(std::int64_t offset, const std::string& expected) const;

  // The first stretch of [from, to) that the file stores, as {first, end}:
  // a sparse file's holes (stretches the file system keeps no blocks for)
  // read as zeros without being stored. {to, to} when only holes are left
  // there; the whole of it where the system cannot tell.
  std::pair<std::int64_t, std::int64_t> StoredStretch(std::int64_t from, std::int64_t to) const;

 private:
  friend class ScanData;  // maps what it reads
  // copies pictures out within the kernel
  friend std::int64_t CopyWithinKernel(const InputFile& input, std::int64_t offset,
                                       std::int64_t count, int picture_fd);

  std::filesystem::path path_;
  int fd_ = -1;
  bool block_device_ = false;
  bool generated_ = false;  // lives on /proc, /sys or a kin of theirs
};

// The folder a run writes its pictures into, opened once.
//
// Every picture is created, named and removed relative to the one descriptor
// opened here, so swapping the folder for a symlink, or renaming it, while
// the runs that write into it last sends nothing elsewhere. A symlink given
// as the folder is followed once, when it is opened. A front end that runs
// several inputs into one folder opens it here once and passes it to every
// AnalyseFile. A finished picture is put in place from an unnamed file when
// the file system has them and /proc/self/fd can name it; otherwise it is
// written under a hidden temporary name that is linked to the picture's name
// when complete.
class OutputFolder {
 public:
  // `path` "" means the current folder. Throws
  // ExtractionError("open output folder", path, reason); the reason says
  // "is not a folder" when the path names a file or a dangling symlink.
  explicit OutputFolder(const std::filesystem::path& path);
  // The folder `name` (one component, neither "." nor "..") inside `parent`,
  // made when missing. A symlink is never followed: when `name` is taken by
  // anything but a folder, "<name>-rename-pls" is used, then
  // "<name>-rename-pls-2", … Throws ExtractionError("make output folder",
  // path, reason).
  OutputFolder(const OutputFolder& parent, const std::string& name);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  int Descriptor() const { return fd_; }
  // As given, "." for "".
  const std::filesystem::path& Path() const { return path_; }
  // Whether pictures may be put in place from unnamed files.
  bool UnnamedFilesUsable() const { return unnamed_files_usable_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool unnamed_files_usable_ = false;
};

// Walks the first `data_size` bytes of `input`, reading it in windows: files
// of any size are walked in bounded memory. Throws ExtractionError when the
// file cannot be read or turns out to be shorter than `data_size` (it changed
// after it was sized).
std::int64_t WalkFile(const InputFile& input, std::int64_t data_size, WalkSink& sink,
                      const WalkOptions& options = {});

// The same on the file at `path`, opened here (see InputFile for what is
// refused: "is a character device, not a file", …).
std::int64_t WalkFile(const std::filesystem::path& path, std::int64_t data_size, WalkSink& sink,
                      const WalkOptions& options = {});

// One partition of a volume, or the whole input when it holds a file system
// and no partition table.
struct Partition {
  // Where it lies in the input, in bytes. A table may describe a partition
  // that runs past the end of a cut-short image; it is given as described.
  std::int64_t offset = 0;
  std::int64_t length = 0;
  // What the table calls its type ("Win95 FAT32 (0x0c)", "Linux (0x83)",
  // "Basic data partition"); "" when there is no table.
  std::string description;
  // The file system found in it: "fat12", "fat16", "fat32", "exfat", "ntfs",
  // "ext2", "ext3", "ext4", "hfs", "iso9660", "ufs1", "ufs2"; "" when none is
  // recognised (then the two fields below are 0).
  std::string file_system;
  // The file system's allocation unit in bytes (the cluster, or the block).
  std::int64_t cluster_bytes = 0;
  // The offset in the input where one cluster of the file system begins:
  // files start at grid_origin + k × cluster_bytes for whole numbers k (k may
  // be negative: the grid runs back over the file system's own structures).
  // FAT12/16/32 and exFAT: their first data cluster (cluster 2), which stands
  // after the FATs and, for FAT12/16, the root folder, so it is seldom a
  // multiple of the cluster size from the partition's start. The others
  // number their blocks from the partition's start, which is the origin.
  std::int64_t grid_origin = 0;
  friend bool operator==(const Partition&, const Partition&) = default;
};

// How an input is laid out in partitions and file systems, as The Sleuth
// Kit's library reads it.
struct Volume {
  // The partition table: "mbr" (with its extended partitions), "gpt", "bsd",
  // "mac", "sun"; "" when there is none.
  std::string scheme;
  // The partitions the table allocates, in the table's order (an extended
  // partition's container is not one, its logical partitions are); with no
  // table, the whole input when a file system fills it, else none.
  std::vector<Partition> partitions;
  friend bool operator==(const Volume&, const Volume&) = default;
};

// Reads the layout of the first `data_size` bytes of `input`, through its
// descriptor. An input with no table and no file system the library knows
// has an empty layout; that is not an error. Throws ExtractionError("read
// input file", …) when the input cannot be read.
Volume ReadVolume(const InputFile& input, std::int64_t data_size);

// The size in bytes of the file at `path`, a regular file or a block device.
// Throws ExtractionError for anything else (a character device, a pipe, a
// socket, a folder: never opened) and for /proc-style files that announce a
// size of 0, which says nothing of what they hold.
std::int64_t FileSize(const std::filesystem::path& path);

// The folder a picture file named in `folder` lands in: `folder` itself, or
// the current folder (".") when `folder` is empty.
std::filesystem::path FolderOrCurrent(const std::filesystem::path& folder);

// "Извлечено N картинок формата jpg".
std::string ResultText(std::int64_t count);

// The name picture `n` would get in `folder` now: "image<n>.jpg" when no
// directory entry of that name exists (a dangling symlink counts as one),
// else "image-rename-pls-<n>.jpg", else the first free of
// "image-rename-pls-<n>-2.jpg", "-3", …
std::string ChooseImageName(const std::filesystem::path& folder, std::int64_t n);

// Copies bytes start … end + 1 of the file `source` (opened anew) into
// a new picture file in `folder` named as ChooseImageName(folder, n) says at
// the moment it is put in place. The file is written under a temporary name
// and linked into place only when complete, never replacing anything; on any
// failure no file is left under a picture's name. Returns the path written.
// Throws ExtractionError, also when the source holds fewer bytes than asked.
std::filesystem::path WriteImage(const std::filesystem::path& source, std::int64_t start,
                                 std::int64_t end, const std::filesystem::path& folder,
                                 std::int64_t n);

// The whole job: walks the file at `path` (of `data_size` bytes), writes every
// confirmed picture into `output_folder` as image1.jpg, image2.jpg, …, reports
// the percentage and, at the end, the result text through `sink`. Returns the
// number of pictures written. On failure throws ExtractionError before any
// result text is reported; the pictures already written stay.
// `options` chooses the walk's mode, window, recognition and stop request
// (see WalkOptions::stop: a stopped run returns the number written so far and
// reports no result text).
//
// The input is opened once, and the walk and every picture copy read through
// that one descriptor (the pictures are copied from the file, not from the
// walk's window); the output folder is opened once (following a symlink
// then) and every picture is created relative to it. Moving another file over
// the input, or another folder or a symlink over the output folder, while the
// run lasts changes neither what is read nor where it is written.
//
// ExtractionError::Code() is one of kOpenInput, kSizeInput, kReadInput,
// kOpenOutputFolder, kCreatePicture (the path is the folder), kWritePicture
// and kNamePicture (the path is the picture's), kCopyPicture; Operation()
// gives the same in words: "open input file", "size input file", "read input
// file", "open output folder", "create picture file in", "write picture file",
// "name picture file", "copy picture from".
std::int64_t AnalyseFile(const std::filesystem::path& path, std::int64_t data_size,
                         const std::filesystem::path& output_folder, ProgressSink& sink,
                         ImageLog* log = nullptr, const WalkOptions& options = {});

// The same on an input already opened (and sized) by the caller: the run
// reads nothing but `input`.
std::int64_t AnalyseFile(const InputFile& input, std::int64_t data_size,
                         const std::filesystem::path& output_folder, ProgressSink& sink,
                         ImageLog* log = nullptr, const WalkOptions& options = {});

// The same into a folder already opened by the caller. The paths the log
// hears of are the folder's Path() and the picture's name.
std::int64_t AnalyseFile(const InputFile& input, std::int64_t data_size,
                         OutputFolder& output_folder, ProgressSink& sink, ImageLog* log = nullptr,
                         const WalkOptions& options = {});

}  // namespace karvex
