/*
 * Maps stretches of a file read-only and survives pages that cannot be read, as when the file has
 * shrunk. Map installs a SIGBUS handler once for the process, claims a slot in a shared table and
 * publishes the mapped address range there. When a read faults inside a published range, the
 * handler puts a page of zeros in place and records the file offset. Readers therefore see zeros
 * instead of an error, and must ask MissingFrom after using the bytes to learn whether they were
 * real.
 */
#include "input/FileMapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace karvex {
namespace {

// What the signal handler knows of one live mapping. Written by the thread
// that owns the mapping, read by the handler, which runs on that same thread
// when the mapping faults (and on any thread for faults elsewhere), so plain
// lock-free atomics are all it needs.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};  // exclusive; begin == end when nothing is mapped
  std::atomic<std::int64_t> file_offset{0};
  // Lowest file offset replaced by zeros, or -1 while there is none.
  std::atomic<std::int64_t> missing_from{-1};
};

constexpr std::size_t kSlots = 64;
std::array<Slot, kSlots> slots;
// An atomic built on a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::uintptr_t page_bytes = 4096;
struct sigaction previous_action;
std::once_flag handler_installed;
bool handler_ok = false;

// Hands a SIGBUS that is not ours on as if we had never been there.
void PassOn(int signal, siginfo_t* info, void* context) {
  // SA_SIGINFO tells which of the two handler fields is valid; they may share storage.
  if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN &&
      previous_action.sa_handler != nullptr) {
    previous_action.sa_handler(signal);
    return;
  }
  // The default course: the signal comes again, unhandled, once this returns
  // (a fault repeats by itself; a sent one is raised again).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGBUS, &default_action, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code == BUS_ADRERR) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
      const std::uintptr_t begin = slot.begin.load();
      if (address < begin || address >= slot.end.load()) continue;
      // With 4096-byte pages, begin 0x10000 and file_offset 8192, a fault at 0x12345 replaces the
      // page at 0x12000 and records 8192 + 0x2000 = 16384.
      const std::uintptr_t into_page = address % page_bytes;
      void* page = static_cast<char*>(info->si_addr) - into_page;
      void* zeros =
          mmap(page, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      KeepLowestOffset(
          slot.missing_from,
          slot.file_offset.load() + static_cast<std::int64_t>(address - into_page - begin));
      // Returning runs the faulting read again, which now finds zeros.
      return;
    }
  }
  PassOn(signal, info, context);
}

void InstallHandler() {
  // Set before the handler goes in, so that the handler only reads a plain variable.
  page_bytes = static_cast<std::uintptr_t>(FileMapping::PageBytes());
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  handler_ok = sigaction(SIGBUS, &action, &previous_action) == 0;
}

// Returns -1 when all 64 slots are taken, which makes Map fail.
int TakeSlot() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (slots[i].taken.compare_exchange_strong(expected, true)) {
      slots[i].begin.store(0);
      slots[i].end.store(0);
      slots[i].missing_from.store(-1);
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

FileMapping::~FileMapping() {
  // The range must be cleared before the slot is given up, or it could wipe out that of a new
  // owner.
  Unmap();
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].taken.store(false);
}

std::int64_t FileMapping::PageBytes() {
  static const std::int64_t bytes = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::int64_t>(size) : std::int64_t{4096};
  }();
  return bytes;
}

void KeepLowestOffset(std::atomic<std::int64_t>& lowest, std::int64_t offset) {
  std::int64_t seen = lowest.load();
  // A failed exchange reloads `seen`, so the test is made again against the newer value.
  while ((seen < 0 || offset < seen) && !lowest.compare_exchange_weak(seen, offset)) {
  }
}

bool FileMapping::Map(int descriptor, std::int64_t offset, std::int64_t count) {
  std::call_once(handler_installed, InstallHandler);
  const std::int64_t page = PageBytes();
  // Comes before the checks, so a failed Map leaves nothing mapped.
  Unmap();
  if (!handler_ok || count <= 0 || offset % page != 0) return false;
  // The slot is kept from one Map to the next, and missing_from with it.
  if (slot_ < 0 && (slot_ = TakeSlot()) < 0) return false;
  void* bytes = mmap(nullptr, static_cast<std::size_t>(count), PROT_READ, MAP_SHARED, descriptor,
                     static_cast<off_t>(offset));
  if (bytes == MAP_FAILED) return false;
  base_ = static_cast<const std::uint8_t*>(bytes);
  length_ = static_cast<std::size_t>(count);
  file_offset_ = offset;
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  slot.file_offset.store(offset);
  slot.begin.store(reinterpret_cast<std::uintptr_t>(base_));
  // Stored last: while end is 0 the range matches no address.
  slot.end.store(reinterpret_cast<std::uintptr_t>(base_) + length_);
  return true;
}

void FileMapping::Unmap() {
  if (base_ == nullptr) return;
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  // Cleared first, since begin at 0 with the old end would claim every lower address.
  slot.end.store(0);
  slot.begin.store(0);
  munmap(const_cast<std::uint8_t*>(base_), length_);
  base_ = nullptr;
  length_ = 0;
}

void FileMapping::Touch(std::int64_t offset) const {
  // The volatile read cannot be optimised away, so a missing page faults here.
  [[maybe_unused]] const std::uint8_t byte = *static_cast<const volatile std::uint8_t*>(At(offset));
}

std::int64_t FileMapping::MissingFrom() const {
  return slot_ < 0 ? -1 : slots[static_cast<std::size_t>(slot_)].missing_from.load();
}

}  // namespace karvex
