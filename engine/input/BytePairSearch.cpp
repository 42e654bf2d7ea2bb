#include "input/BytePairSearch.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace karvex {
namespace {

std::size_t FindBytePairPortable(const std::uint8_t* bytes, std::size_t size, std::uint8_t first,
                                 std::uint8_t second) {
  if (size < 2) return size;
  const std::uint8_t* at = bytes;
  const std::uint8_t* last = bytes + size - 1;  // a pair must start before it
  while (at < last) {
    at = static_cast<const std::uint8_t*>(
        std::memchr(at, first, static_cast<std::size_t>(last - at)));
    if (at == nullptr) return size;
    if (at[1] == second) return static_cast<std::size_t>(at - bytes);
    ++at;
  }
  return size;
}

#if defined(__x86_64__)
// How far ahead of the search its bytes are asked into the cache. The
// processor fetches ahead on its own only within a page of memory, so a long
// search over a mapped file, whose pages lie anywhere, waits at every page's
// start without this.
constexpr std::size_t kPrefetchBytes = 4096;

// 64 bytes a round: compare each byte with `first` and its successor with
// `second`, and test both masks together.
__attribute__((target("avx2"))) std::size_t FindBytePairAvx2(const std::uint8_t* bytes,
                                                             std::size_t size, std::uint8_t first,
                                                             std::uint8_t second) {
  const __m256i want_first = _mm256_set1_epi8(static_cast<char>(first));
  const __m256i want_second = _mm256_set1_epi8(static_cast<char>(second));
  std::size_t i = 0;
  while (i + 65 <= size) {
    if (i + kPrefetchBytes < size) {
      _mm_prefetch(reinterpret_cast<const char*>(bytes + i + kPrefetchBytes), _MM_HINT_T0);
    }
    const auto* p = reinterpret_cast<const __m256i*>(bytes + i);
    const auto* q = reinterpret_cast<const __m256i*>(bytes + i + 1);
    const __m256i a0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(p), want_first);
    const __m256i b0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(q), want_second);
    const __m256i a1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), want_first);
    const __m256i b1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), want_second);
    const __m256i hit0 = _mm256_and_si256(a0, b0);
    const __m256i hit1 = _mm256_and_si256(a1, b1);
    if (!_mm256_testz_si256(_mm256_or_si256(hit0, hit1), _mm256_or_si256(hit0, hit1))) {
      const auto mask0 = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit0));
      if (mask0 != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask0));
      const auto mask1 = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit1));
      return i + 32 + static_cast<std::size_t>(__builtin_ctz(mask1));
    }
    i += 64;
  }
  const std::size_t rest = FindBytePairPortable(bytes + i, size - i, first, second);
  return rest == size - i ? size : i + rest;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::size_t FindBytePairVectorised(const std::uint8_t* bytes, std::size_t size, std::uint8_t first,
                                   std::uint8_t second) {
#if defined(__x86_64__)
  if (HasAvx2()) return FindBytePairAvx2(bytes, size, first, second);
#endif
  return FindBytePairPortable(bytes, size, first, second);
}

// Pairs starting among this many first bytes are looked for one by one: data
// packed with tiny pictures asks millions of searches that end a few bytes
// on, where setting up a vector search costs more than it saves.
constexpr std::size_t kHeadBytes = 16;

}  // namespace

std::size_t FindBytePair(const std::uint8_t* bytes, std::size_t size, std::uint8_t first,
                         std::uint8_t second) {
  const std::size_t head_pairs = std::min(size, kHeadBytes + 1);
  for (std::size_t i = 0; i + 1 < head_pairs; ++i) {
    if (bytes[i] == first && bytes[i + 1] == second) return i;
  }
  if (size <= kHeadBytes + 1) return size;
  const std::size_t rest =
      FindBytePairVectorised(bytes + kHeadBytes, size - kHeadBytes, first, second);
  return rest == size - kHeadBytes ? size : kHeadBytes + rest;
}

}  // namespace karvex
