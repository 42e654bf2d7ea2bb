#include "volume/RecordedFiles.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "input/Processors.h"
#include "volume/FileSystemOpen.h"
#include "volume/TskImage.h"
#include "volume/ZeroUnits.h"

namespace karvex {
namespace {

// What the walk over one file system carries to each file it visits.
struct Visit {
  TSK_FS_INFO* file_system;
  const InputFile& input;
  std::int64_t data_size;
  std::size_t partition;
  TSK_DADDR_T cluster_blocks;  // the file system's blocks in one of its clusters
  bool local_times;
  StopRequest& stop;
  const std::function<void(RecordedContent&)>& listed;
  std::set<TSK_INUM_T> seen;  // records already listed
  std::exception_ptr failure;
  // While a folder found by the search for orphan records is walked: the
  // path it is listed under, and every record met in it, which the search
  // does not list again.
  std::string folder_prefix;
  bool in_orphan_folder = false;
  std::set<TSK_INUM_T> in_orphan_folders;
};

bool IsFatKind(TSK_FS_TYPE_ENUM type) {
  return type == TSK_FS_TYPE_EXFAT || TSK_FS_TYPE_ISFAT(type);
}

// A time as recorded; none when the file system keeps none (0). FAT's
// readings are turned back from the local time the library took them for
// into the clock's reading counted as UTC.
std::optional<std::int64_t> Time(std::time_t time, bool local) {
  if (time == 0) return std::nullopt;
  if (!local) return static_cast<std::int64_t>(time);
  std::tm reading{};
  if (::localtime_r(&time, &reading) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&reading));
}

// The runs of the file's content as stretches of the input, from its first
// byte as far as they are located; none when it is not stored plainly.
std::optional<std::vector<Fragment>> ContentStretches(const Visit& visit,
                                                      const TSK_FS_ATTR& attribute) {
  constexpr int kNotPlain = TSK_FS_ATTR_ENC | TSK_FS_ATTR_COMP | TSK_FS_ATTR_SPARSE;
  if ((attribute.flags & TSK_FS_ATTR_NONRES) == 0 || (attribute.flags & kNotPlain) != 0) {
    return std::nullopt;
  }
  const std::int64_t size = attribute.size;
  if (size <= 0 || attribute.nrd.initsize < size || attribute.nrd.skiplen != 0) {
    return std::nullopt;
  }
  constexpr int kNotStored =
      TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_ENCRYPTED;
  const std::int64_t block = visit.file_system->block_size;
  std::vector<Fragment> stretches;
  std::int64_t remaining = size;
  TSK_DADDR_T next_block = 0;  // of the file
  for (const TSK_FS_ATTR_RUN* run = attribute.nrd.run; run != nullptr && remaining > 0;
       run = run->next) {
    if (run->len == 0) continue;
    // What follows a gap or a run the library could not find is not located.
    if ((run->flags & kNotStored) != 0 || run->offset != next_block) break;
    next_block += run->len;
    const std::int64_t offset =
        visit.file_system->offset + static_cast<std::int64_t>(run->addr) * block;
    const std::int64_t length = std::min(
        {remaining, static_cast<std::int64_t>(run->len) * block, visit.data_size - offset});
    if (offset < 0 || length <= 0) break;
    if (!stretches.empty() && stretches.back().offset + stretches.back().length == offset) {
      stretches.back().length += length;
    } else {
      stretches.push_back({offset, length});
    }
    remaining -= length;
    if (offset + length == visit.data_size) break;  // the input ends here
  }
  return stretches;
}

bool StartsAsJpeg(const InputFile& input, const std::vector<Fragment>& stretches) {
  if (stretches.front().length < 3) return false;
  std::array<std::uint8_t, 3> head{};
  return input.ReadAt(head.data(), 3, stretches.front().offset) == 3 && head[0] == 0xFF &&
         head[1] == 0xD8 && head[2] == 0xFF;
}

// Whether any cluster of the runs `stretches` came from is allocated now.
bool AnyAllocated(const Visit& visit, const TSK_FS_ATTR& attribute, std::int64_t located) {
  const std::int64_t block = visit.file_system->block_size;
  for (const TSK_FS_ATTR_RUN* run = attribute.nrd.run; run != nullptr && located > 0;
       run = run->next) {
    for (TSK_DADDR_T i = 0; i < run->len && located > 0; i += visit.cluster_blocks) {
      const int flags = visit.file_system->block_getflags(visit.file_system, run->addr + i);
      if ((flags & TSK_FS_BLOCK_FLAG_ALLOC) != 0) return true;
      located -= block * static_cast<std::int64_t>(visit.cluster_blocks);
    }
  }
  return false;
}

// Whether the name ends in an extension JPEG files are given.
bool NamedAsJpeg(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "jpg" || extension == "jpeg" || extension == "jpe" || extension == "jfif";
}

// The first block an ext2/3 record lists, when it lists one within the file
// system (0 otherwise: extents, a hole there, a block outside it).
TSK_DADDR_T FirstListedBlock(const Visit& visit, const TSK_FS_META& meta) {
  if (!TSK_FS_TYPE_ISEXT(visit.file_system->ftype) ||
      meta.content_type != TSK_FS_META_CONTENT_TYPE_DEFAULT || meta.content_ptr == nullptr ||
      meta.content_len < sizeof(TSK_DADDR_T)) {
    return 0;
  }
  const TSK_DADDR_T first = static_cast<const TSK_DADDR_T*>(meta.content_ptr)[0];
  return first > visit.file_system->last_block ? 0 : first;
}

// Whether `file`, on ext2/3 (its blocks listed one by one in its record, the
// first among them), cannot start as a JPEG stream: the bytes of its first
// block, read before the library builds its runs (for a large file, from its
// indirect blocks), are not FF D8 FF. False whenever that first block does
// not settle it (a hole there, a block outside the input, extents).
bool FirstBlockIsNoJpeg(const Visit& visit, const TSK_FS_META& meta) {
  const TSK_DADDR_T first = FirstListedBlock(visit, meta);
  if (first == 0) return false;
  const std::int64_t offset =
      visit.file_system->offset +
      static_cast<std::int64_t>(first) * static_cast<std::int64_t>(visit.file_system->block_size);
  if (offset < 0 || offset + 3 > visit.data_size) return false;
  std::array<std::uint8_t, 3> head{};
  if (visit.input.ReadAt(head.data(), 3, offset) != 3) return false;
  return head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF;
}

// Whether the deleted `meta`, on ext2/3, holds another file's bytes from
// its first block on: that block (the first its record lists) is allocated
// now. Such a file not named as a JPEG is not listed (its bytes are no
// claim), which this tells before the library builds its runs from its
// indirect blocks. False whenever the first block does not settle it.
bool FirstBlockTakenAgain(const Visit& visit, const TSK_FS_META& meta) {
  const TSK_DADDR_T first = FirstListedBlock(visit, meta);
  if (first == 0) return false;
  const int flags = visit.file_system->block_getflags(visit.file_system, first);
  TakeTskError();
  return (flags & TSK_FS_BLOCK_FLAG_ALLOC) != 0;
}

// `file` listed when it is a picture, under `folder` + `name` (its name
// deleted or not).
void Consider(Visit& visit, TSK_FS_FILE* file, const char* name, bool name_deleted,
              const std::string& folder) {
  const TSK_FS_META* meta = file->meta;
  if (meta == nullptr || name == nullptr) return;
  if (meta->type != TSK_FS_META_TYPE_REG) return;
  const bool record_deleted = (meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
  // A deleted name whose record now describes another file: that file is
  // listed under its own name.
  if (name_deleted && !record_deleted) return;
  if (visit.seen.count(meta->addr) != 0) return;
  const bool deleted = name_deleted || record_deleted;
  if (!NamedAsJpeg(name) &&
      (FirstBlockIsNoJpeg(visit, *meta) || (deleted && FirstBlockTakenAgain(visit, *meta)))) {
    return;
  }
  const TSK_FS_ATTR* attribute = tsk_fs_file_attr_get(file);
  if (attribute == nullptr) {
    TakeTskError();  // content the library cannot locate
    return;
  }
  auto stretches = ContentStretches(visit, *attribute);
  if (!stretches || stretches->empty()) return;
  std::int64_t located = 0;
  for (const Fragment& stretch : *stretches) located += stretch.length;
  const bool reused = deleted && AnyAllocated(visit, *attribute, located);
  TakeTskError();
  if (!NamedAsJpeg(name) && (reused || !StartsAsJpeg(visit.input, *stretches))) return;
  visit.seen.insert(meta->addr);

  RecordedContent content;
  RecordedFile& record = content.record;
  record.path = folder + name;
  record.partition = visit.partition;
  record.deleted = deleted;
  content.reused = reused;
  record.size = attribute->size;
  record.local_times = visit.local_times;
  record.modified = Time(meta->mtime, visit.local_times);
  record.accessed = Time(meta->atime, visit.local_times);
  record.created = Time(meta->crtime, visit.local_times);
  record.changed = Time(meta->ctime, visit.local_times);
  content.fragments = std::move(*stretches);
  visit.listed(content);
}

TSK_WALK_RET_ENUM VisitFile(TSK_FS_FILE* file, const char* folder, void* state) {
  Visit& visit = *static_cast<Visit*>(state);
  if (visit.stop.Requested()) return TSK_WALK_STOP;
  // Nothing may be thrown through the library's C frames.
  try {
    if (visit.in_orphan_folder && file->meta != nullptr) {
      visit.in_orphan_folders.insert(file->meta->addr);
    }
    const TSK_FS_NAME* name = file->name;
    if (name != nullptr) {
      Consider(visit, file, name->name, (name->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0,
               visit.folder_prefix + (folder != nullptr ? folder : ""));
    }
  } catch (...) {
    visit.failure = std::current_exception();
    return TSK_WALK_STOP;
  }
  return TSK_WALK_CONT;
}

constexpr auto kEveryFolder = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(
    TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_UNALLOC | TSK_FS_DIR_WALK_FLAG_RECURSE);
constexpr auto kEveryFolderButOrphans =
    static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(kEveryFolder | TSK_FS_DIR_WALK_FLAG_NOORPHAN);

// The folder the library lists the records no folder names under.
constexpr std::string_view kOrphanFolder = "$OrphanFiles/";

// A record the search for orphan records found: listed as the library lists
// its $OrphanFiles folder, a file under its recorded name (or
// OrphanFile-<record>), a folder with everything in it under its path. What
// was met in such a folder already is not listed again.
TSK_WALK_RET_ENUM VisitOrphan(TSK_FS_FILE* file, void* state) {
  Visit& visit = *static_cast<Visit*>(state);
  if (visit.stop.Requested()) return TSK_WALK_STOP;
  try {
    const TSK_FS_META* meta = file->meta;
    if (meta == nullptr || visit.in_orphan_folders.count(meta->addr) != 0) return TSK_WALK_CONT;
    const std::string name = meta->name2 != nullptr && meta->name2->name[0] != '\0'
                                 ? std::string(meta->name2->name)
                                 : "OrphanFile-" + std::to_string(meta->addr);
    if (meta->type == TSK_FS_META_TYPE_REG) {
      Consider(visit, file, name.c_str(), true, std::string(kOrphanFolder));
    } else if (TSK_FS_IS_DIR_META(meta->type)) {
      visit.folder_prefix = std::string(kOrphanFolder) + name + "/";
      visit.in_orphan_folder = true;
      tsk_fs_dir_walk(visit.file_system, meta->addr, kEveryFolderButOrphans, VisitFile, &visit);
      TakeTskError();
      visit.folder_prefix.clear();
      visit.in_orphan_folder = false;
      if (visit.failure) return TSK_WALK_STOP;
    }
  } catch (...) {
    visit.failure = std::current_exception();
    return TSK_WALK_STOP;
  }
  return TSK_WALK_CONT;
}

// Merged when less lies between them: one more search costs the library a
// pass of its own over the volume's allocation (a bitmap of a bit a sector).
constexpr std::int64_t kSmallestGap = std::int64_t{64} << 10;
// At most this many searches, or this few when the library has no list of
// the deleted records folders name: each search then walks every folder.
constexpr std::size_t kMostSearches = 256;
constexpr std::size_t kMostSearchesWithoutList = 4;

// The clusters of a FAT or exFAT data area (`partition`'s grid) that the
// first `data_size` bytes of `input` store.
std::vector<Fragment> StoredClusters(const InputFile& input, std::int64_t data_size,
                                     const TSK_FS_INFO& file_system, const Partition& partition) {
  const std::int64_t end = std::min(
      data_size, file_system.offset + (static_cast<std::int64_t>(file_system.last_block) + 1) *
                                          static_cast<std::int64_t>(file_system.block_size));
  return StoredUnits(input, partition.grid_origin, end,
                     std::max<std::int64_t>(1, partition.cluster_bytes));
}

// The inode slots of `tables` that the first `data_size` bytes of `input`
// store, in the tables' order.
std::vector<Fragment> StoredInodes(const InputFile& input, std::int64_t data_size,
                                   const std::vector<InodeTable>& tables) {
  std::vector<Fragment> stretches;
  for (const InodeTable& table : tables) {
    const std::int64_t end = std::min(
        data_size, table.offset + static_cast<std::int64_t>(table.count) * table.record_bytes);
    for (const Fragment& stored : StoredUnits(input, table.offset, end, table.record_bytes)) {
      if (!stretches.empty() &&
          stretches.back().offset + stretches.back().length == stored.offset) {
        stretches.back().length += stored.length;
      } else {
        stretches.push_back(stored);
      }
    }
  }
  return stretches;
}

// `stretches` (in order) as at most `most` searches: those less than
// kSmallestGap apart are joined, then beyond `most`, the smallest gaps are
// read through.
std::vector<Fragment> Searches(const std::vector<Fragment>& stretches, std::size_t most) {
  std::vector<Fragment> joined;
  for (const Fragment& stretch : stretches) {
    if (!joined.empty() &&
        stretch.offset - (joined.back().offset + joined.back().length) < kSmallestGap) {
      joined.back().length = stretch.offset + stretch.length - joined.back().offset;
    } else {
      joined.push_back(stretch);
    }
  }
  while (joined.size() > most) {
    std::size_t narrowest = 1;
    std::int64_t gap = -1;
    for (std::size_t i = 1; i < joined.size(); ++i) {
      const std::int64_t between = joined[i].offset - (joined[i - 1].offset + joined[i - 1].length);
      if (gap < 0 || between < gap) {
        gap = between;
        narrowest = i;
      }
    }
    Fragment& before = joined[narrowest - 1];
    before.length = joined[narrowest].offset + joined[narrowest].length - before.offset;
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(narrowest));
  }
  return joined;
}

// A FAT or exFAT card's free space may be most of it: read on this many
// threads at most.
constexpr unsigned kMostZeroScanThreads = 4;

// The threads that find, while the folders are walked, where the search for
// orphan records need not look: of the stretches given, the units (clusters
// of a FAT or exFAT data area, inode slots of ext inode tables) that hold
// nothing but zeros. On FAT and exFAT a cluster of zeros holds no directory
// entry (its first slot would end the folder and is no entry itself); on ext
// an inode of zeros was never used (its change time is zero). The library's
// search finds nothing in either, yet reads it: on a card whose free space is
// stored zeros that is all of it, and an ext volume's inode tables are mostly
// inodes never used.
class OrphanSearchArea {
 public:
  // Read by up to `most_threads` threads (fewer on a machine of few cores).
  OrphanSearchArea(const InputFile& input, std::vector<Fragment> stored, std::int64_t unit,
                   unsigned most_threads, StopRequest& stop)
      : unit_(std::max<std::int64_t>(1, unit)), stored_(std::move(stored)), stop_(stop) {
    const unsigned hardware = UsableProcessors();
    const unsigned threads = std::clamp(hardware / 4, 1U, std::max(1U, most_threads));
    try {
      scan_ = std::jthread([this, &input, threads] {
        try {
          not_zero_ = UnitsNotZero(input, stored_, unit_, stop_, threads);
        } catch (...) {
          not_zero_ = stored_;  // the library reads it all
        }
      });
    } catch (const std::system_error&) {
      not_zero_ = stored_;  // no thread to be had: the library reads it all
    }
  }

  // The stretches that hold a byte other than zero, in order.
  const std::vector<Fragment>& Take() {
    if (scan_.joinable()) scan_.join();
    return not_zero_;
  }

 private:
  std::int64_t unit_;
  std::vector<Fragment> stored_;
  std::vector<Fragment> not_zero_;
  // The scan's own view of the request: the listing goes on asking its own
  // on another thread meanwhile.
  StopRequest stop_;
  std::jthread scan_;  // last: joined before the rest goes
};

// On FAT and exFAT the library's own search for orphan records (its
// $OrphanFiles folder) reads every free cluster of the volume through its
// record walk, having walked every folder once more to learn which clusters
// are theirs. This one asks the same record walk only for the records no
// folder names (the list the folder walk just made), and only over the
// clusters that may hold directory entries (`area`).
void SearchFatOrphans(Visit& visit, OrphanSearchArea& area) {
  const std::size_t most =
      visit.file_system->list_inum_named != nullptr ? kMostSearches : kMostSearchesWithoutList;
  for (const Fragment& stretch : Searches(area.Take(), most)) {
    if (visit.stop.Requested() || visit.failure) return;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!FatSlotRecords(visit.file_system, stretch.offset, stretch.offset + stretch.length, first,
                        last)) {
      continue;
    }
    tsk_fs_meta_walk(visit.file_system, first, last, TSK_FS_META_FLAG_ORPHAN, VisitOrphan, &visit);
    TakeTskError();
  }
}

// Inode numbers closer than this are searched as one range: a range costs
// the library little more than its first inode.
constexpr std::uint64_t kSmallestInodeGap = 64;

// The ranges of inode numbers of `tables` whose slots `not_zero` (in order
// of offset) covers, ordered, those less than kSmallestInodeGap apart joined.
std::vector<std::pair<std::uint64_t, std::uint64_t>> InodeRanges(
    std::vector<InodeTable> tables, const std::vector<Fragment>& not_zero) {
  std::sort(tables.begin(), tables.end(),
            [](const InodeTable& a, const InodeTable& b) { return a.offset < b.offset; });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  const auto add = [&ranges](std::uint64_t first, std::uint64_t last) {
    if (!ranges.empty() && first <= ranges.back().second + kSmallestInodeGap &&
        first > ranges.back().first) {
      ranges.back().second = std::max(ranges.back().second, last);
    } else {
      ranges.emplace_back(first, last);
    }
  };
  auto table = tables.begin();
  for (const Fragment& stretch : not_zero) {
    // A stretch may run over from one table into the next.
    for (std::int64_t at = stretch.offset; at < stretch.offset + stretch.length;) {
      while (table != tables.end() &&
             table->offset + static_cast<std::int64_t>(table->count) * table->record_bytes <= at) {
        ++table;
      }
      if (table == tables.end()) break;
      if (table->offset > at) {
        at = table->offset;
        continue;
      }
      const std::int64_t table_end =
          table->offset + static_cast<std::int64_t>(table->count) * table->record_bytes;
      const std::int64_t to = std::min(stretch.offset + stretch.length, table_end);
      const auto first_slot =
          static_cast<std::uint64_t>((at - table->offset) / table->record_bytes);
      const auto end_slot = static_cast<std::uint64_t>(
          (to - table->offset + table->record_bytes - 1) / table->record_bytes);
      add(table->first + first_slot, table->first + end_slot - 1);
      at = to;
    }
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// On ext the library's own search for orphan records (its $OrphanFiles
// folder) reads every inode of every table. This one asks the same record
// walk only over the inodes that are not all zeros (`area`; an inode of
// zeros the library passes over as never used), for the unallocated ones no
// folder names: the list of deleted names the folder walk made, or, when it
// walked every folder and met no deleted name (it then keeps no list), every
// unallocated inode in use, which is the same.
void SearchExtOrphans(Visit& visit, const std::vector<InodeTable>& tables, OrphanSearchArea& area,
                      bool walked_whole) {
  TSK_FS_INFO* file_system = visit.file_system;
  const bool named_listed = file_system->list_inum_named != nullptr;
  const auto flags =
      named_listed || !walked_whole
          ? TSK_FS_META_FLAG_ORPHAN
          : static_cast<TSK_FS_META_FLAG_ENUM>(TSK_FS_META_FLAG_UNALLOC | TSK_FS_META_FLAG_USED);
  // The last inode number is the library's own $OrphanFiles folder.
  const std::uint64_t last = file_system->last_inum - 1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = InodeRanges(tables, area.Take());
  if (!named_listed && !walked_whole && ranges.size() > 1) {
    // The library walks every folder again for each search then (it keeps
    // the list only from a walk that went through): one search only.
    ranges = {{ranges.front().first, ranges.back().second}};
  }
  for (const auto& [first_inode, last_inode] : ranges) {
    if (visit.stop.Requested() || visit.failure) return;
    const std::uint64_t from = std::max<std::uint64_t>(first_inode, file_system->first_inum);
    const std::uint64_t to = std::min(last_inode, last);
    if (from > to) continue;
    tsk_fs_meta_walk(file_system, from, to, flags, VisitOrphan, &visit);
    TakeTskError();
  }
}

}  // namespace

void ListRecordedPictures(const InputFile& input, std::int64_t data_size, const Volume& volume,
                          StopRequest& stop, const std::function<void(RecordedContent&)>& listed,
                          const std::function<void(std::size_t)>& folders_walked) {
  if (data_size <= 0) return;
  TskImage image(input, data_size, &stop);
  ListRecordedPictures(image, volume, stop, listed, folders_walked);
}

void ListRecordedPictures(TskImage& image, const Volume& volume, StopRequest& stop,
                          const std::function<void(RecordedContent&)>& listed,
                          const std::function<void(std::size_t)>& folders_walked) {
  const InputFile& input = image.Input();
  const std::int64_t data_size = image.DataSize();
  if (data_size <= 0) return;
  for (std::size_t i = 0; i < volume.partitions.size() && !stop.Requested(); ++i) {
    const Partition& partition = volume.partitions[i];
    if (partition.file_system.empty() || partition.offset >= data_size) continue;
    const OpenFileSystem file_system =
        OpenFileSystemAt(image, partition.offset, partition.file_system);
    if (!file_system) continue;
    const TSK_DADDR_T cluster_blocks = std::max<TSK_DADDR_T>(
        1, static_cast<TSK_DADDR_T>(partition.cluster_bytes) / file_system->block_size);
    Visit visit{file_system.get(),
                input,
                data_size,
                i,
                cluster_blocks,
                IsFatKind(file_system->ftype),
                stop,
                listed,
                {},
                nullptr};
    // A file system whose folders cannot all be read still gives what it
    // could: the library's complaint is set aside.
    const bool fat = IsFatKind(file_system->ftype);
    // On ext2 and ext3, whose deleted inodes keep their blocks; ext4 keeps
    // the library's own search, as it was measured within its target with it.
    const bool ext2_or_3 =
        file_system->ftype == TSK_FS_TYPE_EXT2 || file_system->ftype == TSK_FS_TYPE_EXT3;
    const std::vector<InodeTable> inode_tables =
        ext2_or_3 ? ExtInodeTables(file_system.get()) : std::vector<InodeTable>{};
    TakeTskError();
    std::optional<OrphanSearchArea> orphan_area;
    if (fat) {
      orphan_area.emplace(input, StoredClusters(input, data_size, *file_system, partition),
                          partition.cluster_bytes, kMostZeroScanThreads, stop);
    } else if (!inode_tables.empty()) {
      // The inode tables are a few MB (32 MiB on a 1 GiB volume of 1 KiB
      // blocks): one thread reads them long before the folders are walked.
      orphan_area.emplace(input, StoredInodes(input, data_size, inode_tables),
                          inode_tables.front().record_bytes, 1, stop);
    }
    const bool walked_whole = tsk_fs_dir_walk(file_system.get(), file_system->root_inum,
                                              kEveryFolderButOrphans, VisitFile, &visit) == 0;
    TakeTskError();
    if (!visit.failure && folders_walked) folders_walked(i);
    if (!visit.failure && !stop.Requested()) {
      if (fat) {
        SearchFatOrphans(visit, *orphan_area);
      } else if (orphan_area) {
        SearchExtOrphans(visit, inode_tables, *orphan_area, walked_whole);
      } else {
        // The library's own search (on NTFS and ext, over its records), the
        // folder it lists last under the root walked on its own, after the
        // callback: what it finds is listed as in the walk from the root.
        visit.folder_prefix = std::string(kOrphanFolder);
        tsk_fs_dir_walk(file_system.get(), TSK_FS_ORPHANDIR_INUM(file_system.get()),
                        kEveryFolderButOrphans, VisitFile, &visit);
        TakeTskError();
        visit.folder_prefix.clear();
      }
    }
    if (visit.failure) std::rethrow_exception(visit.failure);
    image.ThrowReadFailure();
  }
}

}  // namespace karvex
