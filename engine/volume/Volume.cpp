// ReadVolume: the partition table and each partition's file system, through
// The Sleuth Kit's library.
#include <tsk/libtsk.h>

#include <memory>

#include "karvex/Extraction.h"
#include "volume/FileSystemOpen.h"
#include "volume/TskImage.h"

namespace karvex {
namespace {

struct VolumeCloser {
  void operator()(TSK_VS_INFO* volume) const { tsk_vs_close(volume); }
};

std::string SchemeName(TSK_VS_TYPE_ENUM type) {
  if (type == TSK_VS_TYPE_DOS) return "mbr";
  const char* name = tsk_vs_type_toname(type);
  return name != nullptr ? name : "";
}

// `partition` with what the file system at its start says, when there is one.
bool FillFileSystem(TskImage& image, Partition& partition) {
  const OpenFileSystem file_system = OpenFileSystemAt(image, partition.offset);
  if (!file_system) return false;
  DescribeFileSystem(file_system.get(), partition);
  return true;
}

// The input's partition table, of the first scheme that reads. The schemes
// are tried one by one rather than by the library's detection, which, on a
// GPT disk, opens the protective MBR as well and loses it (it is never
// freed). GPT comes first: its protective or hybrid MBR is not the table.
std::unique_ptr<TSK_VS_INFO, VolumeCloser> OpenPartitionTable(TskImage& image) {
  for (const TSK_VS_TYPE_ENUM type :
       {TSK_VS_TYPE_GPT, TSK_VS_TYPE_DOS, TSK_VS_TYPE_BSD, TSK_VS_TYPE_SUN, TSK_VS_TYPE_MAC}) {
    std::unique_ptr<TSK_VS_INFO, VolumeCloser> table(tsk_vs_open(image.Info(), 0, type));
    TakeTskError();
    image.ThrowReadFailure();
    if (table) return table;
  }
  return nullptr;
}

}  // namespace

Volume ReadVolume(const InputFile& input, std::int64_t data_size) {
  if (data_size <= 0) return {};
  TskImage image(input, data_size);
  return ReadVolume(image);
}

Volume ReadVolume(TskImage& image) {
  Volume volume;
  const std::int64_t data_size = image.DataSize();
  if (data_size <= 0) return volume;
  const std::unique_ptr<TSK_VS_INFO, VolumeCloser> table = OpenPartitionTable(image);
  if (!table) {
    Partition whole{.offset = 0, .length = data_size};
    if (FillFileSystem(image, whole)) volume.partitions.push_back(whole);
    return volume;
  }
  volume.scheme = SchemeName(table->vstype);
  for (const TSK_VS_PART_INFO* part = table->part_list; part != nullptr; part = part->next) {
    if ((part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) continue;
    Partition partition;
    partition.offset = static_cast<std::int64_t>(table->offset) +
                       static_cast<std::int64_t>(part->start) * table->block_size;
    partition.length = static_cast<std::int64_t>(part->len) * table->block_size;
    partition.description = part->desc != nullptr ? part->desc : "";
    if (partition.offset < data_size) FillFileSystem(image, partition);
    volume.partitions.push_back(std::move(partition));
  }
  return volume;
}

}  // namespace karvex
