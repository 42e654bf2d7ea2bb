// Memory-card images for the reassembly tests: whole clusters appended one
// piece at a time, pictures cut into runs of clusters with other bytes
// between, and the fragments each picture was laid out in.
#pragma once

#include <cstdint>
#include <vector>

#include "Stream.h"
#include "karvex/Extraction.h"

namespace karvex::testing {

inline constexpr std::int64_t kCluster = 4096;

// `count` bytes of mt19937 noise from `seed`.
Bytes RandomBytes(std::size_t count, unsigned seed);
// `count` bytes of numbered lines of text.
Bytes TextBytes(std::size_t count);
// How many clusters `picture` spans.
std::int64_t Clusters(const Bytes& picture);

class Card {
 public:
  // Appends `bytes` padded with `slack` to whole clusters; returns its offset.
  std::int64_t Put(const Bytes& bytes, std::uint8_t slack = 0);
  // Appends clusters [first, last) of `picture` (last clipped to its end) and
  // records them as a fragment.
  void PutRun(const Bytes& picture, std::int64_t first, std::int64_t last);

  const Bytes& bytes() const { return bytes_; }
  std::vector<Fragment> fragments;

 private:
  Bytes bytes_;
};

}  // namespace karvex::testing
