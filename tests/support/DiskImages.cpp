/*
 * Makes and changes disk images by running command-line tools on image files. Most helpers run one
 * tool through RunTool, which turns a non-zero exit status into an exception. WithFileSystem picks
 * a way of writing by kind: mtools write straight into a FAT image, while the other kinds are
 * mounted and their driver runs as a child process as the caller's body writes into the mount
 * folder. In the mounted case the image is complete only once the driver has ended, so read it
 * after the call returns, not from inside the body. Calls share no state except the image files
 * and the environment variable set for mtools.
 */
#include "DiskImages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>

#include "ChildProcess.h"
#include "TempFolder.h"

namespace karvex::testing {
namespace {

std::string Joined(const std::string& program, const std::vector<std::string>& arguments) {
  std::string text = program;
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

// mtools refuses images whose geometry it finds odd unless told not to check.
void AllowOddFatGeometry() { ::setenv("MTOOLS_SKIP_CHECK", "1", 1); }

// The folders of a FAT path ("::/DCIM/100CANON/A.JPG": "::/DCIM",
// "::/DCIM/100CANON").
std::vector<std::string> FatFolders(const std::string& name) {
  // The search starts at position 3, past the "::/" of the root, and each later slash ends one
  // folder's path. Parents therefore come before their children, the order mmd needs to create
  // them. A file in the root, such as "::/A.JPG", gives an empty list.
  std::vector<std::string> folders;
  for (std::size_t slash = name.find('/', 3); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    folders.push_back(name.substr(0, slash));
  }
  return folders;
}

}  // namespace

std::string MissingTools(std::initializer_list<std::string> programs) {
  std::string missing;
  for (const std::string& program : programs) {
    if (IsInstalled(program)) continue;
    if (!missing.empty()) missing += ", ";
    missing += program;
  }
  return missing;
}

std::string RunTool(const std::string& program, const std::vector<std::string>& arguments) {
  const ProgramRun run = RunProgram(program, arguments);
  // Both output streams go into the message, because a tool may explain its failure on either.
  if (run.exit_status != 0) {
    throw std::runtime_error(Joined(program, arguments) + " failed (" +
                             std::to_string(run.exit_status) + "): " + run.out + run.err);
  }
  return run.out;
}

void MakeBlankFile(const std::filesystem::path& path, std::int64_t bytes) {
  // Removing the old file first keeps its bytes from showing through. The new file is closed while
  // empty and then extended, so its whole length is a hole that reads as zeros.
  std::filesystem::remove(path);
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes));
}

void PlaceImage(const std::filesystem::path& disk, std::int64_t offset,
                const std::filesystem::path& image) {
  const Bytes bytes =
      ReadStretch(image, 0, static_cast<std::int64_t>(std::filesystem::file_size(image)));
  // There is no O_CREAT here: the disk must already exist, usually from MakeBlankFile.
  const int fd = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + disk.string());
  std::size_t done = 0;
  // Zeros are skipped: the disk is sparse and already holds them.
  constexpr std::size_t kBlock = 65536;
  // The image goes over in blocks: 150000 bytes make two of 65536 and one of 18928. Skipping a
  // block of zeros is right only where the disk still holds zeros; over an area already written,
  // the old bytes would stay.
  while (done < bytes.size()) {
    const std::size_t count = std::min(kBlock, bytes.size() - done);
    const auto* begin = bytes.data() + done;
    // The test for a non-zero byte comes first, so pwrite runs only for blocks with content. A
    // short write counts as a failure just as an error does.
    if (std::any_of(begin, begin + count, [](std::uint8_t b) { return b != 0; }) &&
        ::pwrite(fd, begin, count, static_cast<off_t>(offset + static_cast<std::int64_t>(done))) !=
            static_cast<ssize_t>(count)) {
      ::close(fd);
      throw std::runtime_error("write " + disk.string());
    }
    done += count;
  }
  ::close(fd);
}

Bytes ReadStretch(const std::filesystem::path& disk, std::int64_t offset, std::int64_t bytes) {
  Bytes stretch(static_cast<std::size_t>(bytes));
  std::ifstream in(disk, std::ios::binary);
  in.seekg(offset);
  in.read(reinterpret_cast<char*>(stretch.data()), bytes);
  // A stretch that runs past the end of the file is cut to what was read: 512 bytes asked for 100
  // bytes before the end give 100. Callers that need the full length must check the size.
  stretch.resize(static_cast<std::size_t>(in.gcount()));
  return stretch;
}

void WriteMbr(const std::filesystem::path& disk, const std::vector<TablePartition>& partitions) {
  TempFolder temp;
  std::string script = "label: dos\n";
  // Each partition becomes one script line, for example "start=2048, size=4096, type=c". No
  // partition numbers are given, so the order of the vector decides them.
  for (const TablePartition& partition : partitions) {
    script += "start=" + std::to_string(partition.start) +
              ", size=" + std::to_string(partition.sectors) + ", type=" + partition.type + "\n";
  }
  const std::filesystem::path script_file = temp / "table";
  {
    // The inner block closes the stream, and so flushes the script, before sfdisk reads it. The
    // two paths then reach the shell as $0 and $1 inside quotes, so blanks in them do no harm.
    std::ofstream out(script_file);
    out << script;
  }
  // sfdisk reads its script on stdin; a shell puts it there.
  RunTool("sh", {"-c", "sfdisk --no-reread --no-tell-kernel -q \"$0\" < \"$1\"", disk.string(),
                 script_file.string()});
}

void WriteGpt(const std::filesystem::path& disk, const std::vector<TablePartition>& partitions) {
  // "-o" clears the table first, so the new one holds just the partitions given, numbered from 1
  // in their order.
  std::vector<std::string> arguments = {"-o"};
  int number = 1;
  for (const TablePartition& partition : partitions) {
    const std::string n = std::to_string(number++);
    arguments.push_back("-n");
    // sgdisk takes the first and the last sector, both included, hence the minus one: start 2048
    // with 4096 sectors becomes "1:2048:6143".
    arguments.push_back(n + ":" + std::to_string(partition.start) + ":" +
                        std::to_string(partition.start + partition.sectors - 1));
    arguments.push_back("-t");
    arguments.push_back(n + ":" + partition.type);
  }
  arguments.push_back(disk.string());
  RunTool("sgdisk", arguments);
}

void MakeFat(const std::filesystem::path& image, std::int64_t bytes,
             const std::vector<std::string>& options) {
  AllowOddFatGeometry();
  MakeBlankFile(image, bytes);
  std::vector<std::string> arguments = {"-i", image.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  // "::" names the drive that "-i" ties to the image file; it is the operand, so it follows the
  // options.
  arguments.push_back("::");
  RunTool("mformat", arguments);
}

void MakeFatWithMkfs(const std::filesystem::path& image, std::int64_t bytes, int fat_bits,
                     int sectors_per_cluster) {
  // mkfs.fat is given no size and fills the file as it finds it, so the blank file must have its
  // full length first.
  MakeBlankFile(image, bytes);
  RunTool("mkfs.fat", {"-F", std::to_string(fat_bits), "-s", std::to_string(sectors_per_cluster),
                       image.string()});
}

void FatCopy(const std::filesystem::path& image, const std::filesystem::path& source,
             const std::string& name) {
  AllowOddFatGeometry();
  // RunProgram is used instead of RunTool because mmd fails for a folder that exists, which is
  // expected here; "-D s" makes it skip such a name without asking. A folder that really could not
  // be made shows up when mcopy fails.
  for (const std::string& folder : FatFolders(name)) {
    RunProgram("mmd", {"-D", "s", "-i", image.string(), folder});  // may exist already
  }
  RunTool("mcopy", {"-i", image.string(), source.string(), name});
}

void FatDelete(const std::filesystem::path& image, const std::string& name) {
  AllowOddFatGeometry();
  RunTool("mdel", {"-i", image.string(), name});
}

std::vector<std::int64_t> FatClusters(const std::filesystem::path& image, const std::string& name) {
  AllowOddFatGeometry();
  const std::string text = RunTool("mshowfat", {"-i", image.string(), name});
  // "::/A.JPG <9-15> <38-45>"
  std::vector<std::int64_t> clusters;
  // Group 3 is the end of a run and is absent for a single cluster. "<9-11> <38>" gives 9, 10, 11,
  // 38, in file order, so a fragmented file shows as a jump in the numbers.
  const std::regex run("<([0-9]+)(-([0-9]+))?>");
  for (auto match = std::sregex_iterator(text.begin(), text.end(), run);
       match != std::sregex_iterator(); ++match) {
    const std::int64_t first = std::stoll((*match)[1]);
    const std::int64_t last = (*match)[3].matched ? std::stoll((*match)[3]) : first;
    for (std::int64_t c = first; c <= last; ++c) clusters.push_back(c);
  }
  return clusters;
}

void MakeExt(const std::filesystem::path& image, std::int64_t bytes, const std::string& kind,
             int block_bytes, const std::filesystem::path& folder) {
  std::filesystem::remove(image);
  // The size is passed in whole KiB, so a remainder below 1024 bytes is dropped. Given a size,
  // mke2fs creates the file itself, which is why no blank file is made first.
  RunTool("mke2fs", {"-q", "-F", "-t", kind, "-b", std::to_string(block_bytes), "-d",
                     folder.string(), image.string(), std::to_string(bytes / 1024) + "k"});
}

void ExtCommands(const std::filesystem::path& image, const std::vector<std::string>& commands) {
  TempFolder temp;
  const std::filesystem::path script = temp / "commands";
  {
    std::ofstream out(script);
    for (const std::string& command : commands) out << command << "\n";
  }
  const std::string said = RunTool("debugfs", {"-w", "-f", script.string(), image.string()});
  (void)said;
}

void MakeNtfs(const std::filesystem::path& image, std::int64_t bytes, int cluster_bytes) {
  MakeBlankFile(image, bytes);
  // "-F" lets mkfs.ntfs work on a plain file, and "-Q" skips zeroing the volume, which the blank
  // file makes needless.
  RunTool("mkfs.ntfs",
          {"-q", "-F", "-Q", "-c", std::to_string(cluster_bytes), "-s", "512", image.string()});
}

void NtfsCopy(const std::filesystem::path& image, const std::filesystem::path& source,
              const std::string& name) {
  RunTool("ntfscp", {"-f", image.string(), source.string(), name});
}

void MakeExfat(const std::filesystem::path& image, std::int64_t bytes, int cluster_bytes) {
  MakeBlankFile(image, bytes);
  RunTool("mkfs.exfat", {"-c", std::to_string(cluster_bytes), image.string()});
}

// The first condition that fails gives the reason; an empty string means that none did. The exFAT
// checks come last, as they matter only for the loop device and its driver.
std::string WhyNoMounts(bool exfat) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened here";
  if (std::string missing = MissingTools({"ntfs-3g"}); !missing.empty()) {
    return "not installed: " + missing;
  }
  if (exfat) {
    if (std::string missing = MissingTools({"mount.exfat-fuse", "losetup"}); !missing.empty()) {
      return "not installed: " + missing;
    }
    if (::geteuid() != 0)
      return "exfat-fuse mounts only a block device, and loop devices need root";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices here";
  }
  return "";
}

namespace {

// rfind with position 0 can match only at the start, so this is a prefix test. "exfat" does not
// pass, since its third letter differs.
bool IsExtKind(const std::string& kind) { return kind.rfind("ext", 0) == 0; }

// Whether a file system is mounted on `folder`: its device differs from its
// parent's.
bool Mounted(const std::filesystem::path& folder) {
  // An unmounted folder shares its parent's device number, and mounting changes it. If either stat
  // fails, the folder counts as not mounted yet.
  struct stat inside {};
  struct stat parent {};
  return ::stat(folder.c_str(), &inside) == 0 &&
         ::stat(folder.parent_path().c_str(), &parent) == 0 && inside.st_dev != parent.st_dev;
}

}  // namespace

void WithMounted(const std::filesystem::path& image, const std::string& kind,
                 const std::function<void(const std::filesystem::path& mounted)>& body) {
  TempFolder temp;
  const std::filesystem::path mount_point = temp / "mounted";
  std::filesystem::create_directory(mount_point);
  std::string device = image.string();
  if (kind == "exfat") {
    device = RunTool("losetup", {"-f", "--show", image.string()});
    // losetup ends its answer with a newline, which would otherwise become part of the device
    // path: "/dev/loop0\n" is cut to its first 10 characters.
    device.erase(device.find_last_not_of('\n') + 1);
  }
  // The driver stays in the foreground, so that waiting for it to end after
  // the unmount waits for everything it writes.
  RunOptions quiet;
  quiet.stdout_file = "/dev/null";
  quiet.stderr_file = "/dev/null";
  std::optional<RunningProgram> driver;
  // Each driver has its own switch for staying in the foreground: "-d", "-f" and "-o no_detach". A
  // driver that detached would end its first process at once, and the wait below would take that
  // for a failed mount.
  if (kind == "exfat") {
    driver.emplace(
        StartProgram("mount.exfat-fuse", {"-d", device, mount_point.string()}, {}, quiet));
  } else if (IsExtKind(kind)) {
    driver.emplace(
        StartProgram("fuse2fs", {"-f", "-o", "fakeroot", device, mount_point.string()}, {}, quiet));
  } else {
    driver.emplace(
        StartProgram("ntfs-3g", {"-o", "no_detach", device, mount_point.string()}, {}, quiet));
  }
  // The order matters: unmounting makes the driver write out and end, Finish() waits for that, and
  // only then is the loop device released. RunProgram leaves a non-zero exit status unraised, so
  // this can also run after a failed mount or while an exception is under way.
  const auto finish = [&] {
    RunProgram("umount", {mount_point.string()});
    driver->Finish();
    if (kind == "exfat") RunProgram("losetup", {"-d", device});
  };
  // Polls every 10 ms, for about ten seconds at most, and gives up sooner if the driver has
  // already ended. The body must not start earlier, or it would write into the plain folder
  // beneath the mount.
  for (int waited = 0; !Mounted(mount_point); ++waited) {
    if (driver->HasEnded() || waited > 1000) {
      finish();
      throw std::runtime_error("could not mount " + image.string() + " as " + kind);
    }
    ::usleep(10000);
  }
  try {
    body(mount_point);
  } catch (...) {
    // The image is unmounted before the exception travels on, so a failing body leaves no mount
    // behind.
    finish();
    throw;
  }
  finish();
}

namespace {

void SetModified(const std::filesystem::path& file, std::int64_t modified) {
  const struct timespec times[2] = {{static_cast<time_t>(modified), 0},
                                    {static_cast<time_t>(modified), 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    throw std::runtime_error("set the times of " + file.string());
  }
}

// A mounted file system: its driver's own writes.
class MountedWriter : public FileSystemWriter {
 public:
  explicit MountedWriter(std::filesystem::path root) : root_(std::move(root)) {}
  void Write(const std::string& path, const Bytes& bytes, std::int64_t modified) override {
    const std::filesystem::path file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    WriteFile(file, bytes);
    // The time is set after the content, because writing would move it to the present.
    SetModified(file, modified);
  }
  void Remove(const std::string& path) override { std::filesystem::remove(root_ / path); }
  void Fill(const std::string& path) override {
    // O_EXCL makes an existing file an error. The loop below uses plain write calls, since running
    // out of space is its normal end; every block repeats the same 65536 bytes.
    const int fd = ::open((root_ / path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("create " + path);
    const Bytes block = UniqueBytes(65536, 99);
    // Until the file system is full; a short write says so too.
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    ::close(fd);
  }

 private:
  std::filesystem::path root_;
};

// A FAT file system written by mtools.
class MtoolsWriter : public FileSystemWriter {
 public:
  explicit MtoolsWriter(std::filesystem::path image) : image_(std::move(image)) {}
  void Write(const std::string& path, const Bytes& bytes, std::int64_t modified) override {
    const std::filesystem::path source = temp_ / "file";
    WriteFile(source, bytes);
    // mcopy reads its content from a file, so the bytes pass through a temporary one; its time is
    // set here because "-m" carries it into the image.
    SetModified(source, modified);
    AllowOddFatGeometry();
    for (const std::string& folder : FatFolders("::/" + path)) {
      RunProgram("mmd", {"-D", "s", "-i", image_.string(), folder});  // may exist already
    }
    RunTool("mcopy", {"-m", "-i", image_.string(), source.string(), "::/" + path});
    std::filesystem::remove(source);
  }
  void Remove(const std::string& path) override { FatDelete(image_, "::/" + path); }
  void Fill(const std::string& path) override {
    AllowOddFatGeometry();
    const std::string listing = RunTool("mdir", {"-i", image_.string(), "::/"});
    std::smatch free;
    if (!std::regex_search(listing, free, std::regex("([0-9 ]+) bytes free"))) {
      throw std::runtime_error("mdir said no free space: " + listing);
    }
    // mdir groups digits with blanks, so "1 457 664" must become "1457664" before it is converted;
    // stoll would stop at the first gap and give 1.
    std::string digits = free[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
    Write(path, UniqueBytes(static_cast<std::size_t>(std::stoll(digits)), 98), 0);
  }

 private:
  std::filesystem::path image_;
  TempFolder temp_;
};

bool IsFat(const std::string& kind) { return kind.rfind("fat", 0) == 0; }

}  // namespace

std::string WhyNoWriter(const std::string& kind) {
  if (IsFat(kind)) {
    const std::string missing = MissingTools({"mformat", "mcopy", "mdel", "mmd", "mdir"});
    return missing.empty() ? "" : "not installed: " + missing;
  }
  if (kind == "ntfs" || kind == "exfat") {
    const std::string missing =
        MissingTools({kind == "ntfs" ? "mkfs.ntfs" : "mkfs.exfat", "umount"});
    if (!missing.empty()) return "not installed: " + missing;
    return WhyNoMounts(kind == "exfat");
  }
  // WhyNoMounts is not asked here because it requires ntfs-3g, which ext images do not use; only
  // its /dev/fuse check is repeated.
  if (IsExtKind(kind)) {
    const std::string missing = MissingTools({"mke2fs", "fuse2fs", "umount"});
    if (!missing.empty()) return "not installed: " + missing;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse cannot be opened here";
    return "";
  }
  return "no writer for " + kind;
}

void WithFileSystem(const std::filesystem::path& image, const std::string& kind, std::int64_t bytes,
                    int cluster_bytes, const std::function<void(FileSystemWriter&)>& body) {
  if (IsFat(kind)) {
    // mformat counts clusters in sectors, so 2048 bytes become "4". Only fat32 gets a switch of
    // its own; for fat12 and fat16 the options are alike, and the size and cluster size passed in
    // must lead to the wanted kind.
    std::vector<std::string> options = {"-c", std::to_string(cluster_bytes / 512)};
    if (kind == "fat32") options.insert(options.begin(), "-F");
    MakeFat(image, bytes, options);
    MtoolsWriter writer(image);
    body(writer);
    return;
  }
  if (kind == "ntfs") {
    MakeNtfs(image, bytes, cluster_bytes);
  } else if (kind == "exfat") {
    MakeExfat(image, bytes, cluster_bytes);
  } else {
    std::filesystem::remove(image);
    RunTool("mke2fs", {"-q", "-F", "-t", kind, "-b", std::to_string(cluster_bytes), image.string(),
                       std::to_string(bytes / 1024) + "k"});
  }
  WithMounted(image, kind, [&](const std::filesystem::path& mounted) {
    // The writer lives only as long as the mount, so the body must not keep a reference to it.
    MountedWriter writer(mounted);
    body(writer);
  });
}

Bytes UniqueBytes(std::size_t count, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
  // run. A shorter request is a prefix of a longer one with the same seed, so contents meant to
  // differ need different seeds; the Fill methods use 98 and 99.
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

std::vector<std::int64_t> FindAll(const std::filesystem::path& haystack, const Bytes& needle) {
  // The whole file is read into memory, where the holes of a sparse image take their full size.
  const Bytes bytes =
      ReadStretch(haystack, 0, static_cast<std::int64_t>(std::filesystem::file_size(haystack)));
  std::vector<std::int64_t> found;
  // The search resumes one byte after each match, so overlapping ones count too: "AA" in "AAA" is
  // found at 0 and 1.
  for (auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
       at != bytes.end(); at = std::search(at + 1, bytes.end(), needle.begin(), needle.end())) {
    found.push_back(at - bytes.begin());
  }
  return found;
}

}  // namespace karvex::testing
