/*
 * Builds test bytes and lays them out in whole clusters, so that a picture can be split into runs
 * with other bytes between. PutRun appends through Put, so its fragments start on cluster
 * boundaries.
 */
#include "Card.h"

#include <algorithm>
#include <random>
#include <string>

namespace karvex::testing {

Bytes RandomBytes(std::size_t count, unsigned seed) {
  Bytes bytes(count);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes TextBytes(std::size_t count) {
  std::string text;
  for (int line = 0; text.size() < count; ++line) {
    text += std::to_string(line * 7919) + " lorem ipsum dolor sit amet\n";
  }
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count));
}

std::int64_t Clusters(const Bytes& picture) {
  return (std::ssize(picture) + kCluster - 1) / kCluster;
}

std::int64_t Card::Put(const Bytes& bytes, std::uint8_t slack) {
  const auto at = static_cast<std::int64_t>(bytes_.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  while (bytes_.size() % kCluster != 0) bytes_.push_back(slack);
  return at;
}

void Card::PutRun(const Bytes& picture, std::int64_t first, std::int64_t last) {
  const std::int64_t from = first * kCluster;
  // Clipping leaves the padding out of the fragment: for 5000 bytes and clusters [1, 2) it covers
  // 4096 to 5000, so 904 bytes are recorded.
  const std::int64_t to = std::min<std::int64_t>(last * kCluster, std::ssize(picture));
  const auto at = Put(Bytes(picture.begin() + from, picture.begin() + to));
  fragments.push_back({at, to - from});
}

}  // namespace karvex::testing
