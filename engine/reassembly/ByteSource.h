// ByteSource.h — where reassembly reads the input: any stretch, at any
// offset, in any order.
#pragma once

#include <cstdint>
#include <span>

namespace karvex {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::int64_t Size() const = 0;
  // Reads the bytes at `offset` into `out`; returns how many were read (fewer
  // only at the end of the input).
  virtual std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) = 0;
};

class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::uint8_t> data) : data_(data) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
  std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace karvex
